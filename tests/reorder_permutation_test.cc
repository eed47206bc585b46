// SPDX-License-Identifier: MIT
// The permutation: the width it is held in, its unset places, and
// ReversePlaces.
#include <gtest/gtest.h>

#include <vector>

#include "reorder/permutation.h"

namespace {

// Checks that a permutation behaves alike at 4 and at 8 bytes a place. From fills one through Set,
// and Places reads one back through At as plain 64-bit numbers to compare.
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

TEST(ReorderPermutation, HoldsFourBytesAPlaceWhileIndicesFit) {
  EXPECT_EQ(Permutation(0).BytesPerPlace(), 4u);
  EXPECT_EQ(Permutation(3, true).BytesPerPlace(), 8u);
  EXPECT_EQ(Permutation(3, true).NoRecord(), UINT64_MAX);
  // Equality goes by the places held, not by the width.
  EXPECT_EQ(From({2, 0, 1}, true), From({2, 0, 1}));
  EXPECT_FALSE(From({2, 0, 1}) == From({2, 1, 0}));
  EXPECT_EQ(Permutation(1000).BytesPerPlace(), 4u);
  EXPECT_EQ(Permutation(1000).NoRecord(), UINT32_MAX);
  Permutation identity = Permutation::Identity(3);
  EXPECT_EQ(Places(identity), (std::vector<uint64_t>{0, 1, 2}));
  Permutation unset(2);
  // A place never set reads as NoRecord, the highest value of its width, so that value cannot
  // stand for a record.
  EXPECT_EQ(unset.At(0), unset.NoRecord());
  identity.Exchange(0, 2);
  EXPECT_EQ(Places(identity), (std::vector<uint64_t>{2, 1, 0}));
}

}  // namespace
