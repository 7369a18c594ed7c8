#include "file_write.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

namespace {

using file_descriptor = int;
void close_descriptor(file_descriptor fd) { g_close(fd, nullptr); }

}  // namespace

G_DEFINE_AUTO_CLEANUP_FREE_FUNC(file_descriptor, close_descriptor, -1)

mode_t file_permissions(const char *path, mode_t fallback) {
  GStatBuf status;
  if (g_stat(path, &status) != 0) return fallback;
  return status.st_mode & 07777;
}

write_outcome replace_file(const char *path, const char *contents, mode_t mode) {
  // GLib creates the temporary file with mode less the umask; clear the umask
  // for that call so the file gets exactly the bits it had before.
  mode_t saved_umask = umask(0);
  gboolean written =
      g_file_set_contents_full(path, contents, -1,
                               static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                  G_FILE_SET_CONTENTS_DURABLE),
                               static_cast<int>(mode), nullptr);
  umask(saved_umask);
  if (!written) return write_outcome::failed;
  return sync_parent_directory(path) ? write_outcome::durable : write_outcome::not_durable;
}

bool sync_parent_directory(const char *path) {
  g_autofree char *dir = g_path_get_dirname(path);
  g_auto(file_descriptor) fd = g_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return fd >= 0 && g_fsync(fd) == 0;
}

bool remove_file(const char *path) { return g_unlink(path) == 0 && sync_parent_directory(path); }
