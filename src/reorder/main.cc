// SPDX-License-Identifier: MIT
// keldoran-reorder: puts the records of a file of any size in a new order,
// in place and crash-safe, from an order file, a swap file, sort keys or a
// reversal; strict about its inputs, with today's options.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "end_run.h"
#include "errors.h"
#include "host/host.h"
#include "journal/journal.h"
#include "journal/stepped.h"
#include "records/data_access.h"
#include "reorder/inputs.h"
#include "reorder/layout.h"
#include "reorder/moves.h"
#include "reorder/options.h"
#include "reorder/permutation.h"
#include "reorder/sort_key.h"
#include "reorder/write_back.h"

namespace {

// Exit statuses.
enum : int {
  Done = 0,
  Refused = 1,  // inputs refused, nothing written
  WrongUse = 2,
  Failed = 3,     // the data file or the journal could not be read or written
  JournalBad = 4  // a journal beside the data file that cannot be used
};

const char Program[] = "keldoran-reorder: ";
std::string shown;  // the data file's name, as a line shows it

void ClearProgress();

void Say(const std::string& line) {
  ClearProgress();  // a line of its own, not on the progress line's row
  std::string text = Program + line + "\n";
  long put = HostConsole(text.data(), text.size());
  (void)put;  // the status still tells
}

[[noreturn]] void End(int status) { HostExit(status); }

// Ends with status after one line about the data file.
[[noreturn]] void Stop(int status, const std::string& what) {
  Say(shown + ": " + what);
  End(status);
}

void OnNoMemory() {
  Say("out of memory; nothing was written");
  End(Failed);
}

// A progress line on standard error, from the first second on: redrawn
// when the stage changes and otherwise at most four times a second, cut to
// the terminal's width, and cleared at the end. The stages before the
// journal (BeginStage) are drawn only once they have lasted a second, so
// that a short one never flashes by.
struct {
  bool on;
  int64_t started;              // when the run began
  int64_t drawn;                // when the line was last drawn
  bool shown;                   // a line stands on standard error
  std::string_view stage = {};  // the stage of the last call
  int64_t begun = 0;            // when the stage began
  bool waits = false;           // drawn only once it has lasted a second
  bool stage_drawn = false;     // the stage has had a line
  bool called = false;          // the stage has reported how far it is
  int64_t since = 0;            // the stage's first call: its rate runs
  uint64_t from = 0;            // from then and from this much done
} progress;

int64_t Now() { return HostSteadyClock(); }

// Starts a stage before the journal: its line waits for its first second.
void BeginStage(const char* stage) {
  progress.stage = stage;
  progress.begun = Now();
  progress.waits = true;
  progress.stage_drawn = false;
  progress.called = false;
}

void DrawProgress(const char* stage, uint64_t done, uint64_t total) {
  if (!progress.on) return;
  int64_t now = Now();
  // A stage of the write-back begins with its first call.
  if (progress.stage != stage) {
    progress.stage = stage;
    progress.begun = now;
    progress.waits = false;
    progress.stage_drawn = false;
    progress.called = false;
  }
  // Each stage counts its own work from 0, and steps that report nothing
  // (a sort, a sync) may come before its first call: its rate and the
  // time left run from its last call with nothing done, so they show from
  // its second line on.
  if (!progress.called || (progress.from == 0 && done == 0)) {
    progress.called = true;
    progress.since = now;
    progress.from = done;
  }
  int64_t first = progress.waits ? progress.begun : progress.started;
  bool due = now - first >= 1000000000 &&
             (!progress.stage_drawn || now - progress.drawn >= 250000000);
  if (due) {
    // A rate from a stretch shorter than a line's interval says little.
    bool again = progress.stage_drawn;
    progress.stage_drawn = true;
    progress.drawn = now;
    char numbers[96] = "";
    double seconds = static_cast<double>(now - progress.since) / 1e9;
    if (done > 0) {
      double part =
          total == 0 ? 1 : std::min(static_cast<double>(done) / total, 1.0);
      int n = std::snprintf(numbers, sizeof numbers, " %3d%%",
                            static_cast<int>(part * 100));
      if (again && done > progress.from && seconds > 0 && n > 0) {
        double rate = static_cast<double>(done - progress.from) / seconds;
        std::snprintf(
            numbers + n, sizeof numbers - n, " %.1f MB/s %.0f s left",
            rate / 1e6,
            static_cast<double>(total - std::min(done, total)) / rate);
      }
    }
    std::string line = std::string(Program) + stage + numbers;
    // A line as wide as the terminal would wrap, and the carriage return
    // would then go back to its last row only.
    size_t width = static_cast<size_t>(HostTerminalWidth(2));
    if (width > 0) {
      if (line.size() >= width) line = std::string(stage) + numbers;
      if (line.size() >= width) line.resize(width - 1);
    }
    line = "\r" + line + "\033[K";
    long put = HostConsole(line.data(), line.size());
    (void)put;
    progress.shown = true;
  }
}

void ClearProgress() {
  if (!progress.shown) return;
  const char clear[] = "\r\033[K";
  long put = HostConsole(clear, sizeof clear - 1);
  (void)put;
  progress.shown = false;
}

// Reads an order or swap file, or standard input for "-".
InputVerdict ReadList(const ReorderOptions& o, uint64_t records) {
  bool from_input = o.list == "-";
  HostFileState st;
  int fd = from_input ? 0 : HostOpen(o.list.c_str(), false, &st);
  if (fd < 0) {
    Say(ShownName(o.list) + ": cannot open" + FailureWords(-fd) +
        "; nothing was written");
    End(Refused);
  }
  BeginStage("reading");
  // The reading stage of the progress line runs through the list's bytes,
  // where its size is known.
  HostFileState list;
  uint64_t total = 0, read_so_far = 0;
  if (HostState(fd, list) == 0 && list.kind == HostFileKind::Regular) {
    total = static_cast<uint64_t>(list.size);
  }
  ReadSome counted = [&, read = DescriptorReader(fd)](char* buf, size_t n) {
    long got = read(buf, n);
    if (got > 0) {
      read_so_far += static_cast<uint64_t>(got);
      DrawProgress("reading", total == 0 ? 0 : read_so_far, total);
    }
    return got;
  };
  InputVerdict v = o.source == OrderSource::OrderFile
                       ? ReadOrderInput(counted, o.list, records)
                       : ReadSwapInput(counted, o.list, records);
  if (!from_input) HostClose(fd);
  if (v.failure != 0) {
    Say(ShownName(o.list) + ": cannot read" + FailureWords(v.failure) +
        "; nothing was written");
    End(Refused);
  }
  return v;
}

// The order sort keys give, from every record's key bytes, read in pieces.
Order SortedByKeys(const ReorderOptions& o, const ReorderLayout& f) {
  // Fewer than two records keep their places, whatever the keys' length.
  if (f.records < 2) return Order{f.records, {}};
  BeginStage("reading");
  KeyTable table = StartKeyTable(o.keys, f.records, o.reverse);
  // The sorting stage runs through the records' bytes, as the reading does.
  auto sorting = [&f](uint64_t done, uint64_t total) {
    DrawProgress("sorting", done * f.record_size, total * f.record_size);
  };
  // Large records: only the keys' own bytes are read, a record at a time,
  // so that no buffer holds a whole record or the bytes between two keys.
  if (f.record_size > (uint64_t{1} << 20)) {
    std::vector<KeyPiece> pieces = PackKeys(table);
    std::vector<uint8_t> keys(
        static_cast<size_t>(pieces.back().at + pieces.back().length));
    for (uint64_t n = 0; n < f.records; ++n) {
      for (const KeyPiece& p : pieces) {
        size_t want = static_cast<size_t>(p.length);
        long got = HostReadAt(
            f.fd, keys.data() + p.at, want,
            static_cast<int64_t>(f.header + n * f.record_size + p.offset));
        if (got < 0) {
          Stop(Failed,
               "cannot read" + FailureWords(-got) + "; nothing was written");
        }
        if (static_cast<size_t>(got) != want) {
          Stop(Failed, "cannot read" + FailureWords(ShortRead) +
                           "; nothing was written");
        }
      }
      AddRecordKeys(table, keys.data());
      DrawProgress("reading", (n + 1) * f.record_size,
                   f.records * f.record_size);
    }
    BeginStage("sorting");
    return SortedOrder(std::move(table), sorting);
  }
  uint64_t per_piece =
      std::max<uint64_t>((uint64_t{8} << 20) / f.record_size, uint64_t{1});
  std::vector<uint8_t> piece(per_piece * f.record_size);
  for (uint64_t n = 0; n < f.records; n += per_piece) {
    uint64_t count = std::min(per_piece, f.records - n);
    size_t want = static_cast<size_t>(count * f.record_size);
    long got = HostReadAt(f.fd, piece.data(), want,
                          static_cast<int64_t>(f.header + n * f.record_size));
    if (got < 0) {
      Stop(Failed,
           "cannot read" + FailureWords(-got) + "; nothing was written");
    }
    if (static_cast<size_t>(got) != want) {
      Stop(Failed,
           "cannot read" + FailureWords(ShortRead) + "; nothing was written");
    }
    for (uint64_t i = 0; i < count; ++i) {
      AddRecordKeys(table, &piece[i * f.record_size]);
    }
    DrawProgress("reading", (n + count) * f.record_size,
                 f.records * f.record_size);
  }
  BeginStage("sorting");
  return SortedOrder(std::move(table), sorting);
}

void Print(const std::string& line) { std::fputs(line.c_str(), stdout); }

// Why the journal cannot be made in place's directory, as far as looking
// tells before anything is written, or "": a directory that may not be
// written, or too little room for journal_size bytes, or on a file system
// that writes changed blocks anew, for all that room. A dry run ends with
// the same line.
std::string JournalBlocked(const JournalPlace& place, int64_t journal_size,
                           const HostRoom& room, const WriteBackRoom& needs) {
  int may = HostMayWrite(place.directory.c_str());
  std::string last = place.temporary.substr(place.temporary.rfind('/') + 1);
  long longest = HostLongestName(place.directory.c_str());
  if (may == 0 && static_cast<long>(last.size()) > longest) {
    return "cannot write the journal in " + ShownName(place.directory) +
           ": its name would be longer than the " + std::to_string(longest) +
           " bytes a name may have there; nothing was written";
  }
  if (may < 0) {
    return "cannot write the journal in " + ShownName(place.directory) +
           FailureWords(-may) +
           "; the journal goes in the file's directory, which must be "
           "writable; nothing was written";
  }
  if (room.copy_on_write && room.free < needs.total()) {
    return "no room for the write-back: on this file system, which writes "
           "changed blocks anew, it needs " +
           std::to_string(needs.total()) + " bytes (" +
           std::to_string(needs.journal) + " for the journal, " +
           std::to_string(needs.in_place) + " for the records written and " +
           std::to_string(needs.reserve) +
           " held for putting them back), and it has " +
           std::to_string(room.free) + " free; nothing was written";
  }
  int64_t free_space = HostFreeSpace(place.directory.c_str());
  if (free_space >= 0 && free_space < journal_size) {
    return "no room for the journal: it needs " + std::to_string(journal_size) +
           " bytes, and its file system has " + std::to_string(free_space) +
           " free; a smaller --journal-size takes less room; nothing was "
           "written";
  }
  return "";
}

std::string Summary(uint64_t records, uint64_t changed, uint64_t data,
                    uint64_t journal) {
  return std::to_string(records) + " records, " + std::to_string(changed) +
         " change place; " + std::to_string(data) +
         " bytes written to the data file, " + std::to_string(journal) +
         " to the journal\n";
}

// The summary of a run that first put the file back by an earlier run's
// journal: its own order's changes come after that.
// With forward, the journal finished that run's new order instead.
std::string SummaryAfterPutBack(uint64_t records, uint64_t changed,
                                uint64_t data, uint64_t journal, bool forward) {
  const std::string put_back =
      forward ? "the journal of an earlier run finished that run's new order"
              : "the journal of an earlier run put the file back as it was "
                "before that run";
  if (changed == 0) {
    return std::to_string(records) + " records: " + put_back +
           ", and this run's order changes nothing more\n";
  }
  std::string line = Summary(records, changed, data, journal);
  line.pop_back();
  return line + ", after " + put_back + "\n";
}

// The directory that holds the file name names, as the name gives it.
std::string DirectoryOf(const std::string& name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// Why the undo order may not take the name, or "": only a new name or a
// regular file of the runner's own with no other name is replaced, so
// that the order never lands in a file that someone else can rewrite, in
// another name of a file, or on a device.
std::string UndoNameRefused(const std::string& name) {
  HostFileState named;
  bool symlink = false;
  if (HostLookAtName(name.c_str(), named, symlink) < 0) return "";
  if (symlink) return "is a symlink";
  if (named.kind == HostFileKind::BlockDevice ||
      named.kind == HostFileKind::CharacterDevice) {
    return "is a device, not a regular file";
  }
  if (named.kind != HostFileKind::Regular) return "is not a regular file";
  if (named.owner != HostUser()) return "is another user's file";
  if (named.links > 1) return "is a file with other names (hard links)";
  return "";
}

// The name the undo order is written under before it takes name: name
// and six X, its last component cut to leave room for them where it is
// as long as its directory lets a name be.
std::string UndoTemporaryName(const std::string& name) {
  constexpr size_t Mark = sizeof ".XXXXXX" - 1;
  size_t slash = name.rfind('/');
  size_t from = slash == std::string::npos ? 0 : slash + 1;
  long longest = HostLongestName(DirectoryOf(name).c_str());
  size_t room = longest > static_cast<long>(Mark)
                    ? static_cast<size_t>(longest) - Mark
                    : size_t{1};
  size_t keep = std::min(name.size() - from, room);
  return name.substr(0, from + keep) + ".XXXXXX";
}

[[noreturn]] void UndoFailed(const std::string& doing,
                             const std::string& words) {
  Say(doing + words + "; nothing was written");
  End(Failed);
}

// Ends the run, as writing the undo order would, where its name's
// directory may not be written: the order is made anew there. A dry run
// ends with the same line.
void CheckUndoDirectory(const std::string& name) {
  if (name.empty() || name == "-") return;
  std::string directory = DirectoryOf(name);
  if (int may = HostMayWrite(directory.c_str()); may < 0) {
    UndoFailed(ShownName(name) + ": cannot write the undo order in " +
                   ShownName(directory) + FailureWords(-may),
               "; it is made anew in its name's directory, which must be "
               "writable");
  }
}

// Writes the order that puts the file back, before any change and before
// the signals are held, so that an interrupt while it is written still
// ends the run at once; they are held from its renaming on.
// A file is made anew: written with no name where the file system makes
// such files, synced, given a name of its own beside the name given, then
// renamed to it, and its directory synced.
// Hands put, in pieces, the lines of the reversal of records: its own
// undo order.
int ReversalLines(uint64_t records,
                  const std::function<int(const std::string&)>& put) {
  std::string text;
  char digits[24];
  for (uint64_t place = 0; place < records; ++place) {
    auto [stop, error] =
        std::to_chars(digits, digits + sizeof digits, records - 1 - place);
    (void)error;  // 20 digits always fit
    text.append(digits, stop);
    text += '\n';
    if (text.size() >= (size_t{1} << 20) || place + 1 == records) {
      int r = put(text);
      if (r != 0) return r;
      text.clear();
    }
  }
  return 0;
}

// With reversal, order is the reversal by rule, with no moves.
void WriteUndo(const ReorderOptions& o, Order& order, bool reversal) {
  bool to_output = o.undo_file == "-";
  std::string temporary = UndoTemporaryName(o.undo_file);
  std::string shown_undo = ShownName(o.undo_file);
  int fd = 1;
  // Where the file system makes them, a file with no name until it is
  // whole, so that a run killed meanwhile leaves nothing; else one named
  // at once, removed at an interrupt.
  bool unnamed = false;
  if (!to_output) {
    bool refused = false;
    fd = HostCreateUnnamed(DirectoryOf(o.undo_file).c_str(), refused);
    unnamed = fd >= 0;
    if (fd < 0 && refused) {
      fd = HostCreateUnique(temporary);
      if (fd >= 0) HostRemoveAtStop(temporary.c_str());
    }
    if (fd < 0) {
      UndoFailed(shown_undo + ": cannot write the undo order",
                 FailureWords(-fd));
    }
  }
  bool has_name = !to_output && !unnamed;
  // Ends the run after a failure, the temporary file removed.
  auto fail = [&](const std::string& doing, const std::string& words) {
    if (!to_output) {
      if (fd >= 0) HostClose(fd);
      if (has_name) HostRemove(temporary.c_str());
    }
    UndoFailed(shown_undo + ": " + doing, words);
  };
  auto lines = [fd](const std::string& text) {
    long put = HostWrite(fd, text.data(), text.size());
    if (put < 0) return static_cast<int>(put);
    return static_cast<size_t>(put) == text.size() ? 0 : 1;
  };
  int r =
      reversal ? ReversalLines(order.records, lines) : UndoLines(order, lines);
  if (r != 0) {
    fail("cannot write the undo order",
         r < 0 ? FailureWords(-r) : std::string(": the device is full"));
  }
  if (to_output) return;
  if (int synced = HostSyncFile(fd); synced < 0) {
    fail("cannot sync the undo order", FailureWords(-synced));
  }
  // Once named, the order stands in the name's place: from here on a
  // signal is held as the journal's stage holds it, so that the run still
  // ends saying that the file was not written.
  if (int held = HostHoldStops(); held < 0) {
    fail("cannot hold signals", FailureWords(-held));
  }
  if (unnamed) {
    if (int linked = HostNameUnique(fd, temporary); linked < 0) {
      fail("cannot give the undo order its name", FailureWords(-linked));
    }
    has_name = true;
  }
  int closed = HostClose(fd);
  fd = -1;
  if (closed < 0) fail("cannot sync the undo order", FailureWords(-closed));
  if (int named = HostRenameOver(temporary.c_str(), o.undo_file.c_str());
      named < 0) {
    fail("cannot give the undo order its name", FailureWords(-named));
  }
  HostRemoveAtStop(nullptr);
  if (int synced = HostSyncDirectory(DirectoryOf(o.undo_file).c_str());
      synced < 0) {
    UndoFailed(shown_undo + ": cannot sync the undo order's directory",
               FailureWords(-synced));
  }
}

// The header, the record size and the records, from the options or from
// the file's own header; a layout that cannot be taken ends the run.
FileLayout TakeLayout(const ReorderOptions& o, ReorderLayout& f) {
  uint64_t size = static_cast<uint64_t>(f.size);
  FileLayout taken;
  if (o.format == FileFormat::None) {
    f.header = o.header;
    f.record_size = o.record_size;
    if (size < f.header) {
      Stop(Refused, "the file holds " + std::to_string(f.size) +
                        " bytes, fewer than the header's " +
                        std::to_string(f.header) + "; nothing was written");
    }
    f.records = (size - f.header) / f.record_size;
    if (o.records_given && o.records > f.records) {
      Stop(Refused, "--records=" + std::to_string(o.records) +
                        ", but the file holds " + std::to_string(f.records) +
                        " whole records of " + std::to_string(f.record_size) +
                        " bytes after the header; nothing was written");
    }
    if (o.records_given) f.records = o.records;
    return taken;
  }
  ReadAt read = [fd = f.fd](uint8_t* buf, size_t n, uint64_t at) {
    return HostReadAt(fd, buf, n, static_cast<int64_t>(at));
  };
  LayoutRead r = o.format == FileFormat::Npy ? ReadNpyLayout(read, size)
                                             : ReadWavLayout(read, size);
  if (r.failure != 0) {
    Stop(Failed,
         "cannot read" + FailureWords(r.failure) + "; nothing was written");
  }
  if (!r.wrong.empty()) {
    Stop(Refused, r.wrong + "; nothing was written");
  }
  taken = std::move(r.layout);
  // What the command line says beside the file's header must be what the
  // header says.
  struct {
    bool given;
    const char* option;
    uint64_t value, file;
    const char* before;
    const char* after;
  } agree[] = {
      {o.record_size != 0, "-r", o.record_size, taken.record_size,
       "its records are ", " bytes"},
      {o.header_given, "-H", o.header, taken.header, "its header is ",
       " bytes"},
      {o.records_given, "--records", o.records, taken.records, "it holds ",
       " records"},
  };
  for (const auto& a : agree) {
    if (!a.given || a.value == a.file) continue;
    Stop(Refused,
         std::string(a.option) + (a.option[1] == '-' ? "=" : " ") +
             std::to_string(a.value) + " disagrees with the file's " +
             (o.format == FileFormat::Npy ? "npy header" : "wav chunks") +
             ": " + a.before + std::to_string(a.file) + a.after +
             "; nothing was written");
  }
  f.header = taken.header;
  f.record_size = taken.record_size;
  f.records = taken.records;
  return taken;
}

// Reads the keys given by field name, now that the dtype is known, and
// checks every key against the file's record size; gives the named keys'
// lines for a dry run. A key that cannot be read ends the run.
std::vector<std::string> TakeNamedKeys(ReorderOptions& o,
                                       const ReorderLayout& f,
                                       const FileLayout& taken) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < o.keys.size(); ++i) {
    if (!o.key_names[i].empty()) {
      std::string wrong;
      std::string text = FieldKeyText(taken, o.key_names[i], wrong);
      if (text.empty()) Stop(Refused, wrong + "; nothing was written");
      wrong = ParseSortKey(text, o.keys[i]);
      if (!wrong.empty()) {
        Stop(Refused, "sort key '" + ShownName(o.key_names[i]) + "', " + text +
                          ": " + wrong + "; nothing was written");
      }
      lines.push_back("sort key '" + ShownName(o.key_names[i]) + "': " + text);
    }
    if (o.format == FileFormat::None) continue;  // checked with the options
    std::string wrong = CheckSortKey(o.keys[i], f.record_size);
    if (!wrong.empty()) Stop(Refused, wrong + "; nothing was written");
  }
  return lines;
}

}  // namespace

// The records from which a reversal goes by rule whatever the room: its
// moves would take 16 MiB.
constexpr uint64_t RuleRecords = uint64_t{1} << 20;

int main(int argc, char** argv) {
  std::set_new_handler(OnNoMemory);
  if (HostOpenStandardDescriptors() < 0) End(Failed);
  OptionsRead read = ReadReorderOptions(argc, argv);
  if (!read.ok) {
    std::string text = WrongUseText(read.wrong_use);
    long put = HostConsole(text.data(), text.size());
    (void)put;
    End(WrongUse);
  }
  const ReorderOptions& o = read.options;
  if (o.help || o.version) {
    Print(o.help ? ReorderHelpText : ReorderVersionText);
    End(std::fflush(stdout) == 0 ? Done : Failed);
  }
  shown = ShownName(o.data_file);
  // SIGPIPE and SIGXFSZ fail a write instead of ending the run.
  HostFailBrokenWrites();

  ReorderLayout f;
  f.fd = HostOpen(o.data_file.c_str(), true, &f.state);
  if (f.fd < 0) {
    Stop(Failed, "cannot open for writing" + FailureWords(-f.fd) +
                     "; nothing was written");
  }
  if (f.state.kind != HostFileKind::Regular) {
    Stop(Failed,
         "not a regular file, so no journal can keep it safe; "
         "nothing was written");
  }
  // Messages must not land in the file, its journal or an input.
  JournalPlace place =
      FindJournalPlace(o.data_file, f.fd, f.state, "keldoran-reorder");
  bool console = HostQuietConsoleOn(f.state) > 0;
  console |= QuietConsoleOnJournals(place) > 0;
  for (const std::string& input : {o.list, o.undo_file}) {
    if (!input.empty() && input != "-") {
      console |= HostQuietConsoleOnPath(input.c_str()) > 0;
    }
  }
  if (console) {
    Stop(Refused,
         "standard output or error is the data file, a journal or "
         "an input; nothing was written");
  }
  if (place.directory.empty()) {
    Stop(Failed,
         "no journal can be made: " + place.why + "; nothing was written");
  }
  // The undo order must not land on the data file or take a journal's
  // name.
  if (!o.undo_file.empty() && o.undo_file != "-") {
    HostFileState undo;
    std::string real = HostRealPath(o.undo_file.c_str());
    if ((HostLookUp(o.undo_file.c_str(), undo) == 0 &&
         undo.device == f.state.device && undo.inode == f.state.inode) ||
        IsJournalName(o.undo_file) || IsJournalName(real)) {
      Say(ShownName(o.undo_file) +
          ": is the data file or a journal's name, so it cannot take the "
          "undo order; nothing was written");
      End(Refused);
    }
    if (std::string why = UndoNameRefused(o.undo_file); !why.empty()) {
      Say(ShownName(o.undo_file) + ": " + why +
          ", so it cannot take the undo order; nothing was written");
      End(Refused);
    }
    // The undo order takes its name before the first write: over the order
    // or swap file, a run that then fails would leave that file the
    // inverse of itself, and the data file as it was.
    HostFileState list;
    if (!o.list.empty() && o.list != "-" &&
        HostLookUp(o.undo_file.c_str(), undo) == 0 &&
        HostLookUp(o.list.c_str(), list) == 0 && undo.device == list.device &&
        undo.inode == list.inode) {
      Say(ShownName(o.undo_file) +
          ": is the order or swap file of the run, so it cannot take the "
          "undo order; nothing was written");
      End(Refused);
    }
  }
  int journal_given = IsAJournal(o.data_file, f.fd, f.state, place);
  if (journal_given < 0) {
    Stop(Failed, "cannot read" + FailureWords(-journal_given) +
                     "; nothing was written");
  }
  if (journal_given > 0) {
    Stop(Refused, "is a journal, not a data file; nothing was written");
  }
  // The same lock as keldoran's, so that the two never run on one file at
  // once.
  int locked = TryDataLock(f.fd, f.state);
  if (locked < 0) {
    Stop(Failed,
         "cannot lock" + FailureWords(-locked) + "; nothing was written");
  }
  if (locked == DataLockShared) {
    Stop(Failed,
         "the lock handed on is a shared one, not enough to write; "
         "nothing was written");
  }
  if (locked != 0) {
    Say(shown + ": waiting for another program to release its lock");
    locked = HostWaitForLock(f.fd);
    if (locked < 0) {
      Stop(Failed,
           "cannot lock" + FailureWords(-locked) + "; nothing was written");
    }
  }
  // The file clock just before the state that the write-back compares
  // with (see TimesVouch).
  f.seen_at = HostFileClock();
  int known = HostState(f.fd, f.state);
  if (known < 0) {
    Stop(Failed,
         "cannot read" + FailureWords(-known) + "; nothing was written");
  }
  // A journal of either program beside the file first: it puts the file
  // right, or the run ends. A dry run judges it alone, and ends as the run
  // would on one it refuses.
  const RunRecords run = {static_cast<int64_t>(o.header),
                          static_cast<int64_t>(o.record_size)};
  Recovery recovered =
      o.dry_run ? ForeseeRecovery(place, o.data_file, f.fd, f.state,
                                  f.state.size, run)
                : Recover(place, o.data_file, f.fd, f.state, f.state.size, run);
  if (o.dry_run && recovered.outcome != Recovery::Refused) {
    for (const std::string& line : recovered.said)
      Print("journal: " + line + "\n");
    if (recovered.outcome == Recovery::Done) {
      Print("journal: what follows is the file as it is now\n");
    }
    recovered = {Recovery::Nothing, {}, false, 0, ""};
  }
  for (const std::string& line : recovered.said) Say(line);
  if (recovered.outcome == Recovery::Refused) {
    Stop(JournalBad, "the journal is kept, and nothing was written");
  }
  if (recovered.outcome == Recovery::Failed) {
    Stop(Failed, recovered.doing + FailureWords(recovered.number));
  }
  // Records that the journal wrote back make a summary of "0 change
  // place" untrue.
  bool put_back = recovered.outcome == Recovery::Done && recovered.wrote;
  bool forward = recovered.forward;
  if (recovered.outcome == Recovery::Done) {
    f.seen_at = HostFileClock();
    known = HostState(f.fd, f.state);
    if (known < 0) {
      Stop(Failed,
           "cannot read" + FailureWords(-known) + "; nothing was written");
    }
  }

  f.size = f.state.size;
  FileLayout taken = TakeLayout(o, f);
  uint64_t trailing =
      static_cast<uint64_t>(f.size) - f.header - f.records * f.record_size;
  // Bytes left over after the last whole record most often mean a wrong
  // record size or header: said at once, whatever -q says.
  if (trailing > 0 && !o.records_given && o.format == FileFormat::None) {
    std::string bytes =
        std::to_string(trailing) + (trailing == 1 ? " byte" : " bytes");
    Say(shown + ": " +
        (f.records == 0
             ? bytes + " after the header, fewer than one record of " +
                   std::to_string(f.record_size) +
                   " bytes: no whole record, and they stay as they are"
             : bytes + " after the last whole record, which stay as they are"));
  }
  std::vector<std::string> named = TakeNamedKeys(read.options, f, taken);

  progress = {o.progress == Progress::On ||
                  (o.progress == Progress::Auto && HostIsTerminal(2)),
              Now(), 0, false};
  Order order;
  // --reverse alone is a plan by rule, its moves never made, where they
  // would take 16 MiB or more, or would not fit a step: its journal then
  // holds no more than the room. A smaller one keeps the journal of one
  // step.
  const uint64_t room_given = std::max<uint64_t>(o.journal_size, f.record_size);
  uint64_t pair_bytes = 0;
  const bool rule = o.source == OrderSource::None &&
                    (__builtin_mul_overflow(f.records - f.records % 2,
                                            f.record_size, &pair_bytes) ||
                     pair_bytes > room_given || f.records >= RuleRecords);
  if (o.source == OrderSource::SortKeys) {
    order = SortedByKeys(o, f);
  } else if (rule) {
    BeginStage("planning");
    order.records = f.records;
  } else if (o.source == OrderSource::None) {
    BeginStage("planning");
    order = ReversedOrder(f.records);
  } else {
    InputVerdict v = ReadList(o, f.records);
    if (!v.accepted) {
      ClearProgress();
      for (const std::string& finding : v.findings) Say(finding);
      Say("the inputs were refused, so nothing was written");
      End(Refused);
    }
    BeginStage("planning");
    order = o.reverse ? ThenReversed(std::move(v.order)) : std::move(v.order);
  }
  // From the order made to the journal's first write: the write-back
  // goes on with the stage.
  if (progress.stage != "planning") BeginStage("planning");
  // A slot that would get the bytes it holds already is not changed; the
  // comparison that finds them is part of the planning.
  // A rule's pairs of equal records are found as its steps write them.
  // The old bytes read for it are kept for a write-back that holds them,
  // no more than its room.
  HeldRecords old_bytes(std::min<uint64_t>(o.journal_size, HeldAtMost));
  int compared = rule ? 0
                      : LeaveOutEqualMoves(
                            f, order,
                            [](const char*, uint64_t done, uint64_t total) {
                              DrawProgress("planning", done, total);
                            },
                            &old_bytes);
  if (compared < 0) {
    Stop(Failed,
         "cannot read" + FailureWords(-compared) + "; nothing was written");
  }
  // A rule's records that change place are those of its pairs.
  uint64_t changed = rule ? f.records - f.records % 2 : order.moves.size();
  // The journal holds at least one record at a time.
  uint64_t journal_room = o.journal_size;
  if (journal_room < f.record_size) {
    journal_room = f.record_size;
    Say(shown + ": --journal-size of " + std::to_string(o.journal_size) +
        " bytes is raised to one record, " + std::to_string(f.record_size) +
        " bytes");
  }
  // A rule's room need hold no more than its pairs.
  if (rule && pair_bytes > 0 && pair_bytes < journal_room) {
    journal_room = pair_bytes;
  }
  const bool in_steps = rule || GoesInSteps(order, f.record_size, journal_room);
  if (in_steps) old_bytes.Release();
  SteppedSize stepped = {0, 1, 0};
  if (changed > 0 && rule) {
    stepped = ReversedJournalSize(f.records, f.record_size, journal_room);
  } else if (changed > 0 && in_steps) {
    // The steps are counted by a walk of the whole plan, which the run
    // makes anyway: only the dry run, which prints them, counts them here.
    stepped =
        SteppedJournalSize({order.moves.data(), order.moves.size()}, f.records,
                           f.record_size, journal_room, o.dry_run);
  }
  int64_t journal_size = changed == 0 ? 0
                         : in_steps
                             ? static_cast<int64_t>(stepped.journal)
                             : ReorderJournalSize(changed, f.record_size);

  // On a file system that writes changed blocks anew, the writes in place
  // and a put-back take room too: every block the changed slots touch.
  HostRoom room = {0, 1, false};
  if (changed > 0 && HostRoomOf(f.fd, room) < 0) room = {0, 1, false};
  int64_t touched = 0;
  if (room.copy_on_write) {
    BlocksTouched blocks(room.block);
    for (const Move& m : order.moves) {
      blocks.Add(static_cast<int64_t>(f.header + m.slot * f.record_size),
                 static_cast<int64_t>(f.record_size));
    }
    if (rule && changed > 0) {
      // The pairs: all the records but a middle one.
      const uint64_t half = f.records / 2;
      blocks.Add(static_cast<int64_t>(f.header),
                 static_cast<int64_t>(half * f.record_size));
      blocks.Add(
          static_cast<int64_t>(f.header + (f.records - half) * f.record_size),
          static_cast<int64_t>(half * f.record_size));
    }
    touched = blocks.Bytes();
  }
  WriteBackRoom needs = RoomOfWriteBack(journal_size, touched, room);
  std::string blocked = changed == 0
                            ? std::string()
                            : JournalBlocked(place, journal_size, room, needs);
  if (o.dry_run) {
    ClearProgress();
    for (const std::string& line : taken.shown) Print(line + "\n");
    for (const std::string& line : named) Print(line + "\n");
    Print("layout: " + std::to_string(f.size) +
          " bytes: " + std::to_string(f.header) + " header bytes, " +
          std::to_string(f.records) + " records of " +
          std::to_string(f.record_size) + " bytes, " +
          std::to_string(trailing) + " trailing bytes\n");
    Print(f.header == 0
              ? std::string("header: none\n")
              : "header: bytes 0 to " + std::to_string(f.header - 1) + ": " +
                    FirstBytesShown(f.fd, 0, static_cast<int64_t>(f.header)) +
                    "\n");
    if (f.records > 0) {
      Print("record 0: bytes " + std::to_string(f.header) + " to " +
            std::to_string(f.header + f.record_size - 1) + ": " +
            FirstBytesShown(f.fd, static_cast<int64_t>(f.header),
                            static_cast<int64_t>(f.record_size)) +
            "\n");
    }
    // A list in steps may write a record more than once on its way.
    const uint64_t writes =
        in_steps && !rule ? stepped.written : changed * f.record_size;
    Print("would write: " + Summary(f.records, changed, writes,
                                    static_cast<uint64_t>(journal_size)));
    int64_t free_space = HostFreeSpace(place.directory.c_str());
    Print(
        "journal: " + std::to_string(journal_size) + " bytes, in " +
        ShownName(place.directory) + ", with " +
        (free_space < 0 ? std::string("unknown") : std::to_string(free_space)) +
        " bytes free there\n");
    if (changed > 0 && in_steps) {
      Print("steps: " + std::to_string(stepped.steps) + ", each with at most " +
            std::to_string(journal_room) +
            " bytes of old records in the journal (--journal-size)\n");
    }
    if (room.copy_on_write) {
      Print("room: " + std::to_string(needs.total()) +
            " bytes on a file system that writes changed blocks anew: " +
            std::to_string(needs.journal) + " for the journal, " +
            std::to_string(needs.in_place) + " for the records written, " +
            std::to_string(needs.reserve) + " held for putting them back, " +
            std::to_string(room.free) + " free\n");
    }
    if (std::fflush(stdout) != 0) End(Failed);
    // The run would end here, with this line.
    if (!blocked.empty()) Stop(Failed, blocked);
    CheckUndoDirectory(o.undo_file);
    End(Done);
  }
  if (changed == 0) {
    // The undo order of a run that changes nothing leaves every record
    // where it is; it is written all the same, so that a script that
    // applies it later never applies the order of an earlier run.
    if (!o.undo_file.empty()) {
      CheckUndoDirectory(o.undo_file);
      WriteUndo(o, order, rule);
    }
    ClearProgress();
    if (!o.quiet && o.undo_file != "-") {
      Print(put_back ? SummaryAfterPutBack(f.records, 0, 0, 0, forward)
                     : Summary(f.records, 0, 0, 0));
    }
    End(std::fflush(stdout) == 0 ? Done : Failed);
  }
  if (!blocked.empty()) Stop(Failed, blocked);
  CheckUndoDirectory(o.undo_file);
  if (!o.undo_file.empty()) WriteUndo(o, order, rule);
  // The signals that stop the run are held from the journal on, so that
  // the run may put the file back before it ends by them.
  if (int held = HostHoldStops(); held < 0) {
    Stop(Failed,
         "cannot hold signals" + FailureWords(-held) + "; nothing was written");
  }
  ReorderResult r =
      rule ? ReverseRecords(
                 f, place, [] { return HostHeldStop(); }, DrawProgress,
                 journal_room, needs.reserve)
           : ReorderRecords(
                 f, order, place, [] { return HostHeldStop(); }, DrawProgress,
                 needs.reserve, journal_room, &old_bytes);
  ClearProgress();
  switch (r.outcome) {
    case ReorderResult::Done:
      if (r.signal != 0) {
        Say(shown + ": interrupted; " + r.reason +
            ", so its journal finished the run: the file holds the new "
            "order");
      } else if (r.number != 0) {
        Say(shown + ": the file holds the new order, but " + r.reason +
            r.words);
      }
      break;
    case ReorderResult::NotWritten:
      if (r.signal != 0) {
        Say(shown + ": interrupted; nothing was written");
        HostEndBySignal(r.signal);
      }
      Stop(Failed, r.reason + r.words + "; nothing was written");
    case ReorderResult::PutBack:
      if (r.signal != 0) {
        Say(shown + ": interrupted; the file was put back as it was");
        HostEndBySignal(r.signal);
      }
      Stop(Failed, r.reason + r.words + "; the file was put back as it was");
    case ReorderResult::Unfinished:
      Stop(Failed, r.reason + r.words +
                       "; the file may hold records of both orders until the "
                       "next run of keldoran or keldoran-reorder finishes "
                       "from the journal, " +
                       ShownName(place.name) + ", what this run began");
    case ReorderResult::Mixed:
      Stop(Failed, r.reason + r.words +
                       "; the file could not be put back: it may hold records "
                       "of both orders until the next run of keldoran or "
                       "keldoran-reorder puts it back from the journal, " +
                       ShownName(place.name));
  }
  // The undo order may be on standard output: nothing else goes there.
  if (!o.quiet && o.undo_file != "-") {
    Print(put_back ? SummaryAfterPutBack(f.records, r.changed, r.data_bytes,
                                         static_cast<uint64_t>(journal_size),
                                         forward)
                   : Summary(f.records, r.changed, r.data_bytes,
                             static_cast<uint64_t>(journal_size)));
  }
  const char* unprinted =
      "the file holds the new order, but standard output could not be "
      "written";
  bool printed = std::fflush(stdout) == 0;
  if (r.outcome == ReorderResult::Done && r.signal != 0) {
    if (!printed) Say(shown + ": " + unprinted);
    HostEndBySignal(r.signal);
  }
  // A signal after the last record ends the run by it, once its line is
  // out, so that the caller's loop or chain stops too.
  if (int sig = HostHeldStop()) {
    if (!printed) Say(shown + ": " + unprinted);
    Say(shown +
        ": interrupted after the new order was written; the file "
        "holds it");
    HostEndBySignal(sig);
  }
  if (!printed) Stop(Failed, unprinted);
  End(Done);
}
