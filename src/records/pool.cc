// SPDX-License-Identifier: MIT
// The record pool, on one mapping from the host.
#include "records/pool.h"

#include <cstdint>

#include "host/host.h"

namespace {

struct {
  uint8_t* base;
  size_t size;
  size_t used;
  size_t live;  // blocks handed out and not yet released
} pool;

}  // namespace

bool PoolReserve(size_t total) {
  void* base = HostMapMemory(total);
  if (base == nullptr) return false;
  pool = {static_cast<uint8_t*>(base), total, 0, 0};
  return true;
}

void* PoolObtain(size_t n) {
  if (pool.base == nullptr || n > pool.size - pool.used) return nullptr;
  void* block = pool.base + pool.used;
  pool.used += n;
  ++pool.live;
  return block;
}

bool PoolRelease(void* block, size_t n) {
  // Addresses compare as integers: block need not point into the pool.
  uintptr_t at = reinterpret_cast<uintptr_t>(block);
  uintptr_t base = reinterpret_cast<uintptr_t>(pool.base);
  if (pool.live == 0 || n == 0 || at < base || at >= base + pool.used ||
      (at - base) % n != 0) {
    return false;
  }
  --pool.live;
  return true;
}
