/*
 * Runs the program with the fault injector preloaded and judges what the run left behind. A run
 * writes its operation log to a scratch directory, and each line is parsed into an entry that
 * tests can count or print. The state of a store is compared as snapshots, maps from relative path
 * to file state, and the checks return text that is empty when nothing is wrong. The second half
 * builds one store that mixes many kinds of rules, together with the changes and messages expected
 * from a full run on it. These three descriptions must be kept in step with each other.
 */
#include "fault_support.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace fault {

namespace {

// Splits at any run of blanks, which is how the injector separates its fields, so logged paths are
// expected to contain none.
std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> pieces;
  std::istringstream in(line);
  for (std::string piece; in >> piece;) pieces.push_back(piece);
  return pieces;
}

// Turns "3 rename /a /b FAILED" into number 3, op "rename", path "/a", second "/b" and failed set.
// A line of fewer than three words is kept as an entry whose op quotes it, so it shows up in
// describe() instead of vanishing.
operation parse_line(const std::string &line) {
  operation entry;
  std::vector<std::string> pieces = words(line);
  if (pieces.size() < 3) {
    entry.op = "unreadable log line: " + line;
    return entry;
  }
  // The marker is taken off before the fields are read, otherwise "4 write /a CRASH" would yield
  // "CRASH" as its second path.
  if (pieces.back() == "FAILED" || pieces.back() == "CRASH") {
    entry.failed = pieces.back() == "FAILED";
    entry.crashed = pieces.back() == "CRASH";
    pieces.pop_back();
  }
  // Opens for reading are logged with "-" and get number 0. The injector counts changes from 1, so
  // 0 cannot clash with a change.
  entry.number = pieces[0] == "-" ? 0 : std::strtol(pieces[0].c_str(), nullptr, 10);
  entry.op = pieces[1];
  entry.path = pieces[2];
  // Besides the target of a rename, this holds "wait" or "start" for a writeback, which the
  // injector logs in the same position.
  if (pieces.size() > 3) entry.second = pieces[3];
  return entry;
}

std::string show(const test_support::file_state &state) {
  if (state.is_directory) return "<directory>";
  char mode[16];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(state.mode));
  return std::string(mode) + " \"" + state.content + "\"";
}

}  // namespace

// An empty result means that the injector can be used. A wrapper variable that is set but empty
// counts as no wrapper.
std::string reason_to_skip() {
  const char *wrapper = g_getenv("RULE_MIGRATION_TEST_WRAPPER");
  if (wrapper != nullptr && *wrapper != '\0')
    return std::string("the fault injector is not loaded under the wrapper ") + wrapper;
  return "";
}

// With a launcher, LD_PRELOAD must reach the emulated program and not the emulator, which is a
// process of the host. QEMU's user mode emulation takes variables for its guest from QEMU_SET_ENV.
std::vector<std::string> preload_environment() {
  std::string library = RULE_MIGRATION_FAULT_INJECTOR;
  if (!test_support::program_launcher().empty()) return {"QEMU_SET_ENV=LD_PRELOAD=" + library};
  return {"LD_PRELOAD=" + library};
}

// The log lives in a store of its own, so it never appears in snapshots of the store under test.
// If the injector was not loaded, there is no log file to read and the returned log is empty; no
// error is raised here.
injected_run run_injected(const test_support::rule_store &store,
                          const std::vector<std::string> &settings,
                          const std::function<void()> &before_exec) {
  test_support::rule_store scratch;
  std::string log_path = scratch.path("operations.log");
  std::vector<std::string> environment = preload_environment();
  environment.push_back("RULE_MIGRATION_FAULT_LOG=" + log_path);
  environment.insert(environment.end(), settings.begin(), settings.end());

  injected_run run;
  run.result = test_support::run_program(store.root(), {}, environment, before_exec);
  std::ifstream in(log_path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) run.log.push_back(parse_line(line));
  return run;
}

// The count of an undisturbed run is also the last useful value of RULE_MIGRATION_FAULT_CRASH_AT:
// with "1 open", "- read" and "2 write" it is 2, and crash points 1 and 2 exist.
long changing_operations(const operation_log &log) {
  long count = 0;
  for (const operation &entry : log)
    if (entry.number > 0) ++count;
  return count;
}

// Prints entries in the injector's own line format, with number 0 turned back into "-".
std::string describe(const operation_log &log) {
  std::string text;
  for (const operation &entry : log) {
    text +=
        (entry.number > 0 ? std::to_string(entry.number) : "-") + " " + entry.op + " " + entry.path;
    if (!entry.second.empty()) text += " " + entry.second;
    if (entry.failed) text += " FAILED";
    if (entry.crashed) text += " CRASH";
    text += "\n";
  }
  return text;
}

bool is_temporary_file(const std::string &path) {
  // The program's own prefix and the six letters or digits of mkstemp, in the
  // directory of the file it replaces.
  static constexpr char prefix[] = ".rule-migration-";
  // Without a slash rfind() gives npos, and adding 1 wraps it to 0, so the whole path is taken as
  // the name.
  std::string name = path.substr(path.rfind('/') + 1);
  // sizeof counts the terminating null, hence the -1: 16 characters of prefix and 6 of suffix make
  // 22, as in ".rule-migration-a1B2c3".
  if (name.size() != sizeof prefix - 1 + 6 || name.rfind(prefix, 0) != 0) return false;
  return std::all_of(name.begin() + sizeof prefix - 1, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Returns a filtered copy, for comparisons in which files left behind by a killed run should not
// count.
test_support::store_snapshot without_temporary_files(const test_support::store_snapshot &files) {
  test_support::store_snapshot kept;
  for (const auto &[path, state] : files)
    if (!is_temporary_file(path)) kept.emplace(path, state);
  return kept;
}

int count_temporary_files(const test_support::store_snapshot &files) {
  int count = 0;
  for (const auto &entry : files)
    if (is_temporary_file(entry.first)) ++count;
  return count;
}

// Accepts each path if its interrupted state equals the one before or the one after, where being
// absent is a state too. An event file that a full run removes may thus be intact or gone, but not
// half written. Files are judged one by one, so a mix of old and new ones passes here;
// broken_rules() checks the links between them. A leftover temporary file is reported unless the
// caller filters it out first.
std::string torn_files(const test_support::store_snapshot &before,
                       const test_support::store_snapshot &after,
                       const test_support::store_snapshot &interrupted) {
  std::set<std::string> paths;
  for (const auto *files : {&before, &after, &interrupted})
    for (const auto &entry : *files) paths.insert(entry.first);
  std::string problems;
  for (const std::string &path : paths) {
    auto now = interrupted.find(path);
    auto old = before.find(path);
    auto migrated = after.find(path);
    // A path missing now matches only if it was missing before as well; testing for end() first
    // keeps the iterators from being dereferenced there.
    bool was = now == interrupted.end() ? old == before.end()
                                        : old != before.end() && old->second == now->second;
    bool will_be = now == interrupted.end()
                       ? migrated == after.end()
                       : migrated != after.end() && migrated->second == now->second;
    if (!was && !will_be) problems += path + " is neither as it was nor as it ends\n";
  }
  return problems;
}

// The first loop finds missing and changed files, the second only those that were not expected, so
// no path is reported twice.
std::string difference(const test_support::store_snapshot &expected,
                       const test_support::store_snapshot &actual) {
  std::string text;
  for (const auto &[path, state] : expected) {
    auto found = actual.find(path);
    if (found == actual.end())
      text += "missing " + path + "\n";
    else if (!(found->second == state))
      text +=
          "changed " + path + ": expected " + show(state) + ", found " + show(found->second) + "\n";
  }
  for (const auto &[path, state] : actual)
    if (expected.count(path) == 0) text += "extra " + path + ": " + show(state) + "\n";
  return text;
}

std::string program_directory(const char *rules) {
  return std::string("/etc/actionengine/") + rules;
}

// Gives the absolute path that the program prints in its messages, unlike the relative keys used
// for the store and its snapshots.
std::string program_path(const char *rules, const std::string &name) {
  return program_directory(rules) + "/" + name;
}

// Values go into the XML as they are, so the caller escapes them, as in "d&amp;8". An empty
// status_key leaves out the last keyvalue, which the "Removed" triggers here use.
std::string status_trigger(const std::string &root, const std::string &topic2,
                           const std::string &disk_id, const std::string &status_key,
                           const std::string &status_value) {
  std::string text = "<" + root + "><expression>" +
                     "<keyvalue key=\"topic0\" name-space=\"korvane\" value=\"Storage\"/>" +
                     "<keyvalue key=\"topic1\" name-space=\"korvane\" value=\"Status\"/>" +
                     "<keyvalue key=\"topic2\" name-space=\"korvane\" value=\"" + topic2 + "\"/>" +
                     "<keyvalue key=\"disk_id\" value=\"" + disk_id + "\"/>";
  if (!status_key.empty())
    text += "<keyvalue key=\"" + status_key + "\" value=\"" + status_value + "\"/>";
  return text + "</expression></" + root + ">\n";
}

std::string other_trigger(const std::string &root, const std::string &topic0) {
  return "<" + root + "><expression><keyvalue key=\"topic0\" value=\"" + topic0 +
         "\"/><keyvalue key=\"topic1\" value=\"Status\"/></expression></" + root + ">\n";
}

std::string broken_rules(const test_support::rule_store &store) {
  return broken_rules(store.snapshot());
}

// Checks that every document a rule's configuration refers to exists: its event file if it has an
// event key, and one property file for each listed number. The reverse is not checked, so an event
// file without a configuration is no problem here.
std::string broken_rules(const test_support::store_snapshot &files) {
  std::string problems;
  for (const char *rules : {test_support::user_rules, test_support::system_rules}) {
    for (const auto &[relative, state] : files) {
      std::string prefix = std::string(rules) + "/";
      if (relative.rfind(prefix, 0) != 0 || !g_str_has_suffix(relative.c_str(), ".conf")) continue;
      std::string name = relative.substr(prefix.size());
      // Drops the five characters of ".conf", so "23.conf" gives rule id "23".
      std::string rule_id = name.substr(0, name.size() - 5);
      // Only files directly in the rules directory are rules; deeper ones are passed over.
      if (rule_id.find('/') != std::string::npos) continue;

      g_autoptr(GKeyFile) conf = g_key_file_new();
      if (!g_key_file_load_from_data(conf, state.content.data(), state.content.size(),
                                     G_KEY_FILE_NONE, nullptr)) {
        problems += relative + " cannot be read as a key file\n";
        continue;
      }
      if (g_key_file_has_key(conf, "action_rule", "event", nullptr) &&
          files.count(prefix + rule_id + "_event.xml") == 0)
        problems += relative + " has an event key but no " + rule_id + "_event.xml\n";
      g_autofree char *properties =
          g_key_file_get_string(conf, "action_rule", "properties", nullptr);
      if (properties == nullptr) continue;
      // The list ends in a separator, so "0;2;" splits into "0", "2" and an empty string, which
      // the loop skips.
      g_auto(GStrv) entries = g_strsplit(properties, ";", 0);
      for (char **entry = entries; *entry != nullptr; ++entry) {
        if (**entry == '\0') continue;
        std::string document =
            rule_id + "_property_" + std::to_string(std::strtoul(*entry, nullptr, 10)) + ".xml";
        if (files.count(prefix + document) == 0)
          problems += relative + " lists " + *entry + " but there is no " + document + "\n";
      }
    }
  }
  return problems;
}

}  // namespace fault

namespace fault {

namespace {

using test_support::system_rules;
using test_support::user_rules;

// Builds the key under which a snapshot holds the file, relative to the root of the store.
std::string in(const char *rules, const std::string &name) {
  return std::string(rules) + "/" + name;
}

}  // namespace

// Each rule number stands for one case. A change here needs the matching change in
// mixed_store_changes() and mixed_store_messages().
void write_mixed_store(const test_support::rule_store &store) {
  // Rewritten in place.
  store.write(in(user_rules, "5_property_0.xml"),
              status_trigger("property", "Full", "d5", "full", "1"));
  store.write(in(user_rules, "5.conf"), "[action_rule]\nname=five\nproperties=0;\n");
  // Moved next to an already migrated property; the rule's modes are kept.
  store.write(in(user_rules, "7_event.xml"), status_trigger("event", "Removed", "d7", "", ""),
              0640);
  store.write(in(user_rules, "7.conf"), "[action_rule]\nname=seven\nevent=1\nproperties=0;\n",
              0600);
  // Number 0 is taken, so the moved event is expected as 7_property_1.xml, with the event file's
  // mode 0640, while 7.conf keeps 0600.
  store.write(in(user_rules, "7_property_0.xml"), test_support::disruption_document("d0", 0));
  // Moved, with no "properties" list yet; the disk id needs escaping.
  store.write(in(user_rules, "8_event.xml"),
              status_trigger("event", "Locked", "d&amp;8", "locked", "0"));
  store.write(in(user_rules, "8.conf"),
              "[action_rule]\n# a comment that stays\nname=eight\nevent=2\n");
  // Already migrated.
  store.write(in(user_rules, "9_property_0.xml"), test_support::disruption_document("d9", 1));
  store.write(in(user_rules, "9.conf"), "[action_rule]\nproperties=0;\n");
  // Fail on every run.
  store.write(in(user_rules, "11_event.xml"), status_trigger("event", "Full", "d11", "full", "1"));
  store.write(in(user_rules, "12_property_0.xml"), "<property><expression>");
  // The document above is cut off in the middle, so it cannot be parsed; both files are expected
  // to stay unchanged.
  store.write(in(user_rules, "12.conf"), "[action_rule]\nproperties=0;\n");
  // Another topic.
  store.write(in(user_rules, "13_event.xml"), other_trigger("event", "Network"));
  store.write(in(user_rules, "13.conf"), "[action_rule]\nevent=1\n");

  // Two documents of one rule rewritten in place.
  store.write(in(system_rules, "21_property_0.xml"),
              status_trigger("property", "Removed", "s1", "", ""));
  // Both documents are expected to end with the same content, since "Removed" and "available" 0
  // each give 1 for disk s1. Their modes stay different.
  store.write(in(system_rules, "21_property_1.xml"),
              status_trigger("property", "Available", "s1", "available", "0"), 0600);
  store.write(in(system_rules, "21.conf"), "[action_rule]\nproperties=0;1;\n");
  // Moved past a gap in the list.
  store.write(in(system_rules, "23_event.xml"),
              status_trigger("event", "Available", "s3", "available", "1"));
  // The list holds 0 and 2, and the moved event is expected as number 3, after the highest, not in
  // the gap at 1.
  store.write(in(system_rules, "23.conf"), "[action_rule]\nevent=4\nproperties=0;2;\n");
  store.write(in(system_rules, "23_property_0.xml"), test_support::disruption_document("s0", 1));
  store.write(in(system_rules, "23_property_2.xml"), test_support::disruption_document("s2", 0));
  // Moved up to the removal of its event file: the next run removes it.
  store.write(in(system_rules, "24_event.xml"),
              status_trigger("event", "ReadOnly", "s4", "readonly", "1"));
  store.write(in(system_rules, "24.conf"), "[action_rule]\nproperties=0;\n");
  // Holds what the event would be turned into, disk s4 with 1, and 24.conf has no event key any
  // more, so only the removal is left to do.
  store.write(in(system_rules, "24_property_0.xml"), test_support::disruption_document("s4", 1));
  // An event file that its configuration file does not match.
  store.write(in(system_rules, "25_event.xml"), status_trigger("event", "Full", "s5", "full", "1"));
  store.write(in(system_rules, "25.conf"), "[action_rule]\nproperties=0;\n");
  // Names another disk than the event file, so unlike rule 24 this is no finished move; a message
  // is expected and no change.
  store.write(in(system_rules, "25_property_0.xml"), test_support::disruption_document("other", 0));
  // Not a trigger document.
  store.write(in(system_rules, "notes.txt"), "kept as it is\n");
}

test_support::file_state file(const std::string &content, mode_t mode) {
  test_support::file_state state;
  state.content = content;
  state.mode = mode;
  return state;
}

// Lists only the paths that a full run alters; nullopt stands for a removed file. Paths not named
// here, such as those of rules 9, 11, 12, 13 and 25, must stay as written.
store_changes mixed_store_changes() {
  return {
      {in(user_rules, "5_property_0.xml"), file(test_support::disruption_document("d5", 1))},
      {in(user_rules, "7_event.xml"), std::nullopt},
      {in(user_rules, "7_property_1.xml"), file(test_support::disruption_document("d7", 1), 0640)},
      {in(user_rules, "7.conf"), file("[action_rule]\nname=seven\nproperties=0;1;\n", 0600)},
      {in(user_rules, "8_event.xml"), std::nullopt},
      {in(user_rules, "8_property_0.xml"), file(test_support::disruption_document("d&amp;8", 0))},
      {in(user_rules, "8.conf"),
       file("[action_rule]\n# a comment that stays\nname=eight\nproperties=0;\n")},
      {in(system_rules, "21_property_0.xml"), file(test_support::disruption_document("s1", 1))},
      {in(system_rules, "21_property_1.xml"),
       file(test_support::disruption_document("s1", 1), 0600)},
      {in(system_rules, "23_event.xml"), std::nullopt},
      {in(system_rules, "23_property_3.xml"), file(test_support::disruption_document("s3", 0))},
      {in(system_rules, "23.conf"), file("[action_rule]\nproperties=0;2;3;\n")},
      {in(system_rules, "24_event.xml"), std::nullopt},
  };
}

// Takes the snapshot by value and edits that copy, so the caller still has the original to compare
// with. Erasing a path that is not there does nothing.
test_support::store_snapshot apply_changes(test_support::store_snapshot before,
                                           const store_changes &changes) {
  for (const auto &[path, state] : changes) {
    if (state)
      before[path] = *state;
    else
      before.erase(path);
  }
  return before;
}

// These are fragments to search for in the output, one for each of rules 11, 12 and 25.
std::vector<std::string> mixed_store_messages() {
  return {
      "Failed to load conf '" + program_path(user_rules, "11.conf") + "'",
      "xmlnode_parse_string() failed for " + program_path(user_rules, "12_property_0.xml") + "\n",
      "Failed to remove event key from conf '" + program_path(system_rules, "25.conf") + "'",
  };
}

// Each message is cut out once, so a repeated one remains and is reported along with all other
// output. An empty result means that exactly the expected messages were printed.
std::string unexpected_after_interruption(std::string printed) {
  std::string missing;
  for (const std::string &message : mixed_store_messages()) {
    size_t at = printed.find(message);
    if (at == std::string::npos)
      missing += "missing: " + message + "\n";
    else
      printed.erase(at, message.size());
  }
  return missing + printed;
}

void mixed_store_run::SetUp() {
  std::string skip = reason_to_skip();
  if (!skip.empty()) GTEST_SKIP() << skip;
  write_mixed_store(store_);
  // Taken before the run, which changes the store in place.
  before_ = store_.snapshot();
  run_ = run_injected(store_);
  SKIP_IF_NO_NAMESPACE(run_.result);
  ASSERT_EQ(run_.result.exit_status, 0) << run_.result.err;
  // Guards against tests that pass for nothing: without the preload the log is empty, and a loop
  // over its operations would check no case.
  ASSERT_GT(changing_operations(run_.log), 0) << "the injector logged nothing";
}

}  // namespace fault
