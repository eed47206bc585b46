// SPDX-License-Identifier: MIT
// The order a reorder run puts the records in: for each new place, the old
// number of the record that is to end there.
#ifndef KELDORAN_REORDER_PERMUTATION_H_
#define KELDORAN_REORDER_PERMUTATION_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// Holds one index a place, in 4 bytes while every index and the mark of an
// unset place fit there, in 8 bytes otherwise.
class Permutation {
 public:
  Permutation() = default;
  // count places, each unset (holding NoRecord()).
  explicit Permutation(uint64_t count)
      : Permutation(count, count > UINT32_MAX) {}
  // The same in 8 bytes a place whatever the count, when wide.
  Permutation(uint64_t count, bool wide);
  // count places, place i holding record i.
  static Permutation Identity(uint64_t count);

  uint64_t Count() const { return count_; }
  bool Wide() const { return wide_form_; }
  // What an unset place holds: never the number of a record.
  uint64_t NoRecord() const { return Wide() ? UINT64_MAX : UINT32_MAX; }
  size_t BytesPerPlace() const { return Wide() ? 8 : 4; }

  uint64_t At(uint64_t place) const {
    return Wide() ? wide_[place] : narrow_[place];
  }
  void Set(uint64_t place, uint64_t record) {
    if (Wide()) {
      wide_[place] = record;
    } else {
      narrow_[place] = static_cast<uint32_t>(record);
    }
  }
  // Exchanges what places a and b hold.
  void Exchange(uint64_t a, uint64_t b);

  // Calls f on the vector that holds the indices, whichever width it has.
  template <class F>
  decltype(auto) Visit(F&& f) {
    return Wide() ? f(wide_) : f(narrow_);
  }
  template <class F>
  decltype(auto) Visit(F&& f) const {
    return Wide() ? f(wide_) : f(narrow_);
  }

  // The same places in the same order, whichever width holds them.
  bool operator==(const Permutation& other) const;

 private:
  uint64_t count_ = 0;
  bool wide_form_ = false;
  std::vector<uint32_t> narrow_;
  std::vector<uint64_t> wide_;
};

#endif  // KELDORAN_REORDER_PERMUTATION_H_
