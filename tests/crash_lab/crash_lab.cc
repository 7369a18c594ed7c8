/*
 * Works out which disk contents a power cut could have left behind, from a recorded log of block
 * writes, and judges the rule stores found on them. read_log turns the log into entries,
 * crash_states cuts those into states, and image_builder replays a state onto a copy of the base
 * image. check_guest_state compares what a guest brought back from such an image, and tally, judge
 * and case_report turn the problems into a verdict. States and problems travel between steps as
 * single text lines, with a formatter and a parser for each. The rest writes the stores to start
 * from and the rows of the result tables. Errors of the lab itself are thrown as exceptions, while
 * faults of a state are returned as problems.
 */
#include "crash_lab.h"

#include <fcntl.h>
#include <glib.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "batch.h"
#include "fault_support.h"
#include "synthetic_store.h"

namespace crash_lab {

namespace {

// Marked noreturn so that functions with a result, such as marker_index, can end in it without a
// return statement.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }
// Reads errno when it runs, so it has to follow the failed call directly, before anything else
// that may set errno.
[[noreturn]] void fail_errno(const std::string &what) { fail(what + ": " + std::strerror(errno)); }

/// A file descriptor, closed when the object goes.
class descriptor {
 public:
  // Takes over the descriptor. A negative one may be held too and is then not closed.
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time, by when the number may belong to another
  // file.
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_or_fail(const std::string &path, int flags, mode_t mode = 0) {
  // O_CLOEXEC keeps these descriptors out of child processes such as the tar that unpack starts.
  // The mode matters only with O_CREAT, and the umask takes bits off it.
  int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) fail_errno(path);
  return fd;
}

uint64_t little_endian(const unsigned char *bytes, size_t size) {
  uint64_t value = 0;
  // Starts at the last byte, the most significant one: for the bytes 01 02 the value is 2 after
  // the first step and 2 * 256 + 1 = 513 after the second. Going byte by byte needs no alignment
  // and works on any host. A size above 8 would push the top bytes out.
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
  // Without a NUL, find returns npos and substr keeps all the data. Data of "end", a newline and
  // padding NULs becomes "end", which marker_index can then match exactly.
  std::string text = data.substr(0, data.find('\0'));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  for (char &c : text)
    if (!std::isprint(static_cast<unsigned char>(c))) c = '.';
  return text;
}

/// Whether the writes chosen of an interval are none, or its first few: the
/// states the prefixes already give.
bool is_prefix(const std::vector<bool> &chosen) {
  // Finds the first write left out and then looks for a chosen one behind it. Chosen, chosen, left
  // out is a prefix; chosen, left out, chosen is not. An interval with every write chosen counts
  // as a prefix too.
  size_t first_left_out = 0;
  while (first_left_out < chosen.size() && chosen[first_left_out]) ++first_left_out;
  for (size_t i = first_left_out; i < chosen.size(); ++i)
    if (chosen[i]) return false;
  return true;
}

// A seed_seq keeps 32 bits of each number, so both values go in as halves. The same seed and salt
// repeat the same draws, which makes a run reproducible. The salt separates the uses: each
// interval passes its start, and the sampling of states passes UINT64_MAX.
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
  // Begins with every write chosen and asks bit only about the open positions, so a FUA write
  // stays in whatever bit answers. Such a write is reported complete only once it is on stable
  // storage, and a cut cannot take it back.
  auto chosen_for = [&](auto bit) {
    std::vector<bool> chosen(writes.size(), true);
    for (size_t i = 0; i < open.size(); ++i) chosen[open[i]] = bit(i);
    return chosen;
  };

  std::vector<std::vector<bool>> picked;
  // Sixteen open writes mean at most 65,536 masks to go through. The limit also keeps the shift
  // below well inside 64 bits.
  constexpr size_t most_open_to_list = 16;
  if (open.size() <= most_open_to_list) {
    // Bit i of the mask says whether the i-th open write is kept. With two plain writes, mask 0 is
    // empty, 1 keeps the first and 3 keeps both, all of them prefixes; only mask 2, the second
    // write alone, is picked.
    for (uint64_t mask = 0; mask < (uint64_t{1} << open.size()); ++mask) {
      std::vector<bool> chosen = chosen_for([&](size_t i) { return (mask >> i & 1) != 0; });
      if (!is_prefix(chosen)) picked.push_back(chosen);
      // One more than wanted is enough to know that the full list is too long, so the listing
      // stops there.
      if (picked.size() > options.subsets) break;
    }
  }
  if (picked.size() > options.subsets || open.size() > most_open_to_list) {
    // The partial list is thrown away: its masks are the lowest ones, which would favour the early
    // writes of the interval.
    picked.clear();
    std::set<std::vector<bool>> seen;
    std::mt19937_64 random = generator(options.seed, start);
    // Draws may repeat or turn out to be prefixes, so the number of tries is bounded to make the
    // loop end. Fewer subsets than wanted can come out.
    for (size_t tries = 0; picked.size() < options.subsets && tries < 64 * options.subsets;
         ++tries) {
      // The top bit of each draw serves as a coin toss for one open write.
      std::vector<bool> chosen = chosen_for([&](size_t) { return random() >> 63 != 0; });
      if (!is_prefix(chosen) && seen.insert(chosen).second) picked.push_back(chosen);
    }
  }

  // Turns positions within the interval into indices in the log. They come out in rising order, as
  // image_builder::build demands of extras.
  std::vector<std::vector<size_t>> subsets;
  for (const std::vector<bool> &chosen : picked) {
    std::vector<size_t> entries;
    for (size_t i = 0; i < writes.size(); ++i)
      if (chosen[i]) entries.push_back(writes[i]);
    subsets.push_back(entries);
  }
  return subsets;
}

// A newline at the end adds no empty line, and an empty text gives no lines at all. check_state
// relies on the latter to report nothing when a check returns nothing.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool exists(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

/// The contents of a file, "" when there is none.
std::string contents_of(const std::string &path) {
  g_autofree char *contents = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &size, nullptr)) return "";
  // Built with the size, so that content after a NUL byte is kept.
  return std::string(contents, size);
}

std::string without_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Newlines at the end go first, or the last line would be empty: "a", "b" and two newlines give
// "b". Text without a newline is returned whole.
std::string last_line(const std::string &text) {
  const std::string lines = without_newlines(text);
  const size_t newline = lines.rfind('\n');
  return newline == std::string::npos ? lines : lines.substr(newline + 1);
}

/// Unpacks a tar archive into dir (made if missing); false when tar fails.
bool unpack(const std::string &archive, const std::string &dir) {
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) fail_errno(dir);
  // With -m, tar does not restore the modification times held in the archive.
  const char *argv[] = {"tar", "-mxf", archive.c_str(), "-C", dir.c_str(), nullptr};
  int status = -1;
  g_autoptr(GError) error = nullptr;
  // Two kinds of failure part here. A tar that cannot be started is a fault of the lab and throws;
  // one that runs and fails returns false, which check_guest_state turns into a problem of the
  // state. The const_cast only fits the argument type.
  if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                             G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, nullptr, nullptr, &status, &error))
    fail("tar: " + std::string(error->message));
  // A tar killed by a signal did not exit normally and so counts as a failure as well.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// The index of the first marker with the given text.
size_t marker_index(const write_log &log, const std::string &text) {
  for (size_t i = 0; i < log.entries.size(); ++i)
    if (log.entries[i].marker && log.entries[i].text == text) return i;
  fail("no marker \"" + text + "\" in the log");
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
  // Reached only by a value outside the enumerators.
  return "?";
}

// Tells the entries to replay from those that only mark a place or a point in time. A flush counts
// when it carries sectors of its own; markers do not count, even those that were written as data.
bool changes_image(const log_entry &entry) {
  if (entry.marker || entry.kind == entry_kind::mark) return false;
  return entry.kind != entry_kind::flush || entry.sectors > 0;
}

// The log is a superblock followed by entries, each a header that fills one whole sector with its
// data, if any, in whole sectors behind it. fs_sectors is where the file system ends; what is
// written from there on is taken as a marker. A log that breaks any of these rules is refused, not
// read in part.
write_log read_log(const std::string &path, uint64_t fs_sectors) {
  const std::string data = slurp(path);
  // Does no bounds check of its own; each use comes after a test that the data reaches far enough.
  auto bytes = [&](uint64_t offset) {
    return reinterpret_cast<const unsigned char *>(data.data()) + offset;
  };
  // The last field read starts at byte 24 and takes 4 bytes, which makes 28.
  constexpr size_t super_size = 28;
  // The size is tested first, so a file too short for the magic is never read past its end.
  if (data.size() < super_size || little_endian(bytes(0), 8) != log_magic)
    fail(path + ": not a write log (no log magic in sector 0)");
  if (little_endian(bytes(8), 8) != log_version)
    fail(path + ": unknown log version " + std::to_string(little_endian(bytes(8), 8)));
  write_log log;
  uint64_t count = little_endian(bytes(16), 8);
  uint64_t sector_size = little_endian(bytes(24), 4);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // not. Zero would pass that test but fails the lower bound.
  if (sector_size < 512 || sector_size >= (1 << 24) || (sector_size & (sector_size - 1)) != 0)
    fail(path + ": bad log sector size " + std::to_string(sector_size));
  log.sector_size = static_cast<uint32_t>(sector_size);

  uint64_t offset = sector_size;  // the first entry follows the superblock
  for (uint64_t index = 0; index < count; ++index) {
    const std::string where = path + ": entry " + std::to_string(index);
    // Testing for the smaller size first keeps the unsigned subtraction from wrapping.
    if (data.size() < offset || data.size() - offset < sector_size)
      fail(where + " is cut short (the superblock counts " + std::to_string(count) + ")");
    log_entry entry;
    entry.sector = little_endian(bytes(offset), 8);
    entry.sectors = little_endian(bytes(offset + 8), 8);
    uint64_t flags = little_endian(bytes(offset + 16), 8);
    uint64_t data_length = little_endian(bytes(offset + 24), 8);
    // A flag that is not known might change what the entry means, so the log is refused instead of
    // being misread.
    if ((flags & ~(flush_flag | fua_flag | discard_flag | mark_flag | metadata_flag)) != 0)
      fail(where + " has unknown flags " + std::to_string(flags));
    // An entry may carry several flags, and the first match in this order decides: a flush that is
    // also FUA becomes a flush. The metadata flag is accepted and does not affect the kind.
    entry.kind = flags & mark_flag      ? entry_kind::mark
                 : flags & flush_flag   ? entry_kind::flush
                 : flags & discard_flag ? entry_kind::discard
                 : flags & fua_flag     ? entry_kind::fua
                                        : entry_kind::write;
    offset += sector_size;
    // Cannot wrap, because the header sector was just found to lie inside the data.
    uint64_t room = data.size() - offset;
    // A discard names a range of sectors, but no data for it follows in the log. Taking its length
    // as data would put the next entry in the wrong place.
    if (entry.kind == entry_kind::discard) {
      entry.data_size = 0;
    } else if (entry.sectors > 0) {
      // Dividing the room, not multiplying the count, keeps a huge sector count from overflowing
      // its way past the check.
      if (entry.sectors > room / sector_size) fail(where + "'s data is cut short");
      entry.data_size = entry.sectors * sector_size;
    } else if (data_length > 0) {
      // Without sectors, the length is in bytes and the data is padded to whole sectors: 6 bytes
      // take 512 with a sector size of 512. The length is compared with the room before it is
      // rounded up, so the sum cannot overflow, and again after.
      if (data_length > room) fail(where + "'s data is cut short");
      entry.data_size = (data_length + sector_size - 1) / sector_size * sector_size;
      if (entry.data_size > room) fail(where + "'s data is cut short");
    }
    entry.data_offset = offset;
    offset += entry.data_size;

    if (entry.kind == entry_kind::mark) {
      entry.marker = true;
      // Takes the exact length and not the padded size, so the padding stays out of the text.
      entry.text = marker_text(data.substr(entry.data_offset, data_length));
    } else if (entry.sector < fs_sectors && entry.sectors > fs_sectors - entry.sector) {
      // The condition subtracts, so it cannot overflow: on 100 sectors, 20 sectors written at
      // sector 90 exceed the 10 that are left.
      fail(where + " writes across the end of the file system at sector " +
           std::to_string(fs_sectors));
    } else if (entry.sectors > 0 && entry.sector >= fs_sectors) {
      // An ordinary write beyond the file system touches none of its blocks, and its data is read
      // as the text of a marker.
      entry.marker = true;
      entry.text = marker_text(data.substr(entry.data_offset, entry.data_size));
    }
    log.entries.push_back(entry);
  }
  return log;
}

std::string describe(const write_log &log, size_t index) {
  // at throws for an index past the end, where plain indexing would be undefined.
  const log_entry &entry = log.entries.at(index);
  std::string line = std::to_string(index) + " " + kind_name(entry.kind) + " " +
                     std::to_string(entry.sector) + " " + std::to_string(entry.sectors);
  if (entry.marker) line += " mark " + entry.text;
  return line;
}

// Flushes cut the log into intervals. What came before a flush is durable, while the writes of the
// open interval may have reached the disk in part and out of order. Names tell the kinds apart: w
// for a prefix within an interval, s for a subset of one, f for the state at a flush, and final
// for the whole log. tally counts by that first letter.
std::vector<crash_state> crash_states(const write_log &log, const state_options &options) {
  std::vector<crash_state> states;
  // Runs parallel to states, one flag for each, and is what the sampling at the end goes by.
  std::vector<bool> optional;  // neither a flush's state nor the final one
  auto add = [&](crash_state state, bool is_optional) {
    if (is_optional && options.only_flushes) return;
    states.push_back(std::move(state));
    optional.push_back(is_optional);
  };

  size_t start = 0;            // the state the current interval starts from
  std::vector<size_t> writes;  // its entries that change the image
  auto close_interval = [&] {
    // Stops before the last write, since the state after it is the one that the flush or the final
    // state adds. For writes 3, 5 and 6 this gives w3 with prefix 4 and w5 with prefix 6; a prefix
    // is a count of entries, hence the + 1.
    for (size_t i = 0; i + 1 < writes.size(); ++i)
      add({"w" + std::to_string(writes[i]), writes[i] + 1, {}}, true);
    // add would drop the subsets in this mode anyway; returning here saves drawing them.
    if (options.only_flushes) return;
    size_t k = 0;
    for (std::vector<size_t> &extras : interval_subsets(log, writes, start, options))
      add({"s" + std::to_string(start) + "-" + std::to_string(k++), start, std::move(extras)},
          true);
  };
  for (size_t i = 0; i < log.entries.size(); ++i) {
    const log_entry &entry = log.entries[i];
    if (entry.kind == entry_kind::flush) {
      // Must come before start moves on, because the states of the interval are built from its old
      // start.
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
  // The writes after the last flush form an interval too, though no flush ends it.
  close_interval();
  add({"final", log.entries.size(), {}}, false);

  // A negative sample keeps all states. With zero, only the flush states and the final one remain.
  if (options.sample < 0) return states;
  std::vector<size_t> others;
  for (size_t i = 0; i < states.size(); ++i)
    if (optional[i]) others.push_back(i);
  // A sample larger than the number of optional states keeps them all. The bound also keeps the
  // divisor in the loop below from becoming zero.
  size_t keep = std::min(others.size(), static_cast<size_t>(options.sample));
  std::mt19937_64 random = generator(options.seed, UINT64_MAX);
  // The first steps of a shuffle: each of the first keep places takes a random element from those
  // not yet placed, so no state is drawn twice.
  for (size_t i = 0; i < keep; ++i)
    std::swap(others[i], others[i + random() % (others.size() - i)]);
  std::set<size_t> kept(others.begin(), others.begin() + keep);
  std::vector<crash_state> sampled;
  // Walks the states in their old order, so the sample keeps the order of the log whatever the
  // draw was.
  for (size_t i = 0; i < states.size(); ++i)
    if (!optional[i] || kept.count(i) != 0) sampled.push_back(states[i]);
  return sampled;
}

std::string format_state(const crash_state &state) {
  // The line is the name, the prefix and the extras with single spaces between them, which
  // parse_state reads back.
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
    // Tested by hand because stoull would accept a sign, leading white space, or digits with other
    // text behind them.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      fail("not a state line: " + line);
    return static_cast<size_t>(std::stoull(text));
  };
  state.prefix = number(word);
  while (in >> word) state.extras.push_back(number(word));
  // case_report joins case and state names with a slash, so a name with one of its own would be
  // ambiguous.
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
  // mmap refuses a length of zero, so an empty log stays unmapped.
  if (log_size_ == 0) return;
  void *mapped = mmap(nullptr, log_size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) fail_errno(log_path);
  // The mapping outlives the descriptor, which closes when the constructor ends. The destructor
  // releases it.
  log_data_ = static_cast<const unsigned char *>(mapped);
}

image_builder::~image_builder() {
  if (log_data_ != nullptr) munmap(const_cast<unsigned char *>(log_data_), log_size_);
}

// Replays one entry onto the open image. A flush with data and a FUA entry are written like a
// plain write; by now only their content matters.
void image_builder::apply(int out, uint64_t image_size, const log_entry &entry) const {
  if (!changes_image(entry)) return;
  const uint64_t at = entry.sector * log_.sector_size;
  const uint64_t size = entry.sectors * log_.sector_size;
  // The first comparison catches sectors so large that the multiplication above may have wrapped.
  // The second catches an entry that starts inside the image and ends beyond it.
  if (entry.sector > image_size / log_.sector_size || at + size > image_size)
    fail("an entry at sector " + std::to_string(entry.sector) + " lies past the end of the image");
  if (entry.kind == entry_kind::discard) {
    // The hole reads back as zeros and the file keeps its size. Where the file system cannot punch
    // holes, the zeros are written out instead.
    if (fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                  static_cast<off_t>(size)) == 0)
      return;
    const std::string zeros(size, '\0');
    if (pwrite(out, zeros.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size))
      fail_errno("zeroing a discard");
    return;
  }
  // Reading behind the end of the mapping could kill the process with a signal, so the range is
  // checked first and an error thrown.
  if (entry.data_offset + size > log_size_) fail("the log changed since it was read");
  if (pwrite(out, log_data_ + entry.data_offset, size, static_cast<off_t>(at)) !=
      static_cast<ssize_t>(size))
    fail_errno("writing an entry to the state image");
}

// The whole state is checked before any file is opened, so a bad one leaves an existing image at
// out_path alone.
void image_builder::build(const crash_state &state, const std::string &out_path) const {
  const size_t count = log_.entries.size();
  if (state.prefix > count) fail("state " + state.name + " goes past the end of the log");
  // The first entry not yet accounted for. Each extra must be at or after it, which enforces
  // rising order and rules out both duplicates and entries that the prefix already holds. With
  // prefix 4 and extras 5 and 7 it goes from 4 to 6 to 8.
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
  // A clone shares the blocks of the base until one side is written, so it is quick and takes
  // little space. It works only within one file system that supports it.
  if (ioctl(out.get(), FICLONE, base.get()) != 0) {
    // No shared extents here: copy the data of the base, leaving its holes.
    if (ftruncate(out.get(), status.st_size) != 0) fail_errno(out_path);
    std::string buffer;
    for (off_t data = 0;;) {
      data = lseek(base.get(), data, SEEK_DATA);
      // ENXIO means that there is no data from this offset on, which is the normal way out of the
      // loop.
      if (data < 0 && errno == ENXIO) break;
      if (data < 0) fail_errno(base_path_);
      // The end of the file counts as a hole, so this finds an end for the last stretch of data
      // too.
      off_t hole = lseek(base.get(), data, SEEK_HOLE);
      if (hole < 0) fail_errno(base_path_);
      while (data < hole) {
        // The call advances the offsets it is given, so it gets copies; data moves on only once
        // the amount is known.
        off_t from = data, to = data;
        ssize_t copied =
            copy_file_range(base.get(), &from, out.get(), &to, static_cast<size_t>(hole - data), 0);
        // Covers an error as well as a result of zero, which would otherwise repeat for ever. The
        // piece is then copied through a buffer of at most 1 MiB, and the next round tries the
        // direct way again.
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
  // Log order matters, because a later write to the same sectors has to win. The extras all lie
  // behind the prefix and rise, so they come last.
  for (size_t i = 0; i < state.prefix; ++i) apply(out.get(), image_size, log_.entries[i]);
  for (size_t extra : state.extras) apply(out.get(), image_size, log_.entries[extra]);
}

// These words start the lines that format_problem writes and problem_of_word reads. A new kind
// needs a case here and a place in the list there.
const char *problem_word(problem_kind kind) {
  switch (kind) {
    case problem_kind::broken:
      return "broken";
    case problem_kind::torn:
      return "torn";
    case problem_kind::differs:
      return "differs";
    case problem_kind::temporary:
      return "temporary";
    case problem_kind::mount:
      return "mount";
    case problem_kind::run:
      return "run";
    case problem_kind::unchecked:
      return "unchecked";
  }
  return "?";
}

// Compares with what problem_word returns, so each word is spelled in one place. A kind left out
// of the list would be written but refused when read.
problem_kind problem_of_word(const std::string &word) {
  for (problem_kind kind :
       {problem_kind::broken, problem_kind::torn, problem_kind::differs, problem_kind::temporary,
        problem_kind::mount, problem_kind::run, problem_kind::unchecked})
    if (word == problem_word(kind)) return kind;
  fail("no kind of problem " + word);
}

// Takes four snapshots: the store before the run, after an undisturbed run, as the cut left it,
// and after the next run on what the cut left. The first checks ask whether the state itself is
// sound, the later ones whether the next run repairs it fully.
std::vector<problem> check_state(const test_support::store_snapshot &before,
                                 const test_support::store_snapshot &clean,
                                 const test_support::store_snapshot &state,
                                 const test_support::store_snapshot &after) {
  std::vector<problem> problems;
  // Gives one problem for each line of a result, so an empty result adds none.
  auto add = [&](problem_kind kind, const std::string &prefix, const std::string &lines) {
    for (const std::string &line : lines_of(lines)) problems.push_back({kind, prefix + line});
  };
  add(problem_kind::broken, "rule broken: ", fault::broken_rules(state));
  add(problem_kind::torn,
      "torn file: ", fault::torn_files(before, clean, fault::without_temporary_files(state)));
  // One problem for each entry, whose content may take more than one line.
  const test_support::store_snapshot kept = fault::without_temporary_files(after);
  // Takes snapshots of at most one entry each, so that its text describes a single file. An empty
  // snapshot stands for an entry that is missing on that side.
  auto differs = [&](const test_support::store_snapshot &expected,
                     const test_support::store_snapshot &found) {
    std::string text = fault::difference(expected, found);
    // Has to come before pop_back, which is undefined on an empty string.
    if (text.empty()) return;
    text.pop_back();
    problems.push_back(
        {problem_kind::differs, "the next run does not end as the clean run: " + text});
  };
  // Goes through what should be there, changed or missing entries included; the loop after it
  // finds those that should not be there.
  for (const auto &entry : clean) {
    test_support::store_snapshot found;
    if (auto at = kept.find(entry.first); at != kept.end()) found.insert(*at);
    differs({entry}, found);
  }
  for (const auto &entry : kept)
    if (clean.count(entry.first) == 0) differs({}, {entry});
  // Looks at the store after the next run and not at the state itself: a cut may well leave a
  // temporary file, but the run that follows is expected to clear it.
  for (const auto &entry : after)
    if (fault::is_temporary_file(entry.first))
      problems.push_back(
          {problem_kind::temporary, "temporary file " + entry.first + " left behind"});
  return problems;
}

// Goes through the guest's result files in the order in which the steps took place. A failed mount
// or an unreadable archive ends the check, since nothing that follows could be compared.
std::vector<problem> check_guest_state(const test_support::store_snapshot &before,
                                       const test_support::store_snapshot &clean,
                                       const std::string &state_dir) {
  const std::string mount_rc = contents_of(state_dir + "/mount.rc");
  // contents_of gives "" for a missing file and for an empty one, so existence is asked
  // separately. Missing means unchecked; an empty file is not "0" and counts as a failed mount.
  if (!exists(state_dir + "/mount.rc"))
    return {{problem_kind::unchecked, "not checked: the guest did not get to it"}};
  if (without_newlines(mount_rc) != "0")
    return {{problem_kind::mount,
             "does not mount: " + last_line(contents_of(state_dir + "/mount.out"))}};
  const std::string state_root = state_dir + "/state", after_root = state_dir + "/after";
  if (!unpack(state_dir + "/state.tar", state_root))
    return {{problem_kind::mount, "the store could not be read after the mount"}};
  if (!unpack(state_dir + "/after.tar", after_root))
    return {{problem_kind::run, "the store could not be read after the run"}};

  std::vector<problem> problems;
  const std::string program_rc = without_newlines(contents_of(state_dir + "/program.rc"));
  // A missing program.rc reads as "" and is reported here as well. A failed run does not end the
  // check: the stores are still compared.
  if (program_rc != "0") {
    const std::string out = contents_of(state_dir + "/program.out");
    problems.push_back({problem_kind::run, "the run on it exited with " + program_rc + ": " +
                                               out.substr(0, out.find('\n'))});
  }
  // The mere presence of this file reports the failure; its content is not read.
  if (exists(state_dir + "/umount.rc"))
    problems.push_back({problem_kind::mount,
                        "does not unmount: " + last_line(contents_of(state_dir + "/umount.out"))});
  for (problem &found : check_state(before, clean, read_store(state_root), read_store(after_root)))
    problems.push_back(std::move(found));
  return problems;
}

// Makes one line of a problem, the kind and the text with a tab between them.
std::string format_problem(const problem &found) {
  std::string text = found.text;
  for (char &c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) c = '?';
  return std::string(problem_word(found.kind)) + "\t" + text;
}

// Splits at the first tab only, so tabs within the text survive the round trip.
problem parse_problem(const std::string &line) {
  const size_t tab = line.find('\t');
  if (tab == std::string::npos) fail("not a problem line: " + line);
  return {problem_of_word(line.substr(0, tab)), line.substr(tab + 1)};
}

std::vector<crash_state> states_after_marker(const write_log &log,
                                             const std::vector<crash_state> &states,
                                             const std::string &text) {
  // A prefix counts entries, so one greater than the marker's index includes the marker: for a
  // marker at index 10 that is a prefix of 11 or more. A state with a shorter prefix still
  // qualifies when one of its extras lies behind the marker.
  const size_t marker = marker_index(log, text);
  std::vector<crash_state> kept;
  for (const crash_state &state : states)
    if (state.prefix > marker || std::any_of(state.extras.begin(), state.extras.end(),
                                             [&](size_t extra) { return extra > marker; }))
      kept.push_back(state);
  return kept;
}

marked_run measure_marked_run(const write_log &log) {
  // Both markers must be in the log, or marker_index throws. If end comes before start, the loop
  // does not run and the counts stay zero.
  const size_t start = marker_index(log, "start"), end = marker_index(log, "end");
  marked_run run;
  uint64_t sectors = 0;
  for (size_t i = start + 1; i < end; ++i) {
    const log_entry &entry = log.entries[i];
    // A flush directly behind the start marker is left out of the count.
    if (entry.kind == entry_kind::flush && i != start + 1) ++run.flushes;
    if (entry.kind == entry_kind::write && !entry.marker) sectors += entry.sectors;
  }
  // Multiplied before dividing, so rounding happens once: 3 sectors of 512 bytes give 1 KiB.
  run.kib_written = sectors * log.sector_size / 1024;
  return run;
}

size_t sync_calls(const std::string &operations_path) {
  std::ifstream in(operations_path);
  if (!in) fail_errno(operations_path);
  size_t calls = 0;
  for (std::string line; std::getline(in, line);) {
    // Only the first two words of a line matter, the number and the operation. Lines with fewer
    // words are passed over.
    std::istringstream words(line);
    std::string number, op;
    // Changing operations are numbered; "-" marks a read.
    if (words >> number >> op && number != "-" &&
        (op == "sync" || op == "dirsync" || op == "flush"))
      ++calls;
  }
  return calls;
}

std::string measurement_row(const std::string &file_system, const measurement &program,
                            const measurement &floor) {
  char ratio[32];
  // With no floor flushes the ratio is printed as 0.000 instead of dividing by zero. 30 program
  // flushes against 20 give 1.500.
  std::snprintf(ratio, sizeof ratio, "%.3f",
                floor.record.flushes == 0 ? 0.0
                                          : static_cast<double>(program.record.flushes) /
                                                static_cast<double>(floor.record.flushes));
  return "| " + file_system + " | " + std::to_string(program.record.flushes) + " | " +
         std::to_string(floor.record.flushes) + " | " + ratio + " | " +
         std::to_string(program.record.kib_written) + " | " +
         std::to_string(floor.record.kib_written) + " | " + std::to_string(program.sync_calls) +
         " | " + std::to_string(floor.sync_calls) + " |\n";
}

// The columns stand in the order in which measurement_row writes its cells; change the two
// together.
const char *const measurement_header =
    "| file system | program flushes | floor flushes | ratio | program KiB written |"
    " floor KiB written | program sync calls | floor sync calls |\n"
    "|---|---:|---:|---:|---:|---:|---:|---:|\n";

flash_run parse_flash_counts(const std::string &text) {
  std::map<std::string, uint64_t> values;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    // Words without an equals sign are skipped, which lets rename_probe_row pass its whole line,
    // leading words included.
    if (equals == std::string::npos) continue;
    const std::string value = word.substr(equals + 1);
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
      fail("not a count: " + word);
    // When a name comes twice, the later count replaces the earlier one.
    values[word.substr(0, equals)] = std::stoull(value);
  }
  auto count = [&](const char *name) {
    auto found = values.find(name);
    // A count that is missing throws; taken as zero it would look like a measured result.
    if (found == values.end()) fail(std::string("no count of ") + name + " in: " + text);
    return found->second;
  };
  flash_run run;
  run.writes = count("writes");
  run.kib_written = count("bytes") / 1024;
  run.header_writes = count("headers");
  run.erasures = count("erases");
  run.commits = count("commits");
  return run;
}

flash_run read_flash_counts(const std::string &path) {
  std::ifstream in(path);
  if (!in) fail_errno(path);
  std::ostringstream text;
  text << in.rdbuf();
  return parse_flash_counts(text.str());
}

std::string flash_measurement_row(const std::string &file_system, const flash_run &program,
                                  size_t program_sync_calls, const flash_run &floor,
                                  size_t floor_sync_calls) {
  // Shared by both rows, so that program and floor cannot differ in the order of their columns.
  auto cells = [](const flash_run &run, size_t sync_calls) {
    return std::to_string(run.commits) + " | " + std::to_string(run.kib_written) + " | " +
           std::to_string(run.writes) + " | " + std::to_string(run.erasures) + " | " +
           std::to_string(sync_calls);
  };
  return "| " + file_system + " | program | " + cells(program, program_sync_calls) + " |\n| " +
         file_system + " | floor | " + cells(floor, floor_sync_calls) + " |\n";
}

// The columns after the run name follow the cells of flash_measurement_row.
const char *const flash_measurement_header =
    "| file system | run | commits | KiB programmed | UBI writes | eraseblocks erased |"
    " sync calls |\n"
    "|---|---|---:|---:|---:|---:|---:|\n";

std::string rename_probe_row(const std::string &line) {
  std::istringstream words(line);
  std::string sync, content;
  // A probe line starts with the kind of sync and the content found, old or new, followed by the
  // counts: "directory new writes=..." and so on.
  if (!(words >> sync >> content) || (content != "old" && content != "new"))
    fail("not a probe line: " + line);
  const flash_run run = parse_flash_counts(line);
  static const std::map<std::string, std::string> syncs = {
      {"none", "nothing"}, {"directory", "fsync of the directory"}, {"filesystem", "syncfs"}};
  // A kind of sync that has no wording in the map is refused, so a new one needs an entry there.
  const auto found = syncs.find(sync);
  if (found == syncs.end()) fail("not a probe line: " + line);
  const std::string &what = found->second;
  return "| " + what + " | " + (content == "new" ? "yes" : "no") + " | " +
         std::to_string(run.commits) + " | " + std::to_string(run.kib_written) + " | " +
         std::to_string(run.writes) + " |\n";
}

const char *const rename_probe_header =
    "| after the rename | the rename survives the cut | commits | KiB programmed |"
    " UBI writes |\n"
    "|---|---|---:|---:|---:|\n";

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// parse_case depends on this to refuse names with a slash too many.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t found = text.find(separator, at);
    // When no separator is left, found is npos and the length reaches past the end, which substr
    // cuts to the rest of the text.
    parts.push_back(text.substr(at, found - at));
    if (found == std::string::npos) return parts;
    at = found + 1;
  }
}

// Reads names of the form fs/kernel/arch/store, where fs may be fs+lower and a fifth part may be
// noop- with a name. "a+b/k/m/small/noop-x" gives fs a, lower b and noop x. A dash stands for a
// part that is not there, and table_row tests for it.
lab_case parse_case(const std::string &name, const std::string &expect) {
  const std::vector<std::string> parts = split(name, '/');
  if (parts.size() < 4 || parts.size() > 5 ||
      std::any_of(parts.begin(), parts.end(), [](const std::string &part) { return part.empty(); }))
    fail("not a case name: " + name);
  lab_case lab;
  lab.name = name;
  const size_t plus = parts[0].find('+');
  lab.fs = parts[0].substr(0, plus);
  lab.lower = plus == std::string::npos ? "-" : parts[0].substr(plus + 1);
  lab.kernel = parts[1];
  lab.arch = parts[2];
  lab.store = parts[3];
  lab.noop = "-";
  if (parts.size() == 5) {
    // rfind from position 0 finds the text only at the very start. The 5 below is the length of
    // "noop-".
    if (parts[4].rfind("noop-", 0) != 0) fail("not a case name: " + name);
    lab.noop = parts[4].substr(5);
  }
  if (expect != "whole" && expect != "broken")
    fail("case " + name + " expects " + expect + " (whole or broken)");
  lab.expects_broken = expect == "broken";
  return lab;
}

namespace {

/// Whether a problem counts against a state: a temporary file does not when
/// they are allowed.
bool counts(const problem &found, bool allow_temporary) {
  return found.kind != problem_kind::temporary || !allow_temporary;
}

}  // namespace

case_tally tally(const std::vector<std::string> &checked,
                 const std::vector<state_problem> &problems, bool allow_temporary) {
  case_tally counts_of;
  // Each comparison adds 0 or 1. The state named final starts with an f and so counts among those
  // at flushes.
  counts_of.states = checked.size();
  for (const std::string &name : checked) {
    counts_of.at_flushes += name[0] == 'f';
    counts_of.prefixes += name[0] == 'w';
    counts_of.subsets += name[0] == 's';
    counts_of.between_operations += name[0] == 'c';
    counts_of.at_header_writes += name[0] == 'h';
  }
  // Sets of state names, because a state with several problems must count once.
  std::set<std::string> with_problems, with_broken, with_temporary;
  for (const state_problem &entry : problems) {
    const problem_kind kind = entry.found.kind;
    if (counts(entry.found, allow_temporary)) with_problems.insert(entry.state);
    if (kind == problem_kind::broken || kind == problem_kind::torn) with_broken.insert(entry.state);
    // Files are counted singly and states once. Both counts are kept even when temporary files are
    // allowed and do not make a state bad.
    if (kind == problem_kind::temporary) {
      ++counts_of.temporary_files;
      with_temporary.insert(entry.state);
    }
  }
  counts_of.with_problems = with_problems.size();
  counts_of.with_broken_rules = with_broken.size();
  counts_of.with_temporary_files = with_temporary.size();
  return counts_of;
}

// Turns the meaning of a result round for a case with an injected fault: it passes only if at
// least one state shows a broken or torn rule, which proves that the lab can see such damage. Any
// other case passes only with no counted problem at all.
case_result judge(const lab_case &lab, const case_tally &counts_of) {
  case_result result;
  result.counts = counts_of;
  if (lab.expects_broken) {
    result.passed = counts_of.with_broken_rules > 0;
    result.verdict = result.passed ? "passed: the injected fault is seen"
                                   : "FAILED: no rule broken with " + lab.noop +
                                         " a no-op: the lab does not see the fault";
  } else {
    result.passed = counts_of.with_problems == 0;
    result.verdict = result.passed ? "passed" : "FAILED";
  }
  return result;
}

std::string case_report(const lab_case &lab, const std::vector<std::string> &checked,
                        const std::vector<state_problem> &problems, bool allow_temporary,
                        long seconds, const std::string &problems_path, case_result *result) {
  // Limits for the printed report: problems for each state, states listed for a case that expects
  // damage, and characters for each problem.
  constexpr size_t shown_problems = 3, shown_states = 3, widest = 160;
  std::map<std::string, std::vector<std::string>> texts;
  for (const state_problem &entry : problems)
    if (counts(entry.found, allow_temporary)) {
      std::string text = format_problem(entry.found);
      // format_problem is used for its cleaning of unprintable characters; the kind and the tab it
      // puts in front are cut off again.
      text.erase(0, text.find('\t') + 1);
      // A longer text keeps 157 characters, and the three dots bring it to 160.
      if (text.size() > widest) text = text.substr(0, widest - 3) + "...";
      texts[entry.state].push_back(text);
    }
  std::string report;
  size_t listed = 0;
  // Following the checked names gives the report their order. A problem of a state that is not
  // among them is neither listed here nor dropped from the tally.
  for (const std::string &name : checked) {
    auto found = texts.find(name);
    if (found == texts.end()) continue;
    // Only a case that expects damage is cut short. The counter runs on past the limit so that the
    // line after the loop can say how many states were left out; in other cases it stays zero.
    if (lab.expects_broken && ++listed > shown_states) continue;
    const std::vector<std::string> &lines = found->second;
    std::string line = "state " + lab.name + "/" + name + ": ";
    for (size_t i = 0; i < lines.size() && i < shown_problems; ++i)
      line += (i > 0 ? "; " : "") + lines[i];
    if (lines.size() > shown_problems)
      line += "; and " + std::to_string(lines.size() - shown_problems) + " more";
    report += line + "; rerun: bash tests/crash_lab/run.sh --case " + lab.name + " --state " +
              name + "\n";
  }
  if (listed > shown_states)
    report += "case " + lab.name + ": " + std::to_string(listed - shown_states) +
              " more states with problems (" + problems_path + ")\n";

  *result = judge(lab, tally(checked, problems, allow_temporary));
  // The tally goes by all the problems, not just by those that were listed above.
  const case_tally &c = result->counts;
  // States named with c or h are described in their own words. If there is at least one of them,
  // the counts of flushes, prefixes and subsets are not printed.
  const std::string kinds =
      c.between_operations + c.at_header_writes > 0
          ? std::to_string(c.between_operations) + " cuts between operations, " +
                std::to_string(c.at_header_writes) + " at volume header writes"
          : std::to_string(c.at_flushes) + " at flushes, " + std::to_string(c.prefixes) +
                " write prefixes, " + std::to_string(c.subsets) + " subsets";
  report += "case " + lab.name + ": " + std::to_string(c.states) + " states checked (" + kinds +
            "), " + std::to_string(c.with_problems) + " with problems, " +
            std::to_string(c.with_broken_rules) + " with rules broken; " +
            std::to_string(c.temporary_files) + " temporary files left in " +
            std::to_string(c.with_temporary_files) + " states; " + std::to_string(seconds) +
            " s: " + result->verdict + "\n";
  return report;
}

std::string table_row(const lab_case &lab, const case_result *result) {
  const std::string fs = lab.lower == "-" ? lab.fs : "overlay: " + lab.lower + " under " + lab.fs;
  std::string row = "| " + fs + " | " + lab.kernel + " | " + lab.arch + " | " + lab.store + " | " +
                    lab.noop + " | ";
  // A null result stands for a case that was not run. Its row has as many cells as the others, so
  // the table stays whole.
  if (result == nullptr) return row + "- | - | - | not checked |\n";
  return row + std::to_string(result->counts.states) + " | " +
         std::to_string(result->counts.with_broken_rules) + " | " +
         std::to_string(result->counts.temporary_files) + " | " + result->verdict + " |\n";
}

// The column order is shared with table_row.
const char *const table_header =
    "| file system | kernel | architecture | store | injected no-op | states checked |"
    " rules broken | temporary files | result |\n"
    "|---|---|---|---|---|---:|---:|---:|---|\n";

// Keeps what lies under the top directories user and system, with those directories themselves.
// Anything else at the root, such as the lost+found of an ext4 file system, is not part of the
// store and would show up as a difference.
test_support::store_snapshot read_store(const std::string &root) {
  test_support::store_snapshot files = test_support::snapshot_of(root);
  for (auto entry = files.begin(); entry != files.end();) {
    const std::string top = entry->first.substr(0, entry->first.find('/'));
    // erase returns the next entry, and the erased iterator must not be used again, so the loop
    // advances here and not in its header.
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
      // A directory that exists already is accepted, so a snapshot can be written over an earlier
      // one.
      if (mkdir(path.c_str(), file.mode) != 0 && errno != EEXIST) fail_errno(path);
    } else {
      descriptor fd(open_or_fail(path, O_WRONLY | O_CREAT | O_TRUNC, file.mode));
      if (write(fd.get(), file.content.data(), file.content.size()) !=
          static_cast<ssize_t>(file.content.size()))
        fail_errno(path);
    }
    // mkdir and open take the bits of the umask off the mode, so it is set again explicitly.
    if (chmod(path.c_str(), file.mode) != 0) fail_errno(path);
  }
}

// Fills root with a store of the named kind and returns a summary of what was written.
std::string write_store(const std::string &kind, const std::string &root) {
  if (kind == "small" || kind == "user") {
    // The store is first made in a scratch directory and then carried over as a snapshot, so that
    // files can be left out on the way.
    test_support::rule_store scratch;
    fault::write_mixed_store(scratch);
    test_support::store_snapshot files = scratch.snapshot();
    // "user" keeps the user rule directory's files only: every rename of the
    // run is then in one directory, whose syncs after the renames are syncs
    // of that directory rather than flushes of the file system.
    if (kind == "user") {
      // The slash at the end keeps a directory whose name merely begins the same from matching.
      // Directories are kept wherever they are, so only files drop out.
      const std::string user_dir = std::string(test_support::user_rules) + "/";
      for (auto entry = files.begin(); entry != files.end();)
        entry = entry->second.is_directory || entry->first.rfind(user_dir, 0) == 0
                    ? std::next(entry)
                    : files.erase(entry);
    }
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
  fail("no store kind " + kind + " (small, user or large)");
}

}  // namespace crash_lab
