// The commit of the batch, as one sequence of steps: commit_changes() lists
// them in order, and settle() maps the one result of each entry's pair of
// files to the entry's next step.
#include <cstdint>
#include <memory>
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
  conf_not_staged,       ///< the configuration file could not be written: nothing is in place
  document_failed,       ///< the document could not be put in place: it is as it was
  document_not_durable,  ///< the document is in place, but no sync after its rename succeeded
  conf_failed,           ///< the configuration file is as it was, the move's document in place
  conf_not_durable,      ///< the configuration file is in place, but not known to be durable
};

bool has_conf(const batch_entry &entry) { return entry.kind == change_kind::move; }

pair_result result_of(const replacement_round &round, const batch_entry &entry) {
  write_outcome document = round.file(entry.files).outcome;
  write_outcome conf =
      has_conf(entry) ? round.file(entry.files + 1).outcome : write_outcome::durable;
  if (document == write_outcome::withdrawn) return pair_result::conf_not_staged;
  if (document == write_outcome::not_durable) return pair_result::document_not_durable;
  if (document != write_outcome::durable) return pair_result::document_failed;
  if (conf == write_outcome::not_durable) return pair_result::conf_not_durable;
  if (conf != write_outcome::durable) return pair_result::conf_failed;
  return pair_result::in_place;
}

/// Ends entry with the failure of file (of the round), its document or its
/// configuration file: the message with that file's path, and why, for the
/// debug log.
void report(const replacement_round &round, batch_entry &entry, std::uint32_t file) {
  entry.next = step::done;
  std::string path = round.path_of(file);
  entry.text = std::make_unique<entry_text>();
  entry.text->message = message_text(
      round.file(file).second ? messages::rewrite_conf : messages::rewrite_document, path);
  if (int error = round.file(file).error; error != 0)
    entry.text->reason = path + ": " + g_strerror(error);
}

/// Moves entry on by the result of its pair: its next step, its message, and
/// the new document of a failed move, which is taken back (taken_back).
void settle(const replacement_round &round, batch_entry &entry, pair_result result,
            std::vector<std::string> &taken_back) {
  bool is_move = entry.kind == change_kind::move;
  std::uint32_t document = entry.files;
  std::uint32_t conf = entry.files + 1;
  switch (result) {
    case pair_result::in_place:
      entry.next = is_move ? step::removal : step::done;
      return;
    case pair_result::conf_not_staged:
      report(round, entry, conf);
      return;
    case pair_result::document_failed:
      report(round, entry, document);
      return;
    case pair_result::document_not_durable:
      // A move's new document that is not known to be durable is taken back;
      // a document rewritten in place holds its new contents all the same.
      report(round, entry, document);
      if (is_move) taken_back.push_back(round.path_of(document));
      return;
    case pair_result::conf_failed:
      // The configuration file never named the new document.
      report(round, entry, conf);
      taken_back.push_back(round.path_of(document));
      return;
    case pair_result::conf_not_durable:
      // Renamed but not known durable: the event file stays, so the rule is
      // whole either way, and the next run removes it.
      report(round, entry, conf);
      return;
  }
}

}  // namespace

void commit_changes(rule_batch &batch, const std::vector<batch_entry *> &changes) {
  replacement_round &round = batch.round;
  // 1. Every file was staged as its change was queued (add_entry()): written
  // to a temporary file beside its path; a move one of whose files could not
  // be staged, withdrawn whole; a change that met a full file system, staged
  // again alone once the changes before it were committed.
  // 2. Every staged file written back, and a move one of whose files failed
  // there withdrawn whole.
  round.finish_staging();
  // 3. One flush of each file system: every staged byte durable before any
  // rename, so no rename can ever leave a file whose data a cut loses.
  round.flush_staged_data();
  // 4. The documents in place and durable: a name is durable before a file
  // that names it.
  round.rename_first_files();
  // 5. The configuration files of the moves whose document is durable.
  round.rename_second_files();
  std::vector<std::string> taken_back;
  for (batch_entry *entry : changes)
    if (entry->next == step::document) settle(round, *entry, result_of(round, *entry), taken_back);
  // 6. The event files of the moves whose configuration file is durable,
  // removed; the next flush of their file system makes that durable.
  std::vector<std::string> removals;
  for (batch_entry *entry : changes) {
    if (entry->next != step::removal) continue;
    removals.push_back(round.paths().path(entry->event));
    entry->next = step::done;
  }
  round.clear();
  if (!removals.empty()) remove_files_unsynced(removals, batch.flushes);
  // 7. The new documents of failed moves taken back, with a sync of their
  // directories.
  if (!taken_back.empty()) remove_files(taken_back);
}
