// The discovery monitor running: replies sent from the peer's end of a veth pair through
// the discovery loop, an adapter that goes away, a stop while the owner's callback is
// still running and one while the schedule's query is in its send retries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "tests/hostlib/mdns/dns_wire.h"
#include "tests/hostlib/mdns/dnsmonitor_fixture.h"

namespace {

class DnsMonitorLifeTest : public DnsMonitorTest {
 protected:
  void SetUp() override {
    DnsMonitorTest::SetUp();
    Set(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, "1");
  }
};

// A damaged reply is dropped and the loop goes on: the scanner's reply after it makes the
// one report, its goodbye the second.
TEST_F(DnsMonitorLifeTest, RepliesFromThePeerThroughTheLoop) {
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  DnsWire self;
  self.Counts(0, 1, 0, 0);
  self.Record("", 12, 120, {0}, static_cast<int>(self.Size()));
  ASSERT_TRUE(SendReply(self.bytes));
  ASSERT_TRUE(SendReply(ScannerReply().bytes));
  auto calls = m_calls.WaitFor(1, 20000);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ulPnpState, OS_USBPNP_ADDED);
  EXPECT_STREQ(calls[0].szIpv4, "10.77.0.2") << "the address the reply gives";
  EXPECT_EQ(calls[0].ulAdapterIndex, IndexOf("nvqm0"));
  EXPECT_EQ(calls[0].eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_STREQ(calls[0].szNicFriendlyName, "nvqm0");
  EXPECT_GE(m_log.Count("usbpnp>>> pfndnsextractrecordsfrommessageutf8 failed (this is okay)..."), 1u);
  ASSERT_TRUE(SendReply(ScannerReply(0).bytes));
  calls = m_calls.WaitFor(2, 20000);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].ulPnpState, OS_USBPNP_REMOVED);
  monitor.MonitorStop();
}

// The adapter's end of the pair deleted: its scanner is reported gone, net.list rewritten.
TEST_F(DnsMonitorLifeTest, AnAdapterThatGoesAwayTakesItsScanners) {
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  Advance(6);
  ASSERT_TRUE(SendReply(ScannerReply().bytes));
  ASSERT_EQ(m_calls.WaitFor(1, 20000).size(), 1u);
  ASSERT_EQ(Shell("ip link del nvqm0"), 0);
  // The removal notice asks for a refresh; one that falls within the adapters' 5-second
  // spacing of a refresh before it waits for the spacing to end, so the clock moves on
  // (and notices keep coming).
  auto calls = m_calls.WaitFor(2, 2000);
  for (int i = 0; i < 50 && calls.size() < 2; ++i) {
    Advance(6);
    monitor.Nics()->SetCancel(OSDNS_CANCEL_UPDATE);
    calls = m_calls.WaitFor(2, 400);
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].ulPnpState, OS_USBPNP_REMOVED);
  EXPECT_EQ(calls[1].ulTtl, 0u);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> device removal (network dropped)..."), 1u);
  EXPECT_EQ(monitor.Cache()->GetSnapshot(0), nullptr);
  EXPECT_EQ(NetList().find("Scan1"), std::string::npos);
  monitor.MonitorStop();
}

// The adapter's end of the pair deleted d seconds after the adapters were last enumerated
// (the clock is the test's): a refresh the 5-second spacing puts off runs once the
// spacing is over, with no further notice, and takes the scanner and the sockets.
class DnsMonitorAdapterGoneTest : public DnsMonitorLifeTest, public ::testing::WithParamInterface<int> {};

TEST_P(DnsMonitorAdapterGoneTest, TheRemovalIsReportedWhenTheSpacingEnds) {
  const int after = GetParam();
  const uint32_t index = IndexOf("nvqm0");
  ASSERT_NE(index, 0u);
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  const std::string enumerated = "usbpnp>>> mdns list of NICS...";
  ASSERT_EQ(m_log.Count(enumerated), 1u) << "the start's enumeration";
  // Five seconds on, a reply: the scanner is complete and the adapters are enumerated
  // again, now.
  Advance(5);
  ASSERT_TRUE(SendReply(ScannerReply().bytes));
  ASSERT_EQ(m_calls.WaitFor(1, 20000).size(), 1u);
  for (int i = 0; i < 400 && m_log.Count(enumerated) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(m_log.Count(enumerated), 2u);

  Advance(after);
  ASSERT_EQ(Shell("ip link del nvqm0"), 0);
  const std::string dropped = "usbpnp>>> device removal (network dropped)...";
  if (after < 5) {
    // Within the spacing nothing is enumerated yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_log.CountContaining(dropped), 0u);
    EXPECT_EQ(m_calls.Get().size(), 1u);
  }
  // Time goes on past the spacing of any enumeration up to the deletion (one that the
  // first of the deletion's notices started, too), and nothing else happens: the loop
  // comes back for the change by itself.
  Advance(5);
  const auto calls = m_calls.WaitFor(2, 5000);
  ASSERT_EQ(calls.size(), 2u) << "deleted " << after << " s after an enumeration";
  EXPECT_EQ(calls[1].ulPnpState, OS_USBPNP_REMOVED);
  EXPECT_EQ(calls[1].ulTtl, 0u);
  EXPECT_EQ(m_log.CountContaining(dropped), 1u);
  // The sockets are closed right after the owner has been told.
  const std::string closed = "usbpnp>>> mdns remove nic index=" + std::to_string(index) + " desc=";
  for (int i = 0; i < 200 && m_log.CountContaining(closed) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(m_log.CountContaining(closed), 1u);
  EXPECT_EQ(m_log.CountContaining("usbpnp>>> mdnsremove:"), 0u) << "not by the countdown";
  EXPECT_EQ(NetList().find("Scan1"), std::string::npos);
  monitor.MonitorStop();
}

INSTANTIATE_TEST_SUITE_P(SecondsAfterAnEnumeration, DnsMonitorAdapterGoneTest, ::testing::Values(1, 6));

// The stop waits for the loop's thread, which is still in the owner's callback; nothing
// it uses is freed before (the sanitizer would see it).
TEST_F(DnsMonitorLifeTest, StopWaitsForTheCallbackToEnd) {
  m_calls.blockMs = 2000;
  auto monitor = std::make_unique<COsDnsMonitor>(nullptr, nullptr);
  ASSERT_TRUE(monitor->MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  ASSERT_TRUE(SendReply(ScannerReply().bytes));
  ASSERT_EQ(m_calls.WaitFor(1, 20000).size(), 1u);
  monitor->MonitorStop();
  {
    std::lock_guard<std::mutex> lock(m_calls.mutex);
    ASSERT_EQ(m_calls.ended.size(), 1u);
    EXPECT_TRUE(m_calls.ended[0]) << "the stop returned while the callback ran";
  }
  monitor.reset();
}

// The stop is seen at once while the schedule's query is in its send retries (here on an
// adapter whose send socket cannot send): the retries end on the stop instead of running
// their course on the thread the stop waits for.
TEST_F(DnsMonitorLifeTest, AStopEndsTheSendRetriesOfTheSchedulesQuery) {
  Set(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, "0");
  Set(OS_CFGTAG_FORCENETSURPRISEREMOVALWAIT, "100");
  Set(OS_CFGTAG_FORCENETSENDTORETRIES, "50");
  Set(OS_CFGTAG_FORCENETSENDTORETRYDELAY, "100");
  COsDnsMonitor monitor(nullptr, nullptr);
  ASSERT_TRUE(monitor.MonitorStart("_scanner._tcp.local", Calls::On, &m_calls));
  // Each send socket's number now names a pipe's write end: no socket, never readable
  // (the read end stays open), closed with the item.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  COsLnk* list = monitor.Nics()->SocketList()->Lnk();
  size_t broken = 0;
  for (void* i = list->LockFirst("t", __FILE__, __LINE__, true); i != nullptr; i = list->Next(i)) {
    const int fd = static_cast<OsSocketInfo*>(i)->lSendSocket;
    if (fd >= 0 && dup2(ends[1], fd) == fd) ++broken;
  }
  list->Unlock();
  close(ends[1]);
  ASSERT_GT(broken, 0u);
  // A cycle's query goes out every 100 ms and now retries for five seconds a send.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto start = std::chrono::steady_clock::now();
  monitor.MonitorStop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // the retries alone take 14 s
  close(ends[0]);
}

}  // namespace
