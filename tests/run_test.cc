// End to end: the built program run in a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_util.h"

namespace {

// A scratch directory with a data file and an empty swap list in it.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(dir / "swaps", ""); }

  // Writes the data file and keeps its bytes for comparison.
  void MakeData(size_t size) {
    data = Pattern(size, 1);
    WriteFile(dir / "data", data);
  }

  RunResult RunIn(const std::vector<std::string>& args) {
    return RunProgram(dir.path(), args);
  }

  ScratchDir dir;
  std::string data;
};

const char kUsage[] =
    "\r\nUsage: KELDORAN recsize datafile swapfile headerbytes\r\n\r\n";

TEST_F(RunTest, WithoutParametersWritesTheUsageText) {
  RunResult r = RunIn({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsage);
}

TEST_F(RunTest, OneOrTwoParametersEndWithStatusTwoAndNoOutput) {
  MakeData(1000);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"100"}, {"100", "data"}, {""}, {"", ""}}) {
    RunResult r = RunIn(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(ReadFile(dir / "data"), data);
}

TEST_F(RunTest, RewritesEveryRecordAndLeavesHeaderAndRemainderAlone) {
  struct {
    size_t size;
    std::vector<std::string> args;
  } cases[] = {
      {1148, {"100", "data", "swaps", "128"}},  // ten records, 20 bytes left
      {1128, {"100", "data", "swaps", "128"}},  // exact: no remainder
      {1000, {"100", "data", "swaps"}},         // no header
      {1000, {"100", "data", "swaps", "0", "extra", "words"}},
      {150, {"100", "data", "swaps"}},  // a single record
      {1148, {"$64", "data", "swaps", "+128"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    MakeData(c.size);
    RunResult r = RunIn(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir / "data"), data);
  }
}

TEST_F(RunTest, TakesNamesWithSpacesAndNamesLongerThan79Characters) {
  std::string deep =
      "a-directory-name-of-some-length/another-one-of-similar-length";
  ASSERT_EQ(mkdir((dir / "a-directory-name-of-some-length").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / deep).c_str(), 0700), 0);
  std::string name = deep + "/../another-one-of-similar-length/./the data file";
  data = Pattern(500, 3);
  WriteFile(dir / deep + "/the data file", data);
  ASSERT_GT((dir / name).size(), 79u);
  RunResult r = RunIn({"10", name, "swaps"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(RunTest, HoldsExactlyMaxRecordsAndRefusesOneMore) {
  MakeData(16 + 3001 * 7 + 3);
  RunResult r = RunIn({"7", "data", "swaps", "16"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "data"), data);

  MakeData(16 + 3002 * 7);
  r = RunIn({"7", "data", "swaps", "16"});
  EXPECT_EQ(r.status, 203);
  EXPECT_TRUE(IsReport(r.out, 203)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "data"), data);
}

TEST_F(RunTest, FailedChecksEndWithTheReportAndLeaveTheFileAlone) {
  ASSERT_EQ(mkdir((dir / "adir").c_str(), 0700), 0);
  struct {
    const char* what;
    size_t size;
    std::vector<std::string> args;
    int number;
  } cases[] = {
      {"recsize not a number", 1000, {"ten", "data", "swaps"}, 200},
      {"recsize 0", 1000, {"0", "data", "swaps"}, 200},
      {"recsize 65536 reads as 0", 1000, {"65536", "data", "swaps"}, 200},
      {"missing file before recsize 0", 1000, {"0", "none", "swaps"}, 2},
      {"empty data area", 128, {"10", "data", "swaps", "128"}, 100},
      {"empty file", 0, {"10", "data", "swaps"}, 100},
      {"file ends inside the header", 100, {"10", "data", "swaps", "128"}, 100},
      {"data area shorter than a record", 99, {"100", "data", "swaps"}, 100},
      {"largest sizes", 1000, {"65535", "data", "swaps", "65535"}, 100},
      {"file missing", 1000, {"10", "none", "swaps"}, 2},
      {"directory missing", 1000, {"10", "nodir/data", "swaps"}, 3},
      {"path through a file", 1000, {"10", "data/x", "swaps"}, 3},
      {"a directory", 1000, {"10", "adir", "swaps"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeData(c.size);
    struct stat before;
    ASSERT_EQ(stat((dir / "data").c_str(), &before), 0);
    RunResult r = RunIn(c.args);
    EXPECT_EQ(r.status, c.number);
    EXPECT_TRUE(IsReport(r.out, c.number)) << r.out;
    EXPECT_EQ(r.err, "");
    struct stat after;
    ASSERT_EQ(stat((dir / "data").c_str(), &after), 0);
    EXPECT_EQ(ReadFile(dir / "data"), data);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

TEST_F(RunTest, TheReportNamesTheSamePlaceEveryRun) {
  MakeData(10);
  RunResult first = RunIn({"100", "data", "swaps"});
  RunResult second = RunIn({"100", "data", "swaps"});
  EXPECT_TRUE(IsReport(first.out, 100)) << first.out;
  EXPECT_EQ(first.out, second.out);
  RunResult other = RunIn({"100", "none", "swaps"});
  EXPECT_NE(other.out.substr(18), first.out.substr(18));
}

TEST_F(RunTest, AReadOnlyDataFileIsRefusedWithAccessDenied) {
  MakeData(1000);
  RunOptions options;
  if (geteuid() == 0) {
    // Root may write any file, so the run drops to an unprivileged user.
    if (access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "running as root without setpriv to drop privileges";
    }
    options.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                      "--clear-groups"};
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "swaps").c_str(), 0644), 0);
  }
  ASSERT_EQ(chmod((dir / "data").c_str(), 0444), 0);
  RunResult r = RunProgram(dir.path(), {"100", "data", "swaps"}, options);
  EXPECT_EQ(r.status, 5);
  EXPECT_TRUE(IsReport(r.out, 5)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "data"), data);
}

}  // namespace
