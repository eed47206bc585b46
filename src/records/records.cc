// The record table: loading the data file into it and writing it back.
#include "records/records.h"

#include <cstddef>
#include <cstdint>

#include "driver/keldoran.h"
#include "host/host.h"

namespace {

// The buffer each slot owned after loading: record n as it was read. The
// pool keeps released buffers readable, so a failed write-back can put
// every record back where it came from.
uint8_t* loaded[MaxRecords];

// The loaded file, held open for its lock and as it was when it was read.
int kept = -1;
HostFileState as_loaded;

// How much the write-back writes before it starts the write-out of it to
// the disk: the disk then works while the rest is copied, and the final
// sync has little left to wait for.
constexpr int64_t kWriteOutStep = int64_t{4} << 20;

constexpr char kMixed[] =
    "The data file may hold records of both orders: it could not be "
    "restored.\r\n";

// Whether now is the loaded file, unchanged and still holding the whole
// data area.
bool IsAsLoaded(const HostFileState& now) {
  int64_t end = int64_t{headerbytes} + int64_t{RecordCount} * recsize;
  return now.device == as_loaded.device && now.inode == as_loaded.inode &&
         now.size >= end && now.changed_sec == as_loaded.changed_sec &&
         now.changed_nsec == as_loaded.changed_nsec &&
         now.modified_sec == as_loaded.modified_sec &&
         now.modified_nsec == as_loaded.modified_nsec;
}

// Puts back, through fd, what the write-back stored: records 0 to whole - 1
// and the first part bytes of record whole, as they were read; then syncs.
// Says on the console when it cannot: the caller then reports the failure
// that led here either way.
void UndoWriteBack(int fd, uint16_t whole, size_t part) {
  bool ok = HostSeek(fd, headerbytes) >= 0;
  for (uint16_t n = 0; ok && n < whole; ++n) {
    ok = HostWrite(fd, loaded[n], recsize) == recsize;
  }
  if (ok && part > 0) {
    ok = HostWrite(fd, loaded[whole], part) == static_cast<long>(part);
  }
  if (ok) ok = HostSync(fd) == 0;
  if (!ok) HostConsole(kMixed, sizeof kMixed - 1);
}

}  // namespace

void LoadRecords(const std::string& name) {
  int fd = HostOpen(name.c_str(), true);
  if (fd < 0) FailRun(-fd);
  // Another run on this file has finished with it once this returns.
  int locked = HostLock(fd);
  if (locked < 0) FailRun(-locked);
  int known = HostState(fd, as_loaded);
  if (known < 0) FailRun(-known);
  int64_t size = HostSize(fd);
  if (size < 0) FailRun(static_cast<int>(-size));
  if (recsize == 0) FailRun(DivisionByZero);
  // Truncates toward zero; negative when the file ends inside the header.
  int64_t quotient = (size - headerbytes) / recsize;
  // Refused before any buffer is obtained, on the quotient itself.
  if (quotient > MaxRecords) FailRun(NoMemory);
  // No whole record: the read of slot 0 would come up short.
  if (quotient <= 0) FailRun(ShortRead);
  RecordCount = static_cast<uint16_t>(quotient);
  if (!HostReserve(size_t{RecordCount} * recsize)) FailRun(NoMemory);
  if (headerbytes != 0) {
    int64_t at = HostSeek(fd, headerbytes);
    if (at < 0) FailRun(static_cast<int>(-at));
  }
  for (uint16_t n = 0; n < RecordCount; ++n) {
    RecordTable[n] = static_cast<uint8_t*>(HostObtain(recsize));
    if (RecordTable[n] == nullptr) FailRun(NoMemory);
    long got = HostRead(fd, RecordTable[n], recsize);
    if (got < 0) FailRun(static_cast<int>(-got));
    if (got != recsize) FailRun(ShortRead);
    loaded[n] = RecordTable[n];
  }
  // The lock lives on in the duplicate after this close.
  kept = HostKeep(fd);
  if (kept < 0) FailRun(-kept);
  int shut = HostClose(fd);
  if (shut < 0) FailRun(-shut);
}

void StoreRecords(const std::string& name) {
  int fd = HostOpen(name.c_str(), true);
  if (fd < 0) FailRun(-fd);
  // The name may now name another file, or the file may have been changed
  // by a program that takes no lock: writing would lose data either way.
  HostFileState now;
  int known = HostState(fd, now);
  if (known < 0) FailRun(-known);
  if (!IsAsLoaded(now)) FailRun(FileChanged);
  if (headerbytes != 0) {
    int64_t at = HostSeek(fd, headerbytes);
    if (at < 0) FailRun(static_cast<int>(-at));
  }
  // From the first write on, a run that stopped half way would leave some
  // records twice in the file and others lost: it completes, or puts the
  // file back as it was before it reports the failure.
  HostHoldSignals();
  int64_t written_out = headerbytes;  // the write-out is started up to here
  for (uint16_t n = 0; n < RecordCount; ++n) {
    size_t stored = 0;
    long put = HostWrite(fd, RecordTable[n], recsize, &stored);
    if (put < 0) {
      UndoWriteBack(fd, n, stored);
      FailRun(static_cast<int>(-put));
    }
    if (put != recsize) {
      UndoWriteBack(fd, n, stored);
      FailRun(ShortWrite);
    }
    if (!HostRelease(RecordTable[n], recsize)) {
      UndoWriteBack(fd, n + 1, 0);
      FailRun(BadRelease);
    }
    RecordTable[n] = nullptr;
    int64_t end = headerbytes + int64_t{n + 1} * recsize;
    if (end - written_out >= kWriteOutStep) {
      int started = HostStartWriteOut(fd, written_out, end - written_out);
      if (started < 0) {
        UndoWriteBack(fd, n + 1, 0);
        FailRun(-started);
      }
      written_out = end;
    }
  }
  // Success means the new order is on the disk.
  int synced = HostSync(fd);
  if (synced < 0) {
    UndoWriteBack(fd, RecordCount, 0);
    FailRun(-synced);
  }
  int shut = HostClose(fd);
  if (shut < 0) {
    // fd is gone; the load's duplicate is open on the same file.
    UndoWriteBack(kept, RecordCount, 0);
    FailRun(-shut);
  }
}
