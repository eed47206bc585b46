// SPDX-License-Identifier: MIT
// Runs the step planner's steps with real I/O against a file, for the
// benchmark: the journal of version 3 made and its plan durable, then each
// step's old bytes written and synced, its slots written and synced, its
// done mark written and synced; the journal removed at the end. No checks
// of the file, no lock, no recovery: the planner's I/O pattern alone, to
// set beside the floors.
// Usage: step_drive recsize headerbytes datafile (orderfile | --reverse)
//        size
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "journal/format3.h"
#include "journal/steps.h"

namespace {

// The test is strict: with records of 64 bytes, runs 255 slots apart (16320 bytes) join into one
// region, and runs 256 apart (16384 bytes) do not.
constexpr uint64_t Gap = 16 << 10;   // read over, not around
// It limits only the joining of runs. A single run longer than this still makes one region of its
// full length.
constexpr uint64_t Piece = 8 << 20;  // the largest region read at once

// Ends the process at once, so a failure after the journal is created leaves it on disk, and the
// O_EXCL open in Drive then fails on the next run until it is removed.
void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// pread may return fewer bytes than asked, so it loops. End of file counts as a failure too, or
// the loop would never end.
void ReadAt(int fd, uint8_t* to, size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = pread(fd, to, n, at);
    if (got <= 0) Fail("read");
    to += got;
    at += got;
    n -= static_cast<size_t>(got);
  }
}

void WriteAt(int fd, const uint8_t* from, size_t n, off_t at) {
  while (n > 0) {
    ssize_t put = pwrite(fd, from, n, at);
    if (put <= 0) Fail("write");
    from += put;
    at += put;
    n -= static_cast<size_t>(put);
  }
}

void SyncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || fsync(fd) != 0) Fail("directory");
  close(fd);
}

// The number at position n is the slot whose record moves to n. Only numbers that differ from
// their position are kept, in ascending n: "0 2 1" gives {1, 2} and {2, 1}.
std::vector<Move> ReadMoves(const char* name, uint64_t count) {
  std::vector<Move> moves;
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) Fail(name);
  std::vector<char> buf(1 << 20);
  uint64_t n = 0, v = 0;
  bool digits = false;
  // Closes one number. n advances for unmoved records too, since it is both the position and the
  // count checked at the end.
  auto take = [&] {
    if (v != n) moves.push_back({n, v});
    ++n;
    v = 0;
    digits = false;
  };
  size_t got;
  while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    for (size_t i = 0; i < got; ++i) {
      char c = buf[i];
      if (c >= '0' && c <= '9') {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        digits = true;
      } else if (digits) {
        take();
      }
    }
  }
  // A last number with no byte after it is still open here.
  if (digits) take();
  std::fclose(f);
  if (n != count) Fail("order");
  return moves;
}

// Declared ahead so that main can call it; the definition below must keep the same signature.
template <class Planner>
int Drive(Planner& planner, int fd, const struct stat& st,
          const std::string& data, uint64_t header, uint64_t records,
          uint64_t rs, uint64_t room, const std::vector<Move>& moves,
          bool reverse);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const uint64_t rs = std::strtoull(argv[1], nullptr, 10);
  const uint64_t header = std::strtoull(argv[2], nullptr, 10);
  const std::string data = argv[3];
  const bool reverse = std::strcmp(argv[4], "--reverse") == 0;
  // The room holds at least one record: records of 64 bytes and a size of 10 give 64.
  const uint64_t room =
      std::max<uint64_t>(rs, std::strtoull(argv[5], nullptr, 10));
  int fd = open(data.c_str(), O_RDWR);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) Fail(argv[3]);
  // The division drops a tail shorter than a record: 1000 bytes with a header of 4 and records of
  // 64 give 15 records, and the last 36 bytes stay outside the area.
  const uint64_t records = (static_cast<uint64_t>(st.st_size) - header) / rs;
  std::vector<Move> moves;
  if (!reverse) moves = ReadMoves(argv[4], records);
  if (reverse) {
    StepPlanner planner = StepPlanner::OfReverse(records, rs, room);
    return Drive(planner, fd, st, data, header, records, rs, room, moves, true);
  }
  StagedPlanner planner = StagedPlanner::Of(moves, records, rs, room);
  return Drive(planner, fd, st, data, header, records, rs, room, moves, false);
}

namespace {

// Runs every step of planner on the data file open as fd.
template <class Planner>
int Drive(Planner& planner, int fd, const struct stat& st,
          const std::string& data, uint64_t header, uint64_t records,
          uint64_t rs, uint64_t room, const std::vector<Move>& moves,
          bool reverse) {
  Header3 h;
  h.device = st.st_dev;
  h.inode = st.st_ino;
  h.size = static_cast<uint64_t>(st.st_size);
  h.area_offset = header;
  h.area_length = records * rs;
  h.record_size = rs;
  h.room = room;
  h.kind = reverse ? PlanKind::Reverse : PlanKind::Moves;
  h.runs = reverse ? 0 : PlanRuns3(moves);
  // With an odd count the middle record of a reversal stays where it is: 7 records move 6.
  h.moved = reverse ? records - records % 2 : moves.size();
  h.steps = planner.Count();
  h.edges_only = true;
  Layout3 l;
  uint8_t head[Header3Size];
  if (!LayoutOf3(h, l) || !EncodeHeader3(h, head)) Fail("layout");
  // Taken from the encoded header, so it must follow EncodeHeader3. Each later plan, head and mark
  // is encoded with it.
  const uint64_t seed = HeaderSum3(head);

  std::string journal = data + ".steps-journal";
  int j = open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (j < 0) Fail("journal");
  WriteAt(j, head, sizeof head, 0);
  uint64_t at = l.plan;
  // The encoder hands over its output in pieces; at advances by each, so they lie end to end from
  // l.plan.
  EncodePlan3(seed, reverse ? std::span<const Move>() : moves,
              [&](const uint8_t* p, size_t n) {
                WriteAt(j, p, n, static_cast<off_t>(at));
                at += n;
              });
  uint8_t mark[DoneMarkSize];
  EncodeDone3(seed, 0, mark);
  WriteAt(j, mark, sizeof mark, static_cast<off_t>(l.done));
  // The contents are synced before the directory, so the name is made durable only once the plan
  // behind it is.
  if (fsync(j) != 0) Fail("sync");
  SyncDirectoryOf(journal);

  std::vector<uint8_t> old(l.room_records * rs), carry(rs), region;
  auto offset = [&](uint64_t slot) {
    return static_cast<off_t>(header + slot * rs);
  };
  Step step;
  // The order within a step matters: old bytes durable in the journal, then slots overwritten,
  // then slots durable, then the mark. Any other order could leave a step half written with no old
  // bytes to go back to, or marked done too early.
  while (planner.Next(step)) {
    // The step's old bytes, read in runs that span small gaps.
    uint64_t k = 0;
    // With records of 64 bytes, runs of 2 slots at 10 and 1 slot at 20 leave a gap of 512 bytes,
    // so slots 10 to 20 are read at once, 704 bytes, and 3 records are kept.
    for (size_t r = 0; r < step.journal.size();) {
      uint64_t first = step.journal[r].slot;
      uint64_t end = first + step.journal[r].count;
      size_t q = r + 1;
      while (q < step.journal.size() &&
             (step.journal[q].slot - end) * rs < Gap &&
             (step.journal[q].slot + step.journal[q].count - first) * rs <=
                 Piece) {
        end = step.journal[q].slot + step.journal[q].count;
        ++q;
      }
      region.resize((end - first) * rs);
      ReadAt(fd, region.data(), region.size(), offset(first));
      for (size_t p = r; p < q; ++p) {
        // Packed without the gaps; k counts the records held so far.
        std::memcpy(old.data() + k * rs,
                    region.data() + (step.journal[p].slot - first) * rs,
                    step.journal[p].count * rs);
        k += step.journal[p].count;
      }
      r = q;
    }
    std::span<const uint8_t> records_bytes(old.data(), k * rs);
    uint8_t step_head[StepHeadSize];
    EncodeStepHead3(seed, {step.number, k, step.journal_at}, records_bytes,
                    step_head);
    WriteAt(j, step_head, sizeof step_head, static_cast<off_t>(l.step_head));
    WriteAt(j, old.data(), k * rs,
            static_cast<off_t>(l.room + step.journal_at * rs));
    // Read before this step's slots are written, while the file still holds the record. The buffer
    // outlives the step, so later steps can take from it until it is refilled.
    if (step.carry_out) {
      ReadAt(fd, carry.data(), rs, offset(step.carry_slot));
      uint8_t carry_head[CarryHeadSize];
      EncodeCarryHead3(seed, {step.number, step.carry_slot}, carry, carry_head);
      WriteAt(j, carry_head, sizeof carry_head,
              static_cast<off_t>(l.carry_head));
      WriteAt(j, carry.data(), rs, static_cast<off_t>(l.room));
    }
    if (fsync(j) != 0) Fail("sync");
    // The slots, in regions that span small gaps: each region is read,
    // its written slots set to their new bytes, and written back whole.
    for (size_t w = 0; w < step.writes.size();) {
      uint64_t first = step.writes[w].slot;
      uint64_t end = first + step.writes[w].count;
      size_t q = w + 1;
      while (q < step.writes.size() && (step.writes[q].slot - end) * rs < Gap &&
             (step.writes[q].slot + step.writes[q].count - first) * rs <=
                 Piece) {
        end = step.writes[q].slot + step.writes[q].count;
        ++q;
      }
      region.resize((end - first) * rs);
      // A lone run is overwritten whole and needs no read. Joined runs do, or the gaps between
      // them would be written back with stale bytes.
      if (q - w > 1) ReadAt(fd, region.data(), region.size(), offset(first));
      for (size_t p = w; p < q; ++p) {
        const StepWrite& sw = step.writes[p];
        for (uint64_t i = 0; i < sw.count; ++i) {
          uint8_t* to = region.data() + (sw.slot + i - first) * rs;
          // Unsigned arithmetic wraps, so a negative stride counts down: from 9 with stride -1
          // gives 9, 8, 7.
          uint64_t src = sw.from + i * static_cast<uint64_t>(sw.stride);
          switch (sw.source) {
            case StepSource::File:
              // Reads the file as it stands now: regions written earlier in this step already show
              // their new bytes, while the current one is still unwritten.
              ReadAt(fd, to, rs, offset(src));
              break;
            case StepSource::Journal:
              // Here src is an index into the packed old bytes, not a slot of the file.
              std::memcpy(to, old.data() + src * rs, rs);
              break;
            case StepSource::Carry:
              std::memcpy(to, carry.data(), rs);
              break;
          }
        }
      }
      WriteAt(fd, region.data(), region.size(), offset(first));
      w = q;
    }
    if (fdatasync(fd) != 0) Fail("sync");
    EncodeDone3(seed, step.number, mark);
    WriteAt(j, mark, sizeof mark, static_cast<off_t>(l.done));
    if (fsync(j) != 0) Fail("sync");
  }
  close(fd);
  close(j);
  if (unlink(journal.c_str()) != 0) Fail("unlink");
  SyncDirectoryOf(journal);
  // This is the planner's count taken before the first step, not a tally of the loop.
  std::printf("%llu steps\n", static_cast<unsigned long long>(h.steps));
  return 0;
}

}  // namespace
