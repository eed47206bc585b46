// SPDX-License-Identifier: MIT
// Version 3 of the journal, for a write-back in steps within a bounded
// room: the bytes of each part, encoded and decoded, with no I/O.
//
// Numbers are little-endian. Each part that is written carries an XXH3 sum
// of all its own bytes before the sum, seeded with the header's sum, so
// that a part torn by a power cut, left from an earlier step, or taken from
// another journal fails its sum. The parts that change during the run each
// lie in a 512-byte sector of their own, so that tearing one tears no other.
//   header, 128 bytes at 0:
//     0  8 bytes "KLDRJRNL"      8  u32 version, 3
//    12  u32 flags: 1, the sum at 112 covers the header and the trailing
//        bytes alone; 2, the plan puts back the order the file had before
//        an earlier plan was cut short, so that its end is the old order;
//        4, a closing record follows the room; 8, the list's steps take it
//        a window at a time, and not by its cycles (see steps.h)
//    16  u32 the plan's kind: 0, a list of moves; 1, the reversal
//    20  u32 0
//    24  u64 the data file's device   32  u64 its inode   40  u64 its size
//    48  u64 the data area's offset   56  u64 its length
//    64  u64 the length of a record
//    72  u64 the room: bytes of old records the journal holds at most
//    80  u64 runs of adjacent moved slots   88  u64 moved records
//    96  u64 steps   104 u64 the journal's own length
//   112  u64 the sum of the bytes the write-back leaves as they are, as in
//        version 2   120 u64 the header's sum (XXH3 of bytes 0 to 120)
//   the plan, at 128: for a list, each run as u64 first slot and u64
//     count, in slot order; then for each moved slot, in slot order, u64
//     the slot whose record moves into it. Then its sum. A reversal's plan
//     is its sum alone.
//   the done mark, at the plan's end rounded up to 4096: "KLDRDONE", u64
//     the last step done (0 before the first), u64 sum.
//   the step's head, 512 bytes further: "KLDRSTEP", u64 the step's number,
//     u64 its records, u64 where they lie in the room (in records), u64 sum
//     of the head and of those records' bytes.
//   the carry's head, 1024 bytes further: "KLDRCARY", u64 the step that
//     wrote it, u64 the carried slot, u64 sum of the head and the record.
//   the room, 4096 bytes after the done mark: max(1, room / record length)
//     records: the carry at its start while one is held, the step's records
//     where its head says. The journal ends there, or after the closing
//     record: "KLDRLAST", u64 its slot, u64 sum of the head and the record,
//     then the record's bytes, written into its slot once every step is
//     done (a put-back's plan holds the one record the file then lacks).
// A step writes its head, its records and any carry, and syncs; then its
// slots, synced; then the done mark, synced. So the next run, finding the
// done mark at d, redoes step d + 1 from the journal when the step's head
// names it and its sum holds, and otherwise makes step d + 1 anew: its
// journal was torn before any of its slots was written. A done mark that
// fails its sum was torn while being written: the step's head, whole,
// names the step to redo.
#ifndef KELDORAN_JOURNAL_FORMAT3_H_
#define KELDORAN_JOURNAL_FORMAT3_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "reorder/moves.h"

inline constexpr size_t Header3Size = 128;
inline constexpr size_t PlanRunSize = 16;
inline constexpr size_t PlanFromSize = 8;
inline constexpr size_t DoneMarkSize = 24;
inline constexpr size_t StepHeadSize = 40;
inline constexpr size_t CarryHeadSize = 32;
inline constexpr size_t ClosingHeadSize = 24;

enum class PlanKind : uint32_t { Moves = 0, Reverse = 1 };

// What a version 3 header records.
struct Header3 {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t area_offset = 0;
  uint64_t area_length = 0;
  uint64_t record_size = 0;
  uint64_t room = 0;
  PlanKind kind = PlanKind::Moves;
  uint64_t runs = 0;
  uint64_t moved = 0;
  uint64_t steps = 0;
  uint64_t unchanged = 0;
  bool edges_only = false;
  bool undoes = false;   // flag 2
  bool closing = false;  // flag 4
  bool windows = false;  // flag 8
  bool operator==(const Header3&) const = default;
};

// Where the parts of a journal lie, and its length.
struct Layout3 {
  uint64_t plan;
  uint64_t plan_length;  // with its sum
  uint64_t done;
  uint64_t step_head;
  uint64_t carry_head;
  uint64_t room;
  uint64_t room_records;
  uint64_t closing;  // the closing record's head, when there is one
  uint64_t length;
};

// The layout of the journal of h; false when its numbers overflow.
bool LayoutOf3(const Header3& h, Layout3& layout);

// The header of h, with its length and sum. False when h cannot be laid
// out.
bool EncodeHeader3(const Header3& h, uint8_t out[Header3Size]);

// Reads a header, trusting it only when whole and consistent: its sum, its
// fields within what a write-back makes (the area within the file, a room
// of at least a record, the plan's counts within the records), and its
// length that of the journal, length bytes. Returns whether it is trusted.
bool DecodeHeader3(const uint8_t in[Header3Size], uint64_t length, Header3& h);

// The header's sum, which seeds every other part's.
uint64_t HeaderSum3(const uint8_t header[Header3Size]);

// The runs of adjacent slots among moves.
uint64_t PlanRuns3(std::span<const Move> moves);

// Hands put the plan of moves (in slot order) in pieces, its sum last; a
// reversal's plan is its sum alone (moves empty).
void EncodePlan3(uint64_t seed, std::span<const Move> moves,
                 const std::function<void(const uint8_t*, size_t)>& put);

// Reads the plan in bytes (with its sum) of a header h of kind Moves into
// moves: false unless its sum holds, its runs stand in order within the
// area's records and count h.moved slots, and their sources are those same
// slots, none twice and none its own.
bool DecodePlan3(uint64_t seed, const Header3& h,
                 std::span<const uint8_t> bytes, std::vector<Move>& moves);

// Reads the plan of a header h of kind Moves as DecodePlan3 does, a piece
// at a time through read (n bytes from at on within the plan, into to: 0,
// or minus the run-time error number), so that neither its bytes nor its
// moves are held whole: its runs of slots handed to slots in order, then
// the slots' sources, in slot order, to sources a piece at a time, which
// tells whether they hold (each a moved slot, none twice and none its
// own). 1 when the plan holds, 0 when it does not, or minus the run-time
// error number of read. What was handed on is to be trusted only on 1.
int DecodePlanInPieces3(
    uint64_t seed, const Header3& h,
    const std::function<int(uint64_t at, size_t n, uint8_t* to)>& read,
    const std::function<void(uint64_t first, uint64_t count)>& slots,
    const std::function<bool(std::span<const uint64_t>)>& sources);

// The done mark of step.
void EncodeDone3(uint64_t seed, uint64_t step, uint8_t out[DoneMarkSize]);
bool DecodeDone3(uint64_t seed, const uint8_t in[DoneMarkSize], uint64_t& step);

// A step's head: its number, how many records its journal holds and where
// in the room they lie.
struct StepHead3 {
  uint64_t number = 0;
  uint64_t records = 0;
  uint64_t at = 0;
  bool operator==(const StepHead3&) const = default;
};

// The head of step, whose records are bytes.
void EncodeStepHead3(uint64_t seed, const StepHead3& step,
                     std::span<const uint8_t> bytes, uint8_t out[StepHeadSize]);
// Reads a head's fields, before its records are read: false unless it is
// a step's head whose records fit a room of room_records.
bool ReadStepHead3(const uint8_t in[StepHeadSize], uint64_t room_records,
                   StepHead3& step);
// Whether the head's sum holds over it and bytes, its records.
bool StepHolds3(uint64_t seed, const uint8_t in[StepHeadSize],
                std::span<const uint8_t> bytes);

// The carried record: the step that wrote it, its slot, its old bytes.
struct CarryHead3 {
  uint64_t step = 0;
  uint64_t slot = 0;
  bool operator==(const CarryHead3&) const = default;
};
void EncodeCarryHead3(uint64_t seed, const CarryHead3& carry,
                      std::span<const uint8_t> record,
                      uint8_t out[CarryHeadSize]);
// Whether in is the head of record with its sum holding; carry then holds
// its fields.
bool DecodeCarry3(uint64_t seed, const uint8_t in[CarryHeadSize],
                  std::span<const uint8_t> record, CarryHead3& carry);

// The closing record: its slot and bytes.
void EncodeClosing3(uint64_t seed, uint64_t slot,
                    std::span<const uint8_t> record,
                    uint8_t out[ClosingHeadSize]);
bool DecodeClosing3(uint64_t seed, const uint8_t in[ClosingHeadSize],
                    std::span<const uint8_t> record, uint64_t& slot);

#endif  // KELDORAN_JOURNAL_FORMAT3_H_
