// SPDX-License-Identifier: MIT
// keldoran-reorder's write-back, in two passes over what changes:
// 1. the old bytes of the changed slots are read in file order, in large
//    requests, and appended to the journal grouped by the window of the
//    file they move into, each group in the order its records were read;
//    the journal is then sealed (synced and named, see journal.cc);
// 2. each window of the file is written in one pass from its group, read
//    back from the journal in one request, then the file is synced and the
//    journal removed.
// Records of 64 KiB or more go one at a time, each a large request of its
// own. Memory holds the order, its inverse, a count a window, and buffers
// of a few windows, whatever the file's size.
#include "reorder/write_back.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "errors.h"
#include "reorder/moves.h"

namespace {

constexpr uint64_t Window = uint64_t{8} << 20;     // written in one pass
constexpr uint64_t ReadPiece = uint64_t{4} << 20;  // the largest read
constexpr uint64_t GroupBuffers = uint64_t{16} << 20;
constexpr uint64_t GroupBuffer = uint64_t{1} << 20;
constexpr uint64_t BigRecord = uint64_t{64} << 10;
constexpr uint64_t Gap = uint64_t{64} << 10;  // read over, not around
constexpr int64_t WriteOutStep = int64_t{8} << 20;

// The run's view of the file and its order, shared by the passes.
struct Pass {
  const ReorderLayout& file;
  const Permutation& perm;
  const Permutation& inverse;
  const JournalPlace& place;
  const std::function<int()>& stopping;
  const ReorderProgress& progress;
  uint64_t per_window;         // records in a window
  std::vector<uint64_t> base;  // the first changed slot of each window
  ReorderResult result;
};

bool Changed(const Pass& p, uint64_t place) {
  return p.perm.At(place) != place;
}

int64_t Offset(const Pass& p, uint64_t record) {
  return static_cast<int64_t>(p.file.header + record * p.file.record_size);
}

// The changed slots of window w, and the order in which their records were
// read into the journal: by the place they come from.
void WindowSlots(const Pass& p, uint64_t w, std::vector<uint64_t>& slots,
                 std::vector<uint64_t>& by_source) {
  slots.clear();
  uint64_t first = w * p.per_window;
  uint64_t end = std::min(first + p.per_window, p.file.records);
  for (uint64_t d = first; d < end; ++d) {
    if (Changed(p, d)) slots.push_back(d);
  }
  by_source.resize(slots.size());
  std::iota(by_source.begin(), by_source.end(), uint64_t{0});
  std::sort(by_source.begin(), by_source.end(), [&](uint64_t a, uint64_t b) {
    return p.perm.At(slots[a]) < p.perm.At(slots[b]);
  });
}

// Sums the header and the trailing bytes, which no write touches.
int SumEdges(const ReorderLayout& file, uint64_t& sum) {
  StartUnchangedSum();
  int64_t area_end =
      static_cast<int64_t>(file.header + file.records * file.record_size);
  int r = AddUnchangedFrom(file.fd, 0, static_cast<int64_t>(file.header));
  if (r == 0) r = AddUnchangedFrom(file.fd, area_end, file.size);
  sum = UnchangedSum();
  return r;
}

// Writes the entries in file order. The old bytes of slot s are the
// record that moves to Pinv(s); pass 1 appends them to the group of that
// slot's window in file order, so they lie at the group's start plus as
// many records as came before them into the same group.
int WriteEntries(Pass& p, JournalFailure& failure) {
  std::vector<uint64_t> taken(p.base.size() - 1, 0);
  for (uint64_t s = 0; s < p.file.records; ++s) {
    if (!Changed(p, s)) continue;
    uint64_t w = p.inverse.At(s) / p.per_window;
    uint64_t where = (p.base[w] + taken[w]++) * p.file.record_size;
    int r =
        AddJournalEntry(Offset(p, s), Offset(p, p.perm.At(s)), where, failure);
    if (r < 0) return r;
  }
  return 0;
}

// Pass 1 for small records: each changed slot's bytes, read in file order,
// go to the group of the window they move into.
int JournalSmall(Pass& p, JournalFailure& failure) {
  const uint64_t R = p.file.record_size;
  uint64_t windows = p.base.size() - 1;
  // Each group's buffer takes whole records; where a record is larger than
  // a group's share of the budget, records go to the journal one at a time.
  uint64_t each = std::min(GroupBuffer, GroupBuffers / windows / R * R);
  std::vector<uint8_t> groups(windows * each);
  std::vector<uint64_t> held(windows, 0), put(windows, 0);
  std::vector<uint8_t> piece(std::max(ReadPiece / R, uint64_t{1}) * R);
  const uint64_t total = p.result.changed * R;
  uint64_t done = 0;
  auto flush = [&](uint64_t w) {
    int r = PutJournalOld((p.base[w] + put[w]) * R, &groups[w * each], held[w],
                          failure);
    put[w] += held[w] / R;
    held[w] = 0;
    return r;
  };
  uint64_t s = 0;
  while (true) {
    while (s < p.file.records && !Changed(p, s)) ++s;
    if (s >= p.file.records) break;
    // One read from s over the changed slots that follow, across gaps
    // smaller than reading around them would cost.
    uint64_t end = s + 1;
    for (uint64_t next = end; next < p.file.records; ++next) {
      if ((next + 1 - s) * R > piece.size() || (next - end) * R >= Gap) break;
      if (Changed(p, next)) end = next + 1;
    }
    size_t n = static_cast<size_t>((end - s) * R);
    long got = HostReadAt(p.file.fd, piece.data(), n, Offset(p, s));
    if (got < 0) return static_cast<int>(got);
    if (static_cast<size_t>(got) != n) return -ShortRead;
    for (uint64_t from = s; from < end; ++from) {
      if (!Changed(p, from)) continue;
      uint64_t w = p.inverse.At(from) / p.per_window;
      done += R;
      if (each == 0) {
        int r = PutJournalOld((p.base[w] + put[w]++) * R,
                              &piece[(from - s) * R], R, failure);
        if (r < 0) return r;
        continue;
      }
      std::memcpy(&groups[w * each + held[w]], &piece[(from - s) * R], R);
      held[w] += R;
      if (held[w] + R > each) {
        int r = flush(w);
        if (r < 0) return r;
      }
    }
    p.result.journal_bytes = done;
    p.progress("journal", done, total);
    if (p.stopping() != 0) return 0;
    s = end;
  }
  for (uint64_t w = 0; w < windows; ++w) {
    if (held[w] == 0) continue;
    int r = flush(w);
    if (r < 0) return r;
  }
  return 0;
}

// Copies n bytes from one file to another through buffer, in pieces.
int Copy(int from, int64_t from_at, bool into_journal, int to, int64_t to_at,
         uint64_t n, std::vector<uint8_t>& buffer, JournalFailure& failure) {
  for (uint64_t at = 0; at < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n - at, buffer.size()));
    long got = from < 0 ? ReadJournalOld(static_cast<uint64_t>(from_at) + at,
                                         buffer.data(), k)
                        : HostReadAt(from, buffer.data(), k,
                                     from_at + static_cast<int64_t>(at));
    if (got < 0) return static_cast<int>(got);
    if (static_cast<size_t>(got) != k) return -ShortRead;
    if (into_journal) {
      int r = PutJournalOld(static_cast<uint64_t>(to_at) + at, buffer.data(), k,
                            failure);
      if (r < 0) return r;
    } else {
      long put =
          HostWriteAt(to, buffer.data(), k, to_at + static_cast<int64_t>(at));
      if (put < 0) return static_cast<int>(put);
      if (static_cast<size_t>(put) != k) return -ShortWrite;
    }
    at += k;
  }
  return 0;
}

// Pass 1 for large records: the record that moves into each changed slot,
// in the order of the slots, so that each window of one record is a group
// of one.
int JournalLarge(Pass& p, JournalFailure& failure) {
  const uint64_t R = p.file.record_size;
  std::vector<uint8_t> buffer(std::min(ReadPiece, R));
  uint64_t k = 0;
  for (uint64_t d = 0; d < p.file.records; ++d) {
    if (!Changed(p, d)) continue;
    int r = Copy(p.file.fd, Offset(p, p.perm.At(d)), true, -1,
                 static_cast<int64_t>(k * R), R, buffer, failure);
    if (r < 0) return r;
    ++k;
    p.result.journal_bytes = k * R;
    p.progress("journal", k * R, p.result.changed * R);
    if (p.stopping() != 0) return 0;
  }
  return 0;
}

// Pass 2 for small records: each window written from its group.
int WriteSmall(Pass& p, int64_t& started_to) {
  const uint64_t R = p.file.record_size;
  std::vector<uint8_t> group(p.per_window * R), window(p.per_window * R);
  std::vector<uint64_t> slots, by_source;
  JournalFailure unused;
  uint64_t windows = p.base.size() - 1;
  for (uint64_t w = 0; w < windows; ++w) {
    uint64_t m = p.base[w + 1] - p.base[w];
    if (m == 0) continue;
    long got =
        ReadJournalOld(p.base[w] * R, group.data(), static_cast<size_t>(m * R));
    if (got < 0) return static_cast<int>(got);
    if (static_cast<uint64_t>(got) != m * R) return -ShortRead;
    WindowSlots(p, w, slots, by_source);
    uint64_t first = w * p.per_window;
    for (uint64_t i = 0; i < m; ++i) {
      std::memcpy(&window[(slots[by_source[i]] - first) * R], &group[i * R], R);
    }
    // Runs of neighbouring changed slots, each in one request.
    for (uint64_t i = 0; i < m;) {
      uint64_t j = i + 1;
      while (j < m && slots[j] == slots[j - 1] + 1) ++j;
      size_t n = static_cast<size_t>((j - i) * R);
      long put = HostWriteAt(p.file.fd, &window[(slots[i] - first) * R], n,
                             Offset(p, slots[i]));
      if (put < 0) return static_cast<int>(put);
      p.result.data_bytes += static_cast<uint64_t>(put);
      if (static_cast<size_t>(put) != n) return -ShortWrite;
      i = j;
    }
    int64_t written_to = Offset(p, slots.back() + 1);
    if (written_to - started_to >= WriteOutStep) {
      int r = HostStartWriteOut(p.file.fd, started_to, written_to - started_to);
      if (r < 0) return r;
      started_to = written_to;
    }
    p.progress("writing", p.base[w + 1] * R, p.result.changed * R);
    if (p.stopping() != 0) return 0;
  }
  return 0;
}

// Pass 2 for large records: each changed slot from the journal.
int WriteLarge(Pass& p) {
  const uint64_t R = p.file.record_size;
  std::vector<uint8_t> buffer(std::min(ReadPiece, R));
  JournalFailure unused;
  uint64_t k = 0;
  for (uint64_t d = 0; d < p.file.records; ++d) {
    if (!Changed(p, d)) continue;
    int r = Copy(-1, static_cast<int64_t>(k * R), false, p.file.fd,
                 Offset(p, d), R, buffer, unused);
    if (r < 0) return r;
    ++k;
    p.result.data_bytes = k * R;
    p.progress("writing", k * R, p.result.changed * R);
    if (p.stopping() != 0) return 0;
  }
  return 0;
}

// Whether the file is as the run judged it: the same file, size and times.
bool Unchanged(const ReorderLayout& file) {
  HostFileState now;
  if (HostState(file.fd, now) < 0) return false;
  return now.device == file.state.device && now.inode == file.state.inode &&
         now.size == file.state.size &&
         now.changed_sec == file.state.changed_sec &&
         now.changed_nsec == file.state.changed_nsec &&
         now.modified_sec == file.state.modified_sec &&
         now.modified_nsec == file.state.modified_nsec;
}

ReorderResult NotWritten(Pass& p, int number, const std::string& reason,
                         const std::string& words) {
  AbandonJournal(p.place);
  p.result.outcome = ReorderResult::NotWritten;
  p.result.number = number;
  p.result.reason = reason;
  p.result.words = words;
  return p.result;
}

// Puts the file back from the journal, after a failure or a stop.
ReorderResult PutBack(Pass& p, int number, const std::string& reason) {
  p.result.words = FailureWords(number);
  LetGoOfJournal();
  p.result.number = number;
  p.result.reason = reason;
  Recovery r = Recover(p.place, "", p.file.fd, p.file.state, p.file.size, true);
  p.result.outcome = r.outcome == Recovery::Done ? ReorderResult::PutBack
                                                 : ReorderResult::Mixed;
  return p.result;
}

}  // namespace

std::string FailureWords(int64_t number) {
  if (number == 0) return "";
  const char* why = HostFailureText(number);
  return why != nullptr ? std::string(": ") + why
                        : " (error " + std::to_string(number) + ")";
}

int64_t ReorderJournalSize(uint64_t changed, uint64_t record_size) {
  return JournalSize(changed, record_size);
}

ReorderResult ReorderRecords(const ReorderLayout& file, const Permutation& perm,
                             const JournalPlace& place,
                             const std::function<int()>& stopping,
                             const ReorderProgress& progress) {
  Permutation inverse = InversePermutation(perm);
  Pass p = {file, perm, inverse, place, stopping, progress, 1, {}, {}};
  p.result = {ReorderResult::Done, 0, "", "", 0, 0, 0, 0};
  for (uint64_t d = 0; d < file.records; ++d) p.result.changed += Changed(p, d);
  if (p.result.changed == 0) return p.result;
  const uint64_t R = file.record_size;
  const bool large = R >= BigRecord;
  p.per_window = large ? 1 : std::max<uint64_t>(Window / R, 1);
  uint64_t windows = (file.records + p.per_window - 1) / p.per_window;
  p.base.assign(windows + 1, 0);
  for (uint64_t d = 0; d < file.records; ++d) {
    if (Changed(p, d)) ++p.base[d / p.per_window + 1];
  }
  std::partial_sum(p.base.begin(), p.base.end(), p.base.begin());

  uint64_t sum = 0;
  int r = SumEdges(file, sum);
  if (r < 0) {
    p.result = {ReorderResult::NotWritten,
                -r,
                "cannot read",
                FailureWords(-r),
                0,
                0,
                0,
                0};
    return p.result;
  }
  JournalHead head = {file.state.device,
                      file.state.inode,
                      file.size,
                      static_cast<int64_t>(file.header),
                      static_cast<int64_t>(file.records * R),
                      R,
                      p.result.changed,
                      sum,
                      true};
  JournalFailure failure;
  r = StartJournal(place, head, failure);
  if (r == 0) r = WriteEntries(p, failure);
  if (r == 0) r = large ? JournalLarge(p, failure) : JournalSmall(p, failure);
  if (r < 0) {
    return NotWritten(p, -r, "cannot write the journal", ": " + failure.reason);
  }
  if (int sig = stopping()) {
    p.result.signal = sig;
    return NotWritten(p, 0, "interrupted", "");
  }
  progress("syncing", 0, 1);
  r = SealJournal(place, failure);  // rule 1 of the journal
  if (r < 0) {
    return NotWritten(p, -r, "cannot make the journal", ": " + failure.reason);
  }
  // A program that takes no lock may have written the file meanwhile.
  if (!Unchanged(file)) {
    return NotWritten(p, FileChanged,
                      "was changed by another program during the run", "");
  }
  if (int sig = stopping()) {
    p.result.signal = sig;
    return NotWritten(p, 0, "interrupted", "");
  }
  int64_t started_to = static_cast<int64_t>(file.header);
  // Only once the journal's name is durable (rule 2 of the journal).
  r = large ? WriteLarge(p) : WriteSmall(p, started_to);
  if (r < 0) return PutBack(p, -r, "cannot write");
  if (int sig = stopping()) {
    p.result.signal = sig;
    return PutBack(p, 0, "interrupted");
  }
  progress("syncing", 0, 1);
  // The data synced, then the journal's removal (rule 3 of the journal).
  r = HostSync(file.fd);
  if (r < 0) return PutBack(p, -r, "cannot sync");
  // The last moment the old order can come back.
  if (int sig = stopping()) {
    p.result.signal = sig;
    return PutBack(p, 0, "interrupted");
  }
  r = RemoveJournal(place);
  if (r < 0) return PutBack(p, -r, "cannot remove the journal");
  // Removed, the journal can no longer undo the write-back; should the
  // removal not be durable, a journal a power cut brings back holds only
  // new slots, which the next run keeps.
  r = RemovedJournalIsDurable(place);
  if (r < 0) {
    p.result.number = -r;
    p.result.reason = "the journal's removal could not be made durable";
    p.result.words = FailureWords(-r);
  }
  p.result.outcome = ReorderResult::Done;
  return p.result;
}
