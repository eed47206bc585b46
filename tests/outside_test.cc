// The program against the world around the run: closed standard
// descriptors, signals, limits, and other processes at the data file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "test_util.h"

namespace {

using OutsideTest = SmallRunTest;

TEST_F(OutsideTest, ClosedStandardDescriptorsNeverTakeTheDataFile) {
  std::string many = Pattern(3002, 4);
  WriteFile(dir / "many.dat", many);
  struct {
    const char* what;
    std::vector<std::string> args;
    RunOptions options;
    int status;
    const char* file;
    std::string after;
    const char* err;
  } cases[] = {
      {"recsize 0",
       {"0", "records.dat", "swaps", "10"},
       {},
       200,
       "records.dat",
       data,
       ""},
      {"no whole record",
       {"100", "records.dat", "swaps", "900"},
       {},
       100,
       "records.dat",
       data,
       ""},
      {"too many records",
       {"1", "many.dat", "swaps"},
       {},
       203,
       "many.dat",
       many,
       ""},
      {"restored write failure", args, Fault("write", "records.dat", 3, "5"),
       162, "records.dat", data, ""},
      {"skipped line",
       {"100", "records.dat", "skips", "10"},
       {},
       0,
       "records.dat",
       reordered,
       "Skipping : x\r\n"},
  };
  WriteFile(dir / "skips", "0 7\r\n3 3 x\r\n1 2\r\n");
  for (auto& c : cases) {
    for (int closed = 1; closed < 8; ++closed) {
      SCOPED_TRACE(std::string(c.what) + ", closed mask " +
                   std::to_string(closed));
      WriteFile(dir / "records.dat", data);
      RunOptions options = c.options;
      for (int fd = 0; fd < 3; ++fd) {
        if (closed & (1 << fd)) options.closed.push_back(fd);
      }
      RunResult r = RunProgram(dir.path(), c.args, options);
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(SameBytes(ReadFile(dir / c.file), c.after));
      if (!(closed & 2)) {
        EXPECT_TRUE(c.status == 0 ? r.out.empty() : IsReport(r.out, c.status))
            << r.out;
      }
      if (!(closed & 4)) {
        EXPECT_EQ(r.err, c.err);
      }
    }
  }
}

TEST_F(OutsideTest, EverySignalThatCanBeHeldWaitsForTheWriteBack) {
  int signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT,  SIGUSR1,
                   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,  SIGPWR,
                   SIGIO,   SIGXCPU, SIGSYS,    SIGTRAP,  SIGXFSZ,
                   SIGPIPE, SIGABRT, SIGSEGV,   SIGRTMIN, SIGRTMAX};
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    WriteFile(dir / "records.dat", data);
    Started started;
    ASSERT_TRUE(StartWaiting(
        dir.path(), args, Fault("write", "records.dat", 4, ""), 150, started));
    ASSERT_EQ(kill(started.pid, sig), 0);
    RunResult r = Wait(started);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(SameBytes(Data(), reordered));
  }
}

TEST_F(OutsideTest, AFileSizeLimitInsideTheDataAreaFailsAndRestores) {
  // At a record's start, inside a record, and at the data area's last byte.
  for (long limit : {110, 455, 809}) {
    SCOPED_TRACE(limit);
    WriteFile(dir / "records.dat", data);
    RunOptions options;
    options.limits = {{RLIMIT_FSIZE, limit}};
    RunResult r = RunProgram(dir.path(), args, options);
    EXPECT_TRUE(EndedWithReport(r, 101, dir / "records.dat", data));
  }
  // Before the write-back, a console write past the limit fails the same
  // way instead of killing the run (the report itself is cut at the limit).
  WriteFile(dir / "swaps", "3 3 and a rest of the line past the limit\r\n");
  RunOptions options;
  options.limits = {{RLIMIT_FSIZE, 20}};
  RunResult r = RunProgram(dir.path(), args, options);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "Runtime error 101 at");
  EXPECT_TRUE(SameBytes(Data(), data));
}

TEST_F(OutsideTest, AFileReplacedOrChangedDuringTheRunIsNotWritten) {
  std::string other = Pattern(data.size(), 11);
  std::string changed = data;
  changed.replace(300, 3, "XYZ");
  struct {
    const char* what;
    void (*change)(const ScratchDir& dir, const std::string& other);
    std::string after;      // records.dat as the change left it
    bool moved;             // the loaded file is now old.dat
    const char* untouched;  // a file that must keep other's bytes
  } cases[] = {
      {"renamed and replaced",
       [](const ScratchDir& d, const std::string& o) {
         ASSERT_EQ(rename((d / "records.dat").c_str(), (d / "old.dat").c_str()),
                   0);
         WriteFile(d / "records.dat", o);
       },
       other, true, nullptr},
      {"replaced by a symlink",
       [](const ScratchDir& d, const std::string& o) {
         WriteFile(d / "target.dat", o);
         ASSERT_EQ(rename((d / "records.dat").c_str(), (d / "old.dat").c_str()),
                   0);
         ASSERT_EQ(symlink("target.dat", (d / "records.dat").c_str()), 0);
       },
       other, true, "target.dat"},
      {"cut short",
       [](const ScratchDir& d, const std::string&) {
         ASSERT_EQ(truncate((d / "records.dat").c_str(), 500), 0);
       },
       data.substr(0, 500), false, nullptr},
      {"changed in place",
       [](const ScratchDir& d, const std::string&) {
         int fd = open((d / "records.dat").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "XYZ", 3, 300), 3);
         close(fd);
       },
       changed, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"records.dat", "old.dat", "target.dat", "list"}) {
      std::remove((dir / name).c_str());
    }
    WriteFile(dir / "records.dat", data);
    ASSERT_EQ(mkfifo((dir / "list").c_str(), 0600), 0);
    Started started =
        StartProgram(dir.path(), {"100", "records.dat", "list", "10"});
    // The open returns once the run has loaded the file and opens the list.
    int fd = open((dir / "list").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A change time has the system clock's tick for its grain: let one pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.change(dir, other);
    ASSERT_EQ(write(fd, "0 7\r\n", 5), 5);
    close(fd);
    RunResult r = Wait(started);
    EXPECT_TRUE(EndedWithReport(r, 32, dir / "records.dat", c.after));
    if (c.moved) {
      EXPECT_TRUE(SameBytes(ReadFile(dir / "old.dat"), data));
    }
    if (c.untouched) {
      EXPECT_TRUE(SameBytes(ReadFile(dir / c.untouched), other));
    }
  }
}

// Whether the system lists process pid as waiting for a file lock within
// five seconds.
bool WaitsForALock(int pid) {
  std::string waiting = " " + std::to_string(pid) + " ";
  for (int i = 0; i < 500; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos &&
          line.find(waiting) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(OutsideTest, RunsOnOneFileTakeTurns) {
  ASSERT_EQ(mkfifo((dir / "first").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir / "second").c_str(), 0600), 0);
  Started first =
      StartProgram(dir.path(), {"100", "records.dat", "first", "10"});
  int one =
      open((dir / "first").c_str(), O_WRONLY | O_CLOEXEC);  // first has loaded
  ASSERT_GE(one, 0);
  Started second =
      StartProgram(dir.path(), {"100", "records.dat", "second", "10"});
  EXPECT_TRUE(WaitsForALock(second.pid))
      << "the second run does not wait for the first";
  ASSERT_EQ(write(one, "0 7\r\n", 5), 5);
  close(one);
  RunResult r = Wait(first);
  EXPECT_EQ(r.status, 0);
  // The second run loads what the first wrote.
  int two = open((dir / "second").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(two, 0);
  ASSERT_EQ(write(two, "1 2\r\n", 5), 5);
  close(two);
  r = Wait(second);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(SameBytes(Data(), reordered));
}

TEST_F(OutsideTest, ABreakWhileWaitingForTheLockEndsTheRun) {
  int fd = open((dir / "records.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Started started = StartProgram(dir.path(), args);
  EXPECT_TRUE(WaitsForALock(started.pid));
  ASSERT_EQ(kill(started.pid, SIGINT), 0);
  RunResult r = Wait(started);
  close(fd);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "^C\r\n");
  EXPECT_TRUE(SameBytes(Data(), data));
}

TEST_F(OutsideTest, ARestoreOpensTheFileNoMoreOftenThanACleanRun) {
  struct {
    const char* call;
    int nth;
    int status;
    std::string after;
  } cases[] = {
      {"write", 99, 0, reordered},  // no fault: the clean run
      {"write", 4, 162, data},
      {"fdatasync", 1, 162, data},
      {"close", 2, 162, data},  // the write-back's own descriptor is gone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    WriteFile(dir / "records.dat", data);
    std::remove((dir / "calls").c_str());
    RunOptions options = Fault(c.call, "records.dat", c.nth, "5");
    options.env.push_back("KFAULT_LOG=" + (dir / "calls"));
    RunResult r = RunProgram(dir.path(), args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(SameBytes(Data(), c.after));
    EXPECT_EQ(CountLines(dir / "calls", "open"), 2);
  }
}

TEST_F(OutsideTest, ARestoreThatCannotCompleteSaysSo) {
  // The fourth write and every later one fail, or every sync does.
  for (const char* call : {"write", "fdatasync"}) {
    SCOPED_TRACE(call);
    WriteFile(dir / "records.dat", data);
    RunOptions options =
        Fault(call, "records.dat", std::string(call) == "write" ? 4 : 1, "5");
    options.env.push_back("KFAULT_EVERY=1");
    RunResult r = RunProgram(dir.path(), args, options);
    EXPECT_EQ(r.status, 162);
    EXPECT_TRUE(IsReport(r.out, 162)) << r.out;
    EXPECT_EQ(r.err,
              "The data file may hold records of both orders: it could not "
              "be restored.\r\n");
  }
}

TEST_F(OutsideTest, ASigintLeftIgnoredByTheCallerStaysIgnored) {
  RunOptions options = Fault("read", "records.dat", 3, "");
  options.ignore_sigint = true;
  Started started;
  ASSERT_TRUE(StartWaiting(dir.path(), args, options, 300, started));
  ASSERT_EQ(kill(started.pid, SIGINT), 0);
  RunResult r = Wait(started);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(SameBytes(Data(), reordered));
}

#if defined(__SANITIZE_ADDRESS__)
#define KELDORAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELDORAN_ASAN 1
#endif
#endif

TEST_F(OutsideTest, TightAddressSpaceLimitsNeverEndInAnAbort) {
#ifdef KELDORAN_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
#endif
  int completed = 0;
  for (long kib = 2048; kib <= 6144; kib += 32) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    WriteFile(dir / "records.dat", data);
    RunOptions options;
    options.limits = {{RLIMIT_AS, kib * 1024}};
    RunResult r = RunProgram(dir.path(), args, options);
    if (r.status == 0) {
      ++completed;
      EXPECT_TRUE(SameBytes(Data(), reordered));
      continue;
    }
    // The system's loader may refuse to start the program at all (127);
    // once it runs, it ends with a report.
    EXPECT_TRUE(r.status == 127 || IsReport(r.out, r.status))
        << r.status << " " << r.out << r.err;
    EXPECT_TRUE(SameBytes(Data(), data));
  }
  EXPECT_GT(completed, 0);
}

}  // namespace
