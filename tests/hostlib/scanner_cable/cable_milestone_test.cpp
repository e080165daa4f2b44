// The host library opens the hub's gadget over the virtual cable as it would a USB
// scanner, in each of the gadget's two configurations: `wren -c` with its USB gadget on
// the recording back end and the hub's test peers (an echoing engine, a mailbox
// answering scanner state 2, the panel's mailbox), `usbcable` between the gadget files
// and the host's device folder, and `COsUsbImpl` in the test process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/sysfacts.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "tests/hostlib/scanner_cable/cable_fixture.h"
#include "tests/hostlib/scanner_hub/hub_fixture.h"
#include "tests/support/helper_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

class VirtualUsbCable : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    m_savedFacts = OsPortFakeSystemFacts();
    OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
  }
  void TearDown() override {
    OsPortFakeSystemFacts() = m_savedFacts;
    OsCfgInfoSetProviders(nullptr, nullptr);
  }
  uint8_t Configuration() const { return static_cast<uint8_t>(GetParam()); }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
  TempDir m_dir;
  OsPortSystemFacts m_savedFacts;

 public:
  ~VirtualUsbCable() override { delete m_mem; }
};

// The open takes the lock over 0x02/0x81 (the granted text's ids are the descriptor's,
// so the model check passes), the panel hears of it on channel 0; 1 MiB goes to the
// engine on 0x04 and its echo comes back on 0x83 unchanged; the close unlocks.
TEST_P(VirtualUsbCable, OpenLockDataAndClose) {
  CabledHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log() << hub.CableLog();
  const HostHoldings before = HostHoldings::Now();
  {
    UsbHost host(m_dir.Path(), hub.HostFolder(), Configuration());
    ASSERT_EQ(host.Open(), OS_STS_SUCCESS) << AllLines(m_log) << hub.Log() << hub.CableLog();
    EXPECT_TRUE(host.Impl().m_blScannerLocked);
    EXPECT_NE(host.Impl().m_lLockId, 0);
    EXPECT_TRUE(hub.WaitLog("Scanner lock granted to client")) << hub.Log();
    EXPECT_NE(hub.dashrx->Expect("notice ", std::chrono::milliseconds(20000)).find(" 0 "), std::string::npos)
        << "the lock notice names channel 0";

    const std::vector<uint8_t> data = Pattern(1u << 20, 7 + Configuration());
    uint32_t count = 0;
    ASSERT_EQ(host.Impl().Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, const_cast<uint8_t*>(data.data()),
                                static_cast<uint32_t>(data.size()), &count, false, 20000),
              OS_STS_SUCCESS);
    EXPECT_EQ(count, data.size());
    std::vector<uint8_t> back(data.size());
    size_t got = 0;
    while (got < back.size()) {
      count = 0;
      ASSERT_EQ(host.Impl().Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, back.data() + got,
                                  static_cast<uint32_t>(back.size() - got), &count, false, 20000),
                OS_STS_SUCCESS)
          << "after " << got;
      ASSERT_GT(count, 0u);
      got += count;
    }
    EXPECT_TRUE(back == data) << "the engine's echo came back unchanged";
    ASSERT_EQ(host.Close(), OS_STS_SUCCESS) << AllLines(m_log);
    EXPECT_FALSE(host.Impl().m_blScannerLocked);
    EXPECT_TRUE(hub.WaitLog("Scanner lock released by client")) << hub.Log();
  }
  EXPECT_EQ(CountIn(hub.Log(), "Rcvd 0 bytes"), 0u) << "a zero-length packet is no block";
  ExpectRowEnd(hub, before);
}

// Blocks at the packet boundaries cross whole both ways: each reaches the engine as one
// block of its size and comes back; the zero-length packet after a block of whole
// packets is no block of its own.
TEST_P(VirtualUsbCable, BlocksAtPacketBoundariesCrossWhole) {
  CabledHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log() << hub.CableLog();
  const HostHoldings before = HostHoldings::Now();
  {
    UsbHost host(m_dir.Path(), hub.HostFolder(), Configuration());
    ASSERT_EQ(host.Open(), OS_STS_SUCCESS) << AllLines(m_log) << hub.Log() << hub.CableLog();
    for (size_t size : {size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{65536}, size_t{2097152}}) {
      SCOPED_TRACE(size);
      const std::vector<uint8_t> data = Pattern(size, static_cast<uint32_t>(size));
      uint32_t count = 0;
      ASSERT_EQ(host.Impl().Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, const_cast<uint8_t*>(data.data()),
                                  static_cast<uint32_t>(size), &count, false, 20000),
                OS_STS_SUCCESS);
      EXPECT_EQ(hub.engine->Expect("block ", std::chrono::milliseconds(20000)), "block " + std::to_string(size));
      std::vector<uint8_t> back(size);
      count = 0;
      ASSERT_EQ(host.Impl().Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, back.data(), static_cast<uint32_t>(size), &count,
                                  false, 20000),
                OS_STS_SUCCESS);
      EXPECT_EQ(count, size);
      EXPECT_TRUE(back == data);
    }
    EXPECT_EQ(hub.engine->Line(std::chrono::milliseconds(500)), "") << "nothing else reached the engine";
    ASSERT_EQ(host.Close(), OS_STS_SUCCESS);
  }
  ExpectRowEnd(hub, before);  // the hub's last lines are written once it ended
  EXPECT_EQ(CountIn(hub.Log(), "Rcvd 0 bytes"), 0u) << "a zero-length packet is no block";
}

// The cable unplugged while a read waits: the read ends as a lost device, the close
// releases everything; the hub hears DISABLE ("UsbSlaveDisconnect from config N") and
// tells the panel (922 with 59, 996 with 5). Plugged again, a new open locks again.
TEST_P(VirtualUsbCable, UnplugLosesTheDeviceAndAReplugLocksAgain) {
  CabledHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log() << hub.CableLog();
  const HostHoldings before = HostHoldings::Now();
  {
    UsbHost host(m_dir.Path(), hub.HostFolder(), Configuration());
    ASSERT_EQ(host.Open(), OS_STS_SUCCESS) << AllLines(m_log) << hub.Log() << hub.CableLog();
    std::vector<uint8_t> buffer(512);
    uint32_t count = 0;
    auto read = std::async(std::launch::async, [&] {
      return host.Impl().Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, buffer.data(), 512, &count, false, 60000);
    });
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the read waits";
    ASSERT_TRUE(hub.CableCommand("unplug")) << hub.CableLog();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(read.get(), OS_STS_SUCCESS) << "the transfer ended as a lost device";
    EXPECT_TRUE(hub.WaitLog("UsbSlaveDisconnect from config " + std::to_string(Configuration()))) << hub.Log();
    EXPECT_EQ(hub.dashrx->Expect("clear ", std::chrono::milliseconds(20000)), "clear 59");
    EXPECT_EQ(hub.dashrx->Expect("broadcast ", std::chrono::milliseconds(20000)), "broadcast 5");
    (void)host.Close();  // whatever it reports, everything is released
  }
  ASSERT_TRUE(hub.CableCommand("plug")) << hub.CableLog();
  ASSERT_TRUE(hub.WaitLog("USB configured: new config 1", 2, 60000)) << hub.Log();
  {
    UsbHost again(m_dir.Path() + "/again", hub.HostFolder(), Configuration());
    ASSERT_EQ(again.Open(), OS_STS_SUCCESS) << AllLines(m_log) << hub.Log() << hub.CableLog();
    EXPECT_TRUE(again.Impl().m_blScannerLocked);
    ASSERT_EQ(again.Close(), OS_STS_SUCCESS);
  }
  ExpectRowEnd(hub, before);
}

// The interface is one process's at a time: a second host process's open fails with 1
// (access denied at the claim) while the first holds the device, and succeeds once the
// first has closed.
TEST_P(VirtualUsbCable, ASecondProcessOpensOnlyAfterTheFirstCloses) {
  CabledHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log() << hub.CableLog();
  const HostHoldings before = HostHoldings::Now();
  // The open in a second process, started afresh: a fork of this process, whose hub
  // and host threads may hold a lock at that moment, could hang. 0 when it passed.
  auto openElsewhere = [&](const std::string& folder, EOSSTS expected) {
    HelperProcess child({"NVQ_CABLETEST_FOLDER=" + folder, "NVQ_CABLETEST_DEVICE=" + hub.HostFolder(),
                         "NVQ_CABLETEST_CONFIGURATION=" + std::to_string(Configuration()),
                         "NVQ_CABLETEST_EXPECT=" + std::to_string(static_cast<int>(expected))},
                        "VirtualUsbCableHelper.DISABLED_SecondHost");
    return child.Wait();
  };
  {
    UsbHost first(m_dir.Path(), hub.HostFolder(), Configuration());
    ASSERT_EQ(first.Open(), OS_STS_SUCCESS) << AllLines(m_log) << hub.Log() << hub.CableLog();
    EXPECT_EQ(openElsewhere(m_dir.Path() + "/second", OS_STS_FAIL), 0) << "refused while the first holds it";
    ASSERT_EQ(first.Close(), OS_STS_SUCCESS);
  }
  EXPECT_EQ(openElsewhere(m_dir.Path() + "/third", OS_STS_SUCCESS), 0) << "opened once the first closed";
  ExpectRowEnd(hub, before);
}

// The second host of ASecondProcessOpensOnlyAfterTheFirstCloses, started by it as a
// process of its own; runs only when started so.
TEST(VirtualUsbCableHelper, DISABLED_SecondHost) {
  const char* folder = getenv("NVQ_CABLETEST_FOLDER");
  const char* device = getenv("NVQ_CABLETEST_DEVICE");
  const char* configuration = getenv("NVQ_CABLETEST_CONFIGURATION");
  const char* expected = getenv("NVQ_CABLETEST_EXPECT");
  ASSERT_TRUE(folder != nullptr && device != nullptr && configuration != nullptr && expected != nullptr);
  alarm(120);  // a helper that hangs ends and fails the case
  const OsPortSystemFacts saved = OsPortFakeSystemFacts();
  OsCfgInfoSetProviders(OsPortSystemFactsFake, OsPortMemoryFactsFake);
  {
    COsMem mem(OS_MEM_METHOD_MALLOC, true);
    LogCapture log;
    ASSERT_TRUE(mkdir(folder, 0700) == 0 || errno == EEXIST);
    UsbHost host(folder, device, static_cast<uint8_t>(atoi(configuration)));
    const EOSSTS status = host.Open();
    if (status == OS_STS_SUCCESS) (void)host.Close();
    EXPECT_EQ(static_cast<int>(status), atoi(expected)) << AllLines(log);
    // A refusal comes at the claim, with the first pipe, before any lock request.
    if (status != OS_STS_SUCCESS) {
      EXPECT_GE(log.CountContaining("usb>>> CreateFile pipe "), 1u) << AllLines(log);
    }
  }
  OsPortFakeSystemFacts() = saved;
  OsCfgInfoSetProviders(nullptr, nullptr);
}

// A row's check of what its host left open: a descriptor the process had before the row
// (one ctest hands down) is no leak, even when its file is removed meanwhile (another test
// starting in the same build folder) and its link text changes; one opened since is.
TEST(CableHoldings, OnlyWhatWasOpenedSinceCountsAsLeftOpen) {
  TempDir dir;
  const std::string inherited = dir.Path() + "/inherited";
  const int before = open(inherited.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(before, 0);
  const HostHoldings holdings = HostHoldings::Now();
  ASSERT_EQ(unlink(inherited.c_str()), 0);
  EXPECT_EQ(HostHoldings::LeftSince(holdings, 0), "");
  const std::string opened = dir.Path() + "/opened";
  const int since = open(opened.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(since, 0);
  EXPECT_NE(HostHoldings::LeftSince(holdings, 0).find(opened), std::string::npos);
  // The number of a closed descriptor given to a new file is a new holding.
  close(before);
  const int reused = open(opened.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(reused, before);
  const std::string left = HostHoldings::LeftSince(holdings, 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 2) << left;
  close(since);
  close(reused);
  EXPECT_EQ(HostHoldings::LeftSince(holdings, 0), "");
}

INSTANTIATE_TEST_SUITE_P(Configurations, VirtualUsbCable, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Configuration" + std::to_string(info.param);
                         });

}  // namespace
