/* SPDX-License-Identifier: MIT */
/* Preloaded into the program by the fault tests. It makes the N-th call of
 * one operation on descriptors opened on a matching path fail, come up
 * short, or wait. Set in the environment:
 *   KFAULT_CALL   open, fstat, flock, fcntl, lseek, read, write, fchmod,
 *                 fsync, fdatasync, sync_file_range, close, rename (as
 *                 renameat2), link (and linkat), unlink (and unlinkat) or
 *                 mmap;
 *                 pread and pwrite count as read and write
 *   KFAULT_PATH   the last components of the paths whose descriptors count,
 *                 separated by "/"; one that ends in "*" stands for every
 *                 name that begins with what comes before it
 *   KFAULT_NTH    which call, from 1
 *   KFAULT_ERRNO  the errno to fail with, or "short": the call moves half
 *                 its bytes and the next one ends the file (read) or finds
 *                 the disk full (write)
 *   KFAULT_MARK   a file created when the N-th call is reached
 *   KFAULT_DELAY_MS  how long that call then waits before it goes on
 *   KFAULT_LOG    a file that gets a line for every call that counts
 *   KFAULT_KILL   when set, the N-th call kills the process with SIGKILL
 *                 before it is made
 *   KFAULT_THEN_CALL, KFAULT_THEN_ERRNO  once the N-th call has failed,
 *                 every later call of this operation fails with this errno
 *   KFAULT_THEN_AFTER  when set, they fail once the N-th call was made at
 *                 all, also when it was only slowed
 *   KFAULT_ALWAYS_CALL, KFAULT_ALWAYS_ERRNO  every call of this operation
 *                 fails with this errno, whatever the N-th call does
 *   KFAULT_FILE_TIME  "SECONDS NANOSECONDS": what fstat gives as the change
 *                 and modification times of every descriptor that counts
 *   KFAULT_FS_TYPE  the file system type (a number, 0x for hexadecimal)
 *                 that fstatfs gives for every descriptor that counts
 *   KFAULT_FREE_BYTES  the bytes free for the user that fstatfs gives for
 *                 every descriptor that counts, in its blocks
 *   KFAULT_CLOCK  "SECONDS NANOSECONDS": what CLOCK_REALTIME_COARSE reads,
 *                 and KFAULT_CLOCK_RES its grain in nanoseconds
 *   KFAULT_STEADY_STEP_NS  each read of CLOCK_MONOTONIC is this many
 *                 nanoseconds later than the one before, beside the time
 *                 that really went by: a stage seems to last
 *   KFAULT_TRACE  a file that gets, for every call that changes a file
 *                 that counts, a line "create NAME", "write NAME OFFSET
 *                 LENGTH" and then the bytes written, "sync NAME",
 *                 "rename FROM TO", "link FROM TO" or "unlink NAME"; a
 *                 directory's fsync is "sync" of it
 *   KFAULT_NO_TMPFILE  when set, an open with O_TMPFILE fails with
 *                 EOPNOTSUPP, as on a file system that makes no such files
 * A file opened with O_TMPFILE counts by the name "(unnamed)", whatever its
 * directory, and a link that names it through /proc/self/fd by that name
 * too. Anonymous mmap calls count whatever the path. A descriptor that fcntl
 * copies (F_DUPFD, F_DUPFD_CLOEXEC) counts as the one it copies. The
 * fortified entry points
 * of a hardened build (__open_2, __read_chk and the like) count as the
 * calls they stand for. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

enum { kProceed, kFail, kShort, kAfterShort };

static const char* call_name;
static const char* path_part;
static long nth;
static const char* log_path;
static const char* trace_path;
static int kill_at;
static const char* then_call;
static int then_errno;
static const char* always_call;
static int always_errno;
static int first_failed;
static int then_after; /* the then-call fails after a slowed call too */
static int file_time_set;
static struct timespec file_time;
static int clock_set;
static struct timespec clock_now;
static long clock_res;
static long steady_step;
static long steady_reads;
static long fs_type;
static long long free_bytes = -1;
static int fail_errno;
static int hit_errno; /* what the call that Hit failed fails with */
static int short_mode;
static const char* mark;
static long delay_ms;
static long calls;
static unsigned char tracked[65536];
static char names[1024][64]; /* the last component each descriptor counts by */

/* dlsym hands back an object pointer; POSIX allows it as a function. */
#define REAL(name) (__extension__(__typeof__(&name)) dlsym(RTLD_NEXT, #name))

/* Runs when the library is loaded; calls made before, by other libraries'
 * start-up, count for nothing. */
__attribute__((constructor)) static void SetUp(void) {
  call_name = getenv("KFAULT_CALL");
  path_part = getenv("KFAULT_PATH");
  const char* n = getenv("KFAULT_NTH");
  nth = n ? atol(n) : 0;
  log_path = getenv("KFAULT_LOG");
  trace_path = getenv("KFAULT_TRACE");
  kill_at = getenv("KFAULT_KILL") != NULL;
  then_call = getenv("KFAULT_THEN_CALL");
  const char* te = getenv("KFAULT_THEN_ERRNO");
  then_errno = te ? atoi(te) : 0;
  then_after = getenv("KFAULT_THEN_AFTER") != NULL;
  always_call = getenv("KFAULT_ALWAYS_CALL");
  const char* ae = getenv("KFAULT_ALWAYS_ERRNO");
  always_errno = ae ? atoi(ae) : 0;
  const char* ft = getenv("KFAULT_FILE_TIME");
  if (ft) {
    file_time_set =
        sscanf(ft, "%ld %ld", &file_time.tv_sec, &file_time.tv_nsec) == 2;
  }
  const char* ck = getenv("KFAULT_CLOCK");
  if (ck) {
    clock_set =
        sscanf(ck, "%ld %ld", &clock_now.tv_sec, &clock_now.tv_nsec) == 2;
  }
  const char* fst = getenv("KFAULT_FS_TYPE");
  fs_type = fst ? strtol(fst, NULL, 0) : 0;
  const char* fb = getenv("KFAULT_FREE_BYTES");
  free_bytes = fb ? atoll(fb) : -1;
  const char* cr = getenv("KFAULT_CLOCK_RES");
  clock_res = cr ? atol(cr) : 0;
  const char* ss = getenv("KFAULT_STEADY_STEP_NS");
  steady_step = ss ? atol(ss) : 0;
  const char* e = getenv("KFAULT_ERRNO");
  if (e && strcmp(e, "short") == 0) {
    short_mode = 1;
  } else if (e) {
    fail_errno = atoi(e);
  }
  mark = getenv("KFAULT_MARK");
  const char* d = getenv("KFAULT_DELAY_MS");
  delay_ms = d ? atol(d) : 0;
}

static int Counts(int fd) {
  return fd < 0 || (fd < (int)sizeof tracked && tracked[fd]);
}

static void Log(const char* name) {
  int fd = REAL(open)(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  char line[32];
  size_t n = strlen(name);
  if (n > sizeof line - 1) n = sizeof line - 1;
  memcpy(line, name, n);
  line[n] = '\n';
  ssize_t put = REAL(write)(fd, line, n + 1);
  (void)put;
  REAL(close)(fd);
}

static int Hit(const char* name, int fd) {
  if (log_path != NULL && fd >= 0 && Counts(fd)) Log(name);
  if (always_call != NULL && strcmp(always_call, name) == 0 && Counts(fd)) {
    hit_errno = always_errno;
    return kFail;
  }
  if (first_failed && then_call != NULL && strcmp(then_call, name) == 0 &&
      Counts(fd)) {
    hit_errno = then_errno;
    return kFail;
  }
  if (call_name == NULL || strcmp(call_name, name) != 0 || !Counts(fd)) {
    return kProceed;
  }
  ++calls;
  if (calls == nth) {
    if (kill_at) kill(getpid(), SIGKILL);
    if (mark) {
      int m = REAL(open)(mark, O_WRONLY | O_CREAT, 0600);
      if (m >= 0) REAL(close)(m);
    }
    if (delay_ms > 0) {
      struct timespec left = {delay_ms / 1000, (delay_ms % 1000) * 1000000};
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }
    if (short_mode) return kShort;
    first_failed = fail_errno != 0 || then_after;
    hit_errno = fail_errno;
    return fail_errno ? kFail : kProceed;
  }
  if (short_mode && calls == nth + 1) return kAfterShort;
  return kProceed;
}

static const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static int Matches(const char* path) {
  if (path_part == NULL) return 0;
  const char* last = LastComponent(path);
  size_t n = strlen(last);
  for (const char* p = path_part; *p != '\0';) {
    const char* end = strchr(p, '/');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == n && strncmp(p, last, n) == 0) return 1;
    if (len > 0 && p[len - 1] == '*' && len - 1 <= n &&
        strncmp(p, last, len - 1) == 0) {
      return 1;
    }
    if (end == NULL) break;
    p = end + 1;
  }
  return 0;
}

static int Track(int fd, int matches) {
  if (fd >= 0 && fd < (int)sizeof tracked) tracked[fd] = (unsigned char)matches;
  return fd;
}

static void Name(int fd, const char* path) {
  if (fd < 0 || fd >= (int)(sizeof names / sizeof names[0])) return;
  snprintf(names[fd], sizeof names[fd], "%s", LastComponent(path));
}

/* Appends one line of the trace and, for a write, its bytes. */
static void Trace(const char* what, int fd, long long offset, const void* buf,
                  size_t n) {
  if (trace_path == NULL || fd < 0 || !Counts(fd) ||
      fd >= (int)(sizeof names / sizeof names[0])) {
    return;
  }
  int t = REAL(open)(trace_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (t < 0) return;
  char line[160];
  int len = buf ? snprintf(line, sizeof line, "%s %s %lld %zu\n", what,
                           names[fd], offset, n)
                : snprintf(line, sizeof line, "%s %s\n", what, names[fd]);
  ssize_t put = REAL(write)(t, line, (size_t)len);
  if (buf && n > 0) put = REAL(write)(t, buf, n);
  (void)put;
  REAL(close)(t);
}

static void TraceName(const char* what, const char* path) {
  if (trace_path == NULL) return;
  int t = REAL(open)(trace_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (t < 0) return;
  char line[160];
  int len = snprintf(line, sizeof line, "%s %s\n", what, LastComponent(path));
  ssize_t put = REAL(write)(t, line, (size_t)len);
  (void)put;
  REAL(close)(t);
}

static int Opened(int fd, const char* path, int flags, int matches) {
  Track(fd, matches);
  if (fd >= 0 && matches) {
    Name(fd, path);
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
      TraceName("create", path);
    }
  }
  return fd;
}

/* The name an open counts by: an unnamed file's own. */
static const char* Counted(const char* path, int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE ? "(unnamed)" : path;
}

static int OpenWith(int (*real)(const char*, int, ...), const char* path,
                    int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE && getenv("KFAULT_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const char* opened = path;
  path = Counted(path, flags);
  int matches = Matches(path);
  if (matches && log_path != NULL) Log("open");
  if (matches && Hit("open", -1) == kFail) {
    errno = hit_errno;
    return -1;
  }
  return Opened(real(opened, flags, mode), path, flags, matches);
}

static int OpenAtWith(int (*real)(int, const char*, int, ...), int dir,
                      const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE && getenv("KFAULT_NO_TMPFILE")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const char* opened = path;
  path = Counted(path, flags);
  int matches = Matches(path);
  if (matches && log_path != NULL) Log("open");
  if (matches && Hit("open", -1) == kFail) {
    errno = hit_errno;
    return -1;
  }
  return Opened(real(dir, opened, flags, mode), path, flags, matches);
}

#define MODE_ARG(flags, mode)            \
  mode_t mode = 0;                       \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list args;                        \
    va_start(args, flags);               \
    mode = (mode_t)va_arg(args, int);    \
    va_end(args);                        \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return OpenWith(REAL(open), path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return OpenWith(REAL(open64), path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return OpenAtWith(REAL(openat), dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  return OpenAtWith(REAL(openat64), dir, path, flags, mode);
}

/* The fortified forms take no mode: they stand for opens without O_CREAT. */
int __open_2(const char* path, int flags) {
  return OpenWith(REAL(open), path, flags, 0);
}

int __open64_2(const char* path, int flags) {
  return OpenWith(REAL(open64), path, flags, 0);
}

int __openat_2(int dir, const char* path, int flags) {
  return OpenAtWith(REAL(openat), dir, path, flags, 0);
}

int __openat64_2(int dir, const char* path, int flags) {
  return OpenAtWith(REAL(openat64), dir, path, flags, 0);
}

ssize_t read(int fd, void* buf, size_t n) {
  switch (Hit("read", fd)) {
    case kFail:
      errno = hit_errno;
      return -1;
    case kShort:
      return REAL(read)(fd, buf, n > 1 ? n / 2 : n);
    case kAfterShort:
      return 0;
  }
  return REAL(read)(fd, buf, n);
}

/* The fortified read checks its buffer's size, then reads as read does. */
ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
  if (n > buflen) abort();
  return read(fd, buf, n);
}

/* How many bytes a write is to move, or -1 when it fails at once. */
static ssize_t Wanted(int fd, size_t n) {
  switch (Hit("write", fd)) {
    case kFail:
      errno = hit_errno;
      return -1;
    case kShort:
      return (ssize_t)(n > 1 ? n / 2 : n);
    case kAfterShort:
      errno = ENOSPC;
      return -1;
  }
  return (ssize_t)n;
}

ssize_t write(int fd, const void* buf, size_t n) {
  ssize_t want = Wanted(fd, n);
  if (want < 0) return -1;
  off_t at = trace_path ? REAL(lseek)(fd, 0, SEEK_CUR) : 0;
  ssize_t put = REAL(write)(fd, buf, (size_t)want);
  if (put > 0) Trace("write", fd, (long long)at, buf, (size_t)put);
  return put;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  ssize_t want = Wanted(fd, n);
  if (want < 0) return -1;
  ssize_t put = REAL(pwrite)(fd, buf, (size_t)want, at);
  if (put > 0) Trace("write", fd, (long long)at, buf, (size_t)put);
  return put;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  return pwrite(fd, buf, n, (off_t)at);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  switch (Hit("read", fd)) {
    case kFail:
      errno = hit_errno;
      return -1;
    case kShort:
      return REAL(pread)(fd, buf, n > 1 ? n / 2 : n, at);
    case kAfterShort:
      return 0;
  }
  return REAL(pread)(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
  return pread(fd, buf, n, (off_t)at);
}

ssize_t __pread_chk(int fd, void* buf, size_t n, off_t at, size_t buflen) {
  if (n > buflen) abort();
  return pread(fd, buf, n, at);
}

ssize_t __pread64_chk(int fd, void* buf, size_t n, off64_t at, size_t buflen) {
  if (n > buflen) abort();
  return pread(fd, buf, n, (off_t)at);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (Hit("lseek", fd) == kFail) {
    errno = hit_errno;
    return -1;
  }
  return REAL(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  if (Hit("lseek", fd) == kFail) {
    errno = hit_errno;
    return -1;
  }
  return REAL(lseek64)(fd, offset, whence);
}

int fstat(int fd, struct stat* st) {
  if (Hit("fstat", fd) == kFail) {
    errno = hit_errno;
    return -1;
  }
  int r = REAL(fstat)(fd, st);
  if (r == 0 && file_time_set && fd >= 0 && Counts(fd)) {
    st->st_ctim = file_time;
    st->st_mtim = file_time;
  }
  return r;
}

int fstat64(int fd, struct stat64* st) {
  if (Hit("fstat", fd) == kFail) {
    errno = hit_errno;
    return -1;
  }
  int r = REAL(fstat64)(fd, st);
  if (r == 0 && file_time_set && fd >= 0 && Counts(fd)) {
    st->st_ctim = file_time;
    st->st_mtim = file_time;
  }
  return r;
}

int fstatfs(int fd, struct statfs* fs) {
  int r = REAL(fstatfs)(fd, fs);
  if (r == 0 && fd >= 0 && Counts(fd)) {
    if (fs_type != 0) fs->f_type = fs_type;
    if (free_bytes >= 0 && fs->f_bsize > 0) {
      fs->f_bavail = (unsigned long long)free_bytes / fs->f_bsize;
    }
  }
  return r;
}

int fstatfs64(int fd, struct statfs64* fs) {
  int r = REAL(fstatfs64)(fd, fs);
  if (r == 0 && fd >= 0 && Counts(fd)) {
    if (fs_type != 0) fs->f_type = fs_type;
    if (free_bytes >= 0 && fs->f_bsize > 0) {
      fs->f_bavail = (unsigned long long)free_bytes / fs->f_bsize;
    }
  }
  return r;
}

int clock_gettime(clockid_t id, struct timespec* t) {
  if (clock_set && id == CLOCK_REALTIME_COARSE) {
    *t = clock_now;
    return 0;
  }
  if (steady_step > 0 && id == CLOCK_MONOTONIC) {
    int r = REAL(clock_gettime)(id, t);
    if (r == 0) {
      long long ns = t->tv_nsec + (long long)steady_step * ++steady_reads;
      t->tv_sec += (time_t)(ns / 1000000000);
      t->tv_nsec = (long)(ns % 1000000000);
    }
    return r;
  }
  return REAL(clock_gettime)(id, t);
}

int clock_getres(clockid_t id, struct timespec* t) {
  if (clock_res > 0 && id == CLOCK_REALTIME_COARSE) {
    t->tv_sec = clock_res / 1000000000;
    t->tv_nsec = clock_res % 1000000000;
    return 0;
  }
  return REAL(clock_getres)(id, t);
}

int flock(int fd, int operation) {
  if (Hit("flock", fd) == kFail) {
    errno = hit_errno;
    return -1;
  }
  return REAL(flock)(fd, operation);
}

/* The third argument is an int or a pointer, taken as the C library takes
 * it. */
static int FcntlWith(int (*real)(int, int, ...), int fd, int cmd, void* arg) {
  if (Hit("fcntl", fd) == kFail) {
    errno = hit_errno;
    return -1;
  }
  int r = real(fd, cmd, arg);
  if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) Track(r, Counts(fd));
  return r;
}

#define ARG_OF(cmd, arg)       \
  void* arg;                   \
  {                            \
    va_list args;              \
    va_start(args, cmd);       \
    arg = va_arg(args, void*); \
    va_end(args);              \
  }

int fcntl(int fd, int cmd, ...) {
  ARG_OF(cmd, arg);
  return FcntlWith(REAL(fcntl), fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  ARG_OF(cmd, arg);
  return FcntlWith(REAL(fcntl64), fd, cmd, arg);
}

int fdatasync(int fd) {
  if (Hit("fdatasync", fd) == kFail) {
    errno = hit_errno;
    return -1;
  }
  int r = REAL(fdatasync)(fd);
  if (r == 0) Trace("sync", fd, 0, NULL, 0);
  return r;
}

int fsync(int fd) {
  if (Hit("fsync", fd) == kFail) {
    errno = hit_errno;
    return -1;
  }
  int r = REAL(fsync)(fd);
  if (r == 0) Trace("sync", fd, 0, NULL, 0);
  return r;
}

int fchmod(int fd, mode_t mode) {
  if (Hit("fchmod", fd) == kFail) {
    errno = hit_errno;
    return -1;
  }
  return REAL(fchmod)(fd, mode);
}

int unlink(const char* path) {
  int matches = Matches(path);
  if (matches && log_path != NULL) Log("unlink");
  if (matches && Hit("unlink", -1) == kFail) {
    errno = hit_errno;
    return -1;
  }
  int r = REAL(unlink)(path);
  if (r == 0 && matches) TraceName("unlink", path);
  return r;
}

int unlinkat(int dir, const char* path, int flags) {
  int matches = Matches(path);
  if (matches && log_path != NULL) Log("unlink");
  if (matches && Hit("unlink", -1) == kFail) {
    errno = hit_errno;
    return -1;
  }
  int r = REAL(unlinkat)(dir, path, flags);
  if (r == 0 && matches) TraceName("unlink", path);
  return r;
}

/* A rename or a link counts when either name matches; the trace says
 * "rename FROM TO" or "link FROM TO". */
static int NameChange(const char* what, const char* from, const char* to) {
  int matches = Matches(from) || Matches(to);
  if (matches && log_path != NULL) Log(what);
  if (matches && Hit(what, -1) == kFail) {
    errno = hit_errno;
    return -1;
  }
  return matches;
}

static void TraceChange(const char* what, const char* from, const char* to) {
  if (trace_path == NULL) return;
  int t = REAL(open)(trace_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (t < 0) return;
  char line[160];
  int len = snprintf(line, sizeof line, "%s %s %s\n", what, LastComponent(from),
                     LastComponent(to));
  ssize_t put = REAL(write)(t, line, (size_t)len);
  (void)put;
  REAL(close)(t);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned int flags) {
  int matches = NameChange("rename", from, to);
  if (matches < 0) return -1;
  int r = REAL(renameat2)(from_dir, from, to_dir, to, flags);
  if (r == 0 && matches) TraceChange("rename", from, to);
  return r;
}

int link(const char* from, const char* to) {
  int matches = NameChange("link", from, to);
  if (matches < 0) return -1;
  int r = REAL(link)(from, to);
  if (r == 0 && matches) TraceChange("link", from, to);
  return r;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to,
           int flags) {
  const char* real_from = from;
  int fd = -1;
  if (sscanf(from, "/proc/self/fd/%d", &fd) == 1 && fd >= 0 &&
      fd < (int)(sizeof names / sizeof names[0]) && Counts(fd)) {
    from = names[fd];
  } else if ((flags & AT_EMPTY_PATH) && from[0] == '\0' && from_dir >= 0 &&
             from_dir < (int)(sizeof names / sizeof names[0]) &&
             Counts(from_dir)) {
    from = names[from_dir];
  }
  int matches = NameChange("link", from, to);
  if (matches < 0) return -1;
  int r = REAL(linkat)(from_dir, real_from, to_dir, to, flags);
  if (r == 0 && matches) TraceChange("link", from, to);
  return r;
}

int sync_file_range(int fd, off64_t offset, off64_t n, unsigned int flags) {
  if (Hit("sync_file_range", fd) == kFail) {
    errno = hit_errno;
    return -1;
  }
  return REAL(sync_file_range)(fd, offset, n, flags);
}

int close(int fd) {
  int fail = Hit("close", fd) == kFail;
  Track(fd, 0);
  int r = REAL(close)(fd); /* the descriptor is gone either way */
  if (fail) {
    errno = hit_errno;
    return -1;
  }
  return r;
}

void* mmap(void* at, size_t n, int prot, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) && Hit("mmap", -1) == kFail) {
    errno = hit_errno;
    return MAP_FAILED;
  }
  return REAL(mmap)(at, n, prot, flags, fd, offset);
}
