// The service's static-IP thread: scanners of the filter's static-IP entries are found by
// a connection to their lock port (here listeners of the test in its namespace), reported
// to the DNS-SD callback and so cached; a scanner seen another way takes over. Each case
// waits out the thread's first ten seconds once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "hostlib/base/os_clock.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/monitor_staticip/staticip_fixture.h"

namespace staticip_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPortA = 47011;
constexpr int kPortB = 47012;
// Ping's port when an entry names none.
constexpr int kDefaultPort = 5000;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class StaticipMonitorTest : public StaticipFixture {
 protected:
  void SetUp() override {
    StaticipFixture::SetUp();
    Set(OS_CFGTAG_FORCENETSTATICIPRETRIES, "1");
    Set(OS_CFGTAG_FORCENETSTATICIPRETRYTIMEOUT, "2000");
  }
  void TearDown() override {
    m_monitor.reset();  // stops the thread before the fixture's store goes
    StaticipFixture::TearDown();
  }
  // The service with the filter given, its static-IP thread started as the monitor's
  // start starts it.
  void StartService(const std::string& devices) {
    Library(devices);
    Filter(devices);
    m_monitor.reset(Service());
    ASSERT_NE(m_monitor->StaticipThread(), nullptr) << m_report;
    m_start = Clock::now();
    ASSERT_EQ(m_monitor->StaticipThread()->Start("staticipmonitor", COsMonitor::StaticipProc, m_monitor.get()),
              OS_STS_SUCCESS);
  }
  size_t Added(const char* host) const {
    return m_log.Count(std::string("staticip>>> add device...<") + host + ">");
  }
  size_t Removed(const char* host) const {
    return m_log.Count(std::string("staticip>>> remove device...<") + host + ">");
  }
  // The wires of the cache, in its order.
  std::vector<int32_t> CachedWires() {
    std::vector<int32_t> wires;
    for (const OsUsbFind& e : Entries(m_monitor->CacheList())) wires.push_back(e.eosusbwire);
    return wires;
  }
  std::unique_ptr<COsMonitor> m_monitor;
  Clock::time_point m_start;
};

OsUsbFind UsbScanner(uint32_t state) {
  OsUsbFind e{};
  e.eosusbwire = OS_USBWIRE_USB;
  e.lVid = kVid;
  e.lPid = kPid;
  e.ulPnpState = state;
  snprintf(e.szSerialNumber, sizeof e.szSerialNumber, "USB1");
  snprintf(e.szDevicefilename, sizeof e.szDevicefilename, "usb-USB1");
  return e;
}

TEST_F(StaticipMonitorTest, ReachableScannersAreAddedOnceAfterTheFirstWaitAndRemovedWhenGone) {
  Set(OS_CFGTAG_FORCENETSTATICIPPROBE, "300");
  PortListener a("127.0.0.2", kPortA);
  // This entry names no lock-out port: the probe takes Ping's own.
  PortListener b("127.0.0.3", kDefaultPort);
  ASSERT_TRUE(a.Ok() && b.Ok());
  StartService(Staticip(kPid, "127.0.0.2", kPortA) + Staticip(kOtherPid, "127.0.0.3", 0));

  ASSERT_TRUE(WaitFor([&] { return Added("127.0.0.2") == 1 && Added("127.0.0.3") == 1; }, 40000));
  EXPECT_GE(MsSince(m_start), 9900) << "the first probe waits for the first ten seconds";
  EXPECT_EQ(m_log.Count("staticip>>> started..."), 1u);
  EXPECT_EQ(m_log.Count("staticip>>> enabled..."), 1u);
  EXPECT_GE(b.Accepted(), 1) << "probed on the default port";
  ASSERT_TRUE(WaitFor([&] { return CachedWires().size() == 2; }));
  for (const OsUsbFind& cached : Entries(m_monitor->CacheList())) {
    EXPECT_EQ(cached.eosusbwire, OS_USBWIRE_STATICIP);
    EXPECT_EQ(cached.bStaticipOnline, 1);
  }

  // Further passes probe again and report nothing new.
  const int seen = a.Accepted();
  ASSERT_TRUE(WaitFor([&] { return a.Accepted() >= seen + 3; }));
  EXPECT_EQ(Added("127.0.0.2"), 1u);
  EXPECT_EQ(Added("127.0.0.3"), 1u);
  EXPECT_EQ(Removed("127.0.0.2") + Removed("127.0.0.3"), 0u);

  // The scanner goes: removed at the next pass, the other one stays.
  a.Close();
  ASSERT_TRUE(WaitFor([&] { return Removed("127.0.0.2") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return CachedWires().size() == 1; }));
  EXPECT_EQ(Entries(m_monitor->CacheList())[0].lPid, kOtherPid);
  EXPECT_EQ(Removed("127.0.0.3"), 0u);
  EXPECT_EQ(Added("127.0.0.2"), 1u);

  m_monitor.reset();  // its destructor stops the thread
  EXPECT_EQ(m_log.Count("staticip>>> exiting thread..."), 1u);
}

TEST_F(StaticipMonitorTest, AScannerSeenByUsbTakesOverOneStaticipDevicePerPass) {
  const int pauseMs = 2500;
  Set(OS_CFGTAG_FORCENETSTATICIPPROBE, std::to_string(pauseMs));
  PortListener a("127.0.0.2", kPortA);
  PortListener b("127.0.0.3", kPortB);
  ASSERT_TRUE(a.Ok() && b.Ok());
  StartService(Device("usb", kPid) + Staticip(kPid, "127.0.0.2", kPortA) + Staticip(kOtherPid, "127.0.0.3", kPortB));
  ASSERT_TRUE(WaitFor([&] { return Added("127.0.0.2") == 1 && Added("127.0.0.3") == 1; }, 40000));

  // The USB scanner leads the cache from now on.
  const OsUsbFind arrived = UsbScanner(OS_USBPNP_ADDED);
  m_monitor->CallbackUsb(&arrived);
  ASSERT_EQ(CachedWires(), (std::vector<int32_t>{OS_USBWIRE_USB, OS_USBWIRE_STATICIP, OS_USBWIRE_STATICIP}));

  ASSERT_TRUE(WaitFor([&] { return Removed("127.0.0.2") + Removed("127.0.0.3") >= 1; }));
  EXPECT_EQ(Removed("127.0.0.2") + Removed("127.0.0.3"), 1u) << "one device per pass";
  const int probedA = a.Accepted();
  const int probedB = b.Accepted();
  ASSERT_TRUE(WaitFor([&] { return Removed("127.0.0.2") + Removed("127.0.0.3") == 2; }));
  EXPECT_EQ(Removed("127.0.0.2"), 1u);
  EXPECT_EQ(Removed("127.0.0.3"), 1u);
  // The line comes before the callback's work.
  EXPECT_TRUE(WaitFor([&] { return CachedWires() == std::vector<int32_t>{OS_USBWIRE_USB}; }));
  // One more pass: nothing left to take over, and still no probe.
  std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs + 500));
  EXPECT_EQ(a.Accepted(), probedA) << "no probe while the USB scanner leads";
  EXPECT_EQ(b.Accepted(), probedB);
  EXPECT_EQ(Removed("127.0.0.2") + Removed("127.0.0.3"), 2u);

  // The USB scanner goes: probing starts again and finds both.
  const OsUsbFind gone = UsbScanner(OS_USBPNP_REMOVED);
  m_monitor->CallbackUsb(&gone);
  ASSERT_TRUE(WaitFor([&] { return Added("127.0.0.2") == 2 && Added("127.0.0.3") == 2; }));
  ASSERT_TRUE(WaitFor([&] { return CachedWires().size() == 2; }));
}

TEST_F(StaticipMonitorTest, PauseZeroMarksTheFilterOnlineAndReportsNothing) {
  Set(OS_CFGTAG_FORCENETSTATICIPPROBE, "0");
  PortListener a("127.0.0.2", kPortA);
  ASSERT_TRUE(a.Ok());
  StartService(Device("usb", kPid) + Staticip(kPid, "127.0.0.2", kPortA) + Staticip(kOtherPid, "127.0.0.3", kPortB));
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("staticip>>> disabled...") == 1; }, 40000));
  ASSERT_TRUE(WaitFor([&] { return m_monitor->StaticipThread()->IsRunning() != 2; }));
  EXPECT_GE(MsSince(m_start), 9900);
  size_t staticip = 0;
  for (const OsUsbFind& entry : Entries(m_monitor->FilterList())) {
    EXPECT_EQ(entry.bStaticipOnline, entry.eosusbwire == OS_USBWIRE_STATICIP ? 1 : 0) << entry.eosusbwire;
    staticip += entry.eosusbwire == OS_USBWIRE_STATICIP;
  }
  EXPECT_EQ(staticip, 2u);
  EXPECT_EQ(m_log.CountContaining("staticip>>> add device"), 0u);
  EXPECT_EQ(m_log.Count("staticip>>> enabled..."), 0u);
  EXPECT_TRUE(CachedWires().empty());
  EXPECT_EQ(a.Accepted(), 0);
}

TEST_F(StaticipMonitorTest, AnEntryCachedLessThanAMinuteAgoWaitsForItsMinute) {
  Set(OS_CFGTAG_FORCENETSTATICIPPROBE, "300");
  PortListener a("127.0.0.2", kPortA);
  PortListener b("127.0.0.3", kPortB);
  ASSERT_TRUE(a.Ok() && b.Ok());
  const std::string devices = Staticip(kPid, "127.0.0.2", kPortA) + Staticip(kOtherPid, "127.0.0.3", kPortB);
  Library(devices);
  Filter(devices);
  m_monitor.reset(Service());
  ASSERT_NE(m_monitor->StaticipThread(), nullptr) << m_report;
  // A went in or out of the cache 45 seconds ago, B 70 seconds ago.
  const Clock::time_point stamped = Clock::now();
  const int64_t now = OsTimeNow();
  COsLnk* filter = m_monitor->FilterList()->Lnk();
  for (void* item = filter->LockFirst("test", __FILE__, __LINE__, true); item != nullptr; item = filter->Next(item)) {
    OsUsbFind* entry = static_cast<OsUsbFind*>(item);
    entry->llStaticipTime = now - (entry->lPid == kPid ? 45 : 70);
  }
  filter->Unlock();
  ASSERT_EQ(m_monitor->StaticipThread()->Start("staticipmonitor", COsMonitor::StaticipProc, m_monitor.get()),
            OS_STS_SUCCESS);

  ASSERT_TRUE(WaitFor([&] { return Added("127.0.0.2") == 1 && Added("127.0.0.3") == 1; }, 40000));
  // Whole seconds: the minute may end up to a second before 15 s have passed here.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(a.First() - stamped).count(), 13900)
      << "probed before its minute was over";
  EXPECT_LT(b.First(), a.First());
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(b.First() - stamped).count(), 9900);
}

}  // namespace
}  // namespace staticip_test
