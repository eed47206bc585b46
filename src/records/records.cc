// The record table: loading the data file into it and writing it back.
#include "records/records.h"

#include <cstdint>

#include "driver/keldoran.h"
#include "host/host.h"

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
  for (uint16_t n = 0; n < RecordCount; ++n) {
    long put = HostWrite(fd, RecordTable[n], recsize);
    if (put < 0) FailRun(static_cast<int>(-put));
    if (put != recsize) FailRun(ShortWrite);
    if (!HostRelease(RecordTable[n], recsize)) FailRun(BadRelease);
    RecordTable[n] = nullptr;
  }
  int shut = HostClose(fd);
  if (shut < 0) FailRun(-shut);
}
