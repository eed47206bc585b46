// SPDX-License-Identifier: MIT
// POSIX behind the host interface: errno mapping, EINTR retries, signals.
#include "host/host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "errors.h"

// The linker places this at the program's first byte.
extern "C" const char __ehdr_start;

namespace {

int last_error;   // the errno of the last failure handed back, or 0
int last_number;  // the run-time error number it was handed back as

extern "C" void OnBreak(int) {
  // Only async-signal-safe calls: the run ends here, before any write-back,
  // since the write-back holds this signal.
  static const char text[] = "^C\r\n";
  ssize_t put = write(STDERR_FILENO, text, sizeof text - 1);
  (void)put;
  _exit(ExitBreak);
}

// Makes a system call again for as long as a signal interrupts it: a
// signal is not a failure.
template <typename Call>
auto Retried(Call call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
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

// The system's error number mapped to a run-time error number.
int MappedNumber(int err) {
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

// The same, kept with err for HostErrorText and HostFailureText.
int ErrorNumber(int err) {
  last_error = err;
  last_number = MappedNumber(err);
  return last_number;
}

// A file's state as fstat tells it.
void StateOf(const struct stat& st, HostFileState& state) {
  state.device = st.st_dev;
  state.inode = st.st_ino;
  state.kind = S_ISREG(st.st_mode)   ? HostFileKind::Regular
               : S_ISBLK(st.st_mode) ? HostFileKind::BlockDevice
               : S_ISCHR(st.st_mode) ? HostFileKind::CharacterDevice
                                     : HostFileKind::Other;
  state.size = st.st_size;
  state.changed_sec = st.st_ctim.tv_sec;
  state.changed_nsec = st.st_ctim.tv_nsec;
  state.modified_sec = st.st_mtim.tv_sec;
  state.modified_nsec = st.st_mtim.tv_nsec;
  state.owner = st.st_uid;
  state.links = static_cast<uint32_t>(st.st_nlink);
  state.permissions = st.st_mode & 07777;
  state.rdev = st.st_rdev;
  state.times_kept = false;
  state.stacked = false;
}

// The file systems that stamp a file's times from the kernel's clock at
// every write, whatever name or mapping it comes through. Others, such as
// FUSE, network file systems and FAT, keep times that a write may leave
// standing; the run then compares the bytes.
bool KeepsTimes(int64_t type) {
  switch (type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

constexpr int64_t OverlayType = 0x794C7630;
constexpr int64_t BtrfsType = 0x9123683E;
constexpr int64_t ZfsType = 0x2FC12FC1;
constexpr int64_t BcachefsType = 0xCA451A4E;
constexpr int64_t Ext4Type = 0xEF53;  // ext2 and ext3 too

// The state of the file open as fd, with what its file system tells.
void StateOfOpen(int fd, const struct stat& st, HostFileState& state) {
  StateOf(st, state);
  struct statfs fs;
  if (Retried([&] { return fstatfs(fd, &fs); }) == 0) {
    state.times_kept = KeepsTimes(fs.f_type);
    state.stacked = fs.f_type == OverlayType;
  }
}

// Whether the file open as fd shares an extent with another file (a copy
// made by reflink, a snapshot): a write in place there takes new room.
// The map is read a few extents a call, so that a file of many extents
// costs a few more calls, not more memory. Where the file system keeps no
// map it is taken as sharing none; where the map cannot be read, as
// sharing one.
bool SharesAnExtent(int fd) {
  constexpr unsigned Piece = 32;
  alignas(struct fiemap) unsigned char
      buffer[sizeof(struct fiemap) + Piece * sizeof(struct fiemap_extent)];
  struct fiemap* map = reinterpret_cast<struct fiemap*>(buffer);
  uint64_t from = 0;
  for (;;) {
    std::memset(buffer, 0, sizeof buffer);
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    map->fm_extent_count = Piece;
    if (Retried([&] { return ioctl(fd, FS_IOC_FIEMAP, map); }) != 0) {
      return errno != EOPNOTSUPP && errno != ENOTTY;
    }
    const unsigned n = std::min(map->fm_mapped_extents, Piece);
    if (n == 0) return false;
    for (unsigned i = 0; i < n; ++i) {
      const struct fiemap_extent& e = map->fm_extents[i];
      if (e.fe_flags & FIEMAP_EXTENT_SHARED) return true;
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return false;
    }
    const struct fiemap_extent& last = map->fm_extents[n - 1];
    if (last.fe_logical + last.fe_length <= from) return false;
    from = last.fe_logical + last.fe_length;
  }
}

// The number a file of sysfs holds, or -1.
int64_t NumberIn(const std::string& name) {
  int fd = Retried([&] { return open(name.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return -1;
  char text[32];
  ssize_t got = Retried([&] { return read(fd, text, sizeof text - 1); });
  close(fd);
  if (got <= 0) return -1;
  text[got] = '\0';
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || n > INT64_MAX) return -1;
  return static_cast<int64_t>(n);
}

// The bytes the quota group of the btrfs subvolume that holds the file
// open as fd may still take, or -1 where it sets no limit or cannot tell.
// The file system tells any user, through its own calls and sysfs: the
// room a write-back takes in the quota group is not free room otherwise.
int64_t QuotaRoomOf(int fd) {
  struct btrfs_ioctl_fs_info_args info = {};
  struct btrfs_ioctl_ino_lookup_args subvolume = {};
  subvolume.objectid = BTRFS_FIRST_FREE_OBJECTID;  // only the subvolume's id
  if (Retried([&] { return ioctl(fd, BTRFS_IOC_FS_INFO, &info); }) != 0 ||
      Retried([&] { return ioctl(fd, BTRFS_IOC_INO_LOOKUP, &subvolume); }) !=
          0) {
    return -1;
  }
  char uuid[40];
  const unsigned char* u = info.fsid;
  std::snprintf(uuid, sizeof uuid,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
                "%02x%02x%02x%02x%02x%02x",
                u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9],
                u[10], u[11], u[12], u[13], u[14], u[15]);
  const std::string group = std::string("/sys/fs/btrfs/") + uuid +
                            "/qgroups/0_" + std::to_string(subvolume.treeid) +
                            "/";
  const int64_t flags = NumberIn(group + "limit_flags");
  if (flags <= 0) return -1;
  // What the group has taken counts what it holds reserved for writes not
  // yet on the disk.
  int64_t held = 0;
  for (const char* rsv : {"rsv_data", "rsv_meta_pertrans", "rsv_meta_prealloc"})
    held += std::max<int64_t>(0, NumberIn(group + rsv));
  int64_t room = -1;
  const struct {
    int64_t flag;
    const char* limit;
    const char* used;
  } limits[] = {{BTRFS_QGROUP_LIMIT_MAX_RFER, "max_referenced", "referenced"},
                {BTRFS_QGROUP_LIMIT_MAX_EXCL, "max_exclusive", "exclusive"}};
  for (const auto& l : limits) {
    if ((flags & l.flag) == 0) continue;
    int64_t limit = NumberIn(group + l.limit), used = NumberIn(group + l.used);
    if (limit < 0 || used < 0) continue;
    int64_t left = std::max<int64_t>(0, limit - used - held);
    room = room < 0 ? left : std::min(room, left);
  }
  return room;
}

}  // namespace

int HostOpenStandardDescriptors() {
  // Descriptors are handed out lowest first, so each open below takes the
  // number it was made for.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (got < 0) return -ErrorNumber(errno);
    if (got != fd) return -InvalidHandle;
  }
  return 0;
}

int HostStartUp() {
  int opened = HostOpenStandardDescriptors();
  if (opened < 0) return opened;
  struct sigaction was;
  if (sigaction(SIGINT, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) {
    struct sigaction on_break = {};
    on_break.sa_handler = OnBreak;
    sigemptyset(&on_break.sa_mask);
    sigaction(SIGINT, &on_break, nullptr);
  }
  HostFailBrokenWrites();
  return 0;
}

void HostFailBrokenWrites() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

std::string HostCurrentDirectory() {
  char* dir = getcwd(nullptr, 0);
  if (dir == nullptr) return "";
  std::string result = dir;
  std::free(dir);
  return result;
}

namespace {

// What a failed open of path is handed back as: ENOENT says 2 or 3 (see
// MissingFileNumber).
int FailedOpen(const char* path) {
  if (errno != ENOENT) return -ErrorNumber(errno);
  last_error = ENOENT;
  last_number = MissingFileNumber(path);
  return -last_number;
}

// Takes the state of the file just opened as fd: fd, or minus the error
// number once fd is closed. A directory opened for reading only is
// refused with AccessDenied when refuse_directory is set.
int Opened(int fd, struct stat& st, bool refuse_directory) {
  if (Retried([&] { return fstat(fd, &st); }) < 0) {
    int number = ErrorNumber(errno);
    close(fd);
    return -number;
  }
  if (refuse_directory && S_ISDIR(st.st_mode)) {
    close(fd);
    last_error = EISDIR;
    last_number = AccessDenied;
    return -AccessDenied;
  }
  return fd;
}

}  // namespace

int HostOpen(const char* path, bool write, HostFileState* state) {
  int fd = Retried([&] {
    return open(path, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
  });
  if (fd < 0) return FailedOpen(path);
  if (write && state == nullptr) return fd;
  struct stat st;
  fd = Opened(fd, st, !write);
  if (fd >= 0 && state != nullptr) StateOfOpen(fd, st, *state);
  return fd;
}

int HostOpenToLook(const char* path, HostFileState& state) {
  int fd = Retried(
      [&] { return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); });
  if (fd < 0) return FailedOpen(path);
  struct stat st;
  fd = Opened(fd, st, true);
  if (fd >= 0) StateOfOpen(fd, st, state);
  return fd;
}

static_assert(HostHere == AT_FDCWD);

int HostOpenDirectory(const char* path) {
  int fd =
      Retried([&] { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  return fd < 0 ? -ErrorNumber(errno) : fd;
}

bool HostLookAt(const char* path, bool& symlink, int at) {
  struct stat st;
  if (fstatat(at, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    last_error = errno;
    symlink = false;
    return false;
  }
  symlink = S_ISLNK(st.st_mode);
  return true;
}

int HostOpenPlain(const char* path, HostFileState& state, int at) {
  int fd = Retried([&] {
    return openat(at, path,
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  });
  if (fd < 0) return -ErrorNumber(errno);
  struct stat st;
  fd = Opened(fd, st, false);
  if (fd >= 0) StateOf(st, state);
  return fd;
}

int HostOpenPlainToWrite(const char* path, HostFileState& state, int at) {
  int fd = Retried([&] {
    return openat(at, path,
                  O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  });
  if (fd < 0) return -ErrorNumber(errno);
  struct stat st;
  fd = Opened(fd, st, false);
  if (fd >= 0) StateOf(st, state);
  return fd;
}

int HostCreate(const char* path, int at) {
  int fd = Retried([&] {
    return openat(at, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
  });
  if (fd < 0) return -ErrorNumber(errno);
  // The umask may have taken the owner's own bits away.
  if (Retried([&] { return fchmod(fd, S_IRUSR | S_IWUSR); }) < 0) {
    int number = ErrorNumber(errno);
    close(fd);
    unlinkat(at, path, 0);
    return -number;
  }
  return fd;
}

namespace {

// Calls make with path's last six X made letters and digits, anew while it
// fails because the name is taken: its result, or minus the number.
int UniqueName(std::string& path, const std::function<int()>& make) {
  constexpr size_t MarkLength = 6;
  if (path.size() < MarkLength) return -ErrorNumber(EINVAL);
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) !=
        static_cast<ssize_t>(sizeof bits)) {
      // No entropy yet, so early in a boot: the clock and the process.
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      bits = (static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u) ^
             (static_cast<uint64_t>(getpid()) << 32) ^
             static_cast<uint64_t>(tries);
    }
    for (size_t i = path.size() - MarkLength; i < path.size(); ++i) {
      path[i] = kLetters[bits % (sizeof kLetters - 1)];
      bits /= sizeof kLetters - 1;
    }
    int r = make();
    if (r >= 0 || last_error != EEXIST) return r;
  }
  return -ErrorNumber(EEXIST);
}

}  // namespace

int HostCreateUnique(std::string& path) {
  return UniqueName(path, [&] { return HostCreate(path.c_str()); });
}

int HostCreateUnnamed(const char* directory, bool& refused) {
  refused = false;
  int fd = Retried([&] {
    return open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  });
  if (fd < 0) {
    // A file system, or a kernel, that makes no such files.
    refused = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
    return -ErrorNumber(errno);
  }
  // The umask may have taken the owner's own bits away.
  if (Retried([&] { return fchmod(fd, S_IRUSR | S_IWUSR); }) < 0) {
    int number = ErrorNumber(errno);
    close(fd);
    return -number;
  }
  return fd;
}

int HostNameUnique(int fd, std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return UniqueName(path, [&] {
    int r = Retried([&] {
      return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(),
                    AT_SYMLINK_FOLLOW);
    });
    // Without /proc, the descriptor itself, which takes the privilege to
    // look names up everywhere.
    if (r < 0 && errno == ENOENT) {
      r = Retried([&] {
        return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
      });
    }
    return r < 0 ? -ErrorNumber(errno) : 0;
  });
}

int HostRenameOver(const char* from, const char* to, int at) {
  // renameat2, as HostRenameNew calls it: every rename is one call.
  return Retried([&] { return renameat2(at, from, at, to, 0); }) < 0
             ? -ErrorNumber(errno)
             : 0;
}

int HostLookAtName(const char* path, HostFileState& state, bool& symlink) {
  struct stat st;
  if (lstat(path, &st) != 0) return -ErrorNumber(errno);
  StateOf(st, state);
  symlink = S_ISLNK(st.st_mode);
  return 0;
}

namespace {

// The file HostRemoveAtStop names, and the actions it set aside.
char removed_at_stop[4096];
constexpr int StopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
struct sigaction set_aside[sizeof StopSignals / sizeof StopSignals[0]];
bool caught[sizeof StopSignals / sizeof StopSignals[0]];

extern "C" void OnStopRemove(int sig) {
  // Only async-signal-safe calls. The action is back to the default, and
  // the signal held while this runs, so it ends the process on return.
  int saved = errno;
  unlink(removed_at_stop);
  raise(sig);
  errno = saved;
}

}  // namespace

void HostRemoveAtStop(const char* path) {
  size_t n = sizeof StopSignals / sizeof StopSignals[0];
  if (path == nullptr) {
    for (size_t i = 0; i < n; ++i) {
      if (caught[i]) sigaction(StopSignals[i], &set_aside[i], nullptr);
      caught[i] = false;
    }
    return;
  }
  std::snprintf(removed_at_stop, sizeof removed_at_stop, "%s", path);
  for (size_t i = 0; i < n; ++i) {
    struct sigaction was;
    if (caught[i] || sigaction(StopSignals[i], nullptr, &was) != 0 ||
        was.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction on_stop = {};
    on_stop.sa_handler = OnStopRemove;
    on_stop.sa_flags = SA_RESETHAND;
    sigfillset(&on_stop.sa_mask);
    caught[i] = sigaction(StopSignals[i], &on_stop, nullptr) == 0;
    if (caught[i]) set_aside[i] = was;
  }
}

bool HostIsTerminal(int fd) { return isatty(fd) == 1; }

int HostTerminalWidth(int fd) {
  struct winsize size;
  if (ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int HostRemove(const char* path, int at) {
  return Retried([&] { return unlinkat(at, path, 0); }) < 0
             ? -ErrorNumber(errno)
             : 0;
}

int HostRenameNew(const char* from, const char* to, int at) {
  if (Retried([&] { return renameat2(at, from, at, to, RENAME_NOREPLACE); }) ==
      0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return -ErrorNumber(errno);
  }
  // A link fails as the rename would where the name is taken.
  if (Retried([&] { return linkat(at, from, at, to, 0); }) < 0) {
    return -ErrorNumber(errno);
  }
  return HostRemove(from, at);
}

std::string HostRealPath(const char* path) {
  char* real = realpath(path, nullptr);
  if (real == nullptr) return "";
  std::string result = real;
  std::free(real);
  return result;
}

bool HostIsMountRoot(const char* path) {
  struct statx st;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) != 0) {
    return false;
  }
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

std::string HostDescriptorPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char path[4096];
  ssize_t n = readlink(link.c_str(), path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return "";
  return std::string(path, static_cast<size_t>(n));
}

int HostLookUp(const char* path, HostFileState& state, int at) {
  struct stat st;
  if (fstatat(at, path, &st, 0) != 0) return -ErrorNumber(errno);
  StateOf(st, state);
  return 0;
}

int HostNamesEndingIn(const char* directory, const char* suffix,
                      std::vector<std::string>& names, int at) {
  // A descriptor of its own, which closedir closes.
  int fd = Retried([&] {
    return openat(at, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  });
  if (fd < 0) return -ErrorNumber(errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int number = ErrorNumber(errno);
    close(fd);
    return -number;
  }
  std::string_view tail = suffix;
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() > tail.size() &&
        name.substr(name.size() - tail.size()) == tail) {
      names.emplace_back(name);
    }
  }
  int number = errno != 0 ? ErrorNumber(errno) : 0;
  closedir(dir);
  return -number;
}

int64_t HostFreeSpace(const char* path) {
  struct statvfs fs;
  if (statvfs(path, &fs) != 0) return -ErrorNumber(errno);
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

int HostRoomOf(int fd, HostRoom& room) {
  struct statfs fs;
  if (Retried([&] { return fstatfs(fd, &fs); }) != 0) {
    return -ErrorNumber(errno);
  }
  room.block = fs.f_bsize > 0 ? static_cast<int64_t>(fs.f_bsize) : 1;
  room.free = static_cast<int64_t>(fs.f_bavail) * room.block;
  // These always write a changed block anew; ext4 never shares an extent,
  // so its map is not read.
  const int64_t type = fs.f_type;
  room.copy_on_write = type == BtrfsType || type == ZfsType ||
                       type == BcachefsType ||
                       (type != Ext4Type && SharesAnExtent(fd));
  if (type == BtrfsType) {
    int64_t quota = QuotaRoomOf(fd);
    if (quota >= 0) room.free = std::min(room.free, quota);
  }
  return 0;
}

int HostHoldRoom(int fd, int64_t offset, int64_t length) {
  if (length <= 0) return 0;
  int r = Retried([&] {
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(length));
  });
  return r < 0 ? -ErrorNumber(errno) : 0;
}

int HostFreeHeldRoom(int fd, int64_t size) {
  // A truncation to the size it has frees what lies beyond it.
  if (Retried([&] { return ftruncate(fd, static_cast<off_t>(size)); }) < 0) {
    return -ErrorNumber(errno);
  }
  return Retried([&] { return syncfs(fd); }) < 0 ? -ErrorNumber(errno) : 0;
}

int HostFreeHeldRoomOf(const char* name, int64_t size, int at) {
  int fd = Retried([&] {
    return openat(at, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  });
  if (fd < 0) return -ErrorNumber(errno);
  int r = HostFreeHeldRoom(fd, size);
  int number = errno;
  close(fd);
  errno = number;
  return r;
}

int HostSyncDirectoryOpen(int fd) {
  return Retried([&] { return fsync(fd); }) < 0 ? -ErrorNumber(errno) : 0;
}

int HostSyncDirectory(const char* path) {
  int fd =
      Retried([&] { return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return -ErrorNumber(errno);
  int r = Retried([&] { return fsync(fd); });
  int number = r < 0 ? ErrorNumber(errno) : 0;
  close(fd);
  return -number;
}

HostFailure HostLastFailure() {
  switch (last_error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EFBIG:
    case ENAMETOOLONG:
    case EINVAL:  // a directory whose file system cannot sync it
    case ENOSYS:  // a mode the file system cannot set
    case EOPNOTSUPP:
      return HostFailure::Room;
    case ENOSPC:
    case EDQUOT:
      return HostFailure::NoSpace;
    case EEXIST:
      return HostFailure::NameTaken;
    default:
      return HostFailure::Other;
  }
}

uint32_t HostUser() { return geteuid(); }

const char* HostEnvironment(const char* name) { return std::getenv(name); }

int64_t HostSize(int fd) {
  off_t end = Retried([&] { return lseek(fd, 0, SEEK_END); });
  return end < 0 ? -ErrorNumber(errno) : end;
}

int64_t HostSeek(int fd, int64_t offset) {
  off_t at = Retried([&] { return lseek(fd, offset, SEEK_SET); });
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
  ssize_t got = Retried([&] { return read(fd, buf, n); });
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

long HostReadAt(int fd, void* buf, size_t n, int64_t offset) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd, p + done, n - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -ErrorNumber(errno);
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<long>(done);
}

long HostWriteAt(int fd, const void* buf, size_t n, int64_t offset,
                 size_t* stored) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  long result = 0;
  while (done < n) {
    ssize_t put = pwrite(fd, p + done, n - done, offset + done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      result = -ErrorNumber(errno);
      break;
    }
    if (put == 0) break;
    done += static_cast<size_t>(put);
  }
  if (stored != nullptr) *stored = done;
  return result < 0 ? result : static_cast<long>(done);
}

// A failed sync is not made again: the kernel may have dropped the pages it
// could not write, and a second sync would report success.
int HostSync(int fd) {
  int r = Retried([&] { return fdatasync(fd); });
  return r < 0 ? -ErrorNumber(errno) : 0;
}

int HostSyncFile(int fd) {
  int r = Retried([&] { return fsync(fd); });
  return r < 0 ? -ErrorNumber(errno) : 0;
}

int HostStartWriteOut(int fd, int64_t offset, int64_t n) {
#ifdef SYNC_FILE_RANGE_WRITE
  int r = Retried(
      [&] { return sync_file_range(fd, offset, n, SYNC_FILE_RANGE_WRITE); });
  // A kernel, a file system or a kind of file without the request leaves it
  // all to the final sync.
  if (r < 0 && errno != ENOSYS && errno != EINVAL && errno != ESPIPE &&
      errno != EOPNOTSUPP) {
    return -ErrorNumber(errno);
  }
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

int HostDescriptorsOn(int fd, const HostFileState& state, int* found,
                      int room) {
  struct rlimit limit;
  rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  if (top == RLIM_INFINITY || top > 65536) top = 65536;
  int n = 0;
  for (int other = STDERR_FILENO + 1; other < static_cast<int>(top) && n < room;
       ++other) {
    struct stat st;
    if (other == fd || fcntl(other, F_GETFD) < 0 || fstat(other, &st) != 0 ||
        st.st_dev != state.device || st.st_ino != state.inode) {
      continue;
    }
    found[n++] = other;
  }
  return n;
}

int HostHoldsSharedLock(int other) {
  std::string path = "/proc/self/fdinfo/";
  path += std::to_string(other);
  int info = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (info < 0) return -1;
  char text[4096];
  ssize_t got = Retried([&] { return read(info, text, sizeof text - 1); });
  close(info);
  if (got < 0) return -1;
  text[got] = '\0';
  for (const char* line = std::strstr(text, "lock:"); line != nullptr;
       line = std::strstr(line + 1, "lock:")) {
    const char* end = std::strchr(line, '\n');
    std::string_view entry(
        line, end ? static_cast<size_t>(end - line) : std::strlen(line));
    if (entry.find("FLOCK") != std::string_view::npos &&
        entry.find("READ") != std::string_view::npos) {
      return 1;
    }
  }
  return 0;
}

int HostLockAlone(int fd) {
  if (Retried([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) return 0;
  if (errno == EWOULDBLOCK) return HostLockHeld;
  if (errno == ENOLCK || errno == EOPNOTSUPP) return 0;
  return -ErrorNumber(errno);
}

int HostShareLock(int fd) {
  if (Retried([&] { return flock(fd, LOCK_SH | LOCK_NB); }) == 0) return 0;
  if (errno == EWOULDBLOCK) return HostLockHeld;
  if (errno == ENOLCK || errno == EOPNOTSUPP) return 0;
  return -ErrorNumber(errno);
}

void HostUnlock(int fd) { flock(fd, LOCK_UN); }

int HostLockIsHeld(int fd) {
  if (Retried([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
    flock(fd, LOCK_UN);
    return 0;
  }
  return errno == EWOULDBLOCK ? 1 : 0;
}

int HostMayWrite(const char* path) {
  if (faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0) return 0;
  return -ErrorNumber(errno);
}

long HostLongestName(const char* path) {
  long n = pathconf(path, _PC_NAME_MAX);
  return n > 0 ? n : NAME_MAX;
}

int HostWaitForLock(int fd) {
  int r = Retried([&] { return flock(fd, LOCK_EX); });
  if (r < 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
    return -ErrorNumber(errno);
  }
  return 0;
}

int HostState(int fd, HostFileState& state) {
  struct stat st;
  if (Retried([&] { return fstat(fd, &st); }) < 0) return -ErrorNumber(errno);
  StateOfOpen(fd, st, state);
  return 0;
}

int64_t HostFileClock() {
  // The kernel stamps file times from its coarse clock.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t HostSteadyClock() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t HostFileClockGrain() {
  struct timespec grain;
  if (clock_getres(CLOCK_REALTIME_COARSE, &grain) != 0) return 1000000000;
  return int64_t{grain.tv_sec} * 1000000000 + grain.tv_nsec;
}

namespace {

// Whether the console descriptor of st may be the file of state.
bool MayBe(const struct stat& st, const HostFileState& state) {
  if (st.st_dev == state.device && st.st_ino == state.inode) return true;
  if (state.kind == HostFileKind::BlockDevice && S_ISBLK(st.st_mode)) {
    return st.st_rdev == state.rdev;
  }
  return state.stacked && S_ISREG(st.st_mode) && st.st_dev != state.device &&
         st.st_size == state.size;
}

}  // namespace

int HostQuietConsoleOn(const HostFileState& state) {
  // What is written to a character device (a terminal, /dev/null) never
  // comes back as its content, so one of those is left alone.
  if (state.kind == HostFileKind::CharacterDevice) return 0;
  int quieted = 0;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st;
    if (Retried([&] { return fstat(fd, &st); }) != 0 || !MayBe(st, state)) {
      continue;
    }
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without /dev/null the descriptor is closed instead; the caller ends
    // the run before anything could be opened on its number.
    if (null < 0 || dup2(null, fd) < 0) close(fd);
    if (null >= 0) close(null);
    ++quieted;
  }
  return quieted;
}

int HostQuietConsoleOnPath(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  HostFileState state;
  StateOf(st, state);
  struct statfs fs;
  if (statfs(path, &fs) == 0) state.stacked = fs.f_type == OverlayType;
  return HostQuietConsoleOn(state);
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

int HostHoldSignals() {
  // sigfillset and sigprocmask leave out the C library's own two signals
  // (32 and 33), whose default action ends the process, so the mask goes to
  // the kernel directly. It leaves out what cannot be held (SIGKILL,
  // SIGSTOP).
  uint64_t held[2] = {~uint64_t{0}, ~uint64_t{0}};
  static_assert(sizeof held * 8 >= _NSIG - 1);
  if (syscall(SYS_rt_sigprocmask, SIG_BLOCK, held, nullptr, (_NSIG - 1) / 8) <
      0) {
    return -ErrorNumber(errno);
  }
  return 0;
}

namespace {

// The first stopping signal that came while HostHoldStops held them, or 0.
volatile sig_atomic_t first_stop;

extern "C" void OnHeldStop(int sig) {
  // Only async-signal-safe work. The four signals are held while this
  // runs, so the first one is kept, and those after it are held with it.
  if (first_stop == 0) first_stop = sig;
}

}  // namespace

int HostHoldStops() {
  // Handlers rather than a mask, which would keep each signal once and
  // tell them by number, not by when they came. SA_RESTART, and the
  // retries of EINTR, keep a signal from failing a system call. A signal
  // the caller left ignored stays ignored.
  struct sigaction on_stop = {};
  on_stop.sa_handler = OnHeldStop;
  on_stop.sa_flags = SA_RESTART;
  sigemptyset(&on_stop.sa_mask);
  for (int sig : StopSignals) sigaddset(&on_stop.sa_mask, sig);
  for (size_t i = 0; i < sizeof StopSignals / sizeof StopSignals[0]; ++i) {
    struct sigaction was;
    if (sigaction(StopSignals[i], nullptr, &was) != 0) {
      return -ErrorNumber(errno);
    }
    if (was.sa_handler == SIG_IGN) continue;
    if (sigaction(StopSignals[i], &on_stop, nullptr) != 0) {
      return -ErrorNumber(errno);
    }
    // A file HostRemoveAtStop named is the caller's to remove or name now.
    caught[i] = false;
  }
  return 0;
}

int HostHeldStop() {
  if (first_stop != 0) return first_stop;
  // Under HostHoldSignals's mask the pending signals tell no order. A
  // held signal stays pending even where it is ignored, and the caller's
  // ignored one must stay so.
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int sig : StopSignals) {
    struct sigaction now;
    if (sigismember(&pending, sig) != 1) continue;
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
      continue;
    }
    return sig;
  }
  return 0;
}

void HostEndBySignal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // The held signal is delivered as soon as it is let through.
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

uintptr_t HostCodeOffset(const void* address) {
  return reinterpret_cast<uintptr_t>(address) -
         reinterpret_cast<uintptr_t>(&__ehdr_start);
}

namespace {

// The size of a page of memory.
size_t PageSize() {
  long got = sysconf(_SC_PAGESIZE);
  return got > 0 ? static_cast<size_t>(got) : 4096;
}

}  // namespace

void HostLetGo(void* start, size_t n) {
  uintptr_t page = PageSize();
  uintptr_t first =
      (reinterpret_cast<uintptr_t>(start) + page - 1) / page * page;
  uintptr_t end = (reinterpret_cast<uintptr_t>(start) + n) / page * page;
  if (first < end) {
    madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
  }
}

void* HostMapMemory(size_t total) {
  // The first touch of fresh memory is most of the cost of loading a large
  // file, and huge pages cut it. The mapping starts on a huge-page boundary
  // and ends at the last small page it needs, so that the huge pages cover
  // every whole 2 MiB of it and nothing is touched beyond what was asked.
  constexpr size_t HugePage = size_t{2} << 20;
  size_t page = PageSize();
  size_t size = (total + page - 1) / page * page;
  size_t slack = size >= HugePage ? HugePage : 0;
  void* got = mmap(nullptr, size + slack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(got);
  if (slack != 0) {
    uintptr_t at = reinterpret_cast<uintptr_t>(base);
    size_t head = (HugePage - at % HugePage) % HugePage;
    if (head != 0) munmap(base, head);
    if (slack - head != 0) munmap(base + head + size, slack - head);
    base += head;
    madvise(base, size, MADV_HUGEPAGE);  // advice only: ignored where unknown
  }
  return base;
}

void* HostMapPages(size_t n) {
  void* got = mmap(nullptr, n, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  // Fewer faults as it is filled, and fewer page table entries to move as
  // it grows. Advice only: ignored where unknown.
  madvise(got, n, MADV_HUGEPAGE);
  return got;
}

void* HostRemapPages(void* start, size_t old_n, size_t new_n) {
  void* got = mremap(start, old_n, new_n, MREMAP_MAYMOVE);
  return got == MAP_FAILED ? nullptr : got;
}

void HostUnmapPages(void* start, size_t n) { munmap(start, n); }

void HostExit(int status) { _exit(status); }

const char* HostErrorText() { return std::strerror(last_error); }

const char* HostFailureText(int64_t number) {
  if (last_error == 0 || last_number != number) return nullptr;
  return std::strerror(last_error);
}

HostFailureRecord HostSaveFailure() { return {last_error, last_number}; }

void HostRestoreFailure(const HostFailureRecord& record) {
  last_error = record.err;
  last_number = record.number;
}

void HostForgetFailure() {
  last_error = 0;
  last_number = 0;
}
