/*
 * Takes the semaphore and mutex wrappers through create, use and destroy. Calls return 0 on
 * success and -1 on failure, and a call made in the wrong state also prints an assertion line,
 * which is captured and compared once MaskNumbers has hidden the source line numbers. Blocking is
 * shown with a second thread or by measured time, so the time bounds leave room for scheduling
 * delay.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "Shared/xfc/src/xfc_counting_semaphore.h"
#include "Shared/xfc/src/xfc_mutex.h"
#include "tests/Shared/xfc/xfc_test_util.h"
#include "tests/platform/qp/support/framework_fixture.h"

using xfc_test::MaskNumbers;
using xfc_test::Timed;

TEST(SemaphoreTest, CountsPostsAndWaits) {
  CCountingSemaphore semaphore;
  EXPECT_FALSE(semaphore.IsCreated());
  ASSERT_EQ(semaphore.Create(), 0);
  EXPECT_TRUE(semaphore.IsCreated());
  EXPECT_EQ(semaphore.Post(), 0);
  EXPECT_EQ(semaphore.Post(), 0);
  EXPECT_EQ(semaphore.Wait(), 0);
  EXPECT_EQ(semaphore.Wait(1000), 0);
  EXPECT_EQ(semaphore.Destroy(), 0);
  EXPECT_FALSE(semaphore.IsCreated());
}

TEST(SemaphoreTest, TimedWaitRoundsUpToWholeSeconds) {
  CCountingSemaphore semaphore;
  ASSERT_EQ(semaphore.Create(), 0);
  // Milliseconds asked for, then seconds expected: 1 ms takes one second and 1500 ms takes two.
  // Nobody posts, so each wait ends with -1.
  const std::pair<int, double> rows[] = {{1, 1.0}, {1500, 2.0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    int result = 0;
    double const took = Timed([&] { result = semaphore.Wait(row.first); });
    EXPECT_EQ(result, -1);
    EXPECT_GT(took, row.second - 0.05);
    EXPECT_LT(took, row.second + 0.5);
  }
}

TEST(SemaphoreTest, ZeroAndMinusOneWaitWithoutLimit) {
  for (int timeout : {0, -1}) {
    SCOPED_TRACE(timeout);
    CCountingSemaphore semaphore;
    ASSERT_EQ(semaphore.Create(), 0);
    std::thread poster([&] {
      // The post comes late on purpose: a timeout of 0 or -1 taken as "do not wait" would return
      // well before the 0.25 s checked below.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)semaphore.Post();
    });
    int result = -1;
    double const took = Timed([&] { result = semaphore.Wait(timeout); });
    // The poster uses the semaphore by reference, so it must end before the semaphore goes out of
    // scope.
    poster.join();
    EXPECT_EQ(result, 0);
    EXPECT_GT(took, 0.25);
  }
}

TEST(SemaphoreTest, BrokenPreconditionsAreReported) {
  StdoutCapture capture;
  CCountingSemaphore semaphore;
  EXPECT_EQ(semaphore.Post(), -1);
  EXPECT_EQ(semaphore.Wait(), -1);
  EXPECT_EQ(semaphore.Destroy(), -1);
  ASSERT_EQ(semaphore.Create(), 0);
  EXPECT_EQ(semaphore.Create(), -1);
  // The refused second Create() leaves the first semaphore in place.
  EXPECT_TRUE(semaphore.IsCreated());
  // Printed by each of the three calls made before Create(); the second Create() prints the
  // negated condition instead.
  const std::string missing = "Assert failed: IsCreated(), ../Shared/xfc/src/xfc_semaphore(#)\n";
  EXPECT_EQ(MaskNumbers(capture.Text()),
            missing + missing + missing + "Assert failed: !IsCreated(), ../Shared/xfc/src/xfc_semaphore(#)\n");
}

TEST(MutexTest, LocksAndAFailedDestroyKeepsTheRecord) {
  CMutex mutex;
  ASSERT_EQ(mutex.Create(), 0);
  ASSERT_EQ(mutex.Lock(), 0);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    (void)mutex.Lock();
    entered = true;
    (void)mutex.Unlock();
  });
  // Gives the other thread time to reach Lock(), where it must stay until the Unlock() below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(entered);
  EXPECT_EQ(mutex.Unlock(), 0);
  other.join();
  EXPECT_TRUE(entered);
  // The join above guarantees that the other thread has unlocked, so this thread can take the
  // mutex again for the Destroy() check.
  ASSERT_EQ(mutex.Lock(), 0);
  EXPECT_EQ(mutex.Destroy(), -1);  // a locked mutex cannot be destroyed
  EXPECT_TRUE(mutex.IsCreated());
  EXPECT_EQ(mutex.Unlock(), 0);
  EXPECT_EQ(mutex.Destroy(), 0);
  EXPECT_FALSE(mutex.IsCreated());
}

TEST(MutexTest, BrokenPreconditionsAreReported) {
  StdoutCapture capture;
  CMutex mutex;
  EXPECT_EQ(mutex.Lock(), -1);
  EXPECT_EQ(mutex.Unlock(), -1);
  EXPECT_EQ(mutex.Destroy(), -1);
  ASSERT_EQ(mutex.Create(), 0);
  EXPECT_EQ(mutex.Create(), -1);
  const std::string missing = "Assert failed: IsCreated(), ../Shared/xfc/src/xfc_mutex(#)\n";
  EXPECT_EQ(MaskNumbers(capture.Text()),
            missing + missing + missing + "Assert failed: !IsCreated(), ../Shared/xfc/src/xfc_mutex(#)\n");
}
