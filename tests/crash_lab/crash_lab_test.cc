/*
 * Exercises crash_lab from raw write logs up to the finished tool. The first tests assemble
 * synthetic logs in memory, save them in a scratch store, parse them with read_log, and follow the
 * entries through crash_states into image_builder. Others hand check_state snapshots of a rule
 * store before a run, after a clean run, as a crash left it and after the next run, and pin down
 * how problems are tallied, judged and printed. The last group runs the built tool through the
 * shell and compares exit status and output. Indices, offsets and sums in the expectations follow
 * from the order in which each log is assembled, so inserting an entry shifts what comes after it.
 */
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

// The unit in which the logs here count positions and lengths. The superblock and each entry
// header are padded to one such sector as well.
constexpr size_t sector = 512;

// Takes the low byte first: 0x0102 in four bytes becomes 02 01 00 00. The size must not exceed 8,
// because a shift by 64 bits or more is undefined.
std::string little_endian(uint64_t value, size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  return bytes;
}

/// A write log as QEMU records one, built entry by entry.
class log_writer {
 public:
  // Appends four 8-byte fields, the last one 0, padded to a full sector, and then the data as
  // given. The length of data is not compared with sectors, so a caller that wants a well-formed
  // write has to pass exactly sectors * 512 bytes.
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
  // A marker is an ordinary one-sector write whose data starts with the text and is filled up with
  // zeros. What sets it apart is its place: the tests put it at or past the sector count they give
  // read_log as the file system's size. The text must fit in 512 bytes, since the unsigned
  // subtraction would wrap otherwise.
  log_writer &marker(uint64_t first, const std::string &text) {
    return entry(first, 1, 0, text + std::string(sector - text.size(), '\0'));
  }
  log_writer &flush() { return entry(0, 0, crash_lab::flush_flag, ""); }
  // Names a range but carries no data, so the next entry's header follows directly after this
  // one's.
  log_writer &discard(uint64_t first, uint64_t sectors) {
    return entry(first, sectors, crash_lab::discard_flag, "");
  }

  /// The log's bytes; the superblock counts count entries (all by default).
  std::string bytes(uint64_t count = UINT64_MAX) const {
    // The fields take 8 + 8 + 8 + 4 = 28 bytes and are padded to 512, which puts the header of
    // entry 0 at offset 512 and its data at 1024. A count other than the true one lets a test
    // describe a log that is longer or shorter than its superblock says.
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
  // The stream is a temporary that is closed at the end of its statement, so the file is complete
  // before the path is returned. Saving under a name already used replaces the content.
  std::string save(const std::string &name, const std::string &bytes) const {
    std::string path = scratch_.path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  // Saves under the fixed name log, so a second call in the same test overwrites the file of the
  // first.
  crash_lab::write_log read(const log_writer &log, uint64_t fs_sectors = UINT64_MAX) const {
    return crash_lab::read_log(save("log", log.bytes()), fs_sectors);
  }
  // Turns states into text that is easy to compare: the name, the number of leading entries
  // applied in full, then the indices of the extra entries. For example, s1-0 1 2 means entry 0
  // plus entry 2, without entry 1.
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
  // The marker at sector 100 lies past the 64 sectors of the file system, so its text is listed
  // too, without the trailing newline.
  EXPECT_EQ(listed, (std::vector<std::string>{"0 write 8 2", "1 fua 9 1", "2 discard 10 4",
                                              "3 flush 0 0", "4 write 100 1 mark before-run"}));
  // Sector 0 is the superblock and sector 1 the first header, so entry 0's data starts at sector
  // 2. It takes two sectors, entry 1's header is sector 4, and its data starts at sector 5.
  EXPECT_EQ(read.entries[0].data_offset, 2 * sector);
  EXPECT_EQ(read.entries[1].data_offset, 5 * sector);
}

TEST_F(CrashLab, RefusesWhatIsNoLogOrIsCutShort) {
  log_writer log;
  log.write(8, 2, 'a').flush().write(70, 1, 'm');
  // Seven sectors in all: the superblock, header and two data sectors of entry 0, the flush's
  // header at sector 4, then header and data of entry 2 at sectors 5 and 6. Cutting at 5 * sector
  // therefore removes entry 2 from its header on, and cutting one byte leaves its header whole.
  const std::string good = log.bytes();
  struct refusal {
    const char *what;
    std::string bytes;
    uint64_t fs_sectors;
    const char *message;
  };
  std::string wrong_magic = good, wrong_version = good, unknown_flags = good;
  // These offsets follow the layout log_writer produces: the magic starts at byte 0 and the
  // version at byte 8 of the superblock, and the flags are the third 8-byte field of a header, 16
  // bytes into it. 0x40 is the 64 that the message names.
  wrong_magic[0] ^= 1;
  wrong_version[8] = 2;
  unknown_flags[sector + 16] = 0x40;
  // In the last row the file system has 9 sectors, and entry 0 covers sectors 8 and 9, half inside
  // and half outside. The same write is accepted with 64 sectors, and so is entry 2 at sector 70,
  // which lies wholly outside.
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
      // Reached when read_log did not throw; without this line a log that is wrongly accepted
      // would pass unnoticed.
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error &error) {
      EXPECT_NE(std::string(error.what()).find(bad.message), std::string::npos) << error.what();
    }
  }
  // The unchanged log is read without complaint, which shows that each refusal above comes from
  // its own change and not from the log they share.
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
  // A state's number is the last entry it applies, and its prefix is one more. The interval of
  // entries 5 to 7 has eight subsets: none is the state before it, {5} is w5, {5, 6} is w6, all
  // three are f9, and the other four become s5-0 to s5-3. Flushes 0 and 4 follow no write and add
  // no state, marker 8 appears among no extras, and write 10 has no w state because it would equal
  // final.
  EXPECT_EQ(
      lines(crash_lab::crash_states(read, options)),
      (std::vector<std::string>{"w1 2", "s1-0 1 2", "f3 4", "w5 6", "w6 7", "s5-0 5 6", "s5-1 5 7",
                                "s5-2 5 5 7", "s5-3 5 6 7", "f9 10", "final 11"}));
  // Leaves the flushes that follow a write, and the end of the log.
  options.only_flushes = true;
  EXPECT_EQ(lines(crash_lab::crash_states(read, options)),
            (std::vector<std::string>{"f3 4", "f9 10", "final 11"}));
}

TEST_F(CrashLab, RandomSubsetsStayInTheirIntervalKeepFuaWritesAndRepeatWithTheSeed) {
  log_writer log;
  log.flush();                        // 0
  // Entry 0 is the flush, so i is also the entry's index. Eleven writes and a marker share this
  // interval; their 2048 subsets are far more than the five asked for below, so subsets have to be
  // drawn here.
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

  // One set serves both intervals: the extras of the first lie in 1 to 12 and those of the second
  // in 14 to 16, so equal lists can come only from the same interval.
  std::set<std::vector<size_t>> seen;
  size_t first_interval = 0;
  for (const crash_state &state : states) {
    if (state.name[0] != 's') continue;
    SCOPED_TRACE(crash_lab::format_state(state));
    // The end is exclusive. The first interval stops at flush 13, the second at the end of the
    // log, which has 17 entries.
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
        // Strictly ascending order also rules out an entry listed twice.
        EXPECT_LT(state.extras[i - 1], state.extras[i]);
      }
    }
    if (state.prefix == 1) {
      // Entry 9 carries the FUA flag, so a subset drawn from the first interval has to include it
      // whatever else it leaves out.
      EXPECT_EQ(std::count(state.extras.begin(), state.extras.end(), 9), 1) << "FUA write left out";
    }
    // Not a prefix of the interval's writes, which the w states cover.
    std::vector<size_t> writes;
    // Rebuilds the first extras.size() writes of the interval, passing over marker 6. With six
    // extras from prefix 1 that is 1 2 3 4 5 7; a drawn subset equal to it would only repeat a
    // state that a w name already stands for.
    for (size_t i = state.prefix; writes.size() < state.extras.size(); ++i)
      if (i != 6) writes.push_back(i);
    EXPECT_NE(state.extras, writes);
  }
  EXPECT_EQ(first_interval, 5u);
  // The same log and options must give the same states in the same order, or a state named in a
  // report could not be built again.
  EXPECT_EQ(lines(crash_lab::crash_states(read, options)), lines(states));
  options.seed = 2;
  EXPECT_NE(lines(crash_lab::crash_states(read, options)), lines(states));

  // The sampled and the full list are both made with seed 2. With different seeds the subsets
  // drawn would differ, and a sampled s state might be missing from the full list.
  options.sample = 3;
  std::vector<crash_state> sampled = crash_lab::crash_states(read, options);
  options.sample = -1;
  std::vector<std::string> all = lines(crash_lab::crash_states(read, options));
  size_t others = 0;
  for (const crash_state &state : sampled) {
    EXPECT_NE(std::find(all.begin(), all.end(), crash_lab::format_state(state)), all.end());
    // Only w and s states count against the sample of three, which is why the total is 3 plus the
    // two states f13 and final.
    others += state.name[0] == 'w' || state.name[0] == 's';
  }
  EXPECT_EQ(others, 3u);
  EXPECT_EQ(sampled.size(), 3u + 2u) << "f13 and final are always kept";
}

TEST_F(CrashLab, KeepsTheStatesPastTheStartMarkerAndMeasuresTheRunBetweenTheMarkers) {
  log_writer log;
  log.write(1, 1, 'a')      // 0: the mount's own writing
      .flush()              // 1
      .marker(64, "start")  // 2
      .flush()              // 3: the start marker's own flush
      .write(2, 3, 'b')     // 4
      .write(3, 1, 'c')     // 5
      .flush()              // 6
      .write(4, 2, 'd')     // 7
      .flush()              // 8
      .marker(65, "end")    // 9
      .write(5, 8, 'e')     // 10: after the run
      .flush();             // 11
  crash_lab::write_log read = this->read(log, 64);
  std::vector<crash_state> states = crash_lab::crash_states(read, {});
  // The prefix 2 covers entries 0 and 1, which stops just short of the start marker at entry 2. It
  // is the one state here that the filter has to drop.
  ASSERT_EQ(lines(states).front(), "f1 2") << "the mount's own state";
  std::vector<std::string> kept = lines(crash_lab::states_after_marker(read, states, "start"));
  std::vector<std::string> expected = lines(states);
  expected.erase(expected.begin());
  // The next check hands in states made by hand: s0-0 has prefix 0 but is kept because its extra,
  // entry 4, lies past the marker, while w0 reaches nothing past it and is dropped.
  EXPECT_EQ(kept, expected);
  // A subset that adds a write after the marker to a state before it.
  EXPECT_EQ(lines(crash_lab::states_after_marker(read, {{"s0-0", 0, {4}}, {"w0", 1, {}}}, "start")),
            (std::vector<std::string>{"s0-0 0 4"}));
  // A marker name that the log does not contain is an error, not an empty result.
  EXPECT_THROW(crash_lab::states_after_marker(read, states, "begin"), std::runtime_error);

  // Flushes 3, 6 and 8 lie between the markers, but 3 belongs to the start marker, which leaves 2.
  // The writes there are 3 + 1 + 2 = 6 sectors, or 3072 bytes, hence 3 KiB; the eight sectors
  // after the end marker are left out.
  crash_lab::marked_run run = crash_lab::measure_marked_run(read);
  EXPECT_EQ(run.flushes, 2u);
  EXPECT_EQ(run.kib_written, 3u);
  // A run with no end marker has no bounds to measure, so it throws instead of counting up to the
  // end of the log.
  log_writer unfinished;
  unfinished.marker(64, "start").write(1, 1, 'a');
  EXPECT_THROW(crash_lab::measure_marked_run(this->read(unfinished, 64)), std::runtime_error);
}

TEST_F(CrashLab, CountsTheSyncCallsOfTheInjectorsLog) {
  const std::string operations =
      save("ops",
           "- read /etc/actionengine/user/1/rules/5.conf\n"
           "1 open /etc/actionengine/user/1/rules/.rule-migration-a1B2c3\n"
           "2 write /etc/actionengine/user/1/rules/.rule-migration-a1B2c3\n"
           "3 writeback /etc/actionengine/user/1/rules/x wait\n"
           "4 sync /etc/actionengine/user/1/rules/x\n"
           "5 flush /etc/actionengine/user/1/rules\n"
           "6 rename /etc/a /etc/b\n"
           "7 dirsync /etc/actionengine/user/1/rules\n"
           "8 sync /etc/actionengine/user/1/rules/y FAILED\n");
  // Only part of the nine operations count. The logs of the measure test further down show that
  // sync, dirsync and flush lines do.
  EXPECT_EQ(crash_lab::sync_calls(operations), 4u);
  // Nothing was saved under this name; a log that cannot be read must not pass for a run with no
  // sync calls.
  EXPECT_THROW(crash_lab::sync_calls(scratch_.path("none")), std::runtime_error);
}

TEST_F(CrashLab, BuildsAStateFromTheBaseImageThePrefixAndTheExtrasKeepingHoles) {
  // 4 MiB, or 8192 sectors, twice the 4096 given to read_log as the file system's size. The marker
  // at sector 6000 is therefore outside the file system but inside the image, where a marker
  // applied by mistake would show.
  constexpr size_t image_size = 4 << 20;
  std::string base(image_size, '\0');
  std::fill_n(base.begin(), 8 * sector, 'b');
  std::string base_path = save("base.img", "");
  {
    // Writes just the first eight sectors. The block closes the stream, so they are in the file
    // before truncate extends it with a hole.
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

  // Takes the image by value, so base stays as it is for the other rows, and fills the listed
  // sectors in the copy.
  auto with = [](std::string image, const std::vector<std::pair<size_t, char>> &sectors) {
    for (const auto &[at, fill] : sectors) std::fill_n(image.begin() + at * sector, sector, fill);
    return image;
  };
  struct build_case {
    crash_state state;
    std::string expected;
  };
  // Prefix 3 replays entries 0 to 2, giving x in sector 1 and y in 2 and 3. Adding entries 3 and 4
  // puts z over x and turns discarded sector 0 into zeros. The final state replays all seven
  // entries, and its expected image has zeros at sector 6000 because the marker is not file system
  // content.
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
    // Comparing the result of == keeps a failure from printing two 4 MiB strings.
    ASSERT_EQ(scratch_.read(built.state.name + ".img") == built.expected, true);
    struct stat status;
    ASSERT_EQ(stat(out.c_str(), &status), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size. A filled image
    // would take 4 MiB, well over the 1 MiB allowed here.
    EXPECT_LT(status.st_blocks * 512, 1 << 20) << "the holes of the base were filled";
  }

  // Each state breaks one rule of build. The first adds entry 3 from beyond flush 2 while leaving
  // out the writes that flush made durable, the second wants 8 of 7 entries, and the third lists
  // its extras in descending order.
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
  // The store on disk is local to this function; the tests work on the snapshots taken from it.
  // The clean result is computed by applying the expected changes, without running the program.
  void SetUp() override {
    test_support::rule_store store;
    fault::write_mixed_store(store);
    before_ = store.snapshot();
    clean_ = fault::apply_changes(before_, fault::mixed_store_changes());
  }
  // Works on its own copy, so before_ and clean_ can be reused for each variant. A change to
  // nullopt removes the path, and one to a file adds or replaces it.
  static store_snapshot changed(store_snapshot files, const fault::store_changes &changes) {
    return fault::apply_changes(std::move(files), changes);
  }
  /// A temporary file of the user rule directory, named as the program names them.
  static std::string temporary_file() {
    // Returns the first candidate that is_temporary_file recognises, so the tests follow its idea
    // of a temporary name. An empty result means it recognised neither.
    for (const char *name : {"5_property_0.xml.a1B2c3", ".rule-migration-a1B2c3"}) {
      std::string relative = std::string(test_support::user_rules) + "/" + name;
      if (fault::is_temporary_file(relative)) return relative;
    }
    return "";
  }

  store_snapshot before_, clean_;
};

TEST_F(CrashLabCheck, FindsBrokenRulesTornFilesDifferencesAndTemporaryFilesEachByKind) {
  using crash_lab::problem;
  using crash_lab::problem_kind;
  const std::string temporary = temporary_file();
  ASSERT_NE(temporary, "");
  const std::string doc = std::string(test_support::user_rules) + "/5_property_0.xml";
  const std::string moved = std::string(test_support::user_rules) + "/8_property_0.xml";
  const std::string next_run = "the next run does not end as the clean run: ";
  struct check_case {
    const char *what;
    // The state is the store as found after the crash, and after is the store once the program has
    // run on it again.
    store_snapshot state, after;
    std::vector<problem> problems;  // in order
  };
  // A document in the state may have its old or its final content; anything else is torn. A
  // temporary file is accepted in the state but is a problem once the next run has ended, and a
  // rule whose listed document is gone is reported as broken alone, not also as a difference. The
  // order of the problems is part of what is compared.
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
       {{problem_kind::torn, "torn file: " + doc + " is neither as it was nor as it ends"}}},
      {"a moved rule without its document",
       changed(clean_, {{moved, std::nullopt}}),
       clean_,
       {{problem_kind::broken, "rule broken: " + std::string(test_support::user_rules) +
                                   "/8.conf lists 0 but there is no 8_property_0.xml"}}},
      // A document's text takes several lines; it is one problem.
      {"a run that leaves a document unmigrated and another one behind",
       before_,
       changed(clean_, {{doc, fault::file("<x/>")}, {moved + ".old", fault::file("a\nb")}}),
       {{problem_kind::differs, next_run + "changed " + doc + ": expected 0644 \"" +
                                    test_support::disruption_document("d5", 1) +
                                    "\", found 0644 \"<x/>\""},
        {problem_kind::differs, next_run + "extra " + moved + ".old: 0644 \"a\nb\""}}},
      {"a temporary file left by the run",
       before_,
       changed(clean_, {{temporary, fault::file("")}}),
       {{problem_kind::temporary, "temporary file " + temporary + " left behind"}}},
  };
  for (const check_case &check : cases) {
    SCOPED_TRACE(check.what);
    EXPECT_EQ(crash_lab::check_state(before_, clean_, check.state, check.after), check.problems);
  }
}

TEST(CrashLabProblem, IsOneLineOfAStableWordAndPrintableText) {
  using crash_lab::problem_kind;
  // Each kind has to survive being written and read back. The tab inside the text checks that
  // parsing splits at the first tab and leaves later ones alone.
  for (problem_kind kind :
       {problem_kind::broken, problem_kind::torn, problem_kind::differs, problem_kind::temporary,
        problem_kind::mount, problem_kind::run, problem_kind::unchecked}) {
    const crash_lab::problem found{kind, "a\tb"};
    EXPECT_EQ(crash_lab::parse_problem(crash_lab::format_problem(found)), found);
  }
  // The newline, the control byte and both bytes of the UTF-8 character become one question mark
  // each, four in all, so a problem stays on one line.
  EXPECT_EQ(crash_lab::format_problem({problem_kind::differs, "\"<a>\n\x01\xc3\xa9\""}),
            "differs\t\"<a>????\"");
  // Refused because no kind is separated off by a tab; the next one is refused because the words
  // are case-sensitive.
  EXPECT_THROW(crash_lab::parse_problem("rule broken: x.conf"), std::runtime_error);
  EXPECT_THROW(crash_lab::parse_problem("Broken\tx.conf"), std::runtime_error);
}

TEST(CrashLabCase, TakesItsTableCellsFromItsName) {
  struct named {
    const char *name, *fs, *lower, *kernel, *arch, *store, *noop;
  };
  // A plus in the first part separates the upper file system from the lower one, but a plus in the
  // noop part belongs to the value. A hyphen in the file system's name is kept, and an absent
  // lower layer or noop part reads as a dash.
  for (const named &c :
       {named{"ext4/6.1/amd64/small", "ext4", "-", "6.1", "amd64", "small", "-"},
        named{"f2fs+squashfs/5.10/arm64/large", "f2fs", "squashfs", "5.10", "arm64", "large", "-"},
        named{"f2fs-noinline/6.12/amd64/small/noop-writeback+flush", "f2fs-noinline", "-", "6.12",
              "amd64", "small", "writeback+flush"}}) {
    SCOPED_TRACE(c.name);
    const crash_lab::lab_case lab = crash_lab::parse_case(c.name, "whole");
    EXPECT_EQ(
        std::vector<std::string>({lab.fs, lab.lower, lab.kernel, lab.arch, lab.store, lab.noop}),
        std::vector<std::string>({c.fs, c.lower, c.kernel, c.arch, c.store, c.noop}));
    EXPECT_FALSE(lab.expects_broken);
  }
  EXPECT_TRUE(crash_lab::parse_case("ext4/6.1/amd64/small", "broken").expects_broken);
  // In order: a part too few, a fifth part without the noop- prefix, an empty part, and a part too
  // many.
  for (const char *bad : {"ext4/6.1/amd64", "ext4/6.1/amd64/small/flush", "ext4//amd64/small",
                          "ext4/6.1/amd64/small/noop-flush/more"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(crash_lab::parse_case(bad, "whole"), std::runtime_error);
  }
  // The second argument is the expectation, and torn, though a kind of problem, is not one.
  EXPECT_THROW(crash_lab::parse_case("ext4/6.1/amd64/small", "torn"), std::runtime_error);
}

TEST(CrashLabVerdict, ACaseFailsOnAnyProblemOrOnNoBrokenRuleWhenItExpectsOne) {
  using crash_lab::problem_kind;
  // The first letter of the name decides the group: w3 and w6 are prefixes, the three s names are
  // subsets, and f5 and final count as flushes. That makes the 2 + 3 + 2 = 7 states checked for
  // each row below.
  const std::vector<std::string> checked = {"w3", "s3-0", "f5", "w6", "s6-0", "s6-1", "final"};
  auto on = [](const char *state, problem_kind kind) {
    return crash_lab::state_problem{state, {kind, "text"}};
  };
  struct verdict_case {
    const char *what;
    const char *expect;
    std::vector<crash_lab::state_problem> problems;
    bool allow_temporary;
    // The first two count states, the third counts files. Two problems on w3 make one state, while
    // two temporary files on f5 count as 2 even when they are allowed and f5 is no state with a
    // problem.
    size_t with_problems, with_broken, temporary_files;
    const char *verdict;
  };
  // A torn file counts as a broken rule: w3 and s6-1 give 2 in the row with broken and torn files.
  // In the last row, differs, run and unchecked make three states with problems but none with a
  // broken rule, so a case that expects the fault to show fails.
  const verdict_case cases[] = {
      {"whole and nothing found", "whole", {}, false, 0, 0, 0, "passed"},
      {"whole and a state that does not mount",
       "whole",
       {on("f5", problem_kind::mount)},
       false,
       1,
       0,
       0,
       "FAILED"},
      {"whole and a temporary file, allowed",
       "whole",
       {on("f5", problem_kind::temporary), on("f5", problem_kind::temporary)},
       true,
       0,
       0,
       2,
       "passed"},
      {"whole and a temporary file, not allowed",
       "whole",
       {on("f5", problem_kind::temporary)},
       false,
       1,
       0,
       1,
       "FAILED"},
      {"broken and torn files",
       "broken",
       {on("w3", problem_kind::torn), on("w3", problem_kind::differs),
        on("s6-1", problem_kind::broken)},
       false,
       2,
       2,
       0,
       "passed: the injected fault is seen"},
      {"broken and only other problems",
       "broken",
       {on("w3", problem_kind::differs), on("w6", problem_kind::run),
        on("final", problem_kind::unchecked)},
       false,
       3,
       0,
       0,
       "FAILED: no rule broken with writeback+flush a no-op: the lab does not see the fault"},
  };
  for (const verdict_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row uses the same case name, with only the expectation changing, which is why the
    // failing verdict speaks of writeback+flush.
    const crash_lab::lab_case lab =
        crash_lab::parse_case("ext4/6.1/amd64/small/noop-writeback+flush", c.expect);
    const crash_lab::case_result result =
        crash_lab::judge(lab, crash_lab::tally(checked, c.problems, c.allow_temporary));
    EXPECT_EQ(result.counts.states, 7u);
    EXPECT_EQ(result.counts.at_flushes, 2u) << "f5 and final";
    EXPECT_EQ(result.counts.prefixes, 2u);
    EXPECT_EQ(result.counts.subsets, 3u);
    EXPECT_EQ(result.counts.with_problems, c.with_problems);
    EXPECT_EQ(result.counts.with_broken_rules, c.with_broken);
    EXPECT_EQ(result.counts.temporary_files, c.temporary_files);
    EXPECT_EQ(result.verdict, c.verdict);
    // rfind from position 0 can match only at the start, so this asks whether the verdict begins
    // with passed.
    EXPECT_EQ(result.passed, std::string(c.verdict).rfind("passed", 0) == 0);
  }
}

TEST(CrashLabVerdict, TheReportShowsEachStateWithAProblemAndHowToCheckItAgain) {
  using crash_lab::problem_kind;
  const std::vector<std::string> checked = {"w1", "w2", "w3", "w4", "w5", "final"};
  std::vector<crash_lab::state_problem> problems;
  // Found out of order; reported in the order of the states.
  for (const char *state : {"w5", "w4", "w3", "w2"})
    problems.push_back({state, {problem_kind::torn, std::string("torn file: ") + state}});
  // One more problem than a state's line shows: three are printed and the fourth becomes the words
  // and 1 more.
  for (int i = 1; i <= 4; ++i)
    problems.push_back({"w1", {problem_kind::differs, "missing " + std::to_string(i)}});
  // Longer than a line may show: 157 characters and three dots, 160 together, are printed.
  problems.push_back({"final", {problem_kind::differs, std::string(200, 'x')}});
  problems.push_back({"final", {problem_kind::temporary, "temporary file t left behind"}});

  crash_lab::case_result result;
  const std::string rerun =
      "; rerun: bash tests/crash_lab/run.sh --case ext4/6.1/amd64/small --state ";
  // The state lines follow the order of checked, not that of problems. Of the six states with
  // problems, w2 to w5 are torn and make up the 4 with rules broken. The call also fills result,
  // which the table row below is made from.
  EXPECT_EQ(crash_lab::case_report(crash_lab::parse_case("ext4/6.1/amd64/small", "whole"), checked,
                                   problems, true, 42, "dir/problems", &result),
            "state ext4/6.1/amd64/small/w1: missing 1; missing 2; missing 3; and 1 more" + rerun +
                "w1\n"
                "state ext4/6.1/amd64/small/w2: torn file: w2" +
                rerun +
                "w2\n"
                "state ext4/6.1/amd64/small/w3: torn file: w3" +
                rerun +
                "w3\n"
                "state ext4/6.1/amd64/small/w4: torn file: w4" +
                rerun +
                "w4\n"
                "state ext4/6.1/amd64/small/w5: torn file: w5" +
                rerun +
                "w5\n"
                "state ext4/6.1/amd64/small/final: " +
                std::string(157, 'x') + "..." + rerun +
                "final\n"
                "case ext4/6.1/amd64/small: 6 states checked (1 at flushes, 5 write prefixes, 0"
                " subsets), 6 with problems, 4 with rules broken; 1 temporary files left in 1"
                " states; 42 s: FAILED\n");
  EXPECT_EQ(crash_lab::table_row(crash_lab::parse_case("ext4/6.1/amd64/small", "whole"), &result),
            "| ext4 | 6.1 | amd64 | small | - | 6 | 4 | 1 | FAILED |\n");

  // A case that is to break rules shows a few of the states it broke.
  const crash_lab::lab_case fault =
      crash_lab::parse_case("f2fs+erofs/6.1/amd64/small/noop-flush", "broken");
  const std::string report =
      crash_lab::case_report(fault, checked, problems, false, 7, "dir/problems", &result);
  // Three of the six states with problems are shown when the case expects broken rules; the other
  // three shrink to a single line that points to the problems file.
  EXPECT_NE(report.find("/w3: torn file: w3; rerun"), std::string::npos) << report;
  EXPECT_EQ(report.find("/w4:"), std::string::npos) << report;
  EXPECT_NE(report.find("case f2fs+erofs/6.1/amd64/small/noop-flush: 3 more states with problems"
                        " (dir/problems)\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(crash_lab::table_row(fault, &result),
            "| overlay: erofs under f2fs | 6.1 | amd64 | small | flush | 6 | 4 | 1 |"
            " passed: the injected fault is seen |\n");
  // A null result stands for a case that was not checked, so its counts appear as dashes and not
  // as zeros.
  EXPECT_EQ(
      crash_lab::table_row(fault, nullptr),
      "| overlay: erofs under f2fs | 6.1 | amd64 | small | flush | - | - | - | not checked |\n");
}

TEST(CrashLabMeasure, TheFlashCountsOfARunAndOfARenameProbe) {
  // The fields are separated by newlines here and by spaces further down, and both are accepted.
  // 67584 bytes are 66 KiB.
  const crash_lab::flash_run program =
      crash_lab::parse_flash_counts("writes=39\nbytes=67584\nheaders=4\nerases=4\ncommits=4\n");
  EXPECT_EQ(program.writes, 39u);
  EXPECT_EQ(program.kib_written, 66u);
  EXPECT_EQ(program.header_writes, 4u);
  EXPECT_EQ(program.erasures, 4u);
  EXPECT_EQ(program.commits, 4u);
  // Differs from program just in its commits. Together with the last argument, 2050 against 4,
  // this shows which column each of the two values lands in.
  crash_lab::flash_run floor = program;
  floor.commits = 1003;
  EXPECT_EQ(crash_lab::flash_measurement_row("ubifs", program, 4, floor, 2050),
            "| ubifs | program | 4 | 66 | 39 | 4 | 4 |\n"
            "| ubifs | floor | 1003 | 66 | 39 | 4 | 2050 |\n");
  // The first word says what was synced before the cut, and new or old becomes yes or no. The
  // numbers after it are commits, KiB and writes, so 2048 bytes appear as 2.
  EXPECT_EQ(crash_lab::rename_probe_row(
                "directory new writes=1 bytes=2048 headers=0 erases=0 commits=0 "),
            "| fsync of the directory | yes | 0 | 2 | 1 |\n");
  EXPECT_EQ(crash_lab::rename_probe_row("none old writes=0 bytes=0 headers=0 erases=0 commits=0"),
            "| nothing | no | 0 | 0 | 0 |\n");
  // A missing commits field is refused, as is a value that is no number below; neither may turn
  // into a zero in the table.
  EXPECT_THROW(crash_lab::parse_flash_counts("writes=1 bytes=2 headers=3 erases=4"),
               std::runtime_error);
  EXPECT_THROW(crash_lab::parse_flash_counts("writes=x bytes=2 headers=3 erases=4 commits=5"),
               std::runtime_error);
  EXPECT_THROW(crash_lab::rename_probe_row("filesystem"), std::runtime_error);
  // All the counts are there, so it is the unknown word at the front that makes this throw.
  EXPECT_THROW(crash_lab::rename_probe_row("fdatasync new writes=0 bytes=0 headers=0 erases=0"
                                           " commits=0"),
               std::runtime_error);
}

TEST(CrashLabVerdict, ANandCaseCountsItsCutsByKind) {
  using crash_lab::problem_kind;
  // Names starting with c are cuts between operations and those starting with h are cuts at volume
  // header writes. Neither is counted as a flush, prefix or subset.
  const std::vector<std::string> checked = {"c1", "c2", "c3", "h2", "h3"};
  const std::vector<crash_lab::state_problem> problems = {
      {"c2", {problem_kind::torn, "torn file: user/1/rules/5_property_0.xml"}}};
  crash_lab::case_result result;
  const std::string report = crash_lab::case_report(
      crash_lab::parse_case("ubifs/6.1/amd64/user/noop-writeback+flush", "broken"), checked,
      problems, false, 9, "dir/problems", &result);
  EXPECT_EQ(result.counts.between_operations, 3u);
  EXPECT_EQ(result.counts.at_header_writes, 2u);
  EXPECT_EQ(result.counts.at_flushes + result.counts.prefixes + result.counts.subsets, 0u);
  EXPECT_NE(report.find(": 5 states checked (3 cuts between operations, 2 at volume header"
                        " writes), 1 with problems, 1 with rules broken;"),
            std::string::npos)
      << report;
  // The single torn file is enough for a case that expects broken rules to pass.
  EXPECT_TRUE(result.passed);
}

/// The shell words that run the tool: the emulator's, if any, then its path.
std::string tool() {
  std::string words;
  // The launcher is a list separated by semicolons; an empty one gives no words, and the tool then
  // runs directly. Each word is put in single quotes so that spaces survive, which means a word
  // must not contain a single quote itself.
  g_auto(GStrv) launcher = g_strsplit(CRASH_LAB_LAUNCHER, ";", 0);
  for (char **word = launcher; *word != nullptr; ++word)
    if (**word != '\0') words += std::string("'") + *word + "' ";
  return words + "'" CRASH_LAB_TOOL "'";
}

/// Runs a command through the shell; returns its exit status, its output in
/// out.
int run_shell(const std::string &command, std::string *out) {
  // The shell gets the command as one argument, so pipes and here-documents work. The list must
  // end in a null pointer, and the cast is needed because g_spawn_sync takes non-const strings.
  const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  g_autofree char *standard_output = nullptr;
  g_autofree char *standard_error = nullptr;
  int status = -1;
  g_autoptr(GError) error = nullptr;
  // Fails when the shell cannot be started, not when the command exits with an error. The
  // exception copies the message before error is freed.
  if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                    &standard_output, &standard_error, &status, &error))
    throw std::runtime_error(error->message);
  *out = std::string(standard_output) + standard_error;
  // The caller receives all of standard output followed by all of standard error, not interleaved.
  // A command ended by a signal gives -1, which no exit status from 0 to 255 can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Runs a shell command; true when it exits 0.
bool shell(const std::string &command) {
  std::string out;
  return run_shell(command, &out) == 0;
}

/// Runs the tool through the shell.
int run_tool(const std::string &arguments, std::string *out) {
  // The arguments reach the shell as they are, so the caller quotes paths and may append a pipe or
  // a here-document.
  return run_shell(tool() + " " + arguments, out);
}

// The user store is the small one with the user rule directory's files only:
// the system rule directory is there, empty.
TEST_F(CrashLabCheck, TheUserStoreIsTheSmallStoresUserRuleDirectoryAlone) {
  test_support::rule_store scratch;
  std::string out;
  ASSERT_EQ(run_tool("store user '" + scratch.path("user") + "'", &out), 0) << out;
  store_snapshot expected;
  const std::string user_dir = std::string(test_support::user_rules) + "/";
  // Directories are kept wherever they are, which leaves the system rule directory in place but
  // empty. Files are kept below the user rule directory alone; the slash at the end of user_dir
  // keeps out names that merely begin the same way.
  for (const auto &[path, state] : before_)
    if (state.is_directory || path.rfind(user_dir, 0) == 0) expected[path] = state;
  EXPECT_EQ(test_support::snapshot_of(scratch.path("user")), expected);
  EXPECT_EQ(expected.count(test_support::system_rules), 1u);
  // Guards the comparison above: if the filter had dropped nothing, the user store would simply be
  // the small one.
  EXPECT_LT(expected.size(), before_.size());
}

TEST_F(CrashLabCheck, TheToolChecksWhatTheGuestLeftForEachStateAndExitsOneOnAProblem) {
  test_support::rule_store scratch;
  std::string out;
  ASSERT_EQ(run_tool("store small '" + scratch.path("before") + "'", &out), 0) << out;
  EXPECT_EQ(test_support::snapshot_of(scratch.path("before")), before_);
  // A trailing slash on the root must not change the relative paths of the snapshot.
  EXPECT_EQ(test_support::snapshot_of(scratch.path("before") + "/"), before_);
  const std::string doc = std::string(test_support::user_rules) + "/5_property_0.xml";
  const std::string temporary = temporary_file();
  crash_lab::write_snapshot(scratch.path("clean"), clean_);

  // What the guest's check job leaves for a state: the files of its steps and
  // the store as archives, made from a file system that keeps its own
  // directory beside the store.
  struct guest_state {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;
    // A null pointer means that no such archive is written, as for a state that did not mount or
    // whose run left no store behind.
    const store_snapshot *state = nullptr, *after = nullptr;
  };
  const store_snapshot torn = changed(before_, {{doc, fault::file("<prop")}});
  const store_snapshot left = changed(clean_, {{temporary, fault::file("")}});
  const std::vector<std::pair<std::string, std::string>> ran = {{"mount.rc", "0\n"},
                                                                {"program.rc", "0\n"}};
  // The outputs have several lines on purpose: a failed mount is reported with the last line of
  // mount.out, a failed program with the first line of program.out.
  const guest_state states[] = {
      {"good", ran, &before_, &clean_},
      {"torn", ran, &torn, &clean_},
      {"left", ran, &before_, &left},
      {"unmounted", {{"mount.rc", "1\n"}, {"mount.out", "mounting\nwrong fs type\n"}}},
      {"failed",
       {{"mount.rc", "0\n"},
        {"program.rc", "1\n"},
        {"program.out", "first\nsecond\n"},
        {"umount.rc", "1\n"},
        {"umount.out", "target is busy"}},
       &before_,
       &clean_},
      {"cut-short", {{"mount.rc", "0\n"}, {"program.rc", "0\n"}}, &before_, nullptr},
  };
  for (const guest_state &state : states) {
    const std::string dir = std::string("out/") + state.name;
    scratch.make_directory(dir);
    for (const auto &[name, content] : state.files) scratch.write(dir + "/" + name, content);
    for (const auto &[archive, files] : {std::pair{"state", state.state}, {"after", state.after}}) {
      if (files == nullptr) continue;
      const std::string root = scratch.path(dir + "/" + archive + ".root");
      crash_lab::write_snapshot(root, *files);
      // Stands in for a directory the file system itself creates at its root. It goes into the
      // archive but must not appear as a difference, or the good state would not come out without
      // problems.
      ASSERT_EQ(mkdir((root + "/lost+found").c_str(), 0700), 0);
      ASSERT_TRUE(shell("tar -cf '" + scratch.path(dir + "/" + archive + ".tar") + "' -C '" + root +
                        "' user system lost+found"));
    }
  }

  // The states arrive on standard input, one to a line. The quoted EOF keeps the shell from
  // expanding them, and names must end in a newline so that the closing EOF stands on its own
  // line.
  auto check = [&](const std::string &options, const std::string &names) {
    return run_tool("check " + options + " '" + scratch.path("before") + "' '" +
                        scratch.path("clean") + "' '" + scratch.path("out") + "' <<'EOF'\n" +
                        names + "EOF",
                    &out);
  };
  EXPECT_EQ(check("", "good 3\ngood 3 4\n"), 0) << out;
  EXPECT_EQ(out, "");
  const std::string temporary_line =
      "left\ttemporary\ttemporary file " + temporary + " left behind\n";
  // With the option the temporary file is still printed but no longer affects the exit status; the
  // same state without it exits with 1.
  EXPECT_EQ(check("--allow-temporary", "good 3\nleft 3\n"), 0) << out;
  EXPECT_EQ(out, temporary_line);
  EXPECT_EQ(check("", "left 3\n"), 1) << out;
  EXPECT_EQ(out, temporary_line);
  // Problems come out in the order the states are listed. The state never has no directory at all,
  // so it is reported as unchecked and not taken for a good one.
  EXPECT_EQ(check("", "good 3\ntorn 3\nnever 3\nunmounted 3\nfailed 3\ncut-short 3\n"), 1);
  EXPECT_EQ(out, "torn\ttorn\ttorn file: " + doc +
                     " is neither as it was nor as it ends\n"
                     "never\tunchecked\tnot checked: the guest did not get to it\n"
                     "unmounted\tmount\tdoes not mount: wrong fs type\n"
                     "failed\trun\tthe run on it exited with 1: first\n"
                     "failed\tmount\tdoes not unmount: target is busy\n"
                     "cut-short\trun\tthe store could not be read after the run\n");
  EXPECT_EQ(crash_lab::read_store(scratch.path("out/torn/state")), torn) << "the state's archive";
}

TEST_F(CrashLab, TheToolBuildsTheStatesItLists) {
  log_writer log;
  log.write(1, 1, 'x').flush().write(2, 1, 'y').write(3, 1, 'z');
  std::string log_path = save("log", log.bytes());
  std::string base_path = save("base.img", std::string(16 * sector, 'b'));
  ASSERT_EQ(mkdir(scratch_.path("out").c_str(), 0755), 0);
  std::string out;
  // The listing of one command feeds the other, so this also checks that build reads the format
  // states prints. The status is that of build, the last command of the pipeline.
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
  // Wrong usage exits with 2, which keeps it apart from the 1 that stands for problems found.
  EXPECT_EQ(run_tool("states '" + log_path + "'", &out), 2) << "--fs-sectors is required";
}

TEST_F(CrashLab, TheToolReportsEveryCaseWithTheTableAndExitsOneWhenOneFailed) {
  // A case checked with a problem after one that logged nothing, one never
  // checked.
  scratch_.write("quiet/checked", "f3 4\n");
  scratch_.write("quiet/problems", "");
  scratch_.write("quiet/seconds", "3\n");
  scratch_.write("quiet.report", "");
  scratch_.write("a/checked", "f3 4\nw1 2\n");
  scratch_.write("a/problems", "w1\tmount\tdoes not mount: wrong fs type\n");
  scratch_.write("a/seconds", "12\n");
  scratch_.write("a.report", "case a: a line of its own\n");
  // The directory exists but holds no list of checked states, and that makes the case count as not
  // checked.
  scratch_.make_directory("b");
  scratch_.write("b.report", "case b: the populate guest exited with 1\n");
  // The guest times add up to the 25 s of the last report line, independently of the 40 s given as
  // the elapsed time.
  scratch_.write("guests", "ext4/6.1/amd64/small populate 5\next4/6.1/amd64/small check 20\n");
  // A case is one line of four fields separated by tabs: its name, its expectation, its result
  // directory and the file with the lines it already reported.
  const std::string quiet = "btrfs/6.1/amd64/small\twhole\t" + scratch_.path("quiet") + "\t" +
                            scratch_.path("quiet.report") + "\n";
  const std::string cases = "ext4/6.1/amd64/small\twhole\t" + scratch_.path("a") + "\t" +
                            scratch_.path("a.report") + "\nxfs/6.1/amd64/small\twhole\t" +
                            scratch_.path("b") + "\t" + scratch_.path("b.report") + "\n";
  std::string out;
  auto report = [&](const std::string &lines) {
    return run_tool("report --jobs 3 --seconds 40 --guests '" + scratch_.path("guests") +
                        "' <<'EOF'\n" + lines + "EOF",
                    &out);
  };
  EXPECT_EQ(report(quiet + cases), 1);
  // Each case's own report file is printed before the lines made from its results, and the table
  // follows in the order of the input. The total of 3 states is 1 for btrfs and 2 for ext4; the
  // unchecked case adds none, yet it counts among the 3 cases.
  EXPECT_EQ(out,
            "case btrfs/6.1/amd64/small: 1 states checked (1 at flushes, 0 write prefixes, 0"
            " subsets), 0 with problems, 0 with rules broken; 0 temporary files left in 0 states;"
            " 3 s: passed\n"
            "case a: a line of its own\n"
            "state ext4/6.1/amd64/small/w1: does not mount: wrong fs type; rerun: bash"
            " tests/crash_lab/run.sh --case ext4/6.1/amd64/small --state w1\n"
            "case ext4/6.1/amd64/small: 2 states checked (1 at flushes, 1 write prefixes, 0"
            " subsets), 1 with problems, 0 with rules broken; 0 temporary files left in 0 states;"
            " 12 s: FAILED\n"
            "case b: the populate guest exited with 1\n"
            "case xfs/6.1/amd64/small: not checked (see above)\n\n" +
                std::string(crash_lab::table_header) +
                "| btrfs | 6.1 | amd64 | small | - | 1 | 0 | 0 | passed |\n"
                "| ext4 | 6.1 | amd64 | small | - | 2 | 0 | 0 | FAILED |\n"
                "| xfs | 6.1 | amd64 | small | - | - | - | - | not checked |\n\n"
                "crash lab: 3 cases, 3 states in 40 s with 3 guests at once; the guests ran 25 s"
                " in all\n");
  scratch_.write("a/problems", "");
  // Passes just the first line of cases, the ext4 one, whose problems file is now empty. The xfs
  // case would keep the status at 1.
  EXPECT_EQ(report(cases.substr(0, cases.find('\n') + 1)), 0) << out;
  // With the kind missing, the text after the tab is not a known word. That is an input error with
  // status 2, not a failed case.
  scratch_.write("a/problems", "w1\tdoes not mount\n");
  EXPECT_EQ(report(cases), 2) << "a problem of no known kind";
}

TEST_F(CrashLab, TheToolMeasuresEachFileSystemAgainstTheFloor) {
  log_writer program, floor;
  // The program writes 4 sectors, 2 KiB, with one flush. The floor writes 8 + 8 = 16 sectors, 8
  // KiB, with two flushes; its second write overlaps the first, and both count in full.
  program.marker(64, "start").write(1, 4, 'p').flush().marker(65, "end");
  floor.marker(64, "start").write(1, 8, 'f').flush().write(2, 8, 'f').flush().marker(65, "end");
  scratch_.write("ext4/program.log", program.bytes());
  scratch_.write("ext4/floor.log", floor.bytes());
  scratch_.write("ext4/program.ops", "1 sync /a\n2 flush /\n");
  scratch_.write("ext4/floor.ops", "1 sync /a\n2 dirsync /\n3 sync /b\n4 dirsync /\n");
  std::string out;
  // The second field is the file system's size in sectors. At 64 it places the markers at sectors
  // 64 and 65 just past the end, where they are no part of its writes.
  const std::string measured = "ext4\t64\t" + scratch_.path("ext4") + "\n";
  EXPECT_EQ(run_tool("measure <<'EOF'\n" + measured + "EOF", &out), 0) << out;
  // The columns are the flushes of program and floor, their ratio 1 / 2 = 0.500, the KiB each
  // wrote, and the sync calls from the two operation logs.
  const std::string row = "| ext4 | 1 | 2 | 0.500 | 2 | 8 | 2 | 4 |\n";
  EXPECT_EQ(out, crash_lab::measurement_header + row);
  // Dashes for size and directory mean that nothing was measured. The row is still printed after
  // the ext4 one, and the status of 1 tells a caller that the table is incomplete.
  EXPECT_EQ(run_tool("measure <<'EOF'\n" + measured + "overlay: erofs under ext4\t-\t-\nEOF", &out),
            1);
  EXPECT_EQ(out, crash_lab::measurement_header + row +
                     "| overlay: erofs under ext4 | not measured | | | | | | |\n");
}

}  // namespace
