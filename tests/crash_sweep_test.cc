// Kills the real program before each of the file operations that a clean run
// makes, one crash per run, and checks that every rule is whole after the
// crash and that the next run leaves the store byte for byte as one clean run
// does.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>

#include "fault_support.h"

namespace {

using test_support::rule_store;
using test_support::store_snapshot;

TEST(CrashSweep, EveryRuleStaysWholeAndTheNextRunFinishesTheMigration) {
  std::string skip = fault::reason_to_skip();
  if (!skip.empty()) GTEST_SKIP() << skip;

  rule_store clean;
  fault::write_mixed_store(clean);
  store_snapshot before = clean.snapshot();
  fault::injected_run reference = fault::run_injected(clean);
  SKIP_IF_NO_NAMESPACE(reference.result);
  ASSERT_EQ(reference.result.exit_status, 0) << reference.result.err;
  store_snapshot after = clean.snapshot();
  store_snapshot expected = fault::apply_changes(before, fault::mixed_store_changes());
  ASSERT_EQ(after, expected) << fault::difference(expected, after);

  long points = fault::changing_operations(reference.log);
  ASSERT_GT(points, 0) << "the injector logged no operation: is it loaded?";
  for (long k = 1; k <= points; ++k) {
    SCOPED_TRACE("crash before operation " + std::to_string(k) + " of " + std::to_string(points));
    rule_store store;
    fault::write_mixed_store(store);
    fault::injected_run crash =
        fault::run_injected(store, {"RULE_MIGRATION_FAULT_CRASH_AT=" + std::to_string(k)});
    ASSERT_EQ(crash.result.exit_status, 128 + SIGKILL) << crash.result.err;
    ASSERT_FALSE(crash.log.empty());
    ASSERT_TRUE(crash.log.back().crashed && crash.log.back().number == k)
        << fault::describe(crash.log);

    store_snapshot crashed = store.snapshot();
    EXPECT_EQ(fault::broken_rules(store), "") << fault::describe(crash.log);
    EXPECT_EQ(fault::torn_files(before, after, fault::without_temporary_files(crashed)), "")
        << fault::describe(crash.log);
    // Only the replacements of the batch under way leave files behind: each
    // temporary file stands in a rule directory and holds the start of what a
    // clean run writes into a file there.
    for (const auto &[relative, state] : crashed) {
      if (!fault::is_temporary_file(relative)) continue;
      std::string dir = relative.substr(0, relative.rfind('/') + 1);
      bool written_there = false;
      for (const auto &[path, migrated] : after)
        written_there =
            written_there ||
            (path.rfind(dir, 0) == 0 && path.find('/', dir.size()) == std::string::npos &&
             migrated.content.rfind(state.content, 0) == 0 &&
             (before.count(path) == 0 || !(before.at(path) == migrated)));
      EXPECT_TRUE(dir == std::string(test_support::user_rules) + "/" ||
                  dir == std::string(test_support::system_rules) + "/")
          << relative << " stands outside the rule directories";
      EXPECT_TRUE(written_there) << relative << " holds what the migration writes in no file";
    }

    test_support::child_result next = test_support::run_program(store.root());
    ASSERT_EQ(next.exit_status, 0) << next.err;
    // It prints what every run prints, and leaves what one clean run leaves:
    // the temporary files of the interrupted batch are gone.
    EXPECT_EQ(fault::unexpected_after_interruption(next.out), "")
        << "unexpected output of the run after the crash";
    store_snapshot finished = store.snapshot();
    EXPECT_EQ(finished, after) << fault::difference(after, finished) << fault::describe(crash.log);
    if (HasFailure()) break;  // one crash point's story is enough to read
  }
  std::cout << "[ crashes  ] " << points << " crash points tried\n";
  RecordProperty("crash_points", static_cast<int>(points));
}

}  // namespace
