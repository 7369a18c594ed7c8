#include <glib/gprintf.h>

#include "file_write.h"
#include "rule_migration.h"

rule_file_kind classify_rule_file_name(const char *name) {
  if (g_strrstr(name, "_property_") != nullptr) return rule_file_kind::property;
  if (g_strrstr(name, "_event.") != nullptr) return rule_file_kind::event;
  return rule_file_kind::other;
}

void scan_rule_directory(const char *dir, size_t batch_size) {
  g_autoptr(GDir) listing = g_dir_open(dir, 0, nullptr);
  if (listing == nullptr) {
    g_printf("Failed to open directory: '%s'", dir);
    return;
  }
  // An interrupted run's temporary files go before anything here is read.
  remove_temporary_leftovers(dir, listing);
  // Each file is decided before the next name is read, and its changes wait
  // in the batch; the name is the listing's and is not kept past the call.
  rule_batch batch(batch_size);
  while (const char *name = g_dir_read_name(listing)) {
    switch (classify_rule_file_name(name)) {
      case rule_file_kind::property:
        convert_rule_file(batch, dir, name, true);
        break;
      case rule_file_kind::event:
        convert_rule_file(batch, dir, name, false);
        break;
      case rule_file_kind::other:
        break;
    }
  }
  batch_commit(batch);
}
