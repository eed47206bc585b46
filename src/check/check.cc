// SPDX-License-Identifier: MIT
// keldoran-check: reads the parameters, the data file's size and the swap
// list as keldoran does, through the same routines, and says line by line
// what keldoran would do. It opens both files for reading only, takes no
// lock and writes no file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver/command_line.h"
#include "errors.h"
#include "fields.h"
#include "host/host.h"
#include "journal/journal.h"
#include "records/records.h"
#include "run_state.h"
#include "swaplist/swaplist.h"

namespace {

constexpr char UsageText[] =
    "usage: keldoran-check [--pairs] recsize datafile swapfile "
    "[headerbytes]\n";

constexpr char HelpText[] =
    "\n"
    "Reads the swap list as keldoran reads it, with the same parameters, and\n"
    "writes one line for each finding, FILE:LINE: message: every line that\n"
    "keldoran would skip, and why; every line that it would read otherwise\n"
    "than its writer may mean. A summary follows. Nothing is changed.\n"
    "\n"
    "  --pairs    also write one line for each pair that keldoran exchanges\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 no finding, 1 at least one finding, 2 cannot check.\n";

long findings = 0;

void Say(const std::string& text) { std::fputs(text.c_str(), stdout); }

// One finding, at a place: "NAME: message" or "NAME:LINE: message".
void Finding(const std::string& where, long line, const std::string& what) {
  ++findings;
  Say(where + (line > 0 ? ":" + std::to_string(line) : "") + ": " + what +
      "\n");
}

// Ends the check without a word on standard output.
[[noreturn]] void CannotCheck(const std::string& name, const char* reason) {
  std::fprintf(stderr, "keldoran-check: %s: %s\n", name.c_str(), reason);
  std::exit(2);
}

// A word in double quotes, with the bytes that do not show as themselves
// written as escapes.
std::string Quoted(std::string_view word) {
  static const char hex[] = "0123456789abcdef";
  std::string shown = "\"";
  for (char c : word) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '"' || c == '\\') {
      shown += '\\';
      shown += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      shown += "\\x";
      shown += hex[byte >> 4];
      shown += hex[byte & 0xF];
    } else {
      shown += c;
    }
  }
  return shown + "\"";
}

// The findings about one word read as a number: what it reads as when that
// is not what it says.
void NoteWord(const std::string& where, long line, const std::string& what,
              const WordRead& word) {
  uint16_t read = static_cast<uint16_t>(word.value);
  if (word.text.find('\t') != std::string_view::npos) {
    Finding(where, line,
            what + " " + Quoted(word.text) +
                " holds a tab: a tab is part of a word, not a space between "
                "words");
  }
  if (!word.number) {
    Finding(where, line,
            what + " " + Quoted(word.text) + " is not a number: it reads as 0");
  } else if (word.value > UINT16_MAX) {
    Finding(where, line,
            what + " " + Quoted(word.text) + " is above 65535: it reads as " +
                std::to_string(read));
  } else if (word.value < 0) {
    Finding(where, line,
            what + " " + Quoted(word.text) + " is negative: it reads as " +
                std::to_string(read));
  }
}

// What keldoran will do with a journal beside the data file, before it
// reads the list.
void NoteJournal(const std::string& data_name, int data,
                 const HostFileState& state, int64_t size) {
  const std::string shown = JournalName(data_name);
  JournalVerdict v = JudgeJournal(JournalName(datafile), state, size);
  std::string refused;
  switch (v.kind) {
    case JournalKind::None:
      return;
    case JournalKind::Torn:
      Finding(data_name, 0,
              "a journal lies beside it, " + shown +
                  ", cut short before its run wrote anything: keldoran "
                  "removes it and goes on");
      return;
    case JournalKind::OtherFile:
    case JournalKind::Untrusted:
      refused = "the journal beside it, " + shown + ", is left alone: " + v.why;
      break;
    case JournalKind::Complete: {
      int64_t at = 0;
      int foreign = FindForeignSlot(v, data, at);
      HostClose(v.fd);
      if (foreign < 0) CannotCheck(shown, HostErrorText());
      if (foreign > 0) {
        refused = "the record slot at byte " + std::to_string(at) +
                  " holds bytes of neither order since an earlier run was "
                  "cut short; " +
                  shown + " is kept";
        break;
      }
      Finding(data_name, 0,
              "a journal lies beside it, " + shown +
                  ": an earlier run was cut short; keldoran first puts the "
                  "old bytes of its " +
                  std::to_string(v.count) +
                  " changed record slots back, then reads the list");
      return;
    }
  }
  Finding(data_name, 0,
          "keldoran ends with run-time error " +
              std::to_string(JournalRefused) +
              " before it writes anything: " + refused);
}

// What a skipped line fails, in words.
std::string SkipText(const LineVerdict& v, uint32_t records) {
  auto past = [&](uint16_t n) {
    return records == 0
               ? "record " + std::to_string(n) +
                     " is past the end: the file holds no record"
               : "record " + std::to_string(n) + " is past the last record, " +
                     std::to_string(records - 1);
  };
  switch (v.why) {
    case SkipReason::FirstPastEnd:
      return past(v.pair.a);
    case SkipReason::SecondPastEnd:
      return past(v.pair.b);
    case SkipReason::ListFull:
      return "the list is full: " + std::to_string(MaxSwaps) +
             " pairs were accepted before this line";
    case SkipReason::Same:
      return "the two records are the same, " + std::to_string(v.pair.a);
    case SkipReason::None:
      break;
  }
  return "";
}

// What the check has found out so far.
struct Checked {
  std::string data_name;  // the names as given
  std::string list_name;
  int data;
  int list;
  HostFileState state;
  int64_t size;
  Layout layout;
  uint32_t records;  // the records the list is judged against
  std::vector<uint32_t> order;
  long lines;
  long skipped;
  uint16_t accepted;
  bool after_ctrl_z;
};

// Opens both files for reading only and takes the data file's size.
void OpenInputs(Checked& c) {
  c.data = HostOpen(datafile.c_str(), false, &c.state);
  if (c.data < 0) CannotCheck(c.data_name, HostErrorText());
  c.size =
      c.state.kind == HostFileKind::Regular ? c.state.size : HostSize(c.data);
  if (c.size < 0) CannotCheck(c.data_name, HostErrorText());
  HostFileState list_state;
  c.list = HostOpen(swapfile.c_str(), false, &list_state);
  if (c.list < 0) CannotCheck(c.list_name, HostErrorText());
  // Findings appended to the list itself would be read back as new lines.
  if (HostQuietConsoleOn(list_state) > 0) {
    CannotCheck(c.list_name, "standard output or error is this file");
  }
}

// The load's checks, in its order, through the load's own judgement; the
// list is then judged against what the file would hold.
void NoteLayout(Checked& c) {
  c.layout = JudgeLayout(c.size, recsize, headerbytes);
  c.records = c.layout.records;
  std::string before_write;
  switch (c.layout.error) {
    case DivisionByZero:
      before_write = "recsize is 0";
      break;
    case NoMemory:
      before_write = "the file holds more than ";
      before_write += std::to_string(MaxRecords) + " whole records";
      c.records = c.layout.quotient > UINT16_MAX
                      ? UINT16_MAX + 1
                      : static_cast<uint32_t>(c.layout.quotient);
      break;
    case ShortRead:
      before_write = "there is no whole record after the header";
      break;
  }
  if (c.layout.error != 0) {
    Finding(c.data_name, 0,
            "keldoran ends with run-time error " +
                std::to_string(c.layout.error) +
                " before it writes anything: " + before_write);
  }
}

// The findings about one line of the list, and its pair when it has one.
void NoteLine(Checked& c, const std::string& line, bool cut, bool pairs) {
  ++c.lines;
  const std::string& name = c.list_name;
  LineVerdict v = JudgeLine(line, c.records, c.accepted);
  if (v.why == SkipReason::None) {
    ++c.accepted;
    std::swap(c.order[v.pair.a], c.order[v.pair.b]);
    if (pairs) {
      Say(name + ":" + std::to_string(c.lines) + ": exchanges records " +
          std::to_string(v.pair.a) + " and " + std::to_string(v.pair.b) + "\n");
    }
  } else {
    ++c.skipped;
    Finding(name, c.lines,
            "skipped: " + SkipText(v, c.records) + "; keldoran shows " +
                Quoted(SkippingText + std::string(v.rest)));
  }
  if (c.lines == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    Finding(name, c.lines,
            "the file starts with a byte-order mark, which becomes part of "
            "the first word");
  }
  if (v.has_lf) {
    Finding(name, c.lines,
            "the line holds an LF: lines end at CR, so lines that end in "
            "LF alone run together into one; convert the list with "
            "sed 's/$/\\r/'");
  }
  if (cut) {
    Finding(name, c.lines,
            "the line is longer than " + std::to_string(MaxText) +
                " characters: the rest of it is not read");
  }
  NoteWord(name, c.lines, "record number", v.words[0]);
  if (v.words[1].text.empty() && !v.words[0].text.empty()) {
    Finding(name, c.lines,
            "there is one record number only: the second reads as 0");
  } else {
    NoteWord(name, c.lines, "record number", v.words[1]);
  }
}

// Reads the list line by line as keldoran does, and no further.
void ReadList(Checked& c, bool pairs) {
  static LineReader in;
  StartReading(in, c.list);
  c.order.resize(c.records);
  for (uint32_t n = 0; n < c.records; ++n) c.order[n] = n;
  std::string line;
  bool cut = false;
  while (NextLine(in, line, cut)) NoteLine(c, line, cut, pairs);
  if (in.error != 0) CannotCheck(c.list_name, HostErrorText());
  c.after_ctrl_z = TextAfterCtrlZ(in);
}

// The findings about the two number parameters, and those after them.
void NoteParameters(int argc, char** argv) {
  struct {
    const char* name;
    int position;
  } numbers[] = {{"recsize", 1}, {"headerbytes", 4}};
  for (const auto& p : numbers) {
    if (p.position >= argc) continue;
    std::string_view text =
        std::string_view(argv[p.position]).substr(0, MaxText);
    NoteWord("keldoran-check", 0, std::string(p.name) + ":",
             ReadWord(TakeWord(text)));
  }
  if (argc > 5) {
    Finding("keldoran-check", 0,
            "the parameters after headerbytes are ignored");
  }
}

void SayLayout(const Checked& c) {
  Say("layout: " + std::to_string(c.size) + " bytes: ");
  if (c.layout.error == 0) {
    int64_t area = int64_t{c.records} * recsize;
    Say(std::to_string(headerbytes) + " header bytes, " +
        std::to_string(c.records) + " records of " + std::to_string(recsize) +
        " bytes, " + std::to_string(c.size - headerbytes - area) +
        " trailing bytes\n");
  } else {
    Say("no records for keldoran to load\n");
  }
}

void SaySummary(const Checked& c) {
  if (c.after_ctrl_z) {
    Say("a Ctrl-Z ends the list: the text after it is not read\n");
  }
  long moved = 0;
  for (uint32_t n = 0; n < c.records; ++n) moved += c.order[n] != n;
  Say("lines read: " + std::to_string(c.lines) + "\n");
  Say("pairs accepted: " + std::to_string(c.accepted) + "\n");
  Say("lines skipped: " + std::to_string(c.skipped) + "\n");
  Say("findings: " + std::to_string(findings) + "\n");
  Say("records that change place: " +
      std::to_string(c.layout.error == 0 ? moved : 0) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--help") {
    Say(std::string(UsageText) + HelpText);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    Say("keldoran-check " KELDORAN_VERSION "\n");
    return 0;
  }
  bool pairs = first == "--pairs";
  if (pairs) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fputs(UsageText, stderr);
    return 2;
  }
  ReadCommandLine(argc, argv);
  Checked c{};
  c.data_name = argv[2];
  c.list_name = argv[3];
  OpenInputs(c);
  NoteJournal(c.data_name, c.data, c.state, c.size);
  NoteLayout(c);
  ReadList(c, pairs);
  SayLayout(c);
  NoteParameters(argc, argv);
  SaySummary(c);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    CannotCheck("standard output", "write failed");
  }
  return findings > 0 ? 1 : 0;
}
