// SPDX-License-Identifier: MIT
// The rollback journal: made before a write-back, dropped after it, and
// rolled back by the next run when a run was cut short in between.
//
// A journal is a header, a table of entries, the old bytes of every entry's
// slot and an XXH3 checksum of all that came before it. Numbers are
// little-endian.
//   0  8 bytes  "KLDRJRNL"
//   8  u32      format version, 1
//  12  u32      entries
//  16  u64      the data file's device and, at 24, its inode
//  32  u64      the data file's size
//  40  u64      the length of a slot
//  48  u64      the journal's own length
//  56  u64      the data area's offset and, at 64, its length
//  72  entries: u64 the slot's offset, u64 the offset of the record that
//      moves into it
//  then the old bytes of each entry's slot, in entry order; then the sum.
#include "journal/journal.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "end_run.h"
#include "errors.h"
#include "host/host.h"
#include "run_state.h"

namespace {

constexpr char Magic[8] = {'K', 'L', 'D', 'R', 'J', 'R', 'N', 'L'};
constexpr uint32_t Version = 1;
constexpr size_t HeaderSize = 72;
constexpr size_t EntrySize = 16;
constexpr size_t SumSize = 8;
constexpr int64_t Sector = 512;  // what a power cut may tear a write into
constexpr size_t MaxSlot = UINT16_MAX;

void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | at[i];
  return v;
}
uint64_t Get64(const uint8_t* at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | at[i];
  return v;
}

int64_t JournalLength(uint64_t count, uint64_t length) {
  return static_cast<int64_t>(HeaderSize + count * (EntrySize + length) +
                              SumSize);
}

// The header and the entry table, and a piece of the journal as it is read.
uint8_t table[HeaderSize + EntrySize * MaxRecords];
uint8_t piece[1 << 16];
// A slot's bytes now, old and new, while the slots are checked.
uint8_t now_bytes[MaxSlot];
uint8_t old_bytes[MaxSlot];
uint8_t new_bytes[MaxSlot];

// Writes the journal through one buffer, so that small slots cost no
// request each, and sums what it writes.
struct JournalWriter {
  int fd;
  size_t held;
  bool full;  // a write came up short
  XXH3_state_t* sum;
  uint8_t buffer[1 << 16];
};

JournalWriter writer;

// Writes n bytes of buffer; a short write is a full file system.
int WriteOut(const uint8_t* bytes, size_t n) {
  long put = HostWrite(writer.fd, bytes, n);
  if (put < 0) return static_cast<int>(put);
  if (static_cast<size_t>(put) == n) return 0;
  writer.full = true;
  return -ShortWrite;
}

int Flush() {
  int r = writer.held > 0 ? WriteOut(writer.buffer, writer.held) : 0;
  writer.held = 0;
  return r;
}

int Put(const uint8_t* bytes, size_t n, bool summed = true) {
  if (summed) XXH3_64bits_update(writer.sum, bytes, n);
  if (writer.held + n > sizeof writer.buffer) {
    int r = Flush();
    if (r < 0) return r;
  }
  if (n >= sizeof writer.buffer) return WriteOut(bytes, n);
  std::memcpy(writer.buffer + writer.held, bytes, n);
  writer.held += n;
  return 0;
}

int WriteJournal(const JournalPlan& plan) {
  std::memset(table, 0, HeaderSize);
  std::memcpy(table, Magic, sizeof Magic);
  Put32(table + 8, Version);
  Put32(table + 12, plan.count);
  Put64(table + 16, plan.device);
  Put64(table + 24, plan.inode);
  Put64(table + 32, static_cast<uint64_t>(plan.size));
  Put64(table + 40, plan.length);
  Put64(table + 48,
        static_cast<uint64_t>(JournalLength(plan.count, plan.length)));
  Put64(table + 56, static_cast<uint64_t>(plan.area_offset));
  Put64(table + 64, static_cast<uint64_t>(plan.area_length));
  for (uint32_t i = 0; i < plan.count; ++i) {
    uint8_t* entry = table + HeaderSize + EntrySize * i;
    Put64(entry, static_cast<uint64_t>(plan.entries[i].offset));
    Put64(entry + 8, static_cast<uint64_t>(plan.entries[i].source));
  }
  int r = Put(table, HeaderSize + EntrySize * plan.count);
  for (uint32_t i = 0; r == 0 && i < plan.count; ++i) {
    r = Put(plan.entries[i].old, plan.length);
  }
  if (r < 0) return r;
  uint8_t sum[SumSize];
  Put64(sum, XXH3_64bits_digest(writer.sum));
  r = Put(sum, sizeof sum, false);
  if (r == 0) r = Flush();
  return r;
}

// The judgement of a journal that could not be used, and why.
JournalVerdict Refused(JournalKind kind, const std::string& why, int fd) {
  if (fd >= 0) HostClose(fd);
  return {kind, why, -1, 0, 0};
}

// Reads the slot at offset of the data file into bytes.
int ReadSlot(int data, int64_t offset, uint8_t* bytes, uint32_t length) {
  long got = HostReadAt(data, bytes, length, offset);
  if (got < 0) return static_cast<int>(got);
  return got == static_cast<long>(length) ? 0 : -ShortRead;
}

// Reads the old bytes of entry i of the journal into bytes.
int ReadOld(const JournalVerdict& v, uint32_t i, uint8_t* bytes) {
  int64_t at = static_cast<int64_t>(HeaderSize + EntrySize * v.count) +
               int64_t{i} * v.length;
  long got = HostReadAt(v.fd, bytes, v.length, at);
  if (got < 0) return static_cast<int>(got);
  return got == static_cast<long>(v.length) ? 0 : -ShortRead;
}

int64_t EntryOffset(uint32_t i) { return Get64(table + HeaderSize + 16 * i); }
int64_t EntrySource(uint32_t i) {
  return Get64(table + HeaderSize + 16 * i + 8);
}

// The entry of the slot at offset, or count when no entry has it. The
// entries stand in file order.
uint32_t EntryAt(const JournalVerdict& v, int64_t offset) {
  uint32_t low = 0, high = v.count;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (EntryOffset(mid) < offset) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < v.count && EntryOffset(low) == offset ? low : v.count;
}

}  // namespace

std::string JournalName(const std::string& datafile) {
  return datafile + ".keldoran-journal";
}

std::string JournalDirectory(const std::string& datafile) {
  size_t slash = datafile.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : datafile.substr(0, slash);
}

int MakeJournal(const std::string& name, const JournalPlan& plan,
                JournalFailure& failure) {
  writer.fd = HostCreate(name.c_str());
  if (writer.fd < 0) {
    failure = {HostLastFailure(), HostErrorText()};
    return writer.fd;
  }
  writer.held = 0;
  writer.full = false;
  writer.sum = XXH3_createState();
  int r = writer.sum == nullptr ? -NoMemory : 0;
  if (r == 0) {
    XXH3_64bits_reset(writer.sum);
    r = WriteJournal(plan);
  }
  if (r == 0) r = HostSyncFile(writer.fd);
  if (writer.full) {
    failure = {HostFailure::Room, "the file system takes no more"};
  } else if (r < 0) {
    failure = {HostLastFailure(), HostErrorText()};
  }
  XXH3_freeState(writer.sum);
  int shut = HostClose(writer.fd);
  if (r == 0 && shut < 0) {
    r = shut;
    failure = {HostLastFailure(), HostErrorText()};
  }
  // The name is durable only once its directory is.
  if (r == 0) {
    r = HostSyncDirectory(JournalDirectory(name).c_str());
    if (r < 0) failure = {HostLastFailure(), HostErrorText()};
  }
  if (r < 0) {
    // What was written goes, so that nothing is left to look complete.
    HostRemove(name.c_str());
    HostSyncDirectory(JournalDirectory(name).c_str());
  }
  return r;
}

int DropJournal(const std::string& name) {
  int r = HostRemove(name.c_str());
  if (r == 0) r = HostSyncDirectory(JournalDirectory(name).c_str());
  return r;
}

JournalVerdict JudgeJournal(const std::string& name, const HostFileState& state,
                            int64_t size) {
  bool symlink = false;
  if (!HostLookAt(name.c_str(), symlink))
    return {JournalKind::None, "", -1, 0, 0};
  if (symlink) return Refused(JournalKind::Untrusted, "it is a symlink", -1);
  HostFileState j;
  int fd = HostOpenPlain(name.c_str(), j);
  if (fd < 0) {
    return Refused(JournalKind::Untrusted,
                   std::string("it cannot be read: ") + HostErrorText(), -1);
  }
  // In a directory that others may write, such as /tmp, anyone could put a
  // file under this name: only one this program would have made is used.
  if (j.kind != HostFileKind::Regular) {
    return Refused(JournalKind::Untrusted, "it is not a regular file", fd);
  }
  if (j.links != 1) {
    return Refused(JournalKind::Untrusted, "it has more than one name", fd);
  }
  if ((j.permissions & 077) != 0) {
    return Refused(JournalKind::Untrusted,
                   "its group or other users may use it", fd);
  }
  if (j.owner != HostUser() && j.owner != state.owner && j.owner != 0) {
    return Refused(JournalKind::Untrusted,
                   "it belongs to another user than the data file's", fd);
  }
  // Complete: its length, its format and its sum agree.
  const char* torn = "it was cut short before the run wrote anything";
  long got = HostReadAt(fd, table, HeaderSize, 0);
  if (got < 0) return Refused(JournalKind::Untrusted, HostErrorText(), fd);
  if (got < static_cast<long>(HeaderSize) ||
      std::memcmp(table, Magic, sizeof Magic) != 0 ||
      Get32(table + 8) != Version) {
    return Refused(JournalKind::Torn, torn, fd);
  }
  uint32_t count = Get32(table + 12);
  uint64_t length = Get64(table + 40);
  if (count == 0 || count > MaxRecords || length == 0 || length > MaxSlot ||
      static_cast<int64_t>(Get64(table + 48)) != JournalLength(count, length) ||
      j.size != JournalLength(count, length)) {
    return Refused(JournalKind::Torn, torn, fd);
  }
  XXH3_state_t* sum = XXH3_createState();
  if (sum == nullptr) return Refused(JournalKind::Untrusted, "no memory", fd);
  XXH3_64bits_reset(sum);
  int64_t summed = j.size - static_cast<int64_t>(SumSize);
  for (int64_t at = 0; at < summed;) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(summed - at, static_cast<int64_t>(sizeof piece)));
    got = HostReadAt(fd, piece, want, at);
    if (got != static_cast<long>(want)) {
      XXH3_freeState(sum);
      return Refused(JournalKind::Untrusted,
                     got < 0 ? HostErrorText() : "it ended early", fd);
    }
    XXH3_64bits_update(sum, piece, want);
    at += got;
  }
  uint64_t digest = XXH3_64bits_digest(sum);
  XXH3_freeState(sum);
  got = HostReadAt(fd, piece, SumSize, summed);
  if (got != static_cast<long>(SumSize) || Get64(piece) != digest) {
    return Refused(JournalKind::Torn, torn, fd);
  }
  // The table again: the sum covered it, and the buffer held pieces since.
  got = HostReadAt(fd, table, HeaderSize + EntrySize * count, 0);
  if (got != static_cast<long>(HeaderSize + EntrySize * count)) {
    return Refused(JournalKind::Untrusted, "it ended early", fd);
  }
  if (Get64(table + 16) != state.device || Get64(table + 24) != state.inode) {
    return Refused(JournalKind::OtherFile, "it belongs to another file", fd);
  }
  if (static_cast<int64_t>(Get64(table + 32)) != size) {
    return Refused(JournalKind::OtherFile,
                   "the data file's size is no longer the one it recorded", fd);
  }
  // Every slot it names lies inside the file, in order, none twice.
  int64_t last = -1;
  for (uint32_t i = 0; i < count; ++i) {
    int64_t offset = EntryOffset(i), source = EntrySource(i);
    if (offset <= last || offset < 0 ||
        offset > size - static_cast<int64_t>(length) || source < 0 ||
        source > size - static_cast<int64_t>(length)) {
      return Refused(JournalKind::Untrusted,
                     "its slots do not lie inside the data file", fd);
    }
    last = offset + static_cast<int64_t>(length) - 1;
  }
  return {JournalKind::Complete, "an earlier run was cut short", fd, count,
          static_cast<uint32_t>(length)};
}

int FindForeignSlot(const JournalVerdict& v, int data, int64_t& at) {
  for (uint32_t i = 0; i < v.count; ++i) {
    int64_t offset = EntryOffset(i);
    int r = ReadSlot(data, offset, now_bytes, v.length);
    if (r == 0) r = ReadOld(v, i, old_bytes);
    // The new bytes are the old ones of the record that moves in: in the
    // journal when its slot changes, else on the disk, unchanged.
    if (r == 0) {
      uint32_t from = EntryAt(v, EntrySource(i));
      r = from < v.count ? ReadOld(v, from, new_bytes)
                         : ReadSlot(data, EntrySource(i), new_bytes, v.length);
    }
    if (r < 0) return r;
    for (int64_t s = 0; s < v.length;) {
      int64_t end = std::min<int64_t>(
          v.length, (offset + s) / Sector * Sector + Sector - offset);
      size_t n = static_cast<size_t>(end - s);
      if (std::memcmp(now_bytes + s, old_bytes + s, n) != 0 &&
          std::memcmp(now_bytes + s, new_bytes + s, n) != 0) {
        at = offset;
        return 1;
      }
      s = end;
    }
  }
  return 0;
}

long RollBack(const JournalVerdict& v, int data) {
  long wrote = 0;
  for (uint32_t i = 0; i < v.count; ++i) {
    int64_t offset = EntryOffset(i);
    int r = ReadSlot(data, offset, now_bytes, v.length);
    if (r == 0) r = ReadOld(v, i, old_bytes);
    if (r < 0) return r;
    if (std::memcmp(now_bytes, old_bytes, v.length) == 0) continue;
    long put = HostWriteAt(data, old_bytes, v.length, offset);
    if (put < 0) return put;
    if (put != static_cast<long>(v.length)) return -ShortWrite;
    ++wrote;
  }
  if (wrote > 0) {
    int synced = HostSync(data);
    if (synced < 0) return synced;
  }
  return wrote;
}

bool RecoverJournal(const std::string& datafile, int data,
                    const HostFileState& state, int64_t size) {
  const std::string name = JournalName(datafile);
  JournalVerdict v = JudgeJournal(name, state, size);
  switch (v.kind) {
    case JournalKind::None:
      return false;
    case JournalKind::Torn: {
      Doing("cannot remove the journal of a run that was cut short",
            &datafile_as_given);
      int dropped = DropJournal(name);
      if (dropped < 0) FailRun(-dropped);
      TellPlainly(ShownName(name) + ": removed: " + v.why);
      return false;
    }
    case JournalKind::OtherFile:
    case JournalKind::Untrusted:
      TellPlainly(ShownName(name) + ": left alone, and " + ShownName(datafile) +
                  " not written: " + v.why);
      Doing(nullptr, nullptr);  // the line above says it
      FailRun(JournalRefused);
    case JournalKind::Complete:
      break;
  }
  Doing("cannot read the journal of a run that was cut short",
        &datafile_as_given);
  int64_t at = 0;
  int foreign = FindForeignSlot(v, data, at);
  if (foreign < 0) FailRun(-foreign);
  if (foreign > 0) {
    TellPlainly(ShownName(datafile) + ": the record slot at byte " +
                std::to_string(at) +
                " holds bytes of neither order: the file was written since "
                "an earlier run was cut short; not rolled back, and " +
                ShownName(name) + " kept");
    Doing(nullptr, nullptr);  // the line above says it
    FailRun(JournalRefused);
  }
  Doing("cannot put back the records of a run that was cut short",
        &datafile_as_given);
  long wrote = RollBack(v, data);
  if (wrote < 0) FailRun(-wrote);
  int shut = HostClose(v.fd);
  if (shut < 0) FailRun(-shut);
  Doing("cannot remove the journal of a run that was cut short",
        &datafile_as_given);
  int dropped = DropJournal(name);
  if (dropped < 0) FailRun(-dropped);
  TellPlainly(ShownName(datafile) +
              ": an earlier run was cut short; its journal put the file back "
              "as it was before that run");
  return wrote > 0;
}
