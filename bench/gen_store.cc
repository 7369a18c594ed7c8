// Writes a synthetic rule store for the benchmark (synthetic_store.h says what
// it holds).
//
// Usage: rule-migration-gen-store ROOT N
//   ROOT/user/1/rules and ROOT/system/rules are created; ROOT is what the
//   benchmark mounts at /etc/actionengine.
//
// Prints a one-line summary: how many files of each kind were written, and how
// many files the migration is expected to rewrite.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "synthetic_store.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rule-migration-gen-store ROOT N\n");
    return 2;
  }
  const std::string root = argv[1];
  char *end = nullptr;
  unsigned long count = std::strtoul(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0') {
    std::fprintf(stderr, "rule-migration-gen-store: N must be a number\n");
    return 2;
  }
  try {
    synthetic_store_summary summary = write_synthetic_store(root, count);
    std::printf("rules=%lu files=%lu convert_in_place=%lu move_event=%lu\n", summary.rules,
                summary.files, summary.convert_in_place, summary.move_event);
  } catch (const std::system_error &error) {
    std::fprintf(stderr, "rule-migration-gen-store: %s\n", error.what());
    return 1;
  }
  return 0;
}
