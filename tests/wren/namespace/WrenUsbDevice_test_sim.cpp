// The USB agent's event threads through FakeUdc, with the scripted TubeMaster stand-in
// reading the queue: the debounce, the configured and unconfigured messages, the
// endpoint tables, the address list and the ports it refuses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/libhealth/SystemStatus.h"
#include "platform/libsettingsstore/Configurator.h"
#include "sim/usbgadget/lib/fake_udc.h"
#include "tests/wren/namespace/listening_file.h"
#include "sim/usbgadget/lib/fake_usb_host.h"
#include "tests/platform/libsockbridge/sockbridge_test_support.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/wren/namespace/hub_peers.h"
#include "wren/LockTask.h"
#include "wren/LockingPort.h"
#include "wren/TubeMaster.h"
#include "wren/UsbGadgetRecorder.h"
#include "wren/WrenUsbDevice.h"

namespace {

using std::chrono::milliseconds;

std::string EventOf(uint8_t type) {
  usbffs::Event e{};
  e.type = type;
  return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

// One agent on a recorded gadget, FakeUdc as its controller, the stand-in as TubeMaster;
// the debounce ticks every 50 ms (2 ticks).
class UsbAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standIn.Line(), "ready");
    ASSERT_EQ(TubeMaster::getInstance().openQueue(), 0);
    TubeMaster::getInstance().setRunning(true);
    ASSERT_TRUE(agent.init());
    ASSERT_TRUE(agent.connect());
    for (int f = 0; f < 3; ++f) ASSERT_TRUE(udc.WaitReceived(f, 2, 30000));
  }
  void TearDown() override {
    agent.disconnect();
    TubeMaster::getInstance().setRunning(false);
    TubeMaster::getInstance().closeQueue();
  }
  static std::vector<std::string> Folders(const ScannerTestSettings& s) {
    const std::string dev = s.Settings().deviceDir;
    return {dev + "/gadgetcfg1intf0", dev + "/gadgetcfg2intf0", dev + "/gadgetcfg2intf1"};
  }
  bool Health() {
    SystemStatus health;
    bool value = true;
    EXPECT_EQ(health.query(SystemStatus::USB_HOST_CONNECTED, value), 0);
    return value;
  }

  ScannerTestSettings settings;
  SockLogCapture log;
  HubPeer standIn{settings.Settings().socketDir, {"tubemaster"}};
  FakeUdc udc{Folders(settings), settings.Settings().sysDir};
  std::shared_ptr<UsbGadgetRecord> record = std::make_shared<UsbGadgetRecord>();
  UsbGadget gadget{makeRecordingBackend(record)};
  WrenUsbDevice agent{gadget, milliseconds(50)};
};

TEST_F(UsbAgentTest, AnEnableHeldThroughTheDebounceConfiguresOne) {
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kEnable)));
  EXPECT_EQ(standIn.Line(), "message 0x103 1 0 0 0");
  EXPECT_EQ(agent.debounceState(), WrenUsbDevice::kDebounced);
  EXPECT_EQ(log.Count("USB Host Connected Config 1 (1-Windows, 2-Linux) high-speed"), 1U) << log.All();
  CommunicationAgent::PortAddresses a{};
  ASSERT_TRUE(agent.getAddressList(&a));
  EXPECT_EQ(a.receive[CommunicationAgent::DataPort], 4);
  EXPECT_EQ(a.send[CommunicationAgent::DataPort], 131);
  EXPECT_EQ(a.receive[CommunicationAgent::EventRequestPort], 6);
  EXPECT_EQ(a.send[CommunicationAgent::EventPort], 133);
  EXPECT_EQ(a.receive[CommunicationAgent::LockPort], 2);
  EXPECT_EQ(a.send[CommunicationAgent::LockPort], 129);
  EXPECT_EQ(a.receive[CommunicationAgent::IpcPort], 0);
  // The ports it never serves, whatever is open.
  char buffer[16];
  uint32_t length = 7;
  EXPECT_EQ(agent.read(CommunicationAgent::IpcPort, buffer, sizeof buffer, &length, 0), EBADFD);
  EXPECT_EQ(length, 0U);
  EXPECT_EQ(agent.read(CommunicationAgent::EventPort, buffer, sizeof buffer, &length, 0), EBADFD);
  EXPECT_EQ(agent.write(CommunicationAgent::IpcPort, buffer, 1, &length, 0), EBADFD);
  EXPECT_EQ(agent.read(static_cast<CommunicationAgent::ReadPortType>(9), buffer, 1, &length, 0), EBADFD);
  EXPECT_EQ(log.Count("read() Bad port = 9"), 1U);
  // A second ENABLE while debounced configures again at once.
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kEnable)));
  EXPECT_EQ(standIn.Line(milliseconds(80)), "message 0x103 1 0 0 0") << "before a debounce could end";
  // DISABLE of the connected host: 0x104 with its configuration, health item 0 false.
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kDisable)));
  EXPECT_EQ(standIn.Line(), "message 0x104 1 0 0 0");
  EXPECT_EQ(log.Count("USB Disconnected Config 1 (Windows)"), 1U);
  EXPECT_FALSE(Health());
  EXPECT_FALSE(agent.getAddressList(&a)) << "no configuration";
  EXPECT_EQ(a.send[CommunicationAgent::DataPort], 0);
}

usbffs::Event SetConfigurationEvent(uint16_t value) {
  usbffs::Event e{};
  e.bRequest = 9;
  e.wValue = usbffs::LeU16::of(value);
  e.type = usbffs::kSetup;
  return e;
}

std::string BytesOf(const usbffs::Event& e) { return std::string(reinterpret_cast<const char*>(&e), sizeof e); }

// Waits up to ms for a line containing text.
bool WaitLine(const SockLogCapture& log, const std::string& text, milliseconds ms) {
  const auto until = std::chrono::steady_clock::now() + ms;
  while (log.Count(text) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// The controller sends ENABLE while the gadget still waits for the status stage of the
// SET_CONFIGURATION before it: the event is set aside, and the event thread, waiting on
// the file, must still find it at once (as the kernel's file is readable while it holds
// events), not at the next message, which may never come.
TEST_F(UsbAgentTest, AnEventThatCameDuringASetupAnswerIsHandledNext) {
  udc.HoldZeroLengthAnswers();
  ASSERT_TRUE(udc.Send(0, BytesOf(SetConfigurationEvent(1))));
  ASSERT_TRUE(udc.WaitReceived(0, 3, 5000)) << "the status stage of the request";
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kEnable)));
  udc.ReleaseZeroLengthAnswers();
  EXPECT_EQ(standIn.Line(milliseconds(100)), "message 0x103 0 0 0 0") << "the set configuration";
  EXPECT_TRUE(WaitLine(log, "Usb Enable DEBOUNCING", milliseconds(100))) << log.All();
  const std::string all = log.All();
  EXPECT_LT(all.find("USB Host Connected Config 1 (Windows)"), all.find("usbConfig1Event ENABLE")) << "in order";
  EXPECT_EQ(standIn.Line(), "message 0x103 1 0 0 0") << "the debounced enable";
}

TEST_F(UsbAgentTest, AnEnableDisabledWithinTheDebouncePostsNothing) {
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kEnable) + EventOf(usbffs::kDisable)));
  EXPECT_EQ(standIn.Line(milliseconds(400)), "");
  EXPECT_EQ(agent.debounceState(), WrenUsbDevice::kDebounceIdle);
  EXPECT_EQ(log.Count("Debounce Timer IDLE 1"), 1U) << log.All();
  CommunicationAgent::PortAddresses a{};
  EXPECT_FALSE(agent.getAddressList(&a));
}

TEST_F(UsbAgentTest, ConfigurationTwoOpensTheEventPairOfInterfaceOne) {
  udc.SetCurrentSpeed("super-speed");  // the line names what the controller reports
  ASSERT_TRUE(udc.Send(1, EventOf(usbffs::kEnable)));
  EXPECT_EQ(standIn.Line(), "message 0x103 2 0 0 0");
  EXPECT_EQ(log.Count("USB Host Connected Config 2 (1-Windows, 2-Linux) super-speed"), 1U) << log.All();
  const std::string dev = settings.Settings().deviceDir;
  std::vector<std::unique_ptr<ListeningFile>> files;
  for (const char* f : {"/gadgetcfg2intf0/ep1", "/gadgetcfg2intf0/ep2", "/gadgetcfg2intf0/ep3",
                        "/gadgetcfg2intf0/ep4", "/gadgetcfg2intf1/ep1", "/gadgetcfg2intf1/ep2"}) {
    files.emplace_back(new ListeningFile(dev + f));
  }
  ASSERT_TRUE(agent.open(0, 0)) << log.All();
  EXPECT_TRUE(Health());
  EXPECT_EQ(log.Count("Successfully opened " + dev + "/gadgetcfg2intf1/ep1 epAddr: (0x181)"), 1U) << log.All();
  EXPECT_EQ(log.Count("Successfully opened " + dev + "/gadgetcfg2intf1/ep2 epAddr: (0x102)"), 1U) << log.All();
  EXPECT_EQ(log.Count("Successfully opened " + dev + "/gadgetcfg2intf0/ep4 epAddr: (0x04)"), 1U) << log.All();
  EXPECT_TRUE(agent.close(0));
  EXPECT_EQ(log.Count("Close fd "), 6U);
}

TEST_F(UsbAgentTest, SuspendEventsAreCountedOnceEvery512) {
  std::string many;
  for (int i = 0; i < 5; ++i) many += EventOf(usbffs::kSuspend);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(udc.Send(0, many));
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kEnable)));
  EXPECT_EQ(standIn.Line(milliseconds(30000)), "message 0x103 1 0 0 0");
  EXPECT_EQ(log.Count("usbConfig1Event SUSPEND (5) cnt"), 2U) << log.All();
}

// connect bound the gadget to its controller; disconnect joins both threads and takes
// the gadget off the controller.
TEST_F(UsbAgentTest, DisconnectJoinsBothEventThreadsAndUnbinds) {
  ASSERT_TRUE(udc.WaitUdcWrites(1, 30000));
  EXPECT_EQ(udc.UdcWrites(), std::vector<std::string>{"48890000.usb"});
  agent.disconnect();
  EXPECT_EQ(log.Count("usbConfig1EventThread exiting"), 1U) << log.All();
  EXPECT_EQ(log.Count("usbConfig2EventThread exiting"), 1U) << log.All();
  ASSERT_TRUE(udc.WaitUdcWrites(2, 30000));
  EXPECT_EQ(udc.UdcWrites(), (std::vector<std::string>{"48890000.usb", ""}));
}

// Each port's transfers cross its endpoint whole, in order, zero-length packets kept;
// close ends a read waiting on an endpoint.
TEST_F(UsbAgentTest, PortsMoveTransfersOnTheirEndpointsAndCloseEndsAWaitingRead) {
  FakeUsbHost host(settings.Settings().deviceDir + "/gadgetcfg1intf0", {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kEnable)));
  ASSERT_EQ(standIn.Line(), "message 0x103 1 0 0 0");
  ASSERT_TRUE(agent.open(0, 0)) << log.All();
  const struct {
    CommunicationAgent::ReadPortType port;
    int out;  // the host writes here, the agent reads
    int in;   // the agent writes here, the host reads
  } ports[] = {{CommunicationAgent::LockPort, 2, 1},
               {CommunicationAgent::DataPort, 4, 3},
               {CommunicationAgent::EventRequestPort, 6, -1},
               {CommunicationAgent::EventPort, -1, 5}};
  std::string big(65536, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  const std::vector<std::string> transfers = {"<task>lock</task>", big, "", "tail"};
  for (const auto& p : ports) {
    SCOPED_TRACE(static_cast<int>(p.port));
    if (p.out >= 0) {
      for (const std::string& t : transfers) ASSERT_TRUE(host.Write(p.out, t));
      for (const std::string& t : transfers) {
        std::string buffer(70000, '\0');
        uint32_t length = 99;
        ASSERT_EQ(agent.read(p.port, &buffer[0], static_cast<uint32_t>(buffer.size()), &length, 0), 0);
        EXPECT_EQ(buffer.substr(0, length), t);
      }
    }
    if (p.in >= 0) {
      for (const std::string& t : transfers) {
        uint32_t written = 99;
        ASSERT_EQ(agent.write(p.port, t.data(), static_cast<uint32_t>(t.size()), &written, 0), 0);
        EXPECT_EQ(written, t.size());
      }
      for (const std::string& t : transfers) {
        std::string got = "x";
        ASSERT_TRUE(host.Read(p.in, &got));
        EXPECT_EQ(got, t);
      }
    }
  }
  // A read waiting on the data endpoint ends when the agent closes.
  int result = -1;
  std::thread reader([&] {
    char buffer[64];
    uint32_t length = 0;
    result = agent.read(CommunicationAgent::DataPort, buffer, sizeof buffer, &length, 0);
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(agent.close(0));
  reader.join();
  EXPECT_NE(result, 0) << "the waiting read failed";
  EXPECT_TRUE(host.WaitClosed(4)) << "the host sees the end";
  char buffer[8];
  uint32_t length = 0;
  EXPECT_EQ(agent.read(CommunicationAgent::DataPort, buffer, sizeof buffer, &length, 0), EBADFD) << "closed";
}

// A close while a read still holds the data endpoint, then an open at once (the host
// configured again): the endpoint is open afresh and carries the next transfer, whenever
// the old read leaves.
TEST_F(UsbAgentTest, AReopenRightAfterACloseLeavesEveryEndpointUsable) {
  FakeUsbHost host(settings.Settings().deviceDir + "/gadgetcfg1intf0", {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kEnable)));
  ASSERT_EQ(standIn.Line(), "message 0x103 1 0 0 0");
  ASSERT_TRUE(agent.open(0, 0)) << log.All();
  // The read holds the endpoint a while after its line, before it reads.
  agent.setLogLevel(DebugLog::LEVEL_DEBUG);
  log.PauseAfter("reading(port=1,", milliseconds(300));
  int oldResult = 0;
  std::thread reader([&] {
    char buffer[64];
    uint32_t length = 0;
    oldResult = agent.read(CommunicationAgent::DataPort, buffer, sizeof buffer, &length, 0);
  });
  ASSERT_TRUE(WaitLine(log, "reading(port=1,", milliseconds(5000)));
  log.PauseAfter("", milliseconds(0));
  EXPECT_TRUE(agent.close(0));
  EXPECT_TRUE(agent.open(0, 0)) << log.All();
  reader.join();
  EXPECT_NE(oldResult, 0) << "the read of before the close ended";
  ASSERT_TRUE(host.Write(4, "after the reopen"));
  char buffer[64];
  uint32_t length = 0;
  ASSERT_EQ(agent.read(CommunicationAgent::DataPort, buffer, sizeof buffer, &length, 0), 0) << log.All();
  EXPECT_EQ(std::string(buffer, length), "after the reopen");
  uint32_t written = 0;
  ASSERT_EQ(agent.write(CommunicationAgent::DataPort, "back", 4, &written, 0), 0);
  std::string got;
  ASSERT_TRUE(host.Read(3, &got));
  EXPECT_EQ(got, "back");
  EXPECT_TRUE(agent.close(0));
}

// The product id the gadget presents is the one stored when it started: a host that
// enumerated it matches the USB lock reply's ids against it, so a stored id changed
// while the hub runs must not reach the reply.
class UsbAgentWithStoredProductTest : public UsbAgentTest {
 protected:
  UsbAgentWithStoredProductTest() { Store("4122"); }
  static void Store(const char* pid) {
    Configurator store;
    ASSERT_EQ(store.read(), 0);
    ASSERT_EQ(store.set(Configurator::ms_usbPidKey, pid), 0);
    ASSERT_EQ(store.apply(false), 0);
  }
};

TEST_F(UsbAgentWithStoredProductTest, TheUsbLockReplyNamesTheIdsTheGadgetPresents) {
  ASSERT_EQ(gadget.productId(), 0x101A);
  FakeUsbHost host(settings.Settings().deviceDir + "/gadgetcfg1intf0", {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(udc.Send(0, EventOf(usbffs::kEnable)));
  ASSERT_EQ(standIn.Line(), "message 0x103 1 0 0 0");
  ASSERT_TRUE(agent.open(0, 0)) << log.All();
  Store("4134");  // another product's id, stored while the gadget presents 0x101A
  LockingPort port(&agent, "Usb");
  port.start(TubeMaster::kUsbHostAddress, 0);
  ASSERT_TRUE(host.Write(2, "<task bytes='00000000000000000000' id='00000000000000000009' "
                            "reply='00000000000000000000'><resourcestatus/></task>"));
  std::string reply;
  ASSERT_TRUE(host.Read(1, &reply)) << log.All();
  char expected[kLockReplyBufferSize];
  const size_t length = FormatLockReply(expected, LockReply::Fail, 1, 9, LockReplyValues(), "0x1234", "0x101A");
  EXPECT_EQ(reply, std::string(expected, length));
  EXPECT_TRUE(agent.close(0));  // the port's read ends, and its thread with it
}

}  // namespace
