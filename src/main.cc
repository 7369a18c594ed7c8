// rule-migration: run once at boot, before the action engine starts.
// Failures are printed on standard output, one message each, and the exit
// status is always 0. "--help" and "--version" answer and touch no file; every
// other argument is ignored.
#include <glib.h>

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

/// True when G_MESSAGES_DEBUG asks for this program's debug messages: "all",
/// or a list of domains that names it, as GLib reads the variable.
bool debug_messages_wanted() {
  const char *wanted = g_getenv("G_MESSAGES_DEBUG");
  if (wanted == nullptr) return false;
  g_auto(GStrv) domains = g_strsplit_set(wanted, " ,", 0);
  return g_strv_contains(domains, "all") || g_strv_contains(domains, G_LOG_DOMAIN);
}

/// Writes the program's log messages to the journal when standard error is
/// connected to it, else to standard error: never to standard output, which
/// holds the failure messages and nothing else (GLib's own writer sends debug
/// messages there). Debug and info messages only when asked for.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField *fields, gsize count,
                           gpointer /*unused*/) {
  if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0 && !debug_messages_wanted())
    return G_LOG_WRITER_HANDLED;
  if (g_log_writer_is_journald(fileno(stderr)) &&
      g_log_writer_journald(level, fields, count, nullptr) == G_LOG_WRITER_HANDLED)
    return G_LOG_WRITER_HANDLED;
  g_autofree char *text = g_log_writer_format_fields(level, fields, count, FALSE);
  fprintf(stderr, "%s\n", text);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

int main(int argc, char **argv) {
  // A closed reader of standard output must not end the run half-way.
  signal(SIGPIPE, SIG_IGN);
  g_log_set_writer_func(write_log, nullptr, nullptr);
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
