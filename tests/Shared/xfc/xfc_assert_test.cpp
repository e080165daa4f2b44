/*
 * Covers the two halves of assertion reporting separately. The reporting call must print one line
 * here and leave the static task unspawned and without a queue. The task's loop is then driven on
 * a second CAssertTask, which gets a queue under a unique name so that it cannot disturb the
 * static one.
 */
#include "Shared/xfc/src/xfc_assert.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/Shared/xfc/xfc_test_util.h"
#include "tests/platform/qp/support/framework_fixture.h"

using xfc_test::UniqueQueueName;
using xfc_test::WaitUntil;

TEST(AssertTest, MotionFormPrintsExactlyOneLineAndReturns) {
  ScannerTestSettings settings;
  StdoutCapture capture;
  EXPECT_EQ(AssertFailed("ctorCount == 1", "../Shared/common/src/CI2c", 42), 0);
  EXPECT_EQ(capture.Text(), "Assert failed: ctorCount == 1, ../Shared/common/src/CI2c(42)\n");
  CAssertTask* const task = AssertTaskIfBuilt();
  ASSERT_NE(task, nullptr);  // the static one, built at start-up
  EXPECT_FALSE(task->IsSpawned());
  EXPECT_FALSE(task->Queue().IsCreated());
}

TEST(AssertTest, AssertTaskDrainsItsQueueUntilAReceiveFails) {
  ScannerTestSettings settings;
  StdoutCapture capture;
  CAssertTask task;
  ASSERT_EQ(task.Queue().Create(UniqueQueueName("assert").c_str(), 10, 4), 0);
  ASSERT_EQ(task.Spawn("AssertTask", CAssertTask::kPriority, 0, CAssertTask::kStackSize), 0);
  uint32_t const id = 1234U;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(task.Queue().Send(&id, 4, false), 0);
  EXPECT_TRUE(WaitUntil([&] { return task.Queue().GetMessageCount() == 0; }));
  uint16_t const shortItem = 1U;  // not 4 bytes: the receive fails and the task ends
  ASSERT_EQ(task.Queue().Send(&shortItem, 2, false), 0);
  EXPECT_TRUE(WaitUntil([&] { return task.Queue().GetMessageCount() == 0; }));
  ASSERT_EQ(task.Queue().Send(&id, 4, false), 0);
  // Gives a task that is still running the time to take the message; without the pause a count of
  // 1 would prove nothing.
  CTask::Sleep(200);
  EXPECT_EQ(task.Queue().GetMessageCount(), 1);  // nobody drains it any more
}
