// SPDX-License-Identifier: MIT
// A run in steps against what it does not expect: a power cut anywhere in
// a run interrupted between steps, its put-back's journal renamed over the
// run's; a kill at any call of the recovery of a put-back's journal; a
// change by another program between the plan and the first step; and the
// room the put-back's journal takes beside the run's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "journal/format3.h"
#include "test_util.h"

namespace {

using ::testing::HasSubstr;

const std::string Data = "records.dat";
const std::string Named = Data + ".keldoran-journal";
const std::string Temporary = Named + ".new";

// One call that changes a file, as the fault library traces it.
struct Call {
  std::string what;  // create, write, sync, rename, link or unlink
  std::string name;
  std::string to;  // a rename's or a link's new name
  long offset = 0;
  std::string bytes;
};

std::vector<Call> ReadTrace(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Call> calls;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Call c;
    words >> c.what >> c.name;
    if (c.what == "write") {
      size_t n = 0;
      words >> c.offset >> n;
      c.bytes.resize(n);
      in.read(c.bytes.data(), static_cast<std::streamsize>(n));
    } else if (c.what == "rename" || c.what == "link") {
      words >> c.to;
    }
    calls.push_back(c);
  }
  return calls;
}

void Apply(std::string& file, long offset, const std::string& bytes,
           size_t length) {
  const size_t end = static_cast<size_t>(offset) + length;
  if (file.size() < end) file.resize(end, '\0');
  file.replace(static_cast<size_t>(offset), length, bytes, 0, length);
}

// What a disk may hold after a power cut: the data file, and the journal
// under its name and under the temporary one (empty where there is none).
struct Disk {
  std::string data;
  std::string named;
  std::string temporary;
  bool has_named = false;
  bool has_temporary = false;
  std::string what;  // how the cut left it
};

// The files of a disk as traced calls change them. Each journal is a file
// of its own, however it is named: a put-back's is created under the
// temporary name beside the run's and renamed over it.
class Replay {
 public:
  Replay(const Disk& before, const std::string& folder) : folder_(folder) {
    files_.push_back({before.data, before.data});
    if (before.has_named) Name(Named, {before.named, before.named});
    if (before.has_temporary) {
      Name(Temporary, {before.temporary, before.temporary});
      created_ = files_.size() - 1;
    }
    since_sync_ = {names_};
  }

  void Do(const Call& c) {
    if (c.what == "create") {
      Name(c.name, {"", ""});
      created_ = files_.size() - 1;
      since_sync_.push_back(names_);
    } else if (c.what == "rename") {
      names_[c.to] = names_[c.name];
      names_.erase(c.name);
      since_sync_.push_back(names_);
    } else if (c.what == "link") {
      names_[c.to] = names_[c.name];
      since_sync_.push_back(names_);
    } else if (c.what == "unlink") {
      names_.erase(c.name);
      since_sync_.push_back(names_);
    } else if (c.what == "sync" && c.name == folder_) {
      since_sync_ = {names_};
    } else if (c.what == "sync") {
      size_t f = FileOf(c.name);
      files_[f].durable = files_[f].cached;
      std::erase_if(pending_, [&](const Pending& p) { return p.file == f; });
    } else if (c.what == "write") {
      size_t f = FileOf(c.name);
      Apply(files_[f].cached, c.offset, c.bytes, c.bytes.size());
      pending_.push_back({f, c.offset, &c.bytes});
    }
  }

  // The disk as a SIGKILL leaves it: every write and name as made.
  Disk Killed() const {
    std::vector<std::string> content;
    for (const File& f : files_) content.push_back(f.cached);
    return DiskOf(content, names_, "killed");
  }

  // What a power cut now may leave: what a file's sync made durable stays;
  // of the writes after it, a file keeps none, a prefix (the last whole or
  // torn at a 512-byte boundary) or all, each other file none or all; the
  // names are those of any point since the directory's last sync.
  void Cuts(const std::string& when, std::vector<Disk>& disks) const {
    std::vector<std::map<std::string, size_t>> states;
    for (const auto& s : since_sync_) {
      if (states.empty() || states.back() != s) states.push_back(s);
    }
    for (size_t cut = 0; cut < files_.size(); ++cut) {
      std::vector<size_t> of;
      for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].file == cut) of.push_back(i);
      }
      if (of.empty() && cut > 0) continue;
      const size_t each = of.size() > 20 ? of.size() / 5 : 1;
      for (size_t k = 0; k <= of.size(); k += k + 2 >= of.size() ? 1 : each) {
        for (bool torn : {false, true}) {
          if (torn && (k == 0 || pending_[of[k - 1]].bytes->size() <= 512)) {
            continue;
          }
          for (bool others : {false, true}) {
            std::vector<std::string> content;
            for (const File& f : files_) content.push_back(f.durable);
            size_t seen = 0;
            for (const Pending& p : pending_) {
              size_t length = p.bytes->size();
              if (p.file == cut) {
                if (++seen > k) continue;
                if (torn && seen == k) {
                  length = 512 - static_cast<size_t>(p.offset) % 512;
                }
              } else if (!others) {
                continue;
              }
              Apply(content[p.file], p.offset, *p.bytes, length);
            }
            for (const auto& s : states) {
              disks.push_back(DiskOf(
                  content, s,
                  when + ", " + std::to_string(k) + " pending writes of file " +
                      std::to_string(cut) + (torn ? ", the last torn" : "") +
                      (others ? ", all of the others'"
                              : ", none of the others'")));
            }
          }
        }
      }
    }
  }

 private:
  struct File {
    std::string durable, cached;
  };
  struct Pending {
    size_t file;
    long offset;
    const std::string* bytes;
  };

  void Name(const std::string& name, File f) {
    files_.push_back(f);
    names_[name] = files_.size() - 1;
  }

  // The file a call names: a descriptor opened under the temporary name
  // is the file created last; one opened under the journal's name, the
  // file of that name.
  size_t FileOf(const std::string& name) const {
    if (name == Temporary) return created_;
    auto at = names_.find(name);
    return at == names_.end() ? 0 : at->second;
  }

  static Disk DiskOf(const std::vector<std::string>& content,
                     const std::map<std::string, size_t>& names,
                     const std::string& what) {
    Disk d;
    d.data = content[0];
    if (auto at = names.find(Named); at != names.end()) {
      d.has_named = true;
      d.named = content[at->second];
    }
    if (auto at = names.find(Temporary); at != names.end()) {
      d.has_temporary = true;
      d.temporary = content[at->second];
    }
    d.what = what + (d.has_named ? ", a journal named" : "") +
             (d.has_temporary ? ", a journal unnamed" : "");
    return d;
  }

  std::string folder_;
  std::vector<File> files_;
  std::map<std::string, size_t> names_;  // a journal's name: its file
  size_t created_ = 0;
  std::vector<Pending> pending_;
  std::vector<std::map<std::string, size_t>> since_sync_;
};

// The disks a power cut during calls may leave, from before: after every
// call, or every few of a long trace.
std::vector<Disk> CutsOf(const std::vector<Call>& calls, const Disk& before,
                         const std::string& folder) {
  Replay replay(before, folder);
  std::vector<Disk> disks;
  const size_t every = calls.size() > 300 ? calls.size() / 60 : 1;
  for (size_t done = 0; done <= calls.size(); ++done) {
    if (done > 0) replay.Do(calls[done - 1]);
    if (done % every == 0 || done + 6 >= calls.size()) {
      replay.Cuts("after " + std::to_string(done) + " calls", disks);
    }
  }
  return disks;
}

// The header of the journal of version 3 that a trace wrote first under
// the temporary name the nth time (from 1), when it holds.
bool NthJournalHeader(const std::vector<Call>& calls, int nth, Header3& h) {
  int creates = 0;
  for (const Call& c : calls) {
    if (c.what == "create") ++creates;
    if (creates == nth && c.what == "write" && c.name == Temporary &&
        c.offset == 0 && c.bytes.size() >= Header3Size) {
      // The length the header records is checked against the journal's.
      const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
      uint64_t length = 0;
      for (int i = 7; i >= 0; --i) length = length << 8 | bytes[104 + i];
      return DecodeHeader3(bytes, length, h);
    }
  }
  return false;
}

class StepsHostile : public ::testing::Test {
 protected:
  static constexpr int RecordSize = 64;
  static constexpr int HeaderSize = 5;

  // count records after a 5-byte header, 9 bytes after them, and an order
  // file of the order given.
  void Make(int count, const std::vector<int>& order) {
    records = count;
    old = Pattern(HeaderSize + count * RecordSize + 9, 17);
    fresh = Reordered(old, HeaderSize, RecordSize, order);
    std::string text;
    for (int n : order) text += std::to_string(n) + "\n";
    WriteFile(dir / "order", text);
    WriteFile(dir / "empty", "");
    WriteFile(dir / Data, old);
  }

  std::vector<int> Shuffled(int count, unsigned seed) const {
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    return order;
  }

  std::vector<std::string> Args(const std::string& journal_size) const {
    return {"--journal-size=" + journal_size,
            "-r",
            std::to_string(RecordSize),
            "-H",
            std::to_string(HeaderSize),
            "-o",
            "order",
            Data};
  }

  std::vector<std::string> RecoverArgs() const {
    return {"-r", std::to_string(RecordSize),
            "-H", std::to_string(HeaderSize),
            "-s", "empty",
            Data};
  }

  RunOptions Reorder(RunOptions options) const {
    options.binary = ReorderBinary();
    options.limits.push_back({RLIMIT_CORE, 0});
    return options;
  }

  std::string Folder() const {
    return dir.path().substr(dir.path().rfind('/') + 1);
  }
  std::string Names() const {
    return Data + "/" + Named + "/" + Temporary + "/" + Folder();
  }

  // The disk after calls up to and including the one at, killed there.
  Disk KilledAfter(const std::vector<Call>& calls, size_t at) const {
    Replay replay({old, "", "", false, false, ""}, Folder());
    for (size_t i = 0; i <= at; ++i) replay.Do(calls[i]);
    return replay.Killed();
  }

  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat((dir / name).c_str(), &st) == 0;
  }

  void Put(const Disk& d) {
    WriteFile(dir / Data, d.data);  // the data file keeps its inode
    std::remove((dir / Named).c_str());
    std::remove((dir / Temporary).c_str());
    if (d.has_named) {
      WriteFile(dir / Named, d.named);
      chmod((dir / Named).c_str(), 0600);
    }
    if (d.has_temporary) {
      WriteFile(dir / Temporary, d.temporary);
      chmod((dir / Temporary).c_str(), 0600);
    }
  }

  // The next run on the disk as it is: status 0, the data file old or new,
  // no journal left, and the line of a journal's recovery telling which.
  ::testing::AssertionResult PutRight() {
    RunResult r = RunProgram(dir.path(), RecoverArgs(), Reorder({}));
    std::string now = ReadFile(dir / Data);
    if (r.status != 0) {
      return ::testing::AssertionFailure()
             << "status " << r.status << ": " << r.err;
    }
    if (Exists(Named) || Exists(Temporary)) {
      return ::testing::AssertionFailure() << "a journal was left: " << r.err;
    }
    const bool back =
        r.err.find("put the file back as it was") != std::string::npos;
    const bool finished =
        r.err.find("finished that run's new order") != std::string::npos;
    if (now != old && now != fresh) {
      return ::testing::AssertionFailure()
             << "neither old nor new: " << SameBytes(now, old).message()
             << r.err;
    }
    if ((back && now != old) || (finished && now != fresh) ||
        (back && finished)) {
      return ::testing::AssertionFailure() << "the line is wrong: " << r.err;
    }
    return ::testing::AssertionSuccess();
  }

  // Runs args, traced, interrupted by SIGINT during the nth sync of the
  // traced files (slowed so that it comes then): the run puts the file
  // back and ends by the signal.
  ::testing::AssertionResult Interrupted(const std::vector<std::string>& args,
                                         int nth, const std::string& trace) {
    std::remove(trace.c_str());
    RunOptions options = Reorder(Fault("fdatasync", Names(), nth, ""));
    options.env.push_back("KFAULT_TRACE=" + trace);
    Started run;
    ::testing::AssertionResult came =
        StartWaiting(dir.path(), args, options, 100, run);
    if (!came) return came;
    kill(run.pid, SIGINT);
    RunResult r;
    if (!WaitAtMost(run, 30, r)) {
      return ::testing::AssertionFailure() << "the run did not end";
    }
    if (r.status != 128 + SIGINT ||
        r.err.find("interrupted; the file was put back as it was") ==
            std::string::npos) {
      return ::testing::AssertionFailure()
             << "status " << r.status << ": " << r.err;
    }
    return SameBytes(ReadFile(dir / Data), old);
  }

  ScratchDir dir;
  int records = 0;
  std::string old;
  std::string fresh;
};

// An interrupt after a few steps: the put-back's journal is made beside
// the run's and renamed over it; in steps of one record, which carry, it
// holds the carried record as its closing record. A power cut at any
// point of the run, the put-back included, leaves a disk that the next
// run puts right, saying which.
TEST_F(StepsHostile, APowerCutAnywhereInAnInterruptedRunIsPutRight) {
  struct {
    const char* journal_size;
    bool closing;
  } cases[] = {{"192", false}, {"64", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--journal-size=") + c.journal_size);
    Make(40, Shuffled(40, 9));
    const std::string trace = dir / "trace";
    ASSERT_TRUE(Interrupted(Args(c.journal_size), 12, trace));
    const std::vector<Call> calls = ReadTrace(trace);
    Header3 run, back;
    ASSERT_TRUE(NthJournalHeader(calls, 1, run));
    ASSERT_TRUE(NthJournalHeader(calls, 2, back)) << "no put-back's journal";
    ASSERT_TRUE(back.undoes);
    ASSERT_EQ(back.closing, c.closing);
    const std::vector<Disk> disks =
        CutsOf(calls, {old, "", "", false, false, ""}, Folder());
    ASSERT_GT(disks.size(), 200u);
    for (const Disk& d : disks) {
      SCOPED_TRACE(d.what);
      Put(d);
      ASSERT_TRUE(PutRight());
    }
  }
}

// A run killed in its put-back, after the put-back's first step, leaves
// the put-back's journal and a file of neither order. A kill at any
// changing call of the recovery that finishes it, or a power cut anywhere
// in that recovery, is put right by the run after, which says that the
// file was put back.
TEST_F(StepsHostile, ACutInTheRecoveryOfAPutBacksJournalIsPutRight) {
  Make(40, Shuffled(40, 9));
  const std::string trace = dir / "trace";
  ASSERT_TRUE(Interrupted(Args("192"), 12, trace));
  const std::vector<Call> calls = ReadTrace(trace);
  // The put-back's second sync of the data file: its first step done.
  size_t at = 0;
  int renames = 0, syncs = 0;
  for (size_t i = 0; i < calls.size() && at == 0; ++i) {
    if (calls[i].what == "rename") ++renames;
    if (renames == 2 && calls[i].what == "sync" && calls[i].name == Data &&
        ++syncs == 2) {
      at = i;
    }
  }
  ASSERT_GT(at, 0u) << "the put-back took fewer than two steps";
  const Disk killed = KilledAfter(calls, at);
  ASSERT_TRUE(killed.has_named);
  ASSERT_FALSE(killed.has_temporary);
  ASSERT_NE(killed.data, old);
  ASSERT_NE(killed.data, fresh);
  for (const char* call : HostChangingCalls) {
    int kills = 0;
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(call) + " " + std::to_string(nth));
      Put(killed);
      RunOptions options = Reorder(Fault(call, Names(), nth, ""));
      options.env.push_back("KFAULT_KILL=1");
      RunResult r = RunProgram(dir.path(), RecoverArgs(), options);
      if (r.status != 128 + SIGKILL) {
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_THAT(r.err, HasSubstr("put the file back as it was"));
        ASSERT_TRUE(SameBytes(ReadFile(dir / Data), old));
        break;
      }
      ++kills;
      ASSERT_TRUE(PutRight());
      // Whatever the recovery did, the file goes back.
      ASSERT_TRUE(SameBytes(ReadFile(dir / Data), old));
    }
    if (std::string(call) == "write" || std::string(call) == "unlink") {
      EXPECT_GT(kills, 0) << call;
    }
  }
  Put(killed);
  std::remove(trace.c_str());
  RunOptions options = Reorder(Watched(Names()));
  options.env.push_back("KFAULT_TRACE=" + trace);
  RunResult r = RunProgram(dir.path(), RecoverArgs(), options);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Disk> disks = CutsOf(ReadTrace(trace), killed, Folder());
  ASSERT_GT(disks.size(), 20u);
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.what);
    Put(d);
    ASSERT_TRUE(PutRight());
    ASSERT_TRUE(SameBytes(ReadFile(dir / Data), old));
  }
}

// The largest length the trace gave the file it created the nth time.
uint64_t NthJournalLength(const std::vector<Call>& calls, int nth) {
  int creates = 0;
  uint64_t length = 0;
  for (const Call& c : calls) {
    if (c.what == "create") ++creates;
    if (creates == nth && c.what == "write" && c.name == Temporary) {
      length = std::max<uint64_t>(length, c.offset + c.bytes.size());
    }
  }
  return length;
}

// The put-back's journal beside the run's: the steps done of two long
// cycles leave records of every other slot away from home, so the
// put-back's plan has up to a run for each slot (24 bytes a slot, where
// the run's plan of one run of all the slots has 8). It stays within the bound
// the manual gives a put-back: SIZE + 24 x moved + a record + 8352 bytes.
TEST_F(StepsHostile, APutBacksJournalStaysWithinItsBound) {
  // Two cycles of 1000 slots: the even slots, each taking the next even
  // slot's record, and the odd ones alike.
  const int count = 2000;
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[i] = (i + 2) % count;
  order[count - 2] = 0;
  order[count - 1] = 1;
  Make(count, order);
  const std::string trace = dir / "trace";
  // Interrupted in its 90th step of ten records: 900 even slots written.
  ASSERT_TRUE(Interrupted(Args("640"), 270, trace));
  const std::vector<Call> calls = ReadTrace(trace);
  Header3 run, back;
  ASSERT_TRUE(NthJournalHeader(calls, 1, run));
  ASSERT_TRUE(NthJournalHeader(calls, 2, back)) << "no put-back's journal";
  EXPECT_LE(NthJournalLength(calls, 1),
            640 + 16 * run.runs + 8 * run.moved + 8328);
  EXPECT_LE(NthJournalLength(calls, 2), 640 + 24 * run.moved + 64 + 8352)
      << "the put-back's plan has " << back.runs << " runs of " << back.moved
      << " slots";
}

// The file's times pinned to whole seconds and the file clock half a
// second after them: they cannot vouch, and the bytes must. Another
// program writes two bytes at at while the journal in steps is named,
// slowed: after the plan, before the first step.
class StepsChanged : public StepsHostile {
 protected:
  RunResult ChangedAt(long at, std::string& edited) {
    Make(200, Shuffled(200, 4));
    edited = old;
    edited.replace(static_cast<size_t>(at), 2, "XY");
    RunOptions options = Reorder(Fault("rename", Names(), 1, ""));
    options.env.push_back("KFAULT_FILE_TIME=1700000000 0");
    options.env.push_back("KFAULT_CLOCK=1700000000 500000000");
    options.env.push_back("KFAULT_FS_TYPE=0xEF53");
    std::vector<std::string> args = Args("640");
    args.insert(args.begin(), "-q");
    Started started;
    EXPECT_TRUE(StartWaiting(dir.path(), args, options, 300, started));
    // In place, the inode kept.
    FILE* f = std::fopen((dir / Data).c_str(), "r+b");
    EXPECT_NE(f, nullptr);
    std::fseek(f, at, SEEK_SET);
    std::fwrite("XY", 1, 2, f);
    std::fclose(f);
    return Wait(started);
  }

  const std::string Said =
      "keldoran-reorder: records.dat: 9 bytes after the last whole record, "
      "which stay as they are\nkeldoran-reorder: records.dat: was changed by "
      "another program during the run; nothing was written\n";
};

TEST_F(StepsChanged, AMovedSlotChangedBeforeTheFirstStepIsFoundByTheBytes) {
  std::string edited;
  RunResult r = ChangedAt(HeaderSize + 7 * RecordSize + 3, edited);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, Said);
  EXPECT_TRUE(SameBytes(ReadFile(dir / Data), edited));
  EXPECT_FALSE(Exists(Named));
  EXPECT_FALSE(Exists(Temporary));
}

// A change to the header or the trailing bytes between the plan and the
// first step, where the times cannot vouch: the bytes are compared with
// their sum too, and the run ends with nothing written. Had it gone on, its
// journal would hold a sum the file no longer has, and a run cut short
// after it would be refused by the next, the file of both orders.
TEST_F(StepsChanged, AHeaderOrTrailingBytesChangedBeforeTheFirstStepAreFound) {
  for (long at : {1L, static_cast<long>(HeaderSize + 200 * RecordSize + 4)}) {
    SCOPED_TRACE("changed at " + std::to_string(at));
    std::string edited;
    RunResult r = ChangedAt(at, edited);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, Said);
    EXPECT_TRUE(SameBytes(ReadFile(dir / Data), edited));
    EXPECT_FALSE(Exists(Named));
  }
}

}  // namespace
