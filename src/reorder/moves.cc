// SPDX-License-Identifier: MIT
// Orders held as their moves.
#include "reorder/moves.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

#include "host/host.h"

uint64_t Order::At(uint64_t place) const {
  auto it =
      std::lower_bound(moves.begin(), moves.end(), place,
                       [](const Move& m, uint64_t p) { return m.slot < p; });
  return it != moves.end() && it->slot == place ? it->from : place;
}

Order ChangesOf(const Permutation& perm) {
  Order order{perm.Count(), {}};
  perm.Visit([&](const auto& places) {
    // Counted first, so that the list takes 16 bytes a move and no more.
    uint64_t n = 0;
    for (uint64_t slot = 0; slot < places.size(); ++slot) {
      n += places[slot] != slot;
    }
    order.moves.reserve(n);
    for (uint64_t slot = 0; slot < places.size(); ++slot) {
      if (places[slot] != slot) order.moves.push_back({slot, places[slot]});
    }
  });
  return order;
}

Order ReversedOrder(uint64_t records) {
  Order order{records, {}};
  order.moves.reserve(records - records % 2);
  for (uint64_t slot = 0; slot < records; ++slot) {
    uint64_t from = records - 1 - slot;
    if (from != slot) order.moves.push_back({slot, from});
  }
  return order;
}

Order ThenReversed(Order&& order) {
  const uint64_t n = order.records;
  std::vector<Move>& old = order.moves;
  Order reversed{n, {}};
  reversed.moves.reserve(n);
  // Place i takes what order put at n - 1 - i: the moves walked from the
  // last slot down, each piece of them let go once walked past.
  constexpr size_t Piece = size_t{1} << 20;
  size_t left = old.size();  // the moves not yet walked past
  size_t held = old.size() * sizeof(Move);
  for (uint64_t slot = 0; slot < n; ++slot) {
    uint64_t mirror = n - 1 - slot;
    while (left > 0 && old[left - 1].slot > mirror) --left;
    uint64_t from =
        left > 0 && old[left - 1].slot == mirror ? old[left - 1].from : mirror;
    if (from != slot) reversed.moves.push_back({slot, from});
    if (held - left * sizeof(Move) >= Piece) {
      size_t keep = left * sizeof(Move);
      HostLetGo(reinterpret_cast<uint8_t*>(old.data()) + keep, held - keep);
      held = keep;
    }
  }
  std::vector<Move>().swap(old);
  return reversed;
}

int UndoLines(Order& order, const std::function<int(const std::string&)>& put) {
  std::sort(order.moves.begin(), order.moves.end(),
            [](const Move& a, const Move& b) { return a.from < b.from; });
  std::string text;
  char digits[24];
  auto next = order.moves.begin();
  for (uint64_t place = 0; place < order.records; ++place) {
    // The record at place moves to the slot of the move from there.
    uint64_t back = place;
    if (next != order.moves.end() && next->from == place) back = (next++)->slot;
    auto [stop, error] = std::to_chars(digits, digits + sizeof digits, back);
    (void)error;  // 20 digits always fit
    text.append(digits, stop);
    text += '\n';
    if (text.size() >= (size_t{1} << 20) || place + 1 == order.records) {
      int r = put(text);
      if (r != 0) return r;
      text.clear();
    }
  }
  return 0;
}
