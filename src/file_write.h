// The durable file steps of a batch, in plain POSIX calls: replace a set of
// files together with one file-system flush, and remove a set of files with
// one sync of each directory; and the removal of the temporary files that an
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
  not_durable,  ///< path holds the new contents, but its directory could not be synced
  durable,      ///< path holds the new contents, and a power cut cannot undo that
};

/// One file to replace. The strings are borrowed for the call.
struct replacement {
  const char *path = nullptr;
  const char *contents = nullptr;
  mode_t mode = 0644;
  write_outcome outcome = write_outcome::pending;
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
/// exactly mode, and its writeback is started; then each writeback is waited for
/// (which reports that file's own write error); then one flush of each file
/// system makes them all durable; then each is renamed over its path; then
/// each directory is synced once. Sets every outcome. When may_stop is true,
/// the first file that meets a full file system, and every file after it, are
/// left no_space and untried, so that the caller can first commit what is
/// staged; when it is false, a full file system is a plain failure. A failed
/// flush fails every file that waited for it; a failed directory sync leaves
/// every file renamed in it not_durable. No temporary file is left behind.
void replace_files(std::vector<replacement> &files, bool may_stop);

/// Removes every file of paths (an absent one counts as removed), then syncs
/// each directory once. What fails is not reported: the callers do not depend
/// on it.
void remove_files(const std::vector<std::string> &paths);

#endif
