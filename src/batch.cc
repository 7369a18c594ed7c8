#include "batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "file_write.h"
#include "messages.h"

namespace {

using step = batch_entry::step;

using file_descriptor = int;
void close_descriptor(file_descriptor fd) { close(fd); }

}  // namespace

G_DEFINE_AUTO_CLEANUP_FREE_FUNC(file_descriptor, close_descriptor, -1)

namespace {

std::string message_text(const char *format, const std::string &argument) {
  g_autofree char *text = g_strdup_printf(format, argument.c_str());
  return text;
}

/// Prints entry's message, and logs why it failed.
void print(const batch_entry &entry) {
  fputs(entry.message.c_str(), stdout);
  if (!entry.reason.empty()) g_debug("%s", entry.reason.c_str());
}

/// A replacement of path with contents and mode, not tried yet.
replacement replacement_of(std::string path, std::string contents, const file_identity &identity) {
  replacement file;
  file.path = std::move(path);
  file.contents = std::move(contents);
  file.identity = identity;
  return file;
}

replacement &document_of(batch_entry &entry) { return entry.files.first; }
replacement &conf_of(batch_entry &entry) { return *entry.files.second; }

/// Ends entry after a failed write of file (its document or its
/// configuration file) and sets its message. When takes_document_back, the
/// move's new document, which may be in place, is added to taken_back: the
/// configuration file never named it.
void report_failure(batch_entry &entry, const replacement &file, bool takes_document_back,
                    std::vector<std::string> &taken_back) {
  entry.next = step::done;
  if (takes_document_back) taken_back.push_back(document_of(entry).path);
  bool is_conf = entry.kind == change_kind::move && &file == &conf_of(entry);
  entry.message =
      message_text(is_conf ? messages::rewrite_conf : messages::rewrite_document, file.path);
  if (file.error != 0) entry.reason = file.path + ": " + g_strerror(file.error);
}

/// Replaces the files of every entry that is not deferred and whose next step
/// is its document, then moves each entry on by the outcomes: sets the
/// message of a failed one, and adds the new documents that a failed move
/// takes back to taken_back. An entry that met a full file system is
/// deferred, whole.
void replace_documents(rule_batch &batch, const std::vector<batch_entry *> &entries, bool may_stop,
                       std::vector<std::string> &taken_back) {
  std::vector<batch_entry *> taking_part;
  std::vector<replacement_pair *> pairs;
  for (batch_entry *entry : entries) {
    if (entry->next != step::document || entry->deferred) continue;
    taking_part.push_back(entry);
    pairs.push_back(&entry->files);
  }
  if (pairs.empty()) return;
  replace_files(pairs, may_stop, batch.flushes);

  for (batch_entry *entry : taking_part) {
    bool is_move = entry->kind == change_kind::move;
    const replacement &document = document_of(*entry);
    write_outcome conf = is_move ? conf_of(*entry).outcome : write_outcome::durable;
    if (document.outcome == write_outcome::no_space || conf == write_outcome::no_space) {
      // Nothing of it is in place: it starts again once there is room.
      entry->deferred = true;
      for (replacement *file : {&document_of(*entry), is_move ? &conf_of(*entry) : nullptr})
        if (file != nullptr) *file = replacement_of(file->path, file->contents, file->identity);
    } else if (document.outcome == write_outcome::withdrawn) {
      // The configuration file could not be written: the document never
      // went in place.
      report_failure(*entry, conf_of(*entry), false, taken_back);
    } else if (document.outcome != write_outcome::durable) {
      // A new document that is not known to be durable is taken back.
      report_failure(*entry, document, is_move && document.outcome == write_outcome::not_durable,
                     taken_back);
    } else if (conf != write_outcome::durable) {
      // Not renamed: the configuration file is as it was, so the new document
      // goes again. Renamed but not known durable: the event file stays, so
      // the rule is whole either way; the next run removes it.
      report_failure(*entry, conf_of(*entry), conf == write_outcome::failed, taken_back);
    } else {
      entry->next = is_move ? step::removal : step::done;
    }
  }
}

/// One commit of entries: their documents and configuration files replaced
/// (replace_documents()), then the event files of the moves whose
/// configuration file is durable removed, left to the next flush of their
/// file system; then the new documents of failed moves taken back, with a
/// sync of their directories.
void commit_once(rule_batch &batch, const std::vector<batch_entry *> &entries) {
  bool may_stop = entries.size() > 1;
  std::vector<std::string> taken_back;
  replace_documents(batch, entries, may_stop, taken_back);
  std::vector<std::string> removals;
  for (batch_entry *entry : entries) {
    if (entry->next != step::removal || entry->deferred) continue;
    removals.push_back(entry->event_path);
    entry->next = step::done;
  }
  if (!removals.empty()) remove_files_unsynced(removals, batch.flushes);
  if (!taken_back.empty()) remove_files(taken_back);
}

/// Commits entries; those that met a full file system are tried again once
/// the rest is committed: the first of them alone, then the others together.
void commit_entries(rule_batch &batch, std::vector<batch_entry *> pending) {
  while (!pending.empty()) {
    commit_once(batch, pending);
    std::vector<batch_entry *> deferred;
    for (batch_entry *entry : pending) {
      if (!entry->deferred) continue;
      entry->deferred = false;
      deferred.push_back(entry);
    }
    if (deferred.empty()) return;
    commit_once(batch, {deferred.front()});
    deferred.erase(deferred.begin());
    pending = std::move(deferred);
  }
}

/// Makes every queued change durable, prints every message in scan order and
/// empties the batch. Returns true when every change is made and none was
/// reported.
bool batch_commit(rule_batch &batch) {
  std::vector<batch_entry *> changes;
  for (batch_entry &entry : batch.entries)
    if (entry.next != step::done) changes.push_back(&entry);
  commit_entries(batch, changes);
  bool all_durable = true;
  for (const batch_entry *change : changes) all_durable = all_durable && change->message.empty();
  for (const batch_entry &entry : batch.entries) print(entry);
  batch.entries.clear();
  batch.touched.clear();
  batch.queued_bytes = 0;
  return all_durable;
}

/// The most symbolic links a read follows, as the kernel does: a longer chain
/// fails the read whatever the batch holds.
constexpr int max_links = 40;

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

/// The entry that path names: its directory resolved, then its own name, not
/// followed even when it is a symbolic link. A path that ends in a separator
/// names a directory and gets an empty name, which no queued change has.
std::string entry_path(rule_batch &batch, std::string_view path) {
  size_t slash = path.rfind(G_DIR_SEPARATOR);
  std::string_view dir = slash == std::string_view::npos ? "."
                         : slash == 0                    ? G_DIR_SEPARATOR_S
                                                         : path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string &resolved = resolved_directory(batch, dir);
  std::string entry;
  entry.reserve(resolved.size() + 1 + name.size());
  entry += resolved;
  if (entry.back() != G_DIR_SEPARATOR) entry += G_DIR_SEPARATOR;
  entry += name;
  return entry;
}

/// What an entry costs the batch's budget: the strings it keeps, its paths
/// once more for the names it touches, and a fixed share for the entry itself
/// and the nodes of its touched names.
size_t cost_of(const batch_entry &entry) {
  constexpr size_t per_entry = sizeof(batch_entry) + 3 * 96;
  size_t cost = per_entry + entry.message.size() + entry.reason.size() +
                2 * entry.event_path.size() + 2 * entry.files.first.path.size() +
                entry.files.first.contents.size();
  if (entry.files.second)
    cost += 2 * entry.files.second->path.size() + entry.files.second->contents.size();
  return cost;
}

/// Queues entry, committing first when a queued change touches one of its
/// paths, so that a batch touches each path once (a stale document at a
/// move's new index, say, or a second event file of one rule), and committing
/// after when the batch is full.
void add_entry(rule_batch &batch, batch_entry entry) {
  std::vector<std::string> entries;
  for (const std::string *path : {&entry.files.first.path, &entry.event_path})
    if (!path->empty()) entries.push_back(entry_path(batch, *path));
  if (entry.files.second) entries.push_back(entry_path(batch, entry.files.second->path));
  for (const std::string &touched : entries)
    if (batch.touched.count(touched) != 0) {
      batch_commit(batch);
      break;
    }
  for (std::string &touched : entries) batch.touched.insert(std::move(touched));
  batch.queued_bytes += cost_of(entry);
  batch.entries.push_back(std::move(entry));
  if (batch.entries.size() >= batch.max_entries || batch.queued_bytes >= batch.max_bytes)
    batch_commit(batch);
}

/// Commits the batch when a queued change touches path's own entry. Returns
/// true when it did: nothing is queued any more.
bool settle_entry(rule_batch &batch, const char *path) {
  if (batch.touched.empty() || batch.touched.count(entry_path(batch, path)) == 0) return false;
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
                : entry_path(batch, entry.substr(0, entry.rfind(G_DIR_SEPARATOR) + 1) + target);
    if (batch.touched.count(entry) != 0) {
      batch_commit(batch);
      return;
    }
  }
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
  int fd = g_open(path, read_flags | O_NOFOLLOW, 0);
  if (fd < 0 && errno == ELOOP) {
    if (!settled && !batch.touched.empty()) settle_links(batch, path);
    GStatBuf target;
    if (g_stat(path, &target) != 0) {
      set_file_error(error, errno, "open it");
      return -1;
    }
    if (!S_ISREG(target.st_mode)) {
      set_not_regular(error);
      return -1;
    }
    fd = g_open(path, read_flags, 0);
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
bool vanished(const char *path) {
  GStatBuf status;
  return g_lstat(path, &status) != 0 && errno == ENOENT;
}

}  // namespace

void batch_report(rule_batch &batch, const char *format, const char *argument,
                  const GError *reason) {
  batch_entry entry;
  entry.message = message_text(format, argument);
  if (reason != nullptr) entry.reason = std::string(argument) + ": " + reason->message;
  if (batch.entries.empty()) {
    print(entry);
    return;
  }
  add_entry(batch, std::move(entry));
}

read_status batch_read_file(rule_batch &batch, const char *path, size_t max_length, char **contents,
                            gsize *length, file_identity *identity, GError **error) {
  *contents = nullptr;
  *length = 0;
  struct stat status;
  g_auto(file_descriptor) fd = open_regular(batch, path, &status, error);
  if (fd < 0) return vanished(path) ? read_status::missing : read_status::failed;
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
  if (!settle_entry(batch, path) && !batch.touched.empty()) {
    if (g_lstat(path, status) != 0) return false;
    if (!S_ISLNK(status->st_mode)) return true;
    settle_links(batch, path);
  }
  return g_stat(path, status) == 0;
}

bool batch_lstat(rule_batch &batch, const char *path, GStatBuf *status) {
  settle_entry(batch, path);
  return g_lstat(path, status) == 0;
}

void batch_rewrite_document(rule_batch &batch, const char *path, const char *document,
                            const file_identity &identity) {
  batch_entry entry;
  entry.kind = change_kind::rewrite;
  entry.files.first = replacement_of(path, document, identity);
  entry.next = step::document;
  add_entry(batch, std::move(entry));
}

void batch_move_rule(rule_batch &batch, const char *new_path, const char *document,
                     const file_identity &document_identity, const char *conf_path,
                     const char *conf_text, const file_identity &conf_identity,
                     const char *event_path) {
  batch_entry entry;
  entry.kind = change_kind::move;
  entry.files.first = replacement_of(new_path, document, document_identity);
  entry.files.second = replacement_of(conf_path, conf_text, conf_identity);
  entry.event_path = event_path;
  entry.next = step::document;
  add_entry(batch, std::move(entry));
}

void batch_remove_event_file(rule_batch &batch, const char *event_path) {
  batch_entry entry;
  entry.kind = change_kind::removal;
  entry.event_path = event_path;
  entry.next = step::removal;
  add_entry(batch, std::move(entry));
}

bool batch_finish(rule_batch &batch) {
  bool all_durable = batch_commit(batch);
  // The last removals wait for no later commit: one flush of their file
  // system makes them durable before the action engine starts.
  flush_pending_removals(batch.flushes);
  return all_durable;
}
