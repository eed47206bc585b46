// SPDX-License-Identifier: MIT
// The data file's open, and the policy of its lock.
#include "records/data_access.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "host/host.h"
#include "swaplist/findings.h"

int OpenDataFile(const std::string& name) {
  // The open itself is the test of access: a check by other means (the
  // real user's rights, or the mode bits alone) can tell otherwise, as for
  // a program that is running.
  return HostOpen(name.c_str(), true);
}

int TryDataLock(int fd, const HostFileState& state) {
  int r = HostLockAlone(fd);
  if (r != HostLockHeld) return r;
  int handed_on[16];
  int n = HostDescriptorsOn(fd, state, handed_on, 16);
  if (n == 0) return DataLockHeld;
  if (HostShareLock(fd) != 0) {
    // An exclusive lock is held. When an open file handed on holds it
    // ("flock FILE keldoran ...", or a shell's "exec 9<>FILE; flock 9"),
    // asking it for one again changes nothing and succeeds; one that holds
    // no lock cannot get one now, and one that held a shared lock cannot
    // be, as the exclusive one excludes it.
    for (int i = 0; i < n; ++i) {
      if (HostLockAlone(handed_on[i]) == 0) return 0;
    }
    return DataLockHeld;
  }
  // Only shared locks are held: the caller's, handed on, or another's.
  HostUnlock(fd);
  bool unsure = false;
  for (int i = 0; i < n; ++i) {
    int shared = HostHoldsSharedLock(handed_on[i]);
    if (shared > 0) return DataLockShared;
    unsure |= shared < 0;
  }
  return unsure ? DataLockUnsure : DataLockHeld;
}

std::string FirstBytesShown(int fd, int64_t offset, int64_t n) {
  uint8_t bytes[16];
  size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof bytes));
  long got = HostReadAt(fd, bytes, want, offset);
  if (got < 0) return "(cannot be read)";
  static const char hex[] = "0123456789abcdef";
  std::string shown;
  for (long i = 0; i < got; ++i) {
    shown += hex[bytes[i] >> 4];
    shown += hex[bytes[i] & 0xF];
    shown += ' ';
  }
  shown += Quoted(std::string_view(reinterpret_cast<const char*>(bytes),
                                   static_cast<size_t>(got)));
  if (n > got) shown += " and on";
  return shown;
}
