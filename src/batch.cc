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

/// Replaces the files of every entry whose next step is `at` and that is not
/// deferred: the documents, or the configuration files of the moves. Moves
/// each entry on by its outcome, sets the message of a failed one, and adds
/// the new documents that a failed move takes back to removals.
void replace_phase(const std::vector<batch_entry *> &entries, step at, bool may_stop,
                   std::vector<std::string> &removals) {
  std::vector<batch_entry *> taking_part;
  std::vector<replacement> files;
  for (batch_entry *entry : entries) {
    if (entry->next != at || entry->deferred) continue;
    taking_part.push_back(entry);
    replacement &file = files.emplace_back();
    bool document = at == step::document;
    file.path = document ? entry->document_path.c_str() : entry->conf_path.c_str();
    file.contents = document ? entry->document.c_str() : entry->conf_text.c_str();
    file.mode = document ? entry->document_mode : entry->conf_mode;
  }
  if (files.empty()) return;
  replace_files(files, may_stop);

  for (size_t i = 0; i < files.size(); ++i) {
    batch_entry &entry = *taking_part[i];
    write_outcome outcome = files[i].outcome;
    if (outcome == write_outcome::no_space) {
      entry.deferred = true;
      continue;
    }
    if (outcome == write_outcome::durable) {
      entry.next = at == step::conf ? step::removal : is_move(entry) ? step::conf : step::done;
      continue;
    }
    entry.next = step::done;
    if (at == step::document) {
      // A new document that is not known to be durable is taken back: the
      // configuration file never named it.
      if (is_move(entry) && outcome == write_outcome::not_durable)
        removals.push_back(entry.document_path);
      entry.message = message_text("Failed to rewrite '%s'", entry.document_path.c_str());
    } else {
      // Not written: the configuration file is as it was, so the new document
      // goes again. Written but not known durable: the event file stays, so
      // the rule is whole either way; the next run removes it.
      if (outcome == write_outcome::failed) removals.push_back(entry.document_path);
      entry.message = message_text("Failed to rewrite '%s'\n", entry.conf_path.c_str());
    }
  }
}

/// One commit of entries: the documents, then the configuration files, then
/// the removals, each phase durable before the next begins. A removal that
/// fails is not reported: the rule is whole, and the next run removes the
/// event file of a move that is complete.
void commit_phases(const std::vector<batch_entry *> &entries) {
  bool may_stop = entries.size() > 1;
  std::vector<std::string> removals;
  replace_phase(entries, step::document, may_stop, removals);
  replace_phase(entries, step::conf, may_stop, removals);
  for (batch_entry *entry : entries) {
    if (entry->deferred && entry->next == step::conf) {
      // A move whose configuration file found no room gives its new document
      // back too and starts again: until its rule names it, the document only
      // takes up the room that the retry needs.
      removals.push_back(entry->document_path);
      entry->next = step::document;
    } else if (entry->next == step::removal && !entry->deferred) {
      removals.push_back(entry->event_path);
      entry->next = step::done;
    }
  }
  if (!removals.empty()) remove_files(removals);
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
