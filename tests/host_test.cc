// SPDX-License-Identifier: MIT
// The memory pool: blocks handed out in order, and releases it refuses.
#include "host/host.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(HostPool, RefusesTheReleaseOfABlockItDidNotHandOut) {
  constexpr size_t n = 100;
  ASSERT_TRUE(HostReserve(3 * n));
  uint8_t* first = static_cast<uint8_t*>(HostObtain(n));
  uint8_t* second = static_cast<uint8_t*>(HostObtain(n));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(second, first + n);
  uint8_t elsewhere[n];
  EXPECT_FALSE(HostRelease(elsewhere, n));
  EXPECT_FALSE(HostRelease(first + 1, n));      // not a block's start
  EXPECT_FALSE(HostRelease(first + 2 * n, n));  // not handed out yet
  EXPECT_FALSE(HostRelease(first, 0));
  EXPECT_TRUE(HostRelease(second, n));
  EXPECT_TRUE(HostRelease(first, n));
  EXPECT_FALSE(HostRelease(first, n));  // every block is back already
  // The pool holds what it was asked for and no more.
  EXPECT_NE(HostObtain(n), nullptr);
  EXPECT_EQ(HostObtain(1), nullptr);
}

}  // namespace
