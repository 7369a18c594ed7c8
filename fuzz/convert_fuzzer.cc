// Fuzzes the conversion of one trigger document. The input is written as a
// property document and converted in place, then written as an event file
// beside its rule's configuration file and converted again, through the real
// functions; the checks are what must hold for any document:
//   - a document that is no storage status trigger is left byte for byte, and
//     so is the whole directory in the event case;
//   - a storage status trigger becomes the disruption document, which parses
//     back to topic0 "Storage", topic1 "Disruption", the same disk_id and the
//     flag, keeps the file's permission bits, and is itself left alone by a
//     second conversion;
//   - an event file becomes the next property of its rule with that same
//     document, and the rule's configuration file loses its "event" key;
//   - nothing is printed on standard error (libxml2 stays quiet), by the
//     parse or by a conversion.
#include <glib.h>

#include <string>

#include "fuzz_support.h"
#include "rule_migration.h"
#include "xml/xml_node.h"

namespace {

using fuzz_support::file_state;
using fuzz_support::scratch_directory;
using fuzz_support::snapshot;

constexpr mode_t property_mode = 0640;
constexpr mode_t event_mode = 0604;
constexpr const char property_name[] = "r1_property_0.xml";
constexpr const char event_name[] = "r1_event.xml";
constexpr const char moved_name[] = "r1_property_1.xml";
constexpr const char conf_name[] = "r1.conf";
constexpr const char conf_text[] =
    "# rule r1\n[action_rule]\nname=fuzzed\nevent=r1_event.xml\nproperties=0;\n";
constexpr const char listed_document[] = "<property/>";

scratch_directory &scratch() {
  static scratch_directory directory;
  return directory;
}

std::string or_empty(const char *text) { return text != nullptr ? text : ""; }

/// The value of the last keyvalue element with key in tree, or nullptr.
const char *keyvalue(xmlnode_tree *tree, const char *key) {
  const char *value = nullptr;
  g_autoptr(GList) elements = xmlnode_find_tags(tree, "keyvalue");
  for (GList *item = elements; item != nullptr; item = item->next) {
    auto *element = static_cast<xmlnode *>(item->data);
    if (g_strcmp0(xmlnode_get_attribute_value(element, "key"), key) == 0)
      value = xmlnode_get_attribute_value(element, "value");
  }
  return value;
}

/// The fields of a parsed document as libxml2's tree has them: the reference
/// that the program's reading without a tree must agree with.
struct tree_fields {
  std::string topic0, topic1, topic2, disk_id, status_value;
  bool operator==(const tree_fields &other) const {
    return topic0 == other.topic0 && topic1 == other.topic1 && topic2 == other.topic2 &&
           disk_id == other.disk_id && status_value == other.status_value;
  }
};

/// A field as tree_fields holds it: "\x01" "absent" for an absent one.
std::string held(const char *value) {
  return value != nullptr ? value
                          : "\x01"
                            "absent";
}
std::string held(const std::optional<std::string> &value) {
  return value ? *value
               : "\x01"
                 "absent";
}

tree_fields fields_of(xmlnode_tree *tree) {
  const char *status_keys[] = {"removed", "locked", "full", "readonly", "available"};
  const char *topic0 = nullptr, *topic1 = nullptr, *topic2 = nullptr, *disk_id = nullptr,
             *status_value = nullptr;
  g_autoptr(GList) elements = xmlnode_find_tags(tree, "keyvalue");
  for (GList *item = elements; item != nullptr; item = item->next) {
    auto *element = static_cast<xmlnode *>(item->data);
    const char *key = xmlnode_get_attribute_value(element, "key");
    const char *value = xmlnode_get_attribute_value(element, "value");
    if (g_strcmp0(key, "topic0") == 0) topic0 = value;
    if (g_strcmp0(key, "topic1") == 0) topic1 = value;
    if (g_strcmp0(key, "topic2") == 0) topic2 = value;
    if (g_strcmp0(key, "disk_id") == 0) disk_id = value;
    for (const char *status_key : status_keys)
      if (g_strcmp0(key, status_key) == 0) status_value = value;
  }
  return {held(topic0), held(topic1), held(topic2), held(disk_id), held(status_value)};
}

tree_fields fields_of(const trigger_fields &fields) {
  return {held(fields.topic0), held(fields.topic1), held(fields.topic2), held(fields.disk_id),
          held(fields.status_value)};
}

/// Checks the document that a storage status trigger with disk_id and flag was
/// turned into.
void check_disruption_document(const std::string &written, const std::string &disk_id, int flag) {
  g_autoptr(xmlnode_tree) tree = xmlnode_parse_string(written.data(), written.size());
  FUZZ_CHECK(tree != nullptr, "the written document does not parse: %s", written.c_str());
  trigger_fields fields;
  FUZZ_CHECK(read_trigger_fields(written.data(), written.size(), &fields),
             "the written document does not read: %s", written.c_str());
  FUZZ_CHECK(fields.topic0 == "Storage", "topic0 '%s'", text_of(fields.topic0));
  FUZZ_CHECK(fields.topic1 == "Disruption", "topic1 '%s'", text_of(fields.topic1));
  FUZZ_CHECK(!fields.topic2 && !fields.status_value, "a status field in %s", written.c_str());
  FUZZ_CHECK(or_empty(text_of(fields.disk_id)) == disk_id, "disk_id '%s' reads back as '%s'",
             g_strescape(disk_id.c_str(), nullptr),
             g_strescape(or_empty(text_of(fields.disk_id)).c_str(), nullptr));
  std::string flag_text = std::to_string(flag);
  FUZZ_CHECK(g_strcmp0(keyvalue(tree, "disruption"), flag_text.c_str()) == 0,
             "disruption '%s', expected %s", keyvalue(tree, "disruption"), flag_text.c_str());
}

/// Converts name in the scratch directory; nothing may show on standard error.
void convert_quietly(const char *name, bool is_property_file) {
  fuzz_support::quietly([&] {
    rule_batch batch;
    convert_rule_file(batch, scratch().path().c_str(), name,
                      is_property_file ? rule_file_kind::property : rule_file_kind::event);
    batch_finish(batch);
  });
}

void check_property_file(const std::string &text, bool is_status, const std::string &disk_id,
                         int flag) {
  scratch_directory &dir = scratch();
  dir.clear();
  if (!dir.write(property_name, text, property_mode)) abort();
  snapshot before = dir.take_snapshot();

  convert_quietly(property_name, true);
  snapshot after = dir.take_snapshot();
  if (!is_status) {
    FUZZ_CHECK(after == before, "a document that is no status trigger was touched: %s",
               fuzz_support::differences(before, after).c_str());
    return;
  }
  FUZZ_CHECK(after.size() == 1, "files left beside the document: %s",
             fuzz_support::differences(before, after).c_str());
  const file_state *written = fuzz_support::find(after, property_name);
  FUZZ_CHECK(written != nullptr, "the document is gone");
  FUZZ_CHECK((written->mode & 07777) == property_mode, "mode %o", written->mode & 07777);
  g_autofree char *expected = format_disruption_document(disk_id.c_str(), flag);
  FUZZ_CHECK(written->content == expected, "rewritten as '%s'", written->content.c_str());
  check_disruption_document(written->content, disk_id, flag);

  // The new document is no status trigger: a second run leaves it alone.
  convert_quietly(property_name, true);
  FUZZ_CHECK(dir.take_snapshot() == after, "a second conversion changed the document");
}

void check_event_file(const std::string &text, bool is_status, const std::string &disk_id,
                      int flag) {
  scratch_directory &dir = scratch();
  dir.clear();
  if (!dir.write(conf_name, conf_text) || !dir.write(property_name, listed_document) ||
      !dir.write(event_name, text, event_mode))
    abort();
  snapshot before = dir.take_snapshot();

  convert_quietly(event_name, false);
  snapshot after = dir.take_snapshot();
  if (!is_status) {
    FUZZ_CHECK(after == before, "an event file that is no status trigger moved: %s",
               fuzz_support::differences(before, after).c_str());
    return;
  }
  FUZZ_CHECK(fuzz_support::find(after, event_name) == nullptr, "the event file is still there");
  FUZZ_CHECK(after.size() == 3, "files: %s", fuzz_support::differences(before, after).c_str());
  FUZZ_CHECK(
      *fuzz_support::find(after, property_name) == *fuzz_support::find(before, property_name),
      "the listed property document changed");
  const file_state *moved = fuzz_support::find(after, moved_name);
  FUZZ_CHECK(moved != nullptr, "no new property document: %s",
             fuzz_support::differences(before, after).c_str());
  FUZZ_CHECK((moved->mode & 07777) == event_mode, "mode %o", moved->mode & 07777);
  g_autofree char *expected = format_disruption_document(disk_id.c_str(), flag);
  FUZZ_CHECK(moved->content == expected, "moved as '%s'", moved->content.c_str());

  g_autoptr(GKeyFile) conf = g_key_file_new();
  const std::string &conf_now = fuzz_support::find(after, conf_name)->content;
  FUZZ_CHECK(
      g_key_file_load_from_data(conf, conf_now.c_str(), conf_now.size(), G_KEY_FILE_NONE, nullptr),
      "the configuration file does not load: %s", conf_now.c_str());
  FUZZ_CHECK(!g_key_file_has_key(conf, "action_rule", "event", nullptr), "event key kept");
  g_autofree char *properties = g_key_file_get_string(conf, "action_rule", "properties", nullptr);
  g_autofree char *name = g_key_file_get_string(conf, "action_rule", "name", nullptr);
  FUZZ_CHECK(g_strcmp0(properties, "0;1;") == 0, "properties '%s'", properties);
  FUZZ_CHECK(g_strcmp0(name, "fuzzed") == 0, "name '%s'", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);

  // What the document says, read the way the program reads it: all of its
  // bytes.
  bool is_status = false;
  std::string disk_id;
  int flag = 0;
  {
    // Parsed from a copy that ends at a guard page, so that libxml2 reading
    // past the end of the text shows as a fault.
    g_autoptr(xmlnode_tree) tree = nullptr;
    trigger_fields fields;
    bool read = false;
    fuzz_support::quietly([&] {
      tree = xmlnode_parse_string(fuzz_support::guarded_copy(text), text.size());
      read = read_trigger_fields(fuzz_support::guarded_copy(text), text.size(), &fields);
    });
    // Reading without a tree gives libxml2's verdict and the tree's fields.
    FUZZ_CHECK(read == (tree != nullptr), "read without a tree: %d, parsed into a tree: %d", read,
               tree != nullptr);
    if (tree != nullptr) {
      FUZZ_CHECK(fields_of(fields) == fields_of(tree), "the fields differ from the tree's");
      is_status = fields.topic0 == "Storage" && fields.topic1 == "Status";
      disk_id = or_empty(text_of(fields.disk_id));
      flag = disruption_flag(text_of(fields.topic2), text_of(fields.status_value));
      FUZZ_CHECK(flag == 0 || flag == 1, "flag %d", flag);
    }
  }

  check_property_file(text, is_status, disk_id, flag);
  check_event_file(text, is_status, disk_id, flag);
  scratch().clear();
  return 0;
}
