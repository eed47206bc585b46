// SPDX-License-Identifier: MIT
// Orders held as their moves: the moves of a permutation, the reversals,
// and the order file that undoes an order.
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

std::vector<uint64_t> Places(const Order& order) {
  std::vector<uint64_t> places;
  for (uint64_t i = 0; i < order.records; ++i) places.push_back(order.At(i));
  return places;
}

// A reader of text, for the order file read back.
ReadSome FromText(const std::string& text) {
  auto at = std::make_shared<size_t>(0);
  return [text, at](char* buf, size_t n) -> long {
    size_t take = std::min(n, text.size() - *at);
    text.copy(buf, take, *at);
    *at += take;
    return static_cast<long>(take);
  };
}

// The room a move array may hold beside its moves: an eighth more while
// it grows, and the 64 KiB grain of its mappings.
bool AboutItsSize(const MoveArray& a) {
  return a.capacity() <= a.size() + a.size() / 8 + (size_t{64} << 10) / 16;
}

TEST(MoveArray, GrowsWithinAboutItsSizeKeepingEveryMove) {
  MoveArray a;
  constexpr uint64_t kMoves = 1000000;
  for (uint64_t i = 0; i < kMoves; ++i) {
    a.push_back({i, kMoves - i});
    ASSERT_TRUE(AboutItsSize(a))
        << a.size() << " moves, room for " << a.capacity();
  }
  for (uint64_t i = 0; i < kMoves; ++i) {
    ASSERT_EQ(a[i], (Move{i, kMoves - i})) << i;
  }
}

TEST(MoveArray, ShrinksErasesAndCopiesKeepingTheRest) {
  MoveArray a;
  a.reserve(200000);
  EXPECT_GE(a.capacity(), 200000u);
  for (uint64_t i = 0; i < 200000; ++i) a.push_back({i, i + 1});
  a.resize(10);
  a.shrink_to_fit();
  EXPECT_TRUE(AboutItsSize(a)) << a.capacity();
  EXPECT_EQ(a.erase(a.begin() + 2, a.begin() + 8), a.begin() + 2);
  MoveArray want = {{0, 1}, {1, 2}, {8, 9}, {9, 10}};
  EXPECT_EQ(a, want);
  MoveArray copy = a;
  copy[0] = {5, 5};
  EXPECT_EQ(a, want);
  EXPECT_NE(copy, want);
  a.resize(6);
  EXPECT_EQ(a[5], (Move{0, 0}));
  a.clear();
  a.shrink_to_fit();
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(a.data(), nullptr);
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
      Order order = ChangesOf(From(c.perm, wide));
      Pairs got;
      for (const Move& m : order.moves) got.push_back({m.slot, m.from});
      EXPECT_EQ(got, c.moves);
      EXPECT_EQ(Places(order), c.perm);
    }
  }
  EXPECT_EQ(sizeof(Move), 16u);
}

TEST(Moves, ReversalsMatchAReversedArray) {
  for (uint64_t n : {0, 1, 2, 5, 6}) {
    SCOPED_TRACE(n);
    std::vector<uint64_t> plain(n);
    for (uint64_t i = 0; i < n; ++i) plain[i] = i;
    std::vector<uint64_t> reversed(plain.rbegin(), plain.rend());
    EXPECT_EQ(Places(ReversedOrder(n)), reversed);
    // A middle record keeps its place, so it is no move.
    EXPECT_EQ(ReversedOrder(n).moves.size(), n - n % 2);
    EXPECT_EQ(ThenReversed(ChangesOf(From(plain))).moves,
              ReversedOrder(n).moves);
  }
  // An order, then reversed: what it put at the last place comes first.
  std::vector<uint64_t> perm = {3, 0, 4, 1, 2, 5};
  EXPECT_EQ(Places(ThenReversed(ChangesOf(From(perm)))),
            (std::vector<uint64_t>{5, 2, 1, 4, 0, 3}));
  EXPECT_EQ(Places(ThenReversed(ReversedOrder(5))),
            (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(ThenReversed(ReversedOrder(5)).moves.empty());
}

TEST(Moves, TheUndoOrderPutsEveryRecordBack) {
  struct {
    std::vector<uint64_t> perm;
    const char* undo;
  } cases[] = {
      {{}, ""},
      {{0}, "0\n"},
      {{2, 0, 1}, "1\n2\n0\n"},
      {{1, 2, 0}, "2\n0\n1\n"},
      {{3, 0, 4, 1, 2, 5}, "1\n3\n4\n0\n2\n5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.perm));
    Order order = ChangesOf(From(c.perm));
    std::string text;
    int calls = 0;
    EXPECT_EQ(UndoLines(order,
                        [&](const std::string& piece) {
                          text += piece;
                          ++calls;
                          return 0;
                        }),
              0);
    EXPECT_EQ(text, c.undo);
    EXPECT_EQ(calls, c.perm.empty() ? 0 : 1);
    // Read back as an order file, the undo order applied after the order
    // leaves every record where it began.
    InputVerdict v = ReadOrderInput(FromText(text), "undo", c.perm.size());
    ASSERT_TRUE(v.accepted);
    for (uint64_t i = 0; i < c.perm.size(); ++i) {
      EXPECT_EQ(c.perm[v.order.At(i)], i);
    }
  }
  // A failed write ends it with what the writer said.
  Order order = ReversedOrder(3);
  EXPECT_EQ(UndoLines(order, [](const std::string&) { return -5; }), -5);
}

}  // namespace
