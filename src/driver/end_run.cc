// SPDX-License-Identifier: MIT
// The two ways a run ends: a plain exit status, or the run-time error report.
#include "driver/end_run.h"

#include <cstdint>

#include "host/host.h"

void EndRun(int status) { HostExit(status); }

[[gnu::noinline]] void FailRun(int number) {
  uintptr_t at = HostCodeOffset(__builtin_return_address(0));
  static const char hex[] = "0123456789ABCDEF";
  char line[] = "Runtime error 000 at 0000:0000.\r\n";
  line[14] = static_cast<char>('0' + number / 100 % 10);
  line[15] = static_cast<char>('0' + number / 10 % 10);
  line[16] = static_cast<char>('0' + number % 10);
  // The place as the high and the low 16 bits of the offset.
  for (int i = 0; i < 8; ++i) {
    int pos = i < 4 ? 21 + i : 22 + i;
    line[pos] = hex[(at >> (28 - 4 * i)) & 0xF];
  }
  HostReport(line, sizeof line - 1);
  HostExit(number);
}
