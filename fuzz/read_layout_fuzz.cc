// SPDX-License-Identifier: MIT
// The .npy and WAV header readers on any bytes: a layout they give must
// lie inside the file, and every field inside a record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reorder/layout.h"

namespace {

void Check(const LayoutRead& r, uint64_t size) {
  if (!r.wrong.empty()) return;
  const FileLayout& f = r.layout;
  if (f.record_size == 0 || f.header > size ||
      f.records > (size - f.header) / f.record_size) {
    std::abort();
  }
  for (const LayoutField& field : f.fields) {
    if (field.length > f.record_size ||
        field.offset > f.record_size - field.length) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
  std::string bytes(reinterpret_cast<const char*>(data), n);
  ReadAt read = [&bytes](uint8_t* buf, size_t want, uint64_t offset) -> long {
    if (offset >= bytes.size()) return 0;
    size_t k = std::min<size_t>(want, bytes.size() - offset);
    std::memcpy(buf, bytes.data() + offset, k);
    return static_cast<long>(k);
  };
  Check(ReadNpyLayout(read, n), n);
  Check(ReadWavLayout(read, n), n);
  return 0;
}
