// Hardware breakpoints: the editing thread's steps on the recording fake, and real
// breakpoints through the Linux back end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "hostlib/port/debugregs_fake.h"
#include "hostlib/system/os_costhread.h"
#include "tests/support/log_capture.h"

namespace {

// The lower of the two dr7 enable bits of register n, so registers 0 to 3 give 0x1, 0x4, 0x10 and
// 0x40.
uint64_t Enable(int n) { return uint64_t{1} << (2 * n); }

// The thread's registers with registers of mask in use.
void Occupy(OsPortDebugRegsFake& fake, uint64_t threadId, unsigned mask) {
  OsPortDebugRegisters registers{};
  for (int n = 0; n < 4; ++n) {
    if (mask & (1u << n)) registers.dr7 |= Enable(n);
  }
  fake.SetRegisters(threadId, registers);
}

// A thread of this process that waits until told to end.
class Target {
 public:
  // The constructor returns only once the new thread has stored its id, so Id() never gives 0 to a
  // test.
  Target()
      : m_thread([this] {
          m_id = OsThreadGetId();
          while (!m_end) std::this_thread::yield();
        }) {
    while (!m_id) std::this_thread::yield();
  }
  ~Target() {
    m_end = true;
    m_thread.join();
  }
  uint64_t Id() const { return m_id; }

 private:
  // Members are built in this order, so both atomics exist before the thread that uses them
  // starts; m_thread has to stay last.
  std::atomic<uint64_t> m_id{0};
  std::atomic<bool> m_end{false};
  std::thread m_thread;
};

}  // namespace

TEST(HwBpFakeTest, EachConditionAndSizeGivesItsFieldsInEachRegister) {
  LogCapture capture(0);
  OsPortDebugRegsFake fake;
  const uint64_t self = OsThreadGetId();
  // The two-bit dr7 codes expected for each condition and size follow the processor's encoding,
  // not counting order: condition 1 becomes 3 and condition 2 becomes 1, size 2 becomes 3 and size
  // 3 becomes 2.
  const uint64_t access[3] = {0, 3, 1};
  const uint64_t length[4] = {0, 1, 3, 2};
  int variable = 0;
  for (int n = 0; n < 4; ++n) {
    for (uint32_t condition = 0; condition < 3; ++condition) {
      for (uint32_t size = 0; size < 4; ++size) {
        SCOPED_TRACE(testing::Message() << "register " << n << " condition " << condition << " size " << size);
        // Registers below n in use, with access and length bits of their own that must stay.
        OsPortDebugRegisters before{};
        // For n = 2 this gives 0xFF0005: two enable bits, and all eight field bits of registers 0
        // and 1, so a write that strays into a neighbour shows up.
        for (int k = 0; k < n; ++k) before.dr7 |= Enable(k) | uint64_t{0xF} << (16 + 4 * k);
        before.dr6 = 0x4001;
        fake.SetRegisters(self, before);
        OsHwBp* bp = OsHwBp::Set(OS_THREAD_CURRENT, condition, size, &variable);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bp->u32Register, static_cast<uint32_t>(n));
        EXPECT_EQ(bp->u64Thread, OS_THREAD_CURRENT);
        const OsPortDebugRegisters after = fake.Registers(self);
        // Register n's own bits were clear, so OR gives the exact word. With n = 1, condition 2
        // and size 2: 0xF0001 | 0x4 | 0x100000 | 0xC00000 = 0xDF0005.
        EXPECT_EQ(after.dr7, before.dr7 | Enable(n) | access[condition] << (16 + 4 * n) | length[size] << (18 + 4 * n));
        EXPECT_EQ(after.dr[n], reinterpret_cast<uintptr_t>(&variable));
        EXPECT_EQ(after.dr6, 0u);
        OsHwBp::Remove(&bp);
        EXPECT_EQ(bp, nullptr);
        // Remove clears the enable bit and the address only.
        const OsPortDebugRegisters removed = fake.Registers(self);
        EXPECT_EQ(removed.dr7, after.dr7 & ~Enable(n));
        EXPECT_EQ(removed.dr[n], 0u);
      }
    }
  }
  EXPECT_EQ(fake.Suspended(), 0);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(HwBpFakeTest, FieldWriteReplacesOnlyItsBits) {
  // The field is cleared before the value goes in. In the second row 0xFFFFFFFF loses bits 16 and
  // 17 (0xFFFCFFFF), then gains 0x10000; an OR alone would leave the word unchanged.
  struct Case {
    uint64_t word;
    int shift, bits;
    uint64_t value, expected;
  } cases[] = {
      {0, 16, 2, 3, 0x30000},
      {0xFFFFFFFF, 16, 2, 1, 0xFFFDFFFF},
      {0xFFFFFFFF, 2, 1, 0, 0xFFFFFFFB},
      {0x10, 28, 2, 2, 0x20000010},
  };
  for (const Case& c : cases) EXPECT_EQ(OsHwBpSetBits(c.word, c.shift, c.bits, c.value), c.expected);
}

TEST(HwBpFakeTest, RegistersAreTakenAroundThoseInUseAndAFifthGivesNull) {
  LogCapture capture(0);
  OsPortDebugRegsFake fake;
  Target target;
  int variable = 0;
  Occupy(fake, target.Id(), 0b0101);
  OsHwBp* first = OsHwBp::Set(target.Id(), 2, 2, &variable);
  OsHwBp* second = OsHwBp::Set(target.Id(), 2, 2, &variable);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->u32Register, 1u);
  EXPECT_EQ(second->u32Register, 3u);
  fake.ClearCalls();
  EXPECT_EQ(OsHwBp::Set(target.Id(), 2, 2, &variable), nullptr);
  const auto calls = fake.Calls();
  // There is no Write among the steps: that all four registers are in use is known only after the
  // read, and the thread must still be resumed before null is returned.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].step, "Suspend");
  EXPECT_EQ(calls[1].step, "Read");
  EXPECT_EQ(calls[2].step, "Resume");
  for (const auto& call : calls) EXPECT_EQ(call.threadId, target.Id());
  EXPECT_EQ(fake.Suspended(), 0);
  OsHwBp::Remove(&first);
  OsHwBp::Remove(&second);
  // Only the low byte with the enable bits is compared, since Remove leaves the access and length
  // bits of registers 1 and 3 in dr7.
  EXPECT_EQ(fake.Registers(target.Id()).dr7 & 0xFF, Enable(0) | Enable(2));
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(HwBpFakeTest, EachFailingStepGivesItsLineResumesAndFails) {
  struct Case {
    const char* step;
    const char* line;
    // Whether the last recorded call is a Resume. A thread whose suspend failed must not be
    // resumed; a failure after that step still has to let it run again.
    bool resumed;
  } cases[] = {
      {"Suspend", "SuspendThread failed...", false},
      {"Read", "GetThreadContext failed...", true},
      {"Write", "SetThreadContext failed...", true},
      {"Resume", "ResumeThread failed...", true},
  };
  int variable = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    LogCapture capture(0);
    OsPortDebugRegsFake fake;
    fake.failStep = c.step;
    EXPECT_EQ(OsHwBp::Set(OS_THREAD_CURRENT, 1, 0, &variable), nullptr);
    EXPECT_EQ(capture.Count(c.line), 1u);
    EXPECT_EQ(capture.Lines().size(), 1u);
    const auto calls = fake.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().step == "Resume", c.resumed);
    // A failing remove keeps the record with its caller.
    fake.failStep.clear();
    OsHwBp* bp = OsHwBp::Set(OS_THREAD_CURRENT, 1, 0, &variable);
    ASSERT_NE(bp, nullptr);
    fake.failStep = c.step;
    capture.Clear();
    OsHwBp::Remove(&bp);
    EXPECT_NE(bp, nullptr);
    EXPECT_EQ(capture.Count(c.line), 1u);
    fake.failStep.clear();
    // A failed Remove leaves the record usable whichever step failed, so a second try with the
    // same pointer completes it.
    OsHwBp::Remove(&bp);
    EXPECT_EQ(bp, nullptr);
  }
}

TEST(HwBpFakeTest, PseudoHandleNamesTheCallerAndNullRemovesNothing) {
  // Captured at the default level, because the creation and deletion lines sought below do not
  // appear at level 0, where other tests here expect successful calls to log nothing.
  LogCapture capture;
  OsPortDebugRegsFake fake;
  int variable = 0;
  OsHwBp* bp = OsHwBp::Set(OS_THREAD_CURRENT, 2, 2, &variable);
  ASSERT_NE(bp, nullptr);
  for (const auto& call : fake.Calls()) EXPECT_EQ(call.threadId, OsThreadGetId());
  EXPECT_EQ(capture.CountContaining("new OsHwBp"), 1u);
  OsHwBp::Remove(&bp);
  EXPECT_EQ(capture.CountContaining("delete-object"), 1u);
  fake.ClearCalls();
  OsHwBp::Remove(nullptr);
  OsHwBp::Remove(&bp);
  EXPECT_TRUE(fake.Calls().empty());
  // Neither a condition or size out of range nor a thread of no process reaches the target.
  EXPECT_EQ(OsHwBp::Set(OS_THREAD_CURRENT, 3, 0, &variable), nullptr);
  EXPECT_EQ(OsHwBp::Set(OS_THREAD_CURRENT, 0, 4, &variable), nullptr);
  // The id lies above the highest one Linux assigns, so no such thread exists. It gives the
  // suspend line without any call to the fake.
  EXPECT_EQ(OsHwBp::Set(0x7FFFFFF0, 1, 0, &variable), nullptr);
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(capture.Count("SuspendThread failed..."), 1u);
}

namespace {

// Counts directory entries, so ".", ".." and the descriptor of the listing itself are included:
// with 0, 1 and 2 open it gives 6. Only the difference between two calls is meaningful.
long OpenDescriptors() {
  long count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (readdir(dir)) ++count;
  (void)closedir(dir);  // read-only listing
  return count;
}

// Whether the kernel counts hits of a hardware breakpoint here (some virtual machines
// accept the event and never count).
bool KernelCountsBreakpointHits() {
  static volatile int probed = 0;
  perf_event_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.type = PERF_TYPE_BREAKPOINT;
  attr.size = sizeof attr;
  attr.bp_type = HW_BREAKPOINT_W;
  attr.bp_addr = reinterpret_cast<uintptr_t>(&probed);
  attr.bp_len = HW_BREAKPOINT_LEN_4;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd < 0) return false;
  probed = 1;
  probed = 2;
  uint64_t count = 0;
  const bool read = ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  (void)close(fd);  // nothing to flush
  return read && count > 0;
}

// Asks less than KernelCountsBreakpointHits: the event need only open. That is enough for the
// descriptor test, which never triggers a breakpoint.
bool KernelOffersBreakpoints() {
  static volatile int probed = 0;
  perf_event_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.type = PERF_TYPE_BREAKPOINT;
  attr.size = sizeof attr;
  attr.bp_type = HW_BREAKPOINT_W;
  attr.bp_addr = reinterpret_cast<uintptr_t>(&probed);
  attr.bp_len = HW_BREAKPOINT_LEN_4;
  attr.exclude_kernel = 1;
  const int fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  if (fd < 0) return false;
  (void)close(fd);  // nothing to flush
  return true;
}

volatile sig_atomic_t g_traps = 0;
void CountTrap(int) { g_traps = g_traps + 1; }

}  // namespace

TEST(HwBpLinuxTest, SetAndRemoveOnTheCallerLeaveNoDescriptorBehind) {
  if (!KernelOffersBreakpoints()) GTEST_SKIP() << "the kernel offers no hardware breakpoints here";
  LogCapture capture(0);
  // Size 3 watches eight bytes, which need an address divisible by eight. The fifth element is for
  // the set that finds no register free.
  alignas(8) static long variables[5];
  const long before = OpenDescriptors();
  OsHwBp* bps[4] = {};
  for (int i = 0; i < 4; ++i) {
    bps[i] = OsHwBp::Set(OS_THREAD_CURRENT, 2, 3, &variables[i]);
    ASSERT_NE(bps[i], nullptr) << i;
    EXPECT_EQ(bps[i]->u32Register, static_cast<uint32_t>(i));
  }
  EXPECT_EQ(OpenDescriptors(), before + 4);
  EXPECT_EQ(OsHwBp::Set(OS_THREAD_CURRENT, 2, 3, &variables[4]), nullptr);
  for (OsHwBp*& bp : bps) {
    OsHwBp::Remove(&bp);
    EXPECT_EQ(bp, nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  // A misaligned address is refused by the kernel, and nothing stays open.
  EXPECT_EQ(OsHwBp::Set(OS_THREAD_CURRENT, 2, 3, reinterpret_cast<char*>(&variables[0]) + 1), nullptr);
  // One line only: the fifth set above ran out of registers before any write, so it logs nothing
  // of this kind.
  EXPECT_EQ(capture.Count("SetThreadContext failed..."), 1u);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(HwBpLinuxTest, AWriteByTheTargetTrapsOnceUntilRemoved) {
  if (!KernelCountsBreakpointHits()) GTEST_SKIP() << "the kernel counts no hardware-breakpoint hits here";
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child: a target thread writes the watched variable once with the breakpoint
    // set and once after it was removed; the exit code is the trap count (or 100+).
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = CountTrap;
    if (sigaction(SIGTRAP, &action, nullptr) != 0) _exit(100);
    alignas(8) static volatile int watched = 0;
    std::atomic<uint64_t> id{0};
    std::atomic<int> step{0};
    // step is the handshake: 1 lets the first write go, 2 reports it done, 3 follows the removal
    // and allows the second write. Each side waits for the other's number, so neither write can
    // fall on the wrong side of Set or Remove.
    std::thread target([&] {
      id = OsThreadGetId();
      while (step != 1) std::this_thread::yield();
      watched = 1;
      step = 2;
      while (step != 3) std::this_thread::yield();
      watched = 2;
      step = 4;
    });
    while (!id) std::this_thread::yield();
    OsHwBp* bp = OsHwBp::Set(id, 2, 2, const_cast<int*>(&watched));
    // _exit ends every thread at once, so the waiting target need not be joined and none of the
    // parent's test code runs in the child.
    if (!bp) _exit(101);
    step = 1;
    while (step != 2) std::this_thread::yield();
    const int hits = g_traps;
    OsHwBp::Remove(&bp);
    if (bp) _exit(102);
    step = 3;
    target.join();
    // Zero only when the first write trapped once and the second not at all. No trap gives 103; a
    // trap on both writes gives 105.
    _exit(hits == 1 && g_traps == 1 ? 0 : 103 + g_traps);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
