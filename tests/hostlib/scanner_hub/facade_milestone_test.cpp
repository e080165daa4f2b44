// A program that uses only the public facade reaches the real hub: it makes a `COsUsb`,
// initialises it, finds the "models" entry of its probe, opens it, moves 1 MiB through
// the hub's engine and back, names the wire, closes and destroys the facade. A second
// case destroys facades while another thread closes them; a third follows a scanner the
// list now shows on the network: the connection is rebuilt and opened at the hub while
// another thread's facade calls answer busy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "tests/hostlib/scanner/scripted_probe.h"
#include "tests/hostlib/scanner_hub/hub_fixture.h"
#include "tests/hostlib/scanner_hub/hub_host.h"
#include "tests/support/helper_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The driver's device list: the hub's model on the network.
const char kDeviceList[] =
    "<devicelist><device><group>models</group><devicetype>adf</devicetype><model><![CDATA[QX-5500]]></model>"
    "<ether><vid>0x1234</vid><pid>0x101a</pid></ether></device></devicelist>";
// The pipe table: both lock pipes and both bulk pipes.
const char kOpenTable[] =
    "<osusbopen><pipe><eosusbpipe>OS_USBPIPE_LOCKIN</eosusbpipe></pipe>"
    "<pipe><eosusbpipe>OS_USBPIPE_LOCKOUT</eosusbpipe></pipe>"
    "<pipe><eosusbpipe>OS_USBPIPE_BULKOUT</eosusbpipe></pipe>"
    "<pipe><eosusbpipe>OS_USBPIPE_BULKIN</eosusbpipe></pipe></osusbopen>";

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 0x9E3779B9;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// The probe's found table: a flatbed first, then the hub at address.
ProbeScript HubTable(const char* address) {
  ProbeScript script;
  OsUsbProbeEntry flatbed = ProbeEntry(OS_USBWIRE_ETHER, "flatbed", "fb-1");
  SStrCpy(flatbed.osusbfind.szAddress, sizeof flatbed.osusbfind.szAddress, "127.0.0.99");
  OsUsbProbeEntry hub = ProbeEntry(OS_USBWIRE_ETHER, "models", "QX-5500");
  OsUsbFind& f = hub.osusbfind;
  f.lVid = 0x1234;
  f.lPid = 0x101A;
  SStrCpy(f.szAddress, sizeof f.szAddress, address);
  SStrCpy(f.szSerialNumber, sizeof f.szSerialNumber, "HUB1");
  SStrCpy(f.szLockPortOut, sizeof f.szLockPortOut, "5000");
  SStrCpy(f.szLockPortIn, sizeof f.szLockPortIn, "5001");
  script.found = {flatbed, hub};
  return script;
}

class FacadeHubTest : public HubHostTest {
 protected:
  void SetUp() override {
    HubHostTest::SetUp();
    m_cfg = new COsCfg("facadehost", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    const std::string folder = m_dir / "host";
    for (const auto& setting : {std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORY, folder + "/root"),
                                std::make_pair(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, folder + "/root"),
                                std::make_pair(OS_CFGTAG_COMMONDIRECTORY, folder + "/common"),
                                std::make_pair(OS_CFGTAG_SYSTEMDIRECTORY, folder + "/system")}) {
      m_values.push_back(setting.second);  // the store keeps the pointer
      ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, setting.first, m_values.back().c_str()), OS_STS_SUCCESS);
    }
  }
  void TearDown() override {
    delete m_cfg;
    HubHostTest::TearDown();
  }
  static COsUsb* MakeFacade() {
    return new COsUsb(nullptr, nullptr, nullptr, "", false, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
  }
  // Init, the "models" entry and the open, as a program does it.
  static EOSSTS FindAndOpen(COsUsb& usb, OsUsbFind* find, OsUsbOpen* open) {
    EOSSTS status = usb.Init(OS_USBWIRE_ETHER, kDeviceList, nullptr, nullptr);
    if (status == OS_STS_SUCCESS) status = usb.FindFirst(find, "models");
    if (status == OS_STS_SUCCESS) status = usb.LoadOsUsbOpen(kOpenTable, open);
    if (status != OS_STS_SUCCESS) return status;
    open->pvHandle = find;
    open->lLockTimeout = 0;
    return usb.Open(open, true);
  }

  COsCfg* m_cfg = nullptr;
  std::list<std::string> m_values;
};

TEST_F(FacadeHubTest, AProgramReachesTheScannerThroughTheFacade) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  ProbeInstaller installer(HubTable("127.0.0.2"));
  COsUsb* usb = MakeFacade();
  ASSERT_NE(usb->Impl(), nullptr);

  m_log.Clear();
  EXPECT_EQ(usb->Init(18, kDeviceList, nullptr, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> please specify one or more valid wires...18"), 1u);
  ASSERT_EQ(usb->Init(OS_USBWIRE_ETHER, kDeviceList, nullptr, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(ProbeInstaller::Newest()->registeredList, kDeviceList);

  OsUsbFind find{};
  ASSERT_EQ(usb->FindFirst(&find, "models"), OS_STS_SUCCESS);
  EXPECT_STREQ(find.szModelName, "QX-5500") << "the flatbed is skipped";
  EXPECT_STREQ(find.szAddress, "127.0.0.2");
  EXPECT_EQ(find.eosusbconnection, OS_USBCONNECTION_CONNECTED);
  EXPECT_STREQ(usb->GetWireName(nullptr), "ETHER");

  OsUsbOpen open{};
  ASSERT_EQ(usb->LoadOsUsbOpen(kOpenTable, &open), OS_STS_SUCCESS);
  open.pvHandle = &find;
  open.lLockTimeout = 0;
  ASSERT_EQ(usb->Open(&open, true), OS_STS_SUCCESS) << hub.Log();
  EXPECT_EQ(usb->IsDeviceLocked(), 1);
  EXPECT_TRUE(hub.WaitLog("Entering Locked state")) << hub.Log();
  EXPECT_STREQ(usb->GetWireName(nullptr), "ETHER");

  // One byte above the connection's chunk is refused before anything is sent: the
  // bytes read back below are exactly the ones written.
  const uint64_t chunk = usb->Impl()->SetBufferSizes(OS_USBWIRE_ETHER, true);
  ASSERT_EQ(chunk, 1u << 20) << "the network chunk";
  const std::vector<uint8_t> sent = Pattern(1 << 20);
  std::vector<uint8_t> over(chunk + 1);
  uint32_t count = 0;
  m_log.Clear();
  EXPECT_EQ(usb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, over.data(), static_cast<uint32_t>(over.size()), &count,
                       20000),
            OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> ioctl data size exceeds max chunk size...1048577 > 1048576"), 1u);

  // 1 MiB (the chunk itself) out on bulk-out and back on bulk-in through the engine.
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

  ASSERT_TRUE(hub.SettleLog()) << hub.Log();
  const size_t unlockedBefore = CountIn(hub.Log(), "Entering Unlocked state");
  usb->Close(0, __FILE__, __LINE__);
  EXPECT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.2")) << hub.Log();
  EXPECT_TRUE(hub.WaitLog("Entering Unlocked state", unlockedBefore + 1)) << hub.Log();
  EXPECT_EQ(usb->IsDeviceLocked(), 0);
  m_log.Clear();
  delete usb;
  EXPECT_EQ(m_log.Count("In ~COsUsb..."), 1u);
  EXPECT_EQ(m_log.Count("Unable to fully close COsUsbImpl, exiting anyways..."), 0u);
}

// A thread destroys a facade while another closes it: the destructor waits for that
// close (its tries answered busy), and nothing is freed under it.
TEST_F(FacadeHubTest, ADestructionWaitsForACloseOfAnotherThread) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  ProbeInstaller installer(HubTable("127.0.0.2"));
  size_t overlapped = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    COsUsb* usb = MakeFacade();
    ASSERT_NE(usb->Impl(), nullptr);
    OsUsbFind find{};
    OsUsbOpen open{};
    ASSERT_EQ(FindAndOpen(*usb, &find, &open), OS_STS_SUCCESS) << hub.Log();
    m_log.Clear();
    std::atomic<bool> closing{false};
    std::atomic<int64_t> closeMs{0};
    std::thread closer([&] {
      closing = true;
      const auto begin = Clock::now();
      usb->Close(0, __FILE__, __LINE__);
      closeMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    });
    // The destruction starts once the other close holds the connection's close (its
    // unlock line comes after it marked itself running): a call that has not reached that
    // point could still be refused and try again on a facade already freed.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (m_log.Count("usb>>> closing osusb (DeviceUnlock)...") == 0 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(closing.load());
    delete usb;
    closer.join();
    overlapped += m_log.Count("usb>>> closing osusb (busy)...") > 0 ? 1 : 0;
    EXPECT_EQ(m_log.Count("usb>>> closing osusb: we are completely closed..."), 1u);
    // The destructor's tries began after the other close; that line comes only after a
    // hundred of them, a second at least. A loaded machine may hold the other close (a
    // round trip to the hub) that long, and the destructor then waits on.
    if (closeMs.load() < 900) {
      EXPECT_EQ(m_log.Count("Unable to fully close COsUsbImpl, exiting anyways..."), 0u) << closeMs.load() << " ms";
    }
    ASSERT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.2", static_cast<size_t>(round) + 1))
        << hub.Log();
  }
  // How often the two closes met depends on the scheduler; each round holds either way.
  RecordProperty("overlapped", static_cast<int>(overlapped));
}

// The connection-change reports of the rebuild case.
std::atomic<int> g_gone{0};
std::atomic<int> g_there{0};
std::atomic<int> g_other{0};
EOSSTS CountReports(void* argument) {
  const int32_t state = static_cast<OsUsbCallbackInfo*>(argument)->eosusbconnection;
  (state == OS_USBCONNECTION_DISCONNECTED ? g_gone : state == OS_USBCONNECTION_CONNECTED ? g_there : g_other)++;
  return OS_STS_SUCCESS;
}

// The scanner was opened on USB (its lock held); the list now shows it at the hub. The
// handler rebuilds the connection there: one report of each state, the open and the lock
// at the hub, every call of a second thread meanwhile its row's answer or busy, and the
// data afterwards through the hub's engine. Several rounds, each on a fresh facade.
TEST_F(FacadeHubTest, AScannerTheListShowsOnTheNetworkIsReopenedAtTheHub) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  ProbeScript script;
  OsUsbProbeEntry usbEntry = ProbeEntry(OS_USBWIRE_USB, "models", "QX-5500");
  usbEntry.osusbfind.lVid = 0x1234;
  usbEntry.osusbfind.lPid = 0x101A;
  SStrCpy(usbEntry.osusbfind.szSerialNumber, sizeof usbEntry.osusbfind.szSerialNumber, "HUB1");
  script.found = {usbEntry};
  script.scriptedOnline = true;
  script.present = true;
  script.listed = HubTable("127.0.0.2").found[1].osusbfind;
  ProbeInstaller installer(script);
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    g_gone = 0;
    g_there = 0;
    g_other = 0;
    COsUsb* usb = MakeFacade();
    ASSERT_NE(usb->Impl(), nullptr);
    ASSERT_EQ(usb->Init(OS_USBWIRE_USB | OS_USBWIRE_ETHER, kDeviceList, nullptr, nullptr), OS_STS_SUCCESS);
    OsUsbFind find{};
    ASSERT_EQ(usb->FindFirst(&find, "models"), OS_STS_SUCCESS);
    OsUsbOpen open{};
    ASSERT_EQ(usb->LoadOsUsbOpen(kOpenTable, &open), OS_STS_SUCCESS);
    // As a USB open leaves it: connected, the PC's lock held.
    COsUsbImpl* old = usb->Impl();
    __atomic_store_n(&old->m_posusbinfo->eosusbconnection, OS_USBCONNECTION_CONNECTED, __ATOMIC_RELEASE);
    ASSERT_EQ(usb->Lock(0), OS_STS_SUCCESS);
    ASSERT_EQ(usb->SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, CountReports, nullptr),
              OS_STS_SUCCESS);
    ASSERT_TRUE(hub.SettleLog()) << hub.Log();
    const size_t lockedBefore = CountIn(hub.Log(), "Entering Locked state");

    std::atomic<bool> stop{false};
    std::atomic<int> busy{0};
    std::atomic<int> unexpected{0};
    // Calls that move nothing: a transfer here would reconnect the new connection's
    // sockets on its own, and the lock count would say so.
    std::thread caller([&] {
      while (!stop.load()) {
        OsUsbFind entry{};
        const EOSSTS status = usb->GetFirstRegistered(&entry);
        const char* wire = usb->GetWireName(nullptr);
        if (status == OS_STS_BUSY) ++busy;
        if (status != OS_STS_BUSY && status != OS_STS_NOMORE) ++unexpected;
        if (strcmp(wire, "???") != 0 && strcmp(wire, "ETHER") != 0 && strncmp(wire, "USBSCAN", 7) != 0) ++unexpected;
      }
    });
    std::thread handler([old] { (void)old->MonitorPnpList(nullptr); });
    handler.join();
    stop = true;
    caller.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(g_gone.load(), 1);
    EXPECT_EQ(g_there.load(), 1);
    EXPECT_EQ(g_other.load(), 0);
    ASSERT_NE(usb->Impl(), old);
    EXPECT_STREQ(usb->GetWireName(nullptr), "ETHER");
    // The open's grant, then (the old connection held the lock) the relock's.
    EXPECT_TRUE(hub.WaitLog("Entering Locked state", lockedBefore + 2)) << hub.Log();
    EXPECT_EQ(usb->IsDeviceLocked(), 1);

    // Writes after the rebuild reach the engine and come back.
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
    reader.join();
    EXPECT_EQ(readStatus, OS_STS_SUCCESS);
    EXPECT_TRUE(received == sent);
    ASSERT_TRUE(hub.SettleLog()) << hub.Log();
    const size_t releasedBefore = CountIn(hub.Log(), "Scanner lock released by client 127.0.0.2");
    delete usb;
    EXPECT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.2", releasedBefore + 1)) << hub.Log();
    RecordProperty("busy" + std::to_string(round), busy.load());
  }
}

// 64 KiB out through the hub's echoing engine and back: true when equal.
bool Echoes(COsUsb& usb) {
  const std::vector<uint8_t> sent = Pattern(64 * 1024);
  std::vector<uint8_t> received(sent.size());
  EOSSTS readStatus = OS_STS_FAIL;
  std::thread reader([&] {
    size_t got = 0;
    readStatus = OS_STS_SUCCESS;
    while (got < received.size() && readStatus == OS_STS_SUCCESS) {
      uint32_t n = 0;
      readStatus = usb.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, received.data() + got,
                             static_cast<uint32_t>(received.size() - got), &n, 20000);
      got += n;
    }
  });
  uint32_t written = 0;
  const EOSSTS writeStatus = usb.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, const_cast<uint8_t*>(sent.data()),
                                       static_cast<uint32_t>(sent.size()), &written, 20000);
  reader.join();
  return writeStatus == OS_STS_SUCCESS && readStatus == OS_STS_SUCCESS && received == sent;
}

// The connection-change reports of the flap case, in order.
std::mutex g_reportsMutex;
std::vector<int32_t> g_reports;
EOSSTS RecordReport(void* argument) {
  const std::lock_guard<std::mutex> guard(g_reportsMutex);
  g_reports.push_back(static_cast<OsUsbCallbackInfo*>(argument)->eosusbconnection);
  return OS_STS_SUCCESS;
}
std::vector<int32_t> Reports() {
  const std::lock_guard<std::mutex> guard(g_reportsMutex);
  return g_reports;
}

// The list loses the scanner and shows it again (the process that announces it left and
// came back) while the hub runs on. Its going gives the scanner's lock back to the hub
// while the lock connection still stands (event 2), its return takes the lock again and
// reports event 1 after a reopen that holds it, and data moves as before. When another
// host took the lock meanwhile, the return is refused and the device stays reported gone
// (no event 1 or 3, no lock held) until a later change finds the lock free.
TEST_F(FacadeHubTest, AListFlapGivesTheLockBackAndTakesItAgain) {
  RealHub hub;
  ASSERT_TRUE(hub.ok) << hub.Log();
  ProbeScript script = HubTable("127.0.0.2");
  script.scriptedOnline = true;
  script.present = true;
  script.listed = script.found[1].osusbfind;
  ProbeInstaller installer(script);
  COsUsb* usb = MakeFacade();
  ASSERT_NE(usb->Impl(), nullptr);
  OsUsbFind find{};
  OsUsbOpen open{};
  ASSERT_EQ(FindAndOpen(*usb, &find, &open), OS_STS_SUCCESS) << hub.Log();
  {
    const std::lock_guard<std::mutex> guard(g_reportsMutex);
    g_reports.clear();
  }
  ASSERT_EQ(usb->SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, RecordReport, nullptr), OS_STS_SUCCESS);
  ScriptedProbe* probe = ProbeInstaller::Newest();
  ASSERT_NE(probe, nullptr);
  // A change of the list as the watch hands it over, on a thread of its own.
  auto listChanges = [&](bool present) {
    probe->Script().present = present;
    std::thread watch([usb] { (void)usb->Impl()->MonitorPnpList(nullptr); });
    watch.join();
  };
  auto count = [&](const std::string& line) { return CountIn(hub.Log(), line); };
  const std::string releasedA = "Scanner lock released by client 127.0.0.2";
  const std::string grantedA = "Scanner lock granted to client 127.0.0.2";
  ASSERT_TRUE(Echoes(*usb));

  ASSERT_TRUE(hub.SettleLog()) << hub.Log();
  const size_t released = count(releasedA);
  const size_t granted = count(grantedA);
  listChanges(false);
  EXPECT_EQ(Reports(), (std::vector<int32_t>{2}));
  EXPECT_EQ(usb->IsDeviceLocked(), 0);
  EXPECT_TRUE(hub.WaitLog(releasedA, released + 1)) << "the hub keeps a host that let go as owner\n" << hub.Log();
  listChanges(true);
  EXPECT_EQ(Reports(), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(usb->IsDeviceLocked(), 1);
  EXPECT_TRUE(hub.WaitLog(grantedA, granted + 1)) << hub.Log();
  EXPECT_TRUE(Echoes(*usb));

  // Another host takes the lock while the list does not show the scanner.
  listChanges(false);
  EXPECT_EQ(Reports(), (std::vector<int32_t>{2, 1, 2}));
  EXPECT_TRUE(hub.WaitLog(releasedA, released + 2)) << hub.Log();
  {
    HelperProcess other({"NVQ_HUBTEST_FOLDER=" + (m_dir / "hostB")}, "HubHostHelper.DISABLED_HoldsTheLock");
    char opened = 0;
    ASSERT_TRUE(other.Receive(&opened, 60000));
    ASSERT_EQ(opened, 'y') << hub.Log();
    ASSERT_TRUE(hub.SettleLog()) << hub.Log();
    const size_t busy = count("LOCK BUSY");
    listChanges(true);
    EXPECT_EQ(Reports(), (std::vector<int32_t>{2, 1, 2})) << "a return without the lock reported";
    EXPECT_EQ(usb->IsDeviceLocked(), 0);
    EXPECT_EQ(__atomic_load_n(&usb->Impl()->m_posusbinfo->eosusbconnection, __ATOMIC_ACQUIRE),
              OS_USBCONNECTION_DISCONNECTED);
    EXPECT_TRUE(hub.WaitLog("LOCK BUSY", busy + 1)) << hub.Log();
    EXPECT_EQ(count(grantedA), granted + 1);
    other.Send('g');
    EXPECT_EQ(other.End(std::chrono::milliseconds(30000)), 0);
  }
  EXPECT_TRUE(hub.WaitLog("Scanner lock released by client 127.0.0.3")) << hub.Log();
  // The next change finds the lock free.
  listChanges(true);
  EXPECT_EQ(Reports(), (std::vector<int32_t>{2, 1, 2, 1}));
  EXPECT_EQ(usb->IsDeviceLocked(), 1);
  EXPECT_TRUE(Echoes(*usb));
  ASSERT_TRUE(hub.SettleLog()) << hub.Log();
  const size_t releasedBefore = count(releasedA);
  delete usb;
  EXPECT_TRUE(hub.WaitLog(releasedA, releasedBefore + 1)) << hub.Log();
}

// The other host of the flap case: a process of its own at 127.0.0.3 that locks the hub
// ('y', or 'n' when it cannot) and holds the lock until told to let go.
class HubHostHelper : public HubHostTest {};
TEST_F(HubHostHelper, DISABLED_HoldsTheLock) {
  const char* folder = getenv("NVQ_HUBTEST_FOLDER");
  ASSERT_NE(folder, nullptr);
  Host host(folder, "127.0.0.3");
  const char opened = host.Open() == OS_STS_SUCCESS ? 'y' : 'n';
  ASSERT_EQ(write(4, &opened, 1), 1);
  char go = 0;
  (void)!read(3, &go, 1);  // told to let go, or the test ended
  if (opened == 'y') {
    EXPECT_EQ(host.Close(), OS_STS_SUCCESS);
  }
}

}  // namespace
