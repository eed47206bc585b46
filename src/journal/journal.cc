// SPDX-License-Identifier: MIT
// The rollback journal: made before a write-back, dropped after it, and
// rolled back by the next run when a run was cut short in between.
//
// A journal is a header, a table of entries, the old bytes of every entry's
// slot and an XXH3 checksum of all that came before it. Numbers are
// little-endian. Version 2:
//   0  8 bytes  "KLDRJRNL"
//   8  u32      format version, 2
//  12  u32      flags: 1, the sum at 80 covers the header and the
//               trailing bytes alone (from a writer that does not read
//               every record), else 0
//  16  u64      entries
//  24  u64      the data file's device and, at 32, its inode, as the run
//               saw them: a remount renumbers the device, and a copy or a
//               restore has another inode, so neither decides alone
//  40  u64      the data file's size
//  48  u64      the length of a slot
//  56  u64      the journal's own length
//  64  u64      the data area's offset and, at 72, its length
//  80  u64      XXH3, as the run saw them, of the header, then of the
//               XXH3 of each slot it left unchanged (a u64 each, in file
//               order), then of the trailing bytes: what the run did not
//               change, summed a record at a time so that each record is
//               summed as it is read
//  88  entries, in file order: u64 the slot's offset, u64 the offset of
//      the record that moves into it, u64 where the slot's old bytes lie
//      after the entries (a multiple of the slot length, each once), so
//      that a writer may group them as it reads them back
//  then the old bytes of the slots; then the sum.
// Version 1 has a 72-byte header: the entries as a u32 at 12, the device,
// inode, size, slot length, own length, area offset and area length at 16
// to 64, and no sum of the other bytes, so its inode must match; its
// entries have no third field, and the old bytes stand in entry order.
//
// Why the journal holds, whatever stops a run: the rules at the top of
// journal.h, which the numbers in the comments below name.
#include "journal/journal.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "end_run.h"  // ShownName
#include "errors.h"
#include "host/host.h"
#include "journal/little_endian.h"
#include "journal/stepped.h"

namespace {

constexpr char Magic[8] = {'K', 'L', 'D', 'R', 'J', 'R', 'N', 'L'};
constexpr uint32_t Version = 2;
constexpr size_t HeaderSize = 88;
constexpr size_t HeaderSizeV1 = 72;
constexpr size_t EntrySize = 24;
constexpr size_t EntrySizeV1 = 16;
constexpr size_t SumSize = 8;
constexpr int64_t Sector = 512;  // what a power cut may tear a write into
constexpr size_t PieceSize = size_t{1} << 16;
// The roll-back and its judgement go through the entries a chunk at a time:
// at most so many entries, and so many bytes of slots for each of the
// file's bytes, the old ones and the new ones.
constexpr uint64_t MaxChunkEntries = uint64_t{1} << 15;
constexpr uint64_t ChunkBytes = uint64_t{2} << 20;
constexpr size_t TablePiece = size_t{1} << 20;  // entries read at a time
constexpr size_t ReadPiece = size_t{1} << 20;   // the largest read of slots
constexpr int64_t Gap = int64_t{16} << 10;      // read over, not around

// A journal's header as read, either version.
struct Header {
  uint32_t version;
  size_t header_size;
  size_t entry_size;
  uint64_t count;
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  uint64_t length;
  uint64_t total;  // the journal's own length
  uint64_t area_offset;
  uint64_t area_length;
  uint64_t unchanged;  // version 2 only
  bool edges_only;     // the sum covers the header and trailing bytes alone
};

int64_t LengthWith(size_t header, size_t entry, uint64_t count,
                   uint64_t length) {
  uint64_t each = 0, all = 0, total = 0;
  if (__builtin_add_overflow(length, entry, &each) ||
      __builtin_mul_overflow(count, each, &all) ||
      __builtin_add_overflow(all, header + SumSize, &total) ||
      total > static_cast<uint64_t>(INT64_MAX)) {
    return -1;
  }
  return static_cast<int64_t>(total);
}

// The header of the journal of head.
void MakeHeader(const JournalHead& head, uint8_t* header) {
  std::memset(header, 0, HeaderSize);
  std::memcpy(header, Magic, sizeof Magic);
  Put32(header + 8, Version);
  Put32(header + 12, head.edges_only ? 1 : 0);
  Put64(header + 16, head.count);
  Put64(header + 24, head.device);
  Put64(header + 32, head.inode);
  Put64(header + 40, static_cast<uint64_t>(head.size));
  Put64(header + 48, head.length);
  Put64(header + 56,
        static_cast<uint64_t>(JournalSize(head.count, head.length)));
  Put64(header + 64, static_cast<uint64_t>(head.area_offset));
  Put64(header + 72, static_cast<uint64_t>(head.area_length));
  Put64(header + 80, head.unchanged);
}

// Removes path when it is still the file of inode, and syncs the directory.
void RemoveOurs(const JournalPlace& place, const std::string& path,
                uint64_t inode) {
  HostFileState st;
  int fd = HostOpenPlain(NameIn(place, path), st, place.at);
  if (fd < 0) return;
  HostClose(fd);
  if (st.inode != inode) return;
  HostRemove(NameIn(place, path), place.at);
  SyncJournalDirectory(place);
}

JournalVerdict Verdict(JournalKind kind, const std::string& why,
                       const std::string& what, int fd) {
  if (fd >= 0) HostClose(fd);
  return {kind, why, what, -1, 0, -1, nullptr, nullptr};
}

// Opens the file under name when it is one this program would have made:
// regular, with no other name than links allows, for its owner alone, and
// owned by the user, the data file's owner or root. In a directory that
// others may write, such as /tmp, anyone could put a file under this name.
int OpenTrusted(const JournalPlace& place, const std::string& name,
                const HostFileState& state, uint32_t links, HostFileState& j,
                JournalVerdict& refused) {
  bool symlink = false;
  if (!HostLookAt(NameIn(place, name), symlink, place.at)) {
    refused = Verdict(JournalKind::None, "", "", -1);
    return -1;
  }
  const std::string never =
      place.program + " never makes one so: find out what made it";
  const std::string let = "let " + place.program + " read it";
  if (symlink) {
    refused = Verdict(JournalKind::Untrusted, "it is a symlink", never, -1);
    return -1;
  }
  int fd = HostOpenPlain(NameIn(place, name), j, place.at);
  if (fd < 0) {
    refused =
        Verdict(JournalKind::Untrusted,
                std::string("it cannot be read: ") + HostErrorText(), let, -1);
    return -1;
  }
  if (j.kind != HostFileKind::Regular) {
    refused =
        Verdict(JournalKind::Untrusted, "it is not a regular file", never, fd);
    return -1;
  }
  if (j.links > links) {
    refused = Verdict(JournalKind::Untrusted, "it has more than one name",
                      "remove its other names", fd);
    return -1;
  }
  if ((j.permissions & 077) != 0) {
    refused =
        Verdict(JournalKind::Untrusted, "its group or other users may use it",
                "if you made it, chmod 600 it; " + place.program +
                    " never makes one so",
                fd);
    return -1;
  }
  if (j.owner != HostUser() && j.owner != state.owner && j.owner != 0) {
    refused =
        Verdict(JournalKind::Untrusted,
                "it belongs to another user than the data file's", never, fd);
    return -1;
  }
  // The run that made it holds it until it removes it: a run on another
  // file under this name, a copy made during that run, say.
  if (HostLockIsHeld(fd) > 0) {
    refused = Verdict(JournalKind::InUse,
                      "a run on another file writes through it now",
                      "run again once that run has ended", fd);
    return -1;
  }
  return fd;
}

// Reads and checks the header of the journal open as fd, n bytes long: 1
// when it is whole, 0 when not, or minus the run-time error number of a
// failed read.
int ReadHeader(int fd, int64_t n, Header& h) {
  uint8_t bytes[HeaderSize];
  long got = HostReadAt(fd, bytes, HeaderSize, 0);
  if (got < 0) return static_cast<int>(got);
  if (got < static_cast<long>(HeaderSizeV1) ||
      std::memcmp(bytes, Magic, sizeof Magic) != 0) {
    return 0;
  }
  h.version = Get32(bytes + 8);
  if (h.version == 1) {
    h = {1,
         HeaderSizeV1,
         EntrySizeV1,
         Get32(bytes + 12),
         Get64(bytes + 16),
         Get64(bytes + 24),
         Get64(bytes + 32),
         Get64(bytes + 40),
         Get64(bytes + 48),
         Get64(bytes + 56),
         Get64(bytes + 64),
         0,
         false};
  } else if (h.version == Version && got == static_cast<long>(HeaderSize) &&
             Get32(bytes + 12) <= 1) {
    h = {Version,
         HeaderSize,
         EntrySize,
         Get64(bytes + 16),
         Get64(bytes + 24),
         Get64(bytes + 32),
         Get64(bytes + 40),
         Get64(bytes + 48),
         Get64(bytes + 56),
         Get64(bytes + 64),
         Get64(bytes + 72),
         Get64(bytes + 80),
         Get32(bytes + 12) == 1};
  } else {
    return 0;
  }
  int64_t total = LengthWith(h.header_size, h.entry_size, h.count, h.length);
  return h.count > 0 && h.length > 0 && total > 0 &&
         static_cast<uint64_t>(total) == h.total && total == n;
}

// Whether the sum at the end of the journal open as fd, of n bytes, is the
// sum of all before it.
int SumHolds(int fd, int64_t n) {
  XXH3_state_t journal_sum;
  XXH3_64bits_reset(&journal_sum);
  std::vector<uint8_t> buffer(PieceSize);
  int64_t summed = n - static_cast<int64_t>(SumSize);
  for (int64_t at = 0; at < summed;) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(summed - at, static_cast<int64_t>(PieceSize)));
    long got = HostReadAt(fd, buffer.data(), want, at);
    if (got < 0) return static_cast<int>(got);
    if (got != static_cast<long>(want)) return 0;
    XXH3_64bits_update(&journal_sum, buffer.data(), want);
    at += got;
  }
  uint8_t sum[SumSize];
  long got = HostReadAt(fd, sum, SumSize, summed);
  if (got < 0) return static_cast<int>(got);
  return got == static_cast<long>(SumSize) &&
         Get64(sum) == XXH3_64bits_digest(&journal_sum);
}

// The entries of the journal judged last, held compactly: each slot as the
// number of its record in the data area, and where its old bytes lie, in
// slot lengths after the entries. Four bytes each where the numbers fit,
// so that a journal of many entries costs little memory; the entries'
// sources are read from the journal again, a piece at a time.
class EntryIndex {
 public:
  void Start(uint64_t count, uint64_t records, bool wide) {
    Forget();
    records_ = records;
    wide_ = wide;
    if (wide_) {
      slot64_.reserve(count);
      old64_.reserve(count);
    } else {
      slot32_.reserve(count);
      old32_.reserve(count);
    }
  }
  void Add(uint64_t slot, uint64_t old) {
    if (wide_) {
      slot64_.push_back(slot);
      old64_.push_back(old);
    } else {
      slot32_.push_back(static_cast<uint32_t>(slot));
      old32_.push_back(static_cast<uint32_t>(old));
    }
  }
  uint64_t Slot(uint64_t i) const { return wide_ ? slot64_[i] : slot32_[i]; }
  uint64_t Old(uint64_t i) const { return wide_ ? old64_[i] : old32_[i]; }
  // The entry of the slot, or the number of entries when none has it. The
  // slots stand in order, none twice, so the k-th is at least k and leaves
  // room for the rest: only entries within records less entries of the
  // slot's number can hold it, which is one when every record moves.
  uint64_t Find(uint64_t slot) const {
    uint64_t count = wide_ ? slot64_.size() : slot32_.size();
    if (count == 0 || slot >= records_) return count;
    uint64_t spare = records_ - count;
    uint64_t low = slot > spare ? slot - spare : 0;
    uint64_t high = std::min(slot, count - 1) + 1;
    if (wide_) return Search(slot64_, low, high, slot);
    return Search(slot32_, low, high, static_cast<uint32_t>(slot));
  }
  void Forget() {
    std::vector<uint32_t>().swap(slot32_);
    std::vector<uint32_t>().swap(old32_);
    std::vector<uint64_t>().swap(slot64_);
    std::vector<uint64_t>().swap(old64_);
  }

 private:
  template <class T>
  static uint64_t Search(const std::vector<T>& v, uint64_t low, uint64_t high,
                         T x) {
    auto end = v.begin() + static_cast<std::ptrdiff_t>(high);
    auto it =
        std::lower_bound(v.begin() + static_cast<std::ptrdiff_t>(low), end, x);
    return it != end && *it == x ? static_cast<uint64_t>(it - v.begin())
                                 : v.size();
  }

  uint64_t records_ = 0;  // in the data area
  bool wide_ = false;
  std::vector<uint32_t> slot32_, old32_;
  std::vector<uint64_t> slot64_, old64_;
};

}  // namespace

// A journal as judged: its header, the index of its entries, and pieces of
// the data file and the journal while they are compared. The verdict holds
// it, for the roll-back.
struct JournalJudgement {
  Header h;
  EntryIndex index;
  // The first and last bytes of the file that its slots and the records
  // that move into them take.
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  std::vector<uint8_t> now = std::vector<uint8_t>(PieceSize);
  std::vector<uint8_t> old = std::vector<uint8_t>(PieceSize);
  std::vector<uint8_t> fresh = std::vector<uint8_t>(PieceSize);
};

namespace {

using Judged = JournalJudgement;

int64_t EntryOffset(Judged& J, uint64_t i) {
  return static_cast<int64_t>(J.h.area_offset + J.index.Slot(i) * J.h.length);
}
// Where the old bytes of entry i lie after the entries.
uint64_t EntryOld(Judged& J, uint64_t i) { return J.index.Old(i) * J.h.length; }

int64_t OldAt(Judged& J, uint64_t i) {
  return static_cast<int64_t>(J.h.header_size + J.h.entry_size * J.h.count +
                              EntryOld(J, i));
}

// Reads n entries from entry first of the journal open as fd into bytes.
int ReadEntries(Judged& J, int fd, uint64_t first, uint64_t n,
                std::vector<uint8_t>& bytes) {
  bytes.resize(static_cast<size_t>(n * J.h.entry_size));
  return ReadExactly(
      fd, bytes.data(), bytes.size(),
      static_cast<int64_t>(J.h.header_size + first * J.h.entry_size));
}

int64_t SourceIn(Judged& J, const std::vector<uint8_t>& entries, uint64_t k) {
  return static_cast<int64_t>(Get64(entries.data() + J.h.entry_size * k + 8));
}

// Reads the entry table of the journal open as fd a piece at a time into
// the index, and sets grid to whether every slot lies on the grid of
// records of the recorded data area of a file of size bytes, inside it, in
// order, none twice, and every record that moves in too. The whole table
// is read even when they do not, so that a table that cannot be read is
// told first. Returns 0, or minus the run-time error number.
int IndexEntries(Judged& J, int fd, int64_t size, bool& grid) {
  uint64_t length = J.h.length;
  uint64_t end = 0;
  grid = J.h.area_length % length == 0 &&
         !__builtin_add_overflow(J.h.area_offset, J.h.area_length, &end) &&
         end <= static_cast<uint64_t>(size);
  uint64_t records = grid ? J.h.area_length / length : 0;
  J.index.Start(grid ? J.h.count : 0, records,
                records > UINT32_MAX || J.h.count > UINT32_MAX);
  auto on_grid = [&](int64_t offset) {
    uint64_t at = static_cast<uint64_t>(offset);
    return offset >= 0 && at >= J.h.area_offset && at < end &&
           (at - J.h.area_offset) % length == 0;
  };
  int64_t last = -1;
  J.low = UINT64_MAX;
  J.high = 0;
  std::vector<bool> held(grid ? J.h.count : 0);  // old bytes placed so far
  std::vector<uint8_t> piece;
  const uint64_t each = TablePiece / J.h.entry_size;
  for (uint64_t first = 0; first < J.h.count; first += each) {
    uint64_t n = std::min(each, J.h.count - first);
    int r = ReadEntries(J, fd, first, n, piece);
    if (r < 0) return r;
    for (uint64_t k = 0; grid && k < n; ++k) {
      const uint8_t* e = piece.data() + J.h.entry_size * k;
      int64_t offset = static_cast<int64_t>(Get64(e));
      uint64_t old = J.h.version == 1 ? (first + k) * length : Get64(e + 16);
      if (!on_grid(offset) || offset <= last ||
          !on_grid(static_cast<int64_t>(Get64(e + 8))) || old % length != 0 ||
          old / length >= J.h.count || held[old / length]) {
        grid = false;
        break;
      }
      held[old / length] = true;
      last = offset;
      uint64_t source = Get64(e + 8);
      J.low = std::min({J.low, static_cast<uint64_t>(offset), source});
      J.high = std::max(
          {J.high, static_cast<uint64_t>(offset) + length, source + length});
      J.index.Add((static_cast<uint64_t>(offset) - J.h.area_offset) / length,
                  old / length);
    }
  }
  if (!grid) J.index.Forget();
  return 0;
}

// Where the new bytes of a slot lie: the old bytes of the entry of the
// record that moves in, in the journal, when its slot changes, else that
// record on the disk, unchanged.
struct NewBytes {
  bool in_journal;
  int64_t at;
};

NewBytes NewBytesFrom(Judged& J, int64_t source) {
  uint64_t from = J.index.Find(
      (static_cast<uint64_t>(source) - J.h.area_offset) / J.h.length);
  if (from < J.h.count) return {true, OldAt(J, from)};
  return {false, source};
}

// What the slots of a journal hold: all_new, each its new bytes; all_old,
// each its old bytes; at, the first slot that holds, in some 512-byte piece
// of the file, neither (or -1).
struct SlotsFound {
  bool all_new;
  bool all_old;
  int64_t at;
};

// Judges n bytes of the slot at offset, from shift bytes in, against its
// old and new bytes: clears all_new unless the file holds the new ones,
// all_old unless it holds the old ones, and sets at to offset (when not
// set) where some 512-byte piece of the file holds neither, nor new bytes
// up to some byte and old ones from there, as a write cut short leaves.
void JudgeBytes(int64_t offset, int64_t shift, const uint8_t* now,
                const uint8_t* old, const uint8_t* fresh, size_t n,
                SlotsFound& found) {
  bool is_old = std::memcmp(now, old, n) == 0;
  if (!is_old) found.all_old = false;
  if (std::memcmp(now, fresh, n) == 0) return;
  found.all_new = false;
  if (is_old) return;
  for (size_t p = 0; p < n;) {
    int64_t file_at = offset + shift + static_cast<int64_t>(p);
    size_t end =
        std::min(n, p + static_cast<size_t>(Sector - file_at % Sector));
    size_t k = end - p;
    if (std::memcmp(now + p, old + p, k) != 0) {
      size_t cut = 0;  // the new bytes the piece begins with
      while (cut < k && now[p + cut] == fresh[p + cut]) ++cut;
      if (std::memcmp(now + p + cut, old + p + cut, k - cut) != 0) {
        if (found.at < 0) found.at = offset;
      }
    }
    p = end;
  }
}

// CompareSlots for entry i alone, a piece at a time.
int CompareSlot(Judged& J, int fd, int data, uint64_t i, NewBytes from,
                SlotsFound& found) {
  int64_t offset = EntryOffset(J, i);
  for (uint64_t s = 0; s < J.h.length; s += PieceSize) {
    size_t n =
        static_cast<size_t>(std::min<uint64_t>(PieceSize, J.h.length - s));
    int64_t shift = static_cast<int64_t>(s);
    int r = ReadExactly(data, J.now.data(), n, offset + shift);
    if (r == 0) r = ReadExactly(fd, J.old.data(), n, OldAt(J, i) + shift);
    if (r == 0) {
      r = ReadExactly(from.in_journal ? fd : data, J.fresh.data(), n,
                      from.at + shift);
    }
    if (r < 0) return r;
    JudgeBytes(offset, shift, J.now.data(), J.old.data(), J.fresh.data(), n,
               found);
  }
  return 0;
}

// A record to read: where it lies, and which record of a chunk it is.
struct Want {
  int64_t at;
  uint64_t k;
};

// Sorts wants by where they lie, in passes of 11 bits through scratch: a
// chunk's places sort several times faster so than by comparing them.
void SortByPlace(std::vector<Want>& wants, std::vector<Want>& scratch) {
  if (wants.size() < 256) {
    std::sort(wants.begin(), wants.end(),
              [](const Want& a, const Want& b) { return a.at < b.at; });
    return;
  }
  int64_t low = wants[0].at, high = wants[0].at;
  for (const Want& w : wants) {
    low = std::min(low, w.at);
    high = std::max(high, w.at);
  }
  uint64_t span = static_cast<uint64_t>(high - low);
  scratch.resize(wants.size());
  Want* from = wants.data();
  Want* to = scratch.data();
  unsigned passes = 0;
  for (unsigned shift = 0; shift < 64 && span >> shift != 0; shift += 11) {
    size_t count[2049] = {};
    auto digit = [&](const Want& w) {
      return (static_cast<uint64_t>(w.at - low) >> shift) & 2047;
    };
    for (size_t i = 0; i < wants.size(); ++i) ++count[digit(from[i]) + 1];
    for (size_t d = 1; d < 2049; ++d) count[d] += count[d - 1];
    for (size_t i = 0; i < wants.size(); ++i)
      to[count[digit(from[i])]++] = from[i];
    std::swap(from, to);
    ++passes;
  }
  if (passes % 2 != 0) std::copy(scratch.begin(), scratch.end(), wants.begin());
}

// Reads the records of wants, of length bytes each, from fd into chunk, the
// k-th at k lengths in. They are read in the order in which they lie,
// neighbours in one request across gaps smaller than reading around them
// would cost, and straight into chunk where they stand there in that order.
int Gather(int fd, std::vector<Want>& wants, size_t length, uint8_t* chunk,
           std::vector<uint8_t>& scratch) {
  auto by_place = [](const Want& a, const Want& b) { return a.at < b.at; };
  if (!std::is_sorted(wants.begin(), wants.end(), by_place)) {
    std::vector<Want> sorting;
    SortByPlace(wants, sorting);
  }
  const int64_t each = static_cast<int64_t>(length);
  for (size_t a = 0; a < wants.size();) {
    int64_t start = wants[a].at, stop = start + each;
    bool straight = true;
    size_t b = a + 1;
    for (; b < wants.size(); ++b) {
      int64_t at = wants[b].at;
      int64_t end = std::max(stop, at + each);
      if (at - stop >= Gap || end - start > static_cast<int64_t>(ReadPiece)) {
        break;
      }
      if (at != stop || wants[b].k != wants[b - 1].k + 1) straight = false;
      stop = end;
    }
    size_t n = static_cast<size_t>(stop - start);
    if (straight) {
      int r = ReadExactly(fd, chunk + wants[a].k * length, n, start);
      if (r < 0) return r;
    } else {
      scratch.resize(ReadPiece);
      int r = ReadExactly(fd, scratch.data(), n, start);
      if (r < 0) return r;
      for (size_t m = a; m < b; ++m) {
        std::memcpy(chunk + wants[m].k * length,
                    scratch.data() + (wants[m].at - start), length);
      }
    }
    a = b;
  }
  return 0;
}

// How many entries go in one chunk: slots shorter than a piece are read a
// chunk at a time, the larger ones a piece at a time.
uint64_t ChunkEntries(Judged& J) {
  if (J.h.length >= PieceSize) return MaxChunkEntries;
  // No more than the journal holds: a small one takes little memory to
  // judge, also where little address space is allowed.
  return std::max<uint64_t>(
      1, std::min<uint64_t>(
             {MaxChunkEntries, ChunkBytes / J.h.length, J.h.count}));
}

// Compares each slot of the journal with what the data file holds, as
// found tells (see SlotsFound); stops at the first slot of neither order.
// Returns 0, or minus the run-time error number.
// The slots go a chunk of entries at a time, in file order; the slots of a
// chunk, their old bytes and their new bytes are each read in the order in
// which they lie, in large requests.
int CompareSlots(Judged& J, int fd, int data, SlotsFound& found) {
  found = {true, true, -1};
  const size_t length = J.h.length;
  const bool small = length < PieceSize;
  const uint64_t each = ChunkEntries(J);
  std::vector<uint8_t> entries, scratch, now, old, fresh;
  if (small) {
    now.resize(each * length);
    old.resize(each * length);
    fresh.resize(each * length);
  }
  std::vector<NewBytes> from(each);
  std::vector<Want> slots, olds, in_journal, on_disk;
  for (uint64_t first = 0; first < J.h.count; first += each) {
    uint64_t n = std::min(each, J.h.count - first);
    int r = ReadEntries(J, fd, first, n, entries);
    if (r < 0) return r;
    for (uint64_t k = 0; k < n; ++k)
      from[k] = NewBytesFrom(J, SourceIn(J, entries, k));
    if (small) {
      slots.clear();
      olds.clear();
      in_journal.clear();
      on_disk.clear();
      for (uint64_t k = 0; k < n; ++k) {
        slots.push_back({EntryOffset(J, first + k), k});
        olds.push_back({OldAt(J, first + k), k});
        (from[k].in_journal ? in_journal : on_disk).push_back({from[k].at, k});
      }
      r = Gather(data, slots, length, now.data(), scratch);
      if (r == 0) r = Gather(fd, olds, length, old.data(), scratch);
      if (r == 0) r = Gather(fd, in_journal, length, fresh.data(), scratch);
      if (r == 0) r = Gather(data, on_disk, length, fresh.data(), scratch);
    }
    if (small && r == 0) {
      for (uint64_t k = 0; k < n; ++k) {
        JudgeBytes(EntryOffset(J, first + k), 0, &now[k * length],
                   &old[k * length], &fresh[k * length], length, found);
        if (found.at >= 0) return 0;
      }
      continue;
    }
    // A slot at a time: also where a read of the chunk failed, so that a
    // slot of neither order before the failing read is found first.
    for (uint64_t k = 0; k < n; ++k) {
      r = CompareSlot(J, fd, data, first + k, from[k], found);
      if (r < 0) return r;
      if (found.at >= 0) return 0;
    }
  }
  return 0;
}

// Feeds the bytes of fd from at to end into state, in pieces through
// buffer.
int SumPiece(int fd, int64_t at, int64_t end, XXH3_state_t* state,
             std::vector<uint8_t>& buffer) {
  buffer.resize(PieceSize);
  while (at < end) {
    size_t n = static_cast<size_t>(
        std::min<int64_t>(end - at, static_cast<int64_t>(PieceSize)));
    int r = ReadExactly(fd, buffer.data(), n, at);
    if (r < 0) return r;
    XXH3_64bits_update(state, buffer.data(), n);
    at += static_cast<int64_t>(n);
  }
  return 0;
}

void AddSlotSum(XXH3_state_t* state, uint64_t sum) {
  uint8_t bytes[8];
  Put64(bytes, sum);
  XXH3_64bits_update(state, bytes, sizeof bytes);
}

// Sums the data file outside the journal's slots as the write-back did:
// the header, the sum of each slot it did not change, the trailing bytes.
int SumOutside(Judged& J, int data, int64_t size, uint64_t& sum) {
  XXH3_state_t slot_sum, unchanged_sum;
  std::vector<uint8_t> buffer;
  XXH3_64bits_reset(&unchanged_sum);
  int64_t area = static_cast<int64_t>(J.h.area_offset);
  int64_t area_end = area + static_cast<int64_t>(J.h.area_length);
  int64_t length = static_cast<int64_t>(J.h.length);
  int r = SumPiece(data, 0, area, &unchanged_sum, buffer);
  uint64_t next = 0;  // the next changed slot
  for (int64_t at = area; r == 0 && !J.h.edges_only && at < area_end;
       at += length) {
    if (next < J.h.count && EntryOffset(J, next) == at) {
      ++next;
      continue;
    }
    XXH3_64bits_reset(&slot_sum);
    r = SumPiece(data, at, at + length, &slot_sum, buffer);
    AddSlotSum(&unchanged_sum, XXH3_64bits_digest(&slot_sum));
  }
  if (r == 0) r = SumPiece(data, area_end, size, &unchanged_sum, buffer);
  if (r < 0) return r;
  sum = XXH3_64bits_digest(&unchanged_sum);
  return 0;
}

std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

int ReadExactly(int fd, void* bytes, size_t n, int64_t offset) {
  long got = HostReadAt(fd, bytes, n, offset);
  if (got < 0) return static_cast<int>(got);
  return got == static_cast<long>(n) ? 0 : -ShortRead;
}

uint64_t RecordsEnd(const RunRecords& run, int64_t size) {
  const uint64_t first = static_cast<uint64_t>(run.header);
  if (static_cast<uint64_t>(size) < first || run.record_size <= 0) {
    return first;
  }
  const uint64_t length = static_cast<uint64_t>(run.record_size);
  return first + (static_cast<uint64_t>(size) - first) / length * length;
}

const char* NameIn(const JournalPlace& place, const std::string& path) {
  if (place.at == HostHere) return path.c_str();
  size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

int SyncJournalDirectory(const JournalPlace& place) {
  return place.at == HostHere ? HostSyncDirectory(place.directory.c_str())
                              : HostSyncDirectoryOpen(place.at);
}

JournalPlace FindJournalPlace(const std::string& name, int fd,
                              const HostFileState& state,
                              const std::string& program) {
  // The name as given, then the descriptor itself: a name in /dev/fd, or
  // one renamed since the open, resolves through it.
  std::string real;
  for (const std::string& path :
       {name, "/proc/self/fd/" + std::to_string(fd)}) {
    std::string resolved = HostRealPath(path.c_str());
    HostFileState named;
    if (!resolved.empty() && HostLookUp(resolved.c_str(), named) == 0 &&
        named.device == state.device && named.inode == state.inode) {
      real = resolved;
      break;
    }
  }
  JournalPlace place;
  place.program = program;
  if (real.empty()) {
    place.why = "the file's own directory cannot be found";
    return place;
  }
  // A file mounted on a name of its own lies in no directory of its file
  // system: a journal beside that name would not survive with the file.
  std::string directory = Directory(real);
  HostFileState dir;
  if (HostLookUp(directory.c_str(), dir) < 0 ||
      (state.kind == HostFileKind::Regular &&
       (dir.device != state.device || HostIsMountRoot(real.c_str())))) {
    place.why = "the file is mounted on its name, so no directory holds it";
    return place;
  }
  place.directory = directory;
  place.name = real + JournalSuffix;
  place.temporary = real + JournalNewSuffix;
  // Pinned once it is the directory looked at; else the paths serve.
  int at = HostOpenDirectory(directory.c_str());
  HostFileState opened;
  if (at >= 0 && HostState(at, opened) == 0 && opened.device == dir.device &&
      opened.inode == dir.inode) {
    place.at = at;
    place.holds_at = std::shared_ptr<const void>(
        nullptr, [at](const void*) { HostClose(at); });
  } else if (at >= 0) {
    HostClose(at);
  }
  return place;
}

bool IsJournalName(std::string_view name) {
  return EndsWith(name, JournalSuffix) || EndsWith(name, JournalNewSuffix);
}

int IsAJournal(const std::string& name, int fd, const HostFileState& state,
               const JournalPlace& place) {
  const size_t suffix = sizeof JournalSuffix - 1;
  if (IsJournalName(name) ||
      (place.name.size() >= suffix &&
       IsJournalName(place.name.substr(0, place.name.size() - suffix)))) {
    return 1;
  }
  if (state.kind != HostFileKind::Regular) return 0;
  uint8_t first[sizeof Magic];
  long got = HostReadAt(fd, first, sizeof first, 0);
  if (got < 0) return static_cast<int>(got);
  return got == static_cast<long>(sizeof first) &&
         std::memcmp(first, Magic, sizeof Magic) == 0;
}

int QuietConsoleOnJournals(const JournalPlace& place) {
  int quieted = 0;
  // A journal of another name of the file is the file's journal too, so
  // any file of a journal's name counts.
  for (int console : {1, 2}) {
    std::string path = HostDescriptorPath(console);
    if (IsJournalName(path)) quieted += HostQuietConsoleOnPath(path.c_str());
  }
  if (!place.directory.empty()) {
    quieted += HostQuietConsoleOnPath(place.name.c_str());
    quieted += HostQuietConsoleOnPath(place.temporary.c_str());
  }
  return quieted;
}

bool TimesVouch(const HostFileState& seen, int64_t seen_at,
                const HostFileState& now) {
  if (!now.times_kept || !seen.times_kept ||
      now.kind != HostFileKind::Regular || now.device != seen.device ||
      now.inode != seen.inode || now.size != seen.size ||
      now.changed_sec != seen.changed_sec ||
      now.changed_nsec != seen.changed_nsec ||
      now.modified_sec != seen.modified_sec ||
      now.modified_nsec != seen.modified_nsec) {
    return false;
  }
  constexpr int64_t NanosPerSecond = 1000000000;
  // A file system that keeps whole seconds stamps both times with a
  // nanosecond part of 0; any other stamps them from the kernel's clock.
  int64_t grain = seen.changed_nsec == 0 && seen.modified_nsec == 0
                      ? NanosPerSecond
                      : HostFileClockGrain();
  int64_t status_changed =
      seen.changed_sec * NanosPerSecond + seen.changed_nsec;
  int64_t modified = seen.modified_sec * NanosPerSecond + seen.modified_nsec;
  return std::max(status_changed, modified) + grain <= seen_at;
}

int CheckAsSeen(int data, const SeenFile& seen, const BytesAsSeen& bytes,
                FileFound& found) {
  found = FileFound::Changed;
  HostFileState now;
  int r = HostState(data, now);
  if (r < 0) return r;
  if (now.device != seen.state.device || now.inode != seen.state.inode) {
    found = FileFound::Replaced;
    return 0;
  }
  if (seen.same_size && now.size != seen.state.size) return 0;
  if (TimesVouch(seen.state, seen.seen_at, now)) {
    found = FileFound::AsSeen;
    return 0;
  }
  if (seen.read_since && TimesVouch(seen.state, seen.seen_at, seen.state)) {
    return 0;  // bytes read since cannot tell of a change before
  }
  // Only the bytes can tell: a file whose times moved may hold the same
  // bytes (a chmod, a new link), and one whose times stood still may not.
  int64_t size = now.kind == HostFileKind::Regular ? now.size : HostSize(data);
  if (size < 0) return static_cast<int>(size);
  if (size < seen.records_end) {
    found = FileFound::CutShort;
    return 0;
  }
  if (!bytes) return 0;  // nothing to compare with: not as seen
  r = bytes(size);
  if (r < 0) return r;
  if (r == 1) found = FileFound::AsSeen;
  return 0;
}

int64_t JournalSize(uint64_t count, uint64_t length) {
  return LengthWith(HeaderSize, EntrySize, count, length);
}

struct UnchangedSum::State {
  XXH3_state_t sum;
  std::vector<uint8_t> buffer;
};

UnchangedSum::UnchangedSum() : s_(std::make_unique<State>()) {
  XXH3_64bits_reset(&s_->sum);
}
UnchangedSum::~UnchangedSum() = default;

void UnchangedSum::Add(const void* bytes, size_t n) {
  XXH3_64bits_update(&s_->sum, bytes, n);
}

int UnchangedSum::AddFrom(int fd, int64_t at, int64_t end) {
  return SumPiece(fd, at, end, &s_->sum, s_->buffer);
}

void UnchangedSum::AddSlot(uint64_t sum) { AddSlotSum(&s_->sum, sum); }

uint64_t UnchangedSum::Digest() const { return XXH3_64bits_digest(&s_->sum); }

uint64_t SlotSum(const void* bytes, size_t n) { return XXH3_64bits(bytes, n); }

int DropJournal(const JournalPlace& place) {
  int r = HostRemove(NameIn(place, place.name), place.at);
  if (r == 0) r = SyncJournalDirectory(place);
  return r;
}

// What a write-back holds while its journal is written: the journal's
// descriptor and the buffer through which it is written, so that small
// slots cost no request each, and the sum of what it wrote.
struct WriteBack::Stream {
  int fd = -1;
  size_t held = 0;
  bool full = false;  // a write came up short
  std::vector<uint8_t> buffer = std::vector<uint8_t>(PieceSize);
  XXH3_state_t sum;
  uint64_t count = 0;
  uint64_t length = 0;
  int64_t old_at = 0;  // where the old bytes start
  bool known = false;  // its inode is known
  uint64_t inode = 0;
  // While every byte so far went out in file order, the sum is taken as
  // they go, and where the next old bytes would follow them.
  bool in_order = true;
  uint64_t next_old = 0;
  bool made = false;  // the temporary journal exists, made by this run
  // Written in file order up to here, and its write-out started up to
  // started: the disk works while the rest is journaled, so that the seal's
  // sync has little left to wait for.
  int64_t written = 0;
  int64_t started = 0;
};

namespace {

// How much of the journal is written before its write-out is started.
constexpr int64_t JournalWriteOutStep = int64_t{4} << 20;

// Writes n bytes to the journal; a short write is a full file system.
int WriteOut(WriteBack::Stream& j, const uint8_t* bytes, size_t n) {
  long put = HostWrite(j.fd, bytes, n);
  if (put < 0) return static_cast<int>(put);
  if (static_cast<size_t>(put) != n) {
    j.full = true;
    return -ShortWrite;
  }
  j.written += put;
  if (j.written - j.started >= JournalWriteOutStep) {
    int r = HostStartWriteOut(j.fd, j.started, j.written - j.started);
    if (r < 0) return r;
    j.started = j.written;
  }
  return 0;
}

int Flush(WriteBack::Stream& j) {
  int r = j.held > 0 ? WriteOut(j, j.buffer.data(), j.held) : 0;
  j.held = 0;
  return r;
}

int Put(WriteBack::Stream& j, const uint8_t* bytes, size_t n,
        bool summed = true) {
  if (summed) XXH3_64bits_update(&j.sum, bytes, n);
  if (j.held + n > j.buffer.size()) {
    int r = Flush(j);
    if (r < 0) return r;
  }
  if (n >= j.buffer.size()) return WriteOut(j, bytes, n);
  std::memcpy(j.buffer.data() + j.held, bytes, n);
  j.held += n;
  return 0;
}

// The failure r as the failing call left it, into failure.
int FailedWith(const WriteBack::Stream& j, int r, JournalFailure& failure) {
  if (j.full) {
    failure = {HostFailure::NoSpace, "No space left on device"};
  } else {
    failure = {HostLastFailure(), HostErrorText()};
  }
  return r;
}

// The failure of a call made out of the protocol's order: nothing is done.
int OutOfOrder(JournalFailure* failure) {
  HostForgetFailure();
  if (failure != nullptr) {
    *failure = {HostFailure::Other,
                "the write-back's steps were called out of order"};
  }
  return -GeneralFailure;
}

}  // namespace

void BlocksTouched::Add(int64_t offset, int64_t length) {
  if (length <= 0) return;
  int64_t first = offset / block_, last = (offset + length - 1) / block_;
  if (first <= last_) first = last_ + 1;
  if (first > last) return;
  count_ += last - first + 1;
  last_ = last;
}

WriteBackRoom RoomOfWriteBack(int64_t journal_size, int64_t touched,
                              const HostRoom& room) {
  const int64_t block = room.block > 0 ? room.block : 1;
  WriteBackRoom r = {(journal_size + block - 1) / block * block, 0, 0};
  if (room.copy_on_write) {
    r.in_place = touched;
    r.reserve = touched;
  }
  return r;
}

WriteBack::WriteBack(const JournalPlace& place, int data,
                     int64_t write_out_from, int64_t write_out_step)
    : place_(place),
      data_(data),
      started_to_(write_out_from),
      step_(write_out_step),
      j_(std::make_unique<Stream>()) {}

WriteBack::~WriteBack() { LetGo(); }

int WriteBack::Begin(const JournalHead& head, JournalFailure& failure) {
  if (state_ != State::Idle || place_.directory.empty()) {
    return OutOfOrder(&failure);
  }
  Stream& j = *j_;
  j.fd = HostCreate(NameIn(place_, place_.temporary), place_.at);
  if (j.fd < 0) {
    state_ = State::Abandoned;
    return FailedWith(j, j.fd, failure);
  }
  state_ = State::Journaling;
  head_ = head;
  HostFileState made;
  int r = HostState(j.fd, made);
  j.count = head.count;
  j.length = head.length;
  j.old_at = static_cast<int64_t>(HeaderSize + EntrySize * head.count);
  j.known = r == 0;
  j.inode = made.inode;
  j.made = true;
  // Held while the journal lives, so that no other run takes it for one
  // cut short: a run on a copy of the file made under the same name, say.
  if (r == 0) r = std::min(HostLockAlone(j.fd), 0);
  if (r == 0 && reserve_ > 0) {
    // From a whole MiB past the journal's end: a block that both the
    // journal's bytes and the reserve took would keep the whole reserve
    // allocated after its release, on a file system that frees an extent
    // only once no part of it is used.
    const int64_t align = int64_t{1} << 20;
    int64_t from = (JournalSize(j.count, j.length) + align - 1) / align * align;
    r = HostHoldRoom(j.fd, from, reserve_);
    // A reserve that cannot be held is want of room, whatever the reason:
    // the run must not go on without one.
    if (r < 0) {
      failure = {HostFailure::NoSpace,
                 "cannot hold " + std::to_string(reserve_) +
                     " bytes for putting the records back: " + HostErrorText()};
      return r;
    }
  }
  XXH3_64bits_reset(&j.sum);
  uint8_t header[HeaderSize];
  MakeHeader(head, header);
  if (r == 0) r = Put(j, header, sizeof header);
  return r < 0 ? FailedWith(j, r, failure) : 0;
}

int WriteBack::BeginUnjournaled() {
  // Also once a journal that could not be made was abandoned.
  if (state_ != State::Idle && state_ != State::Abandoned) {
    return OutOfOrder(nullptr);
  }
  state_ = State::Sealed;
  journaled_ = false;
  return 0;
}

int WriteBack::AddEntry(int64_t offset, int64_t source, uint64_t where,
                        JournalFailure& failure) {
  return AddEntries(&offset, &source, &where, 1, failure);
}

int WriteBack::AddEntries(const int64_t* offsets, const int64_t* sources,
                          const uint64_t* wheres, size_t n,
                          JournalFailure& failure) {
  if (state_ != State::Journaling) return OutOfOrder(&failure);
  uint8_t entries[EntrySize * 1024];
  for (size_t i = 0; i < n;) {
    size_t k = std::min<size_t>(n - i, 1024);
    for (size_t e = 0; e < k; ++e, ++i) {
      Put64(entries + e * EntrySize, static_cast<uint64_t>(offsets[i]));
      Put64(entries + e * EntrySize + 8, static_cast<uint64_t>(sources[i]));
      Put64(entries + e * EntrySize + 16, wheres[i]);
    }
    int r = Put(*j_, entries, k * EntrySize);
    if (r < 0) return FailedWith(*j_, r, failure);
  }
  return 0;
}

int WriteBack::PutOld(uint64_t where, const uint8_t* bytes, size_t n,
                      JournalFailure& failure) {
  if (state_ != State::Journaling) return OutOfOrder(&failure);
  Stream& j = *j_;
  if (j.in_order && where == j.next_old) {
    j.next_old += n;
    int r = Put(j, bytes, n);
    return r < 0 ? FailedWith(j, r, failure) : 0;
  }
  j.in_order = false;
  int r = Flush(j);
  if (r < 0) return FailedWith(j, r, failure);
  long put =
      HostWriteAt(j.fd, bytes, n, j.old_at + static_cast<int64_t>(where));
  if (put >= 0 && static_cast<size_t>(put) != n) {
    j.full = true;
    put = -ShortWrite;
  }
  return put < 0 ? FailedWith(j, static_cast<int>(put), failure) : 0;
}

// Rule 1, for a journal written a piece at a time.
int WriteBack::Seal(JournalFailure& failure) {
  if (state_ != State::Journaling) return OutOfOrder(&failure);
  Stream& j = *j_;
  int64_t total = JournalSize(j.count, j.length);
  int64_t summed = total - static_cast<int64_t>(SumSize);
  uint8_t sum[SumSize];
  int r = 0;
  if (j.in_order) {
    Put64(sum, XXH3_64bits_digest(&j.sum));
    r = Put(j, sum, sizeof sum, false);
    if (r == 0) r = Flush(j);
  } else {
    // Old bytes that came out of file order are summed from the journal
    // as it stands.
    r = Flush(j);
    XXH3_64bits_reset(&j.sum);
    if (r == 0) r = SumPiece(j.fd, 0, summed, &j.sum, j.buffer);
    if (r == 0) {
      Put64(sum, XXH3_64bits_digest(&j.sum));
      long put = HostWriteAt(j.fd, sum, sizeof sum, summed);
      if (put >= 0 && put != static_cast<long>(sizeof sum)) {
        j.full = true;
        put = -ShortWrite;
      }
      r = static_cast<int>(std::min(put, 0L));
    }
  }
  if (r == 0) r = HostSyncFile(j.fd);
  if (r == 0) {
    r = HostRenameNew(NameIn(place_, place_.temporary),
                      NameIn(place_, place_.name), place_.at);
  }
  if (r == 0) r = SyncJournalDirectory(place_);
  if (r < 0) return FailedWith(j, r, failure);
  state_ = State::Sealed;
  return 0;
}

int WriteBack::Journal(const JournalPlan& plan, JournalFailure& failure) {
  int r =
      Begin({plan.device, plan.inode, plan.size, plan.area_offset,
             plan.area_length, plan.length, plan.count, plan.unchanged, false},
            failure);
  for (uint32_t i = 0; r == 0 && i < plan.count; ++i) {
    r = AddEntry(plan.entries[i].offset, plan.entries[i].source,
                 uint64_t{i} * plan.length, failure);
  }
  for (uint32_t i = 0; r == 0 && i < plan.count; ++i) {
    r = PutOld(uint64_t{i} * plan.length, plan.entries[i].old, plan.length,
               failure);
  }
  if (r == 0) r = Seal(failure);
  // What was written goes, so that nothing is left to look complete; a
  // file another program put under either name stays.
  if (r < 0) Abandon();
  return r;
}

long WriteBack::ReadOld(uint64_t where, uint8_t* bytes, size_t n) const {
  if (j_->fd < 0) return OutOfOrder(nullptr);
  return HostReadAt(j_->fd, bytes, n, j_->old_at + static_cast<int64_t>(where));
}

int WriteBack::CheckUnchanged(const SeenFile& seen, const BytesAsSeen& loaded,
                              FileFound& found) {
  found = FileFound::Changed;
  if (state_ != State::Sealed) return OutOfOrder(nullptr);
  int r = CheckAsSeen(data_, seen,
                      journaled_ ? BytesAsSeen([this](int64_t size) {
                        return StillAsJournaled(size);
                      })
                                 : loaded,
                      found);
  if (r == 0 && found == FileFound::AsSeen) state_ = State::Checked;
  return r;
}

int WriteBack::StillAsJournaled(int64_t size) {
  if (state_ != State::Sealed || !journaled_) return OutOfOrder(nullptr);
  Judged J;
  int64_t total = JournalSize(j_->count, j_->length);
  int r = ReadHeader(j_->fd, total, J.h);
  if (r <= 0) return r < 0 ? r : -ShortRead;  // sealed whole by this run
  bool grid = false;
  r = IndexEntries(J, j_->fd, size, grid);
  if (r < 0) return r;
  if (!grid || J.h.size != static_cast<uint64_t>(size)) return 0;
  SlotsFound found;
  r = CompareSlots(J, j_->fd, data_, found);
  if (r < 0) return r;
  if (!found.all_old) return 0;
  uint64_t sum = 0;
  r = SumOutside(J, data_, size, sum);
  if (r < 0) return r;
  return sum == J.h.unchanged ? 1 : 0;
}

// Rule 3: no slot is written before the journal's name is durable and
// the file was found as the run saw it.
long WriteBack::Write(const void* bytes, size_t n, int64_t offset,
                      size_t& stored) {
  stored = 0;
  if (state_ != State::Checked && state_ != State::Writing) {
    return OutOfOrder(nullptr);
  }
  state_ = State::Writing;
  long put = HostWriteAt(data_, bytes, n, offset, &stored);
  if (put < 0) return put;
  if (static_cast<size_t>(put) != n) return -ShortWrite;
  written_to_ = std::max(written_to_, offset + static_cast<int64_t>(n));
  if (written_to_ - started_to_ >= step_) {
    int r = HostStartWriteOut(data_, started_to_, written_to_ - started_to_);
    if (r < 0) return r;
    started_to_ = written_to_;
  }
  return put;
}

int WriteBack::FreeReserve() {
  if (reserve_ == 0 || j_->fd < 0) return 0;
  reserve_ = 0;
  return HostFreeHeldRoom(j_->fd, JournalSize(j_->count, j_->length));
}

void WriteBack::LetGo() {
  if (j_->fd >= 0) HostClose(j_->fd);
  j_->fd = -1;
}

void WriteBack::Abandon() {
  if (state_ == State::Writing || state_ == State::Done) return;
  state_ = State::Abandoned;
  // The calls that clean up keep the words of the failure that led here.
  HostFailureRecord failed = HostSaveFailure();
  LetGo();
  Stream& j = *j_;
  if (j.made) {  // another program's file keeps its name
    j.made = false;
    if (j.known) {
      RemoveOurs(place_, place_.temporary, j.inode);
      RemoveOurs(place_, place_.name, j.inode);
    } else {
      HostRemove(NameIn(place_, place_.temporary), place_.at);
      SyncJournalDirectory(place_);
    }
  }
  HostRestoreFailure(failed);
}

// Rule 4: the data synced, then the journal's removal made durable.
Commit WriteBack::Finish(const std::function<int()>& before_removal) {
  if (state_ != State::Checked && state_ != State::Writing) {
    int r = OutOfOrder(nullptr);
    return {false, CommitStep::Sync, -r, HostSaveFailure()};
  }
  int r = HostSync(data_);
  if (r < 0) return {false, CommitStep::Sync, -r, HostSaveFailure()};
  if (before_removal) {
    r = before_removal();
    if (r != 0) return {false, CommitStep::BeforeRemoval, r, HostSaveFailure()};
  }
  if (!journaled_) {
    state_ = State::Done;
    return {true, CommitStep::Sync, 0, {}};
  }
  r = HostRemove(NameIn(place_, place_.name), place_.at);
  if (r < 0) return {false, CommitStep::Removal, -r, HostSaveFailure()};
  state_ = State::Done;
  LetGo();  // synced long before: nothing is left to fail
  // Removed, the journal can no longer undo the write-back: the new order
  // stays whatever follows. Should the removal not be durable, a power cut
  // brings the journal back, and every slot then holds its new bytes,
  // which the next run keeps (rule 6).
  r = SyncJournalDirectory(place_);
  return {true, CommitStep::Durability, r < 0 ? -r : 0, HostSaveFailure()};
}

bool WriteBack::RestoreEverySlot(int fd) {
  // The journal under its name is this run's own, whole as it sealed it.
  HostFileState st;
  int j = HostOpenPlain(NameIn(place_, place_.name), st, place_.at);
  if (j < 0) return false;
  Header h{};
  bool ok = j_->known && st.inode == j_->inode &&
            ReadHeader(j, st.size, h) == 1 && SumHolds(j, st.size) == 1 &&
            h.version == Version;
  const int64_t old_at = static_cast<int64_t>(HeaderSize + EntrySize * h.count);
  std::vector<uint8_t> entries, bytes(PieceSize), now(PieceSize);
  const uint64_t each = TablePiece / EntrySize;
  for (uint64_t first = 0; ok && first < h.count; first += each) {
    const uint64_t n = std::min(each, h.count - first);
    entries.resize(static_cast<size_t>(n * EntrySize));
    ok = ReadExactly(j, entries.data(), entries.size(),
                     static_cast<int64_t>(HeaderSize + first * EntrySize)) == 0;
    for (uint64_t k = 0; ok && k < n; ++k) {
      const int64_t offset =
          static_cast<int64_t>(Get64(&entries[k * EntrySize]));
      const int64_t where =
          static_cast<int64_t>(Get64(&entries[k * EntrySize + 16]));
      // Only the bytes that differ are written: a write cut short by a
      // limit on the file's size left the rest old.
      for (uint64_t s = 0; ok && s < h.length; s += PieceSize) {
        size_t m =
            static_cast<size_t>(std::min<uint64_t>(PieceSize, h.length - s));
        int64_t shift = static_cast<int64_t>(s);
        ok = ReadExactly(j, bytes.data(), m, old_at + where + shift) == 0 &&
             ReadExactly(fd, now.data(), m, offset + shift) == 0;
        size_t a = 0, b = m;
        while (ok && a < m && bytes[a] == now[a]) ++a;
        while (ok && b > a && bytes[b - 1] == now[b - 1]) --b;
        if (ok && a < b) {
          ok = HostWriteAt(fd, &bytes[a], b - a,
                           offset + shift + static_cast<int64_t>(a)) ==
               static_cast<long>(b - a);
        }
      }
    }
  }
  HostClose(j);
  return ok && HostSync(fd) == 0;
}

bool WriteBack::PutBack(int fd, const HeldOld* held) {
  if (state_ != State::Sealed && state_ != State::Checked &&
      state_ != State::Writing) {
    return false;
  }
  // Room for the put-back; should it fail, the writes below tell.
  FreeReserve();
  bool ok = false;
  if (journaled_) {
    // Closed first: a journal held open is one a run writes through, which
    // the judgement refuses.
    LetGo();
    HostFileState now;
    int64_t size = -1;
    if (HostState(fd, now) == 0) {
      size = now.kind == HostFileKind::Regular ? now.size : HostSize(fd);
    }
    JournalVerdict v = {JournalKind::None, "", "", -1, 0, -1, nullptr, nullptr};
    if (size >= 0) {
      v = JudgeJournal(place_, place_.name, fd, now, size,
                       {head_.area_offset, static_cast<int64_t>(head_.length)});
    }
    if (v.stepped == nullptr && (v.kind == JournalKind::Finished ||
                                 v.kind == JournalKind::Unfinished)) {
      // Every slot that does not hold its old bytes gets them back, synced.
      ok = RollBack(v, fd) >= 0;
    }
    if (v.fd >= 0) HostClose(v.fd);
    // Refused: a byte changed meanwhile by another program; or the
    // roll-back failed, writing whole slots where a limit on the file's
    // size lets only the bytes written go back. The journal this run
    // sealed still holds every slot's old bytes.
    if (!ok) ok = RestoreEverySlot(fd);
    if (!ok) return false;
  } else {
    if (held == nullptr) return false;
    long want = static_cast<long>(held->length);
    ok = true;
    for (uint32_t i = 0; ok && i < held->done; ++i) {
      ok = HostWriteAt(fd, held->entries[i].old, held->length,
                       held->entries[i].offset) == want;
    }
    if (ok && held->part > 0) {
      ok = HostWriteAt(fd, held->entries[held->done].old, held->part,
                       held->entries[held->done].offset) ==
           static_cast<long>(held->part);
    }
    // The old bytes durable, as for a roll-back (rule 6).
    if (ok) ok = HostSync(fd) == 0;
    if (!ok) return false;
  }
  // The file is as it was: the journal has nothing left to put back, and
  // one that cannot be removed would put back what is there already.
  state_ = State::Abandoned;
  LetGo();
  if (journaled_) DropJournal(place_);
  return true;
}

JournalVerdict JudgeLeftover(const JournalPlace& place,
                             const HostFileState& state) {
  HostFileState j;
  JournalVerdict refused;
  // A link that stood in for the rename gives the journal two names.
  HostFileState named;
  bool linked = false;
  int named_fd = HostOpenPlain(NameIn(place, place.name), named, place.at);
  if (named_fd >= 0) HostClose(named_fd);
  int fd = OpenTrusted(place, place.temporary, state, 2, j, refused);
  if (fd < 0) return refused;
  linked = named_fd >= 0 && named.device == j.device && named.inode == j.inode;
  if (j.links > 1 && !linked) {
    return Verdict(JournalKind::Untrusted, "it has more than one name",
                   "remove its other names", fd);
  }
  return Verdict(JournalKind::Leftover,
                 "an earlier run was cut short while it made its journal, "
                 "before it wrote any record",
                 "", fd);
}

// Rules 3 and 6: damage is refused, and the content decides.
JournalVerdict JudgeJournal(const JournalPlace& place, const std::string& name,
                            int data, const HostFileState& state, int64_t size,
                            const RunRecords& run) {
  HostFileState j;
  JournalVerdict refused;
  int fd = OpenTrusted(place, name, state, 1, j, refused);
  if (fd < 0) return refused;
  int stepped = IsSteppedJournal(fd);
  if (stepped > 0) {
    return JudgeSteppedJournal(place, fd, j.size, data, state, size, run);
  }
  auto judgement = std::make_shared<Judged>();
  Judged& J = *judgement;
  // A journal bears its name only when whole: one that is not was changed
  // since by something else, and what it would put back cannot be known.
  const char* mend =
      "if no run on the file was cut short, remove it; if one was, the file "
      "may hold records of both orders: put it back from a copy";
  int header = ReadHeader(fd, j.size, J.h);
  if (header < 0) {
    return Verdict(JournalKind::Untrusted,
                   std::string("it cannot be read: ") + HostErrorText(),
                   "let " + place.program + " read it", fd);
  }
  if (header == 0) {
    return Verdict(JournalKind::Damaged,
                   "it is damaged: it is not a whole journal", mend, fd);
  }
  int holds = SumHolds(fd, j.size);
  if (holds < 0) {
    return Verdict(JournalKind::Untrusted,
                   std::string("it cannot be read: ") + HostErrorText(),
                   "let " + place.program + " read it", fd);
  }
  if (holds == 0) {
    return Verdict(JournalKind::Damaged,
                   "it is damaged: its checksum does not match", mend, fd);
  }
  bool grid = false;
  if (IndexEntries(J, fd, size, grid) < 0) {
    return Verdict(JournalKind::Untrusted,
                   std::string("it cannot be read: ") + HostErrorText(),
                   "let " + place.program + " read it", fd);
  }
  const char* other =
      "if the file is a copy or was changed since, the journal may be "
      "another file's: keep it only to put that file back, else remove it "
      "once the file is known good (keldoran-check shows its slots)";
  if (J.h.size != static_cast<uint64_t>(size)) {
    return Verdict(JournalKind::NotThisFile,
                   "the data file's size is no longer the one it recorded",
                   other, fd);
  }
  if (!grid) {
    return Verdict(JournalKind::NotThisFile,
                   "its slots do not lie on the records of the data file",
                   other, fd);
  }
  // The journal of another layout is usable where it writes only where
  // the records of this run lie; anywhere else it would rewrite the
  // header or the trailing bytes this run keeps.
  const uint64_t first = static_cast<uint64_t>(run.header);
  const uint64_t end = RecordsEnd(run, size);
  if (J.low < first || J.high > end) {
    return Verdict(
        JournalKind::NotThisFile,
        "its slots lie outside the records of this run (" +
            std::string(end == first ? "none"
                                     : "bytes " + std::to_string(first) +
                                           " to " + std::to_string(end - 1)) +
            ")",
        "if it is the file's own, rerun with records of " +
            std::to_string(J.h.length) + " bytes after a header of " +
            std::to_string(J.h.area_offset) +
            " bytes, as the run that made it had them",
        fd);
  }
  SlotsFound found;
  int r = CompareSlots(J, fd, data, found);
  const bool all_new = found.all_new;
  const int64_t at = found.at;
  if (r < 0) {
    return Verdict(
        JournalKind::Untrusted,
        std::string("it cannot be compared with the file: ") + HostErrorText(),
        "let " + place.program + " read both", fd);
  }
  if (all_new) {
    return {JournalKind::Finished,
            "an earlier run was cut short after it had written every record",
            "",
            fd,
            J.h.count,
            -1,
            judgement,
            nullptr};
  }
  if (at >= 0) {
    JournalVerdict v = Verdict(
        JournalKind::NotThisFile,
        "the record slot at byte " + std::to_string(at) +
            " holds bytes of neither order: the file was changed by another "
            "program after a run was cut short",
        other, fd);
    v.at = at;
    return v;
  }
  if (J.h.version == 1) {
    if (J.h.inode != state.inode) {
      return Verdict(JournalKind::NotThisFile, "it belongs to another file",
                     other, fd);
    }
  } else {
    uint64_t sum = 0;
    r = SumOutside(J, data, size, sum);
    if (r < 0) {
      return Verdict(JournalKind::Untrusted,
                     std::string("it cannot be compared with the file: ") +
                         HostErrorText(),
                     "let " + place.program + " read both", fd);
    }
    if (sum != J.h.unchanged) {
      return Verdict(JournalKind::NotThisFile,
                     "bytes that its run did not change were changed since",
                     other, fd);
    }
  }
  return {JournalKind::Unfinished,
          "an earlier run was cut short",
          "",
          fd,
          J.h.count,
          -1,
          judgement,
          nullptr};
}

std::vector<std::string> OtherJournals(const JournalPlace& place,
                                       const HostFileState& state) {
  std::vector<std::string> names, found;
  if (place.directory.empty() ||
      HostNamesEndingIn(place.at == HostHere ? place.directory.c_str() : ".",
                        JournalSuffix, names, place.at) < 0) {
    return found;
  }
  const std::string own = LastComponent(place.name);
  const size_t suffix = sizeof JournalSuffix - 1;
  for (const std::string& name : names) {
    if (name == own) continue;
    std::string path = place.directory + "/" + name;
    // The journal of another name of this file is this file's, whatever
    // it holds, damage included.
    HostFileState named;
    std::string base = path.substr(0, path.size() - suffix);
    if (HostLookUp(NameIn(place, base), named, place.at) == 0 &&
        named.device == state.device && named.inode == state.inode) {
      found.push_back(path);
      continue;
    }
    // One that names the file's inode, made before a rename, counts when
    // it is a file this program would have made: anyone may put a file in
    // a directory such as /tmp.
    HostFileState j;
    int fd = HostOpenPlain(NameIn(place, path), j, place.at);
    if (fd < 0) continue;
    Header h;
    if (j.kind == HostFileKind::Regular && (j.permissions & 077) == 0 &&
        (j.owner == HostUser() || j.owner == state.owner || j.owner == 0) &&
        ((ReadHeader(fd, j.size, h) > 0 && h.inode == state.inode) ||
         SteppedJournalInode(fd, j.size) == state.inode)) {
      found.push_back(path);
    }
    HostClose(fd);
  }
  return found;
}

// Rule 6: the old bytes go back, synced before the journal goes. Slots
// shorter than a piece go a chunk of entries at a time: the slots and their
// old bytes read in large requests, and each run of neighbouring slots that
// does not hold its old bytes written in one.
long RollBack(const JournalVerdict& v, int data) {
  if (v.judged == nullptr) return -GeneralFailure;  // not a whole journal
  Judged& J = *v.judged;
  long wrote = 0;
  const size_t length = J.h.length;
  if (length < PieceSize) {
    const uint64_t each = ChunkEntries(J);
    std::vector<uint8_t> scratch, now(each * length), old(each * length);
    std::vector<Want> slots, olds;
    for (uint64_t first = 0; first < v.count; first += each) {
      uint64_t n = std::min(each, v.count - first);
      slots.clear();
      olds.clear();
      for (uint64_t k = 0; k < n; ++k) {
        slots.push_back({EntryOffset(J, first + k), k});
        olds.push_back({OldAt(J, first + k), k});
      }
      int r = Gather(data, slots, length, now.data(), scratch);
      if (r == 0) r = Gather(v.fd, olds, length, old.data(), scratch);
      if (r < 0) return r;
      auto differs = [&](uint64_t k) {
        return std::memcmp(&now[k * length], &old[k * length], length) != 0;
      };
      for (uint64_t k = 0; k < n;) {
        if (!differs(k)) {
          ++k;
          continue;
        }
        uint64_t j = k + 1;
        while (j < n &&
               J.index.Slot(first + j) == J.index.Slot(first + k) + (j - k) &&
               differs(j)) {
          ++j;
        }
        size_t bytes = static_cast<size_t>((j - k) * length);
        long put = HostWriteAt(data, &old[k * length], bytes,
                               EntryOffset(J, first + k));
        if (put < 0) return put;
        if (put != static_cast<long>(bytes)) return -ShortWrite;
        wrote += static_cast<long>(j - k);
        k = j;
      }
    }
  }
  for (uint64_t i = 0; length >= PieceSize && i < v.count; ++i) {
    int64_t offset = EntryOffset(J, i);
    bool written = false;
    for (uint64_t s = 0; s < J.h.length; s += PieceSize) {
      size_t n =
          static_cast<size_t>(std::min<uint64_t>(PieceSize, J.h.length - s));
      int64_t shift = static_cast<int64_t>(s);
      int r = ReadExactly(data, J.now.data(), n, offset + shift);
      if (r == 0) r = ReadExactly(v.fd, J.old.data(), n, OldAt(J, i) + shift);
      if (r < 0) return r;
      if (std::memcmp(J.now.data(), J.old.data(), n) == 0) continue;
      long put = HostWriteAt(data, J.old.data(), n, offset + shift);
      if (put < 0) return put;
      if (put != static_cast<long>(n)) return -ShortWrite;
      written = true;
    }
    wrote += written;
  }
  // Synced whatever was written now: an earlier recovery cut short may
  // have put old bytes back that only the cache holds.
  int synced = HostSync(data);
  if (synced < 0) return synced;
  return wrote;
}

namespace {

// Whether the journal at path was made through a name that is still a name
// of the file of state: its name less the suffix leads to that file.
bool MadeThroughANameOf(const JournalPlace& place, const std::string& path,
                        const HostFileState& state) {
  const size_t suffix = sizeof JournalSuffix - 1;
  std::string base = path.substr(0, path.size() - suffix);
  HostFileState named;
  return HostLookUp(NameIn(place, base), named, place.at) == 0 &&
         named.device == state.device && named.inode == state.inode;
}

// The journals of others that are the data file's: each made through a
// name of the file, whatever it holds, and each found by the inode number
// alone only when it fits the file (its size, its sums, every slot the
// file's old or new bytes), since a number is used again once its file is
// gone. One that does not fit is another file's: it is left alone, and out
// gets a line that names it.
std::vector<std::string> FittingJournals(const JournalPlace& place,
                                         const std::string& file, int data,
                                         const HostFileState& state,
                                         int64_t size, const RunRecords& run,
                                         std::vector<std::string> others,
                                         Recovery& out) {
  std::vector<std::string> kept;
  for (const std::string& path : others) {
    if (MadeThroughANameOf(place, path, state)) {
      kept.push_back(path);
      continue;
    }
    JournalVerdict v = JudgeJournal(place, path, data, state, size, run);
    if (v.fd >= 0) HostClose(v.fd);
    // A journal in steps holds no old bytes of the slots done to compare:
    // one that fits the size and the sums may be this file's, cut short
    // before a rename, whose next run must finish it, or another's; the
    // run may not guess, and writes nothing.
    if (v.stepped) {
      out.said.push_back(
          ShownName(path) + ": left alone, and " + ShownName(file) +
          " not written: it is the journal of a run in steps on a file of "
          "this inode number, size and header, through another name, and "
          "what the run wrote cannot be compared; if this file was renamed "
          "after that run was cut short, give it that name again and run on "
          "it; if not, it is another file's: remove it");
      out.outcome = Recovery::Refused;
      return {};
    }
    // One that cannot be read is refused later, with the words.
    if (v.kind == JournalKind::Finished || v.kind == JournalKind::Unfinished ||
        v.kind == JournalKind::Untrusted) {
      kept.push_back(path);
      continue;
    }
    out.said.push_back(ShownName(path) +
                       ": left alone: it bears the inode "
                       "number of " +
                       ShownName(file) + ", but not what it holds (" + v.why +
                       "), so it is another file's");
  }
  return kept;
}

// Removes what a run cut short left under the temporary name of place, or
// refuses it when it is not to be trusted: false when it refused or
// failed, as out then says.
bool ClearLeftover(const JournalPlace& place, const std::string& file,
                   const HostFileState& state, Recovery& out, bool look) {
  JournalVerdict left = JudgeLeftover(place, state);
  if (left.kind == JournalKind::Untrusted || left.kind == JournalKind::InUse) {
    out.said.push_back(ShownName(place.temporary) + ": left alone, and " +
                       ShownName(file) + " not written: " + left.why + "; " +
                       left.what);
    out.outcome = Recovery::Refused;
    return false;
  }
  if (left.kind == JournalKind::Leftover && look) {
    out.said.push_back(ShownName(place.temporary) + ": " + left.why +
                       "; a run first removes it");
  } else if (left.kind == JournalKind::Leftover) {
    int removed = HostRemove(NameIn(place, place.temporary), place.at);
    if (removed == 0) removed = SyncJournalDirectory(place);
    if (removed < 0) {
      out = {Recovery::Failed, out.said, false, -removed,
             "cannot remove the journal of a run that was cut short"};
      return false;
    }
    out.said.push_back(ShownName(place.temporary) + ": removed: " + left.why);
  }
  return true;
}

// Recover, or with look ForeseeRecovery.
Recovery RecoverOrLook(const JournalPlace& place, const std::string& file,
                       int data, const HostFileState& state, int64_t size,
                       const RunRecords& run, bool look) {
  Recovery out = {Recovery::Nothing, {}, false, 0, ""};
  if (place.directory.empty()) return out;
  // A run through another name of the file in this directory made its
  // journal under that name.
  JournalPlace found = place;
  bool symlink = false;
  if (!HostLookAt(NameIn(place, place.name), symlink, place.at)) {
    if (!ClearLeftover(place, file, state, out, look)) return out;
    std::vector<std::string> others = FittingJournals(
        place, file, data, state, size, run, OtherJournals(place, state), out);
    if (others.empty() || out.outcome == Recovery::Refused) return out;
    if (others.size() > 1) {
      out.said.push_back(
          ShownName(file) + ": " + std::to_string(others.size()) +
          " journals in its directory name its file, " + ShownName(others[0]) +
          " and " + ShownName(others[1]) +
          " among them; left alone, and the file not written: keldoran-check "
          "shows each");
      out.outcome = Recovery::Refused;
      return out;
    }
    found.name = others[0];
    found.temporary = others[0] + ".new";
  }
  if (!ClearLeftover(found, file, state, out, look)) return out;
  // The verdict holds the index of the entries, let go with it however the
  // recovery ends.
  JournalVerdict v = JudgeJournal(found, found.name, data, state, size, run);
  switch (v.kind) {
    case JournalKind::None:
      return out;
    case JournalKind::Leftover:
    case JournalKind::Untrusted:
    case JournalKind::InUse:
    case JournalKind::Damaged:
    case JournalKind::NotThisFile:
      out.said.push_back(ShownName(found.name) + ": left alone, and " +
                         ShownName(file) + " not written: " + v.why + "; " +
                         v.what);
      out.outcome = Recovery::Refused;
      return out;
    case JournalKind::Finished:
    case JournalKind::Unfinished:
      break;
  }
  if (look && v.stepped) {
    if (v.fd >= 0) HostClose(v.fd);
    out.outcome = Recovery::Done;
    SteppedOutlook o = OutlookOf(v);
    out.said.push_back(
        ShownName(found.name) + ": " + v.why + " after " +
        std::to_string(o.done) + " of its " + std::to_string(o.steps) +
        " steps" +
        (o.undoes ? "; a run first finishes putting the file back as it was "
                    "before that run"
                  : "; a run first finishes that run's new order from its "
                    "journal"));
    return out;
  }
  if (look) {
    if (v.fd >= 0) HostClose(v.fd);
    out.outcome = Recovery::Done;
    out.said.push_back(
        ShownName(found.name) + ": " + v.why +
        (v.kind == JournalKind::Finished
             ? "; a run first keeps the new order it holds and removes the "
               "journal"
             : "; a run first puts the old bytes of its " +
                   std::to_string(v.count) + " changed record slots back"));
    return out;
  }
  auto failed = [&](long number, const char* doing) {
    HostFailureRecord kept = HostSaveFailure();
    if (v.fd >= 0) HostClose(v.fd);
    HostRestoreFailure(kept);
    out = {Recovery::Failed, out.said, false, static_cast<int>(-number), doing};
    return out;
  };
  long wrote = 0;
  if (v.stepped || v.kind == JournalKind::Unfinished) {
    // The reserve a run holds beside its journal is freed first: room for
    // the writes on a file system that writes them anew. Where that fails
    // the writes tell whether room was wanting. The data file's room is
    // asked: its extents, not the journal's, may be shared.
    HostRoom room;
    HostFileState held;
    if (HostRoomOf(data, room) == 0 && room.copy_on_write &&
        HostState(v.fd, held) == 0) {
      HostFreeHeldRoomOf(NameIn(found, found.name), held.size, found.at);
    }
  }
  if (v.stepped) {
    int e = FinishSteps(found, found.name, v, data, nullptr, out.written);
    if (e < 0) {
      return failed(e, OutlookOf(v).undoes
                           ? "cannot put back the records of a run that was "
                             "cut short"
                           : "cannot finish the new order of a run that was "
                             "cut short");
    }
    wrote = 1;
  } else if (v.kind == JournalKind::Finished) {
    // The new order may still be only in the cache: it is made durable
    // before the journal that could put the old one back goes.
    int synced = HostSync(data);
    if (synced < 0) {
      return failed(synced,
                    "cannot sync the records of a run that was cut "
                    "short");
    }
  } else {
    wrote = RollBack(v, data);
    if (wrote < 0) {
      return failed(wrote,
                    "cannot put back the records of a run that was "
                    "cut short");
    }
  }
  int shut = HostClose(v.fd);
  v.fd = -1;
  if (shut < 0) {
    return failed(shut,
                  "cannot put back the records of a run that was cut "
                  "short");
  }
  int dropped = DropJournal(found);
  if (dropped < 0) {
    return failed(dropped,
                  "cannot remove the journal of a run that was cut "
                  "short");
  }
  out.outcome = Recovery::Done;
  out.wrote = wrote > 0;
  if (v.stepped) {
    out.forward = !OutlookOf(v).undoes;
    out.said.push_back(
        ShownName(file) +
        (OutlookOf(v).undoes
             ? ": an earlier run was cut short; its journal put the file back "
               "as it was before that run"
             : ": an earlier run was cut short; its journal finished that "
               "run's new order"));
    return out;
  }
  out.said.push_back(
      ShownName(file) +
      (v.kind == JournalKind::Finished
           ? ": an earlier run was cut short after it had written every "
             "record; the file keeps that run's new order"
           : ": an earlier run was cut short; its journal put the file back "
             "as it was before that run"));
  return out;
}

}  // namespace

Recovery Recover(const JournalPlace& place, const std::string& file, int data,
                 const HostFileState& state, int64_t size,
                 const RunRecords& run) {
  return RecoverOrLook(place, file, data, state, size, run, false);
}

Recovery ForeseeRecovery(const JournalPlace& place, const std::string& file,
                         int data, const HostFileState& state, int64_t size,
                         const RunRecords& run) {
  return RecoverOrLook(place, file, data, state, size, run, true);
}
