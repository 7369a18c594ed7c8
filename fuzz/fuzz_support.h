// Shared pieces of the fuzz targets: a scratch rule directory emptied for each
// input, snapshots of it, and a check that stops the fuzzer with a message.
#ifndef RULE_MIGRATION_FUZZ_SUPPORT_H
#define RULE_MIGRATION_FUZZ_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace fuzz_support {

/// Stops the run, so libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(condition, ...)                                                    \
  do {                                                                                \
    if (!(condition)) {                                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                                   \
      fputc('\n', stderr);                                                            \
      abort();                                                                        \
    }                                                                                 \
  } while (0)

/// One regular file as the checks compare it.
struct file_state {
  std::string content;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  bool operator==(const file_state &other) const {
    return content == other.content && mode == other.mode && owner == other.owner &&
           group == other.group;
  }
  bool operator!=(const file_state &other) const { return !(*this == other); }
};

/// Name -> state of every entry of a directory (subdirectories appear with
/// mode S_IFDIR and no content).
using snapshot = std::map<std::string, file_state>;

/// A directory of its own on a memory file system when there is one (the
/// program syncs every write), removed at exit.
class scratch_directory {
 public:
  scratch_directory() {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
    if (base == nullptr) base = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
    std::string pattern = std::string(base) + "/rule-migration-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    path_ = pattern;
  }
  ~scratch_directory() {
    clear();
    rmdir(path_.c_str());
  }
  scratch_directory(const scratch_directory &) = delete;
  scratch_directory &operator=(const scratch_directory &) = delete;

  const std::string &path() const { return path_; }
  std::string path(const std::string &name) const { return path_ + "/" + name; }

  /// Removes every entry (the program makes plain files only).
  void clear() const {
    DIR *dir = opendir(path_.c_str());
    if (dir == nullptr) return;
    while (dirent *entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      std::string entry_path = path(entry->d_name);
      if (unlink(entry_path.c_str()) != 0) rmdir(entry_path.c_str());
    }
    closedir(dir);
  }

  /// Writes name with exactly mode; false when the name cannot be made (too
  /// long, say).
  bool write(const std::string &name, const std::string &content, mode_t mode = 0644) const {
    std::string file = path(name);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    written = fchmod(fd, mode) == 0 && written;
    return close(fd) == 0 && written;
  }

  snapshot take_snapshot() const {
    snapshot result;
    DIR *dir = opendir(path_.c_str());
    if (dir == nullptr) return result;
    while (dirent *entry = readdir(dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      std::string entry_path = path(entry->d_name);
      struct stat status = {};
      if (lstat(entry_path.c_str(), &status) != 0) continue;
      file_state state;
      state.mode = status.st_mode & (S_IFMT | 07777);
      state.owner = status.st_uid;
      state.group = status.st_gid;
      if (S_ISREG(status.st_mode)) state.content = read_file(entry_path);
      result[entry->d_name] = state;
    }
    closedir(dir);
    return result;
  }

  static std::string read_file(const std::string &file) {
    std::string content;
    FILE *stream = fopen(file.c_str(), "rb");
    if (stream == nullptr) return content;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, stream)) > 0) content.append(buffer, got);
    fclose(stream);
    return content;
  }

 private:
  std::string path_;
};

/// What a snapshot holds for name, or nullptr.
inline const file_state *find(const snapshot &files, const std::string &name) {
  auto found = files.find(name);
  return found == files.end() ? nullptr : &found->second;
}

/// Lists the entries of two snapshots that differ, for a failure message.
inline std::string differences(const snapshot &before, const snapshot &after) {
  std::string text;
  for (const auto &[name, state] : before) {
    const file_state *now = find(after, name);
    if (now == nullptr)
      text += "removed '" + name + "'; ";
    else if (*now != state)
      text += "changed '" + name + "'; ";
  }
  for (const auto &[name, state] : after)
    if (find(before, name) == nullptr) text += "added '" + name + "'; ";
  return text;
}

/// A copy of the bytes of text, without a terminating NUL, whose last byte is
/// the last one before an inaccessible page: a read past the end of the text,
/// even by code that is not instrumented (libxml2), faults at once. The copy
/// lives until the next call. Texts longer than the area are copied without a
/// guard.
inline const char *guarded_copy(const std::string &text) {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  static const size_t area = 64 * page;
  static char *base = [] {
    void *mapping =
        mmap(nullptr, area + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED ||
        mprotect(static_cast<char *>(mapping) + area, page, PROT_NONE) != 0)
      abort();
    return static_cast<char *>(mapping);
  }();
  static std::string unguarded;
  if (text.size() > area) {
    unguarded = text;
    return unguarded.data();
  }
  char *copy = base + area - text.size();
  memcpy(copy, text.data(), text.size());
  return copy;
}

/// Runs action with standard error sent to a memory file and returns what was
/// written there. The sanitizers report on a copy of the real standard error,
/// so a crash inside action still shows.
template <typename Action>
std::string capture_stderr(Action action) {
  static const int sink = [] {
    int report_fd = dup(STDERR_FILENO);
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<uintptr_t>(report_fd)));
    return memfd_create("fuzz-stderr", MFD_CLOEXEC);
  }();
  if (sink < 0) abort();
  fflush(stderr);
  if (ftruncate(sink, 0) != 0 || lseek(sink, 0, SEEK_SET) != 0) abort();
  int saved = dup(STDERR_FILENO);
  dup2(sink, STDERR_FILENO);
  action();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::string written;
  char buffer[4096];
  ssize_t got;
  lseek(sink, 0, SEEK_SET);
  while ((got = read(sink, buffer, sizeof buffer)) > 0) written.append(buffer, size_t(got));
  return written;
}

/// Runs action, and stops the run when it printed anything on standard error:
/// nothing the program does ever belongs there.
template <typename Action>
void quietly(Action action) {
  std::string printed = capture_stderr(action);
  FUZZ_CHECK(printed.empty(), "printed on standard error: %s", printed.c_str());
}

}  // namespace fuzz_support

#endif
