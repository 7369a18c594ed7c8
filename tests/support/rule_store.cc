/*
 * Gives the tests their surroundings: scratch directories that vanish with their object, snapshots
 * to compare, captured output, sample documents, and child processes with mounts of their own. A
 * program run builds on the namespace helper, which forks, lets the child set up its mounts and
 * act, and waits for it. Parent and child share no memory after the fork, so the child's output
 * comes back through files in a scratch store and a failed setup through an exit code and a marker
 * text.
 */
#include "rule_store.h"

#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "rule_migration.h"

extern char **environ;

namespace fs = std::filesystem;

namespace test_support {

namespace {

// Exit code and marker of a child that could not get its namespace.
constexpr int no_namespace_status = 77;
constexpr const char no_namespace_marker[] = "private mount namespace unavailable: ";

// A file that cannot be opened gives "", the same as an empty one.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// What a snapshot holds of the file at path (a link followed): its bytes;
/// for anything a read could block on or never finish (a pipe, a device, a
/// socket), what it is; for a file too large to hold, its size, inode and
/// time of change, which nothing can keep while writing to it or replacing
/// it.
std::string contents_of(const std::string &path) {
  constexpr off_t largest_read = off_t{16} << 20;
  struct stat status;
  // When stat() fails, as for a dangling link, the read that follows yields "". A regular file of
  // exactly 16 MiB is still read; one byte more and it is only described.
  if (stat(path.c_str(), &status) != 0 ||
      (S_ISREG(status.st_mode) && status.st_size <= largest_read))
    return slurp(path);
  std::ostringstream description;
  if (!S_ISREG(status.st_mode)) {
    description << "<not read: type " << std::oct << (status.st_mode & S_IFMT) << std::dec
                << ", device " << status.st_rdev << ">";
  } else {
    description << "<not read: " << status.st_size << " bytes, inode " << status.st_ino
                << ", changed " << status.st_ctim.tv_sec << "." << status.st_ctim.tv_nsec << ">";
  }
  return description.str();
}

[[noreturn]] void give_up_namespace(const char *what) {
  fprintf(stderr, "%s%s\n", no_namespace_marker, what);
  // _exit() does not flush stdio, so without this the marker could be lost and the parent would
  // not recognise the skip.
  fflush(stderr);
  _exit(no_namespace_status);
}

}  // namespace

rule_store::rule_store(const std::string &base) {
  if (base.empty()) {
    g_autofree char *dir = g_dir_make_tmp("rule-migration-test-XXXXXX", nullptr);
    if (dir == nullptr) throw std::runtime_error("cannot make a scratch directory");
    root_ = dir;
    return;
  }
  std::string pattern = base + "/rule-migration-test-XXXXXX";
  // g_mkdtemp() replaces the X characters in place, so pattern holds the real directory name
  // afterwards. The base directory must already exist.
  if (g_mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a scratch directory below " + base);
  root_ = pattern;
}

std::string memory_scratch_base() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ""; }

rule_store::~rule_store() {
  // The overload with an error code keeps the destructor from throwing on a failed removal, which
  // goes unreported.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string rule_store::path(const std::string &relative) const { return root_ + "/" + relative; }

void rule_store::write(const std::string &relative, const std::string &content, mode_t mode) const {
  fs::path target = path(relative);
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
  // The mode given at creation is subject to the umask, so it is set again here. The temporary
  // stream above is already closed, so even a read-only mode does not hinder the write.
  chmod(target.c_str(), mode);
}

void rule_store::make_directory(const std::string &relative) const {
  fs::create_directories(path(relative));
}

std::string rule_store::read(const std::string &relative) const { return slurp(path(relative)); }

bool rule_store::exists(const std::string &relative) const {
  struct stat status;
  // lstat() looks at the entry itself, so a dangling symbolic link exists too.
  return lstat(path(relative).c_str(), &status) == 0;
}

mode_t rule_store::mode(const std::string &relative) const {
  struct stat status;
  // A missing entry gives 0, just like a file whose permission bits are all clear.
  if (lstat(path(relative).c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

store_snapshot snapshot_of(const std::string &root) {
  store_snapshot files;
  // The iterator's paths are root, a separator unless root ends in one, and
  // the relative path: cut off as text, with no look-up of each directory (and
  // so never through a symbolic link to its target).
  const size_t prefix = root.size() + (!root.empty() && root.back() == '/' ? 0 : 1);
  // For root "/tmp/s" the prefix is 6 + 1 = 7, and for "/tmp/s/" it is 7 + 0, so "/tmp/s/a/b.xml"
  // becomes "a/b.xml" either way. Linked directories are listed but not entered.
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    struct stat status;
    file_state state;
    // The mode is that of a link itself, whereas the directory flag and the content below follow
    // the link to its target.
    if (lstat(entry.path().c_str(), &status) == 0) state.mode = status.st_mode & 07777;
    std::error_code unreadable;  // a link in a loop is a file that cannot be read
    state.is_directory = entry.is_directory(unreadable);
    if (!state.is_directory) state.content = contents_of(entry.path().string());
    files[entry.path().string().substr(prefix)] = state;
  }
  return files;
}

store_snapshot rule_store::snapshot() const { return snapshot_of(root_); }

void rule_store::copy_from(const std::string &source, const std::string &relative) const {
  fs::create_directories(path(relative));
  fs::copy(source, path(relative),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string capture_output(int fd, const std::function<void()> &action) {
  rule_store scratch;
  std::string capture_path = scratch.path("captured");
  // Text buffered earlier must leave through the old descriptor, or it would end up in the
  // capture. The second flush, after the action, likewise has to come before the descriptor is
  // restored.
  fflush(nullptr);
  int saved = dup(fd);
  int capture = open(capture_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(capture, fd);
  close(capture);
  action();
  fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  return slurp(capture_path);
}

std::string capture_stdout(const std::function<void()> &action) {
  return capture_output(STDOUT_FILENO, action);
}

child_result run_in_private_namespace(const std::function<void()> &action) {
  rule_store scratch;
  std::string out_path = scratch.path("stdout");
  std::string err_path = scratch.path("stderr");
  // The child inherits a copy of the stdio buffers; text still pending at the fork would be
  // written a second time, into the child's captured output.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    if (unshare(CLONE_NEWNS) != 0) give_up_namespace("unshare");
    // A new namespace may still share mount events with the host, so propagation is cut for the
    // whole tree before the action mounts anything.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      give_up_namespace("private /");
    action();
    fflush(stdout);
    fflush(stderr);
    // Leaving by _exit() keeps the child from returning into the test runner and from running the
    // destructor of scratch, which would delete the files the parent is about to read.
    _exit(0);
  }

  child_result result;
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
    throw std::runtime_error("cannot run a child");
  // A child killed by signal 11, for instance, gives 128 + 11 = 139.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peak_rss_kib = usage.ru_maxrss;
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  // Both the code and the marker at the very start of standard error are required, so a program
  // that itself exits with 77 is not taken for a skip.
  result.skipped =
      result.exit_status == no_namespace_status && result.err.rfind(no_namespace_marker, 0) == 0;
  return result;
}

bool namespace_required() {
  const char *ci = g_getenv("CI");
  return ci != nullptr && *ci != '\0' && g_strcmp0(ci, "false") != 0 && g_strcmp0(ci, "0") != 0;
}

// Keys and values go in unescaped, so the caller must pass text that is already valid inside an
// XML attribute.
std::string trigger_document(const keyvalues &pairs, const std::string &root) {
  std::string text = "<" + root + "><expression>";
  for (const auto &[key, value] : pairs) {
    text += "<keyvalue key=\"" + std::string(key) + "\" name-space=\"korvane\"";
    if (value != nullptr) text += " value=\"" + std::string(value) + "\"";
    text += "/>";
  }
  return text + "</expression></" + root + ">\n";
}

std::string disruption_document(const std::string &escaped_disk_id, int flag) {
  return "<property><expression><keyvalue key=\"disk_id\" value=\"" + escaped_disk_id +
         "\"></keyvalue><keyvalue key=\"topic0\" name-space=\"korvane\" "
         "value=\"Storage\"></keyvalue><keyvalue key=\"topic1\" name-space=\"korvane\" "
         "value=\"Disruption\"></keyvalue><keyvalue key=\"disruption\" value=\"" +
         std::to_string(flag) +
         "\"><tag tag=\"property-state\"></tag></keyvalue></expression></property>";
}

std::string in_utf16(const std::string &utf8, bool big_endian) {
  gsize written = 0;
  g_autofree char *converted =
      g_convert(utf8.data(), utf8.size(), big_endian ? "UTF-16BE" : "UTF-16LE", "UTF-8", nullptr,
                &written, nullptr);
  if (converted == nullptr) throw std::runtime_error("not UTF-8: " + utf8);
  // The encodings with a fixed byte order write no mark of their own, so it is put in front. The
  // explicit length matters because UTF-16 text contains zero bytes: "A" in big-endian order is fe
  // ff 00 41.
  return (big_endian ? "\xfe\xff" : "\xff\xfe") + std::string(converted, written);
}

std::string program_path() { return RULE_MIGRATION_PROGRAM; }

std::vector<std::string> program_launcher() {
  std::vector<std::string> launcher;
  // A wrapper for the run (valgrind, say) goes before the emulator, if any.
  const char *wrapper = g_getenv("RULE_MIGRATION_TEST_WRAPPER");
  std::string list = std::string(wrapper != nullptr ? wrapper : "") + ";" + RULE_MIGRATION_LAUNCHER;
  // Empty words are dropped, so an unset wrapper or an empty launcher adds no argument.
  // "valgrind;-q;" gives the two words "valgrind" and "-q".
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) launcher.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return launcher;
}

child_result run_program(const std::string &store_root, const std::vector<std::string> &args,
                         const std::vector<std::string> &environment,
                         const std::function<void()> &before_exec) {
  rule_store overlay;
  overlay.make_directory("upper");
  overlay.make_directory("work");
  std::string overlay_options =
      "lowerdir=/etc,upperdir=" + overlay.path("upper") + ",workdir=" + overlay.path("work");

  std::vector<std::string> command = program_launcher();
  command.push_back(program_path());
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers refer to the strings in command, which must not change or grow from here on.
  for (auto &word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The extra entries come before the inherited ones because getenv() in glibc returns the first
  // match, which lets them override a variable of the same name.
  std::vector<std::string> variables(environment);
  for (char **variable = environ; *variable != nullptr; ++variable) variables.push_back(*variable);
  std::vector<char *> envp;
  for (auto &variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  return run_in_private_namespace([&] {
    // The host's /etc stays as it is: the store is mounted on an overlay of it.
    if (mount("overlay", "/etc", "overlay", 0, overlay_options.c_str()) != 0)
      give_up_namespace("overlay on /etc");
    // The directory is created in the overlay's upper layer, not on the host. It may exist
    // already, so the result is not checked; the bind mount fails if there is no directory.
    mkdir("/etc/actionengine", 0755);
    if (mount(store_root.c_str(), "/etc/actionengine", nullptr, MS_BIND | MS_REC, nullptr) != 0)
      give_up_namespace("bind mount of the store");
    if (before_exec) before_exec();
    // A wrapper or an emulator may be named without its directory: look it up in PATH.
    execvpe(argv[0], argv.data(), envp.data());
    // Reached only when the program could not be started; the message lands in the captured
    // standard error, and 127 is the shell's code for a command not found.
    perror("execvpe");
    _exit(127);
  });
}

void convert_now(const char *dir, const char *name, bool is_property_file) {
  rule_batch batch;
  convert_rule_file(batch, dir, name,
                    is_property_file ? rule_file_kind::property : rule_file_kind::event);
  batch_finish(batch);
}

bool rekey_now(const char *dir, const char *name, const char *document) {
  // The event file's mode, owner and group, as the conversion that read it
  // would pass them.
  struct stat status;
  std::string event_path = std::string(dir) + "/" + name;
  file_identity event_identity;
  if (stat(event_path.c_str(), &status) == 0)
    event_identity = {status.st_mode & 07777, status.st_uid, status.st_gid};
  rule_batch batch;
  bool queued = rekey_event_rule(batch, dir, name, document, event_identity);
  // batch_finish() stands first so that the batch is finished even when nothing was queued.
  return batch_finish(batch) && queued;
}

}  // namespace test_support
