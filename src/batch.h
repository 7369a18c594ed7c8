// The batch: the changes that the scan decided on, in scan order, made
// durable together. The scan, the conversion and the re-keying only decide
// and queue; every write, flush, rename and removal happens here.
#ifndef RULE_MIGRATION_BATCH_H
#define RULE_MIGRATION_BATCH_H

#include <glib.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

/// How many queued entries a batch holds before it commits them. Each costs a
/// few hundred bytes until its commit, and each commit costs three syncs and a
/// handful of device flushes however many files it holds. Measured on ext4:
/// with 512, a store of 1,000 rules takes as few syncs and flushes as with
/// 2,048 (7 and 16), and peak memory stays at 6.2 to 6.6 MB up to 100,000
/// rules; 2,048 needs 1.7 MB more, 128 two and a half times the flushes (19
/// syncs, 40 flushes).
inline constexpr size_t default_batch_size = 512;

/// One entry of a batch, in the order the scan made it: a message, a document
/// rewritten in place, a move of an event rule, or the removal of the event
/// file of a move that was cut short.
struct batch_entry {
  /// The next durable step: the document (for a move, with its configuration
  /// file, renamed after it), then for a move the removal of the event file.
  enum class step { document, removal, done };

  std::string message;  ///< what to print in this entry's turn
  std::string document_path;
  std::string document;
  mode_t document_mode = 0644;
  std::string conf_path;  ///< empty for a document rewritten in place
  std::string conf_text;
  mode_t conf_mode = 0644;
  std::string event_path;  ///< empty for a document rewritten in place
  step next = step::done;
  bool deferred = false;  ///< left for a later commit, for lack of space
};

/// The queued entries and every directory entry they change, each named by
/// its directory's resolved path and its own name, however the path that
/// queued it was spelled: a rename or a removal changes the entry itself, a
/// symbolic link included. A change to an entry already queued commits the
/// batch before it is queued, so a batch touches each entry once.
struct rule_batch {
  explicit rule_batch(size_t capacity = default_batch_size) : capacity(capacity) {}
  size_t capacity;
  std::vector<batch_entry> entries;
  std::unordered_set<std::string> touched;
  /// Directory as spelled -> its resolved path, for the directories met so
  /// far (nearly always the one being scanned); nothing the batch changes is
  /// a directory, so they hold.
  std::map<std::string, std::string, std::less<>> resolved_directories;
};

/// Queues a failure message (printf-style), printed when the batch commits, in
/// its turn; printed at once when nothing is queued before it.
void batch_report(rule_batch &batch, const char *format, ...) G_GNUC_PRINTF(2, 3);

/// Commits the batch first when a queued change would alter what a read of
/// path opens: path's own entry, or, while the entry there is a symbolic link,
/// the entry it names, and so on (a dangling last one included, which a queued
/// move may create). What is read there next is then what processing file by
/// file would read.
void batch_settle(rule_batch &batch, const char *path);

/// Queues the rewrite of the document at path with document and mode.
void batch_rewrite_document(rule_batch &batch, const char *path, const char *document, mode_t mode);

/// Queues the move of an event rule: document written as new_path with
/// document_mode, then conf_text written over conf_path with conf_mode, then
/// event_path removed, each step durable before the next.
void batch_move_rule(rule_batch &batch, const char *new_path, const char *document,
                     mode_t document_mode, const char *conf_path, const char *conf_text,
                     mode_t conf_mode, const char *event_path);

/// Queues the removal of the event file of a move that is otherwise complete.
void batch_remove_event_file(rule_batch &batch, const char *event_path);

/// Makes every queued change durable: the documents and the configuration
/// files of the moves are written and flushed together, then the documents
/// renamed, then the configuration files of the moves whose document is
/// durable; then the event files of the moves whose configuration file is
/// durable are removed, which the next flush of the file system makes durable
/// (flush_pending_removals() at the latest). Then prints every message, the
/// failures of the changes among them, in scan order, and empties the batch. A
/// change that met a full file system is tried again after what was staged
/// before it is committed, alone, and reported only if it fails then. Returns
/// true when every queued change is made and none was reported.
bool batch_commit(rule_batch &batch);

#endif
