// SPDX-License-Identifier: MIT
// The only door to the operating system: files, console, memory, signals.
#ifndef KELDORAN_HOST_HOST_H_
#define KELDORAN_HOST_HOST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The system calls through which this layer changes a file or a name in a
// directory, by the names the C library gives them. The fault tests fail
// and interrupt each in turn, so a new one belongs here.
inline constexpr const char* HostChangingCalls[] = {
    "open",   "write", "fchmod", "fsync", "fdatasync", "sync_file_range",
    "rename", "link",  "unlink", "close"};

// A routine here that can fail returns a count, a descriptor, a size or 0,
// or minus the run-time error number, and leaves ending the run to its
// caller; the others say what they return. Only HostExit ends the process.

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so
// that no file of the run takes their numbers; installs the break handler
// unless the caller left SIGINT ignored; ignores SIGPIPE and SIGXFSZ, so
// that a closed console or a file-size limit fails a write instead of
// killing the run.
int HostStartUp();
// The first part of HostStartUp alone: opens /dev/null on each of
// descriptors 0, 1 and 2 that is not open.
int HostOpenStandardDescriptors();
// Makes a write to a closed pipe or past the file size limit fail, with
// EPIPE or EFBIG, instead of ending the process: the last part of
// HostStartUp alone.
void HostFailBrokenWrites();

// The current directory, or "" when the system gives none.
std::string HostCurrentDirectory();

// What tells one file from another, and a change made to it.
enum class HostFileKind { Regular, BlockDevice, CharacterDevice, Other };
struct HostFileState {
  uint64_t device;
  uint64_t inode;
  HostFileKind kind;
  int64_t size;                         // as the node tells it: 0 for a device
  int64_t changed_sec, changed_nsec;    // status change time
  int64_t modified_sec, modified_nsec;  // data modification time
  uint32_t owner;                       // the user who owns it
  uint32_t links;                       // names it has
  uint32_t permissions;                 // the permission bits of its mode
  uint64_t rdev;                        // the device a device node stands for
  // Its file system is one known to stamp the change and modification
  // times at every write made through any name (a local one, not one
  // that takes its times from a server, a cache or a user program).
  bool times_kept;
  bool stacked;  // its file system lies over others (overlayfs)
};

// The directory a path that is not absolute is taken in by the routines
// that take a directory descriptor at: the current one. A run that pins a
// directory opens it once (HostOpenDirectory) and names files in it
// through its descriptor, so that a rename of any directory on its path,
// or a symlink put in its place, changes nothing.
inline constexpr int HostHere = -100;
// Opens the directory at path for reading, closed on exec: its
// descriptor, or minus the run-time error number.
int HostOpenDirectory(const char* path);

// Opens an existing file, never creating or truncating it, closed on exec
// and above the standard descriptors (HostStartUp has them open). For
// reading only, a directory is refused with AccessDenied, and state, when
// given, receives the state of the file opened.
int HostOpen(const char* path, bool write, HostFileState* state = nullptr);
// Opens an existing file for reading only, without waiting for a FIFO's
// writer or a device, closed on exec; refuses a directory as HostOpen does.
int HostOpenToLook(const char* path, HostFileState& state);

// Looks at the last component of path itself, a symlink included: false
// when nothing of that name exists, or the name cannot be one.
bool HostLookAt(const char* path, bool& symlink, int at = HostHere);
// Opens an existing file for reading only, never through a symlink at the
// last component and never waiting for a writer, closed on exec; state
// receives its state.
int HostOpenPlain(const char* path, HostFileState& state, int at = HostHere);
// The same, for reading and writing.
int HostOpenPlainToWrite(const char* path, HostFileState& state,
                         int at = HostHere);
// Creates a file for reading and writing, only when nothing of its name
// exists, never through a symlink, closed on exec, with permission for its
// owner alone whatever the umask.
int HostCreate(const char* path, int at = HostHere);
int HostRemove(const char* path, int at = HostHere);
// Creates a file as HostCreate does under a name of its own: path ends in
// six X, which become letters and digits no file of the directory bears.
int HostCreateUnique(std::string& path);
// Creates a file with no name in directory, as HostCreate makes one, that
// HostNameUnique names once it is whole: until then a process killed
// leaves nothing of it. refused tells where the file system or the kernel
// makes no such files (the failure then is no fault of the directory).
int HostCreateUnnamed(const char* directory, bool& refused);
// Gives the file with no name open as fd a name, path, whose last six X
// become letters and digits no file of the directory bears.
int HostNameUnique(int fd, std::string& path);
// Gives from the name to, replacing whatever has that name: at once, so
// that to names either file at every moment.
int HostRenameOver(const char* from, const char* to, int at = HostHere);
// The state of the last component of path itself, never through a
// symlink; symlink receives whether it is one.
int HostLookAtName(const char* path, HostFileState& state, bool& symlink);
// While path is given, SIGHUP, SIGINT, SIGQUIT and SIGTERM, unless ignored,
// remove the file of that name and end the process by the signal; nullptr
// gives them back their actions. For a file that no run may leave behind.
void HostRemoveAtStop(const char* path);
// Whether fd is a terminal.
bool HostIsTerminal(int fd);
// The columns of the terminal fd, or 0 when it is none or does not say.
int HostTerminalWidth(int fd);
// Gives from the name to, only when nothing of that name exists: at once
// where the file system can, else by a second link and the removal of from,
// so that a crash in between leaves the file under both names.
int HostRenameNew(const char* from, const char* to, int at = HostHere);
// The path with every symlink, "." and ".." resolved, or "" when it cannot
// be resolved.
std::string HostRealPath(const char* path);
// Whether the file at path is the root of a mount of its own (a file bind
// mounted on its name): false also where the system cannot tell.
bool HostIsMountRoot(const char* path);
// The path of the file open as fd, as /proc tells it, or "".
std::string HostDescriptorPath(int fd);
// The state of the file a path names, through symlinks.
int HostLookUp(const char* path, HostFileState& state, int at = HostHere);
// The names in a directory that end in suffix, or minus the run-time
// error number when it cannot be read.
int HostNamesEndingIn(const char* directory, const char* suffix,
                      std::vector<std::string>& names, int at = HostHere);
// Bytes free for the user on the file system of path, or minus the
// run-time error number.
int64_t HostFreeSpace(const char* path);
// What the file system of a file tells of its room: the bytes free for the
// user, the block it allocates in, and whether it writes a changed block
// anew (copy on write) rather than over the old one: a file system that
// always does (btrfs, ZFS, bcachefs), or a file that shares an extent with
// another (a copy made by reflink), as the file system's map of it tells.
struct HostRoom {
  int64_t free;
  int64_t block;
  bool copy_on_write;
};
// The room of the file system of the file open as fd: 0, or minus the
// run-time error number.
int HostRoomOf(int fd, HostRoom& room);
// Allocates length bytes of the file open as fd from offset on, beyond its
// end, without changing its size: room held for later. 0, or minus the
// run-time error number (ENOSPC when there is not that much).
int HostHoldRoom(int fd, int64_t offset, int64_t length);
// Gives back the room held beyond size bytes of the file open as fd, and
// syncs its file system, where freed room counts as free only after a
// commit. 0, or minus the run-time error number.
int HostFreeHeldRoom(int fd, int64_t size);
// The same for the file of name, opened for writing.
int HostFreeHeldRoomOf(const char* name, int64_t size, int at = HostHere);
// Makes the names in the directory durable: a file created or removed in
// it is on the disk once this returns.
int HostSyncDirectory(const char* path);
// The same for the directory open as fd.
int HostSyncDirectoryOpen(int fd);
// What the last failure handed back was: Room, the directory or the file
// system refusing a new file or room for it (no permission, a read-only or
// file system, a size limit, a name too long, a directory that cannot be
// synced, a mode or a link the file system cannot make); NameTaken, a file of
// that name already exists; NoSpace, the file system is full or the user's
// quota used up; Other, anything else.
enum class HostFailure { Other, Room, NoSpace, NameTaken };
HostFailure HostLastFailure();
// The user the program runs as.
uint32_t HostUser();
// The value of an environment variable, or nullptr when it is not set.
const char* HostEnvironment(const char* name);

int64_t HostSize(int fd);  // by seeking to the end, where it leaves fd
int64_t HostSeek(int fd, int64_t offset);
long HostRead(int fd, void* buf, size_t n);      // fewer only at the end
long HostReadSome(int fd, void* buf, size_t n);  // one request, 0 at the end
// Writes n bytes, fewer only when the device takes no more. When stored is
// given it receives the bytes stored, also when the write then failed.
long HostWrite(int fd, const void* buf, size_t n, size_t* stored = nullptr);
// The same at a given offset, leaving the file position alone.
long HostReadAt(int fd, void* buf, size_t n, int64_t offset);
long HostWriteAt(int fd, const void* buf, size_t n, int64_t offset,
                 size_t* stored = nullptr);
int HostSync(int fd);      // the data, and what reading it back needs
int HostSyncFile(int fd);  // the data and all of the file's own state
// Starts the write-out to the disk of n bytes of fd from offset, without
// waiting for it, so that the disk works while the program goes on. Does
// nothing where the system, the file system or the kind of file does not
// offer such a request.
int HostStartWriteOut(int fd, int64_t offset, int64_t n);
int HostClose(int fd);

// What a try of a lock without waiting gives when another open file holds
// one.
inline constexpr int HostLockHeld = 1;
// Takes an exclusive advisory lock on the file open as fd for as long as
// fd stays open, without waiting and with no regard to descriptors handed
// on: 0, also where the file system has no locks, or HostLockHeld.
int HostLockAlone(int fd);
// Takes a shared advisory lock on the file open as fd without waiting: 0,
// also where the file system has no locks; HostLockHeld when an exclusive
// one is held; or minus the run-time error number.
int HostShareLock(int fd);
// Lets go of the lock that the open file of fd holds.
void HostUnlock(int fd);
// The descriptors from 3 up, other than fd, open on the file of state,
// found by looking at each, so that neither /proc nor a new descriptor is
// needed: at most room of them into found, and how many.
int HostDescriptorsOn(int fd, const HostFileState& state, int* found, int room);
// Whether the open file of descriptor fd holds a shared lock, as the
// system tells: 1, 0, or -1 when it cannot tell.
int HostHoldsSharedLock(int fd);
// Whether another open file holds a lock on the file open as fd, found by
// trying an exclusive one without waiting and letting it go at once: 1 when
// one does, 0 when none does or the file system has no locks.
int HostLockIsHeld(int fd);
// Whether the user may write the file at path: 0, or minus the run-time
// error number an open for writing would fail with (a read-only file
// system included).
int HostMayWrite(const char* path);
// The longest name, in bytes, that a file in the directory at path may
// have; the system's own limit where the file system does not say.
long HostLongestName(const char* path);
// Waits until the exclusive lock on the file open as fd is taken.
int HostWaitForLock(int fd);

int HostState(int fd, HostFileState& state);
// Nanoseconds since the epoch by the clock that stamps file times, and the
// grain of that clock.
int64_t HostFileClock();
int64_t HostFileClockGrain();
// Nanoseconds by a clock that only goes forward, for how long things take.
int64_t HostSteadyClock();

// Points each of standard output and error that is the file of state at
// /dev/null, so that nothing the program writes can reach that file.
// Returns how many it pointed away. Another node of the same block device
// is the file; so is, for a file on a stacked file system, a regular file
// on another file system of the same size, as the file's upper layer
// would be, which cannot be told apart from it.
int HostQuietConsoleOn(const HostFileState& state);
// The same for the file at path, when there is one, before it is opened.
int HostQuietConsoleOnPath(const char* path);

// Writes one console line, whole, to standard error.
long HostConsole(const char* text, size_t n);
// Writes the run-time error report to standard output.
void HostReport(const char* text, size_t n);

// Holds every signal that can be held until the process ends, the C
// library's own included.
int HostHoldSignals();
// Holds the signals that stop a run (SIGHUP, SIGINT, SIGQUIT, SIGTERM),
// unless ignored, until the process ends, so that HostHeldStop can tell
// the first of them when the run may stop. It gives up the removal that
// HostRemoveAtStop asked for: the caller removes or names that file.
int HostHoldStops();

// The first of SIGHUP, SIGINT, SIGQUIT and SIGTERM that came while
// HostHoldStops held them; else the lowest-numbered of them pending under
// HostHoldSignals and not ignored; else 0.
int HostHeldStop();
// Ends the process by signal sig, by its default action, as if it had not
// been held.
[[noreturn]] void HostEndBySignal(int sig);

// The offset of a code address from the program's first byte: the same for
// every run of one binary, wherever it is loaded.
uintptr_t HostCodeOffset(const void* address);

// Gives the system back the whole pages inside the n bytes at start,
// which the caller no longer reads: they read as zeros if touched again.
void HostLetGo(void* start, size_t n);
// Maps total bytes of fresh memory, readable and writable, on huge pages
// where the system offers them, until the process ends: its start, or
// null when the system refuses.
void* HostMapMemory(size_t total);
// Maps n bytes (above 0) of fresh memory, readable and writable, whose
// pages take memory only once touched, on huge pages where the system
// offers them: its start, or null when the system refuses.
void* HostMapPages(size_t n);
// Makes the mapping of old_n bytes at start, from HostMapPages, new_n bytes
// long (above 0), its bytes kept: where it cannot grow where it lies, its
// pages move elsewhere by the page table, never copied, so that the old
// and the new never take address space at once. Its start, or null when
// the system refuses, the mapping then as it was.
void* HostRemapPages(void* start, size_t old_n, size_t new_n);
// Gives the system back the mapping of n bytes at start.
void HostUnmapPages(void* start, size_t n);

[[noreturn]] void HostExit(int status);

// The failure a routine here handed back last, kept by a caller that makes
// other calls before it reports it, and put back when it does, so that
// the words name the failure that is reported.
struct HostFailureRecord {
  int err;
  int number;
};
HostFailureRecord HostSaveFailure();
void HostRestoreFailure(const HostFailureRecord& record);

// The system's own words for the last failure a routine here returned.
const char* HostErrorText();
// The same, when the last failure since HostForgetFailure was handed back
// as number; nullptr when number came from elsewhere.
const char* HostFailureText(int64_t number);
void HostForgetFailure();

#endif  // KELDORAN_HOST_HOST_H_
