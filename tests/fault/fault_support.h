// Support for the fault tests: runs of the real program with the fault
// injector preloaded, its operation log, trigger documents, and the checks
// that every rule of a store is whole.
#ifndef RULE_MIGRATION_TESTS_FAULT_SUPPORT_H
#define RULE_MIGRATION_TESTS_FAULT_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rule_store.h"

namespace fault {

/// Why the injector cannot be used in this run, or "" when it can: a wrapper
/// such as valgrind would load it into itself and count its own operations.
std::string reason_to_skip();

/// The environment entries that load the injector into the program: LD_PRELOAD,
/// or, when the program runs under an emulator, QEMU_SET_ENV so that only the
/// emulated program loads it.
std::vector<std::string> preload_environment();

/// One line of the injector's log.
struct operation {
  long number = 0;       ///< 1-based count of changing operations; 0 for a read
  std::string op;        ///< open, write, allocate, sync, dirsync, rename, unlink, ..., or read
  std::string path;      ///< as the program sees it
  std::string second;    ///< the new name of a rename
  bool failed = false;   ///< made to fail by the injector
  bool crashed = false;  ///< the process was killed before it
};
using operation_log = std::vector<operation>;

/// A run of the program with the injector loaded.
struct injected_run {
  test_support::child_result result;
  operation_log log;
};

/// Runs the program on store with the injector and the settings (entries
/// "RULE_MIGRATION_FAULT_...=value"), logging every operation; before_exec as
/// for test_support::run_program().
injected_run run_injected(const test_support::rule_store &store,
                          const std::vector<std::string> &settings = {},
                          const std::function<void()> &before_exec = {});

/// How many changing operations the log holds.
long changing_operations(const operation_log &log);

/// The log as text, for failure messages.
std::string describe(const operation_log &log);

/// True for a temporary file of the program (".rule-migration-" and six
/// letters or digits), given its name or a path to it.
bool is_temporary_file(const std::string &path);
test_support::store_snapshot without_temporary_files(const test_support::store_snapshot &files);
int count_temporary_files(const test_support::store_snapshot &files);

/// What is wrong with the files of an interrupted run, one line each, "" when
/// nothing: each file must hold what it held before the run or what a clean
/// run leaves in it, and be absent only where one of the two has no such file.
std::string torn_files(const test_support::store_snapshot &before,
                       const test_support::store_snapshot &after,
                       const test_support::store_snapshot &interrupted);

/// The entries in which two snapshots differ, for failure messages.
std::string difference(const test_support::store_snapshot &expected,
                       const test_support::store_snapshot &actual);

/// Where the program sees a rule directory of the store, and a file in it.
std::string program_directory(const char *rules);
std::string program_path(const char *rules, const std::string &name);

/// A storage status trigger document with the given root ("property" or
/// "event"), topic2, disk id and status keyvalue (none when status_key is "").
std::string status_trigger(const std::string &root, const std::string &topic2,
                           const std::string &disk_id, const std::string &status_key,
                           const std::string &status_value);
/// A trigger document on another topic, which the program leaves alone.
std::string other_trigger(const std::string &root, const std::string &topic0);

/// What is wrong with the rules of store, one line each, "" when nothing: a
/// configuration file that lists a property document that does not exist, or
/// has an "event" key without its event file.
std::string broken_rules(const test_support::rule_store &store);
/// The same for the files of a snapshot.
std::string broken_rules(const test_support::store_snapshot &files);

/// A store that mixes every kind of rule in both rule directories: property
/// documents to rewrite in place, event rules with and without a "properties"
/// list, an event rule whose move was cut short after its configuration file
/// was committed, already migrated rules, rules on other topics, and rules
/// that fail on every run (no configuration file, a document that is no XML,
/// an event file whose configuration file has no "event" key).
void write_mixed_store(const test_support::rule_store &store);

/// Changes to a store: relative path -> the file's new content and mode, or
/// nullopt for a file removed.
using store_changes = std::map<std::string, std::optional<test_support::file_state>>;
test_support::file_state file(const std::string &content, mode_t mode = 0644);

/// What one clean run changes in the mixed store.
store_changes mixed_store_changes();

/// The snapshot of before with changes applied.
test_support::store_snapshot apply_changes(test_support::store_snapshot before,
                                           const store_changes &changes);

/// The messages every run on the mixed store prints, in no particular order.
std::vector<std::string> mixed_store_messages();

/// What a run on the mixed store after an interrupted run printed beyond what
/// every run prints, and each message every run prints that is missing. ""
/// when nothing: a file the interrupted run left behind must not show.
std::string unexpected_after_interruption(std::string printed);

/// A clean run of the program with the injector on the mixed store, made
/// before each test: the store, its snapshot before the run, and the run.
class mixed_store_run : public testing::Test {
 protected:
  void SetUp() override;

  test_support::rule_store store_;
  test_support::store_snapshot before_;
  injected_run run_;
};

}  // namespace fault

#endif
