#include "crash_lab.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "batch.h"
#include "fault_support.h"
#include "synthetic_store.h"

namespace crash_lab {

namespace {

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }
[[noreturn]] void fail_errno(const std::string &what) { fail(what + ": " + std::strerror(errno)); }

/// A file descriptor, closed when the object goes.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_or_fail(const std::string &path, int flags, mode_t mode = 0) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) fail_errno(path);
  return fd;
}

uint64_t little_endian(const unsigned char *bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_errno(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The text of a marker: its data up to the first NUL, without trailing white
/// space, anything unprintable as '.'.
std::string marker_text(const std::string &data) {
  std::string text = data.substr(0, data.find('\0'));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  for (char &c : text)
    if (!std::isprint(static_cast<unsigned char>(c))) c = '.';
  return text;
}

/// Whether the writes chosen of an interval are none, or its first few: the
/// states the prefixes already give.
bool is_prefix(const std::vector<bool> &chosen) {
  size_t first_left_out = 0;
  while (first_left_out < chosen.size() && chosen[first_left_out]) ++first_left_out;
  for (size_t i = first_left_out; i < chosen.size(); ++i)
    if (chosen[i]) return false;
  return true;
}

std::mt19937_64 generator(uint64_t seed, uint64_t salt) {
  std::seed_seq sequence{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                         static_cast<uint32_t>(salt), static_cast<uint32_t>(salt >> 32)};
  return std::mt19937_64(sequence);
}

/// The subsets of the writes of an interval (entry indices) that are neither
/// empty nor a prefix, FUA writes in each: all of them when there are at most
/// wanted, else wanted of them drawn at random.
std::vector<std::vector<size_t>> interval_subsets(const write_log &log,
                                                  const std::vector<size_t> &writes, size_t start,
                                                  const state_options &options) {
  std::vector<size_t> open;  // positions in writes that a subset may leave out
  for (size_t i = 0; i < writes.size(); ++i)
    if (log.entries[writes[i]].kind != entry_kind::fua) open.push_back(i);
  auto chosen_for = [&](auto bit) {
    std::vector<bool> chosen(writes.size(), true);
    for (size_t i = 0; i < open.size(); ++i) chosen[open[i]] = bit(i);
    return chosen;
  };

  std::vector<std::vector<bool>> picked;
  constexpr size_t most_open_to_list = 16;
  if (open.size() <= most_open_to_list) {
    for (uint64_t mask = 0; mask < (uint64_t{1} << open.size()); ++mask) {
      std::vector<bool> chosen = chosen_for([&](size_t i) { return (mask >> i & 1) != 0; });
      if (!is_prefix(chosen)) picked.push_back(chosen);
      if (picked.size() > options.subsets) break;
    }
  }
  if (picked.size() > options.subsets || open.size() > most_open_to_list) {
    picked.clear();
    std::set<std::vector<bool>> seen;
    std::mt19937_64 random = generator(options.seed, start);
    for (size_t tries = 0; picked.size() < options.subsets && tries < 64 * options.subsets;
         ++tries) {
      std::vector<bool> chosen = chosen_for([&](size_t) { return random() >> 63 != 0; });
      if (!is_prefix(chosen) && seen.insert(chosen).second) picked.push_back(chosen);
    }
  }

  std::vector<std::vector<size_t>> subsets;
  for (const std::vector<bool> &chosen : picked) {
    std::vector<size_t> entries;
    for (size_t i = 0; i < writes.size(); ++i)
      if (chosen[i]) entries.push_back(writes[i]);
    subsets.push_back(entries);
  }
  return subsets;
}

}  // namespace

const char *kind_name(entry_kind kind) {
  switch (kind) {
    case entry_kind::write:
      return "write";
    case entry_kind::flush:
      return "flush";
    case entry_kind::fua:
      return "fua";
    case entry_kind::discard:
      return "discard";
    case entry_kind::mark:
      return "mark";
  }
  return "?";
}

bool changes_image(const log_entry &entry) {
  if (entry.marker || entry.kind == entry_kind::mark) return false;
  return entry.kind != entry_kind::flush || entry.sectors > 0;
}

write_log read_log(const std::string &path, uint64_t fs_sectors) {
  const std::string data = slurp(path);
  auto bytes = [&](uint64_t offset) {
    return reinterpret_cast<const unsigned char *>(data.data()) + offset;
  };
  constexpr size_t super_size = 28;
  if (data.size() < super_size || little_endian(bytes(0), 8) != log_magic)
    fail(path + ": not a write log (no log magic in sector 0)");
  if (little_endian(bytes(8), 8) != log_version)
    fail(path + ": unknown log version " + std::to_string(little_endian(bytes(8), 8)));
  write_log log;
  uint64_t count = little_endian(bytes(16), 8);
  uint64_t sector_size = little_endian(bytes(24), 4);
  if (sector_size < 512 || sector_size >= (1 << 24) || (sector_size & (sector_size - 1)) != 0)
    fail(path + ": bad log sector size " + std::to_string(sector_size));
  log.sector_size = static_cast<uint32_t>(sector_size);

  uint64_t offset = sector_size;  // the first entry follows the superblock
  for (uint64_t index = 0; index < count; ++index) {
    const std::string where = path + ": entry " + std::to_string(index);
    if (data.size() < offset || data.size() - offset < sector_size)
      fail(where + " is cut short (the superblock counts " + std::to_string(count) + ")");
    log_entry entry;
    entry.sector = little_endian(bytes(offset), 8);
    entry.sectors = little_endian(bytes(offset + 8), 8);
    uint64_t flags = little_endian(bytes(offset + 16), 8);
    uint64_t data_length = little_endian(bytes(offset + 24), 8);
    if ((flags & ~(flush_flag | fua_flag | discard_flag | mark_flag | metadata_flag)) != 0)
      fail(where + " has unknown flags " + std::to_string(flags));
    entry.kind = flags & mark_flag      ? entry_kind::mark
                 : flags & flush_flag   ? entry_kind::flush
                 : flags & discard_flag ? entry_kind::discard
                 : flags & fua_flag     ? entry_kind::fua
                                        : entry_kind::write;
    offset += sector_size;
    uint64_t room = data.size() - offset;
    if (entry.kind == entry_kind::discard) {
      entry.data_size = 0;
    } else if (entry.sectors > 0) {
      if (entry.sectors > room / sector_size) fail(where + "'s data is cut short");
      entry.data_size = entry.sectors * sector_size;
    } else if (data_length > 0) {
      if (data_length > room) fail(where + "'s data is cut short");
      entry.data_size = (data_length + sector_size - 1) / sector_size * sector_size;
      if (entry.data_size > room) fail(where + "'s data is cut short");
    }
    entry.data_offset = offset;
    offset += entry.data_size;

    if (entry.kind == entry_kind::mark) {
      entry.marker = true;
      entry.text = marker_text(data.substr(entry.data_offset, data_length));
    } else if (entry.sector < fs_sectors && entry.sectors > fs_sectors - entry.sector) {
      fail(where + " writes across the end of the file system at sector " +
           std::to_string(fs_sectors));
    } else if (entry.sectors > 0 && entry.sector >= fs_sectors) {
      entry.marker = true;
      entry.text = marker_text(data.substr(entry.data_offset, entry.data_size));
    }
    log.entries.push_back(entry);
  }
  return log;
}

std::string describe(const write_log &log, size_t index) {
  const log_entry &entry = log.entries.at(index);
  std::string line = std::to_string(index) + " " + kind_name(entry.kind) + " " +
                     std::to_string(entry.sector) + " " + std::to_string(entry.sectors);
  if (entry.marker) line += " mark " + entry.text;
  return line;
}

std::vector<crash_state> crash_states(const write_log &log, const state_options &options) {
  std::vector<crash_state> states;
  std::vector<bool> optional;  // neither a flush's state nor the final one
  auto add = [&](crash_state state, bool is_optional) {
    if (is_optional && options.only_flushes) return;
    states.push_back(std::move(state));
    optional.push_back(is_optional);
  };

  size_t start = 0;            // the state the current interval starts from
  std::vector<size_t> writes;  // its entries that change the image
  auto close_interval = [&] {
    for (size_t i = 0; i + 1 < writes.size(); ++i)
      add({"w" + std::to_string(writes[i]), writes[i] + 1, {}}, true);
    if (options.only_flushes) return;
    size_t k = 0;
    for (std::vector<size_t> &extras : interval_subsets(log, writes, start, options))
      add({"s" + std::to_string(start) + "-" + std::to_string(k++), start, std::move(extras)},
          true);
  };
  for (size_t i = 0; i < log.entries.size(); ++i) {
    const log_entry &entry = log.entries[i];
    if (entry.kind == entry_kind::flush) {
      close_interval();
      // A flush that carries data makes the writes before it durable, not its
      // own: its data opens the next interval.
      start = changes_image(entry) ? i : i + 1;
      // After no write, a flush leaves the state it found.
      if (!writes.empty()) add({"f" + std::to_string(i), start, {}}, false);
      writes.clear();
    }
    if (changes_image(entry)) writes.push_back(i);
  }
  close_interval();
  add({"final", log.entries.size(), {}}, false);

  if (options.sample < 0) return states;
  std::vector<size_t> others;
  for (size_t i = 0; i < states.size(); ++i)
    if (optional[i]) others.push_back(i);
  size_t keep = std::min(others.size(), static_cast<size_t>(options.sample));
  std::mt19937_64 random = generator(options.seed, UINT64_MAX);
  for (size_t i = 0; i < keep; ++i)
    std::swap(others[i], others[i + random() % (others.size() - i)]);
  std::set<size_t> kept(others.begin(), others.begin() + keep);
  std::vector<crash_state> sampled;
  for (size_t i = 0; i < states.size(); ++i)
    if (!optional[i] || kept.count(i) != 0) sampled.push_back(states[i]);
  return sampled;
}

std::string format_state(const crash_state &state) {
  std::string line = state.name + " " + std::to_string(state.prefix);
  for (size_t extra : state.extras) line += " " + std::to_string(extra);
  return line;
}

crash_state parse_state(const std::string &line) {
  std::istringstream in(line);
  crash_state state;
  std::string word;
  if (!(in >> state.name >> word)) fail("not a state line: " + line);
  auto number = [&](const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      fail("not a state line: " + line);
    return static_cast<size_t>(std::stoull(text));
  };
  state.prefix = number(word);
  while (in >> word) state.extras.push_back(number(word));
  if (state.name.find('/') != std::string::npos) fail("not a state name: " + state.name);
  return state;
}

image_builder::image_builder(const std::string &base_path, const std::string &log_path,
                             const write_log &log)
    : base_path_(base_path), log_(log) {
  descriptor fd(open_or_fail(log_path, O_RDONLY));
  struct stat status;
  if (fstat(fd.get(), &status) != 0) fail_errno(log_path);
  log_size_ = static_cast<size_t>(status.st_size);
  if (log_size_ == 0) return;
  void *mapped = mmap(nullptr, log_size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) fail_errno(log_path);
  log_data_ = static_cast<const unsigned char *>(mapped);
}

image_builder::~image_builder() {
  if (log_data_ != nullptr) munmap(const_cast<unsigned char *>(log_data_), log_size_);
}

void image_builder::apply(int out, uint64_t image_size, const log_entry &entry) const {
  if (!changes_image(entry)) return;
  const uint64_t at = entry.sector * log_.sector_size;
  const uint64_t size = entry.sectors * log_.sector_size;
  if (entry.sector > image_size / log_.sector_size || at + size > image_size)
    fail("an entry at sector " + std::to_string(entry.sector) + " lies past the end of the image");
  if (entry.kind == entry_kind::discard) {
    if (fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                  static_cast<off_t>(size)) == 0)
      return;
    const std::string zeros(size, '\0');
    if (pwrite(out, zeros.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size))
      fail_errno("zeroing a discard");
    return;
  }
  if (entry.data_offset + size > log_size_) fail("the log changed since it was read");
  if (pwrite(out, log_data_ + entry.data_offset, size, static_cast<off_t>(at)) !=
      static_cast<ssize_t>(size))
    fail_errno("writing an entry to the state image");
}

void image_builder::build(const crash_state &state, const std::string &out_path) const {
  const size_t count = log_.entries.size();
  if (state.prefix > count) fail("state " + state.name + " goes past the end of the log");
  size_t after = state.prefix;
  for (size_t extra : state.extras) {
    if (extra < after || extra >= count)
      fail("state " + state.name + ": entry " + std::to_string(extra) +
           " is not a later entry of the log");
    for (; after < extra; ++after)
      if (log_.entries[after].kind == entry_kind::flush)
        fail("state " + state.name + ": entry " + std::to_string(extra) +
             " lies after a flush that the state leaves out");
    after = extra + 1;
  }

  descriptor base(open_or_fail(base_path_, O_RDONLY));
  descriptor out(open_or_fail(out_path, O_RDWR | O_CREAT | O_TRUNC, 0644));
  struct stat status;
  if (fstat(base.get(), &status) != 0) fail_errno(base_path_);
  if (ioctl(out.get(), FICLONE, base.get()) != 0) {
    // No shared extents here: copy the data of the base, leaving its holes.
    if (ftruncate(out.get(), status.st_size) != 0) fail_errno(out_path);
    std::string buffer;
    for (off_t data = 0;;) {
      data = lseek(base.get(), data, SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;
      if (data < 0) fail_errno(base_path_);
      off_t hole = lseek(base.get(), data, SEEK_HOLE);
      if (hole < 0) fail_errno(base_path_);
      while (data < hole) {
        off_t from = data, to = data;
        ssize_t copied =
            copy_file_range(base.get(), &from, out.get(), &to, static_cast<size_t>(hole - data), 0);
        if (copied <= 0) {
          buffer.resize(static_cast<size_t>(std::min<off_t>(hole - data, 1 << 20)));
          copied = pread(base.get(), buffer.data(), buffer.size(), data);
          if (copied <= 0 ||
              pwrite(out.get(), buffer.data(), static_cast<size_t>(copied), data) != copied)
            fail_errno("copying " + base_path_);
        }
        data += copied;
      }
    }
  }
  const auto image_size = static_cast<uint64_t>(status.st_size);
  for (size_t i = 0; i < state.prefix; ++i) apply(out.get(), image_size, log_.entries[i]);
  for (size_t extra : state.extras) apply(out.get(), image_size, log_.entries[extra]);
}

std::string check_state(const test_support::store_snapshot &before,
                        const test_support::store_snapshot &clean,
                        const test_support::store_snapshot &state,
                        const test_support::store_snapshot &after, bool allow_temporary,
                        int *temporary_files) {
  std::string problems = fault::broken_rules(state) +
                         fault::torn_files(before, clean, fault::without_temporary_files(state)) +
                         fault::difference(clean, fault::without_temporary_files(after));
  *temporary_files = 0;
  for (const auto &entry : after) {
    if (!fault::is_temporary_file(entry.first)) continue;
    ++*temporary_files;
    if (!allow_temporary) problems += "temporary file " + entry.first + " left behind\n";
  }
  return problems;
}

test_support::store_snapshot read_store(const std::string &root) {
  test_support::store_snapshot files = test_support::snapshot_of(root);
  for (auto entry = files.begin(); entry != files.end();) {
    const std::string top = entry->first.substr(0, entry->first.find('/'));
    entry = top == "user" || top == "system" ? std::next(entry) : files.erase(entry);
  }
  return files;
}

void write_snapshot(const std::string &root, const test_support::store_snapshot &files) {
  std::filesystem::create_directories(root);
  // Parents sort before what they hold.
  for (const auto &[relative, file] : files) {
    const std::string path = root + "/" + relative;
    if (file.is_directory) {
      if (mkdir(path.c_str(), file.mode) != 0 && errno != EEXIST) fail_errno(path);
    } else {
      descriptor fd(open_or_fail(path, O_WRONLY | O_CREAT | O_TRUNC, file.mode));
      if (write(fd.get(), file.content.data(), file.content.size()) !=
          static_cast<ssize_t>(file.content.size()))
        fail_errno(path);
    }
    if (chmod(path.c_str(), file.mode) != 0) fail_errno(path);
  }
}

std::string write_store(const std::string &kind, const std::string &root) {
  if (kind == "small") {
    test_support::rule_store scratch;
    fault::write_mixed_store(scratch);
    test_support::store_snapshot files = scratch.snapshot();
    write_snapshot(root, files);
    return "files=" + std::to_string(files.size());
  }
  if (kind == "large") {
    // 13 rules in 20 change, each one batch entry: 1,600 rules queue 1,040
    // entries, one commit with many files in each step.
    constexpr unsigned long rules = 1600;
    synthetic_store_summary summary = write_synthetic_store(root, rules);
    return "rules=" + std::to_string(summary.rules) + " files=" + std::to_string(summary.files) +
           " convert_in_place=" + std::to_string(summary.convert_in_place) +
           " move_event=" + std::to_string(summary.move_event);
  }
  fail("no store kind " + kind + " (small or large)");
}

}  // namespace crash_lab
