// The batch's reads: each one first commits the queue when a queued change
// would alter what it opens, and reads nothing but a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "batch.h"
#include "batch_parts.h"
#include "file_descriptor.h"

namespace {

/// The resolved path of dir, spelled as given, resolved once per batch; dir
/// itself when it cannot be resolved, as a missing directory, which no queued
/// change creates.
const std::string &resolved_directory(rule_batch &batch, std::string_view dir) {
  auto found = batch.resolved_directories.find(dir);
  if (found != batch.resolved_directories.end()) return found->second;
  std::string spelled(dir);
  g_autofree char *resolved = realpath(spelled.c_str(), nullptr);
  std::string value = resolved != nullptr ? resolved : spelled;
  return batch.resolved_directories.emplace(std::move(spelled), std::move(value)).first->second;
}

}  // namespace

/// The entry that path names: its directory resolved, then its own name, not
/// followed even when it is a symbolic link. A path that ends in a separator
/// names a directory and gets an empty name, which no queued change has.
std::string entry_path(rule_batch &batch, const char *path) {
  split_path split = split_at_last_separator(path);
  return join_path(resolved_directory(batch, split.dir), split.name);
}

namespace {

/// The most symbolic links a read follows, as the kernel does: a longer chain
/// fails the read whatever the batch holds.
constexpr int max_links = 40;

/// Commits the batch when a queued change touches path's own entry. Returns
/// true when it did: nothing is queued any more.
bool settle_entry(rule_batch &batch, const char *path) {
  if (batch.touched.empty() || batch.touched.count(key_of(batch, path)) == 0) return false;
  batch_commit(batch);
  return true;
}

/// Commits the batch when a queued change touches an entry that the symbolic
/// link at path leads to, link by link (a dangling last one included, which a
/// queued move may create).
void settle_links(rule_batch &batch, const char *path) {
  std::string entry = entry_path(batch, path);
  for (int links = 0; links <= max_links && !batch.touched.empty(); ++links) {
    // Fails when the entry is no symbolic link, or is not there: the read
    // opens this entry itself.
    g_autofree char *target = g_file_read_link(entry.c_str(), nullptr);
    if (target == nullptr) return;
    // A relative target starts from the link's directory: the entry's own,
    // already resolved.
    entry = g_path_is_absolute(target)
                ? entry_path(batch, target)
                : entry_path(batch,
                             (entry.substr(0, entry.rfind(G_DIR_SEPARATOR) + 1) + target).c_str());
    if (batch.touched.count(key_of_entry(entry)) != 0) {
      batch_commit(batch);
      return;
    }
  }
}

/// Where a read finds path: relative to its directory's descriptor, opened
/// once per run, so that the call walks the file's own name only.
file_at read_at(rule_batch &batch, const char *path) {
  split_path split = split_at_last_separator(path);
  open_directories &dirs = batch.read_directories;
  return file_at(dirs[dirs.index(split.dir)], split.name);
}

/// The flags of every open for reading: a pipe or a device never blocks the
/// open (the file is then refused, not read), and no terminal becomes the
/// program's.
constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

/// Sets error from errno for what was done to path.
void set_file_error(GError **error, int saved_errno, const char *what) {
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), "could not %s: %s", what,
              g_strerror(saved_errno));
}

void set_not_regular(GError **error) {
  g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "not a regular file");
}

/// Opens the regular file at path for reading once no queued change alters
/// what it opens, and sets *status from the opened file itself. The first
/// open does not follow a symbolic link at path, so a read of a plain file
/// costs no call more than the read itself; only at a link are the links
/// looked at, and only a regular file at the chain's end is opened. Returns
/// the descriptor, or -1 with error set (G_FILE_ERROR_NOENT when nothing is
/// there).
int open_regular(rule_batch &batch, const char *path, struct stat *status, GError **error) {
  bool settled = settle_entry(batch, path);
  file_at where = read_at(batch, path);
  int fd = openat(where.dir(), where.name(), read_flags | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    if (!settled && !batch.touched.empty()) settle_links(batch, path);
    struct stat target;
    if (fstatat(where.dir(), where.name(), &target, 0) != 0) {
      set_file_error(error, errno, "open it");
      return -1;
    }
    if (!S_ISREG(target.st_mode)) {
      set_not_regular(error);
      return -1;
    }
    fd = openat(where.dir(), where.name(), read_flags);
  }
  if (fd < 0) {
    set_file_error(error, errno, "open it");
    return -1;
  }
  if (fstat(fd, status) != 0) {
    set_file_error(error, errno, "examine it");
    close(fd);
    return -1;
  }
  if (!S_ISREG(status->st_mode)) {
    set_not_regular(error);
    close(fd);
    return -1;
  }
  return fd;
}

/// Reads the rest of fd, which holds a regular file of size bytes, into a new
/// NUL-terminated buffer: never more than size, however the file grows.
/// Returns false with errno set when a read fails.
bool read_regular_file(int fd, goffset size, char **contents, gsize *length) {
  g_autofree char *buffer = static_cast<char *>(g_try_malloc(static_cast<gsize>(size) + 1));
  if (buffer == nullptr) {
    errno = ENOMEM;
    return false;
  }
  gsize done = 0;
  while (done < static_cast<gsize>(size)) {
    ssize_t got = read(fd, buffer + done, static_cast<gsize>(size) - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;  // the file shrank since it was examined
    done += static_cast<gsize>(got);
  }
  buffer[done] = '\0';
  *length = done;
  *contents = static_cast<char *>(g_steal_pointer(&buffer));
  return true;
}

/// True when path names nothing any more: an entry that went away after the
/// listing yielded it, such as a new document that a failed move took back.
bool vanished(rule_batch &batch, const char *path) {
  file_at where = read_at(batch, path);
  struct stat status;
  return fstatat(where.dir(), where.name(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

read_status batch_read_file(rule_batch &batch, const char *path, size_t max_length, char **contents,
                            gsize *length, file_identity *identity, GError **error) {
  *contents = nullptr;
  *length = 0;
  struct stat status;
  g_auto(file_descriptor) fd = open_regular(batch, path, &status, error);
  if (fd < 0) return vanished(batch, path) ? read_status::missing : read_status::failed;
  identity->mode = status.st_mode & 07777;
  identity->owner = status.st_uid;
  identity->group = status.st_gid;
  if (static_cast<guint64>(status.st_size) > max_length) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
                "%" G_GUINT64_FORMAT " bytes, more than %zu", static_cast<guint64>(status.st_size),
                max_length);
    return read_status::too_large;
  }
  if (!read_regular_file(fd, status.st_size, contents, length)) {
    set_file_error(error, errno, "read it");
    return read_status::failed;
  }
  return read_status::read;
}

bool batch_load_key_file(rule_batch &batch, GKeyFile *conf, const char *path, size_t max_length,
                         size_t max_lines, GKeyFileFlags flags, file_identity *identity,
                         GError **error) {
  g_autofree char *text = nullptr;
  gsize length = 0;
  if (batch_read_file(batch, path, max_length, &text, &length, identity, error) !=
      read_status::read)
    return false;
  // What a key file costs is per line too, many times a short line's bytes.
  size_t lines = 0;
  for (const char *c = text; (c = static_cast<const char *>(memchr(c, '\n', text + length - c)));
       ++c)
    if (++lines > max_lines) {
      g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "more than %zu lines",
                  max_lines);
      return false;
    }
  return g_key_file_load_from_data(conf, text, length, flags, error);
}

bool batch_stat(rule_batch &batch, const char *path, GStatBuf *status) {
  bool settled = settle_entry(batch, path);
  file_at where = read_at(batch, path);
  if (!settled && !batch.touched.empty()) {
    if (fstatat(where.dir(), where.name(), status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISLNK(status->st_mode)) return true;
    settle_links(batch, path);
  }
  return fstatat(where.dir(), where.name(), status, 0) == 0;
}

bool batch_lstat(rule_batch &batch, const char *path, GStatBuf *status) {
  settle_entry(batch, path);
  file_at where = read_at(batch, path);
  return fstatat(where.dir(), where.name(), status, AT_SYMLINK_NOFOLLOW) == 0;
}
