// The static-IP thread whose probe list cannot be made ends without probing and leaves
// nothing of its own allocated.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/monitor_staticip/staticip_fixture.h"
#include "tests/hostlib/services_alloc/alloc_injection.h"

// The loader's own blocks of a loaded library are passed by the leak checker only while
// it sees the loader as their caller; in this binary the counting malloc stands between.
// Blocks of our own code left behind are counted by the injection instead.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_map_object_deps\nleak:dl_open_worker\n"; }

namespace staticip_test {
namespace {

std::atomic<bool> g_injected{false};
std::atomic<size_t> g_outstanding{1};

// The thread's procedure with the injection armed on it: its first allocation of our own
// after the first wait is the probe list (the log lines before it allocate nothing here).
uint32_t ArmedProc(COsThread* thread) {
  AllocInjection::ForgetOutstanding();
  AllocInjection::Arm(1);
  static_cast<COsMonitor*>(thread->GetArg())->Staticip(thread);
  (void)AllocInjection::Disarm();  // the count says nothing more
  g_injected = AllocInjection::Injected();
  g_outstanding = AllocInjection::Outstanding();
  thread->Exit();
  return 0;
}

class StaticipAllocTest : public StaticipFixture {};

TEST_F(StaticipAllocTest, AProbeListThatCannotBeMadeEndsTheThreadWithoutProbing) {
  Set(OS_CFGTAG_FORCENETSTATICIPPROBE, "300");
  PortListener a("127.0.0.2", 47011);
  ASSERT_TRUE(a.Ok());
  const std::string devices = Staticip(kPid, "127.0.0.2", 47011);
  Library(devices);
  Filter(devices);
  std::unique_ptr<COsMonitor> monitor(Service());
  ASSERT_NE(monitor->StaticipThread(), nullptr) << m_report;
  ASSERT_EQ(monitor->StaticipThread()->Start("staticipmonitor", ArmedProc, monitor.get()), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("staticip>>> enabled...") == 1; }, 40000));
  ASSERT_TRUE(WaitFor([&] { return monitor->StaticipThread()->IsRunning() != 2; }));
  EXPECT_TRUE(g_injected.load());
  EXPECT_EQ(m_log.Count("OsMemNew failed..."), 1u);
  EXPECT_EQ(g_outstanding.load(), 0u) << "a half-made list left behind";
  EXPECT_EQ(a.Accepted(), 0) << "probed from a list that was not made";
  EXPECT_EQ(m_log.CountContaining("staticip>>> add device"), 0u);
  EXPECT_TRUE(Entries(monitor->CacheList()).empty());
}

}  // namespace
}  // namespace staticip_test
