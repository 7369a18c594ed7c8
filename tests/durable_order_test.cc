// The order of the file operations of a clean run on the mixed store, read
// from the fault injector's log: what must be on disk before each commit, so
// that a power cut at any point leaves every rule whole; how often each rule
// file is read; and the removal of an interrupted run's temporary files
// before anything else.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "fault_support.h"

namespace {

using fault::operation;
using fault::operation_log;
using test_support::system_rules;
using test_support::user_rules;

enum class kind { document, conf, other };

kind kind_of(const std::string &name) {
  if (name.find("_property_") != std::string::npos || name.find("_event.") != std::string::npos)
    return kind::document;
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) return kind::conf;
  return kind::other;
}

class DurableOrder : public fault::mixed_store_run {
 protected:
  const operation_log &log() const { return run_.log; }

  /// How often each path is opened for reading.
  std::map<std::string, int> read_counts() const {
    std::map<std::string, int> reads;
    for (const operation &entry : log())
      if (entry.op == "read") ++reads[entry.path];
    return reads;
  }

  /// The index of the first entry from start on that matches, or -1.
  long find(const std::function<bool(const operation &)> &match, long start = 0) const {
    for (long i = std::max(start, 0L); i < static_cast<long>(log().size()); ++i)
      if (match(log()[i])) return i;
    return -1;
  }
  long find(const std::string &op, const std::string &path, long start = 0) const {
    return find([&](const operation &entry) { return entry.op == op && entry.path == path; },
                start);
  }
  long find_last_before(const std::string &op, const std::string &path, long end) const {
    for (long i = end - 1; i >= 0; --i)
      if (log()[i].op == op && log()[i].path == path) return i;
    return -1;
  }

  /// Where one replacement stands in the log.
  struct replaced {
    long waited = -1;   ///< its temporary file's writeback is waited for
    long renamed = -1;  ///< renamed over its target
    long synced = -1;   ///< its directory synced, or its file system flushed, after that
  };

  /// Checks one replacement of target by the batch protocol: a temporary file
  /// beside it is written, its writeback waited for, then the file system is
  /// flushed, then the file is renamed over target, then the rename is made
  /// durable: a sync of its directory, or a flush of the file system (the
  /// store is on one).
  replaced check_replacement(const char *rules, const std::string &name) const {
    replaced at;
    std::string target = fault::program_path(rules, name);
    at.renamed = find(
        [&](const operation &entry) { return entry.op == "rename" && entry.second == target; });
    EXPECT_GE(at.renamed, 0) << target << " is never renamed into place";
    if (at.renamed < 0) return at;
    const std::string &temporary = log()[at.renamed].path;
    EXPECT_TRUE(fault::is_temporary_file(temporary) &&
                temporary.substr(0, temporary.rfind('/')) == target.substr(0, target.rfind('/')))
        << temporary << " is no temporary file beside " << target;
    long written = find_last_before("write", temporary, at.renamed);
    for (long i = at.renamed - 1; i >= 0 && at.waited < 0; --i)
      if (log()[i].op == "writeback" && log()[i].path == temporary && log()[i].second == "wait")
        at.waited = i;
    EXPECT_GE(written, 0) << temporary << " is not written before its rename";
    EXPECT_GT(at.waited, written) << temporary
                                  << "'s writeback is not waited for after its last write";
    EXPECT_EQ(find("write", temporary, at.waited + 1), -1)
        << temporary << " is written after the wait";
    long flushed = find([](const operation &entry) { return entry.op == "flush"; }, at.waited + 1);
    EXPECT_GT(flushed, at.waited) << "no flush after " << temporary << " is written back";
    EXPECT_LT(flushed, at.renamed) << temporary << " is renamed before the flush";
    std::string dir = fault::program_directory(rules);
    at.synced = find(
        [&](const operation &entry) {
          return entry.op == "flush" || (entry.op == "dirsync" && entry.path == dir);
        },
        at.renamed + 1);
    EXPECT_GT(at.synced, at.renamed) << "the rename of " << target << " is not made durable";
    return at;
  }
};

TEST_F(DurableOrder, AMoveCommitsTheNewDocumentThenTheConfigurationThenRemovesTheEvent) {
  struct move {
    const char *rules;
    std::string rule_id;
    int index;
  };
  for (const move &rule :
       {move{user_rules, "7", 1}, move{user_rules, "8", 0}, move{system_rules, "23", 3}}) {
    SCOPED_TRACE(std::string(rule.rules) + " rule " + rule.rule_id);
    replaced document = check_replacement(
        rule.rules, rule.rule_id + "_property_" + std::to_string(rule.index) + ".xml");
    replaced conf = check_replacement(rule.rules, rule.rule_id + ".conf");
    // One flush carries both files' data: the configuration file is written
    // back before the document is renamed, not flushed on its own after it.
    EXPECT_LT(conf.waited, document.renamed)
        << "the configuration file is written after the document's rename";
    EXPECT_LT(document.synced, conf.renamed)
        << "the configuration file is renamed before the new document is durable";

    std::string event = fault::program_path(rule.rules, rule.rule_id + "_event.xml");
    long removed = find("unlink", event);
    ASSERT_GE(removed, 0) << event << " is never removed";
    EXPECT_LT(conf.synced, removed)
        << "the event file is removed before the configuration file is durable";
    // The next flush of the file system makes the removal durable: a later
    // commit's, or the one at the end.
    EXPECT_GT(find([](const operation &entry) { return entry.op == "flush"; }, removed + 1),
              removed)
        << "no flush after the removal";
  }
  if (HasFailure()) ADD_FAILURE() << fault::describe(log());
}

// The run is one batch over both directories, on one file system: a flush for
// every file's data, a flush after the documents' renames and one after the
// configuration files' (both directories took renames, so one flush serves
// both instead of a sync of each), and the flush at the end that carries the
// removals, the run's last operation.
TEST_F(DurableOrder, TheRunCostsFourSyncsOnOneFileSystem) {
  std::vector<std::string> syncs;
  long last_removal = -1;
  for (size_t i = 0; i < log().size(); ++i) {
    const operation &entry = log()[i];
    if (entry.op == "flush" || entry.op == "dirsync" || entry.op == "sync")
      syncs.push_back(entry.op + " " + entry.path);
    if (entry.op == "unlink") last_removal = static_cast<long>(i);
  }
  std::string user = fault::program_directory(user_rules);
  std::vector<std::string> expected = {"flush " + user, "flush " + user, "flush " + user,
                                       "flush " + user};
  EXPECT_EQ(syncs, expected);
  ASSERT_FALSE(log().empty());
  EXPECT_EQ(log().back().op, "flush") << "the run does not end with a flush";
  EXPECT_LT(last_removal, static_cast<long>(log().size()) - 1);
  if (HasFailure()) ADD_FAILURE() << fault::describe(log());
}

TEST_F(DurableOrder, ADocumentRewrittenInPlaceIsSyncedBeforeItsRenameAndItsDirectoryAfter) {
  for (const auto &[rules, name] :
       {std::pair{user_rules, "5_property_0.xml"}, std::pair{system_rules, "21_property_0.xml"},
        std::pair{system_rules, "21_property_1.xml"}}) {
    SCOPED_TRACE(name);
    check_replacement(rules, name);
  }
  if (HasFailure()) ADD_FAILURE() << fault::describe(log());
}

TEST_F(DurableOrder, NoRuleFileIsOpenedForWritingOrRemovedButAnEventFileThatMoved) {
  std::set<std::string> removed_events = {fault::program_path(user_rules, "7_event.xml"),
                                          fault::program_path(user_rules, "8_event.xml"),
                                          fault::program_path(system_rules, "23_event.xml"),
                                          fault::program_path(system_rules, "24_event.xml")};
  for (const operation &entry : log()) {
    if (entry.op == "open" || entry.op == "rename") {
      EXPECT_TRUE(fault::is_temporary_file(entry.path)) << entry.op << " " << entry.path;
    } else if (entry.op == "unlink") {
      EXPECT_EQ(removed_events.count(entry.path), 1u) << entry.path << " is removed";
    }
  }
}

// The documents that the program also reads to see whether an event file is
// the leftover of a move cut short: the last listed document of a rule whose
// configuration file has no "event" key.
const std::set<std::string> checked_for_a_leftover = {"24_property_0.xml", "25_property_0.xml"};

TEST_F(DurableOrder, EachRuleFileIsOpenedForReadingOncePerRun) {
  std::map<std::string, int> reads = read_counts();
  // Every trigger document is read once; a configuration file at most once,
  // and once for each rule with an event file that it loads; a new document
  // at most once (when the listing still yields it).
  std::set<std::string> loaded_confs = {"7.conf", "8.conf", "23.conf", "24.conf", "25.conf"};
  for (const char *rules : {user_rules, system_rules}) {
    std::string prefix = std::string(rules) + "/";
    for (const auto &[relative, state] : before_) {
      if (relative.rfind(prefix, 0) != 0 || state.is_directory) continue;
      std::string name = relative.substr(prefix.size());
      if (checked_for_a_leftover.count(name) != 0) continue;  // the next test
      int count = reads[fault::program_path(rules, name)];
      switch (kind_of(name)) {
        case kind::document:
          EXPECT_EQ(count, 1) << relative;
          break;
        case kind::conf:
          EXPECT_EQ(count, loaded_confs.count(name) != 0 ? 1 : 0) << relative;
          break;
        case kind::other:
          EXPECT_EQ(count, 0) << relative;
          break;
      }
    }
  }
  for (const auto &[relative, state] : store_.snapshot()) {
    if (before_.count(relative) == 0) {
      EXPECT_LE(reads["/etc/actionengine/" + relative], 1) << relative;
    }
  }
  if (HasFailure()) ADD_FAILURE() << fault::describe(log());
}

// The listing reads these documents as property files. The check for a
// leftover event file reads the last listed one again only when its size is
// that of the document the event file converts to: once more for the move
// that was cut short (24), not at all for the rule it does not match (25).
TEST_F(DurableOrder, OnlyAMoveCutShortReadsItsDocumentASecondTime) {
  std::map<std::string, int> reads = read_counts();
  EXPECT_EQ(reads[fault::program_path(system_rules, "24_property_0.xml")], 2);
  EXPECT_EQ(reads[fault::program_path(system_rules, "25_property_0.xml")], 1);
}

// The temporary files of an interrupted run, empty or complete, go before
// anything in their directory is read; names that only look like one, and a
// directory or a symbolic link of such a name, stay. A directory with nothing
// to remove is not synced for it.
TEST(TemporaryLeftovers, AreRemovedBeforeAnythingIsReadAndNothingElseIs) {
  std::string skip = fault::reason_to_skip();
  if (!skip.empty()) GTEST_SKIP() << skip;
  auto in = [](const char *rules, const std::string &name) {
    return std::string(rules) + "/" + name;
  };
  test_support::rule_store store;
  const std::string document = test_support::disruption_document("d1", 1);
  const std::string status = fault::status_trigger("property", "Full", "d1", "full", "1");
  const std::vector<std::string> leftovers = {
      in(user_rules, ".rule-migration-A1b2C3"),  // empty: its data never reached the disk
      in(user_rules, ".rule-migration-zz9ZZ0"),  // complete, never renamed
      in(user_rules, ".rule-migration-XXXXXX"),
  };
  store.write(leftovers[0], "");
  store.write(leftovers[1], document);
  store.write(leftovers[2], "<property>");
  const std::vector<std::string> near_misses = {
      ".rule-migration-abc",    ".rule-migration-ABCDEFG", ".rule-migration-ABCDEF.xml",
      ".rule-migration-ABC_EF", ".rule-migration-AB.DEF",  ".rule-migration-",
      "rule-migration-ABCDEF",  "x.rule-migration-ABCDEF", ".Rule-migration-ABCDEF",
  };
  for (const std::string &name : near_misses) store.write(in(user_rules, name), "kept");
  store.write(in(user_rules, ".rule-migration-D1r000/inside"), "kept");
  store.write(in(user_rules, "target.txt"), "kept");
  ASSERT_EQ(symlink("target.txt", store.path(in(user_rules, ".rule-migration-L1nk00")).c_str()), 0);
  // Work in both directories, so that each has reads to come after.
  store.write(in(user_rules, "1_property_0.xml"), status);
  store.write(in(system_rules, "2_property_0.xml"), status);
  test_support::store_snapshot before = store.snapshot();

  fault::injected_run run = fault::run_injected(store);
  SKIP_IF_NO_NAMESPACE(run.result);
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "");

  test_support::store_snapshot expected = before;
  for (const std::string &path : leftovers) expected.erase(path);
  expected[in(user_rules, "1_property_0.xml")] = fault::file(document);
  expected[in(system_rules, "2_property_0.xml")] = fault::file(document);
  // The link, followed, reads as its target; its removal would take it away.
  test_support::store_snapshot after = store.snapshot();
  EXPECT_EQ(after, expected) << fault::difference(expected, after);
  EXPECT_TRUE(std::filesystem::is_symlink(store.path(in(user_rules, ".rule-migration-L1nk00"))))
      << "the symbolic link was removed";

  // In the log: the removals, then one sync of the directory, then the first
  // read there; the system directory, with nothing to remove, has neither.
  for (const char *rules : {user_rules, system_rules}) {
    SCOPED_TRACE(rules);
    std::string dir = fault::program_directory(rules);
    bool removes = rules == user_rules;
    auto first = std::find_if(run.log.begin(), run.log.end(), [&](const operation &entry) {
      return entry.op == "read" && entry.path.rfind(dir + "/", 0) == 0;
    });
    ASSERT_NE(first, run.log.end()) << "nothing read in " << dir;
    std::vector<std::string> removed;
    int dir_syncs = 0;
    long last_removal = -1;
    long sync_at = -1;
    for (auto entry = run.log.begin(); entry != first; ++entry) {
      if (entry->path.rfind(dir + "/", 0) == 0 && entry->op == "unlink") {
        removed.push_back(entry->path.substr(dir.size() + 1));
        last_removal = entry - run.log.begin();
      }
      if (entry->path == dir && entry->op == "dirsync") {
        ++dir_syncs;
        sync_at = entry - run.log.begin();
      }
    }
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> removed_here;
    for (const std::string &path : leftovers)
      if (removes) removed_here.push_back(path.substr(std::string(rules).size() + 1));
    std::sort(removed_here.begin(), removed_here.end());
    EXPECT_EQ(removed, removed_here);
    EXPECT_EQ(dir_syncs, removes ? 1 : 0);
    if (removes) {
      EXPECT_GT(sync_at, last_removal) << "the directory is synced before a removal";
    }
  }
  if (HasFailure()) ADD_FAILURE() << fault::describe(run.log);
}

// With the user directory on a file system of its own, each file system gets
// its own flush for the data, its own sync after each round of renames (a
// directory sync: one directory on each took renames), and its own flush at
// the end for its removals, once.
TEST(EndOfRunFlush, CoversEveryFileSystemWithRemovalsLeftOnce) {
  std::string skip = fault::reason_to_skip();
  if (!skip.empty()) GTEST_SKIP() << skip;
  test_support::rule_store store;
  store.make_directory(user_rules);
  store.make_directory(system_rules);
  auto write_move = [](const std::string &dir, const char *disk) {
    std::ofstream(dir + "/7.conf") << "[action_rule]\nevent=1\n";
    std::ofstream(dir + "/7_event.xml") << fault::status_trigger("event", "Removed", disk, "", "");
  };
  write_move(store.path(system_rules), "s7");
  std::string user = fault::program_directory(user_rules);
  std::string system = fault::program_directory(system_rules);
  fault::injected_run run = fault::run_injected(store, {}, [&] {
    if (mount("rule-test", user.c_str(), "tmpfs", 0, "mode=0755") != 0) _exit(90);
    write_move(user, "u7");
  });
  SKIP_IF_NO_NAMESPACE(run.result);
  if (run.result.exit_status == 90) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "");

  std::vector<std::string> syncs;
  for (const operation &entry : run.log)
    if (entry.op == "flush" || entry.op == "dirsync" || entry.op == "sync")
      syncs.push_back(entry.op + " " + entry.path);
  std::vector<std::string> expected = {"flush " + user,     "flush " + system, "dirsync " + user,
                                       "dirsync " + system, "dirsync " + user, "dirsync " + system,
                                       "flush " + user,     "flush " + system};
  EXPECT_EQ(syncs, expected) << fault::describe(run.log);
}

}  // namespace
