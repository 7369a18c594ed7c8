// The order of the file operations of a clean run on the mixed store, read
// from the fault injector's log: what must be on disk before each commit, so
// that a power cut at any point leaves every rule whole; and how often each
// rule file is read.
#include <gtest/gtest.h>

#include <algorithm>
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

  /// Checks one replacement of target that is renamed into place at the
  /// returned index, by the batch protocol: a temporary file beside it is
  /// written, its writeback waited for, then the file system is flushed, then
  /// the file is renamed over target, then the directory is synced (at
  /// *dir_synced).
  long check_replacement(const char *rules, const std::string &name, long *dir_synced) const {
    std::string target = fault::program_path(rules, name);
    long renamed = find(
        [&](const operation &entry) { return entry.op == "rename" && entry.second == target; });
    EXPECT_GE(renamed, 0) << target << " is never renamed into place";
    if (renamed < 0) return -1;
    const std::string &temporary = log()[renamed].path;
    EXPECT_EQ(temporary.rfind(target + ".", 0), 0u) << temporary << " is no file beside " << target;
    long written = find_last_before("write", temporary, renamed);
    long waited = -1;
    for (long i = renamed - 1; i >= 0 && waited < 0; --i)
      if (log()[i].op == "writeback" && log()[i].path == temporary && log()[i].second == "wait")
        waited = i;
    EXPECT_GE(written, 0) << temporary << " is not written before its rename";
    EXPECT_GT(waited, written) << temporary
                               << "'s writeback is not waited for after its last write";
    EXPECT_EQ(find("write", temporary, waited + 1), -1)
        << temporary << " is written after the wait";
    long flushed = find("flush", fault::program_directory(rules), waited + 1);
    EXPECT_GT(flushed, waited) << "no flush after " << temporary << " is written back";
    EXPECT_LT(flushed, renamed) << temporary << " is renamed before the flush";
    *dir_synced = find("dirsync", fault::program_directory(rules), renamed + 1);
    EXPECT_GT(*dir_synced, renamed) << "the directory is not synced after " << target;
    return renamed;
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
    long document_dir_synced = -1;
    long conf_dir_synced = -1;
    check_replacement(rule.rules, rule.rule_id + "_property_" + std::to_string(rule.index) + ".xml",
                      &document_dir_synced);
    long conf_renamed = check_replacement(rule.rules, rule.rule_id + ".conf", &conf_dir_synced);
    EXPECT_LT(document_dir_synced, conf_renamed)
        << "the configuration file is renamed before the new document is durable";

    std::string event = fault::program_path(rule.rules, rule.rule_id + "_event.xml");
    long removed = find("unlink", event);
    ASSERT_GE(removed, 0) << event << " is never removed";
    EXPECT_LT(conf_dir_synced, removed)
        << "the event file is removed before the configuration file is durable";
    EXPECT_GT(find("dirsync", fault::program_directory(rule.rules), removed + 1), removed)
        << "the directory is not synced after the removal";
  }
  if (HasFailure()) ADD_FAILURE() << fault::describe(log());
}

TEST_F(DurableOrder, ADocumentRewrittenInPlaceIsSyncedBeforeItsRenameAndItsDirectoryAfter) {
  for (const auto &[rules, name] :
       {std::pair{user_rules, "5_property_0.xml"}, std::pair{system_rules, "21_property_0.xml"},
        std::pair{system_rules, "21_property_1.xml"}}) {
    SCOPED_TRACE(name);
    long dir_synced = -1;
    check_replacement(rules, name, &dir_synced);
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

}  // namespace
