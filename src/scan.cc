#include "file_write.h"
#include "messages.h"
#include "rule_migration.h"

rule_file_kind classify_rule_file_name(const char *name) {
  if (g_strrstr(name, "_property_") != nullptr) return rule_file_kind::property;
  if (g_strrstr(name, "_event.") != nullptr) return rule_file_kind::event;
  return rule_file_kind::other;
}

void scan_rule_directory(rule_batch &batch, const char *dir) {
  g_autoptr(GDir) listing = g_dir_open(dir, 0, nullptr);
  if (listing == nullptr) {
    batch_report(batch, messages::open_directory, dir);
    return;
  }
  // An interrupted run's temporary files go before anything here is read.
  batch_remove_temporary_leftovers(batch, dir, listing);
  // Each file is decided before the next name is read, and its changes wait
  // in the run's batch; the name is the listing's and is not kept past the
  // call.
  while (const char *name = g_dir_read_name(listing)) {
    rule_file_kind kind = classify_rule_file_name(name);
    if (kind != rule_file_kind::other) convert_rule_file(batch, dir, name, kind);
  }
}
