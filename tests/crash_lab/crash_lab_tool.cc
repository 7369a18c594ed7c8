// crash_lab_tool: the crash lab's host side.
//
//   crash_lab_tool store small|user|large DIR
//       Writes a workload store under DIR (DIR/user/1/rules, DIR/system/rules)
//       and prints a one-line summary. small takes every kind of change the
//       program makes; user is small's user rule directory alone; large has
//       1,600 rules, 1,040 of them to change.
//   crash_lab_tool log LOG [--fs-sectors N]
//       Lists the entries of the write log, one a line:
//       "<index> <kind> <sector> <sectors>", kind write, flush, fua, discard or
//       mark, and " mark <text>" after a marker (a write at or past sector N,
//       or a mark entry of the log).
//   crash_lab_tool states LOG --fs-sectors N [--seed S] [--subsets K]
//                  [--only-flushes] [--sample M] [--after-marker TEXT]
//       Prints the crash states of the log, one a line:
//       "<name> <prefix> [<extra>...]": entries [0, prefix) applied, then the
//       extras, writes of the interval after the prefix's last flush. Names:
//       f<i> at the flush i (none for a flush after no write: its state is the
//       one before), w<i> after the write i (every write of an interval but its
//       last), s<start>-<k> subsets of the interval that starts at entry start
//       (default K 8, seed 1), final for the whole log. --only-flushes keeps
//       the f states and final; --sample M keeps them and M of the others,
//       chosen with the seed. --after-marker then keeps the states that reach
//       past the first marker with that text. Markers are never applied.
//   crash_lab_tool build BASE_IMG LOG OUT_DIR --fs-sectors N < states
//       Writes OUT_DIR/<name>.img for each state line read (a copy of BASE_IMG
//       that keeps its holes, the state's entries applied; a discard zeroes
//       its sectors) and prints "built <n> states in <s> s (<ms> ms each)".
//   crash_lab_tool check [--allow-temporary] BEFORE_DIR CLEAN_DIR OUT_DIR < states
//       BEFORE_DIR and CLEAN_DIR are store roots (holding user/ and system/;
//       nothing else there is read, lost+found, say): the store before the
//       run and after a clean run. For each state line read, checks what the
//       guest's check job left in OUT_DIR/<name> and prints a line
//       "<name>\t<kind>\t<text>" for each problem, kind one of broken, torn,
//       differs, temporary, mount, run, unchecked. Exits 1 if there is any;
//       with --allow-temporary a temporary file is none.
//   crash_lab_tool report [--allow-temporary] --jobs J --seconds S --guests FILE
//                  < cases
//       Reads a line "<name>\t<expect>\t<dir>\t<log>" for each case run
//       (expect whole or broken) and prints, for each, its log, its states
//       with problems and its summary, then the table of cases and a line of
//       the totals; a case is checked when dir holds "seconds" (and "checked",
//       its state lines, and "problems", lines as check prints them). FILE
//       holds a line "<case> <job> <seconds>" for each guest. Exits 1 when a
//       case failed or was not checked.
//   crash_lab_tool measure < file-systems
//       Reads a line "<file system>\t<fs sectors>\t<dir>" for each measured
//       file system, dir holding program.log and floor.log (the records) and
//       program.ops and floor.ops (the fault injector's logs of the two runs),
//       or "-" when it was not measured, and prints the table of device
//       flushes, KiB written and sync calls. A dir of a simulated NAND chip
//       holds program.trace and floor.trace (the guest's counts of the flash's
//       writes, erasures and commits) instead of the records, and probes (what
//       a rename survives): their tables follow. Exits 1 when one was not
//       measured.
// Sectors are the log's (512 bytes in the lab's recordings). Exit status 2 for
// a usage error or a log, image, state or file that cannot be used.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crash_lab.h"

namespace {

[[noreturn]] void usage() {
  std::fputs(
      "usage: crash_lab_tool store small|user|large DIR\n"
      "       crash_lab_tool log LOG [--fs-sectors N]\n"
      "       crash_lab_tool states LOG --fs-sectors N [--seed S] [--subsets K] [--only-flushes]"
      " [--sample M] [--after-marker TEXT]\n"
      "       crash_lab_tool build BASE_IMG LOG OUT_DIR --fs-sectors N < states\n"
      "       crash_lab_tool check [--allow-temporary] BEFORE_DIR CLEAN_DIR OUT_DIR < states\n"
      "       crash_lab_tool report [--allow-temporary] --jobs J --seconds S --guests FILE"
      " < cases\n"
      "       crash_lab_tool measure < file-systems\n",
      stderr);
  std::exit(2);
}

/// The words of a command line: its operands, and the values of its options.
struct arguments {
  std::vector<std::string> operands;
  uint64_t fs_sectors = UINT64_MAX;
  bool has_fs_sectors = false;
  crash_lab::state_options states;
  std::string after_marker;
  bool allow_temporary = false;
  uint64_t jobs = 0, seconds = 0;
  std::string guests;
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
    auto text = [&] {
      if (i + 1 >= argc) usage();
      return std::string(argv[++i]);
    };
    auto value = [&] { return number(text().c_str()); };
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
    } else if (word == "--after-marker") {
      parsed.after_marker = text();
    } else if (word == "--allow-temporary") {
      parsed.allow_temporary = true;
    } else if (word == "--jobs") {
      parsed.jobs = value();
    } else if (word == "--seconds") {
      parsed.seconds = value();
    } else if (word == "--guests") {
      parsed.guests = text();
    } else if (word.rfind("--", 0) == 0) {
      usage();
    } else {
      parsed.operands.push_back(word);
    }
  }
  return parsed;
}

/// The lines of a file, or of standard input for "-"; the lines that are
/// empty or white space are left out.
std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) throw std::runtime_error("cannot read " + path);
  }
  std::istream &in = path == "-" ? std::cin : file;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.find_first_not_of(" \t") != std::string::npos) lines.push_back(line);
  return lines;
}

/// The contents of a file, "" when it is empty or cannot be read.
std::string contents_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The fields of a tab-separated line; throws unless there are count of them.
std::vector<std::string> fields(const std::string &line, size_t count) {
  std::vector<std::string> found = crash_lab::split(line, '\t');
  if (found.size() != count)
    throw std::runtime_error("not " + std::to_string(count) + " fields: " + line);
  return found;
}

int build(const arguments &args) {
  const std::string &out_dir = args.operands[2];
  crash_lab::write_log log = crash_lab::read_log(args.operands[1], args.fs_sectors);
  crash_lab::image_builder builder(args.operands[0], args.operands[1], log);
  std::filesystem::create_directories(out_dir);
  auto started = std::chrono::steady_clock::now();
  size_t built = 0;
  for (const std::string &line : lines_of("-")) {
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
  const test_support::store_snapshot before = crash_lab::read_store(args.operands[0]);
  const test_support::store_snapshot clean = crash_lab::read_store(args.operands[1]);
  bool any = false;
  for (const std::string &line : lines_of("-")) {
    const std::string name = crash_lab::parse_state(line).name;
    for (const crash_lab::problem &found :
         crash_lab::check_guest_state(before, clean, args.operands[2] + "/" + name)) {
      std::printf("%s\t%s\n", name.c_str(), crash_lab::format_problem(found).c_str());
      any = any || found.kind != crash_lab::problem_kind::temporary || !args.allow_temporary;
    }
  }
  return any ? 1 : 0;
}

int report(const arguments &args) {
  bool failed = false;
  size_t cases = 0, states = 0;
  std::string table;
  for (const std::string &line : lines_of("-")) {
    const std::vector<std::string> field = fields(line, 4);
    const crash_lab::lab_case lab = crash_lab::parse_case(field[0], field[1]);
    const std::string &dir = field[2];
    std::fputs(contents_of(field[3]).c_str(), stdout);
    ++cases;
    if (!std::filesystem::exists(dir + "/seconds")) {
      std::printf("case %s: not checked (see above)\n", lab.name.c_str());
      table += crash_lab::table_row(lab, nullptr);
      failed = true;
      continue;
    }
    std::vector<std::string> checked;
    for (const std::string &state : lines_of(dir + "/checked"))
      checked.push_back(crash_lab::parse_state(state).name);
    std::vector<crash_lab::state_problem> problems;
    for (const std::string &problem_line : lines_of(dir + "/problems")) {
      const size_t tab = problem_line.find('\t');
      problems.push_back(
          {problem_line.substr(0, tab), crash_lab::parse_problem(problem_line.substr(tab + 1))});
    }
    const long seconds = std::stol(lines_of(dir + "/seconds").at(0));
    crash_lab::case_result result;
    std::fputs(crash_lab::case_report(lab, checked, problems, args.allow_temporary, seconds,
                                      dir + "/problems", &result)
                   .c_str(),
               stdout);
    table += crash_lab::table_row(lab, &result);
    failed = failed || !result.passed;
    states += result.counts.states;
  }
  long guest_seconds = 0;
  for (const std::string &line : lines_of(args.guests))
    guest_seconds += std::stol(line.substr(line.rfind(' ') + 1));
  std::printf("\n%s%s\n", crash_lab::table_header, table.c_str());
  std::printf(
      "crash lab: %zu cases, %zu states in %llu s with %llu guests at once; the guests ran %ld s"
      " in all\n",
      cases, states, static_cast<unsigned long long>(args.seconds),
      static_cast<unsigned long long>(args.jobs), guest_seconds);
  return failed ? 1 : 0;
}

int measure() {
  bool failed = false;
  std::string table = crash_lab::measurement_header, flash_table, probe_table;
  for (const std::string &line : lines_of("-")) {
    const std::vector<std::string> field = fields(line, 3);
    const std::string &dir = field[2];
    if (dir == "-") {
      table += "| " + field[0] + " | not measured | | | | | | |\n";
      failed = true;
      continue;
    }
    if (std::filesystem::exists(dir + "/program.trace")) {
      flash_table += crash_lab::flash_measurement_row(
          field[0], crash_lab::read_flash_counts(dir + "/program.trace"),
          crash_lab::sync_calls(dir + "/program.ops"),
          crash_lab::read_flash_counts(dir + "/floor.trace"),
          crash_lab::sync_calls(dir + "/floor.ops"));
      for (const std::string &probe : lines_of(dir + "/probes"))
        probe_table += crash_lab::rename_probe_row(probe);
      continue;
    }
    const uint64_t fs_sectors = number(field[1].c_str());
    auto measured = [&](const std::string &run) {
      return crash_lab::measurement{
          crash_lab::measure_marked_run(crash_lab::read_log(dir + "/" + run + ".log", fs_sectors)),
          crash_lab::sync_calls(dir + "/" + run + ".ops")};
    };
    table += crash_lab::measurement_row(field[0], measured("program"), measured("floor"));
  }
  if (!flash_table.empty())
    table += std::string("\nOn NAND:\n\n") + crash_lab::flash_measurement_header + flash_table;
  if (!probe_table.empty())
    table += std::string("\nA rename on NAND, then a power cut:\n\n") +
             crash_lab::rename_probe_header + probe_table;
  std::fputs(table.c_str(), stdout);
  return failed ? 1 : 0;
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
      std::vector<crash_lab::crash_state> states = crash_lab::crash_states(log, args.states);
      if (!args.after_marker.empty())
        states = crash_lab::states_after_marker(log, states, args.after_marker);
      for (const crash_lab::crash_state &state : states)
        std::printf("%s\n", crash_lab::format_state(state).c_str());
      return 0;
    }
    if (command == "build") {
      operands_are(3);
      if (!args.has_fs_sectors) usage();
      return build(args);
    }
    if (command == "check") {
      operands_are(3);
      return check(args);
    }
    if (command == "report") {
      operands_are(0);
      if (args.jobs == 0 || args.guests.empty()) usage();
      return report(args);
    }
    if (command == "measure") {
      operands_are(0);
      return measure();
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "crash_lab_tool: %s\n", error.what());
    return 2;
  }
  usage();
}
