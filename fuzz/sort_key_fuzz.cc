// SPDX-License-Identifier: MIT
// ParseSortKey on any text, and the key it accepts checked against a
// record and compared on fields, against references written another way.
//
// An input is the key's text up to its first NUL byte; after it, 8 bytes
// of a record size, then three fields that the key compares when it is
// short enough.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "reorder/sort_key.h"

namespace {

// An integer type: its width in bytes, and how its bytes read.
struct Integer {
  unsigned width;
  bool is_signed;
  bool little;
};

bool IntegerOf(KeyType type, Integer& t) {
  switch (type) {
    case KeyType::U8:
      t = {1, false, true};
      return true;
    case KeyType::U16Le:
      t = {2, false, true};
      return true;
    case KeyType::U16Be:
      t = {2, false, false};
      return true;
    case KeyType::U32Le:
      t = {4, false, true};
      return true;
    case KeyType::U32Be:
      t = {4, false, false};
      return true;
    case KeyType::U64Le:
      t = {8, false, true};
      return true;
    case KeyType::U64Be:
      t = {8, false, false};
      return true;
    case KeyType::I8:
      t = {1, true, true};
      return true;
    case KeyType::I16Le:
      t = {2, true, true};
      return true;
    case KeyType::I16Be:
      t = {2, true, false};
      return true;
    case KeyType::I32Le:
      t = {4, true, true};
      return true;
    case KeyType::I32Be:
      t = {4, true, false};
      return true;
    case KeyType::I64Le:
      t = {8, true, true};
      return true;
    case KeyType::I64Be:
      t = {8, true, false};
      return true;
    default:
      return false;
  }
}

// The sign of the comparison of fields a and b by the reference, in
// ascending order: the bytes' order, or the integers' order of the fields
// read as integers; known is false for a type it does not know.
int Reference(const SortKey& key, const uint8_t* a, const uint8_t* b,
              bool& known) {
  known = true;
  if (key.type == KeyType::Bytes) {
    int c = std::memcmp(a, b, key.length);
    return (c > 0) - (c < 0);
  }
  Integer t;
  if (!IntegerOf(key.type, t)) {
    known = false;
    return 0;
  }
  auto value = [&](const uint8_t* p) {
    uint64_t u = 0;
    for (unsigned i = 0; i < t.width; ++i) {
      u |= uint64_t{p[t.little ? i : t.width - 1 - i]} << (8 * i);
    }
    return u;
  };
  uint64_t x = value(a), y = value(b);
  if (t.is_signed) {
    // The sign bit of the field, moved to the top of 64 bits.
    unsigned shift = 64 - 8 * t.width;
    int64_t sx = static_cast<int64_t>(x << shift) >> shift;
    int64_t sy = static_cast<int64_t>(y << shift) >> shift;
    return (sx > sy) - (sx < sy);
  }
  return (x > y) - (x < y);
}

bool Printable(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* chars = reinterpret_cast<const char*>(data);
  std::string_view input(chars, size);
  size_t nul = input.find('\0');
  std::string_view text = input.substr(0, nul);
  std::string_view rest =
      nul == std::string_view::npos ? "" : input.substr(nul + 1);

  SortKey key{};
  std::string wrong = ParseSortKey(text, key);
  // What is wrong goes to a terminal: no control byte of the text is in it.
  if (!Printable(wrong)) abort();
  if (!wrong.empty()) return 0;
  // Accepted: OFFSET:LENGTH, each the plain decimal of its value, then
  // nothing or more after a colon.
  std::string numbers =
      std::to_string(key.offset) + ":" + std::to_string(key.length);
  if (text.substr(0, numbers.size()) != numbers) abort();
  std::string_view type = text.substr(numbers.size());
  if (key.length == 0) abort();
  if (type.empty() ? key.type != KeyType::Bytes : type[0] != ':') abort();
  Integer t;
  if (IntegerOf(key.type, t) && key.length != t.width) abort();

  if (rest.size() < 8) return 0;
  uint64_t record = 0;
  std::memcpy(&record, rest.data(), 8);
  rest.remove_prefix(8);
  std::string inside = CheckSortKey(key, record);
  if (!Printable(inside)) abort();
  uint64_t end = 0;
  bool fits =
      !__builtin_add_overflow(key.offset, key.length, &end) && end <= record;
  if (inside.empty() != fits) abort();

  if (key.length > rest.size() / 3) return 0;
  const uint8_t* a = reinterpret_cast<const uint8_t*>(rest.data());
  const uint8_t* b = a + key.length;
  const uint8_t* c = b + key.length;
  auto compare = [&](const uint8_t* x, const uint8_t* y) {
    int r = CompareField(key, x, y);
    return (r > 0) - (r < 0);
  };
  int ab = compare(a, b);
  if (compare(a, a) != 0 || compare(b, a) != -ab) abort();
  bool known = false;
  int want = Reference(key, a, b, known);
  if (key.descending) want = -want;
  if (known && ab != want) abort();
  // The order is transitive.
  int bc = compare(b, c);
  int ac = compare(a, c);
  if (ab <= 0 && bc <= 0 && ac > 0) abort();
  if (ab >= 0 && bc >= 0 && ac < 0) abort();
  return 0;
}
