// TakeNumber on any text of up to 255 bytes: one word off, the rest trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/keldoran.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MaxText) size = MaxText;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string before = text;
  uint16_t value = TakeNumber(text);
  // The rest is a trimmed tail of the text.
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) abort();
  if (text.size() > before.size()) abort();
  if (before.find(text) == std::string::npos) abort();
  // The word taken off reads the same on its own.
  std::string_view trimmed = TrimSpaces(before);
  std::string_view word = trimmed.substr(0, trimmed.find(' '));
  uint16_t alone = 0;
  if (!ReadNumber(word, alone)) alone = 0;
  if (alone != value) abort();
  return 0;
}
