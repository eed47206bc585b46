// SPDX-License-Identifier: MIT
// The record pool: blocks handed out in order, and releases it refuses.
#include "records/pool.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(RecordPool, RefusesTheReleaseOfABlockItDidNotHandOut) {
  constexpr size_t n = 100;
  ASSERT_TRUE(PoolReserve(3 * n));
  uint8_t* first = static_cast<uint8_t*>(PoolObtain(n));
  uint8_t* second = static_cast<uint8_t*>(PoolObtain(n));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(second, first + n);
  uint8_t elsewhere[n];
  EXPECT_FALSE(PoolRelease(elsewhere, n));
  EXPECT_FALSE(PoolRelease(first + 1, n));      // not a block's start
  EXPECT_FALSE(PoolRelease(first + 2 * n, n));  // not handed out yet
  EXPECT_FALSE(PoolRelease(first, 0));
  EXPECT_TRUE(PoolRelease(second, n));
  EXPECT_TRUE(PoolRelease(first, n));
  EXPECT_FALSE(PoolRelease(first, n));  // every block is back already
  // The pool holds what it was asked for and no more.
  EXPECT_NE(PoolObtain(n), nullptr);
  EXPECT_EQ(PoolObtain(1), nullptr);
}

}  // namespace
