/*
 * Checks how file names are sorted into kinds and what a scan of a whole rule directory does to
 * it. Each scan test fills a scratch store, runs the scan through the local helper and compares
 * the text captured from standard output, where empty text means nothing was reported. The helper
 * finishes the batch before it returns, so files and snapshots examined afterwards show the
 * committed result.
 */
#include <gtest/gtest.h>

#include <string>

#include "rule_migration.h"
#include "rule_store.h"

namespace {

using test_support::disruption_document;
using test_support::rule_store;
using test_support::trigger_document;

TEST(ClassifyRuleFileName, LooksForTheSubstringsAnywhereWithPropertyFirst) {
  struct row {
    const char *name;
    rule_file_kind kind;
  };
  // A name is a property when it contains "_property_", and otherwise an event when it contains
  // "_event.", with case significant. So "x_property_y_event.z", which holds both, is a property,
  // while "4_event" lacks the dot and "4property_0.xml" the leading underscore.
  const row rows[] = {
      {"4_property_1.xml", rule_file_kind::property},
      {"x_property_y_event.z", rule_file_kind::property},
      {"a_event.b_property_", rule_file_kind::property},
      {"_property_", rule_file_kind::property},
      {"4_event.xml", rule_file_kind::event},
      {"9_event.bak", rule_file_kind::event},
      {"old_event.x", rule_file_kind::event},
      {"_event.", rule_file_kind::event},
      {"4_event", rule_file_kind::other},
      {"4.conf", rule_file_kind::other},
      {"4_Event.xml", rule_file_kind::other},
      {"4_PROPERTY_0.xml", rule_file_kind::other},
      {"4property_0.xml", rule_file_kind::other},
      {"4-event.xml", rule_file_kind::other},
      {"", rule_file_kind::other},
      // The program's own temporary file names are no documents.
      {".rule-migration-A1b2C3", rule_file_kind::other},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(classify_rule_file_name(r.name), r.kind);
  }
}

std::string scan(const std::string &dir) {
  return test_support::capture_stdout([&] {
    rule_batch batch;
    scan_rule_directory(batch, dir.c_str());
    // Finished inside the capture, so that anything printed while committing is compared too.
    batch_finish(batch);
  });
}

TEST(ScanRuleDirectory, ReportsADirectoryThatCannotBeListedWithoutALineBreak) {
  rule_store store;
  store.write("a_file", "");
  EXPECT_EQ(scan(store.path("missing")),
            "Failed to open directory: '" + store.path("missing") + "'");
  EXPECT_EQ(scan(store.path("a_file")), "Failed to open directory: '" + store.path("a_file") + "'");
}

TEST(ScanRuleDirectory, SkipsEverythingThatIsNoTriggerDocument) {
  rule_store store;
  // Broken content that a read would report: no output shows none was read.
  for (const char *name : {"1.conf", "2.conf", "3_event", "notes.txt", "4_Event.xml"})
    store.write(name, "<not xml");
  // Taken after the writes, so equality afterwards shows that contents and modes are unchanged and
  // no entry came or went.
  auto before = store.snapshot();
  EXPECT_EQ(scan(store.root()), "");
  EXPECT_EQ(store.snapshot(), before);
}

TEST(ScanRuleDirectory, HandsSubdirectoriesWithTriggerNamesToTheConversion) {
  rule_store store;
  // The name contains "_event.", which is enough to make it an event; the error then comes from
  // reading a directory as a file.
  store.make_directory("5_event.d");
  EXPECT_EQ(scan(store.root()), "Failed to read file: '" + store.path("5_event.d") + "'\n");
}

TEST(ScanRuleDirectory, ConvertsEveryTriggerAndASecondRunChangesNothing) {
  rule_store store;
  const auto status = [](const char *topic2, const char *key, const char *value) {
    return trigger_document({{"disk_id", "SD_DISK"},
                             {"topic0", "Storage"},
                             {"topic1", "Status"},
                             {"topic2", topic2},
                             {key, value}});
  };
  store.write("1_property_0.xml", status("Locked", "locked", "1"));
  store.write("2.conf", "[action_rule]\nevent=2_event.xml\n");
  store.write("2_event.xml", status("Available", "available", "1"));
  // With 0 already in the properties list, the converted event is expected as number 1; rule 2 has
  // no list and starts at 0.
  store.write("3.conf", "[action_rule]\nevent=3_event.xml\nproperties=0;\n");
  store.write("3_property_0.xml", trigger_document({{"topic0", "Device"}, {"topic1", "Input"}}));
  store.write("3_event.xml", status("Removed", "removed", "0"));
  store.write("4_property_0.xml", disruption_document("SD_DISK", 0));

  EXPECT_EQ(scan(store.root()), "");
  auto after = store.snapshot();
  EXPECT_EQ(store.read("1_property_0.xml"), disruption_document("SD_DISK", 1));
  EXPECT_EQ(store.read("2_property_0.xml"), disruption_document("SD_DISK", 0));
  EXPECT_EQ(store.read("2.conf"), "[action_rule]\nproperties=0;\n");
  EXPECT_EQ(store.read("3_property_1.xml"), disruption_document("SD_DISK", 1));
  EXPECT_EQ(store.read("3.conf"), "[action_rule]\nproperties=0;1;\n");
  EXPECT_FALSE(store.exists("2_event.xml"));
  EXPECT_FALSE(store.exists("3_event.xml"));
  // Seven files went in and seven remain, two property files having replaced the two event files;
  // a leftover temporary file would break the count.
  EXPECT_EQ(after.size(), 7u);

  EXPECT_EQ(scan(store.root()), "");
  EXPECT_EQ(store.snapshot(), after);
}

}  // namespace
