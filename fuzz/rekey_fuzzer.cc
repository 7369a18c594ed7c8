// Fuzzes the re-keying of one event rule: an arbitrary configuration file and
// event file name, with or without property documents already there, driven
// through rekey_event_rule() in a scratch directory. Input layout: one byte of
// flags, the file name up to the first NUL, then the configuration text (which
// may hold NULs). Names are what a directory listing can yield (non-empty, no
// "/", not "." or "..", no NUL, at most NAME_MAX bytes) and what the scan hands
// over as an event file: classify_rule_file_name() says so. (A name holding
// "_property_" can be the very document the move writes; the scan takes such
// a name for a property file and never re-keys it.)
//
// The checks: a failure leaves the directory as it was; a success removes the
// event file only when the configuration file has no "event" key and its last
// listed property document exists with the new document; nothing else changes,
// no document is overwritten but one that already holds the new document, the
// old list and every other key and value are kept, the files keep their
// permission bits, owner and group (the new document takes the event file's),
// an event file beside the one the configuration names (when that one is
// there) is never moved, and nothing is printed on standard error.
#include <glib.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "rule_migration.h"

namespace {

using fuzz_support::file_state;
using fuzz_support::scratch_directory;
using fuzz_support::snapshot;

constexpr const char rule_group[] = "action_rule";

enum flag_bits : uint8_t {
  with_document_0 = 1,    // <rule_id>_property_0.xml holds the new document
  with_document_1 = 2,    // <rule_id>_property_1.xml holds another document
  private_event = 4,      // the event file is 0600, else 0644
  without_conf = 8,       // no configuration file
  private_conf = 16,      // the configuration file is 0600, else 0644
  with_named_event = 32,  // the event document that the configuration names is there
  other_owner = 64,       // the event and configuration files belong to another account
};

constexpr uid_t other_uid = 4321;
constexpr gid_t other_gid = 4322;

scratch_directory &scratch() {
  static scratch_directory directory;
  return directory;
}

const std::string &document() {
  static const std::string text = [] {
    g_autofree char *formatted = format_disruption_document("sdb1", 1);
    return std::string(formatted);
  }();
  return text;
}

bool is_event_file_name(const std::string &name) {
  return !name.empty() && name.size() <= NAME_MAX && name.find('/') == std::string::npos &&
         name != "." && name != ".." &&
         classify_rule_file_name(name.c_str()) == rule_file_kind::event;
}

/// value without its trailing carriage returns. GKeyFile writes a value back
/// as it read it but drops one carriage return before the end of a line when
/// reading, so a value read as "a\r" (from "a\r\r\n") comes back as "a" from
/// any rewrite of the file: a limit of the file format, not of the move.
std::string without_trailing_cr(const char *value) {
  std::string text = value != nullptr ? value : "";
  while (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

/// The non-empty entries of a "properties" list, as the indexes they read as:
/// the decimal number at their start, to its low 32 bits.
std::vector<guint32> listed_indexes(const char *properties) {
  std::vector<guint32> indexes;
  g_auto(GStrv) entries = g_strsplit(properties != nullptr ? properties : "", ";", 0);
  for (char **entry = entries; *entry != nullptr; ++entry)
    if (**entry != '\0') indexes.push_back(static_cast<guint32>(strtol(*entry, nullptr, 10)));
  return indexes;
}

std::string property_name(const std::string &rule_id, guint32 index) {
  return rule_id + "_property_" + std::to_string(index) + ".xml";
}

/// Loads a configuration text with every key, translations included; nullptr
/// when it does not load.
GKeyFile *load_conf(const std::string &text) {
  g_autoptr(GKeyFile) conf = g_key_file_new();
  auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
  if (!g_key_file_load_from_data(conf, text.data(), text.size(), flags, nullptr)) return nullptr;
  return static_cast<GKeyFile *>(g_steal_pointer(&conf));
}

/// Every group and key of before, but for the event key and the properties
/// list, is in after with the same value, and after has no other key.
void check_other_keys_kept(GKeyFile *before, GKeyFile *after) {
  g_auto(GStrv) groups = g_key_file_get_groups(before, nullptr);
  for (char **group = groups; *group != nullptr; ++group) {
    g_auto(GStrv) keys = g_key_file_get_keys(before, *group, nullptr, nullptr);
    for (char **key = keys; key != nullptr && *key != nullptr; ++key) {
      bool rekeyed = g_strcmp0(*group, rule_group) == 0 &&
                     (g_strcmp0(*key, "event") == 0 || g_strcmp0(*key, "properties") == 0);
      if (rekeyed) continue;
      g_autofree char *old_value = g_key_file_get_value(before, *group, *key, nullptr);
      g_autofree char *new_value = g_key_file_get_value(after, *group, *key, nullptr);
      FUZZ_CHECK(
          new_value != nullptr && without_trailing_cr(old_value) == without_trailing_cr(new_value),
          "[%s] %s was '%s', is '%s'", *group, *key, old_value, new_value);
    }
  }
  g_auto(GStrv) new_groups = g_key_file_get_groups(after, nullptr);
  for (char **group = new_groups; *group != nullptr; ++group) {
    g_auto(GStrv) keys = g_key_file_get_keys(after, *group, nullptr, nullptr);
    for (char **key = keys; key != nullptr && *key != nullptr; ++key) {
      bool added = g_strcmp0(*group, rule_group) == 0 && g_strcmp0(*key, "properties") == 0;
      FUZZ_CHECK(added || g_key_file_has_key(before, *group, *key, nullptr), "[%s] %s appeared",
                 *group, *key);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return -1;
  uint8_t flags = data[0];
  std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t end = rest.find('\0');
  std::string name = rest.substr(0, end);
  std::string conf_text = end == std::string::npos ? "" : rest.substr(end + 1);
  if (!is_event_file_name(name)) return -1;

  const std::string rule_id = name.substr(0, name.find('_'));
  const std::string conf_name = rule_id + ".conf";
  const mode_t event_mode = (flags & private_event) ? 0600 : 0644;

  scratch_directory &dir = scratch();
  dir.clear();
  // Names too long for the file system are simply not made.
  if (flags & with_document_0) dir.write(property_name(rule_id, 0), document());
  if (flags & with_document_1) dir.write(property_name(rule_id, 1), "<property/>");
  if (!(flags & without_conf))
    dir.write(conf_name, conf_text, (flags & private_conf) ? 0600 : 0644);
  if (!dir.write(name, "<event/>", event_mode)) abort();
  // The event document the configuration names, when it is one of this rule's
  // other than name: the name is then a copy beside it.
  bool beside_named = false;
  if (g_autoptr(GKeyFile) parsed = load_conf(conf_text);
      parsed != nullptr && (flags & with_named_event) && !(flags & without_conf)) {
    g_autofree char *named = g_key_file_get_value(parsed, rule_group, "event", nullptr);
    // A named string: GLib's g_str_has_prefix macro keeps the prefix pointer
    // past the full-expression that would end a temporary.
    const std::string prefix = rule_id + "_";
    if (named != nullptr && name != named && g_str_has_prefix(named, prefix.c_str()) &&
        strstr(named, "_event.") != nullptr && is_event_file_name(named) &&
        fuzz_support::find(dir.take_snapshot(), named) == nullptr)
      beside_named = dir.write(named, "<event>the named one</event>");
  }
  if (flags & other_owner)
    for (const std::string &file : {name, conf_name})
      if (chown(dir.path(file).c_str(), other_uid, other_gid) != 0 && file == name) abort();
  snapshot before = dir.take_snapshot();
  const file_state *event_state = fuzz_support::find(before, name);
  const file_identity event_identity{event_mode, event_state->owner, event_state->group};

  // Moved when the move is queued and the batch makes it durable; a new
  // document's name too long for the file system fails its rename.
  bool moved = false;
  fuzz_support::quietly([&] {
    rule_batch batch;
    bool queued = rekey_event_rule(batch, dir.path().c_str(), name.c_str(), document().c_str(),
                                   event_identity);
    moved = batch_finish(batch) && queued;
  });
  snapshot after = dir.take_snapshot();
  dir.clear();

  if (!moved) {
    FUZZ_CHECK(after == before, "a failed move changed the directory: %s",
               fuzz_support::differences(before, after).c_str());
    return 0;
  }
  FUZZ_CHECK(!beside_named, "moved '%s', a copy beside the event document its rule names",
             name.c_str());

  FUZZ_CHECK(fuzz_support::find(after, name) == nullptr, "moved, but the event file is there");
  const file_state *conf_after = fuzz_support::find(after, conf_name);
  FUZZ_CHECK(conf_after != nullptr, "moved without a configuration file");
  g_autoptr(GKeyFile) conf = load_conf(conf_after->content);
  FUZZ_CHECK(conf != nullptr, "the configuration file written does not load: '%s'",
             conf_after->content.c_str());
  FUZZ_CHECK(!g_key_file_has_key(conf, rule_group, "event", nullptr),
             "moved, but the event key is there");
  g_autofree char *properties = g_key_file_get_string(conf, rule_group, "properties", nullptr);
  std::vector<guint32> listed = listed_indexes(properties);
  FUZZ_CHECK(!listed.empty(), "moved, but no property is listed: '%s'", properties);
  const std::string target = property_name(rule_id, listed.back());
  const file_state *target_after = fuzz_support::find(after, target);
  FUZZ_CHECK(target_after != nullptr, "the last listed document '%s' does not exist",
             target.c_str());
  FUZZ_CHECK(target_after->content == document(), "'%s' holds '%s'", target.c_str(),
             target_after->content.c_str());
  const file_state *target_before = fuzz_support::find(before, target);
  FUZZ_CHECK(target_before == nullptr || target_before->content == document(),
             "wrote over '%s', which held '%s'", target.c_str(), target_before->content.c_str());

  // Nothing else changed.
  std::set<std::string> changed;
  for (const auto &[entry, state] : before) {
    const file_state *now = fuzz_support::find(after, entry);
    if (now == nullptr || *now != state) changed.insert(entry);
  }
  for (const auto &[entry, state] : after)
    if (fuzz_support::find(before, entry) == nullptr) changed.insert(entry);
  for (const std::string &entry : changed)
    FUZZ_CHECK(entry == name || entry == conf_name || entry == target, "'%s' changed",
               entry.c_str());

  const file_state *conf_before = fuzz_support::find(before, conf_name);
  FUZZ_CHECK(conf_before != nullptr, "moved without a configuration file before");
  if (conf_before->content == conf_after->content) {
    // A move cut short earlier, finished: only the event file went.
    FUZZ_CHECK(changed.size() == 1, "finishing a move changed more than the event file");
    return 0;
  }

  FUZZ_CHECK(conf_after->mode == conf_before->mode, "configuration mode %o, was %o",
             conf_after->mode, conf_before->mode);
  g_autoptr(GKeyFile) old_conf = load_conf(conf_before->content);
  FUZZ_CHECK(old_conf != nullptr, "moved with a configuration file that does not load");
  FUZZ_CHECK(g_key_file_has_key(old_conf, rule_group, "event", nullptr),
             "rewrote a configuration file that had no event key");
  g_autofree char *old_properties =
      g_key_file_get_string(old_conf, rule_group, "properties", nullptr);
  // The old list as any rewrite of the file leaves it (see without_trailing_cr).
  // A repeated event key makes the move read the text again, and a backslash
  // that only escaped a dropped carriage return then escapes nothing and goes.
  std::string old_list = without_trailing_cr(old_properties);
  if (!old_list.empty() && old_list.back() == '\\') old_list.pop_back();
  FUZZ_CHECK(g_str_has_prefix(properties, old_list.c_str()), "properties '%s' do not extend '%s'",
             properties, old_list.c_str());
  for (guint32 index : listed_indexes(old_list.c_str()))
    FUZZ_CHECK(index != listed.back(), "index %u was listed already in '%s'", index,
               old_list.c_str());
  const file_state *event_before = fuzz_support::find(before, name);
  FUZZ_CHECK(
      target_after->mode == (S_IFREG | event_mode) && target_after->owner == event_before->owner &&
          target_after->group == event_before->group,
      "new document mode %o, owner %u:%u", target_after->mode,
      static_cast<unsigned>(target_after->owner), static_cast<unsigned>(target_after->group));
  FUZZ_CHECK(conf_after->owner == conf_before->owner && conf_after->group == conf_before->group,
             "configuration owner %u:%u, was %u:%u", static_cast<unsigned>(conf_after->owner),
             static_cast<unsigned>(conf_after->group), static_cast<unsigned>(conf_before->owner),
             static_cast<unsigned>(conf_before->group));
  check_other_keys_kept(old_conf, conf);
  return 0;
}
