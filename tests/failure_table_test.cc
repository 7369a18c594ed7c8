// Makes each file operation of the migration fail on each kind of file it
// touches, and checks the message (its exact bytes), what the failure leaves
// in the store, and that the next clean run completes the migration.
#include <gtest/gtest.h>

#include <algorithm>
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

// A property document to rewrite in place in the user directory, and an event
// rule to move in the system directory: a failure on one leaves the other to
// migrate.
void write_store(const rule_store &store) {
  store.write(in(user_rules, "5_property_0.xml"),
              fault::status_trigger("property", "Full", "u5", "full", "1"), 0640);
  store.write(in(user_rules, "5.conf"), "[action_rule]\nproperties=0;\n");
  store.write(in(system_rules, "7_event.xml"),
              fault::status_trigger("event", "Removed", "s7", "", ""));
  store.write(in(system_rules, "7.conf"), "[action_rule]\nevent=1\nproperties=0;\n", 0600);
  store.write(in(system_rules, "7_property_0.xml"), test_support::disruption_document("s0", 0));
}

const std::string in_place = in(user_rules, "5_property_0.xml");
const std::string event_file = in(system_rules, "7_event.xml");
const std::string new_document = in(system_rules, "7_property_1.xml");
const std::string conf_file = in(system_rules, "7.conf");

fault::store_changes clean_run_changes() {
  return {
      {in_place, fault::file(test_support::disruption_document("u5", 1), 0640)},
      {event_file, std::nullopt},
      {new_document, fault::file(test_support::disruption_document("s7", 1))},
      {conf_file, fault::file("[action_rule]\nproperties=0;1;\n", 0600)},
  };
}

const std::set<std::string> whole_move = {event_file, new_document, conf_file};

struct failure_case {
  const char *op;    // the injector's operation class
  const char *path;  // a part of the path it fails on
  std::string message;
  std::set<std::string> not_done;  // changes of a clean run that the failing run does not make
  int skip = 0;                    // matching operations let through before the failing one
};

std::string rewrite_failed(const char *rules, const char *name) {
  return "Failed to rewrite '" + fault::program_path(rules, name) + "'";
}

std::vector<failure_case> failure_cases() {
  std::vector<failure_case> cases;
  for (const char *op : {"open", "write", "sync", "rename"}) {
    cases.push_back(
        {op, "5_property_0.xml", rewrite_failed(user_rules, "5_property_0.xml"), {in_place}});
    cases.push_back(
        {op, "7_property_1.xml", rewrite_failed(system_rules, "7_property_1.xml"), whole_move});
    cases.push_back({op, "7.conf", rewrite_failed(system_rules, "7.conf") + "\n", whole_move});
  }
  // The event file's removal is the move's last step and is not reported: the
  // rule is whole with its new property, and the next run removes the file.
  cases.push_back({"unlink", "7_event.xml", "", {event_file}});
  // A directory that cannot be synced. The document rewritten in place is
  // already renamed when its directory sync fails: it holds the new document
  // and the failure is reported. The new document of a move is taken back.
  cases.push_back({"dirsync", user_rules, rewrite_failed(user_rules, "5_property_0.xml"), {}});
  cases.push_back(
      {"dirsync", system_rules, rewrite_failed(system_rules, "7_property_1.xml"), whole_move});
  // The directory sync after the configuration file's rename (the fourth in
  // that directory, GLib's own syncs counted): the file is replaced, so the
  // new document stays, and so does the event file, for the next run.
  cases.push_back(
      {"dirsync", system_rules, rewrite_failed(system_rules, "7.conf") + "\n", {event_file}, 3});
  return cases;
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

class FailureTable : public testing::TestWithParam<failure_case> {
 protected:
  void SetUp() override {
    std::string skip = fault::reason_to_skip();
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
};

TEST_P(FailureTable, ReportsLeavesTheRuleWholeAndTheNextRunCompletes) {
  const failure_case &failure = GetParam();
  rule_store store;
  write_store(store);
  store_snapshot before = store.snapshot();

  fault::injected_run run =
      fault::run_injected(store, {std::string("RULE_MIGRATION_FAULT_FAIL=") + failure.op,
                                  std::string("RULE_MIGRATION_FAULT_PATH=") + failure.path,
                                  "RULE_MIGRATION_FAULT_SKIP=" + std::to_string(failure.skip)});
  SKIP_IF_NO_NAMESPACE(run.result);
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  ASSERT_TRUE(std::any_of(
      run.log.begin(), run.log.end(),
      [&](const fault::operation &entry) { return entry.failed && entry.op == failure.op; }))
      << "no " << failure.op << " failed:\n"
      << fault::describe(run.log);

  EXPECT_EQ(run.result.out, failure.message);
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
