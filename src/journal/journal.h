// SPDX-License-Identifier: MIT
// The rollback journal: the old bytes of every record slot a write-back is
// about to overwrite, kept beside the data file until the new order is on
// the disk, so that a run cut short by anything at all can be undone.
#ifndef KELDORAN_JOURNAL_JOURNAL_H_
#define KELDORAN_JOURNAL_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host.h"

// The journal's name for a data file name, and the directory of both.
std::string JournalName(const std::string& datafile);
std::string JournalDirectory(const std::string& datafile);

// One slot that a write-back changes: where it lies in the file, where the
// record that moves into it lies (its new bytes are that record's old
// ones), and its old bytes.
struct JournalEntry {
  int64_t offset;
  int64_t source;
  const uint8_t* old;
};

// What a write-back is about to change: the file as loaded, its size, its
// data area, the length of a slot and the changed slots in file order.
struct JournalPlan {
  uint64_t device;
  uint64_t inode;
  int64_t size;
  int64_t area_offset;
  int64_t area_length;
  uint32_t length;
  uint32_t count;
  const JournalEntry* entries;
};

// Why a journal could not be made: the kind of failure, and in words.
struct JournalFailure {
  HostFailure kind;
  std::string reason;
};

// Writes the journal of plan under name and makes it and its name durable.
// Returns 0, or minus the run-time error number once it has removed what
// it wrote; failure then tells why.
int MakeJournal(const std::string& name, const JournalPlan& plan,
                JournalFailure& failure);

// Removes the journal and makes its removal durable: once this returns 0,
// the write-back cannot be undone.
int DropJournal(const std::string& name);

// What a file under the journal's name is.
enum class JournalKind {
  None,       // there is none
  Torn,       // cut short while it was written: no slot was overwritten yet
  Complete,   // an earlier run was cut short: its old bytes go back
  OtherFile,  // complete, but of another file, or of this one at another size
  Untrusted,  // not a file this program would have made: left alone
};

struct JournalVerdict {
  JournalKind kind;
  std::string why;  // in words, for every kind but None
  int fd;           // Complete: the journal, open for reading; else -1
  uint32_t count;   // Complete: the slots it holds
  uint32_t length;  // Complete: the length of a slot
};

// Judges the file under name against the data file of state and size.
// Reads only; ends nothing.
JournalVerdict JudgeJournal(const std::string& name, const HostFileState& state,
                            int64_t size);

// Checks, for the complete journal of verdict, that each slot it names
// holds its old bytes, its new bytes, or a mix of the two split at 512-byte
// boundaries of the file, as a run or a power cut may leave it. Returns 0
// when each does, 1 when one holds anything else (at tells which), or minus
// the run-time error number of a failed read.
int FindForeignSlot(const JournalVerdict& verdict, int data, int64_t& at);

// Writes the old bytes of every slot back through data where they are not
// there already and syncs. Returns how many slots it wrote, or minus the
// run-time error number.
long RollBack(const JournalVerdict& verdict, int data);

// The stage: under the lock, before the load, puts back what an earlier run
// on the file open as data had begun to write when it was cut short, and
// says so; removes a journal that was cut short itself. Refuses, with
// JournalRefused and the journal kept, one that is not to be trusted, that
// belongs to another file, or whose slots were changed since. Returns
// whether it wrote the data file. Completes or ends the run.
bool RecoverJournal(const std::string& datafile, int data,
                    const HostFileState& state, int64_t size);

#endif  // KELDORAN_JOURNAL_JOURNAL_H_
