// SPDX-License-Identifier: MIT
// keldoran-check: reads the parameters, the data file's size and the swap
// list as keldoran does, through the same routines, and says line by line
// what keldoran would do. It opens the data file and tries its lock as
// keldoran does, to learn what the run will meet, and closes it at once:
// it keeps no lock and writes no file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver/command_line.h"
#include "end_run.h"
#include "errors.h"
#include "fields.h"
#include "host/host.h"
#include "journal/journal.h"
#include "journal/stepped.h"
#include "records/data_access.h"
#include "records/records.h"
#include "run_state.h"
#include "swaplist/findings.h"
#include "swaplist/swaplist.h"

namespace {

constexpr char UsageText[] =
    "usage: keldoran-check [--pairs | --undo] recsize datafile swapfile "
    "[headerbytes]\n";

constexpr char HelpText[] =
    "\n"
    "Reads the swap list as keldoran reads it, with the same parameters, and\n"
    "writes one line for each finding, FILE:LINE: message: every line that\n"
    "keldoran would skip, and why; every line that it would read otherwise\n"
    "than its writer may mean. A summary follows. Nothing is changed.\n"
    "\n"
    "  --pairs    also write one line for each pair that keldoran exchanges\n"
    "  --undo     write only the swap list that puts the file back after\n"
    "             keldoran has run with this one: its pairs in reverse order\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 no finding, 1 at least one finding, 2 cannot check.\n";

long findings = 0;
bool undo = false;  // --undo: the list that undoes the run, and nothing else
bool run_fails = false;  // keldoran ends before it writes anything
std::string first_end;   // the finding of the first error it ends with

void Say(const std::string& text) {
  if (!undo) std::fputs(text.c_str(), stdout);
}

// Writes the findings that out holds, and counts them.
void Report(Findings& out) {
  if (undo) {
    findings += static_cast<long>(out.size());
    out.clear();
    return;
  }
  for (const std::string& finding : out) {
    ++findings;
    std::fputs(finding.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  out.clear();
}

// One finding, at a place: "NAME: message" or "NAME:LINE: message".
void Finding(const std::string& where, long line, const std::string& what) {
  Findings one;
  AddFinding(one, where, line, what);
  Report(one);
}

// Ends the check without a word on standard output.
[[noreturn]] void CannotCheck(const std::string& name, const char* reason) {
  std::fprintf(stderr, "keldoran-check: %s: %s\n", ShownName(name).c_str(),
               reason);
  std::exit(2);
}

// A finding that keldoran ends with run-time error number before it
// writes anything, and why.
void RunEnds(const std::string& where, int64_t number, const std::string& why) {
  std::string text = "keldoran ends with run-time error ";
  text += std::to_string(number);
  text += " before it writes anything: ";
  text += why;
  if (!run_fails) {
    Findings one;
    AddFinding(one, where, 0, text);
    first_end = one[0];
  }
  run_fails = true;
  Finding(where, 0, text);
}

// Why keldoran would find no journal to make for this file, or "".
std::string no_journal;
// Where its journal goes.
JournalPlace journal_place;

// What keldoran will do with a journal beside the data file, before it
// reads the list, by the run's own judgement.
void NoteJournal(const std::string& data_name, int data,
                 const HostFileState& state, int64_t size, int lock) {
  JournalPlace place = FindJournalPlace(datafile, data, state, "keldoran");
  journal_place = place;
  if (state.kind != HostFileKind::Regular) {
    no_journal = "it is not a regular file";
  } else if (place.directory.empty()) {
    no_journal = place.why;
  } else if (HostMayWrite(place.directory.c_str()) < 0) {
    no_journal = std::string("its directory may not be written (") +
                 HostErrorText() + ")";
  } else if (static_cast<long>(place.temporary.size() -
                               place.temporary.rfind('/') - 1) >
             HostLongestName(place.directory.c_str())) {
    no_journal = "the journal's name would be longer than a name may be";
  }
  // keldoran refuses a journal given as the data file.
  if (IsAJournal(datafile, data, state, place) > 0) {
    RunEnds(data_name, JournalRefused,
            "it is a journal of keldoran, not a data file");
    return;
  }
  if (state.kind == HostFileKind::Regular && state.links > 1) {
    Say("links: the file has " + std::to_string(state.links) +
        " names; a run through a name in another directory does not see "
        "the journal of a run through this one\n");
  }
  if (place.directory.empty()) return;
  if (QuietConsoleOnJournals(place) > 0) {
    CannotCheck(data_name, "standard output or error is its journal");
  }
  JournalVerdict left = JudgeLeftover(place, state);
  if (left.kind == JournalKind::Untrusted || left.kind == JournalKind::InUse) {
    RunEnds(data_name, JournalRefused,
            ShownName(place.temporary) + " is left alone: " + left.why + "; " +
                left.what);
    return;
  }
  if (left.kind == JournalKind::Leftover) {
    Say("journal: " + ShownName(place.temporary) + ": " + left.why +
        "; keldoran removes it\n");
  }
  std::string name = place.name;
  bool symlink = false;
  if (!HostLookAt(name.c_str(), symlink)) {
    std::vector<std::string> others = OtherJournals(place, state);
    if (others.empty()) return;
    if (others.size() > 1) {
      RunEnds(data_name, JournalRefused,
              std::to_string(others.size()) +
                  " journals in its directory name its file, " +
                  ShownName(others[0]) + " and " + ShownName(others[1]) +
                  " among them");
      return;
    }
    name = others[0];
  }
  // A journal while another program holds the lock is that run's own.
  if (lock == DataLockHeld || lock == DataLockUnsure) {
    Say("journal: " + ShownName(name) +
        ": a run is writing the file now; keldoran waits for it, then "
        "judges what it leaves\n");
    return;
  }
  JournalVerdict v =
      JudgeJournal(place, name, data, state, size, {headerbytes, recsize});
  if (v.fd >= 0) HostClose(v.fd);
  // On a file of more records than keldoran holds, keldoran puts the file
  // right and then ends; keldoran-reorder's run is the one to use.
  bool past_limits = JudgeLayout(size, recsize, headerbytes).error == NoMemory;
  std::string then =
      past_limits
          ? ", then ends with run-time error " + std::to_string(NoMemory) +
                ", since the file holds more records than it holds; "
                "keldoran-reorder's next run puts the file right too, and "
                "has no such limit\n"
          : ", then reads the list\n";
  switch (v.kind) {
    case JournalKind::None:
    case JournalKind::Leftover:
      return;
    case JournalKind::Finished:
      Say("journal: " + ShownName(name) + ": " + v.why +
          "; keldoran keeps the new order, removes the journal" + then);
      return;
    case JournalKind::Unfinished:
      if (v.stepped) {
        SteppedOutlook o = OutlookOf(v);
        Say("journal: " + ShownName(name) + ": " + v.why + " after " +
            std::to_string(o.done) + " of its " + std::to_string(o.steps) +
            " steps; keldoran first " +
            (o.undoes ? "finishes putting the file back as it was before "
                        "that run"
                      : "finishes that run's new order") +
            then);
        return;
      }
      Say("journal: " + ShownName(name) + ": " + v.why +
          "; keldoran first puts the old bytes of its " +
          std::to_string(v.count) + " changed record slots back" + then);
      return;
    case JournalKind::Untrusted:
    case JournalKind::InUse:
    case JournalKind::Damaged:
    case JournalKind::NotThisFile:
      RunEnds(data_name, JournalRefused,
              ShownName(name) + " is left alone: " + v.why + "; " + v.what);
      return;
  }
}

// What the check has found out so far.
struct Checked {
  std::vector<SwapPair> accepted_pairs;  // in list order
  std::string data_name;                 // the names as given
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
  int open_error;  // what keldoran's open for writing ends with, or 0
  std::string open_why;
  int lock;  // what keldoran's try of the lock gives (see TryDataLock)
  std::string lock_why;
  bool after_ctrl_z;
  bool list_regular;
  int no_size;  // the error keldoran ends with for a file without a size
  std::string no_size_why;
};

// Opens the data file and tries its lock as keldoran does, then closes it,
// which lets go of any lock taken; a lock that a descriptor handed on
// holds is the caller's and stays. When the file may not be written, the
// lock is tried on a descriptor opened for reading, as the run of a user
// who may write it would meet it. Comes first, while no other descriptor
// of the check is open on the file, so that the judgement of the ones
// handed on sees what the run's sees.
void TryAsTheRun(Checked& c) {
  int fd = OpenDataFile(datafile);
  if (fd < 0) {
    c.open_error = -fd;
    c.open_why = HostErrorText();
    HostFileState looked;
    fd = HostOpenToLook(datafile.c_str(), looked);
    if (fd < 0) return;  // OpenInputs says why
  }
  HostFileState state;
  int known = HostState(fd, state);
  if (known == 0) {
    c.lock = TryDataLock(fd, state);
    if (c.lock < 0) c.lock_why = HostErrorText();
  }
  HostClose(fd);
}

// Opens both files for reading only and takes the data file's size.
void OpenInputs(Checked& c) {
  // A FIFO as the data file has no writer to wait for: keldoran ends at
  // once when it finds no size, and the check says so.
  c.data = HostOpenToLook(datafile.c_str(), c.state);
  if (c.data < 0) CannotCheck(c.data_name, HostErrorText());
  // Findings written into the data file would overwrite records.
  if (HostQuietConsoleOn(c.state) > 0) {
    CannotCheck(c.data_name, "standard output or error is this file");
  }
  c.size =
      c.state.kind == HostFileKind::Regular ? c.state.size : HostSize(c.data);
  if (c.size < 0) {
    c.no_size = static_cast<int>(-c.size);
    c.no_size_why = HostErrorText();
    c.size = 0;
  }
  HostFileState list_state;
  c.list = HostOpen(swapfile.c_str(), false, &list_state);
  c.list_regular = list_state.kind == HostFileKind::Regular;
  if (c.list < 0) CannotCheck(c.list_name, HostErrorText());
  // Findings appended to the list itself would be read back as new lines.
  if (HostQuietConsoleOn(list_state) > 0) {
    CannotCheck(c.list_name, "standard output or error is this file");
  }
}

// What keldoran's open for writing and its lock end with, before
// anything else.
void NoteAccess(const Checked& c) {
  if (c.open_error != 0) {
    std::string why = "it may not be written (";
    RunEnds(c.data_name, c.open_error, why + c.open_why + ")");
  }
  if (c.lock < 0) {
    std::string why = "it cannot be locked (";
    RunEnds(c.data_name, -c.lock, why + c.lock_why + ")");
  } else if (c.lock == DataLockShared) {
    RunEnds(c.data_name, SharedLockHandedOn,
            "the lock handed on to it is a shared one, not enough to write");
  }
}

// Whether keldoran will wait for the data file's lock.
void SayLock(const Checked& c) {
  if (c.lock == DataLockHeld) {
    Say("lock: another program holds the data file's lock now; keldoran "
        "will say so and wait until it is let go\n");
  } else if (c.lock == DataLockUnsure) {
    Say("lock: another program holds a shared lock on the data file, and a "
        "descriptor handed on is open on it: keldoran cannot tell whether "
        "that one holds it, says so and waits, for ever if it does\n");
  }
}

// The header and the first record as the run will cut them, so that a
// header size that is wrong shows at a glance.
void SayCut(const Checked& c) {
  if (c.layout.error != 0) return;
  std::string cut = "header: ";
  if (headerbytes == 0) {
    cut += "none (headerbytes is 0)\n";
  } else {
    cut += "bytes 0 to " + std::to_string(headerbytes - 1) + ": " +
           FirstBytesShown(c.data, 0, headerbytes) + "\n";
  }
  cut += "record 0: bytes " + std::to_string(headerbytes) + " to " +
         std::to_string(headerbytes + recsize - 1) + ": " +
         FirstBytesShown(c.data, headerbytes, recsize) + "\n";
  Say(cut);
}

// The load's checks, in its order, through the load's own judgement; the
// list is then judged against what the file would hold.
void NoteLayout(Checked& c) {
  if (c.no_size != 0) {
    c.layout = {c.no_size, 0, 0, 0};
    c.records = 0;
    std::string why = "it has no size (";
    RunEnds(c.data_name, c.no_size, why + c.no_size_why + ")");
    return;
  }
  c.layout = JudgeLayout(c.size, recsize, headerbytes);
  c.records = c.layout.records;
  // Too many records: the list is judged against as many as there are.
  if (c.layout.error == NoMemory) {
    c.records = c.layout.quotient > UINT16_MAX
                    ? UINT16_MAX + 1
                    : static_cast<uint32_t>(c.layout.quotient);
  }
  if (c.layout.error != 0) {
    RunEnds(c.data_name, c.layout.error, LayoutFault(c.layout));
  }
}

// The findings about one line of the list, and its pair when it has one.
void NoteLine(Checked& c, const std::string& line, bool cut, bool pairs) {
  ++c.lines;
  LineVerdict v = JudgeLine(line, c.records, c.accepted);
  if (v.why == SkipReason::None) {
    ++c.accepted;
    std::swap(c.order[v.pair.a], c.order[v.pair.b]);
    c.accepted_pairs.push_back(v.pair);
    if (pairs) {
      std::string pair = ShownName(c.list_name);
      pair += ':';
      Say(pair + std::to_string(c.lines) + ": exchanges records " +
          std::to_string(v.pair.a) + " and " + std::to_string(v.pair.b) + "\n");
    }
  } else {
    ++c.skipped;
  }
  static Findings found;
  NoteListLine(found, c.list_name, c.lines, line, cut, v, c.records);
  Report(found);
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
  c.after_ctrl_z = TextAfterCtrlZ(in, c.list_regular);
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

// A write-back without a journal, when the list changes the file.
void NoteNoJournal(const Checked& c) {
  if (no_journal.empty() || c.layout.error != 0 || run_fails) return;
  for (uint32_t n = 0; n < c.records; ++n) {
    if (c.order[n] != n) {
      Finding(c.data_name, 0,
              "keldoran can make no journal: " + no_journal +
                  "; it goes on without one, so a crash during its "
                  "write-back can leave records of both orders; strict mode "
                  "refuses the run");
      return;
    }
  }
}

// Whether the journal's file system has room for the journal of the
// slots whose bytes the list changes: without, keldoran ends before it
// writes. The bytes are compared only when the room is short of a journal
// of every record that moves.
void NoteRoom(const Checked& c) {
  if (!no_journal.empty() || c.layout.error != 0 || run_fails ||
      journal_place.directory.empty()) {
    return;
  }
  uint64_t moved = 0;
  for (uint32_t n = 0; n < c.records; ++n) moved += c.order[n] != n;
  int64_t free_space = HostFreeSpace(journal_place.directory.c_str());
  if (moved == 0 || free_space < 0 ||
      free_space >= JournalSize(moved, recsize)) {
    return;
  }
  std::vector<uint8_t> here(recsize), there(recsize);
  uint64_t changed = 0;
  for (uint32_t n = 0; n < c.records; ++n) {
    if (c.order[n] == n) continue;
    long a = HostReadAt(c.data, here.data(), recsize,
                        headerbytes + int64_t{n} * recsize);
    long b = HostReadAt(c.data, there.data(), recsize,
                        headerbytes + int64_t{c.order[n]} * recsize);
    changed += a != recsize || b != recsize || here != there;
  }
  int64_t needed = JournalSize(changed, recsize);
  if (changed == 0 || free_space >= needed) return;
  RunEnds(c.data_name, ShortWrite,
          "no room for its journal in " + ShownName(journal_place.directory) +
              ": it needs " + std::to_string(needed) +
              " bytes, and the file system has " + std::to_string(free_space) +
              " free");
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
  undo = first == "--undo";
  if (pairs || undo) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fputs(UsageText, stderr);
    return 2;
  }
  // An option at the end would leave the report to be taken for what it
  // asks ("... 128 --undo > undo.txt"); headerbytes is never a number that
  // begins so.
  for (int i = 4; i < argc; ++i) {
    if (std::string_view(argv[i]).substr(0, 2) == "--") {
      std::fputs("keldoran-check: options go before recsize\n", stderr);
      return 2;
    }
  }
  // Descriptors 0 to 2 that are closed are opened on /dev/null, so that
  // neither input takes their numbers.
  if (HostOpenStandardDescriptors() < 0) {
    CannotCheck("standard input, output or error", HostErrorText());
  }
  ReadCommandLine(argc, argv);
  Checked c{};
  c.data_name = argv[2];
  c.list_name = argv[3];
  TryAsTheRun(c);
  OpenInputs(c);
  NoteAccess(c);
  NoteJournal(c.data_name, c.data, c.state, c.size, c.lock);
  NoteLayout(c);
  ReadList(c, pairs);
  SayLayout(c);
  SayCut(c);
  SayLock(c);
  Findings parameters;
  NoteParameters(parameters, "keldoran-check", argc, argv);
  Report(parameters);
  NoteNoJournal(c);
  NoteRoom(c);
  SaySummary(c);
  if (undo && !run_fails) {
    // Each pair undoes itself, so the pairs in reverse order undo the run;
    // a run that ends before it writes needs no undoing.
    for (auto p = c.accepted_pairs.rbegin(); p != c.accepted_pairs.rend();
         ++p) {
      std::printf("%u %u\r\n", unsigned{p->a}, unsigned{p->b});
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    CannotCheck("standard output", "write failed");
  }
  // The run judged here writes nothing, and needs no undoing; but the run
  // made may be another's (another user's, say) that writes, and an empty
  // list would undo nothing of it.
  if (undo && run_fails) {
    std::fprintf(stderr,
                 "keldoran-check: %s; so the undo list would be empty, and "
                 "none is written\n",
                 first_end.c_str());
    return 1;
  }
  if (undo) return 0;
  return findings > 0 ? 1 : 0;
}
