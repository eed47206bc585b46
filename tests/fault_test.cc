// SPDX-License-Identifier: MIT
// The program under failing system calls, through a preloaded library:
// every failure ends with its report and leaves the data file as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "host/host.h"
#include "test_util.h"

namespace {

using FaultTest = SmallRunTest;

TEST_F(FaultTest, RunsCleanWithTheLibraryLoaded) {
  RunResult r = RunProgram(dir.path(), args, Watched("records.dat"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(SameBytes(Data(), reordered));
}

// Whether a run ended as the promise allows: reordered with exit status 0
// and no output, or with one report naming its exit status and the data
// file byte for byte as before. Standard error holds nothing but lines of
// plain words (a journal that could not be made).
::testing::AssertionResult EndedReorderedOrAsItWas(
    const RunResult& r, const std::string& now, const std::string& before,
    const std::string& reordered) {
  bool plain = ::testing::Matches(
      ::testing::MatchesRegex("(keldoran: [^\r\n]*\r\n)*"))(r.err);
  if (r.status == 0 && r.out.empty() && plain) {
    return SameBytes(now, reordered);
  }
  if (!IsReport(r.out, r.status) || !plain) {
    return ::testing::AssertionFailure()
           << "status " << r.status << ", standard output \"" << r.out
           << "\", standard error \"" << r.err << "\"";
  }
  return SameBytes(now, before);
}

// Each kind of call on the data file, its journal and their directory
// fails in turn at its 1st, 2nd, 3rd ... call, until a run makes no such
// call; no journal is left behind. A file of 140 records of the largest
// size, so that the write-out starts twice.
class FaultSweep : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    data = Pattern(5 + kCount * 65535 + 9, 3);
    std::vector<int> order = EndsExchanged(kCount);
    std::swap(order[1], order[2]);
    reordered = Reordered(data, 5, 65535, order);
    WriteFile(dir / "swaps", "0 139\r\n1 2\r\n");
  }

  // Runs with the nth call failing with errno err; false when the run made
  // no nth call.
  bool FailsAt(int nth, const char* err) {
    const std::string mark = dir / "reached";
    WriteFile(dir / "big.dat", data);
    std::remove(mark.c_str());
    const std::string folder = dir.path().substr(dir.path().rfind('/') + 1);
    RunOptions options =
        Fault(GetParam(),
              "big.dat/big.dat.keldoran-journal/big.dat.keldoran-journal.new/" +
                  folder,
              nth, err);
    options.env.push_back("KFAULT_MARK=" + mark);
    // A link stands in for a rename only where the rename cannot refuse to
    // replace a file.
    if (std::string(GetParam()) == "link") {
      options.env.push_back("KFAULT_ALWAYS_CALL=rename");
      options.env.push_back("KFAULT_ALWAYS_ERRNO=22");  // EINVAL
    }
    RunResult r =
        RunProgram(dir.path(), {"65535", "big.dat", "swaps", "5"}, options);
    bool reached = access(mark.c_str(), F_OK) == 0;
    EXPECT_TRUE(
        EndedReorderedOrAsItWas(r, ReadFile(dir / "big.dat"), data, reordered));
    // The line before the report says what failed in the system's words.
    if (r.status != 0) {
      EXPECT_THAT(r.err, ::testing::HasSubstr(strerror(std::stoi(err))));
    }
    EXPECT_NE(access((dir / "big.dat.keldoran-journal").c_str(), F_OK), 0);
    EXPECT_NE(access((dir / "big.dat.keldoran-journal.new").c_str(), F_OK), 0);
    if (!reached) {
      EXPECT_EQ(r.status, 0);
    }
    return reached;
  }

  static constexpr int kCount = 140;
  ScratchDir dir;
  std::string data;
  std::string reordered;
};

TEST_P(FaultSweep, EachCallFailingInTurnEndsReorderedOrAsItWas) {
  int made = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("call " + std::to_string(nth));
    if (!FailsAt(nth, "5")) break;  // EIO
    ++made;
  }
  EXPECT_GT(made, 0) << "never called on the data file";
}

TEST_P(FaultSweep, AnInterruptedCallIsMadeAgain) {
  EXPECT_TRUE(FailsAt(1, "4"));  // EINTR
  EXPECT_TRUE(SameBytes(ReadFile(dir / "big.dat"), reordered));
}

// Every call that changes a file, as the host layer lists them, and those
// that only look.
std::vector<const char*> SweptCalls() {
  std::vector<const char*> calls(std::begin(HostChangingCalls),
                                 std::end(HostChangingCalls));
  for (const char* look : {"fstat", "flock", "lseek", "read"}) {
    calls.push_back(look);
  }
  return calls;
}

INSTANTIATE_TEST_SUITE_P(DataFileCalls, FaultSweep,
                         ::testing::ValuesIn(SweptCalls()),
                         [](const auto& info) { return info.param; });

// keldoran-reorder under the same sweep: each call on the data file, its
// journal and their directory fails in turn with EIO, ENOSPC, EINTR or
// comes up short. The run ends with the file reversed and status 0, or as
// it was and status 3 with one line that names what failed in the
// system's words; a journal left behind is one the next run puts right.
// How a run writes back: in one step from the old bytes held in memory,
// in one step read in pieces (its room holds the 40 records that move,
// not the middle one between them), or in steps of three records.
enum class Writing { Held, Streamed, InSteps };
// How the reversal is given: as itself, by an order file or by a key.
enum class Given { Reverse, OrderFile, Key };
// A call, how the run writes back, and how its order is given.
using SweptCall = std::tuple<const char*, Writing, Given>;

class ReorderFaultSweep : public ::testing::TestWithParam<SweptCall> {
 protected:
  void SetUp() override {
    data = Pattern(5 + 41 * 6000, 6);  // no trailing bytes, no line of them
    std::vector<int> order(41);
    std::string lines;
    for (int n = 0; n < 41; ++n) {
      order[n] = 40 - n;
      lines += std::to_string(40 - n) + "\n";
      data[5 + n * 6000] = static_cast<char>(40 - n);  // the key falls
    }
    WriteFile(dir / "order", lines);
    reversed = Reordered(data, 5, 6000, order);
  }

  // Runs with the nth call failing with err; false when the run made no
  // nth call.
  bool FailsAt(int nth, const std::string& err) {
    const std::string mark = dir / "reached";
    const std::string trace = dir / "trace";
    WriteFile(dir / "records.dat", data);
    std::remove(mark.c_str());
    std::remove(trace.c_str());
    const std::string folder = dir.path().substr(dir.path().rfind('/') + 1);
    const std::string call = std::get<0>(GetParam());
    const Writing writing = std::get<1>(GetParam());
    const bool in_steps = writing == Writing::InSteps;
    RunOptions options = Fault(call,
                               "records.dat/records.dat.keldoran-journal/"
                               "records.dat.keldoran-journal.new/" +
                                   folder,
                               nth, err);
    options.binary = ReorderBinary();
    options.env.push_back("KFAULT_MARK=" + mark);
    options.env.push_back("KFAULT_TRACE=" + trace);
    if (call == "link") {
      options.env.push_back("KFAULT_ALWAYS_CALL=rename");
      options.env.push_back("KFAULT_ALWAYS_ERRNO=22");  // EINVAL
    }
    std::vector<std::string> args = {"-q", "-r", "6000", "-H", "5"};
    const Given given = std::get<2>(GetParam());
    if (given == Given::Reverse) args.push_back("--reverse");
    if (given == Given::OrderFile) args.insert(args.end(), {"-o", "order"});
    if (given == Given::Key) args.insert(args.end(), {"-k", "0:1"});
    args.push_back("records.dat");
    if (in_steps) args.insert(args.begin() + 1, "--journal-size=18000");
    if (writing == Writing::Streamed) {
      args.insert(args.begin() + 1, "--journal-size=240000");
    }
    RunResult r = RunProgram(dir.path(), args, options);
    bool reached = access(mark.c_str(), F_OK) == 0;
    std::string after = ReadFile(dir / "records.dat");
    bool left =
        access((dir / "records.dat.keldoran-journal").c_str(), F_OK) == 0;
    EXPECT_NE(access((dir / "records.dat.keldoran-journal.new").c_str(), F_OK),
              0);
    if (r.status == 0) {
      // A removal that could not be made durable is said, in words.
      if (!r.err.empty()) {
        EXPECT_THAT(r.err, ::testing::StartsWith(
                               "keldoran-reorder: records.dat: the file holds "
                               "the new order, but "));
        if (err != "short") {
          EXPECT_THAT(r.err, ::testing::HasSubstr(strerror(std::stoi(err))));
        }
      }
      EXPECT_TRUE(SameBytes(after, reversed));
      // In steps the new order is durable with the last step: a journal
      // that could not be removed is said, and the next run removes it.
      if (left && in_steps) {
        EXPECT_THAT(r.err, ::testing::HasSubstr("cannot remove the journal"));
        RunOptions clean;
        clean.binary = ReorderBinary();
        EXPECT_EQ(RunProgram(dir.path(),
                             {"-q", "-r", "6000", "-H", "5", "-s", "/dev/null",
                              "records.dat"},
                             clean)
                      .status,
                  0);
        EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), reversed));
        left =
            access((dir / "records.dat.keldoran-journal").c_str(), F_OK) == 0;
      }
      EXPECT_FALSE(left);
      return reached;
    }
    EXPECT_EQ(r.status, 3);
    EXPECT_THAT(r.err, ::testing::MatchesRegex(
                           "keldoran-reorder: records\\.dat: [^\n]+\n"));
    // The system's words, never a bare number or an empty place.
    if (err != "short") {
      EXPECT_THAT(r.err, ::testing::HasSubstr(strerror(std::stoi(err))));
    }
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("(error ")));
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr(": ;")));
    // What failed, named: a read is no write.
    using ::testing::AnyOf;
    using ::testing::HasSubstr;
    if (call == "read") {
      EXPECT_THAT(r.err,
                  AnyOf(HasSubstr("cannot read"), HasSubstr("cannot compare")));
      if (err == "short") {
        EXPECT_THAT(r.err,
                    HasSubstr(": the file ended before the bytes asked for"));
      }
    }
    if (call == "write") {
      EXPECT_THAT(r.err, AnyOf(HasSubstr("cannot write"),
                               HasSubstr("cannot make the journal")));
    }
    if (left) {
      // A run in steps leaves its journal for the next run to finish; a
      // failed read, only once the file was written.
      if (call == "read") {
        EXPECT_THAT(ReadFile(trace), HasSubstr("\nwrite records.dat "));
      }
      EXPECT_THAT(r.err,
                  ::testing::HasSubstr(in_steps ? "finishes from the journal"
                                                : "could not be put back"));
      RunOptions clean;
      clean.binary = ReorderBinary();
      RunResult next = RunProgram(dir.path(), args, clean);
      EXPECT_EQ(next.status, 0) << next.err;
      after = ReadFile(dir / "records.dat");
      EXPECT_TRUE(after == data || after == reversed);
      return reached;
    }
    // The file as it was, and the line says so.
    EXPECT_THAT(
        r.err,
        AnyOf(::testing::EndsWith("; nothing was written\n"),
              ::testing::EndsWith("; the file was put back as it was\n")));
    EXPECT_TRUE(SameBytes(after, data));
    return reached;
  }

  ScratchDir dir;
  std::string data;
  std::string reversed;
};

TEST_P(ReorderFaultSweep, EachCallFailingInTurnEndsReversedOrAsItWas) {
  int made = 0;
  for (const char* err : {"5", "28", "4", "short"}) {  // EIO ENOSPC EINTR
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(err) + " at call " + std::to_string(nth));
      if (!FailsAt(nth, err)) break;
      ++made;
    }
  }
  EXPECT_GT(made, 0) << "never called on the data file";
}

// The write-out is started only past 8 MiB, which a small file never
// reaches: the sweep of keldoran's larger file covers it. Each call in a
// run of one step and in a run in steps.
std::vector<SweptCall> ReorderSweptCalls() {
  std::vector<const char*> calls;
  for (const char* call : HostChangingCalls) {
    if (std::string(call) != "sync_file_range") calls.push_back(call);
  }
  for (const char* look : {"fstat", "flock", "read"}) calls.push_back(look);
  std::vector<SweptCall> swept;
  for (Writing writing : {Writing::Held, Writing::Streamed, Writing::InSteps}) {
    for (const char* call : calls) {
      swept.emplace_back(call, writing, Given::Reverse);
    }
    // The reads of an order given by an order file, or by keys, whose
    // records are read first.
    swept.emplace_back("read", writing, Given::OrderFile);
    swept.emplace_back("read", writing, Given::Key);
  }
  return swept;
}

INSTANTIATE_TEST_SUITE_P(ReorderCalls, ReorderFaultSweep,
                         ::testing::ValuesIn(ReorderSweptCalls()),
                         [](const auto& info) {
                           const Writing writing = std::get<1>(info.param);
                           const Given given = std::get<2>(info.param);
                           return std::string(std::get<0>(info.param)) +
                                  (given == Given::OrderFile ? "ByOrderFile"
                                   : given == Given::Key     ? "ByKey"
                                                             : "") +
                                  (writing == Writing::InSteps    ? "InSteps"
                                   : writing == Writing::Streamed ? "Streamed"
                                                                  : "");
                         });

TEST_F(FaultTest, SystemErrorsEndWithTheirOwnNumbers) {
  struct {
    const char* call;
    int nth;
    const char* err;
    int number;
  } cases[] = {
      {"read", 1, "21", 5},                                 // EISDIR
      {"read", 5, "short", 100},  {"lseek", 1, "29", 156},  // ESPIPE
      {"write", 1, "28", 101},                              // ENOSPC
      {"write", 3, "30", 150},                              // EROFS
      {"write", 4, "122", 101},                             // EDQUOT
      {"write", 4, "short", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth) + " " +
                 c.err);
    WriteFile(dir / "records.dat", data);
    RunResult r = RunProgram(dir.path(), args,
                             Fault(c.call, "records.dat", c.nth, c.err));
    EXPECT_TRUE(EndedWithReport(r, c.number, dir / "records.dat", data));
  }
}

TEST_F(FaultTest, TheWordsNameTheFailureThatIsReported) {
  // A write in place fails with EIO; the undo that follows meets another
  // failure of the same run-time number (EXDEV, at the journal's removal).
  RunOptions options =
      Fault("write", "records.dat/records.dat.keldoran-journal", 3, "5");
  options.env.push_back("KFAULT_ALWAYS_CALL=unlink");
  options.env.push_back("KFAULT_ALWAYS_ERRNO=18");
  RunResult r = RunProgram(dir.path(), args, options);
  EXPECT_EQ(r.status, 162);
  EXPECT_EQ(r.err,
            "keldoran: records.dat: cannot write: Input/output error (error "
            "162)\r\n");
  EXPECT_TRUE(SameBytes(Data(), data));
  // keldoran-check, whose read of the list fails.
  RunOptions check = Fault("read", "swaps", 1, "5");
  check.binary = CheckBinary();
  r = RunProgram(dir.path(), args, check);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "keldoran-check: swaps: Input/output error\n");
}

TEST_F(FaultTest, TheReportNamesTheFailedCheck) {
  // Three different checks of the load, each failing with EIO: 162.
  struct {
    const char* call;
    int nth;
  } checks[] = {{"fstat", 1}, {"lseek", 1}, {"read", 1}};
  std::vector<std::string> places;
  for (const auto& c : checks) {
    SCOPED_TRACE(c.call);
    RunResult first =
        RunProgram(dir.path(), args, Fault(c.call, "records.dat", c.nth, "5"));
    RunResult again =
        RunProgram(dir.path(), args, Fault(c.call, "records.dat", c.nth, "5"));
    ASSERT_THAT(first.out, ReportFor(162));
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

TEST_F(FaultTest, AnInterruptDuringTheWriteBackEndsTheRunOnceTheFileIsNew) {
  // It comes while the second write in place is slowed, or the sync of
  // the records once every one is written.
  for (const char* call : {"write", "fdatasync"}) {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
      SCOPED_TRACE(std::string(call) + ", " + strsignal(sig));
      WriteFile(dir / "records.dat", data);
      RunOptions options =
          Fault(call, "records.dat", std::string(call) == "write" ? 2 : 1, "");
      options.limits = {{RLIMIT_CORE, 0}};
      Started started;
      ASSERT_TRUE(StartWaiting(dir.path(), args, options, 300, started));
      ASSERT_EQ(kill(started.pid, sig), 0);
      RunResult r = Wait(started);
      EXPECT_EQ(r.status, 128 + sig);  // ended by the signal itself
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err,
                "keldoran: records.dat: interrupted: the write-back was "
                "finished first, so the file holds the new order\r\n");
      EXPECT_TRUE(SameBytes(Data(), reordered));
      EXPECT_NE(access((dir / "records.dat.keldoran-journal").c_str(), F_OK),
                0);
    }
  }
}

TEST_F(FaultTest, ARestoreOpensTheFileNoMoreOftenThanACleanRun) {
  struct {
    const char* call;
    int nth;
    int status;
    std::string after;
  } cases[] = {
      {"", 0, 0, reordered},  // no fault: the clean run
      {"write", 4, 162, data},
      {"fdatasync", 1, 162, data},
      {"close", 1, 162, data},  // the write-back's own descriptor is gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    WriteFile(dir / "records.dat", data);
    std::remove((dir / "calls").c_str());
    RunOptions options = Fault(c.call, "records.dat", c.nth, "5");
    options.env.push_back("KFAULT_LOG=" + (dir / "calls"));
    RunResult r = RunProgram(dir.path(), args, options);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, SaysInPlainWords(c.status));
    }
    EXPECT_TRUE(SameBytes(Data(), c.after));
    EXPECT_EQ(CountLines(dir / "calls", "open"), 2);
  }
}

TEST_F(FaultTest, ARestoreThatCannotCompleteSaysSo) {
  struct {
    const char* what;
    const char* call;
    int nth;
    const char* then;  // what fails from then on
    bool all_written;  // every changed slot holds its new bytes
  } cases[] = {
      {"the fourth write and every later one", "write", 4, "write", false},
      {"every sync", "fdatasync", 1, "fdatasync", false},
      {"the close, then every write of the restore", "close", 1, "write", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    RunOptions options = Fault(c.call, "records.dat", c.nth, "5");
    options.env.push_back(std::string("KFAULT_THEN_CALL=") + c.then);
    options.env.push_back("KFAULT_THEN_ERRNO=5");
    RunResult r = RunProgram(dir.path(), args, options);
    EXPECT_EQ(r.status, 210);
    EXPECT_THAT(r.out, ReportFor(210));
    const std::string mixed =
        "The data file may hold records of both orders: it could not be "
        "restored.\r\n";
    ASSERT_EQ(r.err.substr(0, mixed.size()), mixed);
    EXPECT_THAT(r.err.substr(mixed.size()), SaysInPlainWords(210));
    // The journal stays, and the next run puts the file back from it, or
    // keeps the new order that every slot holds already.
    WriteFile(dir / "none", "");
    RunResult next =
        RunProgram(dir.path(), {"100", "records.dat", "none", "10"});
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_THAT(next.err, ::testing::HasSubstr(
                              c.all_written ? "the file keeps that run's new "
                                              "order"
                                            : "its journal put the file back"));
    EXPECT_TRUE(SameBytes(Data(), c.all_written ? reordered : data));
    EXPECT_NE(access((dir / "records.dat.keldoran-journal").c_str(), F_OK), 0);
  }
}

TEST(WriteOut, StartsBeforeTheSyncAndAFailedOneRestoresTheFile) {
  // 100 records of the largest size: 6.5 MB, more than one step.
  ScratchDir dir;
  std::string data = Pattern(5 + 100 * 65535 + 9, 8);
  std::string reordered = Reordered(data, 5, 65535, EndsExchanged(100));
  WriteFile(dir / "swaps", "0 99\r\n");
  const std::vector<std::string> args = {"65535", "big.dat", "swaps", "5"};
  struct {
    const char* err;
    int status;
    const std::string& after;
  } cases[] = {
      {"", 0, reordered},
      // not offered by the file system or the kind of file: left out
      {"22", 0, reordered},  // EINVAL
      {"29", 0, reordered},  // ESPIPE
      {"95", 0, reordered},  // EOPNOTSUPP
      {"38", 0, reordered},  // ENOSYS
      {"5", 162, data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    WriteFile(dir / "big.dat", data);
    std::remove((dir / "calls").c_str());
    RunOptions options = Fault("sync_file_range", "big.dat", 1, c.err);
    options.env.push_back("KFAULT_LOG=" + (dir / "calls"));
    RunResult r = RunProgram(dir.path(), args, options);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, SaysInPlainWords(c.status));
    }
    EXPECT_TRUE(SameBytes(ReadFile(dir / "big.dat"), c.after));
    // The first write-out is asked for before the sync.
    std::ifstream log(dir / "calls");
    std::vector<std::string> calls;
    for (std::string call; std::getline(log, call);) calls.push_back(call);
    auto started = std::find(calls.begin(), calls.end(), "sync_file_range");
    EXPECT_NE(started, calls.end());
    EXPECT_LT(
        started - calls.begin(),
        std::find(calls.begin(), calls.end(), "fdatasync") - calls.begin());
  }
}

}  // namespace
