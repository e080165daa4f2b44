/*
 * Checks that a failed assertion builds and spawns a process-wide task on first use, and that
 * failures from two different threads both go through it. Captured standard output is the
 * evidence: the task's start line must appear once between the two failure lines, while the queue
 * must end up empty.
 */
#include <gtest/gtest.h>
#include <mqueue.h>

#include <string>
#include <thread>

#include "Shared/xfc/src/xfc_assert.h"
#include "tests/Shared/xfc/xfc_test_util.h"
#include "tests/platform/qp/support/framework_fixture.h"

using xfc_test::MaskNumbers;
using xfc_test::WaitUntil;

namespace {

// The search resumes one character after the last hit, so overlapping matches count: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// The assertion task is process-wide and lives until the process ends, so this
// program holds this one test. The task keeps its queue; the test removes the name.
TEST(AssertPanelTest, FirstFailureSpawnsTheTaskOnceAndEachFailureReachesItsQueue) {
  ScannerTestSettings settings;
  // As a destructor, the unlink also runs when a fatal assertion returns early from the test.
  struct RemoveQueueName {
    std::string name;
    ~RemoveQueueName() { mq_unlink(name.c_str()); }
  } const removeQueueName{settings.Settings().assertQueue};
  StdoutCapture capture;
  EXPECT_EQ(AssertTaskIfBuilt(), nullptr);
  EXPECT_EQ(AssertFailed("IsCreated()", "../Shared/xfc/src/xfc_mutex", 7), 0);
  int fromThread = -1;
  std::thread([&] { fromThread = AssertFailed("x", "y", 1); }).join();
  EXPECT_EQ(fromThread, 0);
  CAssertTask* const task = AssertTaskIfBuilt();
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->IsSpawned());
  EXPECT_EQ(task->Queue().Name(), settings.Settings().assertQueue);
  // The task drains the queue on its own thread, so the count is polled rather than read once.
  EXPECT_TRUE(WaitUntil([&] { return task->Queue().GetMessageCount() == 0; }));
  const std::string text = capture.Text();
  EXPECT_EQ(Count(text, "CTask(AssertTask)\n"), 1U) << text;
  EXPECT_EQ(MaskNumbers(text),
            "Assert failed: IsCreated(), ../Shared/xfc/src/xfc_mutex(#)\n"
            "PID[#] Prio=# : CTask(AssertTask)\n"
            "Assert failed: x, y(#)\n");
}
