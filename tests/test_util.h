// SPDX-License-Identifier: MIT
// Helpers for the end-to-end tests: a scratch directory and a run of the
// built program in it.
#ifndef KELDORAN_TESTS_TEST_UTIL_H_
#define KELDORAN_TESTS_TEST_UTIL_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct RunResult {
  int status;         // exit status, or 128 + signal number
  std::string out;    // standard output
  std::string err;    // standard error
  long peak_kib = 0;  // the largest resident size it reached, in KiB
};

struct RunOptions {
  std::vector<std::string> prefix;  // a command that runs the program
  std::vector<std::string> env;     // NAME=value added to the environment
  int out_fd = -1;                  // standard output, instead of a file
  int err_fd = -1;                  // standard error, instead of a file
  std::vector<std::pair<int, int>> inherited;  // (ours, the program's) fds
  std::vector<int> closed;                   // standard descriptors left closed
  std::vector<std::pair<int, long>> limits;  // setrlimit(resource, value)
  bool ignore_sigint = false;                // SIGINT ignored, as by nohup
  std::string binary;  // the program to run, when not keldoran
};

// The programs under test: KELDORAN and KELDORAN_CHECK from the
// environment, else the build's.
std::string Binary();
std::string CheckBinary();
// The same for keldoran-reorder, and KELDORAN_REORDER.
std::string ReorderBinary();

// A fresh directory, removed at the end of its scope.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// A file system of a kind ("btrfs", or "xfs" with shared extents) on a
// loop device, mounted in a scratch directory for one test; made() is
// false, with why, where it cannot be made here.
class LoopFileSystem {
 public:
  explicit LoopFileSystem(const std::string& kind);
  ~LoopFileSystem();
  bool made() const { return !path.empty(); }
  std::string operator/(const std::string& name) const {
    return path + "/" + name;
  }
  // Syncs the file system, so that its free room counts what was freed.
  void Sync() const;
  int64_t Free() const;
  // Fills the file system with the file name, in pieces of a MiB, until
  // it takes no more, then gives back leave bytes: how many bytes it took.
  int64_t Fill(const std::string& name, int64_t leave) const;
  // Makes to a copy of from that shares its extents, or with length, makes
  // those bytes of to from offset on share the same bytes of from: false
  // where the file system cannot.
  bool Reflink(const std::string& from, const std::string& to,
               int64_t offset = 0, int64_t length = 0) const;

  std::string path;
  std::string why;

 private:
  ScratchDir holder;
};

// Root may write any file, so a test of permissions run as root runs the
// program as an unprivileged user: options get a setpriv prefix, and dir
// and its "swaps" become readable to all. False when that cannot be done.
bool AsUnprivilegedUser(const ScratchDir& dir, RunOptions& options);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Whether two byte strings are equal; tells the first difference if not.
::testing::AssertionResult SameBytes(const std::string& actual,
                                     const std::string& expected);

// Deterministic bytes that differ from record to record.
std::string Pattern(size_t n, unsigned seed);

// A scratch directory with a data file of eight records of 100 bytes after
// a 10-byte header, 7 bytes left over, and a swap list that moves records
// 0, 7, 1 and 2; reordered is the data file after a complete run.
class SmallRunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::string Data() const { return ReadFile(dir / "records.dat"); }

  const std::vector<std::string> args = {"100", "records.dat", "swaps", "10"};
  ScratchDir dir;
  std::string data;
  std::string reordered;
};

// The bytes of data with its records, recsize each after header bytes, put
// in the given order of their original numbers.
std::string Reordered(const std::string& data, size_t header, size_t recsize,
                      const std::vector<int>& order);

// 0 to count - 1 with the first and the last exchanged.
std::vector<int> EndsExchanged(int count);

// Runs the program with args in dir and waits for it.
RunResult RunProgram(const std::string& dir,
                     const std::vector<std::string>& args,
                     const RunOptions& options = {});

// Starts the program as RunProgram does; Wait collects it.
struct Started {
  int pid;
  std::string out_path;
  std::string err_path;
};
Started StartProgram(const std::string& dir,
                     const std::vector<std::string>& args,
                     const RunOptions& options = {});
RunResult Wait(const Started& started);
// Waits at most seconds for the run; kills it and fails when it is late.
::testing::AssertionResult WaitAtMost(const Started& started, int seconds,
                                      RunResult& result);

// Asserts that a run ended with the report for number, said so in plain
// words on standard error (and wrote nothing else there but such lines),
// and left the data file as before.
::testing::AssertionResult EndedWithReport(const RunResult& r, int number,
                                           const std::string& file,
                                           const std::string& before);

// Matches standard error of a run that ended with number: lines of plain
// words, the last "keldoran: ... (error number)".
::testing::Matcher<const std::string&> SaysInPlainWords(int number);

// Whether a run's standard error is the program's fixed console lines,
// followed, when there are "Skipping : " lines, by one line of plain words that
// says how many.
::testing::AssertionResult ConsoleIs(const std::string& err,
                                     const std::string& fixed);

// How many lines of the file at path are exactly line.
int CountLines(const std::string& path, const std::string& line);

// Preloads the fault library: the nth call of call on a file whose last
// component is name fails with errno err ("short": comes up short; "": it
// only counts).
RunOptions Fault(const std::string& call, const std::string& name, int nth,
                 const std::string& err);

// Preloads the fault library to count and log the calls on files whose
// last components are names, failing none.
RunOptions Watched(const std::string& names);

// Starts a run under options, a Fault whose call is to wait ms
// milliseconds, and returns once the call has come: false when it never
// did.
::testing::AssertionResult StartWaiting(const std::string& dir,
                                        const std::vector<std::string>& args,
                                        RunOptions options, int ms,
                                        Started& started);

// Matches exactly the report for number, whatever the place:
// "Runtime error NNN at XXXX:XXXX." and CR LF.
::testing::Matcher<const std::string&> ReportFor(int number);
bool IsReport(const std::string& out, int number);

// Whether predicate comes true within timeout, asked every 10 ms.
bool Eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout);

#endif  // KELDORAN_TESTS_TEST_UTIL_H_
