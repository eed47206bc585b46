// SPDX-License-Identifier: MIT
// Numbers as a journal holds them: little endian, whatever the machine.
#ifndef KELDORAN_JOURNAL_LITTLE_ENDIAN_H_
#define KELDORAN_JOURNAL_LITTLE_ENDIAN_H_

#include <cstdint>

inline void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | at[i];
  return v;
}
inline uint64_t Get64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | at[i];
  return v;
}

#endif  // KELDORAN_JOURNAL_LITTLE_ENDIAN_H_
