// The batch's queue: the changes the deciding code queues, their budget, the
// messages in scan order, and the end of the run. The reads are in
// batch_read.cc, the commit in commit.cc.
#include "batch.h"

#include <cstdio>

#include "batch_parts.h"
#include "file_write.h"

namespace {

using step = batch_entry::step;

/// Prints entry's message, and logs why it failed.
void print(const batch_entry &entry) {
  fputs(entry.message.c_str(), stdout);
  if (!entry.reason.empty()) g_debug("%s", entry.reason.c_str());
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

}  // namespace

replacement replacement_of(std::string path, std::string contents, const file_identity &identity) {
  replacement file;
  file.path = std::move(path);
  file.contents = std::move(contents);
  file.identity = identity;
  return file;
}

std::string message_text(const char *format, const std::string &argument) {
  g_autofree char *text = g_strdup_printf(format, argument.c_str());
  return text;
}

/// Makes every queued change durable, prints every message in scan order and
/// empties the batch. Returns true when every change is made and none was
/// reported.
bool batch_commit(rule_batch &batch) {
  std::vector<batch_entry *> changes;
  for (batch_entry &entry : batch.entries)
    if (entry.next != step::done) changes.push_back(&entry);
  commit_changes(batch, changes);
  bool all_durable = true;
  for (const batch_entry *change : changes) all_durable = all_durable && change->message.empty();
  for (const batch_entry &entry : batch.entries) print(entry);
  batch.entries.clear();
  batch.touched.clear();
  batch.queued_bytes = 0;
  return all_durable;
}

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
