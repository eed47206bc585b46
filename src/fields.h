// SPDX-License-Identifier: MIT
// Field extraction: words and numbers out of a text.
#ifndef KELDORAN_FIELDS_H_
#define KELDORAN_FIELDS_H_

#include <cstdint>
#include <string>
#include <string_view>

// Returns text without the spaces (20h only) at either end.
std::string_view TrimSpaces(std::string_view text);

// Returns the first space-delimited word of text and leaves text what
// follows it, trimmed.
std::string_view TakeWord(std::string_view& text);

// What TakeNumber took off a text: the word and how it reads.
struct NumberTaken {
  std::string word;  // the first word; empty when there is none
  bool number;       // it has the number syntax
  int64_t value;     // its value before the modulo 65536, or 0
};

// Takes the first space-delimited word off text and returns its value
// modulo 65536, or 0 when it is not a number. Leaves the rest trimmed.
// When taken is given, it receives the word and how it read.
uint16_t TakeNumber(std::string& text, NumberTaken* taken = nullptr);

// Reads one word by the number syntax: an optional sign, then decimal
// digits up to 2147483647 or "$" and hexadecimal digits up to FFFFFFFF.
// Gives the value before it is taken modulo 65536.
bool ReadNumber(std::string_view word, int64_t& value);

// What the first or the second word of a line reads as.
struct WordRead {
  std::string_view text;  // the word as it stands; empty when there is none
  bool number;            // it has the number syntax
  int64_t value;          // its value before the modulo 65536, or 0
};

// How word reads as a number.
WordRead ReadWord(std::string_view word);

// How a number parameter, recsize or headerbytes, reads: its first
// MaxText characters, taken by TakeNumber. The run and every judgement of
// its parameters read them through this alone.
struct NumberParameter {
  uint16_t value;     // what the run takes
  NumberTaken first;  // the word that gives it
  std::string read;   // the characters read, trimmed
  std::string rest;   // the words after the first, trimmed
  bool cut;           // the parameter is longer than MaxText
};
NumberParameter ReadNumberParameter(std::string_view parameter);

#endif  // KELDORAN_FIELDS_H_
