// SPDX-License-Identifier: MIT
// The record pool: one mapping for all of a run's record buffers, handed
// out in order, and the releases it accepts.
#ifndef KELDORAN_RECORDS_POOL_H_
#define KELDORAN_RECORDS_POOL_H_

#include <cstddef>

// Maps room for total bytes of buffers: whether the system gave it.
bool PoolReserve(size_t total);

// The next n bytes of the room, or null when too few are left.
void* PoolObtain(size_t n);

// Takes back block, n bytes that PoolObtain handed out and that are not
// back yet: whether it does. Released blocks stay readable until the
// process ends, so that a failed write-back can still put every record
// back where it came from.
bool PoolRelease(void* block, size_t n);

#endif  // KELDORAN_RECORDS_POOL_H_
