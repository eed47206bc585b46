// SPDX-License-Identifier: MIT
// keldoran-reorder in steps of --journal-size, run end to end: an interrupt
// between steps puts the file back, a second signal meanwhile is held, a
// SIGKILL during the put-back is put right by the next run of either
// program, the dry run and keldoran-check tell a journal in steps, and a
// run in steps ends as the same run in one step does.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "journal/format3.h"
#include "test_util.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int Records = 200;
constexpr int RecordSize = 64;
constexpr int Header = 5;

// What a journal of version 3 says of itself: whether it puts the file
// back, the steps done and all of them.
struct Told {
  bool whole = false;  // its header and done mark hold
  bool undoes = false;
  bool closing = false;
  uint64_t done = 0;
  uint64_t steps = 0;
};

Told TellJournal(const std::string& path) {
  Told t;
  std::string j = ReadFile(path);
  if (j.size() < Header3Size) return t;
  const auto* bytes = reinterpret_cast<const uint8_t*>(j.data());
  Header3 h;
  Layout3 l;
  if (!DecodeHeader3(bytes, j.size(), h) || !LayoutOf3(h, l)) return t;
  t.undoes = h.undoes;
  t.closing = h.closing;
  t.steps = h.steps;
  t.whole = DecodeDone3(HeaderSum3(bytes), bytes + l.done, t.done);
  return t;
}

// Two hundred records of 64 bytes after a 5-byte header, 9 bytes after
// them, and an order file that shuffles them all.
class StepsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    data = Pattern(Header + Records * RecordSize + 9, 3);
    WriteFile(dir / "records.dat", data);
    order.resize(Records);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(5);
    std::shuffle(order.begin(), order.end(), rng);
    std::string text;
    for (int n : order) text += std::to_string(n) + "\n";
    WriteFile(dir / "order", text);
    WriteFile(dir / "empty", "");
    reordered = Reordered(data, Header, RecordSize, order);
  }

  // The run of the order file within journal_size bytes of old records.
  std::vector<std::string> Args(const std::string& journal_size,
                                std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"--journal-size=" + journal_size,
                                  "-r",
                                  std::to_string(RecordSize),
                                  "-H",
                                  std::to_string(Header),
                                  "-o",
                                  "order"};
    a.insert(a.end(), more.begin(), more.end());
    a.push_back("records.dat");
    return a;
  }

  // The line a run in steps of journal_size prints, as its dry run tells
  // it: it counts every step's writes.
  std::string WouldWrite(const std::string& journal_size) const {
    std::vector<std::string> dry = Args(journal_size);
    dry.insert(dry.begin(), "-n");
    RunResult told = RunProgram(dir.path(), dry, Options());
    EXPECT_EQ(told.status, 0) << told.err;
    const size_t at = told.out.find("would write: ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no line in " << told.out;
      return "";
    }
    return told.out.substr(at + 13, told.out.find('\n', at) + 1 - (at + 13));
  }

  RunOptions Options(RunOptions options = {}) const {
    options.binary = ReorderBinary();
    options.limits.push_back({RLIMIT_CORE, 0});
    return options;
  }

  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat((dir / name).c_str(), &st) == 0;
  }

  ::testing::AssertionResult NoJournalLeft() const {
    for (const char* name :
         {"records.dat.keldoran-journal", "records.dat.keldoran-journal.new"}) {
      if (Exists(name)) return ::testing::AssertionFailure() << name << " left";
    }
    return ::testing::AssertionSuccess();
  }

  std::string Journal() const { return dir / "records.dat.keldoran-journal"; }

  // Sends sig to the run once count lines of the log are "fdatasync": in
  // its steps, each of which syncs the data file once.
  ::testing::AssertionResult SignalAfterSyncs(const Started& run,
                                              const std::string& log, int count,
                                              int sig) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = ReadFile(log);
      int syncs = 0;
      for (size_t at = 0;
           (at = text.find("fdatasync\n", at)) != std::string::npos; ++at) {
        ++syncs;
      }
      if (syncs >= count) {
        kill(run.pid, sig);
        return ::testing::AssertionSuccess();
      }
      if (waitpid(run.pid, nullptr, WNOHANG) == run.pid) {
        return ::testing::AssertionFailure() << "the run ended first";
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ::testing::AssertionFailure() << "the run never synced";
  }

  // A run in steps of one record interrupted after its 60th step (or, where
  // the put-back was over before it was caught, a later one) and killed
  // once its put-back has done a step: mixed and journal are what it left.
  ::testing::AssertionResult KillDuringPutBack(std::string& mixed,
                                               std::string& journal,
                                               Told& told) {
    for (int after : {60, 120, 180}) {
      WriteFile(dir / "records.dat", data);
      std::remove(Journal().c_str());
      Started run;
      ::testing::AssertionResult came = StartWaiting(
          dir.path(), Args("64"),
          Options(Fault("fdatasync", "records.dat", after, "")), 20, run);
      if (!came) return came;
      kill(run.pid, SIGINT);
      bool caught = false;
      auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        Told t = TellJournal(Journal());
        if (t.whole && t.undoes && t.done >= 1) {
          kill(run.pid, SIGKILL);
          caught = true;
          break;
        }
        if (waitpid(run.pid, nullptr, WNOHANG) == run.pid) {
          run.pid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (run.pid < 0) continue;
      RunResult r = Wait(run);
      if (!caught) {
        return ::testing::AssertionFailure() << "the put-back never came";
      }
      told = TellJournal(Journal());
      if (r.status != 128 + SIGKILL || !told.whole || told.done >= told.steps) {
        continue;  // it ended, or ended its put-back, before the kill
      }
      mixed = ReadFile(dir / "records.dat");
      journal = ReadFile(Journal());
      if (mixed == data) {
        return ::testing::AssertionFailure() << "the put-back changed nothing";
      }
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "every put-back was over before it could be killed";
  }

  ScratchDir dir;
  std::string data;
  std::vector<int> order;
  std::string reordered;
  const std::string Trailing =
      "keldoran-reorder: records.dat: 9 bytes after the last whole record, "
      "which stay as they are\n";
  const std::string PutBack =
      "keldoran-reorder: records.dat: interrupted; the file was put back as "
      "it was\n";
};

// The interrupt comes while the data file's sync of the third step is
// slowed: the steps done are put back, and the run ends by the signal.
TEST_F(StepsRun, AnInterruptBetweenStepsPutsTheFileBackAndEndsByIt) {
  struct {
    int sig;
    bool progress;
  } cases[] = {{SIGINT, false},
               {SIGTERM, false},
               {SIGHUP, false},
               {SIGQUIT, false},
               {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) +
                 (c.progress ? ", with progress" : ""));
    WriteFile(dir / "records.dat", data);
    std::vector<std::string> args =
        Args("192", c.progress ? std::vector<std::string>{"--progress"}
                               : std::vector<std::string>{});
    // With progress, the run has lasted past the second after which a
    // line is drawn when the put-back begins.
    Started started;
    ASSERT_TRUE(StartWaiting(dir.path(), args,
                             Options(Fault("fdatasync", "records.dat", 3, "")),
                             c.progress ? 1100 : 50, started));
    ASSERT_EQ(kill(started.pid, c.sig), 0);
    RunResult r;
    ASSERT_TRUE(WaitAtMost(started, 30, r));
    EXPECT_EQ(r.status, 128 + c.sig);
    EXPECT_EQ(r.out, "");
    if (c.progress) {
      EXPECT_THAT(r.err, HasSubstr("\rkeldoran-reorder: putting back"));
      EXPECT_THAT(r.err, EndsWith("\r\033[K" + PutBack));
    } else {
      EXPECT_EQ(r.err, Trailing + PutBack);
    }
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
    EXPECT_TRUE(NoJournalLeft());
  }
}

// The interrupt comes during the steps, and the put-back's journal cannot
// be made (no room): the run's own journal finishes the run at once, rather
// than leaving the file of both orders for the next run. The run prints
// its line, says why the file holds the new order, and ends by the signal.
TEST_F(StepsRun, AnInterruptThatCannotPutTheFileBackFinishesTheRun) {
  // The line it prints counts every step's writes, the recovery's too.
  const std::string line = WouldWrite("640");
  RunOptions options =
      Fault("fdatasync", "records.dat/records.dat.keldoran-journal.new", 6, "");
  options.env.push_back("KFAULT_THEN_CALL=open");
  options.env.push_back("KFAULT_THEN_ERRNO=" + std::to_string(ENOSPC));
  options.env.push_back("KFAULT_THEN_AFTER=1");
  Started started;
  ASSERT_TRUE(
      StartWaiting(dir.path(), Args("640"), Options(options), 50, started));
  ASSERT_EQ(kill(started.pid, SIGINT), 0);
  RunResult r;
  ASSERT_TRUE(WaitAtMost(started, 30, r));
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.out, line);
  EXPECT_EQ(r.err, Trailing +
                       "keldoran-reorder: records.dat: interrupted; it could "
                       "not be put back (cannot write the journal: No space "
                       "left on device), so its journal finished the run: the "
                       "file holds the new order\n");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), reordered));
  EXPECT_TRUE(NoJournalLeft());
}

// The interrupt comes during the steps, once another program has damaged
// the plan in the run's journal: the put-back cannot be planned, so the
// steps left are done instead, from what the run holds, and the run says
// so and ends by the signal, the file in its new order.
TEST_F(StepsRun, AnInterruptWhoseJournalLostItsPlanFinishesTheRun) {
  const std::string line = WouldWrite("192");
  Started started;
  ASSERT_TRUE(StartWaiting(dir.path(), Args("192"),
                           Options(Fault("fdatasync", "records.dat", 3, "")),
                           50, started));
  const std::string journal = ReadFile(Journal());
  const auto* bytes = reinterpret_cast<const uint8_t*>(journal.data());
  Header3 h;
  Layout3 l;
  ASSERT_TRUE(DecodeHeader3(bytes, journal.size(), h) && LayoutOf3(h, l));
  ASSERT_GT(l.plan_length, 0u);
  int fd = open(Journal().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const char flipped = static_cast<char>(journal[l.plan] ^ 0x5a);
  EXPECT_EQ(pwrite(fd, &flipped, 1, static_cast<off_t>(l.plan)), 1);
  close(fd);
  ASSERT_EQ(kill(started.pid, SIGINT), 0);
  RunResult r;
  ASSERT_TRUE(WaitAtMost(started, 30, r));
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(r.out, line);
  EXPECT_EQ(r.err, Trailing +
                       "keldoran-reorder: records.dat: interrupted; it could "
                       "not be put back (the journal is damaged: its plan "
                       "does not hold), so its journal finished the run: the "
                       "file holds the new order\n");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), reordered));
  EXPECT_TRUE(NoJournalLeft());
}

// The first signal comes during the steps; the second while the put-back's
// journal is named, slowed. The second may come first in any scan of the
// signals pending: the run still ends by the first.
TEST_F(StepsRun, ASecondSignalDuringThePutBackIsHeldAndTheFirstEndsTheRun) {
  struct {
    int first, second;
  } cases[] = {{SIGTERM, SIGHUP}, {SIGQUIT, SIGINT}, {SIGINT, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + ", then " +
                 strsignal(c.second));
    WriteFile(dir / "records.dat", data);
    const std::string log = dir / "log";
    const std::string mark = dir / "put-back";
    std::remove(log.c_str());
    std::remove(mark.c_str());
    // The second rename is the put-back's, of its journal over the run's.
    RunOptions options = Options(
        Fault("rename", "records.dat/records.dat.keldoran-journal", 2, ""));
    options.env.push_back("KFAULT_LOG=" + log);
    options.env.push_back("KFAULT_MARK=" + mark);
    options.env.push_back("KFAULT_DELAY_MS=300");
    Started started = StartProgram(dir.path(), Args("64"), options);
    ASSERT_TRUE(SignalAfterSyncs(started, log, 3, c.first));
    ASSERT_TRUE(Eventually([&] { return access(mark.c_str(), F_OK) == 0; },
                           std::chrono::seconds(10)))
        << "the put-back never came";
    ASSERT_EQ(kill(started.pid, c.second), 0);
    RunResult r;
    ASSERT_TRUE(WaitAtMost(started, 30, r));
    EXPECT_EQ(r.status, 128 + c.first);
    EXPECT_EQ(r.err, Trailing + PutBack);
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
    EXPECT_TRUE(NoJournalLeft());
  }
}

// Whether the run took sig, sent to it: it is pending no more, or pending
// under a mask, which keeps it there.
bool Taken(int pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  uint64_t pending = ~uint64_t{0}, blocked = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:"))
      pending = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigBlk:"))
      blocked = std::stoull(line.substr(7), nullptr, 16);
  }
  const uint64_t bit = uint64_t{1} << (sig - 1);
  return (pending & bit) == 0 || (blocked & bit) != 0;
}

// Two signals come one after the other while one step's sync is slowed:
// the run ends by the one that came first, whatever their numbers; in the
// last step, once it has completed. One the caller left ignored (as a
// shell leaves SIGINT to a background job, or nohup SIGHUP) stays ignored.
TEST_F(StepsRun, TwoSignalsInOneStepEndTheRunByTheFirstThatCame) {
  std::vector<std::string> dry = Args("192");
  dry.insert(dry.begin(), "-n");
  RunResult told = RunProgram(dir.path(), dry, Options());
  ASSERT_EQ(told.status, 0) << told.err;
  const size_t at = told.out.find("would write: ");
  const size_t steps_at = told.out.find("steps: ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(steps_at, std::string::npos);
  const std::string line =
      told.out.substr(at + 13, told.out.find('\n', at) + 1 - (at + 13));
  const int steps = std::stoi(told.out.substr(steps_at + 7));
  const std::string Completed =
      "keldoran-reorder: records.dat: interrupted after the new order was "
      "written; the file holds it\n";
  struct {
    int first, second;
    bool last;     // during the last step's sync, not the third's
    bool ignored;  // SIGINT left ignored by the caller
    int ends;
  } cases[] = {{SIGTERM, SIGINT, false, false, SIGTERM},
               {SIGINT, SIGTERM, false, false, SIGINT},
               {SIGTERM, SIGINT, true, false, SIGTERM},
               {SIGINT, SIGTERM, false, true, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.first)) + ", then " +
                 strsignal(c.second) + (c.last ? ", in the last step" : "") +
                 (c.ignored ? ", SIGINT ignored" : ""));
    WriteFile(dir / "records.dat", data);
    RunOptions options =
        Options(Fault("fdatasync", "records.dat", c.last ? steps : 3, ""));
    options.ignore_sigint = c.ignored;
    Started started;
    ASSERT_TRUE(StartWaiting(dir.path(), Args("192"), options, 2000, started));
    ASSERT_EQ(kill(started.pid, c.first), 0);
    EXPECT_TRUE(Eventually([&] { return Taken(started.pid, c.first); },
                           std::chrono::seconds(10)));
    ASSERT_EQ(kill(started.pid, c.second), 0);
    RunResult r;
    ASSERT_TRUE(WaitAtMost(started, 30, r));
    EXPECT_EQ(r.status, 128 + c.ends);
    EXPECT_EQ(r.out, c.last ? line : "");
    EXPECT_EQ(r.err, Trailing + (c.last ? Completed : PutBack));
    EXPECT_TRUE(
        SameBytes(ReadFile(dir / "records.dat"), c.last ? reordered : data));
    EXPECT_TRUE(NoJournalLeft());
  }
}

TEST_F(StepsRun, ASIGKILLDuringThePutBackIsPutRightByTheNextRunOfEither) {
  std::string mixed, journal;
  Told told;
  ASSERT_TRUE(KillDuringPutBack(mixed, journal, told));
  struct {
    const char* what;
    std::vector<std::string> args;
    RunOptions options;
    const char* said;
  } runs[] = {
      {"keldoran-reorder",
       {"-r", std::to_string(RecordSize), "-H", std::to_string(Header), "-s",
        "empty", "records.dat"},
       Options(),
       "keldoran-reorder: records.dat: an earlier run was cut short; its "
       "journal put the file back as it was before that run\n"},
      {"keldoran",
       {std::to_string(RecordSize), "records.dat", "empty",
        std::to_string(Header)},
       {},
       "keldoran: records.dat: an earlier run was cut short; its journal put "
       "the file back as it was before that run\r\n"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    WriteFile(dir / "records.dat", mixed);
    WriteFile(Journal(), journal);
    chmod(Journal().c_str(), 0600);
    RunResult r = RunProgram(dir.path(), run.args, run.options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(run.said));
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
    EXPECT_TRUE(NoJournalLeft());
  }
}

// The records reversed, a window at a time: each window's records all go
// to one window, so the first steps, which group them, write nothing. An
// interrupt then has nothing to put back; a kill as its journal is removed
// leaves a file that the next run puts right, in either order, saying which.
TEST_F(StepsRun, AnInterruptAfterStepsThatWroteNothingLeavesNoJournalToRefuse) {
  std::vector<int> reversed(Records);
  std::string text;
  for (int i = 0; i < Records; ++i) {
    reversed[i] = Records - 1 - i;
    text += std::to_string(reversed[i]) + "\n";
  }
  WriteFile(dir / "order", text);
  const std::string log = dir / "log";
  RunOptions options = Options(
      Fault("unlink", "records.dat/records.dat.keldoran-journal", 1, ""));
  options.env.push_back("KFAULT_KILL=1");
  options.env.push_back("KFAULT_LOG=" + log);
  // Ten records a step: forty windows of five, grouped first.
  Started started = StartProgram(dir.path(), Args("640"), options);
  ASSERT_TRUE(SignalAfterSyncs(started, log, 2, SIGINT));
  RunResult r;
  ASSERT_TRUE(WaitAtMost(started, 30, r));
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  ASSERT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
  r = RunProgram(dir.path(),
                 {"-r", std::to_string(RecordSize), "-H",
                  std::to_string(Header), "-s", "empty", "records.dat"},
                 Options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(NoJournalLeft());
  if (r.err.find("finished that run's new order") != std::string::npos) {
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"),
                          Reordered(data, Header, RecordSize, reversed)));
  } else {
    EXPECT_THAT(r.err, HasSubstr("put the file back as it was"));
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
  }
}

TEST_F(StepsRun, ADryRunAndKeldoranCheckTellAJournalInStepsAndWriteNothing) {
  // A run killed as it syncs the data file in its third step.
  RunOptions kill3 = Options(Fault("fdatasync", "records.dat", 3, ""));
  kill3.env.push_back("KFAULT_KILL=1");
  ASSERT_EQ(RunProgram(dir.path(), Args("192"), kill3).status, 128 + SIGKILL);
  Told forward = TellJournal(Journal());
  ASSERT_TRUE(forward.whole);
  ASSERT_EQ(forward.done, 2u);
  const std::string forward_mixed = ReadFile(dir / "records.dat");
  const std::string forward_journal = ReadFile(Journal());
  std::string back_mixed, back_journal;
  Told back;
  ASSERT_TRUE(KillDuringPutBack(back_mixed, back_journal, back));
  const std::string steps = [](const Told& t) {
    return " after " + std::to_string(t.done) + " of its " +
           std::to_string(t.steps) + " steps";
  }(forward);
  const std::string back_steps = " after " + std::to_string(back.done) +
                                 " of its " + std::to_string(back.steps) +
                                 " steps";
  struct {
    const char* what;
    const std::string& mixed;
    const std::string& journal;
    std::string dry;    // on the dry run's standard output
    std::string check;  // on keldoran-check's standard error
  } cases[] = {
      {"killed in its steps", forward_mixed, forward_journal,
       "records.dat.keldoran-journal: an earlier run was cut short" + steps +
           "; a run first finishes that run's new order from its journal\n",
       "records.dat.keldoran-journal: an earlier run was cut short" + steps +
           "; keldoran first finishes that run's new order"},
      {"killed as it put the file back", back_mixed, back_journal,
       "records.dat.keldoran-journal: an earlier run was cut short while it "
       "put the file back" +
           back_steps +
           "; a run first finishes putting the file back as it was before "
           "that run\n",
       "records.dat.keldoran-journal: an earlier run was cut short while it "
       "put the file back" +
           back_steps +
           "; keldoran first finishes putting the file back as it was before "
           "that run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", c.mixed);
    WriteFile(Journal(), c.journal);
    chmod(Journal().c_str(), 0600);
    std::vector<std::string> dry = Args("192");
    dry.insert(dry.begin(), "--dry-run");
    RunResult r = RunProgram(dir.path(), dry, Options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.dry));
    RunOptions check;
    check.binary = CheckBinary();
    r = RunProgram(dir.path(),
                   {std::to_string(RecordSize), "records.dat", "empty",
                    std::to_string(Header)},
                   check);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.check));
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), c.mixed));
    EXPECT_TRUE(SameBytes(ReadFile(Journal()), c.journal));
    EXPECT_FALSE(Exists("records.dat.keldoran-journal.new"));
  }
}

TEST_F(StepsRun, AJournalSizeBelowOneRecordIsRaisedToOne) {
  RunResult dry = RunProgram(
      dir.path(),
      [&] {
        std::vector<std::string> a = Args("10");
        a.insert(a.begin(), "-n");
        return a;
      }(),
      Options());
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("each with at most 64 bytes of old records "
                                 "in the journal (--journal-size)\n"));
  RunResult r = RunProgram(dir.path(), Args("10"), Options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, Trailing +
                       "keldoran-reorder: records.dat: --journal-size of 10 "
                       "bytes is raised to one record, 64 bytes\n");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), reordered));
  EXPECT_TRUE(NoJournalLeft());
}

// A reversal by rule in steps of one record, whose pairs go through the
// carry a record a step: a pair of equal records is not written, and
// still counts as changing place.
TEST_F(StepsRun, AReversalInStepsOfOneRecordWritesNoPairOfEqualRecords) {
  // Six records: the outer pair equal, the middle pair equal, the pair
  // between them not.
  const std::string a = Pattern(RecordSize, 1), b = Pattern(RecordSize, 2),
                    c = Pattern(RecordSize, 3), d = Pattern(RecordSize, 4);
  const std::string head = data.substr(0, Header), tail = "123456789";
  WriteFile(dir / "records.dat", head + a + b + c + c + d + a + tail);
  RunResult r =
      RunProgram(dir.path(),
                 {"--journal-size=64", "-r", std::to_string(RecordSize), "-H",
                  std::to_string(Header), "--reverse", "records.dat"},
                 Options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("6 records, 6 change place; 128 bytes written "
                                "to the data file, "));
  EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"),
                        head + a + d + c + c + b + a + tail));
  EXPECT_TRUE(NoJournalLeft());
}

// A file system with room for the file and not for a journal of all its
// changed records: steps of a small journal fit it.
TEST_F(StepsRun, StepsReorderAFileLargerThanTheRoomLeftBesideIt) {
  ScratchDir small;
  if (mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "a tmpfs needs the right to mount: " << strerror(errno);
  }
  // 40 records of 4096 bytes: 160 KiB, and under 96 KiB free beside them.
  const std::string big = Pattern(40 * 4096, 9);
  std::string text;
  std::vector<int> places(40);
  std::iota(places.begin(), places.end(), 0);
  std::mt19937 rng(2);
  std::shuffle(places.begin(), places.end(), rng);
  for (int n : places) text += std::to_string(n) + "\n";
  WriteFile(small / "records.dat", big);
  WriteFile(small / "order", text);
  struct {
    RunResult dry, refused, in_steps;
    std::string after_refused, after_steps;
    bool left = false;
  } got;
  std::vector<std::string> whole = {"-r", "4096", "-o", "order", "records.dat"};
  std::vector<std::string> dry = whole;
  dry.insert(dry.begin(), "-n");
  got.dry = RunProgram(small.path(), dry, Options());
  got.refused = RunProgram(small.path(), whole, Options());
  got.after_refused = ReadFile(small / "records.dat");
  std::vector<std::string> steps = whole;
  steps.insert(steps.begin(), "--journal-size=16K");
  got.in_steps = RunProgram(small.path(), steps, Options());
  got.after_steps = ReadFile(small / "records.dat");
  struct stat st;
  got.left =
      lstat((small / "records.dat.keldoran-journal").c_str(), &st) == 0 ||
      lstat((small / "records.dat.keldoran-journal.new").c_str(), &st) == 0;
  umount2(small.path().c_str(), MNT_DETACH);
  // The figure the refusal names is the journal the dry run would make.
  const size_t at = got.dry.out.find("\njournal: ");
  ASSERT_NE(at, std::string::npos) << got.dry.out;
  const size_t from = at + 10;
  const std::string needed = got.dry.out.substr(
      from, got.dry.out.find_first_not_of("0123456789", from) - from);
  ASSERT_FALSE(needed.empty()) << got.dry.out;
  EXPECT_GT(std::stoll(needed), 96 << 10);
  EXPECT_EQ(got.refused.status, 3);
  EXPECT_THAT(got.refused.err,
              HasSubstr("no room for the journal: it needs " + needed +
                        " bytes, and its file system has "));
  EXPECT_THAT(got.refused.err,
              HasSubstr("a smaller --journal-size takes less room; nothing "
                        "was written"));
  EXPECT_TRUE(SameBytes(got.after_refused, big));
  EXPECT_EQ(got.in_steps.status, 0) << got.in_steps.err;
  EXPECT_TRUE(SameBytes(got.after_steps, Reordered(big, 0, 4096, places)));
  EXPECT_FALSE(got.left);
}

TEST_F(StepsRun, ADamagedJournalInStepsIsLeftAloneAndNothingWritten) {
  RunOptions kill3 = Options(Fault("fdatasync", "records.dat", 3, ""));
  kill3.env.push_back("KFAULT_KILL=1");
  ASSERT_EQ(RunProgram(dir.path(), Args("192"), kill3).status, 128 + SIGKILL);
  const std::string mixed = ReadFile(dir / "records.dat");
  const std::string left = ReadFile(Journal());
  Header3 h;
  Layout3 l;
  ASSERT_TRUE(DecodeHeader3(reinterpret_cast<const uint8_t*>(left.data()),
                            left.size(), h));
  ASSERT_TRUE(LayoutOf3(h, l));
  struct {
    const char* what;
    size_t at;
  } flips[] = {
      {"a source of the plan", Header3Size + 16 * h.runs + 40},
      {"the plan's sum", l.plan + l.plan_length - 3},
  };
  for (const auto& f : flips) {
    SCOPED_TRACE(f.what);
    std::string journal = left;
    journal[f.at] ^= 0x10;
    WriteFile(dir / "records.dat", mixed);
    WriteFile(Journal(), journal);
    chmod(Journal().c_str(), 0600);
    RunResult r = RunProgram(dir.path(), Args("192"), Options());
    EXPECT_EQ(r.status, 4);
    EXPECT_THAT(r.err, HasSubstr("it is damaged: its plan does not hold"));
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), mixed));
    EXPECT_TRUE(SameBytes(ReadFile(Journal()), journal));
  }
}

// The journal of a run in steps put beside another file of the same size,
// header and trailing bytes: it holds no old bytes of the steps done to
// compare with that file, and is refused there, both left as they were.
TEST_F(StepsRun, AnotherFilesJournalInStepsIsLeftAlone) {
  RunOptions kill3 = Options(Fault("fdatasync", "records.dat", 3, ""));
  kill3.env.push_back("KFAULT_KILL=1");
  ASSERT_EQ(RunProgram(dir.path(), Args("192"), kill3).status, 128 + SIGKILL);
  // Another file of the same layout, its header and trailing bytes alike.
  std::string other = Pattern(data.size(), 17);
  other.replace(0, Header, data, 0, Header);
  other.replace(other.size() - 9, 9, data, data.size() - 9, 9);
  WriteFile(dir / "other.dat", other);
  const std::string journal = ReadFile(Journal());
  WriteFile(dir / "other.dat.keldoran-journal", journal);
  chmod((dir / "other.dat.keldoran-journal").c_str(), 0600);
  RunResult r = RunProgram(dir.path(),
                           {"-r", std::to_string(RecordSize), "-H",
                            std::to_string(Header), "-s", "empty", "other.dat"},
                           Options());
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_TRUE(SameBytes(ReadFile(dir / "other.dat"), other));
  EXPECT_TRUE(SameBytes(ReadFile(dir / "other.dat.keldoran-journal"), journal));
}

// Each way of giving an order, in steps of three records and in one step:
// the same end, and the same lines but for the journal's size.
TEST_F(StepsRun, EachOrderEndsInStepsAsInOneStep) {
  std::string swaps;
  std::mt19937 rng(8);
  for (int i = 0; i < 300; ++i) {
    swaps += std::to_string(rng() % Records) + " " +
             std::to_string(rng() % Records) + "\n";
  }
  WriteFile(dir / "swaps", swaps);
  std::vector<int> backwards(Records);
  for (int n = 0; n < Records; ++n) backwards[n] = Records - 1 - n;
  const std::string reversed = Reordered(data, Header, RecordSize, backwards);
  struct {
    const char* what;
    std::vector<std::string> source;
    const std::string* end;  // the end it must have, where known here
  } cases[] = {
      {"--reverse", {"--reverse"}, &reversed},
      {"an order file", {"-o", "order"}, &reordered},
      {"a swap file", {"-s", "swaps"}, nullptr},
      {"a sort key", {"-k", "3:4:u32le"}, nullptr},
      {"a sort key, reversed", {"-k", "0:2:i16be", "--reverse"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ends[2];
    std::string dry_out[2];
    for (int steps = 0; steps < 2; ++steps) {
      std::vector<std::string> a = {"-r", std::to_string(RecordSize), "-H",
                                    std::to_string(Header)};
      if (steps) a.push_back("--journal-size=192");
      a.insert(a.end(), c.source.begin(), c.source.end());
      a.push_back("records.dat");
      std::vector<std::string> dry = a;
      dry.insert(dry.begin(), "-n");
      WriteFile(dir / "records.dat", data);
      RunResult d = RunProgram(dir.path(), dry, Options());
      ASSERT_EQ(d.status, 0) << d.err;
      dry_out[steps] = d.out;
      RunResult r = RunProgram(dir.path(), a, Options());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, Trailing);
      // The dry run tells the line the run ends with.
      EXPECT_THAT(d.out, HasSubstr("\nwould write: " + r.out));
      ends[steps] = ReadFile(dir / "records.dat");
      EXPECT_TRUE(NoJournalLeft());
    }
    // One goes in steps, the other not.
    EXPECT_THAT(dry_out[0], Not(HasSubstr("\nsteps: ")));
    EXPECT_THAT(dry_out[1], HasSubstr("\nsteps: "));
    EXPECT_NE(ends[0], data);
    EXPECT_TRUE(SameBytes(ends[1], ends[0]));
    if (c.end != nullptr) {
      EXPECT_TRUE(SameBytes(ends[1], *c.end));
    }
  }
}

}  // namespace
