#include <cstring>
#include <string>

#include "batch.h"
#include "messages.h"
#include "rule_migration.h"
#include "xml/xml_node.h"

namespace {

// The new document, one line: disruption_document_head, the escaped disk_id,
// disruption_document_middle, the flag, disruption_document_tail.
constexpr const char disruption_document_head[] =
    "<property><expression>"
    "<keyvalue key=\"disk_id\" value=\"";
constexpr const char disruption_document_middle[] =
    "\"></keyvalue>"
    "<keyvalue key=\"topic0\" name-space=\"korvane\" value=\"Storage\"></keyvalue>"
    "<keyvalue key=\"topic1\" name-space=\"korvane\" value=\"Disruption\"></keyvalue>"
    "<keyvalue key=\"disruption\" value=\"";
constexpr const char disruption_document_tail[] =
    "\"><tag tag=\"property-state\"></tag></keyvalue>"
    "</expression></property>";

/// The field that a keyvalue element with this key fills, or NULL.
std::optional<std::string> *field_for_key(trigger_fields &fields, const char *key) {
  static constexpr const char *status_keys[] = {"removed", "locked", "full", "readonly",
                                                "available"};
  if (g_strcmp0(key, "topic0") == 0) return &fields.topic0;
  if (g_strcmp0(key, "topic1") == 0) return &fields.topic1;
  if (g_strcmp0(key, "topic2") == 0) return &fields.topic2;
  if (g_strcmp0(key, "disk_id") == 0) return &fields.disk_id;
  for (const char *status_key : status_keys)
    if (g_strcmp0(key, status_key) == 0) return &fields.status_value;
  return nullptr;
}

void take_keyvalue(const char *key, const char *value, void *data) {
  std::optional<std::string> *field = field_for_key(*static_cast<trigger_fields *>(data), key);
  if (field == nullptr) return;
  if (value != nullptr)
    *field = value;
  else
    field->reset();
}

}  // namespace

bool read_trigger_fields(const char *text, size_t length, trigger_fields *fields) {
  *fields = trigger_fields{};
  return xmlnode_each_keyvalue(text, length, take_keyvalue, fields);
}

int disruption_flag(const char *topic2, const char *status_value) {
  if (g_strcmp0(topic2, "Removed") == 0) return 1;
  if (g_strcmp0(topic2, "Available") == 0) return g_strcmp0(status_value, "0") == 0 ? 1 : 0;
  return g_strcmp0(status_value, "1") == 0 ? 1 : 0;
}

char *format_disruption_document(const char *disk_id, int flag) {
  g_autofree char *escaped = g_markup_escape_text(disk_id != nullptr ? disk_id : "", -1);
  std::string flag_text = std::to_string(flag);
  // One buffer, sized once: a disk_id of ten million escaped characters costs
  // its escaped text and the document, not copies of each on the way.
  g_autoptr(GString) document = g_string_sized_new(
      sizeof disruption_document_head + strlen(escaped) + sizeof disruption_document_middle +
      flag_text.size() + sizeof disruption_document_tail);
  g_string_append(document, disruption_document_head);
  // A parser reads a literal tab, newline or carriage return in an attribute
  // value back as a space: write them as character references, so the new
  // document names the same disk.
  for (const char *c = escaped; *c != '\0'; ++c) {
    switch (*c) {
      case '\t':
        g_string_append(document, "&#9;");
        break;
      case '\n':
        g_string_append(document, "&#10;");
        break;
      case '\r':
        g_string_append(document, "&#13;");
        break;
      default:
        g_string_append_c(document, *c);
    }
  }
  g_string_append(document, disruption_document_middle);
  g_string_append(document, flag_text.c_str());
  g_string_append(document, disruption_document_tail);
  return g_string_free(static_cast<GString *>(g_steal_pointer(&document)), FALSE);
}

void convert_rule_file(rule_batch &batch, const char *dir, const char *name, rule_file_kind kind) {
  g_autofree char *path = g_strconcat(dir, "/", name, nullptr);
  g_autofree char *content = nullptr;
  gsize length = 0;
  file_identity identity;
  g_autoptr(GError) error = nullptr;
  switch (batch_read_file(batch, path, max_document_bytes, &content, &length, &identity, &error)) {
    case read_status::read:
      break;
    case read_status::missing:
      return;
    case read_status::failed:
      batch_report(batch, messages::read_file, path, error);
      return;
    case read_status::too_large:
      // More than libxml2 parses: the verdict is known without the read.
      batch_report(batch, messages::parse_document, path, error);
      return;
  }
  trigger_fields fields;
  if (!read_trigger_fields(content, length, &fields)) {
    batch_report(batch, messages::parse_document, path);
    return;
  }
  if (fields.topic0 != "Storage" || fields.topic1 != "Status") return;

  g_autofree char *document = format_disruption_document(
      text_of(fields.disk_id),
      disruption_flag(text_of(fields.topic2), text_of(fields.status_value)));
  if (kind == rule_file_kind::event) {
    rekey_event_rule(batch, dir, name, document, identity);
    return;
  }
  batch_rewrite_document(batch, path, document, identity);
}
