// The durable file steps of a batch, in plain POSIX calls: replace a set of
// files together with one flush of each file system, some of them only once
// others are durable; remove files, with a sync of each directory or with the
// next flush of its file system; and remove the temporary files that an
// interrupted run left behind.
#ifndef RULE_MIGRATION_FILE_WRITE_H
#define RULE_MIGRATION_FILE_WRITE_H

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_descriptor.h"

/// How the replacement of one file ended.
enum class write_outcome : std::uint8_t {
  pending,      ///< not tried yet
  failed,       ///< path is as it was
  no_space,     ///< path is as it was: the file system had no room for the new file
  withdrawn,    ///< path is as it was: the other file of its pair cannot be replaced
  not_durable,  ///< path holds the new contents, but no sync after its rename succeeded
  durable,      ///< path holds the new contents, and a power cut cannot undo that
};

/// What a file's replacement keeps of it, or a new file takes over from the
/// file it stands in for: its permission bits, owner and group (-1: the
/// creator's).
struct file_identity {
  mode_t mode = 0644;
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
};

/// A path split at its last separator: its directory as spelled ("." when it
/// has none, "/" for a name at the root) and its own name, the rest of the
/// path (empty when the path ends in a separator).
struct split_path {
  std::string_view dir;
  const char *name;
};
split_path split_at_last_separator(const char *path);

/// dir and name joined by one separator.
std::string join_path(std::string_view dir, std::string_view name);

/// The directories that calls name files in, each as spelled, opened once
/// (O_PATH, following links as a path would) and examined for the file
/// system it is on: a call on a file of one is then relative to its
/// descriptor, and walks no path but the file's own name.
class open_directories {
 public:
  struct directory {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    bool known_device = false;
    owned_descriptor fd;  ///< -1 when it could not be opened
  };

  /// The index of dir, opened when first met. Most lookups are of the
  /// directory of the one before.
  std::uint32_t index(std::string_view dir);
  const directory &operator[](size_t index) const { return dirs_[index]; }
  const std::vector<directory> &all() const { return dirs_; }
  void clear() { dirs_.clear(); }

 private:
  std::vector<directory> dirs_;
};

/// Where a call finds the file name (a name, no path) of dir: dir's
/// descriptor and the name, or, when dir could not be opened, the current
/// directory and the whole path, so that the call fails as a call by path
/// would.
class file_at {
 public:
  file_at(const open_directories::directory &dir, const char *name)
      : dir_(dir.fd.get() >= 0 ? dir.fd.get() : AT_FDCWD),
        name_(dir.fd.get() >= 0 ? name : nullptr),
        joined_(dir.fd.get() >= 0 ? std::string() : join_path(dir.path, name)) {}
  int dir() const { return dir_; }
  const char *name() const { return name_ != nullptr ? name_ : joined_.c_str(); }

 private:
  int dir_;
  const char *name_;
  std::string joined_;
};

/// The paths of the files a commit touches, packed: each is its directory's
/// index and its name in a block of names, so that a path costs its name's
/// bytes and a few more, not a string of its own. Each directory is kept as
/// spelled, once, with the file system it is on (see open_directories).
class path_table {
 public:
  using directory = open_directories::directory;
  /// A path of the table.
  struct ref {
    std::uint32_t dir = 0;
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
  };

  /// Adds path: its directory (split_at_last_separator()) and its name.
  ref add(const char *path);
  std::string path(ref file) const;
  const char *name(ref file) const { return blocks_[file.block].get() + file.offset; }
  /// Where a call finds file.
  file_at at(ref file) const { return file_at(dirs_[file.dir], name(file)); }
  const std::vector<directory> &directories() const { return dirs_.all(); }
  /// True when directories a and b are on one file system (a directory whose
  /// file system is not known is on one of its own).
  bool same_file_system(size_t a, size_t b) const;
  /// The bytes the table holds for names.
  size_t name_bytes() const { return name_bytes_; }
  void clear();

 private:
  open_directories dirs_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;
  size_t block_size_ = 0;
  size_t name_bytes_ = 0;
};

/// The file systems that hold removals no flush has carried yet, each once,
/// by its device and one directory on it. Lives as long as the run: a flush
/// of any later commit on that file system carries them, and
/// flush_pending_removals() flushes what is left.
struct pending_flushes {
  struct file_system {
    dev_t device;
    std::string dir;
  };
  std::vector<file_system> file_systems;
};

/// The name of every temporary file is this prefix and six letters or digits
/// (mkstemp's), in the directory of the file it replaces: no name the scan
/// takes for a document looks like it.
inline constexpr char temporary_file_prefix[] = ".rule-migration-";

/// The number of random letters or digits after the prefix.
inline constexpr size_t temporary_random_length = 6;

/// The size of a temporary file's name, its NUL included.
inline constexpr size_t temporary_name_size =
    sizeof temporary_file_prefix + temporary_random_length;

/// True when name (a name in a directory, no path) is exactly of the form of
/// a temporary file of this program.
bool is_temporary_file_name(const char *name);

/// Removes every regular file of listing (the open listing of dir) whose name
/// is that of a temporary file: what an interrupted run left behind. A
/// directory, a symbolic link or anything else of such a name stays. Syncs dir
/// once when it removed something, and rewinds listing.
void remove_temporary_leftovers(const char *dir, GDir *listing);

/// What a full file system means when a pair is staged: nothing of the pair
/// stays in the round, so that the caller can first commit what is staged,
/// which frees the files that commit replaces, and stage the pair again; or
/// it is a plain failure (a pair staged alone, for which nothing staged can
/// make room).
enum class when_full { stop_for_retry, fail };

/// A new file to stage: written over path with contents, created with exactly
/// identity's mode, owner and group.
struct file_to_write {
  const char *path;
  std::string_view contents;
  file_identity identity;
};

/// One file of a round: its path, the temporary file it stands in while it is
/// replaced, and how its replacement ended. Its contents are not kept once
/// staged.
struct round_file {
  path_table::ref path;
  /// mkstemp's six letters of the temporary file's name; empty ('\0' first)
  /// when there is none.
  char temporary[temporary_random_length] = {};
  write_outcome outcome = write_outcome::pending;
  bool second = false;  ///< the second file of its pair
  int fd = -1;          ///< open while its writeback may still run
  int error = 0;        ///< the errno of the step that failed, or 0
};

/// The files of one commit, replaced together with one flush of each file
/// system. Each file, or pair of files (a document, then the configuration
/// file that names it: the second is renamed only when both are staged, and
/// only once the first is durable), is staged when it is queued; the commit
/// then takes the steps below in this order, each with what it guarantees
/// once done. Every file's outcome (and error) is set by the step that ends
/// it; no sync is tried twice, and no temporary file is left behind once the
/// last step is taken or the round is destroyed. A sync after renames is a
/// sync of the directory where one directory of a file system took renames,
/// and one flush of the file system where several did; each flush of a file
/// system takes it off flushes.
class replacement_round {
 public:
  /// No file: what stage() returns for a pair that waits for room.
  static constexpr std::uint32_t no_file = UINT32_MAX;

  explicit replacement_round(pending_flushes &flushes);
  ~replacement_round();
  replacement_round(const replacement_round &) = delete;
  replacement_round &operator=(const replacement_round &) = delete;

  /// 1. Stages first and, when given, second as a pair: each file's new
  /// contents go to a temporary file beside it (temporary_file_prefix),
  /// created with exactly its mode and given its owner and group, whose
  /// writeback is started (a bounded number run at once: staging one more
  /// waits for the oldest, which reports its own write error). A pair only
  /// one of whose files could be staged is withdrawn whole. Returns the index
  /// of first's file in the round (second's is the next), or no_file when a
  /// file met a full file system and full is stop_for_retry: nothing of the
  /// pair is in the round then.
  std::uint32_t stage(const file_to_write &first, const file_to_write *second, when_full full);
  /// 2. Every staged file written back: the writebacks still running are
  /// waited for, and a pair one of whose files failed is withdrawn whole.
  void finish_staging();
  /// 3. One flush of each file system that holds a staged file: every staged
  /// byte is durable before any rename. A failed flush fails every file that
  /// waited for it.
  void flush_staged_data();
  /// 4. Each first file (a document) is renamed over its path, and the renames
  /// are synced: durable, or not_durable when the sync failed.
  void rename_first_files();
  /// 5. Each second file (a configuration file) whose first is durable is
  /// renamed and synced the same way; one whose first is not is withdrawn, so
  /// that no file ever names a document that a power cut could take away.
  void rename_second_files();
  /// Empties the round, and its paths, for the next commit.
  void clear();

  const round_file &file(std::uint32_t index) const { return files_[index]; }
  std::string path_of(std::uint32_t index) const { return paths_.path(files_[index].path); }
  /// The paths of the round's files, and of whatever else the commit touches.
  path_table &paths() { return paths_; }
  const path_table &paths() const { return paths_; }
  /// The number of files staged.
  size_t size() const { return files_.size(); }
  /// True when a staged file stands in the directory that status describes.
  bool stages_in(const struct stat &status) const;

 private:
  file_at temporary_at(const round_file &file, char (&name)[temporary_name_size]) const;
  void abandon(round_file &file, write_outcome outcome);
  void fail(round_file &file, int error, when_full full);
  int stage_file(round_file &file, const file_to_write &source);
  void rename_and_sync(bool second);

  pending_flushes &flushes_;
  /// The umask before the round cleared it: while a round lives the umask is
  /// 0, so that each file it stages is created with exactly its mode, and
  /// the round puts it back when it goes (rounds end in the reverse order of
  /// their start, as the batches that hold them do).
  mode_t saved_umask_;
  path_table paths_;
  std::deque<round_file> files_;
  size_t oldest_writing_ = 0;
  std::vector<bool> flushed_;
};

/// Removes every file of paths (an absent one counts as removed), then syncs
/// each directory once. What fails is not reported: the callers do not depend
/// on it.
void remove_files(const std::vector<std::string> &paths);

/// Removes every file of paths (an absent one counts as removed) and adds
/// their file systems to flushes: the removals are left to the next flush of
/// their file system. What fails is not reported: a removal that a power cut
/// undoes is made again by the next run.
void remove_files_unsynced(const std::vector<std::string> &paths, pending_flushes &flushes);

/// Flushes, once each, every file system of flushes, and empties it. For the
/// end of the run. What fails is not reported.
void flush_pending_removals(pending_flushes &flushes);

#endif
