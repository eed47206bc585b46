// SPDX-License-Identifier: MIT
// ExpandPath on any name: an absolute result with "." and ".." resolved.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  std::string full = ExpandPath(name, "/home/ann/dir");
  if (full.empty() || full[0] != '/') abort();
  // No "." or ".." component is left.
  for (size_t at = 0; at < full.size();) {
    size_t next = full.find('/', at + 1);
    if (next == std::string::npos) next = full.size();
    std::string_view piece(full.data() + at, next - at);
    if (piece == "/." || piece == "/..") abort();
    at = next;
  }
  // Resolving again changes nothing.
  if (ExpandPath(full, "/elsewhere") != full) abort();
  return 0;
}
