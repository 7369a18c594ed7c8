#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "key_file.h"
#include "rule_migration.h"
#include "rule_store.h"

namespace {

using test_support::rule_store;

constexpr const char document[] = "<property>new</property>";

TEST(NextPropertyIndex, IsOneMoreThanTheLastEntryUnlessThatIsTaken) {
  struct row {
    const char *properties;
    guint32 index;
  };
  const row rows[] = {
      {nullptr, 0},
      {"", 0},
      {"0;", 1},
      {"0;1;", 2},
      {"3;1;", 2},   // one more than the last entry, not the largest
      {"0;;5;", 1},  // the walk stops at the first empty piece
      {";4;", 0},
      {"x;", 1},  // no number reads as 0
      {"12abc;", 13},
      {" 7;", 8},
      {"-1;", 0},
      {"0;1", 2},          // no closing ";"
      {"4294967295;", 0},  // low 32 bits
      {"4294967296;", 1},
      {"99999999999999999999;", 0},  // strtol saturates, then the low 32 bits
      // Taken already: one more than the largest entry instead.
      {"1;0;", 2},
      {"5;4;", 6},
      {"2;9;1;", 10},
      {"0;;5;1;", 6},
      {"0;4294967295;", 1},  // one past the largest wraps to 0, which is taken too
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.properties ? r.properties : "(absent)");
    EXPECT_EQ(next_property_index(r.properties), r.index);
  }
}

struct rekey_outcome {
  bool moved;
  std::string printed;
};

rekey_outcome rekey(const rule_store &store, const char *name) {
  rekey_outcome outcome{};
  outcome.printed = test_support::capture_stdout(
      [&] { outcome.moved = test_support::rekey_now(store.root().c_str(), name, document); });
  return outcome;
}

TEST(RekeyEventRule, MovesTheRuleToANewPropertyKeepingCommentsAndModes) {
  rule_store store;
  // A leading comment with no blank line after it: it stays the file's.
  store.write("7.conf",
              "# rule seven\n[action_rule]\n# the trigger\nevent=7_event.xml\nname=Disk alert\n"
              "name[fr]=Alerte disque\nproperties=0;1;\n\n[actions]\n# notify\ntarget=mail\n",
              0600);
  store.write("7_event.xml", "<event/>", 0640);
  store.write("7_property_0.xml", "zero");
  store.write("7_property_1.xml", "one");

  rekey_outcome outcome = rekey(store, "7_event.xml");
  EXPECT_TRUE(outcome.moved);
  EXPECT_EQ(outcome.printed, "");
  EXPECT_TRUE(test_support::conf_says(
      store.path("7.conf"),
      "# rule seven\n[action_rule]\n# the trigger\nname=Disk alert\nname[fr]=Alerte disque\n"
      "properties=0;1;2;\n[actions]\n# notify\ntarget=mail\n"));
  EXPECT_FALSE(store.exists("7_event.xml"));
  EXPECT_EQ(store.read("7_property_2.xml"), document);
  EXPECT_EQ(store.mode("7_property_2.xml"), 0640u) << "the event file's bits";
  EXPECT_EQ(store.mode("7.conf"), 0600u);
  EXPECT_EQ(store.read("7_property_0.xml"), "zero");
  EXPECT_EQ(store.read("7_property_1.xml"), "one");
  EXPECT_EQ(store.snapshot().size(), 4u);
}

TEST(RekeyEventRule, ChoosesTheIndexAndExtendsTheList) {
  struct row {
    const char *name;
    const char *conf;
    const char *rule_id;
    const char *list_after;
    const char *new_file;
  };
  const row rows[] = {
      {"12_event.xml", "[action_rule]\nevent=x\n", "12", "0;", "12_property_0.xml"},
      {"a_b_event.xml", "[action_rule]\nevent=x\nproperties=3;1;\n", "a", "3;1;2;",
       "a_property_2.xml"},
      {"4_event.bak", "[action_rule]\nevent=x\nproperties=0;1\n", "4", "0;1;2;",
       "4_property_2.xml"},
      {"5_event.xml", "[action_rule]\nevent=x\nproperties=1;0;\n", "5", "1;0;2;",
       "5_property_2.xml"},
      {"_event.xml", "[action_rule]\nevent=x\n", "", "0;", "_property_0.xml"},
      {"13_event.xml", "[action_rule]\nevent=a\nproperties=0;\nevent=b\n", "13", "0;1;",
       "13_property_1.xml"},  // every copy of a repeated event key goes
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    rule_store store;
    std::string conf_name = std::string(r.rule_id) + ".conf";
    store.write(conf_name, r.conf);
    store.write(r.name, "<event/>");
    rekey_outcome outcome = rekey(store, r.name);
    EXPECT_TRUE(outcome.moved);
    EXPECT_EQ(outcome.printed, "");
    g_autoptr(GKeyFile) conf = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_file(conf, store.path(conf_name).c_str(), G_KEY_FILE_NONE, nullptr));
    g_autofree char *list = g_key_file_get_string(conf, "action_rule", "properties", nullptr);
    EXPECT_STREQ(list, r.list_after);
    EXPECT_FALSE(g_key_file_has_key(conf, "action_rule", "event", nullptr));
    EXPECT_EQ(store.read(r.new_file), document);
    EXPECT_FALSE(store.exists(r.name));
  }
}

// A move writes its document over an existing file only when that file holds
// exactly what the move writes (what an interrupted move left); anything else
// at the index, listed or not, stays, and the move takes the next index that
// neither the list nor the directory uses.
TEST(RekeyEventRule, NeverOverwritesADocumentThatIsNotItsOwn) {
  struct entry {
    const char *name;
    const char *content;  ///< nullptr: a directory; "->x": a symbolic link to x
  };
  struct row {
    const char *what;
    const char *conf;
    std::vector<entry> present;
    const char *new_file;
    const char *list_after;
  };
  const row rows[] = {
      {"listed documents and an unlisted one past them",
       "[action_rule]\nevent=x\nproperties=1;0;\n",
       {{"9_property_0.xml", "zero"},
        {"9_property_1.xml", "one"},
        {"9_property_2.xml", "unlisted, not the move's"}},
       "9_property_3.xml",
       "1;0;3;"},
      {"a list lost in a torn write, beside the rule's document",
       "[action_rule]\nevent=x\n",
       {{"9_property_0.xml", "a working-hours schedule"}},
       "9_property_1.xml",
       "1;"},
      {"the leftover of an interrupted move, which is the move's own",
       "[action_rule]\nevent=x\nproperties=0;\n",
       {{"9_property_0.xml", "zero"}, {"9_property_1.xml", document}},
       "9_property_1.xml",
       "0;1;"},
      {"the move's bytes with more after them",
       "[action_rule]\nevent=x\nproperties=0;\n",
       {{"9_property_0.xml", "zero"},
        {"9_property_1.xml", "<property>new</property><!-- more -->"}},
       "9_property_2.xml",
       "0;2;"},
      {"a directory, a dangling link and a link to the move's bytes",
       "[action_rule]\nevent=x\n",
       {{"9_property_0.xml", nullptr},
        {"9_property_1.xml", "->nowhere"},
        {"copy", document},
        {"9_property_2.xml", "->copy"}},
       "9_property_3.xml",
       "3;"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rule_store store;
    store.write("9.conf", r.conf);
    store.write("9_event.xml", "<event/>");
    for (const entry &e : r.present) {
      if (e.content == nullptr)
        store.make_directory(e.name);
      else if (e.content[0] == '-' && e.content[1] == '>')
        ASSERT_EQ(symlink(e.content + 2, store.path(e.name).c_str()), 0);
      else
        store.write(e.name, e.content);
    }
    auto before = store.snapshot();
    rekey_outcome outcome = rekey(store, "9_event.xml");
    EXPECT_TRUE(outcome.moved);
    EXPECT_EQ(outcome.printed, "");
    auto after = store.snapshot();
    EXPECT_EQ(after[r.new_file].content, document);
    g_autoptr(GKeyFile) conf = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_file(conf, store.path("9.conf").c_str(), G_KEY_FILE_NONE, nullptr));
    g_autofree char *list = g_key_file_get_string(conf, "action_rule", "properties", nullptr);
    EXPECT_STREQ(list, r.list_after);
    // Every other entry is as it was: the event file went, the new one came.
    before.erase("9_event.xml");
    before.erase("9.conf");
    after.erase("9.conf");
    after.erase(r.new_file);
    before.erase(r.new_file);
    EXPECT_EQ(after, before);
  }
}

// The new document takes the event file's permission bits, never those of its
// own leftover that it replaces (an atomic replace may keep the target's mode).
TEST(RekeyEventRule, ANewDocumentOverItsLeftoverGetsTheEventFilesMode) {
  struct row {
    mode_t event_mode;
    mode_t leftover_mode;
  };
  const row rows[] = {{0640, 0600}, {0600, 0644}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << std::oct << "event " << r.event_mode << ", leftover " << r.leftover_mode);
    rule_store store;
    store.write("9.conf", "[action_rule]\nevent=x\nproperties=0;\n");
    store.write("9_event.xml", "<event/>", r.event_mode);
    store.write("9_property_0.xml", "zero");
    store.write("9_property_1.xml", document, r.leftover_mode);
    EXPECT_TRUE(rekey(store, "9_event.xml").moved);
    EXPECT_EQ(store.read("9_property_1.xml"), document);
    EXPECT_EQ(store.mode("9_property_1.xml"), r.event_mode)
        << std::oct << "the new document's mode is " << store.mode("9_property_1.xml");
  }
}

// The event document that a rule's configuration names is its trigger: another
// entry of the rule with "_event." in its name (a backup copy) is left as it
// is, without a word. Where the configuration names no such document that is
// there, every event document of the rule is moved as before.
TEST(RekeyEventRule, LeavesACopyBesideTheNamedEventDocument) {
  struct row {
    const char *what;
    const char *event;    ///< the configuration's event= value
    const char *present;  ///< another file there, or nullptr
    const char *moved_name;
    bool moved;
  };
  const row rows[] = {
      {"a backup of the named document", "2_event.xml", "2_event.xml", "2_event.xml.bak", false},
      {"a copy with another suffix", "2_event.xml", "2_event.xml", "2_event.orig", false},
      {"the named document itself", "2_event.xml", "2_event.xml.bak", "2_event.xml", true},
      {"a named document that is not there", "2_event.xml", nullptr, "2_event.xml.bak", true},
      {"a name that is no event document", "x", "x", "2_event.xml.bak", true},
      {"another rule's event document", "20_event.xml", "20_event.xml", "2_event.xml.bak", true},
      {"a name in another directory", "../2_event.xml", nullptr, "2_event.xml.bak", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rule_store store;
    store.write("2.conf", std::string("[action_rule]\nevent=") + r.event + "\n");
    store.write(r.moved_name, "<event/>");
    if (r.present != nullptr) store.write(r.present, "<event>the named one</event>");
    auto before = store.snapshot();
    rekey_outcome outcome = rekey(store, r.moved_name);
    EXPECT_EQ(outcome.moved, r.moved);
    EXPECT_EQ(outcome.printed, "");
    if (r.moved) {
      EXPECT_EQ(store.read("2_property_0.xml"), document);
      EXPECT_FALSE(store.exists(r.moved_name));
    } else {
      EXPECT_EQ(store.snapshot(), before);
    }
  }
}

TEST(RekeyEventRule, LeavesTheRuleAsItWasWhenItCannotBeRekeyed) {
  struct row {
    const char *case_name;
    const char *event_name;
    const char *conf;     // nullptr: no configuration file
    std::string message;  // with @ standing for the rule directory
  };
  const row rows[] = {
      {"missing configuration file", "3_event.xml", nullptr, "Failed to load conf '@/3.conf'"},
      {"configuration file that is no key file", "3_event.xml", "this is not a key file\n",
       "Failed to load conf '@/3.conf'"},
      {"no event key", "3_event.xml", "[action_rule]\nproperties=0;\n",
       "Failed to remove event key from conf '@/3.conf'"},
      {"no action_rule group", "3_event.xml", "[other]\nevent=x\n",
       "Failed to remove event key from conf '@/3.conf'"},
      {"a properties value that is not UTF-8", "3_event.xml",
       "[action_rule]\nevent=x\nproperties=0;\xff\n", "Failed to load conf '@/3.conf'"},
      {"empty name", "", "[action_rule]\nevent=x\n", "Failed to get id from ''\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.case_name);
    rule_store store;
    if (r.conf != nullptr) store.write("3.conf", r.conf);
    store.write("3_event.xml", "<event/>");
    store.write("3_property_0.xml", "zero");
    auto before = store.snapshot();
    rekey_outcome outcome = rekey(store, r.event_name);
    std::string expected = r.message;
    if (size_t at = expected.find('@'); at != std::string::npos)
      expected.replace(at, 1, store.root());
    EXPECT_FALSE(outcome.moved);
    EXPECT_EQ(outcome.printed, expected);
    EXPECT_EQ(store.snapshot(), before);
  }
}

// A "properties" value with an escape the key file format does not define
// cannot be interpreted, like one that is not UTF-8: the rule is left alone,
// with its message on standard output and nothing on standard error.
TEST(RekeyEventRule, LeavesARuleWhosePropertiesCannotBeInterpreted) {
  struct row {
    const char *conf;
    const char *message;  // after the rule directory
  };
  const row rows[] = {
      {"[action_rule]\nevent=x\nproperties=0;\\q;\n", "Failed to load conf '@/3.conf'"},
      {"[action_rule]\nevent=x\nproperties=\\q\\\n", "Failed to load conf '@/3.conf'"},
      {"[action_rule]\nevent=x\nproperties=0;\\\n", "Failed to load conf '@/3.conf'"},
      {"[action_rule]\nevent=x\nproperties=0\\;1;\n", "Failed to load conf '@/3.conf'"},
      // Without an event key the list is no finished move either.
      {"[action_rule]\nproperties=\\q\\\n", "Failed to remove event key from conf '@/3.conf'"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.conf);
    rule_store store;
    store.write("3.conf", r.conf);
    store.write("3_event.xml", "<event/>");
    store.write("3_property_0.xml", document);
    auto before = store.snapshot();
    rekey_outcome outcome{};
    std::string errors =
        test_support::capture_output(STDERR_FILENO, [&] { outcome = rekey(store, "3_event.xml"); });
    std::string expected = r.message;
    expected.replace(expected.find('@'), 1, store.root());
    EXPECT_FALSE(outcome.moved);
    EXPECT_EQ(outcome.printed, expected);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(store.snapshot(), before);
  }
  // The escapes the format defines are read as what they stand for.
  rule_store store;
  store.write("3.conf", "[action_rule]\nevent=x\nproperties=0;\\s1;\n");
  store.write("3_event.xml", "<event/>");
  EXPECT_TRUE(rekey(store, "3_event.xml").moved);
  EXPECT_EQ(store.read("3.conf"), "[action_rule]\nproperties=0; 1;2;\n");
}

TEST(RekeyEventRule, FinishesAMoveThatWasCutShortAfterTheConfigurationFile) {
  // What a run that stopped just before removing the event file leaves.
  rule_store store;
  store.write("4.conf", "[action_rule]\nproperties=0;1;\n");
  store.write("4_event.xml", "<event/>");
  store.write("4_property_0.xml", "zero");
  store.write("4_property_1.xml", document);
  rekey_outcome outcome = rekey(store, "4_event.xml");
  EXPECT_TRUE(outcome.moved);
  EXPECT_EQ(outcome.printed, "");
  EXPECT_FALSE(store.exists("4_event.xml"));
  EXPECT_EQ(store.read("4.conf"), "[action_rule]\nproperties=0;1;\n");

  // Without the matching document it is an ordinary rule without an event key.
  store.write("4_event.xml", "<event/>");
  store.write("4_property_1.xml", "another document");
  auto before = store.snapshot();
  outcome = rekey(store, "4_event.xml");
  EXPECT_FALSE(outcome.moved);
  EXPECT_EQ(outcome.printed, "Failed to remove event key from conf '" + store.path("4.conf") + "'");
  EXPECT_EQ(store.snapshot(), before);
}

// A file that cannot be renamed over (a mount point) fails the move: the new
// document's own write leaves everything as it was, and so does the
// configuration file's, whose move takes the new document back.
TEST(RekeyEventRule, AFailedWriteOfEitherFileLeavesTheRuleAsItWas) {
  struct row {
    const char *what;
    const char *stuck;    ///< the file that cannot be renamed over
    const char *message;  ///< with @ for the stuck file's path
  };
  const row rows[] = {
      // Where the new document goes stands its own leftover.
      {"the new document", "6_property_1.xml", "Failed to rewrite '@'"},
      {"the configuration file", "6.conf", "Failed to rewrite '@'\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rule_store store;
    store.write("6.conf", "[action_rule]\nevent=x\nproperties=0;\n");
    store.write("6_event.xml", "<event/>");
    store.write("6_property_0.xml", "zero");
    if (!store.exists(r.stuck)) store.write(r.stuck, document);
    auto before = store.snapshot();
    std::string stuck = store.path(r.stuck);
    auto result = test_support::run_in_private_namespace([&] {
      mount(stuck.c_str(), stuck.c_str(), nullptr, MS_BIND, nullptr);
      bool moved = test_support::rekey_now(store.root().c_str(), "6_event.xml", document);
      fflush(stdout);
      _exit(moved ? 1 : 0);
    });
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(result.exit_status, 0) << "reported as moved";
    std::string message = r.message;
    message.replace(message.find('@'), 1, stuck);
    EXPECT_EQ(result.out, message);
    EXPECT_EQ(store.snapshot(), before);
  }
}

}  // namespace
