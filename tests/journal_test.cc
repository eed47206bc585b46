// SPDX-License-Identifier: MIT
// The data file ends old or new whatever stops a run: a kill at any call,
// a power cut at any point, a journal torn, foreign or changed; and a
// write-back writes only the slots that change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "test_util.h"

namespace {

const char kJournalSuffix[] = ".keldoran-journal";

std::string LastComponent(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A data file, its swap list and the two outcomes a run may leave.
struct Fixture {
  const char* what;
  size_t header;
  size_t recsize;
  int count;
  const char* list;
  std::vector<int> order;  // the records' order after a complete run
  int stride;              // every how many calls the sweeps stop at
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.what; }

// Eight records of 100 bytes, four of which change: the journal takes one
// write. Forty records of 6000 bytes, twenty-four of which change: it takes
// several.
std::vector<Fixture> Fixtures() {
  std::vector<int> many(40);
  for (int n = 0; n < 40; ++n) many[n] = n;
  std::string list;
  for (int n = 0; n < 24; n += 2) {
    std::swap(many[n], many[n + 13]);
    list += std::to_string(n) + " " + std::to_string(n + 13) + "\r\n";
  }
  static std::string big_list = list;
  return {{"small", 10, 100, 8, "0 7\r\n1 2\r\n", {7, 2, 1, 3, 4, 5, 6, 0}, 1},
          {"several journal writes", 5, 6000, 40, big_list.c_str(), many, 3}};
}

class CrashTest : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    const Fixture& f = GetParam();
    old = Pattern(f.header + f.count * f.recsize + 7, 11);
    fresh = Reordered(old, f.header, f.recsize, f.order);
    WriteFile(dir / "swaps", f.list);
    WriteFile(dir / "none", "");
    WriteFile(dir / "records.dat", old);
    args = {std::to_string(f.recsize), "records.dat", "swaps",
            std::to_string(f.header)};
  }

  std::string Journal() const {
    return dir / ("records.dat" + std::string(kJournalSuffix));
  }

  // The names whose calls count: the data file, its journal and their
  // directory.
  std::string Names() const {
    return "records.dat/records.dat" + std::string(kJournalSuffix) + "/" +
           LastComponent(dir.path());
  }

  // Runs args with the nth call of call killing the run; false when the
  // run made no nth call (it then ended as a clean run does).
  bool KilledAt(const std::vector<std::string>& run_args, const char* call,
                int nth, const std::string& names) {
    RunOptions options = Fault(call, names, nth, "");
    options.env.push_back("KFAULT_KILL=1");
    RunResult r = RunProgram(dir.path(), run_args, options);
    if (r.status == 128 + SIGKILL) return true;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return false;
  }

  // What the run after a crash must do: end with 0, the file old or new,
  // and no journal left.
  ::testing::AssertionResult EndsOldOrNew() {
    RunResult r =
        RunProgram(dir.path(), {args[0], "records.dat", "none", args[3]});
    std::string now = ReadFile(dir / "records.dat");
    if (r.status != 0 || !r.out.empty()) {
      return ::testing::AssertionFailure()
             << "status " << r.status << ": " << r.out << r.err;
    }
    if (!r.err.empty() && r.err.rfind("keldoran: ", 0) != 0) {
      return ::testing::AssertionFailure() << "standard error: " << r.err;
    }
    if (Exists(Journal())) {
      return ::testing::AssertionFailure() << "the journal was left";
    }
    if (now != old && now != fresh) {
      return ::testing::AssertionFailure()
             << "neither old nor new: " << SameBytes(now, old).message();
    }
    return ::testing::AssertionSuccess();
  }

  ScratchDir dir;
  std::string old;
  std::string fresh;
  std::vector<std::string> args;
};

TEST_P(CrashTest, AKillAtAnyChangingCallIsPutRightByTheNextRun) {
  for (const char* call : HostChangingCalls) {
    int stride = std::string(call) == "write" ? GetParam().stride : 1;
    int killed = 0;
    for (int nth = 1;; nth += stride) {
      SCOPED_TRACE(std::string(call) + " " + std::to_string(nth));
      WriteFile(dir / "records.dat", old);
      if (!KilledAt(args, call, nth, Names())) break;
      ++killed;
      EXPECT_TRUE(EndsOldOrNew());
    }
    SCOPED_TRACE(call);
    // The write-out is started only every few MiB.
    if (std::string(call) != "sync_file_range") {
      EXPECT_GT(killed, 0);
    }
  }
}

TEST_P(CrashTest, AKilledRecoveryIsFinishedByTheRunAfterIt) {
  // A run killed half way through its writes in place: records of both
  // orders, and the journal.
  ASSERT_TRUE(KilledAt(args, "write", GetParam().count / 2, "records.dat"));
  ASSERT_TRUE(Exists(Journal()));
  const std::string mixed = ReadFile(dir / "records.dat");
  const std::string journal = ReadFile(Journal());
  ASSERT_NE(mixed, old);
  ASSERT_NE(mixed, fresh);
  const std::vector<std::string> recover = {args[0], "records.dat", "none",
                                            args[3]};
  for (const char* call : HostChangingCalls) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(call) + " " + std::to_string(nth));
      WriteFile(dir / "records.dat", mixed);
      WriteFile(Journal(), journal);
      chmod(Journal().c_str(), 0600);
      if (!KilledAt(recover, call, nth, Names())) break;
      EXPECT_TRUE(EndsOldOrNew());
      // Whatever the recovery had done, the file is the old one.
      EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), old));
    }
  }
}

// One call of a run that changes a file, as the fault library traces it.
struct Step {
  std::string what;  // create, write, sync or unlink
  std::string name;
  long offset = 0;
  std::string bytes;
};

std::vector<Step> ReadTrace(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Step> steps;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Step s;
    size_t n = 0;
    words >> s.what >> s.name;
    if (s.what == "write") {
      words >> s.offset >> n;
      s.bytes.resize(n);
      in.read(s.bytes.data(), static_cast<std::streamsize>(n));
    }
    steps.push_back(s);
  }
  return steps;
}

void Apply(std::string& file, const Step& w, size_t length) {
  if (file.size() < w.offset + length) file.resize(w.offset + length, '\0');
  file.replace(w.offset, length, w.bytes, 0, length);
}

TEST_P(CrashTest, APowerCutAtAnyPointIsPutRightByTheNextRun) {
  const std::string trace = dir / "trace";
  RunOptions options = Watched(Names());
  options.env.push_back("KFAULT_TRACE=" + trace);
  RunResult r = RunProgram(dir.path(), args, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(SameBytes(ReadFile(dir / "records.dat"), fresh));
  const std::vector<Step> steps = ReadTrace(trace);
  const std::string data = "records.dat";
  const std::string journal = data + kJournalSuffix;
  const std::string folder = LastComponent(dir.path());
  ASSERT_GT(steps.size(), 8u);
  int states = 0;
  // A cut after the first `done` steps. What a sync made durable stays; of
  // the writes after a file's last sync, the disk may hold none, any prefix
  // in order, or all, the last one torn at a 512-byte boundary; a name
  // created or removed is durable only once its directory was synced.
  for (size_t done = 0; done <= steps.size(); ++done) {
    std::map<std::string, std::string> durable = {{data, old}, {journal, ""}};
    std::map<std::string, std::string> cached = durable;
    std::vector<Step> pending;
    bool named = false;      // the journal's name as the disk has it
    bool named_now = false;  // as the file system has it
    for (size_t i = 0; i < done; ++i) {
      const Step& s = steps[i];
      if (s.what == "create") {
        named_now = true;
        cached[journal].clear();
      } else if (s.what == "unlink") {
        named_now = false;
      } else if (s.what == "write") {
        Apply(cached[s.name], s, s.bytes.size());
        pending.push_back(s);
      } else if (s.what == "sync" && s.name == folder) {
        named = named_now;
        if (!named) durable[journal].clear();
      } else if (s.what == "sync") {
        durable[s.name] = cached[s.name];
        std::vector<Step> rest;
        for (const Step& p : pending) {
          if (p.name != s.name) rest.push_back(p);
        }
        pending = rest;
      }
    }
    // Each file's pending writes reach the disk apart from the other's: of
    // one file none, each prefix (its last write whole or torn) or all, of
    // the other none or all.
    struct Kept {
      std::string file;  // whose writes are cut
      size_t writes;     // how many of them reach the disk
      bool torn;         // the last of them only up to a 512-byte boundary
      bool others;       // whether the other file's writes all do
    };
    std::vector<Kept> choices;
    for (const std::string& file : {data, journal}) {
      std::vector<size_t> of;  // the indexes of the file's pending writes
      for (size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].name == file) of.push_back(i);
      }
      for (size_t k = 0; k <= of.size(); ++k) {
        for (bool torn : {false, true}) {
          if (torn && (k == 0 || pending[of[k - 1]].bytes.size() <= 512)) {
            continue;
          }
          for (bool others : {false, true})
            choices.push_back({file, k, torn, others});
        }
      }
    }
    for (bool name_reached : {false, true}) {
      if (name_reached && named == named_now) continue;
      bool has_journal = name_reached ? named_now : named;
      for (const Kept& c : choices) {
        std::map<std::string, std::string> disk = durable;
        size_t seen = 0;  // pending writes of c.file so far
        for (const Step& w : pending) {
          size_t length = w.bytes.size();
          if (w.name == c.file) {
            if (++seen > c.writes) continue;
            if (c.torn && seen == c.writes) length = 512 - w.offset % 512;
          } else if (!c.others) {
            continue;
          }
          Apply(disk[w.name], w, length);
        }
        SCOPED_TRACE("after " + std::to_string(done) + " steps, " +
                     std::to_string(c.writes) + " pending writes of " + c.file +
                     (c.torn ? ", the last torn" : "") +
                     (c.others ? ", all of the other file's"
                               : ", none of the other file's") +
                     (has_journal ? ", with the journal" : ", no journal"));
        // The data file keeps its inode, which the journal names.
        WriteFile(dir / data, disk[data]);
        std::remove(Journal().c_str());
        if (has_journal) {
          WriteFile(Journal(), disk[journal]);
          chmod(Journal().c_str(), 0600);
        }
        EXPECT_TRUE(EndsOldOrNew());
        ++states;
      }
    }
  }
  EXPECT_GT(states, static_cast<int>(steps.size()));
}

INSTANTIATE_TEST_SUITE_P(Files, CrashTest, ::testing::ValuesIn(Fixtures()),
                         [](const auto& info) {
                           return std::string(info.param.what) == "small"
                                      ? "Small"
                                      : "SeveralJournalWrites";
                         });

}  // namespace

// A complete journal as a run killed before its first write in place
// leaves it, beside the small run's file.
class JournalFileTest : public SmallRunTest {
 protected:
  void SetUp() override {
    SmallRunTest::SetUp();
    WriteFile(dir / "none", "");
    mode_t was = umask(0277);  // the journal's mode does not depend on it
    RunOptions options = Fault("write", "records.dat", 1, "");
    options.env.push_back("KFAULT_KILL=1");
    RunResult r = RunProgram(dir.path(), args, options);
    umask(was);
    ASSERT_EQ(r.status, 128 + SIGKILL);
    journal = ReadFile(Journal());
    struct stat st;
    ASSERT_EQ(stat(Journal().c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(SameBytes(Data(), data));
    // 72 header bytes, 4 entries of 16, 4 slots of 100, the sum.
    ASSERT_EQ(journal.size(), 72u + 4 * 16 + 4 * 100 + 8);
  }

  std::string Journal() const {
    return dir / ("records.dat" + std::string(kJournalSuffix));
  }

  void PutJournal(const std::string& bytes) {
    std::remove(Journal().c_str());
    WriteFile(Journal(), bytes);
    chmod(Journal().c_str(), 0600);
  }

  std::string journal;
};

TEST_F(JournalFileTest, ATornJournalIsRemovedAndTheRunGoesOn) {
  struct Torn {
    std::string what;
    std::string bytes;
  };
  std::vector<Torn> cases;
  // Cut at every boundary: the header's fields, each entry, each slot's
  // old bytes, the sum.
  for (size_t cut : {0, 8, 12, 40, 71, 72, 88, 104, 120, 136, 236, 336, 436,
                     536, 537, 543}) {
    cases.push_back({"cut at " + std::to_string(cut), journal.substr(0, cut)});
  }
  cases.push_back({"zeroed", std::string(journal.size(), '\0')});
  std::string bad_sum = journal;
  bad_sum.back() ^= 1;
  cases.push_back({"a wrong sum", bad_sum});
  std::string bad_slot = journal;
  bad_slot[200] ^= 1;
  cases.push_back({"old bytes changed", bad_slot});
  std::string longer = journal + "x";
  cases.push_back({"a byte too many", longer});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    PutJournal(c.bytes);
    RunResult r = RunProgram(dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "keldoran: " + Journal() +
                         ": removed: it was cut short before the run wrote "
                         "anything\r\n");
    EXPECT_TRUE(SameBytes(Data(), reordered));
    EXPECT_FALSE(Exists(Journal()));
  }
}

TEST_F(JournalFileTest, AJournalThatIsNotToBeTrustedIsKeptAndNothingWritten) {
  const std::string elsewhere = dir / "elsewhere";
  WriteFile(elsewhere, journal);
  chmod(elsewhere.c_str(), 0600);
  std::string other_data = data;
  other_data[0] ^= 1;
  struct {
    const char* what;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"open to others", [&] { chmod(Journal().c_str(), 0644); },
       "its group or other users may use it"},
      {"a symlink",
       [&] {
         std::remove(Journal().c_str());
         ASSERT_EQ(symlink(elsewhere.c_str(), Journal().c_str()), 0);
       },
       "it is a symlink"},
      {"a second link",
       [&] { ASSERT_EQ(link(Journal().c_str(), (dir / "link").c_str()), 0); },
       "it has more than one name"},
      {"another user's",
       [&] {
         if (geteuid() != 0) GTEST_SKIP() << "chown needs root";
         ASSERT_EQ(chown(Journal().c_str(), 65534, 65534), 0);
       },
       "it belongs to another user than the data file's"},
      {"a directory",
       [&] {
         std::remove(Journal().c_str());
         ASSERT_EQ(mkdir(Journal().c_str(), 0700), 0);
       },
       "it is not a regular file"},
      {"of this file at another size",
       [&] { WriteFile(dir / "records.dat", data + "x"); },
       "the data file's size is no longer the one it recorded"},
      {"of another file",
       [&] {
         // The same bytes in a new file of the same name.
         ASSERT_EQ(
             rename((dir / "records.dat").c_str(), (dir / "moved.dat").c_str()),
             0);
         WriteFile(dir / "records.dat", data);
       },
       "it belongs to another file"},
  };
  // The last case leaves the data file a new one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((dir / "link").c_str());
    rmdir(Journal().c_str());
    PutJournal(journal);
    WriteFile(dir / "records.dat", data);
    c.make();
    const std::string before = ReadFile(dir / "records.dat");
    RunResult r = RunProgram(dir.path(), args);
    EXPECT_THAT(r.out, ReportFor(211));
    EXPECT_EQ(r.status, 211);
    EXPECT_EQ(r.err, "keldoran: " + Journal() + ": left alone, and " +
                         (dir / "records.dat") + " not written: " + c.why +
                         "\r\n");
    EXPECT_TRUE(SameBytes(Data(), before));
    EXPECT_TRUE(Exists(Journal()));
  }
}

TEST_F(JournalFileTest, ASlotWrittenSinceTheCrashStopsTheRollBack) {
  // Killed at the third write in place: slots 0 and 1 hold their new bytes.
  WriteFile(dir / "records.dat", data);
  RunOptions options = Fault("write", "records.dat", 3, "");
  options.env.push_back("KFAULT_KILL=1");
  ASSERT_EQ(RunProgram(dir.path(), args, options).status, 128 + SIGKILL);
  std::string mixed = Data();
  // Another program writes into slot 1, byte 150 of the file, in the middle
  // of a 512-byte piece that would otherwise be new.
  mixed[150] ^= 0x55;
  WriteFile(dir / "records.dat", mixed);
  const std::string kept = ReadFile(Journal());
  RunResult r = RunProgram(dir.path(), args);
  EXPECT_EQ(r.status, 211);
  EXPECT_THAT(r.out, ReportFor(211));
  EXPECT_EQ(r.err, "keldoran: " + (dir / "records.dat") +
                       ": the record slot at byte 110 holds bytes of neither "
                       "order: the file was written since an earlier run "
                       "was cut short; not rolled back, and " +
                       Journal() + " kept\r\n");
  EXPECT_TRUE(SameBytes(Data(), mixed));
  EXPECT_EQ(ReadFile(Journal()), kept);
  // Put back as it was, the slot lets the roll-back go on.
  mixed[150] ^= 0x55;
  WriteFile(dir / "records.dat", mixed);
  r = RunProgram(dir.path(), {"100", "records.dat", "none", "10"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "keldoran: " + (dir / "records.dat") +
                       ": an earlier run was cut short; its journal put the "
                       "file back as it was before that run\r\n");
  EXPECT_TRUE(SameBytes(Data(), data));
  EXPECT_FALSE(Exists(Journal()));
}

TEST_F(JournalFileTest,
       AJournalThatCannotBeMadeForItsRoomLeavesTheRunAsBefore) {
  std::remove(Journal().c_str());
  const std::string folder = LastComponent(dir.path());
  const std::string name = "records.dat" + std::string(kJournalSuffix);
  const std::string going_on =
      "; going on without one, so a crash now can leave records of both "
      "orders\r\n";
  struct {
    const char* call;
    std::string on;
    const char* err;
    int status;
    std::string said;
  } cases[] = {
      // The directory or its file system refuses it: the run goes on.
      {"open", name, "13", 0, ": cannot make the journal: Permission denied"},
      {"open", name, "30", 0,
       ": cannot make the journal: Read-only file system"},
      {"open", name, "28", 0,
       ": cannot make the journal: No space left on device"},
      {"open", name, "122", 0,
       ": cannot make the journal: Disk quota exceeded"},
      {"open", name, "36", 0, ": cannot make the journal: File name too long"},
      {"write", name, "28", 0,
       ": cannot make the journal: No space left on device"},
      {"write", name, "short", 0,
       ": cannot make the journal: No space left on device"},
      {"fsync", folder, "22", 0, ": cannot make the journal: Invalid argument"},
      // Any other failure ends the run, nothing written, no journal left.
      {"write", name, "5", 162, ""},
      {"fsync", name, "5", 162, ""},
      {"close", name, "5", 162, ""},
      {"open", name, "17", 211,
       ": another program made a file of this name during the run; left "
       "alone, and the data file not written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.on + " " + c.err);
    WriteFile(dir / "records.dat", data);
    RunResult r = RunProgram(dir.path(), args, Fault(c.call, c.on, 1, c.err));
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "keldoran: " + Journal() + c.said + going_on);
      EXPECT_TRUE(SameBytes(Data(), reordered));
    } else {
      EXPECT_THAT(r.out, ReportFor(c.status));
      if (c.said.empty()) {
        EXPECT_THAT(r.err, SaysInPlainWords(c.status));
      } else {
        EXPECT_EQ(r.err, "keldoran: " + Journal() + c.said + "\r\n");
      }
      EXPECT_TRUE(SameBytes(Data(), data));
    }
    EXPECT_FALSE(Exists(Journal()));
  }
}

TEST_F(JournalFileTest, ADirectoryTheUserMayNotWriteMeansNoJournal) {
  std::remove(Journal().c_str());
  RunOptions options;
  if (!AsUnprivilegedUser(dir, options)) {
    GTEST_SKIP() << "running as root without setpriv to drop privileges";
  }
  // The file may be written, its directory not.
  ASSERT_EQ(chmod((dir / "records.dat").c_str(), 0666), 0);
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  }
  RunResult r = RunProgram(dir.path(), args, options);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "keldoran: " + Journal() +
                       ": cannot make the journal: Permission denied; going "
                       "on without one, so a crash now can leave records of "
                       "both orders\r\n");
  EXPECT_TRUE(SameBytes(Data(), reordered));
}

TEST_F(JournalFileTest, OnlyTheSlotsThatChangeAreWritten) {
  std::remove(Journal().c_str());
  // Records 3 and 4 made equal.
  std::string equal = data;
  equal.replace(10 + 4 * 100, 100, equal, 10 + 3 * 100, 100);
  struct {
    const char* what;
    const char* list;
    const std::string& file;
    int writes;
  } cases[] = {
      {"an empty list", "", data, 0},
      {"every line skipped", "3 3\r\n9 1\r\n", data, 0},
      {"pairs that cancel", "1 2\r\n2 1\r\n", data, 0},
      {"equal records", "3 4\r\n", equal, 0},
      {"one pair", "0 5\r\n", data, 2},
      {"a cycle of three", "0 1\r\n1 2\r\n", data, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", c.file);
    WriteFile(dir / "list", c.list);
    // Times from the past, so that a write would show.
    struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "records.dat").c_str(), past, 0), 0);
    std::remove((dir / "calls").c_str());
    RunOptions options = Fault(
        "", "records.dat/records.dat" + std::string(kJournalSuffix), 0, "");
    options.env.push_back("KFAULT_LOG=" + (dir / "calls"));
    RunResult r =
        RunProgram(dir.path(), {"100", "records.dat", "list", "10"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(CountLines(dir / "calls", "write"),
              c.writes == 0 ? 0 : c.writes + 1);  // the journal's one write
    EXPECT_EQ(CountLines(dir / "calls", "fdatasync"), c.writes == 0 ? 0 : 1);
    EXPECT_EQ(CountLines(dir / "calls", "open"), c.writes == 0 ? 2 : 3);
    struct stat st;
    ASSERT_EQ(stat((dir / "records.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec == 1000000000, c.writes == 0);
    EXPECT_FALSE(Exists(Journal()));
  }
}
