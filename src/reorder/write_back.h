// SPDX-License-Identifier: MIT
// keldoran-reorder's write-back: the records of a data file of any size
// put in a new order in place, through the rollback journal, in memory
// bounded whatever the file's size.
#ifndef KELDORAN_REORDER_WRITE_BACK_H_
#define KELDORAN_REORDER_WRITE_BACK_H_

#include <cstdint>
#include <functional>
#include <string>

#include "host/host.h"
#include "journal/journal.h"
#include "reorder/moves.h"

// The data file and where its records lie.
struct ReorderLayout {
  int fd;               // open for reading and writing, locked
  HostFileState state;  // as it was judged
  int64_t seen_at;      // the file clock just before state was taken
  int64_t size;
  uint64_t header;       // bytes before record 0
  uint64_t record_size;  // bytes in a record
  uint64_t records;      // whole records
};

// How a stage goes: its name and how far it is, for the progress line.
using ReorderProgress =
    std::function<void(const char* stage, uint64_t done, uint64_t total)>;

// What the write-back came to.
struct ReorderResult {
  enum Outcome {
    Done,        // the file holds the new order
    NotWritten,  // nothing was written in place; no journal is left
    PutBack,     // the file was written, then put back as it was
    Mixed,       // it could not be put back: the journal stays
    Unfinished,  // a run in steps failed: its journal stays, and the
                 // next run finishes what it holds
  } outcome;
  int number;              // the run-time error number of the failure, or 0
  std::string reason;      // what failed, in words
  std::string words;       // the system's words for it, ": ..." or ""
  int signal;              // the signal that stopped it, or 0
  uint64_t changed;        // records that change place
  uint64_t data_bytes;     // bytes written in place
  uint64_t journal_bytes;  // bytes written to the journal
};

// The system's words for the failure handed back as number, when it came
// from the last system call: ": words", else " (error N)"; "" for 0.
std::string FailureWords(int64_t number);

// Bytes the journal of a write-back of changed records takes.
int64_t ReorderJournalSize(uint64_t changed, uint64_t record_size);

// Whether the order's changes go in steps within room bytes of old
// records: their old bytes exceed it.
bool GoesInSteps(const Order& order, uint64_t record_size, uint64_t room);

// The records of a stretch of places, as the file held them when they were
// read, for a write-back small enough to hold its changed slots' old bytes
// in memory: LeaveOutEqualMoves reads them once and ReorderRecords
// journals and writes from them, so that no slot is read twice. Held on
// pages of their own, given back when it goes.
class HeldRecords {
 public:
  // Holds no more than at_most bytes.
  explicit HeldRecords(uint64_t at_most) : at_most_(at_most) {}
  ~HeldRecords() { Release(); }
  HeldRecords(const HeldRecords&) = delete;
  HeldRecords& operator=(const HeldRecords&) = delete;

  // Room for count records of size bytes from place first on: false when
  // they would pass the bound, or the system refuses the memory.
  bool Take(uint64_t first, uint64_t count, uint64_t size);
  uint64_t AtMost() const { return at_most_; }
  void Release();
  uint64_t First() const { return first_; }
  // The records held, 0 when none are.
  uint64_t Count() const { return count_; }
  // The record of place, one of those held.
  uint8_t* At(uint64_t place) const {
    return bytes_ + (place - first_) * size_;
  }
  // Whether the record of place is held.
  bool Holds(uint64_t place) const {
    return place >= first_ && place - first_ < count_;
  }
  // Whether every slot of moves, and every place they come from, is held.
  bool Covers(const MoveArray& moves) const;

 private:
  uint64_t at_most_;
  uint8_t* bytes_ = nullptr;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
  uint64_t size_ = 0;
};

// The most old bytes a write-back holds in memory (HeldRecords), whatever
// its room: the default room of a run in steps.
inline constexpr uint64_t HeldAtMost = uint64_t{64} << 20;

// Leaves out of order the moves whose record holds the same bytes as the
// slot it moves into (equal records, the holes of a sparse file), so that
// only slots whose bytes change are journaled and written: the record that
// moves out of such a slot moves instead from where its bytes came, and an
// order that changes no byte is left with no moves. Reads each changed slot
// once, in large requests, and again, with the record that would move in,
// only where their sums agree. 0, or minus the run-time error number.
// With held, where the places from the first changed slot to the last fit
// its bound and every record that moves comes from among them, they are
// read into held instead, in one pass, compared there, and kept there.
int LeaveOutEqualMoves(const ReorderLayout& file, Order& order,
                       const ReorderProgress& progress,
                       HeldRecords* held = nullptr);

// Puts the records of the data file in order (place i gets the record now
// at order.At(i)), crash-safe: the old bytes of every slot
// that changes go into the journal at place, grouped by the part of the
// file they move into, and are synced before the first write in place;
// the journal's removal, made durable, ends it. stopping tells whether a
// signal asks the run to stop, and with which; a stop before the first
// write in place writes nothing, one after it puts the file back.
// The moves are reordered meanwhile. reserve bytes are held beside the
// journal for a put-back until the run is done (WriteBack::HoldInReserve).
// Where the changes go in steps within room (GoesInSteps), they go so
// (stepped.h): a stop between steps puts back the steps done, and the
// moves are freed once the plan is durable where the steps need them no
// more. Where the
// places from the first changed slot to the last fit room and HeldAtMost,
// their old bytes are held in memory, read once (or taken from held, where
// LeaveOutEqualMoves left them there), journaled in slot order and written
// from there.
ReorderResult ReorderRecords(const ReorderLayout& file, Order& order,
                             const JournalPlace& place,
                             const std::function<int()>& stopping,
                             const ReorderProgress& progress,
                             int64_t reserve = 0, uint64_t room = UINT64_MAX,
                             HeldRecords* held = nullptr);

// Reverses the records of the data file in steps within room bytes of old
// records, as ReorderRecords does in steps, by rule: no move of it in
// memory or in the journal, whatever the number of records, and a pair of
// equal records left as it is.
ReorderResult ReverseRecords(const ReorderLayout& file,
                             const JournalPlace& place,
                             const std::function<int()>& stopping,
                             const ReorderProgress& progress, uint64_t room,
                             int64_t reserve = 0);

#endif  // KELDORAN_REORDER_WRITE_BACK_H_
