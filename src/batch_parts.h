// What the batch's three parts share: the queue (batch.cc), its reads
// (batch_read.cc) and its commit (commit.cc).
#ifndef RULE_MIGRATION_BATCH_PARTS_H
#define RULE_MIGRATION_BATCH_PARTS_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "batch.h"
#include "file_write.h"

/// format (from messages.h) with argument.
std::string message_text(const char *format, const std::string &argument);

/// Makes every queued change durable, prints every message in scan order and
/// empties the queue. Returns true when every change is made and none was
/// reported.
bool batch_commit(rule_batch &batch);

/// The entry that path names: its directory resolved (once per batch), then
/// its own name, not followed even when it is a symbolic link. A path that
/// ends in a separator names a directory and gets an empty name, which no
/// queued change has.
std::string entry_path(rule_batch &batch, const char *path);

/// The key of an entry, as entry_path() names it.
inline entry_key key_of_entry(const std::string &entry) { return std::hash<std::string>()(entry); }

/// The key of the entry that path names.
inline entry_key key_of(rule_batch &batch, const char *path) {
  return key_of_entry(entry_path(batch, path));
}

/// The commit of changes, entries of the queue whose next step is not done:
/// the steps of docs/durability.md, in order, with what each guarantees.
void commit_changes(rule_batch &batch, const std::vector<batch_entry *> &changes);

#endif
