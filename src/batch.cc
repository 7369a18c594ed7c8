// The batch's queue: the changes the deciding code queues, each staged as it
// is queued, their budget, the messages in scan order, and the end of the
// run. The reads are in batch_read.cc, the commit in commit.cc.
#include "batch.h"

#include <cstdio>

#include "batch_parts.h"
#include "file_write.h"

namespace {

using step = batch_entry::step;

/// Prints entry's message, and logs why it failed.
void print(const batch_entry &entry) {
  if (!entry.text) return;
  fputs(entry.text->message.c_str(), stdout);
  if (!entry.text->reason.empty()) g_debug("%s", entry.text->reason.c_str());
}

/// What one touched name costs: its key and its node in the set.
constexpr size_t touched_cost = 4 * sizeof(entry_key) + sizeof(void *);

/// What a queued change costs the batch's budget: its entry, the records of
/// its files, the names the round and the set of touched names keep for it,
/// and its message. names_before is what the round's names held before it
/// was queued.
size_t cost_of(const rule_batch &batch, const batch_entry &entry, size_t files, size_t touched,
               size_t names_before) {
  size_t cost = sizeof(batch_entry) + files * sizeof(round_file) + touched * touched_cost +
                (batch.round.paths().name_bytes() - names_before);
  if (entry.text)
    cost += sizeof(entry_text) + entry.text->message.size() + entry.text->reason.size();
  return cost;
}

/// Commits what is queued once the batch is full.
void commit_when_full(rule_batch &batch) {
  if (batch.entries.size() >= batch.max_entries || batch.queued_bytes >= batch.max_bytes)
    batch_commit(batch);
}

/// Queues entry, which changes the files first and second (either may be
/// absent) and removes event_path (empty: none). Commits first when a queued
/// change touches one of its paths, so that a batch touches each path once (a
/// stale document at a move's new index, say, or a second event file of one
/// rule); stages its files; and commits after when the batch is full.
void add_entry(rule_batch &batch, batch_entry entry, const file_to_write *first,
               const file_to_write *second, const char *event_path) {
  entry_key keys[3];
  size_t count = 0;
  for (const file_to_write *file : {first, second})
    if (file != nullptr) keys[count++] = key_of(batch, file->path);
  if (event_path != nullptr) keys[count++] = key_of(batch, event_path);
  for (size_t i = 0; i < count; ++i)
    if (batch.touched.count(keys[i]) != 0) {
      batch_commit(batch);
      break;
    }
  size_t names_before = batch.round.paths().name_bytes();
  if (first != nullptr) {
    // A change alone has nothing staged to make room for it: a full file
    // system fails it. Otherwise the changes before it are committed, which
    // frees the files they replace, and it is staged again, alone.
    when_full full = batch.round.size() > 0 ? when_full::stop_for_retry : when_full::fail;
    entry.files = batch.round.stage(*first, second, full);
    if (entry.files == replacement_round::no_file) {
      batch_commit(batch);
      names_before = 0;
      entry.files = batch.round.stage(*first, second, when_full::fail);
    }
  }
  if (event_path != nullptr) entry.event = batch.round.paths().add(event_path);
  batch.touched.insert(keys, keys + count);
  size_t files = first == nullptr ? 0 : second == nullptr ? 1 : 2;
  batch.queued_bytes += cost_of(batch, entry, files, count, names_before);
  batch.entries.push_back(std::move(entry));
  commit_when_full(batch);
}

}  // namespace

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
  for (const batch_entry *change : changes) all_durable = all_durable && !change->text;
  for (const batch_entry &entry : batch.entries) print(entry);
  batch.entries.clear();
  batch.touched.clear();
  batch.queued_bytes = 0;
  return all_durable;
}

void batch_report(rule_batch &batch, const char *format, const char *argument,
                  const GError *reason) {
  batch_entry entry;
  entry.text = std::make_unique<entry_text>();
  entry.text->message = message_text(format, argument);
  if (reason != nullptr) entry.text->reason = std::string(argument) + ": " + reason->message;
  if (batch.entries.empty()) {
    print(entry);
    return;
  }
  size_t cost = cost_of(batch, entry, 0, 0, batch.round.paths().name_bytes());
  batch.entries.push_back(std::move(entry));
  batch.queued_bytes += cost;
  commit_when_full(batch);
}

void batch_rewrite_document(rule_batch &batch, const char *path, const char *document,
                            const file_identity &identity) {
  batch_entry entry;
  entry.kind = change_kind::rewrite;
  entry.next = step::document;
  file_to_write file{path, document, identity};
  add_entry(batch, std::move(entry), &file, nullptr, nullptr);
}

void batch_move_rule(rule_batch &batch, const char *new_path, const char *document,
                     const file_identity &document_identity, const char *conf_path,
                     const char *conf_text, const file_identity &conf_identity,
                     const char *event_path) {
  batch_entry entry;
  entry.kind = change_kind::move;
  entry.next = step::document;
  file_to_write new_document{new_path, document, document_identity};
  file_to_write conf{conf_path, conf_text, conf_identity};
  add_entry(batch, std::move(entry), &new_document, &conf, event_path);
}

void batch_remove_event_file(rule_batch &batch, const char *event_path) {
  batch_entry entry;
  entry.kind = change_kind::removal;
  entry.next = step::removal;
  add_entry(batch, std::move(entry), nullptr, nullptr, event_path);
}

void batch_remove_temporary_leftovers(rule_batch &batch, const char *dir, GDir *listing) {
  GStatBuf status;
  if (g_stat(dir, &status) == 0 && batch.round.stages_in(status)) batch_commit(batch);
  remove_temporary_leftovers(dir, listing);
}

bool batch_finish(rule_batch &batch) {
  bool all_durable = batch_commit(batch);
  // The last removals wait for no later commit: one flush of their file
  // system makes them durable before the action engine starts.
  flush_pending_removals(batch.flushes);
  return all_durable;
}
