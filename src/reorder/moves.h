// SPDX-License-Identifier: MIT
// The new order of a file's records as the places that change: 16 bytes a
// changed place and nothing for a place that keeps its record, so that a
// few changes in a huge file take little memory.
#ifndef KELDORAN_REORDER_MOVES_H_
#define KELDORAN_REORDER_MOVES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "reorder/permutation.h"

// Place slot of the file is to hold the record now at place from.
struct Move {
  uint64_t slot;
  uint64_t from;
  bool operator==(const Move&) const = default;
};

// A growable array of moves, on memory of its own from the host: it grows
// by remapping its pages, never by copying them into a second array beside
// the first, so that the address space it takes stays about its size.
// Its pointers serve as its iterators; growing moves them, as a vector's.
// When the system refuses memory, the new handler is called and the
// request made again, as operator new does; with none set, the process
// aborts.
class MoveArray {
 public:
  using value_type = Move;
  using iterator = Move*;
  using const_iterator = const Move*;
  using size_type = size_t;

  MoveArray() = default;
  MoveArray(std::initializer_list<Move> moves);
  MoveArray(const MoveArray& other);
  MoveArray(MoveArray&& other) noexcept { swap(other); }
  MoveArray& operator=(const MoveArray& other);
  MoveArray& operator=(MoveArray&& other) noexcept {
    MoveArray(std::move(other)).swap(*this);
    return *this;
  }
  ~MoveArray();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  Move* data() { return data_; }
  const Move* data() const { return data_; }
  Move& operator[](size_t i) { return data_[i]; }
  const Move& operator[](size_t i) const { return data_[i]; }
  Move* begin() { return data_; }
  Move* end() { return data_ + size_; }
  const Move* begin() const { return data_; }
  const Move* end() const { return data_ + size_; }
  Move& front() { return data_[0]; }
  const Move& front() const { return data_[0]; }
  Move& back() { return data_[size_ - 1]; }
  const Move& back() const { return data_[size_ - 1]; }

  void push_back(const Move& move) {
    Move copy = move;  // move may lie in the array, which growing moves
    if (size_ == capacity_) Grow(size_ + 1);
    data_[size_++] = copy;
  }
  // Room for n moves in all, and no more: moves counted first take their
  // own size.
  void reserve(size_t n) {
    if (n > capacity_) Remap(n);
  }
  // n moves: the first ones kept, new ones {0, 0}.
  void resize(size_t n);
  void clear() { size_ = 0; }
  // Removes the moves from first up to last, the later ones closing up.
  Move* erase(Move* first, Move* last);
  // Gives the system back the room past the last move, its address space
  // too, by unmapping it: no move is copied.
  void shrink_to_fit();
  void swap(MoveArray& other) noexcept;
  bool operator==(const MoveArray& other) const;

 private:
  // Room for at least n moves, and an eighth more than now, so that
  // pushing one move at a time remaps the array a few times a doubling.
  void Grow(size_t n);
  // Room for n moves, rounded up to the grain of the mappings; none when
  // n is 0.
  void Remap(size_t n);

  Move* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The order of records records: moves in slot order, none with slot ==
// from, their froms the same places as their slots; every other place
// keeps its record.
struct Order {
  uint64_t records = 0;
  MoveArray moves;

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
