/*
 * Checks against real sleeps that a stopwatch counts milliseconds while running, holds its reading
 * once stopped, and drops that reading when started again.
 */
#include "platform/libclock/StopWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(StopWatchTest, NewWatchIsStoppedAtZero) {
  StopWatch watch;
  EXPECT_FALSE(watch.isRunning());
  EXPECT_EQ(watch.elapsedTime(), 0U);
  watch.stop();
  EXPECT_FALSE(watch.isRunning());
}

TEST(StopWatchTest, ElapsedGrowsWhileRunningAndFreezesOnStop) {
  StopWatch watch;
  watch.start();
  EXPECT_TRUE(watch.isRunning());
  uint32_t last = watch.elapsedTime();
  for (int i = 0; i < 5; ++i) {
    SleepMs(10);
    const uint32_t now = watch.elapsedTime();
    EXPECT_GE(now, last + 9U);
    last = now;
  }
  watch.stop();
  EXPECT_FALSE(watch.isRunning());
  const uint32_t frozen = watch.elapsedTime();
  // Five rounds that each added at least 9 make 45; sleeps can overrun, so the ceiling is loose.
  EXPECT_GE(frozen, 45U);
  EXPECT_LT(frozen, 5000U);
  SleepMs(20);
  EXPECT_EQ(watch.elapsedTime(), frozen);
  watch.stop();
  EXPECT_EQ(watch.elapsedTime(), frozen);
}

TEST(StopWatchTest, StartAgainBeginsFromZero) {
  StopWatch watch;
  watch.start();
  SleepMs(30);
  watch.stop();
  watch.start();
  EXPECT_TRUE(watch.isRunning());
  // The first run slept at least 30 ms, so a watch that added both runs together would fail here.
  EXPECT_LT(watch.elapsedTime(), 30U);
}

}  // namespace
