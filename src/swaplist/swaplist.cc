// SPDX-License-Identifier: MIT
// The swap list stage: lines read and judged, skipped lines reported, pairs
// applied to the record table.
#include "swaplist/swaplist.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "end_run.h"
#include "fields.h"
#include "host/host.h"
#include "run_state.h"
#include "swaplist/findings.h"

namespace {

constexpr char CtrlZ = 0x1A;
constexpr size_t SkippingSize = sizeof SkippingText - 1;

// Makes a byte available at in.at unless the physical end is reached or a
// read fails.
bool Fill(LineReader& in) {
  if (in.at < in.end) return true;
  if (in.ended) return false;
  long got = HostReadSome(in.fd, in.buffer, sizeof in.buffer);
  in.at = 0;
  in.end = got > 0 ? static_cast<size_t>(got) : 0;
  in.ended = got <= 0;
  if (got < 0) in.error = static_cast<int>(-got);
  return got > 0;
}

// Makes the next byte available, first passing over an LF that completes
// the line end of the CR before it.
bool FillLine(LineReader& in) {
  if (!Fill(in)) return false;
  if (!in.at_cr) return true;
  in.at_cr = false;
  if (in.buffer[in.at] != '\n') return true;
  ++in.at;
  return Fill(in);
}

LineReader reader;  // 64 KiB: kept out of the stack

// The skipped lines, for the line of plain words after the list: how many,
// and the first few with their reasons.
constexpr int SkipsShown = 3;
long skipped;
long skipped_line[SkipsShown];
SkipReason skipped_why[SkipsShown];
bool list_full;  // a line was skipped for the 1000 pairs before it

const char* InAWord(SkipReason why) {
  switch (why) {
    case SkipReason::FirstPastEnd:
    case SkipReason::SecondPastEnd:
      return "past the last record";
    case SkipReason::ListFull:
      return "the list is full";
    case SkipReason::Same:
      return "the same record twice";
    case SkipReason::None:
      break;
  }
  return "";
}

// Says on standard error how many lines were skipped, and why the first
// few were; the "Skipping : " lines say neither.
void TellSkips() {
  if (skipped == 0) return;
  std::string text = std::to_string(skipped);
  text += skipped == 1 ? " line skipped: " : " lines skipped: ";
  for (int i = 0; i < SkipsShown && i < skipped; ++i) {
    if (i > 0) text += ", ";
    text += "line ";
    text += std::to_string(skipped_line[i]);
    text += " (";
    text += InAWord(skipped_why[i]);
    text += ')';
  }
  if (skipped > SkipsShown) {
    text += ", and ";
    text += std::to_string(skipped - SkipsShown);
    text += " more";
  }
  text += "; keldoran-check explains them all";
  if (list_full) {
    text += "; keldoran-reorder has no such limit";
  }
  TellPlainly(text);
}

}  // namespace

void StartReading(LineReader& in, int fd) {
  in.fd = fd;
  in.at = 0;
  in.end = 0;
  in.ended = false;
  in.at_cr = false;
  in.error = 0;
}

bool AtListEnd(LineReader& in) {
  return !FillLine(in) || in.buffer[in.at] == CtrlZ;
}

bool ReadLine(LineReader& in, std::string& line) {
  line.clear();
  bool cut = false;
  if (!FillLine(in)) return cut;
  do {
    // Scan the buffered bytes for the end of the line in one go.
    const char* from = in.buffer + in.at;
    size_t held = in.end - in.at;
    size_t n = 0;
    while (n < held && from[n] != '\r' && from[n] != CtrlZ) ++n;
    size_t room = MaxText - line.size();
    line.append(from, std::min(n, room));
    cut |= n > room;
    in.at += n;
    if (n == held) continue;  // the line goes on in the next read
    if (from[n] == CtrlZ) return cut;
    ++in.at;  // the CR
    in.at_cr = true;
    return cut;
  } while (Fill(in));
  return cut;
}

bool NextLine(LineReader& in, std::string& line, bool& cut) {
  if (AtListEnd(in) || in.error != 0) return false;
  cut = ReadLine(in, line);
  return in.error == 0;
}

bool TextAfterCtrlZ(LineReader& in, bool read_on) {
  if (in.at >= in.end || in.buffer[in.at] != CtrlZ) return false;
  ++in.at;
  // A pipe's writer may stay open after the Ctrl-Z: keldoran reads no
  // further, and neither does this.
  return in.at < in.end || (read_on && Fill(in));
}

LineVerdict JudgeLine(std::string_view line, uint32_t record_count,
                      uint16_t accepted) {
  LineVerdict verdict;
  verdict.has_lf = line.find('\n') != std::string_view::npos;
  std::string_view rest = line;
  verdict.words[0] = ReadWord(TakeWord(rest));
  verdict.words[1] = ReadWord(TakeWord(rest));
  verdict.rest = rest;
  // Record numbers are the values taken modulo 65536.
  verdict.pair = {static_cast<uint16_t>(verdict.words[0].value),
                  static_cast<uint16_t>(verdict.words[1].value)};
  const SwapPair& p = verdict.pair;
  verdict.why = p.a >= record_count    ? SkipReason::FirstPastEnd
                : p.b >= record_count  ? SkipReason::SecondPastEnd
                : accepted >= MaxSwaps ? SkipReason::ListFull
                : p.a == p.b           ? SkipReason::Same
                                       : SkipReason::None;
  return verdict;
}

void ReadSwapList(const std::string& name) {
  flagged.clear();
  // The swap list is never written, so read-only access serves.
  HostFileState list;
  int fd = HostOpen(name.c_str(), false, &list);
  if (fd < 0) {
    std::string text = ShownName(swapfile_as_given);
    TellPlainly(text + ": cannot open the swap list: " + HostErrorText());
    EndRun(ExitNoSwapList);
  }
  // Standard output or error on the list itself: the program would read
  // its own reports back as new lines, without end.
  if (HostQuietConsoleOn(list) > 0) {
    Doing("standard output or error is the swap list: nothing was written",
          &swapfile_as_given);
    FailRun(FileChanged);
  }
  Doing("cannot read the swap list", &swapfile_as_given);
  StartReading(reader, fd);
  static std::string line;
  line.reserve(MaxText);
  static char report[SkippingSize + MaxText + 2];
  std::memcpy(report, SkippingText, SkippingSize);
  bool cut = false;
  long number = 0;
  skipped = 0;
  list_full = false;
  while (NextLine(reader, line, cut)) {
    ++number;
    LineVerdict verdict = JudgeLine(line, RecordCount, SwapList.count);
    if (strict) {
      NoteListLine(flagged, swapfile_as_given, number, line, cut, verdict,
                   RecordCount);
    }
    if (verdict.why == SkipReason::None) {
      SwapList.pairs[SwapList.count++] = verdict.pair;
      continue;
    }
    if (skipped < SkipsShown) {
      skipped_line[skipped] = number;
      skipped_why[skipped] = verdict.why;
    }
    ++skipped;
    list_full |= verdict.why == SkipReason::ListFull;
    // The report shows what is left of the line after the two numbers.
    const std::string_view rest = verdict.rest;
    std::memcpy(report + SkippingSize, rest.data(), rest.size());
    std::memcpy(report + SkippingSize + rest.size(), "\r\n", 2);
    long put = HostConsole(report, SkippingSize + rest.size() + 2);
    if (put < 0) {
      Doing("cannot write to standard error", nullptr);
      FailRun(-put);
    }
  }
  if (reader.error != 0) FailRun(reader.error);
  Doing("cannot close the swap list", &swapfile_as_given);
  int shut = HostClose(fd);
  if (shut < 0) FailRun(-shut);
  TellSkips();
}

void RefuseFlaggedRun(int argc, char** argv) {
  if (!strict) return;
  NoteParameters(flagged, "command line", argc, argv);
  if (flagged.empty()) return;
  for (const std::string& finding : flagged) TellPlainly(finding);
  std::string text = "strict mode: ";
  text += std::to_string(flagged.size());
  text += flagged.size() == 1 ? " finding" : " findings";
  if (journal_recovered) {
    text +=
        ", so this run's swaps were not applied (an earlier run's "
        "journal was put right first, as said above)";
  } else {
    text += ", so nothing was written";
  }
  TellPlainly(text + "; keldoran-check explains each");
  EndRun(ExitRefused);
}

void ApplySwaps() {
  // Only ownership moves: a pair names two places, and each acts on the
  // table as the pairs before it left it.
  for (uint16_t i = 0; i < SwapList.count; ++i) {
    const SwapPair& pair = SwapList.pairs[i];
    std::swap(RecordTable[pair.a], RecordTable[pair.b]);
    std::swap(RecordFrom[pair.a], RecordFrom[pair.b]);
  }
}
