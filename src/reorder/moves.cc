// SPDX-License-Identifier: MIT
// The moves of a permutation and its inverse.
#include "reorder/moves.h"

#include <charconv>

std::vector<Move> ChangedSlots(const Permutation& perm) {
  std::vector<Move> moves;
  perm.Visit([&](const auto& places) {
    // Counted first, so that the list takes 16 bytes a move and no more.
    uint64_t n = 0;
    for (uint64_t slot = 0; slot < places.size(); ++slot) {
      n += places[slot] != slot;
    }
    moves.reserve(n);
    for (uint64_t slot = 0; slot < places.size(); ++slot) {
      if (places[slot] != slot) moves.push_back({slot, places[slot]});
    }
  });
  return moves;
}

Permutation InversePermutation(const Permutation& perm) {
  Permutation inverse(perm.Count(), perm.Wide());
  for (uint64_t place = 0; place < perm.Count(); ++place) {
    inverse.Set(perm.At(place), place);
  }
  return inverse;
}

void AppendOrderLines(const Permutation& perm, uint64_t first, uint64_t end,
                      std::string& out) {
  char digits[24];
  for (uint64_t place = first; place < end; ++place) {
    auto [stop, error] =
        std::to_chars(digits, digits + sizeof digits, perm.At(place));
    (void)error;  // 20 digits always fit
    out.append(digits, stop);
    out += '\n';
  }
}
