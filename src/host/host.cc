// POSIX behind the host interface: errno mapping, EINTR retries, signals.
#include "host/host.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "errors.h"

// The linker places this at the program's first byte.
extern "C" const char __ehdr_start;

namespace {

int argument_count;
char** arguments;

struct {
  uint8_t* base;
  size_t size;
  size_t used;
  size_t live;  // blocks handed out and not yet released
} pool;

extern "C" void OnBreak(int) {
  // Only async-signal-safe calls: the run ends here, before any write-back,
  // since the write-back holds this signal.
  static const char text[] = "^C\r\n";
  ssize_t put = write(STDERR_FILENO, text, sizeof text - 1);
  (void)put;
  _exit(ExitBreak);
}

// ENOENT says 2 when the directory that should hold the file exists, and 3
// when the path to it does not.
int MissingFileNumber(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string dir = slash == nullptr ? std::string(".")
                    : slash == path  ? std::string("/")
                                     : std::string(path, slash);
  struct stat st;
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return FileNotFound;
  return PathNotFound;
}

}  // namespace

int ErrorNumber(int err) {
  switch (err) {
    case ENOENT:
      return FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return PathNotFound;
    case EMFILE:
    case ENFILE:
      return TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
      return AccessDenied;
    case EBADF:
      return InvalidHandle;
    case ENOMEM:
      return NotEnoughMemory;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ShortWrite;
    case EROFS:
      return WriteProtected;
    case ENXIO:
    case ENODEV:
      return DriveNotReady;
    case ESPIPE:
      return SeekError;
    case EPIPE:
      return WriteFault;
    default:  // EIO and whatever else the system reports
      return GeneralFailure;
  }
}

int HostStartUp(int argc, char** argv) {
  argument_count = argc;
  arguments = argv;
  // Descriptors are handed out lowest first, so each open below takes the
  // number it was made for.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (got < 0) return -ErrorNumber(errno);
    if (got != fd) return -InvalidHandle;
  }
  struct sigaction was;
  if (sigaction(SIGINT, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) {
    struct sigaction on_break = {};
    on_break.sa_handler = OnBreak;
    sigemptyset(&on_break.sa_mask);
    sigaction(SIGINT, &on_break, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return 0;
}

int HostParameterCount() { return argument_count > 0 ? argument_count - 1 : 0; }

const char* HostParameter(int n) {
  return n >= 1 && n < argument_count ? arguments[n] : "";
}

std::string HostCurrentDirectory() {
  char* dir = getcwd(nullptr, 0);
  if (dir == nullptr) return "";
  std::string result = dir;
  std::free(dir);
  return result;
}

int HostOpen(const char* path, bool write) {
  int fd;
  do {
    fd = open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return errno == ENOENT ? -MissingFileNumber(path) : -ErrorNumber(errno);
  }
  struct stat st;
  if (!write && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return -AccessDenied;
  }
  return fd;
}

int64_t HostSize(int fd) {
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0) return -ErrorNumber(errno);
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return -ErrorNumber(errno);
  if (lseek(fd, here, SEEK_SET) < 0) return -ErrorNumber(errno);
  return end;
}

int64_t HostSeek(int fd, int64_t offset) {
  off_t at = lseek(fd, offset, SEEK_SET);
  return at < 0 ? -ErrorNumber(errno) : at;
}

long HostRead(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(fd, p + done, n - done);
    if (got < 0 && errno == EINTR) continue;  // a signal is not a failure
    if (got < 0) return -ErrorNumber(errno);
    if (got == 0) break;  // the end of the file
    done += static_cast<size_t>(got);
  }
  return static_cast<long>(done);
}

long HostReadSome(int fd, void* buf, size_t n) {
  ssize_t got;
  do {
    got = read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -ErrorNumber(errno) : static_cast<long>(got);
}

long HostWrite(int fd, const void* buf, size_t n, size_t* stored) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  long result = 0;
  while (done < n) {
    ssize_t put = write(fd, p + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      result = -ErrorNumber(errno);
      break;
    }
    if (put == 0) break;  // the device takes no more
    done += static_cast<size_t>(put);
  }
  if (stored != nullptr) *stored = done;
  return result < 0 ? result : static_cast<long>(done);
}

int HostSync(int fd) {
  int r;
  do {
    r = fdatasync(fd);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -ErrorNumber(errno) : 0;
}

int HostStartWriteOut(int fd, int64_t offset, int64_t n) {
#ifdef SYNC_FILE_RANGE_WRITE
  int r;
  do {
    r = sync_file_range(fd, offset, n, SYNC_FILE_RANGE_WRITE);
  } while (r < 0 && errno == EINTR);
  // A kernel without the request leaves it all to the final sync.
  if (r < 0 && errno != ENOSYS) return -ErrorNumber(errno);
#else
  (void)fd;
  (void)offset;
  (void)n;
#endif
  return 0;
}

int HostClose(int fd) {
  // A close interrupted by a signal has still released the descriptor on
  // Linux, so it is not repeated.
  if (close(fd) < 0 && errno != EINTR) return -ErrorNumber(errno);
  return 0;
}

int HostLock(int fd) {
  int r;
  do {
    r = flock(fd, LOCK_EX);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
    return -ErrorNumber(errno);
  }
  return 0;
}

int HostKeep(int fd) {
  int kept = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  return kept < 0 ? -ErrorNumber(errno) : kept;
}

int HostState(int fd, HostFileState& state) {
  struct stat st;
  if (fstat(fd, &st) < 0) return -ErrorNumber(errno);
  state.device = st.st_dev;
  state.inode = st.st_ino;
  state.size = st.st_size;
  state.changed_sec = st.st_ctim.tv_sec;
  state.changed_nsec = st.st_ctim.tv_nsec;
  state.modified_sec = st.st_mtim.tv_sec;
  state.modified_nsec = st.st_mtim.tv_nsec;
  return 0;
}

long HostConsole(const char* text, size_t n) {
  long put = HostWrite(STDERR_FILENO, text, n);
  if (put >= 0 && static_cast<size_t>(put) != n) return -WriteFault;
  return put;
}

void HostReport(const char* text, size_t n) {
  long put = HostWrite(STDOUT_FILENO, text, n);
  (void)put;  // nothing is left to tell a failure to
}

void HostHoldSignals() {
  // The system leaves out what cannot be held (SIGKILL, SIGSTOP).
  sigset_t held;
  sigfillset(&held);
  sigprocmask(SIG_BLOCK, &held, nullptr);
}

uintptr_t HostCodeOffset(const void* address) {
  return reinterpret_cast<uintptr_t>(address) -
         reinterpret_cast<uintptr_t>(&__ehdr_start);
}

bool HostReserve(size_t total) {
  // The first touch of fresh memory is most of the cost of loading a large
  // file, and huge pages cut it. The mapping starts on a huge-page boundary
  // and ends at the last small page it needs, so that the huge pages cover
  // every whole 2 MiB of it and nothing is touched beyond the records.
  constexpr size_t kHuge = size_t{2} << 20;
  long got_page = sysconf(_SC_PAGESIZE);
  size_t page = got_page > 0 ? static_cast<size_t>(got_page) : 4096;
  size_t size = (total + page - 1) / page * page;
  size_t slack = size >= kHuge ? kHuge : 0;
  void* got = mmap(nullptr, size + slack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) return false;
  uint8_t* base = static_cast<uint8_t*>(got);
  if (slack != 0) {
    uintptr_t at = reinterpret_cast<uintptr_t>(base);
    size_t head = (kHuge - at % kHuge) % kHuge;
    if (head != 0) munmap(base, head);
    if (slack - head != 0) munmap(base + head + size, slack - head);
    base += head;
    madvise(base, size, MADV_HUGEPAGE);  // advice only: ignored where unknown
  }
  pool = {base, total, 0, 0};
  return true;
}

void* HostObtain(size_t n) {
  if (pool.base == nullptr || n > pool.size - pool.used) return nullptr;
  void* block = pool.base + pool.used;
  pool.used += n;
  ++pool.live;
  return block;
}

bool HostRelease(void* block, size_t n) {
  // Addresses compare as integers: block need not point into the pool.
  uintptr_t at = reinterpret_cast<uintptr_t>(block);
  uintptr_t base = reinterpret_cast<uintptr_t>(pool.base);
  if (pool.live == 0 || n == 0 || at < base || at >= base + pool.used ||
      (at - base) % n != 0) {
    return false;
  }
  --pool.live;
  return true;
}

void HostExit(int status) { _exit(status); }
