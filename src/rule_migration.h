// rule-migration: rewrites the storage "Status" triggers of the action
// engine's rule store into storage "Disruption" property triggers.
//
// The functions here decide: they read through the batch (batch.h), which
// makes their changes durable and says what a commit makes of them. Each
// failure is one message (messages.h), queued in the batch and printed in
// scan order; a failure ends the work on one file only.
#ifndef RULE_MIGRATION_RULE_MIGRATION_H
#define RULE_MIGRATION_RULE_MIGRATION_H

#include <glib.h>

#include <optional>
#include <string>

#include "batch.h"

/// The rule directories, visited in this order.
inline constexpr const char *user_rule_directory = "/etc/actionengine/user/1/rules";
inline constexpr const char *system_rule_directory = "/etc/actionengine/system/rules";

/// The largest trigger document read. libxml2 parses no larger document
/// (its input limit without XML_PARSE_HUGE), so a larger one is refused from
/// its size alone, as a document that does not parse, and is never read.
inline constexpr size_t max_document_bytes = 10'000'000;

/// The largest rule configuration file read; a larger one is refused as one
/// that does not load, and is never read. A configuration file of a few
/// lines is well under a kilobyte. A key file costs several times its size
/// while it is read and rewritten: this one, read beside a queue near its
/// budget, keeps a run within 64 MiB, and still holds a 4 MB "properties"
/// list.
inline constexpr size_t max_conf_bytes = size_t{4} << 20;

/// The most lines a configuration file may have: a key file costs memory per
/// line many times its bytes (a comment line of two bytes costs about a
/// hundred), so a file of more is refused as one that does not load.
inline constexpr size_t max_conf_lines = 100'000;

// ---- Scan -----------------------------------------------------------------

enum class rule_file_kind { property, event, other };

/// Classifies a directory entry by its name alone: a name containing
/// "_property_" is a property file, else one containing "_event." is an event
/// file, else it is no trigger document.
rule_file_kind classify_rule_file_name(const char *name);

/// Lists dir, first removes the temporary files an interrupted run left there
/// (remove_temporary_leftovers()), then converts each property and event file
/// in it, in the order of the listing, queueing the changes in batch. Queues
/// "Failed to open directory: '%s'" when dir cannot be listed.
void scan_rule_directory(rule_batch &batch, const char *dir);

// ---- Conversion of one trigger document ------------------------------------

/// What one trigger document says; each field is absent until a keyvalue
/// element with its key is seen, and absent again after one with that key
/// and no value.
struct trigger_fields {
  std::optional<std::string> topic0;
  std::optional<std::string> topic1;
  std::optional<std::string> topic2;
  std::optional<std::string> disk_id;
  std::optional<std::string> status_value;
};

/// A field as a string, NULL when absent.
inline const char *text_of(const std::optional<std::string> &field) {
  return field ? field->c_str() : nullptr;
}

/// Reads the trigger document held in the length bytes at text into *fields:
/// every keyvalue element, at any depth and in document order, a later one
/// overriding an earlier one with the same key. The document is parsed
/// without building a tree. Returns false when it is not well-formed XML.
bool read_trigger_fields(const char *text, size_t length, trigger_fields *fields);

/// 1 when a storage status trigger on topic2 with status_value means a
/// disruption, else 0.
int disruption_flag(const char *topic2, const char *status_value);

/// The disruption property document for disk_id (escaped for XML, empty when
/// NULL) and flag, newly allocated.
char *format_disruption_document(const char *disk_id, int flag);

/// Decides the conversion of the trigger document name in dir, of kind
/// (rule_file_kind::property or event), and queues it in batch: a storage
/// status property file is rewritten in place; a storage status event file is
/// moved to a new property file by rekey_event_rule().
/// Any other document is left as it is. Queues messages::read_file or
/// messages::parse_document when that step fails; a document that is gone
/// since the listing named it is no failure.
void convert_rule_file(rule_batch &batch, const char *dir, const char *name, rule_file_kind kind);

// ---- Re-keying of one event rule -----------------------------------------

/// The index of the property a re-keyed rule gains, from its "properties"
/// value (NULL counts as empty): one more than the last entry before the first
/// empty piece, 0 for an empty list; when that index is already listed, one
/// more than the largest entry listed, so no listed document is overwritten.
guint32 next_property_index(const char *properties);

/// Decides the move of the rule of event file name in dir to a new property
/// trigger whose document is the given text, and queues it in batch: the batch
/// writes <rule_id>_property_<index>.xml (with event_identity, the event
/// file's permission bits, owner and group), then <rule_id>.conf without its
/// "event" key and with the index appended to "properties", then removes the
/// event file, each step durable before the next. The index is
/// next_property_index()'s, or past it the next unlisted one whose file is
/// free: a file already there is written over only when it holds exactly the
/// new document (an interrupted move's). An event file beside the one that
/// the configuration names (event=, an event document of the rule that is
/// there) is left as it is, without a message. Returns true when the move
/// (or the removal that finishes an interrupted move of the rule) is queued;
/// false with nothing queued, after queueing the message that says why
/// (messages::get_id, load_conf or remove_event_key) unless the file was
/// such a second event file.
bool rekey_event_rule(rule_batch &batch, const char *dir, const char *name, const char *document,
                      const file_identity &event_identity);

#endif
