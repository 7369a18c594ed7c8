// The real program at its fixed directories, in a private mount namespace.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "key_file.h"
#include "rule_store.h"

namespace {

using test_support::child_result;
using test_support::disruption_document;
using test_support::rule_store;
using test_support::system_rules;
using test_support::trigger_document;
using test_support::user_rules;

/// run_program(), and a failure of the calling test when the program printed
/// anything on standard error: nothing ever belongs there.
child_result run_quietly(const std::string &store_root, const std::vector<std::string> &args = {},
                         const std::function<void()> &before_exec = {}) {
  child_result result = test_support::run_program(store_root, args, {}, before_exec);
  if (!result.skipped) {
    EXPECT_EQ(result.err, "") << "printed on standard error";
  }
  return result;
}

const std::string user_dir = "/etc/actionengine/user/1/rules";
const std::string system_dir = "/etc/actionengine/system/rules";

TEST(EndToEnd, ReportsBothMissingDirectoriesOnOneLineAndExitsZero) {
  rule_store store;
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{},
        std::vector<std::string>{"-h", "-v", "--helpful", "anything"}}) {
    child_result result = run_quietly(store.root(), args);
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "Failed to open directory: '" + user_dir +
                              "'Failed to open directory: '" + system_dir + "'");
    EXPECT_EQ(result.err, "");
  }
}

TEST(EndToEnd, ExitsZeroWhenNobodyReadsItsOutput) {
  rule_store store;  // no rule directories: the program has messages to print
  child_result result = run_quietly(store.root(), {}, [] {
    int ends[2];
    if (pipe(ends) != 0) _exit(125);
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
  });
  SKIP_IF_NO_NAMESPACE(result);
  EXPECT_EQ(result.exit_status, 0) << "128 + 13 is death by SIGPIPE";
  EXPECT_EQ(result.err, "");
}

TEST(EndToEnd, FinishesTheUserDirectoryBeforeTheSystemDirectory) {
  rule_store store;
  for (const char *dir : {user_rules, system_rules})
    for (const char *name : {"1_property_0.xml", "2_property_0.xml", "3_event.xml"})
      store.write(std::string(dir) + "/" + name, "not xml");
  child_result result = run_quietly(store.root());
  SKIP_IF_NO_NAMESPACE(result);
  EXPECT_EQ(result.exit_status, 0);
  size_t last_user = result.out.rfind(user_dir);
  size_t first_system = result.out.find(system_dir);
  ASSERT_NE(last_user, std::string::npos);
  ASSERT_NE(first_system, std::string::npos);
  EXPECT_LT(last_user, first_system) << result.out;
  EXPECT_EQ(result.err, "");
}

TEST(EndToEnd, ArgumentsChangeNothing) {
  const std::string rule =
      trigger_document({{"topic0", "Storage"}, {"topic1", "Status"}, {"locked", "1"}});
  std::string outputs[2];
  for (int with_args = 0; with_args < 2; ++with_args) {
    rule_store store;
    store.write(std::string(user_rules) + "/1_property_0.xml", rule);
    child_result result =
        run_quietly(store.root(), with_args ? std::vector<std::string>{"--dry-run", "/etc"}
                                            : std::vector<std::string>{});
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(store.read(std::string(user_rules) + "/1_property_0.xml"),
              disruption_document("", 1));
    outputs[with_args] = result.out;
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// A value GLib cannot interpret, with two faults in it: the rule stays, with
// its message, and nothing reaches standard error (run_quietly checks that).
TEST(EndToEnd, LeavesARuleWithAnUninterpretablePropertiesValueQuietly) {
  rule_store store;
  const std::string rules = std::string(user_rules) + "/";
  store.write(rules + "7.conf", "[action_rule]\nevent=7_event.xml\nproperties=\\q\\\n");
  store.write(
      rules + "7_event.xml",
      trigger_document({{"topic0", "Storage"}, {"topic1", "Status"}, {"locked", "1"}}, "event"));
  store.make_directory(system_rules);
  auto before = store.snapshot();
  child_result result = run_quietly(store.root());
  SKIP_IF_NO_NAMESPACE(result);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "Failed to load conf '" + user_dir + "/7.conf'");
  EXPECT_EQ(store.snapshot(), before);
}

// A failure's message says what failed; why is logged at debug level, which
// GLib keeps quiet unless G_MESSAGES_DEBUG asks for it: standard output is
// the same either way, and standard error holds the reason only when asked.
TEST(EndToEnd, LogsWhyAFailureHappenedOnlyWhenAsked) {
  struct row {
    const char *what;
    const char *conf;    // the rule's configuration file, or nullptr for none
    const char *reason;  // besides the file's path
  };
  const row rows[] = {
      {"a missing configuration file", nullptr, "No such file or directory"},
      {"a configuration file that is no key file", "not a key file\n", ""},
  };
  const std::string rules = std::string(user_rules) + "/";
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    rule_store store;
    if (r.conf != nullptr) store.write(rules + "7.conf", r.conf);
    store.write(
        rules + "7_event.xml",
        trigger_document({{"topic0", "Storage"}, {"topic1", "Status"}, {"locked", "1"}}, "event"));
    store.make_directory(system_rules);
    const std::string message = "Failed to load conf '" + user_dir + "/7.conf'";
    child_result quiet = run_quietly(store.root());
    SKIP_IF_NO_NAMESPACE(quiet);
    EXPECT_EQ(quiet.out, message);
    child_result debug = test_support::run_program(store.root(), {}, {"G_MESSAGES_DEBUG=all"});
    EXPECT_EQ(debug.exit_status, 0);
    EXPECT_EQ(debug.out, message);
    size_t logged = debug.err.find(user_dir + "/7.conf: ");
    EXPECT_NE(logged, std::string::npos) << debug.err;
    EXPECT_NE(debug.err.find(r.reason, logged), std::string::npos) << debug.err;
  }
}

// --help and --version answer and change nothing, wherever they stand among
// the arguments; the first of the two decides.
TEST(EndToEnd, HelpAndVersionPrintAndTouchNoFile) {
  const std::string usage_start = "Usage: rule-migration [--help | --version]\n";
  const std::string version = std::string("rule-migration ") + RULE_MIGRATION_VERSION + "\n";
  struct row {
    std::vector<std::string> args;
    bool is_help;
  };
  const row rows[] = {
      {{"--help"}, true},
      {{"--version"}, false},
      {{"anything", "--version", "--help"}, false},
      {{"--help", "--version"}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args.front());
    rule_store store;
    store.copy_from(RULE_MIGRATION_EXAMPLES "/store", ".");
    auto before = store.snapshot();
    child_result result = run_quietly(store.root(), r.args);
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(result.exit_status, 0);
    if (r.is_help) {
      EXPECT_EQ(result.out.rfind(usage_start, 0), 0u) << result.out;
      EXPECT_NE(result.out.find("--version"), std::string::npos);
      EXPECT_EQ(result.out.back(), '\n');
    } else {
      EXPECT_EQ(result.out, version);
    }
    EXPECT_EQ(store.snapshot(), before);
  }
}

std::string repeated(const std::string &text, size_t times) {
  std::string result;
  for (size_t i = 0; i < times; ++i) result += text;
  return result;
}

/// A property document on the storage status topics, with declarations in its
/// internal subset and body after its topic keyvalue elements.
std::string storage_status_document(const std::string &declarations, const std::string &body) {
  return "<!DOCTYPE property [" + declarations +
         "]><property><expression><keyvalue key=\"topic0\" value=\"Storage\"/>"
         "<keyvalue key=\"topic1\" value=\"Status\"/>" +
         body + "</expression></property>\n";
}

// Documents that would cost the program far more memory than their size, in
// one store: those whose entities expand past the bound are refused with the
// parse failure and left as they are, the others are converted, and the whole
// run stays within a boot-time budget of 64 MiB. Unbounded, the first document
// alone takes about 1 GB. The bound is the same for a document in UTF-16.
TEST(EndToEnd, RefusesOrConvertsDocumentsThatExpandWithinTheMemoryBudget) {
  const std::string big_text(100 * 1024, 'x');
  const std::string past_the_bound = storage_status_document(
      "<!ENTITY e '" + big_text + "'>", repeated("<keyvalue key=\"k\" value=\"&e;\"/>", 10000));
  const std::string within_the_bound =
      "<!DOCTYPE property [<!ENTITY storage '<keyvalue key=\"topic0\" value=\"Storage\"/>'>"
      "<!ENTITY status 'Status'><!ENTITY pad '" +
      std::string(30 * 1000, 'p') +
      "'>]><property><expression>&storage;<keyvalue key=\"topic1\" value=\"&status;\"/>"
      "<keyvalue key=\"note\" value=\"&pad;&pad;\"/><keyvalue key=\"locked\" "
      "value=\"0\"/></expression></property>\n";
  struct row {
    const char *name;
    std::string document;
    bool refused;  ///< else converted to a disruption document with flag 0
  };
  const row rows[] = {
      {"1_property_0.xml",  // one 100 KB entity in 10,000 attribute values
       past_the_bound, true},
      {"2_property_0.xml",  // an entity of ten 10 KB entities in 1,000 attribute values
       storage_status_document("<!ENTITY e1 '" + std::string(10 * 1000, 'x') + "'><!ENTITY e2 '" +
                                   repeated("&e1;", 10) + "'>",
                               repeated("<keyvalue key=\"k\" value=\"&e2;\"/>", 1000)),
       true},
      {"3_property_0.xml",  // ten levels of ten references in element content
       storage_status_document(
           [] {
             std::string levels = "<!ENTITY l0 '<keyvalue key=\"k\"/>'>";
             for (int i = 1; i <= 10; ++i)
               levels += "<!ENTITY l" + std::to_string(i) + " '" +
                         repeated("&l" + std::to_string(i - 1) + ";", 10) + "'>";
             return levels;
           }(),
           "&l10;"),
       true},
      {"4_property_0.xml",  // no entity: a 100 KB default value for 10,000 status keys
       storage_status_document("<!ATTLIST keyvalue value CDATA '" + big_text + "'>",
                               repeated("<keyvalue key=\"locked\"/>", 10000)),
       false},
      {"5_property_0.xml",  // entities within the bound, 60 KB of text in all
       within_the_bound, false},
      {"6_property_0.xml",  // the first in UTF-16 big-endian
       test_support::in_utf16(past_the_bound, true), true},
      {"7_property_0.xml",  // the fifth in UTF-16 little-endian
       test_support::in_utf16(within_the_bound, false), false},
  };
  rule_store store;
  const std::string rules = std::string(user_rules) + "/";
  for (const row &r : rows) store.write(rules + r.name, r.document);
  store.make_directory(system_rules);

  // The program as it runs on the device, with the address space capped well
  // above its budget, so that a run that does need a gigabyte ends early. A
  // sanitizer, a wrapper or an emulator needs the room, and its resident set
  // is no measure of the program's: there only the outcome is checked.
#if defined(__SANITIZE_ADDRESS__)
  const bool measured = false;
#else
  const bool measured = test_support::program_launcher().empty();
#endif
  child_result result = run_quietly(store.root(), {}, [measured] {
    const rlimit cap{512 << 20, 512 << 20};
    if (measured) setrlimit(RLIMIT_AS, &cap);
  });
  SKIP_IF_NO_NAMESPACE(result);
  EXPECT_EQ(result.exit_status, 0);
  // The refusals, each once, in the listing's order, and nothing else.
  size_t refusals_size = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    if (r.refused) {
      std::string refusal = "xmlnode_parse_string() failed for " + user_dir + "/" + r.name + "\n";
      EXPECT_NE(result.out.find(refusal), std::string::npos) << result.out;
      refusals_size += refusal.size();
      EXPECT_TRUE(store.read(rules + r.name) == r.document) << "changed";
    } else {
      EXPECT_EQ(store.read(rules + r.name), disruption_document("", 0));
    }
  }
  EXPECT_EQ(result.out.size(), refusals_size) << result.out;
  if (measured) {
    EXPECT_LT(result.peak_rss_kib, 64 * 1024) << "KiB at the peak";
  }
}

/// The messages of one run's output, each as printed: a message ends with its
/// line break or, for those printed without one, with the quote that closes
/// the path it names. A directory's messages come in the order of its listing,
/// which is the file system's, so they are compared as a set.
std::multiset<std::string> messages_of(const std::string &out) {
  std::multiset<std::string> messages;
  std::string message;
  int quotes = 0;
  for (char c : out) {
    message += c;
    if (c == '\'') ++quotes;
    if (c == '\n' || quotes == 2) {
      messages.insert(message);
      message.clear();
      quotes = 0;
    }
  }
  if (!message.empty()) messages.insert(message);
  return messages;
}

/// The committed result of one run over the example store: the store
/// (examples/store.migrated, same layout) and what the run prints
/// (examples/store.messages, in the order a listing by name yields).
const char *const migrated_store = RULE_MIGRATION_EXAMPLES "/store.migrated";
const std::string migrated_messages = [] {
  std::ifstream in(RULE_MIGRATION_EXAMPLES "/store.messages", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}();

// The committed result says what the migration means for each rule of the
// example store, spelled out here without the program: the four storage status
// rules that can migrate are disruption rules (three moved from event
// documents), and the rule without an event key, the cut-short document, the
// already migrated rule and the rules on other topics are as they were, each
// failure with its message.
TEST(EndToEnd, TheExampleStoresCommittedResultIsTheMigration) {
  const std::string u = std::string(user_rules) + "/";
  const std::string s = std::string(system_rules) + "/";
  auto before = test_support::snapshot_of(RULE_MIGRATION_EXAMPLES "/store");
  auto after = test_support::snapshot_of(migrated_store);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[u + "1_property_0.xml"].content, disruption_document("SD_DISK", 1));
  EXPECT_EQ(after[u + "2_property_0.xml"].content, disruption_document("SD_DISK", 1));
  EXPECT_EQ(after[u + "3_property_1.xml"].content, disruption_document("NAS_1", 1));
  EXPECT_EQ(after[s + "10_property_0.xml"].content, disruption_document("SD_DISK", 1));
  for (const std::string &gone : {u + "2_event.xml", u + "3_event.xml", s + "10_event.xml"})
    EXPECT_EQ(after.count(gone), 0u) << gone;
  EXPECT_TRUE(test_support::conf_says(
      std::string(migrated_store) + "/" + u + "3.conf",
      "# Light the status LED while the card is full, but only during working hours\n"
      "[action_rule]\nname=Card full during working hours\nenabled=true\nproperties=0;1;\n"
      "actions=0;\n[action_0]\ntype=led\ncolor=red\n"));
  for (const std::string &same :
       {u + "1.conf", u + "3_property_0.xml", u + "4.conf", u + "4_property_0.xml", u + "5.conf",
        u + "5_event.xml", u + "6.conf", u + "6_property_0.xml", s + "11.conf",
        s + "11_property_0.xml"})
    EXPECT_TRUE(after[same] == before[same]) << same;
  EXPECT_EQ(after.size(), before.size()) << "three event files became three property files";
  EXPECT_EQ(migrated_messages, "Failed to remove event key from conf '" + user_dir + "/5.conf'" +
                                   "xmlnode_parse_string() failed for " + user_dir +
                                   "/6_property_0.xml\n");
}

// The example store shipped with the sources: one run leaves it as committed,
// byte for byte and with every file's mode (that of the file it replaces or
// moves), printing the committed messages; a second run changes nothing and
// prints the same.
TEST(EndToEnd, MigratesTheExampleStoreOnceAndOnlyOnce) {
  rule_store store;
  store.copy_from(RULE_MIGRATION_EXAMPLES "/store", ".");
  // Git keeps no mode but the exec bit: the input's files get one that no
  // default gives, and the expected result has it on every file.
  auto expected = test_support::snapshot_of(migrated_store);
  for (const auto &[name, state] : store.snapshot()) {
    if (!state.is_directory) {
      ASSERT_EQ(chmod(store.path(name).c_str(), 0640), 0) << name;
    }
  }
  for (auto &[name, state] : expected)
    if (!state.is_directory) state.mode = 0640;

  child_result first = run_quietly(store.root());
  SKIP_IF_NO_NAMESPACE(first);
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(messages_of(first.out), messages_of(migrated_messages)) << first.out;
  EXPECT_EQ(first.out.size(), migrated_messages.size()) << first.out;
  auto after = store.snapshot();
  for (const auto &[name, state] : expected) {
    if (after.count(name) == 0) {
      ADD_FAILURE() << name << " is missing";
      continue;
    }
    // A configuration file says what the committed one says; where GLib puts
    // blank lines when it writes one back changes between its versions.
    if (g_str_has_suffix(name.c_str(), ".conf")) {
      EXPECT_TRUE(test_support::conf_says(store.path(name), state.content)) << name;
      EXPECT_EQ(after[name].mode, state.mode) << name;
    } else {
      EXPECT_TRUE(after[name] == state) << name;
    }
  }
  for (const auto &[name, state] : after) EXPECT_EQ(expected.count(name), 1u) << name;

  child_result second = run_quietly(store.root());
  SKIP_IF_NO_NAMESPACE(second);
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.out, first.out) << "only the same two failures again";
  EXPECT_EQ(store.snapshot(), after);
}

}  // namespace
