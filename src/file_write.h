// The durable file steps of a batch, in plain POSIX calls: replace a set of
// files together with one flush of each file system, some of them only once
// others are durable; remove files, with a sync of each directory or with the
// next flush of its file system; and remove the temporary files that an
// interrupted run left behind.
#ifndef RULE_MIGRATION_FILE_WRITE_H
#define RULE_MIGRATION_FILE_WRITE_H

#include <glib.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

/// How the replacement of one file ended.
enum class write_outcome {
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

/// One file to replace with contents, created with exactly identity's mode,
/// owner and group.
struct replacement {
  std::string path;
  std::string contents;
  file_identity identity;
  write_outcome outcome = write_outcome::pending;
  int error = 0;  ///< the errno of the step that failed, or 0
  // Where the file stands while it is replaced.
  std::string temporary;
  int fd = -1;
};

/// A file to replace, and optionally a second one that depends on it: the
/// second is renamed only when both are written, and only once the first is
/// durable (a document, then the configuration file that names it).
struct replacement_pair {
  replacement first;
  std::optional<replacement> second;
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

/// True when name (a name in a directory, no path) is exactly of the form of
/// a temporary file of this program.
bool is_temporary_file_name(const char *name);

/// Removes every regular file of listing (the open listing of dir) whose name
/// is that of a temporary file: what an interrupted run left behind. A
/// directory, a symbolic link or anything else of such a name stays. Syncs dir
/// once when it removed something, and rewinds listing.
void remove_temporary_leftovers(const char *dir, GDir *listing);

/// What a full file system means to a round: the first file that meets one
/// and every file after it are left no_space and untried, so that the caller
/// can first commit what is staged and try them again; or it is a plain
/// failure (a round of one change, which nothing staged can make room for).
enum class when_full { stop_for_retry, fail };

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
  size_t add(const std::string &path);
  /// True when directories a and b are on one file system (a directory whose
  /// file system is not known is on one of its own).
  bool same_file_system(size_t a, size_t b) const;
};

/// One round of replacing the files of a set of pairs, in steps that the
/// caller takes in this order, each with what it guarantees once done. Every
/// file's outcome (and error) is set by the step that ends it; no sync is
/// tried twice, and no temporary file is left behind once the last step is
/// taken. A sync after renames is a sync of the directory where one
/// directory of a file system took renames, and one flush of the file system
/// where several did; each flush of a file system takes it off flushes.
class replacement_round {
 public:
  replacement_round(const std::vector<replacement_pair *> &pairs, pending_flushes &flushes);
  replacement_round(const replacement_round &) = delete;
  replacement_round &operator=(const replacement_round &) = delete;

  /// 1. Every file has its new contents in a temporary file beside it
  /// (temporary_file_prefix), created with exactly its mode and given its
  /// owner and group, written back (the wait reports the file's own write
  /// error), or has failed (see when_full).
  void stage(when_full full);
  /// 2. A pair only one of whose files is staged is withdrawn whole: its
  /// staged file goes, which gives its room back.
  void withdraw_broken_pairs();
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

 private:
  enum class pair_member { first, second };
  void rename_and_sync(pair_member member);

  std::vector<replacement_pair *> pairs_;
  pending_flushes &flushes_;
  std::vector<replacement *> files_;
  std::vector<size_t> dir_of_;
  std::vector<pair_member> member_of_;
  std::vector<bool> flushed_;
  directory_set dirs_;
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
