// Makes each file operation of the migration fail on each kind of file it
// touches, and checks the message (its exact bytes), what the failure leaves
// in the store, and that the next clean run completes the migration.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "fault_support.h"

namespace {

using test_support::rule_store;
using test_support::store_snapshot;
using test_support::system_rules;
using test_support::user_rules;

std::string in(const char *rules, const std::string &name) {
  return std::string(rules) + "/" + name;
}

// Three property documents to rewrite in place in the user directory, and in
// the system directory two event rules to move and one more document: the
// run is one batch, so a failure on one file meets the others in the middle
// of the batch, and a failed flush or sync meets every file it was for.
void write_store(const rule_store &store) {
  for (const char *id : {"4", "5", "6"})
    store.write(in(user_rules, std::string(id) + "_property_0.xml"),
                fault::status_trigger("property", "Full", std::string("u") + id, "full", "1"),
                0640);
  store.write(in(user_rules, "5.conf"), "[action_rule]\nproperties=0;\n");
  store.write(in(system_rules, "7_event.xml"),
              fault::status_trigger("event", "Removed", "s7", "", ""));
  store.write(in(system_rules, "7.conf"), "[action_rule]\nevent=1\nproperties=0;\n", 0600);
  store.write(in(system_rules, "7_property_0.xml"), test_support::disruption_document("s0", 0));
  store.write(in(system_rules, "8_event.xml"),
              fault::status_trigger("event", "Locked", "s8", "locked", "1"), 0600);
  store.write(in(system_rules, "8.conf"), "[action_rule]\nevent=1\n");
  store.write(in(system_rules, "3_property_0.xml"),
              fault::status_trigger("property", "Removed", "s3", "", ""));
}

const std::string in_place = in(user_rules, "5_property_0.xml");
const std::string event_file = in(system_rules, "7_event.xml");
const std::string new_document = in(system_rules, "7_property_1.xml");
const std::string conf_file = in(system_rules, "7.conf");
const std::string other_event_file = in(system_rules, "8_event.xml");
const std::string other_new_document = in(system_rules, "8_property_0.xml");
const std::string other_conf_file = in(system_rules, "8.conf");
const std::string system_in_place = in(system_rules, "3_property_0.xml");

fault::store_changes clean_run_changes() {
  fault::store_changes changes = {
      {event_file, std::nullopt},
      {new_document, fault::file(test_support::disruption_document("s7", 1))},
      {conf_file, fault::file("[action_rule]\nproperties=0;1;\n", 0600)},
      {other_event_file, std::nullopt},
      {other_new_document, fault::file(test_support::disruption_document("s8", 1), 0600)},
      {other_conf_file, fault::file("[action_rule]\nproperties=0;\n")},
      {system_in_place, fault::file(test_support::disruption_document("s3", 1))},
  };
  for (const char *id : {"4", "5", "6"})
    changes[in(user_rules, std::string(id) + "_property_0.xml")] =
        fault::file(test_support::disruption_document(std::string("u") + id, 1), 0640);
  return changes;
}

const std::set<std::string> whole_move = {event_file, new_document, conf_file};
const std::set<std::string> other_whole_move = {other_event_file, other_new_document,
                                                other_conf_file};
const std::set<std::string> user_documents = {in(user_rules, "4_property_0.xml"), in_place,
                                              in(user_rules, "6_property_0.xml")};

/// Joins sets of paths.
std::set<std::string> all_of(std::initializer_list<std::set<std::string>> sets) {
  std::set<std::string> joined;
  for (const auto &paths : sets) joined.insert(paths.begin(), paths.end());
  return joined;
}

struct failure_case {
  const char *op;  // the injector's operation class
  // A part of the path it fails on; for an operation on a temporary file
  // (open, write, writeback), the name of the file it replaces.
  const char *path;
  // The messages, by the name of the file whose turn in the listing prints it.
  std::map<std::string, std::string> messages;
  std::set<std::string> not_done;  // changes of a clean run that the failing run does not make
  int skip = 0;                    // matching operations let through before the failing one
  // For a write: a text that only the new contents of path hold. Every write
  // of it fails, so that the retry of a file that found no room fails too.
  const char *data = nullptr;
};

std::string rewrite_failed(const char *rules, const char *name) {
  return "Failed to rewrite '" + fault::program_path(rules, name) + "'";
}

std::vector<failure_case> failure_cases() {
  std::vector<failure_case> cases;
  for (const char *op : {"open", "write", "writeback", "rename"}) {
    // A writeback is started and then waited for: the wait is what reports.
    int skip = std::string(op) == "writeback" ? 1 : 0;
    bool write = std::string(op) == "write";
    cases.push_back({op,
                     "5_property_0.xml",
                     {{"5_property_0.xml", rewrite_failed(user_rules, "5_property_0.xml")}},
                     {in_place},
                     skip,
                     write ? "\"u5\"" : nullptr});
    cases.push_back({op,
                     "7_property_1.xml",
                     {{"7_event.xml", rewrite_failed(system_rules, "7_property_1.xml")}},
                     whole_move,
                     skip,
                     write ? "\"s7\"" : nullptr});
    cases.push_back({op,
                     "7.conf",
                     {{"7_event.xml", rewrite_failed(system_rules, "7.conf") + "\n"}},
                     whole_move,
                     skip,
                     write ? "properties=0;1;" : nullptr});
  }
  // The event file's removal is the move's last step and is not reported: the
  // rule is whole with its new property, and the next run removes the file.
  cases.push_back({"unlink", "7_event.xml", {}, {event_file}});
  // The run is one batch over both directories, which share a file system:
  // one flush for every file's data, one after the documents' renames in both
  // directories, a directory sync after the configuration files' renames (all
  // in the system directory), and the flush at the end for the removals.
  std::map<std::string, std::string> every_document = {
      {"7_event.xml", rewrite_failed(system_rules, "7_property_1.xml")},
      {"8_event.xml", rewrite_failed(system_rules, "8_property_0.xml")},
      {"3_property_0.xml", rewrite_failed(system_rules, "3_property_0.xml")}};
  for (const char *name : {"4_property_0.xml", "5_property_0.xml", "6_property_0.xml"})
    every_document[name] = rewrite_failed(user_rules, name);
  // A failed flush fails every file written back before it: nothing is
  // renamed. The configuration files of the moves are flushed with the
  // documents, and a move reports its document.
  cases.push_back({"flush", user_rules, every_document,
                   all_of({user_documents, whole_move, other_whole_move, {system_in_place}})});
  // The flush after the documents' renames. The documents rewritten in place
  // hold the new document, and each failure is reported; the new documents
  // of the moves are taken back.
  cases.push_back({"flush", user_rules, every_document, all_of({whole_move, other_whole_move}), 1});
  // The directory sync after the configuration files' renames: they are
  // replaced, so the new documents stay, and so do the event files, for the
  // next run.
  cases.push_back({"dirsync",
                   system_rules,
                   {{"7_event.xml", rewrite_failed(system_rules, "7.conf") + "\n"},
                    {"8_event.xml", rewrite_failed(system_rules, "8.conf") + "\n"}},
                   {event_file, other_event_file}});
  // The flush at the end of the run, which makes the last removals durable:
  // they are made, and its failure is not reported.
  cases.push_back({"flush", system_rules, {}, {}});
  return cases;
}

/// The names of the user directory, then of the system directory, each in the
/// order of its listing. Taken before the run: a rename may move a name in the
/// listing of some file systems (tmpfs).
std::vector<std::string> listing_order(const rule_store &store) {
  std::vector<std::string> names;
  for (const char *rules : {user_rules, system_rules}) {
    g_autoptr(GDir) listing = g_dir_open(store.path(rules).c_str(), 0, nullptr);
    while (const char *name = listing ? g_dir_read_name(listing) : nullptr) names.push_back(name);
  }
  return names;
}

/// The messages of a failure in the order the program prints them.
std::string in_listing_order(const std::vector<std::string> &names,
                             const std::map<std::string, std::string> &messages) {
  std::string printed;
  for (const std::string &name : names)
    if (auto found = messages.find(name); found != messages.end()) printed += found->second;
  return printed;
}

void PrintTo(const failure_case &failure, std::ostream *out) {
  *out << failure.op << " on " << failure.path;
}

std::string case_name(const testing::TestParamInfo<failure_case> &info) {
  std::string name = std::string(info.param.op) + "_" + info.param.path;
  if (info.param.skip != 0) name += "_after_" + std::to_string(info.param.skip);
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

/// The injector's settings for failure. A temporary file's name does not say
/// which file it replaces: a write is told by its data; for an open or a
/// writeback, the rename of a clean run on the same store says which temporary
/// file it is, and the failure is put on that file's operation by its place
/// among the operations of the run's temporary files.
std::vector<std::string> fault_settings(const failure_case &failure,
                                        const fault::operation_log &clean_run) {
  std::vector<std::string> settings = {std::string("RULE_MIGRATION_FAULT_FAIL=") + failure.op};
  std::string op = failure.op;
  if (op == "write") {
    settings.push_back("RULE_MIGRATION_FAULT_PATH=/.rule-migration-");
    settings.push_back(std::string("RULE_MIGRATION_FAULT_DATA=") + failure.data);
    return settings;
  }
  if (op != "open" && op != "writeback") {
    settings.push_back(std::string("RULE_MIGRATION_FAULT_PATH=") + failure.path);
    settings.push_back("RULE_MIGRATION_FAULT_SKIP=" + std::to_string(failure.skip));
    return settings;
  }
  std::string target = std::string("/") + failure.path;
  auto renamed = std::find_if(clean_run.begin(), clean_run.end(), [&](const fault::operation &e) {
    return e.op == "rename" && g_str_has_suffix(e.second.c_str(), target.c_str());
  });
  if (renamed == clean_run.end()) return {};
  // The operations of the class on any temporary file before the one that
  // fails: the target's own that the case lets through, and the others'.
  long before = 0;
  int own = 0;
  for (const fault::operation &entry : clean_run) {
    if (entry.op != failure.op || !fault::is_temporary_file(entry.path)) continue;
    if (entry.path == renamed->path && own++ == failure.skip) break;
    ++before;
  }
  settings.push_back("RULE_MIGRATION_FAULT_PATH=/.rule-migration-");
  settings.push_back("RULE_MIGRATION_FAULT_SKIP=" + std::to_string(before));
  settings.push_back("RULE_MIGRATION_FAULT_TIMES=1");
  return settings;
}

class FailureTable : public testing::TestWithParam<failure_case> {
 protected:
  void SetUp() override {
    std::string skip = fault::reason_to_skip();
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
};

TEST_P(FailureTable, ReportsLeavesTheRuleWholeAndTheNextRunCompletes) {
  const failure_case &failure = GetParam();
  rule_store clean;
  write_store(clean);
  fault::injected_run clean_run = fault::run_injected(clean);
  SKIP_IF_NO_NAMESPACE(clean_run.result);
  std::vector<std::string> settings = fault_settings(failure, clean_run.log);
  ASSERT_FALSE(settings.empty()) << "a clean run writes no " << failure.path << ":\n"
                                 << fault::describe(clean_run.log);

  rule_store store;
  write_store(store);
  store_snapshot before = store.snapshot();
  std::vector<std::string> listed = listing_order(store);

  fault::injected_run run = fault::run_injected(store, settings);
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  ASSERT_TRUE(std::any_of(
      run.log.begin(), run.log.end(),
      [&](const fault::operation &entry) { return entry.failed && entry.op == failure.op; }))
      << "no " << failure.op << " failed:\n"
      << fault::describe(run.log);

  EXPECT_EQ(run.result.out, in_listing_order(listed, failure.messages));
  fault::store_changes made = clean_run_changes();
  for (const std::string &path : failure.not_done) made.erase(path);
  store_snapshot expected = fault::apply_changes(before, made);
  store_snapshot failed = store.snapshot();
  EXPECT_EQ(failed, expected) << fault::difference(expected, failed) << fault::describe(run.log);
  EXPECT_EQ(fault::broken_rules(store), "");

  test_support::child_result next = test_support::run_program(store.root());
  ASSERT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(next.out, "");
  store_snapshot migrated = fault::apply_changes(before, clean_run_changes());
  store_snapshot finished = store.snapshot();
  EXPECT_EQ(finished, migrated) << fault::difference(migrated, finished);
}

INSTANTIATE_TEST_SUITE_P(EachOperationOnEachFile, FailureTable, testing::ValuesIn(failure_cases()),
                         case_name);

}  // namespace
