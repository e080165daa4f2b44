// The host library opens the hub's gadget over the virtual cable as it would a USB
// scanner, in each of the gadget's two configurations: `wren -c` with its USB gadget on
// the recording back end and the hub's test peers (an echoing engine, a mailbox
// answering scanner state 2, the panel's mailbox), `usbcable` between the gadget files
// and the host's device folder, and `COsUsbImpl` in the test process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <sstream>
#include <cstring>
#include <list>
#include <memory>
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
#include "tests/hostlib/scanner_hub/hub_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// The hub, its peers and the cable, with the USB gadget on.
class CabledHub {
 public:
  CabledHub() {
    const ScannerSettings& s = m_settings.Settings();
    const std::string root = m_settings.Root();
    m_host = root + "/usb";  // the device entry holds at most 31 characters
    mkdir(m_host.c_str(), 0700);
    const std::string recorder = root + "/recorder";
    std::ofstream(recorder) << "#!/bin/sh\necho \"$@\" >> '" << root << "/record'\n";
    chmod(recorder.c_str(), 0700);
    Configurator store;
    ok = store.set("USB_ENABLED", "ON") == 0 && store.set(Configurator::ms_usbVidKey, "0x1234") == 0 &&
         store.set(Configurator::ms_usbPidKey, "4122") == 0 && store.apply(false) == 0;
    m_cable.reset(new ChildProgram({NVQ_USBCABLE, s.deviceDir, s.sysDir, m_host, "60000"}, EnvironmentWithoutSettings(),
                                   root + "/cable.log"));
    ok = ok && m_cable->Started() && m_cable->WaitOutput("listening", 1, 30000);
    engine.reset(new HubPeer(s.socketDir, {"engine", "--reply", "echo"}));
    m_ipcrx.reset(new HubPeer(s.socketDir, {"ipcrx", "--state", "2"}));
    dashrx.reset(new HubPeer(s.socketDir, {"dashrx"}));
    ok = ok && engine->Line() == "ready" && m_ipcrx->Line() == "ready" && dashrx->Line() == "ready";
    m_hub.reset(new ChildProgram({NVQ_WREN, "-c"}, HubEnvironment(s, recorder, {"SCANNER_USB_GADGET=sim"}),
                                 root + "/wren.log"));
    // The cable enables configuration 1 at its plug; the host opens once the hub has
    // taken it (after its debounce), since the hub loses a switch to configuration 2
    // that comes while it still debounces configuration 1's ENABLE.
    ok = ok && m_hub->Started() && !engine->Expect("accepted").empty() &&
         m_cable->WaitOutput("ready", 1, 60000) && WaitLog("USB configured: new config 1", 1, 60000);
  }
  ~CabledHub() {
    (void)Stop();
    if (m_cable) {
      m_cable->Send("quit");
      (void)m_cable->Wait(std::chrono::milliseconds(10000));  // the destructor kills one that stays
    }
  }
  CabledHub(const CabledHub&) = delete;
  CabledHub& operator=(const CabledHub&) = delete;

  const std::string& HostFolder() const { return m_host; }
  std::string Log() const { return m_hub->Output(); }
  bool WaitLog(const std::string& text, size_t count = 1, int ms = 20000) const {
    return m_hub->WaitOutput(text, count, ms);
  }
  std::string CableLog() const { return m_cable->Output(); }
  // A command to the cable, answered "ok" (true) or "error" within ms.
  bool CableCommand(const std::string& command, int ms = 60000) {
    const size_t before = Answers(m_cable->Output(), "ok") + Answers(m_cable->Output(), "error");
    m_cable->Send(command);
    if (!WaitFor([&] { return Answers(m_cable->Output(), "ok") + Answers(m_cable->Output(), "error") > before; }, ms)) {
      return false;
    }
    return Answers(m_cable->Output(), "error") == 0;
  }
  // Lines that are word or start with word and a blank.
  static size_t Answers(const std::string& output, const std::string& word) {
    size_t n = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) n += line == word || line.compare(0, word.size() + 1, word + " ") == 0;
    return n;
  }
  // SIGTERM and the exit code (-2: it did not end within 20 s).
  int Stop() {
    if (m_stopped) return m_exit;
    m_stopped = true;
    m_hub->Signal(SIGTERM);
    m_exit = m_hub->Wait(std::chrono::milliseconds(20000));
    return m_exit;
  }

  bool ok = false;
  std::unique_ptr<HubPeer> dashrx;
  std::unique_ptr<HubPeer> engine;

 private:
  ScannerTestSettings m_settings;
  std::string m_host;
  std::unique_ptr<ChildProgram> m_cable;
  std::unique_ptr<HubPeer> m_ipcrx;
  std::unique_ptr<ChildProgram> m_hub;
  bool m_stopped = false;
  int m_exit = -2;
};

OsUsbOpenPipe Pipe(int32_t pipe, uint8_t endpoint, uint32_t flag = 0) {
  OsUsbOpenPipe p{};
  p.eosusbpipe = pipe;
  p.endpoint = endpoint;
  p.flag = flag;
  return p;
}

// One host of the cable's device: a store and folders of its own, one connection.
class UsbHost {
 public:
  UsbHost(const std::string& folder, const std::string& device, uint8_t configuration) {
    m_cfg = new COsCfg("cablehost", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    for (const auto& setting : {std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORY, folder + "/root"),
                                std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, folder + "/root"),
                                std::make_pair(OS_CFGTAG_COMMONDIRECTORY, folder + "/common"),
                                std::make_pair(OS_CFGTAG_LOGDIRECTORY, folder + "/log"),
                                std::make_pair(OS_CFGTAG_SYSTEMDIRECTORY, folder + "/system")}) {
      mkdir(setting.second.c_str(), 0700);
      m_values.push_back(setting.second);
      (void)m_cfg->Set(OS_CFGSECTION_MAIN, setting.first, m_values.back().c_str());
    }
    m_entry.eosusbwire = OS_USBWIRE_USB;
    m_entry.lVid = 0x1234;
    m_entry.lPid = 0x101A;
    SStrCpy(m_entry.szSerialNumber, sizeof m_entry.szSerialNumber, "0000000000");
    SStrCpy(m_entry.szDevicefilename, sizeof m_entry.szDevicefilename, device.c_str());
    m_info.osusbfind = m_entry;
    m_request.pvHandle = &m_entry;
    m_request.lLockTimeout = 0;
    m_request.osusbfind = m_entry;
    m_request.configuration = configuration;
    // Interface 0 of either configuration: the lock pipes 0x81/0x02, data 0x83/0x04.
    const OsUsbOpenPipe pipes[] = {Pipe(OS_USBPIPE_CONTROL, 0), Pipe(OS_USBPIPE_BULKIN, 3),
                                   Pipe(OS_USBPIPE_BULKOUT, 4), Pipe(OS_USBPIPE_LOCKIN, 1),
                                   Pipe(OS_USBPIPE_LOCKOUT, 2)};
    for (size_t i = 0; i < sizeof pipes / sizeof pipes[0]; ++i) m_request.pipe[i] = pipes[i];
    m_impl = new COsUsbImpl(&m_owner, nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0,
                            nullptr, 0, false);
    m_owner.SetImpl(m_impl);
    m_impl->m_posusbinfo = &m_info;
  }
  ~UsbHost() {
    OsUsbPipeRecordsFree(&m_info);
    (void)m_impl->DeviceUnlock(true, false);  // whatever the case left
    m_impl->m_posusbinfo = nullptr;
    delete m_impl;
    delete m_cfg;
  }
  UsbHost(const UsbHost&) = delete;
  UsbHost& operator=(const UsbHost&) = delete;

  EOSSTS Open() { return m_impl->Open(&m_request, true); }
  EOSSTS Close() { return m_impl->Close(0, "test", __LINE__); }
  COsUsbImpl& Impl() { return *m_impl; }
  OsUsbInfo& Info() { return m_info; }

 private:
  std::list<std::string> m_values;
  COsCfg* m_cfg = nullptr;
  OsUsbFind m_entry{};
  OsUsbInfo m_info{};
  OsUsbOpen m_request{};
  COsUsb m_owner;
  COsUsbImpl* m_impl = nullptr;
};

std::string AllLines(const LogCapture& log) {
  std::string all;
  for (const LoggedLine& l : log.Lines()) all += l.text + "\n";
  return all;
}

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
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
}

// Blocks at the packet boundaries cross whole both ways: each reaches the engine as one
// block of its size and comes back; the zero-length packet after a block of whole
// packets is no block of its own.
TEST_P(VirtualUsbCable, BlocksAtPacketBoundariesCrossWhole) {
  CabledHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log() << hub.CableLog();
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
  EXPECT_EQ(CountIn(hub.Log(), "Rcvd 0 bytes"), 0u) << "a zero-length packet is no block";
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
}

// The cable unplugged while a read waits: the read ends as a lost device, the close
// releases everything; the hub hears DISABLE ("UsbSlaveDisconnect from config N") and
// tells the panel (922 with 59, 996 with 5). Plugged again, a new open locks again.
TEST_P(VirtualUsbCable, UnplugLosesTheDeviceAndAReplugLocksAgain) {
  CabledHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log() << hub.CableLog();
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
  EXPECT_EQ(hub.Stop(), 0) << hub.Log();
}

INSTANTIATE_TEST_SUITE_P(Configurations, VirtualUsbCable, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Configuration" + std::to_string(info.param);
                         });

}  // namespace
