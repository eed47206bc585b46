// SPDX-License-Identifier: MIT
// The steps of a write-back in bounded room, run on arrays: each step's
// journal within the room, the end the wanted order, and the same end when
// any step is torn and redone from its journal or made again by a recovery.
#include "journal/steps.h"

#include <gtest/gtest.h>
#define XXH_STATIC_LINKING_ONLY  // the hash state on the stack
#include <xxhash.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "reorder/moves.h"

namespace {

constexpr uint64_t Garbage = ~uint64_t{0};

// A write of any length, as a step's writes were before a write's count
// was bounded by MaxWriteCount.
struct WholeWrite {
  uint64_t slot;
  uint64_t count;
  StepSource source;
  uint64_t from;
  int64_t stride;
  bool operator==(const WholeWrite&) const = default;
};

// The writes joined back where one goes on from the one before it, by the
// rule the planner joins them by: a step's writes follow on from each
// other only where a run was cut at MaxWriteCount.
std::vector<WholeWrite> Joined(const std::vector<StepWrite>& writes) {
  std::vector<WholeWrite> whole;
  for (const StepWrite& w : writes) {
    if (!whole.empty()) {
      WholeWrite& b = whole.back();
      const uint64_t last =
          b.from + (b.count - 1) * static_cast<uint64_t>(b.stride);
      const int64_t way = w.from == last + 1 ? 1 : w.from + 1 == last ? -1 : 0;
      if (b.source == w.source && w.source != StepSource::Carry &&
          b.slot + b.count == w.slot && way != 0 &&
          (b.count == 1 || b.stride == way) &&
          (w.count == 1 || w.stride == way)) {
        b.stride = way;
        b.count += w.count;
        continue;
      }
    }
    whole.push_back({w.slot, w.count, w.source, w.from, w.stride});
  }
  return whole;
}

// How each step is cut short before it is done again.
enum class Cut {
  None,     // every step runs whole
  Journal,  // its journal is torn: a recovery makes the step again
  Slots,    // some slots hold new bytes, some garbage: redone from its
            // journal
  Done,     // all slots written, not yet marked done: redone
};

// A file of records that each hold their own number at first, and a room
// of capacity records, on which steps run as a write-back runs them.
class Sim {
 public:
  // With anew, a slot may be written again by a later step, so long as
  // each step writes only slots its journal holds, from that journal.
  Sim(uint64_t records, uint64_t capacity, uint64_t seed, bool anew = false)
      : anew_(anew),
        file_(records),
        written_(records),
        room_(capacity, Garbage),
        rng_(seed) {
    std::iota(file_.begin(), file_.end(), uint64_t{0});
  }

  const std::vector<uint64_t>& File() const { return file_; }

  // Runs step, cut as cut says; remake makes it again as a recovery does.
  // Returns the first rule it breaks, or "".
  template <class Remake>
  std::string Run(const Step& step, Cut cut, Remake remake) {
    std::string broken = Check(step);
    if (!broken.empty()) return broken;
    if (cut == Cut::Journal) {
      WriteJournal(step);
      TearJournal(step);
      Step again = remake();
      if (!(again == step)) return "a recovery makes another step";
    }
    WriteJournal(step);
    std::vector<uint64_t> fresh = NewBytes(step);
    if (cut == Cut::Slots || cut == Cut::Done) {
      size_t k = 0;
      ForEachSlot(step, [&](uint64_t slot, uint64_t) {
        uint64_t pick = cut == Cut::Done ? 0 : rng_() % 3;
        if (pick == 0) file_[slot] = fresh[k];
        if (pick == 1) file_[slot] = Garbage;
        ++k;
      });
      fresh = NewBytes(step);  // redone from the journal and the file
    }
    size_t k = 0;
    ForEachSlot(step, [&](uint64_t slot, uint64_t) {
      file_[slot] = fresh[k++];
      written_[slot] = true;
    });
    if (step.carry_out) carry_held_ = true;
    for (const StepWrite& w : step.writes) {
      if (w.source == StepSource::Carry) carry_held_ = false;
    }
    return "";
  }

 private:
  template <class F>
  static void ForEachSlot(const Step& step, F f) {
    for (const StepWrite& w : step.writes) {
      for (uint64_t i = 0; i < w.count; ++i) {
        f(w.slot + i, w.from + i * static_cast<uint64_t>(w.stride));
      }
    }
  }

  std::string Check(const Step& step) {
    uint64_t n = step.JournalRecords();
    if (anew_) {
      if (n > room_.size()) return "the room overflows";
      std::vector<bool> held(file_.size());
      for (const SlotRun& r : step.journal) {
        for (uint64_t s = r.slot; s < r.slot + r.count; ++s) held[s] = true;
      }
      std::string broken;
      for (const StepWrite& w : step.writes) {
        if (w.source != StepSource::Journal) broken = "a write not journaled";
      }
      ForEachSlot(step, [&](uint64_t slot, uint64_t from) {
        if (!held[slot]) broken = "a slot written is not in the journal";
        if (from >= n) broken = "a slot is read past the journal";
      });
      return broken;
    }
    if (step.Written() == 0) return "a step writes nothing";
    bool carry = step.carry_in || step.carry_out;
    if (n + (carry ? 1 : 0) > room_.size()) return "the room overflows";
    if (step.journal_at + n > room_.size()) return "the journal overflows";
    if (step.journal_at != (carry ? 1 : 0)) return "the journal hides a carry";
    if (step.carry_in != carry_held_) return "the carry is not the one held";
    if (step.carry_in && step.carry_out) return "two carries at once";
    if (step.carry_out && written_[step.carry_slot])
      return "carry already lost";
    for (const SlotRun& r : step.journal) {
      for (uint64_t s = r.slot; s < r.slot + r.count; ++s) {
        if (written_[s]) return "the journal takes overwritten bytes";
      }
    }
    std::vector<bool> here(file_.size());
    ForEachSlot(step, [&](uint64_t slot, uint64_t) { here[slot] = true; });
    std::string broken;
    ForEachSlot(step, [&](uint64_t slot, uint64_t from) {
      if (written_[slot]) broken = "a slot is written twice";
      for (const StepWrite& w : step.writes) {
        if (slot < w.slot || slot >= w.slot + w.count) continue;
        if (w.source == StepSource::File && (written_[from] || here[from])) {
          broken = "a slot is read from the file after it changed";
        }
        if (w.source == StepSource::Journal && from >= n) {
          broken = "a slot is read past the journal";
        }
        if (w.source == StepSource::Carry && !carry) {
          broken = "a slot is read from no carry";
        }
      }
    });
    return broken;
  }

  void WriteJournal(const Step& step) {
    uint64_t k = step.journal_at;
    for (const SlotRun& r : step.journal) {
      for (uint64_t s = r.slot; s < r.slot + r.count; ++s)
        room_[k++] = file_[s];
    }
    if (step.carry_out) room_[0] = file_[step.carry_slot];
  }

  void TearJournal(const Step& step) {
    uint64_t n = step.JournalRecords();
    for (uint64_t k = step.journal_at; k < step.journal_at + n; ++k) {
      if (rng_() % 2 == 0) room_[k] = Garbage;
    }
    if (step.carry_out) room_[0] = Garbage;
  }

  std::vector<uint64_t> NewBytes(const Step& step) const {
    std::vector<uint64_t> fresh;
    for (const StepWrite& w : step.writes) {
      for (uint64_t i = 0; i < w.count; ++i) {
        uint64_t from = w.from + i * static_cast<uint64_t>(w.stride);
        switch (w.source) {
          case StepSource::File:
            fresh.push_back(file_[from]);
            break;
          case StepSource::Journal:
            fresh.push_back(room_[step.journal_at + from]);
            break;
          case StepSource::Carry:
            fresh.push_back(room_[0]);
            break;
        }
      }
    }
    return fresh;
  }

  bool anew_;
  std::vector<uint64_t> file_;
  std::vector<bool> written_;
  std::vector<uint64_t> room_;
  bool carry_held_ = false;
  std::mt19937_64 rng_;
};

// The order that puts places[i] at i.
Order OrderOf(const std::vector<uint64_t>& places) {
  Order order{places.size(), {}};
  for (uint64_t i = 0; i < places.size(); ++i) {
    if (places[i] != i) order.moves.push_back({i, places[i]});
  }
  return order;
}

// Shuffles v by a walk of its own, so that an order of a seed is the same
// with every standard library (the digests below depend on it).
void Shuffle(std::vector<uint64_t>& v, std::mt19937_64& rng) {
  for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng() % i]);
}

std::vector<uint64_t> Shuffled(uint64_t n, uint64_t seed) {
  std::vector<uint64_t> v(n);
  std::iota(v.begin(), v.end(), uint64_t{0});
  std::mt19937_64 rng(seed);
  Shuffle(v, rng);
  return v;
}

// Runs every step that make's planner makes for order on a Sim, each cut
// as cut says, and checks each against a recovery's and the end against
// the order. Returns the number of steps.
template <class Make>
uint64_t RunWith(const Order& order, Make make, Cut cut, uint64_t seed,
                 bool anew = false) {
  auto planner = make();
  Sim sim(order.records, planner.Capacity(), seed, anew);
  Step step;
  uint64_t made = 0;
  while (planner.Next(step)) {
    if (++made > 4 * order.records) {
      ADD_FAILURE() << "more steps than records";
      return made;
    }
    EXPECT_EQ(step.number, made);
    auto remake = [&] {
      auto again = make();
      Step s;
      EXPECT_TRUE(again.Skip(made - 1));
      EXPECT_TRUE(again.Next(s));
      return s;
    };
    std::string broken = sim.Run(step, cut, remake);
    if (!broken.empty()) {
      ADD_FAILURE() << "step " << made << ": " << broken;
      return made;
    }
  }
  EXPECT_EQ(planner.Count(), made);
  for (uint64_t i = 0; i < order.records; ++i) {
    if (sim.File()[i] != order.At(i)) {
      ADD_FAILURE() << "slot " << i << " holds " << sim.File()[i] << ", not "
                    << order.At(i);
      break;
    }
  }
  return made;
}

// RunWith the walk of order's moves (or its windows), or of its reversal
// by rule.
uint64_t RunAll(const Order& order, bool reverse, uint64_t record_size,
                uint64_t room, Cut cut, uint64_t seed, bool windows = false) {
  return RunWith(
      order,
      [&] {
        return reverse
                   ? StepPlanner::OfReverse(order.records, record_size, room)
                   : StepPlanner::OfMoves(order.moves, order.records,
                                          record_size, room, windows);
      },
      cut, seed,
      windows &&
          StepPlanner::WindowsServe(order.moves.size(), record_size, room));
}

const Cut AllCuts[] = {Cut::None, Cut::Journal, Cut::Slots, Cut::Done};

TEST(StepPlanner, RandomOrdersEndInOrderWhateverStepIsCut) {
  for (uint64_t n : {1, 2, 3, 5, 17, 64, 201}) {
    for (uint64_t seed = 0; seed < 4; ++seed) {
      Order order = OrderOf(Shuffled(n, seed));
      // Rooms below one record, of one, of a few, and beyond every record.
      for (uint64_t room : {1, 3, 6, 7, 12, 30, 99, 700}) {
        for (Cut cut : AllCuts) {
          SCOPED_TRACE("n " + std::to_string(n) + " seed " +
                       std::to_string(seed) + " room " + std::to_string(room) +
                       " cut " + std::to_string(static_cast<int>(cut)));
          RunAll(order, false, 3, room, cut, seed);
        }
      }
    }
  }
}

TEST(StepPlanner, CyclesLongerThanAStepAreCarriedOneRecordAtATime) {
  struct {
    const char* what;
    std::vector<uint64_t> places;
    uint64_t room;   // in records
    uint64_t steps;  // made in all
  } cases[] = {
      // One cycle through every record: room 1 writes a slot a step.
      {"rotation, room 1", {1, 2, 3, 4, 5, 6, 7, 0}, 1, 8},
      // Room 3: the first step writes 3 slots (2 journaled, the leader
      // carried), each later one 3 (2 journaled beside the carry).
      {"rotation, room 3", {1, 2, 3, 4, 5, 6, 7, 0}, 3, 3},
      {"rotation, whole", {1, 2, 3, 4, 5, 6, 7, 0}, 8, 1},
      // A long cycle after short ones, then short ones after it: a step
      // that ends a carried cycle starts no other.
      {"pairs, long, pairs", {1, 0, 3, 4, 5, 6, 2, 8, 7}, 2, 5},
      {"two long cycles", {1, 2, 0, 4, 5, 3}, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (Cut cut : AllCuts) {
      EXPECT_EQ(RunAll(OrderOf(c.places), false, 5, c.room * 5 + 4, cut, 7),
                c.steps);
    }
  }
}

TEST(StepPlanner, ReversalIsTheWalkOfItsPairsByRule) {
  for (uint64_t n : {0, 1, 2, 3, 8, 9, 100, 101}) {
    for (uint64_t room : {1, 2, 3, 4, 7, 50, 200}) {
      SCOPED_TRACE("n " + std::to_string(n) + " room " + std::to_string(room));
      Order order = ReversedOrder(n);
      StepPlanner rule = StepPlanner::OfReverse(n, 1, room);
      StepPlanner walk = StepPlanner::OfMoves(order.moves, n, 1, room);
      Step a, b;
      for (;;) {
        bool more = rule.Next(a);
        ASSERT_EQ(walk.Next(b), more);
        if (!more) break;
        ASSERT_EQ(a, b) << "step " << a.number;
      }
      for (Cut cut : AllCuts) RunAll(order, true, 1, room, cut, n);
    }
  }
}

TEST(StepPlanner, ReversalSwapsAWindowFromEachEndAStepInFewRuns) {
  // Step k: the k-th window of 3 records from the front and from the back.
  StepPlanner p = StepPlanner::OfReverse(20, 4, 6 * 4 + 3);
  Step s;
  ASSERT_TRUE(p.Skip(1));
  ASSERT_TRUE(p.Next(s));
  EXPECT_EQ(s.journal, (std::vector<SlotRun>{{3, 3}, {14, 3}}));
  EXPECT_EQ(s.writes,
            (std::vector<StepWrite>{{3, 3, StepSource::Journal, 5, -1},
                                    {14, 3, StepSource::Journal, 2, -1}}));
  EXPECT_EQ(p.Count(), 4u);
  // The last step's windows meet in the middle and make one run each.
  ASSERT_TRUE(p.Skip(3));
  ASSERT_TRUE(p.Next(s));
  EXPECT_EQ(s.journal, (std::vector<SlotRun>{{9, 2}}));
  EXPECT_EQ(s.writes,
            (std::vector<StepWrite>{{9, 2, StepSource::Journal, 1, -1}}));
  EXPECT_FALSE(p.Next(s));
  // Many records: still two runs a step, and the count by rule.
  const uint64_t many = uint64_t{1} << 40;
  StepPlanner big = StepPlanner::OfReverse(many, 4, uint64_t{64} << 20);
  ASSERT_TRUE(big.Next(s));
  EXPECT_EQ(s.journal.size(), 2u);
  EXPECT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.Written(), uint64_t{16} << 20);
  EXPECT_EQ(big.Count(), many / (uint64_t{16} << 20));
}

TEST(StepPlanner, AReversalInAHugeRoomCutsItsRunsIntoWritesOfBoundedCount) {
  const uint64_t half = uint64_t{1} << 33;  // pairs a step, past 32 bits
  struct Case {
    uint64_t records;
    std::vector<WholeWrite> first;  // the first step's writes, joined
  };
  const Case cases[] = {
      // A window from each end.
      {uint64_t{1} << 36,
       {{0, half, StepSource::Journal, 2 * half - 1, -1},
        {(uint64_t{1} << 36) - half, half, StepSource::Journal, half - 1, -1}}},
      // The windows meet in the middle, one run across them, cut where
      // they meet in no piece longer than the bound either.
      {MaxWriteCount + 3,
       {{0, MaxWriteCount + 3, StepSource::Journal, MaxWriteCount + 2, -1}}},
      {2 * MaxWriteCount + 2,
       {{0, 2 * MaxWriteCount + 2, StepSource::Journal, 2 * MaxWriteCount + 1,
         -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records");
    StepPlanner p = StepPlanner::OfReverse(c.records, 1, 2 * half);
    Step s;
    ASSERT_TRUE(p.Next(s));
    uint64_t written = 0;
    for (const StepWrite& w : s.writes) {
      EXPECT_GE(w.count, 1u);
      EXPECT_LE(w.count, MaxWriteCount);
      written += w.count;
    }
    EXPECT_EQ(written, s.Written());
    EXPECT_EQ(s.Written(), std::min(c.records, 2 * half));
    EXPECT_EQ(Joined(s.writes), c.first);
  }
}

TEST(StepPlanner, AStepOfAListTakesNoMoreThanItsMostWhateverTheRoom) {
  // One cycle through more records than a step of a list takes.
  const uint64_t n = MaxStepMoves + MaxStepMoves / 2;
  Order order{n, {}};
  for (uint64_t i = 0; i < n; ++i) order.moves.push_back({i, (i + 1) % n});
  StepPlanner p = StepPlanner::OfMoves(order.moves, n, 4, 4 * n);
  EXPECT_EQ(p.Capacity(), MaxStepMoves);
  Step s;
  uint64_t written = 0;
  while (p.Next(s)) {
    EXPECT_LE(s.JournalRecords() + 1, MaxStepMoves);
    written += s.Written();
  }
  EXPECT_EQ(s.number, 2u);
  EXPECT_EQ(written, n);
  // A reversal's steps, laid out by rule, take the whole room.
  EXPECT_EQ(StepPlanner::OfReverse(n, 4, 4 * n).Capacity(), n);
}

TEST(StepPlanner, AnOrderThatMovesNothingHasNoSteps) {
  for (uint64_t n : {0, 1, 1000}) {
    Order order{n, {}};
    StepPlanner p = StepPlanner::OfMoves(order.moves, n, 8, 64);
    Step s;
    EXPECT_FALSE(p.Next(s));
    EXPECT_EQ(p.Count(), 0u);
    EXPECT_TRUE(p.Skip(0));
    EXPECT_FALSE(p.Skip(1));
  }
}

TEST(StepPlanner, FewMovesInAHugeFileTakeOneStep) {
  // Slots far apart: a 3-cycle and a pair among 2^40 records.
  const uint64_t n = uint64_t{1} << 40;
  Order order{n,
              {{5, n - 1},
               {1000, 5},
               {n / 2, n / 2 + 1},
               {n / 2 + 1, n / 2},
               {n - 1, 1000}}};
  StepPlanner p = StepPlanner::OfMoves(order.moves, n, 64, 64 * 5);
  Step s;
  ASSERT_TRUE(p.Next(s));
  EXPECT_EQ(s.JournalRecords(), 5u);
  EXPECT_EQ(s.Written(), 5u);
  for (const StepWrite& w : s.writes) {
    EXPECT_EQ(w.source, StepSource::Journal);
  }
  EXPECT_FALSE(p.Next(s));
}

// A file of record ids and the one record the steps carry, written by
// steps as a write-back writes them: the step's journal read from the
// file, its writes in order from the file, that journal or the carry.
struct Stepped {
  std::vector<uint64_t> file;
  std::vector<uint64_t> room;
  uint64_t carry = Garbage;
  bool carry_held = false;

  void Run(const Step& step) {
    room.assign(step.journal_at + step.JournalRecords(), Garbage);
    uint64_t k = step.journal_at;
    for (const SlotRun& r : step.journal) {
      for (uint64_t s = r.slot; s < r.slot + r.count; ++s) room[k++] = file[s];
    }
    if (step.carry_out) {
      carry = file[step.carry_slot];
      carry_held = true;
    }
    for (const StepWrite& w : step.writes) {
      for (uint64_t i = 0; i < w.count; ++i) {
        uint64_t from = w.from + i * static_cast<uint64_t>(w.stride);
        uint64_t& to = file[w.slot + i];
        switch (w.source) {
          case StepSource::File:
            to = file[from];
            break;
          case StepSource::Journal:
            to = room[step.journal_at + from];
            break;
          case StepSource::Carry:
            to = carry;
            carry_held = false;
            break;
        }
      }
    }
  }
};

// Whether undo is a plan a journal takes: slots ascending, none its own
// source, the sources the same slots.
::testing::AssertionResult IsAPlan(const Order& undo) {
  std::vector<uint64_t> slots, froms;
  for (size_t i = 0; i < undo.moves.size(); ++i) {
    const Move& m = undo.moves[i];
    if (i > 0 && m.slot <= undo.moves[i - 1].slot) {
      return ::testing::AssertionFailure() << "slot " << m.slot << " unsorted";
    }
    if (m.slot == m.from || m.slot >= undo.records) {
      return ::testing::AssertionFailure()
             << "move " << m.slot << " <- " << m.from;
    }
    slots.push_back(m.slot);
    froms.push_back(m.from);
  }
  std::sort(froms.begin(), froms.end());
  if (froms != slots) {
    return ::testing::AssertionFailure() << "its sources are not its slots";
  }
  return ::testing::AssertionSuccess();
}

// A cycle through every record, in a random order.
std::vector<uint64_t> OneCycle(uint64_t n, uint64_t seed) {
  std::vector<uint64_t> ring = Shuffled(n, seed), places(n);
  for (uint64_t k = 0; k < n; ++k) places[ring[k]] = ring[(k + 1) % n];
  return places;
}

// Pairs exchanged, and every fifth record left alone.
std::vector<uint64_t> Pairs(uint64_t n, uint64_t seed) {
  std::vector<uint64_t> moving;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 5 != 2) moving.push_back(i);
  }
  std::mt19937_64 rng(seed);
  Shuffle(moving, rng);
  std::vector<uint64_t> places(n);
  std::iota(places.begin(), places.end(), uint64_t{0});
  for (size_t k = 0; k + 1 < moving.size(); k += 2) {
    std::swap(places[moving[k]], places[moving[k + 1]]);
  }
  return places;
}

// Long cycles among short ones and records left alone.
std::vector<uint64_t> LongAndShort(uint64_t n, uint64_t) {
  std::vector<uint64_t> places(n);
  std::iota(places.begin(), places.end(), uint64_t{0});
  uint64_t at = 0;
  for (uint64_t len : {2, 1, 9, 3, 1, 17, 2}) {
    if (at + len > n) break;
    for (uint64_t k = 0; k < len; ++k) {
      places[at + k] = at + (k + 1) % len;
    }
    at += len;
  }
  for (uint64_t k = at; k < n; ++k) places[k] = at + (k - at + 1) % (n - at);
  return places;
}

// Orders of n records to plan, by name.
struct NamedOrder {
  const char* what;
  std::vector<uint64_t> (*places)(uint64_t n, uint64_t seed);
};
const NamedOrder SomeOrders[] = {
    {"random", Shuffled},
    {"one cycle through every record", OneCycle},
    {"pairs", Pairs},
    {"long cycles among short ones", LongAndShort},
};

TEST(StepPlanner, TheUndoOrderOfTheStepsDonePutsTheFileBackAfterAny) {
  const uint64_t R = 3;
  for (const NamedOrder& o : SomeOrders) {
    for (uint64_t n : {2, 5, 13, 40}) {
      for (uint64_t seed = 0; seed < 3; ++seed) {
        Order order = OrderOf(o.places(n, seed));
        for (uint64_t capacity = 1; capacity <= n; ++capacity) {
          for (bool windows : {false, true}) {
            SCOPED_TRACE(std::string(o.what) + ", n " + std::to_string(n) +
                         " seed " + std::to_string(seed) + " capacity " +
                         std::to_string(capacity) +
                         (windows ? ", in windows" : ""));
            // Room for capacity records, and a little more than that.
            StepPlanner p = StepPlanner::OfMoves(order.moves, n, R,
                                                 capacity * R + R - 1, windows);
            ASSERT_EQ(p.Capacity(), capacity);
            Stepped run{std::vector<uint64_t>(n), {}};
            std::iota(run.file.begin(), run.file.end(), uint64_t{0});
            const std::vector<uint64_t> original = run.file;
            Step step;
            for (uint64_t k = 0;; ++k) {
              SCOPED_TRACE("after " + std::to_string(k) + " steps");
              bool carried = true;
              uint64_t leader = Garbage;
              Order undo = p.UndoOrder(order.moves, carried, leader);
              EXPECT_EQ(undo.records, n);
              ASSERT_TRUE(IsAPlan(undo));
              // The carry is wanted exactly while a cycle is in progress.
              ASSERT_EQ(carried, run.carry_held);
              if (!carried) {
                EXPECT_EQ(leader, Garbage);
              }
              // As a permutation of the file, then the closing record.
              std::vector<uint64_t> back = run.file;
              for (const Move& m : undo.moves) back[m.slot] = run.file[m.from];
              if (carried) back[leader] = run.carry;
              ASSERT_EQ(back, original);
              // And in steps of the same room, as a put-back makes them.
              Stepped put{run.file, {}};
              StepPlanner q = StepPlanner::OfMoves(
                  undo.moves, n, R, capacity * R + R - 1, windows);
              Step s;
              while (q.Next(s)) put.Run(s);
              if (carried) put.file[leader] = run.carry;
              ASSERT_EQ(put.file, original);
              if (!p.Next(step)) break;
              run.Run(step);
            }
            std::vector<uint64_t> wanted(n);
            for (uint64_t i = 0; i < n; ++i) wanted[i] = order.At(i);
            EXPECT_EQ(run.file, wanted);
          }
        }
      }
    }
  }
}

// A few hundred records moved among many left alone, so that a moved
// slot is found among the moves by search.
std::vector<uint64_t> Sparse(uint64_t n, uint64_t seed) {
  std::vector<uint64_t> moving;
  for (uint64_t i = seed % 7; i < 40 * n; i += 37) moving.push_back(i);
  std::vector<uint64_t> to = moving;
  std::mt19937_64 rng(seed);
  Shuffle(to, rng);
  std::vector<uint64_t> places(40 * n);
  std::iota(places.begin(), places.end(), uint64_t{0});
  for (size_t k = 0; k < moving.size(); ++k) places[moving[k]] = to[k];
  return places;
}

// Moves among a few thousand slots spread over 2^40 records, permuted.
std::vector<Move> FarApart(uint64_t moved, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> slots;
  for (uint64_t i = 0; i < moved; ++i) {
    slots.push_back((i << 28) + rng() % (uint64_t{1} << 27));
  }
  std::vector<uint64_t> to = slots;
  Shuffle(to, rng);
  std::vector<Move> moves;
  for (size_t k = 0; k < slots.size(); ++k) {
    if (slots[k] != to[k]) moves.push_back({slots[k], to[k]});
  }
  return moves;
}

// Every field of every step a planner makes, and of the undo order after
// each, run through one hash: the writes joined back, so that the digest
// is the steps' whatever the bound on a write's count.
class StepsDigest {
 public:
  StepsDigest() { XXH3_64bits_reset(&state_); }
  void Add(uint64_t v) { XXH3_64bits_update(&state_, &v, sizeof v); }
  void Add(const Step& s) {
    Add(s.number);
    Add(s.journal.size());
    for (const SlotRun& r : s.journal) {
      Add(r.slot);
      Add(r.count);
    }
    const std::vector<WholeWrite> writes = Joined(s.writes);
    Add(writes.size());
    for (const WholeWrite& w : writes) {
      Add(w.slot);
      Add(w.count);
      Add(static_cast<uint64_t>(w.source));
      Add(w.from);
      Add(static_cast<uint64_t>(w.stride));
    }
    Add(s.journal_at);
    Add(s.carry_in);
    Add(s.carry_out);
    Add(s.carry_slot);
  }
  void AddUndo(const StepPlanner& p, const Order& order) {
    bool carried = false;
    uint64_t leader = 0;
    Order undo = p.UndoOrder(order.moves, carried, leader);
    Add(undo.records);
    Add(undo.moves.size());
    for (const Move& m : undo.moves) {
      Add(m.slot);
      Add(m.from);
    }
    Add(carried);
    if (carried) Add(leader);
  }
  uint64_t Digest() const { return XXH3_64bits_digest(&state_); }

 private:
  XXH3_state_t state_;
};

// The steps of a plan are part of its journal's format: a recovery makes
// them again from the plan, the record size and the room (rule 5), so a
// journal left by an earlier build is finished by the same steps. These
// digests of every step of fixed plans were taken from the planner as the
// journals of version 3 were first made by it.
TEST(StepPlanner, TheStepsOfFixedPlansStayTheOnesTheirJournalsWereMadeBy) {
  enum Kind { Random, Cycle, Paired, Long, Sparse40, Far, Reverse };
  struct Case {
    Kind kind;
    uint64_t n;  // records, or moves for Far
    uint64_t seed;
    uint64_t record_size;
    uint64_t room;  // bytes
    bool windows;
    uint64_t digest;
  };
  const Case cases[] = {
      // The walk of cycles: rooms of one record, a few, many.
      {Random, 201, 1, 3, 3, false, 0x8baded89f239639c},
      {Random, 201, 2, 3, 20, false, 0xfa2ea37a474397a3},
      {Random, 5000, 3, 64, 64 * 100, false, 0x800211e9903f2c3a},
      {Cycle, 5000, 4, 8, 8 * 37, false, 0x3980c00e7241f91d},
      {Long, 300, 5, 5, 5 * 9 + 4, false, 0xeb290f5c907f42},
      {Paired, 999, 6, 1, 7, false, 0xbf3d17a599e72a76},
      {Sparse40, 50, 7, 16, 16 * 11, false, 0x46342ab2a9801d5c},
      {Far, 3000, 8, 64, 64 * 200, false, 0xc310e27a9fb4af15},
      // A step of a list at its most records, whatever the room.
      {Cycle, MaxStepMoves + 50000, 9, 4, uint64_t{8} << 20, false,
       0x5466f38896d51cc8},
      // Windows: one window, two to MaxWindows grouped first, more than
      // MaxWindows, windows of one record.
      {Random, 201, 10, 3, 3 * 300, true, 0x1420c39abe2dc30e},
      {Random, 5000, 11, 64, 64 * 2000, true, 0xf5ff64f30261b8b2},
      {Random, 5000, 12, 64, 64 * 1001 + 63, true, 0x4a897d72eaff6566},
      {Cycle, 5000, 13, 8, 8 * 64, true, 0x406927f592497229},
      {Paired, 5000, 14, 1, 100, true, 0x323aab16ba0c04ed},
      {Long, 3000, 15, 5, 5 * 50, true, 0x8cd65bab92b2543c},
      {Sparse40, 200, 16, 16, 16 * 50, true, 0xfb3f92bca718e0ec},
      {Random, 5000, 17, 64, 64 * 4, true, 0xcbce092c2c8635ca},
      {Random, 5000, 18, 64, 64 * 2 + 1, true, 0x9191690da5e4883},
      {Random, 5000, 19, 64, 64 * 3, true, 0x54140745f01cdcba},
      {Far, 3000, 20, 64, 64 * 256, true, 0x302ccc961100eb21},
      {Far, 3000, 21, 64, 64 * 3, true, 0xf80622d260796e8c},
      // Windows asked for in a room of one record: the walk.
      {Random, 201, 26, 3, 5, true, 0xa61f09b4fd47fcc4},
      // Windows of the default room's most records, grouped.
      {Random, MaxStepMoves + 50000, 22, 64, uint64_t{64} << 20, true,
       0xe5622287c9bd94c0},
      // The reversal by rule.
      {Reverse, 1001, 23, 4, 4, false, 0x34afaf5aaaaad048},
      {Reverse, 1001, 24, 4, 4 * 30 + 3, false, 0xed070ce789e85f8d},
      {Reverse, 100000, 25, 64, 64 * 1000, false, 0xcf985c3af9b946b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case of seed " + std::to_string(c.seed));
    Order order;
    switch (c.kind) {
      case Random:
        order = OrderOf(Shuffled(c.n, c.seed));
        break;
      case Cycle:
        order = OrderOf(OneCycle(c.n, c.seed));
        break;
      case Paired:
        order = OrderOf(Pairs(c.n, c.seed));
        break;
      case Long:
        order = OrderOf(LongAndShort(c.n, c.seed));
        break;
      case Sparse40:
        order = OrderOf(Sparse(c.n, c.seed));
        break;
      case Far:
        order.records = uint64_t{1} << 40;
        for (const Move& m : FarApart(c.n, c.seed)) order.moves.push_back(m);
        break;
      case Reverse:
        order.records = c.n;
        break;
    }
    StepPlanner p =
        c.kind == Reverse
            ? StepPlanner::OfReverse(c.n, c.record_size, c.room)
            : StepPlanner::OfMoves(order.moves, order.records, c.record_size,
                                   c.room, c.windows);
    StepsDigest d;
    d.Add(p.Capacity());
    d.Add(p.Count());
    // The undo order after the first steps and every 64th, of plans of
    // a few thousand moves.
    const bool undo = c.kind != Reverse && order.moves.size() <= 5000;
    Step step;
    while (p.Next(step)) {
      d.Add(step);
      if (undo && (step.number <= 64 || step.number % 64 == 0))
        d.AddUndo(p, order);
    }
    d.Add(p.Made());
    EXPECT_EQ(d.Digest(), c.digest) << std::hex << "0x" << d.Digest();
  }
}

TEST(StepWindows, ListsEndInOrderWhateverStepIsCut) {
  std::vector<NamedOrder> orders(std::begin(SomeOrders), std::end(SomeOrders));
  orders.push_back({"sparse", Sparse});
  for (const NamedOrder& o : orders) {
    for (uint64_t n : {2, 3, 5, 17, 64, 201}) {
      for (uint64_t seed = 0; seed < 3; ++seed) {
        Order order = OrderOf(o.places(n, seed));
        const uint64_t m = order.moves.size();
        // Rooms of two records, of a few, and beyond every record.
        for (uint64_t room : {2, 3, 4, 7, 12, 30, 700}) {
          for (Cut cut : AllCuts) {
            SCOPED_TRACE(std::string(o.what) + ", n " + std::to_string(n) +
                         " seed " + std::to_string(seed) + " room " +
                         std::to_string(room) + " cut " +
                         std::to_string(static_cast<int>(cut)));
            ASSERT_TRUE(StepPlanner::WindowsServe(m, 3, 3 * room + 2));
            // One window where the room holds every move, else a window
            // of half the room a step, whatever the order, after a step
            // for each two windows that groups their records by the
            // window they go to, where they are more than one of two
            // records or more.
            const uint64_t windows =
                m <= room ? (m > 0 ? 1 : 0) : (m + room / 2 - 1) / (room / 2);
            EXPECT_EQ(RunAll(order, false, 3, 3 * room + 2, cut, seed, true),
                      room >= 4 && windows > 1 ? windows + (windows + 1) / 2
                                               : windows);
          }
        }
      }
    }
  }
  // A room of one record takes the walk of cycles, which carries.
  EXPECT_FALSE(StepPlanner::WindowsServe(10, 3, 5));
}

}  // namespace

// Made of a plan given a piece at a time, as a recovery reads it, the
// planner makes the steps it makes of the moves held whole, and refuses
// the sources no order has.
TEST(StepWindows, APlannerMadeInPiecesMakesTheStepsOfTheWholeMovesOrRefuses) {
  for (uint64_t n : {2, 17, 201, 5000}) {
    for (uint64_t room : {2, 7, 64, 6000}) {
      SCOPED_TRACE(std::to_string(n) + " records, room " +
                   std::to_string(room));
      Order order = OrderOf(Shuffled(n, n + room));
      const std::span<const Move> moves(order.moves.data(), order.moves.size());
      ASSERT_TRUE(StepPlanner::WindowsServe(moves.size(), 8, 8 * room));
      StepPlanner whole =
          StepPlanner::OfMoves(moves, n, 8, 8 * room, /*windows=*/true);
      StepPlanner pieces =
          StepPlanner::OfWindowsInPieces(moves.size(), n, 8, 8 * room);
      // The slots in runs of adjacent ones, the sources three at a time.
      for (size_t i = 0; i < moves.size();) {
        size_t end = i + 1;
        while (end < moves.size() && moves[end].slot == moves[end - 1].slot + 1)
          ++end;
        pieces.AddSlots(moves[i].slot, end - i);
        i = end;
      }
      std::vector<uint64_t> sources;
      for (const Move& m : moves) sources.push_back(m.from);
      for (size_t i = 0; i < sources.size(); i += 3) {
        ASSERT_TRUE(
            pieces.AddSources(std::span<const uint64_t>(sources).subspan(
                i, std::min<size_t>(3, sources.size() - i))));
      }
      ASSERT_TRUE(pieces.Ready());
      EXPECT_EQ(pieces.Count(), whole.Count());
      Step a, b;
      for (;;) {
        const bool more = whole.Next(a);
        ASSERT_EQ(pieces.Next(b), more);
        if (!more) break;
        ASSERT_EQ(a, b) << "step " << a.number;
      }
    }
  }
  // Slots 1, 2, 3 and 5 of 10 moved; sources that no order has.
  struct {
    const char* what;
    std::vector<uint64_t> sources;
    bool taken;  // AddSources takes them, and Ready then refuses
  } refused[] = {
      {"a slot its own source", {2, 1, 3, 5}, false},
      {"a source twice", {2, 3, 2, 1}, false},
      {"a source that does not move", {2, 4, 5, 1}, false},
      {"a source past the records", {2, 3, 5, 10}, false},
      {"a source far past the records", {2, 3, 5, ~uint64_t{0}}, false},
      {"too many sources", {2, 3, 5, 1, 2}, false},
      {"too few sources", {2, 3, 5}, true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    StepPlanner p = StepPlanner::OfWindowsInPieces(4, 10, 8, 8 * 100);
    p.AddSlots(1, 3);
    p.AddSlots(5, 1);
    const bool taken = p.AddSources(c.sources);
    EXPECT_EQ(taken, c.taken);
    if (taken) {
      EXPECT_FALSE(p.Ready());
    }
  }
  // The same sources in order are taken.
  StepPlanner p = StepPlanner::OfWindowsInPieces(4, 10, 8, 8 * 100);
  p.AddSlots(1, 3);
  p.AddSlots(5, 1);
  const std::vector<uint64_t> good = {2, 3, 5, 1};
  EXPECT_TRUE(p.AddSources(good));
  EXPECT_TRUE(p.Ready());
}
