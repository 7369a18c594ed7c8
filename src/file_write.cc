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

bool is_no_space(int error) { return error == ENOSPC || error == EDQUOT; }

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

/// Waits until fd's data has been written back, and closes it. The wait
/// reports an error of this file's own writeback without flushing the device's
/// cache (an fsync here would cost one device flush per file). Returns 0 or the
/// errno.
int finish_writeback(int fd) {
  constexpr unsigned int wait_for_all =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  int error = sync_file_range(fd, 0, 0, wait_for_all) == 0 ? 0 : errno;
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

constexpr size_t random_length = temporary_random_length;
constexpr size_t prefix_length = sizeof temporary_file_prefix - 1;

/// Creates a new file in dir, exclusively, whose name is a temporary file's
/// with six random letters or digits, as mkstemp does, but relative to dir's
/// descriptor; sets letters to them. Returns the descriptor, or -1 with errno
/// set.
int create_temporary_at(const open_directories::directory &dir, int flags, mode_t mode,
                        char (&letters)[random_length]) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  char name[temporary_name_size];
  memcpy(name, temporary_file_prefix, prefix_length);
  name[prefix_length + random_length] = '\0';
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = 0; i < random_length; ++i)
      name[prefix_length + i] = alphabet[g_random_int_range(0, sizeof alphabet - 1)];
    file_at where(dir, name);
    int fd = openat(where.dir(), where.name(), flags | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
      memcpy(letters, name + prefix_length, random_length);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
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

/// Makes the renames in the directories of dirs marked in renamed_in
/// durable: on each file system, a sync of the one directory that took
/// renames, or one flush of the file system when several did. Returns, for
/// each directory, whether its renames are durable.
std::vector<bool> sync_renames(const path_table &dirs, const std::vector<bool> &renamed_in,
                               pending_flushes &flushes) {
  size_t count = dirs.directories().size();
  std::vector<bool> durable(count, false);
  std::vector<bool> done(count, false);
  for (size_t d = 0; d < count; ++d) {
    if (!renamed_in[d] || done[d]) continue;
    std::vector<size_t> together;
    for (size_t other = d; other < count; ++other)
      if (renamed_in[other] && !done[other] && dirs.same_file_system(d, other))
        together.push_back(other);
    const path_table::directory &dir = dirs.directories()[d];
    bool ok;
    if (together.size() == 1) {
      ok = sync_directory(dir.path);
    } else {
      ok = flush_file_system(dir.path);
      if (ok) carried(flushes, dir.device);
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
path_table unlink_all(const std::vector<std::string> &paths) {
  path_table dirs;
  for (const std::string &path : paths) {
    file_at where = dirs.at(dirs.add(path.c_str()));
    unlinkat(where.dir(), where.name(), 0);
  }
  return dirs;
}

/// The size of a block of names: a name longer than a block gets one of its
/// own.
constexpr size_t name_block_size = 64 * 1024;

}  // namespace

split_path split_at_last_separator(const char *path) {
  const char *slash = strrchr(path, G_DIR_SEPARATOR);
  if (slash == nullptr) return {".", path};
  if (slash == path) return {G_DIR_SEPARATOR_S, path + 1};
  return {std::string_view(path, static_cast<size_t>(slash - path)), slash + 1};
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined += dir;
  if (joined.empty() || joined.back() != G_DIR_SEPARATOR) joined += G_DIR_SEPARATOR;
  joined += name;
  return joined;
}

std::uint32_t open_directories::index(std::string_view dir) {
  for (size_t index = dirs_.size(); index-- > 0;)
    if (dirs_[index].path == dir) return static_cast<std::uint32_t>(index);
  directory &added = dirs_.emplace_back();
  added.path = dir;
  // O_PATH needs no permission on the directory itself, only the search
  // permission every call by path needs too.
  added.fd = owned_descriptor(open(added.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  added.known_device = added.fd.get() >= 0 && fstat(added.fd.get(), &status) == 0;
  added.device = added.known_device ? status.st_dev : 0;
  added.inode = added.known_device ? status.st_ino : 0;
  return static_cast<std::uint32_t>(dirs_.size() - 1);
}

path_table::ref path_table::add(const char *path) {
  split_path split = split_at_last_separator(path);
  size_t name_size = strlen(split.name);
  ref added;
  added.dir = dirs_.index(split.dir);
  if (blocks_.empty() || block_used_ + name_size + 1 > block_size_) {
    block_size_ = std::max(name_block_size, name_size + 1);
    blocks_.emplace_back(new char[block_size_]);
    block_used_ = 0;
  }
  added.block = static_cast<std::uint32_t>(blocks_.size() - 1);
  added.offset = static_cast<std::uint32_t>(block_used_);
  memcpy(blocks_.back().get() + block_used_, split.name, name_size + 1);
  block_used_ += name_size + 1;
  name_bytes_ += name_size + 1;
  return added;
}

std::string path_table::path(ref file) const { return join_path(dirs_[file.dir].path, name(file)); }

bool path_table::same_file_system(size_t a, size_t b) const {
  return a == b ||
         (dirs_[a].known_device && dirs_[b].known_device && dirs_[a].device == dirs_[b].device);
}

void path_table::clear() {
  dirs_.clear();
  blocks_.clear();
  block_used_ = 0;
  block_size_ = 0;
  name_bytes_ = 0;
}

replacement_round::replacement_round(pending_flushes &flushes)
    : flushes_(flushes), saved_umask_(umask(0)) {}

replacement_round::~replacement_round() {
  // A round left before its commit (a run that ends early) leaves nothing.
  for (round_file &file : files_) abandon(file, write_outcome::failed);
  umask(saved_umask_);
}

/// Where a call finds file's temporary file, whose name it writes to name.
file_at replacement_round::temporary_at(const round_file &file,
                                        char (&name)[temporary_name_size]) const {
  memcpy(name, temporary_file_prefix, prefix_length);
  memcpy(name + prefix_length, file.temporary, random_length);
  name[prefix_length + random_length] = '\0';
  return file_at(paths_.directories()[file.path.dir], name);
}

/// Ends a replacement that does not go on: its temporary file goes.
void replacement_round::abandon(round_file &file, write_outcome outcome) {
  if (file.fd >= 0) close(file.fd);
  file.fd = -1;
  if (file.temporary[0] != '\0') {
    char name[temporary_name_size];
    file_at where = temporary_at(file, name);
    unlinkat(where.dir(), where.name(), 0);
  }
  file.temporary[0] = '\0';
  file.outcome = outcome;
}

/// Ends a failed step of file: a full file system makes it no_space when the
/// round stops for a retry, anything else makes it failed.
void replacement_round::fail(round_file &file, int error, when_full full) {
  bool retry = is_no_space(error) && full == when_full::stop_for_retry;
  abandon(file, retry ? write_outcome::no_space : write_outcome::failed);
  file.error = error;
}

/// Creates file's temporary file with source's mode, owner and group, writes
/// source's contents to it and starts its writeback, without waiting for it.
/// Returns 0, or the errno of the step that failed.
int replacement_round::stage_file(round_file &file, const file_to_write &source) {
  file.fd = create_temporary_at(paths_.directories()[file.path.dir], O_WRONLY | O_CLOEXEC,
                                source.identity.mode, file.temporary);
  if (file.fd < 0) return errno;
  if (int error = take_owner(file.fd, source.identity); error != 0) return error;
  if (!write_all(file.fd, source.contents.data(), source.contents.size())) return errno;
  if (sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return errno;
  return 0;
}

std::uint32_t replacement_round::stage(const file_to_write &first, const file_to_write *second,
                                       when_full full) {
  size_t first_index = files_.size();
  bool stopped = false;
  for (const file_to_write *source : {&first, second}) {
    if (source == nullptr) continue;
    round_file &file = files_.emplace_back();
    file.path = paths_.add(source->path);
    file.second = source == second;
    if (stopped) continue;
    if (int error = stage_file(file, *source); error != 0) {
      fail(file, error, full);
      // Room is made by committing what is staged, not by staging more.
      stopped = file.outcome == write_outcome::no_space;
    }
  }
  if (stopped) {
    // Nothing of the pair stays: it is staged again once there is room.
    for (size_t i = first_index; i < files_.size(); ++i) abandon(files_[i], write_outcome::pending);
    files_.resize(first_index);
    return no_file;
  }
  // A pair is renamed only when both of its files are staged; the one staged
  // alone is withdrawn, which gives its room back.
  bool broken = false;
  for (size_t i = first_index; i < files_.size(); ++i)
    broken = broken || files_[i].temporary[0] == '\0';
  if (broken)
    for (size_t i = first_index; i < files_.size(); ++i)
      if (files_[i].temporary[0] != '\0') abandon(files_[i], write_outcome::withdrawn);
  // A bounded number of writebacks run at once: the oldest is waited for.
  for (; files_.size() - oldest_writing_ > writeback_window; ++oldest_writing_) {
    round_file &oldest = files_[oldest_writing_];
    if (oldest.fd < 0) continue;
    int error = finish_writeback(oldest.fd);
    oldest.fd = -1;
    if (error != 0) fail(oldest, error, when_full::fail);
  }
  return static_cast<std::uint32_t>(first_index);
}

void replacement_round::finish_staging() {
  for (; oldest_writing_ < files_.size(); ++oldest_writing_) {
    round_file &file = files_[oldest_writing_];
    if (file.fd < 0) continue;
    int error = finish_writeback(file.fd);
    file.fd = -1;
    if (error != 0) fail(file, error, when_full::fail);
  }
  // A pair one of whose writebacks failed is withdrawn whole.
  for (size_t i = 1; i < files_.size(); ++i) {
    round_file &first = files_[i - 1];
    round_file &second = files_[i];
    if (!second.second) continue;
    bool first_staged = first.temporary[0] != '\0';
    bool second_staged = second.temporary[0] != '\0';
    if (first_staged == second_staged) continue;
    abandon(first_staged ? first : second, write_outcome::withdrawn);
  }
}

void replacement_round::clear() {
  files_.clear();
  oldest_writing_ = 0;
  flushed_.clear();
  paths_.clear();
}

bool replacement_round::stages_in(const struct stat &status) const {
  if (files_.empty()) return false;
  for (const path_table::directory &dir : paths_.directories())
    if (dir.known_device && dir.device == status.st_dev && dir.inode == status.st_ino) return true;
  return false;
}

void replacement_round::flush_staged_data() {
  size_t count = paths_.directories().size();
  std::vector<bool> used(count, false);
  for (const round_file &file : files_)
    if (file.temporary[0] != '\0') used[file.path.dir] = true;
  flushed_.assign(count, false);
  std::vector<bool> done(count, false);
  for (size_t d = 0; d < count; ++d) {
    if (!used[d] || done[d]) continue;
    const path_table::directory &dir = paths_.directories()[d];
    bool ok = flush_file_system(dir.path);
    // A flush of a file system carries its removals too.
    if (ok && dir.known_device) carried(flushes_, dir.device);
    for (size_t other = d; other < count; ++other)
      if (paths_.same_file_system(d, other)) {
        done[other] = true;
        flushed_[other] = ok;
      }
  }
}

void replacement_round::rename_first_files() { rename_and_sync(false); }

void replacement_round::rename_second_files() {
  for (size_t i = 1; i < files_.size(); ++i)
    if (files_[i].second && files_[i].temporary[0] != '\0' &&
        files_[i - 1].outcome != write_outcome::durable)
      abandon(files_[i], write_outcome::withdrawn);
  rename_and_sync(true);
}

/// Renames every staged file of the round that is the first (or the second)
/// of its pair over its path, once its file system is flushed, then makes the
/// renames durable (sync_renames()).
void replacement_round::rename_and_sync(bool second) {
  std::vector<bool> renamed_in(paths_.directories().size(), false);
  std::vector<size_t> renamed;
  for (size_t i = 0; i < files_.size(); ++i) {
    round_file &file = files_[i];
    if (file.temporary[0] == '\0' || file.second != second) continue;
    if (!flushed_[file.path.dir]) {
      abandon(file, write_outcome::failed);
      continue;
    }
    char name[temporary_name_size];
    file_at from = temporary_at(file, name);
    file_at to = paths_.at(file.path);
    if (renameat(from.dir(), from.name(), to.dir(), to.name()) != 0) {
      int error = errno;
      abandon(file, write_outcome::failed);
      file.error = error;
      continue;
    }
    file.temporary[0] = '\0';
    file.outcome = write_outcome::not_durable;
    renamed_in[file.path.dir] = true;
    renamed.push_back(i);
  }
  std::vector<bool> durable = sync_renames(paths_, renamed_in, flushes_);
  for (size_t i : renamed)
    if (durable[files_[i].path.dir]) files_[i].outcome = write_outcome::durable;
}

bool is_temporary_file_name(const char *name) {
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
  path_table removed = unlink_all(paths);
  for (const auto &dir : removed.directories()) sync_directory(dir.path);
}

void remove_files_unsynced(const std::vector<std::string> &paths, pending_flushes &flushes) {
  path_table removed = unlink_all(paths);
  for (const auto &dir : removed.directories()) {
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
