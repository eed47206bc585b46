// SPDX-License-Identifier: MIT
// The journal's reader on any bytes under the journal's name of a small
// data file, through the recovery a run starts with. It never crashes; a
// journal it refuses leaves the data file and the journal as they were,
// and judging it again says the same; one it takes writes only the run's
// records.
//
// The first byte of an input is a flag, the rest the journal. With bit 0
// set, the journal's last 8 bytes are replaced by the XXH3 of the bytes
// before them, the sum a whole journal ends in, so that mutations reach
// the header's and the entries' meaning instead of stopping at the sum.
// With bit 1 set, bytes 120 to 127 are replaced by the XXH3 of the 120
// before them, the sum of the header of a journal in steps, for the same.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host.h"
#include "journal/journal.h"

namespace {

// Four header bytes, eight records of four bytes, three trailing bytes.
const std::string Data = "KLD\nr0-\nr1-\nr2-\nr3-\nr4-\nr5-\nr6-\nr7-\nend";
constexpr RunRecords Run = {4, 4};
constexpr size_t TrailingStart = 36;  // where the trailing bytes start

// A directory of the fuzzer's own, on a memory file system where there is
// one: a recovery syncs the file and the directory.
std::string MakeDirectory() {
  const char* tmp = getenv("TMPDIR");
  for (std::string base :
       {"/dev/shm", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"}) {
    std::string name = base + "/journal-fuzz-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) return name;
  }
  abort();
}

void Put(const std::string& path, const std::string& bytes) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) abort();
  if (write(fd, bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size())) {
    abort();
  }
  close(fd);
}

// The file's bytes, or "<none>" when it is not there.
std::string Get(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<none>";
  std::string bytes;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, got);
  close(fd);
  return bytes;
}

// Recover on the data file as a run opens it, under its lock.
Recovery RecoverData(const std::string& path, JournalPlace& place) {
  HostFileState state;
  int fd = HostOpen(path.c_str(), true, &state);
  if (fd < 0 || HostLockAlone(fd) != 0) abort();
  place = FindJournalPlace(path, fd, state, "keldoran");
  if (place.directory.empty()) abort();
  Recovery r = Recover(place, path, fd, state, state.size, Run);
  HostClose(fd);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = MakeDirectory();
  static const std::string path = dir + "/records.dat";
  // What the fuzzer made goes when it ends.
  static const struct Cleanup {
    ~Cleanup() {
      unlink((path + JournalSuffix).c_str());
      unlink((path + JournalNewSuffix).c_str());
      unlink(path.c_str());
      rmdir(dir.c_str());
    }
  } cleanup;
  if (size == 0) return 0;
  std::string journal(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) != 0 && journal.size() >= 8) {
    uint64_t sum = XXH3_64bits(journal.data(), journal.size() - 8);
    for (int i = 0; i < 8; ++i) {
      journal[journal.size() - 8 + i] = static_cast<char>(sum >> (8 * i));
    }
  }
  if ((data[0] & 2) != 0 && journal.size() >= 128) {
    uint64_t sum = XXH3_64bits(journal.data(), 120);
    for (int i = 0; i < 8; ++i) {
      journal[120 + i] = static_cast<char>(sum >> (8 * i));
    }
  }
  // A journal in steps may redo a step whose bytes stand already.
  const bool in_steps = journal.size() >= 12 &&
                        journal.compare(0, 8, "KLDRJRNL") == 0 &&
                        journal[8] == 3 && journal[9] == 0 &&
                        journal[10] == 0 && journal[11] == 0;
  Put(path, Data);
  Put(path + JournalSuffix, journal);
  JournalPlace place;
  Recovery first = RecoverData(path, place);
  std::string after = Get(path);
  switch (first.outcome) {
    case Recovery::Nothing:
      abort();  // a file stands under the journal's name
    case Recovery::Failed:
      abort();  // nothing fails on a sound file system
    case Recovery::Refused: {
      if (after != Data || Get(place.name) != journal) abort();
      // Judging reads only, and keeps nothing of one journal for the next.
      Recovery again = RecoverData(path, place);
      if (again.outcome != Recovery::Refused || again.said != first.said ||
          Get(path) != Data) {
        abort();
      }
      break;
    }
    case Recovery::Done: {
      // It says whether it wrote, writes only bytes that differ, and only
      // in the run's records.
      if (after.size() != Data.size() ||
          (!in_steps && first.wrote != (after != Data)) ||
          (!first.wrote && after != Data) ||
          after.compare(0, Run.header, Data, 0, Run.header) != 0 ||
          after.compare(TrailingStart, std::string::npos, Data,
                        TrailingStart) != 0) {
        abort();
      }
      if (Get(place.name) != "<none>") abort();
      // The journal is gone, and with it anything to do.
      Recovery again = RecoverData(path, place);
      if (again.outcome != Recovery::Nothing || Get(path) != after) abort();
      break;
    }
  }
  unlink(place.name.c_str());
  return 0;
}
