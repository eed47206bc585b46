// SPDX-License-Identifier: MIT
// Version 3 of the journal: each part read back as written, and any part
// torn, flipped or taken from another journal refused.
#include "journal/format3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

Header3 MovesHeader(const std::vector<Move>& moves, uint64_t records) {
  Header3 h;
  h.device = 0x0102030405060708;
  h.inode = 77;
  h.area_offset = 44;
  h.record_size = 64;
  h.area_length = records * h.record_size;
  h.size = h.area_offset + h.area_length + 3;
  h.room = 64 << 10;
  h.kind = PlanKind::Moves;
  h.runs = PlanRuns3(moves);
  h.moved = moves.size();
  h.steps = std::max<uint64_t>(1, moves.size() / 2);
  h.unchanged = 0xfeedface;
  return h;
}

std::vector<uint8_t> PlanBytes(uint64_t seed, const std::vector<Move>& moves) {
  std::vector<uint8_t> bytes;
  EncodePlan3(seed, moves, [&](const uint8_t* p, size_t n) {
    bytes.insert(bytes.end(), p, p + n);
  });
  return bytes;
}

// A shuffled order of n records with every fifth record kept in place, so
// that the plan has runs of several lengths.
std::vector<Move> SomeMoves(uint64_t n, uint64_t seed) {
  std::vector<uint64_t> moving;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 5 != 0) moving.push_back(i);
  }
  std::vector<uint64_t> to = moving;
  std::mt19937_64 rng(seed);
  // A rotation of a shuffle: no slot keeps its record.
  std::shuffle(to.begin(), to.end(), rng);
  std::vector<uint64_t> from(n);
  std::iota(from.begin(), from.end(), uint64_t{0});
  for (size_t k = 0; k < to.size(); ++k) from[to[k]] = to[(k + 1) % to.size()];
  std::vector<Move> moves;
  for (uint64_t i = 0; i < n; ++i) {
    if (from[i] != i) moves.push_back({i, from[i]});
  }
  return moves;
}

TEST(Format3, ReadsBackEachPartAsWritten) {
  std::vector<Move> moves = SomeMoves(40, 1);
  Header3 list = MovesHeader(moves, 40);
  Header3 edges = list;
  edges.edges_only = true;
  Header3 reverse = MovesHeader({}, 41);
  reverse.kind = PlanKind::Reverse;
  reverse.moved = 40;
  reverse.steps = 40;
  reverse.room = 1;  // below a record: not trusted
  Header3 reverse_room = reverse;
  reverse_room.room = 64 * 3 + 5;
  // Taken a window at a time, grouped first: a journal may count up to
  // twice the records moved as steps.
  Header3 windows = list;
  windows.windows = true;
  windows.steps = 2 * list.moved;
  struct {
    const char* what;
    Header3 h;
    bool trusted;
  } cases[] = {{"list", list, true},
               {"edges only", edges, true},
               {"reverse below a record", reverse, false},
               {"reverse", reverse_room, true},
               {"in windows", windows, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t bytes[Header3Size];
    ASSERT_TRUE(EncodeHeader3(c.h, bytes));
    Layout3 l;
    ASSERT_TRUE(LayoutOf3(c.h, l));
    Header3 back;
    EXPECT_EQ(DecodeHeader3(bytes, l.length, back), c.trusted);
    if (!c.trusted) continue;
    EXPECT_EQ(back, c.h);
    EXPECT_FALSE(DecodeHeader3(bytes, l.length + 1, back));
    // The parts that change lie in sectors of their own, the room after.
    EXPECT_EQ(l.done % 4096, 0u);
    EXPECT_GE(l.done, l.plan + l.plan_length);
    EXPECT_EQ(l.step_head, l.done + 512);
    EXPECT_EQ(l.carry_head, l.done + 1024);
    EXPECT_EQ(l.room, l.done + 4096);
    EXPECT_EQ(l.room_records, c.h.room / c.h.record_size);
    EXPECT_EQ(l.length, l.room + l.room_records * c.h.record_size);
  }
  // A reversal's plan is its sum alone; a list's, 16 bytes a run and 8 a
  // moved record.
  Layout3 l;
  ASSERT_TRUE(LayoutOf3(reverse_room, l));
  EXPECT_EQ(l.plan_length, 8u);
  ASSERT_TRUE(LayoutOf3(list, l));
  EXPECT_EQ(l.plan_length, 16 * list.runs + 8 * moves.size() + 8);

  uint8_t header[Header3Size];
  ASSERT_TRUE(EncodeHeader3(list, header));
  uint64_t seed = HeaderSum3(header);
  std::vector<uint8_t> plan = PlanBytes(seed, moves);
  ASSERT_EQ(plan.size(), l.plan_length);
  std::vector<Move> back;
  ASSERT_TRUE(DecodePlan3(seed, list, plan, back));
  EXPECT_EQ(back, moves);

  uint8_t done[DoneMarkSize];
  uint64_t step = 0;
  EncodeDone3(seed, 12345, done);
  ASSERT_TRUE(DecodeDone3(seed, done, step));
  EXPECT_EQ(step, 12345u);

  std::vector<uint8_t> records(3 * 64);
  std::iota(records.begin(), records.end(), uint8_t{9});
  uint8_t head[StepHeadSize];
  StepHead3 written{7, 3, 1}, read;
  EncodeStepHead3(seed, written, records, head);
  ASSERT_TRUE(ReadStepHead3(head, 4, read));
  EXPECT_EQ(read, written);
  EXPECT_FALSE(ReadStepHead3(head, 3, read));  // past the room
  EXPECT_TRUE(StepHolds3(seed, head, records));

  uint8_t carry_head[CarryHeadSize];
  std::vector<uint8_t> record(records.begin(), records.begin() + 64);
  CarryHead3 carry{5, 1000}, carry_back;
  EncodeCarryHead3(seed, carry, record, carry_head);
  ASSERT_TRUE(DecodeCarry3(seed, carry_head, record, carry_back));
  EXPECT_EQ(carry_back, carry);
}

// Calls judge on bytes with each byte in turn flipped: each must fail.
template <class Judge>
void EachFlipFails(std::vector<uint8_t> bytes, Judge judge, const char* what) {
  ASSERT_TRUE(judge(bytes)) << what << " unflipped";
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      bytes[i] ^= bit;
      EXPECT_FALSE(judge(bytes)) << what << ": byte " << i << " flipped";
      bytes[i] ^= bit;
    }
  }
}

TEST(Format3, AnyFlippedByteOfAnyPartIsRefused) {
  std::vector<Move> moves = SomeMoves(30, 2);
  Header3 h = MovesHeader(moves, 30);
  Layout3 l;
  ASSERT_TRUE(LayoutOf3(h, l));
  std::vector<uint8_t> header(Header3Size);
  ASSERT_TRUE(EncodeHeader3(h, header.data()));
  const uint64_t seed = HeaderSum3(header.data());
  Header3 scratch;
  EachFlipFails(
      header,
      [&](const std::vector<uint8_t>& b) {
        return DecodeHeader3(b.data(), l.length, scratch);
      },
      "header");
  std::vector<Move> back;
  EachFlipFails(
      PlanBytes(seed, moves),
      [&](const std::vector<uint8_t>& b) {
        return DecodePlan3(seed, h, b, back);
      },
      "plan");
  std::vector<uint8_t> done(DoneMarkSize);
  EncodeDone3(seed, 4, done.data());
  uint64_t step = 0;
  EachFlipFails(
      done,
      [&](const std::vector<uint8_t>& b) {
        return DecodeDone3(seed, b.data(), step);
      },
      "done mark");
  // A step's head and its records, as one run of bytes.
  std::vector<uint8_t> records(2 * 64, 0x5a);
  std::vector<uint8_t> step_part(StepHeadSize);
  EncodeStepHead3(seed, {4, 2, 0}, records, step_part.data());
  step_part.insert(step_part.end(), records.begin(), records.end());
  EachFlipFails(
      step_part,
      [&](const std::vector<uint8_t>& b) {
        return StepHolds3(seed, b.data(), std::span(b).subspan(StepHeadSize));
      },
      "step");
  std::vector<uint8_t> carry_part(CarryHeadSize);
  std::vector<uint8_t> record(64, 0xa5);
  EncodeCarryHead3(seed, {3, 17}, record, carry_part.data());
  carry_part.insert(carry_part.end(), record.begin(), record.end());
  CarryHead3 carry;
  EachFlipFails(
      carry_part,
      [&](const std::vector<uint8_t>& b) {
        return DecodeCarry3(seed, b.data(), std::span(b).subspan(CarryHeadSize),
                            carry);
      },
      "carry");
}

TEST(Format3, ATornOrStalePartIsRefused) {
  Header3 h = MovesHeader(SomeMoves(30, 3), 30);
  uint8_t header[Header3Size];
  ASSERT_TRUE(EncodeHeader3(h, header));
  const uint64_t seed = HeaderSum3(header);
  // Step 2's part written over step 1's, torn after each byte: the head
  // and records of either, or a mix, never pass as a whole step.
  std::vector<uint8_t> one(2 * 64, 0x11), two(2 * 64, 0x22);
  auto part = [&](uint64_t number, const std::vector<uint8_t>& records) {
    std::vector<uint8_t> bytes(StepHeadSize);
    EncodeStepHead3(seed, {number, 2, 0}, records, bytes.data());
    bytes.insert(bytes.end(), records.begin(), records.end());
    return bytes;
  };
  std::vector<uint8_t> before = part(1, one), after = part(2, two);
  // Tears within the tag they share leave step 1 whole, as it was.
  for (size_t cut = sizeof "KLDRSTEP"; cut < after.size(); ++cut) {
    std::vector<uint8_t> torn = before;
    std::copy(after.begin(), after.begin() + static_cast<ptrdiff_t>(cut),
              torn.begin());
    EXPECT_FALSE(
        StepHolds3(seed, torn.data(), std::span(torn).subspan(StepHeadSize)))
        << "torn after " << cut;
  }
  // Head and records written apart, one of them lost.
  EXPECT_FALSE(
      StepHolds3(seed, after.data(), std::span(before).subspan(StepHeadSize)));
  EXPECT_FALSE(
      StepHolds3(seed, before.data(), std::span(after).subspan(StepHeadSize)));
  // A part of another journal, whose header's sum differs.
  Header3 other = h;
  other.inode += 1;
  uint8_t other_header[Header3Size];
  ASSERT_TRUE(EncodeHeader3(other, other_header));
  const uint64_t other_seed = HeaderSum3(other_header);
  EXPECT_FALSE(StepHolds3(other_seed, after.data(),
                          std::span(after).subspan(StepHeadSize)));
  uint8_t done[DoneMarkSize];
  uint64_t step = 0;
  EncodeDone3(seed, 9, done);
  EXPECT_FALSE(DecodeDone3(other_seed, done, step));
  std::vector<uint8_t> record(64, 1);
  uint8_t carry_head[CarryHeadSize];
  CarryHead3 carry;
  EncodeCarryHead3(seed, {1, 2}, record, carry_head);
  EXPECT_FALSE(DecodeCarry3(other_seed, carry_head, record, carry));
  // A done mark torn over an earlier one.
  uint8_t earlier[DoneMarkSize], later[DoneMarkSize];
  EncodeDone3(seed, 8, earlier);
  EncodeDone3(seed, 9, later);
  for (size_t cut = 9; cut < DoneMarkSize; ++cut) {
    uint8_t torn[DoneMarkSize];
    std::copy(later, later + cut, torn);
    std::copy(earlier + cut, earlier + DoneMarkSize, torn + cut);
    EXPECT_FALSE(DecodeDone3(seed, torn, step)) << "torn after " << cut;
  }
}

TEST(Format3, RefusesAHeaderOrPlanNoWriteBackMakes) {
  std::vector<Move> moves = SomeMoves(20, 4);
  const Header3 good = MovesHeader(moves, 20);
  struct {
    const char* what;
    void (*spoil)(Header3&);
  } headers[] = {
      {"room below a record", [](Header3& h) { h.room = h.record_size - 1; }},
      {"area past the file", [](Header3& h) { h.size = h.area_offset; }},
      {"area not whole records", [](Header3& h) { h.area_length -= 1; }},
      {"more moved than records", [](Header3& h) { h.moved = 21; }},
      {"more runs than moved", [](Header3& h) { h.runs = h.moved + 1; }},
      {"more steps than moved", [](Header3& h) { h.steps = h.moved + 1; }},
      {"no steps", [](Header3& h) { h.steps = 0; }},
      {"reversal with runs", [](Header3& h) { h.kind = PlanKind::Reverse; }},
      {"in windows, more steps than twice moved",
       [](Header3& h) {
         h.windows = true;
         h.steps = 2 * h.moved + 1;
       }},
      {"in windows, with a closing record",
       [](Header3& h) {
         h.windows = true;
         h.closing = true;
       }},
  };
  for (const auto& c : headers) {
    SCOPED_TRACE(c.what);
    Header3 h = good;
    c.spoil(h);
    uint8_t bytes[Header3Size];
    ASSERT_TRUE(EncodeHeader3(h, bytes));
    Layout3 l;
    ASSERT_TRUE(LayoutOf3(h, l));
    Header3 back;
    EXPECT_FALSE(DecodeHeader3(bytes, l.length, back));
  }
  // Plans whose sum holds but whose moves no order has.
  struct {
    const char* what;
    std::vector<Move> moves;
  } plans[] = {
      {"a slot its own source", {{1, 1}, {2, 3}, {3, 2}}},
      {"a source twice", {{1, 2}, {2, 3}, {3, 2}}},
      {"a source that does not move", {{1, 2}, {2, 5}, {3, 1}}},
      {"a source past the records", {{1, 2}, {2, 99}, {3, 1}}},
  };
  for (const auto& c : plans) {
    SCOPED_TRACE(c.what);
    Header3 h = MovesHeader(c.moves, 20);
    uint8_t bytes[Header3Size];
    ASSERT_TRUE(EncodeHeader3(h, bytes));
    uint64_t seed = HeaderSum3(bytes);
    std::vector<Move> back;
    EXPECT_FALSE(DecodePlan3(seed, h, PlanBytes(seed, c.moves), back));
  }
  // A plan of fewer moved slots than its header says.
  uint8_t bytes[Header3Size];
  Header3 h = good;
  ASSERT_TRUE(EncodeHeader3(h, bytes));
  uint64_t seed = HeaderSum3(bytes);
  std::vector<Move> fewer(moves.begin(), moves.end() - 1);
  std::vector<Move> back;
  EXPECT_FALSE(DecodePlan3(seed, h, PlanBytes(seed, fewer), back));
}

TEST(Format3, APutBacksFlagsAndClosingRecordAreReadBackAndLaidOut) {
  const std::vector<Move> moves = SomeMoves(30, 5);
  for (bool undoes : {false, true}) {
    for (bool closing : {false, true}) {
      SCOPED_TRACE(std::string(undoes ? "undoes" : "forward") +
                   (closing ? ", closing" : ""));
      Header3 h = MovesHeader(moves, 30);
      h.edges_only = true;
      h.undoes = undoes;
      h.closing = closing;
      Header3 open = h;
      open.undoes = open.closing = false;
      Layout3 l, without;
      ASSERT_TRUE(LayoutOf3(h, l));
      ASSERT_TRUE(LayoutOf3(open, without));
      // The closing record follows the room: its head, then its bytes.
      EXPECT_EQ(l.closing, l.room + l.room_records * h.record_size);
      EXPECT_EQ(l.length, without.length +
                              (closing ? ClosingHeadSize + h.record_size : 0));
      uint8_t bytes[Header3Size];
      ASSERT_TRUE(EncodeHeader3(h, bytes));
      Header3 back;
      ASSERT_TRUE(DecodeHeader3(bytes, l.length, back));
      EXPECT_EQ(back, h);
      // Its length must be the one the flags lay out.
      if (closing) {
        EXPECT_FALSE(DecodeHeader3(bytes, without.length, back));
      }
    }
  }
  // A put-back whose plan moves nothing is its closing record alone: a
  // header of no moves and no steps is trusted only with one.
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closing" : "no closing");
    Header3 h = MovesHeader({}, 30);
    h.steps = 0;
    h.undoes = true;
    h.closing = closing;
    Layout3 l;
    ASSERT_TRUE(LayoutOf3(h, l));
    uint8_t bytes[Header3Size];
    ASSERT_TRUE(EncodeHeader3(h, bytes));
    Header3 back;
    EXPECT_EQ(DecodeHeader3(bytes, l.length, back), closing);
    // Moves with no steps, or steps with no moves, stay refused.
    for (auto [moved, steps] : {std::pair{0, 1}, std::pair{1, 0}}) {
      Header3 odd = h;
      odd.moved = moved;
      odd.runs = moved;
      odd.steps = steps;
      ASSERT_TRUE(LayoutOf3(odd, l));
      ASSERT_TRUE(EncodeHeader3(odd, bytes));
      EXPECT_FALSE(DecodeHeader3(bytes, l.length, back))
          << "moved " << moved << " steps " << steps;
    }
  }
}

TEST(Format3, TheClosingRecordIsReadBackAndAnyFlipRefused) {
  Header3 h = MovesHeader(SomeMoves(30, 6), 30);
  h.closing = true;
  uint8_t header[Header3Size];
  ASSERT_TRUE(EncodeHeader3(h, header));
  const uint64_t seed = HeaderSum3(header);
  std::vector<uint8_t> record(64);
  std::iota(record.begin(), record.end(), uint8_t{200});
  std::vector<uint8_t> part(ClosingHeadSize);
  EncodeClosing3(seed, 29, record, part.data());
  uint64_t slot = 0;
  ASSERT_TRUE(DecodeClosing3(seed, part.data(), record, slot));
  EXPECT_EQ(slot, 29u);
  part.insert(part.end(), record.begin(), record.end());
  EachFlipFails(
      part,
      [&](const std::vector<uint8_t>& b) {
        return DecodeClosing3(seed, b.data(),
                              std::span(b).subspan(ClosingHeadSize), slot);
      },
      "closing");
  // Nor does another journal's pass, nor a carry's head for it.
  EXPECT_FALSE(DecodeClosing3(seed + 1, part.data(), record, slot));
  uint8_t carry[CarryHeadSize];
  EncodeCarryHead3(seed, {1, 29}, record, carry);
  EXPECT_FALSE(DecodeClosing3(seed, carry, record, slot));
}

}  // namespace
