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
// own. Memory holds the moves, 16 bytes a changed record, four numbers a
// window, and buffers of a few windows, whatever the file's size.
// Where the places from the first changed slot to the last fit a step's
// room (and HeldAtMost), they are read once into memory instead, their
// changed slots' old bytes journaled from there in slot order, and each
// slot written from there: no read of the file or the journal again.
#include "reorder/write_back.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "errors.h"
#include "journal/stepped.h"

namespace {

constexpr uint64_t Window = uint64_t{8} << 20;  // written in one pass
// The most records a window takes, which bounds the arrays of one window
// for the smallest records.
constexpr uint64_t MaxWindowRecords = uint64_t{1} << 19;
constexpr uint64_t ReadPiece = uint64_t{4} << 20;  // the largest read
constexpr uint64_t GroupBuffers = uint64_t{16} << 20;
constexpr uint64_t GroupBuffer = uint64_t{1} << 20;
constexpr uint64_t BigRecord = uint64_t{64} << 10;
constexpr uint64_t Gap = uint64_t{64} << 10;  // read over, not around
constexpr int64_t WriteOutStep = int64_t{8} << 20;
constexpr uint64_t None = UINT64_MAX;
// Held records that moves bring lie all over the span: each is asked of
// memory this many moves ahead, so that the waits overlap.
constexpr uint64_t Ahead = 16;

// The run's view of the file and its order, shared by the passes. Read in
// pieces, the moves stand by the window of their slot, then by the place
// they come from: move i's record lies at i records into the journal's old
// bytes, so that each window's group of records is read back in one
// request. Held, they stand in slot order, slot k's old bytes at k records.
struct Pass {
  const ReorderLayout& file;
  const MoveArray& moves;
  const JournalPlace& place;
  WriteBack& back;
  const std::function<int()>& stopping;
  const ReorderProgress& progress;
  uint64_t per_window;         // records in a window
  std::vector<uint64_t> base;  // the first move of each window, and the end
  std::vector<uint64_t> at;    // a place of a window each, for InPlaceOrder
  ReorderResult result;
  // A failed read, as told where it failed: what failed, and the words.
  std::string doing;
  std::string words;
};

// Keeps what a read that gave got of want bytes failed with, and gives
// minus its run-time error number.
int ReadFailed(Pass& p, long got, const char* doing) {
  int number = got < 0 ? static_cast<int>(-got) : ShortRead;
  p.doing = doing;
  p.words = FailureWords(number);
  return -number;
}

uint64_t Windows(const Pass& p) { return p.base.size() - 1; }

int64_t Offset(const ReorderLayout& file, uint64_t record) {
  return static_cast<int64_t>(file.header + record * file.record_size);
}
int64_t Offset(const Pass& p, uint64_t record) {
  return Offset(p.file, record);
}

// A place of the file, and what goes with it there.
struct Placed {
  uint64_t place;
  uint64_t value;
};

// Puts items, each at a place of window w, in the order of their places:
// a full window through an array a place each, read back in order, so
// that no item is looked for where it lies; a sparse one is sorted.
void InPlaceOrder(Pass& p, uint64_t w, std::vector<Placed>& items) {
  if (items.size() * 16 < p.per_window) {
    std::sort(items.begin(), items.end(), [](const Placed& a, const Placed& b) {
      return a.place < b.place;
    });
    return;
  }
  uint64_t first = w * p.per_window;
  for (const Placed& item : items) p.at[item.place - first] = item.value;
  items.clear();
  uint64_t end = std::min(first + p.per_window, p.file.records) - first;
  for (uint64_t d = 0; d < end; ++d) {
    if (p.at[d] == None) continue;
    items.push_back({first + d, p.at[d]});
    p.at[d] = None;
  }
}

// The moves into window w, in the order of their slots: each slot and the
// place its record comes from.
void BySlot(Pass& p, uint64_t w, std::vector<Placed>& out) {
  out.clear();
  for (uint64_t i = p.base[w]; i < p.base[w + 1]; ++i) {
    out.push_back({p.moves[i].slot, p.moves[i].from});
  }
  InPlaceOrder(p, w, out);
}

// The window of the slot of move i: the group that holds it.
uint64_t GroupOf(const Pass& p, uint64_t i) {
  return static_cast<uint64_t>(
             std::upper_bound(p.base.begin(), p.base.end(), i) -
             p.base.begin()) -
         1;
}

// The moves from the places of one window after another, in the order of
// those places. Each group stands in that order, so a window's moves are a
// run of each group; the groups wait in a heap by the place of their next
// move.
class BySource {
 public:
  explicit BySource(Pass& p) : p_(p), next_(p.base.begin(), p.base.end() - 1) {
    for (uint64_t w = 0; w < Windows(p_); ++w) Push(w);
  }

  // The moves from window v's places, in order: each place and the index
  // of its move; v goes up from 0 by one.
  void Window(uint64_t v, std::vector<Placed>& out) {
    uint64_t end = std::min((v + 1) * p_.per_window, p_.file.records);
    out.clear();
    while (!heap_.empty() && heap_.front().first < end) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      uint64_t w = heap_.back().second;
      heap_.pop_back();
      uint64_t& i = next_[w];
      for (; i < p_.base[w + 1] && p_.moves[i].from < end; ++i) {
        out.push_back({p_.moves[i].from, i});
      }
      Push(w);
    }
    InPlaceOrder(p_, v, out);
  }

 private:
  void Push(uint64_t w) {
    if (next_[w] == p_.base[w + 1]) return;
    heap_.push_back({p_.moves[next_[w]].from, w});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  Pass& p_;
  std::vector<uint64_t> next_;  // each group's next move
  std::vector<std::pair<uint64_t, uint64_t>> heap_;
};

// Sorts moves by the place they come from, each below limit, in passes of
// 11 bits through scratch: a window's moves, many and of distinct places,
// sort several times faster so than by comparing them.
void SortBySource(Move* first, Move* last, uint64_t limit,
                  std::vector<Move>& scratch) {
  size_t n = static_cast<size_t>(last - first);
  if (n < 256) {
    std::sort(first, last,
              [](const Move& a, const Move& b) { return a.from < b.from; });
    return;
  }
  scratch.resize(n);
  Move* from = &*first;
  Move* to = scratch.data();
  unsigned passes = 0;
  for (unsigned shift = 0; shift < 64 && (limit - 1) >> shift != 0;
       shift += 11) {
    size_t count[2049] = {};
    for (size_t i = 0; i < n; ++i)
      ++count[((from[i].from >> shift) & 2047) + 1];
    for (size_t d = 1; d < 2049; ++d) count[d] += count[d - 1];
    for (size_t i = 0; i < n; ++i)
      to[count[(from[i].from >> shift) & 2047]++] = from[i];
    std::swap(from, to);
    ++passes;
  }
  if (passes % 2 != 0) std::copy(scratch.begin(), scratch.begin() + n, first);
}

// Sums the header and the trailing bytes, which no write touches.
int SumEdges(const ReorderLayout& file, uint64_t& sum) {
  UnchangedSum edges;
  int64_t area_end =
      static_cast<int64_t>(file.header + file.records * file.record_size);
  int r = edges.AddFrom(file.fd, 0, static_cast<int64_t>(file.header));
  if (r == 0) r = edges.AddFrom(file.fd, area_end, file.size);
  sum = edges.Digest();
  return r;
}

// Writes the entries in file order. The changed slots of a window are the
// places its moves come from, so the k-th slot of the window in order is
// the place of its k-th move by source: that move's index is where the
// slot's old bytes lie.
int WriteEntries(Pass& p, JournalFailure& failure) {
  BySource sources(p);
  std::vector<Placed> slots, from;
  for (uint64_t w = 0; w < Windows(p); ++w) {
    // The journal's stage begins with its entries, before its old bytes
    // give it a figure.
    p.progress("journal", 0, p.result.changed * p.file.record_size);
    BySlot(p, w, slots);
    sources.Window(w, from);
    for (size_t k = 0; k < slots.size(); ++k) {
      // Not an order of the records: nothing may be written by it.
      if (k >= from.size() || from[k].place != slots[k].place) {
        return -GeneralFailure;
      }
      int r =
          p.back.AddEntry(Offset(p, slots[k].place), Offset(p, slots[k].value),
                          from[k].value * p.file.record_size, failure);
      if (r < 0) return r;
    }
    if (from.size() != slots.size()) return -GeneralFailure;
  }
  return 0;
}

// Pass 1 for small records: each changed slot's bytes, read in file order,
// go to the group of the window they move into.
int JournalSmall(Pass& p, JournalFailure& failure) {
  const uint64_t R = p.file.record_size;
  uint64_t windows = Windows(p);
  // Each group's buffer takes whole records; where a record is larger than
  // a group's share of the budget, records go to the journal one at a time.
  uint64_t each = std::min(GroupBuffer, GroupBuffers / windows / R * R);
  std::vector<uint8_t> groups(windows * each);
  std::vector<uint64_t> held(windows, 0), start(windows, 0);
  std::vector<uint8_t> piece(std::max(ReadPiece / R, uint64_t{1}) * R);
  const uint64_t total = p.result.changed * R;
  uint64_t done = 0;
  auto flush = [&](uint64_t w) {
    int r = p.back.PutOld(start[w] * R, &groups[w * each], held[w], failure);
    start[w] += held[w] / R;
    held[w] = 0;
    return r;
  };
  for (uint64_t w = 0; w < windows; ++w) start[w] = p.base[w];
  BySource sources(p);
  std::vector<Placed> from;
  for (uint64_t v = 0; v < windows; ++v) {
    sources.Window(v, from);
    for (size_t k = 0; k < from.size();) {
      // One read from the first place over the places that follow, across
      // gaps smaller than reading around them would cost.
      uint64_t s = from[k].place;
      size_t stop = k + 1;
      while (stop < from.size()) {
        uint64_t next = from[stop].place;
        uint64_t last = from[stop - 1].place;
        if ((next + 1 - s) * R > piece.size() || (next - last - 1) * R >= Gap) {
          break;
        }
        ++stop;
      }
      uint64_t end = from[stop - 1].place + 1;
      size_t n = static_cast<size_t>((end - s) * R);
      long got = HostReadAt(p.file.fd, piece.data(), n, Offset(p, s));
      if (got < 0 || static_cast<size_t>(got) != n) {
        return ReadFailed(p, got, "cannot read");
      }
      for (; k < stop; ++k) {
        const uint8_t* bytes = &piece[(from[k].place - s) * R];
        uint64_t w = GroupOf(p, from[k].value);
        done += R;
        if (each == 0) {
          int r = p.back.PutOld(from[k].value * R, bytes, R, failure);
          if (r < 0) return r;
          continue;
        }
        std::memcpy(&groups[w * each + held[w]], bytes, R);
        held[w] += R;
        if (held[w] + R > each) {
          int r = flush(w);
          if (r < 0) return r;
        }
      }
      p.result.journal_bytes = done;
      p.progress("journal", done, total);
      if (p.stopping() != 0) return 0;
    }
  }
  for (uint64_t w = 0; w < windows; ++w) {
    if (held[w] == 0) continue;
    int r = flush(w);
    if (r < 0) return r;
  }
  return 0;
}

// Copies n bytes through buffer, in pieces: from the file from (or from
// the journal's old bytes, when from is negative) to the journal's old
// bytes (when to is null) or in place through to.
int Copy(Pass& p, int from, int64_t from_at, bool in_place, int64_t to_at,
         uint64_t n, std::vector<uint8_t>& buffer, JournalFailure& failure) {
  for (uint64_t at = 0; at < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n - at, buffer.size()));
    long got = from < 0 ? p.back.ReadOld(static_cast<uint64_t>(from_at) + at,
                                         buffer.data(), k)
                        : HostReadAt(from, buffer.data(), k,
                                     from_at + static_cast<int64_t>(at));
    if (got < 0 || static_cast<size_t>(got) != k) {
      return ReadFailed(p, got,
                        from < 0 ? "cannot read the journal" : "cannot read");
    }
    if (!in_place) {
      int r = p.back.PutOld(static_cast<uint64_t>(to_at) + at, buffer.data(), k,
                            failure);
      if (r < 0) return r;
    } else {
      size_t stored = 0;
      long put = p.back.Write(buffer.data(), k,
                              to_at + static_cast<int64_t>(at), stored);
      if (put < 0) return static_cast<int>(put);
    }
    at += k;
  }
  return 0;
}

// Pass 1 for large records: each changed slot's bytes, in file order, a
// large request each, to the group of the window they move into.
int JournalLarge(Pass& p, JournalFailure& failure) {
  const uint64_t R = p.file.record_size;
  std::vector<uint8_t> buffer(std::min(ReadPiece, R));
  BySource sources(p);
  std::vector<Placed> from;
  uint64_t done = 0;
  for (uint64_t v = 0; v < Windows(p); ++v) {
    sources.Window(v, from);
    for (const Placed& source : from) {
      int r = Copy(p, p.file.fd, Offset(p, source.place), false,
                   static_cast<int64_t>(source.value * R), R, buffer, failure);
      if (r < 0) return r;
      done += R;
      p.result.journal_bytes = done;
      p.progress("journal", done, p.result.changed * R);
      if (p.stopping() != 0) return 0;
    }
  }
  return 0;
}

// Pass 2 for small records: each window written from its group.
int WriteSmall(Pass& p) {
  const uint64_t R = p.file.record_size;
  std::vector<uint8_t> group(p.per_window * R), window(p.per_window * R);
  std::vector<Placed> slots;
  for (uint64_t w = 0; w < Windows(p); ++w) {
    uint64_t m = p.base[w + 1] - p.base[w];
    if (m == 0) continue;
    long got =
        p.back.ReadOld(p.base[w] * R, group.data(), static_cast<size_t>(m * R));
    if (got < 0 || static_cast<uint64_t>(got) != m * R) {
      return ReadFailed(p, got, "cannot read the journal");
    }
    uint64_t first = w * p.per_window;
    for (uint64_t i = p.base[w]; i < p.base[w + 1]; ++i) {
      std::memcpy(&window[(p.moves[i].slot - first) * R],
                  &group[(i - p.base[w]) * R], R);
    }
    // Runs of neighbouring changed slots, each in one request.
    BySlot(p, w, slots);
    for (uint64_t k = 0; k < m;) {
      uint64_t j = k + 1;
      uint64_t slot = slots[k].place;
      while (j < m && slots[j].place == slot + (j - k)) ++j;
      size_t n = static_cast<size_t>((j - k) * R);
      size_t stored = 0;
      long put =
          p.back.Write(&window[(slot - first) * R], n, Offset(p, slot), stored);
      p.result.data_bytes += stored;
      if (put < 0) return static_cast<int>(put);
      k = j;
    }
    p.progress("writing", p.base[w + 1] * R, p.result.changed * R);
    if (p.stopping() != 0) return 0;
  }
  return 0;
}

// Pass 2 for large records: each changed slot from the journal, which is
// read in order.
int WriteLarge(Pass& p) {
  const uint64_t R = p.file.record_size;
  std::vector<uint8_t> buffer(std::min(ReadPiece, R));
  JournalFailure unused;
  for (uint64_t i = 0; i < p.moves.size(); ++i) {
    int r = Copy(p, -1, static_cast<int64_t>(i * R), true,
                 Offset(p, p.moves[i].slot), R, buffer, unused);
    if (r < 0) return r;
    p.result.data_bytes = (i + 1) * R;
    p.progress("writing", (i + 1) * R, p.result.changed * R);
    if (p.stopping() != 0) return 0;
  }
  return 0;
}

// The file as the run judged it, for the check before the first write: of
// the size it was read at, the bytes compared read after its order was
// decided.
SeenFile AsJudged(const ReorderLayout& file) {
  return {file.state, file.seen_at, true,
          static_cast<int64_t>(file.header + file.records * file.record_size),
          true};
}

ReorderResult NotWritten(Pass& p, int number, const std::string& reason,
                         const std::string& words) {
  p.back.Abandon();
  p.result.outcome = ReorderResult::NotWritten;
  p.result.number = number;
  p.result.reason = reason;
  p.result.words = words;
  return p.result;
}

// Puts the file back from the journal, after a failure or a stop.
ReorderResult PutBack(Pass& p, int number, const std::string& reason) {
  p.result.words = p.doing.empty() ? FailureWords(number) : p.words;
  p.result.number = number;
  p.result.reason = reason;
  p.result.outcome =
      p.back.PutBack(p.file.fd) ? ReorderResult::PutBack : ReorderResult::Mixed;
  return p.result;
}

// The write-back once planned: the journal begun, filled by journal and
// sealed; the file found as the run judged it; then written by write,
// synced, and the journal removed. A stop or a failure before the first
// write in place writes nothing; one after it puts the file back.
ReorderResult Journaled(Pass& p,
                        const std::function<int(JournalFailure&)>& journal,
                        const std::function<int()>& write) {
  const ReorderLayout& file = p.file;
  const uint64_t R = file.record_size;
  uint64_t sum = 0;
  int r = SumEdges(file, sum);
  p.progress("planning", p.result.changed * R, p.result.changed * R);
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
  r = p.back.Begin(head, failure);
  if (r == 0) r = journal(failure);
  if (r < 0 && !p.doing.empty()) return NotWritten(p, -r, p.doing, p.words);
  if (r < 0) {
    return NotWritten(
        p, -r, "cannot write the journal",
        failure.reason.empty() ? FailureWords(-r) : ": " + failure.reason);
  }
  if (int sig = p.stopping()) {
    p.result.signal = sig;
    return NotWritten(p, 0, "interrupted", "");
  }
  p.progress("syncing", 0, 1);
  r = p.back.Seal(failure);  // rule 1 of the journal
  if (r < 0) {
    return NotWritten(p, -r, "cannot make the journal", ": " + failure.reason);
  }
  // A program that takes no lock may have written the file meanwhile
  // (rule 2 of the journal).
  FileFound found;
  r = p.back.CheckUnchanged(AsJudged(file), nullptr, found);
  if (r < 0) {
    return NotWritten(p, -r, "cannot compare the file with its journal",
                      FailureWords(-r));
  }
  if (found != FileFound::AsSeen) {
    return NotWritten(p, FileChanged,
                      "was changed by another program during the run", "");
  }
  if (int sig = p.stopping()) {
    p.result.signal = sig;
    return NotWritten(p, 0, "interrupted", "");
  }
  // Only once the journal's name is durable and the file found as it was
  // (rule 3 of the journal).
  r = write();
  if (r < 0) {
    return PutBack(p, -r, p.doing.empty() ? "cannot write" : p.doing.c_str());
  }
  if (int sig = p.stopping()) {
    p.result.signal = sig;
    return PutBack(p, 0, "interrupted");
  }
  p.progress("syncing", 0, 1);
  // The data synced, then the journal's removal (rule 4 of the journal).
  // Every record is written by now: a signal that comes meanwhile lets
  // the commit complete, and the run ends by it afterwards.
  Commit commit = p.back.Finish(nullptr);
  HostRestoreFailure(commit.failure);  // for the words of a failure
  if (!commit.done) {
    if (commit.step == CommitStep::Sync) {
      return PutBack(p, commit.number, "cannot sync");
    }
    return PutBack(p, commit.number, "cannot remove the journal");
  }
  if (commit.number != 0) {
    p.result.number = commit.number;
    p.result.reason = "the journal's removal could not be made durable";
    p.result.words = FailureWords(commit.number);
  }
  p.result.outcome = ReorderResult::Done;
  return p.result;
}

// Reads the records at the places of wants, of R bytes each, from fd into
// chunk, the one of value k at k records in: in the order they lie,
// neighbours in one request across gaps smaller than reading around them
// would cost, and straight into chunk where they stand there in that order.
int GatherRecords(const ReorderLayout& file, std::vector<Placed>& wants,
                  uint8_t* chunk, std::vector<uint8_t>& scratch) {
  const uint64_t R = file.record_size;
  auto by_place = [](const Placed& a, const Placed& b) {
    return a.place < b.place;
  };
  if (!std::is_sorted(wants.begin(), wants.end(), by_place)) {
    // A reversal's places come in falling order.
    std::reverse(wants.begin(), wants.end());
    if (!std::is_sorted(wants.begin(), wants.end(), by_place)) {
      std::sort(wants.begin(), wants.end(), by_place);
    }
  }
  for (size_t a = 0; a < wants.size();) {
    uint64_t first = wants[a].place;
    bool straight = true;
    size_t b = a + 1;
    for (; b < wants.size(); ++b) {
      uint64_t next = wants[b].place, last = wants[b - 1].place;
      if ((next - last - 1) * R >= Gap || (next + 1 - first) * R > ReadPiece) {
        break;
      }
      if (next != last + 1 || wants[b].value != wants[b - 1].value + 1) {
        straight = false;
      }
    }
    size_t n = static_cast<size_t>((wants[b - 1].place + 1 - first) * R);
    uint8_t* to = chunk + wants[a].value * R;
    if (!straight) {
      scratch.resize(std::max<size_t>(scratch.size(), n));
      to = scratch.data();
    }
    long got = HostReadAt(file.fd, to, n, Offset(file, first));
    if (got < 0) return static_cast<int>(got);
    if (static_cast<size_t>(got) != n) return -ShortRead;
    for (size_t m = a; !straight && m < b; ++m) {
      std::memcpy(chunk + wants[m].value * R, to + (wants[m].place - first) * R,
                  R);
    }
    a = b;
  }
  return 0;
}

// Whether the records at places a and b hold the same bytes, read a piece
// at a time: 1 or 0, or minus the run-time error number.
int SameRecords(const ReorderLayout& file, uint64_t a, uint64_t b,
                std::vector<uint8_t>& one, std::vector<uint8_t>& two) {
  const uint64_t R = file.record_size;
  for (uint64_t at = 0; at < R; at += one.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(R - at, one.size()));
    int64_t shift = static_cast<int64_t>(at);
    long got = HostReadAt(file.fd, one.data(), n, Offset(file, a) + shift);
    if (got >= 0 && static_cast<size_t>(got) == n) {
      got = HostReadAt(file.fd, two.data(), n, Offset(file, b) + shift);
    }
    if (got < 0) return static_cast<int>(got);
    if (static_cast<size_t>(got) != n) return -ShortRead;
    if (std::memcmp(one.data(), two.data(), n) != 0) return 0;
  }
  return 1;
}

// The places from the least changed slot to the last: where their bytes fit
// at_most, those that keep their record come to no more than Gap a
// changed slot, and every record that moves comes from among them, a
// write-back holds them in memory. The moves stand in slot order.
bool HeldSpan(const ReorderLayout& file, const MoveArray& moves,
              uint64_t at_most, uint64_t& first, uint64_t& count) {
  first = moves.front().slot;
  count = moves.back().slot + 1 - first;
  // Changes far apart are read where they lie instead: reading them does
  // not read over more than Gap a change.
  const uint64_t over = (count - moves.size()) * file.record_size;
  if (count > at_most / file.record_size || over > moves.size() * Gap) {
    return false;
  }
  for (const Move& m : moves) {
    if (m.from < first || m.from - first >= count) return false;
  }
  return true;
}

// Reads the records held covers, in pieces: 0, or minus the run-time error
// number.
int ReadSpan(const ReorderLayout& file, HeldRecords& held,
             const ReorderProgress& progress) {
  const uint64_t R = file.record_size;
  const uint64_t n = held.Count();
  const uint64_t each = std::max<uint64_t>(1, ReadPiece / R);
  for (uint64_t k = 0; k < n; k += each) {
    uint64_t m = std::min(each, n - k);
    int r =
        ReadExactly(file.fd, held.At(held.First() + k),
                    static_cast<size_t>(m * R), Offset(file, held.First() + k));
    if (r < 0) return r;
    progress("comparing", (k + m) * R, n * R);
  }
  return 0;
}

// Records told apart by their bytes: each distinct record once, under its
// sum. No more than ClassesAtMost classes, and ClassBytes of records.
class RecordClasses {
 public:
  static constexpr uint32_t Unknown = UINT32_MAX;

  explicit RecordClasses(uint64_t record_size)
      : size_(record_size),
        at_most_(std::min<uint64_t>(ClassesAtMost, ClassBytes / record_size)) {}

  // The class of the record bytes, made when it is new and room is left;
  // Unknown when there is none, or when another record has its sum.
  uint32_t Of(const uint8_t* bytes) {
    const uint64_t sum = SlotSum(bytes, size_);
    auto found = index_.find(sum);
    if (found != index_.end()) {
      const uint32_t c = found->second;
      return std::memcmp(&arena_[c * size_], bytes, size_) == 0 ? c : Unknown;
    }
    if (index_.size() >= at_most_) return Unknown;
    const auto c = static_cast<uint32_t>(index_.size());
    index_.emplace(sum, c);
    arena_.insert(arena_.end(), bytes, bytes + size_);
    return c;
  }

 private:
  static constexpr uint64_t ClassesAtMost = uint64_t{1} << 16;
  static constexpr uint64_t ClassBytes = uint64_t{16} << 20;
  uint64_t size_;
  uint64_t at_most_;
  std::unordered_map<uint64_t, uint32_t> index_;
  std::vector<uint8_t> arena_;
};

// Decides the candidates whose slot and source both fall in a known class
// of records (RecordClasses), reading the moved slots that any candidate
// names once, in file order; takes them out of candidates, so that only
// the rest are compared by pairs. buffer holds a chunk of records.
template <class MoveInto>
int CompareByClass(const ReorderLayout& file, const MoveArray& moves,
                   const MoveInto& move_into, std::vector<uint64_t>& candidates,
                   std::vector<uint8_t>& buffer, std::vector<bool>& equal,
                   uint64_t& equals, std::vector<uint8_t>& scratch) {
  const uint64_t R = file.record_size;
  const uint64_t n = moves.size();
  const uint64_t each = buffer.size() / R;
  // A class a move, by the index of its slot; a source that is no moved
  // slot has none, and its candidate is compared by pairs.
  std::vector<uint32_t> class_of(n, RecordClasses::Unknown);
  std::vector<bool> named(n);
  auto source = [&](uint64_t i) {
    const uint64_t j = move_into(moves[i].from);
    return j < n && moves[j].slot == moves[i].from ? j : n;
  };
  for (uint64_t i : candidates) {
    named[i] = true;
    if (const uint64_t j = source(i); j < n) named[j] = true;
  }
  RecordClasses classes(R);
  std::vector<Placed> wants;
  std::vector<uint64_t> index;  // of the move whose slot each want is
  for (uint64_t first = 0; first < n;) {
    wants.clear();
    index.clear();
    for (; first < n && wants.size() < each; ++first) {
      if (!named[first]) continue;
      wants.push_back({moves[first].slot, wants.size()});
      index.push_back(first);
    }
    int r = GatherRecords(file, wants, buffer.data(), scratch);
    if (r < 0) return r;
    for (size_t k = 0; k < index.size(); ++k) {
      class_of[index[k]] = classes.Of(&buffer[k * R]);
    }
  }
  size_t kept = 0;
  for (uint64_t i : candidates) {
    const uint32_t a = class_of[i];
    const uint64_t j = source(i);
    const uint32_t b = j < n ? class_of[j] : RecordClasses::Unknown;
    if (a == RecordClasses::Unknown || b == RecordClasses::Unknown) {
      candidates[kept++] = i;
      continue;
    }
    equal[i] = a == b;
    equals += a == b;
  }
  candidates.resize(kept);
  return 0;
}

}  // namespace

bool HeldRecords::Take(uint64_t first, uint64_t count, uint64_t size) {
  Release();
  if (count == 0 || size == 0 || count > at_most_ / size) return false;
  void* got = HostMapMemory(static_cast<size_t>(count * size));
  if (got == nullptr) return false;
  bytes_ = static_cast<uint8_t*>(got);
  first_ = first;
  count_ = count;
  size_ = size;
  return true;
}

void HeldRecords::Release() {
  if (bytes_ != nullptr) HostUnmapPages(bytes_, count_ * size_);
  bytes_ = nullptr;
  first_ = count_ = size_ = 0;
}

bool HeldRecords::Covers(const MoveArray& moves) const {
  for (const Move& m : moves) {
    if (!Holds(m.slot) || !Holds(m.from)) return false;
  }
  return count_ != 0;
}

int LeaveOutEqualMoves(const ReorderLayout& file, Order& order,
                       const ReorderProgress& progress, HeldRecords* held) {
  MoveArray& moves = order.moves;
  const uint64_t n = moves.size();
  if (n == 0) return 0;
  auto by_slot = [](const Move& a, const Move& b) { return a.slot < b.slot; };
  if (!std::is_sorted(moves.begin(), moves.end(), by_slot)) {
    std::sort(moves.begin(), moves.end(), by_slot);
  }
  const uint64_t R = file.record_size;
  // The move into a place, found among the slots in order: the k-th
  // changed place is at least the k-th place and leaves room for the rest.
  const uint64_t spare = file.records - n;
  auto move_into = [&](uint64_t place) {
    uint64_t low = place > spare ? place - spare : 0;
    uint64_t high = std::min(place, n - 1) + 1;
    auto it = std::lower_bound(
        moves.begin() + static_cast<std::ptrdiff_t>(low),
        moves.begin() + static_cast<std::ptrdiff_t>(high), place,
        [](const Move& m, uint64_t p) { return m.slot < p; });
    return static_cast<uint64_t>(it - moves.begin());
  };
  // Which moves bring the bytes their slot holds already. Small records:
  // the changed slots are read once, in file order and large requests, and
  // summed in 4 bytes each; a move whose record's sum is its slot's is then
  // compared byte for byte, the candidates a chunk at a time. Large ones
  // are compared a piece at a time.
  std::vector<bool> equal(n);
  uint64_t equals = 0;
  uint64_t span_first = 0, span_count = 0;
  if (held != nullptr) held->Release();
  if (held != nullptr &&
      HeldSpan(file, moves, held->AtMost(), span_first, span_count) &&
      held->Take(span_first, span_count, R)) {
    int r = ReadSpan(file, *held, progress);
    if (r < 0) return r;
    for (uint64_t i = 0; i < n; ++i) {
      if (i + Ahead < n) __builtin_prefetch(held->At(moves[i + Ahead].from));
      bool same =
          std::memcmp(held->At(moves[i].slot), held->At(moves[i].from), R) == 0;
      equal[i] = same;
      equals += same;
    }
  } else if (R >= BigRecord) {
    std::vector<uint8_t> one(std::min(ReadPiece, R)), two(one.size());
    for (uint64_t i = 0; i < n; ++i) {
      int r = SameRecords(file, moves[i].slot, moves[i].from, one, two);
      if (r < 0) return r;
      equal[i] = r == 1;
      equals += equal[i];
      progress("comparing", (i + 1) * R, n * R);
    }
  } else {
    const uint64_t each = std::max<uint64_t>(1, ReadPiece / R);
    std::vector<uint8_t> slots(each * R), froms(each * R), scratch;
    std::vector<Placed> wants;
    std::vector<uint64_t> candidates;
    {
      // Where the changed slots lie close together, as in a permutation or
      // a sort, the sums stand by place, 2 bytes each, so that the sum of
      // the record a move brings is looked up where it lies instead of
      // searched for among the moves: no more memory than 4 bytes a move,
      // and half of it, so that more stays in the cache. A sum that agrees
      // by chance costs only a comparison.
      const uint64_t low = moves.front().slot;
      const uint64_t span = moves.back().slot + 1 - low;
      const bool by_place = span <= 2 * n;
      std::vector<uint16_t> mark(by_place ? span : 0);
      std::vector<uint32_t> sum(by_place ? 0 : n);
      for (uint64_t first = 0; first < n; first += each) {
        uint64_t m = std::min(each, n - first);
        wants.clear();
        for (uint64_t k = 0; k < m; ++k) {
          wants.push_back({moves[first + k].slot, k});
        }
        int r = GatherRecords(file, wants, slots.data(), scratch);
        if (r < 0) return r;
        for (uint64_t k = 0; k < m; ++k) {
          uint64_t s = SlotSum(&slots[k * R], R);
          if (by_place) {
            mark[moves[first + k].slot - low] = static_cast<uint16_t>(s);
          } else {
            sum[first + k] = static_cast<uint32_t>(s);
          }
        }
        progress("comparing", (first + m) * R, n * R);
      }
      // The record of move i lies in the slot of the move into its place.
      for (uint64_t i = 0; by_place && i < n; ++i) {
        uint64_t from = moves[i].from - low;
        // A place outside the slots is compared in full.
        if (from >= span || mark[moves[i].slot - low] == mark[from]) {
          candidates.push_back(i);
        }
      }
      for (uint64_t i = 0; !by_place && i < n; ++i) {
        if (sum[i] == sum[move_into(moves[i].from)]) candidates.push_back(i);
      }
    }
    if (candidates.size() > each) {
      // More than a chunk's worth: compared by pairs, each chunk's records
      // would be read from all over the span, the whole span a chunk.
      // Instead the records are told apart by their bytes in one pass in
      // file order, and a candidate whose two places fall in known classes
      // is decided by them.
      int r = CompareByClass(file, moves, move_into, candidates, slots, equal,
                             equals, scratch);
      if (r < 0) return r;
    }
    for (size_t first = 0; first < candidates.size(); first += each) {
      size_t m = std::min<size_t>(each, candidates.size() - first);
      wants.clear();
      for (size_t k = 0; k < m; ++k) {
        wants.push_back({moves[candidates[first + k]].slot, k});
      }
      int r = GatherRecords(file, wants, slots.data(), scratch);
      wants.clear();
      for (size_t k = 0; k < m; ++k) {
        wants.push_back({moves[candidates[first + k]].from, k});
      }
      if (r == 0) r = GatherRecords(file, wants, froms.data(), scratch);
      if (r < 0) return r;
      for (size_t k = 0; k < m; ++k) {
        bool same = std::memcmp(&slots[k * R], &froms[k * R], R) == 0;
        equal[candidates[first + k]] = same;
        equals += same;
      }
    }
  }
  if (equals == 0) return 0;
  // A move whose record comes from the slot of a move left out takes the
  // bytes that move would have brought, the same bytes, from where they
  // lie; along a cycle, up to the next move kept. Only kept moves change
  // their source, so the sources followed are the ones read.
  for (uint64_t i = 0; i < n; ++i) {
    if (equal[i]) continue;
    uint64_t from = moves[i].from;
    for (uint64_t j = move_into(from);
         j < n && equal[j] && moves[j].slot == from; j = move_into(from)) {
      from = moves[j].from;
    }
    moves[i].from = from;
  }
  uint64_t kept = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // A cycle whose every other move was left out comes back to its own
    // slot: the bytes are the same all round.
    if (equal[i] || moves[i].from == moves[i].slot) continue;
    moves[kept++] = moves[i];
  }
  moves.resize(kept);
  return 0;
}

std::string FailureWords(int64_t number) {
  if (number == 0) return "";
  const char* why = HostFailureText(number);
  if (why != nullptr) return std::string(": ") + why;
  // A read or write that moved fewer bytes than asked, without an error.
  if (number == ShortRead) return ": the file ended before the bytes asked for";
  if (number == ShortWrite) return ": the device took no more bytes";
  return " (error " + std::to_string(number) + ")";
}

int64_t ReorderJournalSize(uint64_t changed, uint64_t record_size) {
  return JournalSize(changed, record_size);
}

bool GoesInSteps(const Order& order, uint64_t record_size, uint64_t room) {
  uint64_t old = 0;
  return __builtin_mul_overflow(order.moves.size(), record_size, &old) ||
         old > room;
}

namespace {

// The sum of the bytes of the moved slots, in slot order, read in runs.
int SumOfSlots(const ReorderLayout& file, const MoveArray& moves,
               uint64_t& sum) {
  const uint64_t R = file.record_size;
  UnchangedSum all;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < moves.size();) {
    size_t end = i + 1;
    while (end < moves.size() && moves[end].slot == moves[end - 1].slot + 1 &&
           (end - i + 1) * R <= ReadPiece) {
      ++end;
    }
    bytes.resize((end - i) * R);
    long got = HostReadAt(file.fd, bytes.data(), bytes.size(),
                          Offset(file, moves[i].slot));
    if (got < 0) return static_cast<int>(got);
    if (static_cast<size_t>(got) != bytes.size()) return -ShortRead;
    all.Add(bytes.data(), bytes.size());
    i = end;
  }
  sum = all.Digest();
  return 0;
}

// The sum of the bytes of the records, read a piece at a time.
int SumOfArea(const ReorderLayout& file, uint64_t& sum) {
  UnchangedSum all;
  int64_t end =
      static_cast<int64_t>(file.header + file.records * file.record_size);
  int r = all.AddFrom(file.fd, static_cast<int64_t>(file.header), end);
  sum = all.Digest();
  return r;
}

// The write-back in steps of at most room bytes of old records: of the
// moves, or with reverse (and no moves), of the reversal by rule.
ReorderResult ReorderInSteps(const ReorderLayout& file, Order& order,
                             bool reverse, const JournalPlace& place,
                             const std::function<int()>& stopping,
                             const ReorderProgress& progress, uint64_t room,
                             int64_t reserve) {
  MoveArray& moves = order.moves;
  const uint64_t R = file.record_size;
  const uint64_t changed =
      reverse ? file.records - file.records % 2 : moves.size();
  ReorderResult result = {ReorderResult::Done, 0, "", "", 0, changed, 0, 0};
  auto stop = [&](ReorderResult::Outcome outcome, int number,
                  const std::string& reason, const std::string& words) {
    result.outcome = outcome;
    result.number = number;
    result.reason = reason;
    result.words = words;
    return result;
  };
  uint64_t edges = 0;
  int r = SumEdges(file, edges);
  // Where the file's times cannot vouch for it, its bytes do: the moved
  // slots are summed now and again once the plan is durable.
  const bool times = TimesVouch(file.state, file.seen_at, file.state);
  uint64_t before = 0;
  auto sum = [&](uint64_t& to) {
    return reverse ? SumOfArea(file, to) : SumOfSlots(file, moves, to);
  };
  if (r == 0 && !times) r = sum(before);
  if (r < 0) {
    return stop(ReorderResult::NotWritten, -r, "cannot read", FailureWords(-r));
  }
  SteppedWriteBack back(
      place,
      {file.fd, file.state, file.size, file.header, R, file.records, edges},
      room);
  JournalFailure failure;
  back.HoldInReserve(reserve);
  progress("planning", 0, 1);
  r = reverse ? back.BeginReverse(failure)
              : back.Begin({moves.data(), moves.size()}, failure);
  if (r < 0) {
    // A journal named, its directory not synced: nothing was written, and
    // it goes.
    back.Abandon();
    return stop(ReorderResult::NotWritten, -r, failure.reason, "");
  }
  result.journal_bytes = back.JournalLength();
  // A program that takes no lock may have written the file meanwhile: the
  // moved slots, and the header and the trailing bytes against the sum the
  // journal recorded, since a journal whose sum no longer fits could not
  // finish the run.
  FileFound found;
  r = back.CheckUnchanged(
      AsJudged(file),
      [&](int64_t) {
        uint64_t after = 0, edges_after = 0;
        int e = sum(after);
        if (e == 0) e = SumEdges(file, edges_after);
        if (e < 0) return e;
        return after == before && edges_after == edges ? 1 : 0;
      },
      found);
  if (r < 0) {
    back.Abandon();
    return stop(ReorderResult::NotWritten, -r,
                "cannot compare the file with its journal", FailureWords(-r));
  }
  if (found != FileFound::AsSeen) {
    back.Abandon();
    return stop(ReorderResult::NotWritten, FileChanged,
                "was changed by another program during the run", "");
  }
  if (int sig = stopping()) {
    back.Abandon();
    result.signal = sig;
    return stop(ReorderResult::NotWritten, 0, "interrupted", "");
  }
  // The planner keeps what it needs of the moves, where it can: they go,
  // so that their memory is not held beside the steps'.
  if (!back.NeedsMoves()) MoveArray().swap(moves);
  const uint64_t steps = back.Steps();
  progress("writing", 0, steps);
  while ((r = back.Step(failure)) > 0) {
    progress("writing", back.Done(), steps);
    int sig = back.Done() < steps ? stopping() : 0;
    if (sig == 0) continue;
    // The steps done are undone, whatever comes meanwhile: the signals
    // stay held, and the first one ends the run.
    result.signal = sig;
    r = back.Undo(
        [&](uint64_t done, uint64_t total) {
          progress("putting back", done, total);
        },
        failure);
    if (r < 0 && back.CanGoOn()) {
      // The put-back could not be planned (its plan in the journal no
      // longer holds, say), and nothing was written for it: the steps left
      // are done from memory instead, which ends the new order.
      JournalFailure forward;
      int f = 0;
      while ((f = back.Step(forward)) > 0) {
        progress("writing", back.Done(), steps);
      }
      if (f == 0) f = back.Finish(forward);
      if (f == 0) {
        result.data_bytes = back.Written();
        return stop(ReorderResult::Done, -r,
                    "it could not be put back (" + failure.reason + ")", "");
      }
      r = f;
      failure = forward;
    }
    if (r < 0) {
      // The journal left is finished now rather than by the next run: the
      // run's own, which ends the new order, or the put-back's, the old.
      back.LetGo();
      Recovery finished =
          Recover(place, "", file.fd, file.state, file.size,
                  {static_cast<int64_t>(file.header), static_cast<int64_t>(R)});
      if (finished.outcome != Recovery::Done) {
        return stop(ReorderResult::Unfinished, -r, failure.reason, "");
      }
      if (finished.forward) {
        result.data_bytes = back.Written() + finished.written;
        return stop(ReorderResult::Done, -r,
                    "it could not be put back (" + failure.reason + ")", "");
      }
    }
    return stop(ReorderResult::PutBack, 0, "interrupted", "");
  }
  if (r < 0 && !back.Wrote()) {
    // The first step failed before its first write in place: the file is
    // as it was, and its journal goes.
    back.Abandon();
    return stop(ReorderResult::NotWritten, -r, failure.reason, "");
  }
  if (r < 0) return stop(ReorderResult::Unfinished, -r, failure.reason, "");
  progress("syncing", 0, 1);
  result.data_bytes = back.Written();
  r = back.Finish(failure);
  if (r < 0) {
    // Every step is done and synced: the file holds the new order, and
    // the journal left finishes nothing; the next run removes it.
    result.number = -r;
    result.reason = failure.reason + "; the next run removes it";
  }
  return result;
}

// Whether the places the moves come from are their slots, each once: an
// order of the records. The moves stand in slot order, within held.
bool SourcesAreTheSlots(const MoveArray& moves, const HeldRecords& held) {
  std::vector<bool> open(held.Count());
  for (const Move& m : moves) open[m.slot - held.First()] = true;
  for (const Move& m : moves) {
    if (!open[m.from - held.First()]) return false;
    open[m.from - held.First()] = false;
  }
  return true;
}

// Journals the entries and the old bytes of the changed slots from held,
// in slot order.
int JournalHeld(Pass& p, const HeldRecords& held, JournalFailure& failure) {
  const uint64_t R = p.file.record_size;
  const uint64_t n = p.moves.size();
  // Not an order of the records: nothing may be written by it.
  if (!SourcesAreTheSlots(p.moves, held)) return -GeneralFailure;
  constexpr uint64_t Batch = 1024;
  int64_t offsets[Batch], sources[Batch];
  uint64_t wheres[Batch];
  for (uint64_t k = 0; k < n;) {
    uint64_t m = std::min(Batch, n - k);
    for (uint64_t e = 0; e < m; ++e, ++k) {
      offsets[e] = Offset(p, p.moves[k].slot);
      sources[e] = Offset(p, p.moves[k].from);
      wheres[e] = k * R;
    }
    int r = p.back.AddEntries(offsets, sources, wheres, m, failure);
    if (r < 0) return r;
  }
  // Runs of neighbouring changed slots lie together in held.
  const uint64_t each = std::max<uint64_t>(ReadPiece / R, 1);
  for (uint64_t k = 0; k < n;) {
    uint64_t j = k + 1;
    const uint64_t slot = p.moves[k].slot;
    while (j < n && j - k < each && p.moves[j].slot == slot + (j - k)) ++j;
    int r = p.back.PutOld(k * R, held.At(slot), (j - k) * R, failure);
    if (r < 0) return r;
    k = j;
    p.result.journal_bytes = k * R;
    p.progress("journal", k * R, n * R);
    if (p.stopping() != 0) return 0;
  }
  return 0;
}

// Writes each run of neighbouring changed slots from held, through a
// buffer of 1 MiB; a record of 1 MiB or more straight from held.
int WriteHeld(Pass& p, const HeldRecords& held) {
  const uint64_t R = p.file.record_size;
  const uint64_t n = p.moves.size();
  const uint64_t each = std::max<uint64_t>(GroupBuffer / R, 1);
  std::vector<uint8_t> buffer(each > 1 ? each * R : 0);
  for (uint64_t k = 0; k < n;) {
    uint64_t j = k;
    const uint64_t slot = p.moves[k].slot;
    const uint8_t* bytes = held.At(p.moves[k].from);
    if (each == 1) {
      ++j;
    } else {
      for (; j < n && j - k < each && p.moves[j].slot == slot + (j - k); ++j) {
        if (j + Ahead < n) __builtin_prefetch(held.At(p.moves[j + Ahead].from));
        std::memcpy(&buffer[(j - k) * R], held.At(p.moves[j].from), R);
      }
      bytes = buffer.data();
    }
    size_t stored = 0;
    long put = p.back.Write(bytes, (j - k) * R, Offset(p, slot), stored);
    p.result.data_bytes += stored;
    if (put < 0) return static_cast<int>(put);
    k = j;
    p.progress("writing", k * R, n * R);
    if (p.stopping() != 0) return 0;
  }
  return 0;
}

}  // namespace

ReorderResult ReorderRecords(const ReorderLayout& file, Order& order,
                             const JournalPlace& place,
                             const std::function<int()>& stopping,
                             const ReorderProgress& progress, int64_t reserve,
                             uint64_t room, HeldRecords* held) {
  if (!order.moves.empty() && GoesInSteps(order, file.record_size, room)) {
    return ReorderInSteps(file, order, false, place, stopping, progress, room,
                          reserve);
  }
  MoveArray& moves = order.moves;
  const uint64_t R = file.record_size;
  const bool large = R >= BigRecord;
  uint64_t per_window = std::clamp<uint64_t>(Window / R, 1, MaxWindowRecords);
  WriteBack back(place, file.fd, static_cast<int64_t>(file.header),
                 WriteOutStep);
  back.HoldInReserve(reserve);
  Pass p = {file,       moves, place, back, stopping, progress,
            per_window, {},    {},    {},   {},       {}};
  p.result = {ReorderResult::Done, 0, "", "", 0, 0, 0, 0};
  p.result.changed = moves.size();
  if (moves.empty()) return p.result;
  auto by_slot = [](const Move& a, const Move& b) { return a.slot < b.slot; };
  if (!std::is_sorted(moves.begin(), moves.end(), by_slot)) {
    std::sort(moves.begin(), moves.end(), by_slot);
  }
  {
    HeldRecords own(std::min(room, HeldAtMost));
    uint64_t first = 0, count = 0;
    const bool kept = held != nullptr && held->Covers(moves);
    if (kept || (HeldSpan(file, moves, own.AtMost(), first, count) &&
                 own.Take(first, count, R))) {
      HeldRecords& h = kept ? *held : own;
      return Journaled(
          p,
          [&](JournalFailure& failure) {
            int e = kept ? 0
                         : ReadSpan(file, h,
                                    [](const char*, uint64_t, uint64_t) {});
            if (e < 0) return ReadFailed(p, e, "cannot read");
            return JournalHeld(p, h, failure);
          },
          [&] { return WriteHeld(p, h); });
    }
  }
  // The journal's order: by the window of the slot, then by the place the
  // record comes from.
  // The planning stage runs through the moves' bytes as they are grouped.
  const uint64_t n = moves.size();
  progress("planning", 0, n * R);
  uint64_t windows = (file.records + per_window - 1) / per_window;
  p.base.assign(windows + 1, 0);
  for (const Move& m : moves) ++p.base[m.slot / per_window + 1];
  std::partial_sum(p.base.begin(), p.base.end(), p.base.begin());
  {
    std::vector<Move> scratch;
    for (uint64_t w = 0; w < windows; ++w) {
      SortBySource(moves.begin() + static_cast<int64_t>(p.base[w]),
                   moves.begin() + static_cast<int64_t>(p.base[w + 1]),
                   file.records, scratch);
      progress("planning", p.base[w + 1] * R, n * R);
    }
  }
  p.at.assign(per_window, None);

  return Journaled(
      p,
      [&](JournalFailure& failure) {
        int e = WriteEntries(p, failure);
        if (e == 0)
          e = large ? JournalLarge(p, failure) : JournalSmall(p, failure);
        return e;
      },
      [&] { return large ? WriteLarge(p) : WriteSmall(p); });
}

ReorderResult ReverseRecords(const ReorderLayout& file,
                             const JournalPlace& place,
                             const std::function<int()>& stopping,
                             const ReorderProgress& progress, uint64_t room,
                             int64_t reserve) {
  Order none{file.records, {}};
  if (file.records < 2) {
    return {ReorderResult::Done, 0, "", "", 0, 0, 0, 0};
  }
  return ReorderInSteps(file, none, true, place, stopping, progress, room,
                        reserve);
}
