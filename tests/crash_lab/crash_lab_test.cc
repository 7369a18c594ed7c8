#include "crash_lab.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_support.h"
#include "rule_store.h"

namespace {

using crash_lab::crash_state;
using test_support::store_snapshot;

constexpr size_t sector = 512;

std::string little_endian(uint64_t value, size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  return bytes;
}

/// A write log as QEMU records one, built entry by entry.
class log_writer {
 public:
  log_writer &entry(uint64_t first, uint64_t sectors, uint64_t flags, const std::string &data) {
    std::string header = little_endian(first, 8) + little_endian(sectors, 8) +
                         little_endian(flags, 8) + little_endian(0, 8);
    entries_ += header + std::string(sector - header.size(), '\0') + data;
    ++count_;
    return *this;
  }
  /// Writes sectors sectors at first, each filled with fill.
  log_writer &write(uint64_t first, uint64_t sectors, char fill, uint64_t flags = 0) {
    return entry(first, sectors, flags, std::string(sectors * sector, fill));
  }
  log_writer &marker(uint64_t first, const std::string &text) {
    return entry(first, 1, 0, text + std::string(sector - text.size(), '\0'));
  }
  log_writer &flush() { return entry(0, 0, crash_lab::flush_flag, ""); }
  log_writer &discard(uint64_t first, uint64_t sectors) {
    return entry(first, sectors, crash_lab::discard_flag, "");
  }

  /// The log's bytes; the superblock counts count entries (all by default).
  std::string bytes(uint64_t count = UINT64_MAX) const {
    std::string super =
        little_endian(crash_lab::log_magic, 8) + little_endian(crash_lab::log_version, 8) +
        little_endian(count == UINT64_MAX ? count_ : count, 8) + little_endian(sector, 4);
    return super + std::string(sector - super.size(), '\0') + entries_;
  }

 private:
  std::string entries_;
  uint64_t count_ = 0;
};

class CrashLab : public testing::Test {
 protected:
  std::string save(const std::string &name, const std::string &bytes) const {
    std::string path = scratch_.path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  crash_lab::write_log read(const log_writer &log, uint64_t fs_sectors = UINT64_MAX) const {
    return crash_lab::read_log(save("log", log.bytes()), fs_sectors);
  }
  std::vector<std::string> lines(const std::vector<crash_state> &states) const {
    std::vector<std::string> text;
    for (const crash_state &state : states) text.push_back(crash_lab::format_state(state));
    return text;
  }

  test_support::rule_store scratch_;
};

TEST_F(CrashLab, ListsEveryKindOfEntryAndReadsOnlyTheEntriesTheSuperblockCounts) {
  log_writer log;
  log.write(8, 2, 'a')
      .write(9, 1, 'b', crash_lab::fua_flag)
      .discard(10, 4)
      .flush()
      .marker(100, "before-run\n")
      .write(20, 1, 'c');
  // The last entry is left over from a longer earlier run.
  crash_lab::write_log read = crash_lab::read_log(save("log", log.bytes(5)), 64);
  std::vector<std::string> listed;
  for (size_t i = 0; i < read.entries.size(); ++i) listed.push_back(crash_lab::describe(read, i));
  EXPECT_EQ(listed, (std::vector<std::string>{"0 write 8 2", "1 fua 9 1", "2 discard 10 4",
                                              "3 flush 0 0", "4 write 100 1 mark before-run"}));
  EXPECT_EQ(read.entries[0].data_offset, 2 * sector);
  EXPECT_EQ(read.entries[1].data_offset, 5 * sector);
}

TEST_F(CrashLab, RefusesWhatIsNoLogOrIsCutShort) {
  log_writer log;
  log.write(8, 2, 'a').flush().write(70, 1, 'm');
  const std::string good = log.bytes();
  struct refusal {
    const char *what;
    std::string bytes;
    uint64_t fs_sectors;
    const char *message;
  };
  std::string wrong_magic = good, wrong_version = good, unknown_flags = good;
  wrong_magic[0] ^= 1;
  wrong_version[8] = 2;
  unknown_flags[sector + 16] = 0x40;
  const refusal refusals[] = {
      {"an empty file", "", 64, "not a write log"},
      {"a superblock never written", std::string(4 * sector, '\0'), 64, "not a write log"},
      {"another magic", wrong_magic, 64, "not a write log"},
      {"another version", wrong_version, 64, "unknown log version 2"},
      {"unknown flags", unknown_flags, 64, "entry 0 has unknown flags 64"},
      {"the data of the last entry cut short", good.substr(0, good.size() - 1), 64,
       "entry 2's data is cut short"},
      {"the header of the last entry cut short", good.substr(0, 5 * sector), 64,
       "entry 2 is cut short"},
      {"an entry more than the log holds", log.bytes(4), 64, "entry 3 is cut short"},
      {"a write across the end of the file system", good, 9,
       "entry 0 writes across the end of the file system"},
  };
  for (const refusal &bad : refusals) {
    SCOPED_TRACE(bad.what);
    try {
      crash_lab::read_log(save("bad", bad.bytes), bad.fs_sectors);
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error &error) {
      EXPECT_NE(std::string(error.what()).find(bad.message), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(crash_lab::read_log(save("good", good), 64).entries.size(), 3u);
}

TEST_F(CrashLab, StatesAreTheFlushesThePrefixesEverySubsetOfASmallIntervalAndTheEnd) {
  log_writer log;
  log.flush()              // 0: after no write
      .write(1, 1, 'a')    // 1
      .write(2, 1, 'b')    // 2
      .flush()             // 3
      .flush()             // 4: after no write
      .write(3, 1, 'c')    // 5
      .write(4, 1, 'd')    // 6
      .write(5, 1, 'e')    // 7
      .marker(64, "mark")  // 8
      .flush()             // 9
      .write(6, 1, 'f');   // 10
  crash_lab::write_log read = this->read(log, 64);
  crash_lab::state_options options;
  EXPECT_EQ(
      lines(crash_lab::crash_states(read, options)),
      (std::vector<std::string>{"w1 2", "s1-0 1 2", "f3 4", "w5 6", "w6 7", "s5-0 5 6", "s5-1 5 7",
                                "s5-2 5 5 7", "s5-3 5 6 7", "f9 10", "final 11"}));
  options.only_flushes = true;
  EXPECT_EQ(lines(crash_lab::crash_states(read, options)),
            (std::vector<std::string>{"f3 4", "f9 10", "final 11"}));
}

TEST_F(CrashLab, RandomSubsetsStayInTheirIntervalKeepFuaWritesAndRepeatWithTheSeed) {
  log_writer log;
  log.flush();                        // 0
  for (uint64_t i = 1; i <= 12; ++i)  // 1 to 12
    if (i == 6)
      log.marker(100, "half way");
    else
      log.write(i, 1, 'a', i == 9 ? crash_lab::fua_flag : 0);
  log.flush().write(20, 1, 'x').write(21, 1, 'y').write(22, 1, 'z');  // 13 to 16
  crash_lab::write_log read = this->read(log, 64);
  crash_lab::state_options options;
  options.subsets = 5;
  std::vector<crash_state> states = crash_lab::crash_states(read, options);

  std::set<std::vector<size_t>> seen;
  size_t first_interval = 0;
  for (const crash_state &state : states) {
    if (state.name[0] != 's') continue;
    SCOPED_TRACE(crash_lab::format_state(state));
    const size_t end = state.prefix == 1 ? 13 : 17;
    ASSERT_TRUE(state.prefix == 1 || state.prefix == 14);
    first_interval += state.prefix == 1;
    ASSERT_FALSE(state.extras.empty());
    EXPECT_TRUE(seen.insert(state.extras).second) << "drawn twice";
    for (size_t i = 0; i < state.extras.size(); ++i) {
      EXPECT_GE(state.extras[i], state.prefix);
      EXPECT_LT(state.extras[i], end);
      EXPECT_NE(state.extras[i], 6u) << "a marker";
      if (i > 0) {
        EXPECT_LT(state.extras[i - 1], state.extras[i]);
      }
    }
    if (state.prefix == 1) {
      EXPECT_EQ(std::count(state.extras.begin(), state.extras.end(), 9), 1) << "FUA write left out";
    }
    // Not a prefix of the interval's writes, which the w states cover.
    std::vector<size_t> writes;
    for (size_t i = state.prefix; writes.size() < state.extras.size(); ++i)
      if (i != 6) writes.push_back(i);
    EXPECT_NE(state.extras, writes);
  }
  EXPECT_EQ(first_interval, 5u);
  EXPECT_EQ(lines(crash_lab::crash_states(read, options)), lines(states));
  options.seed = 2;
  EXPECT_NE(lines(crash_lab::crash_states(read, options)), lines(states));

  options.sample = 3;
  std::vector<crash_state> sampled = crash_lab::crash_states(read, options);
  options.sample = -1;
  std::vector<std::string> all = lines(crash_lab::crash_states(read, options));
  size_t others = 0;
  for (const crash_state &state : sampled) {
    EXPECT_NE(std::find(all.begin(), all.end(), crash_lab::format_state(state)), all.end());
    others += state.name[0] == 'w' || state.name[0] == 's';
  }
  EXPECT_EQ(others, 3u);
  EXPECT_EQ(sampled.size(), 3u + 2u) << "f13 and final are always kept";
}

TEST_F(CrashLab, BuildsAStateFromTheBaseImageThePrefixAndTheExtrasKeepingHoles) {
  constexpr size_t image_size = 4 << 20;
  std::string base(image_size, '\0');
  std::fill_n(base.begin(), 8 * sector, 'b');
  std::string base_path = save("base.img", "");
  {
    std::ofstream out(base_path, std::ios::binary);
    out.write(base.data(), 8 * sector);
  }
  ASSERT_EQ(truncate(base_path.c_str(), image_size), 0);

  log_writer log;
  log.write(1, 1, 'x')            // 0
      .write(2, 2, 'y')           // 1
      .flush()                    // 2
      .write(1, 1, 'z')           // 3
      .discard(0, 1)              // 4
      .marker(6000, "after-run")  // 5
      .write(3000, 1, 'q');       // 6
  std::string log_path = save("log", log.bytes());
  crash_lab::write_log read = crash_lab::read_log(log_path, 4096);
  crash_lab::image_builder builder(base_path, log_path, read);

  auto with = [](std::string image, const std::vector<std::pair<size_t, char>> &sectors) {
    for (const auto &[at, fill] : sectors) std::fill_n(image.begin() + at * sector, sector, fill);
    return image;
  };
  struct build_case {
    crash_state state;
    std::string expected;
  };
  const build_case cases[] = {
      {{"f2", 3, {}}, with(base, {{1, 'x'}, {2, 'y'}, {3, 'y'}})},
      {{"s3-0", 3, {6}}, with(base, {{1, 'x'}, {2, 'y'}, {3, 'y'}, {3000, 'q'}})},
      {{"s3-1", 3, {3, 4}}, with(base, {{0, '\0'}, {1, 'z'}, {2, 'y'}, {3, 'y'}})},
      {{"final", 7, {}}, with(base, {{0, '\0'}, {1, 'z'}, {2, 'y'}, {3, 'y'}, {3000, 'q'}})},
  };
  for (const build_case &built : cases) {
    SCOPED_TRACE(built.state.name);
    std::string out = scratch_.path(built.state.name + ".img");
    builder.build(built.state, out);
    ASSERT_EQ(scratch_.read(built.state.name + ".img") == built.expected, true);
    struct stat status;
    ASSERT_EQ(stat(out.c_str(), &status), 0);
    EXPECT_LT(status.st_blocks * 512, 1 << 20) << "the holes of the base were filled";
  }

  for (const crash_state &bad :
       {crash_state{"after-a-flush", 0, {3}}, crash_state{"past-the-end", 8, {}},
        crash_state{"out-of-order", 3, {6, 4}}}) {
    SCOPED_TRACE(bad.name);
    EXPECT_THROW(builder.build(bad, scratch_.path("bad.img")), std::runtime_error);
  }
}

/// The mixed store before a run and after a clean one, and changes to them.
class CrashLabCheck : public testing::Test {
 protected:
  void SetUp() override {
    test_support::rule_store store;
    fault::write_mixed_store(store);
    before_ = store.snapshot();
    clean_ = fault::apply_changes(before_, fault::mixed_store_changes());
  }
  static store_snapshot changed(store_snapshot files, const fault::store_changes &changes) {
    return fault::apply_changes(std::move(files), changes);
  }
  /// A temporary file of the user rule directory, named as the program names them.
  static std::string temporary_file() {
    for (const char *name : {"5_property_0.xml.a1B2c3", ".rule-migration-a1B2c3"}) {
      std::string relative = std::string(test_support::user_rules) + "/" + name;
      if (fault::is_temporary_file(relative)) return relative;
    }
    return "";
  }

  store_snapshot before_, clean_;
};

TEST_F(CrashLabCheck, FindsBrokenRulesTornFilesDifferencesAndTemporaryFiles) {
  const std::string temporary = temporary_file();
  ASSERT_NE(temporary, "");
  const std::string doc = std::string(test_support::user_rules) + "/5_property_0.xml";
  const std::string moved = std::string(test_support::user_rules) + "/8_property_0.xml";
  struct check_case {
    const char *what;
    store_snapshot state, after;
    std::vector<std::string> problems;  // one line each, in order
  };
  const check_case cases[] = {
      {"the store as it was", before_, clean_, {}},
      {"the store migrated", clean_, clean_, {}},
      {"a temporary file in the state",
       changed(before_, {{temporary, fault::file("<prop")}}),
       clean_,
       {}},
      {"a torn document",
       changed(before_, {{doc, fault::file("<prop")}}),
       clean_,
       {doc + " is neither as it was nor as it ends"}},
      {"a moved rule without its document",
       changed(clean_, {{moved, std::nullopt}}),
       clean_,
       {std::string(test_support::user_rules) + "/8.conf lists 0 but there is no " +
        "8_property_0.xml"}},
      {"a run that leaves a document unmigrated",
       before_,
       changed(clean_, {{doc, fault::file("<x/>")}}),
       {"changed " + doc + ": expected 0644 \"" + test_support::disruption_document("d5", 1) +
        "\", found 0644 \"<x/>\""}},
      {"a temporary file left by the run",
       before_,
       changed(clean_, {{temporary, fault::file("")}}),
       {"temporary file " + temporary + " left behind"}},
  };
  for (const check_case &check : cases) {
    SCOPED_TRACE(check.what);
    int temporary_files = -1;
    std::string expected;
    for (const std::string &line : check.problems) expected += line + "\n";
    EXPECT_EQ(
        crash_lab::check_state(before_, clean_, check.state, check.after, false, &temporary_files),
        expected);
  }
  int temporary_files = -1;
  EXPECT_EQ(crash_lab::check_state(before_, clean_, before_,
                                   changed(clean_, {{temporary, fault::file("")}}), true,
                                   &temporary_files),
            "");
  EXPECT_EQ(temporary_files, 1);
}

/// The shell words that run the tool: the emulator's, if any, then its path.
std::string tool() {
  std::string words;
  g_auto(GStrv) launcher = g_strsplit(CRASH_LAB_LAUNCHER, ";", 0);
  for (char **word = launcher; *word != nullptr; ++word)
    if (**word != '\0') words += std::string("'") + *word + "' ";
  return words + "'" CRASH_LAB_TOOL "'";
}

/// Runs the tool through the shell; returns its exit status, its output in out.
int run_tool(const std::string &arguments, std::string *out) {
  std::string command = tool() + " " + arguments;
  const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  g_autofree char *standard_output = nullptr;
  g_autofree char *standard_error = nullptr;
  int status = -1;
  g_autoptr(GError) error = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                    &standard_output, &standard_error, &status, &error))
    throw std::runtime_error(error->message);
  *out = std::string(standard_output) + standard_error;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CrashLabCheck, TheToolWritesTheSmallStoreAndExitsOneOnAProblem) {
  test_support::rule_store scratch;
  std::string out;
  ASSERT_EQ(run_tool("store small '" + scratch.path("before") + "'", &out), 0) << out;
  EXPECT_EQ(test_support::snapshot_of(scratch.path("before")), before_);
  EXPECT_EQ(test_support::snapshot_of(scratch.path("before") + "/"), before_);
  const std::string doc = std::string(test_support::user_rules) + "/5_property_0.xml";
  crash_lab::write_snapshot(scratch.path("clean"), clean_);
  // The migrated and the torn store as a guest finds them, on a file system
  // that keeps its own directory beside the store.
  crash_lab::write_snapshot(scratch.path("migrated"), clean_);
  crash_lab::write_snapshot(scratch.path("torn"), changed(before_, {{doc, fault::file("<prop")}}));
  for (const char *store : {"migrated", "torn"})
    ASSERT_EQ(mkdir(scratch.path(std::string(store) + "/lost+found").c_str(), 0700), 0);

  auto check = [&](const char *state) {
    std::string words = "check";
    for (const char *store : {"before", "clean", state, "migrated"})
      words += " '" + scratch.path(store) + "'";
    return run_tool(words, &out);
  };
  EXPECT_EQ(check("migrated"), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(check("torn"), 1);
  EXPECT_EQ(out, doc + " is neither as it was nor as it ends\n");
}

TEST_F(CrashLab, TheToolBuildsTheStatesItLists) {
  log_writer log;
  log.write(1, 1, 'x').flush().write(2, 1, 'y').write(3, 1, 'z');
  std::string log_path = save("log", log.bytes());
  std::string base_path = save("base.img", std::string(16 * sector, 'b'));
  ASSERT_EQ(mkdir(scratch_.path("out").c_str(), 0755), 0);
  std::string out;
  ASSERT_EQ(
      run_tool("states '" + log_path + "' --fs-sectors 16 | " + tool() + " build '" + base_path +
                   "' '" + log_path + "' '" + scratch_.path("out") + "' --fs-sectors 16",
               &out),
      0)
      << out;
  EXPECT_EQ(out.rfind("built 4 states in ", 0), 0u) << out;
  // f1, w2, s2-0 (z without y) and final.
  EXPECT_EQ(scratch_.read("out/s2-0.img").substr(2 * sector, 2 * sector),
            std::string(sector, 'b') + std::string(sector, 'z'));
  EXPECT_EQ(scratch_.read("out/w2.img").substr(2 * sector, 2 * sector),
            std::string(sector, 'y') + std::string(sector, 'b'));
  EXPECT_EQ(run_tool("states '" + log_path + "'", &out), 2) << "--fs-sectors is required";
}

}  // namespace
