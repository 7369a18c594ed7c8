// rule-migration: run once at boot, before the action engine starts.
// Failures are printed on standard output, one message each, and the exit
// status is always 0. "--help" and "--version" answer and touch no file; every
// other argument is ignored.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "batch.h"
#include "rule_migration.h"

namespace {

constexpr const char usage[] =
    "Usage: rule-migration [--help | --version]\n"
    "Moves the action engine's rules in /etc/actionengine/user/1/rules, then in\n"
    "/etc/actionengine/system/rules, from storage Status triggers to storage\n"
    "Disruption triggers, in place. Run it once at boot after an upgrade, before\n"
    "the action engine starts. Failures are printed on standard output; the exit\n"
    "status is always 0.\n"
    "\n"
    "  --help     print this text and exit, changing nothing\n"
    "  --version  print the version and exit, changing nothing\n"
    "Any other argument is ignored.\n";

}  // namespace

int main(int argc, char **argv) {
  // A closed reader of standard output must not end the run half-way.
  signal(SIGPIPE, SIG_IGN);
  // The first of "--help" and "--version", wherever it stands, decides.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(usage, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      fputs("rule-migration " RULE_MIGRATION_VERSION "\n", stdout);
      return 0;
    }
  }
  // One batch for the whole run: both directories' changes are committed
  // together, when the batch is full and when the run ends.
  rule_batch batch;
  scan_rule_directory(batch, user_rule_directory);
  scan_rule_directory(batch, system_rule_directory);
  batch_finish(batch);
  return 0;
}
