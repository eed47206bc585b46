// SPDX-License-Identifier: MIT
// The data file's open and lock as the run makes them, for the run and
// for keldoran-check, which makes them the same way to tell what the run
// will meet.
#ifndef KELDORAN_RECORDS_DATA_ACCESS_H_
#define KELDORAN_RECORDS_DATA_ACCESS_H_

#include <string>

#include "host/host.h"

// Opens the data file for reading and writing, as the run must to write
// it back: a descriptor, or minus the run-time error number. Writes
// nothing.
int OpenDataFile(const std::string& name);

// Tries the run's exclusive lock on the data file open as fd, whose state
// is given, without waiting: 0, HostLockHeld, HostLockShared,
// HostLockUnsure, or minus the run-time error number, as HostTryLock
// tells them. Any lock it takes lasts while the open file of fd stays
// open; a lock that a descriptor handed on holds is never let go.
int TryDataLock(int fd, const HostFileState& state);

#endif  // KELDORAN_RECORDS_DATA_ACCESS_H_
