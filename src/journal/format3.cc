// SPDX-License-Identifier: MIT
// Version 3 of the journal: its parts' bytes and sums (see format3.h).
#include "journal/format3.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "journal/little_endian.h"

namespace {

// The tags are arrays of exactly eight chars with no terminating zero, so sizeof gives the tag's
// length and the fields after it start at offset 8.
constexpr char Magic[8] = {'K', 'L', 'D', 'R', 'J', 'R', 'N', 'L'};
constexpr char DoneTag[8] = {'K', 'L', 'D', 'R', 'D', 'O', 'N', 'E'};
constexpr char StepTag[8] = {'K', 'L', 'D', 'R', 'S', 'T', 'E', 'P'};
constexpr char CarryTag[8] = {'K', 'L', 'D', 'R', 'C', 'A', 'R', 'Y'};
constexpr char ClosingTag[8] = {'K', 'L', 'D', 'R', 'L', 'A', 'S', 'T'};
constexpr uint32_t Version = 3;
constexpr uint64_t Page = 4096;
constexpr uint64_t Sector = 512;
constexpr size_t SumSize = 8;
// A multiple of both PlanRunSize and PlanFromSize, so no run or source straddles two pieces: a
// piece holds 4096 runs or 8192 sources.
constexpr size_t PlanPiece = size_t{1} << 16;

// The sum of head's first n bytes, then of more, seeded.
uint64_t SumOf(uint64_t seed, const uint8_t* head, size_t n,
               std::span<const uint8_t> more) {
  // Feeding one state twice gives the sum of the two spans as if they lay end to end, so records
  // need not be copied behind their head.
  XXH3_state_t state;
  XXH3_64bits_reset_withSeed(&state, seed);
  XXH3_64bits_update(&state, head, n);
  if (!more.empty()) XXH3_64bits_update(&state, more.data(), more.size());
  return XXH3_64bits_digest(&state);
}

// On overflow sum still receives the wrapped value, so the result must be tested before sum is
// used.
bool Add(uint64_t a, uint64_t b, uint64_t& sum) {
  return !__builtin_add_overflow(a, b, &sum);
}
bool Times(uint64_t a, uint64_t b, uint64_t& product) {
  return !__builtin_mul_overflow(a, b, &product);
}

}  // namespace

// Works only from the header's numbers, so writer and reader reach the same offsets. On false, l
// may be partly filled.
bool LayoutOf3(const Header3& h, Layout3& l) {
  if (h.record_size == 0) return false;
  uint64_t runs = 0, froms = 0, plan = 0, end = 0, room = 0;
  // A reversal leaves plan at 0, so its plan_length is the sum's 8 bytes alone.
  if (h.kind == PlanKind::Moves) {
    if (!Times(h.runs, PlanRunSize, runs) ||
        !Times(h.moved, PlanFromSize, froms) || !Add(runs, froms, plan)) {
      return false;
    }
  }
  l.plan = Header3Size;
  if (!Add(plan, SumSize, l.plan_length) || !Add(l.plan, l.plan_length, end) ||
      !Add(end, Page - 1, end)) {
    return false;
  }
  // Rounds up to a page, Page - 1 having been added above. A reversal's plan ends at 136; 136 +
  // 4095 = 4231, and 4231 / 4096 * 4096 gives 4096. The step's head is then at 4608, the carry's
  // at 5120 and the room at 8192.
  l.done = end / Page * Page;
  // These two sums need no check: done is a multiple of 4096, hence at least 4096 below 2^64.
  l.step_head = l.done + Sector;
  l.carry_head = l.done + 2 * Sector;
  // Only whole records count: a room of 10000 bytes with records of 4096 holds 2.
  l.room_records = std::max<uint64_t>(1, h.room / h.record_size);
  if (!Add(l.done, Page, l.room) ||
      !Times(l.room_records, h.record_size, room) ||
      !Add(l.room, room, l.closing)) {
    return false;
  }
  // Without a closing record the journal ends where that record's head would begin. The INT64_MAX
  // bound keeps each offset in the journal within a signed 64-bit file offset.
  l.length = l.closing;
  return (!h.closing || (Add(l.closing, ClosingHeadSize, end) &&
                         Add(end, h.record_size, l.length))) &&
         l.length <= INT64_MAX;
}

bool EncodeHeader3(const Header3& h, uint8_t out[Header3Size]) {
  Layout3 l;
  if (!LayoutOf3(h, l)) return false;
  // Clears bytes 20 to 23 too, which no Put sets and which DecodeHeader3 requires to be 0.
  std::memset(out, 0, Header3Size);
  std::memcpy(out, Magic, sizeof Magic);
  Put32(out + 8, Version);
  Put32(out + 12, (h.edges_only ? 1 : 0) | (h.undoes ? 2 : 0) |
                      (h.closing ? 4 : 0) | (h.windows ? 8 : 0));
  Put32(out + 16, static_cast<uint32_t>(h.kind));
  Put64(out + 24, h.device);
  Put64(out + 32, h.inode);
  Put64(out + 40, h.size);
  Put64(out + 48, h.area_offset);
  Put64(out + 56, h.area_length);
  Put64(out + 64, h.record_size);
  Put64(out + 72, h.room);
  Put64(out + 80, h.runs);
  Put64(out + 88, h.moved);
  Put64(out + 96, h.steps);
  Put64(out + 104, l.length);
  Put64(out + 112, h.unchanged);
  // Must come last, since it covers all the fields before it, the length included.
  Put64(out + 120, XXH3_64bits(out, 120));
  return true;
}

bool DecodeHeader3(const uint8_t in[Header3Size], uint64_t length, Header3& h) {
  // Flags above 15 would hold an unknown bit, and a kind above 1 would name no PlanKind, so both
  // are refused before the fields are taken.
  if (std::memcmp(in, Magic, sizeof Magic) != 0 || Get32(in + 8) != Version ||
      Get32(in + 12) > 15 || Get32(in + 16) > 1 || Get32(in + 20) != 0 ||
      Get64(in + 120) != XXH3_64bits(in, 120)) {
    return false;
  }
  // Filled apart from h, so that h keeps its old value when a later check fails.
  Header3 r;
  r.edges_only = (Get32(in + 12) & 1) != 0;
  r.undoes = (Get32(in + 12) & 2) != 0;
  r.closing = (Get32(in + 12) & 4) != 0;
  r.windows = (Get32(in + 12) & 8) != 0;
  r.kind = static_cast<PlanKind>(Get32(in + 16));
  r.device = Get64(in + 24);
  r.inode = Get64(in + 32);
  r.size = Get64(in + 40);
  r.area_offset = Get64(in + 48);
  r.area_length = Get64(in + 56);
  r.record_size = Get64(in + 64);
  r.room = Get64(in + 72);
  r.runs = Get64(in + 80);
  r.moved = Get64(in + 88);
  r.steps = Get64(in + 96);
  r.unchanged = Get64(in + 112);
  uint64_t area_end = 0;
  // The test for a zero record_size must stand first, as the remainder below divides by it.
  if (r.record_size == 0 || r.room < r.record_size ||
      r.area_length % r.record_size != 0 ||
      !Add(r.area_offset, r.area_length, area_end) || area_end > r.size ||
      r.size > INT64_MAX) {
    return false;
  }
  uint64_t records = r.area_length / r.record_size;
  // A reversal leaves the middle record of an odd count in place: 7 records move 6, and 6 move 6.
  // In a list each run holds at least one slot, so runs cannot outnumber moved records.
  bool plan_fits = r.kind == PlanKind::Reverse
                       ? r.runs == 0 && r.moved == records - records % 2
                       : r.runs <= r.moved;
  Layout3 l;
  // A put-back's plan may be its closing record alone.
  bool some = r.moved > 0 && r.steps > 0;
  bool none = r.moved == 0 && r.steps == 0 && r.closing;
  // Windows carry nothing, so close nothing.
  if (r.windows && (r.kind != PlanKind::Moves || r.closing)) return false;
  // Steps may reach 10 for 5 moved records with windows, and 5 without. The doubling cannot
  // overflow, because moved has by then been held to records, which is at most INT64_MAX. The
  // length must match both the stored one and the caller's.
  if (!plan_fits || !(some || none) || r.moved > records ||
      r.steps > (r.windows ? 2 * r.moved : r.moved) || !LayoutOf3(r, l) ||
      l.length != Get64(in + 104) || l.length != length) {
    return false;
  }
  h = r;
  return true;
}

// Only reads the stored sum without checking it, so the header must already have been encoded or
// accepted by DecodeHeader3.
uint64_t HeaderSum3(const uint8_t header[Header3Size]) {
  return Get64(header + 120);
}

uint64_t PlanRuns3(std::span<const Move> moves) {
  uint64_t runs = 0;
  for (size_t i = 0; i < moves.size(); ++i) {
    // Adds 1 wherever a slot does not follow the one before: slots 3, 4, 5, 9 make 2 runs.
    // EncodePlan3 splits by the same rule, so this count fits the runs it writes.
    runs += i == 0 || moves[i].slot != moves[i - 1].slot + 1;
  }
  return runs;
}

// Values gather in one buffer that is summed and handed to put whenever it is full. The buffer is
// reused, so put must be done with its pointer when it returns.
void EncodePlan3(uint64_t seed, std::span<const Move> moves,
                 const std::function<void(const uint8_t*, size_t)>& put) {
  XXH3_state_t state;
  XXH3_64bits_reset_withSeed(&state, seed);
  std::vector<uint8_t> piece;
  piece.reserve(PlanPiece);
  auto flush = [&] {
    if (piece.empty()) return;
    XXH3_64bits_update(&state, piece.data(), piece.size());
    put(piece.data(), piece.size());
    piece.clear();
  };
  auto add = [&](uint64_t v) {
    // Flushing before the value that would not fit keeps each piece within the reserved size.
    if (piece.size() + 8 > PlanPiece) flush();
    uint8_t bytes[8];
    Put64(bytes, v);
    piece.insert(piece.end(), bytes, bytes + 8);
  };
  // Slots 3, 4, 5, 9 are written as the pairs (3, 3) and (9, 1), followed by four sources.
  for (size_t i = 0; i < moves.size();) {
    size_t end = i + 1;
    while (end < moves.size() && moves[end].slot == moves[end - 1].slot + 1) {
      ++end;
    }
    add(moves[i].slot);
    add(end - i);
    i = end;
  }
  for (const Move& m : moves) add(m.from);
  // The last partial piece must enter the sum before the digest is taken.
  flush();
  uint8_t sum[SumSize];
  Put64(sum, XXH3_64bits_digest(&state));
  put(sum, SumSize);
}

int DecodePlanInPieces3(
    uint64_t seed, const Header3& h,
    const std::function<int(uint64_t at, size_t n, uint8_t* to)>& read,
    const std::function<void(uint64_t first, uint64_t count)>& slots,
    const std::function<bool(std::span<const uint64_t>)>& sources) {
  Layout3 l;
  if (h.kind != PlanKind::Moves || !LayoutOf3(h, l)) return 0;
  XXH3_state_t state;
  XXH3_64bits_reset_withSeed(&state, seed);
  std::vector<uint8_t> piece;
  uint64_t at = 0;  // within the plan
  // The next n bytes of the plan, taken into the sum.
  auto next = [&](size_t n) -> int {
    piece.resize(n);
    int e = read(at, n, piece.data());
    if (e < 0) return e;
    XXH3_64bits_update(&state, piece.data(), n);
    at += n;
    return 0;
  };
  // LayoutOf3 has refused a zero record_size, so this division is defined.
  const uint64_t records = h.area_length / h.record_size;
  // The runs: in order, apart, within the records, h.moved slots in all.
  uint64_t slots_so_far = 0;
  uint64_t end_before = 0;  // where the run before ends
  bool good = true;
  constexpr uint64_t RunsEach = PlanPiece / PlanRunSize;
  for (uint64_t r = 0; r < h.runs;) {
    // 5000 runs are read as 4096 and then 904.
    const uint64_t n = std::min(RunsEach, h.runs - r);
    int e = next(n * PlanRunSize);
    if (e < 0) return e;
    for (uint64_t k = 0; k < n && good; ++k, ++r) {
      const uint64_t first = Get64(piece.data() + k * PlanRunSize);
      const uint64_t count = Get64(piece.data() + k * PlanRunSize + 8);
      uint64_t end = 0;
      // A run must leave a gap after the one before, since adjacent runs would have been written
      // as one: after (3, 3), which ends at 6, the next starts at 7 or later. The subtraction
      // cannot wrap, as each accepted count kept slots_so_far within h.moved.
      if (count == 0 || !Add(first, count, end) || end > records ||
          (r > 0 && first <= end_before) || count > h.moved - slots_so_far) {
        good = false;
        break;
      }
      slots(first, count);
      slots_so_far += count;
      end_before = end;
    }
    if (!good) return 0;
  }
  // Checked before any source is handed on, so sources can rely on having been given exactly
  // h.moved slots.
  if (slots_so_far != h.moved) return 0;
  // The sources, checked by their taker.
  constexpr uint64_t SourcesEach = PlanPiece / PlanFromSize;
  std::vector<uint64_t> given;
  for (uint64_t i = 0; i < h.moved;) {
    const uint64_t n = std::min(SourcesEach, h.moved - i);
    int e = next(n * PlanFromSize);
    if (e < 0) return e;
    given.resize(n);
    for (uint64_t k = 0; k < n; ++k) {
      given[k] = Get64(piece.data() + k * PlanFromSize);
    }
    if (!sources(given)) return 0;
    i += n;
  }
  uint8_t sum[SumSize];
  // Read directly and not through next, which would take the stored sum into the sum it is
  // compared with.
  int e = read(at, SumSize, sum);
  if (e < 0) return e;
  return Get64(sum) == XXH3_64bits_digest(&state) ? 1 : 0;
}

bool DecodePlan3(uint64_t seed, const Header3& h,
                 std::span<const uint8_t> bytes, std::vector<Move>& moves) {
  Layout3 l;
  // The exact length matters: from_bytes copies without a bound of its own, and the reserves below
  // are sized by counts that these bytes must really contain.
  if (h.kind != PlanKind::Moves || !LayoutOf3(h, l) ||
      bytes.size() != l.plan_length) {
    return false;
  }
  // The runs, and the slots in those before each.
  struct Run {
    uint64_t first, count, before;
  };
  std::vector<Run> runs;
  runs.reserve(h.runs);
  uint64_t slots = 0;
  // Indexed by a slot's place among the moved slots, not by its number, so it needs h.moved bits
  // however large the area is.
  std::vector<bool> taken(h.moved);
  std::vector<Move> read;
  read.reserve(h.moved);
  auto from_bytes = [&](uint64_t at, size_t n, uint8_t* to) {
    std::memcpy(to, bytes.data() + at, n);
    return 0;
  };
  auto slots_of = [&](uint64_t first, uint64_t count) {
    runs.push_back({first, count, slots});
    slots += count;
  };
  // The sources: moved slots, each once, none its own.
  size_t run = 0;
  uint64_t k = 0;  // of the run
  auto sources = [&](std::span<const uint64_t> given) {
    for (uint64_t source : given) {
      const uint64_t slot = runs[run].first + k;
      if (++k == runs[run].count) {
        ++run;
        k = 0;
      }
      // Finds the first run starting beyond source; only the run before it can hold source. With
      // runs (3, 3) and (9, 1), source 5 steps back to the run at 3 and gets index 0 + 2 = 2,
      // while 7 lands on the same run but lies past its end at 6.
      auto it = std::upper_bound(
          runs.begin(), runs.end(), source,
          [](uint64_t s, const Run& x) { return s < x.first; });
      if (source == slot || it == runs.begin()) return false;
      --it;
      if (source >= it->first + it->count) return false;
      uint64_t index = it->before + (source - it->first);
      // With h.moved sources and as many slots, refusing repeats means that each moved slot is a
      // source exactly once.
      if (taken[index]) return false;
      taken[index] = true;
      read.push_back({slot, source});
    }
    return true;
  };
  if (DecodePlanInPieces3(seed, h, from_bytes, slots_of, sources) != 1) {
    return false;
  }
  // Reached only once the sum has held, so moves is unchanged on failure.
  moves = std::move(read);
  return true;
}

void EncodeDone3(uint64_t seed, uint64_t step, uint8_t out[DoneMarkSize]) {
  std::memcpy(out, DoneTag, sizeof DoneTag);
  Put64(out + 8, step);
  // Covers the tag and the step; a done mark has no further bytes to sum.
  Put64(out + 16, SumOf(seed, out, 16, {}));
}

bool DecodeDone3(uint64_t seed, const uint8_t in[DoneMarkSize],
                 uint64_t& step) {
  if (std::memcmp(in, DoneTag, sizeof DoneTag) != 0 ||
      Get64(in + 16) != SumOf(seed, in, 16, {})) {
    return false;
  }
  step = Get64(in + 8);
  return true;
}

// Only the 40-byte head goes to out. The records enter its sum but are for the caller to write.
void EncodeStepHead3(uint64_t seed, const StepHead3& step,
                     std::span<const uint8_t> bytes,
                     uint8_t out[StepHeadSize]) {
  std::memcpy(out, StepTag, sizeof StepTag);
  Put64(out + 8, step.number);
  Put64(out + 16, step.records);
  Put64(out + 24, step.at);
  Put64(out + 32, SumOf(seed, out, 32, bytes));
}

bool ReadStepHead3(const uint8_t in[StepHeadSize], uint64_t room_records,
                   StepHead3& step) {
  StepHead3 s{Get64(in + 8), Get64(in + 16), Get64(in + 24)};
  uint64_t end = 0;
  // Number 0 is refused because steps count from 1, a done mark of 0 meaning none is done. Records
  // start at the room's start or one record in, past a carry: in a room of 4 with at 1, up to 3
  // fit. The sum is not tested here; StepHolds3 does that once the records are read.
  if (std::memcmp(in, StepTag, sizeof StepTag) != 0 || s.number == 0 ||
      !Add(s.records, s.at, end) || end > room_records || s.at > 1) {
    return false;
  }
  step = s;
  return true;
}

// bytes must be exactly the records the head counts, or the sum differs.
bool StepHolds3(uint64_t seed, const uint8_t in[StepHeadSize],
                std::span<const uint8_t> bytes) {
  return std::memcmp(in, StepTag, sizeof StepTag) == 0 &&
         Get64(in + 32) == SumOf(seed, in, 32, bytes);
}

void EncodeCarryHead3(uint64_t seed, const CarryHead3& carry,
                      std::span<const uint8_t> record,
                      uint8_t out[CarryHeadSize]) {
  std::memcpy(out, CarryTag, sizeof CarryTag);
  Put64(out + 8, carry.step);
  Put64(out + 16, carry.slot);
  // Summing the record with its head ties step, slot and bytes together, so a new head beside an
  // old record fails.
  Put64(out + 24, SumOf(seed, out, 24, record));
}

bool DecodeCarry3(uint64_t seed, const uint8_t in[CarryHeadSize],
                  std::span<const uint8_t> record, CarryHead3& carry) {
  // The record must be read before this call, as the sum covers it; carry is set only when the sum
  // holds.
  if (std::memcmp(in, CarryTag, sizeof CarryTag) != 0 ||
      Get64(in + 24) != SumOf(seed, in, 24, record)) {
    return false;
  }
  carry = {Get64(in + 8), Get64(in + 16)};
  return true;
}

void EncodeClosing3(uint64_t seed, uint64_t slot,
                    std::span<const uint8_t> record,
                    uint8_t out[ClosingHeadSize]) {
  std::memcpy(out, ClosingTag, sizeof ClosingTag);
  Put64(out + 8, slot);
  // As with the carry, the sum joins the slot to the record's bytes, and only the head is written
  // to out.
  Put64(out + 16, SumOf(seed, out, 16, record));
}

bool DecodeClosing3(uint64_t seed, const uint8_t in[ClosingHeadSize],
                    std::span<const uint8_t> record, uint64_t& slot) {
  if (std::memcmp(in, ClosingTag, sizeof ClosingTag) != 0 ||
      Get64(in + 16) != SumOf(seed, in, 16, record)) {
    return false;
  }
  // Set only after tag and sum have held, so a failed call leaves the caller's slot as it was.
  slot = Get64(in + 8);
  return true;
}
