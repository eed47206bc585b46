// SPDX-License-Identifier: MIT
// The findings about a swap list and the parameters, in words.
#include "swaplist/findings.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "end_run.h"
#include "fields.h"
#include "run_state.h"

namespace {

// The findings about one word read as a number: what it reads as when that
// is not what it says.
void NoteWord(Findings& out, std::string_view where, long line,
              std::string_view what, const WordRead& word) {
  std::string said(what);
  said += ' ';
  said += Quoted(word.text);
  // The cast keeps the value modulo 65536, as JudgeLine does for a pair: 65537 is told as 1, and
  // so is -65535.
  uint16_t read = static_cast<uint16_t>(word.value);
  // This test stands apart from the chain after it, so one word can give a finding about its tab
  // and another about its value.
  if (word.text.find('\t') != std::string_view::npos) {
    AddFinding(out, where, line,
               said +
                   " holds a tab: a tab is part of a word, not a space between "
                   "words");
  }
  // At most one of these three applies. Whether the word is a number comes first, since the range
  // tests mean nothing for a word that is none.
  if (!word.number) {
    AddFinding(out, where, line, said + " is not a number: it reads as 0");
  } else if (word.value > UINT16_MAX) {
    AddFinding(out, where, line,
               said + " is above 65535: it reads as " + std::to_string(read));
  } else if (word.value < 0) {
    AddFinding(out, where, line,
               said + " is negative: it reads as " + std::to_string(read));
  }
}

}  // namespace

void AddFinding(Findings& out, std::string_view where, long line,
                std::string_view what) {
  // Only the place is escaped here. The message goes in as it is given, so a caller passes foreign
  // text through Quoted first.
  std::string finding = ShownName(where);
  if (line > 0) {
    finding += ':';
    finding += std::to_string(line);
  }
  finding += ": ";
  finding += what;
  out.push_back(std::move(finding));
}

std::string Quoted(std::string_view word) {
  static const char hex[] = "0123456789abcdef";
  std::string shown(1, '"');
  for (char c : word) {
    // char may be signed: without the cast a byte such as 0xEF would be negative, would pass for a
    // control byte below 0x20, and would index hex out of its range.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '"' || c == '\\') {
      // A quote or backslash in the word is escaped too, so that the closing quote and the escapes
      // can be told from the word's own bytes.
      shown += '\\';
      shown += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      // Two digits are written whatever the value, so a digit that follows in the word is not
      // taken into the escape: 0x07 and then 1 give \x071.
      shown += "\\x";
      shown += hex[byte >> 4];
      shown += hex[byte & 0xF];
    } else {
      shown += c;
    }
  }
  shown += '"';
  return shown;
}

std::string SkipText(const LineVerdict& v, uint32_t records) {
  auto past = [&](uint16_t n) {
    std::string text = "record ";
    text += std::to_string(n);
    // With no record, records - 1 would wrap to 4294967295 in uint32_t, so this case has words of
    // its own.
    if (records == 0)
      return text + " is past the end: the file holds no record";
    return text + " is past the last record, " + std::to_string(records - 1);
  };
  std::string text;
  switch (v.why) {
    case SkipReason::FirstPastEnd:
      return past(v.pair.a);
    case SkipReason::SecondPastEnd:
      return past(v.pair.b);
    case SkipReason::ListFull:
      text = "the list is full: ";
      return text + std::to_string(MaxSwaps) +
             " pairs were accepted before this line";
    case SkipReason::Same:
      text = "the two records are the same, ";
      return text + std::to_string(v.pair.a);
    case SkipReason::None:
      break;
  }
  return text;
}

void NoteListLine(Findings& out, std::string_view list, long number,
                  std::string_view line, bool cut, const LineVerdict& v,
                  uint32_t records) {
  // A skipped line still goes through the tests below. A list holding just 0 5 and an LF gives
  // three findings: the skip, the LF, and a second word that is no number.
  if (v.why != SkipReason::None) {
    std::string shows = SkippingText;
    shows += v.rest;
    AddFinding(out, list, number,
               "skipped: " + SkipText(v, records) + "; keldoran shows " +
                   Quoted(shows));
  }
  if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") {
    AddFinding(out, list, number,
               "the file starts with a byte-order mark, which becomes part "
               "of the first word");
  }
  if (v.has_lf) {
    AddFinding(out, list, number,
               "the line holds an LF: lines end at CR, so lines that end in "
               "LF alone run together into one; convert the list with "
               "sed 's/$/\\r/'");
  }
  if (cut) {
    std::string text = "the line is longer than ";
    AddFinding(out, list, number,
               text + std::to_string(MaxText) +
                   " characters: the rest of it is not read");
  }
  NoteWord(out, list, number, "record number", v.words[0]);
  // Without a second word, NoteWord would have nothing to quote. A line with no words at all does
  // not come here: both go to NoteWord.
  if (v.words[1].text.empty() && !v.words[0].text.empty()) {
    AddFinding(out, list, number,
               "there is one record number only: the second reads as 0");
  } else {
    NoteWord(out, list, number, "record number", v.words[1]);
  }
}

void NoteParameters(Findings& out, std::string_view program, int argc,
                    char** argv) {
  // The positions index argv: datafile and swapfile stand at 2 and 3, between the two numbers.
  struct {
    const char* name;
    int position;
  } numbers[] = {{"recsize:", 1}, {"headerbytes:", 4}};
  for (const auto& p : numbers) {
    if (p.position >= argc) continue;
    // Read as the run reads it, by the same routine.
    NumberParameter read = ReadNumberParameter(argv[p.position]);
    if (read.cut) {
      std::string text(p.name);
      text += " the parameter is longer than ";
      AddFinding(out, program, 0,
                 text + std::to_string(MaxText) +
                     " characters: the rest of it is not read");
    }
    if (!read.rest.empty()) {
      std::string text(p.name);
      text += ' ';
      AddFinding(out, program, 0,
                 text + Quoted(read.read) +
                     " holds a space: only its first word is read, and it "
                     "reads as " +
                     std::to_string(read.value));
    }
    // The value findings concern the first word alone, since that is what the run takes from a
    // parameter such as 11 16.
    const WordRead first = {read.first.word, read.first.number,
                            read.first.value};
    NoteWord(out, program, 0, p.name, first);
  }
  // argv[0] and the four parameters make 5, so a sixth entry is the first one ignored.
  if (argc > 5) {
    AddFinding(out, program, 0, "the parameters after headerbytes are ignored");
  }
}
