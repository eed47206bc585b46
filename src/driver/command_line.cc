// SPDX-License-Identifier: MIT
// The command line: parameters into run state, names made complete.
#include "driver/command_line.h"

#include <string>
#include <string_view>

#include "end_run.h"
#include "fields.h"
#include "host/host.h"
#include "run_state.h"

std::string ExpandPath(std::string_view name, std::string_view cwd) {
  std::string full;
  if (!name.empty() && name[0] == '/') {
    full = name;
  } else if (cwd.empty()) {
    // Without a current directory the name is left to the system to find:
    // putting "/" in front could name a different file.
    return std::string(name);
  } else {
    full = cwd;
    if (full.back() != '/') full += '/';
    full += name;
  }
  // Each piece of full is a "/" and the component after it, up to the next
  // "/". The result is built piece by piece.
  std::string result;
  size_t at = 0;
  while (at < full.size()) {
    size_t next = full.find('/', at + 1);
    if (next == std::string::npos) next = full.size();
    std::string_view piece(full.data() + at, next - at);
    if (piece == "/.") {
      // dropped with its "/"
    } else if (piece == "/..") {
      size_t last = result.rfind('/');
      if (last != std::string::npos) result.resize(last);
    } else {
      result += piece;
    }
    at = next;
  }
  if (result.empty()) result.push_back('/');
  return result;
}

namespace {

// Makes a name complete against the current directory (see ExpandPath).
std::string MakeFullPath(std::string_view name) {
  if (!name.empty() && name[0] == '/') return ExpandPath(name, "");
  return ExpandPath(name, HostCurrentDirectory());
}

}  // namespace

bool ReadCommandLine(int argc, char** argv) {
  for (auto& slot : RecordTable) slot = nullptr;
  RecordCount = 0;
  SwapList.count = 0;
  recsize = 0;
  headerbytes = 0;
  journal_recovered = false;
  const char* strict_mode = HostEnvironment("KELDORAN_STRICT");
  strict = strict_mode != nullptr && *strict_mode != '\0' &&
           std::string_view(strict_mode) != "0";

  int count = argc > 0 ? argc - 1 : 0;
  if (count == 0) return false;
  if (count < 3) EndRun(ExitTooFewParameters);

  recsize = ReadNumberParameter(argv[1]).value;
  datafile_as_given = argv[2];
  swapfile_as_given = argv[3];
  datafile = MakeFullPath(argv[2]);
  swapfile = MakeFullPath(argv[3]);
  if (count > 3) headerbytes = ReadNumberParameter(argv[4]).value;
  return true;
}
