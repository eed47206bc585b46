// SPDX-License-Identifier: MIT
// The swap list stage: lines into pairs, skipped lines reported, pairs
// applied to the record table.
#include "swaplist/swaplist.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "driver/keldoran.h"
#include "host/host.h"

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr char kSkipping[] = "Skipping : ";
constexpr size_t kSkippingSize = sizeof kSkipping - 1;

// Makes a byte available at in.at unless the physical end is reached.
bool Fill(LineReader& in) {
  if (in.at < in.end) return true;
  if (in.ended) return false;
  long got = HostReadSome(in.fd, in.buffer, sizeof in.buffer);
  if (got < 0) FailRun(static_cast<int>(-got));
  in.at = 0;
  in.end = static_cast<size_t>(got);
  in.ended = got == 0;
  return got > 0;
}

// Makes the next byte available, first passing over an LF that completes
// the line end of the CR before it.
bool FillLine(LineReader& in) {
  if (!Fill(in)) return false;
  if (!in.at_cr) return true;
  in.at_cr = false;
  if (in.buffer[in.at] != '\n') return true;
  ++in.at;
  return Fill(in);
}

LineReader reader;  // 64 KiB: kept out of the stack

}  // namespace

void StartReading(LineReader& in, int fd) {
  in.fd = fd;
  in.at = 0;
  in.end = 0;
  in.ended = false;
  in.at_cr = false;
}

bool AtListEnd(LineReader& in) {
  return !FillLine(in) || in.buffer[in.at] == kCtrlZ;
}

void ReadLine(LineReader& in, std::string& line) {
  line.clear();
  if (!FillLine(in)) return;
  do {
    // Scan the buffered bytes for the end of the line in one go.
    const char* from = in.buffer + in.at;
    size_t held = in.end - in.at;
    size_t n = 0;
    while (n < held && from[n] != '\r' && from[n] != kCtrlZ) ++n;
    if (line.size() < MaxText) {
      line.append(from, std::min(n, MaxText - line.size()));
    }
    in.at += n;
    if (n == held) continue;  // the line goes on in the next read
    if (from[n] == kCtrlZ) return;
    ++in.at;  // the CR
    in.at_cr = true;
    return;
  } while (Fill(in));
}

void ReadSwapList(const std::string& name) {
  // The swap list is never written, so read-only access serves.
  int fd = HostOpen(name.c_str(), false);
  if (fd < 0) EndRun(ExitNoSwapList);
  // Standard output or error on the list itself: the program would read
  // its own reports back as new lines, without end.
  HostFileState list;
  int known = HostState(fd, list);
  if (known < 0) FailRun(-known);
  if (HostQuietConsoleOn(list) > 0) FailRun(FileChanged);
  StartReading(reader, fd);
  static std::string line;
  line.reserve(MaxText);
  static char report[kSkippingSize + MaxText + 2];
  std::memcpy(report, kSkipping, kSkippingSize);
  while (!AtListEnd(reader)) {
    ReadLine(reader, line);
    uint16_t a = TakeNumber(line);
    uint16_t b = TakeNumber(line);
    if (a < RecordCount && b < RecordCount && SwapList.count < MaxSwaps &&
        a != b) {
      SwapList.pairs[SwapList.count++] = {a, b};
      continue;
    }
    // The report shows what is left of the line after the two numbers.
    std::memcpy(report + kSkippingSize, line.data(), line.size());
    std::memcpy(report + kSkippingSize + line.size(), "\r\n", 2);
    long put = HostConsole(report, kSkippingSize + line.size() + 2);
    if (put < 0) FailRun(static_cast<int>(-put));
  }
  int shut = HostClose(fd);
  if (shut < 0) FailRun(-shut);
  if (SwapList.count > 0) ApplySwaps();
}

void ApplySwaps() {
  // Only ownership moves: a pair names two places, and each acts on the
  // table as the pairs before it left it.
  for (uint16_t i = 0; i < SwapList.count; ++i) {
    const SwapPair& pair = SwapList.pairs[i];
    std::swap(RecordTable[pair.a], RecordTable[pair.b]);
  }
}
