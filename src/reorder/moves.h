// SPDX-License-Identifier: MIT
// What a permutation asks of the data file: the places whose record
// changes, and the order that puts the file back.
#ifndef KELDORAN_REORDER_MOVES_H_
#define KELDORAN_REORDER_MOVES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "reorder/permutation.h"

// Place slot of the file is to hold the record now at place from.
struct Move {
  uint64_t slot;
  uint64_t from;
};

// The places whose record changes (perm.At(slot) != slot), in file order.
std::vector<Move> ChangedSlots(const Permutation& perm);

// The permutation that undoes perm: the record perm put at place i goes
// back to place perm.At(i).
Permutation InversePermutation(const Permutation& perm);

// Appends the lines first to end - 1 of perm as an order file holds them:
// one decimal number and an LF each.
void AppendOrderLines(const Permutation& perm, uint64_t first, uint64_t end,
                      std::string& out);

#endif  // KELDORAN_REORDER_MOVES_H_
