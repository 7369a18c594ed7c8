#include "file_write.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

mode_t file_permissions(const char *path, mode_t fallback) {
  GStatBuf status;
  if (g_stat(path, &status) != 0) return fallback;
  return status.st_mode & 07777;
}

bool replace_file(const char *path, const char *contents, mode_t mode) {
  // GLib creates the temporary file with mode less the umask; clear the umask
  // for that call so the file gets exactly the bits it had before.
  mode_t saved_umask = umask(0);
  gboolean written =
      g_file_set_contents_full(path, contents, -1,
                               static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                  G_FILE_SET_CONTENTS_DURABLE),
                               static_cast<int>(mode), nullptr);
  umask(saved_umask);
  return written;
}

bool sync_parent_directory(const char *path) {
  g_autofree char *dir = g_path_get_dirname(path);
  int fd = g_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool synced = g_fsync(fd) == 0;
  return g_close(fd, nullptr) && synced;
}

bool remove_file(const char *path) { return g_unlink(path) == 0 && sync_parent_directory(path); }
