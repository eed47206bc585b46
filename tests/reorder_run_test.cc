// SPDX-License-Identifier: MIT
// keldoran-reorder's promise about the data file, run end to end: an
// interrupt at any stage leaves it as it was; no room for the journal
// writes nothing; the undo order is made anew and durable before the
// first write; memory stays bounded on a file larger than the bound.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "test_util.h"

namespace {

// The address space a run may take beside a bound on its resident memory:
// its libraries, stacks and untouched reservations take room that is no
// memory, but an entry reserved for every record, not for every record
// that changes place, is more than this.
long AddressSpaceFor(int64_t resident_bound) {
  return static_cast<long>(resident_bound + (int64_t{256} << 20));
}

// Forty records of 6000 bytes after a 5-byte header, reversed by a run.
class ReorderRun : public ::testing::Test {
 protected:
  void SetUp() override {
    data = Pattern(5 + 40 * 6000 + 9, 7);
    std::vector<int> order(40);
    for (int n = 0; n < 40; ++n) order[n] = 39 - n;
    reversed = Reordered(data, 5, 6000, order);
    WriteFile(dir / "records.dat", data);
  }

  RunOptions Options(RunOptions options = {}) const {
    options.binary = ReorderBinary();
    return options;
  }

  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat((dir / name).c_str(), &st) == 0;
  }

  // The names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir.path().c_str());
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order that puts the reversed file back: the reversal again.
  static std::string ReversalUndo() {
    std::string text;
    for (int n = 39; n >= 0; --n) text += std::to_string(n) + "\n";
    return text;
  }

  std::vector<std::string> WithUndo(const std::string& name) const {
    std::vector<std::string> with = {"-u", name};
    with.insert(with.end(), args.begin(), args.end());
    return with;
  }

  const std::vector<std::string> args = {"-r", "6000",      "-H",
                                         "5",  "--reverse", "records.dat"};
  // What every run on the file says first.
  const std::string Trailing =
      "keldoran-reorder: records.dat: 9 bytes after the last whole record, "
      "which stay as they are\n";
  ScratchDir dir;
  std::string data;
  std::string reversed;
};

TEST_F(ReorderRun, AnInterruptAtAnyStageLeavesTheFileAsItWas) {
  struct {
    const char* stage;
    const char* on;  // the file whose slowed write it comes during
    const char* said;
  } stages[] = {
      {"the journal", "records.dat.keldoran-journal.new",
       "keldoran-reorder: records.dat: interrupted; nothing was written\n"},
      {"the writes in place", "records.dat",
       "keldoran-reorder: records.dat: interrupted; the file was put back as "
       "it was\n"},
  };
  for (const auto& s : stages) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(s.stage) + ", " + strsignal(sig));
      WriteFile(dir / "records.dat", data);
      Started started;
      ASSERT_TRUE(StartWaiting(dir.path(), args,
                               Options(Fault("write", s.on, 1, "")), 300,
                               started));
      ASSERT_EQ(kill(started.pid, sig), 0);
      RunResult r = Wait(started);
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, Trailing + s.said);
      EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
      EXPECT_FALSE(Exists("records.dat.keldoran-journal"));
      EXPECT_FALSE(Exists("records.dat.keldoran-journal.new"));
    }
  }
}

TEST_F(ReorderRun, AnInterruptDuringTheFinalSyncEndsTheRunOnceItsLineIsOut) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    WriteFile(dir / "records.dat", data);
    // It comes while the sync of the records, every one written, is slowed.
    RunOptions options = Options(Fault("fdatasync", "records.dat", 1, ""));
    options.limits = {{RLIMIT_CORE, 0}};
    Started started;
    ASSERT_TRUE(StartWaiting(dir.path(), args, options, 300, started));
    ASSERT_EQ(kill(started.pid, sig), 0);
    RunResult r = Wait(started);
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(r.out,
              "40 records, 40 change place; 240000 bytes written to the data "
              "file, 241056 to the journal\n");
    EXPECT_EQ(r.err, Trailing +
                         "keldoran-reorder: records.dat: interrupted after the "
                         "new order was written; the file holds it\n");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), reversed));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal"));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal.new"));
  }
}

TEST_F(ReorderRun, AChangeByAProgramThatTakesNoLockEndsTheRunUnwritten) {
  // It comes after the records were read, while the journal is written,
  // before the first write in place.
  struct {
    const char* what;
    std::function<void(int)> change;  // through a descriptor of the file
  } cases[] = {
      {"a record changed in place",
       [](int fd) { ASSERT_EQ(pwrite(fd, "XYZ", 3, 5 + 6000 * 7 + 11), 3); }},
      {"the header changed",
       [](int fd) { ASSERT_EQ(pwrite(fd, "H", 1, 2), 1); }},
      {"bytes appended",
       [&](int fd) {
         ASSERT_EQ(pwrite(fd, "more", 4, static_cast<off_t>(data.size())), 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    Started started;
    ASSERT_TRUE(StartWaiting(
        dir.path(), args,
        Options(Fault("write", "records.dat.keldoran-journal.new", 1, "")), 300,
        started));
    int fd = open((dir / "records.dat").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    c.change(fd);
    close(fd);
    const std::string changed = ReadFile(dir / "records.dat");
    RunResult r = Wait(started);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              Trailing +
                  "keldoran-reorder: records.dat: was changed by another "
                  "program during the run; nothing was written\n");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), changed));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal"));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal.new"));
  }
}

TEST_F(ReorderRun, NoRoomForTheJournalWritesNothing) {
  // The file system fills up while the journal is written.
  for (const char* err : {"28", "122", "short"}) {
    SCOPED_TRACE(err);
    RunResult r = RunProgram(
        dir.path(), args,
        Options(Fault("write", "records.dat.keldoran-journal.new", 1, err)));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("cannot write the journal"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal.new"));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal"));
  }
  // A file system without room for it from the start: refused before
  // anything is written, with both figures.
  ScratchDir small;
  if (mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=300k") != 0) {
    GTEST_SKIP() << "a tmpfs needs the right to mount: " << strerror(errno);
  }
  WriteFile(small / "records.dat", data);
  RunResult r = RunProgram(small.path(), args, Options());
  std::string after = ReadFile(small / "records.dat");
  struct stat st;
  bool left =
      lstat((small / "records.dat.keldoran-journal.new").c_str(), &st) == 0;
  umount2(small.path().c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("no room for the journal: it needs 241056 bytes, and "
                       "its file system has "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(SameBytes(after, data));
  EXPECT_FALSE(left);
}

TEST_F(ReorderRun, OnACopyOnWriteFileSystemTheWritesAndTheirPutBackNeedRoom) {
  // The file system's type and free room are pinned for the data file. Every
  // slot changes: the area, bytes 5 to 240004, is written in place, and on a
  // file system that writes changed blocks anew, as much again is held for
  // putting it back.
  struct statfs fs;
  ASSERT_EQ(statfs(dir.path().c_str(), &fs), 0);
  const int64_t block = static_cast<int64_t>(fs.f_bsize);
  const int64_t journal = (241056 + block - 1) / block * block;
  const int64_t touched = ((5 + 240000 - 1) / block + 1) * block;
  const int64_t cow = journal + 2 * touched;
  struct {
    const char* what;
    const char* fs_type;
    int64_t free;
    int status;
  } cases[] = {
      {"copy on write, one block short", "0x9123683E", cow - block, 3},
      {"copy on write, room enough", "0x9123683E", cow, 0},
      {"zfs, one block short", "0x2FC12FC1", cow - block, 3},
      {"bcachefs, one block short", "0xCA451A4E", cow - block, 3},
      // XFS writes in place where the file shares no extent.
      {"xfs, room for the journal", "0x58465342", journal, 0},
      {"ext4, room for the journal", "0xEF53", journal, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    RunOptions options = Watched("records.dat");
    options.env.push_back(std::string("KFAULT_FS_TYPE=") + c.fs_type);
    options.env.push_back("KFAULT_FREE_BYTES=" + std::to_string(c.free));
    RunResult r = RunProgram(dir.path(), args, Options(options));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"),
                          c.status == 0 ? reversed : data));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal"));
    if (c.status == 0) continue;
    EXPECT_EQ(r.err,
              Trailing +
                  "keldoran-reorder: records.dat: no room for the "
                  "write-back: on this file system, which writes "
                  "changed blocks anew, it needs " +
                  std::to_string(cow) + " bytes (" + std::to_string(journal) +
                  " for the journal, " + std::to_string(touched) +
                  " for the records written and " + std::to_string(touched) +
                  " held for putting them back), and it has " +
                  std::to_string(c.free) + " free; nothing was written\n");
  }
  // A dry run says the room it would need.
  RunOptions options = Watched("records.dat");
  options.env.push_back("KFAULT_FS_TYPE=0x9123683E");
  options.env.push_back("KFAULT_FREE_BYTES=" + std::to_string(cow));
  std::vector<std::string> dry = args;
  dry.insert(dry.begin(), "-n");
  RunResult r = RunProgram(dir.path(), dry, Options(options));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("\nroom: " + std::to_string(cow) +
                 " bytes on a file system that writes changed blocks "
                 "anew: " +
                 std::to_string(journal) + " for the journal, " +
                 std::to_string(touched) + " for the records written, " +
                 std::to_string(touched) + " held for putting them back, " +
                 std::to_string(cow) + " free\n"),
      std::string::npos)
      << r.out;
}

TEST_F(ReorderRun, ABtrfsTooFullForTheWritesInPlaceIsRefusedBeforeAnyWrite) {
  LoopFileSystem fs("btrfs");
  if (!fs.made()) GTEST_SKIP() << fs.why;
  // 8 MiB of records of 4096 bytes, reversed: the journal takes 8 MiB, the
  // writes in place 8 MiB and their reserve 8 MiB more; 12 MiB are left.
  std::string old_bytes = Pattern(2048 * 4096, 3);
  WriteFile(fs / "records.dat", old_bytes);
  fs.Sync();
  int64_t leave = int64_t{12} << 20;
  int64_t fill = fs.Free() - leave;
  ASSERT_GT(fill, 0);
  WriteFile(fs / "filler", std::string(static_cast<size_t>(fill), 'f'));
  fs.Sync();
  RunResult r = RunProgram(fs.path, {"-r", "4096", "--reverse", "records.dat"},
                           Options());
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("keldoran-reorder: records.dat: no room for the "
                       "write-back: on this file system, which writes changed "
                       "blocks anew, it needs "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
  EXPECT_TRUE(SameBytes(ReadFile(fs / "records.dat"), old_bytes));
  struct stat st;
  EXPECT_NE(lstat((fs / "records.dat.keldoran-journal").c_str(), &st), 0);
}

// Makes sub, a subvolume of the btrfs fs whose quota group may take limit
// bytes (as btrfs qgroup limit reads it): false where quotas cannot be
// enabled.
bool LimitedSubvolume(const LoopFileSystem& fs, const std::string& limit) {
  std::string quota = "btrfs quota enable '" + fs.path +
                      "' && btrfs subvolume create '" + (fs / "sub") +
                      "' >/dev/null && btrfs qgroup limit " + limit + " '" +
                      (fs / "sub") + "'";
  return std::system(quota.c_str()) == 0;
}

TEST_F(ReorderRun, ABtrfsQuotaTooSmallForTheWriteBackIsRefusedBeforeAnyWrite) {
  LoopFileSystem fs("btrfs");
  if (!fs.made()) GTEST_SKIP() << fs.why;
  // A subvolume whose quota group may take 24 MiB, on a file system with
  // ample room: beside the 8 MiB of records, what a write-back needs (more
  // than 17 MiB, in steps of a MiB too) is more than is left.
  if (!LimitedSubvolume(fs, "24M")) {
    GTEST_SKIP() << "quotas cannot be enabled on this btrfs";
  }
  std::string old_bytes = Pattern(2048 * 4096, 3);
  std::string swaps;
  for (int n = 0; n < 1000; ++n) {
    swaps += std::to_string(n) + " " + std::to_string(2047 - n) + "\r\n";
  }
  WriteFile(dir / "swaps", swaps);
  struct {
    const char* what;
    std::string binary;
    std::vector<std::string> args;
    int status;
    const char* said;
  } cases[] = {
      {"a reversal",
       ReorderBinary(),
       {"-r", "4096", "--reverse", "records.dat"},
       3,
       "keldoran-reorder: records.dat: no room for the write-back: "},
      {"a reversal in steps",
       ReorderBinary(),
       {"-r", "4096", "--reverse", "--journal-size", "1M", "records.dat"},
       3,
       "keldoran-reorder: records.dat: no room for the write-back: "},
      {"keldoran",
       Binary(),
       {"4096", "records.dat", dir / "swaps"},
       101,
       "keldoran: records.dat: no room for the write-back: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(fs / "sub/records.dat", old_bytes);
    fs.Sync();
    RunOptions options;
    options.binary = c.binary;
    RunResult r = RunProgram(fs / "sub", c.args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The free room it names is what the quota group has left.
    size_t at = r.err.find(c.said);
    ASSERT_NE(at, std::string::npos) << r.err;
    size_t has = r.err.find("and it has ", at);
    ASSERT_NE(has, std::string::npos) << r.err;
    EXPECT_LE(std::stoll(r.err.substr(has + 11)), int64_t{16} << 20) << r.err;
    EXPECT_NE(r.err.find("nothing was written", has), std::string::npos);
    EXPECT_TRUE(SameBytes(ReadFile(fs / "sub/records.dat"), old_bytes));
    struct stat st;
    EXPECT_NE(lstat((fs / "sub/records.dat.keldoran-journal").c_str(), &st), 0);
  }
}

TEST_F(ReorderRun, ABtrfsQuotaFilledDuringTheRunLeavesTheFileOldOrNew) {
  LoopFileSystem fs("btrfs");
  if (!fs.made()) GTEST_SKIP() << fs.why;
  // A quota group with room for the write-back, which another program fills
  // while a call of the run waits.
  if (!LimitedSubvolume(fs, "48M")) {
    GTEST_SKIP() << "quotas cannot be enabled on this btrfs";
  }
  std::string old_bytes = Pattern(2048 * 4096, 3);
  std::vector<int> order(2048);
  for (int n = 0; n < 2048; ++n) order[n] = 2047 - n;
  std::string new_bytes = Reordered(old_bytes, 0, 4096, order);
  // keldoran exchanges the first 1000 records with the last 1000.
  std::string swaps;
  std::vector<int> exchanged(2048);
  for (int n = 0; n < 2048; ++n) exchanged[n] = n;
  for (int n = 0; n < 1000; ++n) {
    swaps += std::to_string(n) + " " + std::to_string(2047 - n) + "\r\n";
    std::swap(exchanged[n], exchanged[2047 - n]);
  }
  WriteFile(dir / "swaps", swaps);
  struct {
    const char* what;
    std::string binary;
    std::vector<std::string> args;
    const char* call;
    std::string new_bytes;
  } cases[] = {
      {"a reversal, the writes in place",
       ReorderBinary(),
       {"-r", "4096", "--reverse", "records.dat"},
       "write",
       new_bytes},
      {"a reversal in steps, the writes in place",
       ReorderBinary(),
       {"-r", "4096", "--reverse", "--journal-size", "1M", "records.dat"},
       "write",
       new_bytes},
      {"keldoran, the writes in place",
       Binary(),
       {"4096", "records.dat", dir / "swaps"},
       "write",
       Reordered(old_bytes, 0, 4096, exchanged)},
      {"keldoran, the data's sync",
       Binary(),
       {"4096", "records.dat", dir / "swaps"},
       "fdatasync",
       Reordered(old_bytes, 0, 4096, exchanged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(fs / "sub/records.dat", old_bytes);
    fs.Sync();
    RunOptions options = Fault(c.call, "records.dat", 1, "");
    options.binary = c.binary;
    // What the run says goes outside the full quota group.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    options.out_fd = open((dir / "out").c_str(), flags, 0600);
    options.err_fd = open((dir / "err").c_str(), flags, 0600);
    Started run;
    ASSERT_TRUE(StartWaiting(fs / "sub", c.args, options, 2000, run));
    fs.Sync();
    ASSERT_GE(fs.Fill("sub/filler", 0), 0);
    RunResult r = Wait(run);
    close(options.out_fd);
    close(options.err_fd);
    r.out = ReadFile(dir / "out");
    r.err = ReadFile(dir / "err");
    std::string after = ReadFile(fs / "sub/records.dat");
    struct stat st;
    bool journal_left =
        lstat((fs / "sub/records.dat.keldoran-journal").c_str(), &st) == 0;
    // Mixed only where the run says so and leaves its journal (keldoran
    // says it on standard output too).
    const std::string said = r.out + r.err;
    if (after != old_bytes && after != c.new_bytes) {
      EXPECT_NE(r.status, 0) << said;
      EXPECT_NE(said.find("records of both orders"), std::string::npos) << said;
      EXPECT_TRUE(journal_left) << said;
    } else if (r.status != 0) {
      EXPECT_TRUE(after == old_bytes) << said;
    }
    // Once the room is freed, the next run, which changes nothing, puts the
    // file right.
    std::remove((fs / "sub/filler").c_str());
    fs.Sync();
    RunResult next =
        RunProgram(fs / "sub", {"-r", "4096", "-s", "/dev/null", "records.dat"},
                   Options());
    EXPECT_EQ(next.status, 0) << next.err;
    after = ReadFile(fs / "sub/records.dat");
    EXPECT_TRUE(after == old_bytes || after == c.new_bytes) << next.err;
    EXPECT_NE(lstat((fs / "sub/records.dat.keldoran-journal").c_str(), &st), 0);
  }
}

TEST_F(ReorderRun, ABtrfsFilledDuringTheRunLeavesTheFileOldOrNew) {
  LoopFileSystem fs("btrfs");
  if (!fs.made()) GTEST_SKIP() << fs.why;
  std::string old_bytes = Pattern(2048 * 4096, 3);
  std::vector<int> order(2048);
  for (int n = 0; n < 2048; ++n) order[n] = 2047 - n;
  std::string new_bytes = Reordered(old_bytes, 0, 4096, order);
  const std::vector<std::string> reverse = {"-r", "4096", "--reverse",
                                            "records.dat"};
  // A call of the run waits while another program fills the disk, after
  // the file system was synced; leave bytes are given back.
  struct {
    const char* what;
    const char* call;
    const char* err;  // what the call then fails with, "" for nothing
    int64_t leave;
    bool put_back_fails;  // every later write finds the disk full
  } cases[] = {
      {"the writes in place", "write", "", int64_t{2} << 20, false},
      // The new records are on the disk: putting them back takes new
      // blocks, which only the reserve holds.
      {"the data's sync", "fdatasync", "5", 0, false},
      {"the data's sync, and the put-back", "fdatasync", "5", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(fs / "records.dat", old_bytes);
    fs.Sync();
    RunOptions options = Options(Fault(c.call, "records.dat", 1, c.err));
    if (c.put_back_fails) {
      options.env.push_back("KFAULT_THEN_CALL=write");
      options.env.push_back("KFAULT_THEN_ERRNO=28");
    }
    Started run;
    ASSERT_TRUE(StartWaiting(fs.path, reverse, options, 2000, run));
    fs.Sync();
    ASSERT_GE(fs.Fill("filler", c.leave), 0);
    RunResult r = Wait(run);
    std::string after = ReadFile(fs / "records.dat");
    struct stat st;
    bool journal_left =
        lstat((fs / "records.dat.keldoran-journal").c_str(), &st) == 0;
    if (c.put_back_fails) {
      EXPECT_EQ(r.status, 3) << r.err;
      EXPECT_NE(r.err.find("the file could not be put back"), std::string::npos)
          << r.err;
      EXPECT_TRUE(journal_left);
    } else {
      EXPECT_TRUE(after == old_bytes || after == new_bytes)
          << "status " << r.status << ": " << r.err;
      EXPECT_FALSE(journal_left) << r.err;
    }
    // Once the room is freed, the next run puts the file right and then
    // reverses it.
    std::remove((fs / "filler").c_str());
    fs.Sync();
    RunResult next = RunProgram(fs.path, reverse, Options());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(SameBytes(ReadFile(fs / "records.dat"),
                          after == new_bytes ? old_bytes : new_bytes));
    EXPECT_NE(lstat((fs / "records.dat.keldoran-journal").c_str(), &st), 0);
  }
}

TEST_F(ReorderRun, AFileThatSharesItsExtentsNeedsTheRoomOfCopyOnWrite) {
  // 8 MiB of records of 4096 bytes, every one moved, in a copy that shares
  // the extents of its source: the journal takes 8 MiB (1 MiB a step in
  // steps), the writes in place 8 MiB and their reserve 8 MiB more; 12 MiB
  // are left.
  std::string old_bytes = Pattern(2048 * 4096, 3);
  std::vector<int> reversal(2048), rotation(2048);
  std::string rotation_text;
  for (int n = 0; n < 2048; ++n) {
    reversal[n] = 2047 - n;
    rotation[n] = (n + 1) % 2048;
    rotation_text += std::to_string(rotation[n]) + "\n";
  }
  WriteFile(dir / "rotation", rotation_text);
  const std::vector<std::string> reverse = {"-r", "4096", "--reverse",
                                            "records.dat"};
  struct {
    const char* what;
    std::vector<std::string> args;
    const std::vector<int>& order;
    bool late;  // only the last MiB is shared, after a hundred extents
  } cases[] = {
      {"a reversal", reverse, reversal, false},
      {"an order in steps",
       {"-r", "4096", "-o", dir / "rotation", "--journal-size", "1M",
        "records.dat"},
       rotation,
       false},
      {"a reversal, shared after many extents", reverse, reversal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopFileSystem fs("xfs");
    if (!fs.made()) GTEST_SKIP() << fs.why;
    WriteFile(fs / "source", old_bytes);
    std::string before = old_bytes;
    if (c.late) {
      // Holes in every other block of the first 200 part the extents.
      WriteFile(fs / "records.dat", old_bytes);
      int fd = open((fs / "records.dat").c_str(), O_WRONLY | O_CLOEXEC);
      for (int n = 1; n < 200; n += 2) {
        ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                            n * 4096, 4096),
                  0);
        before.replace(n * 4096, 4096, 4096, '\0');
      }
      close(fd);
    }
    if (!fs.Reflink("source", "records.dat", c.late ? 7 << 20 : 0,
                    c.late ? 1 << 20 : 0)) {
      GTEST_SKIP() << "this xfs cannot share extents";
    }
    fs.Sync();
    ASSERT_GE(fs.Fill("filler", int64_t{12} << 20), 0);
    RunResult r = RunProgram(fs.path, c.args, Options());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_THAT(r.err, ::testing::MatchesRegex(
                           "keldoran-reorder: records.dat: no room for the "
                           "write-back: on this file system, which writes "
                           "changed blocks anew, it needs [0-9]+ bytes "
                           "\\([0-9]+ for the journal, 8388608 for the records "
                           "written and 8388608 held for putting them back\\), "
                           "and it has [0-9]+ free; nothing was written\n"));
    EXPECT_TRUE(SameBytes(ReadFile(fs / "records.dat"), before));
    struct stat st;
    EXPECT_NE(lstat((fs / "records.dat.keldoran-journal").c_str(), &st), 0);
    // Without its source the file shares nothing, and the room for the
    // journal is enough.
    ASSERT_EQ(unlink((fs / "source").c_str()), 0);
    r = RunProgram(fs.path, c.args, Options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameBytes(ReadFile(fs / "records.dat"),
                          Reordered(before, 0, 4096, c.order)));
  }
}

TEST_F(ReorderRun, AFileThatSharesItsExtentsIsPutRightOnAFullDiskAfterACrash) {
  LoopFileSystem fs("xfs");
  if (!fs.made()) GTEST_SKIP() << fs.why;
  std::string old_bytes = Pattern(2048 * 4096, 3);
  WriteFile(fs / "source", old_bytes);
  if (!fs.Reflink("source", "records.dat")) {
    GTEST_SKIP() << "this xfs cannot share extents";
  }
  const std::vector<std::string> reverse = {
      "-r", "4096", "--reverse", "--journal-size", "1M", "records.dat"};
  // Killed amid its steps, which leaves the rest to the next run; then
  // another program fills the disk. The blocks not yet written are still
  // shared and are written anew: only the reserve beside the journal holds
  // their room.
  RunOptions killed = Options(Fault("write", "records.dat", 3, ""));
  killed.env.push_back("KFAULT_KILL=1");
  RunResult r = RunProgram(fs.path, reverse, killed);
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  fs.Sync();
  ASSERT_GE(fs.Fill("filler", 0), 0);
  // The next run finishes the new order, which shares nothing, and then
  // reverses it back in place.
  r = RunProgram(fs.path, reverse, Options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "keldoran-reorder: records.dat: an earlier run was cut short; its "
            "journal finished that run's new order\n");
  EXPECT_TRUE(SameBytes(ReadFile(fs / "records.dat"), old_bytes));
  struct stat st;
  EXPECT_NE(lstat((fs / "records.dat.keldoran-journal").c_str(), &st), 0);
}

TEST_F(ReorderRun, AnUndoFileIsMadeAnewUnderItsName) {
  // An earlier undo order of the runner's own, open elsewhere: it is
  // replaced by a new file, not written through.
  WriteFile(dir / "undo", "old\n");
  chmod((dir / "undo").c_str(), 0644);
  struct stat before, after;
  ASSERT_EQ(stat((dir / "undo").c_str(), &before), 0);
  int old = open((dir / "undo").c_str(), O_RDONLY);
  RunResult r = RunProgram(dir.path(), WithUndo("undo"), Options());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), reversed));
  EXPECT_EQ(ReadFile(dir / "undo"), ReversalUndo());
  ASSERT_EQ(stat((dir / "undo").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  char kept[8] = {};
  EXPECT_EQ(pread(old, kept, sizeof kept, 0), 4);
  EXPECT_STREQ(kept, "old\n");
  close(old);
  EXPECT_EQ(Names(), (std::vector<std::string>{"records.dat", "undo"}));
}

TEST_F(ReorderRun, AnUndoNameAsLongAsANameMayBeTakesTheOrder) {
  // The temporary name beside it must fit too: the name and six letters
  // are too long from 249 bytes on. A name with a line end is a name.
  for (size_t length : {2, 248, 249, 255}) {
    for (char letter : {'u', '\n'}) {
      std::string name(length, letter);
      if (letter == '\n') name[0] = 'u';
      SCOPED_TRACE(std::to_string(length) + (letter == 'u' ? "" : " lines"));
      WriteFile(dir / "records.dat", data);
      RunResult r = RunProgram(dir.path(), WithUndo(name), Options());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), reversed));
      EXPECT_EQ(ReadFile(dir / name), ReversalUndo());
      EXPECT_EQ(Names(), (std::vector<std::string>{"records.dat", name}));
      std::remove((dir / name).c_str());
    }
  }
}

TEST_F(ReorderRun, AnUndoNameThatIsNoFileOfTheRunnersOwnIsRefused) {
  WriteFile(dir / "precious", "precious\n");
  struct {
    const char* name;
    const char* why;
    std::function<bool()> make;  // false where it cannot be made
  } cases[] = {
      {"link", "is a symlink",
       [&] { return symlink("precious", (dir / "link").c_str()) == 0; }},
      {"dangling", "is a symlink",
       [&] { return symlink("nowhere", (dir / "dangling").c_str()) == 0; }},
      {"fifo", "is not a regular file",
       [&] { return mkfifo((dir / "fifo").c_str(), 0600) == 0; }},
      {"folder", "is not a regular file",
       [&] { return mkdir((dir / "folder").c_str(), 0700) == 0; }},
      {"device", "is a device, not a regular file",
       [&] {
         // The node of /dev/null.
         return mknod((dir / "device").c_str(), S_IFCHR | 0600,
                      makedev(1, 3)) == 0;
       }},
      {"planted", "is another user's file",
       [&] {
         // Another user's file, open to all, as in a sticky directory.
         WriteFile(dir / "planted", "planted\n");
         chmod((dir / "planted").c_str(), 0666);
         return chown((dir / "planted").c_str(), 65534, 65534) == 0;
       }},
      {"second", "is a file with other names (hard links)",
       [&] {
         return link((dir / "precious").c_str(), (dir / "second").c_str()) == 0;
       }},
  };
  std::string unmade;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.make()) {
      // A device node and another user's file need root.
      ASSERT_NE(geteuid(), 0u) << "cannot make it";
      unmade += std::string(" ") + c.name;
      continue;
    }
    std::vector<std::string> names = Names();
    // A FIFO opened for writing would wait for a reader for ever.
    Started started = StartProgram(dir.path(), WithUndo(c.name), Options());
    RunResult r;
    ASSERT_TRUE(WaitAtMost(started, 20, r));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("keldoran-reorder: ") + c.name + ": " + c.why +
                         ", so it cannot take the undo order; nothing was "
                         "written\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
    EXPECT_EQ(ReadFile(dir / "precious"), "precious\n");
    EXPECT_EQ(Names(), names);
  }
  if (!unmade.empty()) GTEST_SKIP() << "only root can make:" << unmade;
  EXPECT_EQ(ReadFile(dir / "planted"), "planted\n");
  EXPECT_EQ(ReadFile(dir / "second"), "precious\n");
}

TEST_F(ReorderRun, AnUndoNameThatIsTheRunsOrderFileIsRefused) {
  // Named before the first write, the undo order would replace the order
  // it undoes, and a run that then failed would leave the wrong order.
  WriteFile(dir / "order", "1\n0\n2\n");
  WriteFile(dir / "swaps", "0 1\n");
  const std::string rest[] = {"-r", "6000", "-H", "5", "records.dat"};
  for (const auto& [flag, list, undo] : {std::tuple{"-o", "order", "order"},
                                         std::tuple{"-o", "order", "./order"},
                                         std::tuple{"-s", "swaps", "swaps"}}) {
    SCOPED_TRACE(std::string(flag) + " " + list + " -u " + undo);
    std::vector<std::string> with = {flag, list, "-u", undo};
    with.insert(with.end(), std::begin(rest), std::end(rest));
    RunResult r = RunProgram(dir.path(), with, Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("keldoran-reorder: ") + undo +
                         ": is the order or swap file of the run, so it cannot "
                         "take the undo order; nothing was written\n");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
  }
  EXPECT_EQ(ReadFile(dir / "order"), "1\n0\n2\n");
  EXPECT_EQ(ReadFile(dir / "swaps"), "0 1\n");
}

TEST_F(ReorderRun, TheUndoOrderIsDurableBeforeTheFirstWriteInPlace) {
  // The changes a run makes, in order: the undo order is written, synced,
  // named and its directory synced before the data file's first write;
  // where the file system makes files with no name, it has none until it
  // is whole, else one of its own from the start.
  struct {
    bool unnamed;
    std::vector<std::string> steps;
  } ways[] = {
      {true,
       {"create (unnamed)", "write (unnamed)", "sync (unnamed)",
        "link (unnamed) TEMPORARY", "rename TEMPORARY undo", "sync .",
        "write records.dat"}},
      {false,
       {"create TEMPORARY", "write TEMPORARY", "sync TEMPORARY",
        "rename TEMPORARY undo", "sync .", "write records.dat"}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.unnamed ? "unnamed" : "named at once");
    WriteFile(dir / "records.dat", data);
    std::remove((dir / "undo").c_str());
    std::remove((dir / "trace").c_str());
    RunOptions options =
        Options(Watched("records.dat/undo/undo.*/./(unnamed)"));
    options.env.push_back("KFAULT_TRACE=" + (dir / "trace"));
    if (!way.unnamed) options.env.push_back("KFAULT_NO_TMPFILE=1");
    RunResult r = RunProgram(dir.path(), WithUndo("undo"), options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream trace(dir / "trace", std::ios::binary);
    std::vector<std::string> steps;
    std::string undo_bytes, temporary;
    for (std::string line; std::getline(trace, line);) {
      char what[16], name[64];
      long long offset = 0;
      size_t n = 0;
      int got = std::sscanf(line.c_str(), "%15s %63s %lld %zu", what, name,
                            &offset, &n);
      ASSERT_GE(got, 2) << line;
      std::string step = what, file = name;
      std::string to = line.substr(line.rfind(' ') + 1);
      if (step == "create" && file.rfind("undo.", 0) == 0) temporary = file;
      if (step == "link" && to.rfind("undo.", 0) == 0) temporary = to;
      if (!temporary.empty() && file == temporary) file = "TEMPORARY";
      if (step == "rename" || step == "link") {
        file += ' ';
        file += to == temporary ? std::string("TEMPORARY") : to;
      }
      if (step == "write") {
        std::string bytes(n, '\0');
        trace.read(bytes.data(), static_cast<std::streamsize>(n));
        if (file == "TEMPORARY" || file == "(unnamed)") undo_bytes += bytes;
        if (!steps.empty() && steps.back() == step + " " + file) continue;
      }
      steps.push_back(step + " " + file);
    }
    ASSERT_EQ(temporary.size(), 11u) << "undo. and six letters";
    EXPECT_EQ(undo_bytes, ReversalUndo());
    std::vector<std::string> first(
        steps.begin(),
        steps.begin() + std::min<size_t>(way.steps.size(), steps.size()));
    EXPECT_EQ(first, way.steps);
  }

  // Killed once the journal is made, at the first write in place: the undo
  // order stands whole under its name, and nothing else of it is left.
  WriteFile(dir / "records.dat", data);
  std::remove((dir / "undo").c_str());
  std::remove((dir / "trace").c_str());
  RunOptions options = Options(Fault("write", "records.dat", 1, ""));
  options.env.push_back("KFAULT_KILL=1");
  RunResult r = RunProgram(dir.path(), WithUndo("undo"), options);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(ReadFile(dir / "undo"), ReversalUndo());
  EXPECT_TRUE(Exists("records.dat.keldoran-journal"));
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"records.dat",
                                      "records.dat.keldoran-journal", "undo"}));
}

TEST_F(ReorderRun, ASIGKILLWhileTheUndoOrderIsWrittenLeavesNoFileOfIt) {
  // Unnamed until whole, the order leaves nothing; where the file system
  // makes no such files, its temporary name stays beside it.
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named at once");
    WriteFile(dir / "records.dat", data);
    WriteFile(dir / "undo", "old\n");
    RunOptions options =
        Options(Fault("write", unnamed ? "(unnamed)" : "undo.*", 1, ""));
    options.env.push_back("KFAULT_KILL=1");
    if (!unnamed) options.env.push_back("KFAULT_NO_TMPFILE=1");
    RunResult r = RunProgram(dir.path(), WithUndo("undo"), options);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
    EXPECT_EQ(ReadFile(dir / "undo"), "old\n");
    std::vector<std::string> names = Names();
    if (unnamed) {
      EXPECT_EQ(names, (std::vector<std::string>{"records.dat", "undo"}));
      continue;
    }
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2].size(), 11u) << names[2];
    EXPECT_EQ(names[2].rfind("undo.", 0), 0u) << names[2];
    std::remove((dir / names[2]).c_str());
  }
}

TEST_F(ReorderRun, AnUndoOrderThatCannotBeMadeLeavesAllAsItWas) {
  // Each case as a file with no name until it is whole, then where the file
  // system makes no such files and the order has its temporary name from
  // the start (the unnamed file's calls then go to that name).
  struct {
    const char* call;
    const char* on;
    const char* err;
    const char* said;
    bool named;  // the new undo order has its name
  } cases[] = {
      {"open", "(unnamed)", "5",
       "undo: cannot write the undo order: Input/output error", false},
      {"write", "(unnamed)", "28",
       "undo: cannot write the undo order: No space left on device", false},
      {"write", "(unnamed)", "short",
       "undo: cannot write the undo order: No "
       "space left on device",
       false},
      {"fsync", "(unnamed)", "5",
       "undo: cannot sync the undo order: Input/output error", false},
      {"close", "(unnamed)", "5",
       "undo: cannot sync the undo order: Input/output error", false},
      {"link", "undo.*", "5",
       "undo: cannot give the undo order its name: Input/output error", false},
      {"rename", "undo.*", "5",
       "undo: cannot give the undo order its name: Input/output error", false},
      {"fsync", ".", "5",
       "undo: cannot sync the undo order's directory: Input/output error",
       true},
  };
  for (bool unnamed : {true, false}) {
    for (const auto& c : cases) {
      std::string on = c.on;
      if (!unnamed && on == "(unnamed)") on = "undo.*";
      if (!unnamed && std::string(c.call) == "link") continue;
      SCOPED_TRACE(std::string(c.call) + " on " + on + ": " + c.err +
                   (unnamed ? "" : ", named at once"));
      WriteFile(dir / "undo", "old\n");
      RunOptions options = Options(Fault(c.call, on, 1, c.err));
      if (!unnamed) options.env.push_back("KFAULT_NO_TMPFILE=1");
      RunResult r = RunProgram(dir.path(), WithUndo("undo"), options);
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, Trailing + "keldoran-reorder: " + c.said +
                           "; nothing was written\n");
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
      EXPECT_EQ(ReadFile(dir / "undo"), c.named ? ReversalUndo() : "old\n");
      EXPECT_EQ(Names(), (std::vector<std::string>{"records.dat", "undo"}));
    }
  }
}

TEST_F(ReorderRun, AnInterruptWhileTheUndoOrderIsWrittenEndsTheRunAtOnce) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(sig)) +
                   (unnamed ? "" : ", named at once"));
      RunOptions options =
          Options(Fault("write", unnamed ? "(unnamed)" : "undo.*", 1, ""));
      if (!unnamed) options.env.push_back("KFAULT_NO_TMPFILE=1");
      Started started;
      ASSERT_TRUE(
          StartWaiting(dir.path(), WithUndo("undo"), options, 2000, started));
      ASSERT_EQ(kill(started.pid, sig), 0);
      RunResult r = Wait(started);
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(r.err, Trailing);
      EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
      std::remove((dir / ".waiting").c_str());
      EXPECT_EQ(Names(), (std::vector<std::string>{"records.dat"}));
    }
  }
  // Into a pipe that nobody reads: the run waits to write, and an
  // interrupt ends it there. 300,000 records of 1 byte, reversed, give an
  // undo order of some 2 MB, more than a pipe holds. They differ, so that
  // the reversal changes bytes.
  const std::string many = Pattern(300000, 5);
  WriteFile(dir / "many.dat", many);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  RunOptions options = Options();
  options.out_fd = pipe_fds[1];
  Started started = StartProgram(
      dir.path(), {"-r", "1", "--reverse", "-u", "-", "many.dat"}, options);
  close(pipe_fds[1]);
  int capacity = fcntl(pipe_fds[0], F_GETPIPE_SZ);
  EXPECT_TRUE(Eventually(
      [&] {
        int held = 0;
        return ioctl(pipe_fds[0], FIONREAD, &held) == 0 && held >= capacity;
      },
      std::chrono::seconds(10)));
  ASSERT_EQ(kill(started.pid, SIGINT), 0);
  RunResult r;
  EXPECT_TRUE(WaitAtMost(started, 10, r));
  close(pipe_fds[0]);
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "many.dat"), many));
  EXPECT_FALSE(Exists("many.dat.keldoran-journal"));
  EXPECT_FALSE(Exists("many.dat.keldoran-journal.new"));
}

TEST_F(ReorderRun, AnInterruptOnceTheUndoOrderIsNamedSaysNothingWasWritten) {
  // The undo order stands in the old one's place from its renaming on:
  // an interrupt there ends the run with the line that says not to apply
  // it, as at the journal.
  struct {
    const char* stage;
    const char* call;
    const char* on;
  } stages[] = {
      {"the renaming", "rename", "undo.*"},
      {"the directory's sync", "fsync", "."},
  };
  for (const auto& s : stages) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(s.stage) + ", " + strsignal(sig));
      WriteFile(dir / "undo", "old\n");
      Started started;
      ASSERT_TRUE(StartWaiting(dir.path(), WithUndo("undo"),
                               Options(Fault(s.call, s.on, 1, "")), 500,
                               started));
      ASSERT_EQ(kill(started.pid, sig), 0);
      RunResult r = Wait(started);
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(r.err, Trailing +
                           "keldoran-reorder: records.dat: interrupted; "
                           "nothing was written\n");
      EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
      EXPECT_EQ(ReadFile(dir / "undo"), ReversalUndo());
      std::remove((dir / ".waiting").c_str());
      EXPECT_EQ(Names(), (std::vector<std::string>{"records.dat", "undo"}));
    }
  }
}

TEST(ReorderSummary, SaysThatAnEarlierRunsJournalPutTheFileBack) {
  // 300 records of 64 KiB, 3 windows of the file: a run killed at its
  // second write in place leaves one window new and the rest old.
  ScratchDir dir;
  const std::string data = Pattern(5 + 300 * 65536 + 9, 11);
  std::vector<int> order(300);
  for (int n = 0; n < 300; ++n) order[n] = 299 - n;
  const std::string reversed = Reordered(data, 5, 65536, order);
  WriteFile(dir / "empty", "");
  RunOptions options;
  options.binary = ReorderBinary();
  struct {
    const char* by;
    const char* summary;
    const std::string& after;
  } cases[] = {
      {"-s",
       "300 records: the journal of an earlier run put the file back as "
       "it was before that run, and this run's order changes nothing "
       "more\n",
       data},
      {"--reverse",
       "300 records, 300 change place; 19660800 bytes written to the data "
       "file, 19668096 to the journal, after the journal of an earlier run "
       "put the file back as it was before that run\n",
       reversed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by);
    WriteFile(dir / "records.dat", data);
    RunOptions killed = Fault("write", "records.dat", 2, "");
    killed.binary = ReorderBinary();
    killed.env.push_back("KFAULT_KILL=1");
    RunResult r = RunProgram(
        dir.path(), {"-r", "65536", "-H", "5", "--reverse", "records.dat"},
        killed);
    ASSERT_EQ(r.status, 128 + SIGKILL);
    ASSERT_FALSE(ReadFile(dir / "records.dat") == data);
    std::vector<std::string> args = {"-r", "65536", "-H", "5", c.by};
    if (std::string(c.by) == "-s") args.push_back("empty");
    args.push_back("records.dat");
    r = RunProgram(dir.path(), args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.summary);
    EXPECT_EQ(r.err,
              "keldoran-reorder: records.dat: an earlier run was cut short; "
              "its journal put the file back as it was before that run\n"
              "keldoran-reorder: records.dat: 9 bytes after the last whole "
              "record, which stay as they are\n");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), c.after));
  }
  // A run with no journal to meet says what its own order did alone.
  RunResult r = RunProgram(
      dir.path(), {"-r", "65536", "-H", "5", "-s", "empty", "records.dat"},
      options);
  EXPECT_EQ(r.out,
            "300 records, 0 change place; 0 bytes written to the data file, "
            "0 to the journal\n");
}

TEST_F(ReorderRun, AnUndoNameWhoseDirectoryMayNotBeWrittenEndsBothRuns) {
  // The undo file is the runner's own and may be written, but the order
  // is made anew beside it, so its directory must be writable: the dry
  // run ends as the run does, before anything is written.
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "run as root, the case needs setpriv to run as an "
                    "unprivileged user";
  }
  const uid_t nobody = 65534;
  ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
  WriteFile(dir / "data/records.dat", data);
  WriteFile(dir / "undo", "old\n");
  RunOptions options = Options();
  if (root) {
    options.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                      "--clear-groups"};
    for (const char* name : {"data", "data/records.dat", "undo"}) {
      ASSERT_EQ(chown((dir / name).c_str(), nobody, nobody), 0) << name;
    }
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  std::vector<std::string> run_args = WithUndo("undo");
  run_args.back() = "data/records.dat";
  std::vector<std::string> dry_args = run_args;
  dry_args.insert(dry_args.begin(), "--dry-run");
  RunResult dry = RunProgram(dir.path(), dry_args, options);
  RunResult run = RunProgram(dir.path(), run_args, options);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string said =
      "keldoran-reorder: data/records.dat: 9 bytes after the last whole "
      "record, which stay as they are\n"
      "keldoran-reorder: undo: cannot write the undo order in .: Permission "
      "denied; it is made anew in its name's directory, which must be "
      "writable; nothing was written\n";
  EXPECT_EQ(dry.status, 3);
  EXPECT_EQ(dry.err, said);
  EXPECT_THAT(dry.out, ::testing::HasSubstr("would write: 40 records"));
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, said);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data/records.dat"), data));
  EXPECT_EQ(ReadFile(dir / "undo"), "old\n");
}

TEST_F(ReorderRun, ADryRunEndsAsTheRunWouldBeforeItWrites) {
  // Each case makes a file that a run would meet, in a directory of its
  // own; the dry run comes first, and must end with the run's status and
  // lines, having changed nothing.
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "the cases of permissions need setpriv to run as an "
                    "unprivileged user";
  }
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const uid_t nobody = 65534;
  ScratchDir small;
  bool mounted =
      mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=300k") == 0;
  // A name that fits, whose journal's name would not.
  const std::string longest(245, 'n');
  struct {
    const char* what;
    std::string at;    // the directory of the data file
    std::string name;  // the data file's
    bool unprivileged;
    int status;        // of both runs
    const char* said;  // in their standard error
    const char* dry;   // in the dry run's standard output
  } cases[] = {
      {"the file may not be written", "locked-file", "records.dat", true, 3,
       "records.dat: cannot open for writing: Permission denied; nothing was "
       "written\n",
       ""},
      {"the directory may not be written", "locked-directory", "records.dat",
       true, 3,
       "; the journal goes in the file's directory, which must be "
       "writable; nothing was written\n",
       "would write: "},
      {"a journal's name too long", "long", longest, false, 3,
       ": its name would be longer than the 255 bytes a name may have "
       "there; nothing was written\n",
       "would write: "},
      {"a journal the run refuses", "refused", "records.dat", false, 4,
       "the journal is kept, and nothing was written\n", ""},
      {"a journal the run puts right", "put-right", "records.dat", false, 0,
       "its journal put the file back as it was before that run",
       "journal: what follows is the file as it is now\n"},
      {"no room for the journal", mounted ? small.path() : "", "records.dat",
       false, 3, "no room for the journal: it needs 241056 bytes",
       "would write: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.at.empty()) continue;  // skipped below
    std::string at = c.at[0] == '/' ? c.at : dir / c.at;
    mkdir(at.c_str(), 0755);
    std::string data_file = at + "/" + c.name;
    std::string journal = data_file + ".keldoran-journal";
    WriteFile(data_file, data);
    RunOptions options = Options();
    // Only the file may be written, or only the directory.
    bool file_writable = c.at == "locked-directory";
    if (c.unprivileged && geteuid() == 0) {
      options.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                        "--clear-groups"};
      ASSERT_EQ(chown(data_file.c_str(), file_writable ? nobody : 0, 0), 0);
      ASSERT_EQ(chmod(at.c_str(), file_writable ? 0755 : 0777), 0);
    } else if (c.unprivileged) {
      ASSERT_EQ(chmod(data_file.c_str(), file_writable ? 0644 : 0444), 0);
      ASSERT_EQ(chmod(at.c_str(), file_writable ? 0555 : 0755), 0);
    }
    if (std::string(c.what) == "a journal the run refuses") {
      WriteFile(journal, Pattern(300, 2));
      ASSERT_EQ(chmod(journal.c_str(), 0600), 0);
    }
    if (std::string(c.what) == "a journal the run puts right") {
      RunOptions kill = Options(Fault("write", "records.dat", 1, ""));
      kill.env.push_back("KFAULT_KILL=1");
      ASSERT_EQ(RunProgram(at, args, kill).status, 128 + SIGKILL);
      ASSERT_TRUE(SameBytes(ReadFile(data_file), data));
    }
    const std::string kept = ReadFile(journal);
    std::vector<std::string> run_args = args;
    run_args.back() = c.name;
    std::vector<std::string> dry_args = run_args;
    dry_args.insert(dry_args.begin(), "--dry-run");
    RunResult dry = RunProgram(at, dry_args, options);
    EXPECT_TRUE(SameBytes(ReadFile(data_file), data));
    EXPECT_EQ(ReadFile(journal), kept);
    RunResult run = RunProgram(at, run_args, options);
    EXPECT_EQ(dry.status, c.status) << dry.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    // A journal that the run puts right is said by the dry run as what
    // the run would do first.
    EXPECT_EQ(dry.err, c.status == 0 ? Trailing : run.err);
    EXPECT_THAT(run.err, ::testing::HasSubstr(c.said));
    EXPECT_THAT(dry.out, ::testing::HasSubstr(c.dry));
    EXPECT_TRUE(
        SameBytes(ReadFile(data_file), c.status == 0 ? reversed : data));
    chmod(at.c_str(), 0755);
  }
  if (!mounted) {
    GTEST_SKIP() << "no case of a full file system: a tmpfs needs the right "
                    "to mount";
  }
  umount2(small.path().c_str(), MNT_DETACH);
}

TEST_F(ReorderRun, TheWordsAboutAJournalNameThisProgram) {
  ASSERT_EQ(
      symlink("elsewhere", (dir / "records.dat.keldoran-journal").c_str()), 0);
  RunResult r = RunProgram(dir.path(), args, Options());
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err,
            "keldoran-reorder: " + (dir / "records.dat.keldoran-journal") +
                ": left alone, and records.dat not written: it is a "
                "symlink; keldoran-reorder never makes one so: find "
                "out what made it\nkeldoran-reorder: records.dat: the "
                "journal is kept, and nothing was written\n");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
}

TEST_F(ReorderRun, AChangeInTheSecondOfTheLastOneIsFoundByTheBytes) {
  // Whole-second times, pinned, and the file clock half a second after
  // them: the times cannot vouch, since another change in that second
  // leaves them as they are. One comes while the journal is synced.
  struct {
    const char* what;
    bool change;
    int status;
    const char* said;
  } cases[] = {
      {"changed", true, 3,
       "keldoran-reorder: records.dat: was changed by another program during "
       "the run; nothing was written\n"},
      {"as it was", false, 0, ""},
  };
  std::string edited = data;
  edited.replace(5 + 3 * 6000 + 10, 3, "XYZ");
  const std::string trailing =
      "keldoran-reorder: records.dat: 9 bytes after the last whole record, "
      "which stay as they are\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    RunOptions options = Options(
        Fault("fsync", "records.dat.keldoran-journal.new/records.dat", 1, ""));
    options.env.push_back("KFAULT_FILE_TIME=1700000000 0");
    options.env.push_back("KFAULT_CLOCK=1700000000 500000000");
    options.env.push_back("KFAULT_FS_TYPE=0xEF53");
    std::vector<std::string> quiet = args;
    quiet.insert(quiet.begin(), "-q");
    Started started;
    ASSERT_TRUE(StartWaiting(dir.path(), quiet, options, 300, started));
    if (c.change) {
      int fd = open((dir / "records.dat").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(pwrite(fd, "XYZ", 3, 5 + 3 * 6000 + 10), 3);
      close(fd);
    }
    RunResult r = Wait(started);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, trailing + c.said);
    EXPECT_TRUE(
        SameBytes(ReadFile(dir / "records.dat"), c.change ? edited : reversed));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal"));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal.new"));
  }
}

TEST_F(ReorderRun, AChangeAfterTheKeysWereReadIsFoundByTheTimes) {
  // The file's times can vouch for it when the run reads it; another
  // program changes a record's key while the run reads the records again,
  // after it has sorted the keys: the journal then holds the changed bytes,
  // so only the times tell. In one piece and in steps.
  struct {
    const char* what;
    const char* journal_size;
  } cases[] = {{"in one piece", "64M"}, {"in steps", "64K"}};
  std::string edited = data;
  edited.replace(5 + 3 * 6000, 4, "\xff\xff\xff\xff");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    // Long past the file's last change, so that its times can vouch.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The first read is the header's, the second the keys'.
    RunOptions options = Options(Fault("read", "records.dat", 3, ""));
    const std::vector<std::string> sort = {
        "-q",         std::string("--journal-size=") + c.journal_size,
        "-r",         "6000",
        "-H",         "5",
        "-k",         "0:4",
        "records.dat"};
    Started started;
    ASSERT_TRUE(StartWaiting(dir.path(), sort, options, 300, started));
    int fd = open((dir / "records.dat").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "\xff\xff\xff\xff", 4, 5 + 3 * 6000), 4);
    close(fd);
    RunResult r = Wait(started);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, Trailing +
                         "keldoran-reorder: records.dat: was changed by "
                         "another program during the run; nothing was "
                         "written\n");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), edited));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal"));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal.new"));
  }
}

TEST(ReorderEqualBytes,
     ASlotThatWouldGetItsOwnBytesIsNeitherJournaledNorWritten) {
  // Six records of 100 bytes after a 5-byte header; some hold the same
  // bytes. Place i of each order takes the record now at order[i].
  struct {
    const char* what;
    std::vector<int> same;  // records given the bytes of record 0
    std::vector<int> order;
    int changed;  // slots whose bytes change
  } cases[] = {
      {"reversed, the ends equal", {5}, {5, 4, 3, 2, 1, 0}, 4},
      {"reversed, all equal", {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, 0},
      // Place 0 takes record 1, of its own bytes: place 2 then takes them
      // from place 1, which takes record 2's.
      {"a cycle of three, two equal", {1}, {1, 2, 0, 3, 4, 5}, 2},
      {"a cycle of three, all equal", {1, 2}, {1, 2, 0, 3, 4, 5}, 0},
      {"two cycles, one of equal records", {3, 4}, {1, 0, 2, 4, 3, 5}, 2},
      // Two changed slots far apart.
      {"the ends swapped, equal", {5}, {5, 1, 2, 3, 4, 0}, 0},
      {"the ends swapped", {}, {5, 1, 2, 3, 4, 0}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::string data = Pattern(5 + 6 * 100 + 3, 4);
    for (int n : c.same) data.replace(5 + n * 100, 100, data, 5, 100);
    WriteFile(dir / "records.dat", data);
    std::string order;
    for (int n : c.order) order += std::to_string(n) + "\n";
    WriteFile(dir / "order", order);
    RunOptions options =
        Watched("records.dat/records.dat.keldoran-journal.new");
    options.binary = ReorderBinary();
    options.env.push_back("KFAULT_LOG=" + (dir / "calls"));
    RunResult r = RunProgram(
        dir.path(), {"-r", "100", "-H", "5", "-o", "order", "records.dat"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    int64_t journal = c.changed == 0 ? 0 : 96 + c.changed * (24 + 100);
    EXPECT_EQ(r.out, "6 records, " + std::to_string(c.changed) +
                         " change place; " + std::to_string(c.changed * 100) +
                         " bytes written to the data file, " +
                         std::to_string(journal) + " to the journal\n");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"),
                          Reordered(data, 5, 100, c.order)));
    // One write a run of neighbouring changed slots, one for the journal
    // in one piece; none at all when no byte changes.
    EXPECT_EQ(CountLines(dir / "calls", "write") == 0, c.changed == 0);
  }
}

TEST(ReorderEqualBytes, ManyEqualRecordsAllOverTheFileAreLeftOut) {
  // 15,000 records of 1 KiB in three kinds of bytes, shuffled, with room
  // for less than the file: more candidates than one chunk of the compare
  // by pairs holds, each of whose records lies anywhere. Every slot that
  // gets a record of its own kind keeps its bytes and is not written.
  constexpr int kRecords = 15000, kSize = 1024;
  struct {
    const char* what;
    int kinds;  // record i is of kind i % kinds; one kind: all equal
  } cases[] = {{"three kinds", 3}, {"all equal", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::string data;
    for (int i = 0; i < kRecords; ++i) {
      data += Pattern(kSize, static_cast<unsigned>(i % c.kinds));
    }
    std::vector<int> order(kRecords);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 random(7);
    std::shuffle(order.begin(), order.end(), random);
    int changed = 0;
    for (int i = 0; i < kRecords; ++i) {
      changed += order[i] % c.kinds != i % c.kinds;
    }
    std::string lines;
    for (int n : order) lines += std::to_string(n) + "\n";
    WriteFile(dir / "records.dat", data);
    WriteFile(dir / "order", lines);
    RunOptions options;
    options.binary = ReorderBinary();
    RunResult r = RunProgram(
        dir.path(),
        {"-r", "1024", "--journal-size=4M", "-o", "order", "records.dat"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(';')),
              "15000 records, " + std::to_string(changed) + " change place")
        << r.err;
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"),
                          Reordered(data, 0, kSize, order)));
  }
}

TEST(ReorderEqualBytes, TheHolesOfASparseFileTakeNoRoom) {
  // A 64 MiB file, a hole but for three records of 4096 bytes, reversed on
  // a file system of 1 MiB: only the six slots that change take room in
  // the journal, and the file keeps its holes.
  ScratchDir dir;
  if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "a tmpfs needs the right to mount: " << strerror(errno);
  }
  constexpr int64_t kRecords = 16384;
  const std::string path = dir / "sparse.dat";
  std::string expected(kRecords * 4096, '\0');
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, kRecords * 4096), 0);
  for (int64_t n : {int64_t{0}, int64_t{700}, kRecords - 2}) {
    std::string record = Pattern(4096, static_cast<unsigned>(n));
    EXPECT_EQ(pwrite(fd, record.data(), 4096, n * 4096), 4096);
    expected.replace((kRecords - 1 - n) * 4096, 4096, record);
  }
  close(fd);
  RunOptions options;
  options.binary = ReorderBinary();
  RunResult r = RunProgram(dir.path(),
                           {"-r", "4096", "--reverse", "sparse.dat"}, options);
  std::string after = ReadFile(path);
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  umount2(dir.path().c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "16384 records, 6 change place; 24576 bytes written to the data "
            "file, 24816 to the journal\n");
  EXPECT_TRUE(SameBytes(after, expected));
  EXPECT_LE(st.st_blocks * 512, 6 * 4096);
}

TEST(ReorderMemory, StaysBoundedOnADataAreaWellAboveTheBound) {
#ifdef KELDORAN_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory is no part of the bound";
#endif
  ScratchDir dir;
  // 1 GiB of 4-byte records, a hole but for 100 pairs of records that
  // differ, exchanged: 268 million places, of which 200 change, so that
  // memory a place would show.
  constexpr int64_t kRecordSize = 4;
  constexpr int64_t kRecords = (int64_t{1} << 30) / kRecordSize;
  const std::string path = dir / "big.dat";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kRecords * kRecordSize), 0);
  auto record = [](int64_t i) {
    return std::string(kRecordSize, static_cast<char>('a' + i % 26));
  };
  auto far_place = [](int64_t i) { return kRecords - 1 - i * 7919 * 100; };
  std::string swaps;
  for (int64_t i = 0; i < 100; ++i) {
    int64_t a = i * 7919;
    ASSERT_EQ(pwrite(fd, record(i).data(), kRecordSize, a * kRecordSize),
              kRecordSize);
    swaps += std::to_string(a) + " " + std::to_string(far_place(i)) + "\n";
  }
  close(fd);
  WriteFile(dir / "swaps", swaps);
  // 64 MiB and 16 bytes for each of the 200 records that change place.
  const int64_t bound = (int64_t{64} << 20) + 16 * 200;
  RunOptions options;
  options.binary = ReorderBinary();
  options.limits = {{RLIMIT_AS, AddressSpaceFor(bound)}};
  RunResult r = RunProgram(
      dir.path(),
      {"-q", "-r", std::to_string(kRecordSize), "-s", "swaps", "big.dat"},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.peak_kib * 1024, bound);
  int check = open(path.c_str(), O_RDONLY);
  for (int64_t i = 0; i < 100; ++i) {
    char got[kRecordSize];
    ASSERT_EQ(pread(check, got, kRecordSize, far_place(i) * kRecordSize),
              kRecordSize);
    EXPECT_EQ(std::string(got, kRecordSize), record(i));
  }
  close(check);
}

TEST(ReorderMemory, AReversalAfterAnOrderFileHoldsOneOrderAtATime) {
#ifdef KELDORAN_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory is no part of the bound";
#endif
  ScratchDir dir;
  // 8,388,608 records of 4 bytes, each its own number, in an order that
  // moves every one (place i takes record i * 1000003, modulo the count),
  // reversed after: two orders at once would pass the bound.
  constexpr int64_t kRecords = int64_t{1} << 23;
  const std::string path = dir / "big.dat";
  {
    std::vector<uint32_t> numbers(kRecords);
    for (int64_t i = 0; i < kRecords; ++i) {
      numbers[i] = static_cast<uint32_t>(i);
    }
    WriteFile(path, std::string(reinterpret_cast<const char*>(numbers.data()),
                                numbers.size() * 4));
  }
  std::string order;
  order.reserve(kRecords * 9);
  for (int64_t i = 0; i < kRecords; ++i) {
    order += std::to_string(i * 1000003 % kRecords);
    order += '\n';
  }
  WriteFile(dir / "order", order);
  // 64 MiB and 16 bytes for each record that changes place.
  const int64_t bound = (int64_t{64} << 20) + 16 * kRecords;
  RunOptions options;
  options.binary = ReorderBinary();
  options.limits = {{RLIMIT_AS, AddressSpaceFor(bound)}};
  RunResult r = RunProgram(
      dir.path(), {"-n", "-r", "4", "--reverse", "-o", "order", "big.dat"},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::to_string(kRecords) + " change place"),
            std::string::npos)
      << r.out;
  EXPECT_LT(r.peak_kib * 1024, bound);
}

TEST(ReorderMemory, AnOrderFileOfManyLinesTakesTheRoomOfItsMovesOnce) {
#ifdef KELDORAN_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory is no part of the bound";
#endif
  ScratchDir dir;
  // 33,554,432 records of 1 byte, 0 and 1 in turn, and an order file that
  // reverses them, so that every record lands on one unlike it: read
  // alone, and then reversed, which leaves every record where it is. A
  // second array of the moves beside the first, or room for a move a
  // record while the order's moves are held, passes the bound on the
  // address space.
  constexpr int64_t kRecords = int64_t{1} << 25;
  {
    std::string records(kRecords, '\0');
    for (int64_t i = 1; i < kRecords; i += 2) records[i] = 1;
    WriteFile(dir / "big.dat", records);
  }
  {
    std::ofstream order(dir / "order", std::ios::binary);
    std::string piece;
    for (int64_t i = 0; i < kRecords; ++i) {
      piece += std::to_string(kRecords - 1 - i);
      piece += '\n';
      if (piece.size() >= (size_t{1} << 20) || i + 1 == kRecords) {
        order << piece;
        piece.clear();
      }
    }
    ASSERT_TRUE(order.flush());
  }
  // 64 MiB and 16 bytes for each record that the order file moves; where
  // moves are left, the comparison of the slots they change holds besides
  // a sum of 4 bytes a move and the places of each 4 MiB it reads, 16
  // bytes a record of 1 byte.
  const int64_t bound = (int64_t{64} << 20) + 16 * kRecords;
  const int64_t compared = 4 * kRecords + (int64_t{64} << 20);
  RunOptions options;
  options.binary = ReorderBinary();
  options.limits = {{RLIMIT_AS, AddressSpaceFor(bound)}};
  struct {
    std::vector<std::string> args;
    int64_t changed;
    int64_t resident;
  } cases[] = {
      {{"-n", "-r", "1", "-o", "order", "big.dat"}, kRecords, bound + compared},
      {{"-n", "-r", "1", "--reverse", "-o", "order", "big.dat"}, 0, bound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = RunProgram(dir.path(), c.args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::to_string(kRecords) + " records, " +
                         std::to_string(c.changed) + " change place"),
              std::string::npos)
        << r.out;
    EXPECT_LT(r.peak_kib * 1024, c.resident);
  }
}

TEST(ReorderMemory, TwoRecordsFarApartAreReadWhereTheyLie) {
#ifdef KELDORAN_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory is no part of the bound";
#endif
  ScratchDir dir;
  // 60 MiB of 64-byte records, a hole but for the first and the last,
  // which exchange places: the records between them are not held.
  constexpr int64_t kRecords = int64_t{60} << 14;
  const std::string path = dir / "big.dat";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kRecords * 64), 0);
  ASSERT_EQ(pwrite(fd, std::string(64, 'a').data(), 64, 0), 64);
  ASSERT_EQ(pwrite(fd, std::string(64, 'z').data(), 64, (kRecords - 1) * 64),
            64);
  close(fd);
  WriteFile(dir / "swaps", "0 " + std::to_string(kRecords - 1) + "\n");
  RunOptions options;
  options.binary = ReorderBinary();
  RunResult r = RunProgram(
      dir.path(), {"-q", "-r", "64", "-s", "swaps", "big.dat"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  // Far less than the 60 MiB between them.
  EXPECT_LT(r.peak_kib * 1024, int64_t{40} << 20);
  const std::string after = ReadFile(path);
  EXPECT_EQ(after.substr(0, 64), std::string(64, 'z'));
  EXPECT_EQ(after.substr(after.size() - 64), std::string(64, 'a'));
}

TEST(ReorderMemory, ASortThatMovesFewRecordsHoldsFewMoves) {
#ifdef KELDORAN_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory is no part of the bound";
#endif
  ScratchDir dir;
  // 33,554,432 records of 2 bytes, a hole but for the first two, sorted
  // by two keys from the largest down: the first two exchange places,
  // and no other record moves.
  constexpr int64_t kRecords = int64_t{1} << 25;
  const std::string path = dir / "big.dat";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kRecords * 2), 0);
  ASSERT_EQ(pwrite(fd, "\x00\x01\x00\x02", 4, 0), 4);
  close(fd);
  // 64 MiB and a row of 16 bytes a record, which holds keys of up to 8
  // bytes and then becomes the moves of the 2 records that change place.
  const int64_t bound = (int64_t{64} << 20) + 16 * kRecords;
  RunOptions options;
  options.binary = ReorderBinary();
  options.limits = {{RLIMIT_AS, AddressSpaceFor(bound)}};
  RunResult r = RunProgram(
      dir.path(),
      {"-q", "-r", "2", "-k", "0:1", "-k", "1:1", "--reverse", "big.dat"},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(r.peak_kib * 1024, bound);
  int check = open(path.c_str(), O_RDONLY);
  char got[6];
  ASSERT_EQ(pread(check, got, 6, 0), 6);
  close(check);
  EXPECT_EQ(std::string(got, 6), std::string("\x00\x02\x00\x01\x00\x00", 6));
}

TEST(ReorderMemory, ARefusedOrderFileTakesNoMoreThanAnAcceptedOne) {
#ifdef KELDORAN_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory is no part of the bound";
#endif
  ScratchDir dir;
  // 4,194,304 records of 1 byte, a hole; an order that moves every one,
  // and one of as many lines that all name record 0, which a refusal that
  // copied its moves to find the records named again would pass.
  constexpr int64_t kRecords = int64_t{1} << 22;
  int fd = open((dir / "big.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kRecords), 0);
  close(fd);
  std::string moving, zeros;
  for (int64_t i = 0; i < kRecords; ++i) {
    moving += std::to_string(kRecords - 1 - i) + "\n";
    zeros += "0\n";
  }
  WriteFile(dir / "moving", moving);
  WriteFile(dir / "zeros", zeros);
  RunOptions options;
  options.binary = ReorderBinary();
  // Either within 64 MiB and 16 bytes for each record that changes place.
  options.limits = {
      {RLIMIT_AS, AddressSpaceFor((int64_t{64} << 20) + 16 * kRecords)}};
  RunResult accepted = RunProgram(
      dir.path(), {"-n", "-r", "1", "-o", "moving", "big.dat"}, options);
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  RunResult refused = RunProgram(
      dir.path(), {"-n", "-r", "1", "-o", "zeros", "big.dat"}, options);
  ASSERT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("zeros:2: record 0 is named again: first on "
                             "line 1\n"),
            std::string::npos)
      << refused.err;
  // As much, but for the pages that one run's reads happen to touch.
  EXPECT_LT(refused.peak_kib, accepted.peak_kib + 4096)
      << "accepted: " << accepted.peak_kib << " KiB";
}

TEST(ReorderMemory, ASortOfLargeRecordsHoldsTheirKeysAlone) {
#ifdef KELDORAN_SANITIZED
  constexpr bool kBounded = false;  // their shadow memory is no part of it
#else
  constexpr bool kBounded = true;
#endif
  ScratchDir dir;
  // Two records of 256 MiB, a hole but for one byte at the end of each,
  // sorted by that byte and by the first: a buffer that held a record, or
  // the bytes from one key to the other, would pass the bound.
  constexpr int64_t kRecordSize = int64_t{256} << 20;
  int fd = open((dir / "big.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 2 * kRecordSize), 0);
  ASSERT_EQ(pwrite(fd, "b", 1, kRecordSize - 1), 1);
  ASSERT_EQ(pwrite(fd, "a", 1, 2 * kRecordSize - 1), 1);
  close(fd);
  RunOptions options;
  options.binary = ReorderBinary();
  const std::string size = std::to_string(kRecordSize);
  const std::string last = std::to_string(kRecordSize - 1) + ":1";
  RunResult r = RunProgram(
      dir.path(), {"-n", "-r", size, "-k", last, "-k", "0:1", "big.dat"},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("would write: 2 records, 2 change place;"),
            std::string::npos)
      << r.out;
  if (kBounded) {
    EXPECT_LT(r.peak_kib * 1024, int64_t{64} << 20);
  }

  // Fewer than two records: nothing to sort, whatever the keys' length.
  const std::string huge = "10000000000000", gib = "1073741824";
  struct {
    const char* what;
    int64_t file_size;
    std::string record_size, key;
  } cases[] = {
      {"no record", 4, huge, "0:" + huge},
      {"one record of 1 GiB", int64_t{1} << 30, gib, "0:" + gib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fd = open((dir / "big.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, c.file_size), 0);
    close(fd);
    r = RunProgram(dir.path(),
                   {"-r", c.record_size, "-k", c.key, "-k", c.key, "big.dat"},
                   options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.file_size == 4 ? "0" : "1") +
                         " records, 0 change place; 0 bytes written to the "
                         "data file, 0 to the journal\n");
    if (kBounded) {
      EXPECT_LT(r.peak_kib * 1024, int64_t{64} << 20);
    }
  }
}

}  // namespace
