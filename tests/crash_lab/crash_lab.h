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

/// What is wrong with a crash state, one line each, "" when nothing: a rule of
/// state that is not whole, a file of state that holds neither what it held in
/// before nor what it holds in clean (a clean run), after (a run on the state)
/// differing from clean, and a temporary file left in after, unless
/// allow_temporary, when *temporary_files counts them instead.
std::string check_state(const test_support::store_snapshot &before,
                        const test_support::store_snapshot &clean,
                        const test_support::store_snapshot &state,
                        const test_support::store_snapshot &after, bool allow_temporary,
                        int *temporary_files);

/// The snapshot of the store at root: what is below its user/ and system/
/// directories, leaving out whatever else the file system holds there
/// (lost+found, say).
test_support::store_snapshot read_store(const std::string &root);

/// Writes the entries of files below root, with their modes.
void write_snapshot(const std::string &root, const test_support::store_snapshot &files);

/// The workload stores: "small" takes every kind of change the program makes,
/// "large" fills more than two batches. Returns a one-line summary.
std::string write_store(const std::string &kind, const std::string &root);

}  // namespace crash_lab

#endif
