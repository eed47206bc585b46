// SPDX-License-Identifier: MIT
// The steps of a write-back in bounded room, made by walking the order's
// cycles, by taking a list a window at a time, or by the rule of a
// reversal (see steps.h for why they keep the file recoverable).
#include "journal/steps.h"

#include <algorithm>
#include <bit>

namespace {

// Appends a run of slots, joined to the last one where they touch.
void AddRun(std::vector<SlotRun>& runs, uint64_t slot, uint64_t count) {
  if (!runs.empty() && runs.back().slot + runs.back().count == slot) {
    runs.back().count += count;
    return;
  }
  runs.push_back({slot, count});
}

// Appends w, joined to the last write where the slots follow on and so do
// their sources, one way, and the two take no more than MaxWriteCount.
void AddWrite(std::vector<StepWrite>& writes, const StepWrite& w) {
  if (!writes.empty()) {
    StepWrite& b = writes.back();
    bool joins = b.source == w.source && w.source != StepSource::Carry &&
                 b.slot + b.count == w.slot &&
                 uint64_t{b.count} + w.count <= MaxWriteCount;
    if (joins) {
      uint64_t last = b.from + (b.count - 1) * static_cast<uint64_t>(b.stride);
      // The way the sources go from b's last to w's first; a lone write
      // goes either way, a run keeps its own.
      int64_t way = 0;
      if (w.from == last + 1) way = 1;
      if (w.from + 1 == last) way = -1;
      if (way != 0 && (b.count == 1 || b.stride == way) &&
          (w.count == 1 || w.stride == way)) {
        b.stride = static_cast<int8_t>(way);
        b.count += w.count;
        return;
      }
    }
  }
  writes.push_back(w);
  if (w.count == 1) writes.back().stride = 1;  // one way to write a lone one
}

// Appends count slots from slot on, from from on one way, in writes of at
// most MaxWriteCount.
void AddRunOfWrites(std::vector<StepWrite>& writes, uint64_t slot,
                    uint64_t count, StepSource source, uint64_t from,
                    int8_t stride) {
  for (uint64_t k = 0; k < count;) {
    const uint64_t n = std::min(count - k, MaxWriteCount);
    AddWrite(writes,
             {slot + k, static_cast<uint32_t>(n), source,
              from + k * static_cast<uint64_t>(int64_t{stride}), stride});
    k += n;
  }
}

// Clears step for the next, keeping its arrays' memory: a list's step
// lays out as many as a million writes. Their array is taken whole for
// the most writes a step makes, where it is smaller: grown as they come,
// it would leave in memory the smaller ones it grew out of.
void Renew(Step& step, uint64_t most = 0) {
  std::vector<SlotRun> journal = std::move(step.journal);
  std::vector<StepWrite> writes = std::move(step.writes);
  journal.clear();
  writes.clear();
  writes.reserve(most);
  step = Step{};
  step.journal = std::move(journal);
  step.writes = std::move(writes);
}

}  // namespace

uint64_t Step::JournalRecords() const {
  uint64_t n = 0;
  for (const SlotRun& r : journal) n += r.count;
  return n;
}

uint64_t Step::Written() const {
  uint64_t n = 0;
  for (const StepWrite& w : writes) n += w.count;
  return n;
}

namespace {

uint64_t ListCapacity(uint64_t record_size, uint64_t room) {
  return std::min(
      MaxStepMoves,
      std::max<uint64_t>(1, room / std::max<uint64_t>(1, record_size)));
}

}  // namespace

bool StepPlanner::WindowsServe(uint64_t moves, uint64_t record_size,
                               uint64_t room) {
  return ListCapacity(record_size, room) >= 2 && moves <= UINT32_MAX;
}

StepPlanner StepPlanner::OfMoves(std::span<const Move> moves, uint64_t records,
                                 uint64_t record_size, uint64_t room,
                                 bool windows) {
  if (windows && WindowsServe(moves.size(), record_size, room)) {
    StepPlanner w = OfWindowsInPieces(moves.size(), records, record_size, room);
    for (const Move& m : moves) w.AddSlots(m.slot, 1);
    constexpr size_t Each = 4096;
    uint64_t sources[Each];
    for (size_t i = 0; i < moves.size(); i += Each) {
      const size_t n = std::min(Each, moves.size() - i);
      for (size_t k = 0; k < n; ++k) sources[k] = moves[i + k].from;
      w.AddSources({sources, n});
    }
    w.Ready();
    return w;
  }
  StepPlanner p;
  p.moves_ = moves;
  p.moved_ = moves.size();
  p.records_ = records;
  p.capacity_ = ListCapacity(record_size, room);
  p.visited_.assign((moves.size() + 63) / 64, 0);
  return p;
}

StepPlanner StepPlanner::OfWindowsInPieces(uint64_t moved, uint64_t records,
                                           uint64_t record_size,
                                           uint64_t room) {
  StepPlanner p;
  p.moved_ = moved;
  p.records_ = records;
  p.capacity_ = ListCapacity(record_size, room);
  p.windows_ = true;
  // One window holds all the moves where the room does; else each takes
  // half of it, the places beyond the other half.
  p.window_ = moved <= p.capacity_ ? p.capacity_ : p.capacity_ / 2;
  p.wide_ = records > uint64_t{UINT32_MAX} + 1;
  if (p.wide_) {
    p.slots_.reserve(moved);
  } else {
    p.narrow_.reserve(moved);
  }
  // No record lies anywhere yet: no index of a move is UINT32_MAX.
  p.lies_.resize(moved);
  p.goes_.assign(moved, UINT32_MAX);
  return p;
}

void StepPlanner::AddSlots(uint64_t slot, uint64_t count) {
  for (uint64_t k = 0; k < count; ++k) {
    if (wide_) {
      slots_.push_back(slot + k);
    } else {
      narrow_.push_back(static_cast<uint32_t>(slot + k));
    }
  }
}

namespace {

// The index of slot among the m moved slots of records, in order, none
// twice: m where it is none of them. The k-th is at least k and leaves
// room for the rest, so only those within records - m of slot's number
// can hold it.
template <class T>
uint64_t IndexAmong(const T* slots, uint64_t m, uint64_t records,
                    uint64_t slot) {
  if (slot >= records || m == 0) return m;
  const uint64_t spare = records - m;
  uint64_t low = slot > spare ? slot - spare : 0;
  uint64_t high = std::min(slot, m - 1) + 1;
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    if (slots[mid] <= slot) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return slots[low] == slot ? low : m;
}

}  // namespace

uint64_t StepPlanner::IndexOfSlot(uint64_t slot) const {
  return wide_ ? IndexAmong(slots_.data(), moved_, records_, slot)
               : IndexAmong(narrow_.data(), moved_, records_, slot);
}

bool StepPlanner::AddSources(std::span<const uint64_t> sources) {
  const uint64_t m = moved_;
  if (sources.size() > m - sourced_ ||
      (wide_ ? slots_.size() : narrow_.size()) != m) {
    return false;
  }
  // Where the search for each source starts, and where its record goes,
  // asked of memory a few sources ahead, so that the waits overlap.
  const uint64_t spare = records_ - m;
  auto take = [&](const auto* slots) {
    constexpr size_t Ahead = 16;
    for (size_t k = 0; k < sources.size(); ++k) {
      if (k + Ahead < sources.size()) {
        const uint64_t next = sources[k + Ahead];
        const uint64_t at = std::min(next > spare ? next - spare : 0, m - 1);
        __builtin_prefetch(&slots[at]);
        __builtin_prefetch(&goes_[at]);
      }
      const uint64_t i = sourced_ + k;
      const uint64_t from = IndexAmong(slots, m, records_, sources[k]);
      if (from == m || from == i || goes_[from] != UINT32_MAX) return false;
      lies_[i] = static_cast<uint32_t>(from);
      goes_[from] = static_cast<uint32_t>(i);
    }
    return true;
  };
  if (!(wide_ ? take(slots_.data()) : take(narrow_.data()))) return false;
  sourced_ += sources.size();
  return true;
}

bool StepPlanner::Ready() {
  if (sourced_ != moved_) return false;
  beyond_.assign((moved_ + 63) / 64, 0);
  const uint64_t count = (moved_ + window_ - 1) / window_;
  if (window_ >= 2 && count >= 2 && count <= MaxWindows) {
    groups_ = count;
    grouping_ = (count + 1) / 2;
  }
  return true;
}

StepPlanner StepPlanner::OfReverse(uint64_t records, uint64_t record_size,
                                   uint64_t room) {
  StepPlanner p;
  p.reverse_ = true;
  p.records_ = records;
  p.capacity_ =
      std::max<uint64_t>(1, room / std::max<uint64_t>(1, record_size));
  return p;
}

// The slots stand in order, none twice, so the k-th is at least k and
// leaves room for the rest: only the moves within records - moves of the
// slot's number can hold it, which is one when every record moves.
uint64_t StepPlanner::IndexIn(std::span<const Move> moves,
                              uint64_t slot) const {
  uint64_t m = moves.size();
  uint64_t spare = records_ - m;
  uint64_t low = slot > spare ? slot - spare : 0;
  uint64_t high = std::min(slot, m - 1) + 1;
  // The slot is a moved one: alone in its range, it is the one there.
  if (high - low == 1) return low;
  auto it =
      std::lower_bound(moves.begin() + static_cast<std::ptrdiff_t>(low),
                       moves.begin() + static_cast<std::ptrdiff_t>(high), slot,
                       [](const Move& a, uint64_t s) { return a.slot < s; });
  return static_cast<uint64_t>(it - moves.begin());
}

void StepPlanner::Visit(uint64_t slot) {
  uint64_t i = IndexOf(slot);
  visited_[i / 64] |= uint64_t{1} << (i % 64);
}

void StepPlanner::WalkPiece(uint64_t& used) {
  for (;;) {
    uint64_t s = cursor_;
    uint64_t f = From(s);
    Visit(s);
    if (f == leader_) {
      taken_.push_back({s, StepSource::Carry, 0});
      spanning_ = false;
      return;
    }
    if (used < capacity_) {
      // f is written in this step too, so its old bytes go in the journal.
      taken_.push_back({s, StepSource::Journal, f});
      journaled_.push_back(f);
      ++used;
      cursor_ = f;
      continue;
    }
    taken_.push_back({s, StepSource::File, f});
    cursor_ = f;
    return;
  }
}

Order StepPlanner::UndoOrder(std::span<const Move> plan, bool& carried,
                             uint64_t& leader) const {
  Order undo;
  undo.records = records_;
  carried = false;
  if (windows_) {
    // Each record goes back from where the steps left it: the one that
    // came from the slot of index i lies at where[i].
    std::vector<uint32_t> where(moved_);
    for (uint64_t i = 0; i < moved_; ++i) {
      where[IndexIn(plan, plan[i].from)] = lies_[i];
    }
    for (uint64_t i = 0; i < moved_; ++i) {
      if (where[i] != i) undo.moves.push_back({Slot(i), Slot(where[i])});
    }
    return undo;
  }
  uint64_t last = 0;  // the last slot written of the cycle in progress
  for (uint64_t i = 0; i < moves_.size(); ++i) {
    if (!Visited(i)) continue;
    const Move& m = moves_[i];
    if (Visited(IndexOf(m.from))) {
      // m.from's old bytes went to m.slot, which nothing wrote since.
      undo.moves.push_back({m.from, m.slot});
    } else {
      last = m.slot;
      carried = true;
    }
  }
  if (carried) {
    leader = leader_;
    if (last != leader_) undo.moves.push_back({leader_, last});
  }
  std::sort(undo.moves.begin(), undo.moves.end(),
            [](const Move& a, const Move& b) { return a.slot < b.slot; });
  return undo;
}

bool StepPlanner::NextOfMoves(Step& step) {
  const uint64_t m = moves_.size();
  if (!spanning_) {
    while (scan_ < m && Visited(scan_)) ++scan_;
    if (scan_ == m) return false;
  }
  Renew(step, counting_ ? 0 : std::min(m, capacity_ + 1));
  step.number = ++made_;
  taken_.clear();
  journaled_.clear();
  uint64_t used = 0;
  if (spanning_) {
    step.carry_in = true;
    step.carry_slot = leader_;
    used = 1;
    WalkPiece(used);
  }
  while (!spanning_) {
    while (scan_ < m && Visited(scan_)) ++scan_;
    if (scan_ == m) break;
    const uint64_t s0 = moves_[scan_].slot;
    // The cycle taken whole, walked no further than one past the capacity,
    // and given back where it does not fit now.
    const size_t taken = taken_.size(), journaled = journaled_.size();
    walked_.clear();
    uint64_t x = s0;
    do {
      uint64_t i = IndexOf(x);
      uint64_t f = moves_[i].from;
      walked_.push_back(i);
      taken_.push_back({x, StepSource::Journal, f});
      journaled_.push_back(f);
      x = f;
    } while (x != s0 && walked_.size() <= capacity_);
    const uint64_t length = walked_.size();
    const bool whole = x == s0 && length <= capacity_;
    if (whole && length <= capacity_ - used) {
      for (uint64_t i : walked_) visited_[i / 64] |= uint64_t{1} << (i % 64);
      used += length;
      continue;
    }
    taken_.resize(taken);
    journaled_.resize(journaled);
    // A cycle that fits a step of its own waits for the next; a longer one
    // starts here, unless the carry's place is taken or the room full.
    if (whole || step.carry_in || used == capacity_) break;
    step.carry_out = true;
    step.carry_slot = s0;
    leader_ = s0;
    cursor_ = s0;
    spanning_ = true;
    ++used;
    WalkPiece(used);
    break;
  }
  step.journal_at = step.carry_in || step.carry_out ? 1 : 0;
  if (counting_) return true;
  std::sort(journaled_.begin(), journaled_.end());
  for (uint64_t slot : journaled_) AddRun(step.journal, slot, 1);
  std::sort(taken_.begin(), taken_.end(),
            [](const Taken& a, const Taken& b) { return a.slot < b.slot; });
  for (const Taken& t : taken_) {
    uint64_t from = t.from;
    if (t.source == StepSource::Journal) {
      from = static_cast<uint64_t>(
          std::lower_bound(journaled_.begin(), journaled_.end(), t.from) -
          journaled_.begin());
    }
    AddWrite(step.writes, {t.slot, 1, t.source, from, 1});
  }
  return true;
}

void StepPlanner::JournalWindow(uint64_t a, uint64_t e, uint32_t& own,
                                Step& step) {
  journal_index_.resize(e - a);
  for (uint64_t x = a; x < e; ++x) {
    if (finds_[x - a] == x) continue;
    journal_index_[x - a] = own++;
    AddRun(step.journal, Slot(x), 1);
  }
}

bool StepPlanner::NextOfGrouping(Step& step) {
  const uint64_t m = moved_;
  Renew(step, std::min(m, capacity_));
  step.number = ++made_;
  // Two windows a step, each grouped within itself: its journal is the
  // room's.
  uint32_t own = 0;
  for (uint64_t w = 2 * (made_ - 1); w < std::min(2 * made_, groups_); ++w) {
    const uint64_t a = w * window_;
    const uint64_t e = std::min(m, a + window_);
    const uint64_t n = e - a;
    // The window's records by the window they go to, each group in the
    // order the records lie.
    std::vector<uint64_t> start(groups_ + 1, 0);
    for (uint64_t x = a; x < e; ++x) ++start[goes_[x] / window_ + 1];
    for (uint64_t g = 0; g < groups_; ++g) start[g + 1] += start[g];
    // Where each slot of the window finds its record.
    finds_.resize(n);
    for (uint64_t x = a; x < e; ++x) {
      finds_[start[goes_[x] / window_]++] = static_cast<uint32_t>(x);
    }
    JournalWindow(a, e, own, step);
    for (uint64_t z = a; z < e; ++z) {
      const uint64_t y = finds_[z - a];
      if (y == z) continue;
      AddWrite(step.writes,
               {Slot(z), 1, StepSource::Journal, journal_index_[y - a], 1});
    }
    // The records then lie where they came.
    came_.resize(n);
    for (uint64_t z = a; z < e; ++z) came_[z - a] = goes_[finds_[z - a]];
    for (uint64_t z = a; z < e; ++z) {
      goes_[z] = came_[z - a];
      lies_[goes_[z]] = static_cast<uint32_t>(z);
    }
  }
  return true;
}

bool StepPlanner::NextOfWindows(Step& step) {
  const uint64_t m = moved_;
  if (made_ < grouping_) return NextOfGrouping(step);
  const uint64_t a = (made_ - grouping_) * window_;
  if (a >= m) return false;
  const uint64_t e = std::min(m, a + window_);
  const uint64_t n = e - a;
  Renew(step, std::min(m, capacity_));
  step.number = ++made_;
  // Where each slot of the window finds its record: in the window, whose
  // records wanted there are marked, or beyond it, in the bits of beyond_.
  finds_.resize(n);
  wanted_.assign((n + 31) / 32, 0);
  for (uint64_t x = a; x < e; ++x) {
    const uint32_t p = lies_[x];
    finds_[x - a] = p;
    if (p < e) {
      wanted_[(p - a) / 32] |= uint32_t{1} << ((p - a) % 32);
    } else {
      beyond_[p / 64] |= uint64_t{1} << (p % 64);
    }
  }
  auto wanted = [&](uint64_t x) {
    return (wanted_[(x - a) / 32] >> ((x - a) % 32) & 1) != 0;
  };
  // The journal: the window's slots that change, then the places beyond.
  uint32_t own = 0;
  JournalWindow(a, e, own, step);
  const uint64_t first_word = e / 64;
  const uint64_t words = m == e ? 0 : (m + 63) / 64 - first_word;
  before_.resize(words);
  uint32_t far = 0;
  for (uint64_t w = 0; w < words; ++w) {
    before_[w] = far;
    for (uint64_t bits = beyond_[first_word + w]; bits != 0; bits &= bits - 1) {
      const uint64_t v =
          (first_word + w) * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      AddRun(step.journal, Slot(v), 1);
      ++far;
    }
  }
  // The window's slots get their records.
  for (uint64_t x = a; x < e; ++x) {
    const uint64_t p = finds_[x - a];
    if (p == x) continue;
    uint64_t from;
    if (p < e) {
      from = journal_index_[p - a];
    } else {
      const uint64_t w = p / 64 - first_word;
      const uint64_t below = (uint64_t{1} << (p % 64)) - 1;
      from =
          own + before_[w] +
          static_cast<uint64_t>(std::popcount(beyond_[first_word + w] & below));
    }
    AddWrite(step.writes, {Slot(x), 1, StepSource::Journal, from, 1});
  }
  // The places beyond, in order, take the window's records that go later,
  // in order; the bits are cleared for the next step.
  uint64_t leaving = a;
  for (uint64_t w = 0; w < words; ++w) {
    uint64_t& word = beyond_[first_word + w];
    for (; word != 0; word &= word - 1) {
      const uint64_t v =
          (first_word + w) * 64 + static_cast<uint64_t>(std::countr_zero(word));
      while (wanted(leaving)) ++leaving;
      AddWrite(step.writes, {Slot(v), 1, StepSource::Journal,
                             journal_index_[leaving - a], 1});
      const uint32_t to = goes_[leaving];
      goes_[v] = to;
      lies_[to] = static_cast<uint32_t>(v);
      ++leaving;
    }
  }
  for (uint64_t x = a; x < e; ++x) {
    goes_[x] = static_cast<uint32_t>(x);
    lies_[x] = static_cast<uint32_t>(x);
  }
  return true;
}

bool StepPlanner::NextOfReverse(Step& step) {
  const uint64_t n = records_;
  const uint64_t pairs = n / 2;
  if (made_ >= limit_) return false;
  if (capacity_ == 1) {
    // A pair a step cannot hold: its first slot goes as the carry.
    if (made_ == 2 * pairs) return false;
    uint64_t k = made_++;
    uint64_t i = k / 2;
    Renew(step);
    step.number = made_;
    step.journal_at = 1;
    step.carry_slot = i;
    if (k % 2 == 0) {
      step.carry_out = true;
      step.writes.push_back({i, 1, StepSource::File, n - 1 - i, 1});
    } else {
      step.carry_in = true;
      step.writes.push_back({n - 1 - i, 1, StepSource::Carry, 0, 1});
    }
    return true;
  }
  const uint64_t each = capacity_ / 2;
  const uint64_t a = made_ * each;
  if (a >= pairs) return false;
  const uint64_t p = std::min(each, pairs - a);
  Renew(step);
  step.number = ++made_;
  // The journal: the front window, then the back one; the front window
  // takes the back one's old bytes reversed, and the back the front's.
  AddRun(step.journal, a, p);
  AddRun(step.journal, n - a - p, p);
  AddRunOfWrites(step.writes, a, p, StepSource::Journal, 2 * p - 1, -1);
  AddRunOfWrites(step.writes, n - a - p, p, StepSource::Journal, p - 1, -1);
  return true;
}

bool StepPlanner::Next(Step& step) {
  if (reverse_) return NextOfReverse(step);
  return windows_ ? NextOfWindows(step) : NextOfMoves(step);
}

bool StepPlanner::Skip(uint64_t done) {
  Step step;
  while (made_ < done) {
    if (!Next(step)) return false;
  }
  return made_ == done;
}

uint64_t StepPlanner::Count() const {
  if (reverse_) {
    uint64_t pairs = records_ / 2;
    if (capacity_ == 1) return std::min(limit_, 2 * pairs);
    uint64_t each = capacity_ / 2;
    return std::min(limit_, (pairs + each - 1) / each);
  }
  if (windows_) return grouping_ + (moved_ + window_ - 1) / window_;
  StepPlanner copy = *this;
  copy.counting_ = true;
  copy.spanning_ = false;
  copy.made_ = 0;
  copy.scan_ = 0;
  std::fill(copy.visited_.begin(), copy.visited_.end(), 0);
  Step step;
  while (copy.Next(step)) {
  }
  return copy.made_;
}
