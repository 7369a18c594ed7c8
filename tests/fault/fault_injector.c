/* A fault injector for the program's file operations, loaded with LD_PRELOAD.
 *
 * It stands in front of the C library calls through which the program and
 * GLib change files (opens for writing, writes, space allocation, syncs,
 * renames, removals, truncation, mode changes) and, driven by the environment:
 *
 *   RULE_MIGRATION_FAULT_LOG=<file>    appends one line per operation to file:
 *                                      "<n> <op> <path> [<path>]" for the n-th
 *                                      changing operation, "- read <path>" for
 *                                      an open for reading
 *   RULE_MIGRATION_FAULT_CRASH_AT=<k>  kills the process with SIGKILL just
 *                                      before its k-th changing operation
 *   RULE_MIGRATION_FAULT_FAIL=<op>     makes every operation of class op
 *   RULE_MIGRATION_FAULT_PATH=<text>   on a path containing text fail, without
 *                                      calling the C library, with the errno
 *   RULE_MIGRATION_FAULT_ERRNO=<n>     n (by default one that the operation
 *                                      plausibly meets: EACCES, ENOSPC, EIO)
 *   RULE_MIGRATION_FAULT_SKIP=<n>      lets the first n operations that would
 *                                      fail go through, to reach a later one
 *   RULE_MIGRATION_FAULT_TIMES=<n>     fails only n operations after those,
 *                                      and lets the rest go through (default:
 *                                      every one)
 *   RULE_MIGRATION_FAULT_DATA=<text>   for writes: fails only those whose
 *                                      data holds text, which tells the
 *                                      temporary files of different targets
 *                                      apart where their names cannot
 *   RULE_MIGRATION_FAULT_NOOP=<op>[,<op>...]
 *                                      makes every operation of the classes
 *                                      (on a path containing the text of
 *                                      RULE_MIGRATION_FAULT_PATH) pretend to
 *                                      succeed without calling the C library:
 *                                      a sync, flush or directory sync that
 *                                      does nothing, as a device or file
 *                                      system that ignores it would. Only for
 *                                      the classes whose calls return 0 on
 *                                      success (not open, write)
 *
 * Operation classes (the <op> of the log): open (for writing or creating),
 * write, allocate, sync (of a file), dirsync (of a directory), rename, unlink
 * (unlink, unlinkat, remove, rmdir), truncate, chmod, writeback (a start of or
 * wait for a file's writeback, sync_file_range) and flush (of a whole file
 * system, syncfs). Writes to standard output and standard error are no file
 * operations and pass untouched.
 *
 * Nothing here allocates: paths are resolved into stack buffers, through
 * /proc/self/fd for descriptors, and the log is written with raw system calls,
 * so the library also works in front of a sanitizer runtime. */
#define _GNU_SOURCE
/* The fortified inline wrappers of open() would clash with the definitions
 * here. */
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum op_class {
  OP_OPEN,
  OP_WRITE,
  OP_ALLOCATE,
  OP_SYNC,
  OP_DIRSYNC,
  OP_RENAME,
  OP_UNLINK,
  OP_TRUNCATE,
  OP_CHMOD,
  OP_WRITEBACK,
  OP_FLUSH,
  OP_COUNT
};

static const char *const op_names[OP_COUNT] = {"open",    "write",     "allocate", "sync",
                                               "dirsync", "rename",    "unlink",   "truncate",
                                               "chmod",   "writeback", "flush"};
static const int default_errno[OP_COUNT] = {EACCES, ENOSPC, ENOSPC, EIO, EIO, EACCES,
                                            EACCES, EIO,    EPERM,  EIO, EIO};

enum { PATH_SIZE = 4096 };

static struct {
  int ready;
  int log_fd;
  long crash_at;
  int fail_op;       /* -1 for none */
  unsigned noop_ops; /* a bit for each class, 1 << op */
  const char *fail_path;
  int fail_errno;
  long fail_skip;
  long fail_times;       /* 0 for every one */
  const char *fail_data; /* NULL for any data */
} config = {0, -1, 0, -1, 0, NULL, 0, 0, 0, NULL};

static long operation_count;
static long matching_count;

static void configure(void) {
  if (__atomic_load_n(&config.ready, __ATOMIC_ACQUIRE)) return;
  const char *log_path = getenv("RULE_MIGRATION_FAULT_LOG");
  if (log_path != NULL && *log_path != '\0')
    config.log_fd = (int)syscall(SYS_openat, AT_FDCWD, log_path,
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char *crash_at = getenv("RULE_MIGRATION_FAULT_CRASH_AT");
  if (crash_at != NULL) config.crash_at = strtol(crash_at, NULL, 10);
  const char *fail = getenv("RULE_MIGRATION_FAULT_FAIL");
  for (int op = 0; fail != NULL && op < OP_COUNT; ++op)
    if (strcmp(fail, op_names[op]) == 0) config.fail_op = op;
  const char *noop = getenv("RULE_MIGRATION_FAULT_NOOP");
  while (noop != NULL && *noop != '\0') {
    size_t length = strcspn(noop, ",");
    for (int op = 0; op < OP_COUNT; ++op)
      if (op != OP_OPEN && op != OP_WRITE && strlen(op_names[op]) == length &&
          strncmp(noop, op_names[op], length) == 0)
        config.noop_ops |= 1u << op;
    noop += length + (noop[length] == ',');
  }
  config.fail_path = getenv("RULE_MIGRATION_FAULT_PATH");
  if (config.fail_path == NULL) config.fail_path = "";
  const char *fail_skip = getenv("RULE_MIGRATION_FAULT_SKIP");
  if (fail_skip != NULL) config.fail_skip = strtol(fail_skip, NULL, 10);
  const char *fail_times = getenv("RULE_MIGRATION_FAULT_TIMES");
  if (fail_times != NULL) config.fail_times = strtol(fail_times, NULL, 10);
  config.fail_data = getenv("RULE_MIGRATION_FAULT_DATA");
  const char *fail_errno = getenv("RULE_MIGRATION_FAULT_ERRNO");
  if (config.fail_op >= 0)
    config.fail_errno =
        fail_errno != NULL ? (int)strtol(fail_errno, NULL, 10) : default_errno[config.fail_op];
  __atomic_store_n(&config.ready, 1, __ATOMIC_RELEASE);
}

/* Looks up the next definition of the C library function being defined,
 * once. */
#define REAL(name)                                                                    \
  static __typeof__(name) *real_##name;                                               \
  if (real_##name == NULL) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name); \
  if (real_##name == NULL) {                                                          \
    errno = ENOSYS;                                                                   \
    return -1;                                                                        \
  }

static void log_line(const char *line) {
  if (config.log_fd < 0) return;
  size_t length = strlen(line);
  while (length > 0) {
    long written = syscall(SYS_write, config.log_fd, line, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    line += written;
    length -= (size_t)written;
  }
}

/* The path of an open descriptor, or "" when it has none. */
static void fd_path(int fd, char *path) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlinkat(AT_FDCWD, link, path, PATH_SIZE - 1);
  path[length > 0 ? length : 0] = '\0';
}

/* dir_fd and name as one path: name itself when it is absolute or dir_fd is
 * the working directory. */
static void at_path(int dir_fd, const char *name, char *path) {
  if (name == NULL) name = "";
  if (name[0] == '/' || dir_fd == AT_FDCWD) {
    snprintf(path, PATH_SIZE, "%s", name);
    return;
  }
  char dir[PATH_SIZE];
  fd_path(dir_fd, dir);
  if (snprintf(path, PATH_SIZE, "%s/%s", dir, name) >= PATH_SIZE) path[PATH_SIZE - 1] = '\0';
}

static int is_directory(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

static int matches(const char *path) {
  return path != NULL && strstr(path, config.fail_path) != NULL;
}

/* What before_data_change() returns for an operation that is to do nothing
 * and report success. */
enum { PRETEND = -1 };

/* Counts, logs and maybe ends the process before a changing operation;
 * data_matches says whether the data it writes may fail it. Returns 0 to go on
 * with the call, PRETEND to return 0 without it, else the errno it must fail
 * with. */
static int before_data_change(int op, const char *path, const char *second_path, int data_matches) {
  configure();
  long count = __atomic_add_fetch(&operation_count, 1, __ATOMIC_SEQ_CST);
  long matching = op == config.fail_op && data_matches && (matches(path) || matches(second_path))
                      ? __atomic_add_fetch(&matching_count, 1, __ATOMIC_SEQ_CST)
                      : 0;
  int fail = matching > config.fail_skip &&
             (config.fail_times <= 0 || matching <= config.fail_skip + config.fail_times);
  char line[2 * PATH_SIZE + 64];
  snprintf(line, sizeof line, "%ld %s %s%s%s%s\n", count, op_names[op], path,
           second_path != NULL ? " " : "", second_path != NULL ? second_path : "",
           fail                       ? " FAILED"
           : count == config.crash_at ? " CRASH"
                                      : "");
  log_line(line);
  if (count == config.crash_at) kill(getpid(), SIGKILL);
  if (fail) return config.fail_errno;
  int pretend = (config.noop_ops & (1u << op)) != 0 && (matches(path) || matches(second_path));
  return pretend ? PRETEND : 0;
}

static int before_change(int op, const char *path, const char *second_path) {
  return before_data_change(op, path, second_path, 1);
}

static void before_read(const char *path) {
  configure();
  char line[PATH_SIZE + 16];
  snprintf(line, sizeof line, "- read %s\n", path);
  log_line(line);
}

static int writes(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
}

/* Shared by every open: logs it, and fails or passes it on. */
static int on_open(int dir_fd, const char *name, int flags) {
  char path[PATH_SIZE];
  at_path(dir_fd, name, path);
  if (!writes(flags)) {
    before_read(path);
    return 0;
  }
  return before_change(OP_OPEN, path, NULL);
}

/* The result of a call that before_change() stopped: 0 for PRETEND, else -1
 * with errno set. */
static int fails_with(int error) {
  if (error == PRETEND) return 0;
  errno = error;
  return -1;
}

static mode_t mode_argument(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

#define DEFINE_OPEN(name)                             \
  EXPORT int name(const char *path, int flags, ...) { \
    va_list arguments;                                \
    va_start(arguments, flags);                       \
    mode_t mode = mode_argument(flags, arguments);    \
    va_end(arguments);                                \
    REAL(name);                                       \
    int error = on_open(AT_FDCWD, path, flags);       \
    if (error != 0) return fails_with(error);         \
    return real_##name(path, flags, mode);            \
  }
DEFINE_OPEN(open)
DEFINE_OPEN(open64)

#define DEFINE_OPENAT(name)                                       \
  EXPORT int name(int dir_fd, const char *path, int flags, ...) { \
    va_list arguments;                                            \
    va_start(arguments, flags);                                   \
    mode_t mode = mode_argument(flags, arguments);                \
    va_end(arguments);                                            \
    REAL(name);                                                   \
    int error = on_open(dir_fd, path, flags);                     \
    if (error != 0) return fails_with(error);                     \
    return real_##name(dir_fd, path, flags, mode);                \
  }
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

/* The fortified opens of _FORTIFY_SOURCE builds. */
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
#define DEFINE_OPEN_2(name)                      \
  EXPORT int name(const char *path, int flags) { \
    REAL(name);                                  \
    int error = on_open(AT_FDCWD, path, flags);  \
    if (error != 0) return fails_with(error);    \
    return real_##name(path, flags);             \
  }
DEFINE_OPEN_2(__open_2)
DEFINE_OPEN_2(__open64_2)

#define DEFINE_CREAT(name)                                             \
  EXPORT int name(const char *path, mode_t mode) {                     \
    REAL(name);                                                        \
    int error = on_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC); \
    if (error != 0) return fails_with(error);                          \
    return real_##name(path, mode);                                    \
  }
DEFINE_CREAT(creat)
DEFINE_CREAT(creat64)

/* fopen opens inside the C library, past the interposed open. */
#define DEFINE_FOPEN(name)                                                              \
  EXPORT FILE *name(const char *path, const char *mode) {                               \
    static __typeof__(name) *real_##name;                                               \
    if (real_##name == NULL) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name); \
    if (real_##name == NULL) {                                                          \
      errno = ENOSYS;                                                                   \
      return NULL;                                                                      \
    }                                                                                   \
    int flags = mode != NULL && strpbrk(mode, "wa+") != NULL ? O_WRONLY : O_RDONLY;     \
    int error = on_open(AT_FDCWD, path, flags);                                         \
    if (error != 0) {                                                                   \
      errno = error;                                                                    \
      return NULL;                                                                      \
    }                                                                                   \
    return real_##name(path, mode);                                                     \
  }
DEFINE_FOPEN(fopen)
DEFINE_FOPEN(fopen64)

/* Changing operations on a descriptor; standard output and error pass. */
static int on_fd_change(int op, int fd) {
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) return 0;
  char path[PATH_SIZE];
  fd_path(fd, path);
  if (op == OP_SYNC && is_directory(fd)) op = OP_DIRSYNC;
  return before_change(op, path, NULL);
}

/* The writeback of a file, started (SYNC_FILE_RANGE_WRITE alone) or waited
 * for; the log tells the two apart by a trailing "wait". */
static int on_writeback(int fd, unsigned int flags) {
  char path[PATH_SIZE];
  fd_path(fd, path);
  int waits = (flags & (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER)) != 0;
  return before_change(OP_WRITEBACK, path, waits ? "wait" : "start");
}

/* A write whose data (pieces of it, for writev) may fail it. */
static int on_write(int fd, const struct iovec *pieces, int count) {
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) return 0;
  configure();
  int data_matches = config.fail_data == NULL;
  for (int i = 0; i < count && !data_matches; ++i)
    data_matches = memmem(pieces[i].iov_base, pieces[i].iov_len, config.fail_data,
                          strlen(config.fail_data)) != NULL;
  char path[PATH_SIZE];
  fd_path(fd, path);
  return before_data_change(OP_WRITE, path, NULL, data_matches);
}

#define WRITE_CALL(name, pieces, count, ...) \
  REAL(name);                                \
  int error = on_write(fd, pieces, count);   \
  if (error != 0) return fails_with(error);  \
  return real_##name(__VA_ARGS__);

#define FD_CALL(name, op, ...)              \
  REAL(name);                               \
  int error = on_fd_change(op, fd);         \
  if (error != 0) return fails_with(error); \
  return real_##name(__VA_ARGS__);

EXPORT ssize_t write(int fd, const void *data, size_t size) {
  struct iovec piece = {(void *)data, size};
  WRITE_CALL(write, &piece, 1, fd, data, size)
}
EXPORT ssize_t writev(int fd, const struct iovec *pieces, int count){
    WRITE_CALL(writev, pieces, count, fd, pieces, count)} EXPORT ssize_t
    pwrite(int fd, const void *data, size_t size, off_t offset) {
  struct iovec piece = {(void *)data, size};
  WRITE_CALL(pwrite, &piece, 1, fd, data, size, offset)
}
EXPORT ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset) {
  struct iovec piece = {(void *)data, size};
  WRITE_CALL(pwrite64, &piece, 1, fd, data, size, offset)
}
EXPORT int fallocate(int fd, int mode, off_t offset,
                     off_t length){FD_CALL(fallocate, OP_ALLOCATE, fd, mode, offset, length)} EXPORT
    int fallocate64(int fd, int mode, off64_t offset, off64_t length){
        FD_CALL(fallocate64, OP_ALLOCATE, fd, mode, offset, length)} EXPORT
    int posix_fallocate(int fd, off_t offset, off_t length){
        FD_CALL(posix_fallocate, OP_ALLOCATE, fd, offset, length)} EXPORT
    int fsync(int fd){FD_CALL(fsync, OP_SYNC, fd)} EXPORT
    int fdatasync(int fd){FD_CALL(fdatasync, OP_SYNC, fd)} EXPORT
    int syncfs(int fd){FD_CALL(syncfs, OP_FLUSH, fd)} EXPORT
    int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
  REAL(sync_file_range);
  int error = on_writeback(fd, flags);
  if (error != 0) return fails_with(error);
  return real_sync_file_range(fd, offset, length, flags);
}
EXPORT int ftruncate(int fd, off_t length){FD_CALL(ftruncate, OP_TRUNCATE, fd, length)} EXPORT
    int ftruncate64(int fd, off64_t length){FD_CALL(ftruncate64, OP_TRUNCATE, fd, length)} EXPORT
    int fchmod(int fd, mode_t mode) {
  FD_CALL(fchmod, OP_CHMOD, fd, mode)
}

/* Changing operations on paths: the first path, and the second of a rename. */
#define PATH_CALL(name, op, dir_fd, first, second_dir_fd, second, ...)            \
  REAL(name);                                                                     \
  char first_path[PATH_SIZE];                                                     \
  char second_path[PATH_SIZE];                                                    \
  at_path(dir_fd, first, first_path);                                             \
  if (second != NULL) at_path(second_dir_fd, second, second_path);                \
  int error = before_change(op, first_path, second != NULL ? second_path : NULL); \
  if (error != 0) return fails_with(error);                                       \
  return real_##name(__VA_ARGS__);

static const char *const no_path = NULL;

EXPORT int rename(const char *from, const char *to){
    PATH_CALL(rename, OP_RENAME, AT_FDCWD, from, AT_FDCWD, to, from,
              to)} EXPORT int renameat(int from_dir, const char *from, int to_dir, const char *to){
    PATH_CALL(renameat, OP_RENAME, from_dir, from, to_dir, to, from_dir, from, to_dir, to)} EXPORT
    int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags){
        PATH_CALL(renameat2, OP_RENAME, from_dir, from, to_dir, to, from_dir, from, to_dir, to,
                  flags)} EXPORT int unlink(const char *name){
        PATH_CALL(unlink, OP_UNLINK, AT_FDCWD, name, AT_FDCWD, no_path, name)} EXPORT
    int unlinkat(int dir_fd, const char *name, int flags){
        PATH_CALL(unlinkat, OP_UNLINK, dir_fd, name, AT_FDCWD, no_path, dir_fd, name, flags)} EXPORT
    int remove(const char *name){PATH_CALL(remove, OP_UNLINK, AT_FDCWD, name, AT_FDCWD, no_path,
                                           name)} EXPORT int rmdir(const char *name){
        PATH_CALL(rmdir, OP_UNLINK, AT_FDCWD, name, AT_FDCWD, no_path, name)} EXPORT
    int truncate(const char *name, off_t length){
        PATH_CALL(truncate, OP_TRUNCATE, AT_FDCWD, name, AT_FDCWD, no_path, name, length)} EXPORT
    int chmod(const char *name, mode_t mode) {
  PATH_CALL(chmod, OP_CHMOD, AT_FDCWD, name, AT_FDCWD, no_path, name, mode)
}
