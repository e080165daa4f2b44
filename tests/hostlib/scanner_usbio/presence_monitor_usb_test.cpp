// The presence monitor of a USB connection on the simulated device, which runs as a
// process of its own: an unplug closes and unlocks and tells the owner, a replug the probe
// reports reopens after the hold-off; the suspend file, a stand-by gap of the boot clock,
// the system's change announcements; pnp.list changes reach the owner; the still-image
// variant keeps the device in pnp.list only while connected.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/presence.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"
#include "tests/hostlib/scanner_usbio/device_connection_fixture.h"
#include "tests/hostlib/scanner_usbio/remote_rig.h"
#include "tests/support/test_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// The probe's answer, and how often it was asked.
std::atomic<bool> g_present{false};
std::atomic<int> g_asked{0};
class PresenceProbe : public COsUsbProbe {
 public:
  using COsUsbProbe::COsUsbProbe;
  bool Online(OsUsbFind*, COsFile*) override {
    ++g_asked;
    return g_present.load();
  }
};

// The boot clock the monitor reads: the monotonic clock moved by what a test adds.
std::atomic<int64_t> g_bootOffsetNs{0};
std::atomic<int> g_clockReads{0};
uint64_t TestBootClock() {
  ++g_clockReads;
  return OsPortMonotonicNs() + 1000000000000u + static_cast<uint64_t>(g_bootOffsetNs.load());
}

// System announcements: none to be had, or the ones a test makes (each pass asks once).
std::atomic<bool> g_announced{false};
std::atomic<int> g_passes{0};
OsPortPresence* AnnouncerHandle() { return reinterpret_cast<OsPortPresence*>(&g_announced); }
const OsPortPresenceOps kNoAnnouncements{[]() -> OsPortPresence* { return nullptr; },
                                         [](OsPortPresence*) { return false; }, [](OsPortPresence*) {}};
const OsPortPresenceOps kTestAnnouncements{[]() { return AnnouncerHandle(); },
                                           [](OsPortPresence*) {
                                             ++g_passes;
                                             return g_announced.exchange(false);
                                           },
                                           [](OsPortPresence*) {}};

// What the owner's callbacks saw.
struct MonitorSeen {
  COsUsb* usb = nullptr;
  std::mutex mutex;
  std::vector<int32_t> events;
  std::vector<std::string> changes;  // the pnp.list change texts
  // The connection-change callback closes its connection fully on a removal.
  std::atomic<bool> closeOnRemoval{false};
  std::atomic<bool> closed{false};
};
MonitorSeen* g_monitorSeen = nullptr;

EOSSTS MonitorConnectionChanged(void* argument) {
  const auto* record = static_cast<const OsUsbCallbackInfo*>(argument);
  {
    std::lock_guard<std::mutex> guard(g_monitorSeen->mutex);
    g_monitorSeen->events.push_back(record->eosusbconnection);
  }
  if (g_monitorSeen->closeOnRemoval && record->eosusbconnection == 2) {
    g_monitorSeen->usb->Close(0, __FILE__, __LINE__);
    g_monitorSeen->closed = true;
  }
  return OS_STS_SUCCESS;
}

EOSSTS PnpListChanged(void* argument) {
  const auto* record = static_cast<const OsUsbCallbackInfo*>(argument);
  const char* text = g_monitorSeen->usb->GetDeviceChange();
  std::lock_guard<std::mutex> guard(g_monitorSeen->mutex);
  g_monitorSeen->changes.push_back(record->eosusbpipe == OS_USBPIPE_LAST && record->lSize == 600 && text != nullptr
                                       ? std::string(text)
                                       : std::string("<bad record>"));
  return OS_STS_SUCCESS;
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

constexpr char kSerial[] = "PM1";

class PresenceMonitorUsbTest : public DeviceConnectionTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    g_present = false;
    g_asked = 0;
    g_bootOffsetNs = 0;
    g_announced = false;
    g_passes = 0;
    g_monitorSeen = &m_seen;
    m_seen.usb = &m_owner;
    OsPortPresenceSetOps(&kNoAnnouncements);
    OsUsbPartFactories factories{};
    factories.probe = [](COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList) -> COsUsbProbe* {
      return new PresenceProbe(owner, pnplist, useNewPnpList);
    };
    OsUsbSetPartFactories(&factories);
    m_shared = Folder("shared");
    Set(OS_CFGTAG_DEVICEDIRECTORYSHARED, m_shared);
  }
  void TearDown() override {
    EndDevice();
    OsUsbSetPartFactories(nullptr);
    OsPortPresenceSetOps(nullptr);
    g_monitorSeen = nullptr;
    UsbTest::TearDown();
  }
  // The device plugged in and the connection open with the owner's callbacks; with
  // clientList an "adf" device with a client name (the monitor keeps the client's
  // pnp.list); stillImage opens for the still-image service.
  void Open(bool clientList, bool stillImage) {
    StartDevice(HubGadgetEndpoints(), kSerial);
    if (HasFatalFailure()) return;
    // pnp.list lives in the root folder, which an earlier step may have made.
    ASSERT_TRUE(MakeFolder(m_dir / "root") || access((m_dir / "root").c_str(), F_OK) == 0);
    m_impl->m_pfnBootClockNs = TestBootClock;
    if (clientList) {
      SStrCpy(m_impl->m_szClientName, sizeof m_impl->m_szClientName, "client");
      SStrCpy(m_info.osusbfind.szDeviceType, sizeof m_info.osusbfind.szDeviceType, "adf");
      SStrCpy(m_info.osusbfind.szGroup, sizeof m_info.osusbfind.szGroup, "models");
      SStrCpy(m_info.osusbfind.szModelName, sizeof m_info.osusbfind.szModelName, "Model PM");
      m_entry = m_info.osusbfind;
    }
    OsUsbOpen request =
        OpenRequest({{OS_USBPIPE_CONTROL, 0, 0, ""}, {OS_USBPIPE_BULKIN, 3, 0, ""}, {OS_USBPIPE_BULKOUT, 4, 0, ""}});
    request.bStillImage = stillImage ? 1 : 0;
    ASSERT_EQ(m_owner.SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, MonitorConnectionChanged, nullptr),
              OS_STS_SUCCESS);
    ASSERT_EQ(m_owner.SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_PNPLISTCHANGED, PnpListChanged, nullptr),
              OS_STS_SUCCESS);
    ASSERT_EQ(m_impl->OpenAndDeviceLock(&request), OS_STS_SUCCESS);
    ASSERT_NE(m_impl->m_posthreadMonitor, nullptr);
    ASSERT_EQ(m_owner.SetDeviceIsReady(), OS_STS_SUCCESS);
  }
  std::vector<int32_t> Events() {
    std::lock_guard<std::mutex> guard(m_seen.mutex);
    return m_seen.events;
  }
  std::vector<std::string> Changes() {
    std::lock_guard<std::mutex> guard(m_seen.mutex);
    return m_seen.changes;
  }
  int32_t Connection() { return __atomic_load_n(&m_info.eosusbconnection, __ATOMIC_ACQUIRE); }
  // Another device's entry in pnp.list, kept there while list lives ("flatbed": the
  // kind a change report names).
  void ListOtherDevice(const char* serial, std::unique_ptr<COsUsbPnpList>& list) {
    OsUsbFind other{};
    other.eosusbwire = OS_USBWIRE_USB;
    other.lVid = 0x1A2B;
    other.lPid = 0x3C4D;
    SStrCpy(other.szSerialNumber, sizeof other.szSerialNumber, serial);
    SStrCpy(other.szDeviceType, sizeof other.szDeviceType, "flatbed");
    SStrCpy(other.szGroup, sizeof other.szGroup, "models");
    SStrCpy(other.szModelName, sizeof other.szModelName, "Model PM");
    SStrCpy(other.szDevicefilename, sizeof other.szDevicefilename, "/dev/other");
    other.bComplete = 1;
    char xml[4096];
    ASSERT_TRUE(OsUsbCreateDeviceXml(xml, sizeof xml, &other, nullptr, nullptr, nullptr, nullptr, nullptr, "", "", ""));
    list.reset(OsUsbMakePnpList(nullptr, nullptr, nullptr));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->AddEntry(xml, nullptr, false), OS_STS_SUCCESS);
  }
  // The lock's reference count, read under the connection's lock as the monitor writes it.
  int32_t LockRef() {
    const COsUsbImpl::ConnectionSpin spin(m_impl, true);
    return m_impl->m_lDeviceLockRef;
  }
  // The state a removal leaves: closed, the lock given back, the device not ready.
  void ExpectRemoved() {
    EXPECT_EQ(Connection(), OS_USBCONNECTION_DISCONNECTED);
    EXPECT_EQ(LockRef(), 0);
    EXPECT_TRUE(LockFileFree());
    EXPECT_FALSE(m_impl->m_blDeviceIsReady.load());
  }
  // The state a reopen leaves: connected, its lock reference given back, the pipes work.
  void ExpectReopened() {
    EXPECT_EQ(Connection(), OS_USBCONNECTION_CONNECTED);
    // The reopen's reference goes back once the arrival's callback has returned.
    EXPECT_TRUE(WaitFor([&] { return LockRef() == 0; }, 5000));
    EXPECT_TRUE(LockFileFree());
    uint8_t bytes[3] = {7, 8, 9};
    uint32_t count = 0;
    EXPECT_EQ(m_owner.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, bytes, sizeof bytes, &count, 2000), OS_STS_SUCCESS);
  }
  // Plugs the device back in and waits for the monitor's reopen.
  void Replug() {
    const size_t before = Events().size();
    ASSERT_EQ(m_program->Command("plug"), "ok");
    g_present = true;
    ASSERT_TRUE(WaitFor([&] { return Events().size() == before + 1; }, 15000)) << "no reopen";
    ASSERT_EQ(Events().back(), 1);
  }
  std::string SuspendFile() { return m_shared + "/suspend"; }

  MonitorSeen m_seen;
  std::string m_shared;
};

// An unplug: one removal within about two seconds, the lock given back and the device no
// longer ready. The probe is not asked during the five-second hold-off; once it reports
// the device present the connection reopens: one arrival, the reopen's lock given back.
// Twice, so the second unplug comes within seconds of the first reopen.
TEST_F(PresenceMonitorUsbTest, AnUnplugIsNoticedAndAReplugReopensAfterTheHoldOff) {
  Open(false, false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(m_log.CountContaining("suspend file: Monitoring for <" + SuspendFile() + ">..."), 1u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t before = Events().size();
    g_present = false;
    const Clock::time_point unplugged = Clock::now();
    ASSERT_EQ(m_program->Command("unplug"), "ok");
    ASSERT_TRUE(WaitFor([&] { return Events().size() == before + 1; }, 5000)) << "the unplug was not noticed";
    EXPECT_LT(MsSince(unplugged), 3000);
    EXPECT_EQ(Events().back(), 2);
    ExpectRemoved();
    const Clock::time_point removed = Clock::now();
    const int asked = g_asked.load();

    ASSERT_EQ(m_program->Command("plug"), "ok");
    g_present = true;
    ASSERT_TRUE(WaitFor([&] { return Events().size() == before + 2; }, 15000)) << "no reopen";
    // The hold-off counts whole seconds of the calendar clock from the removal.
    EXPECT_GE(MsSince(removed), 3800) << "reopened during the hold-off";
    EXPECT_EQ(g_asked.load(), asked + 1) << "the probe is asked only after the hold-off";
    EXPECT_EQ(Events().back(), 1);
    ExpectReopened();
  }
  EXPECT_EQ(m_log.Count("usb>>> we've lost our USBSCAN file...<" + m_folder + ">"), 2u);
  EXPECT_EQ(m_log.Count("usb>>> Online reports true..."), 2u);
  EXPECT_GE(m_log.Count("suspend file: waiting for delay to expire..."), 6u);
  EXPECT_EQ(m_log.Count("usb>>> connection is now offline"), 2u);
  EXPECT_GE(m_log.Count("usb>>> connection is now online"), 1u);  // the last one may come after the test
  EXPECT_EQ(m_log.Count("usb>>> even though online said true, we couldn't open the file..."), 0u);
}

// The suspend file takes a connected device offline within about a second and keeps it
// offline, unasked, while it exists; once it is gone the device comes back.
TEST_F(PresenceMonitorUsbTest, TheSuspendFileTakesTheDeviceOfflineWhileItExists) {
  Open(false, false);
  ASSERT_FALSE(HasFatalFailure());
  g_present = true;
  const Clock::time_point created = Clock::now();
  {
    const int fd = open(SuspendFile().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 1; }, 5000));
  EXPECT_LT(MsSince(created), 2000);
  EXPECT_EQ(Events(), (std::vector<int32_t>{2}));
  EXPECT_EQ(m_log.Count("suspend file: detected, going off-line..."), 1u);
  ExpectRemoved();
  // Longer than the hold-off: still off, the probe never asked.
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("suspend file: waiting for it to be removed...") >= 7; }, 15000));
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(g_asked.load(), 0);
  EXPECT_EQ(Connection(), OS_USBCONNECTION_DISCONNECTED);

  ASSERT_EQ(unlink(SuspendFile().c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }, 5000)) << "no reopen once the file is gone";
  EXPECT_EQ(Events(), (std::vector<int32_t>{2, 1}));
  ExpectReopened();
}

// A removal the monitor reports to a callback that closes the connection fully: the close
// returns, the monitor ends, the connection is completely closed.
TEST_F(PresenceMonitorUsbTest, ACallbackOfTheMonitorMayCloseItsConnection) {
  Open(false, false);
  ASSERT_FALSE(HasFatalFailure());
  m_seen.closeOnRemoval = true;
  ASSERT_EQ(m_program->Command("unplug"), "ok");
  ASSERT_TRUE(WaitFor([&] { return m_seen.closed.load(); }, 10000)) << "the close did not return";
  ASSERT_TRUE(WaitFor([&] { return m_log.Count("usb>>> MonitorUsbThread being asked to stop...") == 1; }, 5000));
  EXPECT_EQ(Events(), (std::vector<int32_t>{2}));
  EXPECT_EQ(m_log.Count("usb>>> closing osusb: we are completely closed..."), 1u);
  EXPECT_EQ(m_impl->m_posthreadMonitor, nullptr);
  EXPECT_EQ(m_impl->m_lIsOpen, 0);
  EXPECT_TRUE(LockFileFree());
}

// A gap of the boot clock of at least ForceUsbMonitorTimeout seconds between two passes
// (either way) is a stand-by: one removal, then one reconnection; a shorter gap is none.
TEST_F(PresenceMonitorUsbTest, ABootClockGapIsOneRemovalThenOneReconnection) {
  OsPortPresenceSetOps(&kTestAnnouncements);  // counts the passes
  Open(false, false);
  ASSERT_FALSE(HasFatalFailure());
  g_present = true;
  const struct {
    int64_t jumpSeconds;
    bool standby;
  } rows[] = {{5, false}, {12, true}, {-12, true}, {8, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.jumpSeconds);
    const size_t before = Events().size();
    const size_t lines = m_log.CountContaining("usb>>> exceeded timeout (");
    g_bootOffsetNs += row.jumpSeconds * 1000000000;
    if (row.standby) {
      ASSERT_TRUE(WaitFor([&] { return Events().size() == before + 2; }, 15000));
      const std::vector<int32_t> events = Events();
      EXPECT_EQ(std::vector<int32_t>(events.begin() + static_cast<long>(before), events.end()),
                (std::vector<int32_t>{2, 1}));
      EXPECT_EQ(m_log.CountContaining("usb>>> exceeded timeout ("), lines + 1);
      EXPECT_EQ(m_log.CountContaining(">= 10), going off-line..."), m_log.CountContaining("usb>>> exceeded timeout ("));
    }
    // A few more passes change nothing.
    const int passes = g_passes.load();
    ASSERT_TRUE(WaitFor([&] { return g_passes.load() >= passes + 3; }, 10000));
    EXPECT_EQ(Events().size(), before + (row.standby ? 2u : 0u));
    EXPECT_EQ(Connection(), OS_USBCONNECTION_CONNECTED);
  }
}

// With the system's change announcements the device file is checked on the pass after
// an announcement and on ForceRegistryNotificationRetry passes more; without one an
// unplug is not seen by the monitor.
TEST_F(PresenceMonitorUsbTest, AnnouncementsDecideWhenTheDeviceFileIsChecked) {
  OsPortPresenceSetOps(&kTestAnnouncements);
  Open(false, false);
  ASSERT_FALSE(HasFatalFailure());
  // The monitor's thread says it as it starts, which the open does not wait for.
  EXPECT_TRUE(WaitFor([&] { return m_log.CountContaining("usb>>> notification system...") >= 1; }, 15000));
  EXPECT_EQ(m_log.CountContaining("usb>>> notification system..."), 1u);
  const struct {
    const char* retries;
    bool seenWithoutAnnouncement;
  } rows[] = {{"4", true}, {"0", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.retries);
    Set(OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, row.retries);
    const size_t before = Events().size();
    g_present = false;
    g_announced = true;
    ASSERT_TRUE(WaitFor([&] { return !g_announced.load(); }, 5000)) << "the monitor took no announcement";
    const int passes = g_passes.load();
    ASSERT_TRUE(WaitFor([&] { return g_passes.load() > passes; }, 5000));
    ASSERT_EQ(m_program->Command("unplug"), "ok");
    const bool seen = WaitFor([&] { return Events().size() == before + 1; }, 3000);
    EXPECT_EQ(seen, row.seenWithoutAnnouncement);
    if (!seen) {
      g_announced = true;
      ASSERT_TRUE(WaitFor([&] { return Events().size() == before + 1; }, 3000)) << "the announcement was ignored";
    }
    EXPECT_EQ(Events().back(), 2);
    ExpectRemoved();
    Replug();
    if (HasFatalFailure()) return;
  }
}

// The notifier listening in a folder of notices: its sockets there.
size_t Listeners(const std::string& folder) {
  size_t n = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) n += strncmp(entry->d_name, "listen-", 7) == 0 ? 1 : 0;
    closedir(dir);
  }
  return n;
}

// The system's notifier itself, without the test's announcements: in the simulation
// build it hears the simulated device. The unplug is announced, the device file checked
// on the next pass and the removal reported within about two seconds, no transfer having
// run; the replug is an arrival once the hold-off has passed (the calendar clock is moved
// past it).
TEST_F(PresenceMonitorUsbTest, TheSimulatedDevicesUnplugAndReplugAreAnnounced) {
  const std::string notices = Folder("notices");
  m_layout.Set("NVQ_USBPRESENCEDIR", notices.c_str());
  OsPortPresenceSetOps(nullptr);
  // The device file is checked on the pass after an announcement only.
  Set(OS_CFGTAG_FORCEREGISTRYNOTIFICATIONRETRY, "0");
  Open(false, false);
  ASSERT_FALSE(HasFatalFailure());
  // The monitor's notifier is open (the thread says so once it has it).
  ASSERT_TRUE(WaitFor([&] { return m_log.CountContaining("usb>>> notification system...") == 1; }, 15000));
  EXPECT_EQ(Listeners(notices), 1u) << "the notifier does not listen for the simulated devices";
  const int64_t now = OsPortRealtimeNs();
  OsPortRealtimeFix(now);
  struct Unfix {
    ~Unfix() { OsPortRealtimeUnfix(); }
  } unfix;
  const Clock::time_point unplugged = Clock::now();
  ASSERT_EQ(m_program->Command("unplug"), "ok");
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 1; }, 5000)) << "the unplug was not heard";
  EXPECT_LT(MsSince(unplugged), 2500);
  EXPECT_EQ(Events(), (std::vector<int32_t>{2}));
  EXPECT_EQ(m_log.Count("usb>>> we've lost our USBSCAN file...<" + m_folder + ">"), 1u);
  EXPECT_EQ(m_log.CountContaining("USBARG:"), 0u) << "a transfer ran";
  ExpectRemoved();

  OsPortRealtimeFix(now + 6000000000);  // the hold-off has passed
  ASSERT_EQ(m_program->Command("plug"), "ok");
  g_present = true;
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }, 10000)) << "no reopen";
  EXPECT_EQ(Events(), (std::vector<int32_t>{2, 1}));
  ExpectReopened();
}

// A change of the client's pnp.list reaches the owner's pnp.list callback, whose text the
// facade gives only while the callback runs.
TEST_F(PresenceMonitorUsbTest, PnpListChangesReachTheOwner) {
  Open(true, false);
  ASSERT_FALSE(HasFatalFailure());
  // The monitor's pnp.list object reads the list as it was when it was made.
  ASSERT_TRUE(WaitFor([&] { return m_log.CountContaining("suspend file: Monitoring for <") == 1; }, 5000));
  std::unique_ptr<COsUsbPnpList> list;
  ASSERT_NO_FATAL_FAILURE(ListOtherDevice("OTHER7", list));
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& text : Changes())
          if (text.find("OTHER7") != std::string::npos) return true;
        return false;
      },
      5000));
  EXPECT_GE(m_log.Count("usb>>> calling pnp.list's devicechange callback..."), 1u);
  EXPECT_EQ(m_owner.GetDeviceChange(), nullptr);
}

// The still-image variant: in pnp.list while connected (another process sees it come and
// go as the service asks for offline and online), and pnp.list changes reach the owner
// only once 30 seconds of the boot clock have passed since it started.
TEST_F(PresenceMonitorUsbTest, TheStillImageVariantIsInPnpListOnlyWhileConnected) {
  Open(true, true);
  ASSERT_FALSE(HasFatalFailure());
  RcHelper reader("pnplist-reader", std::map<std::string, std::string>{{"ROOT", m_dir / "root"}, {"SERIAL", kSerial}});
  char ready = 0;
  ASSERT_TRUE(reader.Receive(&ready, 30000) && ready == 'r') << "the reader did not start";
  // One question, one answer: a reader that does not answer ends the wait.
  auto listed = [&](char want) {
    bool answered = true;
    const bool seen = WaitFor(
        [&] {
          reader.Send('q');
          char answer = 0;
          answered = reader.Receive(&answer, 10000);
          return !answered || answer == want;
        },
        8000);
    return seen && answered;
  };
  EXPECT_TRUE(listed('1')) << "not added while connected";
  EXPECT_EQ(m_log.Count("usb>>> add ourselves to the pnp.list..."), 1u);

  ASSERT_EQ(m_owner.SetConnection(OS_USBCONNECTION_DISCONNECTED), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 1; }, 5000));
  EXPECT_EQ(Events(), (std::vector<int32_t>{2}));
  EXPECT_TRUE(listed('0')) << "still listed while disconnected";
  EXPECT_EQ(m_log.Count("usb>>> we've been asked to go off-line..."), 1u);
  EXPECT_EQ(m_log.Count("usb>>> remove ourselves from the pnp.list..."), 1u);
  EXPECT_EQ(m_log.Count("usb>>> wia monitor is now requesting offline"), 1u);

  g_present = true;
  ASSERT_EQ(m_owner.SetConnection(OS_USBCONNECTION_CONNECTED), OS_STS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Events().size() == 2; }, 10000));
  EXPECT_EQ(Events(), (std::vector<int32_t>{2, 1}));
  EXPECT_TRUE(listed('1')) << "not added again";
  EXPECT_EQ(m_log.Count("usb>>> Online reports true..."), 1u);

  // Another device's entry: not reported during the first 30 seconds.
  std::unique_ptr<COsUsbPnpList> list;
  ASSERT_NO_FATAL_FAILURE(ListOtherDevice("OTHER8", list));
  const int reads = g_clockReads.load();
  ASSERT_TRUE(WaitFor([&] { return g_clockReads.load() >= reads + 3; }, 10000));
  EXPECT_TRUE(Changes().empty()) << "reported within the first 30 seconds";
  g_bootOffsetNs += 30 * int64_t{1000000000};
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& text : Changes())
          if (text.find("OTHER8") != std::string::npos) return true;
        return false;
      },
      5000));
}

}  // namespace
