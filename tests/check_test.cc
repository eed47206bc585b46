// SPDX-License-Identifier: MIT
// keldoran-check end to end: its findings, its exit statuses, and its
// verdict against what the real keldoran does with the same list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// The options come by value, so setting the binary here leaves the caller's copy as it was, while
// a user, an environment or descriptors set in it still hold for the checker.
RunResult Check(const std::string& dir, const std::vector<std::string>& args,
                RunOptions options = {}) {
  options.binary = CheckBinary();
  return RunProgram(dir, args, options);
}

// Lines are split at LF only: a CR would stay at the end of its line, and a last line without an
// LF still counts as one.
std::vector<std::string> OutputLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The bytes of a word as the checker quotes it.
std::string Unquoted(const std::string& quoted) {
  std::string bytes;
  // The loop starts after the opening quote and stops before the closing one, so the text passed
  // in must have both. Inside them it undoes, escape by escape, what Quoted wrote.
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      bytes += quoted[i];
      continue;
    }
    char c = quoted[++i];
    if (c == 't') {
      bytes += '\t';
    } else if (c == 'n') {
      bytes += '\n';
    } else if (c == 'x') {
      // For \xef, i stands on the x here. The two digits after it give 239, and i moves on by 2,
      // so that the loop's own step lands on the byte after the escape.
      bytes +=
          static_cast<char>(std::stoi(quoted.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // What is left is a quote or a backslash, which stands for itself once the backslash before
      // it is dropped.
      bytes += c;
    }
  }
  return bytes;
}

// Runs the checker with --pairs and keldoran on the same list and data
// file, and asserts that the pairs the checker accepts are those keldoran
// applies, in order, and that the lines it skips are those keldoran
// reports, with the same console text.
::testing::AssertionResult AgreesWithKeldoran(const ScratchDir& dir,
                                              size_t recsize, size_t header,
                                              size_t count,
                                              const std::string& list) {
  // Records that differ from each other, so that the result shows the order.
  std::string data = Pattern(header + count * recsize + 3, 17);
  // The 3 bytes after the last record are less than one record for the recsize of 11 that the
  // callers pass: 16 + 6 * 11 + 3 is 85 bytes, which hold 6 whole records and no seventh.
  WriteFile(dir / "data", data);
  WriteFile(dir / "swaps", list);
  std::vector<std::string> args = {std::to_string(recsize), "data", "swaps",
                                   std::to_string(header)};
  // The checker goes first, while the file is still as the run will find it; the run below
  // exchanges the records in place.
  RunResult checked =
      Check(dir.path(), {"--pairs", args[0], args[1], args[2], args[3]});
  // Status 1 only says that there are findings, which many of the lists are meant to have. Status
  // 2 means that nothing was checked, so there is no verdict to compare.
  if (checked.status == 2) {
    return ::testing::AssertionFailure() << "cannot check: " << checked.err;
  }
  // order[n] is the number of the record that now stands in slot n. It starts with each record in
  // its own slot, and each accepted pair then exchanges two entries, just as ApplySwaps exchanges
  // two slots.
  std::vector<int> order(count);
  for (size_t n = 0; n < count; ++n) order[n] = static_cast<int>(n);
  std::string console;
  for (const std::string& line : OutputLines(checked.out)) {
    if (line.rfind("swaps:", 0) != 0) continue;
    unsigned a, b;
    // The list's line number is matched but not stored, so a result of 2 means that both record
    // numbers were read. A line of any other wording gives less, and leaves the order alone.
    if (std::sscanf(line.c_str(), "swaps:%*u: exchanges records %u and %u", &a,
                    &b) == 2) {
      std::swap(order[a], order[b]);
    }
    // Both marks are asked for, so that a finding which merely quotes a word of the list is not
    // taken for a skipped line.
    size_t shows = line.find("; keldoran shows \"");
    if (line.find(": skipped: ") != std::string::npos &&
        shows != std::string::npos) {
      // The mark is 18 characters long with its quote, so 17 further on is the opening quote,
      // where Unquoted wants to start. The CR LF is what ReadSwapList puts after each report.
      console += Unquoted(line.substr(shows + 17)) + "\r\n";
    }
  }
  RunResult ran = RunProgram(dir.path(), args);
  // This run is not in strict mode, so findings do not stop it: a status other than 0 is a failure
  // whatever the checker said.
  if (ran.status != 0) {
    return ::testing::AssertionFailure()
           << "keldoran ended with " << ran.status << ": " << ran.out;
  }
  ::testing::AssertionResult skipped_alike = ConsoleIs(ran.err, console);
  if (!skipped_alike) {
    return ::testing::AssertionFailure()
           << "keldoran skipped otherwise than the checker said: "
           << skipped_alike.message();
  }
  ::testing::AssertionResult same = SameBytes(
      ReadFile(dir / "data"), Reordered(data, header, recsize, order));
  if (!same) return same << " (the pairs differ)";
  return ::testing::AssertionSuccess();
}

TEST(CheckTest, ReportsEachFindingAtItsLineAndAgreesWithKeldoran) {
  ScratchDir dir;
  std::string full;
  // These 1000 lines fill the SwapList up to MaxSwaps, so the line that a case adds after them is
  // the first to meet a full list, as number 1001.
  for (int i = 0; i < 1000; ++i) full += "0 1\r\n";
  struct {
    const char* what;
    std::string list;
    std::string finding;  // the finding's line, as the checker writes it
  } cases[] = {
      {"same record", "4 4\r\n",
       "swaps:1: skipped: the two records are the same, 4; keldoran shows "
       "\"Skipping : \""},
      {"first past the last", "1\r\n9 1 too far\r\n",
       "swaps:2: skipped: record 9 is past the last record, 5; keldoran shows "
       "\"Skipping : too far\""},
      {"second past the last", "1 400\r\n",
       "swaps:1: skipped: record 400 is past the last record, 5; keldoran "
       "shows \"Skipping : \""},
      {"list full", full + "2 3\r\n",
       "swaps:1001: skipped: the list is full: 1000 pairs were accepted "
       "before this line; keldoran shows \"Skipping : \""},
      {"not a number", "1 3x\r\n",
       "swaps:1: record number \"3x\" is not a number: it reads as 0"},
      {"above 65535", "65537 2\r\n",
       "swaps:1: record number \"65537\" is above 65535: it reads as 1"},
      {"negative", "-65535 2\r\n",
       "swaps:1: record number \"-65535\" is negative: it reads as 1"},
      {"one number", "5\r\n",
       "swaps:1: there is one record number only: the second reads as 0"},
      {"a tab", "1\t3 2\r\n",
       "swaps:1: record number \"1\\t3\" holds a tab: a tab is part of a word, "
       "not a space between words"},
      {"LF line ends", "1 3\n",
       "swaps:1: the line holds an LF: lines end at CR, so lines that end in "
       "LF alone run together into one; convert the list with sed "
       "'s/$/\\r/'"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "1 3\r\n",
       "swaps:1: the file starts with a byte-order mark, which becomes part "
       "of the first word"},
      {"cut at 255", "2 3" + std::string(300, 'x') + "\r\n1 2\r\n",
       "swaps:1: the line is longer than 255 characters: the rest of it is "
       "not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This call also writes the list to the file swaps, which the checker reads again a few lines
    // down. Its run has exchanged records by then, hence the fresh data file.
    EXPECT_TRUE(AgreesWithKeldoran(dir, 11, 16, 6, c.list));
    WriteFile(dir / "data", Pattern(16 + 6 * 11 + 5, 3));
    RunResult r = Check(dir.path(), {"11", "data", "swaps", "16"});
    // Every case has at least its one finding, so the status is 1 even where the pair itself is
    // accepted, as with 65537 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = OutputLines(r.out);
    // The finding must be a whole line of the output, but others may stand beside it: the list of
    // LF line ends is also told that its second word, which holds the LF, is not a number.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.finding), lines.end())
        << r.out;
  }
}

// The checker's layout names the recsize and headerbytes it read, and
// keldoran exchanges the records that those cut: the same parameter must
// give both programs the same numbers.
TEST(CheckTest, ReadsTheNumberParametersAsTheRunDoes) {
  ScratchDir dir;
  const std::string data = Pattern(16 + 6 * 11 + 5, 3);
  WriteFile(dir / "swaps", "0 1\r\n");
  // The wrapped values are 65536 + 11 and 65536 + 16, so they must come out as the plain 11 and
  // 16. $b and $10 are the same two numbers in hexadecimal. Where a parameter holds a space
  // inside, the number before it counts: 1 6 is 1.
  struct {
    const char* recsize;
    const char* header;
    unsigned size, headerbytes;  // what the run reads
  } cases[] = {
      {"11", "16", 11, 16},       {" 11 ", " 16", 11, 16},
      {"11 16", "16", 11, 16},    {"1 6", "16", 1, 16},
      {"11", "16 11", 11, 16},    {"11", "1 6", 11, 1},
      {"+11", "$10", 11, 16},     {"$b", "0016", 11, 16},
      {"65547", "65552", 11, 16}, {"$B x", "16", 11, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.recsize) + "|" + c.header);
    WriteFile(dir / "data", data);
    const std::vector<std::string> args = {c.recsize, "data", "swaps",
                                           c.header};
    RunResult checked = Check(dir.path(), args);
    // The zeros stay when the checker prints no layout line, and the comparisons below then fail
    // rather than use numbers left from the case before.
    unsigned header = 0, records = 0, size = 0;
    for (const std::string& line : OutputLines(checked.out)) {
      // A line that does not start with the word layout stops the match before any number is
      // stored, so the loop can hand every line to sscanf.
      std::sscanf(line.c_str(),
                  "layout: %*u bytes: %u header bytes, %u records of %u",
                  &header, &records, &size);
    }
    EXPECT_EQ(size, c.size) << checked.out;
    EXPECT_EQ(header, c.headerbytes) << checked.out;
    // The run exchanges records in the file, so from here on the data file shows which layout the
    // run itself used.
    ASSERT_EQ(RunProgram(dir.path(), args).status, 0);
    std::vector<int> order(records);
    // The number of records is the checker's: the 87 bytes give 6 for 11 after 16, but 71 for a
    // recsize of 1, and 7 for a headerbytes of 1.
    for (unsigned n = 0; n < records; ++n) order[n] = static_cast<int>(n);
    if (records > 1) std::swap(order[0], order[1]);
    // The expected bytes are cut by the checker's numbers and the real ones by the run's, so a
    // parameter that the two read differently shows up here as different bytes.
    EXPECT_TRUE(SameBytes(ReadFile(dir / "data"),
                          Reordered(data, header, size, order)));
  }
}

TEST(CheckTest, SaysNothingOfAListThatReadsAsWritten) {
  ScratchDir dir;
  WriteFile(dir / "data", Pattern(16 + 6 * 11 + 5, 3));
  // The word after the second number is no finding on an accepted line. The pair 4 4 would be
  // skipped if it were read, so the zero findings below also show that reading stops at the
  // Ctrl-Z.
  WriteFile(dir / "swaps",
            "0 5\r\n1 2 then\r\n2 3\r\n\x1A"
            "4 4\r\n");
  RunResult r = Check(dir.path(), {"11", "data", "swaps", "16"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The whole output is compared. Five records change place: after 0 5, 1 2 and 2 3 the slots hold
  // 5, 2, 3, 1, 4 and 0, so record 4 alone is where it was.
  EXPECT_EQ(r.out,
            "layout: 87 bytes: 16 header bytes, 6 records of 11 bytes, 5 "
            "trailing bytes\n"
            "header: bytes 0 to 15: 3f ce b9 12 eb 36 2a 4b 3b da 0d d2 5f a8 "
            "19 45 \"?\\xce\\xb9\\x12\\xeb6*K;\\xda\\x0d\\xd2_\\xa8\\x19E\"\n"
            "record 0: bytes 16 to 26: 53 9e a3 1c 03 e3 f5 2b b1 37 f2 "
            "\"S\\x9e\\xa3\\x1c\\x03\\xe3\\xf5+\\xb17\\xf2\"\n"
            "a Ctrl-Z ends the list: the text after it is not read\n"
            "lines read: 3\npairs accepted: 3\nlines skipped: 0\n"
            "findings: 0\nrecords that change place: 5\n");
}

TEST(CheckTest, TellsTheErrorsKeldoranEndsWithBeforeItWrites) {
  ScratchDir dir;
  WriteFile(dir / "swaps", "1 2\r\n");
  WriteFile(dir / "data", Pattern(1000, 3));
  WriteFile(dir / "many", Pattern(3002, 3));
  // Some numbers are chosen for where they wrap or end. 65546 is 65536 + 10, so the file is cut
  // into records of 10. The 255 zeros of the last case push the 16 past MaxText, so recsize reads
  // as 0 and the run would end with error 200, not load records of 16 bytes.
  struct {
    std::vector<std::string> args;
    std::string finding;
    std::string also;  // a finding of the parameters
  } cases[] = {
      {{"ten", "data", "swaps"},
       "data: keldoran ends with run-time error 200 before it writes "
       "anything: recsize is 0: no record to load",
       "keldoran-check: recsize: \"ten\" is not a number: it reads as 0"},
      {{"10", "data", "swaps", "1001"},
       "data: keldoran ends with run-time error 100 before it writes "
       "anything: there is no whole record after the header: the file "
       "holds 1000 bytes",
       "swaps:1: skipped: record 1 is past the end: the file holds no "
       "record; keldoran shows \"Skipping : \""},
      {{"1", "many", "swaps"},
       "many: keldoran ends with run-time error 203 before it writes "
       "anything: the file holds 3002 whole records; keldoran holds at most "
       "3001, and keldoran-reorder has no such limit",
       "records that change place: 0"},
      {{"65546", "data", "swaps"},
       "lines skipped: 0",
       "keldoran-check: recsize: \"65546\" is above 65535: it reads as 10"},
      {{"10", "data", "swaps", "0", "extra"},
       "keldoran-check: the parameters after headerbytes are ignored",
       "records that change place: 2"},
      {{"11 16", "data", "swaps"},
       "keldoran-check: recsize: \"11 16\" holds a space: only its first "
       "word is read, and it reads as 11",
       "layout: 1000 bytes: 0 header bytes, 90 records of 11 bytes, 10 "
       "trailing bytes"},
      {{"10", "data", "swaps", "1 6"},
       "keldoran-check: headerbytes: \"1 6\" holds a space: only its first "
       "word is read, and it reads as 1",
       "layout: 1000 bytes: 1 header bytes, 99 records of 10 bytes, 9 "
       "trailing bytes"},
      {{std::string(255, '0') + "16", "data", "swaps"},
       "keldoran-check: recsize: the parameter is longer than 255 characters: "
       "the rest of it is not read",
       "data: keldoran ends with run-time error 200 before it writes "
       "anything: recsize is 0: no record to load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finding);
    RunResult r = Check(dir.path(), c.args);
    // What the run would end with counts as a finding, and so does an odd parameter on a run that
    // would go through. Status 2 is kept for inputs that the checker itself cannot read.
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = OutputLines(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.finding), lines.end())
        << r.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.also), lines.end())
        << r.out;
  }
  // The checker has read this file under several layouts by now and must not have written to it.
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), Pattern(1000, 3)));
  // Exactly as many records as the table holds: no error, as in keldoran.
  WriteFile(dir / "full", Pattern(3001, 3));
  // 3001 is MaxRecords, so the last record, number 3000, takes the last slot of the table. One
  // byte more, as in the file many, is the first size refused.
  RunResult full = Check(dir.path(), {"1", "full", "swaps"});
  EXPECT_EQ(full.status, 0) << full.out;
  std::vector<std::string> lines = OutputLines(full.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "layout: 3001 bytes: 0 header bytes, 3001 records of 1 "
                      "bytes, 0 trailing bytes"),
            lines.end())
      << full.out;
}

TEST(CheckTest, EndsWithTwoAndOneMessageWhenItCannotCheck) {
  ScratchDir dir;
  WriteFile(dir / "data", Pattern(100, 3));
  WriteFile(dir / "swaps", "1 2\r\n");
  // The same text serves two tests: it is the whole message for missing parameters, and it is what
  // the output of --help starts with.
  const std::string usage =
      "usage: keldoran-check [--pairs | --undo] recsize datafile swapfile "
      "[headerbytes]\n";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"10", "data"}, usage},
      {{"10", "none", "swaps"},
       "keldoran-check: none: No such file or directory\n"},
      {{"10", "data", "nodir/list"},
       "keldoran-check: nodir/list: No such file or directory\n"},
      {{"10", "data", "."}, "keldoran-check: .: Is a directory\n"},
      // an option after the parameters, whose report would be taken for
      // what it asks
      {{"64", "data", "swaps", "128", "--undo"},
       "keldoran-check: options go before recsize\n"},
      {{"64", "data", "swaps", "0", "x", "--pairs"},
       "keldoran-check: options go before recsize\n"},
      {{"--pairs", "64", "data", "swaps", "--undo"},
       "keldoran-check: options go before recsize\n"},
      // a name is shown with its control bytes escaped
      {{"10", "data", "no\x1b]0;x\x07"},
       "keldoran-check: no\\x1b]0;x\\x07: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    RunResult r = Check(dir.path(), c.args);
    EXPECT_EQ(r.status, 2);
    // Standard output stays empty with status 2, so a program that reads the report from there
    // gets no part of one.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Standard output or error appended to either input: neither grows.
  const std::string data = ReadFile(dir / "data");
  for (const char* input : {"swaps", "data"}) {
    for (int to : {1, 2}) {
      SCOPED_TRACE(std::string(input) + " on " + std::to_string(to));
      // With O_APPEND, anything the checker wrote would be added to the end of its own input, and
      // the comparisons after the run would show it.
      int fd = open((dir / input).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      RunOptions onto;
      (to == 1 ? onto.out_fd : onto.err_fd) = fd;
      onto.binary = CheckBinary();
      RunResult r;
      // A checker that read its own reports back as new lines might not end by itself, so the wait
      // has a limit.
      ASSERT_TRUE(WaitAtMost(
          StartProgram(dir.path(), {"10", "data", "swaps"}, onto), 10, r));
      close(fd);
      EXPECT_EQ(r.status, 2);
      // The message can be compared only when standard output is the input. In the other case
      // standard error is that file, and what must hold is that nothing was written into it.
      if (to == 1) {
        EXPECT_EQ(r.err, "keldoran-check: " + std::string(input) +
                             ": standard output or error is this file\n");
      }
      EXPECT_EQ(ReadFile(dir / "swaps"), "1 2\r\n");
      EXPECT_EQ(ReadFile(dir / "data"), data);
    }
  }
  // Closed standard descriptors are not taken for the inputs.
  for (std::vector<int> closed :
       std::vector<std::vector<int>>{{0, 1}, {1}, {0}, {2}}) {
    RunOptions shut;
    // An open takes the lowest free descriptor. With 0, 1 or 2 closed, an input could land on that
    // number and then look like a standard output that is the input itself.
    shut.binary = CheckBinary();
    shut.closed = closed;
    RunResult r = RunProgram(dir.path(), {"10", "data", "swaps"}, shut);
    EXPECT_EQ(r.status, 0) << closed.size() << " " << r.err;
    EXPECT_EQ(r.err.find("keldoran-check:"), std::string::npos) << r.err;
  }
  RunResult help = Check(dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  // The search is held to position 0, so this asks that the text starts with the usage; what
  // follows it is free.
  EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
  RunResult version = Check(dir.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("keldoran-check ", 0), 0u) << version.out;
}

TEST(CheckTest, SaysWhatKeldoranWillDoWithAJournalBesideTheFile) {
  ScratchDir dir;
  // 8 records of 100 bytes after 10 header bytes; a run killed before its
  // first write in place leaves a complete journal of the 4 that change.
  const std::string data = Pattern(10 + 800 + 7, 5);
  const std::string journal = dir / "data.keldoran-journal";
  WriteFile(dir / "data", data);
  WriteFile(dir / "swaps", "0 7\r\n1 2\r\n");
  RunOptions kill = Fault("write", "data", 1, "");
  kill.env.push_back("KFAULT_KILL=1");
  // A program ended by a signal is reported as 128 plus the signal's number, here 128 + 9, or 137.
  // It shows that the kill took place and the run did not end by itself.
  ASSERT_EQ(RunProgram(dir.path(), {"100", "data", "swaps", "10"}, kill).status,
            128 + SIGKILL);
  const std::string complete = ReadFile(journal);
  const std::string temporary = dir / "data.keldoran-journal.new";
  // Byte 15 lies in record 0, which covers bytes 10 to 109 and changes place by the pair 0 7. One
  // flipped bit there makes the slot match neither its old nor its new bytes, and the message
  // names the slot by its start, byte 10.
  std::string changed = data;
  changed[15] ^= 1;
  const std::string ends =
      "data: keldoran ends with run-time error 211 before it writes "
      "anything: " +
      journal + " is left alone: ";
  // The same first 100 bytes of the journal serve two cases. Under the temporary name they are the
  // trace of a run that had written no record yet, and keldoran goes on. Under the final name they
  // are a damaged journal, and the run must end with 211.
  struct {
    const char* what;
    std::string journal;  // empty: none
    bool temporary;       // under its temporary name
    std::string file;     // the data file's bytes
    std::string line;     // what the checker says of it
    int status;           // the checker's
    int keldoran;         // what keldoran then ends with
  } cases[] = {
      {"none", "", false, data, "", 0, 0},
      {"whole", complete, false, data,
       "journal: " + journal +
           ": an earlier run was cut short; keldoran first puts the old bytes "
           "of its 4 changed record slots back, then reads the list",
       0, 0},
      {"under its temporary name", complete.substr(0, 100), true, data,
       "journal: " + temporary +
           ": an earlier run was cut short while it made its journal, before "
           "it wrote any record; keldoran removes it",
       0, 0},
      {"damaged", complete.substr(0, 100), false, data,
       ends + "it is damaged: it is not a whole journal; if no run on the "
              "file was cut short, remove it; if one was, the file may hold "
              "records of both orders: put it back from a copy",
       1, 211},
      {"of another size", complete, false, data + "x",
       ends + "the data file's size is no longer the one it recorded; if the "
              "file is a copy or was changed since, the journal may be "
              "another file's: keep it only to put that file back, else "
              "remove it once the file is known good (keldoran-check shows "
              "its slots)",
       1, 211},
      {"a slot changed since", complete, false, changed,
       ends + "the record slot at byte 10 holds bytes of neither order: the "
              "file was changed by another program after a run was cut "
              "short; if the file is a copy or was changed since, the journal "
              "may be another file's: keep it only to put that file back, "
              "else remove it once the file is known good (keldoran-check "
              "shows its slots)",
       1, 211},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "data", c.file);
    // The case before may have left a file under either name, and with both present it would no
    // longer be clear which one the checker speaks of.
    std::remove(journal.c_str());
    std::remove(temporary.c_str());
    const std::string at = c.temporary ? temporary : journal;
    if (!c.journal.empty()) {
      WriteFile(at, c.journal);
      chmod(at.c_str(), 0600);
    }
    RunResult r = Check(dir.path(), {"100", "data", "swaps", "10"});
    std::vector<std::string> lines = OutputLines(r.out);
    EXPECT_EQ(r.status, c.status) << r.out;
    // With no journal about, the word must not appear anywhere in the output, so the checker does
    // not speak of a matter that does not arise.
    if (c.line.empty()) {
      EXPECT_EQ(r.out.find("journal"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
          << r.out;
    }
    // The checker changed nothing, and keldoran does what it said.
    EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), c.file));
    if (!c.journal.empty()) {
      EXPECT_EQ(ReadFile(at), c.journal);
    }
    // The run comes after the comparisons because it does change things: it puts records back,
    // removes a journal being made, and applies the list. Where the journal is left alone, it ends
    // with 211, as the checker said.
    EXPECT_EQ(RunProgram(dir.path(), {"100", "data", "swaps", "10"}).status,
              c.keldoran);
  }
  // Run with a header of 20 bytes, the journal's first slot lies in it.
  WriteFile(dir / "data", data);
  std::remove(journal.c_str());
  WriteFile(journal, complete);
  chmod(journal.c_str(), 0600);
  // After a header of 20 bytes, the 817 bytes hold 7 whole records, bytes 20 to 719. The journal's
  // slot at byte 10 starts before them, so its layout is that of another run.
  RunResult other = Check(dir.path(), {"100", "data", "swaps", "20"});
  std::vector<std::string> said = OutputLines(other.out);
  EXPECT_EQ(other.status, 1) << other.out;
  EXPECT_NE(
      std::find(said.begin(), said.end(),
                ends + "its slots lie outside the records of this run "
                       "(bytes 20 to 719); if it is the file's own, rerun "
                       "with records of 100 bytes after a header of 10 "
                       "bytes, as the run that made it had them"),
      said.end())
      << other.out;
  // The run must refuse as the checker foretold, and leave both the file and the journal as they
  // are, so that a rerun with the right header can still use them.
  EXPECT_EQ(RunProgram(dir.path(), {"100", "data", "swaps", "20"}).status, 211);
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), data));
  EXPECT_EQ(ReadFile(journal), complete);
  // A second name elsewhere would not see the journal.
  ASSERT_EQ(link((dir / "data").c_str(), (dir / "again").c_str()), 0);
  RunResult r = Check(dir.path(), {"100", "data", "swaps", "10"});
  EXPECT_THAT(r.out, ::testing::HasSubstr("links: the file has 2 names; "));
}

TEST(CheckTest, NamesWhatKeldoranDoesWhereItsJournalCannotBeMade) {
  // 100 records of 1000 bytes, reversed: every slot changes, and the
  // journal takes as much room as the records.
  const std::string data = Pattern(100 * 1000, 6);
  std::string list;
  for (int n = 0; n < 50; ++n) {
    // The pairs run from 0 99 to 49 50. No record is named twice, so 50 lines reverse all 100
    // records.
    list += std::to_string(n) + " " + std::to_string(99 - n) + "\r\n";
  }
  const std::vector<std::string> args = {"1000", "records.dat", "swaps"};
  ScratchDir locked;
  RunOptions nobody;
  WriteFile(locked / "swaps", list);
  bool unprivileged = AsUnprivilegedUser(locked, nobody);
  ScratchDir small;
  // 150k is 153600 bytes. The data file of 100000 fits, but the journal needs 102496 more, so the
  // file system is large enough for the one and too small for both.
  bool mounted =
      mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=150k") == 0;
  // The text is taken at once, since any later call may change errno. It is shown only if the
  // mount failed.
  const std::string mount_error = strerror(errno);
  struct {
    const char* what;
    std::string dir;  // "" when it cannot be made here
    RunOptions options;
    std::string finding;  // the checker's, after "records.dat: "
    int keldoran;         // keldoran's status
    std::string said;     // in keldoran's standard error
  } cases[] = {
      {"a directory that may not be written", unprivileged ? locked.path() : "",
       nobody,
       "keldoran can make no journal: its directory may not be written "
       "(Permission denied); it goes on without one, so a crash during its "
       "write-back can leave records of both orders; strict mode refuses the "
       "run",
       0, "going on without one"},
      {"no room for the journal",
       mounted ? small.path() : "",
       {},
       "keldoran ends with run-time error 101 before it writes anything: no "
       "room for its journal in " +
           small.path() + ": it needs 102496 bytes, and the file system has ",
       101,
       "it needs 102496 bytes in its directory; nothing was written"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case that cannot be set up here is passed over, so that the other one is still checked.
    if (c.dir.empty()) continue;  // skipped below
    WriteFile(c.dir + "/records.dat", data);
    WriteFile(c.dir + "/swaps", list);
    // Only the file may be written.
    if (c.dir != locked.path()) {
      ASSERT_EQ(chmod(c.dir.c_str(), 0755), 0);
    } else {
      // The data file itself must be writable for the other user. Otherwise the run would end at
      // the open and never come to the making of its journal.
      ASSERT_EQ(chmod((c.dir + "/records.dat").c_str(), 0666), 0);
      // Without root the tests' own user runs the programs and owns the directory, so the write
      // bits must go for the journal to fail. As root, the programs run as another user.
      if (geteuid() != 0) {
        ASSERT_EQ(chmod(c.dir.c_str(), 0555), 0);
      }
    }
    RunResult r = Check(c.dir, args, c.options);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("records.dat: " + c.finding));
    // The checker has to find out about the journal without leaving a change in the data file, so
    // this is compared before keldoran runs.
    EXPECT_TRUE(SameBytes(ReadFile(c.dir + "/records.dat"), data));
    RunResult run = RunProgram(c.dir, args, c.options);
    // The two obstacles end differently. A directory that may not be written lets the run go on
    // without a journal, with status 0, while a lack of room ends it with 101 before it writes.
    EXPECT_EQ(run.status, c.keldoran) << run.out;
    EXPECT_THAT(run.err, ::testing::HasSubstr(c.said));
    // The write permission comes back, since files cannot be removed from a directory without it.
    chmod(c.dir.c_str(), 0755);
  }
  // MNT_DETACH takes the mount out of the tree even if something still uses it, so the scratch
  // directory is not left with a file system on it.
  if (mounted) umount2(small.path().c_str(), MNT_DETACH);
  // The skip comes last: whichever case could be set up has been checked by now, and the message
  // names what was lacking for the other.
  if (!unprivileged || !mounted) {
    GTEST_SKIP() << (unprivileged ? "" : "running as root without setpriv; ")
                 << (mounted ? "" : "no tmpfs: " + mount_error);
  }
}

TEST(CheckTest, DescribesTheJournalBesideAFilePastKeldoransLimits) {
  ScratchDir dir;
  // 3002 records of one byte: past keldoran's 3001. A reversal by
  // keldoran-reorder killed before its first write in place leaves its
  // journal.
  const std::string data = Pattern(3002, 4);
  WriteFile(dir / "many", data);
  WriteFile(dir / "swaps", "0 1\r\n");
  RunOptions kill = Fault("write", "many", 1, "");
  kill.env.push_back("KFAULT_KILL=1");
  kill.binary = ReorderBinary();
  ASSERT_EQ(
      RunProgram(dir.path(), {"-r", "1", "--reverse", "many"}, kill).status,
      128 + SIGKILL);
  RunResult r = Check(dir.path(), {"1", "many", "swaps"});
  EXPECT_EQ(r.status, 1);
  // A slot given the byte it holds is not changed, nor journaled.
  int changed = 0;
  // Each comparison that differs adds 1. A pair of mirrored positions is met twice, once from
  // either end, and that is right, since both of its slots change.
  for (int i = 0; i < 3002; ++i) changed += data[i] != data[3001 - i];
  EXPECT_THAT(r.out,
              ::testing::HasSubstr(
                  "journal: " + (dir / "many.keldoran-journal") +
                  ": an earlier run was cut short; keldoran first puts the "
                  "old bytes of its " +
                  std::to_string(changed) +
                  " changed record slots back, then ends "
                  "with run-time error 203, since the file holds more records "
                  "than it holds; keldoran-reorder's next run puts the file "
                  "right too, and has no such limit\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("keldoran holds at most 3001"));
  // So it does.
  RunOptions reorder;
  // These options are fresh, without the fault that killed the run above, so this run can first
  // put the file right and then go on to its end.
  reorder.binary = ReorderBinary();
  RunResult next =
      RunProgram(dir.path(), {"-r", "1", "-k", "0:1", "many"}, reorder);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_THAT(next.err, ::testing::HasSubstr("its journal put the file back"));
}

TEST(CheckTest, SaysWhatKeepsKeldoranFromWritingOrMakesItWait) {
  ScratchDir dir;
  std::string data = Pattern(100, 3);
  WriteFile(dir / "data", data);
  WriteFile(dir / "swaps", "1 2\r\n");
  ASSERT_EQ(chmod((dir / "data").c_str(), 0444), 0);
  RunOptions options;
  // Root may write a file of any mode, so the mode 0444 set above stops nobody unless the programs
  // can run as an ordinary user.
  if (!AsUnprivilegedUser(dir, options)) {
    GTEST_SKIP() << "running as root without setpriv to drop privileges";
  }
  // Another program holds the lock all the while.
  int fd = open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open of the file, and O_CLOEXEC keeps the descriptor from the
  // checker, which therefore meets the lock as another program's.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  options.binary = CheckBinary();
  RunResult r;
  // The lock is held until after this wait, so a checker that waited for it would run into the
  // limit.
  ASSERT_TRUE(WaitAtMost(
      StartProgram(dir.path(), {"10", "data", "swaps"}, options), 10, r));
  // Closing the one descriptor that holds the lock lets it go, so the run further down finds the
  // file unlocked.
  close(fd);
  // It reads a file that it may not write, and waits for no lock; it says
  // what keldoran will end with, and that keldoran will wait.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::vector<std::string> lines = OutputLines(r.out);
  EXPECT_THAT(lines, ::testing::Contains(
                         "data: keldoran ends with run-time error 5 before it "
                         "writes anything: it may not be written (Permission "
                         "denied)"));
  EXPECT_THAT(lines,
              ::testing::Contains("lock: another program holds the data "
                                  "file's lock now; keldoran will say so and "
                                  "wait until it is let go"));
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), data));
  // And keldoran does end so.
  options.binary.clear();
  EXPECT_EQ(RunProgram(dir.path(), {"10", "data", "swaps"}, options).status, 5);
}

// Runs the checker, then keldoran, on the same file, with the data file's
// lock as each case leaves it, and asserts that keldoran does what the
// checker says of the lock: goes on at once, waits, or ends before it
// writes.
TEST(CheckTest, SaysOfTheLockWhatTheRunMeets) {
  ScratchDir dir;
  const std::string data = Pattern(16 + 6 * 11 + 3, 9);
  WriteFile(dir / "swaps", "0 1\r\n");
  const std::vector<std::string> args = {"11", "data", "swaps", "16"};
  const std::string waits =
      "lock: another program holds the data file's lock now; keldoran will "
      "say so and wait until it is let go";
  const std::string waiting =
      "Waiting for another program to release its lock on the data file.\r\n";
  // The two middle cases hold the same exclusive lock and differ only in the descriptor handed on:
  // the one that holds the lock, or another open of the same file.
  struct {
    const char* what;
    int lock;        // LOCK_EX, LOCK_SH or 0: none
    bool handed_on;  // the locked descriptor is handed on as 9
    std::string line;
    int status;  // keldoran's, and the checker's finding of it
  } cases[] = {
      {"no lock", 0, false, "", 0},
      {"the caller's exclusive lock", LOCK_EX, true, "", 0},
      {"a descriptor handed on without the lock", LOCK_EX, false, waits, 0},
      {"the caller's shared lock", LOCK_SH, true,
       "data: keldoran ends with run-time error 212 before it writes "
       "anything: the lock handed on to it is a shared one, not enough to "
       "write",
       212},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "data", data);
    int fd = open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock ties a lock to one open of the file, not to the file's name or the process. This
    // second open therefore does not have the lock that fd takes, although both are descriptors of
    // the same file in the same process.
    int other = open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    if (c.lock != 0) {
      ASSERT_EQ(flock(fd, c.lock), 0);
    }
    RunOptions options;
    // Without the lock, another descriptor of the file is handed on.
    options.inherited = {{c.handed_on ? fd : other, 9}};
    options.binary = CheckBinary();
    RunResult checked;
    ASSERT_TRUE(
        WaitAtMost(StartProgram(dir.path(), args, options), 10, checked));
    // Having to wait is no finding: the checker says so in a line about the lock and still ends
    // with 0. Only the shared lock, with which the run would end, gives 1.
    EXPECT_EQ(checked.status, c.status == 0 ? 0 : 1) << checked.out;
    std::vector<std::string> lines = OutputLines(checked.out);
    if (c.line.empty()) {
      EXPECT_EQ(checked.out.find("lock"), std::string::npos) << checked.out;
    } else {
      EXPECT_THAT(lines, ::testing::Contains(c.line)) << checked.out;
    }
    // The lock held through a descriptor handed on is still held.
    if (c.lock != 0) {
      // The checker's copy of the descriptor shares one lock with fd, so an unlock there would
      // have taken the caller's lock away too. The probe is an open of its own, and must still be
      // refused.
      int probe = open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
      close(probe);
    }
    options.binary.clear();
    Started run = StartProgram(dir.path(), args, options);
    if (c.line == waits) {
      // The run's standard error must come to hold just the waiting message. Only then is the lock
      // let go, so the run is known to have met it and not to have started late.
      EXPECT_TRUE(Eventually([&] { return ReadFile(run.err_path) == waiting; },
                             std::chrono::seconds(10)));
      flock(fd, LOCK_UN);
    }
    RunResult ran;
    ASSERT_TRUE(WaitAtMost(run, 10, ran));
    close(fd);
    close(other);
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    if (c.line != waits) {
      EXPECT_EQ(ran.err.find("Waiting"), std::string::npos) << ran.err;
    }
    // The file must be unchanged exactly when the run ends with an error. In the cases with status
    // 0, the pair 0 1 has to show in the bytes, also after a wait.
    EXPECT_EQ(ReadFile(dir / "data") == data, c.status != 0);
  }
}

// The checker tries the lock as the run does, and lets go of what it took
// at once: a run may lock the file while the checker reads a list.
TEST(CheckTest, KeepsNoLockWhileItReadsTheList) {
  ScratchDir dir;
  WriteFile(dir / "data", Pattern(100, 3));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opened for both reading and writing, a FIFO does not wait for a reader on Linux, and while
  // this descriptor is open the checker's read waits for more instead of finding an end.
  int writer = open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "1 2\r\n", 5), 5);
  RunOptions options;
  options.binary = CheckBinary();
  Started started = StartProgram(dir.path(), {"10", "data", "fifo"}, options);
  // The list is read once the checker is past the lock.
  EXPECT_TRUE(Eventually(
      [&] {
        // FIONREAD tells how many bytes lie unread in the FIFO. None left means that the checker
        // has taken the line and is busy with the list. The -1 keeps a count that was never filled
        // in from passing for that.
        int pending = -1;
        return ioctl(writer, FIONREAD, &pending) == 0 && pending == 0;
      },
      std::chrono::seconds(10)));
  int fd = open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The checker is still waiting for the rest of its list here. A lock it had kept would make this
  // one fail at once.
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
  // The Ctrl-Z ends the list although the writer stays open, so the checker can finish before the
  // descriptor is closed.
  ASSERT_EQ(write(writer, "\x1A", 1), 1);
  RunResult r;
  ASSERT_TRUE(WaitAtMost(started, 10, r));
  close(writer);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The run's open for writing decides, not the file's mode: a program
// that is running may not be opened for writing by anyone.
TEST(CheckTest, TellsTheAccessByTheRunsOwnOpen) {
  ScratchDir dir;
  std::string sleep;
  // PATH may be unset, and a null pointer may not be given to the stream, so an empty text stands
  // in for it and no program is found.
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string d; std::getline(path, d, ':') && sleep.empty();) {
    if (access((d + "/sleep").c_str(), X_OK) == 0) sleep = d + "/sleep";
  }
  if (sleep.empty()) GTEST_SKIP() << "no sleep program to run";
  // A copy of the program is run, because this same file is then named as the data file. The
  // system's own file is only read.
  WriteFile(dir / "busy", ReadFile(sleep));
  ASSERT_EQ(chmod((dir / "busy").c_str(), 0755), 0);
  WriteFile(dir / "swaps", "1 2\r\n");
  const std::string before = ReadFile(dir / "busy");
  RunOptions running;
  running.binary = dir / "busy";
  Started busy = StartProgram(dir.path(), {"30"}, running);
  // Running once the child's name is the program's.
  const std::string comm = "/proc/" + std::to_string(busy.pid) + "/comm";
  // Until the child has become the new program, the file is not in use and could be opened for
  // writing. The name that the kernel shows changes with that step, so it is the sign to go on.
  ASSERT_TRUE(Eventually([&] { return ReadFile(comm) == "busy\n"; },
                         std::chrono::seconds(10)));
  RunResult checked = Check(dir.path(), {"10", "busy", "swaps"});
  RunResult ran = RunProgram(dir.path(), {"10", "busy", "swaps"});
  // The program is stopped only after both have tried the file, for once it ends the file may be
  // written again.
  kill(busy.pid, SIGKILL);
  Wait(busy);
  EXPECT_NE(ran.status, 0);
  EXPECT_EQ(checked.status, 1);
  // The number in the finding is compared with the status that the run really gave, so the two are
  // held to each other and not to a fixed value.
  EXPECT_THAT(OutputLines(checked.out),
              ::testing::Contains(
                  "busy: keldoran ends with run-time error " +
                  std::to_string(ran.status) +
                  " before it writes anything: it may not be written (Text "
                  "file busy)"))
      << checked.out;
  EXPECT_TRUE(SameBytes(ReadFile(dir / "busy"), before));
}

TEST(CheckTest, NeverWaitsOnAnInputLongerThanKeldoranWould) {
  ScratchDir dir;
  WriteFile(dir / "data", Pattern(100, 3));
  WriteFile(dir / "swaps", "1 2\r\n");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO as the data file, with no writer: keldoran fails at once.
  RunOptions options;
  options.binary = CheckBinary();
  RunResult r;
  ASSERT_TRUE(WaitAtMost(
      StartProgram(dir.path(), {"10", "fifo", "swaps"}, options), 10, r));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(OutputLines(r.out),
              ::testing::Contains("fifo: keldoran ends with run-time error 156 "
                                  "before it writes anything: it has no size "
                                  "(Illegal seek)"));
  // A list on a FIFO whose writer stays open after the Ctrl-Z that ends it.
  int writer = open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The pair and the Ctrl-Z go in with one write of 6 bytes, so the whole list is there before the
  // checker starts.
  ASSERT_EQ(write(writer, "1 2\r\n\x1A", 6), 6);
  // With the writer still open, a read after the Ctrl-Z would wait without end. Ending within the
  // limit shows that the checker does not try one.
  ASSERT_TRUE(WaitAtMost(
      StartProgram(dir.path(), {"10", "data", "fifo"}, options), 10, r));
  close(writer);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(OutputLines(r.out), ::testing::Contains("pairs accepted: 1"));
}

TEST(CheckTest, NamesTheErrorOfAReadOnlyFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "ro").c_str(), 0700), 0);
  if (system(
          ("mount -t tmpfs tmpfs " + (dir / "ro") + " 2>/dev/null").c_str()) !=
      0) {
    GTEST_SKIP() << "no tmpfs could be mounted";
  }
  // The data file has to be written now, while the file system still takes writes; the remount
  // after it makes the file read-only for root as well.
  WriteFile(dir / "ro/data", Pattern(100, 3));
  WriteFile(dir / "swaps", "1 2\r\n");
  // The outcome is kept and asserted only after the umount, since an assertion that failed here
  // would leave the test with the file system still mounted.
  bool remounted = system(("mount -o remount,ro " + (dir / "ro")).c_str()) == 0;
  RunResult checked = Check(dir.path(), {"10", "ro/data", "swaps"});
  RunResult ran = RunProgram(dir.path(), {"10", "ro/data", "swaps"});
  // The umount stands before the assertions on what the programs said, so the scratch directory is
  // free of the mount whatever they find.
  EXPECT_EQ(system(("umount " + (dir / "ro")).c_str()), 0);
  ASSERT_TRUE(remounted);
  EXPECT_THAT(OutputLines(checked.out),
              ::testing::Contains("ro/data: keldoran ends with run-time error "
                                  "150 before it writes anything: it may not "
                                  "be written (Read-only file system)"));
  EXPECT_EQ(ran.status, 150);
}

TEST(CheckTest, ShowsTheHeaderAndTheFirstRecordAsTheRunCutsThem) {
  ScratchDir dir;
  // The text before record-0 is 10 bytes, the CR LF included. The first case cuts 17 bytes after
  // it, up to the exclamation mark; 16 of them are shown, and the words and on stand for the one
  // left out.
  WriteFile(dir / "data", std::string("HEAD\x1b[2J\r\nrecord-0-is-long!tail"));
  // An empty list gives no pair and no skipped line, so the header and the first record are what
  // the output is about.
  WriteFile(dir / "swaps", "");
  struct {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  } cases[] = {
      {{"17", "data", "swaps", "10"},
       {"header: bytes 0 to 9: 48 45 41 44 1b 5b 32 4a 0d 0a "
        "\"HEAD\\x1b[2J\\x0d\\n\"",
        "record 0: bytes 10 to 26: 72 65 63 6f 72 64 2d 30 2d 69 73 2d 6c 6f "
        "6e 67 \"record-0-is-long\" and on"}},
      {{"4", "data", "swaps"},
       {"header: none (headerbytes is 0)",
        "record 0: bytes 0 to 3: 48 45 41 44 \"HEAD\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown[0]);
    RunResult r = Check(dir.path(), c.args);
    std::vector<std::string> lines = OutputLines(r.out);
    for (const std::string& line : c.shown) {
      EXPECT_THAT(lines, ::testing::Contains(line)) << r.out;
    }
  }
}

// The first raw control byte of text but a line's end (LF, or the CR of a
// CR LF), shown; "" when there is none.
std::string RawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // A char may be negative, and a byte such as 0xEF would then pass the test for values below
    // 0x20. As an unsigned value it does not count as a control byte.
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' ||
        (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      // A CR is passed over only right before an LF. One that stands alone would move the cursor
      // back over the line, so it is reported.
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      return "byte " + std::to_string(byte) + " at " + std::to_string(i) +
             " in " + ::testing::PrintToString(text);
    }
  }
  return "";
}

// A name that would move the cursor, retitle the terminal, clear it and
// forge a line of findings if it were written as it stands: each message
// of either program that names it must show it escaped.
TEST(CheckTest, ShowsEveryNameEscapedInEveryMessage) {
  ScratchDir dir;
  // The name holds escape sequences, a bell and an LF, but no slash, so it is one valid file name.
  // If its LF were written as it stands, the text after it would look like a finding of its own.
  const std::string n = "x\x1b]0;PWNED\a\x1b[2J\nfake.txt:1: forged finding";
  const std::string list = n + ".list";
  const std::string journal = n + ".keldoran-journal";
  const std::string data = Pattern(16 + 6 * 11 + 5, 3);
  RunOptions user;
  // An empty prefix means that the programs run as the tests' own user, who owns the files and may
  // write them. The last case needs a user who is somebody else.
  bool unprivileged = AsUnprivilegedUser(dir, user) && !user.prefix.empty();
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string lines;    // the list
    std::string journal;  // a file beside the data file, "" for none
    bool temporary;       // under the journal's temporary name
    bool as_user;         // run by a user who may not write the file
    bool strict;
  } cases[] = {
      {"pairs and skipped lines",
       {"--pairs", "11", n, list, "16"},
       "0 1\r\n4 4\r\n9 1\r\n",
       "",
       false,
       false,
       false},
      {"findings refused by strict mode",
       {"11", n, list, "16"},
       "0 1\n3x 2\r\n",
       "",
       false,
       false,
       true},
      {"an untrusted journal",
       {"11", n, list, "16"},
       "0 1\r\n",
       Pattern(100, 1),
       false,
       false,
       false},
      {"a journal being made",
       {"11", n, list, "16"},
       "0 1\r\n",
       Pattern(100, 1),
       true,
       false,
       false},
      {"a missing list",
       {"11", n, n + ".none", "16"},
       "",
       "",
       false,
       false,
       false},
      {"a missing data file",
       {"11", n + ".gone", list, "16"},
       "",
       "",
       false,
       false,
       false},
      {"no whole record",
       {"11", n, list, "1000"},
       "0 1\r\n",
       "",
       false,
       false,
       false},
      {"an undo list of a run that ends",
       {"--undo", "0", n, list},
       "0 1\r\n",
       "",
       false,
       false,
       false},
      {"a file the user may not write",
       {"11", n, list, "16"},
       "0 1\r\n",
       "",
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_user && !unprivileged) continue;  // needs root and setpriv
    // The case before may have run keldoran and exchanged records, so the data file is written
    // anew, and below it the list and the journal too.
    WriteFile(dir / n, data);
    // The mode is set outright, whatever the umask gives: others may read the file but not write
    // it, which the last case rests on.
    ASSERT_EQ(chmod((dir / n).c_str(), 0644), 0);
    WriteFile(dir / list, c.lines);
    ASSERT_EQ(chmod((dir / list).c_str(), 0644), 0);
    std::remove((dir / journal).c_str());
    std::remove((dir / (journal + ".new")).c_str());
    if (!c.journal.empty()) {
      const std::string at = dir / (c.temporary ? journal + ".new" : journal);
      WriteFile(at, c.journal);
      ASSERT_EQ(chmod(at.c_str(), c.temporary ? 0600 : 0644), 0);
    }
    RunOptions options = c.as_user ? user : RunOptions{};
    if (c.strict) options.env = {"KELDORAN_STRICT=1"};
    options.binary = CheckBinary();
    RunResult checked = RunProgram(dir.path(), c.args, options);
    EXPECT_EQ(RawControl(checked.out), "");
    EXPECT_EQ(RawControl(checked.err), "");
    // The absence of raw bytes would prove nothing if no name were printed. PWNED consists of
    // plain letters, which escaping leaves as they are, so it shows that the name is there.
    EXPECT_THAT(checked.out + checked.err, ::testing::HasSubstr("PWNED"))
        << "the checker named no file";
    // Both options belong to the checker, and as the first argument to keldoran they would stand
    // where recsize goes.
    if (c.args[0] == "--undo" || c.args[0] == "--pairs") continue;
    options.binary.clear();
    RunResult ran = RunProgram(dir.path(), c.args, options);
    EXPECT_EQ(RawControl(ran.out), "");
    EXPECT_EQ(RawControl(ran.err), "");
    EXPECT_THAT(ran.err, ::testing::HasSubstr("PWNED"))
        << "keldoran named no file";
  }
}

// A random list of the tokens that matter to the reader: numbers around
// the record count, words that are no numbers, spaces, tabs, every kind of
// line end, and now and then a Ctrl-Z, a long line or a full list.
std::string RandomList(std::mt19937& rng) {
  // Tokens that stand here more than once are drawn more often. A single space and a CR LF have
  // three places each, so that lists fall into words and lines often enough to hold usable pairs.
  static const char* tokens[] = {
      "0",  "1",      "2",   "5",   "6",   "7",     "9",     "+3",
      "-1", "$4",     "$a",  "x",   "3x",  "65537", "70000", "  ",
      " ",  " ",      " ",   "\t",  "\r",  "\r\n",  "\r\n",  "\r\n",
      "\n", "\r\r\n", "1 2", "2 1", "3 3", "4 0",   "0 5 z", "\xEF\xBB\xBF"};
  std::uniform_int_distribution<size_t> pick(0, std::size(tokens) - 1);
  std::uniform_int_distribution<int> length(0, 60);
  std::uniform_int_distribution<int> rare(0, 49);
  std::string list;
  // About one list in fifty starts with 1000 pairs, so that what follows meets the full list.
  // Random tokens alone, 60 at most, could never fill it.
  if (rare(rng) == 0) {
    for (int i = 0; i < 1000; ++i) list += "1 2\r\n";
  }
  // The tokens are joined with nothing between them, so words come about that are not in the
  // table: 3x and then 1 give 3x1. The length may be 0, which leaves the list empty or just full.
  for (int n = length(rng); n > 0; --n) {
    int r = rare(rng);
    if (r == 0) {
      list += '\x1A';
    } else if (r == 1) {
      // 260 digits are more than MaxText, so the line is cut, and its number is far above 65535 as
      // well.
      list += std::string(260, '7');
    } else {
      list += tokens[pick(rng)];
    }
  }
  return list;
}

TEST(CheckTest, AgreesWithKeldoranOnGeneratedLists) {
  // KELDORAN_CHECK_LISTS sets how many lists are compared.
  const char* env = std::getenv("KELDORAN_CHECK_LISTS");
  const int count = env != nullptr ? std::atoi(env) : 300;
  // The seed is fixed, so with the same standard library each run makes the same lists, and the
  // number in a failure's trace leads back to its list.
  std::mt19937 rng(20261222);
  ScratchDir dir;
  int compared = 0;
  for (int i = 0; i < count; ++i) {
    std::string list = RandomList(rng);
    SCOPED_TRACE("list " + std::to_string(i) + ": " +
                 ::testing::PrintToString(list.substr(0, 200)));
    // The loop stops at the first list that disagrees, and its trace shows the list's first 200
    // bytes. The 6 records make 5 the last valid number and 6 the first one past the end, both
    // among the tokens.
    ASSERT_TRUE(AgreesWithKeldoran(dir, 11, 16, 6, list));
    ++compared;
  }
  RecordProperty("lists_compared", compared);
  std::printf("lists compared: %d\n", compared);
}

}  // namespace

namespace {

// The findings of a checker's output: every line but the summary's.
std::vector<std::string> CheckerFindings(const std::string& out) {
  static const char* summary[] = {
      "layout: ",         "header: ",
      "record 0: ",       "lock: ",
      "a Ctrl-Z ends",    "lines read: ",
      "pairs accepted: ", "lines skipped: ",
      "findings: ",       "records that change place: "};
  std::vector<std::string> found;
  for (std::string line : OutputLines(out)) {
    bool in_summary = false;
    // The search is tied to position 0, so a finding that has one of these texts further inside is
    // still kept.
    for (const char* s : summary) in_summary |= line.rfind(s, 0) == 0;
    if (in_summary) continue;
    // The parameters' findings: the checker's name, or the command line.
    if (line.rfind("keldoran-check: ", 0) == 0) {
      // The program's name is 14 characters long. It gives way to the words that RefuseFlaggedRun
      // passes to NoteParameters as the place, so both programs' findings about the parameters
      // read the same.
      line.replace(0, 14, "command line");
    }
    found.push_back(line);
  }
  return found;
}

// The findings a strict run gave on standard error: its lines of plain
// words but for the count of skipped lines and the refusal.
std::vector<std::string> StrictFindings(const std::string& err) {
  std::vector<std::string> found;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // This drops the lines that start with Skipping, which are the run's reports of list lines and
    // not its plain words.
    if (line.rfind("keldoran: ", 0) != 0) continue;
    // The run ends its messages with CR LF and the split took only the LF, so the CR must go
    // before the line can equal the checker's.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The program's name, its colon and the space are 10 characters. What is left starts with the
    // finding's place.
    line.erase(0, 10);
    // The count of skipped lines goes on with the word line and a number right after skipped,
    // while a finding goes on with the reason there, so this text tells the two apart.
    if (line.find(" skipped: line ") != std::string::npos ||
        line.rfind("strict mode: ", 0) == 0) {
      continue;
    }
    found.push_back(line);
  }
  return found;
}

// Runs the checker, then keldoran in strict mode, on the same file and
// list: keldoran must refuse exactly when the checker has findings, with
// the same findings, and then write nothing; else run as without it.
::testing::AssertionResult StrictAgreesWithTheChecker(
    const ScratchDir& dir, const std::vector<std::string>& args,
    const std::string& data, const std::string& list) {
  WriteFile(dir / "data", data);
  WriteFile(dir / "swaps", list);
  // The checker and the run see the same bytes only in this order, since a run without findings
  // goes on to exchange the records.
  RunResult checked = Check(dir.path(), args);
  RunOptions strict;
  strict.env = {"KELDORAN_STRICT=1"};
  RunResult ran = RunProgram(dir.path(), args, strict);
  std::vector<std::string> said = StrictFindings(ran.err);
  std::vector<std::string> found = CheckerFindings(checked.out);
  if (checked.status == 1) {
    if (ran.status != 1 || !ran.out.empty()) {
      return ::testing::AssertionFailure()
             << "the checker found " << ::testing::PrintToString(found)
             << ", keldoran ended with " << ran.status << ": " << ran.out;
    }
    // Here the checker had findings, so the run has to be refused before its first write, and the
    // file must equal what was written above.
    if (ReadFile(dir / "data") != data) {
      return ::testing::AssertionFailure() << "a refused run wrote the file";
    }
  } else if (checked.status != 0 || ran.status != 0) {
    return ::testing::AssertionFailure()
           << "the checker ended with " << checked.status << ", keldoran with "
           << ran.status << ": " << ran.out << ran.err;
  }
  // The lists must agree in order too: the findings about the list line by line, then those about
  // the parameters, which RefuseFlaggedRun adds after the list has been read. Without findings,
  // both must be empty.
  if (said != found) {
    return ::testing::AssertionFailure()
           << "keldoran said " << ::testing::PrintToString(said)
           << "\nthe checker " << ::testing::PrintToString(found);
  }
  return ::testing::AssertionSuccess();
}

TEST(StrictMode, RefusesARunThatTheCheckerFlagsWithTheSameFindings) {
  ScratchDir dir;
  const std::string data = Pattern(16 + 6 * 11 + 5, 17);
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string list;
    bool refused;
  } cases[] = {
      {"a clean list", {"11", "data", "swaps", "16"}, "0 5\r\n1 2\r\n", false},
      {"LF line ends", {"11", "data", "swaps", "16"}, "0 5\n1 2\n", true},
      {"a byte-order mark",
       {"11", "data", "swaps", "16"},
       "\xEF\xBB\xBF"
       "0 5\r\n",
       true},
      {"text after a number", {"11", "data", "swaps", "16"}, "3x 1\r\n", true},
      {"a record past the last",
       {"11", "data", "swaps", "16"},
       "0 6\r\n",
       true},
      {"the same record twice", {"11", "data", "swaps", "16"}, "2 2\r\n", true},
      {"more than 1000 pairs",
       {"11", "data", "swaps", "16"},
       [] {
         // 1001 equal pairs are one more than the SwapList holds. The last line is skipped, and
         // that one finding is enough to refuse the run.
         std::string many;
         for (int i = 0; i < 1001; ++i) many += "0 1\r\n";
         return many;
       }(),
       true},
      {"headerbytes with junk",
       {"11", "data", "swaps", "16x"},
       "0 5\r\n",
       true},
      {"a space in recsize", {"11 16", "data", "swaps", "16"}, "0 5\r\n", true},
      {"a space in headerbytes",
       {"11", "data", "swaps", "16 0"},
       "0 5\r\n",
       true},
      {"spaces around a number",
       {" 11 ", "data", "swaps", "16 "},
       "0 5\r\n",
       false},
      {"a fifth parameter",
       {"11", "data", "swaps", "16", "more"},
       "0 5\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(StrictAgreesWithTheChecker(dir, c.args, data, c.list));
    // The refusal's last line, and nothing of it without strict mode.
    RunOptions strict;
    strict.env = {"KELDORAN_STRICT=1"};
    // For a list without findings, the strict run above has exchanged records, so the file is put
    // back to its first state.
    WriteFile(dir / "data", data);
    RunResult r = RunProgram(dir.path(), c.args, strict);
    EXPECT_EQ(r.err.find("keldoran: strict mode: ") != std::string::npos,
              c.refused)
        << r.err;
    // An empty value and 0 both leave strict mode off, and then each of these lists and parameters
    // must go through with status 0, however many findings it has.
    for (const char* off : {"", "0"}) {
      RunOptions lax;
      lax.env = {std::string("KELDORAN_STRICT=") + off};
      WriteFile(dir / "data", data);
      RunResult plain = RunProgram(dir.path(), c.args, lax);
      EXPECT_EQ(plain.status, 0) << off;
      EXPECT_EQ(plain.err.find("strict mode"), std::string::npos);
    }
  }
  // The refusal, whole, for one case.
  WriteFile(dir / "data", data);
  // One missing CR makes all three findings below. The line keeps its LF, so its second word is 5
  // with the LF, which is no number and reads as 0. The pair becomes 0 0, the same record twice.
  WriteFile(dir / "swaps", "0 5\n");
  RunOptions strict;
  strict.env = {"KELDORAN_STRICT=1"};
  RunResult r = RunProgram(dir.path(), {"11", "data", "swaps", "16"}, strict);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The order follows the run: the report comes as the line is read, the count of skipped lines
  // once the list is closed, and the findings and the refusal after that.
  EXPECT_EQ(r.err,
            "Skipping : \r\n"
            "keldoran: 1 line skipped: line 1 (the same record twice); "
            "keldoran-check explains them all\r\n"
            "keldoran: swaps:1: skipped: the two records are the same, 0; "
            "keldoran shows \"Skipping : \"\r\n"
            "keldoran: swaps:1: the line holds an LF: lines end at CR, so "
            "lines that end in LF alone run together into one; convert the "
            "list with sed 's/$/\\r/'\r\n"
            "keldoran: swaps:1: record number \"5\\n\" is not a number: it "
            "reads as 0\r\n"
            "keldoran: strict mode: 3 findings, so nothing was written; "
            "keldoran-check explains each\r\n");
}

TEST(StrictMode, AgreesWithTheCheckerOnGeneratedLists) {
  const char* env = std::getenv("KELDORAN_CHECK_LISTS");
  // A third of the other test's number is used, 100 by default, and the same variable sets both.
  const int count = (env != nullptr ? std::atoi(env) : 300) / 3;
  std::mt19937 rng(20261224);
  ScratchDir dir;
  const std::string data = Pattern(16 + 6 * 11 + 3, 17);
  // With 16x, headerbytes reads as 0. The 85 bytes then hold 7 records of 11 instead of 6, so a
  // list that names record 6 is judged otherwise than with 16, and both programs must follow.
  for (int i = 0; i < count; ++i) {
    std::string list = RandomList(rng);
    SCOPED_TRACE("list " + std::to_string(i) + ": " +
                 ::testing::PrintToString(list.substr(0, 200)));
    // Now and then a headerbytes that is no number.
    std::vector<std::string> args = {"11", "data", "swaps",
                                     i % 7 == 0 ? "16x" : "16"};
    ASSERT_TRUE(StrictAgreesWithTheChecker(dir, args, data, list));
  }
}

TEST(CheckTest, AnUndoListPutsTheFileBack) {
  std::mt19937 rng(20261224);
  ScratchDir dir;
  const std::string data = Pattern(16 + 6 * 11 + 3, 21);
  const std::vector<std::string> args = {"11", "data", "swaps", "16"};
  for (int i = 0; i < 100; ++i) {
    // Skips, repeats and pairs that share a record, as the generator makes
    // them, and a few lines that are sure to be pairs.
    std::string list = RandomList(rng) + "\r\n0 1\r\n1 2\r\n0 1\r\n5 3\r\n";
    SCOPED_TRACE(::testing::PrintToString(list.substr(0, 200)));
    WriteFile(dir / "data", data);
    WriteFile(dir / "swaps", list);
    // The undo list is made before the run, from the list and the file as the run will meet them.
    RunResult undo =
        Check(dir.path(), {"--undo", args[0], args[1], args[2], args[3]});
    // The status is 0 although the generated lists have skipped lines and odd words in plenty:
    // with --undo such findings do not count against it.
    ASSERT_EQ(undo.status, 0) << undo.err;
    ASSERT_EQ(RunProgram(dir.path(), args).status, 0);
    WriteFile(dir / "undo", undo.out);
    RunResult back = RunProgram(dir.path(), {"11", "data", "undo", "16"});
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.err, "");  // every line of it a pair, each ended by CR LF
    // A pair left out, or two that share a record given in the wrong order, would leave records
    // out of place here.
    ASSERT_TRUE(SameBytes(ReadFile(dir / "data"), data));
  }
  // A run that would end before it writes: recsize 0, or more records
  // than a run holds, though the pair itself is usable. It needs no
  // undoing, but the list would be empty, and the checker says so rather
  // than hand on an empty one.
  WriteFile(dir / "swaps", "0 1\r\n");
  // With a recsize of 1 this is one record more than MaxRecords, so the run would end with 203
  // before it came to apply the pair.
  WriteFile(dir / "many", Pattern(3002, 3));
  struct {
    std::vector<std::string> args;
    std::string err;
  } ends[] = {
      {{"0", "data"},
       "keldoran-check: data: keldoran ends with run-time error 200 before it "
       "writes anything: recsize is 0: no record to load; so the undo list "
       "would be empty, and none is written\n"},
      {{"1", "many"},
       "keldoran-check: many: keldoran ends with run-time error 203 before it "
       "writes anything: the file holds 3002 whole records; keldoran holds "
       "at most 3001, and keldoran-reorder has no such limit; so the undo "
       "list would be empty, and none is written\n"},
  };
  for (const auto& e : ends) {
    RunResult none =
        Check(dir.path(), {"--undo", e.args[0], e.args[1], "swaps"});
    EXPECT_EQ(none.status, 1);
    // An empty undo list would read as a run with nothing to undo. The reason therefore goes to
    // standard error, and the status is 1.
    EXPECT_EQ(none.out, "") << e.args[1];
    EXPECT_EQ(none.err, e.err);
  }
}

TEST(CheckTest, AnUndoListForARunThatThisUserCannotMakeIsRefused) {
  ScratchDir dir;
  const std::string data = Pattern(16 + 6 * 11 + 3, 21);
  WriteFile(dir / "data", data);
  WriteFile(dir / "swaps", "0 1\r\n2 5\r\n");
  RunOptions user;
  if (!AsUnprivilegedUser(dir, user)) {
    GTEST_SKIP() << "running as root without setpriv to drop privileges";
  }
  // Without a prefix the programs run as the tests' own user, who owns the data file and could
  // write it, so the refusal would not come about.
  if (user.prefix.empty()) GTEST_SKIP() << "needs root to make another user";
  // The file is root's: the user's run would end at once, root's writes.
  ASSERT_EQ(chmod((dir / "data").c_str(), 0644), 0);
  user.binary = CheckBinary();
  const std::vector<std::string> args = {"--undo", "11", "data", "swaps", "16"};
  RunResult refused = RunProgram(dir.path(), args, user);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "keldoran-check: data: keldoran ends with run-time error 5 before "
            "it writes anything: it may not be written (Permission denied); "
            "so the undo list would be empty, and none is written\n");
  // For root the list is whole, and undoes root's run.
  RunResult undo = Check(dir.path(), args);
  ASSERT_EQ(undo.status, 0) << undo.err;
  // The pairs come back last first. Exchanging the same two slots again undoes a pair, but where
  // pairs share a record the later one must be undone before the earlier.
  EXPECT_EQ(undo.out, "2 5\r\n0 1\r\n");
  ASSERT_EQ(RunProgram(dir.path(), {"11", "data", "swaps", "16"}).status, 0);
  WriteFile(dir / "undo", undo.out);
  ASSERT_EQ(RunProgram(dir.path(), {"11", "data", "undo", "16"}).status, 0);
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), data));
}

}  // namespace

TEST(CheckTest, AgreesWithTheRunOnAJournalAsTheDataFileAndOnANameTooLong) {
  ScratchDir dir;
  WriteFile(dir / "swaps", "0 1\r\n");
  // Each of the two files is taken for a journal by one sign: this one by its first eight bytes
  // under an ordinary name, the next by its name with ordinary bytes inside.
  WriteFile(dir / "plain.dat", "KLDRJRNL" + Pattern(800, 3));
  WriteFile(dir / "named.keldoran-journal", Pattern(808, 3));
  // A name that fits, whose journal's name would not.
  const std::string longest(245, 'n');
  // The ending .keldoran-journal adds 17 characters to the 245, which makes 262, while a name on
  // Linux may have 255.
  WriteFile(dir / longest, Pattern(808, 3));
  // The third case ends with 1 and not 211 because the run is strict: it is refused as a run with
  // a finding, whereas the first two are no data files at all.
  struct {
    std::string name;
    std::string finding;
    int check;  // the checker's status
    int run;    // keldoran's, in strict mode
  } cases[] = {
      {"plain.dat", "it is a journal of keldoran, not a data file", 1, 211},
      {"named.keldoran-journal", "it is a journal of keldoran, not a data file",
       1, 211},
      {longest, "the journal's name would be longer than a name may be", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    const std::string before = ReadFile(dir / c.name);
    // After a header of 8 bytes, the 808 bytes hold 8 records of 100, so the pair 0 1 is usable
    // and the layout gives no other reason to end.
    RunResult r = Check(dir.path(), {"100", c.name, "swaps", "8"});
    EXPECT_EQ(r.status, c.check);
    EXPECT_NE(r.out.find(c.finding), std::string::npos) << r.out;
    RunOptions strict;
    strict.env.push_back("KELDORAN_STRICT=1");
    RunResult run =
        RunProgram(dir.path(), {"100", c.name, "swaps", "8"}, strict);
    EXPECT_EQ(run.status, c.run) << run.err;
    // Neither the checker nor the strict run may have touched the file, whichever way the run
    // ended.
    EXPECT_EQ(ReadFile(dir / c.name), before);
  }
}
