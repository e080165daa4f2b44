/*
 * Checks the performance counter: its unit is the nanosecond, and elapsed time comes back in
 * seconds.
 */
#include "hostlib/system/os_costime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(PerformanceCounterTest, FrequencyIsNanoseconds) { EXPECT_EQ(OsPerformanceFrequency(), 1000000000ull); }

TEST(PerformanceCounterTest, ElapsedIsSmallForNowAndNegativeForTheFuture) {
  const uint64_t now = OsPerformanceCounter();
  const double elapsed = OsPerformanceElapsed(now);
  EXPECT_GE(elapsed, 0.0);
  EXPECT_LT(elapsed, 1.0);
  // Ten seconds ahead must come out negative, near -10; unsigned subtraction without a signed
  // result would give a huge positive number.
  EXPECT_LT(OsPerformanceElapsed(now + 10 * OsPerformanceFrequency()), -9.0);
}

TEST(PerformanceCounterTest, ElapsedFollowsRealTime) {
  const uint64_t start = OsPerformanceCounter();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double elapsed = OsPerformanceElapsed(start);
  EXPECT_GE(elapsed, 0.049);
  EXPECT_LT(elapsed, 5.0);
}
