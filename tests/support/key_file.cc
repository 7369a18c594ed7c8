/*
 * Decides whether two key files say the same, whatever their layout. The file on disk and the
 * expected text are loaded with the same flags, flattened into ordered lists of places and what
 * stands there, and compared position by position, so a changed order of groups or keys counts as
 * a difference. On a mismatch both lists are printed in full.
 */
#include "key_file.h"

#include <glib.h>

#include <vector>

namespace test_support {

namespace {

struct entry {
  std::string where;  ///< "(file)", "[group]" or "[group] key"
  std::string what;   ///< "comment: ..." or "value: ..."
};

// A comment's non-blank lines, joined by " | "; GLib keeps the blank lines near a comment in it
// or not, depending on the version.
std::string comment_lines(GKeyFile *file, const char *group, const char *key) {
  g_autofree char *comment = g_key_file_get_comment(file, group, key, nullptr);
  // No comment and a comment of nothing but blank lines both become "", so they compare equal.
  if (comment == nullptr) return "";
  g_auto(GStrv) lines = g_strsplit(comment, "\n", -1);
  std::string kept;
  for (char **line = lines; *line != nullptr; ++line) {
    std::string text(*line);
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    // For example, the lines "a", "" and "b" become "a | b".
    kept += (kept.empty() ? "" : " | ") + text;
  }
  return kept;
}

std::vector<entry> entries_of(GKeyFile *file) {
  std::vector<entry> entries;
  entries.push_back({"(file)", "comment: " + comment_lines(file, nullptr, nullptr)});
  g_auto(GStrv) groups = g_key_file_get_groups(file, nullptr);
  for (char **group = groups; *group != nullptr; ++group) {
    std::string where = std::string("[") + *group + "]";
    entries.push_back({where, "comment: " + comment_lines(file, *group, nullptr)});
    g_auto(GStrv) keys = g_key_file_get_keys(file, *group, nullptr, nullptr);
    for (char **key = keys; key != nullptr && *key != nullptr; ++key) {
      // This is the raw value with its escapes left as written, so "\s" and a plain space stay
      // different.
      g_autofree char *value = g_key_file_get_value(file, *group, *key, nullptr);
      entries.push_back({where + " " + *key, "comment: " + comment_lines(file, *group, *key)});
      entries.push_back({where + " " + *key, std::string("value: ") + (value ? value : "")});
    }
  }
  return entries;
}

std::string describe(const std::vector<entry> &entries) {
  std::string text;
  for (const entry &e : entries) text += "  " + e.where + " " + e.what + "\n";
  return text;
}

}  // namespace

::testing::AssertionResult conf_says(const std::string &path, const std::string &expected) {
  // Without the first flag GLib would drop the comments on loading; without the second it would
  // keep only translations for the current locale, and the result would depend on the machine's
  // settings.
  const auto flags =
      static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
  g_autoptr(GKeyFile) actual_file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(actual_file, path.c_str(), flags, &error))
    return ::testing::AssertionFailure() << path << " is no key file: " << error->message;
  g_autoptr(GKeyFile) expected_file = g_key_file_new();
  if (!g_key_file_load_from_data(expected_file, expected.c_str(), expected.size(), flags, &error))
    return ::testing::AssertionFailure() << "the expected text is no key file: " << error->message;

  std::vector<entry> actual = entries_of(actual_file);
  std::vector<entry> wanted = entries_of(expected_file);
  bool same = actual.size() == wanted.size();
  // The sizes are compared first and same guards the loop, so wanted[i] is not read past its end.
  for (size_t i = 0; same && i < actual.size(); ++i)
    same = actual[i].where == wanted[i].where && actual[i].what == wanted[i].what;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " says\n"
                                       << describe(actual) << "where it should say\n"
                                       << describe(wanted);
}

}  // namespace test_support
