// The batched commit against file-by-file processing (a batch of one): the
// same messages in the same order and the same files with the same bytes and
// modes, for random stores full of conflicts, at the edges of batches, and on
// a nearly full file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "fault_support.h"
#include "rule_migration.h"
#include "rule_store.h"

namespace {

namespace fs = std::filesystem;
using test_support::disruption_document;
using test_support::rule_store;
using test_support::store_snapshot;
using test_support::trigger_document;

/// One entry of a store, written in the order of the plan: a file, a
/// directory, or a link to link_target (a symbolic one, or a hard one to a
/// file written before it, the target relative to the directory).
struct planned_file {
  std::string name;
  std::string content;
  mode_t mode = 0644;
  bool is_directory = false;
  std::string link_target = {};  ///< a link when not empty
  bool is_hard_link = false;
  bool is_fifo = false;
};
using store_plan = std::vector<planned_file>;

planned_file symbolic_link(const std::string &name, const std::string &target) {
  return {name, "", 0644, false, target};
}

struct migration_result {
  std::string printed;
  store_snapshot files;
  bool operator==(const migration_result &other) const {
    return printed == other.printed && files == other.files;
  }
};

/// Scans dirs in order with one batch of at most max_entries entries, as the
/// program scans its two directories, and ends the run.
void scan_with(size_t max_entries, const std::vector<std::string> &dirs) {
  rule_batch batch(max_entries);
  for (const std::string &dir : dirs) scan_rule_directory(batch, dir.c_str());
  batch_finish(batch);
}

void write_plan(const std::string &dir, const store_plan &plan) {
  fs::create_directories(dir);
  for (const planned_file &file : plan) {
    std::string path = dir + "/" + file.name;
    if (file.is_hard_link) {
      fs::create_hard_link(dir + "/" + file.link_target, path);
      continue;
    }
    if (!file.link_target.empty()) {
      fs::create_symlink(file.link_target, path);
      continue;
    }
    if (file.is_directory) {
      fs::create_directories(path);
      continue;
    }
    if (file.is_fifo) {
      mkfifo(path.c_str(), file.mode);
      continue;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file.content;
    chmod(path.c_str(), file.mode);
  }
}

// The default budget holds a whole run of 10,000 rules of the example store's
// size in one commit, each a move (a document and a configuration file, the
// largest kind of entry): no document is in place before the run ends, then
// every rule has moved.
TEST(BatchBudget, HoldsTenThousandExampleRulesInOneCommit) {
  rule_store scratch(test_support::memory_scratch_base());
  auto example = [](const char *name) {
    std::ifstream in(std::string(RULE_MIGRATION_EXAMPLES "/store/user/1/rules/") + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string event = example("2_event.xml");
  const std::string conf = example("2.conf");
  ASSERT_FALSE(event.empty());
  ASSERT_FALSE(conf.empty());
  constexpr int rules = 10000;
  std::string dir = scratch.path("rules");
  fs::create_directories(dir);
  for (int id = 0; id < rules; ++id) {
    std::ofstream(dir + "/" + std::to_string(id) + "_event.xml") << event;
    std::ofstream(dir + "/" + std::to_string(id) + ".conf") << conf;
  }
  auto count = [&](const char *part) {
    int found = 0;
    for (const auto &entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().find(part) != std::string::npos) ++found;
    return found;
  };
  rule_batch batch;
  std::string printed = test_support::capture_stdout([&] {
    scan_rule_directory(batch, dir.c_str());
    EXPECT_EQ(count("_property_"), 0) << "the batch committed before the end of the run";
    EXPECT_EQ(count("_event."), rules);
    EXPECT_TRUE(batch_finish(batch));
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(count("_property_"), rules);
  EXPECT_EQ(count("_event."), 0);
}

// A directory scanned a second time in one run, here through a link to it,
// has its interrupted runs' temporary files removed again before it is read:
// never the files this run has staged there and not committed yet.
TEST(BatchedCommit, ADirectoryScannedTwiceKeepsTheFilesTheRunStagedThere) {
  rule_store scratch(test_support::memory_scratch_base());
  std::string dir = scratch.path("rules");
  fs::create_directories(dir);
  fs::create_directory_symlink("rules", scratch.path("linked"));
  for (const char *name : {"1_property_0.xml", "2_event.xml", "2.conf"})
    fs::copy_file(std::string(RULE_MIGRATION_EXAMPLES "/store/user/1/rules/") + name,
                  dir + "/" + name);
  auto scan_twice = [&] { scan_with(no_entry_limit, {dir, scratch.path("linked")}); };
  std::string printed = test_support::capture_stdout(scan_twice);
  EXPECT_EQ(printed, "");
  auto files = test_support::snapshot_of(dir);
  EXPECT_EQ(files["1_property_0.xml"].content, disruption_document("SD_DISK", 1));
  EXPECT_EQ(files["2_property_0.xml"].content, disruption_document("SD_DISK", 1));
  EXPECT_EQ(files.count("2_event.xml"), 0u);
  EXPECT_EQ(files.size(), 3u) << "a temporary file is left";
}

/// Writes plan into a new directory "rules" of scratch (the same path every
/// time, so that the messages compare) and scans it with batch_size.
migration_result migrate(const rule_store &scratch, const store_plan &plan, size_t batch_size) {
  std::string dir = scratch.path("rules");
  fs::remove_all(dir);
  write_plan(dir, plan);
  migration_result result;
  result.printed = test_support::capture_stdout([&] { scan_with(batch_size, {dir}); });
  result.files = scratch.snapshot();
  return result;
}

std::string status_document(const char *root, const char *topic2, const char *disk_id,
                            const char *status_key, const char *value) {
  return trigger_document({{"disk_id", disk_id},
                           {"topic0", "Storage"},
                           {"topic1", "Status"},
                           {"topic2", topic2},
                           {status_key, value}},
                          root);
}

/// A random store of few rule ids, so that rules meet: two event files of one
/// rule (with the configuration naming one of them or neither), stale
/// documents at the index a move takes, moves cut short, lists with gaps,
/// missing and broken configuration files, documents that are no XML,
/// directories and pipes with document names, and mixed modes.
store_plan random_store(std::mt19937 &random) {
  auto pick = [&](auto &choices) { return choices[random() % std::size(choices)]; };
  const char *const ids[] = {"1", "2", "3"};
  const char *const disks[] = {"a", "b"};
  const char *const topics[] = {"Removed", "Locked", "Available"};
  const char *const values[] = {"0", "1"};
  const mode_t modes[] = {0600, 0640, 0644};
  const char *const lists[] = {"",
                               "properties=0;\n",
                               "properties=1;0;\n",
                               "properties=0;2;\n",
                               "properties=0;;3;\n",
                               "properties=x;\n",
                               "properties=0;1\n"};
  auto document = [&](const char *root) -> std::string {
    switch (random() % 5) {
      case 0:
        return disruption_document(pick(disks), static_cast<int>(random() % 2));
      case 1:
        return "<" + std::string(root) + "><expression>";  // no XML
      case 2:
        return trigger_document({{"topic0", "Storage"}, {"topic1", "Other"}}, root);
      default:
        return status_document(root, pick(topics), pick(disks), "locked", pick(values));
    }
  };

  store_plan plan;
  for (const char *id : ids) {
    std::string rule = id;
    switch (random() % 4) {
      case 0:
        break;  // no configuration file
      case 1:
        plan.push_back({rule + ".conf", "[action_rule]\n" + std::string(pick(lists)), pick(modes)});
        break;
      default:
        // Naming the rule's own event document or not: a copy beside the
        // named one (the .bak) is then left as it is.
        plan.push_back({rule + ".conf",
                        "[action_rule]\nevent=" + (random() % 2 == 0 ? "x" : rule + "_event.xml") +
                            "\n" + std::string(pick(lists)),
                        pick(modes)});
    }
    for (const char *suffix : {"_event.xml", "_event.bak"})
      if (random() % 3 != 0) plan.push_back({rule + suffix, document("event"), pick(modes)});
    for (int index = 0; index < 4; ++index)
      if (random() % 2 == 0)
        plan.push_back({rule + "_property_" + std::to_string(index) + ".xml", document("property"),
                        pick(modes)});
    if (random() % 8 == 0) plan.push_back({rule + "_event.d", "", 0755, true});
    if (random() % 8 == 0) {
      planned_file fifo{rule + "_property_5.xml", "", 0644};
      fifo.is_fifo = true;
      plan.push_back(fifo);
    }
  }
  std::shuffle(plan.begin(), plan.end(), random);
  return plan;
}

/// Whether a batched run printed the same messages as the run file by file and
/// left the same files, with the same bytes and modes; what differs when not.
testing::AssertionResult agrees(const migration_result &batched,
                                const migration_result &file_by_file) {
  if (batched.printed != file_by_file.printed)
    return testing::AssertionFailure() << "printed \"" << batched.printed << "\", file by file \""
                                       << file_by_file.printed << "\"";
  if (batched.files != file_by_file.files)
    return testing::AssertionFailure() << fault::difference(file_by_file.files, batched.files);
  return testing::AssertionSuccess();
}

/// The batch sizes to compare with a batch of one: small ones, whose edges
/// fall everywhere in a small store, and the default.
const size_t batch_sizes[] = {2, 3, 5, no_entry_limit};

TEST(BatchedCommit, AgreesWithFileByFileOnRandomStores) {
  rule_store scratch(test_support::memory_scratch_base());
  std::mt19937 random(20261223);
  int changed_stores = 0;
  for (int store = 0; store < 300; ++store) {
    SCOPED_TRACE("store " + std::to_string(store));
    store_plan plan = random_store(random);
    migration_result file_by_file = migrate(scratch, plan, 1);
    if (file_by_file.files != migrate(scratch, {}, 1).files) ++changed_stores;
    for (size_t size : batch_sizes) {
      SCOPED_TRACE("batch size " + std::to_string(size));
      ASSERT_TRUE(agrees(migrate(scratch, plan, size), file_by_file));
    }
  }
  // The stores must do something for the comparison to mean anything.
  EXPECT_GT(changed_stores, 100);
}

// ---- Links among the documents ------------------------------------------------

/// Where the store of a linked_store stands in scratch, and a symbolic link to
/// it: a second spelling of every path in it.
constexpr const char store_root[] = "store";
constexpr const char store_link[] = "etc";

/// Both rule directories of a store, and whether the scan reaches them through
/// store_link.
struct linked_store {
  store_plan user;
  store_plan system;
  bool through_link = false;
};

bool has_name(const store_plan &plan, const std::string &name) {
  return std::any_of(plan.begin(), plan.end(),
                     [&](const planned_file &file) { return file.name == name; });
}

/// Adds up to seven links to plan, one rule directory of a store whose other
/// directory holds other: symbolic links whose names make them documents or
/// configuration files (the names of a rule's own files among them, so that a
/// move may replace one) or no document at all, to an entry of either
/// directory, a link included, to a document that a move may create, or to
/// themselves; spelled relative to either directory or absolute through
/// either spelling of the store; and hard links to files of the same
/// directory. Each goes in at a random place of the listing.
void add_random_links(std::mt19937 &random, const std::string &scratch_root, bool is_user,
                      store_plan &plan, const store_plan &other) {
  auto pick = [&](const auto &choices) -> decltype(auto) {
    return choices[random() % std::size(choices)];
  };
  const std::string ids[] = {"1", "2", "3"};
  auto rule_file_name = [&]() -> std::string {
    const std::string &id = pick(ids);
    switch (random() % 4) {
      case 0:
        return id + ".conf";
      case 1:
        return id + (random() % 2 == 0 ? "_event.xml" : "_event.bak");
      default:
        return id + "_property_" + std::to_string(random() % 5) + ".xml";
    }
  };
  // A property document that holder lacks: one that a move may create.
  auto absent_document = [&](const store_plan &holder) {
    std::vector<std::string> absent;
    for (const std::string &id : ids)
      for (int index = 0; index < 5; ++index)
        if (std::string name = id + "_property_" + std::to_string(index) + ".xml";
            !has_name(holder, name))
          absent.push_back(name);
    return absent.empty() ? rule_file_name() : pick(absent);
  };
  const std::string own_dir = is_user ? test_support::user_rules : test_support::system_rules;
  const std::string other_dir = is_user ? test_support::system_rules : test_support::user_rules;
  const std::string to_other = is_user ? "../../../" : "../../";

  int links = static_cast<int>(random() % 8);
  for (int link = 0; link < links; ++link) {
    std::string tag = "l" + std::to_string(link);
    const std::string link_names[] = {rule_file_name(), tag + "_property_l", tag + "_event.xml",
                                      tag + ".next"};
    std::string name = pick(link_names);
    if (has_name(plan, name)) continue;

    if (random() % 6 == 0) {
      std::vector<size_t> files;
      for (size_t i = 0; i < plan.size(); ++i)
        if (!plan[i].is_directory && plan[i].link_target.empty()) files.push_back(i);
      if (files.empty()) continue;
      size_t target = pick(files);
      planned_file hard{name, "", 0644, false, plan[target].name, true};
      plan.insert(plan.begin() + static_cast<long>(target + 1 + random() % (plan.size() - target)),
                  hard);
      continue;
    }

    bool in_other = random() % 4 == 0 && !other.empty();
    const store_plan &holder = in_other ? other : plan;
    std::vector<std::string> links_there;
    for (const planned_file &file : holder)
      if (!file.link_target.empty() && !file.is_hard_link) links_there.push_back(file.name);
    std::string target;
    switch (random() % 8) {
      case 0:
        target = name;
        in_other = false;
        break;
      case 1:
      case 2:
      case 3:
        target = absent_document(holder);
        break;
      case 4:
      case 5:
        if (!links_there.empty()) {
          target = pick(links_there);
          break;
        }
        [[fallthrough]];
      default:
        target = holder.empty() ? rule_file_name() : holder[random() % holder.size()].name;
    }
    std::string dir = in_other ? other_dir : own_dir;
    switch (random() % 3) {
      case 0:
        target = (in_other ? to_other + other_dir + "/" : "./") + target;
        break;
      default:
        target = scratch_root + "/" + (random() % 2 == 0 ? store_root : store_link) + "/" + dir +
                 "/" + target;
    }
    plan.insert(plan.begin() + static_cast<long>(random() % (plan.size() + 1)),
                symbolic_link(name, target));
  }
}

/// Writes store into scratch (the same paths every time, so that the messages
/// compare) and scans its user directory, then its system directory, each
/// with batch_size, as the program does.
migration_result migrate_linked(const rule_store &scratch, const linked_store &store,
                                size_t batch_size) {
  fs::remove_all(scratch.path(store_root));
  write_plan(scratch.path(store_root) + "/" + test_support::user_rules, store.user);
  write_plan(scratch.path(store_root) + "/" + test_support::system_rules, store.system);
  std::string root = scratch.path(store.through_link ? store_link : store_root);
  std::string user = root + "/" + test_support::user_rules;
  std::string system = root + "/" + test_support::system_rules;
  migration_result result;
  result.printed = test_support::capture_stdout([&] { scan_with(batch_size, {user, system}); });
  result.files = scratch.snapshot();
  return result;
}

/// How many symbolic links of plan, in directory dir of scratch, a run
/// replaced by a file.
int replaced_links(const store_plan &plan, const std::string &dir, const store_snapshot &files) {
  int replaced = 0;
  for (const planned_file &file : plan) {
    if (file.link_target.empty() || file.is_hard_link) continue;
    auto found = files.find(std::string(store_root) + "/" + dir + "/" + file.name);
    if (found != files.end() && found->second.mode != 0777) ++replaced;
  }
  return replaced;
}

TEST(BatchedCommit, AgreesWithFileByFileOnRandomStoresWithLinks) {
  rule_store scratch(test_support::memory_scratch_base());
  fs::create_directory_symlink(store_root, scratch.path(store_link));
  std::mt19937 random(20261224);
  int replaced = 0;
  for (int store = 0; store < 300; ++store) {
    SCOPED_TRACE("store " + std::to_string(store));
    linked_store plan;
    plan.user = random_store(random);
    plan.system = random_store(random);
    add_random_links(random, scratch.root(), true, plan.user, plan.system);
    add_random_links(random, scratch.root(), false, plan.system, plan.user);
    plan.through_link = random() % 2 == 0;
    migration_result file_by_file = migrate_linked(scratch, plan, 1);
    replaced += replaced_links(plan.user, test_support::user_rules, file_by_file.files) +
                replaced_links(plan.system, test_support::system_rules, file_by_file.files);
    for (size_t size : batch_sizes) {
      SCOPED_TRACE("batch size " + std::to_string(size));
      ASSERT_TRUE(agrees(migrate_linked(scratch, plan, size), file_by_file));
    }
  }
  // The links must be read for the comparison to mean anything: a link that
  // reads as a storage status trigger is replaced by its converted document.
  EXPECT_GT(replaced, 20);
}

// Stores whose conflicts must commit a batch early, each tried with every
// batch size up to one more than its number of files, so that a batch fills
// exactly and each conflict falls on a batch's edge for some size.
TEST(BatchedCommit, AgreesWithFileByFileAtTheEdgesOfBatches) {
  struct row {
    const char *case_name;
    store_plan plan;
  };
  const std::string status_event = status_document("event", "Removed", "a", "removed", "1");
  const row rows[] = {
      {"documents only",
       {{"1_property_0.xml", status_document("property", "Locked", "a", "locked", "1")},
        {"2_property_0.xml", status_document("property", "Locked", "b", "locked", "0")},
        {"3_property_0.xml", status_document("property", "Removed", "c", "removed", "0")},
        {"4_property_0.xml", "no xml"}}},
      {"two event files of one rule, with different documents",
       {{"5.conf", "[action_rule]\nevent=x\nproperties=0;\n"},
        {"5_event.xml", status_event},
        {"5_event.bak", status_document("event", "Locked", "b", "locked", "1")},
        {"6_property_0.xml", status_document("property", "Locked", "a", "locked", "1")}}},
      {"two event files of one rule that convert alike",
       {{"5.conf", "[action_rule]\nevent=x\n"},
        {"5_event.xml", status_event, 0600},
        {"5_event.bak", status_event},
        {"6_property_0.xml", status_document("property", "Locked", "a", "locked", "1")}}},
      {"a stale document at the index a move takes",
       {{"7.conf", "[action_rule]\nevent=x\nproperties=0;\n", 0600},
        {"7_event.xml", status_event, 0640},
        {"7_property_0.xml", disruption_document("z", 0)},
        {"7_property_1.xml", status_document("property", "Locked", "s", "locked", "0")},
        {"8_property_0.xml", status_document("property", "Locked", "a", "locked", "1")}}},
      {"a move cut short next to its rule's documents",
       {{"9.conf", "[action_rule]\nproperties=0;\n"},
        {"9_event.xml", status_event},
        {"9_property_0.xml", status_document("property", "Removed", "a", "removed", "1")},
        {"10_property_0.xml", "no xml"}}},
      // Each link case comes twice, the second copy written in the opposite
      // order, so that in either order of the listing one link is read after
      // the file it names has been converted.
      {"links to documents converted before them",
       {{"49_property_2.xml.bak", status_document("property", "Locked", "a", "locked", "1")},
        symbolic_link("l_property_l", "49_property_2.xml.bak"),
        symbolic_link("m_property_m", "50_property_2.xml.bak"),
        {"50_property_2.xml.bak", status_document("property", "Locked", "b", "locked", "0")}}},
      {"event links to documents converted before them",
       {{"13_property_1.xml", status_document("property", "Removed", "a", "removed", "1")},
        symbolic_link("link_event.xml", "13_property_1.xml"),
        symbolic_link("knot_event.xml", "14_property_1.xml"),
        {"14_property_1.xml", status_document("property", "Removed", "b", "removed", "0")}}},
      {"links to links to documents converted before them",
       {{"1_property_0.xml", status_document("property", "Locked", "a", "locked", "1")},
        symbolic_link("a_property_0", "a.next"),
        symbolic_link("a.next", "a.last"),
        symbolic_link("a.last", "./1_property_0.xml"),
        symbolic_link("b.last", "2_property_0.xml"),
        symbolic_link("b.next", "b.last"),
        symbolic_link("b_property_0", "b.next"),
        {"2_property_0.xml", status_document("property", "Locked", "b", "locked", "0")}}},
      {"dangling links to the documents that moves create",
       {{"7.conf", "[action_rule]\nevent=x\nproperties=0;\n"},
        {"7_event.xml", status_event},
        symbolic_link("l_property_7", "7_property_1.xml"),
        symbolic_link("l_property_8", "8_property_1.xml"),
        {"8_event.xml", status_event},
        {"8.conf", "[action_rule]\nevent=x\nproperties=0;\n"}}},
  };
  rule_store scratch(test_support::memory_scratch_base());
  for (const row &r : rows) {
    SCOPED_TRACE(r.case_name);
    migration_result file_by_file = migrate(scratch, r.plan, 1);
    for (size_t size = 2; size <= r.plan.size() + 1; ++size) {
      SCOPED_TRACE("batch size " + std::to_string(size));
      migration_result batched = migrate(scratch, r.plan, size);
      EXPECT_EQ(batched.printed, file_by_file.printed);
      EXPECT_EQ(batched.files, file_by_file.files)
          << fault::difference(file_by_file.files, batched.files);
    }
  }
}

// ---- A nearly full file system ---------------------------------------------

/// Ten documents to rewrite in place, five event rules to move, and two rules
/// already migrated: about thirty files of one block each.
store_plan nearly_full_store() {
  store_plan plan;
  for (int id = 1; id <= 10; ++id)
    plan.push_back({std::to_string(id) + "_property_0.xml",
                    status_document("property", "Locked", "d", "locked", "1")});
  for (int id = 11; id <= 15; ++id) {
    plan.push_back({std::to_string(id) + ".conf", "[action_rule]\nevent=x\nproperties=0;\n"});
    plan.push_back({std::to_string(id) + "_property_0.xml", disruption_document("e", 0)});
    plan.push_back({std::to_string(id) + "_event.xml",
                    status_document("event", "Removed", "e", "removed", "1"), 0640});
  }
  for (int id = 16; id <= 17; ++id) {
    plan.push_back({std::to_string(id) + ".conf", "[action_rule]\nproperties=0;\n"});
    plan.push_back({std::to_string(id) + "_property_0.xml", disruption_document("f", 1)});
  }
  return plan;
}

/// Fills the file system of dir with one file until exactly free_bytes are
/// available, as far as its block size allows. Returns what is available then,
/// or -1 when it cannot be measured.
long long fill_to(const std::string &dir, long long free_bytes) {
  std::string filler = dir + "/filler";
  long long available = -1;
  for (int round = 0; round < 32; ++round) {
    // Written back first, so that the space counted is the space left: the
    // filler's own metadata takes some more as it grows.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    struct statvfs status;
    bool measured = fd >= 0 && syncfs(fd) == 0 && statvfs(dir.c_str(), &status) == 0;
    if (fd >= 0) close(fd);
    if (!measured) return -1;
    available = static_cast<long long>(status.f_bavail) * static_cast<long long>(status.f_frsize);
    if (available == free_bytes) break;
    std::error_code ignored;
    long long size = static_cast<long long>(fs::file_size(filler, ignored));
    if (ignored) size = 0;
    if (available > free_bytes)
      std::ofstream(filler, std::ios::binary | std::ios::app)
          << std::string(static_cast<size_t>(available - free_bytes), 'x');
    else if (size > 0)
      fs::resize_file(filler,
                      static_cast<uintmax_t>(std::max(0LL, size - (free_bytes - available))));
    else
      break;
  }
  return available;
}

enum class file_system_kind { tmpfs, ext4 };

/// In a private mount namespace: mounts a small file system of kind at mount
/// point, writes the store there, fills it up to free_kib KiB free, migrates
/// it with batch_size, and copies what it leaves to result_dir, with the free
/// space it started from in result_dir/free. The child exits 90 or 91 when the
/// file system cannot be made here.
test_support::child_result migrate_on_full_file_system(file_system_kind kind, unsigned free_kib,
                                                       size_t batch_size, const rule_store &scratch,
                                                       const std::string &result_dir) {
  std::string mount_point = scratch.path("mnt");
  std::string image = scratch.path("image");
  fs::create_directories(mount_point);
  fs::remove_all(result_dir);
  return test_support::run_in_private_namespace([&] {
    // The child is a copy of the test process: it must end here, whatever happens.
    try {
      if (kind == file_system_kind::tmpfs) {
        if (mount("rule-test", mount_point.c_str(), "tmpfs", 0, "size=512k,mode=0755") != 0)
          _exit(90);
      } else {
        std::string make = "truncate -s 4M " + image + " && mkfs.ext4 -q -F -m 0 -b 1024 " + image +
                           " >/dev/null 2>&1 && mount -o loop " + image + " " + mount_point +
                           " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) _exit(91);
      }
      std::string rules = mount_point + "/rules";
      write_plan(rules, nearly_full_store());
      long long left = fill_to(mount_point, free_kib * 1024LL);
      if (left < 0) _exit(92);
      scan_with(batch_size, {rules});
      fflush(stdout);
      fs::remove(mount_point + "/filler");
      std::string copy = result_dir + "/" + test_support::user_rules;
      fs::create_directories(copy);
      fs::copy(rules, copy, fs::copy_options::recursive);
      std::ofstream(result_dir + "/free") << left;
    } catch (const std::exception &error) {
      fprintf(stderr, "%s\n", error.what());
      _exit(93);
    }
  });
}

/// How many storage status triggers are left in a snapshot.
int status_triggers(const store_snapshot &files) {
  int count = 0;
  for (const auto &[path, state] : files)
    if (state.content.find("value=\"Status\"") != std::string::npos) ++count;
  return count;
}

int count_of(const std::string &text, const std::string &word) {
  int count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

class NearlyFullFileSystem : public testing::TestWithParam<std::tuple<file_system_kind, unsigned>> {
};

TEST_P(NearlyFullFileSystem, ConvertsAtLeastAsMuchAsFileByFileAndLosesNoRule) {
  auto [kind, free_kib] = GetParam();
  rule_store scratch;
  int left[2] = {0, 0};
  std::string free_bytes[2];
  size_t sizes[2] = {1, no_entry_limit};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("batch size " + std::to_string(sizes[run]));
    rule_store result;
    test_support::child_result child =
        migrate_on_full_file_system(kind, free_kib, sizes[run], scratch, result.root());
    SKIP_IF_NO_NAMESPACE(child);
    if (child.exit_status == 90 || child.exit_status == 91)
      GTEST_SKIP() << "cannot mount a small "
                   << (kind == file_system_kind::tmpfs ? "tmpfs" : "ext4 on a loop device")
                   << " here";
    ASSERT_EQ(child.exit_status, 0) << child.err;
    EXPECT_EQ(child.err, "");
    const std::string &printed = child.out;
    free_bytes[run] = result.read("free");
    fs::remove(result.path("free"));
    store_snapshot files = result.snapshot();
    EXPECT_EQ(fault::broken_rules(result), "");
    EXPECT_EQ(fault::count_temporary_files(files), 0);
    left[run] = status_triggers(files);
    // Every trigger left unconverted was reported, once.
    EXPECT_EQ(count_of(printed, "Failed to rewrite"), left[run]) << printed;
    printf("run %d left %d free %s: %s\n", run, left[run], free_bytes[run].c_str(),
           printed.c_str());
  }
  ASSERT_EQ(free_bytes[0], free_bytes[1]) << "the two runs did not start with the same room";
  EXPECT_LE(left[1], left[0]) << "the batched run converted less than file by file";
}

std::string full_case_name(
    const testing::TestParamInfo<std::tuple<file_system_kind, unsigned>> &info) {
  return std::string(std::get<0>(info.param) == file_system_kind::tmpfs ? "tmpfs" : "ext4") + "_" +
         std::to_string(std::get<1>(info.param)) + "KiB_free";
}

INSTANTIATE_TEST_SUITE_P(FreeSpace, NearlyFullFileSystem,
                         testing::Combine(testing::Values(file_system_kind::tmpfs,
                                                          file_system_kind::ext4),
                                          testing::Values(0u, 4u, 12u, 40u)),
                         full_case_name);

}  // namespace
