// SPDX-License-Identifier: MIT
// A write-back in steps within a bounded room (see stepped.h for why it
// keeps the file recoverable).
#include "journal/stepped.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "errors.h"
#include "journal/format3.h"
#include "journal/little_endian.h"
#include "journal/steps.h"

namespace {

constexpr size_t Piece = size_t{4} << 20;  // the largest region read at once
constexpr size_t Gap = size_t{64} << 10;   // read over, not around
// Slots a step does not write, fewer bytes than this between two it
// writes, are written over with their own bytes: less than any block.
constexpr uint64_t FillGap = 4096;

// Bytes written to a file before their write-out to the disk is started,
// so that the disk works while the step goes on and its sync has little
// left to wait for.
constexpr uint64_t WriteOutStep = uint64_t{8} << 20;

// count records of the file from place on, to be read to to.
struct Want {
  uint64_t place;
  uint64_t count;
  uint8_t* to;
};

}  // namespace

// A write-back in steps as it goes, for a run and for a recovery alike.
struct SteppedWriteBack::Run {
  const JournalPlace& place;
  int data;
  uint64_t header;  // where record 0 lies
  uint64_t record_size;
  Header3 h;
  Layout3 l;
  uint64_t seed = 0;
  int journal = -1;
  bool named = false;      // the journal bears its name
  bool checked = false;    // the file was found as the run saw it
  bool can_go_on = false;  // a put-back refused before it changed anything
  std::span<const Move> moves;
  MoveArray owned;  // a put-back's plan
  std::optional<StepPlanner> planner;
  uint64_t limit = UINT64_MAX;  // a reversal's steps at most, for a put-back
  uint64_t done = 0;
  uint64_t written = 0;  // bytes written in place
  // Written in place since the write-out was last started.
  uint64_t not_started = 0;
  bool writing = false;  // a step's writes in place have begun
  ::Step step;
  std::vector<uint8_t> records;  // the step's journal
  std::vector<uint8_t> carry;    // the carried record
  bool carry_known = false;      // carry holds it
  std::vector<Want> wants;       // records to read from the file
  std::vector<uint8_t> out;      // a piece of new bytes
  std::vector<uint8_t> span;     // runs a few bytes apart, with their gaps
  std::vector<uint8_t> scratch;  // a region read across gaps
  std::vector<uint8_t> closing;  // the closing record, when there is one
  uint64_t closing_slot = 0;
  int64_t reserve = 0;  // held beyond the journal's end for a put-back

  Run(const JournalPlace& p, int d) : place(p), data(d) {}
  ~Run() {
    if (journal >= 0) HostClose(journal);
  }
  int64_t At(uint64_t slot) const {
    return static_cast<int64_t>(header + slot * record_size);
  }
};

namespace {

using Run = SteppedWriteBack::Run;

// A failure of the call just made, in failure's words.
int Failed(int r, const std::string& what, JournalFailure& failure) {
  if (r == -ShortWrite) {
    failure = {HostFailure::NoSpace, what + ": No space left on device"};
  } else if (r == -ShortRead) {
    failure = {HostFailure::Other,
               what + ": the file ended before the bytes asked for"};
  } else {
    failure = {HostLastFailure(), what + ": " + HostErrorText()};
  }
  return r;
}

int WriteAll(int fd, const void* bytes, size_t n, int64_t at) {
  long put = HostWriteAt(fd, bytes, n, at);
  if (put < 0) return static_cast<int>(put);
  return static_cast<size_t>(put) == n ? 0 : -ShortWrite;
}

// Writes n bytes in place at at, and starts the write-out of the records'
// area once WriteOutStep bytes are written since it was last started.
int WriteInPlace(Run& r, const void* bytes, size_t n, int64_t at) {
  int e = WriteAll(r.data, bytes, n, at);
  if (e < 0) return e;
  r.not_started += n;
  if (r.not_started < WriteOutStep) return 0;
  r.not_started = 0;
  return HostStartWriteOut(r.data, r.At(0),
                           static_cast<int64_t>(r.h.area_length));
}

// Reads the wants, in ascending order of place and none overlapping:
// neighbours in one request across gaps smaller than reading around them
// would cost, each group read to scratch and handed out; a want alone
// read straight to its place.
int Gather(Run& r, const std::vector<Want>& wants) {
  const size_t R = r.h.record_size;
  for (size_t a = 0; a < wants.size();) {
    const uint64_t first = wants[a].place;
    uint64_t end = first + wants[a].count;
    size_t b = a + 1;
    while (b < wants.size() && wants[b].place >= end &&
           (wants[b].place - end) * R < Gap &&
           (wants[b].place + wants[b].count - first) * R <= Piece) {
      end = wants[b].place + wants[b].count;
      ++b;
    }
    if (b == a + 1) {
      int e = ReadExactly(r.data, wants[a].to, wants[a].count * R, r.At(first));
      if (e < 0) return e;
      a = b;
      continue;
    }
    r.scratch.resize(std::max<size_t>(r.scratch.size(), (end - first) * R));
    int e =
        ReadExactly(r.data, r.scratch.data(), (end - first) * R, r.At(first));
    if (e < 0) return e;
    for (; a < b; ++a) {
      std::memcpy(wants[a].to, r.scratch.data() + (wants[a].place - first) * R,
                  wants[a].count * R);
    }
  }
  return 0;
}

void MakePlanner(Run& r) {
  const uint64_t records = r.h.area_length / r.h.record_size;
  r.planner = r.h.kind == PlanKind::Reverse
                  ? StepPlanner::OfReverse(records, r.h.record_size, r.h.room)
                  : StepPlanner::OfMoves(r.moves, records, r.h.record_size,
                                         r.h.room, r.h.windows);
  if (r.h.kind == PlanKind::Reverse) r.planner->StopAfter(r.limit);
}

// Writes the journal of r's plan under the temporary name, syncs it and
// gives it its name: replacing the run's own journal, for a put-back.
int MakeJournal(Run& r, bool replace, JournalFailure& failure) {
  const std::string what = "cannot write the journal";
  r.h.windows =
      r.h.kind == PlanKind::Moves && !r.h.closing &&
      StepPlanner::WindowsServe(r.moves.size(), r.h.record_size, r.h.room);
  MakePlanner(r);
  const uint64_t records = r.h.area_length / r.h.record_size;
  const bool rule = r.h.kind == PlanKind::Reverse;
  r.h.runs = rule ? 0 : PlanRuns3(r.moves);
  r.h.moved = rule ? records - records % 2 : r.moves.size();
  r.h.steps = r.planner->Count();
  uint8_t header[Header3Size];
  if (!LayoutOf3(r.h, r.l) || !EncodeHeader3(r.h, header)) {
    failure = {HostFailure::Other, what + ": the plan is too large"};
    return -GeneralFailure;
  }
  r.seed = HeaderSum3(header);
  int fd = HostCreate(NameIn(r.place, r.place.temporary), r.place.at);
  if (fd < 0) return Failed(fd, what, failure);
  int old = r.journal;
  r.journal = fd;
  // Held while the journal lives, so that no other run takes it for one
  // cut short.
  int e = std::min(HostLockAlone(fd), 0);
  if (e == 0) e = WriteAll(fd, header, sizeof header, 0);
  uint64_t at = r.l.plan;
  if (e == 0) {
    EncodePlan3(r.seed, r.moves, [&](const uint8_t* bytes, size_t n) {
      if (e == 0) e = WriteAll(fd, bytes, n, static_cast<int64_t>(at));
      at += n;
    });
  }
  uint8_t mark[DoneMarkSize];
  EncodeDone3(r.seed, 0, mark);
  if (e == 0) e = WriteAll(fd, mark, sizeof mark, r.l.done);
  if (e == 0 && r.h.closing) {
    uint8_t head[ClosingHeadSize];
    EncodeClosing3(r.seed, r.closing_slot, r.closing, head);
    e = WriteAll(fd, head, sizeof head, static_cast<int64_t>(r.l.closing));
    if (e == 0) {
      e = WriteAll(fd, r.closing.data(), r.closing.size(),
                   static_cast<int64_t>(r.l.closing + ClosingHeadSize));
    }
  }
  // The journal has its whole length from the first, which the next run
  // checks, however few steps wrote their room.
  if (e == 0 && !r.h.closing) {
    const uint8_t zero = 0;
    e = WriteAll(fd, &zero, 1, static_cast<int64_t>(r.l.length - 1));
  }
  // The room the steps write is taken now, so that a full file system
  // stops the run before its first record is written.
  const uint64_t room = r.l.room_records * r.h.record_size;
  if (e == 0) {
    e = HostHoldRoom(fd, static_cast<int64_t>(r.l.room),
                     static_cast<int64_t>(room));
    // A file system that cannot hold room ahead still takes the writes.
    if (e < 0 && HostLastFailure() != HostFailure::NoSpace) e = 0;
  }
  // The room a put-back takes on a file system that writes blocks anew,
  // held beyond the journal's end from a whole MiB on, until the put-back
  // or the end of the run (see WriteBack::HoldInReserve).
  if (e == 0 && !replace && r.reserve > 0) {
    const uint64_t align = uint64_t{1} << 20;
    const uint64_t from = (r.l.length + align - 1) / align * align;
    e = HostHoldRoom(fd, static_cast<int64_t>(from), r.reserve);
    if (e < 0) {
      failure = {HostFailure::NoSpace,
                 "cannot hold " + std::to_string(r.reserve) +
                     " bytes for putting the records back: " + HostErrorText()};
      HostRemove(NameIn(r.place, r.place.temporary), r.place.at);
      HostClose(fd);
      r.journal = old;
      return e;
    }
  }
  if (e == 0) e = HostSyncFile(fd);
  if (e < 0) {
    Failed(e, what, failure);
    HostRemove(NameIn(r.place, r.place.temporary), r.place.at);
    HostClose(fd);
    r.journal = old;
    return e;
  }
  e = replace ? HostRenameOver(NameIn(r.place, r.place.temporary),
                               NameIn(r.place, r.place.name), r.place.at)
              : HostRenameNew(NameIn(r.place, r.place.temporary),
                              NameIn(r.place, r.place.name), r.place.at);
  if (e < 0) {
    Failed(e, "cannot name the journal", failure);
    HostRemove(NameIn(r.place, r.place.temporary), r.place.at);
    HostClose(fd);
    r.journal = old;
    return e;
  }
  if (old >= 0) HostClose(old);
  r.named = true;
  e = SyncJournalDirectory(r.place);
  if (e < 0) return Failed(e, "cannot sync the journal's directory", failure);
  return 0;
}

// The carried record, from the journal: it must be the one of slot,
// written by the step before (or, with own, by this very step).
int LoadCarry(Run& r, const Step& step, bool own, JournalFailure& failure) {
  const size_t R = r.h.record_size;
  uint8_t head[CarryHeadSize];
  r.carry.resize(R);
  int e = ReadExactly(r.journal, head, sizeof head,
                      static_cast<int64_t>(r.l.carry_head));
  if (e == 0) {
    e = ReadExactly(r.journal, r.carry.data(), R,
                    static_cast<int64_t>(r.l.room));
  }
  if (e < 0) return Failed(e, "cannot read the journal", failure);
  CarryHead3 carry;
  if (!DecodeCarry3(r.seed, head, r.carry, carry) ||
      carry.slot != step.carry_slot ||
      (own ? carry.step != step.number : carry.step >= step.number)) {
    failure = {HostFailure::Other,
               "the journal is damaged: its carried record is not whole"};
    return -GeneralFailure;
  }
  r.carry_known = true;
  return 0;
}

// Sizes the step's journal in memory to n records. Its room is taken
// whole the first time, a step's most: grown a step at a time, the buffer
// would double past it.
void SizeRecords(Run& r, uint64_t n) {
  const uint64_t R = r.h.record_size;
  if (r.records.capacity() < n * R) {
    r.records.reserve(std::max(n, r.planner->Capacity()) * R);
  }
  r.records.resize(n * R);
}

// The old bytes of the step's journal and its carry, read from the file
// and made durable in the journal.
int JournalStep(Run& r, const Step& step, JournalFailure& failure) {
  const size_t R = r.h.record_size;
  const uint64_t n = step.JournalRecords();
  SizeRecords(r, n);
  const std::string what = "cannot write the journal";
  int e = 0;
  if (step.carry_out) {
    r.carry.resize(R);
    e = ReadExactly(r.data, r.carry.data(), R, r.At(step.carry_slot));
    if (e < 0) return Failed(e, "cannot read", failure);
    r.carry_known = true;
    uint8_t head[CarryHeadSize];
    EncodeCarryHead3(r.seed, {step.number, step.carry_slot}, r.carry, head);
    e = WriteAll(r.journal, r.carry.data(), R, static_cast<int64_t>(r.l.room));
    if (e == 0) {
      e = WriteAll(r.journal, head, sizeof head,
                   static_cast<int64_t>(r.l.carry_head));
    }
    if (e < 0) return Failed(e, what, failure);
  }
  // The old bytes are read and journaled a piece at a time, each piece's
  // write-out started as it is written, so that the disk writes while the
  // rest is read.
  const uint64_t each = std::max<uint64_t>(1, WriteOutStep / R);
  const int64_t journal_at =
      static_cast<int64_t>(r.l.room + step.journal_at * R);
  uint64_t gathered = 0;  // records read so far
  uint64_t written = 0;   // of them, journaled
  auto journal_piece = [&]() -> int {
    int got = Gather(r, r.wants);
    if (got < 0) return Failed(got, "cannot read", failure);
    r.wants.clear();
    const int64_t at = journal_at + static_cast<int64_t>(written * R);
    const size_t bytes = (gathered - written) * R;
    got = WriteAll(r.journal, r.records.data() + written * R, bytes, at);
    if (got == 0) got = HostStartWriteOut(r.journal, at, bytes);
    if (got < 0) return Failed(got, what, failure);
    written = gathered;
    return 0;
  };
  r.wants.clear();
  for (const SlotRun& run : step.journal) {
    for (uint64_t k = 0; k < run.count;) {
      uint64_t count = std::min(run.count - k, each - (gathered - written));
      r.wants.push_back({run.slot + k, count, r.records.data() + gathered * R});
      k += count;
      gathered += count;
      if (gathered - written == each) {
        e = journal_piece();
        if (e < 0) return e;
      }
    }
  }
  if (gathered > written) {
    e = journal_piece();
    if (e < 0) return e;
  }
  uint8_t head[StepHeadSize];
  EncodeStepHead3(r.seed, {step.number, n, step.journal_at}, r.records, head);
  e = WriteAll(r.journal, head, sizeof head,
               static_cast<int64_t>(r.l.step_head));
  if (e == 0) e = HostSync(r.journal);
  return e < 0 ? Failed(e, what, failure) : 0;
}

// The step's journal as it stands in the journal, when its head names the
// step and its sum holds: 1, else 0; or minus the run-time error number.
int ReadStep(Run& r, const Step& step, JournalFailure& failure) {
  const size_t R = r.h.record_size;
  uint8_t head[StepHeadSize];
  int e = ReadExactly(r.journal, head, sizeof head,
                      static_cast<int64_t>(r.l.step_head));
  if (e < 0) return Failed(e, "cannot read the journal", failure);
  StepHead3 got;
  if (!ReadStepHead3(head, r.l.room_records, got) ||
      got.number != step.number || got.records != step.JournalRecords() ||
      got.at != step.journal_at) {
    return 0;
  }
  SizeRecords(r, got.records);
  e = ReadExactly(r.journal, r.records.data(), r.records.size(),
                  static_cast<int64_t>(r.l.room + got.at * R));
  if (e < 0) return Failed(e, "cannot read the journal", failure);
  return StepHolds3(r.seed, head, r.records) ? 1 : 0;
}

// Copies a record of R bytes; the common lengths by a copy of known
// length, which the compiler makes a move or two rather than a call.
inline void CopyRecord(uint8_t* to, const uint8_t* from, size_t R) {
  switch (R) {
    case 4:
      std::memcpy(to, from, 4);
      break;
    case 8:
      std::memcpy(to, from, 8);
      break;
    case 16:
      std::memcpy(to, from, 16);
      break;
    case 64:
      std::memcpy(to, from, 64);
      break;
    default:
      std::memcpy(to, from, R);
  }
}

// The old bytes of slot in the step's journal, or null where they are not
// there.
const uint8_t* OldBytes(const Run& r, const Step& step, uint64_t slot) {
  uint64_t index = 0;
  for (const SlotRun& run : step.journal) {
    if (slot >= run.slot && slot < run.slot + run.count) {
      return r.records.data() + (index + slot - run.slot) * r.h.record_size;
    }
    index += run.count;
  }
  return nullptr;
}

// Writes n records of new bytes from slot on in one request; for a
// reversal, whose slots' old bytes are all in the step's journal, only
// the runs of them that differ from their old bytes.
int WriteRun(Run& r, const Step& step, uint64_t slot, const uint8_t* bytes,
             uint64_t n) {
  const size_t R = r.h.record_size;
  if (r.h.kind == PlanKind::Reverse && step.journal.empty()) {
    // A pair a room of one record cannot hold goes through the carry, a
    // record a step: the slot is read, and written only where it differs,
    // so that a pair of equal records is not written.
    r.scratch.resize(std::max<size_t>(r.scratch.size(), n * R));
    int e = ReadExactly(r.data, r.scratch.data(), n * R, r.At(slot));
    if (e < 0) return e;
    if (std::memcmp(r.scratch.data(), bytes, n * R) == 0) return 0;
  }
  if (r.h.kind != PlanKind::Reverse || step.journal.empty()) {
    r.written += n * R;
    return WriteInPlace(r, bytes, n * R, r.At(slot));
  }
  for (uint64_t k = 0; k < n;) {
    auto same = [&](uint64_t i) {
      const uint8_t* old = OldBytes(r, step, slot + i);
      return old != nullptr && std::memcmp(old, bytes + i * R, R) == 0;
    };
    while (k < n && same(k)) ++k;
    uint64_t end = k;
    while (end < n && !same(end)) ++end;
    if (end > k) {
      int e = WriteInPlace(r, bytes + k * R, (end - k) * R, r.At(slot + k));
      if (e < 0) return e;
      r.written += (end - k) * R;
    }
    k = end;
  }
  return 0;
}

// Writes the step's slots a piece at a time: each piece's new bytes built
// in memory, its file sources read in large requests by place, then each
// run of adjacent slots in it written in one request. A file source is a
// slot the step does not write, so it reads the same whichever pieces are
// written before it.
int WriteSlots(Run& r, const Step& step, JournalFailure& failure) {
  const size_t R = r.h.record_size;
  const uint64_t each = std::max<uint64_t>(1, Piece / R);
  r.out.resize(std::max<size_t>(r.out.size(), each * R));
  // The piece: parts of writes, one after the other in out.
  struct Part {
    const StepWrite* w;
    uint64_t k;  // the first of the write's slots in it
    uint64_t n;
  };
  std::vector<Part> parts;
  auto flush = [&]() -> int {
    r.wants.clear();
    uint64_t at = 0;
    // A list's records come from all over the step's journal, one by one:
    // each is asked of memory a few parts ahead, so that the waits overlap.
    constexpr size_t Ahead = 16;
    for (size_t j = 0; j < parts.size(); ++j) {
      if (j + Ahead < parts.size()) {
        const StepWrite& next = *parts[j + Ahead].w;
        if (next.source == StepSource::Journal) {
          __builtin_prefetch(r.records.data() + next.from * R);
        }
      }
      const Part& p = parts[j];
      const StepWrite& w = *p.w;
      uint8_t* to = r.out.data() + at * R;
      for (uint64_t i = 0; i < p.n; ++i) {
        uint64_t k = p.k + i;
        uint64_t from = w.stride > 0 ? w.from + k : w.from - k;
        if (w.source == StepSource::Carry) {
          CopyRecord(to + i * R, r.carry.data(), R);
        } else if (w.source == StepSource::Journal) {
          CopyRecord(to + i * R, r.records.data() + from * R, R);
        } else if (w.stride > 0) {
          r.wants.push_back({from, p.n - i, to + i * R});
          break;
        } else {
          r.wants.push_back({from, 1, to + i * R});
        }
      }
      at += p.n;
    }
    std::sort(r.wants.begin(), r.wants.end(),
              [](const Want& a, const Want& b) { return a.place < b.place; });
    int e = Gather(r, r.wants);
    if (e < 0) return Failed(e, "cannot read", failure);
    // The runs of adjacent slots, each at where its bytes stand in out.
    struct Span {
      uint64_t slot, n, at;
    };
    std::vector<Span> runs;
    at = 0;
    for (size_t a = 0; a < parts.size();) {
      uint64_t slot = parts[a].w->slot + parts[a].k;
      uint64_t n = parts[a].n;
      size_t b = a + 1;
      while (b < parts.size() && parts[b].w->slot + parts[b].k == slot + n) {
        n += parts[b].n;
        ++b;
      }
      runs.push_back({slot, n, at});
      at += n;
      a = b;
    }
    for (size_t a = 0; a < runs.size();) {
      // Runs of a list a few bytes apart go in one request, the slots
      // between them given back the bytes they hold: slots this step does
      // not write (it writes in slot order, a piece at a time), within the
      // blocks its slots touch, so no hole is filled and no block taken.
      size_t b = a + 1;
      while (r.h.kind == PlanKind::Moves && b < runs.size() &&
             (runs[b].slot - (runs[b - 1].slot + runs[b - 1].n)) * R <
                 FillGap &&
             (runs[b].slot + runs[b].n - runs[a].slot) * R <= Piece) {
        ++b;
      }
      if (b == a + 1) {
        e = WriteRun(r, step, runs[a].slot, r.out.data() + runs[a].at * R,
                     runs[a].n);
        if (e < 0) return Failed(e, "cannot write", failure);
        a = b;
        continue;
      }
      const uint64_t first = runs[a].slot;
      const uint64_t span = runs[b - 1].slot + runs[b - 1].n - first;
      r.span.resize(span * R);
      e = ReadExactly(r.data, r.span.data(), span * R, r.At(first));
      if (e < 0) return Failed(e, "cannot read", failure);
      for (size_t i = a; i < b; ++i) {
        std::memcpy(r.span.data() + (runs[i].slot - first) * R,
                    r.out.data() + runs[i].at * R, runs[i].n * R);
        r.written += runs[i].n * R;
      }
      e = WriteInPlace(r, r.span.data(), span * R, r.At(first));
      if (e < 0) return Failed(e, "cannot write", failure);
      a = b;
    }
    parts.clear();
    return 0;
  };
  uint64_t held = 0;
  for (const StepWrite& w : step.writes) {
    for (uint64_t k = 0; k < w.count;) {
      uint64_t n = std::min(w.count - k, each - held);
      parts.push_back({&w, k, n});
      k += n;
      held += n;
      if (held == each) {
        int e = flush();
        if (e < 0) return e;
        held = 0;
      }
    }
  }
  return parts.empty() ? 0 : flush();
}

// Writes the step's slots, syncs them, and marks the step done.
int WriteStep(Run& r, const Step& step, JournalFailure& failure) {
  int e = WriteSlots(r, step, failure);
  if (e < 0) return e;
  e = HostSync(r.data);
  if (e < 0) return Failed(e, "cannot sync", failure);
  uint8_t mark[DoneMarkSize];
  EncodeDone3(r.seed, step.number, mark);
  e = WriteAll(r.journal, mark, sizeof mark, static_cast<int64_t>(r.l.done));
  if (e == 0) e = HostSync(r.journal);
  if (e < 0) return Failed(e, "cannot write the journal", failure);
  r.done = step.number;
  return 0;
}

// The next step: 1, 0 when none is left, or minus the run-time error
// number. With redo, the step is the one the journal holds.
int NextStep(Run& r, bool redo, JournalFailure& failure) {
  Step& step = r.step;
  if (!r.planner->Next(step)) return 0;
  int e = 0;
  if (redo) {
    e = ReadStep(r, step, failure);
    if (e < 0) return e;
    if (e == 0) {
      failure = {HostFailure::Other,
                 "the journal is damaged: its step does not follow from its "
                 "plan"};
      return -GeneralFailure;
    }
    e = 0;
    if (step.carry_in || step.carry_out) {
      e = LoadCarry(r, step, step.carry_out, failure);
    }
  } else {
    if (step.carry_in && !r.carry_known) e = LoadCarry(r, step, false, failure);
    if (e == 0) e = JournalStep(r, step, failure);
  }
  if (e < 0) return e;
  r.writing = true;
  e = WriteStep(r, step, failure);
  if (e < 0) return e;
  // The carry is wanted while its cycle is in progress: until a step
  // writes it.
  bool written = std::any_of(
      step.writes.begin(), step.writes.end(),
      [](const StepWrite& w) { return w.source == StepSource::Carry; });
  r.carry_known = (step.carry_out || step.carry_in) && !written;
  return 1;
}

// The moves of r's plan, read from its journal, whose sum must hold.
int ReadPlan(Run& r, std::vector<Move>& moves, JournalFailure& failure) {
  std::vector<uint8_t> bytes(r.l.plan_length);
  int e = ReadExactly(r.journal, bytes.data(), bytes.size(),
                      static_cast<int64_t>(r.l.plan));
  if (e < 0) return Failed(e, "cannot read the journal", failure);
  if (!DecodePlan3(r.seed, r.h, bytes, moves)) {
    failure = {HostFailure::Other,
               "the journal is damaged: its plan does "
               "not hold"};
    return -GeneralFailure;
  }
  return 0;
}

// The closing record written into its slot, and synced.
int WriteClosing(Run& r, JournalFailure& failure) {
  if (!r.h.closing) return 0;
  int e =
      WriteInPlace(r, r.closing.data(), r.closing.size(), r.At(r.closing_slot));
  if (e < 0) return Failed(e, "cannot write", failure);
  e = HostSync(r.data);
  return e < 0 ? Failed(e, "cannot sync", failure) : 0;
}

}  // namespace

SteppedSize SteppedJournalSize(std::span<const Move> moves, uint64_t records,
                               uint64_t record_size, uint64_t room,
                               bool count) {
  Header3 h;
  h.area_length = records * record_size;
  h.record_size = record_size;
  h.room = std::max(room, record_size);
  h.runs = PlanRuns3(moves);
  h.moved = moves.size();
  Layout3 l;
  if (!LayoutOf3(h, l)) return {UINT64_MAX, 0};
  if (!count) return {l.length, 0};
  StepPlanner planner = StepPlanner::OfMoves(
      moves, records, record_size, h.room,
      StepPlanner::WindowsServe(moves.size(), record_size, h.room));
  SteppedSize size = {l.length, 0, 0};
  Step step;
  while (planner.Next(step)) size.written += step.Written() * record_size;
  size.steps = planner.Made();
  return size;
}

SteppedSize ReversedJournalSize(uint64_t records, uint64_t record_size,
                                uint64_t room) {
  Header3 h;
  h.area_length = records * record_size;
  h.record_size = record_size;
  h.room = std::max(room, record_size);
  h.kind = PlanKind::Reverse;
  h.moved = records - records % 2;
  Layout3 l;
  if (!LayoutOf3(h, l)) return {UINT64_MAX, 0};
  StepPlanner planner = StepPlanner::OfReverse(records, record_size, h.room);
  return {l.length, planner.Count()};
}

SteppedWriteBack::SteppedWriteBack(const JournalPlace& place,
                                   const SteppedFile& file, uint64_t room)
    : place_(place), run_(std::make_unique<Run>(place, file.data)) {
  Run& r = *run_;
  r.header = file.header;
  r.record_size = file.record_size;
  r.h.device = file.state.device;
  r.h.inode = file.state.inode;
  r.h.size = static_cast<uint64_t>(file.size);
  r.h.area_offset = file.header;
  r.h.area_length = file.records * file.record_size;
  r.h.record_size = file.record_size;
  r.h.room = std::max(room, file.record_size);
  r.h.unchanged = file.edges;
  r.h.edges_only = true;
}

SteppedWriteBack::~SteppedWriteBack() = default;

int SteppedWriteBack::Begin(std::span<const Move> moves,
                            JournalFailure& failure) {
  Run& r = *run_;
  if (r.journal >= 0 || place_.directory.empty()) {
    failure = {HostFailure::Other,
               "the write-back's steps were called out of order"};
    return -GeneralFailure;
  }
  r.moves = moves;
  int e = MakeJournal(r, false, failure);
  // A planner that took what it needs of the moves reads them no more: the
  // caller may free them, and a put-back reads them again from the plan.
  if (!r.planner->NeedsMoves()) r.moves = {};
  return e;
}

int SteppedWriteBack::BeginReverse(JournalFailure& failure) {
  Run& r = *run_;
  if (r.journal >= 0 || place_.directory.empty()) {
    failure = {HostFailure::Other,
               "the write-back's steps were called out of order"};
    return -GeneralFailure;
  }
  r.h.kind = PlanKind::Reverse;
  r.moves = {};
  return MakeJournal(r, false, failure);
}

int SteppedWriteBack::CheckUnchanged(const SeenFile& seen,
                                     const BytesAsSeen& bytes,
                                     FileFound& found) {
  found = FileFound::Changed;
  if (!run_->named || run_->writing) {
    HostForgetFailure();
    return -GeneralFailure;
  }
  int e = CheckAsSeen(run_->data, seen, bytes, found);
  run_->checked = e == 0 && found == FileFound::AsSeen;
  return e;
}

int SteppedWriteBack::Step(JournalFailure& failure) {
  Run& r = *run_;
  if (!r.named || !r.checked) {
    // No slot is written before the plan is durable and the file was
    // found as the run saw it.
    failure = {HostFailure::Other,
               "the write-back's steps were called out of order"};
    return -GeneralFailure;
  }
  return NextStep(r, false, failure);
}

void SteppedWriteBack::HoldInReserve(int64_t bytes) { run_->reserve = bytes; }

uint64_t SteppedWriteBack::Done() const { return run_->done; }
uint64_t SteppedWriteBack::Written() const { return run_->written; }
uint64_t SteppedWriteBack::Steps() const { return run_->h.steps; }
uint64_t SteppedWriteBack::JournalLength() const { return run_->l.length; }

int SteppedWriteBack::Finish(JournalFailure& failure) {
  Run& r = *run_;
  if (!r.named || r.done != r.h.steps) {
    failure = {HostFailure::Other,
               "the write-back's steps were called out of order"};
    return -GeneralFailure;
  }
  int e = WriteClosing(r, failure);
  if (e < 0) return e;
  HostClose(r.journal);
  r.journal = -1;
  e = DropJournal(place_);
  if (e < 0) return Failed(e, "cannot remove the journal", failure);
  r.named = false;
  return 0;
}

bool SteppedWriteBack::Wrote() const { return run_->writing; }

bool SteppedWriteBack::CanGoOn() const { return run_->can_go_on; }

bool SteppedWriteBack::NeedsMoves() const {
  return !run_->planner || run_->planner->NeedsMoves();
}

void SteppedWriteBack::Abandon() {
  Run& r = *run_;
  if (!r.named || r.writing) return;
  HostClose(r.journal);
  r.journal = -1;
  DropJournal(place_);
  r.named = false;
}

void SteppedWriteBack::LetGo() {
  Run& r = *run_;
  if (r.journal >= 0) HostClose(r.journal);
  r.journal = -1;
  r.named = false;
}

int SteppedWriteBack::Undo(const StepProgress& progress,
                           JournalFailure& failure) {
  Run& r = *run_;
  if (!r.named) {
    failure = {HostFailure::Other,
               "the write-back's steps were called out of order"};
    return -GeneralFailure;
  }
  if (r.done == 0) {
    Abandon();
    return 0;
  }
  // The plan, read back from the journal where the moves were let go,
  // before anything changes: a plan that cannot be read leaves the steps
  // to go on.
  std::vector<Move> plan;
  if (r.h.kind != PlanKind::Reverse && !r.planner->NeedsMoves()) {
    int e = ReadPlan(r, plan, failure);
    if (e < 0) {
      r.can_go_on = true;
      return e;
    }
  }
  // The reserve is the put-back's: freed, and the file system synced so
  // that the room counts as free.
  if (r.reserve > 0) {
    HostFreeHeldRoom(r.journal, static_cast<int64_t>(r.l.length));
    r.reserve = 0;
  }
  bool carried = false;
  uint64_t leader = 0;
  if (r.h.kind == PlanKind::Reverse) {
    // Each pair is its own cycle: the steps done, done again, put their
    // pairs back. A pair a step cannot hold is half done after an odd
    // number of steps: its first slot's old bytes are the carry.
    uint64_t steps = r.done;
    if (r.planner->Capacity() == 1 && steps % 2 == 1) {
      carried = true;
      leader = steps / 2;
      --steps;
    }
    r.limit = steps;
    if (steps == 0) r.h.kind = PlanKind::Moves;  // the closing record alone
    r.moves = {};
  } else {
    Order undo = r.planner->UndoOrder(
        r.planner->NeedsMoves() ? r.moves : std::span<const Move>(plan),
        carried, leader);
    plan = {};
    if (undo.moves.empty() && !carried) {
      // The steps done left every record where it was: nothing to put
      // back, and no plan of nothing to journal.
      HostClose(r.journal);
      r.journal = -1;
      r.named = false;
      int e = DropJournal(place_);
      return e < 0 ? Failed(e, "cannot remove the journal", failure) : 0;
    }
    r.owned = std::move(undo.moves);
    r.moves = {r.owned.data(), r.owned.size()};
  }
  if (carried && !r.carry_known) {
    failure = {HostFailure::Other, "the carried record is not at hand"};
    return -GeneralFailure;
  }
  r.h.undoes = true;
  r.h.closing = carried;
  r.closing = carried ? r.carry : std::vector<uint8_t>{};
  r.closing_slot = leader;
  r.carry_known = false;
  r.done = 0;
  int e = MakeJournal(r, true, failure);
  if (e < 0) return e;
  if (progress) progress(0, r.h.steps);
  while ((e = NextStep(r, false, failure)) > 0) {
    if (progress) progress(r.done, r.h.steps);
  }
  if (e < 0) return e;
  return Finish(failure);
}

struct SteppedJudgement {
  Header3 h;
  // The plan: its moves, or, where its steps take it a window at a time,
  // their planner, made as the plan is read, so that the moves are never
  // held whole.
  std::vector<Move> moves;
  std::optional<StepPlanner> planner;
  uint64_t done = 0;
  bool redo = false;  // the step after done is in the journal, whole
  std::vector<uint8_t> closing;
  uint64_t closing_slot = 0;
};

int IsSteppedJournal(int fd) {
  uint8_t first[12];
  long got = HostReadAt(fd, first, sizeof first, 0);
  if (got < 0) return static_cast<int>(got);
  return got == static_cast<long>(sizeof first) &&
         std::memcmp(first, "KLDRJRNL", 8) == 0 && Get32(first + 8) == 3;
}

uint64_t SteppedJournalInode(int fd, int64_t length) {
  uint8_t header[Header3Size];
  Header3 h;
  if (IsSteppedJournal(fd) <= 0 ||
      HostReadAt(fd, header, sizeof header, 0) !=
          static_cast<long>(sizeof header) ||
      !DecodeHeader3(header, static_cast<uint64_t>(length), h)) {
    return 0;
  }
  return h.inode;
}

namespace {

JournalVerdict Refusal(JournalKind kind, const std::string& why,
                       const std::string& what, int fd) {
  if (fd >= 0) HostClose(fd);
  return {kind, why, what, -1, 0, -1, nullptr, nullptr};
}

}  // namespace

JournalVerdict JudgeSteppedJournal(const JournalPlace& place, int fd,
                                   int64_t length, int data,
                                   const HostFileState& state, int64_t size,
                                   const RunRecords& run) {
  const std::string mend =
      "if no run on the file was cut short, remove it; if one was, the file "
      "may hold records of both orders: put it back from a copy";
  const std::string let = "let " + place.program + " read it";
  auto unreadable = [&] {
    return Refusal(JournalKind::Untrusted,
                   std::string("it cannot be read: ") + HostErrorText(), let,
                   fd);
  };
  auto damaged = [&](const std::string& why) {
    return Refusal(JournalKind::Damaged, "it is damaged: " + why, mend, fd);
  };
  auto J = std::make_shared<SteppedJudgement>();
  uint8_t header[Header3Size];
  long got = HostReadAt(fd, header, sizeof header, 0);
  if (got < 0) return unreadable();
  if (got != static_cast<long>(sizeof header) ||
      !DecodeHeader3(header, static_cast<uint64_t>(length), J->h) ||
      !J->h.edges_only) {
    return damaged("it is not a whole journal");
  }
  const Header3& h = J->h;
  const uint64_t seed = HeaderSum3(header);
  Layout3 l;
  LayoutOf3(h, l);
  const std::string other =
      "if the file is a copy or was changed since, the journal may be "
      "another file's: keep it only to put that file back, else remove it "
      "once the file is known good";
  if (h.size != static_cast<uint64_t>(size)) {
    return Refusal(JournalKind::NotThisFile,
                   "the data file's size is no longer the one it recorded",
                   other, fd);
  }
  // It holds no old bytes of the steps done to compare with the file, so
  // only the file it was made for is this file: a copy of it, or another
  // file of its layout, has another inode number.
  if (h.inode != state.inode) {
    return Refusal(JournalKind::NotThisFile,
                   "it is the journal of a run in steps on another file "
                   "(inode " +
                       std::to_string(h.inode) +
                       "), and what that run wrote cannot be compared with "
                       "this one",
                   other, fd);
  }
  // Its records must be this run's, or within them.
  if (h.area_offset < static_cast<uint64_t>(run.header) ||
      h.area_offset + h.area_length > RecordsEnd(run, size)) {
    return Refusal(JournalKind::NotThisFile,
                   "its records lie outside the records of this run",
                   "if it is the file's own, rerun with records of " +
                       std::to_string(h.record_size) +
                       " bytes after a header of " +
                       std::to_string(h.area_offset) +
                       " bytes, as the run that made it had them",
                   fd);
  }
  const uint64_t slots = h.area_length / h.record_size;
  if (h.kind == PlanKind::Moves && h.windows &&
      StepPlanner::WindowsServe(h.moved, h.record_size, h.room)) {
    J->planner.emplace(
        StepPlanner::OfWindowsInPieces(h.moved, slots, h.record_size, h.room));
    StepPlanner& p = *J->planner;
    int held = DecodePlanInPieces3(
        seed, h,
        [&](uint64_t at, size_t n, uint8_t* to) {
          return ReadExactly(fd, to, n, static_cast<int64_t>(l.plan + at));
        },
        [&](uint64_t first, uint64_t count) { p.AddSlots(first, count); },
        [&](std::span<const uint64_t> sources) {
          return p.AddSources(sources);
        });
    if (held < 0) return unreadable();
    if (held == 0 || !p.Ready()) return damaged("its plan does not hold");
  } else if (h.kind == PlanKind::Moves) {
    std::vector<uint8_t> plan(l.plan_length);
    if (ReadExactly(fd, plan.data(), plan.size(),
                    static_cast<int64_t>(l.plan)) < 0) {
      return unreadable();
    }
    if (!DecodePlan3(seed, h, plan, J->moves)) {
      return damaged("its plan does not hold");
    }
  }
  uint8_t mark[DoneMarkSize];
  uint8_t head[StepHeadSize];
  if (ReadExactly(fd, mark, sizeof mark, static_cast<int64_t>(l.done)) < 0 ||
      ReadExactly(fd, head, sizeof head, static_cast<int64_t>(l.step_head)) <
          0) {
    return unreadable();
  }
  // The step's head, whole, with its records.
  StepHead3 step;
  bool whole_step = false;
  if (ReadStepHead3(head, l.room_records, step)) {
    std::vector<uint8_t> records(step.records * h.record_size);
    if (ReadExactly(fd, records.data(), records.size(),
                    static_cast<int64_t>(l.room + step.at * h.record_size)) <
        0) {
      return unreadable();
    }
    whole_step = StepHolds3(seed, head, records);
  }
  uint64_t done = 0;
  if (DecodeDone3(seed, mark, done)) {
    J->redo = whole_step && step.number == done + 1;
  } else if (whole_step) {
    // Torn while it was written: the step it names is done again.
    done = step.number - 1;
    J->redo = true;
  } else {
    return damaged("its mark of the steps done is not whole");
  }
  if (done > h.steps || (J->redo && done + 1 > h.steps)) {
    return damaged("it marks more steps done than its plan has");
  }
  J->done = done;
  if (h.closing) {
    uint8_t closing[ClosingHeadSize];
    J->closing.resize(h.record_size);
    if (ReadExactly(fd, closing, sizeof closing,
                    static_cast<int64_t>(l.closing)) < 0 ||
        ReadExactly(fd, J->closing.data(), J->closing.size(),
                    static_cast<int64_t>(l.closing + ClosingHeadSize)) < 0) {
      return unreadable();
    }
    if (!DecodeClosing3(seed, closing, J->closing, J->closing_slot) ||
        J->closing_slot >= h.area_length / h.record_size) {
      return damaged("its closing record is not whole");
    }
  }
  // The bytes no step writes must be as they were.
  UnchangedSum edges;
  int e = edges.AddFrom(data, 0, static_cast<int64_t>(h.area_offset));
  if (e == 0) {
    e = edges.AddFrom(data, static_cast<int64_t>(h.area_offset + h.area_length),
                      size);
  }
  if (e < 0) {
    return Refusal(
        JournalKind::Untrusted,
        std::string("it cannot be compared with the file: ") + HostErrorText(),
        "let " + place.program + " read both", fd);
  }
  if (edges.Digest() != h.unchanged) {
    return Refusal(JournalKind::NotThisFile,
                   "bytes that its run did not change were changed since",
                   other, fd);
  }
  JournalVerdict v = {JournalKind::Unfinished,
                      h.undoes ? "an earlier run was cut short while it put "
                                 "the file back"
                               : "an earlier run was cut short",
                      "",
                      fd,
                      h.moved,
                      -1,
                      nullptr,
                      J};
  return v;
}

SteppedOutlook OutlookOf(const JournalVerdict& v) {
  if (!v.stepped) return {false, 0, 0};
  return {v.stepped->h.undoes, v.stepped->done, v.stepped->h.steps};
}

int FinishSteps(const JournalPlace& place, const std::string& name,
                const JournalVerdict& v, int data, const StepProgress& progress,
                uint64_t& written) {
  written = 0;
  SteppedJudgement& J = *v.stepped;
  // The steps write the journal: it is opened again, for writing, and must
  // be the file judged.
  HostFileState judged, now;
  int r0 = HostState(v.fd, judged);
  if (r0 < 0) return r0;
  int fd = HostOpenPlainToWrite(NameIn(place, name), now, place.at);
  if (fd < 0) return fd;
  Run r(place, data);
  r.journal = fd;
  if (now.device != judged.device || now.inode != judged.inode) {
    return -FileChanged;
  }
  r0 = std::min(HostLockAlone(fd), 0);
  if (r0 < 0) return r0;
  r.h = J.h;
  LayoutOf3(r.h, r.l);
  uint8_t header[Header3Size];
  EncodeHeader3(r.h, header);
  r.seed = HeaderSum3(header);
  r.header = J.h.area_offset;
  r.record_size = J.h.record_size;
  r.moves = J.moves;
  r.named = true;
  r.closing = J.closing;
  r.closing_slot = J.closing_slot;
  r.limit = J.h.steps;
  if (J.planner) {
    r.planner = std::move(J.planner);
    J.planner.reset();
  } else {
    MakePlanner(r);
  }
  // A planner that took what it needs of the moves reads them no more.
  if (!r.planner->NeedsMoves()) {
    r.moves = {};
    std::vector<Move>().swap(J.moves);
  }
  // A reversal's steps follow from its header alone: they must be all of
  // them, or those of a put-back.
  if (r.h.kind == PlanKind::Reverse && r.planner->Count() != r.h.steps) {
    return -GeneralFailure;
  }
  JournalFailure failure;
  int e = 0;
  if (J.done > 0 && !r.planner->Skip(J.done)) e = -GeneralFailure;
  r.done = J.done;
  bool redo = J.redo;
  if (progress) progress(r.done, r.h.steps);
  while (e == 0) {
    e = NextStep(r, redo, failure);
    redo = false;
    if (e <= 0) break;
    if (progress) progress(r.done, r.h.steps);
    e = 0;
  }
  if (e == 0) e = WriteClosing(r, failure);
  written = r.written + (e == 0 && r.h.closing ? r.closing.size() : 0);
  return e;
}
