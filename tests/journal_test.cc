// SPDX-License-Identifier: MIT
// The data file ends old or new whatever stops a run: a kill at any call,
// a power cut at any point, a journal torn, foreign or changed; and a
// write-back writes only the slots that change.
#include "journal/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "host/host.h"
#include "journal/stepped.h"
#include "reorder/write_back.h"
#include "test_util.h"

namespace {

const char kJournalSuffix[] = ".keldoran-journal";
const char kNewSuffix[] = ".keldoran-journal.new";

std::string LastComponent(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A data file, its swap list and the two outcomes a run may leave; the
// program that runs and the one that puts the file right after it.
struct Fixture {
  const char* what;
  const char* name;
  size_t header;
  size_t recsize;
  int count;
  const char* list;
  std::vector<int> order;  // the records' order after a complete run
  int stride;              // every how many calls the sweeps stop at
  bool run_reorder;        // keldoran-reorder runs, not keldoran
  bool recover_reorder;    // keldoran-reorder runs next
  int mid_write;           // a write in place that leaves both orders
  // keldoran-reorder's --journal-size, so that the run goes in steps.
  const char* journal_size = nullptr;
  bool reverse = false;  // keldoran-reorder runs --reverse, not the list
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.what; }

// Eight records of 100 bytes, four of which change: the journal takes one
// write. Forty records of 6000 bytes, twenty-four of which change: it takes
// several. Each run by either program and put right by either; records
// of 70000 bytes, which only keldoran-reorder takes, one at a time.
std::vector<Fixture> Fixtures() {
  std::vector<int> many(40);
  for (int n = 0; n < 40; ++n) many[n] = n;
  std::string list;
  for (int n = 0; n < 24; n += 2) {
    std::swap(many[n], many[n + 13]);
    list += std::to_string(n) + " " + std::to_string(n + 13) + "\r\n";
  }
  static std::string big_list = list;
  // 6,000 pairs among 20,000 records of 64 bytes, for keldoran-reorder
  // alone, whose journal then takes many groups.
  std::vector<int> lots(20000);
  for (int n = 0; n < 20000; ++n) lots[n] = n;
  std::string pairs_text;
  uint32_t seed = 7;
  for (int i = 0; i < 6000; ++i) {
    seed = seed * 1103515245 + 12345;
    int a = static_cast<int>((seed >> 8) % 20000);
    seed = seed * 1103515245 + 12345;
    int b = static_cast<int>((seed >> 8) % 20000);
    std::swap(lots[a], lots[b]);
    pairs_text += std::to_string(a) + " " + std::to_string(b) + "\n";
  }
  static std::string lots_list = pairs_text;
  // 1,500 of those pairs among 6,000 records, for a run in steps.
  std::vector<int> some(6000);
  for (int n = 0; n < 6000; ++n) some[n] = n;
  std::string some_text;
  seed = 11;
  for (int i = 0; i < 1500; ++i) {
    seed = seed * 1103515245 + 12345;
    int a = static_cast<int>((seed >> 8) % 6000);
    seed = seed * 1103515245 + 12345;
    int b = static_cast<int>((seed >> 8) % 6000);
    std::swap(some[a], some[b]);
    some_text += std::to_string(a) + " " + std::to_string(b) + "\n";
  }
  static std::string some_list = some_text;
  std::vector<int> reversed(40), reversed_few(12);
  for (int n = 0; n < 40; ++n) reversed[n] = 39 - n;
  for (int n = 0; n < 12; ++n) reversed_few[n] = 11 - n;
  const std::vector<int> small = {7, 2, 1, 3, 4, 5, 6, 0};
  const char* pairs = "0 7\r\n1 2\r\n";
  return {
      {"small", "Small", 10, 100, 8, pairs, small, 1, false, false, 4},
      {"several journal writes", "SeveralJournalWrites", 5, 6000, 40,
       big_list.c_str(), many, 3, false, false, 20},
      {"small, by keldoran-reorder, put right by keldoran",
       "SmallByReorderRightedByKeldoran", 10, 100, 8, pairs, small, 1, true,
       false, 2},
      {"small, by keldoran, put right by keldoran-reorder",
       "SmallByKeldoranRightedByReorder", 10, 100, 8, pairs, small, 1, false,
       true, 4},
      {"several, by keldoran-reorder", "SeveralByReorder", 5, 6000, 40,
       big_list.c_str(), many, 3, true, true, 4},
      {"records of 70000 bytes, by keldoran-reorder",
       "LargeRecordsByReorder",
       3,
       70000,
       6,
       "0 5\r\n1 2\r\n",
       {5, 2, 1, 3, 4, 0},
       3,
       true,
       true,
       2},
      {"6,000 pairs among 20,000 records, by keldoran-reorder",
       "ManyRecordsByReorder", 7, 64, 20000, lots_list.c_str(), lots, 97, true,
       true, 2},
      // Steps of three records: a window of one record a step. Of four: a
      // window of two, after steps that group the windows.
      {"several in steps of three records, by keldoran-reorder",
       "SeveralInStepsByReorder", 5, 6000, 40, big_list.c_str(), many, 3, true,
       true, 4, "18000"},
      {"several in steps of four records, by keldoran-reorder, put right "
       "by keldoran",
       "SeveralInStepsByReorderRightedByKeldoran", 5, 6000, 40,
       big_list.c_str(), many, 3, true, false, 4, "24000"},
      {"1,500 pairs among 6,000 records in steps of 400 records",
       "ManyRecordsInStepsByReorder", 7, 64, 6000, some_list.c_str(), some, 97,
       true, true, 2, "25600"},
      // The reversal by rule: a pair a step, and a pair in two steps
      // through the carry.
      {"40 records reversed in steps of three records, by keldoran-reorder",
       "ReversedInStepsByReorder", 5, 6000, 40, "", reversed, 3, true, true, 4,
       "18000", true},
      {"12 records reversed in steps of one record, put right by keldoran",
       "ReversedInStepsOfOneRightedByKeldoran", 5, 6000, 12, "", reversed_few,
       3, true, false, 4, "6000", true},
  };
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

class CrashTest : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    const Fixture& f = GetParam();
    old = Pattern(f.header + f.count * f.recsize + 7, 11);
    fresh = Reordered(old, f.header, f.recsize, f.order);
    WriteFile(dir / "swaps", f.list);
    WriteFile(dir / "none", "");
    WriteFile(dir / "records.dat", old);
    args = Args(f.run_reorder, "swaps");
    recover_args = Args(f.recover_reorder, "none");
  }

  // The command line of a run of either program with the list.
  std::vector<std::string> Args(bool reorder, const char* list) const {
    const Fixture& f = GetParam();
    if (reorder) {
      std::vector<std::string> a = {"-q",
                                    "-r",
                                    std::to_string(f.recsize),
                                    "-H",
                                    std::to_string(f.header),
                                    "-s",
                                    list,
                                    "records.dat"};
      if (f.journal_size != nullptr) {
        a.insert(a.begin() + 1,
                 std::string("--journal-size=") + f.journal_size);
      }
      if (f.reverse && std::string(list) == "swaps") {
        a.erase(a.end() - 3, a.end() - 1);
        a.insert(a.end() - 1, "--reverse");
      }
      return a;
    }
    return {std::to_string(f.recsize), "records.dat", list,
            std::to_string(f.header)};
  }

  // Runs either program, as args tells.
  RunResult Run(const std::vector<std::string>& run_args,
                RunOptions options = {}) {
    if (run_args[0] == "-q") options.binary = ReorderBinary();
    return RunProgram(dir.path(), run_args, options);
  }

  std::string Journal() const {
    return dir / ("records.dat" + std::string(kJournalSuffix));
  }

  std::string Temporary() const {
    return dir / ("records.dat" + std::string(kNewSuffix));
  }

  // The names whose calls count: the data file, its journal under both its
  // names, and their directory.
  std::string Names() const {
    return "records.dat/records.dat" + std::string(kJournalSuffix) +
           "/records.dat" + kNewSuffix + "/" + LastComponent(dir.path());
  }

  // Runs args with the nth call of call killing the run; false when the
  // run made no nth call (it then ended as a clean run does).
  // With linked, every rename fails as where it cannot refuse to replace a
  // file, and a link stands in for it.
  bool KilledAt(const std::vector<std::string>& run_args, const char* call,
                int nth, const std::string& names, bool linked = false) {
    RunOptions options = Fault(call, names, nth, "");
    options.env.push_back("KFAULT_KILL=1");
    if (linked) {
      options.env.push_back("KFAULT_ALWAYS_CALL=rename");
      options.env.push_back("KFAULT_ALWAYS_ERRNO=22");  // EINVAL
    }
    RunResult r = Run(run_args, options);
    if (r.status == 128 + SIGKILL) return true;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return false;
  }

  // What the run after a crash must do: end with 0, the file old or new,
  // and no journal left.
  ::testing::AssertionResult EndsOldOrNew() {
    RunResult r = Run(recover_args);
    std::string now = ReadFile(dir / "records.dat");
    if (r.status != 0 || !r.out.empty()) {
      return ::testing::AssertionFailure()
             << "status " << r.status << ": " << r.out << r.err;
    }
    if (!r.err.empty() && r.err.rfind("keldoran: ", 0) != 0 &&
        r.err.rfind("keldoran-reorder: ", 0) != 0) {
      return ::testing::AssertionFailure() << "standard error: " << r.err;
    }
    if (Exists(Journal()) || Exists(Temporary())) {
      return ::testing::AssertionFailure() << "the journal was left";
    }
    if (now != old && now != fresh) {
      return ::testing::AssertionFailure()
             << "neither old nor new: " << SameBytes(now, old).message();
    }
    return ::testing::AssertionSuccess();
  }

  // Whether the run goes in steps, whose journal, once its plan is
  // durable, finishes the new order instead of putting the old one back.
  bool InSteps() const { return GetParam().journal_size != nullptr; }
  // What a recovery of a run cut short while it wrote in place leaves.
  const std::string& Recovered() const { return InSteps() ? fresh : old; }

  // Runs the next run on every state a power cut during the traced steps
  // can leave, from a disk that held data_before and, when it is not
  // empty, a journal of journal_before; with only_recovered, that run must
  // leave what a recovery leaves (Recovered). Returns how many states it
  // tried.
  int PowerCuts(const std::vector<Step>& steps, const std::string& data_before,
                const std::string& journal_before, bool only_recovered) {
    const std::string data = "records.dat";
    const std::string journal = data + kJournalSuffix;
    const std::string temporary = data + kNewSuffix;
    const std::string folder = LastComponent(dir.path());
    // The journal is one file under one of three names: none, the temporary
    // one, or its own.
    enum Named { kNone, kTemporary, kJournal };
    auto file_of = [&](const std::string& name) {
      return name == data ? data : journal;
    };
    int states = 0;
    // A cut after the first `done` steps. What a sync made durable stays; of
    // the writes after a file's last sync, the disk may hold none, any prefix
    // in order, or all, the last one torn at a 512-byte boundary; a name
    // created, renamed or removed is durable only once its directory was
    // synced, and until then the disk may name the journal as at any point
    // since that sync, in order.
    // A long trace is sampled: a cut after every few steps, the last
    // ones all, and every few prefixes of a file's pending writes.
    const size_t every = steps.size() > 200 ? steps.size() / 30 : 1;
    for (size_t done = 0; done <= steps.size();
         done += done + 8 >= steps.size() ? 1 : every) {
      std::map<std::string, std::string> durable = {{data, data_before},
                                                    {journal, journal_before}};
      std::map<std::string, std::string> cached = durable;
      std::vector<Step> pending;
      Named named = journal_before.empty() ? kNone : kJournal;
      std::vector<Named> since_sync = {named};
      for (size_t i = 0; i < done; ++i) {
        const Step& s = steps[i];
        if (s.what == "create") {
          named = kTemporary;
          cached[journal].clear();
          durable[journal].clear();
          since_sync.push_back(named);
        } else if (s.what == "rename") {
          named = kJournal;
          since_sync.push_back(named);
        } else if (s.what == "unlink") {
          named = kNone;
          since_sync.push_back(named);
        } else if (s.what == "write") {
          Step w = s;
          w.name = file_of(s.name);
          Apply(cached[w.name], w, w.bytes.size());
          pending.push_back(w);
        } else if (s.what == "sync" && s.name == folder) {
          since_sync = {named};
        } else if (s.what == "sync") {
          const std::string file = file_of(s.name);
          durable[file] = cached[file];
          std::vector<Step> rest;
          for (const Step& p : pending) {
            if (p.name != file) rest.push_back(p);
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
        const size_t each = of.size() > 50 ? of.size() / 6 : 1;
        for (size_t k = 0; k <= of.size(); k += k + 2 >= of.size() ? 1 : each) {
          for (bool torn : {false, true}) {
            if (torn && (k == 0 || pending[of[k - 1]].bytes.size() <= 512)) {
              continue;
            }
            for (bool others : {false, true})
              choices.push_back({file, k, torn, others});
          }
        }
      }
      std::vector<Named> names;
      for (Named n : since_sync) {
        if (names.empty() || names.back() != n) names.push_back(n);
      }
      // Once the run has ended, its journal's removal is on the disk.
      if (done == steps.size()) {
        EXPECT_EQ(names, std::vector<Named>{kNone})
            << "a journal whose removal is not durable after the last call";
      }
      for (Named on_disk : names) {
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
                       std::to_string(c.writes) + " pending writes of " +
                       c.file + (c.torn ? ", the last torn" : "") +
                       (c.others ? ", all of the other file's"
                                 : ", none of the other file's") +
                       (on_disk == kJournal     ? ", the journal named"
                        : on_disk == kTemporary ? ", the journal unnamed yet"
                                                : ", no journal"));
          // The data file keeps its inode.
          WriteFile(dir / data, disk[data]);
          std::remove(Journal().c_str());
          std::remove(Temporary().c_str());
          if (on_disk != kNone) {
            const std::string at =
                on_disk == kJournal ? Journal() : Temporary();
            WriteFile(at, disk[journal]);
            chmod(at.c_str(), 0600);
          }
          EXPECT_TRUE(EndsOldOrNew());
          if (only_recovered) {
            EXPECT_TRUE(SameBytes(ReadFile(dir / data), Recovered()));
          }
          ++states;
        }
      }
    }
    return states;
  }

  ScratchDir dir;
  std::string old;
  std::string fresh;
  std::vector<std::string> args;
  std::vector<std::string> recover_args;
};

TEST_P(CrashTest, AKillAtAnyChangingCallIsPutRightByTheNextRun) {
  for (bool linked : {false, true}) {
    for (const char* call : HostChangingCalls) {
      const std::string name = call;
      // A run links only where it cannot rename.
      if ((name == "link") != linked && (name == "link" || name == "rename")) {
        continue;
      }
      int stride = name == "write" ? GetParam().stride : 1;
      int killed = 0;
      for (int nth = 1;; nth += stride) {
        SCOPED_TRACE(name + " " + std::to_string(nth) +
                     (linked ? ", linked" : ""));
        WriteFile(dir / "records.dat", old);
        if (!KilledAt(args, call, nth, Names(), linked)) break;
        ++killed;
        EXPECT_TRUE(EndsOldOrNew());
      }
      SCOPED_TRACE(name);
      // The write-out is started only every few MiB.
      if (name != "sync_file_range") {
        EXPECT_GT(killed, 0);
      }
    }
  }
}

TEST_P(CrashTest, AKilledRecoveryIsFinishedByTheRunAfterIt) {
  // A run killed half way through its writes in place: records of both
  // orders, and the journal.
  ASSERT_TRUE(KilledAt(args, "write", GetParam().mid_write, "records.dat"));
  ASSERT_TRUE(Exists(Journal()));
  const std::string mixed = ReadFile(dir / "records.dat");
  const std::string journal = ReadFile(Journal());
  ASSERT_NE(mixed, old);
  ASSERT_NE(mixed, fresh);
  const std::vector<std::string>& recover = recover_args;
  for (const char* call : HostChangingCalls) {
    // A recovery in steps writes each record it writes in a call.
    const int stride =
        InSteps() && std::string(call) == "write" ? GetParam().stride : 1;
    for (int nth = 1;; nth += stride) {
      SCOPED_TRACE(std::string(call) + " " + std::to_string(nth));
      WriteFile(dir / "records.dat", mixed);
      WriteFile(Journal(), journal);
      chmod(Journal().c_str(), 0600);
      if (!KilledAt(recover, call, nth, Names())) break;
      EXPECT_TRUE(EndsOldOrNew());
      // Whatever the recovery had done, the file is the old one, or for a
      // run in steps the new one.
      EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), Recovered()));
    }
  }
}

TEST_P(CrashTest, APowerCutAtAnyPointIsPutRightByTheNextRun) {
  const std::string trace = dir / "trace";
  RunOptions options = Watched(Names());
  options.env.push_back("KFAULT_TRACE=" + trace);
  RunResult r = Run(args, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(SameBytes(ReadFile(dir / "records.dat"), fresh));
  const std::vector<Step> steps = ReadTrace(trace);
  ASSERT_GT(steps.size(), 8u);
  // Every cut, or a sample of a long trace.
  EXPECT_GT(PowerCuts(steps, old, "", false),
            static_cast<int>(std::min<size_t>(steps.size(), 200)));
}

TEST_P(CrashTest, APowerCutDuringARecoveryIsPutRightByTheRunAfterIt) {
  ASSERT_TRUE(KilledAt(args, "write", GetParam().mid_write, "records.dat"));
  const std::string mixed = ReadFile(dir / "records.dat");
  const std::string journal = ReadFile(Journal());
  const std::string trace = dir / "trace";
  RunOptions options = Watched(Names());
  options.env.push_back("KFAULT_TRACE=" + trace);
  RunResult r = Run(recover_args, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(SameBytes(ReadFile(dir / "records.dat"), Recovered()));
  const std::vector<Step> steps = ReadTrace(trace);
  ASSERT_GT(steps.size(), 2u);
  EXPECT_GT(PowerCuts(steps, mixed, journal, true),
            static_cast<int>(std::min<size_t>(steps.size(), 200)));
}

TEST_P(CrashTest, APowerCutAfterARecoveryThatKeptTheNewOrderIsPutRight) {
  // A run killed at its data's sync: every slot holds its new bytes, in
  // the cache alone, and the next run keeps them. A power cut anywhere in
  // the two runs, the kill between them, must leave what the run after
  // puts right: the recovery makes the new bytes durable before the
  // journal goes.
  const std::string first = dir / "first";
  const std::string trace = dir / "trace";
  bool killed = false;
  for (int nth = 1; !killed; ++nth) {
    SCOPED_TRACE("fdatasync " + std::to_string(nth));
    WriteFile(dir / "records.dat", old);
    std::remove(first.c_str());
    std::remove(Journal().c_str());  // the last try's
    RunOptions options = Fault("fdatasync", Names(), nth, "");
    options.env.push_back("KFAULT_KILL=1");
    options.env.push_back("KFAULT_TRACE=" + first);
    RunResult r = Run(args, options);
    ASSERT_EQ(r.status, 128 + SIGKILL) << "the run made no data sync";
    killed = Exists(Journal()) && ReadFile(dir / "records.dat") == fresh;
  }
  RunOptions options = Watched(Names());
  options.env.push_back("KFAULT_TRACE=" + trace);
  RunResult r = Run(recover_args, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_THAT(r.err,
              ::testing::HasSubstr(InSteps() ? "finished that run's new order"
                                             : "keeps that run's new order"));
  ASSERT_TRUE(SameBytes(ReadFile(dir / "records.dat"), fresh));
  std::vector<Step> steps = ReadTrace(first);
  const size_t killed_after = steps.size();
  for (const Step& s : ReadTrace(trace)) steps.push_back(s);
  ASSERT_GT(steps.size(), killed_after);
  EXPECT_GT(PowerCuts(steps, old, "", false),
            static_cast<int>(std::min<size_t>(steps.size(), 200)));
}

INSTANTIATE_TEST_SUITE_P(Files, CrashTest, ::testing::ValuesIn(Fixtures()),
                         [](const auto& info) { return info.param.name; });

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
    // 88 header bytes, 4 entries of 24, 4 slots of 100, the sum.
    ASSERT_EQ(journal.size(), 88u + 4 * 24 + 4 * 100 + 8);
  }

  std::string Journal() const {
    return dir / ("records.dat" + std::string(kJournalSuffix));
  }

  std::string Temporary() const {
    return dir / ("records.dat" + std::string(kNewSuffix));
  }

  void PutJournal(const std::string& bytes) {
    std::remove(Journal().c_str());
    WriteFile(Journal(), bytes);
    chmod(Journal().c_str(), 0600);
  }

  std::string journal;
};

TEST_F(JournalFileTest, AJournalChangedSinceItWasMadeIsKeptAndNothingWritten) {
  struct Damaged {
    std::string what;
    std::string bytes;
  };
  std::vector<Damaged> cases;
  // Cut at the header's fields, the entries, the old bytes, the sum; the
  // shell's "2>" onto it leaves it empty.
  for (size_t cut : {0, 8, 16, 87, 88, 160, 260, 584, 591}) {
    cases.push_back({"cut at " + std::to_string(cut), journal.substr(0, cut)});
  }
  cases.push_back({"zeroed", std::string(journal.size(), '\0')});
  std::string page = journal;
  page.replace(100, page.size() - 100, page.size() - 100, '\0');
  cases.push_back({"zeroed from byte 100", page});
  std::string bad_sum = journal;
  bad_sum.back() ^= 1;
  cases.push_back({"a wrong sum", bad_sum});
  std::string bad_slot = journal;
  bad_slot[200] ^= 1;
  cases.push_back({"old bytes changed", bad_slot});
  cases.push_back({"a line appended", journal + "records.dat:1: finding\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", data);
    PutJournal(c.bytes);
    RunResult r = RunProgram(dir.path(), args);
    EXPECT_EQ(r.status, 211) << r.out;
    EXPECT_THAT(r.out, ReportFor(211));
    EXPECT_THAT(r.err, ::testing::StartsWith(
                           "keldoran: " + Journal() +
                           ": left alone, and records.dat not written: it is "
                           "damaged: "));
    EXPECT_THAT(r.err, ::testing::HasSubstr("if no run on the file was cut "
                                            "short, remove it"));
    EXPECT_TRUE(SameBytes(Data(), data));
    EXPECT_EQ(ReadFile(Journal()), c.bytes);
  }
}

TEST_F(JournalFileTest, AJournalLeftUnderItsTemporaryNameIsRemoved) {
  const std::string removed =
      "keldoran: " + Temporary() +
      ": removed: an earlier run was cut short while it made its journal, "
      "before it wrote any record\r\n";
  for (size_t cut : {size_t{0}, size_t{100}, journal.size()}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    WriteFile(dir / "records.dat", data);
    std::remove(Journal().c_str());
    WriteFile(Temporary(), journal.substr(0, cut));
    chmod(Temporary().c_str(), 0600);
    RunResult r = RunProgram(dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, removed);
    EXPECT_TRUE(SameBytes(Data(), reordered));
    EXPECT_FALSE(Exists(Temporary()));
    EXPECT_FALSE(Exists(Journal()));
  }
  // A link that stood in for the rename, its temporary name not yet gone:
  // the name goes, the journal is used.
  WriteFile(dir / "records.dat", data);
  PutJournal(journal);
  ASSERT_EQ(link(Journal().c_str(), Temporary().c_str()), 0);
  RunResult r = RunProgram(dir.path(), {"100", "records.dat", "none", "10"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, removed +
                       "keldoran: records.dat: an earlier run was cut short; "
                       "its journal put the file back as it was before that "
                       "run\r\n");
  EXPECT_TRUE(SameBytes(Data(), data));
  EXPECT_FALSE(Exists(Temporary()));
  EXPECT_FALSE(Exists(Journal()));
}

TEST_F(JournalFileTest, AJournalThatIsNotToBeTrustedIsKeptAndNothingWritten) {
  const std::string elsewhere = dir / "elsewhere";
  WriteFile(elsewhere, journal);
  chmod(elsewhere.c_str(), 0600);
  const std::string never =
      "keldoran never makes one so: find out what made it";
  struct {
    const char* what;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"open to others", [&] { chmod(Journal().c_str(), 0644); },
       "its group or other users may use it; if you made it, chmod 600 it; "
       "keldoran never makes one so"},
      {"a symlink",
       [&] {
         std::remove(Journal().c_str());
         ASSERT_EQ(symlink(elsewhere.c_str(), Journal().c_str()), 0);
       },
       "it is a symlink; " + never},
      {"a second link",
       [&] { ASSERT_EQ(link(Journal().c_str(), (dir / "link").c_str()), 0); },
       "it has more than one name; remove its other names"},
      {"another user's",
       [&] {
         if (geteuid() != 0) GTEST_SKIP() << "chown needs root";
         ASSERT_EQ(chown(Journal().c_str(), 65534, 65534), 0);
       },
       "it belongs to another user than the data file's; " + never},
      {"a directory",
       [&] {
         std::remove(Journal().c_str());
         ASSERT_EQ(mkdir(Journal().c_str(), 0700), 0);
       },
       "it is not a regular file; " + never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((dir / "link").c_str());
    rmdir(Journal().c_str());
    PutJournal(journal);
    WriteFile(dir / "records.dat", data);
    c.make();
    RunResult r = RunProgram(dir.path(), args);
    EXPECT_THAT(r.out, ReportFor(211));
    EXPECT_EQ(r.status, 211);
    EXPECT_EQ(r.err, "keldoran: " + Journal() +
                         ": left alone, and records.dat not written: " + c.why +
                         "\r\n");
    EXPECT_TRUE(SameBytes(Data(), data));
    EXPECT_TRUE(Exists(Journal()));
  }
}

namespace {

void Put64At(std::string& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

uint64_t Get64At(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  }
  return v;
}

// The journal with its field at `at` set to v and its sum made anew: what a
// journal with a valid sum but other content says.
std::string Crafted(std::string journal, size_t at, uint64_t v) {
  Put64At(journal, at, v);
  Put64At(journal, journal.size() - 8,
          XXH3_64bits(journal.data(), journal.size() - 8));
  return journal;
}

// The journal in the format before this one, naming inode: a 72-byte
// header, entries of two fields, the old bytes in entry order.
std::string AsVersion1(const std::string& v2, uint64_t inode) {
  const uint64_t count = Get64At(v2, 16), length = Get64At(v2, 48);
  std::string v1(72, '\0');
  v1.replace(0, 8, v2, 0, 8);
  v1[8] = 1;
  Put64At(v1, 12, count);  // a u32; the device's low half follows it
  Put64At(v1, 16, Get64At(v2, 24));
  Put64At(v1, 24, inode);
  Put64At(v1, 32, Get64At(v2, 40));
  Put64At(v1, 40, length);
  Put64At(v1, 48, 72 + count * (16 + length) + 8);
  Put64At(v1, 56, Get64At(v2, 64));
  Put64At(v1, 64, Get64At(v2, 72));
  const size_t old = 88 + 24 * count;
  for (uint64_t i = 0; i < count; ++i) v1 += v2.substr(88 + 24 * i, 16);
  for (uint64_t i = 0; i < count; ++i) {
    v1 += v2.substr(old + Get64At(v2, 88 + 24 * i + 16), length);
  }
  v1 += std::string(8, '\0');
  Put64At(v1, v1.size() - 8, XXH3_64bits(v1.data(), v1.size() - 8));
  return v1;
}

}  // namespace

TEST_F(JournalFileTest, TheFileItselfDecidesWhatTheJournalDoes) {
  // Killed at the third write in place: slots 0 and 1 hold their new bytes.
  WriteFile(dir / "records.dat", data);
  std::remove(Journal().c_str());
  RunOptions options = Fault("write", "records.dat", 3, "");
  options.env.push_back("KFAULT_KILL=1");
  ASSERT_EQ(RunProgram(dir.path(), args, options).status, 128 + SIGKILL);
  const std::string mixed = Data();
  const std::string kept = ReadFile(Journal());
  ASSERT_NE(mixed, data);
  const std::string back =
      "keldoran: records.dat: an earlier run was cut short; its journal put "
      "the file back as it was before that run\r\n";
  const std::string refused =
      "keldoran: " + Journal() + ": left alone, and records.dat not written: ";
  auto changed = [&](size_t at) {
    std::string bytes = mixed;
    bytes[at] ^= 0x55;
    return bytes;
  };
  const uint64_t area = Get64At(kept, 64);
  struct {
    const char* what;
    std::string file;
    std::string journal;
    std::string ends;  // what the file ends as; empty: as it was
    std::string err;
  } cases[] = {
      // The content decides, not the device or the inode.
      {"as the run left it", mixed, kept, data, back},
      {"after a remount renumbered the device", mixed,
       Crafted(kept, 24, Get64At(kept, 24) + 1), data, back},
      {"restored from a copy, under another inode", mixed, kept, data, back},
      {"rewritten in the new order by another program", reordered, kept,
       reordered,
       "keldoran: records.dat: an earlier run was cut short after it had "
       "written every record; the file keeps that run's new order\r\n"},
      // Anything else stays as it is, and so does the journal.
      {"a slot written since", changed(150), kept, "",
       refused + "the record slot at byte 110 holds bytes of neither order"},
      {"a record the run did not change, changed", changed(10 + 5 * 100 + 3),
       kept, "", refused + "bytes that its run did not change were changed"},
      {"the header changed", changed(2), kept, "",
       refused + "bytes that its run did not change were changed"},
      {"a trailing byte changed", changed(mixed.size() - 1), kept, "",
       refused + "bytes that its run did not change were changed"},
      {"bytes appended", mixed + "x", kept, "",
       refused + "the data file's size is no longer the one it recorded"},
      {"a slot off the grid", mixed, Crafted(kept, 88, 10 + 100 + 1), "",
       refused + "its slots do not lie on the records of the data file"},
      {"a slot off the grid, the slots in order", mixed,
       Crafted(kept, 88, 10 + 1), "",
       refused + "its slots do not lie on the records of the data file"},
      {"of the format before, a slot off the grid, the slots in order", mixed,
       AsVersion1(Crafted(kept, 88, 10 + 1), 0), "",
       refused + "its slots do not lie on the records of the data file"},
      {"a slot in the header", mixed, Crafted(kept, 88, 3), "",
       refused + "its slots do not lie on the records of the data file"},
      {"a data area past the records", mixed, Crafted(kept, 64, area + 100), "",
       refused + "its slots do not lie on the records of the data file"},
      {"two slots' old bytes in one place", mixed,
       Crafted(kept, 88 + 24 + 16, 0), "",
       refused + "its slots do not lie on the records of the data file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new inode each time: only the bytes tell.
    std::remove((dir / "records.dat").c_str());
    WriteFile(dir / "records.dat", c.file);
    PutJournal(c.journal);
    RunResult r = RunProgram(dir.path(), {"100", "records.dat", "none", "10"});
    if (c.ends.empty()) {
      EXPECT_EQ(r.status, 211) << r.out;
      EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
      EXPECT_TRUE(SameBytes(Data(), c.file));
      EXPECT_EQ(ReadFile(Journal()), c.journal);
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(SameBytes(Data(), c.ends));
      EXPECT_FALSE(Exists(Journal()));
    }
  }
  // A journal of the format before this one names the inode, which must be
  // the file's.
  WriteFile(dir / "records.dat", mixed);
  struct stat st;
  ASSERT_EQ(stat((dir / "records.dat").c_str(), &st), 0);
  for (uint64_t inode : {uint64_t{st.st_ino}, uint64_t{st.st_ino} + 1}) {
    SCOPED_TRACE("version 1, inode " + std::to_string(inode));
    WriteFile(dir / "records.dat", mixed);
    PutJournal(AsVersion1(kept, inode));
    RunResult r = RunProgram(dir.path(), {"100", "records.dat", "none", "10"});
    if (inode == st.st_ino) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.err, back);
      EXPECT_TRUE(SameBytes(Data(), data));
    } else {
      EXPECT_EQ(r.status, 211) << r.out;
      EXPECT_THAT(
          r.err, ::testing::StartsWith(refused + "it belongs to another file"));
      EXPECT_TRUE(SameBytes(Data(), mixed));
    }
  }
  // A copy of the file together with its journal is put right on its own.
  WriteFile(dir / "copy.dat", mixed);
  WriteFile(dir / ("copy.dat" + std::string(kJournalSuffix)), kept);
  chmod((dir / ("copy.dat" + std::string(kJournalSuffix))).c_str(), 0600);
  RunResult r = RunProgram(dir.path(), {"100", "copy.dat", "none", "10"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(SameBytes(ReadFile(dir / "copy.dat"), data));
  EXPECT_FALSE(Exists(dir / ("copy.dat" + std::string(kJournalSuffix))));
}

namespace {

// A slot of a journal made from nothing: its offset, the offset of the
// record that moves into it, and its old bytes.
struct MadeSlot {
  uint64_t offset;
  uint64_t source;
  std::string old;
};

// A whole journal of this format for file, made from nothing as a foreign
// or hostile writer can: slots of length bytes on the grid of the data
// area at area, area_length long, the sum of the bytes left as they are
// covering the header and the trailing bytes alone.
std::string MadeJournal(const std::string& file, uint64_t length, uint64_t area,
                        uint64_t area_length, std::vector<MadeSlot> slots) {
  std::sort(
      slots.begin(), slots.end(),
      [](const MadeSlot& a, const MadeSlot& b) { return a.offset < b.offset; });
  const uint64_t count = slots.size();
  std::string j(88, '\0');
  j.replace(0, 8, "KLDRJRNL");
  j[8] = 2;
  j[12] = 1;
  Put64At(j, 16, count);
  Put64At(j, 40, file.size());
  Put64At(j, 48, length);
  Put64At(j, 56, 88 + count * (24 + length) + 8);
  Put64At(j, 64, area);
  Put64At(j, 72, area_length);
  const std::string edges =
      file.substr(0, area) +
      file.substr(std::min<uint64_t>(file.size(), area + area_length));
  Put64At(j, 80, XXH3_64bits(edges.data(), edges.size()));
  for (uint64_t i = 0; i < count; ++i) {
    std::string e(24, '\0');
    Put64At(e, 0, slots[i].offset);
    Put64At(e, 8, slots[i].source);
    Put64At(e, 16, i * length);
    j += e;
  }
  for (const MadeSlot& s : slots) j += s.old;
  j += std::string(8, '\0');
  Put64At(j, j.size() - 8, XXH3_64bits(j.data(), j.size() - 8));
  return j;
}

}  // namespace

TEST_F(JournalFileTest, AJournalIsUsedOnlyWhereItWritesTheRecordsOfTheRun) {
  // Both runs see records of 100 bytes after a 10-byte header: bytes 10 to
  // 809, the 7 after them trailing.
  const std::string marked(100, '!');
  // The file with slot a holding the record at from, its new bytes, and a
  // journal whose old bytes for a are marked: b takes a's record and holds
  // its own old bytes, so that the journal, if used, writes marked at a.
  struct Hostile {
    std::string file, journal;
  };
  auto hostile = [&](uint64_t length, uint64_t area, uint64_t area_length,
                     uint64_t a, uint64_t from, uint64_t b) {
    std::string file = data;
    file.replace(a, length, data.substr(from, length));
    return Hostile{file, MadeJournal(file, length, area, area_length,
                                     {{a, from, marked.substr(0, length)},
                                      {b, a, file.substr(b, length)}})};
  };
  const std::string outside =
      "its slots lie outside the records of this run (bytes 10 to 809); if "
      "it is the file's own, rerun with records of ";
  const std::string grid =
      "its slots do not lie on the records of the data file";
  struct {
    const char* what;
    Hostile made;
    std::string said;  // the refusal's words; empty: used
    uint64_t at;       // where a used journal writes marked
    uint64_t length;
  } cases[] = {
      {"a slot in the header", hostile(100, 0, 800, 0, 700, 100),
       outside + "100 bytes after a header of 0 bytes", 0, 100},
      {"a slot over the trailing bytes", hostile(100, 17, 800, 717, 17, 117),
       outside + "100 bytes after a header of 17 bytes", 0, 100},
      {"a record moving in from the header", hostile(100, 0, 800, 100, 0, 200),
       outside + "100 bytes after a header of 0 bytes", 0, 100},
      {"a record moving in from the trailing bytes",
       hostile(100, 17, 800, 117, 717, 217),
       outside + "100 bytes after a header of 17 bytes", 0, 100},
      // On the grid of the recorded data area, but at or past its end,
      // where the run's records go on.
      {"a slot at the end of the recorded area",
       hostile(100, 10, 600, 610, 110, 210), grid, 0, 100},
      {"a slot past the end of the recorded area",
       hostile(100, 10, 600, 710, 110, 210), grid, 0, 100},
      {"a record moving in from the end of the recorded area",
       hostile(100, 10, 600, 110, 610, 210), grid, 0, 100},
      {"a record moving in from past the end of the recorded area",
       hostile(100, 10, 600, 110, 710, 210), grid, 0, 100},
      {"a slot off the grid, the slots in order",
       hostile(100, 10, 800, 111, 710, 210), grid, 0, 100},
      // Of another layout, but within the records: used.
      {"records of 50 after a header of 60",
       hostile(50, 60, 700, 110, 660, 160), "", 110, 50},
      {"records of 100 after a header of 10, as the run has them",
       hostile(100, 10, 800, 110, 710, 210), "", 110, 100},
  };
  struct {
    const char* name;
    std::vector<std::string> args;
    int refused;
  } programs[] = {
      {"keldoran", {"100", "records.dat", "none", "10"}, 211},
      {"keldoran-reorder",
       {"-r", "100", "-H", "10", "-s", "none", "records.dat"},
       4},
  };
  for (const auto& p : programs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.what);
      WriteFile(dir / "records.dat", c.made.file);
      PutJournal(c.made.journal);
      RunOptions options;
      if (std::string(p.name) == "keldoran-reorder") {
        options.binary = ReorderBinary();
      }
      RunResult r = RunProgram(dir.path(), p.args, options);
      if (!c.said.empty()) {
        EXPECT_EQ(r.status, p.refused) << r.out;
        EXPECT_THAT(r.err, ::testing::HasSubstr(": left alone, and "
                                                "records.dat not written: " +
                                                c.said));
        EXPECT_TRUE(SameBytes(Data(), c.made.file));
        EXPECT_EQ(ReadFile(Journal()), c.made.journal);
      } else {
        std::string ends = c.made.file;
        ends.replace(c.at, c.length, marked.substr(0, c.length));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr("its journal put the file "
                                                "back"));
        EXPECT_TRUE(SameBytes(Data(), ends));
        EXPECT_FALSE(Exists(Journal()));
      }
    }
  }
}

TEST_F(JournalFileTest, AJournalOfKeldoranReorderKeepsTheHeaderAndTrailing) {
  // Its sum covers the header and the trailing bytes alone.
  WriteFile(dir / "records.dat", data);
  std::remove(Journal().c_str());
  RunOptions options = Fault("write", "records.dat", 1, "");
  options.env.push_back("KFAULT_KILL=1");
  options.binary = ReorderBinary();
  ASSERT_EQ(
      RunProgram(dir.path(),
                 {"-r", "100", "-H", "10", "--reverse", "records.dat"}, options)
          .status,
      128 + SIGKILL);
  const std::string made = ReadFile(Journal());
  ASSERT_EQ(made[12], 1);
  auto changed = [&](size_t at) {
    std::string bytes = data;
    bytes[at] ^= 0x55;
    return bytes;
  };
  struct {
    const char* what;
    std::string file;
    bool used;
  } cases[] = {
      {"as the run left it", data, true},
      {"the header changed", changed(3), false},
      {"a trailing byte changed", changed(data.size() - 1), false},
  };
  struct {
    const char* name;
    std::vector<std::string> args;
    int refused;
  } programs[] = {
      {"keldoran", {"100", "records.dat", "none", "10"}, 211},
      {"keldoran-reorder",
       {"-r", "100", "-H", "10", "-s", "none", "records.dat"},
       4},
  };
  for (const auto& p : programs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.what);
      WriteFile(dir / "records.dat", c.file);
      PutJournal(made);
      RunOptions run;
      if (std::string(p.name) == "keldoran-reorder") {
        run.binary = ReorderBinary();
      }
      RunResult r = RunProgram(dir.path(), p.args, run);
      EXPECT_TRUE(SameBytes(Data(), c.file));
      if (c.used) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_THAT(r.err, ::testing::HasSubstr("its journal put the file "
                                                "back"));
        EXPECT_FALSE(Exists(Journal()));
      } else {
        EXPECT_EQ(r.status, p.refused);
        EXPECT_THAT(r.err,
                    ::testing::HasSubstr("records.dat not written: bytes "
                                         "that its run did not change were "
                                         "changed since"));
        EXPECT_EQ(ReadFile(Journal()), made);
      }
    }
  }
}

TEST_F(JournalFileTest, AJournalOfAnotherFileUnderAnotherNameIsLeftAlone) {
  // The journal of a copy, made by a run on the copy cut short: it names
  // the copy's inode, under the copy's name.
  std::remove(Journal().c_str());
  const std::string theirs = dir / ("copy.dat" + std::string(kJournalSuffix));
  WriteFile(dir / "copy.dat", data);
  RunOptions options = Fault("write", "copy.dat", 1, "");
  options.env.push_back("KFAULT_KILL=1");
  ASSERT_EQ(RunProgram(dir.path(), {"100", "copy.dat", "swaps", "10"}, options)
                .status,
            128 + SIGKILL);
  const std::string made = ReadFile(theirs);
  const std::string reversed =
      Reordered(data, 10, 100, {7, 6, 5, 4, 3, 2, 1, 0});
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string ends;
  } programs[] = {
      {"keldoran", args, reordered},
      {"keldoran-reorder",
       {"-r", "100", "-H", "10", "--reverse", "records.dat"},
       reversed},
  };
  for (const auto& p : programs) {
    for (bool copy_there : {true, false}) {
      SCOPED_TRACE(std::string(p.name) +
                   (copy_there ? ", beside its file" : ", its file gone"));
      WriteFile(dir / "records.dat", data);
      std::remove((dir / "copy.dat").c_str());
      if (copy_there) WriteFile(dir / "copy.dat", data);
      RunOptions run;
      if (std::string(p.name) == "keldoran-reorder") {
        run.binary = ReorderBinary();
      }
      RunResult r = RunProgram(dir.path(), p.args, run);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("journal")));
      EXPECT_TRUE(SameBytes(Data(), p.ends));
      EXPECT_EQ(ReadFile(theirs), made);
      EXPECT_FALSE(Exists(Journal()));
    }
  }
}

TEST_F(JournalFileTest, TwoJournalsOfTheFileUnderOtherNamesAreRefused) {
  // The file's own journal, under two other names: of two names of the
  // file, or of names it bore before a rename, which the journal's inode
  // tells.
  std::remove(Journal().c_str());
  struct {
    const char* name;
    std::vector<std::string> args;
    int refused;
  } programs[] = {
      {"keldoran", args, 211},
      {"keldoran-reorder",
       {"-r", "100", "-H", "10", "--reverse", "records.dat"},
       4},
  };
  for (const auto& p : programs) {
    for (bool linked : {true, false}) {
      SCOPED_TRACE(std::string(p.name) +
                   (linked ? ", of two links" : ", of former names"));
      std::vector<std::string> names;
      for (const char* name : {"a.dat", "b.dat"}) {
        std::remove((dir / name).c_str());
        if (linked) {
          ASSERT_EQ(link((dir / "records.dat").c_str(), (dir / name).c_str()),
                    0);
        }
        names.push_back(dir / (name + std::string(kJournalSuffix)));
        std::remove(names.back().c_str());
        WriteFile(names.back(), journal);
        chmod(names.back().c_str(), 0600);
      }
      RunOptions run;
      if (std::string(p.name) == "keldoran-reorder") {
        run.binary = ReorderBinary();
      }
      RunResult r = RunProgram(dir.path(), p.args, run);
      EXPECT_EQ(r.status, p.refused) << r.out;
      EXPECT_THAT(r.err, ::testing::HasSubstr(
                             "records.dat: 2 journals in its directory name "
                             "its file"));
      EXPECT_TRUE(SameBytes(Data(), data));
      for (const std::string& name : names) {
        EXPECT_EQ(ReadFile(name), journal);
      }
    }
  }
}

TEST_F(JournalFileTest, EveryNameOfTheFileFindsItsJournal) {
  ScratchDir other;
  struct {
    const char* what;
    std::function<std::string()> name;  // gives the name to run through
  } cases[] = {
      {"a hard link beside it",
       [&] {
         EXPECT_EQ(link((dir / "records.dat").c_str(), (dir / "l.dat").c_str()),
                   0);
         return std::string("l.dat");
       }},
      {"a new name",
       [&] {
         EXPECT_EQ(
             rename((dir / "records.dat").c_str(), (dir / "moved.dat").c_str()),
             0);
         return std::string("moved.dat");
       }},
      {"a symlink from another directory",
       [&] {
         std::remove((other / "s.dat").c_str());
         EXPECT_EQ(
             symlink((dir / "records.dat").c_str(), (other / "s.dat").c_str()),
             0);
         return other / "s.dat";
       }},
      {"its descriptor", [&] { return std::string("/dev/fd/3"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((dir / "l.dat").c_str());
    std::remove((dir / "moved.dat").c_str());
    WriteFile(dir / "records.dat", data);
    std::remove(Journal().c_str());
    RunOptions options = Fault("write", "records.dat", 3, "");
    options.env.push_back("KFAULT_KILL=1");
    ASSERT_EQ(RunProgram(dir.path(), args, options).status, 128 + SIGKILL);
    ASSERT_TRUE(Exists(Journal()));
    const std::string name = c.name();
    RunOptions through;
    int fd = open((dir / "records.dat").c_str(), O_RDWR);
    if (fd < 0) fd = open((dir / "moved.dat").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    through.inherited = {{fd, 3}};
    RunResult r = RunProgram(dir.path(), {"100", name, "none", "10"}, through);
    close(fd);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("its journal put the file back"));
    const std::string now = Exists(dir / "records.dat")
                                ? ReadFile(dir / "records.dat")
                                : ReadFile(dir / "moved.dat");
    EXPECT_TRUE(SameBytes(now, data));
    EXPECT_FALSE(Exists(Journal()));
    EXPECT_FALSE(Exists(other / ("s.dat" + std::string(kJournalSuffix))));
    std::remove((dir / "records.dat").c_str());
    rename((dir / "moved.dat").c_str(), (dir / "records.dat").c_str());
  }
}

TEST_F(JournalFileTest, AJournalOfAnotherNameOrOfALiveRunIsTheFilesOwn) {
  const std::string other = dir / "h.dat";
  const std::vector<std::string> through = {"100", "h.dat", "none", "10"};
  auto kill_at = [&](int nth, bool linked) {
    std::remove(Journal().c_str());
    std::remove(Temporary().c_str());
    WriteFile(dir / "records.dat", data);
    RunOptions options =
        Fault(linked ? "unlink" : "write",
              "records.dat/records.dat.keldoran-journal.new", nth, "");
    options.env.push_back("KFAULT_KILL=1");
    if (linked) {
      options.env.push_back("KFAULT_ALWAYS_CALL=rename");
      options.env.push_back("KFAULT_ALWAYS_ERRNO=22");  // EINVAL
    }
    ASSERT_EQ(RunProgram(dir.path(), args, options).status, 128 + SIGKILL);
  };
  ASSERT_EQ(link((dir / "records.dat").c_str(), other.c_str()), 0);
  // Damaged, it is refused through either name.
  kill_at(3, false);
  const std::string mixed = Data();
  const std::string cut = ReadFile(Journal()).substr(0, 200);
  PutJournal(cut);
  RunResult r = RunProgram(dir.path(), through);
  EXPECT_EQ(r.status, 211) << r.out;
  EXPECT_THAT(r.err, ::testing::HasSubstr("it is damaged"));
  EXPECT_TRUE(SameBytes(Data(), mixed));
  EXPECT_EQ(ReadFile(Journal()), cut);
  // Standard error appended to it is refused before anything is written.
  kill_at(3, false);
  const std::string whole = ReadFile(Journal());
  RunOptions appended;
  appended.err_fd = open(Journal().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appended.err_fd, 0);
  r = RunProgram(dir.path(), through, appended);
  close(appended.err_fd);
  EXPECT_EQ(r.status, 32) << r.out;
  EXPECT_EQ(ReadFile(Journal()), whole);
  EXPECT_TRUE(SameBytes(Data(), mixed));
  // Left under both its names by a crash while a link stood in for the
  // rename, it is used once its temporary name goes.
  kill_at(1, true);
  ASSERT_TRUE(Exists(Temporary()));
  r = RunProgram(dir.path(), through);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(SameBytes(Data(), data));
  EXPECT_FALSE(Exists(Journal()));
  EXPECT_FALSE(Exists(Temporary()));
  // A file that another user put under some journal's name, naming the
  // file's inode, is not the file's.
  if (geteuid() == 0) {
    WriteFile(dir / "records.dat", data);
    const std::string planted = dir / ("z" + std::string(kJournalSuffix));
    WriteFile(planted, journal);
    ASSERT_EQ(chmod(planted.c_str(), 0600), 0);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    r = RunProgram(dir.path(), args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(SameBytes(Data(), reordered));
    EXPECT_EQ(ReadFile(planted), journal);
    std::remove(planted.c_str());
  }
  // The journal of a run still under way is that run's, also for a copy
  // of its file put under the file's name meanwhile.
  std::remove(other.c_str());
  std::remove(Journal().c_str());
  WriteFile(dir / "records.dat", data);
  Started started;
  ASSERT_TRUE(StartWaiting(dir.path(), args,
                           Fault("write", "records.dat", 2, ""), 500, started));
  ASSERT_EQ(rename((dir / "records.dat").c_str(), (dir / "e.dat").c_str()), 0);
  WriteFile(dir / "records.dat", ReadFile(dir / "e.dat"));
  const std::string live = ReadFile(Journal());
  r = RunProgram(dir.path(), {"100", "records.dat", "none", "10"});
  EXPECT_EQ(r.status, 211) << r.out;
  EXPECT_THAT(r.err, ::testing::HasSubstr(
                         "a run on another file writes through it now"));
  EXPECT_EQ(ReadFile(Journal()), live);
  RunResult first = Wait(started);
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(SameBytes(ReadFile(dir / "e.dat"), reordered));
  EXPECT_FALSE(Exists(Journal()));
}

TEST_F(JournalFileTest, AFileMountedOnItsNameGetsNoJournalBesideThatName) {
  ScratchDir other;
  const std::string target = other / "m.dat";
  WriteFile(target, "");
  if (mount((dir / "records.dat").c_str(), target.c_str(), nullptr, MS_BIND,
            nullptr) != 0) {
    GTEST_SKIP() << "a bind mount needs the right to mount: "
                 << strerror(errno);
  }
  RunResult r = RunProgram(other.path(), {"100", "m.dat", dir / "swaps", "10"});
  umount2(target.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err,
            "keldoran: m.dat: no journal: the file is mounted on its name, so "
            "no directory holds it; going on without one, so a crash now can "
            "leave records of both orders\r\n");
  EXPECT_TRUE(SameBytes(Data(), reordered));
  EXPECT_FALSE(Exists(other / ("m.dat" + std::string(kJournalSuffix))));
}

TEST_F(JournalFileTest, NoJournalIsTakenForTheConsoleOrForTheDataFile) {
  std::remove(Journal().c_str());
  // Standard error redirected onto either name of the journal.
  for (const std::string& name : {Journal(), Temporary()}) {
    SCOPED_TRACE(name);
    WriteFile(dir / "records.dat", data);
    std::remove(name.c_str());
    RunOptions options;
    options.err_fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(options.err_fd, 0);
    RunResult r = RunProgram(dir.path(), args, options);
    close(options.err_fd);
    EXPECT_EQ(r.status, 32) << r.out;
    EXPECT_EQ(ReadFile(name), "");
    EXPECT_TRUE(SameBytes(Data(), data));
    std::remove(name.c_str());
  }
  // A journal given as the data file, by its name or by its first bytes.
  PutJournal(journal);
  WriteFile(dir / "plain.dat", journal);
  for (const std::string& name : {"records.dat" + std::string(kJournalSuffix),
                                  std::string("plain.dat")}) {
    SCOPED_TRACE(name);
    RunResult r = RunProgram(dir.path(), {"100", name, "none", "10"});
    EXPECT_EQ(r.status, 211) << r.out;
    EXPECT_EQ(r.err, "keldoran: " + name +
                         ": is a journal of keldoran, not a data file: "
                         "nothing was written (error 211)\r\n");
    EXPECT_EQ(ReadFile(dir / name), journal);
  }
}

TEST_F(JournalFileTest, AFileMadeUnderTheTemporaryNameMeanwhileIsLeftAlone) {
  // Another program makes a file, or a symlink, under the journal's
  // temporary name after the run looked for a journal and before it makes
  // its own there.
  std::remove(Journal().c_str());
  struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string said;
  } programs[] = {
      {"keldoran", args, 211,
       "keldoran: " + Journal() +
           ": another program made a file of this name during the run; left "
           "alone, and the data file not written\r\n"},
      {"keldoran-reorder",
       {"-r", "100", "-H", "10", "--reverse", "records.dat"},
       3,
       // The file's last 7 bytes make up no record of 100.
       "keldoran-reorder: records.dat: 7 bytes after the last whole record, "
       "which stay as they are\n"
       "keldoran-reorder: records.dat: cannot write the journal: File exists; "
       "nothing was written\n"},
  };
  for (const auto& p : programs) {
    for (bool linked : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (linked ? ", a symlink" : ", a file"));
      WriteFile(dir / "records.dat", data);
      std::remove(Temporary().c_str());
      WriteFile(dir / "target", "theirs");
      RunOptions options = Fault("open", LastComponent(Temporary()), 1, "");
      if (std::string(p.name) == "keldoran-reorder") {
        options.binary = ReorderBinary();
      }
      Started started;
      ASSERT_TRUE(StartWaiting(dir.path(), p.args, options, 300, started));
      if (linked) {
        ASSERT_EQ(symlink("target", Temporary().c_str()), 0);
      } else {
        WriteFile(Temporary(), "theirs");
      }
      RunResult r = Wait(started);
      EXPECT_EQ(r.status, p.status) << r.out;
      EXPECT_EQ(r.err, p.said);
      EXPECT_TRUE(SameBytes(Data(), data));
      EXPECT_FALSE(Exists(Journal()));
      struct stat st;
      ASSERT_EQ(lstat(Temporary().c_str(), &st), 0);
      EXPECT_EQ(S_ISLNK(st.st_mode), linked);
      EXPECT_EQ(ReadFile(Temporary()), "theirs");
      EXPECT_EQ(ReadFile(dir / "target"), "theirs");
    }
  }
  std::remove(Temporary().c_str());
}

TEST_F(JournalFileTest, AJournalThatCannotBeMadeLeavesTheFileAsItWasOrGoesOn) {
  std::remove(Journal().c_str());
  const std::string folder = LastComponent(dir.path());
  const std::string name = "records.dat" + std::string(kNewSuffix);
  const std::string going_on =
      "; going on without one, so a crash now can leave records of both "
      "orders\r\n";
  const std::string no_room =
      "keldoran: records.dat: cannot make the journal, " + Journal() + ": ";
  const std::string needs =
      ": it needs 592 bytes in its directory; nothing was written (error "
      "101)\r\n";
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
      {"open", name, "36", 0, ": cannot make the journal: File name too long"},
      {"fchmod", name, "38", 0,
       ": cannot make the journal: Function not implemented"},
      {"fsync", folder, "22", 0, ": cannot make the journal: Invalid argument"},
      {"rename", name, "1", 0,
       ": cannot make the journal: Operation not permitted"},
      // No room: without room for the journal there may be none for the
      // write-back either, so nothing is written.
      {"open", name, "28", 101, no_room + "No space left on device" + needs},
      {"open", name, "122", 101, no_room + "Disk quota exceeded" + needs},
      {"write", name, "28", 101, no_room + "No space left on device" + needs},
      {"write", name, "short", 101,
       no_room + "No space left on device" + needs},
      // Any other failure ends the run, nothing written, no journal left.
      {"write", name, "5", 162, ""},
      {"fsync", name, "5", 162, ""},
      {"rename", name, "5", 162, ""},
      // Another program's file under either name is left as it is.
      {"open", name, "17", 211,
       "keldoran: " + Journal() +
           ": another program made a file of this name during the run; left "
           "alone, and the data file not written\r\n"},
      {"rename", name, "17", 211,
       "keldoran: " + Journal() +
           ": another program made a file of this name during the run; left "
           "alone, and the data file not written\r\n"},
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
        EXPECT_EQ(r.err, c.said);
      }
      EXPECT_TRUE(SameBytes(Data(), data));
    }
    EXPECT_FALSE(Exists(Journal()));
    EXPECT_FALSE(Exists(Temporary()));
  }
  // The directory's sync after the journal's removal failing: the file
  // holds the new order, which a journal brought back by a power cut would
  // keep, so the run stands.
  WriteFile(dir / "records.dat", data);
  RunResult synced =
      RunProgram(dir.path(), args, Fault("fsync", folder, 2, "5"));
  EXPECT_EQ(synced.status, 0) << synced.out;
  EXPECT_EQ(synced.err,
            "keldoran: records.dat: the file holds the new order, but the "
            "journal's removal could not be made durable (Input/output "
            "error): should the system stop now, the next run finds the "
            "journal and keeps the new order\r\n");
  EXPECT_TRUE(SameBytes(Data(), reordered));
  // A file another program made under the journal's name while the run
  // wrote the journal under its temporary one stays as it was.
  WriteFile(dir / "records.dat", data);
  const std::string mark = dir / ("records.dat" + std::string(kJournalSuffix));
  RunOptions options = Fault("write", name, 1, "");
  options.env.push_back("KFAULT_MARK=" + mark);
  RunResult r = RunProgram(dir.path(), args, options);
  EXPECT_EQ(r.status, 211) << r.out;
  EXPECT_EQ(ReadFile(Journal()), "");
  EXPECT_TRUE(SameBytes(Data(), data));
  EXPECT_FALSE(Exists(Temporary()));
}

TEST_F(JournalFileTest, BytesAppendedDuringTheRunAreKeptAndSummedInPieces) {
  std::remove(Journal().c_str());
  // More trailing bytes than any buffer of the run holds arrive while the
  // run reads the list.
  Started started;
  ASSERT_TRUE(StartWaiting(dir.path(), args, Fault("read", "swaps", 1, ""), 300,
                           started));
  const std::string appended = Pattern(200000, 9);
  {
    std::ofstream out(dir / "records.dat", std::ios::binary | std::ios::app);
    out << appended;
  }
  RunResult r = Wait(started);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(SameBytes(Data(), reordered + appended));
  // Killed at its second write in place, such a run is put back whole.
  WriteFile(dir / "records.dat", data);
  const std::string grown = data + appended;
  RunOptions options = Fault("write", "records.dat", 2, "");
  options.env.push_back("KFAULT_KILL=1");
  WriteFile(dir / "records.dat", grown);
  ASSERT_EQ(RunProgram(dir.path(), args, options).status, 128 + SIGKILL);
  r = RunProgram(dir.path(), {"100", "records.dat", "none", "10"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(SameBytes(Data(), grown));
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
  // The checker says so, and strict mode refuses the run.
  WriteFile(dir / "records.dat", data);
  RunOptions check = options;
  check.binary = CheckBinary();
  r = RunProgram(dir.path(), args, check);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, ::testing::HasSubstr(
                         "records.dat: keldoran can make no journal: its "
                         "directory may not be written (Permission denied)"));
  RunOptions strict = options;
  strict.env.push_back("KELDORAN_STRICT=1");
  r = RunProgram(dir.path(), args, strict);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, ::testing::HasSubstr("strict mode: nothing was written"));
  EXPECT_TRUE(SameBytes(Data(), data));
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
    RunOptions options =
        Fault("", "records.dat/records.dat" + std::string(kNewSuffix), 0, "");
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

// A journal of more entries than a recovery takes at a time: 90,000 of
// A run in steps killed on records.dat, the file renamed since: its journal
// holds no old bytes of the steps done to compare with the file, so one
// found by the inode number alone stops the run of either program with
// nothing written; under its name again, the file is finished.
TEST(StepsJournal, OneFoundByTheInodeAloneStopsTheRunUnwritten) {
  ScratchDir dir;
  const std::string old = Pattern(5 + 40 * 100 + 3, 3);
  std::vector<int> order(40);
  std::string swaps;
  for (int n = 0; n < 40; ++n) order[n] = n;
  for (int n = 0; n < 20; ++n) {
    std::swap(order[n], order[39 - n]);
    swaps += std::to_string(n) + " " + std::to_string(39 - n) + "\n";
  }
  const std::string fresh = Reordered(old, 5, 100, order);
  WriteFile(dir / "swaps", swaps);
  WriteFile(dir / "none", "");
  WriteFile(dir / "records.dat", old);
  RunOptions killed = Fault("fdatasync", "records.dat", 3, "");
  killed.env.push_back("KFAULT_KILL=1");
  killed.binary = ReorderBinary();
  ASSERT_EQ(RunProgram(dir.path(),
                       {"--journal-size=300", "-r", "100", "-H", "5", "-s",
                        "swaps", "records.dat"},
                       killed)
                .status,
            128 + SIGKILL);
  const std::string journal =
      dir / ("records.dat" + std::string(kJournalSuffix));
  const std::string made = ReadFile(journal);
  const std::string mixed = ReadFile(dir / "records.dat");
  ASSERT_NE(mixed, old);
  ASSERT_NE(mixed, fresh);
  ASSERT_EQ(rename((dir / "records.dat").c_str(), (dir / "b.dat").c_str()), 0);
  RunOptions reorder;
  reorder.binary = ReorderBinary();
  struct {
    const char* name;
    std::vector<std::string> args;
    RunOptions options;
    int status;
  } runs[] = {
      {"keldoran-reorder",
       {"-r", "100", "-H", "5", "-s", "none", "b.dat"},
       reorder,
       4},
      {"keldoran-reorder, dry run",
       {"-n", "-r", "100", "-H", "5", "-s", "none", "b.dat"},
       reorder,
       4},
      {"keldoran", {"100", "b.dat", "none", "5"}, {}, 211},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    RunResult r = RunProgram(dir.path(), run.args, run.options);
    EXPECT_EQ(r.status, run.status) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("the journal of a run in steps"));
    EXPECT_TRUE(SameBytes(ReadFile(dir / "b.dat"), mixed));
    EXPECT_EQ(ReadFile(journal), made);
  }
  ASSERT_EQ(rename((dir / "b.dat").c_str(), (dir / "records.dat").c_str()), 0);
  RunResult r = RunProgram(
      dir.path(), {"-r", "100", "-H", "5", "-s", "none", "records.dat"},
      reorder);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("finished that run's new order"));
  EXPECT_EQ(r.out,
            "40 records: the journal of an earlier run finished that run's "
            "new order, and this run's order changes nothing more\n");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), fresh));
  EXPECT_FALSE(Exists(journal));
}

// The file clock at the last change of a file of state: a run that saw it
// then cannot trust its times.
int64_t ChangedAt(const HostFileState& state) {
  return state.changed_sec * 1000000000 + state.changed_nsec;
}

TEST(WriteBackSteps, NoSlotIsWrittenBeforeTheJournalsNameIsDurable) {
  // Four records of 100 bytes after a 10-byte header; one slot, the first,
  // gets the last record's bytes. The file is seen as the clock reads its
  // last change, so that its times cannot vouch for it: the bytes decide.
  ScratchDir dir;
  const std::string data = Pattern(10 + 4 * 100, 3);
  const std::string path = dir / "records.dat";
  const std::string journal = path + kJournalSuffix;
  UnchangedSum edges;
  edges.Add(data.data(), 10);
  enum Journal { None, Begun, Sealed, Unjournaled };
  struct {
    const char* what;
    Journal journal;
    bool checked;  // CheckUnchanged called
    bool changed;  // a slot changed by another program before it
    long put;
  } cases[] = {
      {"before the journal is begun", None, false, false, -162},
      {"while the journal is written", Begun, false, false, -162},
      {"once sealed, before the check", Sealed, false, false, -162},
      {"once sealed, the file changed", Sealed, true, true, -162},
      {"once sealed and checked", Sealed, true, false, 100},
      {"without a journal, before the check", Unjournaled, false, false, -162},
      {"without a journal, the file changed", Unjournaled, true, true, -162},
      {"without a journal, checked", Unjournaled, true, false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, data);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    HostFileState state;
    ASSERT_EQ(HostState(fd, state), 0);
    JournalPlace place = FindJournalPlace(path, fd, state, "keldoran");
    ASSERT_FALSE(place.directory.empty()) << place.why;
    std::string expected = data;
    {
      WriteBack back(place, fd, 10, int64_t{1} << 30);
      JournalFailure failure;
      if (c.journal == Begun || c.journal == Sealed) {
        ASSERT_EQ(back.Begin({state.device, state.inode, state.size, 10, 400,
                              100, 1, edges.Digest(), true},
                             failure),
                  0);
        ASSERT_EQ(back.AddEntry(10, 310, 0, failure), 0);
        ASSERT_EQ(back.PutOld(0, reinterpret_cast<const uint8_t*>(&data[10]),
                              100, failure),
                  0);
      }
      if (c.journal == Sealed) {
        ASSERT_EQ(back.Seal(failure), 0);
      }
      if (c.journal == Unjournaled) {
        ASSERT_EQ(back.BeginUnjournaled(), 0);
      }
      if (c.changed) {
        ASSERT_EQ(pwrite(fd, "X", 1, 50), 1);
        expected[50] = 'X';
      }
      if (c.checked) {
        FileFound found = FileFound::AsSeen;
        // Without a journal, the bytes are the caller's: the old slot.
        ASSERT_EQ(back.CheckUnchanged(
                      {state, ChangedAt(state), false, 410, false},
                      [&](int64_t) {
                        std::string now = ReadFile(path);
                        return now == data ? 1 : 0;
                      },
                      found),
                  0);
        EXPECT_EQ(found == FileFound::AsSeen, !c.changed);
      }
      size_t stored = 7;
      EXPECT_EQ(back.Write(&data[310], 100, 10, stored), c.put);
      EXPECT_EQ(stored, c.put < 0 ? 0u : 100u);
      if (c.put > 0) expected.replace(10, 100, data, 310, 100);
      EXPECT_TRUE(SameBytes(ReadFile(path), expected));
      EXPECT_EQ(Exists(journal), c.journal == Sealed);
      // A commit out of order is refused too, and changes nothing.
      Commit commit = back.Finish(nullptr);
      EXPECT_EQ(commit.done, c.put > 0);
      EXPECT_EQ(commit.number, c.put < 0 ? 162 : 0);
      if (c.put > 0) {
        EXPECT_FALSE(Exists(journal));
      }
      back.Abandon();
    }
    close(fd);
    EXPECT_FALSE(Exists(journal));
    std::remove((path + kNewSuffix).c_str());
  }
}

// A write-back that fails after its first write puts the file back itself:
// from its journal where it has one, also where a write cut short inside a
// slot, off the 512-byte grid, left a mix of new bytes then old; from the
// caller's memory where it has none. A run cut short there is put back by
// the next one.
TEST(WriteBackSteps, APutBackLeavesNoSlotMixed) {
  // Four records of 100 bytes after a 10-byte header; the first two slots
  // exchange their records.
  ScratchDir dir;
  const std::string data = Pattern(10 + 4 * 100, 4);
  const std::string path = dir / "records.dat";
  const std::string journal = path + kJournalSuffix;
  UnchangedSum unchanged;
  unchanged.Add(data.data(), 10);
  unchanged.AddSlot(SlotSum(&data[210], 100));
  unchanged.AddSlot(SlotSum(&data[310], 100));
  const auto* old = reinterpret_cast<const uint8_t*>(data.data());
  const JournalEntry entries[] = {{10, 110, old + 10}, {110, 10, old + 110}};
  struct {
    const char* what;
    bool journaled;
    size_t written;  // bytes of the new order written, from byte 10
    bool cut_short;  // the run stops there: the next run puts it back
  } cases[] = {
      {"the first slot whole", true, 100, false},
      {"both slots whole", true, 200, false},
      {"half the second slot, off the sector grid", true, 150, false},
      {"half the first slot, off the sector grid", true, 50, false},
      {"without a journal, half the second slot", false, 150, false},
      {"cut short in the second slot, off the grid", true, 150, true},
      {"cut short in the first slot, off the grid", true, 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, data);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    HostFileState state;
    ASSERT_EQ(HostState(fd, state), 0);
    JournalPlace place = FindJournalPlace(path, fd, state, "keldoran");
    WriteBack back(place, fd, 10, int64_t{1} << 30);
    JournalFailure failure;
    if (c.journaled) {
      ASSERT_EQ(back.Journal({state.device, state.inode, state.size, 10, 400,
                              100, 2, entries, unchanged.Digest()},
                             failure),
                0)
          << failure.reason;
    } else {
      ASSERT_EQ(back.BeginUnjournaled(), 0);
    }
    FileFound found;
    ASSERT_EQ(
        back.CheckUnchanged(
            {state, ChangedAt(state), true, 410, false},
            [&](int64_t) { return ReadFile(path) == data ? 1 : 0; }, found),
        0);
    ASSERT_EQ(found, FileFound::AsSeen);
    const std::string fresh = data.substr(110, 100) + data.substr(10, 100);
    size_t stored = 0;
    ASSERT_EQ(back.Write(fresh.data(), c.written, 10, stored),
              static_cast<long>(c.written));
    ASSERT_FALSE(SameBytes(ReadFile(path), data));
    if (c.cut_short) {
      back.LetGo();
      HostFileState now;
      ASSERT_EQ(HostState(fd, now), 0);
      EXPECT_EQ(Recover(place, path, fd, now, now.size, {10, 100}).outcome,
                Recovery::Done);
      EXPECT_TRUE(SameBytes(ReadFile(path), data));
      EXPECT_FALSE(Exists(journal));
      close(fd);
      continue;
    }
    const WriteBack::HeldOld held = {
        entries, static_cast<uint32_t>(c.written / 100), c.written % 100, 100};
    EXPECT_TRUE(back.PutBack(fd, c.journaled ? nullptr : &held));
    EXPECT_TRUE(SameBytes(ReadFile(path), data));
    EXPECT_FALSE(Exists(journal));
    close(fd);
  }
}

// A write-back in steps refuses a step before its plan is durable, one
// before the file was found as seen, and one after a failed Begin: nothing
// is written, no journal left.
TEST(WriteBackSteps, AStepBeforeThePlanIsDurableIsRefused) {
  ScratchDir dir;
  const std::string data = Pattern(4 + 8 * 16, 5);
  WriteFile(dir / "records.dat", data);
  int fd = open((dir / "records.dat").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HostFileState state;
  ASSERT_EQ(HostState(fd, state), 0);
  JournalPlace place =
      FindJournalPlace(dir / "records.dat", fd, state, "keldoran-reorder");
  const SteppedFile file = {fd, state, state.size, 4, 16, 8, 0};
  const MoveArray moves = {{0, 7}, {7, 0}};
  // Once the plan is durable, a step waits for the check to find the file
  // as it was seen: one that finds it changed keeps the steps refused.
  {
    SCOPED_TRACE("after Begin, the file found changed");
    SteppedWriteBack back(place, file, 16);
    JournalFailure failure;
    ASSERT_EQ(back.Begin({moves.data(), moves.size()}, failure), 0);
    EXPECT_EQ(back.Step(failure), -GeneralFailure);
    FileFound found = FileFound::AsSeen;
    EXPECT_EQ(back.CheckUnchanged(
                  {state, ChangedAt(state), true, 132, false},
                  [](int64_t) { return 0; }, found),
              0);
    EXPECT_EQ(found, FileFound::Changed);
    EXPECT_EQ(back.Step(failure), -GeneralFailure);
    EXPECT_FALSE(back.Wrote());
    back.Abandon();
  }
  for (bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "after a failed Begin" : "before Begin");
    SteppedWriteBack back(place, file, 16);
    JournalFailure failure;
    if (begun) {
      // A directory that is not there: Begin fails before any name.
      JournalPlace none = place;
      none.directory = "";
      SteppedWriteBack gone(none, file, 16);
      EXPECT_LT(gone.Begin({moves.data(), moves.size()}, failure), 0);
      EXPECT_LT(gone.Step(failure), 0);
    } else {
      EXPECT_EQ(back.Step(failure), -GeneralFailure);
    }
    EXPECT_EQ(failure.reason,
              "the write-back's steps were called out of order");
  }
  EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
  EXPECT_FALSE(Exists(place.name));
  close(fd);
}

// keldoran-reorder's write-back refuses a plan whose records are not its
// slots' own, each once (record 5 twice, record 0 never): held in memory
// or read in pieces (a room of the 3 records that change, not of the 6
// places from the first to the last), nothing is written and no journal
// is left.
TEST(ReorderWriteBack, APlanThatIsNoOrderOfTheRecordsWritesNothing) {
  ScratchDir dir;
  const std::string data = Pattern(4 + 8 * 16, 5);
  WriteFile(dir / "records.dat", data);
  int fd = open((dir / "records.dat").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HostFileState state;
  ASSERT_EQ(HostState(fd, state), 0);
  JournalPlace place =
      FindJournalPlace(dir / "records.dat", fd, state, "keldoran-reorder");
  const ReorderLayout file = {fd, state, HostFileClock(), state.size, 4, 16, 8};
  for (uint64_t room : {UINT64_MAX, uint64_t{48}}) {
    SCOPED_TRACE(room == UINT64_MAX ? "held" : "read in pieces");
    Order order = {8, {{0, 5}, {3, 5}, {5, 3}}};
    ReorderResult r = ReorderRecords(
        file, order, place, [] { return 0; },
        [](const char*, uint64_t, uint64_t) {}, 0, room);
    EXPECT_EQ(r.outcome, ReorderResult::NotWritten);
    EXPECT_EQ(r.number, GeneralFailure);
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), data));
    EXPECT_FALSE(Exists(place.name));
    EXPECT_FALSE(Exists(place.temporary));
  }
  close(fd);
}

TEST(WriteBackSteps, TwoJournalsJudgedInOneProcessAreEachRolledBackByItsOwn) {
  // Two runs cut short by a kill at their second write in place, on files
  // of other layouts; both journals judged, then each rolled back.
  struct File {
    ScratchDir dir;
    std::string data;
    int fd = -1;
    JournalPlace place;
    JournalVerdict verdict;
  } files[2];
  const std::vector<std::vector<std::string>> args = {
      {"100", "records.dat", "swaps", "10"},
      {"60", "records.dat", "swaps", "4"}};
  for (int k = 0; k < 2; ++k) {
    File& f = files[k];
    f.data = Pattern(1000 + 3 * k, 7 + k);
    WriteFile(f.dir / "records.dat", f.data);
    WriteFile(f.dir / "swaps", "0 7\r\n1 2\r\n");
    RunOptions killed = Fault("write", "records.dat", 2, "");
    killed.env.push_back("KFAULT_KILL=1");
    ASSERT_EQ(RunProgram(f.dir.path(), args[k], killed).status, 128 + SIGKILL);
    ASSERT_FALSE(SameBytes(ReadFile(f.dir / "records.dat"), f.data));
    f.fd = open((f.dir / "records.dat").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(f.fd, 0);
    HostFileState state;
    ASSERT_EQ(HostState(f.fd, state), 0);
    f.place = FindJournalPlace(f.dir / "records.dat", f.fd, state, "keldoran");
    const RunRecords run = k == 0 ? RunRecords{10, 100} : RunRecords{4, 60};
    f.verdict =
        JudgeJournal(f.place, f.place.name, f.fd, state, state.size, run);
    ASSERT_EQ(f.verdict.kind, JournalKind::Unfinished) << f.verdict.why;
  }
  for (File& f : files) {
    EXPECT_GT(RollBack(f.verdict, f.fd), 0);
    EXPECT_TRUE(SameBytes(ReadFile(f.dir / "records.dat"), f.data));
    close(f.verdict.fd);
    close(f.fd);
  }
}

// The descriptors open in this process.
int OpenDescriptors() {
  int n = 0;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (readdir(fds) != nullptr) ++n;
  closedir(fds);
  return n;
}

TEST(JournalPlace, ClosesItsDirectoryOnceWhenTheLastCopyGoes) {
  ScratchDir dir;
  WriteFile(dir / "records.dat", Pattern(100, 3));
  int fd = open((dir / "records.dat").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  HostFileState state;
  ASSERT_EQ(HostState(fd, state), 0);
  const int before = OpenDescriptors();
  for (int n = 0; n < 50; ++n) {
    JournalPlace kept;
    {
      JournalPlace place =
          FindJournalPlace(dir / "records.dat", fd, state, "keldoran-reorder");
      ASSERT_GE(place.at, 0);
      kept = place;
      JournalPlace moved = std::move(place);
      JournalPlace other = moved;
      other.name = moved.name + ".other";
    }
    // The copy that outlives the others still holds the directory.
    EXPECT_EQ(SyncJournalDirectory(kept), 0) << "at " << n;
    EXPECT_EQ(OpenDescriptors(), before + 1) << "at " << n;
  }
  EXPECT_EQ(OpenDescriptors(), before);
  close(fd);
}

// 120,000 records of 64 bytes move, in runs of three, by keldoran-reorder,
// killed half way through its writes in place. The file is put back whole;
// a slot changed since in the last entries is found, and nothing written.
TEST(ManyEntries, AJournalOfManyChunksIsJudgedAndPutBackWhole) {
  ScratchDir dir;
  const int count = 120000;
  const std::string old = Pattern(16 + count * 64 + 5, 3);
  std::vector<int> order(count), moving;
  for (int n = 0; n < count; ++n) {
    order[n] = n;
    if (n % 4 != 3) moving.push_back(n);
  }
  std::vector<int> places = moving;
  uint32_t seed = 11;
  for (size_t i = places.size() - 1; i > 0; --i) {
    seed = seed * 1103515245 + 12345;
    std::swap(places[i], places[(seed >> 8) % (i + 1)]);
  }
  for (size_t i = 0; i < moving.size(); ++i) order[moving[i]] = places[i];
  std::string text;
  for (int n : order) text += std::to_string(n) + "\n";
  WriteFile(dir / "order", text);
  WriteFile(dir / "none", "");
  WriteFile(dir / "records.dat", old);
  RunOptions options = Fault("write", "records.dat", 15000, "");
  options.binary = ReorderBinary();
  options.env.push_back("KFAULT_KILL=1");
  ASSERT_EQ(
      RunProgram(dir.path(),
                 {"-q", "-r", "64", "-H", "16", "-o", "order", "records.dat"},
                 options)
          .status,
      128 + SIGKILL);
  const std::string journal_name =
      dir / ("records.dat" + std::string(kJournalSuffix));
  const std::string mixed = ReadFile(dir / "records.dat");
  const std::string journal = ReadFile(journal_name);
  ASSERT_EQ(journal.size(), 88 + 90000 * (24 + 64) + 8u);
  ASSERT_NE(mixed, old);
  const size_t last = 16 + size_t{count - 2} * 64;  // a slot that moves
  std::string changed = mixed;
  changed[last + 7] ^= 0x55;
  struct {
    const char* what;
    const std::string& file;
    const std::string& ends;
    int status;
    std::string err;
  } cases[] = {
      {"as the run left it", mixed, old, 0,
       "keldoran-reorder: records.dat: an earlier run was cut short; its "
       "journal put the file back as it was before that run\n"},
      {"a slot of the last entries changed since", changed, changed, 4,
       "keldoran-reorder: " + journal_name +
           ": left alone, and records.dat not written: the record slot at "
           "byte " +
           std::to_string(last) + " holds bytes of neither order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "records.dat", c.file);
    WriteFile(journal_name, journal);
    chmod(journal_name.c_str(), 0600);
    RunOptions recover;
    recover.binary = ReorderBinary();
    RunResult r = RunProgram(
        dir.path(), {"-q", "-r", "64", "-H", "16", "-s", "none", "records.dat"},
        recover);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
    EXPECT_TRUE(SameBytes(ReadFile(dir / "records.dat"), c.ends));
    EXPECT_EQ(Exists(journal_name), c.status != 0);
  }
}

TEST(WriteBackRoomTest, CountsEachBlockTheWritesTouchOnce) {
  struct {
    const char* what;
    int64_t block;
    std::vector<std::pair<int64_t, int64_t>> writes;  // offset, length
    int64_t bytes;
  } cases[] = {
      {"none", 4096, {}, 0},
      {"one slot within a block", 4096, {{100, 10}}, 4096},
      {"one slot across a boundary", 4096, {{4090, 10}}, 8192},
      {"neighbours in one block", 4096, {{0, 100}, {100, 100}}, 4096},
      {"neighbours across blocks", 4096, {{4000, 96}, {4096, 100}}, 8192},
      {"a gap of whole blocks", 4096, {{0, 10}, {3 * 4096, 10}}, 8192},
      {"a slot ending where the next block starts", 512, {{0, 512}}, 512},
      {"an empty write", 512, {{5, 0}}, 0},
      {"a block of one byte", 1, {{7, 3}, {10, 2}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BlocksTouched blocks(c.block);
    for (const auto& [offset, length] : c.writes) blocks.Add(offset, length);
    EXPECT_EQ(blocks.Bytes(), c.bytes);
  }
}

TEST(WriteBackRoomTest, ACopyOnWriteFileSystemNeedsTheWritesAndTheirReserve) {
  struct {
    const char* what;
    HostRoom room;
    int64_t journal, in_place, reserve;
  } cases[] = {
      // The journal in whole blocks; the writes take no room in place.
      {"in place", {0, 4096, false}, 8192, 0, 0},
      {"copy on write", {0, 4096, true}, 8192, 12288, 12288},
      {"copy on write, blocks of 512", {0, 512, true}, 4608, 12288, 12288},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBackRoom r = RoomOfWriteBack(4100, 12288, c.room);
    EXPECT_EQ(r.journal, c.journal);
    EXPECT_EQ(r.in_place, c.in_place);
    EXPECT_EQ(r.reserve, c.reserve);
    EXPECT_EQ(r.total(), c.journal + c.in_place + c.reserve);
  }
}
