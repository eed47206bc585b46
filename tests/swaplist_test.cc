// SPDX-License-Identifier: MIT
// The swap-list line reader on byte sequences, the judgement of a line, and
// ApplySwaps on a table.
#include "swaplist/swaplist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "run_state.h"
#include "test_util.h"

namespace {

std::vector<std::string> LinesOf(const std::string& bytes) {
  ScratchDir dir;
  WriteFile(dir / "list", bytes);
  // A failure comes back as the negated error number, hence the -fd in the message.
  int fd = HostOpen((dir / "list").c_str(), false);
  // A read on a bad descriptor would end the test program through FailRun.
  if (fd < 0) {
    ADD_FAILURE() << "cannot open the list: " << -fd;
    return {};
  }
  // The reader carries its buffer inside it, and static keeps that off the stack. StartReading
  // must come first in each call, as the object still holds the state of the previous list.
  static LineReader in;
  StartReading(in, fd);
  std::vector<std::string> lines;
  std::string line;
  // The end is asked for before each line, so an empty list gives no lines at all, not one empty
  // line.
  while (!AtListEnd(in)) {
    ReadLine(in, line);
    lines.push_back(line);
  }
  HostClose(fd);
  return lines;
}

TEST(ReadLine, SplitsAtCarriageReturnsAndStopsAtCtrlZ) {
  using Lines = std::vector<std::string>;
  // Kept as a separate string because a hex escape takes in all hex digits that follow: written in
  // one literal with "cd", the escape would run on into those letters.
  const std::string z = "\x1A";
  struct {
    std::string bytes;
    Lines lines;
  } cases[] = {
      // line ends
      {"1 2\r\n3 4\r\n", {"1 2", "3 4"}},
      {"1 2\r3 4", {"1 2", "3 4"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"x\r\n\r\n", {"x", ""}},
      {"x", {"x"}},
      {"", {}},
      {"\n\r\n", {"\n"}},
      // an LF not right after a CR is part of the line
      {"1 2\n3 4\n", {"1 2\n3 4\n"}},
      // the end of the file
      {"ab" + z + "cd\r\n", {"ab"}},
      {z + "1 2\r\n", {}},
      {"a\r" + z + "\n", {"a"}},
      {"a\r\n" + z, {"a"}},
      // long lines keep their first 255 characters
      {std::string(300, 'x') + "\r\nnext", {std::string(255, 'x'), "next"}},
      {std::string(255, 'y') + "\r", {std::string(255, 'y')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 40)));
    EXPECT_EQ(LinesOf(c.bytes), c.lines);
  }
}

TEST(ReadLine, JoinsALineEndSplitAcrossTwoReads) {
  // The reader's buffer ends between the CR and its LF.
  size_t buffer = sizeof(LineReader::buffer);
  // The CR is the last byte of the first full buffer and the LF the first byte of the next. If the
  // reader forgot the CR in between, the second line would come out as an LF and b.
  std::string bytes = std::string(buffer - 1, 'a') + "\r\nb\r\n";
  EXPECT_EQ(LinesOf(bytes),
            (std::vector<std::string>{std::string(255, 'a'), "b"}));
  // Here the line fills the buffer exactly and the Ctrl-Z is the first byte of the next read; it
  // must still end the line and the list.
  bytes = std::string(buffer, 'c') + "\x1A" + "d";
  EXPECT_EQ(LinesOf(bytes), (std::vector<std::string>{std::string(255, 'c')}));
}

// Four distinct buffers in slots 0 to 3, then the given pairs applied.
std::vector<int> Apply(const std::vector<SwapPair>& pairs) {
  // Static, because the global table goes on pointing at these bytes after the function returns.
  static uint8_t records[4];
  for (int n = 0; n < 4; ++n) RecordTable[n] = &records[n];
  // The list is global too, so the pairs of an earlier call are dropped first.
  SwapList.count = 0;
  for (const auto& p : pairs) SwapList.pairs[SwapList.count++] = p;
  ApplySwaps();
  std::vector<int> order;
  // The distance from the first buffer is the original number of the record now in this slot.
  for (int n = 0; n < 4; ++n) order.push_back(RecordTable[n] - records);
  return order;
}

// Pairs name slots, not records. {1, 2} then {2, 3} goes from 0 2 1 3 to 0 2 3 1; the other way
// round it ends as 0 3 1 2. The same pair twice undoes itself.
TEST(ApplySwaps, PairsActOnTheTableAsTheEarlierPairsLeftIt) {
  using Order = std::vector<int>;
  EXPECT_EQ(Apply({}), (Order{0, 1, 2, 3}));
  EXPECT_EQ(Apply({{1, 2}}), (Order{0, 2, 1, 3}));
  EXPECT_EQ(Apply({{3, 0}}), (Order{3, 1, 2, 0}));
  EXPECT_EQ(Apply({{1, 2}, {2, 3}}), (Order{0, 2, 3, 1}));
  EXPECT_EQ(Apply({{2, 3}, {1, 2}}), (Order{0, 3, 1, 2}));
  EXPECT_EQ(Apply({{0, 1}, {1, 2}}), (Order{1, 2, 0, 3}));
  EXPECT_EQ(Apply({{1, 3}, {1, 3}}), (Order{0, 1, 2, 3}));
  EXPECT_EQ(Apply({{1, 3}, {3, 1}}), (Order{0, 1, 2, 3}));
}

}  // namespace

// A full list outranks the other reasons, and a number past the end outranks equality: 10 10 is
// FirstPastEnd, not Same. Numbers are cut to 16 bits before the tests, so 65537 becomes 1 and
// -65534 becomes 2.
TEST(JudgeLine, TakesTwoNumbersAndTestsThemInOrder) {
  // Ten records; accepted is the number of pairs accepted before the line.
  struct {
    const char* line;
    uint16_t accepted;
    SwapPair pair;
    SkipReason why;
    const char* rest;
  } cases[] = {
      {"1 2", 0, {1, 2}, SkipReason::None, ""},
      {"  2   3 chain  ", 0, {2, 3}, SkipReason::None, "chain"},
      {"7", 0, {7, 0}, SkipReason::None, ""},
      {"x 5", 0, {0, 5}, SkipReason::None, ""},
      {"4 4", 0, {4, 4}, SkipReason::Same, ""},
      {"", 0, {0, 0}, SkipReason::Same, ""},
      {"1\t2", 0, {0, 0}, SkipReason::Same, ""},
      {"12 3 too far", 0, {12, 3}, SkipReason::FirstPastEnd, "too far"},
      {"3 10", 0, {3, 10}, SkipReason::SecondPastEnd, ""},
      {"10 10", 999, {10, 10}, SkipReason::FirstPastEnd, ""},
      {"1 2 late", 1000, {1, 2}, SkipReason::ListFull, "late"},
      {"3 3", 1000, {3, 3}, SkipReason::ListFull, ""},
      {"1 2", 999, {1, 2}, SkipReason::None, ""},
      {"65537 -65534", 0, {1, 2}, SkipReason::None, ""},
      {"$9 +0 a  b", 0, {9, 0}, SkipReason::None, "a  b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LineVerdict v = JudgeLine(c.line, 10, c.accepted);
    EXPECT_EQ(v.pair.a, c.pair.a);
    EXPECT_EQ(v.pair.b, c.pair.b);
    EXPECT_EQ(v.why, c.why);
    EXPECT_EQ(v.rest, c.rest);
  }
}

TEST(JudgeLine, TellsHowEachWordReads) {
  LineVerdict v = JudgeLine("70000 3x\n4 5", 10, 0);
  EXPECT_EQ(v.words[0].text, "70000");
  EXPECT_TRUE(v.words[0].number);
  // The word keeps the value as written, before it is cut to the 16 bits of a pair.
  EXPECT_EQ(v.words[0].value, 70000);
  // An LF does not separate words, so it stays inside this one and leaves only the 5 as the rest.
  EXPECT_EQ(v.words[1].text, "3x\n4");
  EXPECT_FALSE(v.words[1].number);
  EXPECT_EQ(v.words[1].value, 0);
  EXPECT_TRUE(v.has_lf);
  EXPECT_EQ(v.rest, "5");
  v = JudgeLine("-1", 10, 0);
  EXPECT_EQ(v.words[0].value, -1);
  // A missing word is an empty text, which tells it apart from a 0 that was written out.
  EXPECT_EQ(v.words[1].text, "");
  EXPECT_FALSE(v.has_lf);
}
