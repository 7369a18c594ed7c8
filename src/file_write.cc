#include "file_write.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_descriptor.h"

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
int stage_file(replacement &file) {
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
/// round stops for a retry, anything else makes it failed.
void fail(replacement &file, int error, when_full full) {
  bool retry = is_no_space(error) && full == when_full::stop_for_retry;
  abandon(file, retry ? write_outcome::no_space : write_outcome::failed);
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

size_t directory_set::add(const std::string &path) {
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

bool directory_set::same_file_system(size_t a, size_t b) const {
  return a == b ||
         (dirs[a].known_device && dirs[b].known_device && dirs[a].device == dirs[b].device);
}

replacement_round::replacement_round(const std::vector<replacement_pair *> &pairs,
                                     pending_flushes &flushes)
    : pairs_(pairs), flushes_(flushes) {
  for (replacement_pair *pair : pairs) {
    files_.push_back(&pair->first);
    member_of_.push_back(pair_member::first);
    if (!pair->second) continue;
    files_.push_back(&*pair->second);
    member_of_.push_back(pair_member::second);
  }
  for (replacement *file : files_) dir_of_.push_back(dirs_.add(file->path));
}

void replacement_round::stage(when_full full) {
  umask_cleared exact_modes;
  bool stopped = false;
  for (size_t i = 0; i < files_.size(); ++i) {
    replacement &file = *files_[i];
    if (stopped) {
      file.outcome = write_outcome::no_space;
      continue;
    }
    if (int error = stage_file(file); error != 0) {
      fail(file, error, full);
      // Room is made by committing what is staged, not by staging more.
      stopped = file.outcome == write_outcome::no_space;
      continue;
    }
    // A bounded number of writebacks run at once: the oldest is waited for.
    if (i >= writeback_window) {
      replacement &oldest = *files_[i - writeback_window];
      if (oldest.fd >= 0)
        if (int error = finish_writeback(oldest); error != 0) fail(oldest, error, full);
    }
  }
  for (replacement *file : files_)
    if (file->fd >= 0)
      if (int error = finish_writeback(*file); error != 0) fail(*file, error, full);
}

void replacement_round::withdraw_broken_pairs() {
  for (replacement_pair *pair : pairs_) {
    if (!pair->second) continue;
    replacement &first = pair->first;
    replacement &second = *pair->second;
    if (!first.temporary.empty() && !second.temporary.empty()) continue;
    if (!first.temporary.empty()) abandon(first, write_outcome::withdrawn);
    if (!second.temporary.empty()) abandon(second, write_outcome::withdrawn);
  }
}

void replacement_round::flush_staged_data() {
  std::vector<bool> used(dirs_.dirs.size(), false);
  for (size_t i = 0; i < files_.size(); ++i)
    if (!files_[i]->temporary.empty()) used[dir_of_[i]] = true;
  flushed_.assign(dirs_.dirs.size(), false);
  std::vector<bool> done(dirs_.dirs.size(), false);
  for (size_t d = 0; d < dirs_.dirs.size(); ++d) {
    if (!used[d] || done[d]) continue;
    bool ok = flush_file_system(dirs_.dirs[d].path);
    // A flush of a file system carries its removals too.
    if (ok && dirs_.dirs[d].known_device) carried(flushes_, dirs_.dirs[d].device);
    for (size_t other = d; other < dirs_.dirs.size(); ++other)
      if (dirs_.same_file_system(d, other)) {
        done[other] = true;
        flushed_[other] = ok;
      }
  }
}

void replacement_round::rename_first_files() { rename_and_sync(pair_member::first); }

void replacement_round::rename_second_files() {
  for (replacement_pair *pair : pairs_)
    if (pair->second && !pair->second->temporary.empty() &&
        pair->first.outcome != write_outcome::durable)
      abandon(*pair->second, write_outcome::withdrawn);
  rename_and_sync(pair_member::second);
}

/// Renames every staged file of the round that is member of its pair over its
/// path, once its file system is flushed, then makes the renames durable
/// (sync_renames()).
void replacement_round::rename_and_sync(pair_member member) {
  std::vector<bool> renamed_in(dirs_.dirs.size(), false);
  std::vector<size_t> renamed;
  for (size_t i = 0; i < files_.size(); ++i) {
    replacement &file = *files_[i];
    if (file.temporary.empty() || member_of_[i] != member) continue;
    if (!flushed_[dir_of_[i]]) {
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
    renamed_in[dir_of_[i]] = true;
    renamed.push_back(i);
  }
  std::vector<bool> durable = sync_renames(dirs_, renamed_in, flushes_);
  for (size_t i : renamed)
    if (durable[dir_of_[i]]) files_[i]->outcome = write_outcome::durable;
}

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
