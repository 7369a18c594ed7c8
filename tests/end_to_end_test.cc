// The real program at its fixed directories, in a private mount namespace.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "key_file.h"
#include "rule_migration.h"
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

// ---- Odd entries in the store ----------------------------------------------------

/// What one odd entry does to a store, beside ordinary rules: the entry
/// itself, the messages it costs, and the files of its own rules that the run
/// changes (a path relative to the user rule directory, and the document it
/// then holds; a configuration file's path with an empty document).
struct odd_entry {
  const char *what;
  std::function<void(const rule_store &, const std::string &)> add;
  std::string message;  ///< what the run prints, with @ for the user rule directory
  std::vector<std::pair<std::string, std::string>> changed;
  bool needs_tmpfs = false;  ///< the row depends on tmpfs's listing order (newest first)
};

std::string replace_at(std::string text, const std::string &dir) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size()))
    text.replace(at, 1, dir);
  return text;
}

std::string status_trigger(const char *disk, const char *root, const char *key = "locked") {
  return trigger_document({{"disk_id", disk},
                           {"topic0", "Storage"},
                           {"topic1", "Status"},
                           {"topic2", "Locked"},
                           {key, "1"}},
                          root);
}

void make_fifo(const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; }

void make_link(const std::string &target, const std::string &path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

void make_sparse(const std::string &path, const std::string &head, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

/// The names of dir in the order its listing yields them.
std::vector<std::string> listing_of(const std::string &dir) {
  std::vector<std::string> names;
  g_autoptr(GDir) listing = g_dir_open(dir.c_str(), 0, nullptr);
  while (const char *name = listing ? g_dir_read_name(listing) : nullptr) names.push_back(name);
  return names;
}

/// A document that is a link to device, which a read would never finish.
odd_entry link_to_device(const char *device) {
  return {device,
          [device](const rule_store &, const std::string &dir) {
            make_link(device, dir + "/5_property_0.xml");
          },
          "Failed to read file: '@/5_property_0.xml'\n",
          {}};
}

constexpr uid_t other_owner = 4321;
constexpr gid_t other_group = 4322;

// Entries that a bad flash, a bad tool or a hand edit leaves in a store, each
// beside ordinary rules: the run ends (a pipe or an endless device would keep
// a read waiting or growing for ever), stays within a boot-time budget of
// 64 MiB, prints only the entry's own messages, migrates every ordinary rule,
// and leaves the odd entry and every document it does not own as they were.
TEST(EndToEnd, AnOddEntryInTheStoreCostsOnlyItsOwnRule) {
  const std::string conf_6 = "[action_rule]\nevent=6_event.xml\nproperties=0;\n";
  const odd_entry rows[] = {
      {"a pipe with a document's name",
       [](const rule_store &, const std::string &dir) { make_fifo(dir + "/5_property_0.xml"); },
       "Failed to read file: '@/5_property_0.xml'\n",
       {}},
      {"a pipe as an event rule's configuration file",
       [](const rule_store &store, const std::string &dir) {
         store.write(std::string(user_rules) + "/6_event.xml", status_trigger("d6", "event"));
         make_fifo(dir + "/6.conf");
       },
       "Failed to load conf '@/6.conf'",
       {}},
      link_to_device("/dev/zero"),
      link_to_device("/dev/urandom"),
      link_to_device("/dev/ptmx"),
      {"a document of 2 GiB",
       [](const rule_store &, const std::string &dir) {
         make_sparse(dir + "/5_property_0.xml", status_trigger("d5", "property"), off_t{2} << 30);
       },
       "xmlnode_parse_string() failed for @/5_property_0.xml\n",
       {}},
      {"a configuration file of 200 MB",
       [conf_6](const rule_store &store, const std::string &dir) {
         store.write(std::string(user_rules) + "/6_event.xml", status_trigger("d6", "event"));
         make_sparse(dir + "/6.conf", conf_6, 200'000'000);
       },
       "Failed to load conf '@/6.conf'",
       {}},
      {"a configuration file of 200,000 comment lines",
       [conf_6](const rule_store &store, const std::string &) {
         store.write(std::string(user_rules) + "/6_event.xml", status_trigger("d6", "event"));
         std::string comments;
         for (int line = 0; line < 200'000; ++line) comments += "#\n";
         store.write(std::string(user_rules) + "/6.conf", comments + conf_6);
       },
       "Failed to load conf '@/6.conf'",
       {}},
      {"a 4 MB properties list, which still converts",
       [](const rule_store &store, const std::string &) {
         store.write(std::string(user_rules) + "/6_event.xml", status_trigger("d6", "event"));
         std::string list;
         while (list.size() < 4'000'000) list += "0;";
         store.write(std::string(user_rules) + "/6.conf",
                     "[action_rule]\nevent=6_event.xml\nproperties=" + list + "\n");
       },
       "",
       {{"6_property_1.xml", disruption_document("d6", 1)}, {"6.conf", ""}}},
      {"a configuration file that lost its properties in a torn write",
       [](const rule_store &store, const std::string &) {
         const std::string rules = std::string(user_rules) + "/";
         store.write(rules + "3.conf", "[action_rule]\nname=Card full\nevent=3_event.xml\n");
         store.write(rules + "3_property_0.xml",
                     trigger_document({{"topic0", "Time"}, {"schedule", "08:00-18:00"}}));
         store.write(rules + "3_event.xml", status_trigger("d3", "event", "full"));
       },
       "",
       {{"3_property_1.xml", disruption_document("d3", 1)}, {"3.conf", ""}}},
      {"a backup copy of an event document, listed first",
       [](const rule_store &store, const std::string &dir) {
         const std::string rules = std::string(user_rules) + "/";
         store.write(rules + "2.conf", "[action_rule]\nevent=2_event.xml\n");
         store.write(rules + "2_event.xml", status_trigger("d2", "event", "removed"));
         // Older, on another disk; written last, so tmpfs lists it first.
         store.write(rules + "2_event.xml.bak", status_trigger("old", "event"));
         std::vector<std::string> names = listing_of(dir);
         auto at = [&](const char *name) { return std::find(names.begin(), names.end(), name); };
         ASSERT_LT(at("2_event.xml.bak"), at("2_event.xml")) << "the backup must be listed first";
       },
       "",
       {{"2_property_0.xml", disruption_document("d2", 1)}, {"2.conf", ""}},
       true},
      {"rule files of another account, mode 0600",
       [](const rule_store &store, const std::string &dir) {
         const std::string rules = std::string(user_rules) + "/";
         store.write(rules + "7_property_0.xml", status_trigger("d7", "property"), 0600);
         store.write(rules + "8.conf", "[action_rule]\nevent=8_event.xml\n", 0600);
         store.write(rules + "8_event.xml", status_trigger("d8", "event"), 0600);
         for (const char *name : {"7_property_0.xml", "8.conf", "8_event.xml"})
           ASSERT_EQ(chown((dir + "/" + name).c_str(), other_owner, other_group), 0) << name;
       },
       "",
       {{"7_property_0.xml", disruption_document("d7", 1)},
        {"8_property_0.xml", disruption_document("d8", 1)},
        {"8.conf", ""}}},
  };
#if defined(__SANITIZE_ADDRESS__)
  const bool measured = false;
#else
  const bool measured = test_support::program_launcher().empty();
#endif
  const std::string memory_base = test_support::memory_scratch_base();
  for (const odd_entry &row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needs_tmpfs && memory_base.empty()) {
      ADD_FAILURE() << "no tmpfs for a store listed newest first";
      continue;
    }
    rule_store store(memory_base);
    const std::string u = std::string(user_rules) + "/";
    const std::string rules = store.path(user_rules);
    // The ordinary rules: a property rule, an event rule beside a document of
    // another kind, and a system rule.
    store.write(u + "1_property_0.xml", status_trigger("d1", "property"));
    store.write(u + "4.conf", "[action_rule]\nevent=4_event.xml\nproperties=0;\n");
    store.write(u + "4_event.xml", status_trigger("d4", "event"));
    store.write(u + "4_property_0.xml", trigger_document({{"topic0", "Time"}}));
    store.write(std::string(system_rules) + "/10_property_0.xml",
                status_trigger("d10", "property"));
    row.add(store, rules);
    if (testing::Test::HasFatalFailure()) return;
    auto before = store.snapshot();

    // An alarm that outlives the exec ends a run that hangs; the address
    // space is capped well above the budget, so a run that grows without
    // bound ends early.
    child_result result = run_quietly(store.root(), {}, [measured] {
      alarm(30);
      const rlimit cap{512 << 20, 512 << 20};
      if (measured) setrlimit(RLIMIT_AS, &cap);
    });
    SKIP_IF_NO_NAMESPACE(result);
    EXPECT_EQ(result.exit_status, 0) << "128 + 14 is a run still going after 30 s";
    EXPECT_EQ(result.out, replace_at(row.message, user_dir));
    if (measured) {
      EXPECT_LT(result.peak_rss_kib, 64 * 1024) << "KiB at the peak";
    }

    // What the run owns changed as the migration means; everything else,
    // the odd entry first, is as it was.
    auto expected = before;
    auto document = [&](const std::string &relative, const std::string &text) {
      expected[relative].content = text;
    };
    document(u + "1_property_0.xml", disruption_document("d1", 1));
    document(u + "4_property_1.xml", disruption_document("d4", 1));
    expected[u + "4_property_1.xml"].mode = before[u + "4_event.xml"].mode;
    document(std::string(system_rules) + "/10_property_0.xml", disruption_document("d10", 1));
    expected.erase(u + "4_event.xml");
    std::vector<std::string> confs = {u + "4.conf"};
    for (const auto &[name, text] : row.changed) {
      if (text.empty()) {
        confs.push_back(u + name);
        continue;
      }
      std::string event = name.substr(0, name.find('_')) + "_event.xml";
      bool is_new = before.count(u + name) == 0;
      document(u + name, text);
      if (is_new) {
        expected[u + name].mode = before[u + event].mode;
        expected.erase(u + event);
      }
    }
    auto after = store.snapshot();
    for (const std::string &conf : confs) {
      EXPECT_TRUE(after[conf].content != before[conf].content) << conf << " was not rewritten";
      g_autoptr(GKeyFile) key_file = g_key_file_new();
      EXPECT_TRUE(
          g_key_file_load_from_file(key_file, store.path(conf).c_str(), G_KEY_FILE_NONE, nullptr))
          << conf;
      EXPECT_FALSE(g_key_file_has_key(key_file, "action_rule", "event", nullptr)) << conf;
      expected[conf].content = after[conf].content;
    }
    for (const auto &[name, state] : expected)
      EXPECT_TRUE(after.count(name) == 1 && after[name] == state) << name << " is not as expected";
    for (const auto &[name, state] : after)
      EXPECT_EQ(expected.count(name), 1u) << name << " is new";

    // Every file of another account is still that account's.
    for (const char *name : {"7_property_0.xml", "8.conf", "8_property_0.xml"}) {
      struct stat status;
      if (lstat((rules + "/" + name).c_str(), &status) != 0) continue;
      EXPECT_EQ(status.st_uid, other_owner) << name;
      EXPECT_EQ(status.st_gid, other_group) << name;
    }
  }
}

// The worst a configuration file can cost: the largest that is read, holding
// one long "properties" list (a key file costs about six times its size while
// it is read and rewritten), read when the run's queue holds thousands of
// moves: the run stays within 64 MiB and the rule still moves.
TEST(EndToEnd, TheLargestConfigurationFileAfterANearlyFullQueueStaysWithinTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's resident set is no measure of the program's";
#endif
  if (!test_support::program_launcher().empty())
    GTEST_SKIP() << "a wrapper's or an emulator's resident set is no measure of the program's";
  const std::string base = test_support::memory_scratch_base();
  if (base.empty()) GTEST_SKIP() << "no tmpfs, whose listing puts the first file written last";
  rule_store store(base);
  const std::string rules = store.path(user_rules);
  store.make_directory(system_rules);
  // Written first, so listed last: read once everything else is queued.
  store.write(std::string(user_rules) + "/6_event.xml", status_trigger("d6", "event"));
  std::string list;
  const std::string head = "[action_rule]\nevent=6_event.xml\nproperties=";
  while (head.size() + list.size() + 3 <= max_conf_bytes) list += "0;";
  store.write(std::string(user_rules) + "/6.conf", head + list + "\n");
  ASSERT_LE(head.size() + list.size() + 1, max_conf_bytes);
  auto example = [](const char *name) {
    std::ifstream in(std::string(RULE_MIGRATION_EXAMPLES "/store/user/1/rules/") + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string event = example("2_event.xml");
  std::string conf = example("2.conf");
  // Configuration files of a realistic 1.3 KB (comments describing the
  // rule): 14,000 such moves, queued before the largest one is read.
  while (conf.size() < 1300) conf += "# what the rule is for, and who asked for it\n";
  constexpr int queued_rules = 14000;
  for (int id = 100; id < 100 + queued_rules; ++id) {
    std::ofstream(rules + "/" + std::to_string(id) + "_event.xml") << event;
    std::ofstream(rules + "/" + std::to_string(id) + ".conf") << conf;
  }
  ASSERT_EQ(listing_of(rules).back(), "6_event.xml");

  child_result result = run_quietly(store.root());
  SKIP_IF_NO_NAMESPACE(result);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_LT(result.peak_rss_kib, 64 * 1024) << "KiB at the peak";
  EXPECT_EQ(store.read(std::string(user_rules) + "/6_property_1.xml"),
            disruption_document("d6", 1));
  EXPECT_FALSE(store.exists(std::string(user_rules) + "/100_event.xml"));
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
