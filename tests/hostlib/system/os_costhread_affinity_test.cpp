/*
 * Checks that processor masks reach the operating system's threads, both when set on one COsThread
 * and when stored for the process. The started thread records the mask it really has and then
 * waits until it is stopped, so it is alive while the test changes its binding. The tests are
 * skipped on a machine with one processor.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/system/os_costhread.h"
#include "tests/support/log_capture.h"

namespace {

// Asks the kernel about the calling thread, which is what 0 means here. Bit n stands for processor
// n, and processors from 64 up are left out.
uint64_t CallingThreadMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu) mask |= CPU_ISSET(cpu, &set) ? 1ull << cpu : 0;
  return mask;
}

std::atomic<uint64_t> g_seenMask{0};

uint32_t ReportMaskProc(COsThread* thread) {
  g_seenMask = CallingThreadMask();
  while (thread->GetRunState() == 1) (void)thread->EventWait(OS_INFINITE, __FILE__, __LINE__);
  thread->Exit();
  return 0;
}

// Two's complement leaves just the lowest set bit: for 12 (binary 1100) the result is 4, and for 0
// it is 0.
uint64_t LowestCpu(uint64_t mask) { return mask & (~mask + 1); }

}  // namespace

TEST(ThreadAffinityTest, SetAffinityBindsTheThread) {
  if (COsCfg::InfoGetCpuTotal() <= 1) GTEST_SKIP() << "one processor: affinity calls do nothing";
  COsThread thread;
  ASSERT_EQ(thread.Start("affinity", ReportMaskProc, nullptr), OS_STS_SUCCESS);
  const uint64_t all = thread.GetAffinity();
  ASSERT_NE(all, 0u);
  const uint64_t one = LowestCpu(all);
  EXPECT_EQ(thread.SetAffinity(one), OS_STS_SUCCESS);
  EXPECT_EQ(thread.GetAffinity(), one);
  EXPECT_EQ(thread.SetAffinity(0), OS_STS_SUCCESS);  // 0 keeps the current mask
  EXPECT_EQ(thread.GetAffinity(), one);
  (void)thread.Stop(false, 5000);
}

TEST(ThreadAffinityTest, MaskWithoutUsableProcessorFails) {
  if (COsCfg::InfoGetCpuTotal() <= 1) GTEST_SKIP() << "one processor: affinity calls do nothing";
  LogCapture log;
  COsThread thread;
  ASSERT_EQ(thread.Start("affinity", ReportMaskProc, nullptr), OS_STS_SUCCESS);
  // Processors the machine does not have: a mask of only those can never be applied
  // (processors merely outside this thread's current mask might be).
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  if (configured >= 64) GTEST_SKIP() << "all 64 mask bits name processors";
  // With 8 configured processors this sets bits 8 to 63, and LowestCpu() then picks 0x100. The
  // check above keeps the shift below 64, from where on it is undefined.
  const uint64_t outside = ~((uint64_t{1} << configured) - 1);
  EXPECT_EQ(thread.SetAffinity(LowestCpu(outside)), OS_STS_FAIL);
  EXPECT_EQ(log.CountContaining("SetThreadAffinityMask failed..."), 1u);
  (void)thread.Stop(false, 5000);
}

TEST(ThreadAffinityTest, StoredProcessMaskAppliesToNewThreads) {
  if (COsCfg::InfoGetCpuTotal() <= 1) GTEST_SKIP() << "one processor: affinity calls do nothing";
  const uint64_t one = LowestCpu(CallingThreadMask());
  OsThreadStoreAffinity(one);
  g_seenMask = 0;
  COsThread thread;
  ASSERT_EQ(thread.Start("stored", ReportMaskProc, nullptr), OS_STS_SUCCESS);
  for (int i = 0; i < 500 && g_seenMask == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_seenMask.load(), one);
  (void)thread.Stop(false, 5000);
  // The stored mask is process-wide; resetting it keeps later tests from starting bound threads.
  OsThreadStoreAffinity(0);
}

TEST(ThreadAffinityTest, ProcessWideSetterBindsTheCallingThread) {
  if (COsCfg::InfoGetCpuTotal() <= 1) GTEST_SKIP() << "one processor: affinity calls do nothing";
  // Runs on its own thread so that the test runner's thread keeps its mask.
  std::thread worker([] {
    const uint64_t before = CallingThreadMask();
    const uint64_t one = LowestCpu(before);
    EXPECT_EQ(OsThreadSetAffinity(one), OS_STS_SUCCESS);
    EXPECT_EQ(CallingThreadMask(), one);
    EXPECT_EQ(OsThreadSetAffinity(0), OS_STS_SUCCESS);  // 0: the process mask again
    EXPECT_NE(CallingThreadMask(), 0u);
  });
  worker.join();
  OsThreadStoreAffinity(0);
}
