/*
 * Checks the conversion of storage status triggers into Disruption triggers, from the smallest
 * pieces up to whole files. The first tests pin the flag, the written text and the reading of
 * keyvalue elements without touching a store. The later ones put documents into a fresh
 * rule_store, call convert_now with stdout captured, and compare the messages and the files with
 * what is expected. The last argument of convert_now is true for a property document, rewritten
 * under its own name, and false for an event document, whose trigger ends up in a property file.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "rule_migration.h"
#include "rule_store.h"
#include "xml/xml_node.h"

namespace {

using test_support::disruption_document;
using test_support::keyvalues;
using test_support::rule_store;
using test_support::trigger_document;

// Three rules show in the table. Removed gives 1 whatever the value; Available gives 1 for exactly
// "0"; anything else, an absent topic2 included, gives 1 for exactly "1". Case matters:
// "available" with "0" falls under the last rule and gives 0, where "Available" gives 1.
TEST(DisruptionFlag, FollowsTopic2ThenTheStatusValue) {
  struct row {
    const char *topic2;
    const char *status_value;
    int flag;
  };
  const row rows[] = {
      {"Removed", "0", 1},   {"Removed", "1", 1},     {"Removed", nullptr, 1},
      {"Available", "0", 1}, {"Available", "1", 0},   {"Available", nullptr, 0},
      {"Available", "", 0},  {"Locked", "1", 1},      {"Locked", "0", 0},
      {"Full", "1", 1},      {"Readonly", "true", 0}, {nullptr, "1", 1},
      {nullptr, nullptr, 0}, {"removed", "0", 0},     {"available", "0", 0},
      {"Locked", " 1", 0},
  };
  for (const row &r : rows) {
    // A std::string must not be built from a null pointer, so absent values get a word of their
    // own in the trace.
    SCOPED_TRACE(std::string(r.topic2 ? r.topic2 : "(absent)") + "/" +
                 (r.status_value ? r.status_value : "(absent)"));
    EXPECT_EQ(disruption_flag(r.topic2, r.status_value), r.flag);
  }
}

TEST(DisruptionDocument, IsTheExactOneLineTextWithDiskIdEscaped) {
  g_autofree char *plain = format_disruption_document("disk1", 1);
  // The expected text is spelled out here instead of coming from disruption_document, so this
  // check stands apart from the helper that the table below and the file tests compare with.
  EXPECT_STREQ(plain,
               "<property><expression><keyvalue key=\"disk_id\" value=\"disk1\"></keyvalue>"
               "<keyvalue key=\"topic0\" name-space=\"korvane\" value=\"Storage\"></keyvalue>"
               "<keyvalue key=\"topic1\" name-space=\"korvane\" value=\"Disruption\"></keyvalue>"
               "<keyvalue key=\"disruption\" value=\"1\"><tag tag=\"property-state\"></tag>"
               "</keyvalue></expression></property>");

  struct row {
    const char *disk_id;
    const char *written;
  };
  // An absent and an empty disk_id are written alike. The last row holds markup that, left
  // unescaped, would end the value early and add a keyvalue element of its own to the document.
  const row rows[] = {
      {nullptr, ""},
      {"", ""},
      {"SD_DISK", "SD_DISK"},
      {"a\tb\nc\rd e", "a&#9;b&#10;c&#13;d e"},  // read back as spaces if written as they are
      {"a\"b<c&d>e'f", "a&quot;b&lt;c&amp;d&gt;e&apos;f"},
      {"\"/><keyvalue key=\"topic1\" value=\"Status",
       "&quot;/&gt;&lt;keyvalue key=&quot;topic1&quot; value=&quot;Status"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.disk_id ? r.disk_id : "(absent)");
    g_autofree char *document = format_disruption_document(r.disk_id, 0);
    EXPECT_EQ(document, disruption_document(r.written, 0));
    // The written document reads back as one Disruption trigger with the same disk_id.
    trigger_fields fields;
    // An assertion, not an expectation: the fields mean nothing after a failed parse. It ends the
    // whole test, so the rows after it do not run either.
    ASSERT_TRUE(read_trigger_fields(document, strlen(document), &fields));
    EXPECT_EQ(fields.topic1, "Disruption");
    // An absent disk_id comes back as an empty string and not as an unset field, because the
    // element is written with value="" in both cases.
    EXPECT_EQ(fields.disk_id, r.disk_id ? r.disk_id : "");
  }
}

// Elements take effect in document order, so the last one with a given key decides. Keys match by
// exact case: "Topic0" is as unknown as "direction" and leaves the field alone.
TEST(ReadTriggerFields, LaterElementsOverrideAndUnknownKeysAreIgnored) {
  struct row {
    const char *name;
    keyvalues pairs;
    // A nullptr here stands for a field that is not set, as distinct from "" for a field set to an
    // empty value.
    std::vector<const char *> expected;  ///< topic0, topic1, topic2, disk_id, status value
  };
  const row rows[] = {
      {"all fields",
       {{"topic0", "Storage"},
        {"topic1", "Status"},
        {"topic2", "Locked"},
        {"disk_id", "d"},
        {"locked", "1"}},
       {"Storage", "Status", "Locked", "d", "1"}},
      {"the later topic1 decides",
       {{"topic1", "Status"}, {"topic1", "Disruption"}},
       {nullptr, "Disruption", nullptr, nullptr, nullptr}},
      {"any status key fills the status value, the last one wins",
       {{"removed", "1"}, {"full", "0"}, {"readonly", "1"}, {"available", "0"}},
       {nullptr, nullptr, nullptr, nullptr, "0"}},
      {"an unknown key neither sets nor clears",
       {{"locked", "1"}, {"direction", "0"}, {"Topic0", "Storage"}, {"disruption", "0"}},
       {nullptr, nullptr, nullptr, nullptr, "1"}},
      {"a matching element without a value clears the field",
       {{"topic2", "Locked"}, {"topic2", nullptr}, {"locked", "1"}, {"locked", nullptr}},
       {nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"an empty value is a value", {{"disk_id", ""}}, {nullptr, nullptr, nullptr, "", nullptr}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string text = trigger_document(r.pairs, "event");
    trigger_fields fields;
    ASSERT_TRUE(read_trigger_fields(text.data(), text.size(), &fields));
    // EXPECT_STREQ takes two null pointers as equal and a null pointer as different from "", which
    // is what tells an unset field from an empty one below.
    const char *got[] = {text_of(fields.topic0), text_of(fields.topic1), text_of(fields.topic2),
                         text_of(fields.disk_id), text_of(fields.status_value)};
    for (size_t i = 0; i < r.expected.size(); ++i) EXPECT_STREQ(got[i], r.expected[i]) << i;
  }

  // Elements without a key, and keyvalue elements at any depth, count as the
  // reader finds them; a document that is not well-formed says nothing.
  const std::string nested =
      "<a><keyvalue value=\"x\"/><b><c><keyvalue key=\"topic0\" value=\"Storage\"/></c></b></a>";
  trigger_fields fields;
  // The first keyvalue has no key and must be passed over without harm, and the second lies two
  // elements deeper than the root.
  ASSERT_TRUE(read_trigger_fields(nested.data(), nested.size(), &fields));
  EXPECT_EQ(fields.topic0, "Storage");
  // The keyvalue itself is complete and only the closing tag of the root is missing, so a reader
  // that collected fields as it went would already have found topic0. The result must still be
  // false.
  const std::string broken = "<a><keyvalue key=\"topic0\" value=\"Storage\"/>";
  EXPECT_FALSE(read_trigger_fields(broken.data(), broken.size(), &fields));
}

// A property document in place: converted when it is a storage status
// trigger, otherwise left byte for byte.
TEST(ConvertPropertyFile, RewritesStorageStatusTriggersInPlaceAndNothingElse) {
  struct row {
    const char *name;
    keyvalues pairs;
    int flag;  // -1: left as it was
  };
  // A row converts when, after later elements have overridden earlier ones, topic0 is exactly
  // "Storage" and topic1 exactly "Status". The flag then follows topic2 and the status value:
  // "available 0" gives 1, and "no status key" has topic2 Full without a value, which gives 0.
  const row rows[] = {
      {"locked 1",
       {{"topic0", "Storage"}, {"topic1", "Status"}, {"topic2", "Locked"}, {"locked", "1"}},
       1},
      {"locked 0",
       {{"topic0", "Storage"}, {"topic1", "Status"}, {"topic2", "Locked"}, {"locked", "0"}},
       0},
      {"available 1",
       {{"topic0", "Storage"}, {"topic1", "Status"}, {"topic2", "Available"}, {"available", "1"}},
       0},
      {"available 0",
       {{"topic0", "Storage"}, {"topic1", "Status"}, {"topic2", "Available"}, {"available", "0"}},
       1},
      {"removed without key",
       {{"topic0", "Storage"}, {"topic1", "Status"}, {"topic2", "Removed"}},
       1},
      {"no status key", {{"topic0", "Storage"}, {"topic1", "Status"}, {"topic2", "Full"}}, 0},
      {"direction is no status key",
       {{"topic0", "Storage"}, {"topic1", "Status"}, {"direction", "1"}},
       0},
      {"already converted",
       {{"topic0", "Storage"}, {"topic1", "Disruption"}, {"disruption", "1"}},
       -1},
      {"lower-case storage", {{"topic0", "storage"}, {"topic1", "Status"}, {"locked", "1"}}, -1},
      {"later topic1 decides",
       {{"topic0", "Storage"}, {"topic1", "Status"}, {"topic1", "Other"}},
       -1},
      {"later topic1 decides the other way",
       {{"topic0", "Storage"}, {"topic1", "Other"}, {"topic1", "Status"}},
       0},
      {"no topic0", {{"topic1", "Status"}, {"locked", "1"}}, -1},
      {"other topic", {{"topic0", "Device"}, {"topic1", "Status"}}, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    rule_store store;
    // The row is const, so its pairs are copied before disk_id is put in front. Every row thus
    // carries the same disk_id, and the expected text can name it once.
    std::vector<std::pair<const char *, const char *>> pairs(r.pairs);
    pairs.insert(pairs.begin(), {"disk_id", "SD_DISK"});
    std::string original = trigger_document(pairs);
    store.write("3_property_0.xml", original);
    std::string printed = test_support::capture_stdout(
        [&] { test_support::convert_now(store.root().c_str(), "3_property_0.xml", true); });
    // Converting a document and leaving one alone are both silent; output is kept for failures.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(store.read("3_property_0.xml"),
              r.flag < 0 ? original : disruption_document("SD_DISK", r.flag));
    EXPECT_EQ(store.snapshot().size(), 1u) << "no other file is left behind";
  }
}

// The storage status trigger of a document whose keyvalue elements come
// from an internal entity is converted like any other, as a property document
// and as an event document.
TEST(ConvertRuleFile, ConvertsTriggersWhoseKeyvalueElementsComeFromAnEntity) {
  // An unfinished document that the two texts below complete. The entity kv holds the topic1
  // element alone, while all holds the three deciding elements and itself refers to kv, so its use
  // needs a nested expansion.
  const std::string trigger =
      "<!DOCTYPE property [<!ENTITY kv '<keyvalue key=\"topic1\" value=\"Status\"/>'>"
      "<!ENTITY all '<keyvalue key=\"topic0\" value=\"Storage\"/>&kv;"
      "<keyvalue key=\"locked\" value=\"1\"/>'>]>"
      "<property><expression><keyvalue key=\"disk_id\" value=\"SD_DISK\"/>";
  // The first text mixes literal elements with one entity between them; the second takes
  // everything but disk_id from a single reference.
  for (const std::string &text :
       {trigger + "<keyvalue key=\"topic0\" value=\"Storage\"/>&kv;"
                  "<keyvalue key=\"locked\" value=\"1\"/></expression></property>",
        trigger + "&all;</expression></property>"}) {
    SCOPED_TRACE(text);
    rule_store store;
    store.write("3_property_0.xml", text);
    // The event document needs a conf that names it. The case after the loop leaves the conf out
    // and gets a message instead of a conversion.
    store.write("4.conf", "[action_rule]\nevent=4_event.xml\n");
    store.write("4_event.xml", text);
    std::string printed = test_support::capture_stdout([&] {
      test_support::convert_now(store.root().c_str(), "3_property_0.xml", true);
      test_support::convert_now(store.root().c_str(), "4_event.xml", false);
    });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(store.read("3_property_0.xml"), disruption_document("SD_DISK", 1));
    EXPECT_EQ(store.read("4_property_0.xml"), disruption_document("SD_DISK", 1));
    EXPECT_FALSE(store.exists("4_event.xml"));
  }
  // Found as a trigger, an event rule that cannot move says why.
  rule_store store;
  store.write("5_event.xml", trigger + "&all;</expression></property>");
  std::string printed = test_support::capture_stdout(
      [&] { test_support::convert_now(store.root().c_str(), "5_event.xml", false); });
  // This message ends without a newline, unlike the parse failures checked further down, and the
  // comparison is exact.
  EXPECT_EQ(printed, "Failed to load conf '" + store.path("5.conf") + "'");
}

// A document is read by its length, whatever bytes it holds: one in UTF-16
// with a byte-order mark is converted like any other, as a property document
// and as an event document, and written in UTF-8; one with a NUL byte
// anywhere is malformed, refused and left as it is.
// A document is read whole, in its encoding, up to the largest that libxml2
// parses: one byte more is refused from its size, as one that does not parse.
TEST(ConvertRuleFile, ReadsTheWholeDocumentInItsEncodingUpToTheBound) {
  // The two bytes c3 a9 are one character in UTF-8 and a single 16-bit unit in UTF-16. Finding the
  // same two bytes in the result shows that the text was converted and not copied through.
  const std::string trigger = trigger_document({{"disk_id", "Caf\xc3\xa9"},
                                                {"topic0", "Storage"},
                                                {"topic1", "Status"},
                                                {"topic2", "Locked"},
                                                {"locked", "1"}});
  // The trigger with white space before its end to make it size bytes long.
  auto padded = [](std::string text, size_t size) {
    // The size must not be smaller than the text, as the unsigned difference would wrap round to a
    // huge count. Spaces between elements change none of the fields.
    text.insert(text.find("</expression>"), size - text.size(), ' ');
    return text;
  };
  std::string nul_inside = trigger;
  // The count-and-character form of insert is needed because a string literal holding the NUL
  // would be taken as empty.
  nul_inside.insert(nul_inside.find("</expression>"), 1, '\0');
  struct row {
    const char *name;
    std::string document;
    bool converted;
  };
  // ASCII text in UTF-16 is full of zero bytes, so a zero byte alone cannot be the ground for
  // refusal: the UTF-16 rows convert, while the one that holds a NUL character does not.
  const row rows[] = {
      {"UTF-16 little-endian", test_support::in_utf16(trigger, false), true},
      {"UTF-16 big-endian", test_support::in_utf16(trigger, true), true},
      {"UTF-16 declared",
       test_support::in_utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + trigger, true),
       true},
      {"a NUL byte inside the root element", nul_inside, false},
      {"a NUL byte after the root element", trigger + '\0', false},
      {"a NUL character in UTF-16", test_support::in_utf16(nul_inside, false), false},
      {"the largest document read", padded(trigger, max_document_bytes), true},
      {"a byte larger", padded(trigger, max_document_bytes + 1), false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    rule_store store;
    store.write("3_property_0.xml", r.document);
    store.write("4.conf", "[action_rule]\nevent=4_event.xml\n");
    store.write("4_event.xml", r.document);
    // Taken after all three files are written, so a refused document must leave the conf untouched
    // as well.
    auto before = store.snapshot();
    std::string printed = test_support::capture_stdout([&] {
      test_support::convert_now(store.root().c_str(), "3_property_0.xml", true);
      test_support::convert_now(store.root().c_str(), "4_event.xml", false);
    });
    if (!r.converted) {
      // The messages come in the order of the two calls, each naming its own file.
      EXPECT_EQ(printed, "xmlnode_parse_string() failed for " + store.path("3_property_0.xml") +
                             "\nxmlnode_parse_string() failed for " + store.path("4_event.xml") +
                             "\n");
      EXPECT_EQ(store.snapshot(), before);
      continue;
    }
    EXPECT_EQ(printed, "");
    EXPECT_EQ(store.read("3_property_0.xml"), disruption_document("Caf\xc3\xa9", 1));
    EXPECT_EQ(store.read("4_property_0.xml"), disruption_document("Caf\xc3\xa9", 1));
    EXPECT_FALSE(store.exists("4_event.xml"));
  }
}

// Under a umask that would take bits off every one of these modes (the boot
// unit runs with 0077); the run gives the umask back when it ends.
TEST(ConvertPropertyFile, KeepsThePermissionBitsOfTheRewrittenFile) {
  // This mask clears all bits for group and others: a file created with 0640 or 0666 would come
  // out as 0600, and one with 0444 as 0400. The bits can only be kept by setting them explicitly.
  constexpr mode_t test_umask = 0077;
  // The umask belongs to the whole process, so the old one is put back at the end for the tests
  // that follow. The checks in the loop are expectations, which do not leave the function before
  // that happens.
  mode_t saved = umask(test_umask);
  for (mode_t mode : {0600, 0640, 0666, 0444}) {
    SCOPED_TRACE(mode);
    rule_store store;
    store.write(
        "1_property_2.xml",
        trigger_document({{"topic0", "Storage"}, {"topic1", "Status"}, {"topic2", "Removed"}}),
        mode);
    std::string printed = test_support::capture_stdout(
        [&] { test_support::convert_now(store.root().c_str(), "1_property_2.xml", true); });
    EXPECT_EQ(printed, "");
    // The trigger has no disk_id, which is written as an empty value.
    EXPECT_EQ(store.read("1_property_2.xml"), disruption_document("", 1));
    EXPECT_EQ(store.mode("1_property_2.xml"), mode);
    // The umask can be read only by setting it. Setting the value it should already have returns
    // the current one and changes nothing.
    EXPECT_EQ(umask(test_umask), test_umask);
  }
  umask(saved);
}

TEST(ConvertRuleFile, ReportsEachFailureWithItsExactMessageAndLeavesTheFile) {
  rule_store store;
  // A directory under a rule file's name makes the read fail for root too, where taking away read
  // permission would not.
  store.make_directory("5_property_1.xml");
  store.write("6_property_0.xml", "this is not xml");
  // Both elements are left open, so the event document breaks off before its end.
  store.write("7_event.xml", "<event><keyvalue key=\"topic0\" value=\"Storage\">");
  std::string dir = store.root();
  auto before = store.snapshot();
  EXPECT_EQ(test_support::capture_stdout(
                [&] { test_support::convert_now(dir.c_str(), "5_property_1.xml", true); }),
            "Failed to read file: '" + dir + "/5_property_1.xml'\n");
  EXPECT_EQ(test_support::capture_stdout(
                [&] { test_support::convert_now(dir.c_str(), "6_property_0.xml", true); }),
            "xmlnode_parse_string() failed for " + dir + "/6_property_0.xml\n");
  EXPECT_EQ(test_support::capture_stdout(
                [&] { test_support::convert_now(dir.c_str(), "7_event.xml", false); }),
            "xmlnode_parse_string() failed for " + dir + "/7_event.xml\n");
  // A name that the listing yielded but that is gone by now (the temporary
  // file of a replacement) is nothing to convert and no failure.
  EXPECT_EQ(test_support::capture_stdout(
                [&] { test_support::convert_now(dir.c_str(), "8_property_0.xml", true); }),
            "");
  // One comparison after all the calls covers every entry, so neither a changed document nor a
  // stray new file would pass.
  EXPECT_EQ(store.snapshot(), before);
}

TEST(ConvertPropertyFile, ReportsAFailedRewriteAndLeavesTheOldDocument) {
  rule_store store;
  std::string original =
      trigger_document({{"topic0", "Storage"}, {"topic1", "Status"}, {"locked", "1"}});
  // The document lies in a subdirectory, so that the mount below covers that directory alone and
  // not the root of the store.
  store.write("rules/2_property_0.xml", original, 0640);
  std::string dir = store.path("rules");
  // The mounts are made inside a private namespace and so do not reach the rest of the system. The
  // store is examined afterwards from outside it.
  auto result = test_support::run_in_private_namespace([&] {
    // A read-only bind mount: the temporary file beside the target cannot be made.
    mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr);
    // Two calls are needed: the call that creates a bind mount ignores the read-only flag, and
    // only a remount of it applies the flag.
    mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    test_support::convert_now(dir.c_str(), "2_property_0.xml", true);
  });
  // The expectations below hold only where such a namespace could be made.
  SKIP_IF_NO_NAMESPACE(result);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "Failed to rewrite '" + dir + "/2_property_0.xml'");
  EXPECT_EQ(store.read("rules/2_property_0.xml"), original);
  // The two entries are the rules directory and the document in it; a temporary file left behind
  // would be a third.
  EXPECT_EQ(store.snapshot().size(), 2u);
}

}  // namespace
