// SPDX-License-Identifier: MIT
// The order and swap files of keldoran-reorder: what they order, what is
// refused with which words, the cap on the words, and reading in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "host/host.h"
#include "reorder/inputs.h"
#include "test_util.h"

namespace {

// A reader that hands out text in pieces of at most piece bytes, so that
// lines, words and CR LF pairs fall across the ends of reads.
ReadSome FromText(std::string text, size_t piece = 1 << 16) {
  auto at = std::make_shared<size_t>(0);
  return [text = std::move(text), piece, at](char* buf, size_t n) -> long {
    size_t take = std::min({n, piece, text.size() - *at});
    std::copy_n(text.data() + *at, take, buf);
    *at += take;
    return static_cast<long>(take);
  };
}

// The record each place is to hold.
std::vector<uint64_t> Places(const Order& order) {
  std::vector<uint64_t> places;
  for (uint64_t i = 0; i < order.records; ++i) places.push_back(order.At(i));
  return places;
}

using Expected = std::vector<uint64_t>;

// Each way of keeping which records are named, in turn with the size of
// the pieces read: the one for huge files is the one small ones never get.
NameMarks Marks(size_t piece) {
  return piece == 1 ? NameMarks::BySearch : NameMarks::Cheapest;
}
using Texts = std::vector<std::string>;

TEST(ReorderInputs, ReadsAnOrderFileInAnyPieces) {
  struct {
    const char* text;
    uint64_t records;
    Expected order;
  } cases[] = {
      {"2\n0\n1\n", 3, {2, 0, 1}},
      {"2\r\n0\r\n1\r\n", 3, {2, 0, 1}},
      {"2\n0\n1", 3, {2, 0, 1}},  // the last line without its end
      {"  2\t\n\t 0 \r\n1  ", 3, {2, 0, 1}},
      {"0\n1\n2\n", 3, {0, 1, 2}},
      {"0", 1, {0}},
      {"", 0, {}},
      // an empty last line is no line, as an editor ends a file
      {"1\n0\n\n", 2, {1, 0}},
      {"1\r\n0\r\n\r\n", 2, {1, 0}},
      {"\n", 0, {}},
      {"10\n9\n8\n7\n6\n5\n4\n3\n2\n1\n0\n",
       11,
       {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 2, 3, 65536}) {
      SCOPED_TRACE(std::string(c.text) + " in pieces of " +
                   std::to_string(piece));
      InputVerdict v =
          ReadOrderInput(FromText(c.text, piece), "o", c.records, Marks(piece));
      EXPECT_TRUE(v.accepted);
      EXPECT_EQ(v.findings, Texts());
      EXPECT_EQ(v.failure, 0);
      EXPECT_EQ(Places(v.order), c.order);
    }
  }
}

TEST(ReorderInputs, AppliesSwapsInLineOrder) {
  // The expected orders by hand: the record at each place, swap by swap.
  struct {
    const char* text;
    uint64_t records;
    Expected order;
  } cases[] = {
      {"0 1\n", 3, {1, 0, 2}},
      {"0 1\n1 2\n", 3, {1, 2, 0}},
      {"1 2\n0 1\n", 3, {2, 0, 1}},
      {"0 1\r\n0 1\r\n", 3, {0, 1, 2}},
      {"2 2\n", 3, {0, 1, 2}},  // a record exchanged with itself
      {"0\t3\n3 1\n1 0", 4, {0, 3, 2, 1}},
      {"", 4, {0, 1, 2, 3}},
      {"", 0, {}},
      {"0 1\n\n", 3, {1, 0, 2}},  // an empty last line is no line
      {"0 1\r\n\r\n", 3, {1, 0, 2}},
      {"\n", 2, {0, 1}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 65536}) {
      SCOPED_TRACE(std::string(c.text) + " in pieces of " +
                   std::to_string(piece));
      InputVerdict v = ReadSwapInput(FromText(c.text, piece), "s", c.records);
      EXPECT_TRUE(v.accepted);
      EXPECT_EQ(v.findings, Texts());
      EXPECT_EQ(Places(v.order), c.order);
    }
  }
}

TEST(ReorderInputs, SwapsAgreeWithExchangesOnAPlainArray) {
  // Pseudo-random swaps, against std::swap on a vector: 300 on 50 records;
  // and 400,000 on 600,000 records, which name more places than are
  // applied as they come, so that the rest are applied at the end.
  for (auto [records, lines] : {std::pair{50, 300}, {600000, 400000}}) {
    SCOPED_TRACE(records);
    std::vector<uint64_t> expected(records);
    for (int n = 0; n < records; ++n) expected[n] = n;
    std::string text;
    uint32_t x = 12345;
    for (int line = 0; line < lines; ++line) {
      x = x * 1103515245 + 12345;
      uint64_t a = (x >> 4) % records;
      x = x * 1103515245 + 12345;
      uint64_t b = (x >> 4) % records;
      std::swap(expected[a], expected[b]);
      text += std::to_string(a) + " " + std::to_string(b) + "\n";
    }
    InputVerdict v = ReadSwapInput(FromText(text, 7), "s", records);
    ASSERT_TRUE(v.accepted);
    EXPECT_TRUE(Places(v.order) == expected);
  }
}

TEST(ReorderInputs, RefusesWordsThatAreNoPlainNumbers) {
  // Both lists read their words alike; each case is the first word of a
  // swap line, then a second number.
  struct {
    std::string word;
    const char* finding;
  } cases[] = {
      {"+0", "\"+0\" has a sign: a number is digits alone"},
      {"-0", "\"-0\" has a sign: a number is digits alone"},
      {"+x", "\"+x\" has a sign: a number is digits alone"},
      {"01", "\"01\" has a leading zero"},
      {"00", "\"00\" has a leading zero"},
      {"0x", "\"0x\" holds \"x\", which is no digit"},
      {"1-", "\"1-\" holds \"-\", which is no digit"},
      {"0,1", "\"0,1\" holds \",\", which is no digit"},
      {std::string("0\0", 2), "\"0\\x00\" holds \"\\x00\", which is no digit"},
      {"0\x01", "\"0\\x01\" holds \"\\x01\", which is no digit"},
      {"1\r0", "\"1\\x0d0\" holds \"\\x0d\", which is no digit"},
      {"\xef\xbb\xbf"
       "1",
       "\"\\xef\\xbb\\xbf1\" holds \"\\xef\", which is no digit"},
      {"18446744073709551616",
       "\"18446744073709551616\" is past 18446744073709551615"},
      {"99999999999999999999",
       "\"99999999999999999999\" is past 18446744073709551615"},
      // words longer than what is kept of them are judged whole
      {std::string(30, '9'),
       "\"999999999999999999999...\" is past 18446744073709551615"},
      {std::string(30, '9') + "x",
       "\"999999999999999999999...\" holds \"x\", which is no digit"},
      {"0" + std::string(30, '9'),
       "\"099999999999999999999...\" has a leading zero"},
      {"+" + std::string(30, '9') + "x",
       "\"+99999999999999999999...\" has a sign: a number is digits alone"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 65536}) {
      SCOPED_TRACE(c.word + " in pieces of " + std::to_string(piece));
      InputVerdict v = ReadSwapInput(FromText(c.word + " 0\n", piece), "s", 2);
      EXPECT_FALSE(v.accepted);
      EXPECT_EQ(v.findings, Texts{std::string("s:1: ") + c.finding});
      // A word alone on its line, after one that reads.
      v = ReadOrderInput(FromText("1\n" + c.word + "\n", piece), "o", 2);
      EXPECT_FALSE(v.accepted);
      EXPECT_EQ(v.findings, (Texts{std::string("o:2: ") + c.finding,
                                   "o: record 0 is named on no line"}));
    }
  }
  // The largest number reads, and is judged against the file.
  InputVerdict v = ReadSwapInput(FromText("18446744073709551615 0"), "s", 2);
  EXPECT_EQ(v.findings, Texts{"s:1: record 18446744073709551615 is out of "
                              "range: the last record is 1"});
}

TEST(ReorderInputs, RefusesAnOrderFileLineByLine) {
  struct {
    std::string text;
    uint64_t records;
    Texts findings;
  } cases[] = {
      // a line that does not read leaves its record out
      {"1\n0x\n",
       2,
       {"o:2: \"0x\" holds \"x\", which is no digit",
        "o: record 0 is named on no line"}},
      {"1\n0\r",
       2,
       {"o:2: \"0\\x0d\" holds \"\\x0d\", which is no digit",
        "o: record 0 is named on no line"}},
      {"1\r0\n",
       2,
       {"o:1: \"1\\x0d0\" holds \"\\x0d\", which is no digit",
        "o:2: the list ends after 1 line; the file has 2 records"}},
      {"1\n\n0\n",
       3,
       {"o:2: empty line: a line names one record",
        "o: record 2 is named on no line"}},
      {"1\r\n\r\n0\r\n",
       3,
       {"o:2: empty line: a line names one record",
        "o: record 2 is named on no line"}},
      {"1\n \t\n",
       2,
       {"o:2: no record number: a line names one record",
        "o: record 0 is named on no line"}},
      {"1\n0 1\n",
       2,
       {"o:2: more than one record number: a line names one record",
        "o: record 0 is named on no line"}},
      // the numbers against the file
      {"1\n3\n",
       2,
       {"o:2: record 3 is out of range: the last record is 1",
        "o: record 0 is named on no line"}},
      // counted from 1, not from 0
      {"1\n2\n3\n",
       3,
       {"o:3: record 3 is out of range: the last record is 2, as records "
        "count from 0",
        "o: record 0 is named on no line"}},
      {"18446744073709551615\n0\n",
       2,
       {"o:1: record 18446744073709551615 is out of range: the last record "
        "is 1",
        "o: record 1 is named on no line"}},
      {"1\n1\n2\n",
       3,
       {"o:2: record 1 is named again: first on line 1",
        "o: record 0 is named on no line"}},
      {"0\n2\n1\n2\n",
       4,
       {"o:4: record 2 is named again: first on line 2",
        "o: record 3 is named on no line"}},
      // a record that moves, named again by the line of its own place
      {"2\n1\n2\n",
       3,
       {"o:3: record 2 is named again: first on line 1",
        "o: record 0 is named on no line"}},
      {"0\n0\n0\n",
       3,
       {"o:2: record 0 is named again: first on line 1",
        "o:3: record 0 is named again: first on line 1",
        "o: record 1 is named on no line", "o: record 2 is named on no line"}},
      {"1\n1\n",
       3,
       {"o:2: record 1 is named again: first on line 1",
        "o:3: the list ends after 2 lines; the file has 3 records"}},
      // findings judged at the end stand in line order all the same
      {"0\n0\nx\n3\n4\n5\n",
       6,
       {"o:2: record 0 is named again: first on line 1",
        "o:3: \"x\" holds \"x\", which is no digit",
        "o: record 1 is named on no line", "o: record 2 is named on no line"}},
      // the number of lines
      {"", 2, {"o:1: the list is empty; the file has 2 records"}},
      {"1\n\n", 2, {"o:2: the list ends after 1 line; the file has 2 records"}},
      {"\n\n",
       0,
       {"o:1: empty line: a line names one record",
        "o:1: the list has 1 line for the file's 0 records: one line "
        "a record"}},
      {"0",
       0,
       {"o:1: the list has 1 line for the file's 0 records: one line "
        "a record"}},
      {"1\n0\n",
       3,
       {"o:3: the list ends after 2 lines; the file has 3 records"}},
      {"1\n0\n2\nx\n5\n",
       3,
       {"o:4: the list has 5 lines for the file's 3 records: one line a "
        "record"}},
      {"1\n0\n \n",
       2,
       {"o:3: the list has 3 lines for the file's 2 records: one line a "
        "record"}},
      {"1\n0\n\n\n",
       2,
       {"o:3: empty line: a line names one record",
        "o:3: the list has 3 lines for the file's 2 records: one line a "
        "record"}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 65536}) {
      SCOPED_TRACE(c.text + " in pieces of " + std::to_string(piece));
      InputVerdict v =
          ReadOrderInput(FromText(c.text, piece), "o", c.records, Marks(piece));
      EXPECT_FALSE(v.accepted);
      EXPECT_EQ(v.findings, c.findings);
      EXPECT_EQ(v.failure, 0);
    }
  }
}

TEST(ReorderInputs, RefusesASwapFileLineByLine) {
  struct {
    std::string text;
    uint64_t records;
    Texts findings;
  } cases[] = {
      {"0 1\n0\n", 2, {"s:2: one record number: a swap names two records"}},
      {"0 1\n\n0 1\n", 2, {"s:2: empty line: a swap names two records"}},
      {"0 1\n\n\n", 2, {"s:2: empty line: a swap names two records"}},
      {"0 1\n \n0 1\n", 2, {"s:2: no record number: a swap names two records"}},
      {"0 1 1\n",
       2,
       {"s:1: more than two record numbers: a swap names two records"}},
      {"0 2\n",
       2,
       {"s:1: record 2 is out of range: the last record is 1, as records "
        "count from 0"}},
      {"3 0\n", 2, {"s:1: record 3 is out of range: the last record is 1"}},
      {"0 0\n", 0, {"s:1: record 0 is out of range: the file has no records"}},
      {"0 1\n1 +0\n00 1\n",
       2,
       {"s:2: \"+0\" has a sign: a number is digits alone",
        "s:3: \"00\" has a leading zero"}},
      {"0 1\r\r\n", 2, {"s:1: \"1\\x0d\" holds \"\\x0d\", which is no digit"}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 65536}) {
      SCOPED_TRACE(c.text + " in pieces of " + std::to_string(piece));
      InputVerdict v = ReadSwapInput(FromText(c.text, piece), "s", c.records);
      EXPECT_FALSE(v.accepted);
      EXPECT_EQ(v.findings, c.findings);
    }
  }
}

TEST(ReorderInputs, ShowsTwentyFindingsThenCountsTheRest) {
  std::string text;
  for (int n = 0; n < 25; ++n) text += "x\n";
  InputVerdict v = ReadSwapInput(FromText(text), "s", 2);
  ASSERT_EQ(v.findings.size(), MaxShownFindings + 1);
  EXPECT_EQ(v.findings[0], "s:1: \"x\" holds \"x\", which is no digit");
  EXPECT_EQ(v.findings[19], "s:20: \"x\" holds \"x\", which is no digit");
  EXPECT_EQ(v.findings[20], "s: 5 more findings");
  // One past the cap, said in the singular; duplicates past the cap are
  // counted too.
  text = "0\n";
  for (int n = 0; n < 21; ++n) text += "0\n";
  for (NameMarks marks : {NameMarks::Cheapest, NameMarks::BySearch}) {
    v = ReadOrderInput(FromText(text), "o", 22, marks);
    ASSERT_EQ(v.findings.size(), MaxShownFindings + 1);
    EXPECT_EQ(v.findings[19], "o:21: record 0 is named again: first on line 1");
    EXPECT_EQ(v.findings[20], "o: 22 more findings");  // 1 twice, 21 left out
  }
  // A finding judged at the end takes its place in line order among the
  // shown ones.
  text = "0\n0\n";
  for (int n = 0; n < 21; ++n) text += "x\n";
  for (int n = 23; n < 30; ++n) text += std::to_string(n) + "\n";
  for (NameMarks marks : {NameMarks::Cheapest, NameMarks::BySearch}) {
    v = ReadOrderInput(FromText(text), "o", 30, marks);
    ASSERT_EQ(v.findings.size(), MaxShownFindings + 1);
    EXPECT_EQ(v.findings[0], "o:2: record 0 is named again: first on line 1");
    EXPECT_EQ(v.findings[19], "o:21: \"x\" holds \"x\", which is no digit");
    EXPECT_EQ(v.findings[20], "o: 24 more findings");
  }
  text = "";
  for (int n = 0; n < 21; ++n) text += "x\n";
  v = ReadSwapInput(FromText(text), "s", 2);
  EXPECT_EQ(v.findings.back(), "s: 1 more finding");
}

TEST(ReorderInputs, CountsEveryFindingPastAMillionLinesThatDoNotRead) {
  // 1048577 lines that do not read, each leaving its record out, then the
  // rest of the records in place: every one is counted.
  std::string text;
  for (int n = 0; n < 1048577; ++n) text += "x\n";
  for (int n = 1048577; n < 1100000; ++n) text += std::to_string(n) + "\n";
  InputVerdict v = ReadOrderInput(FromText(text), "o", 1100000);
  ASSERT_EQ(v.findings.size(), MaxShownFindings + 1);
  EXPECT_EQ(v.findings[20], "o: 2097134 more findings");
}

TEST(ReorderInputs, EscapesTheNameInEachFinding) {
  InputVerdict v = ReadSwapInput(FromText("0\n"), "a\nb\x1b", 2);
  EXPECT_EQ(
      v.findings,
      Texts{"a\\x0ab\\x1b:1: one record number: a swap names two records"});
}

TEST(ReorderInputs, HandsBackAFailedRead) {
  int calls = 0;
  ReadSome failing = [&](char* buf, size_t n) -> long {
    if (++calls == 1) {
      std::string first = "1\n0\n";
      std::copy_n(first.data(), std::min(n, first.size()), buf);
      return static_cast<long>(first.size());
    }
    return -GeneralFailure;
  };
  InputVerdict v = ReadOrderInput(failing, "o", 2);
  EXPECT_FALSE(v.accepted);
  EXPECT_EQ(v.failure, GeneralFailure);
  calls = 0;
  v = ReadSwapInput(failing, "s", 2);
  EXPECT_FALSE(v.accepted);
  EXPECT_EQ(v.failure, GeneralFailure);
}

TEST(ReorderInputs, ReadsADescriptorThroughTheHost) {
  ScratchDir dir;
  std::string text;
  // Longer than one read, so that the reader comes back for more.
  for (int n = 99999; n >= 0; --n) text += std::to_string(n) + "\n";
  WriteFile(dir / "order", text);
  int fd = HostOpen((dir / "order").c_str(), false);
  ASSERT_GE(fd, 0);
  InputVerdict v = ReadOrderInput(DescriptorReader(fd), "order", 100000);
  HostClose(fd);
  ASSERT_TRUE(v.accepted) << (v.findings.empty() ? "" : v.findings[0]);
  EXPECT_EQ(v.order.At(0), 99999u);
  EXPECT_EQ(v.order.At(99999), 0u);
  EXPECT_EQ(v.order.moves.size(), 100000u);
}

}  // namespace
