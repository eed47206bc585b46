// SPDX-License-Identifier: MIT
// The write-back in-process: a release that the pool refuses.
#include "records/records.h"

#include <gtest/gtest.h>

#include <string>

#include "errors.h"
#include "run_state.h"
#include "test_util.h"

namespace {

TEST(StoreRecordsDeathTest, ARefusedReleaseEndsWith204AndRestoresTheFile) {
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
        RecordTable[3] += 1;  // no block of the pool starts here
        StoreRecords(dir / "data");
      },
      ::testing::ExitedWithCode(BadRelease), "");
  EXPECT_TRUE(SameBytes(ReadFile(dir / "data"), data));
}

}  // namespace
