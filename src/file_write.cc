#include "file_write.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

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

/// Gives the new file fd the owner and group of identity where the creator's
/// differ (a file of another account; a -1 keeps the creator's). Returns 0 or
/// the errno: a file whose owner cannot be kept is not put in place.
int take_owner(int fd, const file_identity &identity) {
  struct stat created;
  if (fstat(fd, &created) != 0) return errno;
  uid_t owner = identity.owner == created.st_uid ? static_cast<uid_t>(-1) : identity.owner;
  gid_t group = identity.group == created.st_gid ? static_cast<gid_t>(-1) : identity.group;
  if (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) return 0;
  return fchown(fd, owner, group) == 0 ? 0 : errno;
}

/// Creates file's temporary file with its final mode, owner and group, writes
/// it and starts its writeback, without waiting for it. Returns 0, or the
/// errno of the step that failed.
int stage(replacement &file) {
  std::string pattern = directory_of(file.path.c_str()) + "/" + temporary_file_prefix + "XXXXXX";
  file.fd =
      g_mkstemp_full(pattern.data(), O_WRONLY | O_CLOEXEC, static_cast<int>(file.identity.mode));
  if (file.fd < 0) return errno;
  file.temporary = pattern;
  if (int error = take_owner(file.fd, file.identity); error != 0) return error;
  if (!write_all(file.fd, file.contents.data(), file.contents.size())) return errno;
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
  file.error = error;
}

/// Takes device off flushes: a flush of it has carried its removals.
void carried(pending_flushes &flushes, dev_t device) {
  auto &waiting = flushes.file_systems;
  waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                               [&](const pending_flushes::file_system &file_system) {
                                 return file_system.device == device;
                               }),
                waiting.end());
}

/// Flushes the whole file system that holds dir: every file written back
/// before becomes durable, with one flush of the device's cache, and so does
/// every change of a name on it, in any directory.
bool flush_file_system(const std::string &dir) {
  g_auto(file_descriptor) fd = g_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return fd >= 0 && syncfs(fd) == 0;
}

/// Syncs dir itself, so that the renames and removals in it survive a power cut.
bool sync_directory(const std::string &dir) {
  g_auto(file_descriptor) fd = g_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return fd >= 0 && fsync(fd) == 0;
}

/// The directories of a set of files, each once, in order of first use, with
/// the file system each is on.
struct directory_set {
  struct directory {
    std::string path;
    dev_t device = 0;
    bool known_device = false;
  };
  std::vector<directory> dirs;

  /// The index of path's directory, added when new.
  size_t add(const std::string &path) {
    std::string dir = directory_of(path.c_str());
    for (size_t index = 0; index < dirs.size(); ++index)
      if (dirs[index].path == dir) return index;
    directory &added = dirs.emplace_back();
    GStatBuf status;
    added.known_device = g_stat(dir.c_str(), &status) == 0;
    added.device = added.known_device ? status.st_dev : 0;
    added.path = std::move(dir);
    return dirs.size() - 1;
  }

  /// True when directories a and b are on one file system (a directory whose
  /// file system is not known is on one of its own).
  bool same_file_system(size_t a, size_t b) const {
    return a == b ||
           (dirs[a].known_device && dirs[b].known_device && dirs[a].device == dirs[b].device);
  }
};

/// The files of pairs in order, each with the index of its directory.
struct staged_files {
  std::vector<replacement *> files;
  std::vector<size_t> dir_of;
  directory_set dirs;
};

/// Stages every file of pairs: writes its temporary file and waits for its
/// writeback, keeping a bounded number of writebacks running. Stops at the
/// first full file system when may_stop.
void stage_all(staged_files &staged, bool may_stop) {
  std::vector<replacement *> &files = staged.files;
  bool stopped = false;
  for (size_t i = 0; i < files.size(); ++i) {
    replacement &file = *files[i];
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
      replacement &oldest = *files[i - writeback_window];
      if (oldest.fd >= 0)
        if (int error = finish_writeback(oldest); error != 0) fail(oldest, error, may_stop);
    }
  }
  for (replacement *file : files)
    if (file->fd >= 0)
      if (int error = finish_writeback(*file); error != 0) fail(*file, error, may_stop);
}

/// A pair is renamed only when both of its files are staged; the one that is
/// staged alone is withdrawn, which gives its room back.
void withdraw_broken_pairs(const std::vector<replacement_pair *> &pairs) {
  for (replacement_pair *pair : pairs) {
    if (!pair->second) continue;
    replacement &first = pair->first;
    replacement &second = *pair->second;
    if (!first.temporary.empty() && !second.temporary.empty()) continue;
    if (!first.temporary.empty()) abandon(first, write_outcome::withdrawn);
    if (!second.temporary.empty()) abandon(second, write_outcome::withdrawn);
  }
}

/// Flushes once each file system that holds a staged file; returns, for each
/// directory, whether its file system was flushed. A flush of a file system
/// carries its removals too.
std::vector<bool> flush_each_file_system(const staged_files &staged, pending_flushes &flushes) {
  const directory_set &dirs = staged.dirs;
  std::vector<bool> used(dirs.dirs.size(), false);
  for (size_t i = 0; i < staged.files.size(); ++i)
    if (!staged.files[i]->temporary.empty()) used[staged.dir_of[i]] = true;
  std::vector<bool> flushed(dirs.dirs.size(), false);
  std::vector<bool> done(dirs.dirs.size(), false);
  for (size_t d = 0; d < dirs.dirs.size(); ++d) {
    if (!used[d] || done[d]) continue;
    bool ok = flush_file_system(dirs.dirs[d].path);
    if (ok && dirs.dirs[d].known_device) carried(flushes, dirs.dirs[d].device);
    for (size_t other = d; other < dirs.dirs.size(); ++other)
      if (dirs.same_file_system(d, other)) {
        done[other] = true;
        flushed[other] = ok;
      }
  }
  return flushed;
}

/// Makes the renames in the directories marked in renamed_in durable: on each
/// file system, a sync of the one directory that took renames, or one flush
/// of the file system when several did. Returns, for each directory, whether
/// its renames are durable.
std::vector<bool> sync_renames(const directory_set &dirs, const std::vector<bool> &renamed_in,
                               pending_flushes &flushes) {
  size_t count = dirs.dirs.size();
  std::vector<bool> durable(count, false);
  std::vector<bool> done(count, false);
  for (size_t d = 0; d < count; ++d) {
    if (!renamed_in[d] || done[d]) continue;
    std::vector<size_t> together;
    for (size_t other = d; other < count; ++other)
      if (renamed_in[other] && !done[other] && dirs.same_file_system(d, other))
        together.push_back(other);
    bool ok;
    if (together.size() == 1) {
      ok = sync_directory(dirs.dirs[d].path);
    } else {
      ok = flush_file_system(dirs.dirs[d].path);
      if (ok) carried(flushes, dirs.dirs[d].device);
    }
    for (size_t other : together) {
      done[other] = true;
      durable[other] = ok;
    }
  }
  return durable;
}

/// Renames every staged file of files for which take is true over its path,
/// once its file system is flushed, then makes the renames durable
/// (sync_renames()).
void rename_and_sync(const staged_files &staged, const std::vector<bool> &flushed,
                     const std::function<bool(size_t)> &take, pending_flushes &flushes) {
  std::vector<bool> renamed_in(staged.dirs.dirs.size(), false);
  std::vector<size_t> renamed;
  for (size_t i = 0; i < staged.files.size(); ++i) {
    replacement &file = *staged.files[i];
    if (file.temporary.empty() || !take(i)) continue;
    if (!flushed[staged.dir_of[i]]) {
      abandon(file, write_outcome::failed);
      continue;
    }
    if (g_rename(file.temporary.c_str(), file.path.c_str()) != 0) {
      int error = errno;
      abandon(file, write_outcome::failed);
      file.error = error;
      continue;
    }
    file.temporary.clear();
    file.outcome = write_outcome::not_durable;
    renamed_in[staged.dir_of[i]] = true;
    renamed.push_back(i);
  }
  std::vector<bool> durable = sync_renames(staged.dirs, renamed_in, flushes);
  for (size_t i : renamed)
    if (durable[staged.dir_of[i]]) staged.files[i]->outcome = write_outcome::durable;
}

/// Removes every file of paths (an absent one counts as removed); returns
/// their directories.
directory_set unlink_all(const std::vector<std::string> &paths) {
  directory_set dirs;
  for (const std::string &path : paths) {
    g_unlink(path.c_str());
    dirs.add(path);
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

void replace_files(const std::vector<replacement_pair *> &pairs, bool may_stop,
                   pending_flushes &flushes) {
  umask_cleared exact_modes;
  staged_files staged;
  std::vector<bool> is_second;
  for (replacement_pair *pair : pairs) {
    staged.files.push_back(&pair->first);
    is_second.push_back(false);
    if (!pair->second) continue;
    staged.files.push_back(&*pair->second);
    is_second.push_back(true);
  }
  for (replacement *file : staged.files) staged.dir_of.push_back(staged.dirs.add(file->path));

  stage_all(staged, may_stop);
  withdraw_broken_pairs(pairs);
  // One flush makes every written file durable before any is renamed: a power
  // cut can then never leave a target whose new data is missing. It is what
  // the batch is for: a sync per file costs one device flush per file.
  std::vector<bool> flushed = flush_each_file_system(staged, flushes);
  // A name is durable before a file that names it: the first files are
  // renamed and synced, then the second files whose first is durable.
  rename_and_sync(
      staged, flushed, [&](size_t i) { return !is_second[i]; }, flushes);
  for (replacement_pair *pair : pairs)
    if (pair->second && !pair->second->temporary.empty() &&
        pair->first.outcome != write_outcome::durable)
      abandon(*pair->second, write_outcome::withdrawn);
  rename_and_sync(
      staged, flushed, [&](size_t i) { return is_second[i]; }, flushes);
}

void remove_files(const std::vector<std::string> &paths) {
  for (const auto &dir : unlink_all(paths).dirs) sync_directory(dir.path);
}

void remove_files_unsynced(const std::vector<std::string> &paths, pending_flushes &flushes) {
  for (const auto &dir : unlink_all(paths).dirs) {
    if (!dir.known_device) continue;
    auto &waiting = flushes.file_systems;
    bool known = std::any_of(waiting.begin(), waiting.end(),
                             [&](const pending_flushes::file_system &file_system) {
                               return file_system.device == dir.device;
                             });
    if (!known) waiting.push_back({dir.device, dir.path});
  }
}

void flush_pending_removals(pending_flushes &flushes) {
  for (const pending_flushes::file_system &file_system : flushes.file_systems)
    flush_file_system(file_system.dir);
  flushes.file_systems.clear();
}
