// SPDX-License-Identifier: MIT
// The rollback journal: the old bytes of every record slot a write-back is
// about to overwrite, kept beside the data file until the new order is on
// the disk, so that a run cut short by anything at all can be undone.
//
// Why the journal holds, whatever stops a run (WriteBack keeps these for
// both programs, and refuses its steps out of their order):
// 1. It bears its name only when complete: written under a temporary
//    name, synced, renamed without replacing anything, the directory
//    synced. A run cut short before that wrote no record, and what it left
//    under the temporary name is removed.
// 2. Once the name is durable (or the run goes without a journal), and
//    before the first slot is written, the data file is checked to be as
//    the run first saw it, by one rule (CheckAsSeen): the same file, of
//    the same size where the run keeps it, with times that vouch for it
//    (TimesVouch), or else the same bytes: the journal's record where
//    there is one, the caller's where there is none. A changed file is
//    not written, and the journal goes.
// 3. No record is written before rules 1 and 2 have passed, so a journal
//    under its name that fails its format or its sum was changed by
//    something else: it is refused, never taken for a torn one.
// 4. The write-back ends with the data synced, then the journal's removal
//    made durable: that removal is the moment the new order is the file's.
// 5. A write-back that fails after its first write is put back by the run
//    itself (PutBack): from the journal, judged as rule 6 judges it, or,
//    where that refuses (a byte changed meanwhile) or the roll-back fails,
//    every slot from the journal's own old bytes, its sum verified, only
//    the bytes that differ written; from the caller's
//    memory only where there is no journal. The old bytes are synced
//    before the journal goes; where the put-back fails, the journal stays.
// 6. The next run decides by the content alone: every changed slot new,
//    the write-back had ended (keep it, after a sync); each slot old, new
//    or a mix at 512-byte boundaries, or within a 512-byte piece new bytes
//    then old (a write cut short), on the grid of the recorded data area,
//    the size and every other byte as recorded, the old bytes go back
//    (synced before the journal goes). Anything else is refused.
// 7. Every call on the journal names it through its directory's
//    descriptor, opened once (JournalPlace::at).
#ifndef KELDORAN_JOURNAL_JOURNAL_H_
#define KELDORAN_JOURNAL_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

// What a journal's name ends in, and the name it is written under until it
// is complete.
inline constexpr char JournalSuffix[] = ".keldoran-journal";
inline constexpr char JournalNewSuffix[] = ".keldoran-journal.new";

// Where the journal of a data file lives: in the directory of the file's
// real path (symlinks and /proc's names of descriptors resolved), so that
// every name of the file in that directory finds it and it lies on the
// file's own file system.
// The directory is opened once, when the place is found, and every call
// on the journal names it through that descriptor (at), so that a rename
// of a directory on the path, or a symlink put in its place, leads no call
// to another directory's files; where it cannot be opened, at is HostHere
// and the paths are used. A place may be copied: the copies share at, which
// is closed once, when the last of them goes.
struct JournalPlace {
  std::string directory;  // "" when no such directory can be found
  std::string name;       // the journal
  std::string temporary;  // where it is written before it bears its name
  std::string why;        // when there is none: why, in words
  int at = HostHere;      // the directory, open, for the calls on the journal
  std::string program;    // who the words name as making and reading it
  std::shared_ptr<const void> holds_at;  // closes at with the last copy
};

// The place of the journal of the data file named name and open as
// fd, whose state is given; program is the name the words about its
// journals give the program that makes and reads them.
JournalPlace FindJournalPlace(const std::string& name, int fd,
                              const HostFileState& state,
                              const std::string& program);

// The name to hand the host, with place.at, for path, a file in the
// place's directory: its last component where the directory is open.
const char* NameIn(const JournalPlace& place, const std::string& path);
// Syncs the place's directory.
int SyncJournalDirectory(const JournalPlace& place);
// Reads n bytes at offset of fd into bytes: 0, or minus the run-time error
// number (ShortRead when the file ends first).
int ReadExactly(int fd, void* bytes, size_t n, int64_t offset);

// Whether a file's name is a journal's.
bool IsJournalName(std::string_view name);

// Whether the data file named name, open as fd, of state, with its
// journal's place, is itself a journal: by the name given, by its real
// name, or, for a regular file, by its first bytes. 1 or 0, or minus the
// run-time error number of a failed read.
int IsAJournal(const std::string& name, int fd, const HostFileState& state,
               const JournalPlace& place);

// Points standard output and error at /dev/null where they are a file of
// a journal's name, or either name of the journal at place, whose writes
// would damage a journal: returns how many.
int QuietConsoleOnJournals(const JournalPlace& place);

// Whether a file's times vouch that it is as a run first saw it: seen is
// its state then, taken just after the file clock read seen_at, and now its
// state now. They do not on a file system that may leave them standing at
// a write, nor for a device, whose node's times do not follow its content;
// nor when the file's last change lies within one grain of the file clock
// before seen_at, since a change made after that in the same grain would
// carry the same times. Where they do not, only the bytes can tell.
bool TimesVouch(const HostFileState& seen, int64_t seen_at,
                const HostFileState& now);

// The data file as a run first saw it, for the check before its first
// write (rule 2): its state then, taken just after the file clock read
// seen_at; whether its size must still be that state's (else it may have
// grown, and only the records the run read must still lie within it);
// where those records end; and whether the bytes compared were read after
// the run decided from the file, so that where the times vouched for it
// then, times that no longer do mean a change whatever the bytes.
struct SeenFile {
  HostFileState state;
  int64_t seen_at;
  bool same_size;
  int64_t records_end;
  bool read_since;
};

// What the check before the first write found the data file to be.
enum class FileFound {
  AsSeen,    // as the run first saw it: it may be written
  Replaced,  // another file under its name
  CutShort,  // too short now for the records the run read
  Changed,   // changed, or of another size than the run keeps
};

// The bytes of the data file, of size bytes now, compared with what the
// run holds of them: 1 the same, 0 not, or minus the run-time error number.
using BytesAsSeen = std::function<int(int64_t size)>;

// Rule 2, for every write-back: the data file open as data, against seen.
// Another file (device, inode), or one of another size where the size is
// kept, is no longer as seen; times that vouch (TimesVouch) say it is;
// times that vouched when it was seen and no longer do say it is not,
// where the bytes were read since (read_since); else one too short for
// the records read is cut short, and the bytes decide (bytes, which need not be
// given where the times can vouch). Sets found and returns 0, or minus the
// run-time error number of a call that failed.
int CheckAsSeen(int data, const SeenFile& seen, const BytesAsSeen& bytes,
                FileFound& found);

// The length of the journal of count slots of length bytes.
int64_t JournalSize(uint64_t count, uint64_t length);

// The bytes of the blocks of block bytes that writes touch, each block
// once, the writes fed in file order: what a file system that writes a
// changed block anew takes for them.
class BlocksTouched {
 public:
  explicit BlocksTouched(int64_t block) : block_(block > 0 ? block : 1) {}
  void Add(int64_t offset, int64_t length);
  int64_t Bytes() const { return count_ * block_; }

 private:
  int64_t block_;
  int64_t last_ = -1;  // the last block counted
  int64_t count_ = 0;
};

// The room a write-back takes on its file system, in whole blocks: the
// journal; on a file system that writes a changed block anew, also the
// in-place writes, and as much again held in reserve for a put-back, since
// the room the old blocks take comes back only once the run is done.
struct WriteBackRoom {
  int64_t journal;
  int64_t in_place;
  int64_t reserve;
  int64_t total() const { return journal + in_place + reserve; }
};
// For a journal of journal_size bytes and writes that touch touched bytes
// of blocks (BlocksTouched), on a file system of room.
WriteBackRoom RoomOfWriteBack(int64_t journal_size, int64_t touched,
                              const HostRoom& room);

// One slot that a write-back changes: where it lies in the file, where the
// record that moves into it lies (its new bytes are that record's old
// ones), and its old bytes.
struct JournalEntry {
  int64_t offset;
  int64_t source;
  const uint8_t* old;
};

// What a write-back is about to change: the file as loaded, its size, its
// data area, the length of a slot, the changed slots in file order, and
// the sum of every byte of the file outside them (UnchangedSum).
struct JournalPlan {
  uint64_t device;
  uint64_t inode;
  int64_t size;
  int64_t area_offset;
  int64_t area_length;
  uint32_t length;
  uint32_t count;
  const JournalEntry* entries;
  uint64_t unchanged;
};

// Why a journal could not be made: the kind of failure, and in words.
struct JournalFailure {
  HostFailure kind;
  std::string reason;
};

// What a journal's header records, for one written a piece at a time: the
// file as loaded, its size, its data area, the length of a slot, the
// changed slots, the sum of the bytes left as they are, and whether that
// sum covers the header and the trailing bytes alone.
struct JournalHead {
  uint64_t device;
  uint64_t inode;
  int64_t size;
  int64_t area_offset;
  int64_t area_length;
  uint64_t length;
  uint64_t count;
  uint64_t unchanged;
  bool edges_only;
};

// The sum of the bytes a write-back leaves as they are, fed in file order:
// Add for the header, AddSlot with the SlotSum of each record slot left
// unchanged, Add (or AddFrom) for the trailing bytes; then Digest.
class UnchangedSum {
 public:
  UnchangedSum();
  ~UnchangedSum();
  void Add(const void* bytes, size_t n);
  // Add for the bytes of fd from at to end, read in pieces: 0, or minus
  // the run-time error number (ShortRead when the file ends first).
  int AddFrom(int fd, int64_t at, int64_t end);
  void AddSlot(uint64_t sum);
  uint64_t Digest() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};
uint64_t SlotSum(const void* bytes, size_t n);

// Where a commit stopped.
enum class CommitStep {
  Sync,           // the data's sync failed
  BeforeRemoval,  // before_removal failed
  Removal,        // the journal could not be removed
  Durability,     // removed, but the removal could not be made durable
};

// What a commit came to: done, the new order the file's (number then
// tells of a removal that could not be made durable); or not, with
// nothing durable changed, so that the caller puts the file back.
struct Commit {
  bool done;
  CommitStep step;  // where it failed, when number is not 0
  int number;       // the run-time error number of the failure, or 0
  // The failure as the failing call left it, for its words: the caller
  // puts it back (HostRestoreFailure) before it reports.
  HostFailureRecord failure;
};

// One write-back of the data file open as data, through the journal at
// place, in the steps that keep the rules above; both programs feed it.
// Each step checks the state and refuses a call out of order with
// GeneralFailure, doing nothing: a slot written before the journal's name
// is durable, or before the file was found as the run saw it, is a
// failure, not a comment. It owns its journal's descriptor and buffers, so
// that two can live in one process. The protocol, in its order:
//   1. Begin, AddEntry and PutOld (or Journal, all at once), Seal: rule 1.
//      BeginUnjournaled stands for them where no journal can be made, as
//      the caller has said, also after a journal that could not be made.
//   2. CheckUnchanged: rule 2; until it finds the file as seen, no Write.
//   3. Write, as often as needed: rule 3.
//   4. Finish: rule 4.
//   Abandon, before any Write: the journal removed, nothing written.
//   PutBack, after a Write: rule 5.
class WriteBack {
 public:
  enum class State {
    Idle,
    Journaling,
    Sealed,
    Checked,
    Writing,
    Done,
    Abandoned
  };
  struct Stream;

  // Writes in place start the write-out to the disk of what they wrote
  // every write_out_step bytes from write_out_from, so that the disk works
  // while the rest is written and the final sync has little left.
  WriteBack(const JournalPlace& place, int data, int64_t write_out_from,
            int64_t write_out_step);
  ~WriteBack();
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  State state() const { return state_; }

  // Room held beside the journal for a put-back, from Begin until the
  // write-back is done, so that another program filling the file system
  // cannot leave the file without room to go back: bytes beyond the
  // journal's end, its size unchanged. Set before Begin.
  void HoldInReserve(int64_t bytes) { reserve_ = bytes; }
  // Frees the reserve, just before a put-back, and syncs the file system
  // so that the room counts as free: 0, or minus the run-time error number.
  int FreeReserve();
  bool journaled() const { return journaled_; }

  // Makes the journal under its temporary name and writes the header;
  // then each entry, in file order; then old bytes at where, after the
  // entries. Each returns 0, or minus the run-time error number; failure
  // then tells why, in the words of the call that failed.
  int Begin(const JournalHead& head, JournalFailure& failure);
  int AddEntry(int64_t offset, int64_t source, uint64_t where,
               JournalFailure& failure);
  // AddEntry for n entries at once, entry i being offsets[i], sources[i]
  // and wheres[i]: the same bytes, without a call and a sum update each.
  int AddEntries(const int64_t* offsets, const int64_t* sources,
                 const uint64_t* wheres, size_t n, JournalFailure& failure);
  int PutOld(uint64_t where, const uint8_t* bytes, size_t n,
             JournalFailure& failure);
  // Sums the journal, makes it durable and gives it its name, which never
  // replaces a file; the name is durable once this returns 0.
  int Seal(JournalFailure& failure);
  // Begin to Seal for plan, old bytes in entry order; on a failure the
  // journal is abandoned.
  int Journal(const JournalPlan& plan, JournalFailure& failure);
  int BeginUnjournaled();
  // Reads old bytes back from the journal.
  long ReadOld(uint64_t where, uint8_t* bytes, size_t n) const;
  // Rule 2, once sealed (or unjournaled): CheckAsSeen, the bytes being
  // those the sealed journal recorded (every changed slot its old bytes,
  // every byte outside them as summed), or without a journal the caller's
  // loaded. Sets found and returns 0, or minus the run-time error number;
  // only a file found AsSeen may be written.
  int CheckUnchanged(const SeenFile& seen, const BytesAsSeen& loaded,
                     FileFound& found);
  // Writes n bytes in place at offset: n, or minus the run-time error
  // number; stored tells how many bytes are in the file, also on a
  // failure. A failed start of the write-out fails a write stored whole.
  long Write(const void* bytes, size_t n, int64_t offset, size_t& stored);
  // The data synced, before_removal (when given: the caller's last word;
  // 0 goes on, anything else stops the commit and is handed back as
  // number), then the journal removed and the removal made durable.
  Commit Finish(const std::function<int()>& before_removal);
  // Removes what Begin made, when nothing was written in place.
  void Abandon();
  // The old bytes of a write-back without a journal, held by the caller:
  // the first done entries' slots whole, and the first part bytes of the
  // next one's, slots of length bytes.
  struct HeldOld {
    const JournalEntry* entries;
    uint32_t done;
    size_t part;
    size_t length;
  };
  // Rule 5: puts the slots back as they were, through fd, and syncs; then
  // drops the journal. With a journal, from it alone (held is not used):
  // judged as a recovery judges it, or where that refuses, every slot's
  // old bytes from the journal this run sealed, its sum verified. Without
  // one, from held. Whether the file is as it was; without, the journal
  // stays, for the next run.
  bool PutBack(int fd, const HeldOld* held = nullptr);
  // Closes the journal, left under its name as it is.
  void LetGo();

 private:
  const JournalPlace& place_;
  int data_;
  State state_ = State::Idle;
  bool journaled_ = true;
  int64_t started_to_;      // the write-out is started up to here
  int64_t written_to_ = 0;  // the end of the last byte written
  int64_t step_;
  int64_t reserve_ = 0;    // bytes held beyond the journal's end
  JournalHead head_ = {};  // what Begin recorded
  std::unique_ptr<Stream> j_;

  // Whether the data file, of size bytes, still holds what the sealed
  // journal recorded: 1 or 0, or minus the run-time error number.
  int StillAsJournaled(int64_t size);
  // Every slot's old bytes from the sealed journal, its sum verified,
  // written through fd and synced: whether they are.
  bool RestoreEverySlot(int fd);
};

// Removes the journal of place and makes the removal durable.
int DropJournal(const JournalPlace& place);

// What a file under a journal's name is.
enum class JournalKind {
  None,         // there is none
  Leftover,     // the temporary name only: cut short before any record
                // was written, so it goes
  Untrusted,    // not a file this program would have made: left alone
  InUse,        // a run on another file writes through it now: left alone
  Damaged,      // not a whole journal: changed since it was made
  NotThisFile,  // whole, but the data file does not hold what it recorded
  Finished,     // every changed slot holds its new bytes: the write-back
                // had ended, so the file is kept as it is
  Unfinished,   // the slots hold old or new bytes: the old ones go back
};

// A whole journal as judged, which its roll-back reads.
struct JournalJudgement;
struct SteppedJudgement;  // of a journal in steps (stepped.h)

struct JournalVerdict {
  JournalKind kind;
  std::string why;   // in words, for every kind but None
  std::string what;  // what the user may do about it, for the refusals
  int fd;            // Finished and Unfinished: the journal, for reading
  uint64_t count;    // the slots it holds, when it is whole
  int64_t at;        // a slot of neither order: its offset, else -1
  std::shared_ptr<JournalJudgement> judged;  // Finished and Unfinished
  // A journal in steps, Unfinished: its plan is finished (stepped.h).
  std::shared_ptr<SteppedJudgement> stepped;
};

// Judges the temporary name of place: Leftover when a trusted file of this
// program's is there (also when the journal's name is a second link to it,
// as a crash while a link stood in for the rename leaves it).
JournalVerdict JudgeLeftover(const JournalPlace& place,
                             const HostFileState& state);

// The records of the run that meets a journal: the whole records of
// record_size bytes after a header of header bytes.
struct RunRecords {
  int64_t header;
  int64_t record_size;
};
// Where the whole records of run end in a file of size bytes: the header's
// end where there are none.
uint64_t RecordsEnd(const RunRecords& run, int64_t size);

// Judges the file under name, in the place's directory, against the data
// file open as data, of state and size: its trust, its format and sum, whether
// its slots and the records that move into them lie within the records of run,
// and what the data file holds in and around its slots. Reads only; ends
// nothing.
JournalVerdict JudgeJournal(const JournalPlace& place, const std::string& name,
                            int data, const HostFileState& state, int64_t size,
                            const RunRecords& run);

// The journals in the place's directory under other names whose file has
// the inode of state: a run through another name of the file made them.
std::vector<std::string> OtherJournals(const JournalPlace& place,
                                       const HostFileState& state);

// Writes the old bytes of every slot of the journal of verdict back through
// data where they are not there already, and syncs. Returns how many slots
// it wrote, or minus the run-time error number.
long RollBack(const JournalVerdict& verdict, int data);

// What putting a file right by its journal came to: nothing to do, done
// (and whether the data file was written), refused with the journal kept,
// or failed with a run-time error number while doing what doing says;
// said holds the lines for standard error, without the program's name.
struct Recovery {
  enum Outcome { Nothing, Done, Refused, Failed } outcome;
  std::vector<std::string> said;
  bool wrote;
  int number;
  std::string doing;
  bool forward = false;  // Done: the journal finished its run's new order
  uint64_t written = 0;  // Done, by a journal in steps: bytes written in place
};

// Puts the data file open as data right by a journal of an earlier run of
// either program, as RecoverJournal does, and says how it went; file is
// the data file's name for the lines; run is the layout of the run that
// meets the journal. Ends nothing.
Recovery Recover(const JournalPlace& place, const std::string& file, int data,
                 const HostFileState& state, int64_t size,
                 const RunRecords& run);

// What Recover would come to, found by reading alone: Refused with the
// lines Recover would say; Done when it would put the file right, or
// Nothing, said then telling what it would do (without the file's name).
// Writes and removes nothing.
Recovery ForeseeRecovery(const JournalPlace& place, const std::string& file,
                         int data, const HostFileState& state, int64_t size,
                         const RunRecords& run);

#endif  // KELDORAN_JOURNAL_JOURNAL_H_
