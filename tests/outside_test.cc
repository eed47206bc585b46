// SPDX-License-Identifier: MIT
// The program against the world around the run: closed standard
// descriptors, signals, limits, and other processes at the data file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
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
        EXPECT_THAT(r.out, c.status == 0
                               ? ::testing::Matcher<const std::string&>(
                                     ::testing::IsEmpty())
                               : ReportFor(c.status));
      }
      if (!(closed & 4) && c.status == 0) {
        EXPECT_TRUE(ConsoleIs(r.err, c.err));
      } else if (!(closed & 4)) {
        EXPECT_THAT(r.err, SaysInPlainWords(c.status));
      }
    }
  }
}

TEST_F(OutsideTest, EverySignalThatEndsAProcessWaitsForTheWriteBack) {
  // Every signal number whose default action ends a process, the C
  // library's own 32 and 33 among them.
  std::vector<int> signals;
  for (int sig = 1; sig <= 64; ++sig) {
    switch (sig) {
      case SIGKILL:
      case SIGSTOP:  // cannot be held
      case SIGCHLD:
      case SIGCONT:
      case SIGURG:
      case SIGWINCH:  // ignored by default
      case SIGTSTP:
      case SIGTTIN:
      case SIGTTOU:  // stop the process
        continue;
    }
    signals.push_back(sig);
  }
  // All of them come while a write of the write-back is slowed; in the
  // second case that write then fails, so they wait for the restore too.
  struct {
    const char* what;
    const char* err;
    int status;
    const std::string& after;
  } cases[] = {{"write-back", "", 128 + SIGHUP, reordered},
               {"restore", "5", 162, data}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    Started started;
    ASSERT_TRUE(StartWaiting(dir.path(), args,
                             Fault("write", "records.dat", 4, c.err), 300,
                             started));
    for (int sig : signals) ASSERT_EQ(kill(started.pid, sig), 0) << sig;
    RunResult r = Wait(started);
    // 128 + n when signal n ended it: the first interrupt among them,
    // once the write-back has finished.
    EXPECT_EQ(r.status, c.status);
    if (c.status == 128 + SIGHUP) {
      EXPECT_EQ(r.err,
                "keldoran: records.dat: interrupted: the write-back was "
                "finished first, so the file holds the new order\r\n");
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_THAT(r.err, SaysInPlainWords(c.status));
      EXPECT_THAT(r.out, ReportFor(c.status));
    }
    EXPECT_TRUE(SameBytes(Data(), c.after));
  }
}

TEST_F(OutsideTest, StandardOutputOrErrorOnTheDataFileOrTheListEndsWith32) {
  WriteFile(dir / "skips", "3 3 bad\r\n0 7\r\n1 2\r\n");
  const std::string list = ReadFile(dir / "skips");
  ASSERT_EQ(link((dir / "records.dat").c_str(), (dir / "linked.dat").c_str()),
            0);
  struct {
    const char* what;
    const char* recsize;
    const char* file;  // what the descriptor is opened on
    int flags;
    int fd;
  } cases[] = {
      {"stderr read-write on the data file", "100", "records.dat", O_RDWR, 2},
      {"stderr appended to the data file", "100", "records.dat",
       O_WRONLY | O_APPEND, 2},
      {"stderr on a hard link of the data file", "100", "linked.dat", O_WRONLY,
       2},
      {"stdout on the data file, the report due", "0", "records.dat", O_RDWR,
       1},
      {"stderr appended to the swap list", "100", "skips", O_WRONLY | O_APPEND,
       2},
      {"stdout appended to the swap list", "100", "skips", O_WRONLY | O_APPEND,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    int fd = open((dir / c.file).c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RunOptions options;
    (c.fd == 1 ? options.out_fd : options.err_fd) = fd;
    // A run that reads its own reports back would never end.
    RunResult r;
    EXPECT_TRUE(WaitAtMost(
        StartProgram(dir.path(), {c.recsize, "records.dat", "skips", "10"},
                     options),
        10, r));
    close(fd);
    EXPECT_EQ(r.status, 32);
    // The report goes to standard output unless that is the file.
    EXPECT_THAT(r.out, c.fd == 1 ? ::testing::Matcher<const std::string&>(
                                       ::testing::IsEmpty())
                                 : ReportFor(32));
    // The plain words go to standard error unless that is the file.
    if (c.fd == 2) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, SaysInPlainWords(32));
    }
    EXPECT_TRUE(SameBytes(Data(), data));
    EXPECT_TRUE(SameBytes(ReadFile(dir / "skips"), list));
  }
  // A character device reads nothing back of what is written to it.
  RunOptions quiet;
  quiet.err_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(quiet.err_fd, 0);
  RunResult r =
      RunProgram(dir.path(), {"100", "records.dat", "/dev/null", "10"}, quiet);
  close(quiet.err_fd);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(OutsideTest, AFileSizeLimitInsideTheDataAreaFailsAndRestores) {
  // At a record's start, inside a record, and at the data area's last byte.
  for (long limit : {110, 455, 809}) {
    SCOPED_TRACE(limit);
    WriteFile(dir / "records.dat", data);
    RunOptions options;
    options.limits = {{RLIMIT_FSIZE, limit}};
    RunResult r = RunProgram(dir.path(), args, options);
    // Below the journal's size the limit leaves no room for it either: the
    // run says so, as far as the limit lets standard error grow, and goes
    // on without one.
    EXPECT_EQ(r.err.rfind("keldoran: ", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 101);
    EXPECT_THAT(r.out, ReportFor(101));
    EXPECT_TRUE(SameBytes(Data(), data));
    EXPECT_NE(access((dir / "records.dat.keldoran-journal").c_str(), F_OK), 0);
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

TEST_F(OutsideTest, OnlyARealChangeKeepsTheFileFromBeingWritten) {
  std::string other = Pattern(data.size(), 11);
  std::string changed = data;
  changed.replace(300, 3, "XYZ");
  const std::string file = dir / "records.dat";
  const char* path = file.c_str();
  const std::string old_path = dir / "old.dat";
  char* mapped = nullptr;  // the racy case's shared mapping of the file
  // Whether the edit through the mapping changed no time: a write-out of
  // the dirty page between the run's load and the edit (a sync, or the
  // kernel's flusher on a busy machine) makes the edit fault, and the
  // times move; the case is then made again.
  bool stood_still = true;
  struct {
    const char* what;
    std::function<void()> before;  // before the run, after the file is made
    std::function<void()> change;  // while the run waits for its list
    int status;
    std::string after;      // records.dat after the run
    const char* untouched;  // a file that must keep its bytes
    std::string kept;       // those bytes
    const char* says = "";  // what a refusal says
  } cases[] = {
      // refused: each row is caught by one part of the check alone
      {"renamed away, a copy of the same bytes in its place", nullptr,
       [&] {
         ASSERT_EQ(rename(path, old_path.c_str()), 0);
         WriteFile(file, data);
       },
       32, data, "old.dat", data,
       "was replaced by another file during the run: nothing was written"},
      {"replaced by a symlink", nullptr,
       [&] {
         WriteFile(dir / "target.dat", other);
         ASSERT_EQ(rename(path, old_path.c_str()), 0);
         ASSERT_EQ(symlink("target.dat", path), 0);
       },
       32, other, "target.dat", other,
       "was replaced by another file during the run: nothing was written"},
      {"cut short", nullptr, [&] { ASSERT_EQ(truncate(path, 500), 0); }, 32,
       data.substr(0, 500), nullptr, "",
       "was cut short during the run: nothing was written"},
      {"changed in place", nullptr,
       [&] {
         int fd = open(path, O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "XYZ", 3, 300), 3);
         close(fd);
       },
       32, changed, nullptr, "",
       "was changed by another program during the run: nothing was written"},
      // as cp -p and touch -m -d leave it: only the change time shows it
      {"changed in place, its modification time put back", nullptr,
       [&] {
         struct stat was;
         ASSERT_EQ(stat(path, &was), 0);
         int fd = open(path, O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "XYZ", 3, 300), 3);
         close(fd);
         struct timespec back[2] = {{0, UTIME_OMIT}, was.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path, back, 0), 0);
       },
       32, changed, nullptr, "",
       "was changed by another program during the run: nothing was written"},
      // The file's times lie in the future, so they cannot vouch for it,
      // and an edit through a page of a shared mapping that is dirty
      // already changes no time.
      {"changed through a mapping, its times standing still",
       [&] {
         int fd = open(path, O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         void* at = mmap(nullptr, data.size(), PROT_READ | PROT_WRITE,
                         MAP_SHARED, fd, 0);
         close(fd);
         ASSERT_NE(at, MAP_FAILED);
         mapped = static_cast<char*>(at);
         mapped[0] = data[0];  // the page is dirty from here on
         struct timespec later[2] = {{0, UTIME_OMIT},
                                     {time(nullptr) + 3600, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path, later, 0), 0);
       },
       [&] {
         struct stat was, now;
         ASSERT_EQ(stat(path, &was), 0);
         std::memcpy(mapped + 300, "XYZ", 3);
         munmap(mapped, data.size());
         ASSERT_EQ(stat(path, &now), 0);
         stood_still = now.st_ctim.tv_sec == was.st_ctim.tv_sec &&
                       now.st_ctim.tv_nsec == was.st_ctim.tv_nsec &&
                       now.st_mtim.tv_sec == was.st_mtim.tv_sec &&
                       now.st_mtim.tv_nsec == was.st_mtim.tv_nsec;
       },
       32, changed, nullptr, "",
       "was changed by another program during the run: nothing was written"},
      // written: the times moved, the records did not
      {"chmod to the same mode", nullptr,
       [&] { ASSERT_EQ(chmod(path, 0644), 0); }, 0, reordered, nullptr, ""},
      {"chmod g+w", nullptr, [&] { ASSERT_EQ(chmod(path, 0664), 0); }, 0,
       reordered, nullptr, ""},
      {"a new hard link", nullptr,
       [&] { ASSERT_EQ(link(path, (dir / "linked.dat").c_str()), 0); }, 0,
       reordered, nullptr, ""},
      {"the access time set", nullptr,
       [&] {
         struct timespec read_now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         ASSERT_EQ(utimensat(AT_FDCWD, path, read_now, 0), 0);
       },
       0, reordered, nullptr, ""},
      {"a user extended attribute", nullptr,
       [&] {
         if (setxattr(path, "user.test", "1", 1, 0) != 0) {
           ASSERT_EQ(errno, ENOTSUP) << "setxattr";
           ASSERT_EQ(chmod(path, 0644), 0);  // the times move all the same
         }
       },
       0, reordered, nullptr, ""},
      {"renamed away and back", nullptr,
       [&] {
         ASSERT_EQ(rename(path, old_path.c_str()), 0);
         ASSERT_EQ(rename(old_path.c_str(), path), 0);
       },
       0, reordered, nullptr, ""},
      {"bytes appended after the data area", nullptr,
       [&] {
         int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "more", 4), 4);
         close(fd);
       },
       0, reordered + "more", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r;
    for (int attempt = 1; attempt == 1 || (!stood_still && attempt <= 50);
         ++attempt) {
      stood_still = true;
      for (const char* name :
           {"records.dat", "old.dat", "target.dat", "linked.dat", "list"}) {
        std::remove((dir / name).c_str());
      }
      WriteFile(file, data);
      ASSERT_EQ(chmod(path, 0644), 0);
      ASSERT_EQ(mkfifo((dir / "list").c_str(), 0600), 0);
      if (c.before) c.before();
      // Long past the file's last change, so that its times can vouch for it
      // unless the case sets them otherwise.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Started started =
          StartProgram(dir.path(), {"100", "records.dat", "list", "10"});
      // The open returns once the run has loaded the file and opens the list.
      int fd = open((dir / "list").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      c.change();
      ASSERT_EQ(write(fd, "0 7\r\n1 2\r\n", 10), 10);
      close(fd);
      r = Wait(started);
    }
    ASSERT_TRUE(stood_still) << "the edit through the mapping moved the "
                                "file's times in each of 50 tries";
    if (c.status == 0) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(SameBytes(Data(), c.after));
    } else {
      EXPECT_TRUE(EndedWithReport(r, c.status, file, c.after));
      EXPECT_THAT(r.err, ::testing::HasSubstr(
                             std::string("keldoran: records.dat: ") + c.says));
    }
    // The check comes after the journal is made: a refusal removes it.
    EXPECT_NE(access((file + ".keldoran-journal").c_str(), F_OK), 0);
    if (c.untouched) {
      EXPECT_TRUE(SameBytes(ReadFile(dir / c.untouched), c.kept));
    }
  }
}

TEST(PinnedDirectory, ARenameOrASymlinkSwapOfTheDirectoryChangesNothing) {
  // The data file lies in sub; while the run writes its first slot, sub is
  // renamed to moved and, in the second case, a symlink named sub then
  // leads to another directory, where another file has a journal. The run
  // ends as if nothing had happened: its own journal gone, the other's
  // kept.
  const std::string data = Pattern(10 + 8 * 100, 5);
  const std::string reordered = Reordered(data, 10, 100, EndsExchanged(8));
  struct {
    const char* what;
    bool program_is_reorder;
    bool symlink;
  } cases[] = {
      {"keldoran, renamed", false, false},
      {"keldoran, a symlink put in", false, true},
      {"keldoran-reorder, renamed", true, false},
      {"keldoran-reorder, a symlink put in", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "other").c_str(), 0700), 0);
    WriteFile(dir / "sub/records.dat", data);
    WriteFile(dir / "other/records.dat", data);
    WriteFile(dir / "other/records.dat.keldoran-journal", "another's");
    chmod((dir / "other/records.dat.keldoran-journal").c_str(), 0600);
    WriteFile(dir / "swaps", "0 7\r\n");
    WriteFile(dir / "order", "7\n1\n2\n3\n4\n5\n6\n0\n");
    RunOptions options = Fault("write", "records.dat", 1, "");
    std::vector<std::string> args = {"100", "sub/records.dat", "swaps", "10"};
    if (c.program_is_reorder) {
      options.binary = ReorderBinary();
      args = {"-q", "-r", "100", "-H", "10", "-o", "order", "sub/records.dat"};
    }
    Started started;
    ASSERT_TRUE(StartWaiting(dir.path(), args, options, 300, started));
    EXPECT_EQ(rename((dir / "sub").c_str(), (dir / "moved").c_str()), 0);
    if (c.symlink) {
      EXPECT_EQ(symlink("other", (dir / "sub").c_str()), 0);
    }
    RunResult r = Wait(started);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "moved/records.dat"), reordered));
    EXPECT_NE(
        access((dir / "moved/records.dat.keldoran-journal").c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(dir / "other/records.dat.keldoran-journal"),
              "another's");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "other/records.dat"), data));
  }
}

TEST(OtherNames, AJournalFoundByTheInodeAloneIsTheFilesOnlyWhenItFits) {
  // A run on old.dat is killed at its second write in place; old.dat is
  // then renamed new.dat, the same inode under another name, and in the
  // second case given other bytes, as a new file that took the number of
  // a deleted one holds. The journal of old.dat fits the first and puts
  // it back; the second is another file, which the run reorders, with a
  // line that names the journal it left alone.
  const std::string data = Pattern(10 + 8 * 100, 6);
  const std::string other = Pattern(10 + 8 * 100, 9);
  struct {
    const char* what;
    bool reorder;  // the program that meets the journal
    bool rewritten;
  } cases[] = {
      {"keldoran, renamed", false, false},
      {"keldoran, another file of that number", false, true},
      {"keldoran-reorder, renamed", true, false},
      {"keldoran-reorder, another file of that number", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "old.dat", data);
    WriteFile(dir / "swaps", "0 7\r\n1 2\r\n");
    RunOptions killed = Fault("write", "old.dat", 2, "");
    killed.env.push_back("KFAULT_KILL=1");
    RunResult cut =
        RunProgram(dir.path(), {"100", "old.dat", "swaps", "10"}, killed);
    ASSERT_EQ(cut.status, 128 + SIGKILL);
    ASSERT_EQ(rename((dir / "old.dat").c_str(), (dir / "new.dat").c_str()), 0);
    if (c.rewritten) {
      int fd = open((dir / "new.dat").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(pwrite(fd, other.data(), other.size(), 0),
                static_cast<ssize_t>(other.size()));
      close(fd);
    }
    WriteFile(dir / "none", "");
    RunOptions options;
    std::vector<std::string> args = {"100", "new.dat", "none", "10"};
    if (c.reorder) {
      options.binary = ReorderBinary();
      args = {"-q", "-r", "100", "-H", "10", "-s", "none", "new.dat"};
    }
    RunResult r = RunProgram(dir.path(), args, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string program = c.reorder ? "keldoran-reorder" : "keldoran";
    const std::string end = c.reorder ? "\n" : "\r\n";
    if (c.rewritten) {
      EXPECT_EQ(r.err, program + ": " + (dir / "old.dat.keldoran-journal") +
                           ": left alone: it bears the inode number of "
                           "new.dat, but not what it holds (the record slot "
                           "at byte 10 holds bytes of neither order: the "
                           "file was changed by another program after a run "
                           "was cut short), so it is another file's" +
                           end);
      EXPECT_TRUE(SameBytes(ReadFile(dir / "new.dat"), other));
      EXPECT_EQ(access((dir / "old.dat.keldoran-journal").c_str(), F_OK), 0);
    } else {
      EXPECT_THAT(r.err, ::testing::HasSubstr("its journal put the file back"));
      EXPECT_TRUE(SameBytes(ReadFile(dir / "new.dat"), data));
      EXPECT_NE(access((dir / "old.dat.keldoran-journal").c_str(), F_OK), 0);
    }
  }
}

TEST(BlockDevice, IsReorderedLikeAFileAndCheckedByItsContent) {
  if (geteuid() != 0) GTEST_SKIP() << "a loop device needs root to set up";
  ScratchDir dir;
  // 40 records of 100 bytes after a 10-byte header, 86 bytes left over: a
  // whole number of sectors.
  std::string data = Pattern(4096, 9);
  WriteFile(dir / "backing", data);
  WriteFile(dir / "swaps", "0 39\r\n");
  std::string command =
      "losetup --find --show " + (dir / "backing") + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = "";
  bool got = fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  if (!got) GTEST_SKIP() << "no loop device could be set up here";
  std::string device(line, strcspn(line, "\n"));
  RunResult r = RunProgram(dir.path(), {"100", device, "swaps", "10"});
  std::string reordered = Reordered(data, 10, 100, EndsExchanged(40));
  // A change made while the run waits for its list, through another node
  // of the same device: the times of the run's node do not show it, its
  // content does.
  struct stat node;
  ASSERT_EQ(stat(device.c_str(), &node), 0);
  std::string alias = dir / "alias";
  if (mknod(alias.c_str(), S_IFBLK | 0600, node.st_rdev) != 0) alias = device;
  ASSERT_EQ(mkfifo((dir / "list").c_str(), 0600), 0);
  // Node times that stand still, long before the clock: they would vouch
  // for a regular file.
  RunOptions still = Watched(device.substr(device.rfind('/') + 1));
  still.env.push_back("KFAULT_FILE_TIME=1000000000 0");
  still.env.push_back("KFAULT_CLOCK=2000000000 0");
  Started started =
      StartProgram(dir.path(), {"100", device, "list", "10"}, still);
  int fd = open((dir / "list").c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  int dev = open(alias.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(dev, 0);
  EXPECT_EQ(pwrite(dev, "XYZ", 3, 300), 3);
  EXPECT_EQ(fsync(dev), 0);
  close(dev);
  EXPECT_EQ(write(fd, "0 39\r\n", 6), 6);
  close(fd);
  RunResult changed = Wait(started);
  // Another node of the same device as standard error is the data file.
  std::string before = ReadFile(dir / "backing");
  RunOptions onto;
  onto.err_fd = open(alias.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(onto.err_fd, 0);
  RunResult aliased =
      RunProgram(dir.path(), {"100", device, "swaps", "10"}, onto);
  close(onto.err_fd);
  EXPECT_EQ(system(("losetup --detach " + device).c_str()), 0);
  EXPECT_EQ(aliased.status, 32) << aliased.out;
  EXPECT_TRUE(SameBytes(ReadFile(dir / "backing"), before));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "keldoran: " + device +
                       ": no journal for a file that is not a regular file; "
                       "going on without one, so a crash now can leave "
                       "records of both orders\r\n");
  EXPECT_EQ(changed.status, 32) << changed.out;
  std::string edited = reordered;
  edited.replace(300, 3, "XYZ");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "backing"), edited));
}

// Whether the system lists process pid as waiting for a file lock within
// five seconds.
bool WaitsForALock(int pid) {
  std::string waiting(1, ' ');
  waiting += std::to_string(pid);
  waiting += ' ';
  return Eventually(
      [&] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
          if (line.find("->") != std::string::npos &&
              line.find(waiting) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(5));
}

constexpr char kWaiting[] =
    "Waiting for another program to release its lock on the data file.\r\n";

TEST_F(OutsideTest, TimesVouchOnlyOneGrainOfTheFileClockAfterTheLastChange) {
  // The file's change and modification times and the file clock are pinned;
  // a run that does not trust the times reads the file again to compare it
  // with its journal, and one that trusts them does not.
  constexpr long kSecond = 1000000000;
  constexpr long kGrain = 4000000;  // the clock's grain
  struct {
    const char* what;
    long time_ns;   // the file's times, after 1700000000 s
    long clock_ns;  // the clock at the load, after 1700000000 s
    bool compared;
    const char* fs_type = "0xEF53";  // what fstatfs says: ext4 but where set
  } cases[] = {
      {"one grain after", 5000, 5000 + kGrain, false},
      // FUSE, NFS: times that a write by another program may leave standing
      {"long after, on FUSE", 5000, 3 * kSecond, true, "0x65735546"},
      {"long after, on NFS", 5000, 3 * kSecond, true, "0x6969"},
      {"long after, on ext4", 5000, 3 * kSecond, false},
      {"one nanosecond less", 5000, 5000 + kGrain - 1, true},
      {"in the future", 5000, 4999, true},
      // Whole seconds: a file system that keeps no more, whose grain is a
      // second whatever the clock's.
      {"whole seconds, one second after", 0, kSecond, false},
      {"whole seconds, less than a second after", 0, kSecond - 1, true},
  };
  // One a record, the first bytes at the open, and the header and the
  // trailing bytes for the journal.
  const int load_reads = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    std::remove((dir / "calls").c_str());
    RunOptions options = Watched("records.dat");
    options.env.push_back("KFAULT_LOG=" + (dir / "calls"));
    options.env.push_back("KFAULT_FILE_TIME=1700000000 " +
                          std::to_string(c.time_ns));
    long clock = 1700000000L * kSecond + c.clock_ns;
    options.env.push_back("KFAULT_CLOCK=" + std::to_string(clock / kSecond) +
                          " " + std::to_string(clock % kSecond));
    options.env.push_back("KFAULT_CLOCK_RES=" + std::to_string(kGrain));
    options.env.push_back(std::string("KFAULT_FS_TYPE=") + c.fs_type);
    RunResult r = RunProgram(dir.path(), args, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(SameBytes(Data(), reordered));
    const int reads = CountLines(dir / "calls", "read");
    EXPECT_EQ(reads > load_reads, c.compared) << reads;
    EXPECT_GE(reads, load_reads);
  }
}

TEST_F(OutsideTest, OnACopyOnWriteFileSystemTheWritesAndTheirPutBackNeedRoom) {
  // The file system's type and free room are pinned for the data file. The
  // four changed slots lie in bytes 10 to 809: in one block.
  struct statfs fs;
  ASSERT_EQ(statfs(dir.path().c_str(), &fs), 0);
  const int64_t block = static_cast<int64_t>(fs.f_bsize);
  const int64_t journal = (JournalSize(4, 100) + block - 1) / block * block;
  const int64_t cow = journal + 2 * ((809 / block + 1) * block);
  struct {
    const char* what;
    const char* fs_type;
    int64_t free;
    int status;
  } cases[] = {
      {"copy on write, one block short", "0x9123683E", cow - block, 101},
      {"copy on write, room enough", "0x9123683E", cow, 0},
      {"zfs, one block short", "0x2FC12FC1", cow - block, 101},
      {"bcachefs, one block short", "0xCA451A4E", cow - block, 101},
      {"ext4, room for the journal", "0xEF53", journal, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    RunOptions options = Watched("records.dat");
    options.env.push_back(std::string("KFAULT_FS_TYPE=") + c.fs_type);
    options.env.push_back("KFAULT_FREE_BYTES=" + std::to_string(c.free));
    RunResult r = RunProgram(dir.path(), args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(SameBytes(Data(), c.status == 0 ? reordered : data));
    EXPECT_NE(access((dir / "records.dat.keldoran-journal").c_str(), F_OK), 0);
    if (c.status == 0) continue;
    EXPECT_THAT(r.err, ::testing::StartsWith(
                           "keldoran: records.dat: no room for the write-back: "
                           "on this file system, which writes changed blocks "
                           "anew, it needs " +
                           std::to_string(cow) + " bytes"))
        << r.err;
  }
}

TEST_F(OutsideTest, AFileThatSharesItsExtentsNeedsTheRoomOfCopyOnWrite) {
  LoopFileSystem fs("xfs");
  if (!fs.made()) GTEST_SKIP() << fs.why;
  // 2000 records of 4096 bytes, every one exchanged, in a copy that shares
  // the extents of its source: the journal takes 8 MB, the writes in place
  // 8 MB and their reserve 8 MB more; 14 MiB are left.
  std::string old_bytes = Pattern(2000 * 4096, 5);
  std::string swaps;
  std::vector<int> order(2000);
  for (int n = 0; n < 2000; ++n) order[n] = 1999 - n;
  for (int n = 0; n < 1000; ++n) {
    swaps += std::to_string(n) + " " + std::to_string(1999 - n) + "\r\n";
  }
  WriteFile(dir / "swaps", swaps);
  WriteFile(fs / "source", old_bytes);
  if (!fs.Reflink("source", "records.dat")) {
    GTEST_SKIP() << "this xfs cannot share extents";
  }
  fs.Sync();
  ASSERT_GE(fs.Fill("filler", int64_t{14} << 20), 0);
  const std::vector<std::string> run = {"4096", "records.dat", dir / "swaps"};
  RunResult r = RunProgram(fs.path, run, {});
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_THAT(
      r.err, ::testing::HasSubstr(
                 "keldoran: records.dat: no room for the write-back: "
                 "on this file system, which writes changed blocks "
                 "anew, it needs " +
                 std::to_string((JournalSize(2000, 4096) + 4095) / 4096 * 4096 +
                                2 * 8192000) +
                 " bytes"));
  EXPECT_TRUE(SameBytes(ReadFile(fs / "records.dat"), old_bytes));
  EXPECT_NE(access((fs / "records.dat.keldoran-journal").c_str(), F_OK), 0);
  // Without its source the file shares nothing, and the room for the
  // journal is enough.
  ASSERT_EQ(unlink((fs / "source").c_str()), 0);
  r = RunProgram(fs.path, run, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SameBytes(ReadFile(fs / "records.dat"),
                        Reordered(old_bytes, 0, 4096, order)));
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
  EXPECT_EQ(r.err, kWaiting);  // said while it waited
  EXPECT_TRUE(SameBytes(Data(), reordered));
}

TEST_F(OutsideTest, ARunThatWaitedLoadsTheFileAsTheLockHolderLeftIt) {
  // The holder of the lock makes the file one record longer while the run
  // waits: the run must see the new size.
  int fd = open((dir / "records.dat").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  WriteFile(dir / "swaps", "0 8\r\n");
  Started started = StartProgram(dir.path(), args);
  EXPECT_TRUE(WaitsForALock(started.pid));
  const std::string longer = data + Pattern(93, 9);
  ASSERT_EQ(pwrite(fd, longer.data() + data.size(), 93,
                   static_cast<off_t>(data.size())),
            93);
  close(fd);
  RunResult r;
  ASSERT_TRUE(WaitAtMost(started, 10, r));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, kWaiting);
  EXPECT_TRUE(SameBytes(
      Data(), Reordered(longer, 10, 100, {8, 1, 2, 3, 4, 5, 6, 7, 0})));
}

TEST_F(OutsideTest, TheWaitingLineNeverReachesTheList) {
  // Another program holds the lock; standard error is appended to the
  // list: the run ends at once, before it says that it waits.
  int lock = open((dir / "records.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const std::string list = ReadFile(dir / "swaps");
  int err = open((dir / "swaps").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(err, 0);
  RunOptions options;
  options.err_fd = err;
  RunResult r;
  EXPECT_TRUE(WaitAtMost(StartProgram(dir.path(), args, options), 10, r));
  close(err);
  close(lock);
  EXPECT_EQ(r.status, 32);
  EXPECT_THAT(r.out, ReportFor(32));
  EXPECT_EQ(ReadFile(dir / "swaps"), list);
  EXPECT_TRUE(SameBytes(Data(), data));
}

TEST_F(OutsideTest, AListRenamedOntoTheConsoleWhileTheRunWaitsEndsWith32) {
  // The list's name is checked before the lock; while the run waits for
  // it, a file that standard output or error is open on is renamed over
  // that name. The list as opened is checked again.
  for (int console : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(console == STDOUT_FILENO ? "stdout" : "stderr");
    WriteFile(dir / "records.dat", data);
    WriteFile(dir / "swaps", "0 7\r\n1 2\r\n");
    WriteFile(dir / "new", "0 7\r\n3 3 bad\r\n");
    int lock = open((dir / "records.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    int fd = open((dir / "new").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RunOptions options;
    (console == STDOUT_FILENO ? options.out_fd : options.err_fd) = fd;
    Started started = StartProgram(dir.path(), args, options);
    EXPECT_TRUE(WaitsForALock(started.pid));
    // On standard error, the waiting line is there already.
    const std::string list = ReadFile(dir / "new");
    ASSERT_EQ(rename((dir / "new").c_str(), (dir / "swaps").c_str()), 0);
    close(lock);
    // A run that reads its own lines back would never end.
    RunResult r;
    EXPECT_TRUE(WaitAtMost(started, 10, r));
    close(fd);
    EXPECT_EQ(r.status, 32);
    if (console == STDOUT_FILENO) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind(kWaiting, 0), 0u) << r.err;
      EXPECT_THAT(r.err.substr(std::min(r.err.size(), sizeof kWaiting - 1)),
                  SaysInPlainWords(32));
    } else {
      EXPECT_THAT(r.out, ReportFor(32));
      EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(SameBytes(Data(), data));
    EXPECT_TRUE(SameBytes(ReadFile(dir / "swaps"), list));
  }
}

TEST_F(OutsideTest, ASharedLockHandedOnIsLeftAsItWasAndNothingWritten) {
  int fd = open((dir / "records.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  RunOptions options;
  options.inherited = {{fd, 9}};
  RunResult r;
  ASSERT_TRUE(WaitAtMost(StartProgram(dir.path(), args, options), 10, r));
  EXPECT_EQ(r.status, 212);
  EXPECT_THAT(r.out, ReportFor(212));
  EXPECT_THAT(r.err, SaysInPlainWords(212));
  EXPECT_TRUE(SameBytes(Data(), data));
  // The caller's lock is still a shared one: another can share it, and
  // none can take it whole.
  int other = open((dir / "records.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0);
  close(other);
  close(fd);
}

TEST_F(OutsideTest, FewDescriptorsNeverMakeARunWaitOrEndInSilence) {
  // With 5 descriptors, flock(1)'s own on 3 and the data file on 4, the
  // caller's lock is found with no new descriptor; the list then cannot be
  // opened, and the run says why. With 4, the list cannot be opened either.
  for (long limit : {5L, 4L}) {
    SCOPED_TRACE(limit);
    RunOptions options;
    if (limit == 5) options.prefix = {"flock", "records.dat"};
    options.limits = {{RLIMIT_NOFILE, limit}};
    RunResult r;
    ASSERT_TRUE(WaitAtMost(StartProgram(dir.path(), args, options), 10, r));
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_EQ(r.err,
              "keldoran: swaps: cannot open the swap list: Too many open "
              "files\r\n");
    EXPECT_TRUE(SameBytes(Data(), data));
  }
}

TEST_F(OutsideTest, ALockTheCallerHoldsIsHandedToTheRun) {
  // Through a descriptor the caller passes on, as a shell's
  // "exec 9<>FILE; flock 9" does, and through flock(1).
  int fd = open((dir / "records.dat").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  RunOptions passed;
  passed.inherited = {{fd, 9}};
  RunOptions by_flock;
  by_flock.prefix = {"flock", "records.dat"};
  for (const RunOptions* options : {&passed, &by_flock}) {
    WriteFile(dir / "records.dat", data);
    RunResult r;
    ASSERT_TRUE(WaitAtMost(StartProgram(dir.path(), args, *options), 10, r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(SameBytes(Data(), reordered));
    close(fd);  // flock(1) takes a lock of its own
  }
}

TEST_F(OutsideTest, ALockHandedOnForAnotherFileIsNotTheDataFiles) {
  // The caller holds a lock on another file of the same file system
  // through a descriptor it passes on, while another program holds the
  // data file's lock of the same kind: the run waits for that program.
  WriteFile(dir / "other.dat", data);
  struct {
    const char* what;
    int kind;
  } cases[] = {{"exclusive", LOCK_EX}, {"shared", LOCK_SH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    int mine = open((dir / "other.dat").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(mine, 0);
    ASSERT_EQ(flock(mine, c.kind), 0);
    int theirs = open((dir / "records.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(flock(theirs, c.kind), 0);
    RunOptions options;
    options.inherited = {{mine, 9}};
    Started started = StartProgram(dir.path(), args, options);
    EXPECT_TRUE(WaitsForALock(started.pid))
        << "the run does not wait for the data file's lock";
    EXPECT_TRUE(SameBytes(Data(), data));  // nothing written meanwhile
    close(theirs);
    RunResult r;
    ASSERT_TRUE(WaitAtMost(started, 10, r));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, kWaiting);
    EXPECT_TRUE(SameBytes(Data(), reordered));
    // The caller's lock on the other file is as it was.
    int probe = open((dir / "other.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock(probe, LOCK_SH | LOCK_NB) == 0, c.kind == LOCK_SH);
    close(probe);
    close(mine);
    EXPECT_TRUE(SameBytes(ReadFile(dir / "other.dat"), data));
  }
}

TEST_F(OutsideTest, ABreakWhileWaitingForTheLockEndsTheRun) {
  // Another program's lock: its descriptor does not reach the run.
  int fd = open((dir / "records.dat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Started started = StartProgram(dir.path(), args);
  EXPECT_TRUE(WaitsForALock(started.pid));
  ASSERT_EQ(kill(started.pid, SIGINT), 0);
  RunResult r = Wait(started);
  close(fd);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kWaiting) + "^C\r\n");
  EXPECT_TRUE(SameBytes(Data(), data));
}

TEST_F(OutsideTest, ASigintLeftIgnoredByTheCallerStaysIgnored) {
  // While the file is read, and while the write-back holds every signal.
  struct {
    const char* call;
    int nth;
  } cases[] = {{"read", 3}, {"write", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    WriteFile(dir / "records.dat", data);
    RunOptions options = Fault(c.call, "records.dat", c.nth, "");
    options.ignore_sigint = true;
    Started started;
    ASSERT_TRUE(StartWaiting(dir.path(), args, options, 300, started));
    ASSERT_EQ(kill(started.pid, SIGINT), 0);
    RunResult r = Wait(started);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(SameBytes(Data(), reordered));
  }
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

namespace {

TEST(StackedFileSystem, AnUpperLayerOnStandardErrorIsTakenForTheDataFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
  ScratchDir dir;
  for (const char* d : {"lower", "upper", "work", "merged"}) {
    ASSERT_EQ(mkdir((dir / d).c_str(), 0700), 0);
  }
  std::string mount =
      "mount -t overlay overlay -o lowerdir=" + (dir / "lower") +
      ",upperdir=" + (dir / "upper") + ",workdir=" + (dir / "work") + " " +
      (dir / "merged") + " 2>/dev/null";
  if (system(mount.c_str()) != 0) GTEST_SKIP() << "no overlay could be mounted";
  // Made through the merged tree, the file lives in the upper layer: the
  // same bytes under another device number.
  std::string data = Pattern(10 + 8 * 100 + 7, 5);
  WriteFile(dir / "merged/records.dat", data);
  WriteFile(dir / "swaps", "0 7\r\n3 3\r\n");
  const std::vector<std::string> args = {"100", "merged/records.dat", "swaps",
                                         "10"};
  RunOptions onto;
  onto.err_fd = open((dir / "upper/records.dat").c_str(),
                     O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_GE(onto.err_fd, 0);
  RunResult r = RunProgram(dir.path(), args, onto);
  close(onto.err_fd);
  // A log elsewhere of another size is no alias.
  RunOptions logged;
  logged.err_fd = open((dir / "log").c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  RunResult fine = RunProgram(dir.path(), args, logged);
  close(logged.err_fd);
  std::string after = ReadFile(dir / "merged/records.dat");
  EXPECT_EQ(system(("umount " + (dir / "merged")).c_str()), 0);
  EXPECT_EQ(r.status, 32) << r.out;
  EXPECT_EQ(fine.status, 0) << fine.out;
  EXPECT_TRUE(
      SameBytes(after, Reordered(data, 10, 100, {7, 1, 2, 3, 4, 5, 6, 0})));
}

}  // namespace
