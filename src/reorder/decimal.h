// SPDX-License-Identifier: MIT
// The one reading of a number that a reorder run takes from its user: plain
// decimal digits, from 0 to 18446744073709551615.
#ifndef KELDORAN_REORDER_DECIMAL_H_
#define KELDORAN_REORDER_DECIMAL_H_

#include <cstdint>
#include <string>
#include <string_view>

// What is wrong with a word read as a number, by the first test it fails
// in this order.
enum class DecimalFault {
  None,
  Empty,
  Sign,         // starts with '+' or '-'
  NotDigit,     // holds a byte other than a digit
  LeadingZero,  // a 0 before other digits
  TooLarge,     // past 2^64 - 1
};

struct DecimalRead {
  DecimalFault fault;
  uint64_t value;  // when fault is None
  char stray;      // for NotDigit: the first byte that is no digit
};

// Reads text as a whole as a number. Ends nothing.
DecimalRead ReadDecimal(std::string_view text);

// What is wrong with a word read as r, in words: "has a sign", ...
std::string DecimalFaultText(const DecimalRead& r);

#endif  // KELDORAN_REORDER_DECIMAL_H_
