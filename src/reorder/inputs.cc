// SPDX-License-Identifier: MIT
// The order and swap files, read in pieces and judged line by line.
#include "reorder/inputs.h"

#include <string>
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
  std::string fault;  // what is wrong with the first word that is no number
};

// Cuts a byte stream into lines of words. A line ends at LF or CR LF; the
// last one may end at the end of the file. Blanks are spaces and tabs; any
// other byte, a lone CR included, belongs to a word.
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

  template <class Judge>
  void EndLine(Judge& judge) {
    EndWord();
    ++line_.number;
    judge(static_cast<const LineWords&>(line_));
    uint64_t number = line_.number;
    line_ = LineWords();
    line_.number = number;
    started_ = false;
  }

  LineWords line_;
  bool started_ = false;  // a byte of the line has come
  bool cr_ = false;       // a CR has come, and the byte after it not yet
  std::string word_;      // the kept bytes of the word being read
  uint64_t length_ = 0;   // bytes of that word
  bool stray_seen_ = false;
  char stray_ = 0;  // its first byte that is no digit
};

// Keeps the first MaxShownFindings findings and counts the rest.
class Collector {
 public:
  explicit Collector(std::string_view name) : name_(name) {}
  // Whether a finding added now is shown, so that its text is worth making.
  bool Shows() const { return shown_.size() < MaxShownFindings; }
  void Add(uint64_t line, const std::string& what) {
    if (Shows()) {
      AddFinding(shown_, name_, static_cast<long>(line), what);
    } else {
      ++more_;
    }
  }
  // A finding whose text is not made: it is counted, not shown.
  void Count() { ++more_; }
  bool Any() const { return !shown_.empty(); }
  Findings Finish() {
    if (more_ > 0) {
      AddFinding(shown_, name_, 0,
                 std::to_string(more_) +
                     (more_ == 1 ? " more finding" : " more findings"));
    }
    return std::move(shown_);
  }

 private:
  std::string_view name_;
  Findings shown_;
  uint64_t more_ = 0;
};

std::string OutOfRange(uint64_t record, uint64_t records) {
  std::string text = "record " + std::to_string(record) + " is out of range: ";
  if (records == 0) return text + "the file has no records";
  return text + "the last record is " + std::to_string(records - 1);
}

std::string Records(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " record" : " records");
}

std::string Lines(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " line" : " lines");
}

InputVerdict Verdict(Collector& found, Permutation&& order, int64_t failure) {
  InputVerdict v;
  v.accepted = !found.Any() && failure == 0;
  if (v.accepted) v.order = std::move(order);
  v.findings = found.Finish();
  v.failure = failure;
  return v;
}

}  // namespace

ReadSome DescriptorReader(int fd) {
  return [fd](char* buf, size_t n) { return HostReadSome(fd, buf, n); };
}

InputVerdict ReadOrderInput(const ReadSome& read, std::string_view name,
                            uint64_t records) {
  Collector found(name);
  // Places of lines that are judged wrong keep NoRecord.
  Permutation order(records);
  std::vector<bool> named(records);
  uint64_t first_extra = 0;  // the first line past the last record
  LineScanner scanner;
  int64_t failure = scanner.Scan(read, [&](const LineWords& line) {
    uint64_t place = line.number - 1;
    if (place >= records) {
      if (first_extra == 0) first_extra = line.number;
      return;
    }
    if (!line.fault.empty()) {
      found.Add(line.number, line.fault);
    } else if (line.count == 0) {
      found.Add(line.number, "no record number: a line names one record");
    } else if (line.count > 1) {
      found.Add(line.number,
                "more than one record number: a line names one record");
    } else if (line.values[0] >= records) {
      found.Add(line.number, OutOfRange(line.values[0], records));
    } else if (named[line.values[0]]) {
      uint64_t record = line.values[0];
      if (!found.Shows()) {
        found.Count();
        return;
      }
      uint64_t first = 0;
      while (order.At(first) != record) ++first;
      found.Add(line.number, "record " + std::to_string(record) +
                                 " is named again: first on line " +
                                 std::to_string(first + 1));
    } else {
      named[line.values[0]] = true;
      order.Set(place, line.values[0]);
    }
  });
  if (failure != 0) return Verdict(found, std::move(order), -failure);
  uint64_t lines = scanner.Lines();
  if (first_extra != 0) {
    found.Add(first_extra, "the list has " + Lines(lines) + " for the file's " +
                               Records(records) + ": one line a record");
  } else if (lines < records) {
    found.Add(lines + 1,
              lines == 0 ? "the list is empty; the file has " + Records(records)
                         : "the list ends after " + Lines(lines) +
                               "; the file has " + Records(records));
  } else {
    // With one line a record, each record left out is named twice or on a
    // line that did not read.
    for (uint64_t record = 0; record < records; ++record) {
      if (!named[record]) {
        found.Add(0,
                  "record " + std::to_string(record) + " is named on no line");
      }
    }
  }
  return Verdict(found, std::move(order), 0);
}

InputVerdict ReadSwapInput(const ReadSome& read, std::string_view name,
                           uint64_t records) {
  Collector found(name);
  Permutation order = Permutation::Identity(records);
  LineScanner scanner;
  int64_t failure = scanner.Scan(read, [&](const LineWords& line) {
    const uint64_t* v = line.values;
    if (!line.fault.empty()) {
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
    } else {
      order.Exchange(v[0], v[1]);
    }
  });
  return Verdict(found, std::move(order), failure == 0 ? 0 : -failure);
}
