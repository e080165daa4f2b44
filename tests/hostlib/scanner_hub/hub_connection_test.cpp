// The host library's connection against the real hub when things go wrong: the hub
// killed under a writer, a close while a reader waits, an open that fails after the
// hub granted the lock, and a pipe table that cannot carry the lock exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_cossocket.h"
#include "tests/hostlib/scanner_hub/hub_fixture.h"
#include "tests/hostlib/scanner_hub/hub_host.h"
#include "tests/support/forked_child.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t OpenSockets(Host& host) {
  size_t count = 0;
  for (COsSocket* socket : host.Info().apossocket) count += socket != nullptr ? 1 : 0;
  return count;
}

class HubConnectionTest : public HubHostTest {};

TEST_F(HubConnectionTest, WritesAfterTheHubWasKilledEndWithAStatus) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  Host host(m_dir / "hostA", "127.0.0.2");
  ASSERT_EQ(host.Open(), OS_STS_SUCCESS) << hub.Log();
  COsUsbImpl& impl = host.Impl();
  // Three attempts per write, so a write goes on after the connection was lost.
  const int32_t retry[2] = {3, 2000};
  ASSERT_EQ(impl.IoctlSocket(OS_USBIOCTL_RETRYBULKOUT, const_cast<int32_t*>(retry), sizeof retry, nullptr, 0, nullptr,
                             false, 0),
            OS_STS_SUCCESS);
  // A reader waits on bulk-in meanwhile: the failed writes free the sockets it reads.
  std::atomic<bool> reading{false};
  EOSSTS readStatus = OS_STS_SUCCESS;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(4096);
    uint32_t count = 0;
    reading = true;
    readStatus = impl.IoctlSocket(OS_USBIOCTL_BULKIN, nullptr, 0, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                  &count, false, 20000);
  });
  while (!reading) std::this_thread::yield();
  hub.Kill();
  std::vector<uint8_t> block(256 * 1024, 0x5A);
  std::vector<EOSSTS> statuses;
  for (int i = 0; i < 4; ++i) {
    uint32_t written = 0;
    statuses.push_back(impl.IoctlSocket(OS_USBIOCTL_BULKOUT, nullptr, 0, block.data(),
                                        static_cast<uint32_t>(block.size()), &written, false, 2000));
  }
  reader.join();
  // The lost hub shows as a failed write and a failed read, never as a success after it.
  EXPECT_NE(statuses.back(), OS_STS_SUCCESS);
  EXPECT_NE(readStatus, OS_STS_SUCCESS);
  // A write failed itself, or found the connection closed by the reader's loss and its
  // reopen refused.
  EXPECT_GE(m_log.CountContaining("usb>>> Socket write failed...") + m_log.Count("usb>>> device is offline..."), 1u);
  EXPECT_EQ(host.Close(), OS_STS_SUCCESS);
  EXPECT_EQ(OpenSockets(host), 0u);
}

TEST_F(HubConnectionTest, ACloseWhileAReaderWaitsEndsTheReadBeforeTheSocketsGo) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  for (int round = 1; round <= 30; ++round) {
    SCOPED_TRACE(round);
    Host host(m_dir / ("host" + std::to_string(round)), "127.0.0.2");
    ASSERT_EQ(host.Open(), OS_STS_SUCCESS) << hub.Log();
    COsUsbImpl& impl = host.Impl();
    // Several attempts per read, as a driver sets them: a read that lost its connection
    // tries again while the close goes on.
    const int32_t retry[2] = {3, 60000};
    ASSERT_EQ(impl.IoctlSocket(OS_USBIOCTL_RETRYBULKIN, const_cast<int32_t*>(retry), sizeof retry, nullptr, 0,
                               nullptr, false, 0),
              OS_STS_SUCCESS);
    EOSSTS readStatus = OS_STS_SUCCESS;
    std::atomic<bool> reading{false};
    std::thread reader([&] {
      std::vector<uint8_t> buffer(4096);
      uint32_t count = 0;
      reading = true;
      // Nothing comes: only the close ends this read.
      readStatus = impl.IoctlSocket(OS_USBIOCTL_BULKIN, nullptr, 0, buffer.data(),
                                    static_cast<uint32_t>(buffer.size()), &count, false, 60000);
    });
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 0 : 20));
    const auto start = Clock::now();
    EXPECT_EQ(host.Close(), OS_STS_SUCCESS);
    reader.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    EXPECT_NE(readStatus, OS_STS_SUCCESS);
    EXPECT_EQ(OpenSockets(host), 0u);
    EXPECT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.2", static_cast<size_t>(round))) << hub.Log();
  }
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
}

TEST_F(HubConnectionTest, ACloseAfterAnOpenThatFailedHoldingTheLockGivesItBack) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  {
    Host host(m_dir / "hostA", "127.0.0.2");
    // The hub grants the lock, then the connection's interrupt thread cannot start.
    std::vector<OsUsbOpenPipe> table = Host::DefaultTable();
    table.push_back(Host::Pipe(OS_USBPIPE_INTERRUPT, OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS));
    ASSERT_EQ(host.Open(table, false), OS_STS_FAIL) << hub.Log();
    ASSERT_TRUE(hub.WaitLog("Scanner lock granted to client 127.0.0.2")) << hub.Log();
    EXPECT_EQ(host.Impl().m_lIsOpen, 0);
    EXPECT_EQ(host.Close(), OS_STS_SUCCESS);
    EXPECT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.2", 1, 5000)) << hub.Log();
    EXPECT_EQ(OpenSockets(host), 0u);
    EXPECT_EQ(host.Impl().IsDeviceLocked(), 0);
  }
  // The next host is granted at once (a held lock answers busy only after seconds).
  Host next(m_dir / "hostB", "127.0.0.3");
  const auto start = Clock::now();
  EXPECT_EQ(next.Open(), OS_STS_SUCCESS) << hub.Log();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(next.Close(), OS_STS_SUCCESS);
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
}

TEST_F(HubConnectionTest, APipeTableWithoutALockOutPipeFailsTheOpenWithItsLine) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  const std::string folder = m_dir / "hostA";
  // In a child, so an open that never ends is ended by the test.
  ForkedChild child(
      [this, &folder](ForkedChild&) {
        Host host(folder, "127.0.0.2");
        const auto start = Clock::now();
        const EOSSTS status = host.Open(
            {Host::Pipe(OS_USBPIPE_LOCKIN), Host::Pipe(OS_USBPIPE_BULKOUT), Host::Pipe(OS_USBPIPE_BULKIN)});
        if (status == OS_STS_SUCCESS) return 1;
        if (Clock::now() - start > std::chrono::seconds(1)) return 2;
        if (m_log.Count("usb>>> COsUsbImpl::DeviceLock: the pipe table has no lockout pipe...") != 1) return 3;
        if (host.Impl().IsDeviceLocked() != 0 || OpenSockets(host) != 0) return 4;
        (void)host.Close();
        return 0;
      },
      true);
  std::atomic<bool> ended{false};
  int exitCode = -3;
  std::thread waiter([&] {
    exitCode = child.Wait();
    ended = true;
  });
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!ended && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool inTime = ended;
  if (!inTime) child.Kill();
  waiter.join();
  EXPECT_TRUE(inTime) << "the open did not end within 10 s";
  EXPECT_EQ(exitCode, 0) << "-3: the open did not end within 10 s";
  // The hub never granted a lock to a host that cannot ask for it.
  ASSERT_TRUE(hub.SettleLog()) << hub.Log();
  EXPECT_EQ(CountIn(hub.Log(), "Scanner lock granted to client 127.0.0.2"), 0u);
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
}

}  // namespace
