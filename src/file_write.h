// The durable file steps of a batch, in plain POSIX calls: replace a set of
// files together with one file-system flush, some of them only once others
// are durable; remove files, with a sync of each directory or with the next
// flush of its file system; and remove the temporary files that an
// interrupted run left behind.
#ifndef RULE_MIGRATION_FILE_WRITE_H
#define RULE_MIGRATION_FILE_WRITE_H

#include <glib.h>
#include <sys/types.h>

#include <string>
#include <vector>

/// The permission bits of the file at path, or fallback when it cannot be
/// examined.
mode_t file_permissions(const char *path, mode_t fallback);

/// How the replacement of one file ended.
enum class write_outcome {
  pending,      ///< not tried yet
  failed,       ///< path is as it was
  no_space,     ///< path is as it was: the file system had no room for the new file
  withdrawn,    ///< path is as it was: the other file of its pair cannot be replaced
  not_durable,  ///< path holds the new contents, but its directory could not be synced
  durable,      ///< path holds the new contents, and a power cut cannot undo that
};

/// One file to replace. The strings are borrowed for the call.
struct replacement {
  const char *path = nullptr;
  const char *contents = nullptr;
  mode_t mode = 0644;
  write_outcome outcome = write_outcome::pending;
  /// The index of an earlier replacement of the call that this one follows,
  /// or -1: the two are a pair, renamed only when both are written, and this
  /// one only once that one is durable.
  long after = -1;
  // Where the file stands while it is replaced.
  std::string temporary;
  int fd = -1;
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

/// Replaces every file of files by the batch protocol: each file's contents go
/// to a new temporary file beside it (temporary_file_prefix), created with
/// exactly mode, and its writeback is started; then each writeback is waited
/// for (which reports that file's own write error); then one flush of each
/// file system makes them all durable; then each file that follows none is
/// renamed over its path and each directory synced once; then each file whose
/// first is durable, and each directory synced once more. Sets every outcome.
/// When may_stop is true, the first file that meets a full file system, and
/// every file after it, are left no_space and untried, so that the caller can
/// first commit what is staged; when it is false, a full file system is a
/// plain failure. A file whose pair cannot go on (the other one failed, found
/// no room, or is not durable) is withdrawn. A failed flush fails every file
/// that waited for it; a failed directory sync leaves every file renamed in it
/// not_durable. No sync is tried twice, and no temporary file is left behind.
void replace_files(std::vector<replacement> &files, bool may_stop);

/// Removes every file of paths (an absent one counts as removed), then syncs
/// each directory once. What fails is not reported: the callers do not depend
/// on it.
void remove_files(const std::vector<std::string> &paths);

/// Removes every file of paths (an absent one counts as removed) and leaves
/// the removals to the next flush of their file system, which the next batch
/// that replaces a file there begins with, in any directory, or to
/// flush_pending_removals(). What fails is not reported: a removal that a
/// power cut undoes is made again by the next run.
void remove_files_unsynced(const std::vector<std::string> &paths);

/// Flushes, once each, every file system that holds a removal of
/// remove_files_unsynced() that no flush has carried yet. For the end of the
/// run. What fails is not reported.
void flush_pending_removals();

#endif
