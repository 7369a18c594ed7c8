// The host side of the crash lab: the block write log a guest's disk recorded,
// the crash states it allows, disk images of those states, and the checks of
// the stores found in them.
//
// The log is in the dm-log-writes format (QEMU's blklogwrites driver writes
// it): a superblock in sector 0, then per entry a header sector followed by its
// data. Entries are in the order the writes completed. A flush makes every
// earlier entry durable; the writes after the last flush may each have reached
// the medium or not.
#ifndef RULE_MIGRATION_TESTS_CRASH_LAB_H
#define RULE_MIGRATION_TESTS_CRASH_LAB_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rule_store.h"

namespace crash_lab {

/// Entry flags of the log format.
inline constexpr uint64_t flush_flag = 1 << 0;
inline constexpr uint64_t fua_flag = 1 << 1;
inline constexpr uint64_t discard_flag = 1 << 2;
inline constexpr uint64_t mark_flag = 1 << 3;
inline constexpr uint64_t metadata_flag = 1 << 4;
inline constexpr uint64_t log_magic = 0x6a736677736872;
inline constexpr uint64_t log_version = 1;

enum class entry_kind { write, flush, fua, discard, mark };
const char *kind_name(entry_kind kind);

/// One entry of the log. Sectors are the log's (its sector size, 512 bytes in
/// the lab's recordings).
struct log_entry {
  entry_kind kind = entry_kind::write;
  uint64_t sector = 0;
  uint64_t sectors = 0;
  uint64_t data_offset = 0;  ///< where its data starts in the log file
  uint64_t data_size = 0;    ///< bytes of data in the log (none for a discard)
  bool marker = false;       ///< a note, never applied to an image
  std::string text;          ///< a marker's text
};

/// True for an entry that changes the image: a write, a FUA write, a discard,
/// or a flush that carries data, when it is no marker.
bool changes_image(const log_entry &entry);

struct write_log {
  uint32_t sector_size = 512;
  std::vector<log_entry> entries;
};

/// Reads the log at path. Writes at or past sector fs_sectors are markers, and
/// so are the log's own mark entries. Throws std::runtime_error when the file
/// is no write log, or an entry is cut short, has unknown flags or straddles
/// fs_sectors.
write_log read_log(const std::string &path, uint64_t fs_sectors = UINT64_MAX);

/// One line of the listing of the log: "<index> <kind> <sector> <sectors>",
/// then " mark <text>" for a marker.
std::string describe(const write_log &log, size_t index);

/// A crash state: entries [0, prefix) applied, then the entries of extras, in
/// order; every extra is a write after the last flush of the prefix.
struct crash_state {
  std::string name;
  size_t prefix = 0;
  std::vector<size_t> extras;
  bool operator==(const crash_state &other) const {
    return name == other.name && prefix == other.prefix && extras == other.extras;
  }
};

struct state_options {
  uint64_t seed = 1;
  unsigned subsets = 8;       ///< random subsets per interval between flushes
  bool only_flushes = false;  ///< only the flush states and the final one
  long sample = -1;           ///< keep this many of the other states (all when < 0)
};

/// The crash states of the log, in log order. Per interval between flushes:
/// "w<i>", the prefix up to and including write i, for every write but the
/// last (whose state is the flush's); "s<start>-<k>", subsets of the
/// interval's writes on top of the state at its start, every one when there
/// are at most options.subsets of them that are neither empty nor a prefix,
/// else that many drawn with a generator seeded by the seed and the start (a
/// FUA write is in every subset); then "f<i>" for the flush i, unless the
/// interval has no write. Last "final", the whole log.
std::vector<crash_state> crash_states(const write_log &log, const state_options &options);

/// A state as a line "<name> <prefix> [<extra>...]", and back; parse_state
/// throws std::runtime_error for a line that is not one.
std::string format_state(const crash_state &state);
crash_state parse_state(const std::string &line);

/// The image of a state from the image before the logged run: a copy of base
/// that keeps its holes, with the state's entries applied. A discard zeroes its
/// sectors. Throws std::runtime_error when the state does not fit the log or an
/// entry lies past the end of the image.
class image_builder {
 public:
  image_builder(const std::string &base_path, const std::string &log_path, const write_log &log);
  ~image_builder();
  image_builder(const image_builder &) = delete;
  image_builder &operator=(const image_builder &) = delete;

  void build(const crash_state &state, const std::string &out_path) const;

 private:
  void apply(int out, uint64_t image_size, const log_entry &entry) const;

  std::string base_path_;
  const write_log &log_;
  const unsigned char *log_data_ = nullptr;
  size_t log_size_ = 0;
};

/// The kinds of problem a checked crash state can have, each printed as a
/// stable word: broken (a rule that is not whole), torn (a file that is neither
/// as it was nor as the clean run left it), differs (the run on the state did
/// not leave what the clean run left), temporary (a temporary file the run on
/// the state left behind), mount (the state does not mount or unmount, or its
/// store cannot be read), run (the run on the state failed), unchecked (the
/// guest did not get to the state).
enum class problem_kind { broken, torn, differs, temporary, mount, run, unchecked };
const char *problem_word(problem_kind kind);
/// The kind a word names; throws std::runtime_error for another word.
problem_kind problem_of_word(const std::string &word);

struct problem {
  problem_kind kind;
  std::string text;
  bool operator==(const problem &other) const { return kind == other.kind && text == other.text; }
};

/// What is wrong with a crash state, in this order: the rules of state that
/// are not whole, the files of state that hold neither what they held in
/// before nor what they hold in clean (a clean run), each entry in which after
/// (a run on the state) differs from clean, and each temporary file left in
/// after. Temporary files in state are the interrupted run's and no problem.
std::vector<problem> check_state(const test_support::store_snapshot &before,
                                 const test_support::store_snapshot &clean,
                                 const test_support::store_snapshot &state,
                                 const test_support::store_snapshot &after);

/// What is wrong with a state the guest's check job left in state_dir
/// (mount.rc and mount.out, state.tar, program.rc and program.out, after.tar,
/// umount.rc and umount.out when the unmount failed): the state unchecked when
/// the guest left nothing, the mount, the run and the unmount when they
/// failed, then check_state() on the two archives, unpacked into
/// state_dir/state and state_dir/after.
std::vector<problem> check_guest_state(const test_support::store_snapshot &before,
                                       const test_support::store_snapshot &clean,
                                       const std::string &state_dir);

/// A problem as one line "<word>\t<text>", the text with every byte that is
/// no printable ASCII shown as '?'; and back, for parse_problem(), which throws
/// std::runtime_error for a line that is not one.
std::string format_problem(const problem &found);
problem parse_problem(const std::string &line);

/// The states of states that reach past the first marker with the given text:
/// those whose prefix holds it or that apply an extra after it. What came
/// before the marker is the mount's own writing. Throws std::runtime_error when
/// the log has no such marker.
std::vector<crash_state> states_after_marker(const write_log &log,
                                             const std::vector<crash_state> &states,
                                             const std::string &text);

/// What the record between the markers "start" and "end" holds: the device
/// flushes (but one right after the start marker, which its own write may
/// bring) and the KiB of plain writes. Throws std::runtime_error when a marker
/// is missing.
struct marked_run {
  size_t flushes = 0;
  uint64_t kib_written = 0;
};
marked_run measure_marked_run(const write_log &log);

/// The sync calls in a log of the fault injector (fsync and fdatasync of files
/// and directories, syncfs). Throws std::runtime_error when it cannot be read.
size_t sync_calls(const std::string &operations_path);

/// A measured run: its record between the markers and its sync calls.
struct measurement {
  marked_run record;
  size_t sync_calls = 0;
};
/// A row of the table of measurements, the program's beside the floor's.
std::string measurement_row(const std::string &file_system, const measurement &program,
                            const measurement &floor);
extern const char *const measurement_header;

/// What the guest's kernel probes counted on a simulated NAND chip during a
/// run: UBI's writes to the flash (a page or more each) and the KiB they programmed, its volume
/// header writes and eraseblock erasures, and UBIFS's commits.
struct flash_run {
  size_t writes = 0, header_writes = 0, erasures = 0, commits = 0;
  uint64_t kib_written = 0;
};
/// The counts from words "writes=N bytes=N headers=N erases=N commits=N" (in
/// any order, other words ignored). Throws std::runtime_error when one is
/// missing or not a number.
flash_run parse_flash_counts(const std::string &text);
/// The same from a file of such words (the guest's trace).
flash_run read_flash_counts(const std::string &path);

/// A row of the table of measurements on NAND, the program's beside the
/// floor's, each with its sync calls.
std::string flash_measurement_row(const std::string &file_system, const flash_run &program,
                                  size_t program_sync_calls, const flash_run &floor,
                                  size_t floor_sync_calls);
extern const char *const flash_measurement_header;

/// A row of the table of what makes a rename durable on NAND, from a line of
/// the guest's probes: "<sync after the rename: none, directory or filesystem>
/// <content of the name after the cut> <counts of the sync>". The name held "old" and is renamed
/// over by a file holding "new". Throws std::runtime_error for a line that is not one.
std::string rename_probe_row(const std::string &line);
extern const char *const rename_probe_header;

/// The pieces of text between the separators (one, text, when there is none).
std::vector<std::string> split(const std::string &text, char separator);

/// A case of the lab, from its name "<fs>[+<lower>]/<kernel>/<arch>/<store>
/// [/noop-<op>]" and what it expects: every rule whole, or broken rules (an
/// injected fault that the lab must see). Throws std::runtime_error for a name
/// that is not one.
struct lab_case {
  std::string name, fs, lower, kernel, arch, store, noop;
  bool expects_broken = false;
};
lab_case parse_case(const std::string &name, const std::string &expect);

/// The problems of a case's states: the state's name, then the problem.
struct state_problem {
  std::string state;
  problem found;
};

/// The counts of a checked case. Names tell the kinds of state apart: f (at a
/// flush, and "final"), w (a write prefix), s (a subset) of a block device's
/// record; on a simulated NAND chip, c (a cut between two of the program's
/// operations) and h (UBI's cut at a volume header write). A temporary file
/// counts as a problem unless allow_temporary.
struct case_tally {
  size_t states = 0, at_flushes = 0, prefixes = 0, subsets = 0;
  size_t between_operations = 0, at_header_writes = 0;
  size_t with_problems = 0, with_broken_rules = 0;
  size_t temporary_files = 0, with_temporary_files = 0;
};
case_tally tally(const std::vector<std::string> &checked,
                 const std::vector<state_problem> &problems, bool allow_temporary);

/// What a case's check comes to: its tally, "passed" or why it failed.
struct case_result {
  case_tally counts;
  bool passed = false;
  std::string verdict;
};
case_result judge(const lab_case &lab, const case_tally &counts);

/// The report of a checked case: a line for each state with a problem (up to
/// three problems each, every state of a case that expects rules whole, the
/// first three of one that expects them broken), with the command that checks
/// it again, then the case's line. problems_path is named for the rest.
std::string case_report(const lab_case &lab, const std::vector<std::string> &checked,
                        const std::vector<state_problem> &problems, bool allow_temporary,
                        long seconds, const std::string &problems_path, case_result *result);

/// A row of the table of cases; without a result, a case that was not checked.
std::string table_row(const lab_case &lab, const case_result *result);
extern const char *const table_header;

/// The snapshot of the store at root: what is below its user/ and system/
/// directories, leaving out whatever else the file system holds there
/// (lost+found, say).
test_support::store_snapshot read_store(const std::string &root);

/// Writes the entries of files below root, with their modes.
void write_snapshot(const std::string &root, const test_support::store_snapshot &files);

/// The workload stores: "small" takes every kind of change the program makes,
/// "user" is its user rule directory alone (the system one empty), "large"
/// has 1,600 rules, 1,040 of them to change. Returns a one-line summary.
std::string write_store(const std::string &kind, const std::string &root);

}  // namespace crash_lab

#endif
