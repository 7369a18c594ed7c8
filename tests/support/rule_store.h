// Test fixtures: scratch rule stores on disk, captured output, and runs in a
// private mount namespace (of a function, or of the real binary at its fixed
// directories).
#ifndef RULE_MIGRATION_TESTS_RULE_STORE_H
#define RULE_MIGRATION_TESTS_RULE_STORE_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

/// One file of a store as the tests compare it.
struct file_state {
  std::string content;
  mode_t mode = 0;
  bool is_directory = false;
  bool operator==(const file_state &other) const {
    return content == other.content && mode == other.mode && is_directory == other.is_directory;
  }
};

/// Relative path -> state, for every entry below a root.
using store_snapshot = std::map<std::string, file_state>;

/// The snapshot of every entry below root, directories included. A pipe, a
/// device or a socket is not read: its content says what it is. Nor is a
/// file of more than 16 MiB: its content is a description that changes when
/// it is written or replaced.
store_snapshot snapshot_of(const std::string &root);

/// A scratch directory, removed with everything in it when the object goes.
class rule_store {
 public:
  /// In the directory for temporary files, or below base when it is given.
  explicit rule_store(const std::string &base = "");
  ~rule_store();
  rule_store(const rule_store &) = delete;
  rule_store &operator=(const rule_store &) = delete;

  const std::string &root() const { return root_; }
  /// root + "/" + relative.
  std::string path(const std::string &relative) const;
  /// Writes a file, making its parent directories; mode is set exactly.
  void write(const std::string &relative, const std::string &content, mode_t mode = 0644) const;
  void make_directory(const std::string &relative) const;
  /// The file's content; "" when it cannot be read.
  std::string read(const std::string &relative) const;
  bool exists(const std::string &relative) const;
  mode_t mode(const std::string &relative) const;
  /// Every entry below root, directories included.
  store_snapshot snapshot() const;
  /// Copies a directory tree into relative (used for the example store).
  void copy_from(const std::string &source, const std::string &relative) const;

 private:
  std::string root_;
};

/// Runs action with the file descriptor fd sent to a file, and returns what
/// was written to it.
std::string capture_output(int fd, const std::function<void()> &action);
/// capture_output() of standard output.
std::string capture_stdout(const std::function<void()> &action);

/// What a child process did.
struct child_result {
  bool skipped = false;   ///< the mount namespace could not be made here
  int exit_status = -1;   ///< exit code, or 128 + signal
  long peak_rss_kib = 0;  ///< the child's peak resident set, as wait4() reports it
  std::string out;
  std::string err;
};

/// Runs action in a forked child that has a private mount namespace, with its
/// standard output and error captured; the child may mount freely there.
child_result run_in_private_namespace(const std::function<void()> &action);

/// The path of the built program, and the command words (possibly none) that
/// run it on this host: the ";"-separated words of the environment variable
/// RULE_MIGRATION_TEST_WRAPPER (valgrind, say), then the cross-compiling
/// emulator, if any.
std::string program_path();
std::vector<std::string> program_launcher();

/// Runs the real program with args in a private mount namespace in which
/// store_root stands at /etc/actionengine (the host's /etc is left untouched
/// through an overlay), with extra environment entries "NAME=value";
/// before_exec, when given, runs in the child just before the program starts.
child_result run_program(const std::string &store_root, const std::vector<std::string> &args = {},
                         const std::vector<std::string> &environment = {},
                         const std::function<void()> &before_exec = {});

/// A trigger document: one keyvalue element per (key, value) pair inside
/// <root><expression>, in order. A value of nullptr leaves out the "value"
/// attribute.
using keyvalues = std::vector<std::pair<const char *, const char *>>;
std::string trigger_document(const keyvalues &pairs, const std::string &root = "property");

/// The disruption property document the program writes, spelled out here
/// independently of the program's own format.
std::string disruption_document(const std::string &escaped_disk_id, int flag);

/// utf8 as UTF-16 in big- or little-endian byte order, after the byte-order
/// mark that tells which.
std::string in_utf16(const std::string &utf8, bool big_endian);

/// A directory on a memory file system for scratch stores, where syncs cost
/// nothing: /dev/shm when it is writable, else "" (the default place).
std::string memory_scratch_base();

/// convert_rule_file() and rekey_event_rule() with a batch of their own,
/// committed before they return, so that their changes are on disk;
/// rekey_now() says whether the rule was moved.
void convert_now(const char *dir, const char *name, bool is_property_file);
bool rekey_now(const char *dir, const char *name, const char *document);

/// Where the program's fixed directories are, relative to the store root.
inline constexpr const char *user_rules = "user/1/rules";
inline constexpr const char *system_rules = "system/rules";

/// True in a CI run (the environment variable CI set, and not to "false" or
/// "0"), where a test that cannot make its namespace must fail, not skip.
bool namespace_required();

}  // namespace test_support

/// Skips the current test, saying why, when a child could not get its
/// namespace; in a CI run, fails it instead.
#define SKIP_IF_NO_NAMESPACE(result)                                                         \
  if ((result).skipped) {                                                                    \
    if (test_support::namespace_required())                                                  \
      FAIL() << "in a CI run a test that cannot make its namespace fails: " << (result).err; \
    else                                                                                     \
      GTEST_SKIP() << "private mount namespaces are not available here: " << (result).err;   \
  }

#endif
