// The program under failing system calls, through a preloaded library:
// every failure ends with its report and leaves the data file as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "test_util.h"

namespace {

using FaultTest = SmallRunTest;

TEST_F(FaultTest, RunsCleanWithTheLibraryLoaded) {
  RunResult r =
      RunProgram(dir.path(), args, Fault("write", "records.dat", 99, "5"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(SameBytes(Data(), reordered));
}

TEST_F(FaultTest, EveryFailedOperationLeavesTheDataFileAsItWas) {
  // Calls on the data file in a run: load opens (open 1), takes the size
  // (lseek 1 to 3), seeks past the header (lseek 4), reads 8 records and
  // closes (close 1); store opens (open 2), seeks (lseek 5), writes 8
  // records, syncs and closes (close 2).
  struct {
    const char* call;
    int nth;
    const char* err;
    int number;
  } cases[] = {
      // loading
      {"open", 1, "13", 5},     // EACCES
      {"open", 1, "24", 4},     // EMFILE
      {"lseek", 2, "5", 162},   // EIO
      {"lseek", 4, "29", 156},  // ESPIPE
      {"read", 1, "5", 162},
      {"read", 5, "short", 100},
      {"read", 8, "21", 5},  // EISDIR
      {"close", 1, "5", 162},
      // storing, and the restore it makes
      {"open", 2, "13", 5},
      {"lseek", 5, "5", 162},
      {"write", 1, "28", 101},  // ENOSPC
      {"write", 3, "30", 150},  // EROFS
      {"write", 4, "5", 162},
      {"write", 8, "short", 101},
      {"write", 8, "122", 101},  // EDQUOT
      {"fdatasync", 1, "5", 162},
      {"close", 2, "5", 162},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth) + " " +
                 c.err);
    WriteFile(dir / "records.dat", data);
    RunResult r = RunProgram(dir.path(), args,
                             Fault(c.call, "records.dat", c.nth, c.err));
    EXPECT_EQ(r.status, c.number);
    EXPECT_TRUE(IsReport(r.out, c.number)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(SameBytes(Data(), data));
  }
}

TEST_F(FaultTest, TheReportNamesTheFailedCheck) {
  // Three different checks of the load, each failing with EIO: 162.
  struct {
    const char* call;
    int nth;
  } checks[] = {{"lseek", 2}, {"read", 1}, {"close", 1}};
  std::vector<std::string> places;
  for (const auto& c : checks) {
    SCOPED_TRACE(c.call);
    RunResult first =
        RunProgram(dir.path(), args, Fault(c.call, "records.dat", c.nth, "5"));
    RunResult again =
        RunProgram(dir.path(), args, Fault(c.call, "records.dat", c.nth, "5"));
    ASSERT_TRUE(IsReport(first.out, 162)) << first.out;
    EXPECT_EQ(first.out, again.out);
    places.push_back(first.out);
  }
  EXPECT_NE(places[0], places[1]);
  EXPECT_NE(places[0], places[2]);
  EXPECT_NE(places[1], places[2]);
}

TEST_F(FaultTest, FailuresOnTheSwapListLeaveTheDataFileAsItWas) {
  struct {
    const char* call;
    const char* err;
    int number;
  } cases[] = {{"read", "5", 162}, {"read", "9", 6}, {"close", "5", 162}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.err);
    RunResult r =
        RunProgram(dir.path(), args, Fault(c.call, "swaps", 1, c.err));
    EXPECT_TRUE(EndedWithReport(r, c.number, dir / "records.dat", data));
  }
  // An open that fails is the one failure without a report.
  RunResult r = RunProgram(dir.path(), args, Fault("open", "swaps", 1, "13"));
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(SameBytes(Data(), data));
}

TEST_F(FaultTest, NoMemoryForTheRecordsEndsWithNoMemory) {
  RunResult r = RunProgram(dir.path(), args, Fault("mmap", "", 1, "12"));
  EXPECT_TRUE(EndedWithReport(r, 203, dir / "records.dat", data));
}

TEST_F(FaultTest, SignalsBeforeTheWriteBackEndTheRunWithTheFileAsItWas) {
  struct {
    int sig;
    int status;
    const char* err;
  } cases[] = {{SIGINT, 255, "^C\r\n"}, {SIGTERM, 128 + SIGTERM, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    // Long enough for the signal to come while loading, on a busy machine.
    Started started;
    ASSERT_TRUE(StartWaiting(
        dir.path(), args, Fault("read", "records.dat", 3, ""), 1000, started));
    ASSERT_EQ(kill(started.pid, c.sig), 0);
    RunResult r = Wait(started);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(SameBytes(Data(), data));
  }
}

TEST(WriteOut, IsStartedEveryFewMiBAndAFailedOneRestoresTheFile) {
  // 100 records of the largest size: 6.5 MB, more than one step.
  ScratchDir dir;
  std::string data = Pattern(5 + 100 * 65535 + 9, 8);
  std::string reordered = data;
  reordered.replace(5, 65535, data.substr(5 + 99 * 65535, 65535));
  reordered.replace(5 + 99 * 65535, 65535, data.substr(5, 65535));
  WriteFile(dir / "swaps", "0 99\r\n");
  const std::vector<std::string> args = {"65535", "big.dat", "swaps", "5"};
  struct {
    int nth;
    const char* err;
    int status;
    const std::string& after;
  } cases[] = {{1, "", 0, reordered}, {1, "5", 162, data}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    WriteFile(dir / "big.dat", data);
    std::remove((dir / "calls").c_str());
    RunOptions options = Fault("sync_file_range", "big.dat", c.nth, c.err);
    options.env.push_back("KFAULT_LOG=" + (dir / "calls"));
    RunResult r = RunProgram(dir.path(), args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "big.dat"), c.after));
    EXPECT_EQ(CountLines(dir / "calls", "sync_file_range"), 1);
    if (c.status == 0) {
      EXPECT_EQ(CountLines(dir / "calls", "write"), 100);  // one a record
    }
  }
}

}  // namespace
