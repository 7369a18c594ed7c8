// crash_lab_tool: the crash lab's host side.
//
//   crash_lab_tool store small|large DIR
//       Writes a workload store under DIR (DIR/user/1/rules, DIR/system/rules)
//       and prints a one-line summary. small takes every kind of change the
//       program makes; large queues more than two full batches.
//   crash_lab_tool log LOG [--fs-sectors N]
//       Lists the entries of the write log, one a line:
//       "<index> <kind> <sector> <sectors>", kind write, flush, fua, discard or
//       mark, and " mark <text>" after a marker (a write at or past sector N,
//       or a mark entry of the log).
//   crash_lab_tool states LOG --fs-sectors N [--seed S] [--subsets K]
//                  [--only-flushes] [--sample M]
//       Prints the crash states of the log, one a line:
//       "<name> <prefix> [<extra>...]": entries [0, prefix) applied, then the
//       extras, writes of the interval after the prefix's last flush. Names:
//       f<i> at the flush i (none for a flush after no write: its state is the
//       one before), w<i> after the write i (every write of an interval but its
//       last), s<start>-<k> subsets of the interval that starts at entry start
//       (default K 8, seed 1), final for the whole log. --only-flushes keeps
//       the f states and final; --sample M keeps them and M of the others,
//       chosen with the seed. Markers are never applied.
//   crash_lab_tool build BASE_IMG LOG OUT_DIR --fs-sectors N < states
//       Writes OUT_DIR/<name>.img for each state line read (a copy of BASE_IMG
//       that keeps its holes, the state's entries applied; a discard zeroes
//       its sectors) and prints "built <n> states in <s> s (<ms> ms each)".
//   crash_lab_tool check [--allow-temporary] BEFORE_DIR CLEAN_DIR STATE_DIR AFTER_DIR
//       Each a store root (holding user/ and system/; nothing else there is
//       read, lost+found, say): the store before the run, after a clean run,
//       in the crash state, and after a run on the crash state. Prints one
//       line per problem and exits 1 if there is any: a rule of STATE that is
//       not whole, a file of STATE that holds neither what it held BEFORE nor
//       what it holds in CLEAN, AFTER differing from CLEAN, a temporary file
//       in AFTER. With --allow-temporary, temporary files are counted
//       ("temporary files: <n>") and not a problem.
// Sectors are the log's (512 bytes in the lab's recordings). Exit status 2 for
// a usage error or a log, image or state that cannot be used.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "crash_lab.h"

namespace {

[[noreturn]] void usage() {
  std::fputs(
      "usage: crash_lab_tool store small|large DIR\n"
      "       crash_lab_tool log LOG [--fs-sectors N]\n"
      "       crash_lab_tool states LOG --fs-sectors N [--seed S] [--subsets K] [--only-flushes]"
      " [--sample M]\n"
      "       crash_lab_tool build BASE_IMG LOG OUT_DIR --fs-sectors N < states\n"
      "       crash_lab_tool check [--allow-temporary] BEFORE_DIR CLEAN_DIR STATE_DIR AFTER_DIR\n",
      stderr);
  std::exit(2);
}

/// The words of a command line: its operands, and the values of its options.
struct arguments {
  std::vector<std::string> operands;
  uint64_t fs_sectors = UINT64_MAX;
  bool has_fs_sectors = false;
  crash_lab::state_options states;
  bool allow_temporary = false;
};

uint64_t number(const char *text) {
  char *end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || *text == '-') usage();
  return value;
}

arguments parse(int argc, char **argv) {
  arguments parsed;
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) usage();
      return number(argv[++i]);
    };
    if (word == "--fs-sectors") {
      parsed.fs_sectors = value();
      parsed.has_fs_sectors = true;
    } else if (word == "--seed") {
      parsed.states.seed = value();
    } else if (word == "--subsets") {
      parsed.states.subsets = static_cast<unsigned>(value());
    } else if (word == "--sample") {
      parsed.states.sample = static_cast<long>(value());
    } else if (word == "--only-flushes") {
      parsed.states.only_flushes = true;
    } else if (word == "--allow-temporary") {
      parsed.allow_temporary = true;
    } else if (word.rfind("--", 0) == 0) {
      usage();
    } else {
      parsed.operands.push_back(word);
    }
  }
  return parsed;
}

int build(const arguments &args) {
  const std::string &out_dir = args.operands[2];
  crash_lab::write_log log = crash_lab::read_log(args.operands[1], args.fs_sectors);
  crash_lab::image_builder builder(args.operands[0], args.operands[1], log);
  std::filesystem::create_directories(out_dir);
  auto started = std::chrono::steady_clock::now();
  size_t built = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    crash_lab::crash_state state = crash_lab::parse_state(line);
    builder.build(state, out_dir + "/" + state.name + ".img");
    ++built;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::printf("built %zu states in %.2f s (%.1f ms each)\n", built, took.count(),
              built == 0 ? 0.0 : took.count() * 1000 / static_cast<double>(built));
  return 0;
}

int check(const arguments &args) {
  std::vector<test_support::store_snapshot> stores;
  for (const std::string &root : args.operands) stores.push_back(crash_lab::read_store(root));
  int temporary_files = 0;
  std::string problems = crash_lab::check_state(stores[0], stores[1], stores[2], stores[3],
                                                args.allow_temporary, &temporary_files);
  std::fputs(problems.c_str(), stdout);
  if (args.allow_temporary) std::printf("temporary files: %d\n", temporary_files);
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) usage();
  const std::string command = argv[1];
  arguments args = parse(argc, argv);
  auto operands_are = [&](size_t count) {
    if (args.operands.size() != count) usage();
  };
  try {
    if (command == "store") {
      operands_are(2);
      std::printf("%s\n", crash_lab::write_store(args.operands[0], args.operands[1]).c_str());
      return 0;
    }
    if (command == "log") {
      operands_are(1);
      crash_lab::write_log log = crash_lab::read_log(args.operands[0], args.fs_sectors);
      for (size_t i = 0; i < log.entries.size(); ++i)
        std::printf("%s\n", crash_lab::describe(log, i).c_str());
      return 0;
    }
    if (command == "states") {
      operands_are(1);
      if (!args.has_fs_sectors) usage();
      crash_lab::write_log log = crash_lab::read_log(args.operands[0], args.fs_sectors);
      for (const crash_lab::crash_state &state : crash_lab::crash_states(log, args.states))
        std::printf("%s\n", crash_lab::format_state(state).c_str());
      return 0;
    }
    if (command == "build") {
      operands_are(3);
      if (!args.has_fs_sectors) usage();
      return build(args);
    }
    if (command == "check") {
      operands_are(4);
      return check(args);
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "crash_lab_tool: %s\n", error.what());
    return 2;
  }
  usage();
}
