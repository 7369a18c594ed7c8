// A synthetic rule store: N rules spread over the two rule directories (every
// fourth rule in the user directory, the rest in the system directory), in a
// fixed mix that resembles a device's store.
//
// Per 20 rules:
//   8  storage status property rules: <id>_property_0.xml is converted in place
//   5  storage status event rules: <id>_event.xml moves to <id>_property_2.xml,
//      <id>.conf loses "event" and gains the index; two other property
//      documents (0 and 1) are read and left alone
//   3  rules already migrated (a Disruption property document)
//   2  other event rules (a device input event, left alone)
//   2  other property rules (a storage capacity property, left alone)
// Every rule has an <id>.conf and an <id>_action_0.xml; the action documents
// are never read by the migration. Every seventh rule's files have mode 0600.
#ifndef RULE_MIGRATION_BENCH_SYNTHETIC_STORE_H
#define RULE_MIGRATION_BENCH_SYNTHETIC_STORE_H

#include <string>

/// What write_synthetic_store() wrote.
struct synthetic_store_summary {
  unsigned long rules = 0;
  unsigned long files = 0;
  unsigned long convert_in_place = 0;  ///< documents the migration rewrites in place
  unsigned long move_event = 0;        ///< event rules the migration moves
};

/// Writes rules 1 to count below root (root/user/1/rules, root/system/rules,
/// made as needed); throws std::system_error when a file cannot be written.
synthetic_store_summary write_synthetic_store(const std::string &root, unsigned long count);

#endif
