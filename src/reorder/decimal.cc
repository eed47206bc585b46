// SPDX-License-Identifier: MIT
// Strict decimal numbers.
#include "reorder/decimal.h"

#include "swaplist/findings.h"

// The tests run in the order DecimalFault lists, so "-x" is a Sign and "0x1" a NotDigit with stray
// 'x'.
DecimalRead ReadDecimal(std::string_view text) {
  if (text.empty()) return {DecimalFault::Empty, 0, 0};
  if (text[0] == '+' || text[0] == '-') return {DecimalFault::Sign, 0, 0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return {DecimalFault::NotDigit, 0, text[i]};
  }
  // The length test lets "0" itself through, while "00" and "07" are refused.
  if (text.size() > 1 && text[0] == '0') {
    return {DecimalFault::LeadingZero, 0, 0};
  }
  uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently: after 1844674407370955161 a 5
    // still fits, but a 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return {DecimalFault::TooLarge, 0, 0};
    value = value * 10 + digit;
  }
  return {DecimalFault::None, value, 0};
}

std::string DecimalFaultText(const DecimalRead& r) {
  switch (r.fault) {
    case DecimalFault::None:
      break;
    case DecimalFault::Empty:
      return "is empty";
    case DecimalFault::Sign:
      return "has a sign: a number is digits alone";
    case DecimalFault::NotDigit:
      // The view's explicit length of 1 matters, as stray has no terminator and may itself be a
      // zero byte.
      return "holds " + Quoted(std::string_view(&r.stray, 1)) +
             ", which is no digit";
    case DecimalFault::LeadingZero:
      return "has a leading zero";
    case DecimalFault::TooLarge:
      return "is past 18446744073709551615";
  }
  return "";
}
