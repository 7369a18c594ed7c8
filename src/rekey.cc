#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "batch.h"
#include "messages.h"
#include "rule_migration.h"

namespace {

constexpr const char rule_group[] = "action_rule";
// Translated values ("name[fr]=...") are kept too when the file is written back.
constexpr auto conf_flags =
    static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);

/// The index an entry of a "properties" list reads as: the decimal number at
/// its start (0 when there is none), to its low 32 bits.
guint32 entry_index(const char *entry) { return static_cast<guint32>(strtol(entry, nullptr, 10)); }

/// entry_index() of the length bytes at piece, a piece of a longer list: read
/// from a copy of the piece alone, so that the cost of a read is the piece's
/// own length whatever follows it (a checking strtol may measure the whole
/// rest of the string).
guint32 entry_index(const char *piece, size_t length) {
  char inline_copy[64];
  if (length < sizeof inline_copy) {
    memcpy(inline_copy, piece, length);
    inline_copy[length] = '\0';
    return entry_index(inline_copy);
  }
  return entry_index(std::string(piece, length).c_str());
}

/// Calls visit(piece, length) for each piece of a "properties" list between
/// its ";" separators, in order, where the list holds it, until visit returns
/// false. An empty list is one empty piece. The list is walked in place: a
/// long one costs no allocation per entry.
template <typename Visit>
void for_each_piece(const char *list, Visit visit) {
  for (const char *piece = list;;) {
    const char *end = piece;
    while (*end != '\0' && *end != ';') ++end;
    if (!visit(piece, static_cast<size_t>(end - piece)) || *end == '\0') return;
    piece = end + 1;
  }
}

bool is_listed(const char *list, guint32 index) {
  bool listed = false;
  for_each_piece(list, [&](const char *piece, size_t length) {
    listed = length > 0 && entry_index(piece, length) == index;
    return !listed;
  });
  return listed;
}

/// Reads the rule's "properties" list into *list (newly allocated; "" when
/// the key is absent). Returns false, with *list NULL, when the value cannot
/// be interpreted: text that is not UTF-8, or a backslash that starts none of
/// the escapes the key file format defines (\s \n \t \r \\). The escapes are
/// checked here first because GLib warns on standard error when one value
/// holds two faults; a value that passes is left to GLib to unescape, and
/// any other fault it finds still fails the read.
bool read_properties_list(GKeyFile *conf, char **list) {
  *list = nullptr;
  g_autofree char *raw = g_key_file_get_value(conf, rule_group, "properties", nullptr);
  if (raw == nullptr) {
    if (g_key_file_has_key(conf, rule_group, "properties", nullptr)) return false;
    *list = g_strdup("");
    return true;
  }
  for (const char *c = raw; *c != '\0'; ++c)
    if (*c == '\\' && (*++c == '\0' || strchr("sntr\\", *c) == nullptr)) return false;
  *list = g_key_file_get_string(conf, rule_group, "properties", nullptr);
  return *list != nullptr;
}

/// The path of a rule's property document for index, newly allocated.
char *property_path(const char *dir, const char *rule_id, guint32 index) {
  return g_strconcat(dir, "/", rule_id, "_property_", std::to_string(index).c_str(), ".xml",
                     nullptr);
}

/// True when the regular file at path holds exactly document.
bool holds_exactly(rule_batch &batch, const char *path, const char *document) {
  size_t length = strlen(document);
  g_autofree char *written = nullptr;
  gsize read_length = 0;
  file_identity identity;
  return batch_read_file(batch, path, length, &written, &read_length, &identity, nullptr) ==
             read_status::read &&
         read_length == length && memcmp(written, document, length) == 0;
}

/// Finishes a move that was cut short after the configuration file was
/// committed, when only the removal of the event file is missing: the rule
/// then has no "event" key, and its last listed property document holds
/// exactly the document that this event file converts to. Returns true when
/// that is so; the event file is then removed (a failed removal is left for
/// the next run, like the one it finishes).
bool finish_interrupted_move(rule_batch &batch, GKeyFile *conf, const char *dir,
                             const char *rule_id, const char *event_path, const char *document) {
  g_autofree char *properties = nullptr;
  if (!read_properties_list(conf, &properties)) return false;
  const char *last = nullptr;
  size_t last_length = 0;
  for_each_piece(properties, [&](const char *piece, size_t length) {
    if (length > 0) std::tie(last, last_length) = std::make_pair(piece, length);
    return true;
  });
  if (last == nullptr) return false;

  // The size rules out nearly every other document without reading it; only a
  // move that really was cut short costs a second read of its document.
  g_autofree char *path = property_path(dir, rule_id, entry_index(last, last_length));
  GStatBuf status;
  if (!batch_stat(batch, path, &status) || static_cast<size_t>(status.st_size) != strlen(document))
    return false;
  if (!holds_exactly(batch, path, document)) return false;
  batch_remove_event_file(batch, event_path);
  return true;
}

/// True when a move may write document as path: nothing is there, or a
/// regular file that holds exactly document, which only an interrupted move
/// of this rule leaves (its configuration file never named it). Anything else
/// there is not the run's own, and is never written over.
bool may_write_at(rule_batch &batch, const char *path, const char *document) {
  GStatBuf status;
  // An entry that cannot be examined is no obstacle: the write reports it.
  if (!batch_lstat(batch, path, &status)) return true;
  return S_ISREG(status.st_mode) && static_cast<size_t>(status.st_size) == strlen(document) &&
         holds_exactly(batch, path, document);
}

/// The index a move of the rule writes its document at: the list's next
/// (next_property_index()), or past it, the next index that the list does not
/// name and whose file may be written (may_write_at()).
guint32 free_property_index(rule_batch &batch, const char *dir, const char *rule_id,
                            const char *list, const char *document) {
  guint32 index = next_property_index(list);
  for (;;) {
    g_autofree char *path = property_path(dir, rule_id, index);
    if (may_write_at(batch, path, document)) return index;
    do ++index;
    while (is_listed(list, index));
  }
}

/// True when name is not the event document that conf names (event=) but
/// another entry of the rule beside it, such as a backup copy of it: the
/// named document is an event document of this rule (its name starts with
/// the rule id and "_", and holds "_event.") and is there in dir.
bool is_beside_named_event_file(rule_batch &batch, GKeyFile *conf, const char *dir,
                                const char *rule_id, const char *name) {
  // The value as written: a file name needs no escapes, and unescaping one
  // that holds two faults makes GLib warn.
  g_autofree char *named = g_key_file_get_value(conf, rule_group, "event", nullptr);
  if (named == nullptr || strcmp(named, name) == 0 || strchr(named, G_DIR_SEPARATOR) != nullptr)
    return false;
  size_t id_length = strlen(rule_id);
  if (strncmp(named, rule_id, id_length) != 0 || named[id_length] != '_' ||
      strstr(named, "_event.") == nullptr)
    return false;
  g_autofree char *named_path = g_strconcat(dir, "/", named, nullptr);
  GStatBuf status;
  return batch_lstat(batch, named_path, &status);
}

/// Removes the copies of the "event" key that are left after the first removal.
/// A key given more than once is looked up as its last line only, and the
/// other lines come back when the text is read again: conf is reloaded from
/// its own text and the key removed once more, until no copy is left.
/// Returns false when the text does not load.
bool remove_repeated_event_keys(GKeyFile *conf) {
  // The group still lists every line of its keys: with the key named once,
  // as nearly always, there is nothing left to remove and nothing to re-read.
  g_auto(GStrv) keys = g_key_file_get_keys(conf, rule_group, nullptr, nullptr);
  if (keys == nullptr || !g_strv_contains(keys, "event")) return true;
  for (;;) {
    g_autofree char *text = g_key_file_to_data(conf, nullptr, nullptr);
    if (!g_key_file_load_from_data(conf, text, -1, conf_flags, nullptr)) return false;
    if (!g_key_file_remove_key(conf, rule_group, "event", nullptr)) return true;
  }
}

}  // namespace

guint32 next_property_index(const char *properties) {
  const char *list = properties != nullptr ? properties : "";
  guint32 index = 0;
  for_each_piece(list, [&](const char *piece, size_t length) {
    if (length > 0) index = entry_index(piece, length) + 1;
    return length > 0;
  });
  if (!is_listed(list, index)) return index;

  // The last entry is not the largest and its successor is taken: go past the
  // largest instead, so that no listed document is overwritten.
  guint32 largest = 0;
  for_each_piece(list, [&](const char *piece, size_t length) {
    if (length > 0) largest = MAX(largest, entry_index(piece, length));
    return true;
  });
  index = largest + 1;
  while (is_listed(list, index)) ++index;  // only after wrapping past 2^32 - 1
  return index;
}

bool rekey_event_rule(rule_batch &batch, const char *dir, const char *name, const char *document,
                      const file_identity &event_identity) {
  g_autofree char *event_path = g_strconcat(dir, "/", name, nullptr);
  g_auto(GStrv) name_pieces = g_strsplit(name, "_", 0);
  if (name_pieces[0] == nullptr) {
    batch_report(batch, messages::get_id, name);
    return false;
  }
  const char *rule_id = name_pieces[0];
  g_autofree char *conf_path = g_strconcat(dir, "/", rule_id, ".conf", nullptr);

  g_autoptr(GKeyFile) conf = g_key_file_new();
  file_identity conf_identity;
  g_autoptr(GError) error = nullptr;
  if (!batch_load_key_file(batch, conf, conf_path, max_conf_bytes, max_conf_lines, conf_flags,
                           &conf_identity, &error)) {
    batch_report(batch, messages::load_conf, conf_path, error);
    return false;
  }
  // A second event document of the rule, beside the one its configuration
  // names, is not the rule's trigger: it stays as it is.
  if (is_beside_named_event_file(batch, conf, dir, rule_id, name)) return false;
  if (!g_key_file_remove_key(conf, rule_group, "event", nullptr)) {
    if (finish_interrupted_move(batch, conf, dir, rule_id, event_path, document)) return true;
    batch_report(batch, messages::remove_event_key, conf_path);
    return false;
  }
  if (!remove_repeated_event_keys(conf)) {
    batch_report(batch, messages::remove_event_key, conf_path);
    return false;
  }

  // An absent list is an empty one; a list that cannot be interpreted is left
  // alone rather than replaced. The lists are released before the file is
  // laid out, and the key file after it, so that a long list is held as few
  // times at once as it can be.
  guint32 index = 0;
  {
    g_autofree char *old_list = nullptr;
    if (!read_properties_list(conf, &old_list)) {
      batch_report(batch, messages::load_conf, conf_path);
      return false;
    }
    index = free_property_index(batch, dir, rule_id, old_list, document);
    // A last entry without its closing ";" gets one, so the new index stays an
    // entry of its own.
    const char *separator = *old_list != '\0' && !g_str_has_suffix(old_list, ";") ? ";" : "";
    g_autofree char *new_list =
        g_strconcat(old_list, separator, std::to_string(index).c_str(), ";", nullptr);
    g_key_file_set_string(conf, rule_group, "properties", new_list);
  }
  g_autofree char *new_path = property_path(dir, rule_id, index);
  g_autofree char *conf_text = g_key_file_to_data(conf, nullptr, nullptr);
  g_clear_pointer(&conf, g_key_file_unref);
  // The batch makes the new document durable first: until the configuration
  // file names it, it is an unlisted file that the next run replaces, so a cut
  // at any point leaves the rule with its event trigger or its new property.
  batch_move_rule(batch, new_path, document, event_identity, conf_path, conf_text, conf_identity,
                  event_path);
  return true;
}
