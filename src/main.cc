// rule-migration: run once at boot, before the action engine starts.
// Takes no arguments and always exits 0; failures are printed on standard
// output, one message each.
#include <csignal>

#include "rule_migration.h"

int main(int, char **) {
  // A closed reader of standard output must not end the run half-way.
  signal(SIGPIPE, SIG_IGN);
  scan_rule_directory(user_rule_directory);
  scan_rule_directory(system_rule_directory);
  return 0;
}
