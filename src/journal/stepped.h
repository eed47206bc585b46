// SPDX-License-Identifier: MIT
// A write-back in steps within a bounded room: the plan made durable in a
// journal of version 3 (format3.h) before any record is written, then step
// after step (steps.h) each journaled, written and marked done, so that a
// run cut short at any point is finished by the next from its journal.
// An interrupt puts the file back by a plan that undoes the steps done,
// journaled in the same way, so that it too is finished if cut short.
//
// Why it holds, on top of the rules of journal.h:
// 1. The journal bears its name only once its plan is durable; until then
//    nothing is written, and what it left under the temporary name goes.
// 2. A step's old bytes, and the carry it starts, are durable in the
//    journal before its first slot is written; its done mark is written
//    only once its slots are synced. So the next run redoes the step after
//    the last one done from the journal, or, where that step's own journal
//    was torn, makes it anew: none of its slots was written then.
// 3. The steps follow from the plan, the record size and the room alone,
//    so the next run makes the same ones.
// 4. A put-back's journal replaces the run's own in one rename, made only
//    once it is durable: either journal describes the file as it is.
#ifndef KELDORAN_JOURNAL_STEPPED_H_
#define KELDORAN_JOURNAL_STEPPED_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "journal/journal.h"
#include "reorder/moves.h"

// The data file of a write-back in steps and where its records lie.
struct SteppedFile {
  int data;  // open for reading and writing
  HostFileState state;
  int64_t size;
  uint64_t header;       // bytes before record 0
  uint64_t record_size;  // bytes in a record
  uint64_t records;      // whole records
  uint64_t edges;        // the sum of the header and the trailing bytes
};

// The length of the journal of moves in steps within room bytes of old
// records, and how many steps they take and what they write (0 unless
// count: a walk of the whole plan).
struct SteppedSize {
  uint64_t journal;
  uint64_t steps;
  // With count, the bytes the steps of a list write in place: a list taken
  // a window at a time writes some records more than once on their way.
  uint64_t written = 0;
};
SteppedSize SteppedJournalSize(std::span<const Move> moves, uint64_t records,
                               uint64_t record_size, uint64_t room,
                               bool count = true);
// The same for the reversal of records, a plan by rule.
SteppedSize ReversedJournalSize(uint64_t records, uint64_t record_size,
                                uint64_t room);

// Step by step progress: steps done of all.
using StepProgress = std::function<void(uint64_t done, uint64_t total)>;

class SteppedWriteBack {
 public:
  struct Run;

  SteppedWriteBack(const JournalPlace& place, const SteppedFile& file,
                   uint64_t room);
  ~SteppedWriteBack();
  SteppedWriteBack(const SteppedWriteBack&) = delete;
  SteppedWriteBack& operator=(const SteppedWriteBack&) = delete;

  // Makes the journal of the plan of moves (in slot order, none its own
  // slot, outliving this unless NeedsMoves says otherwise): written under
  // the temporary name, synced, and named without replacing anything, the
  // directory synced. 0, or minus the run-time error number, failure
  // telling why.
  int Begin(std::span<const Move> moves, JournalFailure& failure);
  // Whether the steps still read the moves given to Begin: once it has
  // returned, they may be freed where they do not.
  bool NeedsMoves() const;
  // The same for the reversal of the records, a plan by rule: nothing of
  // it in memory or in the journal but its kind. A pair of equal records
  // is not written.
  int BeginReverse(JournalFailure& failure);
  // Once the plan is durable, rule 2 of journal.h: CheckAsSeen, the bytes
  // compared by the caller's bytes, since the journal holds the plan, not
  // the old bytes. Sets found and returns 0, or minus the run-time error
  // number; no step is done until it finds the file AsSeen.
  int CheckUnchanged(const SeenFile& seen, const BytesAsSeen& bytes,
                     FileFound& found);
  // Does the next step: 1, or 0 once every step is done, or minus the
  // run-time error number. After a failure the journal stays: the file is
  // put right by the next run.
  int Step(JournalFailure& failure);
  // Room held beyond the journal's end for a put-back, from Begin until
  // the put-back or the run's end, as WriteBack::HoldInReserve holds it.
  // Set before Begin.
  void HoldInReserve(int64_t bytes);
  uint64_t Done() const;
  uint64_t Steps() const;
  uint64_t JournalLength() const;  // once begun
  // Bytes written in place so far.
  uint64_t Written() const;
  // Once every step is done: the journal removed, the removal made
  // durable. 0, or minus the run-time error number.
  int Finish(JournalFailure& failure);
  // Whether a step has begun to write in place: until then a failed step
  // leaves the file as it was.
  bool Wrote() const;
  // Whether a failed Undo changed nothing, so that the steps left may still
  // be done (Step), ending the new order: its plan could not be read again.
  bool CanGoOn() const;
  // Before any write in place: the journal removed, nothing written.
  void Abandon();
  // After steps: the file put back as it was before the first, by a plan
  // that undoes them, itself journaled and done in steps. 0, or minus the
  // run-time error number (the journal of the put-back then stays).
  int Undo(const StepProgress& progress, JournalFailure& failure);
  // Closes the journal, left as it is, so that a recovery may judge and
  // finish it.
  void LetGo();

 private:
  const JournalPlace& place_;
  std::unique_ptr<Run> run_;
};

// A journal of version 3, judged: what the data file needs from it.
struct SteppedJudgement;

// Whether the journal open as fd is of version 3: 1 or 0, or minus the
// run-time error number.
int IsSteppedJournal(int fd);

// The inode of the data file the journal of version 3 open as fd, length
// bytes, names when its header is whole, else 0.
uint64_t SteppedJournalInode(int fd, int64_t length);

// Judges the journal of version 3 open as fd, length bytes, against the
// data file open as data, of state and size, met by a run of run: its
// header, plan and marks, and the bytes its run left as they are. Unfinished
// when the next run takes it on, judged then set; else a refusal.
JournalVerdict JudgeSteppedJournal(const JournalPlace& place, int fd,
                                   int64_t length, int data,
                                   const HostFileState& state, int64_t size,
                                   const RunRecords& run);

// What a journal of version 3 leads to, for the lines: whether its end is
// the old order, the steps done and all of them.
struct SteppedOutlook {
  bool undoes;
  uint64_t done;
  uint64_t steps;
};
SteppedOutlook OutlookOf(const JournalVerdict& verdict);

// Finishes the plan of the journal of verdict, under name in place,
// through data: the steps after the last one done, then the closing
// record, synced. 0, or minus the run-time error number; written then
// holds the bytes written in place. The caller removes the journal. The
// verdict's moves are freed where the steps need them no more, and the
// planner its judgement made of a plan taken a window at a time is handed
// to the steps: it serves one recovery.
int FinishSteps(const JournalPlace& place, const std::string& name,
                const JournalVerdict& verdict, int data,
                const StepProgress& progress, uint64_t& written);

#endif  // KELDORAN_JOURNAL_STEPPED_H_
