// The fault injector's no-op mode, on which the crash lab's proof runs rest:
// an operation of the chosen class (on the chosen paths) reports success to
// the program and changes nothing, and every other operation goes through.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fault_support.h"

namespace {

struct noop_case {
  const char *op;
  const char *path;  ///< RULE_MIGRATION_FAULT_PATH; "" for every path
};

class NoopOperation : public testing::TestWithParam<noop_case> {};

// The program cannot tell a pretended operation from a real one, so it runs to
// its end as a clean run does; only the removals it was pretending show.
TEST_P(NoopOperation, SucceedsWithoutTheCall) {
  std::string skip = fault::reason_to_skip();
  if (!skip.empty()) GTEST_SKIP() << skip;
  const noop_case &noop = GetParam();
  test_support::rule_store store;
  fault::write_mixed_store(store);
  test_support::store_snapshot before = store.snapshot();

  fault::injected_run run =
      fault::run_injected(store, {std::string("RULE_MIGRATION_FAULT_NOOP=") + noop.op,
                                  std::string("RULE_MIGRATION_FAULT_PATH=") + noop.path});
  SKIP_IF_NO_NAMESPACE(run.result);
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;

  fault::store_changes changes = fault::mixed_store_changes();
  bool removals_kept = std::string(noop.op).find("unlink") != std::string::npos;
  for (auto change = changes.begin(); change != changes.end();) {
    bool kept =
        removals_kept && !change->second && change->first.find(noop.path) != std::string::npos;
    change = kept ? changes.erase(change) : std::next(change);
  }
  test_support::store_snapshot expected = fault::apply_changes(before, changes);
  test_support::store_snapshot after = fault::without_temporary_files(store.snapshot());
  EXPECT_TRUE(after == expected) << fault::difference(expected, after);
}

std::string case_name(const testing::TestParamInfo<noop_case> &info) {
  std::string name = info.param.op;
  std::replace(name.begin(), name.end(), ',', '_');
  if (*info.param.path != '\0') name += "_on_system";
  return name;
}

INSTANTIATE_TEST_SUITE_P(Classes, NoopOperation,
                         testing::Values(noop_case{"flush", ""}, noop_case{"dirsync", ""},
                                         noop_case{"writeback", ""}, noop_case{"unlink", ""},
                                         noop_case{"unlink", "system/rules"},
                                         noop_case{"writeback,flush,unlink", ""}),
                         case_name);

}  // namespace
