// SPDX-License-Identifier: MIT
// The swap-list line reader on any bytes, through a descriptor as in a run.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "run_state.h"
#include "swaplist/swaplist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("list", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) abort();
  if (write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  lseek(fd, 0, SEEK_SET);
  static LineReader in;
  StartReading(in, fd);
  std::string line;
  size_t lines = 0;
  size_t ends = 0;
  for (size_t i = 0; i < size && data[i] != 0x1A; ++i) ends += data[i] == '\r';
  while (!AtListEnd(in)) {
    ReadLine(in, line);
    if (line.size() > MaxText) abort();
    if (line.find_first_of("\r\x1A") != std::string::npos) abort();
    ++lines;
  }
  // Every line but the last ends at a CR.
  if (lines > ends + 1) abort();
  return 0;
}
