// SPDX-License-Identifier: MIT
// keldoran-reorder's promise about the data file, run end to end: an
// interrupt at any stage leaves it as it was; no room for the journal
// writes nothing; memory stays bounded on a file larger than the bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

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

  const std::vector<std::string> args = {"-r", "6000",      "-H",
                                         "5",  "--reverse", "records.dat"};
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
      EXPECT_EQ(r.err, s.said);
      EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
      EXPECT_FALSE(Exists("records.dat.keldoran-journal"));
      EXPECT_FALSE(Exists("records.dat.keldoran-journal.new"));
    }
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
  RunOptions options;
  options.binary = ReorderBinary();
  RunResult r = RunProgram(
      dir.path(),
      {"-q", "-r", std::to_string(kRecordSize), "-s", "swaps", "big.dat"},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  // 64 MiB and 16 bytes for each of the 200 records that change place.
  EXPECT_LT(r.peak_kib * 1024, (int64_t{64} << 20) + 16 * 200);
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
  // 8,388,608 records of 4 bytes, a hole, in an order that moves every
  // one (place i takes record i * 1000003, modulo the count), reversed
  // after: two orders at once would pass the bound.
  constexpr int64_t kRecords = int64_t{1} << 23;
  const std::string path = dir / "big.dat";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kRecords * 4), 0);
  close(fd);
  std::string order;
  order.reserve(kRecords * 9);
  for (int64_t i = 0; i < kRecords; ++i) {
    order += std::to_string(i * 1000003 % kRecords);
    order += '\n';
  }
  WriteFile(dir / "order", order);
  RunOptions options;
  options.binary = ReorderBinary();
  RunResult r = RunProgram(
      dir.path(), {"-n", "-r", "4", "--reverse", "-o", "order", "big.dat"},
      options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::to_string(kRecords) + " change place"),
            std::string::npos)
      << r.out;
  // 64 MiB and 16 bytes for each record that changes place.
  EXPECT_LT(r.peak_kib * 1024, (int64_t{64} << 20) + 16 * kRecords);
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

}  // namespace
