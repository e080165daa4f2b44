// An open connection following its device on the list: the pnp.list handler's table
// (same wire, dropped, dropped again, back), the rebuild on another wire with the
// facade answering busy meanwhile, the monitor's rows with the user change kept for a
// later start, and the snapshot walkers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "tests/hostlib/scanner/scripted_probe.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"

namespace {

// What the scripted monitor was asked, in order.
struct MonitorCalls {
  std::mutex mutex;
  std::vector<std::string> calls;
  void Add(const std::string& call) {
    const std::lock_guard<std::mutex> guard(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> Take() {
    const std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }
};
MonitorCalls& Calls() {
  static MonitorCalls calls;
  return calls;
}
// Whether the scripted monitor's start fails.
std::atomic<bool> g_refuseStart{false};

// A monitor that notes the connection's forwards and answers from fixed values.
class ScriptedMonitor : public COsMonitor {
 public:
  explicit ScriptedMonitor(int32_t mode) : COsMonitor(mode, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, false) {}
  bool MonitorStart(uint8_t verbose) override {
    Calls().Add("start " + std::to_string(verbose));
    return !g_refuseStart.load();
  }
  void MonitorStop() override { Calls().Add("stop"); }
  void MonitorUserChanged(const char* loggedIn, const char* sessionId, const char* userName) override {
    Calls().Add(std::string("user ") + loggedIn + " " + sessionId + " " + userName);
  }
  COsDeviceList* MonitorGetSnapshot(bool fromServiceFiles, bool fromCache, int32_t wire) override {
    Calls().Add("snapshot " + std::to_string(fromServiceFiles) + std::to_string(fromCache) + " " +
                std::to_string(wire));
    return OS_NEW(COsDeviceList);
  }
  const char* FilterRead() override {
    Calls().Add("filterread");
    return "<filter/>";
  }
  EOSSTS FilterSet(const char* deviceList, const char*, const char*, char**, const char*, const char*) override {
    Calls().Add(std::string("filterset ") + deviceList);
    return OS_STS_NOTOWNER;
  }
  char* NicsGet() override {
    Calls().Add("nicsget");
    return nullptr;
  }
  bool NicsRevert(const char* file, void*) override {
    Calls().Add(std::string("nicsrevert ") + file);
    return true;
  }
  bool NicsScanSsid(const char* file, void*, void*) override {
    Calls().Add(std::string("nicsscan ") + file);
    return true;
  }
  bool NicsSet(void*, void*) override {
    Calls().Add("nicsset");
    return true;
  }
};

// The connection-change reports a callback saw (the record's state each time).
struct Reports {
  std::mutex mutex;
  std::vector<int32_t> states;
  std::vector<uint32_t> contexts;
  std::vector<int32_t> sizes;
  // Run on the report of state 1 (inside the rebuild), when set.
  std::function<void()> onConnected;
  std::vector<int32_t> States() {
    const std::lock_guard<std::mutex> guard(mutex);
    return states;
  }
};
// The record carries only the context's low 32 bits: the reports are found here.
Reports* g_reports = nullptr;
EOSSTS OnConnection(void* argument) {
  auto* info = static_cast<OsUsbCallbackInfo*>(argument);
  Reports* reports = g_reports;
  std::function<void()> hook;
  {
    const std::lock_guard<std::mutex> guard(reports->mutex);
    reports->states.push_back(info->eosusbconnection);
    reports->contexts.push_back(info->pvContext);
    reports->sizes.push_back(info->lSize);
    if (info->eosusbconnection == OS_USBCONNECTION_CONNECTED) hook = reports->onConnected;
  }
  if (hook) hook();
  return OS_STS_SUCCESS;
}

OsUsbProbeEntry Entry(int32_t wire, const char* address) {
  OsUsbProbeEntry entry = ProbeEntry(wire, "models", "QX-5500");
  entry.osusbfind.lVid = 0x1234;
  entry.osusbfind.lPid = 0x101A;
  SStrCpy(entry.osusbfind.szSerialNumber, sizeof entry.osusbfind.szSerialNumber, "S1");
  SStrCpy(entry.osusbfind.szAddress, sizeof entry.osusbfind.szAddress, address);
  return entry;
}

// A pipe table without lock pipes: a lock is the PC's lock file only.
const char kOpenText[] = "<osusbopen><pipe><eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe></pipe></osusbopen>";

class PnpListChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_settings = std::make_unique<TestSettings>("pnplisttest");
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_dir / "root");
    m_settings->Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_dir / "root");
    m_settings->Set(OS_CFGTAG_COMMONDIRECTORY, m_dir / "common");
    m_settings->Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    g_reports = &m_reports;
    (void)Calls().Take();
  }
  void TearDown() override {
    g_reports = nullptr;
    m_settings.reset();
  }
  ~PnpListChangeTest() override { delete m_mem; }
  // A connection of monitor mode 4 (a monitor and a device connection with its
  // pnp.list watch) on the scripted probe and monitor, initialised and on the device.
  COsUsb* MakeOpen(const ProbeScript& script) {
    m_installer = std::make_unique<ProbeInstaller>(script);
    OsUsbPartFactories factories{};
    factories.probe = [](COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList) -> COsUsbProbe* {
      return new ScriptedProbe(owner, pnplist, useNewPnpList, ProbeInstaller::Script());
    };
    factories.monitor = [](int32_t mode, const char*, const char*, void*, void*, int32_t, char*, int32_t,
                           bool) -> COsMonitor* { return new ScriptedMonitor(mode); };
    OsUsbSetPartFactories(&factories);
    auto* usb = new COsUsb(nullptr, nullptr, nullptr, "", false, 4, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
    EXPECT_NE(usb->Impl(), nullptr);
    if (usb->Impl() == nullptr) return usb;
    EXPECT_EQ(usb->Init(OS_USBWIRE_USB | OS_USBWIRE_ETHER, "<devicelist/>", "<open/>", nullptr), OS_STS_SUCCESS);
    OsUsbFind find{};
    EXPECT_EQ(usb->FindFirst(&find, "models"), OS_STS_SUCCESS);
    OsUsbOpen open{};
    EXPECT_EQ(usb->LoadOsUsbOpen(kOpenText, &open), OS_STS_SUCCESS);
    // As an open leaves it: connected.
    __atomic_store_n(&usb->Impl()->m_posusbinfo->eosusbconnection, OS_USBCONNECTION_CONNECTED, __ATOMIC_RELEASE);
    EXPECT_EQ(usb->SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, OnConnection, &m_reports),
              OS_STS_SUCCESS);
    return usb;
  }
  static ScriptedProbe& ProbeOf(COsUsb* usb) { return *static_cast<ScriptedProbe*>(usb->Impl()->m_posusbprobe); }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log{kLogEverything | 0x4u};
  TempDir m_dir;
  std::unique_ptr<TestSettings> m_settings;
  std::unique_ptr<ProbeInstaller> m_installer;
  Reports m_reports;
};

// The handler on one wire, change after change: names refreshed and connected; dropped
// (one release, the relock flag); dropped again (nothing released); back (the lock with
// 30,000 ms, then the reopen, which finds no lock ports here and gives it back).
TEST_F(PnpListChangeTest, TheHandlerOnTheSameWire) {
  ProbeScript script;
  script.found = {Entry(OS_USBWIRE_ETHER, "127.0.0.1")};
  script.scriptedOnline = true;
  COsUsb* usb = MakeOpen(script);
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  ASSERT_EQ(usb->Lock(0), OS_STS_SUCCESS);
  ASSERT_EQ(usb->IsDeviceLocked(), 1);

  struct Row {
    const char* name;
    bool present;
    const char* file;  // the listed entry's names ("" keeps the record's)
    const char* mdns;
    std::vector<int32_t> reports;
    int32_t lockedAfter;
    bool relockAfter;
    size_t unlocks;  // the lock file let go
    size_t relocks;  // "tmo=30000 <MonitorPnpList>"
    const char* fileAfter;
    const char* mdnsAfter;
  };
  const Row rows[] = {
      {"listed, same wire", true, "dev-a", "scanner-a", {3}, 1, false, 0, 0, "dev-a", "scanner-a"},
      {"listed, empty names", true, "", "", {3}, 1, false, 0, 0, "dev-a", "scanner-a"},
      {"dropped", false, "", "", {OS_USBCONNECTION_DISCONNECTED}, 0, true, 1, 0, "dev-a", "scanner-a"},
      {"dropped again", false, "", "", {}, 0, true, 0, 0, "dev-a", "scanner-a"},
      {"listed again", true, "dev-b", "", {}, 0, true, 1, 1, "dev-b", "scanner-a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedProbe& probe = ProbeOf(usb);
    probe.Script().present = row.present;
    probe.Script().listed = row.present ? Entry(OS_USBWIRE_ETHER, "127.0.0.1").osusbfind : OsUsbFind{};
    SStrCpy(probe.Script().listed.szDevicefilename, sizeof probe.Script().listed.szDevicefilename, row.file);
    SStrCpy(probe.Script().listed.szMdnsName, sizeof probe.Script().listed.szMdnsName, row.mdns);
    m_reports.states.clear();
    m_log.Clear();
    EXPECT_EQ(impl.MonitorPnpList(nullptr), OS_STS_SUCCESS);
    EXPECT_EQ(m_reports.States(), row.reports);
    EXPECT_EQ(impl.IsDeviceLocked(), row.lockedAfter);
    EXPECT_EQ(impl.m_blRelock, row.relockAfter);
    EXPECT_EQ(m_log.CountContaining("usb>>> COsUsbImpl::DeviceUnlock: device unlocking"), row.unlocks);
    EXPECT_EQ(m_log.CountContaining("tmo=30000 <MonitorPnpList>"), row.relocks);
    EXPECT_STREQ(impl.m_posusbinfo->osusbfind.szDevicefilename, row.fileAfter);
    EXPECT_STREQ(impl.m_posusbinfo->osusbfind.szMdnsName, row.mdnsAfter);
    EXPECT_EQ(usb->Impl(), &impl) << "no rebuild on the same wire";
  }
  EXPECT_EQ(m_log.CountContaining("Missing lock port...0/0"), 1u) << "the reopen of the last row";
  delete usb;
}

// Without a probe the device counts as gone; the watch's first call (inside the open)
// changes nothing.
TEST_F(PnpListChangeTest, WithoutAProbeTheDeviceIsGone) {
  ProbeScript script;
  script.found = {Entry(OS_USBWIRE_ETHER, "127.0.0.1")};
  COsUsb* usb = MakeOpen(script);
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  COsUsbProbe* probe = impl.m_posusbprobe;
  impl.m_posusbprobe = nullptr;
  m_log.Clear();
  EXPECT_EQ(impl.MonitorPnpList(nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("usbpnp>>> Not initialized..."), 1u);
  EXPECT_EQ(m_reports.States(), (std::vector<int32_t>{OS_USBCONNECTION_DISCONNECTED}));
  impl.m_posusbprobe = probe;
  delete usb;
}

// Listed on the network now: one report of state 2, the rebuild (the facade busy for a
// second thread meanwhile), one report of state 1, the new connection on the listed
// entry with the watch, the monitor, the callbacks and the user moved over, the lock
// taken again because the old connection held it.
TEST_F(PnpListChangeTest, ARebuildOnTheNewWire) {
  ProbeScript script;
  script.found = {Entry(OS_USBWIRE_USB, "")};
  script.scriptedOnline = true;
  script.present = true;
  script.listed = Entry(OS_USBWIRE_ETHER, "127.0.0.1").osusbfind;
  COsUsb* usb = MakeOpen(script);
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl* old = usb->Impl();
  COsFile* watch = old->m_posfilePnpListMonitor;
  COsMonitor* monitor = old->m_posmonitor;
  ASSERT_NE(watch, nullptr);
  ASSERT_NE(monitor, nullptr);
  usb->MonitorUserChanged("true", "s1", "alice");
  ASSERT_EQ(usb->Lock(0), OS_STS_SUCCESS);
  (void)Calls().Take();

  // Inside the rebuild (the state-1 report), another thread's facade calls answer busy.
  struct Seen {
    EOSSTS lock = OS_STS_SUCCESS, ioctl = OS_STS_SUCCESS, filterSet = OS_STS_SUCCESS, resource = OS_STS_SUCCESS;
    int32_t locked = -1, timeout = -1;
    const char* wire = nullptr;
    const char* filter = "x";
    bool nics = true;
  } seen;
  m_reports.onConnected = [&] {
    std::thread other([&] {
      seen.lock = usb->Lock(0);
      uint32_t count = 0;
      seen.ioctl = usb->Ioctl(1, nullptr, 0, nullptr, 0, &count, 0);
      seen.filterSet = usb->FilterSet("<devicelist/>", nullptr, nullptr, nullptr, nullptr, nullptr);
      seen.resource = usb->IsResourceAvailable("x");
      seen.locked = usb->IsDeviceLocked();
      seen.timeout = usb->SetTimeout(1, 5);
      seen.wire = usb->GetWireName(nullptr);
      seen.filter = usb->FilterRead();
      seen.nics = usb->NicsSet(nullptr, nullptr);
    });
    other.join();
  };
  m_log.Clear();
  std::thread handler([old] { (void)old->MonitorPnpList(nullptr); });
  handler.join();

  EXPECT_EQ(seen.lock, OS_STS_BUSY);
  EXPECT_EQ(seen.ioctl, OS_STS_BUSY);
  EXPECT_EQ(seen.filterSet, OS_STS_BUSY);
  EXPECT_EQ(seen.resource, OS_STS_BUSY);
  EXPECT_EQ(seen.locked, 0);
  EXPECT_EQ(seen.timeout, 0);
  EXPECT_STREQ(seen.wire, "???");
  EXPECT_EQ(seen.filter, nullptr);
  EXPECT_FALSE(seen.nics);

  EXPECT_EQ(m_reports.States(), (std::vector<int32_t>{OS_USBCONNECTION_DISCONNECTED, OS_USBCONNECTION_CONNECTED}));
  for (int32_t size : m_reports.sizes) EXPECT_EQ(size, 600);
  EXPECT_FALSE(usb->Rebuilding());
  COsUsbImpl* now = usb->Impl();
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, old);
  EXPECT_EQ(now->m_posusb, usb);
  EXPECT_EQ(now->m_posfilePnpListMonitor, watch);
  EXPECT_TRUE(now->m_blPnpListMonitorStarted);
  ASSERT_NE(now->m_pospnplistlink, nullptr);
  EXPECT_EQ(now->m_pospnplistlink->impl.load(), now);
  EXPECT_EQ(now->m_posmonitor, monitor);
  ASSERT_NE(now->m_posusbinfo, nullptr);
  EXPECT_EQ(now->m_posusbinfo->osusbfind.eosusbwire, OS_USBWIRE_ETHER);
  EXPECT_STREQ(now->m_posusbinfo->osusbfind.szAddress, "127.0.0.1");
  EXPECT_EQ(now->m_apfncallback[OS_USBPIPE_LAST][OS_USBCALLBACK_CONNECTIONCHANGED], OnConnection);
  EXPECT_STREQ(now->m_szOsUsbOpenXml, kOpenText);
  EXPECT_EQ(now->m_osusbopen.pipe[OS_USBPIPE_BULKIN].eosusbpipe, OS_USBPIPE_BULKIN) << "the table of the open text";
  EXPECT_EQ(m_log.CountContaining("Missing lock port...0/0"), 1u) << "the open on the network was made";
  EXPECT_EQ(m_log.CountContaining("tmo=30000 <MonitorPnpList>"), 1u);
  EXPECT_EQ(usb->IsDeviceLocked(), 1) << "taken again on the new connection";
  EXPECT_GE(m_log.CountContaining("delete-object"), 1u) << "the old connection";

  // The user the old connection was told of reaches the monitor's next start.
  (void)Calls().Take();
  EXPECT_EQ(usb->MonitorStart(2), OS_STS_SUCCESS);
  EXPECT_EQ(Calls().Take(), (std::vector<std::string>{"start 1", "user true s1 alice"}));
  delete usb;
}

// Rebuild after rebuild between two network wires while a second thread keeps calling
// the facade: every answer is the row's own or busy, and nothing is freed under a call.
TEST_F(PnpListChangeTest, RebuildsUnderACallingThread) {
  ProbeScript script;
  script.found = {Entry(OS_USBWIRE_ETHER, "127.0.0.1")};
  script.scriptedOnline = true;
  script.present = true;
  COsUsb* usb = MakeOpen(script);
  ASSERT_NE(usb->Impl(), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> busy{0};
  std::atomic<int> unexpected{0};
  std::thread caller([&] {
    while (!stop.load()) {
      const int32_t locked = usb->IsDeviceLocked();
      const char* wire = usb->GetWireName(nullptr);
      uint32_t count = 0;
      const EOSSTS ioctl = usb->Ioctl(1, nullptr, 0, nullptr, 0, &count, 0);
      const EOSSTS set = usb->FilterSet("<devicelist/>", nullptr, nullptr, nullptr, nullptr, nullptr);
      if (ioctl == OS_STS_BUSY) ++busy;
      if (locked != 0 || (ioctl != OS_STS_BUSY && ioctl != OS_STS_FAIL) || (set != OS_STS_BUSY && set != OS_STS_NOTOWNER) ||
          (strcmp(wire, "???") != 0 && strcmp(wire, "ETHER") != 0 && strcmp(wire, "WIFI") != 0))
        ++unexpected;
    }
  });
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    COsUsbImpl* current = usb->Impl();
    ScriptedProbe& probe = *static_cast<ScriptedProbe*>(current->m_posusbprobe);
    const int32_t wire = current->m_posusbinfo->osusbfind.eosusbwire == OS_USBWIRE_ETHER ? OS_USBWIRE_WIFI
                                                                                         : OS_USBWIRE_ETHER;
    probe.Script().listed = Entry(wire, "127.0.0.1").osusbfind;
    std::thread handler([current] { (void)current->MonitorPnpList(nullptr); });
    handler.join();
    ASSERT_NE(usb->Impl(), current) << round;
    ASSERT_EQ(usb->Impl()->m_posusbinfo->osusbfind.eosusbwire, wire) << round;
  }
  stop = true;
  caller.join();
  EXPECT_EQ(unexpected.load(), 0);
  const std::vector<int32_t> states = m_reports.States();
  EXPECT_EQ(std::count(states.begin(), states.end(), OS_USBCONNECTION_CONNECTED), kRounds);
  delete usb;
}

TEST_F(PnpListChangeTest, TheMonitorsRowsAndTheUserForALaterStart) {
  ProbeScript script;
  script.found = {Entry(OS_USBWIRE_ETHER, "127.0.0.1")};
  COsUsb* usb = MakeOpen(script);
  ASSERT_NE(usb->Impl(), nullptr);
  (void)Calls().Take();
  COsDeviceList* snapshot = usb->MonitorGetSnapshot(true, false, OS_USBWIRE_ETHER);
  EXPECT_NE(snapshot, nullptr);
  usb->SnapshotFree(&snapshot);
  EXPECT_STREQ(usb->FilterRead(), "<filter/>");
  EXPECT_EQ(usb->FilterSet("<devicelist/>", nullptr, nullptr, nullptr, nullptr, nullptr), OS_STS_NOTOWNER);
  EXPECT_EQ(usb->NicsGet(), nullptr);
  EXPECT_TRUE(usb->NicsRevert("r", nullptr));
  EXPECT_TRUE(usb->NicsScanSsid("s", nullptr, nullptr));
  EXPECT_TRUE(usb->NicsSet(nullptr, nullptr));
  usb->MonitorStop();
  EXPECT_EQ(Calls().Take(), (std::vector<std::string>{"snapshot 10 2", "filterread", "filterset <devicelist/>",
                                                      "nicsget", "nicsrevert r", "nicsscan s", "nicsset", "stop"}));

  struct Row {
    const char* loggedIn;
    std::vector<std::string> atChange;
    int32_t mode;
    bool refused;
    std::vector<std::string> atStart;
    EOSSTS status;
  };
  const std::string longUser(300, 'u');
  // The mode argument is the verbose switch: 0 quiet, any other value 1 (256 is not cut
  // to 0). The user goes to the start only after a "true" change, also after a refusal.
  const Row rows[] = {
      {"true", {"user true s1 alice"}, 1, false, {"start 1", "user true s1 alice"}, OS_STS_SUCCESS},
      {"false", {"user false s1 alice"}, 2, false, {"start 1"}, OS_STS_SUCCESS},
      {"TRUE", {"user TRUE s1 alice"}, 0, false, {"start 0"}, OS_STS_SUCCESS},
      {"true", {"user true s1 alice"}, 256, false, {"start 1", "user true s1 alice"}, OS_STS_SUCCESS},
      {"true", {"user true s1 alice"}, 4, true, {"start 1", "user true s1 alice"}, OS_STS_FAIL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.loggedIn) + " " + std::to_string(row.mode));
    usb->MonitorUserChanged(row.loggedIn, "s1", "alice");
    EXPECT_EQ(Calls().Take(), row.atChange);
    g_refuseStart = row.refused;
    EXPECT_EQ(usb->MonitorStart(row.mode), row.status);
    g_refuseStart = false;
    EXPECT_EQ(Calls().Take(), row.atStart);
  }
  // The stored texts are cut to their fields; the monitor gets them as given.
  usb->MonitorUserChanged("true", "a-session-longer-than-sixteen", longUser.c_str());
  EXPECT_EQ(Calls().Take(), (std::vector<std::string>{"user true a-session-longer-than-sixteen " + longUser}));
  EXPECT_STREQ(usb->Impl()->m_szSessionId, "a-session-longe");
  EXPECT_EQ(strlen(usb->Impl()->m_szUserName), 255u);
  delete usb;
}

// Without a monitor: the rows' values, the start's line and 0, nothing stored.
TEST_F(PnpListChangeTest, WithoutAMonitor) {
  ProbeInstaller installer(ProbeScript{});
  COsUsb* usb = new COsUsb(nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  m_log.Clear();
  EXPECT_EQ(impl.FilterRead(), nullptr);
  EXPECT_EQ(impl.FilterSet("", "", "", nullptr, nullptr, nullptr), OS_STS_FAIL);
  EXPECT_EQ(impl.MonitorGetSnapshot(false, false, 0), nullptr);
  EXPECT_EQ(impl.NicsGet(), nullptr);
  EXPECT_FALSE(impl.NicsRevert("f", nullptr));
  EXPECT_FALSE(impl.NicsScanSsid("f", nullptr, nullptr));
  EXPECT_FALSE(impl.NicsSet(nullptr, nullptr));
  impl.MonitorStop();
  EXPECT_TRUE(m_log.Lines().empty());
  impl.MonitorUserChanged("true", "s", "u");
  EXPECT_STREQ(impl.m_szLoggedIn, "");
  EXPECT_EQ(impl.MonitorStart(2), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("m_posmonitor is NULL..."), 2u);
  delete usb;
}

class SnapshotWalkTest : public ::testing::Test {
 protected:
  ~SnapshotWalkTest() override { delete m_mem; }
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log{kLogEverything | 0x4u};
};

TEST_F(SnapshotWalkTest, NullArgumentsAndAWalk) {
  COsDeviceList* snapshot = OS_NEW(COsDeviceList);
  ASSERT_NE(snapshot, nullptr);
  OsUsbFind entries[3]{};
  entries[0].eosusbwire = OS_USBWIRE_USB;
  entries[1].eosusbwire = OS_USBWIRE_ETHER;
  entries[2].eosusbwire = OS_USBWIRE_WIFI;
  for (OsUsbFind& entry : entries) ASSERT_TRUE(snapshot->Lnk()->Add(&entry, nullptr, false));
  COsDeviceList* none = nullptr;
  OsUsbFind stray{};
  struct Row {
    const char* name;
    std::function<bool()> call;  // the call's answer is the row's
  };
  const Row rows[] = {
      {"first of no list", [] { return OsUsbSnapshotLockFirst("t", __FILE__, __LINE__, nullptr) == nullptr; }},
      {"next of no list", [&] { return OsUsbSnapshotNext(nullptr, &stray) == nullptr; }},
      {"next of no entry", [&] { return OsUsbSnapshotNext(snapshot, nullptr) == nullptr; }},
      {"unlock of no list", [] { OsUsbSnapshotUnlock(nullptr); return true; }},
      {"delete of no reference", [] { OsUsbSnapshotDelete(nullptr); return true; }},
      {"delete of no list", [&] { OsUsbSnapshotDelete(&none); return none == nullptr; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    EXPECT_TRUE(row.call());
    EXPECT_EQ(m_log.Count("argument is null..."), 1u);
    EXPECT_EQ(m_log.Lines().size(), 1u);
  }
  // The walk locks the list for its owner: another walk's lock waits for the unlock.
  std::vector<int32_t> wires;
  for (OsUsbFind* at = OsUsbSnapshotLockFirst("walk", __FILE__, __LINE__, snapshot); at != nullptr;
       at = OsUsbSnapshotNext(snapshot, at))
    wires.push_back(at->eosusbwire);
  std::atomic<bool> second{false};
  std::thread other([&] {
    (void)OsUsbSnapshotLockFirst("other", __FILE__, __LINE__, snapshot);
    second = true;
    OsUsbSnapshotUnlock(snapshot);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second.load()) << "the list stays locked until the walk's unlock";
  OsUsbSnapshotUnlock(snapshot);
  other.join();
  EXPECT_TRUE(second.load());
  EXPECT_EQ(wires, (std::vector<int32_t>{OS_USBWIRE_USB, OS_USBWIRE_ETHER, OS_USBWIRE_WIFI}));
  // The facade's walk is the same walk with its own line for a null snapshot.
  EXPECT_EQ(COsUsb::SnapshotNext(snapshot, nullptr), nullptr);
  m_log.Clear();
  char line[64];
  snprintf(line, sizeof line, "mem>>> addr:%016llX delete-object",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(snapshot)));
  OsUsbSnapshotDelete(&snapshot);
  EXPECT_EQ(snapshot, nullptr);
  EXPECT_EQ(m_log.Count(line), 1u);
}

}  // namespace
