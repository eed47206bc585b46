// SPDX-License-Identifier: MIT
// The data file's open and lock as the run makes them.
#include "records/data_access.h"

#include <string>

#include "host/host.h"

int OpenDataFile(const std::string& name) {
  // The open itself is the test of access: a check by other means (the
  // real user's rights, or the mode bits alone) can tell otherwise, as for
  // a program that is running.
  return HostOpen(name.c_str(), true);
}

int TryDataLock(int fd, const HostFileState& state) {
  return HostTryLock(fd, state);
}
