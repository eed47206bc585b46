// SPDX-License-Identifier: MIT
// The steps of a write-back in bounded room: which slots each step writes,
// where each one's new bytes come from, and which old bytes its journal
// holds, so that the journal never holds more than a set room of old bytes.
//
// The room holds capacity = max(1, room / record size) records. A carried
// record, when there is one, lies in the room's first record; a step's own
// old bytes lie from journal_at on (1 while a record is carried, else 0).
// A step runs so: its old bytes (and the carry it writes) are made durable
// in the journal; its slots are written and synced; its number is made
// durable as done. The next step's journal then overwrites this one's.
//
// The steps walk the order's cycles, each from its least slot s0 along
// s0 <- s1 = from(s0) <- s2 = from(s1) ... back to s0, the cycles in the
// order of their least slots. A step takes whole cycles while they fit in
// its room; a cycle longer than the capacity is cut into pieces, one a
// step, and only its leader s0's old bytes are carried from the step that
// overwrites s0 to the one that writes its last slot. So:
// 1. Each new slot's bytes come from a slot that no step up to this one
//    writes (read from the file), from the step's own journal (a slot this
//    step overwrites), or from the carry. A piece s_i..s_j of a cycle needs
//    s_(i+1)..s_j from the journal and s_(j+1), written by a later step,
//    from the file; a slot overwritten by an earlier step is needed later
//    only when it is the leader of a cycle in progress: the carry.
// 2. So a step torn anywhere is redone from its journal and the file
//    alone: it changes none of the slots it reads from the file.
// 3. At most one cycle is in progress, so at most one record is carried;
//    it is written only by a step that holds no carry, so the room's first
//    record is never overwritten while its bytes are still wanted, and a
//    step's journal never overlaps a carry still held. Old bytes of a
//    step overwritten by the next step's journal are no longer wanted:
//    every record of them has its new slot written in that step.
// 4. Journal records plus the carry never exceed the capacity, and every
//    step writes at least one slot, so the steps end.
// 5. The steps depend on the order, the record size and the room alone: a
//    recovery that knows them and the last step done makes the same next
//    step (Skip), and finishes the file by the plan.
// 6. No slot is written before the plan is durable, so that a run cut short
//    before then is put back from nothing at all.
// A list's step takes at most MaxStepMoves records whatever the room, so
// that its description in memory stays within about 56 MiB. The reversal
// is the same walk by rule, with no list: its cycles are the pairs
// (i, n - 1 - i), so step k swaps the k-th window from the front with the
// k-th from the back, both sets of old bytes in its journal, and a step
// takes two runs of memory whatever the number of records.
//
// A list may instead be taken a window at a time, where the journal flags
// it so: after the grouping steps below, each step takes the next window
// of capacity / 2 moved slots (in slot order), or of all of them where
// the capacity holds them. Each slot of the window gets its record from
// wherever earlier steps left it: the window itself, or a later slot. The
// window's records that go later take the places those leave, the least
// record for the least place. So a step's slots, the window's and those
// places, are a permutation of one another, and:
// 7. A step's journal holds the old bytes of every slot it writes and
//    every slot it reads: each new slot's bytes come from its journal, so
//    a step torn anywhere is redone from its journal alone, and a slot may
//    be written again by a later step. A step's journal holds at most the
//    window's records and as many places beyond it: the capacity.
// 8. Every slot before the window holds its new record, so the windows end
//    the order in as many steps as it has windows, whatever it is; a step
//    whose window is in order already writes nothing.
// 9. Its memory is 8 bytes a moved slot (where the record each slot wants
//    lies, and which slot the record lying in each wants), beside the
//    moved slots themselves (4 bytes each, 8 past 2^32 records) and the
//    step's own: it needs the moves no more once it is made. The walk of
//    cycles reads the order one cycle link after another, each a wait on
//    memory; the windows read it in slot order, so a step costs little
//    beyond its input and output.
// Where the windows are 2 to MaxWindows, of two records or more, steps
// first put each window's records in groups by the window they go to, in
// the order they lie, two windows a step: within each window, so rule 7
// holds, and the records a later window wants then lie in runs, as do the
// places they leave, so that its step reads and writes runs rather than a
// record here and there all over the file. The steps are then the windows
// and half as many again.
#ifndef KELDORAN_JOURNAL_STEPS_H_
#define KELDORAN_JOURNAL_STEPS_H_

#include <cstdint>
#include <span>
#include <vector>

#include "reorder/moves.h"

// The most records a step of a list of moves takes.
inline constexpr uint64_t MaxStepMoves = uint64_t{1} << 20;

// Where a written slot's new bytes come from.
enum class StepSource : uint8_t {
  File,     // the old bytes of a slot no step so far has written
  Journal,  // a record of the step's own journal
  Carry,    // the carried record
};

// The most slots one write takes: a run of more, which only a reversal in
// a room of more than twice as many records makes, is written as several,
// each going on where the one before it ends.
inline constexpr uint64_t MaxWriteCount = UINT32_MAX;

// count slots from slot on; slot + i gets the bytes at from + i * stride of
// source (a slot of the file, or a record of the step's journal). In 24
// bytes, as a step of a list holds as many as a million.
struct StepWrite {
  StepWrite() = default;
  constexpr StepWrite(uint64_t slot_, uint32_t count_, StepSource source_,
                      uint64_t from_, int8_t stride_)
      : slot(slot_),
        from(from_),
        count(count_),
        source(source_),
        stride(stride_) {}
  uint64_t slot = 0;
  uint64_t from = 0;
  uint32_t count = 0;
  StepSource source = StepSource::File;
  int8_t stride = 1;  // 1 or -1
  bool operator==(const StepWrite&) const = default;
};
static_assert(sizeof(StepWrite) == 24);

// count slots from slot on.
struct SlotRun {
  uint64_t slot;
  uint64_t count;
  bool operator==(const SlotRun&) const = default;
};

struct Step {
  uint64_t number = 0;  // from 1
  // The slots whose old bytes are the step's journal, in journal order
  // (ascending), in runs.
  std::vector<SlotRun> journal;
  // What the step writes, by ascending slot.
  std::vector<StepWrite> writes;
  uint64_t journal_at = 0;  // where its journal lies in the room, in records
  bool carry_in = false;    // a record carried from an earlier step is held
  bool carry_out = false;   // the step writes carry_slot's old bytes as carry
  uint64_t carry_slot = 0;  // the carried record's slot, either way

  uint64_t JournalRecords() const;
  uint64_t Written() const;
  bool operator==(const Step&) const = default;
};

// Makes the steps one at a time. The moves are the order's (in slot order,
// as Order holds them) and must outlive the planner, unless it takes them
// a window at a time (NeedsMoves).
class StepPlanner {
 public:
  // With windows, the steps take the list a window at a time (rules 7 to
  // 9); else they walk its cycles.
  static StepPlanner OfMoves(std::span<const Move> moves, uint64_t records,
                             uint64_t record_size, uint64_t room,
                             bool windows = false);
  // Whether a list of moves can be taken a window at a time in room: two
  // records fit it, and the moves can be counted in 32 bits.
  static bool WindowsServe(uint64_t moves, uint64_t record_size, uint64_t room);
  // The planner that OfMoves makes with windows, where they serve, of
  // moved moves given a piece at a time rather than held whole, as a
  // recovery reads them from its journal: every slot in order
  // (AddSlots), then every source in the order of their slots
  // (AddSources), then Ready.
  static StepPlanner OfWindowsInPieces(uint64_t moved, uint64_t records,
                                       uint64_t record_size, uint64_t room);
  // The next count slots, from slot on, each past the one before.
  void AddSlots(uint64_t slot, uint64_t count);
  // The next slots' sources: false where one is not a moved slot, is its
  // own slot, or was a source before.
  bool AddSources(std::span<const uint64_t> sources);
  // Once every source is given: false where they are not all there.
  bool Ready();
  static StepPlanner OfReverse(uint64_t records, uint64_t record_size,
                               uint64_t room);
  // Ends the reversal after its first steps steps, as the put-back of
  // those steps does: each pair is its own cycle, so they undo it.
  void StopAfter(uint64_t steps) { limit_ = steps; }

  // Whether the steps read the moves the planner was made of: else they
  // may be freed, as the planner keeps what it needs of them.
  bool NeedsMoves() const { return !windows_ && !reverse_; }
  // Records of old bytes a step's journal and the carry hold at most:
  // those of the room, and for a list no more than MaxStepMoves.
  uint64_t Capacity() const { return capacity_; }
  // Makes the next step into step: false when the order is complete.
  bool Next(Step& step);
  // Takes the steps up to done as made, as a recovery does: false when the
  // order has fewer.
  bool Skip(uint64_t done);
  // The number of steps of the whole order, counted on a copy.
  uint64_t Count() const;
  // The steps made so far.
  uint64_t Made() const { return made_; }
  // The order that puts back what the steps made so far wrote, for a list:
  // each slot they wrote gets the slot that now holds its old bytes. A
  // cycle in progress has its leader's old bytes in the carry alone: the
  // order then gives the leader the bytes of the last slot written (which
  // are also still in their own slot), and leader is set, for the carry's
  // bytes to be written there last. Otherwise leader is left alone and
  // false returned through carried. plan is the moves the planner was made
  // of (again, where it no longer needs them).
  Order UndoOrder(std::span<const Move> plan, bool& carried,
                  uint64_t& leader) const;

 private:
  StepPlanner() = default;
  bool NextOfMoves(Step& step);
  bool NextOfWindows(Step& step);
  bool NextOfGrouping(Step& step);
  // Journals the slots of the window [a, e) whose record is found
  // elsewhere (finds_), in order, numbering them on from own in
  // journal_index_.
  void JournalWindow(uint64_t a, uint64_t e, uint32_t& own, Step& step);
  bool NextOfReverse(Step& step);
  // The index of a moved slot among moves (those of the planner, or plan).
  uint64_t IndexOf(uint64_t slot) const { return IndexIn(moves_, slot); }
  uint64_t IndexIn(std::span<const Move> moves, uint64_t slot) const;
  // The same among the moved slots, a window at a time: moved_ where slot
  // is none of them.
  uint64_t IndexOfSlot(uint64_t slot) const;
  uint64_t From(uint64_t slot) const { return moves_[IndexOf(slot)].from; }
  // The i-th moved slot, a window at a time.
  uint64_t Slot(uint64_t i) const { return wide_ ? slots_[i] : narrow_[i]; }
  bool Visited(uint64_t i) const { return visited_[i / 64] >> (i % 64) & 1; }
  void Visit(uint64_t slot);
  // Walks the cycle in progress from cursor_ while the room allows.
  void WalkPiece(uint64_t& used);

  bool reverse_ = false;
  uint64_t limit_ = UINT64_MAX;  // the reversal's steps at most
  std::span<const Move> moves_;  // none once taken a window at a time
  uint64_t moved_ = 0;           // the moves' number
  uint64_t records_ = 0;
  uint64_t capacity_ = 1;
  uint64_t made_ = 0;  // steps made so far
  // Of the moves: which slots are written, and where to look for the next
  // cycle's leader.
  std::vector<uint64_t> visited_;
  uint64_t scan_ = 0;
  // The cycle in progress, if any: its leader, and the next slot to write.
  bool spanning_ = false;
  uint64_t leader_ = 0;
  uint64_t cursor_ = 0;
  // The step being made: its writes as (slot, source, from slot), and the
  // slots of its journal.
  struct Taken {
    uint64_t slot;
    StepSource source;
    uint64_t from;
  };
  std::vector<Taken> taken_;
  std::vector<uint64_t> journaled_;
  std::vector<uint64_t> walked_;  // the moves of a cycle being taken whole
  bool counting_ = false;         // steps counted, not laid out
  // Taken a window at a time, slots and records by their index among the
  // moves: the window's length; the moved slots, in 4 bytes each where
  // the records allow, else in 8; where the record that each slot is to
  // hold lies now, and the slot that the record lying in each is to go
  // to; for the step being made, where each slot of the window finds its
  // record, the places beyond the window it reads (as bits, with the
  // count of those in the words before each), and the journal's index of
  // each slot of the window.
  bool windows_ = false;
  uint64_t window_ = 0;
  uint64_t sourced_ = 0;  // sources given so far, made in pieces
  bool wide_ = false;
  std::vector<uint32_t> narrow_;
  std::vector<uint64_t> slots_;
  std::vector<uint32_t> lies_;
  std::vector<uint32_t> goes_;
  std::vector<uint32_t> finds_;
  std::vector<uint32_t> wanted_;
  std::vector<uint64_t> beyond_;
  std::vector<uint32_t> before_;
  std::vector<uint32_t> journal_index_;
  // Steps that first group each window's records by the window they go
  // to (0 for none), and for the step being made, where the record that
  // comes to each slot of the window goes.
  uint64_t groups_ = 0;    // the windows grouped
  uint64_t grouping_ = 0;  // the steps that group them, two a step
  std::vector<uint32_t> came_;
};

// The most windows a list is grouped in, for the table of where each
// window's records go.
inline constexpr uint64_t MaxWindows = 1024;

#endif  // KELDORAN_JOURNAL_STEPS_H_
