// The record table: loading the data file into it and writing it back.
#include "records/records.h"

#include <cstdint>

#include "driver/keldoran.h"
#include "host/host.h"

namespace {

// The buffer each slot owned after loading: record n as it was read. The
// pool keeps released buffers readable, so a failed write-back can put
// every record back where it came from.
uint8_t* loaded[MaxRecords];

// Writes every record back to the place it was read from and syncs, through
// a descriptor of its own. Gives up at the first failure: the caller then
// reports the failure that led here.
void RestoreRecords(const std::string& name) {
  int fd = HostOpen(name.c_str(), true);
  if (fd < 0) return;
  bool ok = headerbytes == 0 || HostSeek(fd, headerbytes) >= 0;
  for (uint16_t n = 0; ok && n < RecordCount; ++n) {
    ok = HostWrite(fd, loaded[n], recsize) == recsize;
  }
  if (ok) HostSync(fd);
  HostClose(fd);
}

}  // namespace

void LoadRecords(const std::string& name) {
  int fd = HostOpen(name.c_str(), true);
  if (fd < 0) FailRun(-fd);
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
  int shut = HostClose(fd);
  if (shut < 0) FailRun(-shut);
}

void StoreRecords(const std::string& name) {
  int fd = HostOpen(name.c_str(), true);
  if (fd < 0) FailRun(-fd);
  if (headerbytes != 0) {
    int64_t at = HostSeek(fd, headerbytes);
    if (at < 0) FailRun(static_cast<int>(-at));
  }
  // From the first write on, a run that stopped half way would leave some
  // records twice in the file and others lost: it completes, or puts the
  // file back as it was before it reports the failure.
  HostHoldSignals();
  for (uint16_t n = 0; n < RecordCount; ++n) {
    long put = HostWrite(fd, RecordTable[n], recsize);
    if (put < 0) {
      RestoreRecords(name);
      FailRun(static_cast<int>(-put));
    }
    if (put != recsize) {
      RestoreRecords(name);
      FailRun(ShortWrite);
    }
    if (!HostRelease(RecordTable[n], recsize)) {
      RestoreRecords(name);
      FailRun(BadRelease);
    }
    RecordTable[n] = nullptr;
  }
  // Success means the new order is on the disk.
  int synced = HostSync(fd);
  if (synced < 0) {
    RestoreRecords(name);
    FailRun(-synced);
  }
  int shut = HostClose(fd);
  if (shut < 0) {
    RestoreRecords(name);
    FailRun(-shut);
  }
}
