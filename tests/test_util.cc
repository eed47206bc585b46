// Scratch directories, files and runs of the built program for the tests.
#include "test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

std::string Binary() {
  const char* env = std::getenv("KELDORAN");
  return env != nullptr && *env != '\0' ? env : KELDORAN_BINARY;
}

ScratchDir::ScratchDir() {
  std::string base = std::filesystem::temp_directory_path().string();
  std::string templ = base + "/keldoran-test-XXXXXX";
  char* made = mkdtemp(templ.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::operator/(const std::string& name) const {
  return path_ + "/" + name;
}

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
  while (at < actual.size() && at < expected.size() &&
         actual[at] == expected[at]) {
    ++at;
  }
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size()
         << " were expected; the first difference is at byte " << at;
}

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
  started.out_path = dir + "/.stdout";
  started.err_path = dir + "/.stderr";
  std::vector<std::string> words = options.prefix;
  words.push_back(Binary());
  words.insert(words.end(), args.begin(), args.end());
  int pid = fork();
  if (pid == 0) {
    int out =
        open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err =
        open(started.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(options.err_fd >= 0 ? options.err_fd : err, 2);
    for (const auto& e : options.env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  started.pid = pid;
  return started;
}

RunResult Wait(const Started& started) {
  int raw = 0;
  waitpid(started.pid, &raw, 0);
  RunResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  result.out = ReadFile(started.out_path);
  result.err = ReadFile(started.err_path);
  std::remove(started.out_path.c_str());
  std::remove(started.err_path.c_str());
  return result;
}

RunResult RunProgram(const std::string& dir,
                     const std::vector<std::string>& args,
                     const RunOptions& options) {
  return Wait(StartProgram(dir, args, options));
}

bool IsReport(const std::string& out, int number) {
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03d", number);
  std::string form =
      std::string("Runtime error ") + digits + " at XXXX:XXXX.\r\n";
  if (out.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    bool hex =
        (out[i] >= '0' && out[i] <= '9') || (out[i] >= 'A' && out[i] <= 'F');
    if (form[i] == 'X' ? !hex : out[i] != form[i]) return false;
  }
  return true;
}
