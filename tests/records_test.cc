// SPDX-License-Identifier: MIT
// The write-back in-process: a release that the pool refuses.
#include "records/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "errors.h"
#include "run_state.h"
#include "test_util.h"

namespace {

TEST(StoreRecordsDeathTest, ARefusedReleaseEndsWith204AndRestoresTheFile) {
  // The release is refused before anything is written, when the records
  // that moved hold the bytes of their slots, or after every changed slot
  // was written, which the undo then puts back.
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "after the writes" : "before any write");
    ScratchDir dir;
    std::string data = Pattern(10 + 6 * 50 + 3, 6);
    WriteFile(dir / "data", data);
    // FailRun ends the process, so the run goes on in a child of its own.
    EXPECT_EXIT(
        {
          recsize = 50;
          headerbytes = 10;
          LoadRecords(dir / "data");
          std::swap(RecordTable[0], RecordTable[5]);
          if (written) std::swap(RecordFrom[0], RecordFrom[5]);
          RecordTable[3] += 1;  // no block of the pool starts here
          StoreRecords(dir / "data");
        },
        ::testing::ExitedWithCode(BadRelease), "");
    EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), data));
    EXPECT_NE(access((dir / "data.keldoran-journal").c_str(), F_OK), 0);
  }
}

}  // namespace
