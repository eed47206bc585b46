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

// Leaves out of order the moves whose record holds the same bytes as the
// slot it moves into (equal records, the holes of a sparse file), so that
// only slots whose bytes change are journaled and written: the record that
// moves out of such a slot moves instead from where its bytes came, and an
// order that changes no byte is left with no moves. Reads each changed slot
// once, in large requests, and again, with the record that would move in,
// only where their sums agree. 0, or minus the run-time error number.
int LeaveOutEqualMoves(const ReorderLayout& file, Order& order,
                       const ReorderProgress& progress);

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
// (stepped.h): a stop between steps puts back the steps done.
ReorderResult ReorderRecords(const ReorderLayout& file, Order& order,
                             const JournalPlace& place,
                             const std::function<int()>& stopping,
                             const ReorderProgress& progress,
                             int64_t reserve = 0, uint64_t room = UINT64_MAX);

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
