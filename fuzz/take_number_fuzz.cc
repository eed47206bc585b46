// SPDX-License-Identifier: MIT
// TakeNumber on any text of up to 255 bytes, against a reference written
// another way: a pattern for the number syntax, strtoull for the value.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "fields.h"
#include "run_state.h"

namespace {

// The value of word by the number syntax, or 0 when it is not a number.
uint16_t Reference(const std::string& word) {
  static const std::regex number("([+-]?)(?:([0-9]+)|\\$([0-9A-Fa-f]+))");
  std::smatch m;
  if (!std::regex_match(word, m, number)) return 0;
  bool hex = m[3].matched;
  std::string digits = hex ? m[3].str() : m[2].str();
  errno = 0;
  unsigned long long value =
      std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
  if (errno == ERANGE) return 0;
  if (value > (hex ? 0xFFFFFFFFull : 2147483647ull)) return 0;
  if (m[1].str() == "-") value = 0 - value;
  return static_cast<uint16_t>(value & 0xFFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MaxText) size = MaxText;
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first word, and the words after it without the spaces at the ends.
  size_t from = text.find_first_not_of(' ');
  std::string word, rest;
  if (from != std::string::npos) {
    size_t to = text.find(' ', from);
    word = text.substr(from, to == std::string::npos ? to : to - from);
    if (to != std::string::npos) {
      size_t first = text.find_first_not_of(' ', to);
      if (first != std::string::npos) {
        rest = text.substr(first, text.find_last_not_of(' ') + 1 - first);
      }
    }
  }
  uint16_t value = TakeNumber(text);
  if (value != Reference(word)) abort();
  if (text != rest) abort();
  return 0;
}
