// The public facade and the connection's steps before opening: the facade without a
// connection, its flag setters and slot-object rows, the snapshot walk, the retried
// close, Init, FindFirst/FindNext with a scripted probe, the record FillFind writes, the
// wire names and the probe's pnp.list change handler.
#include "hostlib/scanner/os_cosusb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/scanner/scripted_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls until done() holds, for at most seconds.
bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
  // steady_clock keeps the limit right when the wall clock is changed. done() is asked before the
  // limit is checked, so a condition that already holds succeeds without a wait.
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Holds the memory object and the log capture for the cases below. A case deletes its own facade
// before it ends, so that happens while both still exist.
class FacadeTest : public ::testing::Test {
 protected:
  ~FacadeTest() override { delete m_mem; }
  // A facade of monitor mode mode (0: a device connection with the scripted probe).
  static COsUsb* Make(int32_t mode = 0) {
    return new COsUsb(nullptr, nullptr, nullptr, "", false, mode, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0);
  }
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
  LogCapture m_log{kLogEverything | 0x4u};
};

// A probe that cannot be made leaves the connection unready: the facade has none.
COsUsbProbe* NoProbe(COsUsb*, COsUsbPnpList*, bool) { return nullptr; }

// The probe factory returns null, so the constructor gives up its connection and Impl() is null.
// The table then calls the facade's methods one after another and compares the returned value and
// the complete list of log lines, which pins down what callers get when the construction has
// failed.
TEST_F(FacadeTest, WithoutAConnectionEveryRowAnswersItsValue) {
  OsUsbPartFactories factories{};
  factories.probe = NoProbe;
  // The factories are needed during construction alone and are set without naming a facade, so
  // they are reset right after Make, before an assertion can end the case.
  OsUsbSetPartFactories(&factories);
  COsUsb* usb = Make();
  OsUsbSetPartFactories(nullptr);
  ASSERT_EQ(usb->Impl(), nullptr);
  EXPECT_EQ(m_log.Count("OsMemNew failed..."), 2u) << "the probe's and the facade's";

  OsUsbFind find{};
  OsUsbOpen open{};
  // Starts non-empty, so the empty result of the DiscoverStaticipModel row can only come from the
  // method clearing it.
  char buffer[64] = "x";
  COsDeviceList* snapshot = nullptr;
  const std::string none = "m_posusbimpl is null...";
  const std::string usbNone = "usb>>> m_posusbimpl is null...";
  // One row is one method. The call turns its result into text so that statuses, flags, names and
  // null pointers fit the same table. Rows for pointer results compare with nullptr, so a 1 there
  // means that null was returned; rows with no result to show return an empty text.
  struct Row {
    const char* name;
    std::function<std::string()> call;
    std::vector<std::string> lines;
    std::string value;
  };
  auto s = [](long v) { return std::to_string(v); };
  // Some methods log with the usb>>> prefix and some without, and the rows keep them apart.
  // SetDeviceIsReady, SetConnection and SetDisconnectWontUnlock write their own line before they
  // notice the missing connection, while SetSessionEnd writes its own line and nothing about the
  // connection.
  const std::vector<Row> rows = {
      {"Init", [&] { return s(usb->Init(2, nullptr, nullptr, nullptr)); }, {none}, "1"},
      {"FindFirst", [&] { return s(usb->FindFirst(&find, "models")); }, {none}, "1"},
      {"FindNext", [&] { return s(usb->FindNext(&find, "models")); }, {none}, "1"},
      {"GetFirstRegistered", [&] { return s(usb->GetFirstRegistered(&find)); }, {none}, "1"},
      {"GetNextRegistered", [&] { return s(usb->GetNextRegistered(&find)); }, {none}, "1"},
      {"GetFirstProbed", [&] { return s(usb->GetFirstProbed(&find)); }, {none}, "1"},
      {"GetNextProbed", [&] { return s(usb->GetNextProbed(&find)); }, {none}, "1"},
      {"GetWireName", [&] { return std::string(usb->GetWireName(nullptr)); }, {none}, "???"},
      {"DiscoverStaticipModel",
       [&] {
         usb->DiscoverStaticipModel("127.0.0.1", nullptr, nullptr, nullptr, buffer, sizeof buffer);
         return std::string(buffer);
       },
       {none},
       ""},
      {"Ioctl", [&] { return s(usb->Ioctl(0, nullptr, 0, nullptr, 0, nullptr, 0)); }, {none}, "1"},
      {"SetTimeout", [&] { return s(usb->SetTimeout(1, 500)); }, {none}, "0"},
      {"SetCallback", [&] { return s(usb->SetCallback(1, 1, nullptr, nullptr)); }, {none}, "1"},
      {"Open", [&] { return s(usb->Open(&open, true)); }, {none}, "1"},
      {"LoadOsUsbOpen", [&] { return s(usb->LoadOsUsbOpen("<osusbopen/>", &open)); }, {usbNone}, "1"},
      {"Lock", [&] { return s(usb->Lock(100)); }, {none}, "1"},
      {"Unlock", [&] { return s(usb->Unlock()); }, {usbNone}, "1"},
      {"IsDeviceLocked", [&] { return s(usb->IsDeviceLocked()); }, {none}, "0"},
      {"RemoteControl", [&] { return s(usb->RemoteControl(1, 2, "S", 1, 1, 0, nullptr)); }, {}, "1"},
      {"IsResourceAvailable", [&] { return s(usb->IsResourceAvailable("r")); }, {usbNone}, "4"},
      {"GetSerialNumbers", [&] { return s(usb->GetSerialNumbers(buffer, sizeof buffer)); }, {none}, "1"},
      {"PnpAdd", [&] { return s(usb->PnpAdd("<device></device>")); }, {usbNone}, "4"},
      {"PnpRemove",
       [&] {
         usb->PnpRemove();
         return std::string();
       },
       {usbNone},
       ""},
      {"GetDeviceChange", [&] { return std::string(usb->GetDeviceChange()); }, {none}, ""},
      {"MonitorStart", [&] { return s(usb->MonitorStart(1)); }, {none}, "1"},
      {"MonitorStop",
       [&] {
         usb->MonitorStop();
         return std::string();
       },
       {none},
       ""},
      {"MonitorUserChanged",
       [&] {
         usb->MonitorUserChanged("true", "1", "jo");
         return std::string();
       },
       {none},
       ""},
      {"MonitorGetSnapshot", [&] { return s(usb->MonitorGetSnapshot(false, false, 0) == nullptr); }, {none}, "1"},
      {"SnapshotFree",
       [&] {
         usb->SnapshotFree(&snapshot);
         return std::string();
       },
       {none},
       ""},
      {"FilterRead", [&] { return s(usb->FilterRead() == nullptr); }, {none}, "1"},
      {"FilterSet", [&] { return s(usb->FilterSet("", "", "", nullptr, nullptr, nullptr)); }, {none}, "1"},
      {"NicsGet", [&] { return s(usb->NicsGet() == nullptr); }, {none}, "1"},
      {"NicsRevert", [&] { return s(usb->NicsRevert("f", nullptr)); }, {none}, "0"},
      {"NicsScanSsid", [&] { return s(usb->NicsScanSsid("f", nullptr, nullptr)); }, {none}, "0"},
      {"NicsSet", [&] { return s(usb->NicsSet(nullptr, nullptr)); }, {none}, "0"},
      {"SetDeviceIsReady",
       [&] { return s(usb->SetDeviceIsReady()); },
       {"usb>>> DeviceIsReady is being set to 1...", none},
       "1"},
      {"SetConnection", [&] { return s(usb->SetConnection(1)); }, {"usb>>> set device connection...1", usbNone}, "1"},
      {"SetDisconnectWontUnlock",
       [&] {
         usb->SetDisconnectWontUnlock(true);
         return std::string();
       },
       {"usb>>> set disconnectwontunlock...1", usbNone},
       ""},
      {"SetSessionEnd",
       [&] {
         usb->SetSessionEnd();
         return std::string();
       },
       {"usb>>> set sessionend flag..."},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    EXPECT_EQ(row.call(), row.value);
    std::vector<std::string> lines;
    for (const LoggedLine& line : m_log.Lines()) lines.push_back(line.text);
    if (std::string(row.name) == "RemoteControl") continue;  // its own lines (the remote-control unit)
    EXPECT_EQ(lines, row.lines);
  }
  // Closing and destroying a facade without a connection touches nothing more.
  m_log.Clear();
  usb->Close(0, __FILE__, __LINE__);
  EXPECT_TRUE(m_log.Lines().empty());
  delete usb;
  std::vector<std::string> lines;
  for (const LoggedLine& line : m_log.Lines()) lines.push_back(line.text);
  EXPECT_EQ(lines, std::vector<std::string>{"In ~COsUsb..."});
}

// The monitor thread's wake-ups, with the requested state each one found.
struct Woken {
  // Atomic because the monitor thread writes them while the test thread polls; impl is set before
  // the thread starts and does not change afterwards.
  std::atomic<int> count{0};
  std::atomic<int> last{0};
  COsUsbImpl* impl = nullptr;
};
// Sleeps until its event is set or the wait times out, and counts the successful waits while the
// thread is still meant to run. Run state 1 is checked again after the wait, so the wake-up that
// ends the thread is not counted as a command.
uint32_t MonitorProc(COsThread* thread) {
  Woken* woken = static_cast<Woken*>(thread->GetArg());
  while (thread->GetRunState() == 1) {
    const EOSSTS woke = thread->EventWait(60000, __FILE__, __LINE__);
    if (thread->GetRunState() != 1) break;
    if (woke == OS_STS_SUCCESS) {
      // last is stored before count is raised, so a reader that sees count reach 1 also sees the
      // command belonging to that wake-up. Swapping the two would let the test read last while it
      // is still 0.
      woken->last = woken->impl->m_lMonitorCommand.load();
      ++woken->count;
    }
  }
  thread->Exit();
  return 0;
}

TEST_F(FacadeTest, FlagSettersAndTheMonitorWakeUp) {
  ProbeInstaller installer(ProbeScript{});
  COsUsb* usb = Make();
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  EXPECT_EQ(impl.m_posusb, usb);
  Woken woken;
  woken.impl = &impl;
  // The connection made here has no monitor thread running, so one is put into the member by hand;
  // from then on the connection owns it and deletes it in its teardown.
  impl.m_posthreadMonitor = OS_NEW(COsThread);
  ASSERT_NE(impl.m_posthreadMonitor, nullptr);
  ASSERT_EQ(impl.m_posthreadMonitor->Start("usbmonitor", MonitorProc, &woken), OS_STS_SUCCESS);

  // Refused values neither store a command nor wake the thread. The thread has been started by
  // now, so a wake-up from them would show later as an extra count or as a command of 0.
  for (int32_t value : {0, 3}) {
    SCOPED_TRACE(value);
    m_log.Clear();
    EXPECT_EQ(usb->SetConnection(value), OS_STS_FAIL);
    EXPECT_EQ(m_log.Count("usb>>> unrecognized a_eosusbconnection..." + std::to_string(value)), 1u);
    EXPECT_EQ(impl.m_lMonitorCommand.load(), 0);
  }
  EXPECT_EQ(usb->SetConnection(2), OS_STS_SUCCESS);
  EXPECT_EQ(impl.m_lMonitorCommand.load(), 2);
  // The only wake-up is the one of the value 2, which the thread finds stored.
  ASSERT_TRUE(WaitFor([&] { return woken.count.load() >= 1; }));
  // One wake-up with the command 2 in place shows that SetConnection stores the value first and
  // sets the event afterwards; the other order could wake the thread while the command is still 0.
  EXPECT_EQ(woken.count.load(), 1);
  EXPECT_EQ(woken.last.load(), 2);

  EXPECT_EQ(usb->SetDeviceIsReady(), OS_STS_SUCCESS);
  EXPECT_TRUE(impl.m_blDeviceIsReady.load());
  usb->SetDisconnectWontUnlock(true);
  EXPECT_TRUE(impl.m_blDisconnectWontUnlock.load());
  usb->SetSessionEnd();
  EXPECT_TRUE(impl.m_blSessionEnd.load());
  // With a connection the answer outside a callback is null, whereas a facade without one answers
  // an empty text, so callers have to cope with both.
  EXPECT_EQ(usb->GetDeviceChange(), nullptr) << "outside a device-change callback";
  // The teardown stops and deletes the thread.
  delete usb;
}

TEST_F(FacadeTest, SlotObjectRowsAndTheMonitorsSilentDefault) {
  ProbeInstaller installer(ProbeScript{});
  COsUsb* usb = Make();
  ASSERT_NE(usb->Impl(), nullptr);
  ASSERT_EQ(usb->Impl()->m_posusbpnplist, nullptr) << "no device configuration: no slot object";
  m_log.Clear();
  // Adding and removing do not create the slot object; while it is missing they log a line and
  // PnpAdd fails. The same calls go through further down, once IsResourceAvailable has made it.
  EXPECT_EQ(usb->PnpAdd("<device></device>"), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("PnpAdd called at a bad time..."), 1u);
  usb->PnpRemove();
  EXPECT_EQ(m_log.Count("Remove called at a bad time..."), 1u);
  // The questions make the slot object on first use.
  EXPECT_EQ(usb->IsResourceAvailable("/dev/usbscan0"), OS_STS_FILENOTFOUND) << "no slot lists it";
  ASSERT_NE(usb->Impl()->m_posusbpnplist, nullptr);
  EXPECT_EQ(m_log.CountContaining("new COsUsbPnpList"), 1u);
  char serials[32];
  memset(serials, 'x', sizeof serials);
  EXPECT_EQ(usb->GetSerialNumbers(serials, sizeof serials), OS_STS_SUCCESS);
  EXPECT_EQ(serials[0], '\0') << "no device announced";
  EXPECT_EQ(m_log.CountContaining("new COsUsbPnpList"), 1u) << "made once";
  m_log.Clear();
  EXPECT_EQ(usb->PnpAdd("<device></device>"), OS_STS_SUCCESS) << "the slot object's answer";
  EXPECT_EQ(usb->Impl()->m_posusbpnplist->OwnFirstSlot(), 1u);
  usb->PnpRemove();
  EXPECT_EQ(usb->Impl()->m_posusbpnplist->OwnFirstSlot(), 0u);
  EXPECT_EQ(m_log.Count("PnpAdd called at a bad time..."), 0u);
  EXPECT_EQ(m_log.Count("Remove called at a bad time..."), 0u);

  // A device connection has no monitor: its rows answer silently.
  m_log.Clear();
  usb->MonitorStop();
  EXPECT_EQ(usb->MonitorGetSnapshot(false, false, 0), nullptr);
  EXPECT_EQ(usb->FilterRead(), nullptr);
  EXPECT_EQ(usb->FilterSet("", "", "", nullptr, nullptr, nullptr), OS_STS_FAIL);
  EXPECT_EQ(usb->NicsGet(), nullptr);
  EXPECT_FALSE(usb->NicsRevert("f", nullptr));
  EXPECT_FALSE(usb->NicsScanSsid("f", nullptr, nullptr));
  EXPECT_FALSE(usb->NicsSet(nullptr, nullptr));
  EXPECT_TRUE(m_log.Lines().empty());
  // Starting is the exception to the silent rows: it reports success although there is no monitor
  // to start, and one log line is the sign of it.
  EXPECT_EQ(usb->MonitorStart(1), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("m_posmonitor is NULL..."), 1u);
  // The lock through the facade: the caller tag "Lock"; without an entry there is
  // nothing to lock.
  m_log.Clear();
  EXPECT_EQ(usb->Lock(100), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.CountContaining("tmo=100 <Lock>"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> COsUsbImpl::DeviceLock: device lock called with no device (this is okay)..."), 1u);
  delete usb;
}

TEST_F(FacadeTest, SnapshotWalkAndFree) {
  m_log.Clear();
  // The walk functions are static and take the snapshot as their argument, so they need no facade.
  // A null snapshot gives null or does nothing, with one log line for each of the three calls.
  EXPECT_EQ(COsUsb::SnapshotLockFirst("test", __FILE__, __LINE__, nullptr), nullptr);
  EXPECT_EQ(COsUsb::SnapshotNext(nullptr, nullptr), nullptr);
  COsUsb::SnapshotUnlock(nullptr);
  EXPECT_EQ(m_log.Count("m_posusbimpl is null..."), 3u);

  ProbeInstaller installer(ProbeScript{});
  COsUsb* usb = Make();
  COsDeviceList* snapshot = OS_NEW(COsDeviceList);
  ASSERT_NE(snapshot, nullptr);
  ASSERT_NE(snapshot->Lnk(), nullptr);
  OsUsbFind entries[2]{};
  entries[0].eosusbwire = OS_USBWIRE_USB;
  entries[1].eosusbwire = OS_USBWIRE_ETHER;
  for (OsUsbFind& entry : entries) ASSERT_TRUE(snapshot->Lnk()->Add(&entry, nullptr, false));
  std::vector<int32_t> wires;
  // SnapshotLockFirst locks the list and gives its first entry; SnapshotNext gives the one after
  // the entry it is handed, and null ends the walk. The wire is copied out in each round, so no
  // entry pointer is used once SnapshotUnlock has been called.
  for (OsUsbFind* at = COsUsb::SnapshotLockFirst("test", __FILE__, __LINE__, snapshot); at != nullptr;
       at = COsUsb::SnapshotNext(snapshot, at))
    wires.push_back(at->eosusbwire);
  COsUsb::SnapshotUnlock(snapshot);
  EXPECT_EQ(wires, (std::vector<int32_t>{OS_USBWIRE_USB, OS_USBWIRE_ETHER}));

  m_log.Clear();
  usb->SnapshotFree(nullptr);
  COsDeviceList* none = nullptr;
  usb->SnapshotFree(&none);
  EXPECT_EQ(m_log.CountContaining("delete-object"), 0u);
  char line[64];
  // The expected line is built from the address before the call, since SnapshotFree sets the
  // caller's pointer to null.
  snprintf(line, sizeof line, "mem>>> addr:%016llX delete-object",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(snapshot)));
  usb->SnapshotFree(&snapshot);
  EXPECT_EQ(snapshot, nullptr);
  EXPECT_EQ(m_log.Count(line), 1u);
  delete usb;
}

// A close another thread runs (the connection's busy mark) is retried 10 ms apart: the
// facade's Close gives up after 100 tries; the destructor waits on until it is over.
TEST_F(FacadeTest, CloseRetriesWhileAnotherCloseRuns) {
  ProbeInstaller installer(ProbeScript{});
  COsUsb* usb = Make();
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  // Setting the mark by hand plays the part of a second thread in the middle of a close. Nothing
  // clears it during the first Close, so the facade has to run into its limit.
  impl.m_blCloseBusy = true;
  m_log.Clear();
  const auto start = Clock::now();
  usb->Close(0, __FILE__, __LINE__);
  const auto took = Clock::now() - start;
  EXPECT_EQ(m_log.Count("usb>>> closing osusb (busy)..."), 100u);
  EXPECT_EQ(m_log.Count("Unable to fully close COsUsbImpl, exiting anyways..."), 1u);
  EXPECT_GE(took, std::chrono::milliseconds(990)) << "99 waits of 10 ms";

  m_log.Clear();
  // The other close ends only once the destructor has given up its hundredth try.
  std::thread other([&] {
    (void)WaitFor([&] { return m_log.Count("Unable to fully close COsUsbImpl, exiting anyways...") == 1; }, 60);
    (void)WaitFor([&] { return m_log.Count("usb>>> closing osusb (busy)...") >= 103; }, 60);
    // The mark is cleared under the connection's close lock; after that the destructor's next try
    // gets through.
    OsSpinLockGuard guard(&impl.m_lSpinClose);
    impl.m_blCloseBusy = false;
  });
  // The delete blocks this thread until the other one clears the mark, so the join can only follow
  // it. Waiting for 103 busy lines over there means the destructor made at least three more tries
  // after its first hundred.
  delete usb;
  other.join();
  EXPECT_EQ(m_log.Count("Unable to fully close COsUsbImpl, exiting anyways..."), 1u) << "written once";
  EXPECT_GE(m_log.Count("usb>>> closing osusb (busy)..."), 103u);
  // The destructor's close that got through, and the teardown's own.
  EXPECT_EQ(m_log.Count("usb>>> closing osusb (pod.m_posusbinfo is null)..."), 2u);
}

// A monitor that notes its stop and its end.
std::vector<std::string>& Events() {
  // The notes live outside the monitor because the last one is written by its destructor and read
  // when the object is gone. They are shared by the process, so they have to be cleared before a
  // teardown is watched.
  static std::vector<std::string> events;
  return events;
}
class NotingMonitor : public COsMonitor {
 public:
  NotingMonitor(int32_t mode, bool useNewPnpList)
      : COsMonitor(mode, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, useNewPnpList) {}
  ~NotingMonitor() override { Events().push_back("monitor deleted"); }
  // Replaces the base class's stop without calling it, so the note marks the moment the teardown
  // asks for the stop.
  void MonitorStop() override { Events().push_back("monitor stopped"); }
};

// Builds the log line written for a deleted object: the address as sixteen upper-case hex digits,
// padded with zeros. It uses the pointer's value and never follows it, so it may be called for an
// object that has already been deleted.
std::string DeleteLine(const void* object) {
  char line[64];
  snprintf(line, sizeof line, "mem>>> addr:%016llX delete-object",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(object)));
  return line;
}

// The teardown deletes in its fixed order, stops the monitor before deleting it and
// leaves every pointer member null; a second teardown finds nothing to do.
TEST_F(FacadeTest, TheTeardownInItsOrder) {
  ProbeScript script;
  script.found = {ProbeEntry(OS_USBWIRE_ETHER, "models", "m")};
  ProbeInstaller installer(script);
  OsUsbPartFactories factories{};
  factories.probe = [](COsUsb* owner, COsUsbPnpList* pnplist, bool useNewPnpList) -> COsUsbProbe* {
    return new ScriptedProbe(owner, pnplist, useNewPnpList, ProbeInstaller::Script());
  };
  factories.monitor = [](int32_t mode, const char*, const char*, void*, void*, int32_t, char*, int32_t,
                         bool useNewPnpList) -> COsMonitor* { return new NotingMonitor(mode, useNewPnpList); };
  OsUsbSetPartFactories(&factories);
  // Both a monitor and a device connection, with the pnp.list watch object.
  COsUsb* usb = Make(4);
  OsUsbSetPartFactories(nullptr);
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  EXPECT_EQ(usb->IsResourceAvailable("x"), OS_STS_FILENOTFOUND);  // makes the slot object
  // Init and FindFirst are here to fill the rest of the connection, the stored device list and
  // open texts and the private entry in m_posusbinfoOwn, so the teardown has these to release as
  // well.
  EXPECT_EQ(usb->Init(2, "<devicelist/>", "<open/>", nullptr), OS_STS_SUCCESS);
  OsUsbFind find{};
  EXPECT_EQ(usb->FindFirst(&find, nullptr), OS_STS_SUCCESS);
  ASSERT_NE(impl.m_posusbinfoOwn, nullptr);
  // These two threads are never started; they exist so that the teardown has objects to delete at
  // this place in its order.
  impl.m_posthreadInterrupt = OS_NEW(COsThread);
  impl.m_posthreadMonitor = OS_NEW(COsThread);
  // The addresses are noted before the teardown, which sets the members to null. The order of this
  // list is the order expected, and the check below matches log lines against it by address.
  const std::vector<std::pair<const char*, const void*>> order = {
      {"pnp.list watch", impl.m_posfilePnpListMonitor}, {"slot object", impl.m_posusbpnplist},
      {"monitor", impl.m_posmonitor},                   {"interrupt thread", impl.m_posthreadInterrupt},
      {"monitor thread", impl.m_posthreadMonitor},      {"device lock file", impl.m_posfileDeviceLock},
      {"probe", impl.m_posusbprobe},                    {"inquiry task", impl.m_posxmltaskLockInquiry},
      {"lock task", impl.m_posxmltaskLock},             {"unlock task", impl.m_posxmltaskUnlock}};
  for (const auto& object : order) ASSERT_NE(object.second, nullptr) << object.first;
  // A skipped close leaves the threads to the teardown's own step.
  impl.m_blSkipClose = true;
  Events().clear();
  m_log.Clear();
  impl.Teardown(true);
  std::vector<std::string> deleted;
  // Walking the log from the start keeps the deletions in the order they happened, whatever their
  // place in the list above; deletions of other objects match no entry and are passed over.
  for (const LoggedLine& line : m_log.Lines()) {
    for (const auto& object : order)
      if (line.text == DeleteLine(object.second)) deleted.push_back(object.first);
  }
  std::vector<std::string> want;
  for (const auto& object : order) want.push_back(object.first);
  EXPECT_EQ(deleted, want);
  EXPECT_EQ(Events(), (std::vector<std::string>{"monitor stopped", "monitor deleted"}));
  EXPECT_EQ(m_log.CountContaining("usb>>> closing osusb...0 <COsUsbImpl::~COsUsbImpl@"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> closing osusb (skip requested)..."), 1u);
  // The delete below runs the teardown again, so a member left pointing at a deleted object would
  // be deleted a second time. The debug and ping lock files were not asserted to exist earlier;
  // for them null is just the state that must remain.
  for (const void* pointer :
       {static_cast<const void*>(impl.m_posusbpnplist), static_cast<const void*>(impl.m_posmonitor),
        static_cast<const void*>(impl.m_szDeviceListXml), static_cast<const void*>(impl.m_szOpenXml),
        static_cast<const void*>(impl.m_szOsUsbOpenXml), static_cast<const void*>(impl.m_posfilePnpListMonitor),
        static_cast<const void*>(impl.m_posthreadInterrupt), static_cast<const void*>(impl.m_posthreadMonitor),
        static_cast<const void*>(impl.m_posfileDeviceLock), static_cast<const void*>(impl.m_posfileDebugLock),
        static_cast<const void*>(impl.m_posfilePingLock), static_cast<const void*>(impl.m_posusbprobe),
        static_cast<const void*>(impl.m_posxmltaskLockInquiry), static_cast<const void*>(impl.m_posxmltaskLock),
        static_cast<const void*>(impl.m_posxmltaskUnlock), static_cast<const void*>(impl.m_posusbinfo),
        static_cast<const void*>(impl.m_posusbinfoOwn)})
    EXPECT_EQ(pointer, nullptr);
  m_log.Clear();
  delete usb;
  EXPECT_EQ(m_log.CountContaining("delete-object"), 1u) << "only the connection itself";
}

// Kept for an in-place rebuild: the watch survives a teardown that is asked to keep it.
TEST_F(FacadeTest, ATeardownMayKeepThePnpListWatch) {
  // Mode 2 makes a monitor and the pnp.list watch but no probe, so this teardown has one part to
  // keep and one to delete.
  COsUsb* usb = Make(2);
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  COsFile* watch = impl.m_posfilePnpListMonitor;
  ASSERT_NE(watch, nullptr);
  impl.Teardown(false);
  EXPECT_EQ(impl.m_posfilePnpListMonitor, watch);
  EXPECT_EQ(impl.m_posmonitor, nullptr);
  delete usb;  // the destructor's teardown ends it
}

class ConnectionInitTest : public FacadeTest {};

TEST_F(ConnectionInitTest, WiresListsAndTheFirstTextsStay) {
  ProbeInstaller installer(ProbeScript{});
  COsUsb* usb = Make();
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  ScriptedProbe* probe = ProbeInstaller::Newest();
  ASSERT_NE(probe, nullptr);
  struct Row {
    int32_t wires;
    EOSSTS want;
  };
  // 17 is the highest value accepted here and 18 is refused, though 2 on its own passes further
  // down. A refused value is logged with its number, and an accepted one must not leave that line.
  for (const Row& row : {Row{0, OS_STS_FAIL}, Row{18, OS_STS_FAIL}, Row{-1, OS_STS_FAIL}, Row{17, OS_STS_SUCCESS},
                         Row{1, OS_STS_SUCCESS}}) {
    SCOPED_TRACE(row.wires);
    m_log.Clear();
    EXPECT_EQ(usb->Init(row.wires, nullptr, nullptr, nullptr), row.want);
    EXPECT_EQ(m_log.Count("usb>>> please specify one or more valid wires..." + std::to_string(row.wires)),
              row.want == OS_STS_FAIL ? 1u : 0u);
    if (row.want == OS_STS_SUCCESS) {
      EXPECT_EQ(impl.m_lWires, row.wires);
    }
  }
  EXPECT_EQ(m_log.CountContaining("usb>>> Init(1,"), 1u);
  EXPECT_EQ(probe->registrations, 0) << "no list given";
  EXPECT_EQ(impl.m_posusbinfo, nullptr) << "with a probe, the entry comes from FindFirst";
  for (int32_t timeout : impl.m_alTimeout) EXPECT_EQ(timeout, 120000);

  // The first list and open text are stored and registered with the probe. The second call finds
  // them stored, so it neither replaces nor registers anything, yet it succeeds and changes the
  // wires from 2 to 4.
  EXPECT_EQ(usb->Init(2, "<devicelist>first</devicelist>", "<open>one</open>", nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(usb->Init(4, "<devicelist>second</devicelist>", "<open>two</open>", nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(probe->registrations, 1);
  EXPECT_EQ(probe->registeredList, "<devicelist>first</devicelist>");
  EXPECT_EQ(probe->registeredOpen, "<open>one</open>");
  EXPECT_STREQ(impl.m_szDeviceListXml, "<devicelist>first</devicelist>");
  EXPECT_STREQ(impl.m_szOpenXml, "<open>one</open>");
  EXPECT_EQ(impl.m_lWires, 4) << "the wires are replaced each time";

  // Refused while open.
  impl.m_lIsOpen = 1;
  m_log.Clear();
  EXPECT_EQ(usb->Init(2, nullptr, nullptr, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> device is already open..."), 1u);
  impl.m_lIsOpen = 0;
  delete usb;
}

// The list is stored even though its registration fails. The next Init therefore finds a list,
// skips the registration and reports success, with the count still at 1: repeating Init does not
// repeat the registration.
TEST_F(ConnectionInitTest, AFailedRegistrationKeepsTheList) {
  ProbeScript script;
  script.registerStatus = OS_STS_FAIL;
  ProbeInstaller installer(script);
  COsUsb* usb = Make();
  ASSERT_NE(usb->Impl(), nullptr);
  EXPECT_EQ(usb->Init(2, "<devicelist/>", nullptr, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> RegisterDevicesForProbe failed..."), 1u);
  EXPECT_EQ(usb->Init(2, "<devicelist/>", nullptr, nullptr), OS_STS_SUCCESS) << "stored: not registered again";
  EXPECT_EQ(ProbeInstaller::Newest()->registrations, 1);
  delete usb;
}

TEST_F(ConnectionInitTest, WithoutAProbeAPrivateZeroedEntry) {
  // A holder of a monitor only (mode 2): no probe.
  COsUsb* usb = Make(2);
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  ASSERT_EQ(impl.m_posusbprobe, nullptr);
  ASSERT_NE(impl.m_posmonitor, nullptr);
  EXPECT_EQ(usb->Init(2, "<devicelist/>", nullptr, nullptr), OS_STS_SUCCESS);
  ASSERT_NE(impl.m_posusbinfo, nullptr);
  const OsUsbInfo zero{};
  // Without a probe no FindFirst can supply an entry, so Init makes one itself. Comparing all the
  // bytes with a zeroed record also covers the fields that are not named here.
  EXPECT_EQ(memcmp(impl.m_posusbinfo, &zero, sizeof zero), 0);
  for (int32_t timeout : impl.m_alTimeout) EXPECT_EQ(timeout, 120000);
  OsUsbInfo* entry = impl.m_posusbinfo;
  // A value other than the default of 120000, so that a second Init which set the entry up again
  // would be noticed by the timeout going back.
  impl.m_alTimeout[3] = 5;
  EXPECT_EQ(usb->Init(4, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(impl.m_posusbinfo, entry) << "set only while there is no entry";
  EXPECT_EQ(impl.m_alTimeout[3], 5);
  // FindFirst and FindNext fail cleanly without a probe.
  OsUsbFind find{};
  m_log.Clear();
  EXPECT_EQ(usb->FindFirst(&find, "models"), OS_STS_FAIL);
  EXPECT_EQ(usb->FindNext(&find, "models"), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usbpnp>>> Not initialized..."), 2u);
  // The filter row reaches the monitor (a service's start would bring its watchers up in
  // this process: the start rows are PnpListChangeTest's, on a scripted monitor).
  EXPECT_EQ(usb->FilterSet("", "", "", nullptr, nullptr, nullptr), OS_STS_FAIL);
  delete usb;
}

TEST_F(ConnectionInitTest, TheSimulationCallbackOfTheDriverLibrary) {
  ProbeScript script;
  script.simulation = true;
  ProbeInstaller installer(script);
  COsUsb* usb = Make();
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  // Without a library argument: 0 and no callback.
  EXPECT_EQ(usb->Init(1, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  for (int32_t pipe = 0; pipe <= OS_USBPIPE_LAST; ++pipe)
    EXPECT_EQ(impl.m_apfnsimulation[pipe], nullptr) << pipe;
  // A library object that holds no library.
  COsFile empty;
  m_log.Clear();
  // An object that is given but holds no library is an error, unlike a null argument, which just
  // leaves the callbacks unset.
  EXPECT_EQ(usb->Init(1, nullptr, nullptr, &empty), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> osfile provided, but no library loaded..."), 1u);
  // A library without "SimulationCallback".
  COsFile library;
  ASSERT_EQ(library.SharedLibraryLoad(NVQ_TEST_DRIVER, OS_FILEOPEN_CREATEALWAYS, nullptr, 0), OS_STS_SUCCESS);
  m_log.Clear();
  EXPECT_EQ(usb->Init(1, nullptr, nullptr, &library), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> SimulationCallback not found..."), 1u);
  for (int32_t pipe = 0; pipe <= OS_USBPIPE_LAST; ++pipe) EXPECT_EQ(impl.m_apfnsimulation[pipe], nullptr) << pipe;
  delete usb;
}

class DeviceFindTest : public FacadeTest {
 protected:
  // Models and models differ in case alone, and the first two entries do not belong to models, so
  // a filter on that group has to skip entries and compare exactly.
  static ProbeScript Table() {
    ProbeScript script;
    script.found = {ProbeEntry(OS_USBWIRE_USB, "flatbed", "fb-1"), ProbeEntry(OS_USBWIRE_USB, "Models", "case"),
                    ProbeEntry(OS_USBWIRE_ETHER, "models", "net-1"), ProbeEntry(OS_USBWIRE_USB, "models", "usb-2")};
    return script;
  }
};

TEST_F(DeviceFindTest, TheGroupFilterAndTheEndOfTheTable) {
  struct Row {
    const char* group;
    std::vector<std::string> models;  // FindFirst, then FindNext until 6
  };
  // For models, the entries fb-1 and case are passed over and net-1 and usb-2 are found, in table
  // order. An empty group and a null one both mean no filter and give all four entries; an unknown
  // group ends at the first call.
  const Row rows[] = {{"models", {"net-1", "usb-2"}},
                      {"", {"fb-1", "case", "net-1", "usb-2"}},
                      {nullptr, {"fb-1", "case", "net-1", "usb-2"}},
                      {"flatbed", {"fb-1"}},
                      {"nothing", {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.group != nullptr ? row.group : "(null)");
    ProbeInstaller installer(Table());
    COsUsb* usb = Make();
    ASSERT_NE(usb->Impl(), nullptr);
    OsUsbFind find{};
    m_log.Clear();
    EXPECT_EQ(usb->FindNext(&find, row.group), OS_STS_FAIL) << "before a FindFirst";
    EXPECT_EQ(m_log.Count("usb>>> must call FindFirst first..."), 1u);
    std::vector<std::string> models;
    EOSSTS status = usb->FindFirst(&find, row.group);
    // The loop ends with the first status that is not success, which has to be OS_STS_NOMORE and
    // not a failure. FindNext is given the same group again, because the filter is an argument of
    // each call.
    while (status == OS_STS_SUCCESS) {
      models.push_back(find.szModelName);
      EXPECT_STREQ(find.szGroup, row.group != nullptr && row.group[0] != '\0' ? row.group : find.szGroup);
      status = usb->FindNext(&find, row.group);
    }
    EXPECT_EQ(status, OS_STS_NOMORE);
    EXPECT_EQ(models, row.models);
    if (!row.models.empty()) {
      // The first entry found stays the connection's, in its own record.
      COsUsbImpl& impl = *usb->Impl();
      ASSERT_NE(impl.m_posusbinfo, nullptr);
      EXPECT_EQ(impl.m_posusbinfo, impl.m_posusbinfoOwn);
      // FindNext has moved through the table by now, yet the connection still holds the entry of
      // FindFirst: with the group models it is net-1, although usb-2 was the last one returned.
      EXPECT_EQ(row.models[0], impl.m_posusbinfo->osusbfind.szModelName);
      EXPECT_EQ(m_log.Count("usb>>> we found something..."), row.models.size());
    } else {
      EXPECT_EQ(usb->Impl()->m_posusbinfo, nullptr);
      EXPECT_EQ(usb->FindNext(&find, row.group), OS_STS_FAIL) << "a failed FindFirst leaves no entry";
    }
    delete usb;
  }
}

TEST_F(DeviceFindTest, RefusalsAndTheProbesStatus) {
  ProbeScript script = Table();
  // The table has matching entries, but a probe that reports a status other than success ends
  // FindFirst with that same status.
  script.probeStatus = OS_STS_NOMORE;
  ProbeInstaller installer(script);
  COsUsb* usb = Make();
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  OsUsbFind find{};
  m_log.Clear();
  EXPECT_EQ(usb->FindFirst(&find, "models"), OS_STS_NOMORE);
  EXPECT_EQ(m_log.Count("usb>>> nothing found..."), 1u);
  EXPECT_EQ(usb->FindFirst(nullptr, "models"), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> a_posusbfind is null..."), 1u);
  // The script is changed on the live probe, so the same connection that found nothing before now
  // searches the table, and after the search it carries the probe's simulation flag.
  ProbeInstaller::Newest()->Script().probeStatus = OS_STS_SUCCESS;
  ProbeInstaller::Newest()->Script().simulation = true;
  ASSERT_EQ(usb->FindFirst(&find, "models"), OS_STS_SUCCESS);
  EXPECT_TRUE(impl.m_blSimulation);
  // An open connection refuses all three.
  impl.m_lIsOpen = 1;
  m_log.Clear();
  EXPECT_EQ(usb->Init(2, nullptr, nullptr, nullptr), OS_STS_FAIL);
  EXPECT_EQ(usb->FindFirst(&find, "models"), OS_STS_FAIL);
  EXPECT_EQ(usb->FindNext(&find, "models"), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> device is already open..."), 3u);
  impl.m_lIsOpen = 0;
  delete usb;
}

TEST_F(DeviceFindTest, TheRecordByWireAndStateAndTheEntryGetters) {
  struct Row {
    const char* name;
    int32_t wire;
    int32_t version;
    uint32_t origin;
    int32_t describedVersion;
    int32_t connection;
    const char* wireName;       // of the probe's entry
    const char* recordName;     // of the record written
  };
  // USB versions are brought to one of three values: 0x100 becomes 0x101, 0x210 becomes 0x200 and
  // 0x320 becomes 0x300; the other known wires get 0. Origins 0 and 1 give connection 2, origins 2
  // and 3 give connection 1. The number in UNKNOWN is decimal, so 0x210 shows as 528 and 0x320 as
  // 800. A describedVersion of -1 marks the wire whose version is not checked.
  const Row rows[] = {
      {"usb 1.0", OS_USBWIRE_USB, 0x100, 3, 0x101, 1, "USBSCAN/1.0", "USBSCAN/1.1"},
      {"usb 1.1", OS_USBWIRE_USB, 0x101, 2, 0x101, 1, "USBSCAN/1.1", "USBSCAN/1.1"},
      {"usb 2.1", OS_USBWIRE_USB, 0x210, 1, 0x200, 2, "USBSCAN/UNKNOWN(528)", "USBSCAN/2.0"},
      {"usb 3.0", OS_USBWIRE_USB, 0x300, 0, 0x300, 2, "USBSCAN/3.0", "USBSCAN/3.0"},
      {"usb 3.2", OS_USBWIRE_USB, 0x320, 2, 0x300, 1, "USBSCAN/UNKNOWN(800)", "USBSCAN/3.0"},
      {"ether", OS_USBWIRE_ETHER, 0x200, 2, 0, 1, "ETHER", "ETHER"},
      {"wifi", OS_USBWIRE_WIFI, 0, 1, 0, 2, "WIFI", "WIFI"},
      {"static", OS_USBWIRE_STATICIP, 0, 3, 0, 1, "STATICIP", "STATICIP"},
      {"1394", OS_USBWIRE_1394, 0x200, 2, 0, 1, "UNKNOWN(8)", "UNKNOWN(8)"},
      {"none", 3, 0, 2, -1, 1, "UNKNOWN(3)", "UNKNOWN(3)"},
  };
  ProbeScript script;
  for (const Row& row : rows) {
    OsUsbProbeEntry entry = ProbeEntry(row.wire, "models", row.name, row.origin);
    entry.osusbfind.eosusbversion = row.version;
    entry.osusbfind.lVid = 0x1A2B;
    entry.osusbfind.lPid = 0x3C4D;
    SStrCpy(entry.osusbfind.szAddress, sizeof entry.osusbfind.szAddress, "127.0.0.9");
    memset(entry.osusbfind.abWireData, 0x5A, sizeof entry.osusbfind.abWireData);
    // A text that fills its field without its terminator is bounded.
    memset(entry.osusbfind.szMfg, 'M', sizeof entry.osusbfind.szMfg);
    script.found.push_back(entry);
  }
  script.registered = {ProbeEntry(OS_USBWIRE_USB, "models", "reg", 1)};
  ProbeInstaller installer(script);
  COsUsb* usb = Make();
  ASSERT_NE(usb->Impl(), nullptr);
  COsUsbImpl& impl = *usb->Impl();
  OsUsbFind find{};
  EXPECT_STREQ(usb->GetWireName(nullptr), "WIRE-???") << "no entry yet";
  // The getters step through the probe's table, so the rows are met in the order they were added.
  // The status read at the end of a round is asserted at the start of the next, and the one after
  // the last row must be OS_STS_NOMORE.
  EOSSTS status = usb->GetFirstProbed(&find);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(status, OS_STS_SUCCESS);
    EXPECT_STREQ(find.szModelName, row.name);
    EXPECT_EQ(find.eosusbwire, row.wire);
    if (row.describedVersion >= 0) {
      EXPECT_EQ(find.eosusbversion, row.describedVersion);
    }
    EXPECT_EQ(find.eosusbconnection, row.connection);
    EXPECT_EQ(find.lVid, 0x1A2B);
    // The source has no terminator of its own, so the copy must stop after 255 characters and add
    // one.
    EXPECT_EQ(std::string(find.szMfg), std::string(255, 'M'));
    if (row.describedVersion >= 0) {
      // An unknown wire leaves the record's address, block and chunk as they were.
      EXPECT_EQ(std::string(find.szAddress), OsUsbWireIsNetwork(row.wire) ? "127.0.0.9" : "");
      // The probe's entry carries 0x5A in the whole block. The 1394 record passes it on, while USB
      // and network records have to come out cleared.
      EXPECT_EQ(find.abWireData[7], row.wire == OS_USBWIRE_1394 ? 0x5A : 0);
      EXPECT_NE(find.sizetMaxChunkSize, 0u);
    }
    const OsUsbProbeEntry& entry = ProbeInstaller::Newest()->Script().found[static_cast<size_t>(&row - rows)];
    EXPECT_STREQ(usb->GetWireName(&entry.osusbfind), row.wireName);
    EXPECT_STREQ(usb->GetWireName(&find), row.recordName);
    status = usb->GetNextProbed(&find);
  }
  EXPECT_EQ(status, OS_STS_NOMORE) << "after the last";
  EXPECT_EQ(m_log.Count("unrecognized eosusbwire...3"), 1u);
  EXPECT_EQ(usb->GetFirstRegistered(&find), OS_STS_SUCCESS);
  EXPECT_STREQ(find.szModelName, "reg");
  EXPECT_EQ(find.eosusbconnection, 2);
  EXPECT_EQ(usb->GetNextRegistered(&find), OS_STS_NOMORE);
  m_log.Clear();
  EXPECT_EQ(usb->GetFirstProbed(nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("a_posusbfind is null..."), 1u);
  EXPECT_EQ(impl.FillFind(&find, nullptr), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("a_posusbinfo is null..."), 1u);
  // The dump: fifteen lines after an empty one while the log is on.
  m_log.Clear();
  EXPECT_EQ(impl.FillFind(&find, &ProbeInstaller::Newest()->Script().found[0]), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count(""), 1u);
  // The entry's version was 0x100; the dump shows the record's 0x101, which is 257 in decimal, so
  // it reports the adjusted version and not the probe's.
  EXPECT_EQ(m_log.Count("usb>>> eosusbversion:          257"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> lVid:                   0x1a2b"), 1u);
  EXPECT_EQ(m_log.Count("usb>>> szDevicefilename:       "), 1u);
  EXPECT_EQ(m_log.CountContaining("usb>>> "), 15u);
  // The current entry names the connection's wire.
  ASSERT_EQ(usb->FindFirst(&find, "models"), OS_STS_SUCCESS);
  // The connection's entry keeps the probe's own version 0x100 and is named 1.0, while the record
  // in find, filled from it, is named 1.1.
  EXPECT_STREQ(usb->GetWireName(nullptr), "USBSCAN/1.0");
  EXPECT_EQ(find.posusbinfo, impl.m_posusbinfo);
  delete usb;
}

// Two threads naming entries of different versions each read their own text.
TEST_F(DeviceFindTest, WireNamesArePerThread) {
  ProbeInstaller installer(ProbeScript{});
  COsUsb* usb = Make();
  ASSERT_NE(usb->Impl(), nullptr);
  OsUsbFind a{};
  a.eosusbwire = OS_USBWIRE_USB;
  a.eosusbversion = 0x210;
  OsUsbFind b{};
  // Both entries take names that contain a number, so a text has to be put together for each; a
  // fixed string would not show a shared buffer.
  b.eosusbwire = 9;
  std::atomic<int> wrong{0};
  auto name = [&](const OsUsbFind* entry, const char* want) {
    for (int i = 0; i < 20000; ++i) {
      const char* text = usb->GetWireName(entry);
      // The pause between getting the text and comparing it gives the other thread time to write
      // its own name, which a buffer shared by both would then hold.
      std::this_thread::yield();
      if (strcmp(text, want) != 0) ++wrong;
    }
  };
  std::thread one(name, &a, "USBSCAN/UNKNOWN(528)");
  std::thread two(name, &b, "UNKNOWN(9)");
  one.join();
  two.join();
  EXPECT_EQ(wrong.load(), 0);
  delete usb;
}

// The probe's pnp.list change handler on a real file watch: the start call does
// nothing, a change probes again.
TEST_F(DeviceFindTest, APnpListChangeProbesAgain) {
  ProbeInstaller installer(ProbeScript{});
  COsUsb* usb = Make();
  ASSERT_NE(usb->Impl(), nullptr);
  ScriptedProbe* probe = ProbeInstaller::Newest();
  TempDir dir;
  const std::string path = dir / "pnp.list";
  std::ofstream(path) << "one";
  COsFile watch;
  char watched[1024];
  SStrCpy(watched, sizeof watched, path.c_str());
  ASSERT_EQ(watch.MonitorFile("COsUsbProbe::MonitorStart:pnp.list", watched, COsUsbProbe::PnpListChanged, probe),
            OS_STS_SUCCESS);
  EXPECT_EQ(probe->probesAgain, 0) << "the start call";
  // The watch sees a new last-write time; written until it does (a change within the
  // file system's time granularity may look like none).
  int round = 0;
  // The condition writes the file itself, once in each round, and looks at the count first, so the
  // writing stops as soon as one change has led to a probe.
  EXPECT_TRUE(WaitFor([&] {
    if (probe->probesAgain > 0) return true;
    std::ofstream(path) << "change " << ++round;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  }));
  (void)watch.MonitorStop();  // always 0
  EXPECT_EQ(COsUsbProbe::PnpListChanged(nullptr), OS_STS_SUCCESS);
  // The watch passes the probe to its handler and the connection owns the probe, so the watch is
  // stopped before this delete; otherwise a late change could reach a deleted probe.
  delete usb;
}

}  // namespace
