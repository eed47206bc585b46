// SPDX-License-Identifier: MIT
// The data file's open and the policy of its lock, for both programs and
// for keldoran-check, which makes them the same way to tell what a run
// will meet.
#ifndef KELDORAN_RECORDS_DATA_ACCESS_H_
#define KELDORAN_RECORDS_DATA_ACCESS_H_

#include <cstdint>
#include <string>

#include "host/host.h"

// Opens the data file for reading and writing, as the run must to write
// it back: a descriptor, or minus the run-time error number. Writes
// nothing.
int OpenDataFile(const std::string& name);

// What a try of the data file's lock gives besides 0 and a failure: another
// open file holds the lock; a shared lock was handed on; or the lock that
// keeps the run waiting may be a shared one handed on, which cannot be told.
inline constexpr int DataLockHeld = HostLockHeld;
inline constexpr int DataLockShared = 2;
inline constexpr int DataLockUnsure = 3;

// Tries the run's exclusive lock on the data file open as fd, whose state
// is given, without waiting: 0 when it is taken, or when the file system
// has no locks; DataLockHeld when another open file holds one. An
// exclusive lock that a descriptor handed on (3 and up) on the same file
// holds is the caller's, handed on to the run: 0 then, and the run goes on
// under it. A shared lock handed on that way is not enough to write, and
// is never turned into an exclusive one: DataLockShared. DataLockUnsure
// when another open file holds a shared lock, a descriptor handed on is
// open on the file, and whether its lock is that one cannot be told. Else
// minus the run-time error number. Any lock it takes lasts while the open
// file of fd stays open; a lock that a descriptor handed on holds is never
// let go.
int TryDataLock(int fd, const HostFileState& state);

// Up to the first 16 bytes of the n bytes of fd at offset, in hexadecimal
// and as quoted text, followed by "and on" when there are more: how the
// layout lines of keldoran-check and of keldoran-reorder's dry run show
// the header and record 0.
std::string FirstBytesShown(int fd, int64_t offset, int64_t n);

#endif  // KELDORAN_RECORDS_DATA_ACCESS_H_
