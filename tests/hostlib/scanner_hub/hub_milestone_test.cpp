// The host library against the real hub: a host at 127.0.0.2 opens a network scanner
// entry through `COsUsbImpl`, takes the lock from `wren`, moves 1 MiB through the hub to
// its engine and back, and closes; a second host process at 127.0.0.3 then locks, and is
// refused while the first holds the lock. The loopback is captured meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/scanner/os_cosusb.h"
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

std::vector<uint8_t> EchoPattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x12345678;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// A stream after its identifier echo: the token (digits and a NUL) and then only whole
// blocks with the hub's header. The payload bytes, or an explanation of what is wrong.
struct Blocks {
  std::string token;
  size_t count = 0;
  size_t payload = 0;
  std::vector<uint32_t> lockIds;
  std::string error;
};
Blocks ParseStream(const std::string& bytes) {
  Blocks b;
  size_t at = 0;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') ++at;
  if (at == 0 || at >= bytes.size() || bytes[at] != '\0') {
    b.error = "no identifier first";
    return b;
  }
  b.token = bytes.substr(0, at);
  ++at;
  while (at < bytes.size()) {
    if (bytes.size() - at < 16) {
      b.error = "a header cut short";
      return b;
    }
    uint32_t total = 0;
    uint16_t version = 0;
    uint16_t headerLength = 0;
    uint32_t lockId = 0;
    memcpy(&total, bytes.data() + at, 4);
    memcpy(&version, bytes.data() + at + 4, 2);
    memcpy(&headerLength, bytes.data() + at + 6, 2);
    memcpy(&lockId, bytes.data() + at + 12, 4);
    if (version != 1 || headerLength != 16 || total < 17 || total > 0x200400 || bytes.size() - at < total) {
      b.error = "a bad header at " + std::to_string(at) + ": total " + std::to_string(total) + " version " +
                std::to_string(version) + " header " + std::to_string(headerLength) + " of " +
                std::to_string(bytes.size());
      return b;
    }
    ++b.count;
    b.payload += total - 16;
    b.lockIds.push_back(lockId);
    at += total;
  }
  return b;
}

class HubMilestoneTest : public HubHostTest {};

TEST_F(HubMilestoneTest, AHostLocksMovesDataThroughTheHubAndUnlocks) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  LoopbackCapture capture(m_dir.Path());
  ASSERT_TRUE(capture.ok);

  Host host(m_dir / "hostA", "127.0.0.2");
  ASSERT_EQ(host.Open(), OS_STS_SUCCESS) << hub.Log();
  COsUsbImpl& impl = host.Impl();
  EXPECT_EQ(impl.m_lIsOpen, 1);
  EXPECT_EQ(impl.IsDeviceLocked(), 1);
  ASSERT_TRUE(hub.WaitLog("Entering Locked state")) << hub.Log();
  const uint32_t lockId = static_cast<uint32_t>(impl.m_lLockId);
  EXPECT_NE(lockId, 0u);
  // Locked with exactly two data sockets, besides the lock connection.
  for (int32_t pipe = 1; pipe < OS_USBPIPE_LAST; ++pipe) {
    const bool wanted = pipe == OS_USBPIPE_BULKIN || pipe == OS_USBPIPE_BULKOUT || pipe == OS_USBPIPE_LOCKIN ||
                        pipe == OS_USBPIPE_LOCKOUT;
    EXPECT_EQ(host.Info().apossocket[pipe] != nullptr, wanted) << pipe;
  }

  // 1 MiB out on bulk-out comes back on bulk-in through the engine.
  const std::vector<uint8_t> sent = EchoPattern(1 << 20);
  std::vector<uint8_t> received(sent.size());
  EOSSTS readStatus = OS_STS_FAIL;
  std::thread reader([&] {
    size_t got = 0;
    readStatus = OS_STS_SUCCESS;
    while (got < received.size() && readStatus == OS_STS_SUCCESS) {
      uint32_t count = 0;
      readStatus = impl.IoctlSocket(OS_USBIOCTL_BULKIN, nullptr, 0, received.data() + got,
                                    static_cast<uint32_t>(received.size() - got), &count, false, 20000);
      got += count;
    }
  });
  uint32_t written = 0;
  EXPECT_EQ(impl.IoctlSocket(OS_USBIOCTL_BULKOUT, nullptr, 0, const_cast<uint8_t*>(sent.data()),
                             static_cast<uint32_t>(sent.size()), &written, false, 20000),
            OS_STS_SUCCESS);
  EXPECT_EQ(written, sent.size());
  reader.join();
  EXPECT_EQ(readStatus, OS_STS_SUCCESS);
  EXPECT_TRUE(received == sent);

  // The close sends the unlock; the hub is back in Unlocked; nothing stays connected.
  const size_t unlockedBefore = CountIn(hub.Log(), "Entering Unlocked state");
  ASSERT_EQ(host.Close(), OS_STS_SUCCESS);
  EXPECT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.2")) << hub.Log();
  EXPECT_TRUE(hub.WaitLog("Entering Unlocked state", unlockedBefore + 1)) << hub.Log();
  for (COsSocket* socket : host.Info().apossocket) EXPECT_EQ(socket, nullptr);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb: we are completely closed..."), 1u);

  // Every block after the echo carries the header; the echo tokens carry none.
  ASSERT_TRUE(capture.Stop());
  EXPECT_NE(capture.Report().find("\n0 packets dropped by kernel"), std::string::npos) << capture.Report();
  const auto streams = capture.Streams();
  size_t dataConnections = 0;
  size_t lockRequests = 0;
  size_t up = 0;
  size_t down = 0;
  std::string pairToken[2];
  for (const auto& entry : streams) {
    const uint16_t source = std::get<1>(entry.first);
    const uint16_t target = std::get<3>(entry.first);
    const bool toHub = target == 5000 || target == 5001 || target == 2000 || target == 2001;
    const uint16_t hubPort = toHub ? target : source;
    if (hubPort != 5000 && hubPort != 5001 && hubPort != 2000 && hubPort != 2001) continue;
    SCOPED_TRACE(std::to_string(source) + "->" + std::to_string(target) + ", " + std::to_string(entry.second.holes) +
                 " holes, " + std::to_string(entry.second.cut) + " packets cut short");
    const Blocks blocks = ParseStream(entry.second.bytes);
    EXPECT_EQ(blocks.error, "");
    if (toHub && entry.second.syn && (hubPort == 2000 || hubPort == 2001)) ++dataConnections;
    if (hubPort == 2000 || hubPort == 2001) {
      pairToken[hubPort - 2000] = blocks.token;
      for (uint32_t id : blocks.lockIds) EXPECT_EQ(id, lockId);
      (toHub ? up : down) += blocks.payload;
    }
    if (toHub && hubPort == 5000) lockRequests += blocks.count;
  }
  EXPECT_EQ(dataConnections, 2u);
  EXPECT_EQ(pairToken[0], pairToken[1]);
  EXPECT_EQ(up, sent.size());
  EXPECT_EQ(down, sent.size());
  EXPECT_EQ(lockRequests, 2u);  // the lock and the unlock

  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
}

TEST_F(HubMilestoneTest, ASecondHostLocksAfterTheFirstAndIsRefusedWhileItHolds) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  {
    Host first(m_dir / "hostA", "127.0.0.2");
    ASSERT_EQ(first.Open(), OS_STS_SUCCESS) << hub.Log();
    ASSERT_EQ(first.Close(), OS_STS_SUCCESS);
    ASSERT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.2")) << hub.Log();
  }
  const std::string folderB = m_dir / "hostB";
  ForkedChild second(
      [&folderB](ForkedChild& self) {
        Host host(folderB, "127.0.0.3");
        // It locks the hub once the first has let go.
        if (host.Open() != OS_STS_SUCCESS) return 1;
        if (host.Close() != OS_STS_SUCCESS) return 2;
        self.Send('1');
        if (!self.Receive()) return 3;
        // Now the first holds the lock: busy after the hub's and the host's retries.
        const auto start = Clock::now();
        const EOSSTS status = host.Open();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (status != OS_STS_BUSY) return 4;
        if (seconds < 2.0 || seconds > 8.0) return 5;
        if (host.Impl().m_lIsOpen != 0) return 6;
        return 0;
      },
      true);
  ASSERT_TRUE(second.Receive());
  EXPECT_TRUE(hub.WaitLog("Scanner lock granted to client 127.0.0.3")) << hub.Log();
  EXPECT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.3")) << hub.Log();

  Host first(m_dir / "hostA2", "127.0.0.2");
  ASSERT_EQ(first.Open(), OS_STS_SUCCESS) << hub.Log();
  second.Send('2');
  EXPECT_EQ(second.Wait(), 0) << hub.Log();
  EXPECT_TRUE(hub.WaitLog("LOCK BUSY")) << hub.Log();
  // The holder was never disturbed.
  EXPECT_EQ(first.Impl().IsDeviceLocked(), 1);
  ASSERT_EQ(first.Close(), OS_STS_SUCCESS);
  EXPECT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.2", 2)) << hub.Log();
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
}

TEST_F(HubMilestoneTest, AnOwnerThatVanishesWithoutUnlockingKeepsTheLock) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  const std::string folderB = m_dir / "hostB";
  ForkedChild owner(
      [&folderB](ForkedChild& self) {
        Host host(folderB, "127.0.0.3");
        if (host.Open() != OS_STS_SUCCESS) return 1;
        self.Send('1');
        (void)self.Receive();  // killed while waiting here
        return 0;
      },
      true);
  ASSERT_TRUE(owner.Receive());
  ASSERT_TRUE(hub.WaitLog("Scanner lock granted to client 127.0.0.3")) << hub.Log();
  owner.Kill();
  (void)owner.Wait();  // killed: no exit code
  // Nobody unlocked: the hub still answers busy to another host.
  Host other(m_dir / "hostA", "127.0.0.2");
  EXPECT_EQ(other.Open(), OS_STS_BUSY) << hub.Log();
  ASSERT_TRUE(hub.SettleLog()) << hub.Log();
  EXPECT_EQ(CountIn(hub.Log(), "Scanner lock released by client 127.0.0.3"), 0u);
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
}

}  // namespace
