// The batch: every read the deciding code makes and every change it decides
// on, for one run over both rule directories. The scan, the conversion and
// the re-keying only read through the batch and queue changes; the batch
// commits them (commit.cc) when it is full and when the run ends
// (batch_finish()), and prints every message, the failures of the changes
// among them, in the order the scan queued it. docs/durability.md describes
// the commit, and what a power cut, a full file system or a failed write
// leaves.
//
// Each read first commits the batch when a queued change would alter what
// it opens, so every file is read as processing one file at a time would
// find it; a change to a directory entry already queued commits the batch
// before it is queued, so a commit touches each entry once.
#ifndef RULE_MIGRATION_BATCH_H
#define RULE_MIGRATION_BATCH_H

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "file_write.h"

/// How many bytes a batch keeps for its queued changes before it commits
/// them: each change's files are staged as it is queued, so what stays is
/// its entry, the records and names of its files, the names it touches and
/// its message, a few hundred bytes. 3 MiB holds a whole run over 10,000
/// rules of the example store's size in one commit, even when every one is a
/// move (about 260 bytes each); a larger store commits once per 3 MiB, so its
/// memory stays flat.
inline constexpr size_t default_batch_bytes = size_t{3} << 20;

/// No limit on the number of queued entries: the byte budget decides.
inline constexpr size_t no_entry_limit = SIZE_MAX;

/// What an entry of the batch is.
enum class change_kind : std::uint8_t {
  message,  ///< a failure message only
  rewrite,  ///< a document rewritten in place
  move,     ///< an event rule moved to a new property document
  removal,  ///< the removal of the event file of a move that was cut short
};

/// What an entry prints in its turn, and why it failed, for the debug log.
struct entry_text {
  std::string message;
  std::string reason;
};

/// One entry of a batch, in the order the scan made it.
struct batch_entry {
  /// The next durable step: the document (for a move, with its configuration
  /// file, renamed after it), then for a move the removal of the event file.
  enum class step : std::uint8_t { document, removal, done };

  change_kind kind = change_kind::message;
  step next = step::done;
  /// The round's file of its document; for a move, its configuration file is
  /// the next one.
  std::uint32_t files = replacement_round::no_file;
  path_table::ref event;             ///< the event file a move or a removal removes
  std::unique_ptr<entry_text> text;  ///< none while it has nothing to print
};

/// A hash of a directory entry's resolved path: what the batch keeps of each
/// entry its queued changes touch. Two entries that share one only make the
/// batch commit sooner than it needs to.
using entry_key = size_t;

/// Hashes an entry_key as it is.
struct entry_key_hash {
  size_t operator()(entry_key key) const { return key; }
};

/// The batch of one run: the queued entries, with their files staged in one
/// round; every directory entry they change (named by its directory's
/// resolved path and its own name, however the path that queued it was
/// spelled: a rename or a removal changes the entry itself, a symbolic link
/// included), and the file systems whose removals wait for a flush.
struct rule_batch {
  explicit rule_batch(size_t max_entries = no_entry_limit, size_t max_bytes = default_batch_bytes)
      : max_entries(max_entries), max_bytes(max_bytes) {}
  size_t max_entries;
  size_t max_bytes;
  size_t queued_bytes = 0;
  std::deque<batch_entry> entries;
  std::unordered_set<entry_key, entry_key_hash> touched;
  /// Directory as spelled -> its resolved path, for the directories met so
  /// far; nothing the batch changes is a directory, so they hold.
  std::map<std::string, std::string, std::less<>> resolved_directories;
  /// The directories the reads have named files in, as spelled.
  open_directories read_directories;
  pending_flushes flushes;
  replacement_round round{flushes};
};

/// Queues a failure message: format (from messages.h) with argument, printed
/// in its turn; printed at once when nothing is queued before it. reason,
/// when given, says why, and is logged with g_debug() when the message is
/// printed.
void batch_report(rule_batch &batch, const char *format, const char *argument,
                  const GError *reason = nullptr);

/// How a read through the batch ended.
enum class read_status {
  read,       ///< read whole
  missing,    ///< nothing is there any more (an entry gone since it was listed)
  failed,     ///< there is something there, but it is no regular file or cannot be read
  too_large,  ///< a regular file of more than the bound's bytes, not read
};

/// Reads the whole regular file at path, once no queued change alters what it
/// opens. Nothing but a regular file is read: the open never blocks (a pipe, a
/// device) and never follows a symbolic link to anything else, and the file
/// it checked is the one it reads. A file of more than max_length bytes is
/// refused from its size alone. Sets *contents (NUL-terminated; owned by the
/// caller), *length and *identity when read; sets error when not.
read_status batch_read_file(rule_batch &batch, const char *path, size_t max_length, char **contents,
                            gsize *length, file_identity *identity, GError **error);

/// Loads the key file at path into conf with flags, read as batch_read_file()
/// reads it with max_length, and sets *identity. Returns false, with error
/// set, when it is no regular file, has more than max_length bytes or more
/// than max_lines lines, or cannot be read or parsed.
bool batch_load_key_file(rule_batch &batch, GKeyFile *conf, const char *path, size_t max_length,
                         size_t max_lines, GKeyFileFlags flags, file_identity *identity,
                         GError **error);

/// stat()s path, following symbolic links, once no queued change alters what
/// it finds. Returns false when there is nothing there.
bool batch_stat(rule_batch &batch, const char *path, GStatBuf *status);

/// lstat()s path, the entry itself, once no queued change alters it. Returns
/// false when there is nothing there.
bool batch_lstat(rule_batch &batch, const char *path, GStatBuf *status);

/// Queues the rewrite of the document at path with document, keeping
/// identity: its mode, owner and group.
void batch_rewrite_document(rule_batch &batch, const char *path, const char *document,
                            const file_identity &identity);

/// Queues the move of an event rule: document written as new_path with
/// document_identity (the event file's), then conf_text written over
/// conf_path with conf_identity, then event_path removed, each step durable
/// before the next.
void batch_move_rule(rule_batch &batch, const char *new_path, const char *document,
                     const file_identity &document_identity, const char *conf_path,
                     const char *conf_text, const file_identity &conf_identity,
                     const char *event_path);

/// Queues the removal of the event file of a move that is otherwise complete.
void batch_remove_event_file(rule_batch &batch, const char *event_path);

/// Removes the temporary files an interrupted run left in dir, whose open
/// listing is listing (see remove_temporary_leftovers()), committing the
/// batch first when it has staged files there: a directory scanned twice, or
/// reached by two spellings, never loses this run's own.
void batch_remove_temporary_leftovers(rule_batch &batch, const char *dir, GDir *listing);

/// Ends the run: commits what is queued, prints the messages left, then
/// flushes each file system that still holds removals. Returns true when
/// every change queued since the last commit is made and none was reported.
bool batch_finish(rule_batch &batch);

#endif
