// SPDX-License-Identifier: MIT
// Orders held as their moves.
#include "reorder/moves.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "host/host.h"

namespace {

// The grain of a move array's mappings: whole pages on every system, and
// small next to the arrays that matter.
constexpr size_t Grain = size_t{64} << 10;

size_t MappedBytes(size_t moves) {
  return (moves * sizeof(Move) + Grain - 1) / Grain * Grain;
}

// Retries what the system refused after each call of the new handler, as
// operator new does.
template <class Try>
void* Obtain(Try&& attempt) {
  for (;;) {
    if (void* got = attempt()) return got;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) std::abort();
    handler();
  }
}

}  // namespace

MoveArray::MoveArray(std::initializer_list<Move> moves) {
  reserve(moves.size());
  for (const Move& m : moves) push_back(m);
}

MoveArray::MoveArray(const MoveArray& other) {
  reserve(other.size_);
  if (other.size_ != 0) {
    std::memcpy(data_, other.data_, other.size_ * sizeof(Move));
  }
  size_ = other.size_;
}

MoveArray& MoveArray::operator=(const MoveArray& other) {
  if (this != &other) MoveArray(other).swap(*this);
  return *this;
}

MoveArray::~MoveArray() {
  if (data_ != nullptr) HostUnmapPages(data_, MappedBytes(capacity_));
}

void MoveArray::resize(size_t n) {
  reserve(n);
  for (size_t i = size_; i < n; ++i) data_[i] = {0, 0};
  size_ = n;
}

Move* MoveArray::erase(Move* first, Move* last) {
  Move* stop = std::copy(last, end(), first);
  size_ = static_cast<size_t>(stop - data_);
  return first;
}

void MoveArray::shrink_to_fit() {
  if (MappedBytes(size_) < MappedBytes(capacity_)) Remap(size_);
}

void MoveArray::swap(MoveArray& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

bool MoveArray::operator==(const MoveArray& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

void MoveArray::Grow(size_t n) {
  Remap(std::max(n, capacity_ + capacity_ / 8));
}

void MoveArray::Remap(size_t n) {
  size_t bytes = MappedBytes(n);
  if (bytes == 0) {
    if (data_ != nullptr) HostUnmapPages(data_, MappedBytes(capacity_));
    data_ = nullptr;
  } else if (data_ == nullptr) {
    data_ = static_cast<Move*>(Obtain([&] { return HostMapPages(bytes); }));
  } else {
    size_t had = MappedBytes(capacity_);
    data_ = static_cast<Move*>(
        Obtain([&] { return HostRemapPages(data_, had, bytes); }));
  }
  capacity_ = bytes / sizeof(Move);
}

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
  MoveArray& old = order.moves;
  Order reversed{n, {}};
  // Place i takes what order put at n - 1 - i: the moves walked from the
  // last slot down. The new array grows as its moves come, never reserved
  // for every place, and the old one is cut back a piece at a time once
  // walked past, so that the two together hold at most about a move a
  // place, never both orders whole.
  constexpr size_t Piece = (size_t{1} << 20) / sizeof(Move);
  size_t left = old.size();  // the moves not yet walked past
  for (uint64_t slot = 0; slot < n; ++slot) {
    uint64_t mirror = n - 1 - slot;
    while (left > 0 && old[left - 1].slot > mirror) --left;
    uint64_t from =
        left > 0 && old[left - 1].slot == mirror ? old[left - 1].from : mirror;
    if (from != slot) reversed.moves.push_back({slot, from});
    if (old.size() - left >= Piece) {
      old.resize(left);
      old.shrink_to_fit();
    }
  }
  MoveArray().swap(old);
  reversed.moves.shrink_to_fit();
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
