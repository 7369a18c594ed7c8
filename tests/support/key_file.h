// What a configuration file says, as GKeyFile reads it: the tests compare
// that, not the text GLib lays it out as (which changes between versions).
#ifndef RULE_MIGRATION_TESTS_KEY_FILE_H
#define RULE_MIGRATION_TESTS_KEY_FILE_H

#include <gtest/gtest.h>

#include <string>

namespace test_support {

/// Succeeds when the key file at path says what the key file text expected
/// says: the same groups in the same order; in each, the same keys
/// (translations such as name[fr] included) in the same order with the same
/// raw values; and the same comment lines above the file, each group and each
/// key. Blank lines are not compared. Fails, listing the differences, when
/// they differ or either cannot be read as a key file.
::testing::AssertionResult conf_says(const std::string &path, const std::string &expected);

}  // namespace test_support

#endif
