// SPDX-License-Identifier: MIT
// Field extraction: TakeNumber and TrimSpaces on the number syntax's cases,
// and the number parameters read through them.
#include "fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// Checks number parsing through tables of inputs and expected results. TakeNumber both returns a
// value and shortens the string it is given, so its tests compare the two after a call. A word
// that is no number, or is past its form's limit, yields 0 but is still removed.
// ReadNumberParameter takes its parameter whole and reports the word, its value before and after
// the reduction, and what follows it.
TEST(TakeNumber, TakesTheFirstWordAndLeavesTheRestTrimmed) {
  struct {
    const char* before;
    // Reduced value: 70000 - 65536 = 4464, and -$1F is 65536 - 31 = 65505. A 0 may mean zero, a
    // multiple of 65536 or a refused word.
    uint16_t value;
    const char* after;
  } cases[] = {
      // words and spaces
      {"", 0, ""},
      {"   ", 0, ""},
      {"12", 12, ""},
      {"  12  34 ", 12, "34"},
      {"1 2   3", 1, "2   3"},
      {"7 7", 7, "7"},
      {"12abc 5", 0, "5"},
      {"x 5", 0, "5"},
      // decimal form and its limit, reduced modulo 65536
      {"+7", 7, ""},
      {"-0", 0, ""},
      {"-1", 65535, ""},
      {"0012", 12, ""},
      {"65535", 65535, ""},
      {"65536", 0, ""},
      {"70000", 4464, ""},
      {"-65535", 1, ""},
      {"2147483647", 65535, ""},
      {"2147483648", 0, ""},
      {"2147483649", 0, ""},  // would read as 1 past the limit
      {"4294967297", 0, ""},
      {"-2147483647", 1, ""},
      {"-2147483648", 0, ""},
      {"99999999999999999999", 0, ""},
      // hexadecimal form and its limit
      {"$1F", 31, ""},
      {"$1f", 31, ""},
      {"+$1F", 31, ""},
      {"-$1F", 65505, ""},
      {"$FFFFFFFF", 65535, ""},
      {"$000000001", 1, ""},
      {"$100000000", 0, ""},
      {"$100000001", 0, ""},
      {"$10000", 0, ""},
      {"$fffffffff", 0, ""},
      // not numbers
      {"1F", 0, ""},
      {"$", 0, ""},
      {"+", 0, ""},
      {"-", 0, ""},
      {"+-1", 0, ""},
      {"--1", 0, ""},
      {"$-1", 0, ""},
      {"1-", 0, ""},
      {"$$1", 0, ""},
      {"$G", 0, ""},
      {"1.5", 0, ""},
      {"12\t34", 0, ""},
      {"12\t 34", 0, "34"},
      {"\t12", 0, ""},
      {"\xB2", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // A fresh string for each case, because TakeNumber changes its argument.
    std::string text = c.before;
    EXPECT_EQ(TakeNumber(text), c.value);
    EXPECT_EQ(text, c.after);
  }
}

TEST(TakeNumber, LeadingZerosCountAgainstNoLimit) {
  // 255 characters in all, yet the value is 7: the limit applies to the value, not to the count of
  // digits.
  std::string text = std::string(254, '0') + "7";
  EXPECT_EQ(TakeNumber(text), 7);
  EXPECT_EQ(text, "");
  text = "$" + std::string(250, '0') + "FFFF";
  EXPECT_EQ(TakeNumber(text), 65535);
}

TEST(TakeNumber, TakesOneWordPerCallUntilNoneIsLeft) {
  // Five words: 3, $A (10), then three that are no numbers and give 0 each. The sixth call finds
  // nothing and also gives 0, so only the remaining text tells the two apart.
  std::string text = " 3  $A  rest of  it ";
  EXPECT_EQ(TakeNumber(text), 3);
  EXPECT_EQ(TakeNumber(text), 10);
  EXPECT_EQ(text, "rest of  it");
  EXPECT_EQ(TakeNumber(text), 0);
  EXPECT_EQ(TakeNumber(text), 0);
  EXPECT_EQ(TakeNumber(text), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(TakeNumber(text), 0);
  EXPECT_EQ(text, "");
}

TEST(TrimSpaces, RemovesSpacesOnlyAndOnlyAtTheEnds) {
  EXPECT_EQ(TrimSpaces("  a b  "), "a b");
  EXPECT_EQ(TrimSpaces("\t "), "\t");
  EXPECT_EQ(TrimSpaces("   "), "");
  EXPECT_EQ(TrimSpaces(""), "");
  EXPECT_EQ(TrimSpaces("\r\n x\n"), "\r\n x\n");
}

TEST(ReadNumberParameter, TakesTheFirstWordOfTheFirst255Characters) {
  struct {
    std::string parameter;
    uint16_t value;
    std::string word;
    bool number;
    // Signed and wider than value, so that -1 and 70000 can be told from 65535 and 4464; 0 when
    // the word is no number.
    int64_t before;  // the value before the modulo 65536
    const char* rest;
    // True when characters past the 255th were dropped: after 254 spaces, "7 8" keeps only the 7,
    // so rest is empty.
    bool cut;
  } cases[] = {
      {"11", 11, "11", true, 11, "", false},
      {"  11  ", 11, "11", true, 11, "", false},
      // a space ends the word: the rest is not read
      {"11 16", 11, "11", true, 11, "16", false},
      {" 1  6 7", 1, "1", true, 1, "6 7", false},
      {"x 16", 0, "x", false, 0, "16", false},
      // a tab does not
      {"1\t6", 0, "1\t6", false, 0, "", false},
      {"70000", 4464, "70000", true, 70000, "", false},
      {"-1", 65535, "-1", true, -1, "", false},
      {"", 0, "", false, 0, "", false},
      {std::string(255, '0') + "16", 0, std::string(255, '0'), true, 0, "",
       true},
      {std::string(254, ' ') + "7 8", 7, "7", true, 7, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameter);
    NumberParameter p = ReadNumberParameter(c.parameter);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.first.word, c.word);
    EXPECT_EQ(p.first.number, c.number);
    EXPECT_EQ(p.first.value, c.before);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.cut, c.cut);
  }
}
