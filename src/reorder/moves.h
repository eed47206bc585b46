// SPDX-License-Identifier: MIT
// The new order of a file's records as the places that change: 16 bytes a
// changed place and nothing for a place that keeps its record, so that a
// few changes in a huge file take little memory.
#ifndef KELDORAN_REORDER_MOVES_H_
#define KELDORAN_REORDER_MOVES_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reorder/permutation.h"

// Place slot of the file is to hold the record now at place from.
struct Move {
  uint64_t slot;
  uint64_t from;
  bool operator==(const Move&) const = default;
};

// The order of records records: moves in slot order, none with slot ==
// from, their froms the same places as their slots; every other place
// keeps its record.
struct Order {
  uint64_t records = 0;
  std::vector<Move> moves;

  // The record that place is to hold.
  uint64_t At(uint64_t place) const;
  bool operator==(const Order&) const = default;
};

// The places whose record changes (perm.At(slot) != slot), in file order.
Order ChangesOf(const Permutation& perm);

// records records in reverse order.
Order ReversedOrder(uint64_t records);

// order, then the records reversed: place i gets what order put at place
// records - 1 - i. order's moves are given back to the system as they are
// used, so that the two orders do not take their memory at once.
Order ThenReversed(Order&& order);

// Hands put, in pieces, the order file that undoes order: line i holds
// the place at which order leaves the record now at place i. The moves are
// sorted by where they come from meanwhile, and left so. Returns what put
// returned when it was not 0, else 0.
int UndoLines(Order& order, const std::function<int(const std::string&)>& put);

#endif  // KELDORAN_REORDER_MOVES_H_
