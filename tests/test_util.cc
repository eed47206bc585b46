// SPDX-License-Identifier: MIT
// Scratch directories, files and runs of the built program for the tests.
#include "test_util.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// An empty KELDORAN counts as unset, so clearing the variable falls back to the path compiled in
// as KELDORAN_BINARY.
std::string Binary() {
  const char* env = std::getenv("KELDORAN");
  return env != nullptr && *env != '\0' ? env : KELDORAN_BINARY;
}

std::string CheckBinary() {
  const char* env = std::getenv("KELDORAN_CHECK");
  return env != nullptr && *env != '\0' ? env : KELDORAN_CHECK_BINARY;
}

std::string ReorderBinary() {
  const char* env = std::getenv("KELDORAN_REORDER");
  return env != nullptr && *env != '\0' ? env : KELDORAN_REORDER_BINARY;
}

// mkdtemp rewrites the six X's in place, so it needs templ's own writable buffer. A failure
// aborts, which means a constructed ScratchDir has a directory.
ScratchDir::ScratchDir() {
  std::string base = std::filesystem::temp_directory_path().string();
  std::string templ = base + "/keldoran-test-XXXXXX";
  char* made = mkdtemp(templ.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

// A test may have taken the owner's rights from the directory, and remove_all could then not list
// or empty it, so they are added back first. The error_code overloads keep failures from throwing
// out of a destructor.
ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::operator/(const std::string& name) const {
  return path_ + "/" + name;
}

// On failure path stays empty, which is what made() and the destructor go by, and why says what
// went wrong.
LoopFileSystem::LoopFileSystem(const std::string& kind) {
  std::string image = holder / "image";
  std::string mount_at = holder / "mnt";
  if (mkdir(mount_at.c_str(), 0700) != 0) {
    why = "no directory to mount on";
    return;
  }
  // XFS takes no less than 300 MiB.
  std::string mkfs =
      kind == "xfs" ? "mkfs.xfs -q -f -m reflink=1" : "mkfs." + kind + " -q -f";
  // The steps are joined by &&, so nothing is mounted unless the image was made and formatted.
  // Missing tools, or no right to mount, show up as a non-zero status.
  std::string made_it = "truncate -s " +
                        std::string(kind == "xfs" ? "300M" : "256M") + " '" +
                        image + "' && " + mkfs + " '" + image +
                        "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" +
                        mount_at + "' 2>/dev/null";
  if (std::system(made_it.c_str()) != 0) {
    why = "a " + kind + " on a loop device cannot be made and mounted here";
    return;
  }
  // Set last, so that the destructor unmounts only what was mounted.
  path = mount_at;
}

// This body runs before holder is destroyed, so the mount is gone from the tree before remove_all
// walks the directory. MNT_DETACH takes it away even while something still has a file open there.
LoopFileSystem::~LoopFileSystem() {
  if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
}

void LoopFileSystem::Sync() const {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
}

// Counts the blocks open to unprivileged users, in bytes, or gives -1 on failure. The cast comes
// before the product so that it is made in 64 bits.
int64_t LoopFileSystem::Free() const {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return -1;
  return static_cast<int64_t>(fs.f_bavail) * fs.f_bsize;
}

// took counts only what is written here, yet it becomes the file's length, so name should be a new
// or empty file. The result is what the file keeps: 200 MiB written with leave at 4 MiB gives 196
// MiB, and a leave larger than the file gives 0.
int64_t LoopFileSystem::Fill(const std::string& name, int64_t leave) const {
  int fd = open((*this / name).c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  std::string piece(1 << 20, 'f');
  int64_t took = 0;
  for (;;) {
    // A short write still counts; the loop ends at the first call that writes nothing or fails.
    ssize_t put = write(fd, piece.data(), piece.size());
    if (put <= 0) break;
    took += put;
  }
  fsync(fd);
  took = std::max<int64_t>(0, took - leave);
  if (ftruncate(fd, took) != 0) took = -1;
  close(fd);
  // The blocks just given back may not count as free until the file system is synced, and Free is
  // to see them.
  Sync();
  return took;
}

// A length of 0 clones the whole file with FICLONE and truncates to first. A range clone must keep
// the rest of to, so it opens without O_TRUNC, and offset applies to both files alike.
bool LoopFileSystem::Reflink(const std::string& from, const std::string& to,
                             int64_t offset, int64_t length) const {
  int in = open((*this / from).c_str(), O_RDONLY | O_CLOEXEC);
  int out =
      open((*this / to).c_str(),
           O_WRONLY | O_CREAT | (length == 0 ? O_TRUNC : 0) | O_CLOEXEC, 0600);
  struct file_clone_range range = {};
  range.src_fd = in;
  range.src_offset = range.dest_offset = static_cast<uint64_t>(offset);
  range.src_length = static_cast<uint64_t>(length);
  bool done = in >= 0 && out >= 0 &&
              (length == 0 ? ioctl(out, FICLONE, in)
                           : ioctl(out, FICLONERANGE, &range)) == 0;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return done;
}

// When not root it returns true and leaves options alone. Otherwise it replaces any prefix already
// set. The directory needs 0755 because mkdtemp makes it 0700, which another user cannot enter,
// and "swaps" must already exist or chmod fails.
bool AsUnprivilegedUser(const ScratchDir& dir, RunOptions& options) {
  if (geteuid() != 0) return true;
  if (access("/usr/bin/setpriv", X_OK) != 0) return false;
  options.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups"};
  return chmod(dir.path().c_str(), 0755) == 0 &&
         chmod((dir / "swaps").c_str(), 0644) == 0;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

::testing::AssertionResult SameBytes(const std::string& actual,
                                     const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  // Where one string is the start of the other, at stops at the shorter length: "abc" against
  // "abcd" reports byte 3.
  while (at < actual.size() && at < expected.size() &&
         actual[at] == expected[at]) {
    ++at;
  }
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size()
         << " were expected; the first difference is at byte " << at;
}

// A linear congruential generator modulo 2^32: the same seed gives the same bytes, and a smaller n
// gives a prefix of them. Each byte is the top eight bits of x, since the low bits of such a
// generator repeat after short periods. With seed 0, x goes from 1 to 0x41C67EA6 and the first
// byte is 0x41.
std::string Pattern(size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

Started StartProgram(const std::string& dir,
                     const std::vector<std::string>& args,
                     const RunOptions& options) {
  Started started;
  // Runs that overlap keep their output apart.
  static int runs = 0;
  // Counted over the whole test process, not for each directory.
  ++runs;
  started.out_path = dir + "/.stdout-" + std::to_string(runs);
  started.err_path = dir + "/.stderr-" + std::to_string(runs);
  std::vector<std::string> words = options.prefix;
  words.push_back(options.binary.empty() ? Binary() : options.binary);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so words must not change from here until the
  // exec; the same holds for env and envp below.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // The options' settings replace those of the same name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view have = *e;
    bool replaced = false;
    for (const auto& mine : options.env) {
      // Names are compared with their '=', so "KFAULT_NTH=2" replaces KFAULT_NTH but not a longer
      // name that starts alike. Each setting needs its '=': without one, eq + 1 wraps to 0 and the
      // empty prefixes match every variable.
      size_t eq = mine.find('=');
      replaced |=
          have.substr(0, eq + 1) == std::string_view(mine).substr(0, eq + 1);
    }
    if (!replaced) env.push_back(*e);
  }
  env.insert(env.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Opened here, close-on-exec, so that only their copies on 0, 1 and 2
  // reach the program.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int out = open(started.out_path.c_str(), flags, 0600);
  int err = open(started.err_path.c_str(), flags, 0600);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) {
    ADD_FAILURE() << "cannot open the run's standard files";
    std::abort();
  }
  int pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    std::abort();
  }
  if (pid == 0) {
    // A child that cannot get as far as the program ends with 127, which Wait hands on as its
    // status. _exit skips the exit handlers and stream buffers copied from the test process.
    if (chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(options.out_fd >= 0 ? options.out_fd : out, 1);
    dup2(options.err_fd >= 0 ? options.err_fd : err, 2);
    // These come after the standard three and can therefore replace them. They are made in order,
    // so a target that is a later pair's source is overwritten first: (5,6) then (6,7) puts 5's
    // file on both. A pair with equal numbers leaves close-on-exec as it was, since dup2 then does
    // nothing.
    for (auto [ours, theirs] : options.inherited) dup2(ours, theirs);
    for (int fd : options.closed) close(fd);
    // What the test's own runner left open is not handed on: the program
    // gets the descriptors the options name and no others.
    for (int fd = 3; fd < 1024; ++fd) {
      bool handed = false;
      for (auto [ours, theirs] : options.inherited) handed |= fd == theirs;
      if (!handed) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Soft and hard limits are set alike, so an unprivileged program cannot raise them again. They
    // come after the dup2 calls because a low RLIMIT_NOFILE would make dup2 refuse higher numbers.
    for (auto [resource, value] : options.limits) {
      struct rlimit limit = {static_cast<rlim_t>(value),
                             static_cast<rlim_t>(value)};
      if (setrlimit(resource, &limit) != 0) _exit(127);
    }
    // The stopping signals' own actions, whatever the test's runner left
    // ignored (a shell's background job ignores SIGINT and SIGQUIT).
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(sig, SIG_DFL);
    // Must follow the loop above, which would undo it. An ignored signal stays ignored across
    // exec.
    if (options.ignore_sigint) signal(SIGINT, SIG_IGN);
    // A name without a slash is looked up in the PATH of the test process, not the one in envp. A
    // relative path with a slash is taken from dir, because of the chdir.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(err);
  close(in);
  started.pid = pid;
  return started;
}

// Call it once for each Started: it reaps the process and deletes the output files. A run killed
// by SIGKILL gets status 128 + 9 = 137. When options sent the output to another descriptor, the
// file made for it is empty and so is the string here.
RunResult Wait(const Started& started) {
  int raw = 0;
  struct rusage usage = {};
  wait4(started.pid, &raw, 0, &usage);
  RunResult result;
  result.peak_kib = usage.ru_maxrss;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  result.out = ReadFile(started.out_path);
  result.err = ReadFile(started.err_path);
  std::remove(started.out_path.c_str());
  std::remove(started.err_path.c_str());
  return result;
}

::testing::AssertionResult WaitAtMost(const Started& started, int seconds,
                                      RunResult& result) {
  // Ended runs stay waitable: waitid with WNOWAIT looks without reaping.
  bool ended = Eventually(
      [&] {
        // With WNOHANG, waitid also returns 0 when nothing has ended, so info starts zeroed and
        // si_pid tells the two apart.
        siginfo_t info = {};
        return waitid(P_PID, static_cast<id_t>(started.pid), &info,
                      WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == started.pid;
      },
      std::chrono::seconds(seconds));
  // Wait blocks without a limit, so a late run is killed first; result is filled in either way.
  if (!ended) kill(started.pid, SIGKILL);
  result = Wait(started);
  if (ended) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the run had not ended after " << seconds << " s";
}

void SmallRunTest::SetUp() {
  // 817 bytes in all. The header and record sizes must agree with those in args and in the
  // Reordered call below.
  data = Pattern(10 + 8 * 100 + 7, 5);
  WriteFile(dir / "records.dat", data);
  WriteFile(dir / "swaps", "0 7\r\n1 2\r\n");
  reordered = Reordered(data, 10, 100, {7, 2, 1, 3, 4, 5, 6, 0});
}

std::string Reordered(const std::string& data, size_t header, size_t recsize,
                      const std::vector<int>& order) {
  std::string result = data;
  for (size_t n = 0; n < order.size(); ++n) {
    // Records are read from data, not from result, so one already overwritten is still found: {1,
    // 0} exchanges two records. The header and any bytes after the last record stay as they are.
    result.replace(header + n * recsize, recsize,
                   data.substr(header + order[n] * recsize, recsize));
  }
  return result;
}

// For 4 this gives 3, 1, 2, 0. count must be at least 1, as an empty vector has no front or back.
std::vector<int> EndsExchanged(int count) {
  std::vector<int> order(count);
  for (int n = 0; n < count; ++n) order[n] = n;
  std::swap(order.front(), order.back());
  return order;
}

RunResult RunProgram(const std::string& dir,
                     const std::vector<std::string>& args,
                     const RunOptions& options) {
  return Wait(StartProgram(dir, args, options));
}

::testing::AssertionResult EndedWithReport(const RunResult& r, int number,
                                           const std::string& file,
                                           const std::string& before) {
  if (r.status != number || !IsReport(r.out, number)) {
    return ::testing::AssertionFailure()
           << "status " << r.status << " and \"" << r.out
           << "\" where the report for " << number << " was expected";
  }
  if (!::testing::Matches(SaysInPlainWords(number))(r.err)) {
    return ::testing::AssertionFailure() << "standard error: " << r.err;
  }
  ::testing::AssertionResult same = SameBytes(ReadFile(file), before);
  if (!same)
    return ::testing::AssertionFailure() << file << ": " << same.message();
  return ::testing::AssertionSuccess();
}

::testing::Matcher<const std::string&> SaysInPlainWords(int number) {
  // The whole text has to match, so a line without the "keldoran: " start, or anything after the
  // last CR LF, fails it. The number is not padded here, unlike in ReportFor.
  return ::testing::MatchesRegex(
      "(keldoran: [^\r\n]*\r\n)*keldoran: "
      "[^\r\n]* \\(error " +
      std::to_string(number) + "\\)\r\n");
}

// getline drops the LF but keeps a CR, so for a CR LF file line must end in "\r". A missing file
// counts 0.
int CountLines(const std::string& path, const std::string& line) {
  std::ifstream in(path);
  int n = 0;
  for (std::string got; std::getline(in, got);) n += got == line;
  return n;
}

// The settings travel in the environment, where StartProgram puts them in place of inherited ones;
// an LD_PRELOAD already set is replaced, not extended.
RunOptions Fault(const std::string& call, const std::string& name, int nth,
                 const std::string& err) {
  RunOptions options;
  options.env = {"LD_PRELOAD=" KELDORAN_FAULTS,
                 // The sanitizers' runtime need not come first.
                 "ASAN_OPTIONS=verify_asan_link_order=0", "KFAULT_CALL=" + call,
                 "KFAULT_PATH=" + name, "KFAULT_NTH=" + std::to_string(nth),
                 "KFAULT_ERRNO=" + err};
  return options;
}

RunOptions Watched(const std::string& names) {
  // No call is the 0th.
  return Fault("", names, 0, "");
}

::testing::AssertionResult StartWaiting(const std::string& dir,
                                        const std::vector<std::string>& args,
                                        RunOptions options, int ms,
                                        Started& started) {
  std::string mark = dir + "/.waiting";
  // A mark left by an earlier run in dir would be taken for this run's.
  std::remove(mark.c_str());
  options.env.push_back("KFAULT_MARK=" + mark);
  options.env.push_back("KFAULT_DELAY_MS=" + std::to_string(ms));
  started = StartProgram(dir, args, options);
  bool ended = false;
  bool came = Eventually(
      [&] {
        int raw;
        // This reaps the run if it has ended. The predicate is then true and is not asked again,
        // so the kill below cannot reach a pid that was already collected. On success the run is
        // still unreaped, for Wait to collect.
        ended = waitpid(started.pid, &raw, WNOHANG) == started.pid;
        return ended || access(mark.c_str(), F_OK) == 0;
      },
      std::chrono::seconds(10));
  if (came && !ended) return ::testing::AssertionSuccess();
  if (!ended) {
    // Late: the run is not left behind.
    kill(started.pid, SIGKILL);
    waitpid(started.pid, nullptr, 0);
  }
  // Not to be passed on to Wait, since wait4 takes -1 as any child.
  started.pid = -1;
  return ::testing::AssertionFailure()
         << (ended ? "the run ended before the slowed call came"
                   : "the slowed call never came");
}

::testing::Matcher<const std::string&> ReportFor(int number) {
  // Room for three digits and the terminator: 5 becomes "005", and a number above 999 would be cut
  // short.
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", number);
  return ::testing::MatchesRegex(std::string("Runtime error ") + digits +
                                 " at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n");
}

bool IsReport(const std::string& out, int number) {
  return ::testing::Matches(ReportFor(number))(out);
}

// The predicate is asked before the clock is read, so it runs at least once even with a timeout of
// 0. Its own running time is not cut off. The steady clock keeps changes of the system time out of
// the wait.
bool Eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

::testing::AssertionResult ConsoleIs(const std::string& err,
                                     const std::string& fixed) {
  if (err.compare(0, fixed.size(), fixed) != 0) {
    return ::testing::AssertionFailure()
           << ::testing::PrintToString(err) << " does not start with "
           << ::testing::PrintToString(fixed);
  }
  size_t skips = 0;
  for (size_t at = 0; at < fixed.size();) {
    // Looks only at the start of each line, 11 being the length of "Skipping : "; the same words
    // later in a line do not count.
    skips += fixed.compare(at, 11, "Skipping : ") == 0;
    size_t end = fixed.find("\r\n", at);
    at = end == std::string::npos ? fixed.size() : end + 2;
  }
  std::string rest = err.substr(fixed.size());
  // With nothing skipped, no summary may follow the fixed lines.
  if (skips == 0) {
    if (rest.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "after the fixed lines: " << ::testing::PrintToString(rest);
  }
  const std::string reason = "line [0-9]+ \\([a-z ]+\\)";
  std::string said = "keldoran: " + std::to_string(skips) +
                     (skips == 1 ? " line" : " lines") + " skipped: " + reason +
                     "(, " + reason + "){0,2}(, and [0-9]+ more)?; " +
                     "keldoran-check explains them all" +
                     "(; keldoran-reorder has no such limit)?\r\n";
  if (::testing::Matches(::testing::MatchesRegex(said))(rest)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "after the fixed lines: " << ::testing::PrintToString(rest)
         << ", where one line was to say that " << skips << " were skipped";
}
