// A power cut at every point of a clean run, replayed from the fault
// injector's operation log: a process kill loses nothing that the page cache
// holds, but a power cut may lose whatever was not made durable yet. At each
// crash point, and right after the run, the sweep builds the states a file
// system may leave: the data of a file written since its last sync may be
// missing (the file reads empty), and an entry change (create, rename,
// removal) not yet followed by a sync of its directory, or by a flush of the
// file system, may be missing. It covers every prefix of the pending changes,
// and each pending change dropped alone. In every state, every rule must be
// whole, every file must hold what it held before or what a clean run leaves,
// and the next run must leave exactly what one clean run leaves.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "fault_support.h"

namespace {

using fault::operation;
using fault::operation_log;
using test_support::file_state;
using test_support::store_snapshot;

constexpr const char program_root[] = "/etc/actionengine/";

std::string relative(const std::string &program_path) {
  return program_path.rfind(program_root, 0) == 0 ? program_path.substr(sizeof program_root - 1)
                                                  : program_path;
}

std::string directory_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

/// A change that may not survive a power cut.
struct pending_change {
  bool is_data = false;  ///< the data of a file, else an entry of a directory
  int inode = -1;        ///< the file whose data this is, or that the entry names
  std::string path;      ///< the entry changed (relative)
  bool removes = false;  ///< the entry goes, else it names inode
  std::string from;      ///< the old name of a rename, which goes with it
};

/// Applies an entry change to names.
void apply_entry(const pending_change &change, std::map<std::string, int> &names) {
  if (change.removes) {
    names.erase(change.path);
    return;
  }
  names[change.path] = change.inode;
  if (!change.from.empty()) names.erase(change.from);
}

/// The file system as the log changes it: names to files, each file with its
/// contents, and what is not durable yet.
class file_system_model {
 public:
  explicit file_system_model(const store_snapshot &before) {
    for (const auto &[path, state] : before) {
      if (state.is_directory) continue;
      int inode = new_inode(state);
      durable_names_[path] = inode;
      written_[inode] = true;
    }
  }

  /// Applies one logged operation; contents_of gives a new file's contents.
  void apply(const operation &entry,
             const std::function<file_state(const std::string &)> &contents_of) {
    std::string path = relative(entry.path);
    if (entry.op == "open") {
      int inode = new_inode(contents_of(path));
      pending_.push_back({false, inode, path, false, ""});
    } else if (entry.op == "write") {
      int inode = current_inode(path);
      if (inode >= 0) pending_.push_back({true, inode, path, false, ""});
    } else if (entry.op == "sync") {
      int inode = current_inode(path);
      settle([&](const pending_change &change) { return change.is_data && change.inode == inode; });
    } else if (entry.op == "flush") {
      settle([](const pending_change &) { return true; });
    } else if (entry.op == "dirsync") {
      settle([&](const pending_change &change) {
        return !change.is_data && directory_of(change.path) == path;
      });
    } else if (entry.op == "rename") {
      pending_.push_back({false, current_inode(path), relative(entry.second), false, path});
    } else if (entry.op == "unlink") {
      pending_.push_back({false, current_inode(path), path, true, ""});
    }
  }

  /// The store after a power cut now, with the pending changes for which keep
  /// is true surviving.
  store_snapshot state(const std::function<bool(size_t)> &keep) const {
    std::map<std::string, int> names = durable_names_;
    std::set<int> written;
    for (const auto &[inode, is_written] : written_)
      if (is_written) written.insert(inode);
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (!keep(i)) continue;
      const pending_change &change = pending_[i];
      if (change.is_data)
        written.insert(change.inode);
      else
        apply_entry(change, names);
    }
    store_snapshot files;
    for (const auto &[path, inode] : names) {
      file_state state = inodes_[inode];
      if (written.count(inode) == 0) state.content.clear();  // its data never reached the disk
      files[path] = state;
    }
    return files;
  }

  size_t pending_count() const { return pending_.size(); }

 private:
  int new_inode(const file_state &state) {
    inodes_.push_back(state);
    return static_cast<int>(inodes_.size()) - 1;
  }

  /// The file that path names with every change so far applied.
  int current_inode(const std::string &path) const {
    std::map<std::string, int> names = durable_names_;
    for (const pending_change &change : pending_)
      if (!change.is_data) apply_entry(change, names);
    auto found = names.find(path);
    return found == names.end() ? -1 : found->second;
  }

  /// Makes the pending changes that match durable.
  void settle(const std::function<bool(const pending_change &)> &match) {
    std::vector<pending_change> still_pending;
    for (const pending_change &change : pending_) {
      if (!match(change)) {
        still_pending.push_back(change);
        continue;
      }
      if (change.is_data)
        written_[change.inode] = true;
      else
        apply_entry(change, durable_names_);
    }
    pending_ = still_pending;
  }

  std::vector<file_state> inodes_;
  std::map<int, bool> written_;
  std::map<std::string, int> durable_names_;
  std::vector<pending_change> pending_;
};

/// States of the store, each once, by a text that tells them apart.
using state_set = std::map<std::string, store_snapshot>;

void add_state(state_set &states, store_snapshot state) {
  std::string key;
  for (const auto &[path, file] : state)
    key += path + '\0' + std::to_string(file.mode) + '\0' + std::to_string(file.content.size()) +
           '\0' + file.content;
  states.emplace(std::move(key), std::move(state));
}

/// Every state that a power cut may leave at some point of the run in log.
state_set power_cut_states(const store_snapshot &before, const store_snapshot &after,
                           const operation_log &log) {
  // A temporary file holds, once written, what its rename leaves at the target.
  std::map<std::string, std::string> target_of;
  for (const operation &entry : log)
    if (entry.op == "rename") target_of[relative(entry.path)] = relative(entry.second);
  auto contents_of = [&](const std::string &temporary) {
    auto target = target_of.find(temporary);
    if (target == target_of.end()) return file_state{};
    auto migrated = after.find(target->second);
    return migrated == after.end() ? file_state{} : migrated->second;
  };

  state_set states;
  file_system_model model(before);
  auto add_cut_states = [&] {
    size_t pending = model.pending_count();
    for (size_t prefix = 0; prefix <= pending; ++prefix)
      add_state(states, model.state([&](size_t i) { return i < prefix; }));
    for (size_t dropped = 0; dropped < pending; ++dropped)
      add_state(states, model.state([&](size_t i) { return i != dropped; }));
  };
  for (const operation &entry : log) {
    if (entry.number == 0) continue;  // a read
    add_cut_states();
    model.apply(entry, contents_of);
  }
  // And right after the run: what it left to a later flush may be lost too.
  add_cut_states();
  return states;
}

/// The directories of a store, which a power cut never takes away here.
store_snapshot directories_of(const store_snapshot &files) {
  store_snapshot directories;
  for (const auto &[path, state] : files)
    if (state.is_directory) directories[path] = state;
  return directories;
}

/// The regular files of a snapshot, its directories left out.
store_snapshot files_only(const store_snapshot &files) {
  store_snapshot kept;
  for (const auto &[path, state] : files)
    if (!state.is_directory) kept[path] = state;
  return kept;
}

/// What is wrong with a state right after the power cut: a rule that is not
/// whole, or a file (temporary files aside) that holds neither what it held
/// before nor what a clean run leaves, or is missing where both have it. ""
/// when nothing.
std::string problems_after_power_cut(const store_snapshot &before, const store_snapshot &after,
                                     const store_snapshot &state) {
  test_support::rule_store store;
  for (const auto &[path, file] : state) store.write(path, file.content, file.mode);
  return fault::broken_rules(store) + fault::torn_files(files_only(before), files_only(after),
                                                        fault::without_temporary_files(state));
}

class PowerLossSweep : public fault::mixed_store_run {
 protected:
  void SetUp() override {
    mixed_store_run::SetUp();
    after_ = store_.snapshot();
  }

  /// The states of the log without the operations that drop says to leave out,
  /// and the problems found in the first state that has any ("" when none).
  std::string first_problem(const std::function<bool(const operation &)> &drop,
                            size_t *state_count) const {
    operation_log log;
    for (const operation &entry : run_.log)
      if (!drop(entry)) log.push_back(entry);
    state_set states = power_cut_states(files_only(before_), files_only(after_), log);
    *state_count = states.size();
    for (const auto &[key, state] : states) {
      std::string problems = problems_after_power_cut(before_, after_, state);
      if (!problems.empty()) return problems + fault::describe(log);
    }
    return "";
  }

  store_snapshot after_;
};

TEST_F(PowerLossSweep, EveryRuleStaysWholeAndTheNextRunFinishesTheMigration) {
  state_set states = power_cut_states(files_only(before_), files_only(after_), run_.log);
  ASSERT_GT(states.size(), 1u);
  store_snapshot directories = directories_of(before_);
  for (const auto &[key, state] : states) {
    std::string problems = problems_after_power_cut(before_, after_, state);
    ASSERT_EQ(problems, "") << fault::describe(run_.log);

    test_support::rule_store store;
    for (const auto &[path, file] : directories) store.make_directory(path);
    for (const auto &[path, file] : state) store.write(path, file.content, file.mode);
    test_support::child_result next = test_support::run_program(store.root());
    ASSERT_EQ(next.exit_status, 0) << next.err;
    // Byte for byte what one clean run leaves: no temporary file of the run
    // that was cut, and no event file whose removal was lost.
    EXPECT_EQ(fault::unexpected_after_interruption(next.out), "")
        << "unexpected output of the run after the power cut";
    store_snapshot finished = store.snapshot();
    ASSERT_EQ(finished, after_) << fault::difference(after_, finished);
  }
  std::cout << "[ states   ] " << states.size() << " power-cut states tried\n";
}

// The sweep is only worth something if it sees a missing barrier: without the
// flushes, a renamed file may be empty; without the syncs after the renames
// (a directory's, or a flush of the file system when several directories
// took renames), the event file's removal may survive where the
// configuration file's rename is lost.
TEST_F(PowerLossSweep, FindsTheFaultWhenTheFlushOrTheSyncsAfterTheRenamesAreLeftOut) {
  size_t states = 0;
  EXPECT_EQ(first_problem([](const operation &) { return false; }, &states), "");
  long first_rename = -1;
  for (size_t i = 0; i < run_.log.size() && first_rename < 0; ++i)
    if (run_.log[i].op == "rename") first_rename = static_cast<long>(i);
  ASSERT_GE(first_rename, 0) << "the run renames nothing";
  struct left_out {
    const char *what;
    std::function<bool(const operation &)> matches;
  };
  const left_out barriers[] = {
      {"flush", [](const operation &entry) { return entry.op == "flush"; }},
      {"syncs after the renames",
       [&](const operation &entry) {
         return (entry.op == "dirsync" || entry.op == "flush") && &entry > &run_.log[first_rename];
       }},
  };
  for (const left_out &barrier : barriers) {
    SCOPED_TRACE(barrier.what);
    std::string problems = first_problem(barrier.matches, &states);
    EXPECT_NE(problems, "") << "no state of " << states << " shows the missing " << barrier.what;
  }
}

}  // namespace
