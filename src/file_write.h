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

/// Replaces the files of pairs: stages each file (a new temporary file beside
/// it, temporary_file_prefix, created with exactly its mode and given its
/// owner and group, written and its writeback waited for, which reports that
/// file's own write error);
/// withdraws each pair one of whose files could not be staged; flushes each
/// file system once; renames each first file and syncs what it renamed in;
/// then renames each second file whose first is durable and syncs again.
/// A sync after the renames is a sync of the directory where one directory of
/// a file system took renames, and one flush of the file system where several
/// did. Sets every outcome (and error); no sync is tried twice, and no
/// temporary file is left behind. When may_stop is true, the first file that
/// meets a full file system, and every file after it, are left no_space and
/// untried, so that the caller can first commit what is staged; when it is
/// false, a full file system is a plain failure. A failed flush fails every
/// file that waited for it; a failed sync after the renames leaves every file
/// it was for not_durable. Each flush of a file system takes it off flushes.
void replace_files(const std::vector<replacement_pair *> &pairs, bool may_stop,
                   pending_flushes &flushes);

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
