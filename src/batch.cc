#include "batch.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "file_write.h"

namespace {

using step = batch_entry::step;

std::string formatted(const char *format, va_list arguments) {
  g_autofree char *text = g_strdup_vprintf(format, arguments);
  return text;
}

std::string message_text(const char *format, ...) G_GNUC_PRINTF(1, 2);
std::string message_text(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = formatted(format, arguments);
  va_end(arguments);
  return text;
}

bool is_move(const batch_entry &entry) { return !entry.conf_path.empty(); }

/// Ends entry after a failed write of path (its document or its configuration
/// file) and sets its message. When takes_document_back, the move's new
/// document, which may be in place, is added to taken_back: the configuration
/// file never named it.
void report_failure(batch_entry &entry, const std::string &path, bool takes_document_back,
                    std::vector<std::string> &taken_back) {
  entry.next = step::done;
  if (takes_document_back) taken_back.push_back(entry.document_path);
  bool is_conf = path == entry.conf_path;
  entry.message = is_conf ? message_text("Failed to rewrite '%s'\n", path.c_str())
                          : message_text("Failed to rewrite '%s'", path.c_str());
}

/// Replaces the files of every entry that is not deferred and whose next step
/// is its document: the document, and for a move its configuration file,
/// which follows it (renamed only once the document is durable, and only when
/// both are written). Moves each entry on by the outcomes, sets the message of
/// a failed one, and adds the new documents that a failed move takes back to
/// taken_back. An entry that met a full file system is deferred, whole.
void replace_phase(const std::vector<batch_entry *> &entries, bool may_stop,
                   std::vector<std::string> &taken_back) {
  std::vector<batch_entry *> taking_part;
  std::vector<replacement> files;
  for (batch_entry *entry : entries) {
    if (entry->next != step::document || entry->deferred) continue;
    taking_part.push_back(entry);
    replacement &document = files.emplace_back();
    document.path = entry->document_path.c_str();
    document.contents = entry->document.c_str();
    document.mode = entry->document_mode;
    if (!is_move(*entry)) continue;
    replacement &conf = files.emplace_back();
    conf.path = entry->conf_path.c_str();
    conf.contents = entry->conf_text.c_str();
    conf.mode = entry->conf_mode;
    conf.after = static_cast<long>(files.size()) - 2;
  }
  if (files.empty()) return;
  replace_files(files, may_stop);

  size_t i = 0;
  for (batch_entry *entry : taking_part) {
    write_outcome document = files[i++].outcome;
    write_outcome conf = is_move(*entry) ? files[i++].outcome : write_outcome::durable;
    if (document == write_outcome::no_space || conf == write_outcome::no_space) {
      // Nothing of it is in place: it starts again once there is room.
      entry->deferred = true;
    } else if (document == write_outcome::withdrawn) {
      // The configuration file could not be written: the document never
      // went in place.
      report_failure(*entry, entry->conf_path, false, taken_back);
    } else if (document != write_outcome::durable) {
      // A new document that is not known to be durable is taken back.
      report_failure(*entry, entry->document_path,
                     is_move(*entry) && document == write_outcome::not_durable, taken_back);
    } else if (conf != write_outcome::durable) {
      // Not renamed: the configuration file is as it was, so the new document
      // goes again. Renamed but not known durable: the event file stays, so
      // the rule is whole either way; the next run removes it.
      report_failure(*entry, entry->conf_path, conf == write_outcome::failed, taken_back);
    } else {
      entry->next = is_move(*entry) ? step::removal : step::done;
    }
  }
}

/// One commit of entries: the documents and the configuration files of the
/// moves written together under one flush, the documents renamed and their
/// directory synced, the configuration files renamed and their directory
/// synced; then the event files of the moves whose configuration file is
/// durable removed. Those removals are left to the next flush of the file
/// system (the next commit's, or the end of the run's): a removal that a power
/// cut undoes is finished by the next run, as a move cut short is. A removal
/// that fails is not reported: the rule is whole, and the next run removes the
/// event file of a move that is complete.
void commit_phases(const std::vector<batch_entry *> &entries) {
  bool may_stop = entries.size() > 1;
  std::vector<std::string> taken_back;
  replace_phase(entries, may_stop, taken_back);
  std::vector<std::string> removals;
  for (batch_entry *entry : entries) {
    if (entry->next != step::removal || entry->deferred) continue;
    removals.push_back(entry->event_path);
    entry->next = step::done;
  }
  if (!removals.empty()) remove_files_unsynced(removals);
  if (!taken_back.empty()) remove_files(taken_back);
}

/// Commits entries; those that met a full file system are tried again once
/// the rest is committed: the first of them alone, then the others together.
void commit_entries(std::vector<batch_entry *> pending) {
  while (!pending.empty()) {
    commit_phases(pending);
    std::vector<batch_entry *> deferred;
    for (batch_entry *entry : pending) {
      if (!entry->deferred) continue;
      entry->deferred = false;
      deferred.push_back(entry);
    }
    if (deferred.empty()) return;
    commit_phases({deferred.front()});
    deferred.erase(deferred.begin());
    pending = std::move(deferred);
  }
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

/// Queues entry, committing first when a queued change touches one of its
/// paths, so that a batch touches each path once (a stale document at a
/// move's new index, say, or a second event file of one rule), and committing
/// after when the batch is full.
void add_entry(rule_batch &batch, batch_entry entry) {
  std::vector<std::string> entries;
  for (const std::string *path : {&entry.document_path, &entry.conf_path, &entry.event_path})
    if (!path->empty()) entries.push_back(entry_path(batch, *path));
  for (const std::string &touched : entries)
    if (batch.touched.count(touched) != 0) {
      batch_commit(batch);
      break;
    }
  for (std::string &touched : entries) batch.touched.insert(std::move(touched));
  batch.entries.push_back(std::move(entry));
  if (batch.entries.size() >= batch.capacity) batch_commit(batch);
}

}  // namespace

void batch_report(rule_batch &batch, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = formatted(format, arguments);
  va_end(arguments);
  if (batch.entries.empty()) {
    fputs(text.c_str(), stdout);
    return;
  }
  batch_entry entry;
  entry.message = std::move(text);
  add_entry(batch, std::move(entry));
}

void batch_settle(rule_batch &batch, const char *path) {
  if (batch.touched.empty()) return;
  // Each entry on the way to the file is checked before it is looked at: the
  // last one may not be there yet, when a queued move creates it.
  std::string entry = entry_path(batch, path);
  for (int links = 0; links <= max_links; ++links) {
    if (batch.touched.count(entry) != 0) {
      batch_commit(batch);
      return;
    }
    // Fails when the entry is no symbolic link, or is not there: the read
    // opens this entry itself.
    g_autofree char *target = g_file_read_link(entry.c_str(), nullptr);
    if (target == nullptr) return;
    // A relative target starts from the link's directory: the entry's own,
    // already resolved.
    entry = g_path_is_absolute(target)
                ? entry_path(batch, target)
                : entry_path(batch, entry.substr(0, entry.rfind(G_DIR_SEPARATOR) + 1) + target);
  }
}

void batch_rewrite_document(rule_batch &batch, const char *path, const char *document,
                            mode_t mode) {
  batch_entry entry;
  entry.document_path = path;
  entry.document = document;
  entry.document_mode = mode;
  entry.next = step::document;
  add_entry(batch, std::move(entry));
}

void batch_move_rule(rule_batch &batch, const char *new_path, const char *document,
                     mode_t document_mode, const char *conf_path, const char *conf_text,
                     mode_t conf_mode, const char *event_path) {
  batch_entry entry;
  entry.document_path = new_path;
  entry.document = document;
  entry.document_mode = document_mode;
  entry.conf_path = conf_path;
  entry.conf_text = conf_text;
  entry.conf_mode = conf_mode;
  entry.event_path = event_path;
  entry.next = step::document;
  add_entry(batch, std::move(entry));
}

void batch_remove_event_file(rule_batch &batch, const char *event_path) {
  batch_entry entry;
  entry.event_path = event_path;
  entry.next = step::removal;
  add_entry(batch, std::move(entry));
}

bool batch_commit(rule_batch &batch) {
  std::vector<batch_entry *> changes;
  for (batch_entry &entry : batch.entries)
    if (entry.next != step::done) changes.push_back(&entry);
  commit_entries(changes);
  bool all_durable = true;
  for (const batch_entry *change : changes) all_durable = all_durable && change->message.empty();
  for (const batch_entry &entry : batch.entries) fputs(entry.message.c_str(), stdout);
  batch.entries.clear();
  batch.touched.clear();
  return all_durable;
}
