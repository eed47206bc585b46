// SPDX-License-Identifier: MIT
// End to end: the built program run in a scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

// A scratch directory with a data file and an empty swap list in it.
class RunTest : public ::testing::Test {
 protected:
  // The empty list gives a run no swaps, so a test that leaves it alone sees what the program does
  // with its parameters and data file. Tests about swaps overwrite it.
  void SetUp() override { WriteFile(dir / "swaps", ""); }

  // Writes the data file and keeps its bytes for comparison.
  void MakeData(size_t size) {
    data = Pattern(size, 1);
    WriteFile(dir / "data", data);
  }

  // The scratch directory is the base for the plain names in args, so "data" and "swaps" mean the
  // files made there.
  RunResult RunIn(const std::vector<std::string>& args) {
    return RunProgram(dir.path(), args);
  }

  // GoogleTest builds a new fixture object for each test, so no files carry over from one test to
  // the next. Cases looped inside one test do share the directory and must rewrite what they
  // depend on.
  ScratchDir dir;
  // MakeData replaces this and the file together, so after a second call the checks compare with
  // the newer bytes.
  std::string data;
};

const char kUsage[] =
    "\r\nUsage: KELDORAN recsize datafile swapfile headerbytes\r\n\r\n";

TEST_F(RunTest, WithoutParametersWritesTheUsageText) {
  RunResult r = RunIn({});
  EXPECT_EQ(r.status, 0);
  // The usage text belongs on standard error; standard output must stay empty even though the
  // status is 0.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
}

TEST_F(RunTest, OneOrTwoParametersEndWithStatusTwoAndNoOutput) {
  MakeData(1000);
  // An empty argument still counts as a parameter: {""} and {"", ""} must end with status 2, not
  // with the usage text that no parameters give.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"100"}, {"100", "data"}, {""}, {"", ""}}) {
    RunResult r = RunIn(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), data));
}

TEST_F(RunTest, HoldsExactlyMaxRecordsAndRefusesOneMore) {
  // The size is 16 header bytes, 3001 records of 7 bytes and 3 spare bytes, 21026 in all. The
  // spare bytes are too few for another record, so the highest record number is 3000.
  MakeData(16 + 3001 * 7 + 3);
  // The last slot is seen moving.
  WriteFile(dir / "swaps", "0 3000\r\n");
  RunResult r = RunIn({"7", "data", "swaps", "16"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data"),
                        Reordered(data, 16, 7, EndsExchanged(3001))));

  // 16 + 3002 * 7 = 21030 bytes hold one whole record more, and the run must be refused. The list
  // still says "0 3000", a valid pair, so the refusal comes from the record count and not from the
  // list.
  MakeData(16 + 3002 * 7);
  r = RunIn({"7", "data", "swaps", "16"});
  EXPECT_TRUE(EndedWithReport(r, 203, dir / "data", data));
}

TEST_F(RunTest, FailedChecksEndWithTheReportAndLeaveTheFileAlone) {
  // Several rows sit right at a limit. 65536 is one more than 16 bits can hold and wraps to 0.
  // With 255 blanks in front, the "10" starts at character 256 and is not read. 128 bytes less a
  // 128-byte header leave 0, and 99 bytes are one short of a 100-byte record. The row with both a
  // missing file and recsize 0 expects 2, which shows that the file is opened before the record
  // size is judged.
  struct {
    const char* what;
    size_t size;
    std::vector<std::string> args;
    int number;
  } cases[] = {
      {"recsize not a number", 1000, {"ten", "data", "swaps"}, 200},
      {"recsize 0", 1000, {"0", "data", "swaps"}, 200},
      {"recsize 65536 reads as 0", 1000, {"65536", "data", "swaps"}, 200},
      {"recsize past its first 255 characters",
       1000,
       {std::string(255, ' ') + "10", "data", "swaps"},
       200},
      {"missing file before recsize 0", 1000, {"0", "none", "swaps"}, 2},
      {"empty data area", 128, {"10", "data", "swaps", "128"}, 100},
      {"empty file", 0, {"10", "data", "swaps"}, 100},
      {"file ends inside the header", 100, {"10", "data", "swaps", "128"}, 100},
      {"data area shorter than a record", 99, {"100", "data", "swaps"}, 100},
      {"largest sizes", 1000, {"65535", "data", "swaps", "65535"}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is made even for the row that names "none", so there is something to prove
    // untouched.
    MakeData(c.size);
    struct stat before;
    ASSERT_EQ(stat((dir / "data").c_str(), &before), 0);
    RunResult r = RunIn(c.args);
    EXPECT_TRUE(EndedWithReport(r, c.number, dir / "data", data));
    struct stat after;
    ASSERT_EQ(stat((dir / "data").c_str(), &after), 0);
    // Equal bytes alone would not reveal a file rewritten with its own content. The modification
    // time, compared down to the nanosecond, does.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

TEST_F(RunTest, SwapsOfEqualRecordsWriteNothing) {
  // Eight records of 100 bytes after a 10-byte header. A slot that would
  // get the bytes it holds is not changed: no journal, no write.
  struct {
    const char* what;
    // In the row "equal, then back" no records are equal, but 0 7 followed by 7 0 restores the
    // first order. What counts is the final content of a slot, not the number of swaps.
    std::vector<int> same;  // records given the bytes of record 0
    const char* swaps;
    bool written;
  } cases[] = {
      {"two equal records", {7}, "0 7\r\n", false},
      {"equal, then back", {}, "0 7\r\n7 0\r\n", false},
      {"one pair equal, one not", {7}, "0 7\r\n1 2\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    data = Pattern(10 + 8 * 100 + 7, 2);
    // Record n starts at 10 + n * 100, so for n = 7 the 100 bytes at offset 710 become a copy of
    // those at offset 10.
    for (int n : c.same) data.replace(10 + n * 100, 100, data, 10, 100);
    WriteFile(dir / "data", data);
    WriteFile(dir / "swaps", c.swaps);
    // A log left by the case before would be counted again below. On the first pass there is no
    // file, and the failed removal does not matter.
    std::remove((dir / "calls").c_str());
    RunOptions options = Watched("data/data.keldoran-journal.new");
    options.env.push_back("KFAULT_LOG=" + (dir / "calls"));
    RunResult r =
        RunProgram(dir.path(), {"100", "data", "swaps", "10"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    std::string after = data;
    // Only records 1 and 2 trade places here. Records 0 and 7 hold the same bytes, so leaving them
    // out of the order changes nothing.
    if (c.written) after = Reordered(data, 10, 100, {0, 2, 1, 3, 4, 5, 6, 7});
    EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), after));
    // The check asks whether there was a write at all, not how many, so the program may split its
    // writes as it likes.
    EXPECT_EQ(CountLines(dir / "calls", "write") > 0, c.written);
  }
}

TEST_F(RunTest, AReadOnlyDataFileIsRefusedWithAccessDenied) {
  MakeData(1000);
  RunOptions options;
  // Root may open a file for writing whatever its mode says, so the refusal can be seen only from
  // a run without root's rights.
  if (!AsUnprivilegedUser(dir, options)) {
    GTEST_SKIP() << "running as root without setpriv to drop privileges";
  }
  // Mode 0444 still permits reading, so it is the opening for writing that fails. The swap list is
  // empty, which shows that the file is refused even when no record would move.
  ASSERT_EQ(chmod((dir / "data").c_str(), 0444), 0);
  RunResult r = RunProgram(dir.path(), {"100", "data", "swaps"}, options);
  EXPECT_TRUE(EndedWithReport(r, 5, dir / "data", data));
  // What failed, on which file, in words, beside the report.
  EXPECT_EQ(r.err,
            "keldoran: data: cannot open for writing: Permission denied "
            "(error 5)\r\n");
}

TEST_F(RunTest, SaysInPlainWordsHowManyLinesItSkippedAndWhy) {
  MakeData(1000);  // 100 records of 10 bytes
  struct {
    const char* list;
    const char* said;
  } cases[] = {
      {"0 1\r\n", ""},
      {"0 1\r\n5 5 x\r\n",
       "keldoran: 1 line skipped: line 2 (the same record twice); "
       "keldoran-check explains them all\r\n"},
      {"5 5 a\r\n0 1\r\n200 1\r\n1 300\r\n7 7\r\n",
       "keldoran: 4 lines skipped: line 1 (the same record twice), line 3 "
       "(past the last record), line 4 (past the last record), and 1 more; "
       "keldoran-check explains them all\r\n"},
      {"1000 pairs, then 1 2",
       "keldoran: 1 line skipped: line 1001 (the list is full); "
       "keldoran-check explains them all; keldoran-reorder has no such "
       "limit\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::string list = c.list;
    if (list == "1000 pairs, then 1 2") {
      list.clear();
      for (int n = 0; n < 1000; ++n) list += "0 1\r\n";
      list += "1 2\r\n";
    }
    WriteFile(dir / "swaps", list);
    RunResult r = RunIn({"10", "data", "swaps"});
    EXPECT_EQ(r.status, 0);
    // The search text ends in a colon and a blank, so it does not match "keldoran-check" inside
    // the message. Any "Skipping : " lines come before it and are cut off; when it is not found,
    // the expected text is empty.
    size_t plain = r.err.find("keldoran: ");
    EXPECT_EQ(plain == std::string::npos ? "" : r.err.substr(plain), c.said);
  }
}

TEST_F(RunTest, ReordersTheRecordsAndReportsTheSkippedLines) {
  std::string deep =
      "a-directory-name-of-some-length/another-one-of-similar-length";
  ASSERT_EQ(mkdir((dir / "a-directory-name-of-some-length").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / deep).c_str(), 0700), 0);
  // The detour through ".." and "." leads back to the same directory, so this names deep + "/the
  // data" in a longer way, with a blank in it.
  std::string spaced = deep + "/../another-one-of-similar-length/./the data";
  ASSERT_GT((dir / spaced).size(), 79u);
  std::string full_list;
  // An odd number of equal swaps leaves records 0 and 1 exchanged: 1 0 2 3. The pair "1 2" is the
  // 1000th and still counts, giving 1 2 0 3. The two lines after it find the list full.
  for (int i = 0; i < 999; ++i) full_list += "0 1\r\n";
  full_list += "1 2\r\n2 3\r\n0 1 late\r\n";
  const std::vector<int> ends = EndsExchanged(10);
  struct {
    const char* what;
    std::string file;  // the data file, under dir
    // These repeat in plain decimal what args say, for working out the expected file. "$64" must
    // be read as 100 and "+128" as 128.
    size_t size, header, recsize;
    std::vector<std::string> args;
    std::string list;
    // A skipped line is shown without its two numbers and outer blanks, while blanks inside the
    // rest stay: "  0   10  a  b  " leaves "a  b".
    std::string err;
    // In the row with ten 8-byte records, 1 2 and 2 3 give 0 2 3 1. The line "7" has no second
    // number, which reads as 0, so records 7 and 0 change places. The empty line reads as 0 0 and
    // is skipped, and so is the line with tabs, since tabs do not separate numbers.
    std::vector<int> order;  // the records' original numbers, place by place
  } cases[] = {
      // layouts: the first and the last record change places
      {"header and remainder",
       "data",
       1148,
       128,
       100,
       {"100", "data", "swaps", "128"},
       "0 9\r\n",
       "",
       ends},
      {"no remainder",
       "data",
       1128,
       128,
       100,
       {"100", "data", "swaps", "128"},
       "0 9\r\n",
       "",
       ends},
      {"no header",
       "data",
       1000,
       0,
       100,
       {"100", "data", "swaps"},
       "0 9\r\n",
       "",
       ends},
      {"more than four parameters",
       "data",
       1000,
       0,
       100,
       {"100", "data", "swaps", "0", "extra", "words"},
       "0 9\r\n",
       "",
       ends},
      {"hexadecimal and signed numbers",
       "data",
       1148,
       128,
       100,
       {"$64", "data", "swaps", "+128"},
       "9 0\r\n",
       "",
       ends},
      {"a number read from its first 255 characters",
       "data",
       1000,
       0,
       10,
       {std::string(253, ' ') + "10", "data", "swaps"},
       "0 99\r\n",
       "",
       EndsExchanged(100)},
      {"a spaced name longer than 79 characters",
       deep + "/the data",
       500,
       0,
       10,
       {"10", spaced, "swaps"},
       "0 49\r\n",
       "",
       EndsExchanged(50)},
      // the swap list
      {"pairs in list order",
       "data",
       1148,
       128,
       100,
       {"100", "data", "swaps", "128"},
       "1 2\r\n2 3\r\n4 4\r\n",
       "Skipping : \r\n",
       {0, 2, 3, 1, 4, 5, 6, 7, 8, 9}},
      {"skipped lines show what is left of them",
       "data",
       80,
       0,
       8,
       {"8", "data", "swaps"},
       "1 2\r\n2 3 chain\r\n4 4\r\n12 3 too far\r\n\r\n7\r\n"
       "3 3 same\r\n  0   10  a  b  \r\n\t1\t2\r\n",
       "Skipping : \r\nSkipping : too far\r\nSkipping : \r\n"
       "Skipping : same\r\nSkipping : a  b\r\nSkipping : \r\n",
       {7, 2, 3, 1, 4, 5, 6, 0, 8, 9}},
      {"a full list skips every later line",
       "data",
       12,
       0,
       3,
       {"3", "data", "swaps"},
       full_list,
       "Skipping : \r\nSkipping : late\r\n",
       {1, 2, 0, 3}},
      {"one record: every line is skipped",
       "data",
       17,
       0,
       10,
       {"10", "data", "swaps"},
       "0 1\r\n1 0\r\n0 0",
       "Skipping : \r\nSkipping : \r\nSkipping : \r\n",
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's data member is not used here, because the file's name and size differ from row
    // to row.
    std::string before = Pattern(c.size, 2);
    WriteFile(dir / c.file, before);
    WriteFile(dir / "swaps", c.list);
    RunResult r = RunIn(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ConsoleIs(r.err, c.err));
    EXPECT_TRUE(SameBytes(ReadFile(dir / c.file),
                          Reordered(before, c.header, c.recsize, c.order)));
  }
}

TEST_F(RunTest, AFileThatCannotBeOpenedEndsTheRunWithNothingWritten) {
  ASSERT_EQ(mkdir((dir / "adir").c_str(), 0700), 0);
  // Linux allows 255 bytes in one part of a path, so opening this name fails as too long.
  const std::string overlong(4000, 'n');
  struct {
    const char* what;
    std::vector<std::string> args;
    // The injected values are Linux error numbers: 13 is permission denied and 24 is too many open
    // files.
    RunOptions options;
    // A data file that cannot be opened gives a status that depends on the cause, while a swap
    // list that cannot be opened gives 6 whatever the cause.
    int status;
    bool report;           // a swap list that cannot be opened ends without one
    // The default lets the data file rows leave this out; it is read only where report is false.
    const char* why = "";  // and says why in the system's words
  } cases[] = {
      // the data file
      {"missing", {"10", "none", "swaps"}, {}, 2, true},
      {"its directory missing", {"10", "nodir/data", "swaps"}, {}, 3, true},
      {"a path through a file", {"10", "data/x", "swaps"}, {}, 3, true},
      {"a directory", {"10", "adir", "swaps"}, {}, 5, true},
      {"a name too long", {"10", overlong, "swaps"}, {}, 3, true},
      {"access denied",
       {"10", "data", "swaps"},
       Fault("open", "data", 1, "13"),
       5,
       true},
      {"no descriptor free",
       {"10", "data", "swaps"},
       Fault("open", "data", 1, "24"),
       4,
       true},
      // the swap list
      {"the list missing",
       {"10", "data", "none"},
       {},
       6,
       false,
       "No such file or directory"},
      {"the list's directory missing",
       {"10", "data", "nodir/list"},
       {},
       6,
       false,
       "No such file or directory"},
      {"the list a directory",
       {"10", "data", "adir"},
       {},
       6,
       false,
       "Is a directory"},
      {"the list's name too long",
       {"10", "data", overlong},
       {},
       6,
       false,
       "File name too long"},
      {"the list denied",
       {"10", "data", "swaps"},
       Fault("open", "swaps", 1, "13"),
       6,
       false,
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeData(1000);
    struct stat before;
    ASSERT_EQ(stat((dir / "data").c_str(), &before), 0);
    RunResult r = RunProgram(dir.path(), c.args, c.options);
    if (c.report) {
      EXPECT_TRUE(EndedWithReport(r, c.status, dir / "data", data));
    } else {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
      // args[2] is the swap list's name, which the message must repeat just as it was given.
      EXPECT_EQ(r.err, "keldoran: " + c.args[2] +
                           ": cannot open the swap list: " + c.why + "\r\n");
    }
    struct stat after;
    ASSERT_EQ(stat((dir / "data").c_str(), &after), 0);
    EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), data));
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

TEST_F(RunTest, TheSwapListMayBeTheDataFileItself) {
  // With recsize 5 these ten bytes are two records, "1 0" with its line end and "ABCDE". Read as a
  // list, the first line swaps records 1 and 0, and the second has no numbers and is skipped.
  data = "1 0\r\nABCDE";
  WriteFile(dir / "data", data);
  RunResult r = RunIn({"5", "data", "data"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ConsoleIs(r.err, "Skipping : \r\n"));
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), "ABCDE1 0\r\n"));
}

TEST_F(RunTest, ReadsTheSwapListFromAFifoAndReportsEachLineAtOnce) {
  MakeData(5 * 4);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  Started started = StartProgram(dir.path(), {"4", "data", "fifo"});
  // Opening a FIFO for writing blocks until a reader has it open, so the program must be started
  // first.
  int fd = open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The parts break in awkward places: between CR and LF, and between the two numbers of a pair.
  // The last one ends at its CR, so the report awaited below must come before the LF is sent.
  for (const char* part : {"0 4\r", "\n3", " 1\r\n", "2 2 x\r"}) {
    ASSERT_EQ(write(fd, part, strlen(part)),
              static_cast<ssize_t>(strlen(part)));
    // The pause gives the program time to read the parts one by one instead of joined together.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The skipped line is reported while the list is still open.
  std::string err;
  Eventually(
      [&] {
        err = ReadFile(started.err_path);
        return !err.empty();
      },
      std::chrono::seconds(5));
  EXPECT_EQ(err, "Skipping : x\r\n");
  // This LF belongs to the CR already sent and must not count as another, empty line, which would
  // add a second report. The close that follows is the end of the list; without it Wait would not
  // return.
  ASSERT_EQ(write(fd, "\n", 1), 1);
  close(fd);
  RunResult r = Wait(started);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ConsoleIs(r.err, "Skipping : x\r\n"));
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data"),
                        Reordered(data, 0, 4, {4, 3, 2, 1, 0})));
}

TEST_F(RunTest, ABreakWhileTheListIsReadLeavesTheFileAlone) {
  MakeData(5 * 4);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  Started started = StartProgram(dir.path(), {"4", "data", "fifo"});
  // The open returns once the program has loaded and opened the list.
  int fd = open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0 1\r\n", 5), 5);
  kill(started.pid, SIGINT);
  RunResult r = Wait(started);
  // Closing before Wait would show the program the end of its list, and it could then finish the
  // swap instead of being stopped by the break.
  close(fd);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "^C\r\n");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), data));
}

TEST_F(RunTest, ReadsBinaryGarbageAsLinesWithoutHarm) {
  MakeData(64 * 16);
  std::string list = Pattern(200000, 7);
  // Plenty of the bytes that mean something, but no Ctrl-Z before the end.
  for (size_t i = 0; i < list.size(); i += 5) {
    const char special[] = {'\0', '\r', '\n', ' ', '\xFF', '1'};
    // Every fifth byte is replaced, taking the six special values in turn, so 40000 of the 200000
    // bytes are special.
    list[i] = special[(i / 5) % 6];
  }
  // Ctrl-Z ends the list, so a stray one would cut the test short. The replacement has to come
  // before the next line adds the one that is wanted.
  std::replace(list.begin(), list.end(), '\x1A', 'z');
  list += "\x1A 0 1\r\n";
  WriteFile(dir / "swaps", list);
  RunResult r = RunIn({"16", "data", "swaps"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Every console line is a report, but for the count of them at the end;
  // a line of the list holds no CR.
  size_t lines = 0;
  size_t last = r.err.rfind("keldoran: ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(ConsoleIs(r.err, r.err.substr(0, last)));
  // At the top of the loop, at stands on the first character of a report. 11 is the length of
  // "Skipping : ", and end + 2 steps over CR and LF.
  for (size_t at = 0; at < last; ++lines) {
    ASSERT_EQ(r.err.compare(at, 11, "Skipping : "), 0) << at;
    size_t end = r.err.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    at = end + 2;
  }
  // Without this the loop above could pass without having looked at a single report.
  EXPECT_GT(lines, 0u);
  // The same records, in some order.
  std::string after = ReadFile(dir / "data");
  // The slicing below relies on the full size: substr throws when it starts past the end.
  ASSERT_EQ(after.size(), data.size());
  std::vector<std::string> was, now;
  for (size_t n = 0; n < 64; ++n) {
    was.push_back(data.substr(n * 16, 16));
    now.push_back(after.substr(n * 16, 16));
  }
  // The garbage may contain valid pairs, so the final order is not predicted. Comparing without
  // regard to order still catches a record that was lost, doubled or torn.
  EXPECT_THAT(now, ::testing::UnorderedElementsAreArray(was));
}

TEST_F(RunTest, DataFilesThatAreNoFilesOfRecordsEndWithAReport) {
  // Nobody opens the other end of this FIFO, so the program has to report it without waiting for a
  // writer.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // This link points to itself, so following it never reaches a file. The next one leads to a name
  // that does not exist, and so counts as a missing file.
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  struct {
    const char* name;
    int number;
  } cases[] = {
      {"fifo", 156},                           // no size to be had
      {"/dev/null", 100}, {"/dev/zero", 100},  // no whole record
      {"loop", 3},        {"dangling", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunIn({"10", c.name, "swaps"});
    EXPECT_EQ(r.status, c.number);
    EXPECT_THAT(r.out, ReportFor(c.number));
    EXPECT_THAT(r.err, SaysInPlainWords(c.number));
  }
}

TEST_F(RunTest, ReadsOnlyTheFirst255CharactersOfAHugeLine) {
  MakeData(3 * 10);
  // The first line is over 10 MiB long. Its first 255 characters are "1 0" and 252 times x; the
  // second number still reads as 0, and the rest must not turn up as further lines. The last line
  // has no line end and is read all the same.
  std::string list = "1 0" + std::string(10 << 20, 'x') + "\r\n2 2 z";
  WriteFile(dir / "swaps", list);
  RunResult r = RunIn({"10", "data", "swaps"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ConsoleIs(r.err, "Skipping : z\r\n"));  // the first is (1, 0)
  EXPECT_TRUE(
      SameBytes(ReadFile(dir / "data"), Reordered(data, 0, 10, {1, 0, 2})));
}

TEST_F(RunTest, AFailedConsoleWriteEndsTheRunWithTheReport) {
  MakeData(5 * 4);
  // The middle line names one record twice, so it is skipped and forces a console write. The valid
  // pairs around it show that nothing is swapped once that write fails.
  WriteFile(dir / "swaps", "0 1\r\n2 2\r\n1 3\r\n");
  // A pipe that nobody reads: the write fails instead of killing the run.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);
  RunOptions full, broken;
  // On Linux each write to /dev/full fails as if the disk had no space left.
  full.err_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full.err_fd, 0);
  broken.err_fd = ends[1];
  struct {
    const char* what;
    std::vector<std::string> args;
    // A reference is enough because full and broken outlive the table.
    const RunOptions& options;
    int number;
  } cases[] = {
      {"usage text, disk full", {}, full, 101},
      {"skipped line, disk full", {"4", "data", "swaps"}, full, 101},
      {"usage text, closed pipe", {}, broken, 160},
      {"skipped line, closed pipe", {"4", "data", "swaps"}, broken, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = RunProgram(dir.path(), c.args, c.options);
    EXPECT_EQ(r.status, c.number);
    // Only standard error is unusable in these runs, so the report can still arrive on standard
    // output.
    EXPECT_THAT(r.out, ReportFor(c.number));
    EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), data));
  }
  // Two cases use this end of the pipe, so it stays open until the loop is done.
  close(ends[1]);
  close(full.err_fd);
}

}  // namespace
