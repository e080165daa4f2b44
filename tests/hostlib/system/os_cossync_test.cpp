/*
 * Checks the spin lock that lives in a plain 32-bit word: 0 is free, 1 is held. The first test
 * walks one word through its states on one thread; the other two let threads, then processes, add
 * to an ordinary counter under the lock. An exact final count shows that no increment was lost.
 */
#include "hostlib/system/os_cossync.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

TEST(SpinLockTest, TryTakesFreeWordAndRefusesHeldOne) {
  volatile uint32_t word = 0;
  EXPECT_EQ(OsSpinLockTry(&word), OS_STS_SUCCESS);
  EXPECT_EQ(word, 1u);
  EXPECT_EQ(OsSpinLockTry(&word), OS_STS_BUSY);
  EXPECT_EQ(word, 1u);
  OsSpinLockRelease(&word);
  EXPECT_EQ(word, 0u);
  OsSpinLockRelease(&word);  // releasing a free word leaves it free
  EXPECT_EQ(word, 0u);
  EXPECT_EQ(OsSpinLockAcquire(&word), OS_STS_SUCCESS);
  EXPECT_EQ(word, 1u);
  OsSpinLockRelease(&word);
}

TEST(SpinLockTest, TwoThreadsMillionIncrementsEachEndAtTwoMillion) {
  volatile uint32_t word = 0;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 1000000; ++i) {
      (void)(void)OsSpinLockAcquire(&word);
      ++counter;
      OsSpinLockRelease(&word);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 2000000);
  EXPECT_EQ(word, 0u);
}

TEST(SpinLockTest, WordInSharedMemoryGuardsTwoProcesses) {
  struct Shared {
    uint32_t word;
    long counter;
  };
  // A shared anonymous mapping is the same memory in parent and child after fork(), and it starts
  // zeroed, so the lock begins free.
  void* map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* shared = static_cast<Shared*>(map);
  auto work = [shared] {
    for (int i = 0; i < 200000; ++i) {
      (void)(void)OsSpinLockAcquire(&shared->word);
      shared->counter = shared->counter + 1;
      OsSpinLockRelease(&shared->word);
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work();
    // _exit() keeps the child from returning into the test runner.
    _exit(0);
  }
  work();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(shared->counter, 400000);
  munmap(map, sizeof(Shared));
}
