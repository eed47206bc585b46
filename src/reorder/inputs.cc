// SPDX-License-Identifier: MIT
// The order and swap files, read in pieces and judged line by line.
#include "reorder/inputs.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "end_run.h"
#include "host/host.h"
#include "reorder/decimal.h"

namespace {

// The bytes of one read: large sequential requests, however long a line.
constexpr size_t PieceSize = 1 << 16;
// A word longer than this is no number, however it goes on; only this much
// of it is kept, to show.
constexpr size_t MaxKeptWord = 21;

// The words of one line as they read. Only the first three are kept: no
// line of either list needs more to be judged.
struct LineWords {
  uint64_t number = 0;  // from 1
  unsigned count = 0;   // words, counted up to 3
  uint64_t values[3] = {};
  std::string fault;   // what is wrong with the first word that is no number
  bool empty = false;  // nothing but its line end
};

// Cuts a byte stream into lines of words. A line ends at LF or CR LF; the
// last one may end at the end of the file, and is no line when it is
// empty, as an editor ends a file. Blanks are spaces and tabs; any other
// byte, a lone CR included, belongs to a word.
class LineScanner {
 public:
  // Calls judge on each line in turn; returns 0 or minus the run-time error
  // number of a failed read.
  template <class Judge>
  int64_t Scan(const ReadSome& read, Judge&& judge) {
    std::vector<char> piece(PieceSize);
    for (;;) {
      long got = read(piece.data(), piece.size());
      if (got < 0) return got;
      if (got == 0) break;
      for (long i = 0; i < got; ++i) {
        // The common line, a number and its LF, read at once: what the
        // bytes would make of it one by one, without a call a byte.
        if (!cr_ && !started_ && !held_empty_) {
          long j = i;
          uint64_t value = 0;
          while (j < got && j - i < 19 && piece[j] >= '0' && piece[j] <= '9') {
            value = value * 10 + static_cast<uint64_t>(piece[j] - '0');
            ++j;
          }
          if (j > i && j < got && piece[j] == '\n' &&
              (j - i == 1 || piece[i] != '0')) {
            ++line_.number;
            line_.count = 1;
            line_.values[0] = value;
            judge(static_cast<const LineWords&>(line_));
            line_.count = 0;
            line_.values[0] = 0;
            i = j;
            continue;
          }
        }
        char c = piece[i];
        if (cr_) {
          cr_ = false;
          if (c == '\n') {
            EndLine(judge);
            continue;
          }
          WordByte('\r');
        }
        if (c == '\r') {
          cr_ = true;
        } else if (c == '\n') {
          EndLine(judge);
        } else if (c == ' ' || c == '\t') {
          EndWord();
          started_ = true;
        } else {
          WordByte(c);
        }
      }
    }
    if (cr_) WordByte('\r');
    if (started_) EndLine(judge);
    return 0;
  }

  uint64_t Lines() const { return line_.number; }

 private:
  void WordByte(char c) {
    started_ = true;
    if (length_ < MaxKeptWord) word_ += c;
    if ((c < '0' || c > '9') && !stray_seen_) {
      stray_seen_ = true;
      stray_ = c;
    }
    ++length_;
  }

  void EndWord() {
    if (length_ == 0) return;
    DecimalRead r = ReadDecimal(word_);
    if (length_ > MaxKeptWord && r.fault != DecimalFault::Sign) {
      // The rest of the word decides what the kept part cannot tell.
      if (stray_seen_) {
        r = {DecimalFault::NotDigit, 0, stray_};
      } else if (word_[0] == '0') {
        r = {DecimalFault::LeadingZero, 0, 0};
      } else {
        r = {DecimalFault::TooLarge, 0, 0};
      }
    }
    if (r.fault != DecimalFault::None && line_.fault.empty()) {
      std::string shown = word_;
      if (length_ > MaxKeptWord) shown += "...";
      line_.fault = Quoted(shown) + " " + DecimalFaultText(r);
    }
    if (line_.count < 3) line_.values[line_.count++] = r.value;
    word_.clear();
    length_ = 0;
    stray_seen_ = false;
  }

  // An empty line waits for the next one: only then is it known not to be
  // the last.
  template <class Judge>
  void EndLine(Judge& judge) {
    EndWord();
    if (held_empty_) {
      held_empty_ = false;
      LineWords empty;
      empty.number = ++line_.number;
      empty.empty = true;
      judge(static_cast<const LineWords&>(empty));
    }
    if (!started_) {
      held_empty_ = true;
      return;
    }
    ++line_.number;
    judge(static_cast<const LineWords&>(line_));
    uint64_t number = line_.number;
    line_ = LineWords();
    line_.number = number;
    started_ = false;
  }

  LineWords line_;
  bool held_empty_ = false;  // an empty line has come, and no line after it
  bool started_ = false;     // a byte of the line has come
  bool cr_ = false;          // a CR has come, and the byte after it not yet
  std::string word_;         // the kept bytes of the word being read
  uint64_t length_ = 0;      // bytes of that word
  bool stray_seen_ = false;
  char stray_ = 0;  // its first byte that is no digit
};

// Keeps the MaxShownFindings earliest findings, in line order whatever
// order they come in, and counts the rest. A finding of no line (0) goes
// after those of a line.
class Collector {
 public:
  explicit Collector(std::string_view name) : name_(name) {}
  // Whether a finding at line would be shown now, so that its text is
  // worth making.
  bool Shows(uint64_t line) const {
    return kept_.size() < MaxShownFindings || Key(line) < kept_.back().first;
  }
  void Add(uint64_t line, const std::string& what) {
    if (!Shows(line)) {
      ++more_;
      return;
    }
    Findings text;
    AddFinding(text, name_, static_cast<long>(line), what);
    std::pair<uint64_t, std::string> finding(Key(line), std::move(text[0]));
    kept_.insert(std::upper_bound(kept_.begin(), kept_.end(), finding,
                                  [](const auto& a, const auto& b) {
                                    return a.first < b.first;
                                  }),
                 std::move(finding));
    if (kept_.size() > MaxShownFindings) {
      kept_.pop_back();
      ++more_;
    }
  }
  // A finding whose text is not made: it is counted, not shown.
  void Count() { ++more_; }
  bool Any() const { return !kept_.empty(); }
  Findings Finish() {
    Findings shown;
    for (auto& finding : kept_) shown.push_back(std::move(finding.second));
    if (more_ > 0) {
      AddFinding(shown, name_, 0,
                 std::to_string(more_) +
                     (more_ == 1 ? " more finding" : " more findings"));
    }
    return shown;
  }

 private:
  static uint64_t Key(uint64_t line) { return line == 0 ? UINT64_MAX : line; }

  std::string_view name_;
  std::vector<std::pair<uint64_t, std::string>> kept_;  // by Key
  uint64_t more_ = 0;
};

std::string OutOfRange(uint64_t record, uint64_t records) {
  std::string text = "record " + std::to_string(record) + " is out of range: ";
  if (records == 0) return text + "the file has no records";
  text += "the last record is " + std::to_string(records - 1);
  // One past the last is the mark of a list that counts from 1.
  if (record == records) text += ", as records count from 0";
  return text;
}

std::string Records(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " record" : " records");
}

std::string Lines(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " line" : " lines");
}

InputVerdict Verdict(Collector& found, Order&& order, int64_t failure) {
  InputVerdict v;
  v.accepted = !found.Any() && failure == 0;
  if (v.accepted) v.order = std::move(order);
  v.findings = found.Finish();
  v.failure = failure;
  return v;
}

// The memory for a bit a record that is little next to a run's budget.
constexpr uint64_t LittleBits = uint64_t{16} << 20;

// The places of the lines of an order file that did not read: a bit a
// record where the file has records few enough, else a list of the places
// in order, kept up to MaxListed; past it the list has findings enough, and
// which records are named is not judged.
struct BadLines {
  static constexpr size_t MaxListed = size_t{1} << 20;

  BadLines(uint64_t records, NameMarks kind)
      : as_bits(kind == NameMarks::Cheapest && records / 4 <= LittleBits) {
    if (as_bits) bits.resize(records);
  }
  void Add(uint64_t place) {
    if (as_bits) {
      bits[place] = true;
    } else if (list.size() < MaxListed) {
      list.push_back(place);
    } else {
      lost = true;
    }
  }

  bool as_bits;
  std::vector<bool> bits;
  std::vector<uint64_t> list;
  bool lost = false;
};

// A line that names a record an earlier line named.
struct NamedAgain {
  uint64_t line;
  uint64_t record;
  uint64_t first;  // the earliest line that names it
};

// Which records the moves of an order file name. Where a bit a record is
// little next to the moves, two bits a record: the lines that keep their
// own record, and the records a move names. Else a mark on each moved slot
// and each line that did not read, found by search, so that a few moves
// in a huge file take little memory.
class NamedMarks {
 public:
  NamedMarks(const MoveArray& moves, const BadLines& bad, uint64_t records,
             uint64_t given, NameMarks kind)
      : moves_(moves),
        bad_(bad.list),
        given_(given),
        dense_(bad.as_bits || (kind == NameMarks::Cheapest &&
                               records / 4 <= LittleBits + 4 * moves.size())) {
    if (!dense_) {
      slot_named_.resize(moves.size());
      bad_named_.resize(bad_.size());
      return;
    }
    own_.assign(given, true);
    own_.resize(records, false);
    named_.resize(records);
    for (const Move& m : moves) own_[m.slot] = false;
    for (uint64_t place : bad_) own_[place] = false;
    if (bad.as_bits) {
      for (uint64_t r = 0; r < records; ++r) {
        if (bad.bits[r]) own_[r] = false;
      }
    }
  }

  // Calls f, in record order, on each record that no line names, where
  // the list has one line a record: a moved slot or a line that did not
  // read, that no move names.
  template <class F>
  void ForEachLeftOut(F&& f) const {
    if (dense_) {
      for (uint64_t r = 0; r < own_.size(); ++r) {
        if (!own_[r] && !named_[r]) f(r);
      }
      return;
    }
    size_t i = 0, b = 0;
    while (i < moves_.size() || b < bad_.size()) {
      bool take_slot =
          b >= bad_.size() || (i < moves_.size() && moves_[i].slot < bad_[b]);
      bool named = take_slot ? slot_named_[i] : bad_named_[b];
      uint64_t record = take_slot ? moves_[i++].slot : bad_[b++];
      if (!named) f(record);
    }
  }

  // Whether the line of place record holds that record.
  bool KeepsOwn(uint64_t record) const {
    if (dense_) return own_[record];
    return record < given_ && SlotOf(record) == SIZE_MAX &&
           BadOf(record) == SIZE_MAX;
  }

  // Marks record as named by a move: whether a line named it before.
  bool Name(uint64_t record) {
    if (dense_) {
      if (own_[record]) return true;
      bool was = named_[record];
      named_[record] = true;
      return was;
    }
    if (size_t at = SlotOf(record); at != SIZE_MAX) {
      bool was = slot_named_[at];
      slot_named_[at] = true;
      return was;
    }
    if (size_t at = BadOf(record); at != SIZE_MAX) {
      bool was = bad_named_[at];
      bad_named_[at] = true;
      return was;
    }
    return record < given_;  // its own line names it
  }

 private:
  size_t SlotOf(uint64_t place) const {
    auto it =
        std::lower_bound(moves_.begin(), moves_.end(), place,
                         [](const Move& m, uint64_t p) { return m.slot < p; });
    return it != moves_.end() && it->slot == place ? it - moves_.begin()
                                                   : SIZE_MAX;
  }
  size_t BadOf(uint64_t place) const {
    auto it = std::lower_bound(bad_.begin(), bad_.end(), place);
    return it != bad_.end() && *it == place ? it - bad_.begin() : SIZE_MAX;
  }

  const MoveArray& moves_;
  const std::vector<uint64_t>& bad_;
  uint64_t given_;
  bool dense_;
  std::vector<bool> own_, named_;             // dense: a bit a record
  std::vector<bool> slot_named_, bad_named_;  // sparse: a bit a mark
};

// Judges which records an order file names, from the lines that move a
// record (moves), the lines that did not read (bad) and the lines given: each
// record named once, every one when the list has one line a record. The
// findings go to found, which keeps them in line order. A refusal may
// leave moves in another order.
void JudgeNamed(MoveArray& moves, const BadLines& bad, uint64_t records,
                uint64_t given, bool whole, NameMarks kind, Collector& found) {
  NamedMarks marks(moves, bad, records, given, kind);
  bool again = false;
  for (const Move& m : moves) again |= marks.Name(m.from);
  if (whole) {
    // With one line a record, each record left out is named twice or on a
    // line that did not read.
    marks.ForEachLeftOut([&](uint64_t record) {
      if (!found.Shows(0)) {
        found.Count();
        return;
      }
      found.Add(0, "record " + std::to_string(record) + " is named on no line");
    });
  }
  if (!again && whole) return;
  // Rare, and a refusal: the lines that name each record are found by
  // sorting the moves themselves by the record they name, so that a refusal
  // takes no more memory than an order. A file's records are fewer than
  // 2^63, so the top bit of each record number is free to carry whether
  // the line of that record's own place names it.
  constexpr uint64_t Own = uint64_t{1} << 63;
  for (Move& m : moves) {
    if (marks.KeepsOwn(m.from)) m.from |= Own;
  }
  std::sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) {
    return a.from != b.from ? a.from < b.from : a.slot < b.slot;
  });
  auto add = [&](const NamedAgain& a) {
    if (!found.Shows(a.line)) {
      found.Count();
      return;
    }
    found.Add(a.line, "record " + std::to_string(a.record) +
                          " is named again: first on line " +
                          std::to_string(a.first));
  };
  for (size_t i = 0; i < moves.size();) {
    size_t j = i;
    while (j < moves.size() && moves[j].from == moves[i].from) ++j;
    uint64_t record = moves[i].from & ~Own;
    uint64_t first = moves[i].slot + 1;
    if ((moves[i].from & Own) != 0) {
      if (record + 1 < first) {
        add({first, record, record + 1});
        first = record + 1;
      } else {
        add({record + 1, record, first});
      }
    }
    for (size_t k = i + 1; k < j; ++k) add({moves[k].slot + 1, record, first});
    i = j;
  }
}

}  // namespace

ReadSome DescriptorReader(int fd) {
  return [fd](char* buf, size_t n) { return HostReadSome(fd, buf, n); };
}

InputVerdict ReadOrderInput(const ReadSome& read, std::string_view name,
                            uint64_t records, NameMarks marks) {
  Collector found(name);
  // Only the lines that move a record are kept, straight in the order's
  // array, and the places of those that do not read: which records are
  // named is judged at the end.
  Order order{records, {}};
  BadLines bad(records, marks);
  uint64_t first_extra = 0;  // the first line past the last record
  LineScanner scanner;
  int64_t failure = scanner.Scan(read, [&](const LineWords& line) {
    uint64_t place = line.number - 1;
    const char empty[] = "empty line: a line names one record";
    if (place >= records) {
      if (first_extra == 0) first_extra = line.number;
      // Said there too: an empty line is no record either.
      if (line.empty) found.Add(line.number, empty);
      return;
    }
    bool reads = false;
    if (line.empty) {
      found.Add(line.number, empty);
    } else if (!line.fault.empty()) {
      found.Add(line.number, line.fault);
    } else if (line.count == 0) {
      found.Add(line.number, "no record number: a line names one record");
    } else if (line.count > 1) {
      found.Add(line.number,
                "more than one record number: a line names one record");
    } else if (line.values[0] >= records) {
      found.Add(line.number, OutOfRange(line.values[0], records));
    } else {
      reads = true;
      if (line.values[0] != place) {
        order.moves.push_back({place, line.values[0]});
      }
    }
    if (!reads) bad.Add(place);
  });
  order.moves.shrink_to_fit();
  if (failure != 0) return Verdict(found, std::move(order), -failure);
  uint64_t lines = scanner.Lines();
  bool whole = first_extra == 0 && lines == records;
  if (!bad.lost) {
    JudgeNamed(order.moves, bad, records, std::min(lines, records), whole,
               marks, found);
  }
  if (first_extra != 0) {
    found.Add(first_extra, "the list has " + Lines(lines) + " for the file's " +
                               Records(records) + ": one line a record");
  } else if (lines < records) {
    found.Add(lines + 1,
              lines == 0 ? "the list is empty; the file has " + Records(records)
                         : "the list ends after " + Lines(lines) +
                               "; the file has " + Records(records));
  }
  return Verdict(found, std::move(order), 0);
}

InputVerdict ReadSwapInput(const ReadSome& read, std::string_view name,
                           uint64_t records) {
  Collector found(name);
  // While the swaps name few places, they are applied as they come to a
  // table of those places, so that a long list of swaps among a few
  // records takes little memory. Past that, the rest of the swaps are kept
  // and applied at the end, to the places they name alone.
  constexpr size_t MaxTabled = size_t{1} << 18;
  std::unordered_map<uint64_t, uint64_t> tabled;  // place -> its record now
  MoveArray swaps;  // the two places of each later swap
  auto at = [&](uint64_t place) -> uint64_t& {
    return tabled.try_emplace(place, place).first->second;
  };
  LineScanner scanner;
  int64_t failure = scanner.Scan(read, [&](const LineWords& line) {
    const uint64_t* v = line.values;
    if (line.empty) {
      found.Add(line.number, "empty line: a swap names two records");
    } else if (!line.fault.empty()) {
      found.Add(line.number, line.fault);
    } else if (line.count == 0) {
      found.Add(line.number, "no record number: a swap names two records");
    } else if (line.count == 1) {
      found.Add(line.number, "one record number: a swap names two records");
    } else if (line.count > 2) {
      found.Add(line.number,
                "more than two record numbers: a swap names two records");
    } else if (v[0] >= records || v[1] >= records) {
      found.Add(line.number,
                OutOfRange(v[0] >= records ? v[0] : v[1], records));
    } else if (v[0] != v[1] && !found.Any()) {
      if (swaps.size() == 0 && tabled.size() + 2 <= MaxTabled) {
        std::swap(at(v[0]), at(v[1]));
      } else {
        swaps.push_back({v[0], v[1]});
      }
    }
  });
  Order order{records, {}};
  if (failure != 0 || found.Any()) {
    return Verdict(found, std::move(order), failure == 0 ? 0 : -failure);
  }
  // The places of the table as they stand, then every place a later swap
  // names, holding its own record; then the later swaps applied to those
  // places alone.
  MoveArray& places = order.moves;
  places.reserve(tabled.size() + 2 * swaps.size());
  for (const auto& [place, record] : tabled) places.push_back({place, record});
  std::unordered_map<uint64_t, uint64_t>().swap(tabled);
  for (const Move& s : swaps) {
    places.push_back({s.slot, s.slot});
    places.push_back({s.from, s.from});
  }
  // The table's entries come first, so a stable sort keeps each place's
  // first entry, which unique keeps.
  auto by_slot = [](const Move& a, const Move& b) { return a.slot < b.slot; };
  std::stable_sort(places.begin(), places.end(), by_slot);
  places.erase(std::unique(places.begin(), places.end(),
                           [](const Move& a, const Move& b) {
                             return a.slot == b.slot;
                           }),
               places.end());
  auto place_of = [&](uint64_t place) -> uint64_t& {
    return std::lower_bound(places.begin(), places.end(), Move{place, 0},
                            by_slot)
        ->from;
  };
  for (const Move& s : swaps) std::swap(place_of(s.slot), place_of(s.from));
  MoveArray().swap(swaps);
  places.erase(std::remove_if(places.begin(), places.end(),
                              [](const Move& m) { return m.slot == m.from; }),
               places.end());
  places.shrink_to_fit();
  return Verdict(found, std::move(order), 0);
}
