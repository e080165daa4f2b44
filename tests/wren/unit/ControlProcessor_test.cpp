// The hub's control threads share one processor; the threads and programs they start
// give it back and use every processor the hub has.
#include "wren/ControlProcessor.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

cpu_set_t Mine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

TEST(ControlProcessorTest, ControlThreadsShareOneProcessorAndWhatTheyStartHasEveryProcessor) {
  const cpu_set_t all = Mine();
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor: every thread shares it already";
  EXPECT_EQ(ControlProcessor::Current(), -1) << "nothing is chosen before the first join";
  ControlProcessor::Leave();  // before any join: nothing changes
  cpu_set_t now = Mine();
  EXPECT_TRUE(CPU_EQUAL(&now, &all));

  int first = -1;
  std::thread control([&] {
    ASSERT_TRUE(ControlProcessor::Join());
    first = ControlProcessor::Current();
    ASSERT_GE(first, 0);
    EXPECT_TRUE(CPU_ISSET(first, &all));
    const cpu_set_t one = Mine();
    EXPECT_EQ(CPU_COUNT(&one), 1);
    EXPECT_TRUE(CPU_ISSET(first, &one));
    // A thread it starts inherits the one processor until it leaves.
    std::thread started([&] {
      const cpu_set_t inherited = Mine();
      EXPECT_EQ(CPU_COUNT(&inherited), 1);
      ControlProcessor::Leave();
      const cpu_set_t left = Mine();
      EXPECT_TRUE(CPU_EQUAL(&left, &all));
    });
    started.join();
    // A child it forks leaves before its exec.
    const pid_t child = fork();
    if (child == 0) {
      ControlProcessor::Leave();
      cpu_set_t set;
      CPU_ZERO(&set);
      _exit(sched_getaffinity(0, sizeof set, &set) == 0 && CPU_EQUAL(&set, &all) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child has every processor";
  });
  control.join();

  // A second control thread joins the processor the first chose, wherever it runs.
  std::thread second([&] {
    ASSERT_TRUE(ControlProcessor::Join());
    EXPECT_EQ(ControlProcessor::Current(), first);
    const cpu_set_t one = Mine();
    EXPECT_EQ(CPU_COUNT(&one), 1);
    EXPECT_TRUE(CPU_ISSET(first, &one));
  });
  second.join();

  now = Mine();
  EXPECT_TRUE(CPU_EQUAL(&now, &all)) << "a thread that never joined keeps its processors";
}

}  // namespace
