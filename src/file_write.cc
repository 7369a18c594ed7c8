#include "file_write.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

using file_descriptor = int;
void close_descriptor(file_descriptor fd) { close(fd); }

}  // namespace

G_DEFINE_AUTO_CLEANUP_FREE_FUNC(file_descriptor, close_descriptor, -1)

namespace {

/// At most this many files have their writeback running at once: staging one
/// more first waits for the oldest, so a batch holds few descriptors however
/// large it is.
constexpr size_t writeback_window = 64;

/// Clears the umask while it lives, so that a new file gets exactly the mode
/// it is created with.
class umask_cleared {
 public:
  umask_cleared() : saved_(umask(0)) {}
  ~umask_cleared() { umask(saved_); }
  umask_cleared(const umask_cleared &) = delete;
  umask_cleared &operator=(const umask_cleared &) = delete;

 private:
  mode_t saved_;
};

bool is_no_space(int error) { return error == ENOSPC || error == EDQUOT; }

std::string directory_of(const char *path) {
  g_autofree char *dir = g_path_get_dirname(path);
  return dir;
}

/// Ends a replacement that does not go on: its temporary file goes.
void abandon(replacement &file, write_outcome outcome) {
  if (file.fd >= 0) close(file.fd);
  file.fd = -1;
  if (!file.temporary.empty()) g_unlink(file.temporary.c_str());
  file.temporary.clear();
  file.outcome = outcome;
}

bool write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

/// Creates file's temporary file with its final mode, writes it and starts its
/// writeback, without waiting for it. Returns 0, or the errno of the step that
/// failed.
int stage(replacement &file) {
  std::string pattern = directory_of(file.path) + "/" + temporary_file_prefix + "XXXXXX";
  file.fd = g_mkstemp_full(pattern.data(), O_WRONLY | O_CLOEXEC, static_cast<int>(file.mode));
  if (file.fd < 0) return errno;
  file.temporary = pattern;
  if (!write_all(file.fd, file.contents, strlen(file.contents))) return errno;
  if (sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return errno;
  return 0;
}

/// Waits until file's data has been written back, and closes it. The wait
/// reports an error of this file's own writeback without flushing the device's
/// cache (an fsync here would cost one device flush per file). Returns 0 or the
/// errno.
int finish_writeback(replacement &file) {
  constexpr unsigned int wait_for_all =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  int error = sync_file_range(file.fd, 0, 0, wait_for_all) == 0 ? 0 : errno;
  if (close(file.fd) != 0 && error == 0) error = errno;
  file.fd = -1;
  return error;
}

/// Ends a failed step of file: a full file system makes it no_space when the
/// caller may try it again alone, anything else makes it failed.
void fail(replacement &file, int error, bool may_stop) {
  abandon(file, is_no_space(error) && may_stop ? write_outcome::no_space : write_outcome::failed);
}

/// A file system that holds removals not durable yet, by its device and one
/// directory on it with such a removal.
struct unflushed_removals {
  dev_t device;
  std::string dir;
};

/// Every file system whose removals wait for a flush, each once. Removals
/// happen in one directory after another, and the flush that carries them is
/// another directory's, or the end of the run's: so this outlives a batch.
std::vector<unflushed_removals> &waiting_for_a_flush() {
  static std::vector<unflushed_removals> file_systems;
  return file_systems;
}

/// Flushes the whole file system that holds dir: every file written back
/// before becomes durable, with one flush of the device's cache, and so does
/// every change of a name on it, in any directory.
bool flush_file_system(const std::string &dir) {
  g_auto(file_descriptor) fd = g_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0 || syncfs(fd) != 0) return false;
  struct stat status;
  if (fstat(fd, &status) == 0) {
    std::vector<unflushed_removals> &waiting = waiting_for_a_flush();
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [&](const unflushed_removals &removals) {
                                   return removals.device == status.st_dev;
                                 }),
                  waiting.end());
  }
  return true;
}

/// Syncs dir itself, so that the renames and removals in it survive a power cut.
bool sync_directory(const std::string &dir) {
  g_auto(file_descriptor) fd = g_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return fd >= 0 && fsync(fd) == 0;
}

/// The directories of the given paths, each once, in order of first use; and
/// for each path the index of its directory.
struct directory_set {
  std::vector<std::string> paths;
  std::vector<size_t> of_file;

  size_t add(const char *path) {
    std::string dir = directory_of(path);
    size_t index = 0;
    while (index < paths.size() && paths[index] != dir) ++index;
    if (index == paths.size()) paths.push_back(dir);
    of_file.push_back(index);
    return index;
  }
};

/// Removes every file of paths (an absent one counts as removed); returns
/// their directories.
directory_set unlink_all(const std::vector<std::string> &paths) {
  directory_set dirs;
  for (const std::string &path : paths) {
    g_unlink(path.c_str());
    dirs.add(path.c_str());
  }
  return dirs;
}

}  // namespace

bool is_temporary_file_name(const char *name) {
  constexpr size_t prefix_length = sizeof temporary_file_prefix - 1;
  constexpr size_t random_length = 6;
  if (strlen(name) != prefix_length + random_length ||
      strncmp(name, temporary_file_prefix, prefix_length) != 0)
    return false;
  for (const char *c = name + prefix_length; *c != '\0'; ++c)
    if (!g_ascii_isalnum(*c)) return false;
  return true;
}

void remove_temporary_leftovers(const char *dir, GDir *listing) {
  bool removed = false;
  while (const char *name = g_dir_read_name(listing)) {
    if (!is_temporary_file_name(name)) continue;
    // Only a regular file can be one: mkstemp makes nothing else.
    g_autofree char *path = g_build_filename(dir, name, nullptr);
    GStatBuf status;
    if (g_lstat(path, &status) != 0 || !S_ISREG(status.st_mode)) continue;
    removed = g_unlink(path) == 0 || removed;
  }
  if (removed) sync_directory(dir);
  g_dir_rewind(listing);
}

mode_t file_permissions(const char *path, mode_t fallback) {
  GStatBuf status;
  if (g_stat(path, &status) != 0) return fallback;
  return status.st_mode & 07777;
}

void replace_files(std::vector<replacement> &files, bool may_stop) {
  umask_cleared exact_modes;

  // Stage every file, keeping a bounded number of writebacks running.
  bool stopped = false;
  for (size_t i = 0; i < files.size(); ++i) {
    replacement &file = files[i];
    if (stopped) {
      file.outcome = write_outcome::no_space;
      continue;
    }
    if (int error = stage(file); error != 0) {
      fail(file, error, may_stop);
      // Room is made by committing what is staged, not by staging more.
      stopped = file.outcome == write_outcome::no_space;
      continue;
    }
    if (i >= writeback_window) {
      replacement &oldest = files[i - writeback_window];
      if (oldest.fd >= 0)
        if (int error = finish_writeback(oldest); error != 0) fail(oldest, error, may_stop);
    }
  }
  for (replacement &file : files)
    if (file.fd >= 0)
      if (int error = finish_writeback(file); error != 0) fail(file, error, may_stop);

  // A pair is renamed only when both of its files are staged; the one that is
  // staged alone is withdrawn, which gives its room back.
  for (replacement &second : files) {
    if (second.after < 0) continue;
    replacement &first = files[second.after];
    if (!first.temporary.empty() && !second.temporary.empty()) continue;
    if (!first.temporary.empty()) abandon(first, write_outcome::withdrawn);
    if (!second.temporary.empty()) abandon(second, write_outcome::withdrawn);
  }

  // One flush makes every written file durable before any is renamed: a power
  // cut can then never leave a target whose new data is missing. It is what
  // the batch is for: a sync per file costs one device flush per file.
  directory_set dirs;
  for (const replacement &file : files) dirs.add(file.path);
  std::vector<bool> flushed(dirs.paths.size(), false);
  std::vector<bool> used(dirs.paths.size(), false);
  for (size_t i = 0; i < files.size(); ++i)
    if (!files[i].temporary.empty()) used[dirs.of_file[i]] = true;
  for (size_t d = 0; d < dirs.paths.size(); ++d)
    flushed[d] = used[d] && flush_file_system(dirs.paths[d]);

  // The first files are renamed and their directories synced, then the
  // second files of the pairs whose first file is durable, and their
  // directories synced: a name is durable before a file that names it.
  for (bool second_round : {false, true}) {
    std::vector<bool> renamed_in(dirs.paths.size(), false);
    for (size_t i = 0; i < files.size(); ++i) {
      replacement &file = files[i];
      if (file.temporary.empty() || (file.after >= 0) != second_round) continue;
      if (second_round && files[file.after].outcome != write_outcome::durable) {
        abandon(file, write_outcome::withdrawn);
        continue;
      }
      if (!flushed[dirs.of_file[i]] || g_rename(file.temporary.c_str(), file.path) != 0) {
        abandon(file, write_outcome::failed);
        continue;
      }
      file.temporary.clear();
      file.outcome = write_outcome::not_durable;
      renamed_in[dirs.of_file[i]] = true;
    }
    for (size_t d = 0; d < dirs.paths.size(); ++d) {
      if (!renamed_in[d] || !sync_directory(dirs.paths[d])) continue;
      for (size_t i = 0; i < files.size(); ++i)
        if (dirs.of_file[i] == d && (files[i].after >= 0) == second_round &&
            files[i].outcome == write_outcome::not_durable)
          files[i].outcome = write_outcome::durable;
    }
  }
}

void remove_files(const std::vector<std::string> &paths) {
  for (const std::string &dir : unlink_all(paths).paths) sync_directory(dir);
}

void remove_files_unsynced(const std::vector<std::string> &paths) {
  directory_set dirs = unlink_all(paths);
  std::vector<unflushed_removals> &waiting = waiting_for_a_flush();
  for (const std::string &dir : dirs.paths) {
    GStatBuf status;
    if (g_stat(dir.c_str(), &status) != 0) continue;
    bool known = std::any_of(waiting.begin(), waiting.end(), [&](const unflushed_removals &w) {
      return w.device == status.st_dev;
    });
    if (!known) waiting.push_back({status.st_dev, dir});
  }
}

void flush_pending_removals() {
  // A copy: each flush takes its file system off the list.
  std::vector<unflushed_removals> waiting = waiting_for_a_flush();
  for (const unflushed_removals &removals : waiting) flush_file_system(removals.dir);
  waiting_for_a_flush().clear();
}
