// An open connection follows its scanner from USB to the network. This process is the
// client: its facade holds a connection opened on the simulated USB device. The scanner
// service is a second process (a service-mode monitor started as the service starts it,
// its DNS-SD monitor watching the test's namespace); the test reports the USB device to
// it as its USB watcher would. The hub `wren -c` with its peers runs in a peer namespace
// behind a veth pair, where the scanner's mDNS responder announces it once the USB device
// is gone. The connection's callback then sees the scanner disconnected once and
// connected once, the connection is rebuilt on the network and takes the hub's lock
// again, calls of a second thread meanwhile are answered busy, and data written
// afterwards comes back from the hub's engine.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitor_filter.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_cosresource.h"
#include "sim/usbdevice/lib/usbdevice.h"
#include "tests/hostlib/scanner_follow/follow_fixture.h"
#include "tests/hostlib/scanner_hub/hub_fixture.h"
#include "tests/hostlib/scanner_usb/hub_usb_reply.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pipe table: the lock pipes and both bulk pipes, with the hub gadget's endpoint
// numbers for USB (lock 0x81/0x02, data 0x83/0x04); the network takes the same table.
const char kOpenTable[] =
    "<osusbopen><pipe><eosusbpipe>OS_USBPIPE_LOCKIN</eosusbpipe><endpoint>1</endpoint></pipe>"
    "<pipe><eosusbpipe>OS_USBPIPE_LOCKOUT</eosusbpipe><endpoint>2</endpoint></pipe>"
    "<pipe><eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe><endpoint>3</endpoint></pipe>"
    "<pipe><eosusbpipe>OS_USBPIPE_BULKOUT</eosusbpipe><endpoint>4</endpoint></pipe></osusbopen>";

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// Lines of a capture into a file another process reads.
void DumpLog(const LogCapture& log, const std::string& path) {
  std::ofstream out(path, std::ios::trunc);
  for (const LoggedLine& line : log.Lines()) out << line.level << ' ' << line.text << '\n';
}

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x2545F491;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---- The helper processes ----

// The scanner's mDNS responder, in this process's namespace; killed with the object.
class Responder {
 public:
  explicit Responder(const std::string& address) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    std::vector<std::string> words = {"/usr/bin/python3", std::string(NVQ_SOURCE_DIR) + "/sim/peers/mdns_responder.py",
                                      "--address", address, "--instance", "Desk1", "--port", "5000",
                                      "--txt", "vid=1234", "--txt", "pid=101a", "--txt", "sn=" + Serial(),
                                      "--txt", "lockportin=5001"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~Responder() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_in >= 0) close(m_in);
    if (m_out >= 0) close(m_out);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Whether it said "READY" within ms.
  bool Ready(int ms) {
    std::string line;
    for (int waited = 0; waited < ms;) {
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) {
        waited += 100;
        continue;
      }
      char c;
      if (read(m_out, &c, 1) != 1) return false;
      if (c == '\n') return line == "READY";
      line += c;
    }
    return false;
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
};

// The peer namespace's side: a network namespace of its own ('r' once made), the hub
// with its peers after 'g' ('h', its folder written to NVQ_FOLLOW_DIR/hub.root; 'f' when
// it did not come up), the responder after 'a' ('R', or 'F'). The end of the input
// ends both.
TEST(FollowHelper, DISABLED_Hub) {
  if (unshare(CLONE_NEWNET) != 0 || Shell("ip link set lo up") != 0) {
    Say('x');
    return;
  }
  Say('r');
  if (Hear() != 'g') return;
  RealHub hub;
  std::ofstream(Env("NVQ_FOLLOW_DIR") + "/hub.root") << hub.Root();
  Say(hub.ok ? 'h' : 'f');
  std::unique_ptr<Responder> responder;
  for (char c = Hear(); c == 'a'; c = Hear()) {
    responder = std::make_unique<Responder>(kPeerAddress);
    Say(responder->Ready(60000) ? 'R' : 'F');
  }
  responder.reset();
  (void)hub.Stop();
  // The hub's folder goes with it: its log stays beside the test's files.
  std::ofstream(Env("NVQ_FOLLOW_DIR") + "/wren.log") << hub.Log();
}

// The scanner service: a service-mode monitor on the shared folders, started as the
// service starts it ('s', or 'S' when the start failed). 'u' reports the simulated USB
// device added and 'v' removed, as the USB watcher would ('k' after each). The end of
// the input stops and destroys the monitor; its log is left in NVQ_FOLLOW_DIR/service.log.
TEST(FollowHelper, DISABLED_Service) {
  COsMem mem(OS_MEM_METHOD_MALLOC, true);
  LogCapture log;
  const std::string dir = Env("NVQ_FOLLOW_DIR");
  {
    TestSettings settings("followservice", "followservice");
    for (uint32_t tag : {OS_CFGTAG_ROOTCOMMONDIRECTORY, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, OS_CFGTAG_COMMONDIRECTORY})
      settings.Set(tag, dir + "/common");
    settings.Set(OS_CFGTAG_SYSTEMDIRECTORY, dir + "/system");
    // The DNS-SD monitor alone: the USB watcher is the test.
    settings.Set(OS_CFGTAG_FORCEMONITORMASK, "2");
    settings.Set(OS_CFGTAG_FORCENETADDMEMBERSHIPDELAY, "10");
    settings.Set(OS_CFGTAG_FORCENETNEWADAPTERDELAY, "0");
    char report[256] = "";
    auto monitor = std::make_unique<COsMonitor>(OS_MONITORMODE_SERVICE, nullptr, nullptr, nullptr, nullptr, 0, report,
                                                static_cast<int32_t>(sizeof report), false);
    Say(monitor->MonitorStart(0) ? 's' : 'S');
    OsUsbFind device{};
    device.eosusbwire = OS_USBWIRE_USB;
    device.lVid = kVid;
    device.lPid = kPid;
    device.eosusbversion = 0x200;
    SStrCpy(device.szSerialNumber, sizeof device.szSerialNumber, Serial().c_str());
    SStrCpy(device.szDevicefilename, sizeof device.szDevicefilename, Env("NVQ_FOLLOW_DEVICE").c_str());
    for (char c = Hear(); c == 'u' || c == 'v'; c = Hear()) {
      device.ulPnpState = c == 'u' ? OS_USBPNP_ADDED : OS_USBPNP_REMOVED;
      monitor->CallbackUsb(&device);
      DumpLog(log, dir + "/service.log");
      Say('k');
    }
    monitor->MonitorStop();
    monitor.reset();
  }
  DumpLog(log, dir + "/service.log");
}

// ---- The client ----

struct Seen {
  std::mutex mutex;
  std::vector<int32_t> states;
};
Seen* g_seen = nullptr;

EOSSTS ConnectionChanged(void* argument) {
  const auto* record = static_cast<const OsUsbCallbackInfo*>(argument);
  if (g_seen != nullptr) {
    std::lock_guard<std::mutex> guard(g_seen->mutex);
    g_seen->states.push_back(record->eosusbconnection);
  }
  return OS_STS_SUCCESS;
}

class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the peer namespace";
    if (system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "python3-zeroconf is not installed";
    g_seen = &m_seen;
    m_settings = std::make_unique<TestSettings>("followclient", "followclient");
    for (uint32_t tag : {OS_CFGTAG_ROOTCOMMONDIRECTORY, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, OS_CFGTAG_COMMONDIRECTORY})
      m_settings->Set(tag, Common());
    m_settings->Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    m_settings->Set(OS_CFGTAG_MODELDIRECTORYREAL, kClient);
    // The client reads the service's lists; a scanner listed on another wire is the same.
    m_settings->Set(OS_CFGTAG_FORCEPROBE, "1");
    m_settings->Set(OS_CFGTAG_FORCEONLINEIGNOREWIRE, "1");
    ASSERT_EQ(Shell("mkdir -p '" + Common() + "/vudaduzidevaziro/filters' '" + Common() +
                    "/vudaduzidevaziro/lists' '" + m_dir / "system/model/lib" + "'"),
              0);
    // The driver library of the model folder with its device list, and the client's
    // filter in the plain form, both read by the service.
    ASSERT_EQ(Shell("cp '" + std::string(NVQ_SIMDEVICE) + "' '" + m_dir / "system/model/lib/device.so" + "'"), 0);
    const std::string config = "<deviceconfig><devdevicelist>" + Definitions() + "</devdevicelist></deviceconfig>";
    COsResource resource;
    ASSERT_EQ(resource.Update((m_dir / "system/model/lib/device.so").c_str(), "DEVICECONFIG", 1,
                              static_cast<uint32_t>(config.size()), const_cast<char*>(config.data()), true, nullptr),
              OS_STS_SUCCESS);
    WriteText(Common() + "/vudaduzidevaziro/filters/" + kClient + ".filter", OsMonitorPlainFilter(Definitions().c_str()));
    ASSERT_EQ(mkdir(Device().c_str(), 0700), 0);
    ASSERT_LT(Device().size(), 32u) << "the device entry's file name field";
  }
  void TearDown() override {
    // The processes go first (their logs are complete then), the client's facade before.
    const int service = m_service ? m_service->End(std::chrono::seconds(30)) : 0;
    const int hub = m_hub ? m_hub->End(std::chrono::seconds(40)) : 0;
    // Each helper ends cleanly (its case passed, nothing leaked or crashed).
    EXPECT_EQ(service, 0) << "the service's process";
    EXPECT_EQ(hub, 0) << "the hub's process";
    if (HasFailure()) {
      fprintf(stderr, "---- service (exit %d)\n%s\n", service, ReadText(m_dir / "service.log").c_str());
      fprintf(stderr, "---- hub (exit %d)\n%s\n", hub, ReadText(m_dir / "wren.log").c_str());
      fprintf(stderr, "---- client\n");
      for (const LoggedLine& line : m_log.Lines()) fprintf(stderr, "%u %s\n", line.level, line.text.c_str());
    }
    g_seen = nullptr;
    m_settings.reset();
  }
  ~FollowTest() override { delete m_mem; }

  std::string Common() const { return m_dir / "common"; }
  std::string Device() const { return m_dir / "dev"; }
  std::vector<std::string> HelperEnv() const {
    return {"NVQ_FOLLOW_DIR=" + m_dir.Path(), "NVQ_FOLLOW_DEVICE=" + Device(),
            "NVQ_FOLLOW_SERIAL=" + Serial()};
  }
  std::string HubLog() const { return ReadText(ReadText(m_dir / "hub.root") + "/wren.log"); }
  std::vector<int32_t> States() {
    std::lock_guard<std::mutex> guard(m_seen.mutex);
    return m_seen.states;
  }
  // The states 1 and 2 reported, in order (a report of 3, still connected, is left out).
  std::vector<int32_t> Changes() {
    std::vector<int32_t> changes;
    for (int32_t state : States())
      if (state == OS_USBCONNECTION_CONNECTED || state == OS_USBCONNECTION_DISCONNECTED) changes.push_back(state);
    return changes;
  }
  // The peer namespace with the hub, joined to this one by a veth pair.
  void StartHub() {
    m_hub = std::make_unique<GroupProcess>("FollowHelper.DISABLED_Hub", HelperEnv());
    ASSERT_TRUE(m_hub->Started());
    ASSERT_EQ(m_hub->Receive(30000), 'r');
    const std::string pid = std::to_string(m_hub->Pid());
    ASSERT_EQ(Shell("ip link add mfh0 type veth peer name mfp0"), 0);
    ASSERT_EQ(Shell("ip link set mfp0 netns " + pid), 0);
    ASSERT_EQ(Shell(std::string("ip addr add ") + kHostAddress + "/24 dev mfh0"), 0);
    ASSERT_EQ(Shell("ip link set mfh0 up"), 0);
    ASSERT_EQ(Shell("nsenter -t " + pid + " -n ip addr add " + kPeerAddress + "/24 dev mfp0"), 0);
    ASSERT_EQ(Shell("nsenter -t " + pid + " -n ip link set mfp0 up"), 0);
    m_hub->Send('g');
    ASSERT_EQ(m_hub->Receive(120000), 'h') << HubLog();
  }
  void StartService() {
    m_service = std::make_unique<GroupProcess>("FollowHelper.DISABLED_Service", HelperEnv());
    ASSERT_TRUE(m_service->Started());
    ASSERT_EQ(m_service->Receive(60000), 's') << "the service's monitor did not start";
  }
  // The service's USB watcher reports the device ('u' added, 'v' removed).
  void ReportUsb(char c) {
    m_service->Send(c);
    ASSERT_EQ(m_service->Receive(30000), 'k');
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log;
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
  Seen m_seen;
  std::unique_ptr<GroupProcess> m_hub;
  std::unique_ptr<GroupProcess> m_service;
};

TEST_F(FollowTest, AnOpenConnectionFollowsItsScannerFromUsbToTheNetwork) {
  ASSERT_NO_FATAL_FAILURE(StartHub());
  ASSERT_NO_FATAL_FAILURE(StartService());

  // The scanner on USB: the simulated device answers the lock over its lock pipes.
  usbdevice::SimUsbDevice device(Device());
  device.SetEndpoints({{2, 0x81, 0, 512}, {2, 0x02, 0, 512}, {2, 0x83, 0, 512}, {2, 0x04, 0, 512}});
  device.SetChannelInfo({0, 512, 512});
  ASSERT_TRUE(device.Plug());
  device.QueueIn(0, HubReply("success", 77, "0x1234", "0x101a"));
  device.QueueIn(0, HubReply("success", 0, "0x1234", "0x101a"));
  ASSERT_NO_FATAL_FAILURE(ReportUsb('u'));
  const std::string clientList = Common() + "/vudaduzidevaziro/lists/" + kClient + ".pnp.list";
  ASSERT_TRUE(WaitFor([&] { return ReadText(clientList).find(Device()) != std::string::npos; }, 20000))
      << ReadText(clientList);

  // The client opens it as a program does, with the monitor's plain mode and the
  // pnp.list watch the facade makes.
  auto usb = std::make_unique<COsUsb>(nullptr, nullptr, nullptr, "", false, OS_MONITORMODE_PLAIN,
                                      Definitions().c_str(), kClient, nullptr, nullptr, 0, nullptr, 0);
  ASSERT_NE(usb->Impl(), nullptr);
  ASSERT_EQ(usb->SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, ConnectionChanged, nullptr),
            OS_STS_SUCCESS);
  ASSERT_EQ(usb->Init(OS_USBWIRE_USB | OS_USBWIRE_ETHER, Definitions().c_str(), nullptr, nullptr), OS_STS_SUCCESS);
  OsUsbFind find{};
  ASSERT_EQ(usb->FindFirst(&find, "models"), OS_STS_SUCCESS);
  ASSERT_EQ(find.eosusbwire, OS_USBWIRE_USB);
  ASSERT_STREQ(find.szDevicefilename, Device().c_str());
  OsUsbOpen open{};
  ASSERT_EQ(usb->LoadOsUsbOpen(kOpenTable, &open), OS_STS_SUCCESS);
  open.pvHandle = &find;
  open.lLockTimeout = 0;
  ASSERT_EQ(usb->Open(&open, true), OS_STS_SUCCESS);
  EXPECT_EQ(usb->IsDeviceLocked(), 1);
  EXPECT_EQ(std::string(usb->GetWireName(nullptr)).compare(0, 3, "USB"), 0) << usb->GetWireName(nullptr);
  EXPECT_TRUE(Changes().empty());

  // Unplugged: the watcher reports it gone; the connection hears of it once.
  device.Unplug();
  ASSERT_NO_FATAL_FAILURE(ReportUsb('v'));
  ASSERT_TRUE(WaitFor([&] { return !Changes().empty(); }, 30000));
  EXPECT_EQ(Changes(), std::vector<int32_t>{OS_USBCONNECTION_DISCONNECTED});

  // A second thread keeps using the facade while the connection is rebuilt; its
  // answers are kept as runs of equal statuses.
  std::atomic<bool> stop{false};
  std::atomic<bool> busySeen{false};
  std::atomic<bool> answeredAfterBusy{false};
  std::vector<std::pair<EOSSTS, size_t>> runs;
  std::thread user([&] {
    char serials[1024];
    while (!stop.load()) {
      const EOSSTS status = usb->GetSerialNumbers(serials, sizeof serials);
      (void)usb->GetWireName(nullptr);
      if (runs.empty() || runs.back().first != status) runs.emplace_back(status, 0);
      ++runs.back().second;
      if (status == OS_STS_BUSY) busySeen = true;
      if (status != OS_STS_BUSY && busySeen.load()) answeredAfterBusy = true;
    }
  });

  // The scanner announces itself on the network; the service lists it, and the
  // connection follows it there.
  m_hub->Send('a');
  EXPECT_EQ(m_hub->Receive(60000), 'R');
  EXPECT_TRUE(WaitFor([&] { return Changes().size() >= 2; }, 90000)) << ReadText(clientList);
  // The first call the facade answers again finds the lock taken on the new connection:
  // the application may write at once (its bytes must not meet the lock's echo test).
  EXPECT_TRUE(WaitFor([&] { return answeredAfterBusy.load(); }, 60000));
  EXPECT_EQ(usb->IsDeviceLocked(), 1);
  EXPECT_TRUE(WaitFor([&] { return CountIn(HubLog(), std::string("Scanner lock granted to client ") + kHostAddress) >= 1; },
                      15000))
      << HubLog();
  stop = true;
  user.join();
  EXPECT_EQ(Changes(), (std::vector<int32_t>{OS_USBCONNECTION_DISCONNECTED, OS_USBCONNECTION_CONNECTED}));
  EXPECT_STREQ(usb->GetWireName(nullptr), "ETHER");

  // The second thread's calls: answered at once with 4 while the rebuild ran (one run
  // of them), normally before and after it.
  std::string seen;
  size_t busyRuns = 0;
  bool othersNormal = true;
  for (const auto& run : runs) {
    seen += std::to_string(run.first) + "x" + std::to_string(run.second) + " ";
    busyRuns += run.first == OS_STS_BUSY ? 1 : 0;
    othersNormal = othersNormal && (run.first == OS_STS_BUSY || run.first == OS_STS_SUCCESS);
  }
  EXPECT_EQ(busyRuns, 1u) << seen;
  EXPECT_TRUE(othersNormal) << seen;
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back().first, OS_STS_SUCCESS) << seen;

  // Data written now reaches the hub's engine, which sends it back.
  const std::vector<uint8_t> sent = Pattern(64 * 1024);
  std::vector<uint8_t> received(sent.size());
  EOSSTS readStatus = OS_STS_FAIL;
  std::thread reader([&] {
    size_t got = 0;
    readStatus = OS_STS_SUCCESS;
    while (got < received.size() && readStatus == OS_STS_SUCCESS) {
      uint32_t n = 0;
      readStatus = usb->Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, received.data() + got,
                              static_cast<uint32_t>(received.size() - got), &n, 20000);
      got += n;
    }
  });
  uint32_t written = 0;
  EXPECT_EQ(usb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, const_cast<uint8_t*>(sent.data()),
                       static_cast<uint32_t>(sent.size()), &written, 20000),
            OS_STS_SUCCESS);
  EXPECT_EQ(written, sent.size());
  reader.join();
  EXPECT_EQ(readStatus, OS_STS_SUCCESS);
  EXPECT_TRUE(received == sent);

  // No further change came meanwhile; the close gives the hub's lock back.
  EXPECT_EQ(Changes().size(), 2u);
  usb->Close(0, __FILE__, __LINE__);
  EXPECT_TRUE(WaitFor([&] { return CountIn(HubLog(), std::string("Scanner lock released by client ") + kHostAddress) >= 1; },
                      20000));
  usb.reset();
}

}  // namespace
