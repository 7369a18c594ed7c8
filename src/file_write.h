// Durable file replacement in a rule directory.
#ifndef RULE_MIGRATION_FILE_WRITE_H
#define RULE_MIGRATION_FILE_WRITE_H

#include <sys/types.h>

/// The permission bits of the file at path, or fallback when it cannot be
/// examined.
mode_t file_permissions(const char *path, mode_t fallback);

/// How a replacement ended.
enum class write_outcome {
  failed,       ///< path is as it was
  not_durable,  ///< path holds the new contents, but its directory could not be synced
  durable,      ///< path holds the new contents, and a power cut cannot undo that
};

/// Replaces path with contents through a temporary file beside it: data
/// synced, renamed over path with exactly the permission bits mode, then the
/// directory synced.
write_outcome replace_file(const char *path, const char *contents, mode_t mode);

/// Syncs the directory holding path, so that a rename or removal in it
/// survives a power cut. Returns false when it cannot.
bool sync_parent_directory(const char *path);

/// Removes path and syncs its directory. Returns false when either fails.
bool remove_file(const char *path);

#endif
