// SPDX-License-Identifier: MIT
// The order of the records, held in the narrowest index that serves.
#include "reorder/permutation.h"

#include <algorithm>
#include <utility>

// Fills, exchanges and compares the indices; the width chosen at construction decides which of the
// two vectors is in use, and the other stays empty.
Permutation::Permutation(uint64_t count, bool wide)
    : count_(count), wide_form_(wide) {
  if (Wide()) {
    wide_.assign(count, UINT64_MAX);
  } else {
    narrow_.assign(count, UINT32_MAX);
  }
}

Permutation Permutation::Identity(uint64_t count) {
  Permutation perm(count);
  perm.Visit([](auto& places) {
    for (size_t i = 0; i < places.size(); ++i) places[i] = i;
  });
  return perm;
}

void Permutation::Exchange(uint64_t a, uint64_t b) {
  Visit([a, b](auto& places) { std::swap(places[a], places[b]); });
}

bool Permutation::operator==(const Permutation& other) const {
  if (count_ != other.count_) return false;
  // Read through At because the widths may differ: record 7 in 4 bytes equals record 7 in 8.
  for (uint64_t place = 0; place < count_; ++place) {
    if (At(place) != other.At(place)) return false;
  }
  return true;
}
