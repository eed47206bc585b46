// SPDX-License-Identifier: MIT
// The record table: loading the data file into it and writing it back.
#include "records/records.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "end_run.h"
#include "host/host.h"
#include "journal/journal.h"
#include "records/data_access.h"
#include "records/pool.h"
#include "run_state.h"

namespace {

// The buffer each slot owned after loading: record n as it was read. The
// pool keeps released buffers readable, so a failed write-back can put
// every record back where it came from.
uint8_t* loaded[MaxRecords];
uint64_t loaded_sum[MaxRecords];  // the SlotSum of each, as read

// The loaded file, held open for its lock and as it was when it was read,
// and the file clock just before the load looked at it.
int loaded_fd = -1;
HostFileState as_loaded;
int64_t loaded_at;

// A piece of the file's data area as it is now, to compare with the
// loaded records.
uint8_t now_held[1 << 16];

// The slots whose bytes the swaps changed, in file order: only these are
// written back, and the journal keeps their old bytes.
uint16_t changed_slot[MaxRecords];
JournalEntry changes[MaxRecords];
uint16_t changed;
// Where the file's journal lives, and the write-back through it.
JournalPlace place;
WriteBack* write_back;

// How much the write-back writes before it starts the write-out of it to
// the disk: the disk then works while the rest is copied, and the final
// sync has little left to wait for.
constexpr int64_t WriteOutStep = int64_t{4} << 20;

constexpr char WaitingText[] =
    "Waiting for another program to release its lock on the data file.\r\n";
constexpr char MixedText[] =
    "The data file may hold records of both orders: it could not be "
    "restored.\r\n";

// Puts back, through fd, what the write-back stored: the changed slots
// before the done-th and the first part bytes of that one, as they were
// read; then syncs. Says on the console when it cannot, and returns whether
// it could.
bool UndoWriteBack(int fd, uint16_t done, size_t part) {
  // The records in memory serve only a run without a journal.
  const WriteBack::HeldOld held = {changes, done, part, recsize};
  if (write_back->PutBack(fd, &held)) return true;
  // The journal stays, so that the next run puts the file back.
  HostConsole(MixedText, sizeof MixedText - 1);
  return false;
}

// Which slots hold new bytes after a write-back stopped at the done-th
// changed slot, for the line that says what the file holds.
std::string SlotsWritten(uint16_t done, size_t part) {
  uint16_t n = done + (part > 0 ? 1 : 0);
  std::string slots;
  for (uint16_t i = 0; i < n && i < 8; ++i) {
    slots += i == 0 ? "" : ", ";
    slots += std::to_string(changes[i].offset);
  }
  if (n > 8) slots += " and " + std::to_string(n - 8) + " more";
  return slots;
}

// Puts back what the write-back stored, as UndoWriteBack does, and gives
// the number the run then ends with: number, or NotRestored.
int64_t AfterUndo(int64_t number, int fd, uint16_t done, size_t part) {
  // The undo's own calls must not change the words of the failure that
  // started it.
  HostFailureRecord failed = HostSaveFailure();
  bool undone = UndoWriteBack(fd, done, part);
  HostRestoreFailure(failed);
  if (undone) return number;
  static std::string mixed;
  if (write_back->journaled()) {
    mixed =
        "a failed write-back could not be put back: records of both "
        "orders until the next run puts the file back from the journal, " +
        ShownName(place.name);
  } else {
    mixed =
        "a failed write-back could not be put back, and no journal was "
        "made: the file holds records of both orders now, new ones in "
        "the record slots at bytes " +
        SlotsWritten(done, part);
  }
  Doing(mixed.c_str(), &datafile_as_given);
  return NotRestored;
}

// Whether the data area of fd holds the records as they were loaded: 1 or
// 0, or minus the run-time error number (ShortRead when the file ends
// first). Read in pieces as large as the buffer, so that small records
// cost no request each, and compared record by record.
int AreaAsLoaded(int fd) {
  uint16_t n = 0;       // the record being compared
  size_t compared = 0;  // bytes of it compared so far
  int64_t at = headerbytes;
  int64_t left = int64_t{RecordCount} * recsize;
  while (left > 0) {
    size_t want = left < int64_t{sizeof now_held} ? static_cast<size_t>(left)
                                                  : sizeof now_held;
    int r = ReadExactly(fd, now_held, want, at);
    if (r < 0) return r;
    at += static_cast<int64_t>(want);
    left -= static_cast<int64_t>(want);
    for (size_t from = 0; from < want;) {
      size_t piece = std::min(want - from, size_t{recsize} - compared);
      if (std::memcmp(now_held + from, loaded[n] + compared, piece) != 0) {
        return 0;
      }
      from += piece;
      compared += piece;
      if (compared == recsize) {
        ++n;
        compared = 0;
      }
    }
  }
  return 1;
}

// Rule 2 of the journal, through back once its journal is sealed (or it
// goes without one), the file open as fd: a file that is not as it was
// loaded is not written, and its journal goes.
void CheckAsLoaded(WriteBack& back, int fd) {
  Doing("cannot read", &datafile_as_given);
  // The bytes compared are those loaded, or the journal's, made of them.
  const SeenFile seen = {as_loaded, loaded_at, false,
                         headerbytes + int64_t{RecordCount} * recsize, false};
  FileFound found;
  int r = back.CheckUnchanged(
      seen, [fd](int64_t) { return AreaAsLoaded(fd); }, found);
  if (r < 0 || found != FileFound::AsSeen) back.Abandon();
  if (r == -ShortRead) {
    Doing("ended inside a record while it was read", &datafile_as_given);
    FailRun(ShortRead);
  }
  if (r < 0) FailRun(-r);
  switch (found) {
    case FileFound::AsSeen:
      return;
    case FileFound::Replaced:
      Doing("was replaced by another file during the run: nothing was written",
            &datafile_as_given);
      break;
    case FileFound::CutShort:
      Doing("was cut short during the run: nothing was written",
            &datafile_as_given);
      break;
    case FileFound::Changed:
      Doing(
          "was changed by another program during the run: nothing was "
          "written",
          &datafile_as_given);
      break;
  }
  FailRun(FileChanged);
}

// Finds the slots whose bytes differ from what the file holds there: a
// slot that holds the record it was loaded with, or one of the same bytes,
// is not written.
void FindChanges() {
  changed = 0;
  for (uint16_t n = 0; n < RecordCount; ++n) {
    uint16_t from = RecordFrom[n];
    if (from == n || std::memcmp(RecordTable[n], loaded[n], recsize) == 0) {
      continue;
    }
    changed_slot[changed] = n;
    changes[changed] = {headerbytes + int64_t{n} * recsize,
                        headerbytes + int64_t{from} * recsize, loaded[n]};
    ++changed;
  }
}

// Says that there is no journal, and why, when the run may go on without
// one; a strict run is refused instead, before anything is written.
void GoOnWithout(const std::string& shown, const std::string& why) {
  if (strict) {
    TellPlainly(shown + ": " + why +
                "; strict mode: nothing was written, since a crash now could "
                "leave records of both orders");
    EndRun(ExitRefused);
  }
  TellPlainly(shown + ": " + why +
              "; going on without one, so a crash now can leave records of "
              "both orders");
}

// The sum of the bytes the write-back leaves as they are: the header, the
// slots that do not change and the trailing bytes, in file order. The
// header and the trailing bytes are read again here, as they are now.
int SumUnchanged(int fd, int64_t size, UnchangedSum& sum) {
  int64_t area_end = headerbytes + int64_t{RecordCount} * recsize;
  int r = sum.AddFrom(fd, 0, headerbytes);
  if (r < 0) return r;
  uint16_t next = 0;  // the next changed slot
  for (uint16_t n = 0; n < RecordCount; ++n) {
    if (next < changed && changed_slot[next] == n) {
      ++next;
      continue;
    }
    sum.AddSlot(loaded_sum[n]);
  }
  // In pieces: the trailing bytes may have grown during the run.
  return sum.AddFrom(fd, area_end, size);
}

// Makes the journal of the changed slots, or says why there is none. Ends
// the run when the journal finds no room, and when it cannot be made for
// any other reason than its directory, its name or its file system.
void MakeTheJournal(WriteBack& back, int fd, const HostFileState& now,
                    int64_t size) {
  const std::string shown = ShownName(datafile_as_given);
  auto without = [&](const std::string& why) {
    GoOnWithout(shown, why);
    back.BeginUnjournaled();
  };
  if (now.kind != HostFileKind::Regular) {
    without("no journal for a file that is not a regular file");
    return;
  }
  if (place.directory.empty()) {
    without("no journal: " + place.why);
    return;
  }
  Doing("cannot read", &datafile_as_given);
  UnchangedSum sum;
  int summed = SumUnchanged(fd, size, sum);
  if (summed < 0) FailRun(-summed);
  JournalPlan plan = {as_loaded.device,
                      as_loaded.inode,
                      size,
                      headerbytes,
                      int64_t{RecordCount} * recsize,
                      recsize,
                      changed,
                      changes,
                      sum.Digest()};
  // On a file system that writes changed blocks anew, the writes in place
  // take room, and putting them back as much again, held in reserve.
  HostRoom room;
  if (HostRoomOf(fd, room) == 0 && room.copy_on_write) {
    BlocksTouched blocks(room.block);
    for (uint16_t i = 0; i < changed; ++i)
      blocks.Add(changes[i].offset, recsize);
    WriteBackRoom needs =
        RoomOfWriteBack(JournalSize(changed, recsize), blocks.Bytes(), room);
    if (room.free < needs.total()) {
      static std::string short_of;
      short_of =
          "no room for the write-back: on this file system, which "
          "writes changed blocks anew, it needs " +
          std::to_string(needs.total()) + " bytes (" +
          std::to_string(needs.journal) + " for the journal, " +
          std::to_string(needs.in_place) + " for the records written and " +
          std::to_string(needs.reserve) +
          " held for putting them back), and it has " +
          std::to_string(room.free) + " free; nothing was written";
      Doing(short_of.c_str(), &datafile_as_given);
      HostForgetFailure();
      FailRun(ShortWrite);
    }
    back.HoldInReserve(needs.reserve);
  }
  JournalFailure failure;
  int made = back.Journal(plan, failure);
  if (made == 0) return;
  const std::string journal = ShownName(place.name);
  if (failure.kind == HostFailure::Room) {
    GoOnWithout(journal, "cannot make the journal: " + failure.reason);
    back.BeginUnjournaled();
    return;
  }
  if (failure.kind == HostFailure::NameTaken) {
    TellPlainly(journal +
                ": another program made a file of this name during the "
                "run; left alone, and the data file not written");
    Doing(nullptr, nullptr);  // the line above says it
    FailRun(JournalRefused);
  }
  static std::string failed;
  if (failure.kind == HostFailure::NoSpace) {
    // Without room for the journal there may be none for the write-back,
    // nor for putting a failed one back.
    failed = "cannot make the journal, " + journal + ": " + failure.reason +
             ": it needs " + std::to_string(JournalSize(changed, recsize)) +
             " bytes in its directory; nothing was written";
  } else {
    failed =
        "cannot make the journal: " + failure.reason + "; nothing was written";
  }
  Doing(failed.c_str(), &datafile_as_given);
  FailRun(-made);
}

// The stage: under the lock, before the load, puts back what an earlier run
// on the file open as data had begun to write when it was cut short, or
// keeps the new order it had finished writing, and says so; removes a
// journal left under its temporary name. Refuses, with JournalRefused and
// the journal kept, one that is not to be trusted, damaged, or of other
// content than the file's. Returns whether it wrote the data file.
// Completes or ends the run.
bool RecoverJournal(int data, const HostFileState& state, int64_t size) {
  Recovery r = Recover(place, datafile_as_given, data, state, size,
                       {headerbytes, recsize});
  for (const std::string& line : r.said) TellPlainly(line);
  switch (r.outcome) {
    case Recovery::Nothing:
      return false;
    case Recovery::Refused:
      Doing(nullptr, nullptr);  // the lines above say it
      FailRun(JournalRefused);
    case Recovery::Failed: {
      static std::string doing;
      doing = r.doing;
      Doing(doing.c_str(), &datafile_as_given);
      FailRun(r.number);
    }
    case Recovery::Done:
      break;
  }
  journal_recovered = true;
  return r.wrote;
}

}  // namespace

Layout JudgeLayout(int64_t size, uint16_t record_size, uint16_t header_size) {
  if (record_size == 0) return {DivisionByZero, 0, 0, size};
  int64_t quotient = (size - header_size) / record_size;
  // Refused before any buffer is obtained, on the quotient itself.
  if (quotient > MaxRecords) return {NoMemory, quotient, 0, size};
  // No whole record: the read of slot 0 would come up short.
  if (quotient <= 0) return {ShortRead, quotient, 0, size};
  return {0, quotient, static_cast<uint16_t>(quotient), size};
}

std::string LayoutFault(const Layout& layout) {
  switch (layout.error) {
    case DivisionByZero:
      return "recsize is 0: no record to load";
    case NoMemory:
      return "the file holds " + std::to_string(layout.quotient) +
             " whole records; keldoran holds at most " +
             std::to_string(MaxRecords) +
             ", and keldoran-reorder has no such limit";
    case ShortRead:
      return "there is no whole record after the header: the file holds " +
             std::to_string(layout.size) + " bytes";
  }
  return "";
}

void LoadRecords(const std::string& name) {
  Doing("cannot open for writing", &datafile_as_given);
  int fd = OpenDataFile(name);
  if (fd < 0) FailRun(-fd);
  Doing("cannot read", &datafile_as_given);
  // The file clock is read before the state that the write-back compares
  // with (see TimesVouch).
  loaded_at = HostFileClock();
  int known = HostState(fd, as_loaded);
  if (known < 0) FailRun(-known);
  // Standard output or error redirected onto the data file by mistake:
  // the program's own messages would overwrite records.
  if (HostQuietConsoleOn(as_loaded) > 0) {
    Doing("standard output or error is this file: nothing was written",
          &datafile_as_given);
    FailRun(FileChanged);
  }
  // The same for the swap list, before the waiting line could reach it.
  if (HostQuietConsoleOnPath(swapfile.c_str()) > 0) {
    Doing("standard output or error is the swap list: nothing was written",
          &swapfile_as_given);
    FailRun(FileChanged);
  }
  // And for the journal's names: a journal that takes the program's
  // messages would be damaged, one made by the shell for them is not one.
  place = FindJournalPlace(name, fd, as_loaded, "keldoran");
  if (QuietConsoleOnJournals(place) > 0) {
    Doing(
        "standard output or error is the file's journal: nothing was "
        "written",
        &datafile_as_given);
    FailRun(FileChanged);
  }
  // A journal given as the data file would be reordered as records.
  int journal_given = IsAJournal(name, fd, as_loaded, place);
  if (journal_given < 0) FailRun(-journal_given);
  if (journal_given > 0) {
    Doing("is a journal of keldoran, not a data file: nothing was written",
          &datafile_as_given);
    FailRun(JournalRefused);
  }
  Doing("cannot lock", &datafile_as_given);
  int locked = TryDataLock(fd, as_loaded);
  if (locked < 0) FailRun(-locked);
  if (locked == DataLockShared) {
    Doing(
        "the lock handed on to the run is a shared one, not enough to "
        "write; it is left as it was, and nothing was written",
        &datafile_as_given);
    FailRun(SharedLockHandedOn);
  }
  if (locked == DataLockUnsure) {
    TellPlainly(ShownName(datafile_as_given) +
                ": a descriptor handed on is open on it, and whether it "
                "holds the shared lock that keeps this run waiting cannot "
                "be told here: if it does, the run waits for ever");
  }
  if (locked != 0) {
    Doing("cannot write to standard error", nullptr);
    long put = HostConsole(WaitingText, sizeof WaitingText - 1);
    if (put < 0) FailRun(-put);
    Doing("cannot lock", &datafile_as_given);
    locked = HostWaitForLock(fd);
    if (locked < 0) FailRun(-locked);
    // The run that held the lock may have changed the file.
    loaded_at = HostFileClock();
    known = HostState(fd, as_loaded);
    if (known < 0) FailRun(-known);
  }
  Doing("cannot read", &datafile_as_given);
  int64_t size =
      as_loaded.kind == HostFileKind::Regular ? as_loaded.size : HostSize(fd);
  if (size < 0) FailRun(-size);
  // A run cut short leaves its journal: the file goes back to what it was
  // before that run, under the lock, before anything is read.
  if (RecoverJournal(fd, as_loaded, size)) {
    loaded_at = HostFileClock();
    known = HostState(fd, as_loaded);
    if (known < 0) FailRun(-known);
  }
  Layout layout = JudgeLayout(size, recsize, headerbytes);
  if (layout.error != 0) {
    static std::string fault;
    fault = LayoutFault(layout);
    Doing(fault.c_str(), &datafile_as_given);
    FailRun(layout.error);
  }
  RecordCount = layout.records;
  Doing("no memory for the records", &datafile_as_given);
  if (!PoolReserve(size_t{RecordCount} * recsize)) FailRun(NoMemory);
  Doing("cannot read", &datafile_as_given);
  int64_t at = HostSeek(fd, headerbytes);
  if (at < 0) FailRun(-at);
  for (uint16_t n = 0; n < RecordCount; ++n) {
    RecordTable[n] = static_cast<uint8_t*>(PoolObtain(recsize));
    if (RecordTable[n] == nullptr) FailRun(NoMemory);
    long got = HostRead(fd, RecordTable[n], recsize);
    if (got < 0) FailRun(-got);
    if (got != recsize) {
      Doing("ended inside a record while it was read", &datafile_as_given);
      FailRun(ShortRead);
    }
    loaded[n] = RecordTable[n];
    RecordFrom[n] = n;
    // Summed while the record is still in the cache: the journal records
    // what the write-back leaves as it is.
    loaded_sum[n] = SlotSum(RecordTable[n], recsize);
  }
  // The file stays open until the run ends: it holds the lock, and it is
  // the way back into the file should the write-back's own close fail.
  loaded_fd = fd;
}

void StoreRecords(const std::string& name) {
  Doing("cannot open for writing", &datafile_as_given);
  int fd = HostOpen(name.c_str(), true);
  if (fd < 0) FailRun(-fd);
  Doing("cannot read", &datafile_as_given);
  // The name may now name another file, or the file may have been changed
  // by a program that takes no lock: writing would lose data either way.
  // The check comes once the journal's name is durable, just before the
  // first write (CheckAsLoaded).
  HostFileState now;
  int known = HostState(fd, now);
  if (known < 0) FailRun(-known);
  FindChanges();
  if (changed == 0) {
    // Nothing to write: no journal, no write, no sync, the times kept; but
    // a file changed meanwhile is said, as it is before a write.
    WriteBack none(place, fd, headerbytes, WriteOutStep);
    none.BeginUnjournaled();
    CheckAsLoaded(none, fd);
    Doing("the memory pool refused a record's release", &datafile_as_given);
    for (uint16_t n = 0; n < RecordCount; ++n) {
      if (!PoolRelease(RecordTable[n], recsize)) FailRun(BadRelease);
      RecordTable[n] = nullptr;
    }
    Doing("cannot close", &datafile_as_given);
    int shut = HostClose(fd);
    if (shut < 0) FailRun(-shut);
    return;
  }
  // From the journal on, a run that stopped half way would leave some
  // records twice in the file and others lost: it completes, or puts the
  // file back as it was before it reports the failure. A run stopped by
  // what cannot be held is put back by the next run, from the journal.
  Doing("cannot hold signals for the write-back", &datafile_as_given);
  int held = HostHoldSignals();
  if (held < 0) FailRun(-held);
  // A regular file's size as it is now, appended bytes included: the
  // journal records it.
  // No slot is written before the journal's name is durable and the file
  // was found as it was loaded (rules 1 to 3 of the journal).
  WriteBack back(place, fd, headerbytes, WriteOutStep);
  write_back = &back;
  MakeTheJournal(back, fd, now, now.size);
  CheckAsLoaded(back, fd);
  Doing("cannot write", &datafile_as_given);
  for (uint16_t i = 0; i < changed; ++i) {
    size_t stored = 0;
    long put = back.Write(RecordTable[changed_slot[i]], recsize,
                          changes[i].offset, stored);
    if (put < 0) FailRun(AfterUndo(-put, fd, i, stored));
  }
  Doing("the memory pool refused a record's release; put back as it was",
        &datafile_as_given);
  for (uint16_t n = 0; n < RecordCount; ++n) {
    if (!PoolRelease(RecordTable[n], recsize)) {
      FailRun(AfterUndo(BadRelease, fd, changed, 0));
    }
    RecordTable[n] = nullptr;
  }
  // Success means the new order is on the disk, and the journal's removal,
  // made durable after the data's sync, is the moment it becomes the
  // file's for good.
  Doing("cannot sync", &datafile_as_given);
  Commit commit = back.Finish([fd] {
    int shut = HostClose(fd);
    return shut < 0 ? -shut : 0;
  });
  switch (commit.number == 0 ? CommitStep::Durability : commit.step) {
    case CommitStep::Sync:
      FailRun(AfterUndo(commit.number, fd, changed, 0));
    case CommitStep::BeforeRemoval:
      // fd is gone; the load's descriptor is open on the same file.
      Doing("cannot close", &datafile_as_given);
      HostRestoreFailure(commit.failure);  // the words of the close
      FailRun(AfterUndo(commit.number, loaded_fd, changed, 0));
    case CommitStep::Removal:
      Doing("cannot remove the journal", &datafile_as_given);
      HostRestoreFailure(commit.failure);
      FailRun(AfterUndo(commit.number, loaded_fd, changed, 0));
    case CommitStep::Durability:
      break;
  }
  if (commit.number != 0) {
    HostRestoreFailure(commit.failure);
    TellPlainly(ShownName(datafile_as_given) +
                ": the file holds the new order, but the journal's removal "
                "could not be made durable (" +
                HostErrorText() +
                "): should the system stop now, the next run finds the "
                "journal and keeps the new order");
  }
}
