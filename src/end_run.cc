// SPDX-License-Identifier: MIT
// The two ways a run ends: a plain exit status, or the run-time error report.
#include "end_run.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "host/host.h"

void EndRun(int status) { HostExit(status); }

[[gnu::noinline]] void FailRun(int64_t number) {
  uintptr_t at = HostCodeOffset(__builtin_return_address(0));
  // The place as the high and the low 16 bits of the offset.
  char line[40];
  int n = std::snprintf(
      line, sizeof line, "Runtime error %03d at %04X:%04X.\r\n",
      static_cast<int>(number % 1000), static_cast<unsigned>(at >> 16 & 0xFFFF),
      static_cast<unsigned>(at & 0xFFFF));
  HostReport(line, n > 0 ? static_cast<size_t>(n) : 0);
  HostExit(static_cast<int>(number));
}

void TellPlainly(const std::string& text) {
  std::string line = "keldoran: ";
  line += text;
  line += "\r\n";
  long put = HostConsole(line.data(), line.size());
  if (put < 0) FailRun(-put);
}

std::string ShownName(std::string_view name) {
  static const char hex[] = "0123456789abcdef";
  std::string shown;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      shown += "\\x";
      shown += hex[byte >> 4];
      shown += hex[byte & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}
