// SPDX-License-Identifier: MIT
// The moves a permutation asks for, its inverse and the order file that
// writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reorder/inputs.h"
#include "reorder/moves.h"

namespace {

Permutation From(const std::vector<uint64_t>& places, bool wide = false) {
  Permutation perm(places.size(), wide);
  for (uint64_t i = 0; i < places.size(); ++i) perm.Set(i, places[i]);
  return perm;
}

std::vector<uint64_t> Places(const Permutation& perm) {
  std::vector<uint64_t> places;
  for (uint64_t i = 0; i < perm.Count(); ++i) places.push_back(perm.At(i));
  return places;
}

TEST(Moves, ListsTheChangedSlotsInFileOrder) {
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  struct {
    std::vector<uint64_t> perm;
    Pairs moves;  // slot, the record that moves in
  } cases[] = {
      {{}, {}},
      {{0, 1, 2}, {}},
      {{1, 0, 2}, {{0, 1}, {1, 0}}},
      {{0, 2, 3, 1}, {{1, 2}, {2, 3}, {3, 1}}},
      {{4, 1, 2, 3, 0}, {{0, 4}, {4, 0}}},
      {{3, 2, 1, 0}, {{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
  };
  for (const auto& c : cases) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.perm) + (wide ? " wide" : ""));
      Pairs got;
      for (const Move& m : ChangedSlots(From(c.perm, wide))) {
        got.push_back({m.slot, m.from});
      }
      EXPECT_EQ(got, c.moves);
    }
  }
  EXPECT_EQ(sizeof(Move), 16u);
}

TEST(Moves, TheInversePutsEveryRecordBack) {
  struct {
    std::vector<uint64_t> perm, inverse;
  } cases[] = {
      {{}, {}},
      {{0}, {0}},
      {{2, 0, 1}, {1, 2, 0}},
      {{1, 2, 0}, {2, 0, 1}},
      {{3, 0, 4, 1, 2}, {1, 3, 4, 0, 2}},
  };
  for (const auto& c : cases) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(c.perm) + (wide ? " wide" : ""));
      Permutation perm = From(c.perm, wide);
      Permutation inverse = InversePermutation(perm);
      EXPECT_EQ(Places(inverse), c.inverse);
      EXPECT_EQ(inverse.Wide(), wide);
      // Applied after perm, the inverse leaves every record where it began.
      for (uint64_t i = 0; i < perm.Count(); ++i) {
        EXPECT_EQ(perm.At(inverse.At(i)), i);
      }
    }
  }
}

TEST(Moves, TheUndoOrderReadsBackAsTheInverse) {
  Permutation perm = From({3, 0, 4, 1, 2, 5, 10, 9, 8, 7, 6});
  Permutation inverse = InversePermutation(perm);
  std::string text;
  AppendOrderLines(inverse, 0, 4, text);
  EXPECT_EQ(text, "1\n3\n4\n0\n");
  AppendOrderLines(inverse, 4, inverse.Count(), text);
  auto at = std::make_shared<size_t>(0);
  ReadSome read = [&text, at](char* buf, size_t n) -> long {
    size_t take = std::min(n, text.size() - *at);
    text.copy(buf, take, *at);
    *at += take;
    return static_cast<long>(take);
  };
  InputVerdict v = ReadOrderInput(read, "undo", perm.Count());
  ASSERT_TRUE(v.accepted);
  EXPECT_EQ(v.order, inverse);
  std::string big;
  AppendOrderLines(From({UINT32_MAX - 1, UINT64_MAX - 1}, true), 0, 2, big);
  EXPECT_EQ(big, "4294967294\n18446744073709551614\n");
}

}  // namespace
