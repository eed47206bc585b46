// SPDX-License-Identifier: MIT
// Field extraction: words and numbers out of a text.
#include "fields.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "run_state.h"

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

bool ReadNumber(std::string_view word, int64_t& value) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  uint64_t base = 10;
  uint64_t limit = 2147483647;
  if (!word.empty() && word[0] == '$') {
    base = 16;
    limit = 0xFFFFFFFF;
    word.remove_prefix(1);
  }
  if (word.empty()) return false;
  uint64_t total = 0;
  for (char c : word) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    total = total * base + digit;
    if (total > limit) return false;  // stays small: leading zeros are free
  }
  value = negative ? -static_cast<int64_t>(total) : static_cast<int64_t>(total);
  return true;
}

std::string_view TakeWord(std::string_view& text) {
  std::string_view trimmed = TrimSpaces(text);
  size_t space = trimmed.find(' ');
  std::string_view word = trimmed.substr(0, space);
  text = space == std::string_view::npos
             ? trimmed.substr(trimmed.size())
             : TrimSpaces(trimmed.substr(space + 1));
  return word;
}

uint16_t TakeNumber(std::string& text, NumberTaken* taken) {
  std::string_view rest = text;
  std::string_view word = TakeWord(rest);
  int64_t value = 0;
  bool number = ReadNumber(word, value);
  if (!number) value = 0;
  if (taken != nullptr) *taken = {std::string(word), number, value};
  // Move the rest to the front in place: the text never grows, so this
  // allocates nothing but the copy of the word that taken asks for.
  size_t from = static_cast<size_t>(rest.data() - text.data());
  size_t length = rest.size();
  text.erase(0, from);
  text.resize(length);
  // The low 16 bits of the two's complement value.
  return static_cast<uint16_t>(value);
}

WordRead ReadWord(std::string_view word) {
  WordRead read = {word, false, 0};
  read.number = ReadNumber(word, read.value);
  if (!read.number) read.value = 0;
  return read;
}

NumberParameter ReadNumberParameter(std::string_view parameter) {
  NumberParameter p;
  p.cut = parameter.size() > MaxText;
  p.read = TrimSpaces(parameter.substr(0, MaxText));
  p.rest = p.read;
  p.value = TakeNumber(p.rest, &p.first);
  return p;
}
