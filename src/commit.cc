// The commit of the batch, as one sequence of steps: commit_round() lists
// them in order, and settle() maps the one result of each entry's pair of
// files to the entry's next step.
#include <string>
#include <vector>

#include "batch.h"
#include "batch_parts.h"
#include "file_write.h"
#include "messages.h"

namespace {

using step = batch_entry::step;

/// How the replacement of one entry's files ended, as one result for the pair
/// (a document and, for a move, its configuration file).
enum class pair_result {
  in_place,              ///< every file is in place and durable
  no_room,               ///< a file system was full: nothing is in place
  conf_not_staged,       ///< the configuration file could not be written: nothing is in place
  document_failed,       ///< the document could not be put in place: it is as it was
  document_not_durable,  ///< the document is in place, but no sync after its rename succeeded
  conf_failed,           ///< the configuration file is as it was, the move's document in place
  conf_not_durable,      ///< the configuration file is in place, but not known to be durable
};

pair_result result_of(const replacement_pair &files) {
  write_outcome document = files.first.outcome;
  write_outcome conf = files.second ? files.second->outcome : write_outcome::durable;
  if (document == write_outcome::no_space || conf == write_outcome::no_space)
    return pair_result::no_room;
  if (document == write_outcome::withdrawn) return pair_result::conf_not_staged;
  if (document == write_outcome::not_durable) return pair_result::document_not_durable;
  if (document != write_outcome::durable) return pair_result::document_failed;
  if (conf == write_outcome::not_durable) return pair_result::conf_not_durable;
  if (conf != write_outcome::durable) return pair_result::conf_failed;
  return pair_result::in_place;
}

/// Ends entry with the failure of file, its document or its configuration
/// file: the message with that file's path, and why, for the debug log.
void report(batch_entry &entry, const replacement &file) {
  entry.next = step::done;
  bool is_conf = entry.files.second && &file == &*entry.files.second;
  entry.message =
      message_text(is_conf ? messages::rewrite_conf : messages::rewrite_document, file.path);
  if (file.error != 0) entry.reason = file.path + ": " + g_strerror(file.error);
}

/// The replacement as it was queued: not tried yet.
void start_again(replacement &file) {
  file = replacement_of(std::move(file.path), std::move(file.contents), file.identity);
}

/// Moves entry on by the result of its pair: its next step, its message, and
/// the new document of a failed move, which is taken back (taken_back).
void settle(batch_entry &entry, pair_result result, std::vector<std::string> &taken_back) {
  bool is_move = entry.kind == change_kind::move;
  replacement &document = entry.files.first;
  switch (result) {
    case pair_result::in_place:
      entry.next = is_move ? step::removal : step::done;
      return;
    case pair_result::no_room:
      // Nothing of it is in place: it goes again, whole, once there is room.
      entry.deferred = true;
      start_again(document);
      if (is_move) start_again(*entry.files.second);
      return;
    case pair_result::conf_not_staged:
      report(entry, *entry.files.second);
      return;
    case pair_result::document_failed:
      report(entry, document);
      return;
    case pair_result::document_not_durable:
      // A move's new document that is not known to be durable is taken back;
      // a document rewritten in place holds its new contents all the same.
      report(entry, document);
      if (is_move) taken_back.push_back(document.path);
      return;
    case pair_result::conf_failed:
      // The configuration file never named the new document.
      report(entry, *entry.files.second);
      taken_back.push_back(document.path);
      return;
    case pair_result::conf_not_durable:
      // Renamed but not known durable: the event file stays, so the rule is
      // whole either way, and the next run removes it.
      report(entry, *entry.files.second);
      return;
  }
}

/// One commit of entries, in its steps. full says what a full file system
/// means to it.
void commit_round(rule_batch &batch, const std::vector<batch_entry *> &entries, when_full full) {
  std::vector<batch_entry *> replacing;
  std::vector<replacement_pair *> pairs;
  for (batch_entry *entry : entries) {
    if (entry->next != step::document || entry->deferred) continue;
    replacing.push_back(entry);
    pairs.push_back(&entry->files);
  }
  std::vector<std::string> taken_back;
  if (!pairs.empty()) {
    replacement_round round(pairs, batch.flushes);
    // 1. Every new file written back to a temporary file beside its path.
    round.stage(full);
    // 2. A move one of whose files could not be staged is withdrawn whole.
    round.withdraw_broken_pairs();
    // 3. One flush of each file system: every staged byte durable before any
    // rename, so no rename can ever leave a file whose data a cut loses.
    round.flush_staged_data();
    // 4. The documents in place and durable: a name is durable before a file
    // that names it.
    round.rename_first_files();
    // 5. The configuration files of the moves whose document is durable.
    round.rename_second_files();
    for (batch_entry *entry : replacing) settle(*entry, result_of(entry->files), taken_back);
  }
  // 6. The event files of the moves whose configuration file is durable,
  // removed; the next flush of their file system makes that durable.
  std::vector<std::string> removals;
  for (batch_entry *entry : entries) {
    if (entry->next != step::removal || entry->deferred) continue;
    removals.push_back(entry->event_path);
    entry->next = step::done;
  }
  if (!removals.empty()) remove_files_unsynced(removals, batch.flushes);
  // 7. The new documents of failed moves taken back, with a sync of their
  // directories.
  if (!taken_back.empty()) remove_files(taken_back);
}

/// The entries of pending that met a full file system, no longer deferred.
std::vector<batch_entry *> take_deferred(const std::vector<batch_entry *> &pending) {
  std::vector<batch_entry *> deferred;
  for (batch_entry *entry : pending) {
    if (!entry->deferred) continue;
    entry->deferred = false;
    deferred.push_back(entry);
  }
  return deferred;
}

}  // namespace

void commit_changes(rule_batch &batch, std::vector<batch_entry *> pending) {
  while (!pending.empty()) {
    // A change alone has nothing staged to make room for it: a full file
    // system fails it.
    commit_round(batch, pending, pending.size() > 1 ? when_full::stop_for_retry : when_full::fail);
    // 8. What met a full file system goes again once the rest is committed,
    // which frees the files it replaced: the first alone, then the others.
    std::vector<batch_entry *> deferred = take_deferred(pending);
    if (deferred.empty()) return;
    commit_round(batch, {deferred.front()}, when_full::fail);
    pending.assign(deferred.begin() + 1, deferred.end());
  }
}
