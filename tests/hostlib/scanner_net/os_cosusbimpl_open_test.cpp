// The network open and close against the fake hub: the pipe-table filter, the bulk
// interrupt moved to the interrupt pipe, the lock ports, the pnp.list watch, the
// interrupt thread's start hand-over, and both strengths of the close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/scanner/scripted_probe.h"
#include "tests/hostlib/scanner_net/fake_hub.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_settings.h"
#include "tests/support/test_text.h"

namespace {

OsUsbOpenPipe Pipe(int32_t pipe, uint32_t flag = 0, uint8_t endpoint = 0) {
  OsUsbOpenPipe p{};
  p.eosusbpipe = pipe;
  p.flag = flag;
  p.endpoint = endpoint;
  return p;
}

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_layout.Set("NVQ_NETCONNECTECHO", nullptr);
    m_settings = std::make_unique<TestSettings>("opentest");
    m_root = m_dir / "root";
    ASSERT_EQ(mkdir(m_root.c_str(), 0700), 0);
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORY, m_root);
    Set(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, m_root);
    Set(OS_CFGTAG_COMMONDIRECTORY, m_dir / "common");
    Set(OS_CFGTAG_SYSTEMDIRECTORY, m_dir / "system");
    Set(OS_CFGTAG_MODELDIRECTORYREAL, "model1");
    Set(OS_CFGTAG_APPLICATION, "opentest");
    // A hub that does not answer an unlock is waited for this long.
    Set(OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD, "1500");
    m_info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
    m_info.osusbfind.lVid = 0x1A2B;
    m_info.osusbfind.lPid = 0x3C4D;
    SStrCpy(m_info.osusbfind.szAddress, sizeof m_info.osusbfind.szAddress, kHub);
    SStrCpy(m_info.osusbfind.szSerialNumber, sizeof m_info.osusbfind.szSerialNumber, "SN");
    SStrCpy(m_info.osusbfind.szLockPortOut, sizeof m_info.osusbfind.szLockPortOut, "1");
    SStrCpy(m_info.osusbfind.szLockPortIn, sizeof m_info.osusbfind.szLockPortIn, "2");
    m_info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  }
  void TearDown() override {
    m_impl.reset();
    m_settings.reset();
  }
  void Set(uint32_t tag, const std::string& value) { m_settings->Set(tag, value); }
  // A connection on the test's device record; with an owner the interrupt thread can
  // reach it. Monitor mode 4 with a pnp.list watcher, or 0.
  void Make(bool owner, bool watcher = false, bool skipClose = false, const char* deviceList = nullptr) {
    m_impl =
        std::make_unique<COsUsbImpl>(owner ? &m_owner : nullptr, nullptr, nullptr, nullptr, "", skipClose,
                                     watcher ? 4 : 0, deviceList, nullptr, nullptr, nullptr, 0, nullptr, 0, watcher);
    ASSERT_TRUE(m_impl->Ready());
    // The list Init keeps (Init itself would register it with a probe these cases lack).
    if (deviceList != nullptr) m_impl->m_szDeviceListXml = SStrDup(deviceList, __FILE__, __LINE__);
    m_owner.SetImpl(m_impl.get());
    m_impl->m_posusbinfo = &m_info;
  }
  OsUsbOpen Request(std::vector<OsUsbOpenPipe> pipes, bool stillImage = false, bool skipLock = false) {
    OsUsbOpen r{};
    r.pvHandle = &m_info.osusbfind;
    r.bStillImage = stillImage ? 1 : 0;
    r.bSkipLock = skipLock ? 1 : 0;
    for (size_t i = 0; i < pipes.size() && i < OS_USBOPEN_PIPES; ++i) r.pipe[i] = pipes[i];
    return r;
  }
  void UseHub(FakeLockHub& hub) {
    SStrCpy(m_info.osusbfind.szLockPortOut, sizeof m_info.osusbfind.szLockPortOut,
            std::to_string(hub.Pair().RxPort()).c_str());
    SStrCpy(m_info.osusbfind.szLockPortIn, sizeof m_info.osusbfind.szLockPortIn,
            std::to_string(hub.Pair().TxPort()).c_str());
  }
  size_t Sockets() const {
    size_t n = 0;
    for (COsSocket* s : m_info.apossocket) n += s != nullptr ? 1 : 0;
    return n;
  }

  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LayoutEnvironment m_layout;
  LogCapture m_log;
  TempDir m_dir;
  std::string m_root;
  std::unique_ptr<TestSettings> m_settings;
  OsUsbInfo m_info{};
  COsUsb m_owner;
  std::unique_ptr<COsUsbImpl> m_impl;

 public:
  ~OpenTest() override { delete m_mem; }
};

TEST_F(OpenTest, ThePipeTableFilter) {
  constexpr uint32_t kButtons = OS_USBPIPEFLAGS_MONITORBUTTONEVENTS;
  constexpr uint32_t kNotButtons = OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS;
  constexpr uint32_t kNet = OS_USBPIPEFLAGS_REMOVEFROMNET;
  constexpr uint32_t kBulkInt = OS_USBPIPEFLAGS_BULKINTERRUPT;
  struct Row {
    const char* name;
    OsUsbOpenPipe entry;
    bool stillImage;
    int32_t pipe6;  // the interrupt entry's pipe value afterwards (0: none)
    uint32_t flag6;
    uint8_t endpoint6;
    const char* line;  // the filter's line, or null
  };
  const Row rows[] = {
      {"button interrupt, no still image", Pipe(6, kButtons), false, 0, 0, 0, "Removing button monitor interrupt..."},
      {"button interrupt, still image", Pipe(6, kButtons), true, 6, kButtons, 0, nullptr},
      {"button interrupt, still image, not on the net", Pipe(6, kButtons | kNet), true, 0, 0, 0,
       "Removing button monitor interrupt..."},
      {"interrupt without flags", Pipe(6), false, 0, 0, 0, "Removing interrupt line (we don't need it)..."},
      {"interrupt without flags, still image", Pipe(6), true, 6, 0, 0, nullptr},
      {"interrupt without flags, still image, not on the net", Pipe(6, kNet), true, 0, 0, 0,
       "Removing interrupt line (we don't need it)..."},
      {"non-button interrupt, still image", Pipe(6, kNotButtons), true, 0, 0, 0,
       "Removing non-button monitor interrupt..."},
      {"non-button interrupt", Pipe(6, kNotButtons), false, 6, kNotButtons, 0, nullptr},
      {"bulk interrupt with pause moves to the interrupt pipe", Pipe(7, kBulkInt | OS_USBPIPEFLAGS_PAUSE, 3), false, 6,
       OS_USBPIPEFLAGS_PAUSE, 3, nullptr},
      {"bulk interrupt without flags", Pipe(7, kBulkInt, 3), false, 0, 0, 0,
       "Removing interrupt line (we don't need it)..."},
      {"a pipe removed from windows", Pipe(6, kNotButtons | OS_USBPIPEFLAGS_REMOVEFROMWINDOWS), false, 0, 0, 0,
       "Removing endpoint on windows (OS_USBPIPEFLAGS_REMOVEFROMWINDOWS)..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    Make(true);
    OsUsbOpen request = Request({Pipe(OS_USBPIPE_BULKOUT), Pipe(OS_USBPIPE_BULKIN), row.entry}, row.stillImage, true);
    ASSERT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
    EXPECT_EQ(m_impl->m_lIsOpen, 1);
    const OsUsbOpenPipe& six = m_impl->m_osusbopen.pipe[OS_USBPIPE_INTERRUPT];
    EXPECT_EQ(six.eosusbpipe, row.pipe6);
    EXPECT_EQ(six.flag, row.flag6);
    EXPECT_EQ(six.endpoint, row.endpoint6);
    EXPECT_EQ(m_impl->m_osusbopen.pipe[OS_USBPIPE_BULKINTERRUPT].eosusbpipe, 0);
    EXPECT_EQ(m_impl->m_osusbopen.pipe[OS_USBPIPE_BULKOUT].eosusbpipe, OS_USBPIPE_BULKOUT);
    EXPECT_EQ(m_impl->m_osusbopen.pipe[OS_USBPIPE_BULKIN].eosusbpipe, OS_USBPIPE_BULKIN);
    if (row.line != nullptr) {
      EXPECT_EQ(m_log.Count(row.line), 1u);
    }
    // The interrupt thread runs exactly when the interrupt pipe stays.
    const bool thread = row.pipe6 != 0;
    EXPECT_EQ(m_impl->m_posthreadInterrupt != nullptr, thread);
    if (thread) {
      EXPECT_EQ(m_impl->m_posthreadInterrupt->GetState(), 1);
      EXPECT_EQ(m_log.Count("event>>> InterruptThread started if: 6 == 6 Or 7"), 1u);
      EXPECT_EQ(m_log.Count("event>>> OsUsbInterruptThreadFriend running on ether, wifi, or staticip..."), 1u);
    }
    // No lock was asked for: no exchange, no socket.
    EXPECT_EQ(m_log.CountContaining("sock>>>"), 0u);
    EXPECT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
    EXPECT_EQ(m_impl->m_posthreadInterrupt, nullptr);
    if (thread) {
      EXPECT_EQ(m_log.Count("usb>>> InterruptThread exiting..."), 1u);
    }
    m_impl.reset();
  }
}

TEST_F(OpenTest, AnOpenWithTheLockAndAFullClose) {
  FakePortPair data(kHub, 21);
  FakeLockHub hub(kHub, {Granted(21, &data), FakeReply{}});
  UseHub(hub);
  hub.Start();
  std::thread dataHub([&] { EXPECT_TRUE(data.Pair(10000)); });
  Make(true);
  OsUsbOpen request =
      Request({Pipe(OS_USBPIPE_LOCKIN), Pipe(OS_USBPIPE_LOCKOUT), Pipe(OS_USBPIPE_BULKOUT), Pipe(OS_USBPIPE_BULKIN)});
  ASSERT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
  dataHub.join();
  EXPECT_EQ(m_impl->m_lIsOpen, 1);
  EXPECT_EQ(m_info.eosusbconnection, OS_USBCONNECTION_CONNECTED);
  EXPECT_EQ(m_impl->IsDeviceLocked(), 1);
  EXPECT_EQ(m_impl->m_lLockId, 21);
  EXPECT_EQ(Sockets(), 4u);
  // Made for the USB open; never started here.
  ASSERT_NE(m_impl->m_posthreadMonitor, nullptr);
  EXPECT_EQ(m_impl->m_posthreadMonitor->GetState(), 3);
  // Data goes out with the lock id.
  char bytes[] = "abc";
  uint32_t count = 0;
  ASSERT_EQ(m_impl->IoctlSocket(2, nullptr, 0, bytes, 3, &count, false, 2000), OS_STS_SUCCESS);
  FakeBlock block;
  ASSERT_TRUE(data.ReadBlock(&block, 2000));
  EXPECT_EQ(block.lockId, 21u);

  ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  hub.Join();
  ASSERT_EQ(hub.Requests().size(), 2u);
  EXPECT_NE(hub.Requests()[1].find("<resourceunlock>"), std::string::npos);
  EXPECT_EQ(Sockets(), 0u);
  EXPECT_EQ(m_impl->m_lIsOpen, 0);
  EXPECT_EQ(m_impl->m_posusbinfo, nullptr);
  EXPECT_EQ(m_impl->m_posthreadMonitor, nullptr);
  EXPECT_EQ(m_info.eosusbconnection, OS_USBCONNECTION_UNDEFINED);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb: stop the monitor..."), 1u);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb: we are completely closed..."), 1u);
  // Closed is closed: a second close is the early return.
  EXPECT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb (pod.m_posusbinfo is null)..."), 1u);
}

TEST_F(OpenTest, LockPortsAndTheSkipLockFlag) {
  struct Row {
    const char* name;
    const char* lockOut;
    const char* lockIn;
    bool skipLock;
    EOSSTS status;
    const char* line;
  };
  const Row rows[] = {
      {"no lock-out port", "", "5001", false, OS_STS_FAIL, "Missing lock port...5001/0"},
      {"a lock-in port that is no number", "5000", "50x1", false, OS_STS_FAIL, "Missing lock port...0/5000"},
      {"skip-lock opens without an exchange", "5000", "5001", true, OS_STS_SUCCESS, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    Make(true);
    SStrCpy(m_info.osusbfind.szLockPortOut, sizeof m_info.osusbfind.szLockPortOut, row.lockOut);
    SStrCpy(m_info.osusbfind.szLockPortIn, sizeof m_info.osusbfind.szLockPortIn, row.lockIn);
    OsUsbOpen request =
        Request({Pipe(OS_USBPIPE_LOCKIN), Pipe(OS_USBPIPE_LOCKOUT), Pipe(OS_USBPIPE_BULKOUT)}, false, row.skipLock);
    EXPECT_EQ(m_impl->Open(&request, true), row.status);
    if (row.line != nullptr) {
      EXPECT_EQ(m_log.Count(row.line), 1u);
    }
    EXPECT_EQ(m_log.CountContaining("sock>>>"), 0u);
    EXPECT_EQ(Sockets(), 0u);
    EXPECT_EQ(m_impl->m_lIsOpen, row.status == OS_STS_SUCCESS ? 1 : 0);
    (void)m_impl->Close(0, "test", __LINE__);  // 0 either way
    m_impl.reset();
  }
}

TEST_F(OpenTest, ASecondOpenWithARequestIsRefusedAReopenIsNot) {
  FakePortPair data(kHub, 5);
  FakeLockHub hub(kHub, {Granted(5, &data), FakeReply{}});
  UseHub(hub);
  hub.Start();
  std::thread dataHub([&] { EXPECT_TRUE(data.Pair(10000)); });
  Make(true);
  OsUsbOpen request =
      Request({Pipe(OS_USBPIPE_LOCKIN), Pipe(OS_USBPIPE_LOCKOUT), Pipe(OS_USBPIPE_BULKOUT), Pipe(OS_USBPIPE_BULKIN)});
  ASSERT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
  dataHub.join();
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> device is already open..."), 1u);
  // Beside a close running on another thread (a connection change's) an open is busy and
  // touches nothing: the caller tries again.
  m_impl->m_blCloseBusy = true;
  EXPECT_EQ(m_impl->Open(nullptr, true), OS_STS_BUSY);
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_BUSY);
  EXPECT_EQ(m_log.Count("usb>>> opening osusb (a close runs, busy)..."), 2u);
  EXPECT_EQ(m_impl->IsDeviceLocked(), 1);
  m_impl->m_blCloseBusy = false;
  // A reopen keeps the stored table and takes the lock again (counted, not exchanged).
  EXPECT_EQ(m_impl->Open(nullptr, true), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->IsDeviceLocked(), 2);
  EXPECT_EQ(m_impl->m_osusbopen.pipe[OS_USBPIPE_BULKOUT].eosusbpipe, OS_USBPIPE_BULKOUT);
  EXPECT_EQ(hub.Requests().size(), 1u);
  ASSERT_EQ(m_impl->Close(0, "test", __LINE__), OS_STS_SUCCESS);
  hub.Join();
  EXPECT_EQ(hub.Requests().size(), 2u);
}

TEST_F(OpenTest, RefusalsBeforeTheWire) {
  Make(true);
  m_impl->m_posusbinfo = nullptr;
  OsUsbOpen request = Request({Pipe(OS_USBPIPE_BULKOUT)}, false, true);
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> must call GetFirst first..."), 1u);
  m_impl->m_posusbinfo = &m_info;
  request.pvHandle = nullptr;
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> must set OsUsbOpen.pvHandle to the appropriate OsUsbFind structure..."), 1u);
  request = Request({Pipe(OS_USBPIPE_BULKOUT)}, false, true);
  m_info.osusbfind.eosusbwire = 3;
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_FAIL);
  EXPECT_EQ(m_log.CountContaining("unrecognized eosusbwire...3 "), 1u);
  // The group of the entry decides the request's group flag.
  m_info.osusbfind.eosusbwire = OS_USBWIRE_ETHER;
  SStrCpy(m_info.osusbfind.szGroup, sizeof m_info.osusbfind.szGroup, "models");
  request = Request({Pipe(OS_USBPIPE_BULKOUT)}, false, true);
  ASSERT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
  EXPECT_EQ(request.bGroup, 1);
  EXPECT_EQ(m_impl->m_osusbopen.bGroup, 1);
  // An empty device copy in the request is the connection's entry.
  EXPECT_EQ(request.osusbfind.lVid, 0x1A2B);
}

TEST_F(OpenTest, AnInterruptThreadThatEndsAtOnceFailsTheOpen) {
  Make(false);  // no owner: the thread's start record is bad
  OsUsbOpen request = Request({Pipe(OS_USBPIPE_BULKOUT), Pipe(6, OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS)}, false, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_FAIL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(m_log.Count("event>>> OsUsbInterruptThreadFriend bad argument..."), 1u);
  EXPECT_EQ(m_log.Count("event>>> the InterruptThread ended before it started..."), 1u);
  EXPECT_EQ(m_impl->m_lIsOpen, 0);
}

TEST_F(OpenTest, ThePnpListWatch) {
  // The driver library's configuration decides the watch's form.
  const std::string lib = m_dir / "system/model1/lib";
  ASSERT_EQ(std::system(("mkdir -p '" + lib + "' '" + m_root + "/vudaduzidevaziro/lists'").c_str()), 0);
  ASSERT_EQ(std::system(("cp '" NVQ_TEST_DRIVER "' '" + lib + "/device.so'").c_str()), 0);
  std::ofstream(m_root + "/pnp.list") << "one";
  std::ofstream(m_root + "/vudaduzidevaziro/lists/model1.pnp.list") << "one";
  struct Row {
    const char* name;
    const char* application;
    bool newList;
    const char* watched;  // null: no watch
  };
  const Row rows[] = {
      {"the file form", "opentest", false, "pnp.list"},
      {"the folder form", "opentest", true, "vudaduzidevaziro/lists/model1.pnp.list"},
      {"an application named rareri", "/opt/x/RARERI.bin", false, nullptr},
      {"the service program", "vudaduzidevaziro", false, nullptr},
      {"a folder holding rareri", "/opt/rareri/opentest", false, "pnp.list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    Set(OS_CFGTAG_APPLICATION, row.application);
    const std::string config = std::string("<devdevicelist>") +
                               (row.newList ? "<usenewpnplist>true</usenewpnplist>" : "") + "</devdevicelist>";
    COsResource resource;
    ASSERT_EQ(resource.Update((lib + "/device.so").c_str(), "DEVICECONFIG", 1, static_cast<uint32_t>(config.size()),
                              const_cast<char*>(config.c_str()), true, nullptr),
              OS_STS_SUCCESS);
    Make(true, true);
    OsUsbOpen request = Request({Pipe(OS_USBPIPE_BULKOUT)}, false, true);
    ASSERT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
    const std::string changed = "usbpnp>>> MonitorPnpList: pnp.list changed...<";
    if (row.watched == nullptr) {
      EXPECT_FALSE(m_impl->m_blPnpListMonitorStarted);
      EXPECT_EQ(m_log.CountContaining(changed), 0u);
    } else {
      EXPECT_TRUE(m_impl->m_blPnpListMonitorStarted);
      // The start calls back at once; a change of the watched file calls again.
      ASSERT_TRUE(WaitFor([&] { return m_log.CountContaining(changed) >= 1; }));
      const size_t before = m_log.CountContaining(changed);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ofstream(m_root + "/" + row.watched) << "two " << row.name;
      EXPECT_TRUE(WaitFor([&] { return m_log.CountContaining(changed) > before; }));
      if (row.newList) {
        EXPECT_GE(m_log.CountContaining(changed + m_root + "/vudaduzidevaziro/lists"), 1u);
      } else {
        EXPECT_GE(m_log.CountContaining(changed + m_root + "/pnp.list>"), 1u);
      }
    }
    // The change's callback may still be closing the connection (the rewritten list no
    // longer names the device); an open or a close beside it is busy and, as the facade
    // does, tries again 10 ms later.
    const auto untilNotBusy = [](const std::function<EOSSTS()>& call) {
      EOSSTS status = OS_STS_BUSY;
      for (int tries = 0; tries < 500 && status == OS_STS_BUSY; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = call();
      }
      return status;
    };
    // The watch outlives a reopen: it is not started twice.
    EXPECT_EQ(untilNotBusy([&] { return m_impl->Open(nullptr, true); }), OS_STS_SUCCESS);
    EXPECT_EQ(untilNotBusy([&] { return m_impl->Close(0, "test", __LINE__); }), OS_STS_SUCCESS);
    m_impl.reset();
  }
}

// A full close while the pnp.list watch's callback is inside the probe's presence check
// (another process changed pnp.list, the device is no longer listed): the close waits for
// the callback, which finds the connection closing and leaves it; a change after the
// close calls nothing. The closes fall before, inside and after the check.
TEST_F(OpenTest, ACloseWaitsForTheListWatchsCallback) {
  constexpr int kOnlineMs = 150;
  const std::string list = m_root + "/pnp.list";
  std::ofstream(list) << "one";
  ProbeScript script;
  script.scriptedOnline = true;
  script.onlineDelayMs = kOnlineMs;
  ProbeInstaller installer(script);
  const std::string changed = "usbpnp>>> MonitorPnpList: pnp.list changed...<";
  int waited = 0;
  for (const int delayMs : {0, 30, 60, 90, 120, 400}) {
    SCOPED_TRACE(delayMs);
    m_log.Clear();
    Make(true, true);
    OsUsbOpen request = Request({Pipe(OS_USBPIPE_BULKOUT)}, false, true);
    ASSERT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
    ScriptedProbe* probe = ProbeInstaller::Newest();
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(WaitFor([&] { return m_log.CountContaining(changed) >= 1; }));
    ASSERT_EQ(std::system(("echo two >> '" + list + "'").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return probe->onlineCalls.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const bool inside = probe->insideOnline.load() != 0;
    m_owner.Close(0, __FILE__, __LINE__);
    EXPECT_EQ(m_impl->m_posusbinfo, nullptr);
    EXPECT_EQ(probe->insideOnline.load(), 0) << "the close returned while the callback was inside the probe";
    waited += inside ? 1 : 0;
    // A change after the close: the watch still calls, the connection does nothing.
    const size_t calls = m_log.CountContaining(changed);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(std::system(("echo three >> '" + list + "'").c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return m_log.CountContaining(changed) > calls; }));
    EXPECT_TRUE(WaitFor([&] { return m_log.Count("usbpnp>>> MonitorPnpList: the connection is closed...") >= 1; }));
    EXPECT_EQ(probe->onlineCalls.load(), 1);
    m_impl.reset();
  }
  RecordProperty("closesDuringTheCheck", waited);
}

// The connection-change report of a device the list no longer shows closes the
// connection from inside the watch's callback: the close does not wait for the callback
// it is made in, and the callback leaves the closed connection alone.
std::atomic<COsUsb*> g_closeOnReport{nullptr};
std::atomic<int> g_reports{0};
EOSSTS CloseOnReport(void* argument) {
  if (static_cast<OsUsbCallbackInfo*>(argument)->eosusbconnection == OS_USBCONNECTION_DISCONNECTED) {
    ++g_reports;
    g_closeOnReport.load()->Close(0, __FILE__, __LINE__);
  }
  return OS_STS_SUCCESS;
}

TEST_F(OpenTest, TheListWatchsCallbackMayCloseItsConnection) {
  const std::string list = m_root + "/pnp.list";
  std::ofstream(list) << "one";
  ProbeScript script;
  script.scriptedOnline = true;
  ProbeInstaller installer(script);
  Make(true, true);
  OsUsbOpen request = Request({Pipe(OS_USBPIPE_BULKOUT)}, false, true);
  ASSERT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
  g_closeOnReport = &m_owner;
  g_reports = 0;
  ASSERT_EQ(m_impl->SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, CloseOnReport, nullptr),
            OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return m_log.CountContaining("usbpnp>>> MonitorPnpList: pnp.list changed...<") >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(std::system(("echo two >> '" + list + "'").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("usb>>> closing osusb: we are completely closed...") == 1; }));
  EXPECT_EQ(g_reports.load(), 1);
  EXPECT_EQ(m_impl->m_posusbinfo, nullptr);
  EXPECT_EQ(m_log.Count("ResourceUnlock: device IsDeviceLocked called with no device..."), 0u)
      << "the callback went on in the closed connection";
  m_impl.reset();
}

TEST_F(OpenTest, TheTestBuildTakesTheListFromTheConnection) {
  // A device whose listed file does not exist: whoever reads this list refuses the open.
  const char* list =
      "<devicelist><device><vid>0x1A2B</vid><pid>0x3c4d</pid><validate><file>/nonexistent/lib.so</file>"
      "<signer>CN=x</signer></validate></device></devicelist>";
  Set(OS_CFGTAG_APPLICATION, "usbtst");
  Make(true, false, false, list);
  OsUsbOpen request = Request({Pipe(OS_USBPIPE_BULKOUT)}, false, true);
#if NVQ_SIMULATION
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("corrupted binary..."), 1u);
#else
  // A production build reads the driver's configuration (none here): the open goes on.
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("corrupted binary..."), 0u);
#endif
  m_impl.reset();
  // Another application reads the driver's configuration.
  Set(OS_CFGTAG_APPLICATION, "opentest");
  Make(true, false, false, list);
  request = Request({Pipe(OS_USBPIPE_BULKOUT)}, false, true);
  EXPECT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
}

TEST_F(OpenTest, CloseCases) {
  // Never opened.
  Make(true);
  EXPECT_EQ(m_impl->Close(0, "test", 1), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb (pod.m_lIsOpen is 0)..."), 1u);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb...0 <test@1>"), 1u);
  m_impl.reset();

  // Skip-close does nothing.
  Make(true, false, true);
  OsUsbOpen request = Request({Pipe(OS_USBPIPE_BULKOUT), Pipe(6, OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS)}, false, true);
  ASSERT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->Close(0, "test", 2), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb (skip requested)..."), 1u);
  EXPECT_EQ(m_impl->m_lIsOpen, 1);
  ASSERT_NE(m_impl->m_posthreadInterrupt, nullptr);
  EXPECT_EQ(m_impl->m_posthreadInterrupt->GetState(), 1);
  m_impl.reset();  // the destructor stops what a close did not

  // A partial close keeps the threads and the record; a full close stops and drops them.
  m_log.Clear();
  Make(true);
  request = Request({Pipe(OS_USBPIPE_BULKOUT), Pipe(6, OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS)}, false, true);
  ASSERT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
  COsThread* interrupt = m_impl->m_posthreadInterrupt;
  ASSERT_NE(interrupt, nullptr);
  ASSERT_NE(m_impl->m_posthreadMonitor, nullptr);
  EXPECT_EQ(m_impl->Close(1, "test", 3), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_posthreadInterrupt, interrupt);
  EXPECT_EQ(interrupt->GetState(), 1);
  EXPECT_NE(m_impl->m_posthreadMonitor, nullptr);
  EXPECT_EQ(m_impl->m_posusbinfo, &m_info);
  EXPECT_EQ(m_info.eosusbconnection, OS_USBCONNECTION_DISCONNECTED);
  EXPECT_EQ(m_impl->m_lIsOpen, 1);
  EXPECT_EQ(m_impl->Close(0, "test", 4), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->m_posthreadInterrupt, nullptr);
  EXPECT_EQ(m_impl->m_posthreadMonitor, nullptr);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb: stop the interrupt thread..."), 1u);
  EXPECT_EQ(m_log.Count("usb>>> InterruptThread exiting..."), 1u);
  EXPECT_TRUE(m_impl->m_vblIsClosing);
  // The request copy the connection does not own is cleared.
  EXPECT_EQ(m_impl->m_osusbopen.pipe[OS_USBPIPE_BULKOUT].eosusbpipe, 0);
}

TEST_F(OpenTest, ACloseDuringACloseIsBusy) {
  // The hub grants but never answers the unlock: the first close waits for the reply.
  FakePortPair data(kHub, 9);
  FakeLockHub hub(kHub, {Granted(9, &data)});
  UseHub(hub);
  hub.Start();
  std::thread dataHub([&] { EXPECT_TRUE(data.Pair(10000)); });
  Make(true);
  OsUsbOpen request =
      Request({Pipe(OS_USBPIPE_LOCKIN), Pipe(OS_USBPIPE_LOCKOUT), Pipe(OS_USBPIPE_BULKOUT), Pipe(OS_USBPIPE_BULKIN)});
  ASSERT_EQ(m_impl->Open(&request, true), OS_STS_SUCCESS);
  dataHub.join();
  hub.Join();
  EOSSTS first = OS_STS_FAIL;
  std::thread closer([&] { first = m_impl->Close(0, "first", 1); });
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("usb>>> closing osusb (DeviceUnlock)...") == 1; }));
  EXPECT_EQ(m_impl->Close(0, "second", 2), OS_STS_BUSY);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb (busy)..."), 1u);
  closer.join();
  EXPECT_EQ(first, OS_STS_SUCCESS);
  EXPECT_EQ(Sockets(), 0u);
  // Once the first has ended a close is accepted again (and finds nothing open).
  EXPECT_EQ(m_impl->Close(0, "third", 3), OS_STS_SUCCESS);
}

}  // namespace
