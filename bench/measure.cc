// Runs one command and reports what it cost, to the microsecond: wall time
// (monotonic clock around fork and wait), user and system CPU time and peak
// resident memory (from wait4's rusage of that one child).
//
// Usage: rule-migration-measure RESULT_FILE COMMAND [ARG...]
//   Appends "wall_s user_s sys_s maxrss_kib exit_status" as one line to
//   RESULT_FILE. The command's standard streams are inherited.
//   Exits with the command's exit status (128 + signal when it was killed).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

double seconds(const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double seconds(const timespec &t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rule-migration-measure RESULT_FILE COMMAND [ARG...]\n");
    return 2;
  }
  std::FILE *result = std::fopen(argv[1], "a");
  if (result == nullptr) {
    std::perror(argv[1]);
    return 2;
  }

  timespec start{}, stop{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &stop);

  int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(result, "%.6f %.6f %.6f %ld %d\n", seconds(stop) - seconds(start),
               seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss, exit_status);
  return std::fclose(result) == 0 ? exit_status : 2;
}
