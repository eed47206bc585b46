// SPDX-License-Identifier: MIT
// The two ways a run ends: a plain exit status, or the run-time error report.
#include "end_run.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "host/host.h"

namespace {

const char* doing;            // what the run is doing
const std::string* doing_on;  // on which file, or nullptr

}  // namespace

void EndRun(int status) { HostExit(status); }

void Doing(const char* what, const std::string* file) {
  doing = what;
  doing_on = file;
  HostForgetFailure();
}

[[gnu::noinline]] void FailRun(int64_t number) {
  uintptr_t at = HostCodeOffset(__builtin_return_address(0));
  // The line of plain words takes memory: when that fails, the memory
  // handler ends the run here again, and then the report goes out alone.
  static bool failing = false;
  if (doing != nullptr && !failing) {
    failing = true;
    std::string plain = "keldoran: ";
    if (doing_on != nullptr) {
      plain += ShownName(*doing_on);
      plain += ": ";
    }
    plain += doing;
    if (const char* why = HostFailureText(number)) {
      plain += ": ";
      plain += why;
    }
    plain += " (error ";
    plain += std::to_string(number);
    plain += ")\r\n";
    long put = HostConsole(plain.data(), plain.size());
    (void)put;  // the report still goes out
  }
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
  if (put < 0) {
    Doing("cannot write to standard error", nullptr);
    FailRun(-put);
  }
}

namespace {

// The length of the well-formed UTF-8 sequence that starts text, or 0 when
// it is none or stands for a C1 control (U+0080 to U+009F), which a
// terminal may take as a command.
size_t PrintableSequence(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t n = lead >= 0xF0 && lead <= 0xF4   ? 4
             : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xC2 && lead <= 0xDF ? 2
                                            : 0;
  if (n == 0 || text.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  if (lead == 0xC2 && byte(1) < 0xA0) return 0;   // C1
  if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
  if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
  if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
  if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // too large
  return n;
}

}  // namespace

std::string ShownName(std::string_view name) {
  static const char hex[] = "0123456789abcdef";
  std::string shown;
  for (size_t at = 0; at < name.size();) {
    auto byte = static_cast<unsigned char>(name[at]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      shown += name[at++];
      continue;
    }
    size_t n = byte >= 0x80 ? PrintableSequence(name.substr(at)) : 0;
    if (n > 0) {
      shown.append(name.substr(at, n));
      at += n;
      continue;
    }
    shown += "\\x";
    shown += hex[byte >> 4];
    shown += hex[byte & 0xF];
    ++at;
  }
  return shown;
}
