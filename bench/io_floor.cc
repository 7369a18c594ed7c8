// The I/O floor of the migration: the same file operations on the same store,
// in the same order, with no XML or key file parsing, so that the benchmark
// can show what the migration costs beyond its unavoidable I/O.
//
// For each directory entry whose name marks a property or event file: read
// it whole; a document naming value="Storage" and value="Status" counts as a
// storage status trigger (a substring test stands in for the parse). A
// property file is then replaced durably in place (temporary file, write,
// fsync, rename, directory fsync). An event file's rule gets a new property
// document (durable, directory fsync), its configuration file is read, edited
// as text and replaced the same way, and the event file is removed (directory
// fsync). Temporary files get the original file's permission bits, as the
// program's do. Prints nothing and exits 0 unless a write fails.
//
// With --single-flush it is the limit instead: the same file work with no
// sync at all but one flush of each file system at the end, which is what no
// crash-safe protocol can beat. --single-flush --check=wait adds a wait for
// each file's writeback (sync_file_range, the check the program makes), and
// --single-flush --check=fdatasync an fdatasync of each file instead, to show
// what each per-file check costs.
//
// Plain POSIX calls throughout, so the floor has no library overhead either.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const directories[] = {"/etc/actionengine/user/1/rules",
                                   "/etc/actionengine/system/rules"};

// The same length as the program's document for the generated disk ids.
const char replacement_document[] =
    "<property><expression><keyvalue key=\"disk_id\" value=\"disk-0\"></keyvalue>"
    "<keyvalue key=\"topic0\" name-space=\"korvane\" value=\"Storage\"></keyvalue>"
    "<keyvalue key=\"topic1\" name-space=\"korvane\" value=\"Disruption\"></keyvalue>"
    "<keyvalue key=\"disruption\" value=\"1\"><tag tag=\"property-state\"></tag></keyvalue>"
    "</expression></property>";

std::string temporary_prefix;  // "." and the process id, set once
unsigned long temporary_counter = 0;
int failures = 0;
bool single_flush = false;  // --single-flush: no per-file or directory syncs
enum class file_check { none, wait, fdatasync } check = file_check::none;

/// The per-file check of --check after a file's data is written.
bool check_file(int fd) {
  switch (check) {
    case file_check::wait:
      return sync_file_range(fd, 0, 0,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                 SYNC_FILE_RANGE_WAIT_AFTER) == 0;
    case file_check::fdatasync:
      return fdatasync(fd) == 0;
    case file_check::none:
      break;
  }
  return true;
}

bool read_file(const std::string &path, std::string &content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    close(fd);
    return false;
  }
  content.resize(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = read(fd, &content[done], content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  content.resize(done);
  close(fd);
  return true;
}

mode_t permissions(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0644;
}

bool sync_directory(const char *dir) {
  if (single_flush) return true;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}

bool replace(const std::string &path, const std::string &content, mode_t mode) {
  std::string temporary = path + temporary_prefix + std::to_string(++temporary_counter);
  int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            (single_flush ? check_file(fd) : fsync(fd) == 0);
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

void fail(const std::string &path) {
  std::fprintf(stderr, "io-floor: failed on %s: %s\n", path.c_str(), std::strerror(errno));
  ++failures;
}

/// The text of a configuration file with its "event" line removed and index
/// appended to its "properties" line; the index is one more than the last
/// listed entry. Stands in for the key file round trip.
std::string edit_conf(const std::string &text, unsigned long &index) {
  std::string edited;
  edited.reserve(text.size() + 4);
  index = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, 6, "event=") == 0) continue;
    if (line.compare(0, 11, "properties=") == 0) {
      const char *cursor = line.c_str() + 11;
      while (*cursor != '\0') {
        char *after = nullptr;
        unsigned long entry = std::strtoul(cursor, &after, 10);
        if (after == cursor) break;
        index = entry + 1;
        cursor = *after == ';' ? after + 1 : after;
      }
      line += std::to_string(index) + ";";
    }
    edited += line;
    edited += '\n';
  }
  return edited;
}

void move_event_rule(const char *dir, const std::string &name, const std::string &event_path) {
  std::string rule_id = name.substr(0, name.find('_'));
  std::string conf_path = std::string(dir) + "/" + rule_id + ".conf";
  std::string conf;
  if (!read_file(conf_path, conf)) return fail(conf_path);
  unsigned long index = 0;
  std::string new_conf = edit_conf(conf, index);
  std::string new_path =
      std::string(dir) + "/" + rule_id + "_property_" + std::to_string(index) + ".xml";
  if (!replace(new_path, replacement_document, permissions(event_path)) || !sync_directory(dir))
    return fail(new_path);
  if (!replace(conf_path, new_conf, permissions(conf_path)) || !sync_directory(dir))
    return fail(conf_path);
  if (unlink(event_path.c_str()) != 0 || !sync_directory(dir)) return fail(event_path);
}

void scan(const char *dir) {
  DIR *listing = opendir(dir);
  if (listing == nullptr) return fail(dir);
  std::string content;
  while (const dirent *entry = readdir(listing)) {
    const char *name = entry->d_name;
    bool is_property = std::strstr(name, "_property_") != nullptr;
    if (!is_property && std::strstr(name, "_event.") == nullptr) continue;
    std::string path = std::string(dir) + "/" + name;
    if (!read_file(path, content)) {
      struct stat status;
      if (lstat(path.c_str(), &status) != 0 && errno == ENOENT) continue;  // a temporary file
      fail(path);
      continue;
    }
    if (content.find("value=\"Storage\"") == std::string::npos ||
        content.find("value=\"Status\"") == std::string::npos)
      continue;
    if (is_property) {
      if (!replace(path, replacement_document, permissions(path)) || !sync_directory(dir))
        fail(path);
    } else {
      move_event_rule(dir, name, path);
    }
  }
  closedir(listing);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--single-flush") == 0) single_flush = true;
    if (std::strcmp(argv[i], "--check=wait") == 0) check = file_check::wait;
    if (std::strcmp(argv[i], "--check=fdatasync") == 0) check = file_check::fdatasync;
  }
  umask(0);
  temporary_prefix = "." + std::to_string(getpid()) + "-";
  for (const char *dir : directories) scan(dir);
  if (single_flush) {
    for (const char *dir : directories) {
      int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || syncfs(fd) != 0) fail(dir);
      if (fd >= 0) close(fd);
    }
  }
  return failures == 0 ? 0 : 1;
}
