// Connection changes of a USB connection on the simulated device, which runs as a process
// of its own: a removal closes the connection in place, gives the lock back and tells the
// owner; an arrival reopens it and tells the owner; the flags that keep the owner from
// hearing of a change; and an owner's callback that calls back into its own connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"
#include "tests/hostlib/scanner_usbio/device_connection_fixture.h"
#include "tests/support/test_text.h"

namespace {

// What the owner does inside its connection-change callback, and what it saw.
struct Owner {
  COsUsb* usb = nullptr;
  // The answer to an "added" event.
  EOSSTS answerAdded = OS_STS_SUCCESS;
  // Calls back into the connection: an I/O control, a set-connection and a close with
  // this flag (-1: no close).
  bool reenter = false;
  int closeFlag = -1;
  std::mutex mutex;
  std::vector<OsUsbCallbackInfo> records;
  std::vector<EOSSTS> ioctls;
};
Owner* g_owner = nullptr;

EOSSTS ConnectionChanged(void* argument) {
  const OsUsbCallbackInfo record = *static_cast<const OsUsbCallbackInfo*>(argument);
  {
    std::lock_guard<std::mutex> guard(g_owner->mutex);
    g_owner->records.push_back(record);
  }
  if (g_owner->reenter) {
    uint8_t bytes[4] = {1, 2, 3, 4};
    uint32_t count = 0;
    const EOSSTS written = g_owner->usb->Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, bytes, sizeof bytes, &count, 2000);
    (void)g_owner->usb->SetConnection(OS_USBCONNECTION_CONNECTED);  // only wakes the monitor
    {
      std::lock_guard<std::mutex> guard(g_owner->mutex);
      g_owner->ioctls.push_back(written);
    }
    if (g_owner->closeFlag >= 0) g_owner->usb->Close(static_cast<uint8_t>(g_owner->closeFlag), __FILE__, __LINE__);
  }
  return record.eosusbconnection == 1 ? g_owner->answerAdded : OS_STS_SUCCESS;
}

class ConnectionChangeUsbTest : public DeviceConnectionTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    g_owner = &m_seen;
    m_seen.usb = &m_owner;
    StartDevice(HubGadgetEndpoints(), "CC1");
    if (HasFatalFailure()) return;
    // The data and event pipes, no lock pipes: the host-side lock alone.
    OsUsbOpen request =
        OpenRequest({{OS_USBPIPE_CONTROL, 0, 0, ""},
                     {OS_USBPIPE_BULKIN, 3, 0, ""},
                     {OS_USBPIPE_BULKOUT, 4, 0, ""},
                     {OS_USBPIPE_BULKINTERRUPT, 5, OS_USBPIPEFLAGS_BULKINTERRUPT | OS_USBPIPEFLAGS_PAUSE, ""},
                     {OS_USBPIPE_BULKOUTINTERRUPT, 6, 0, ""}});
    ASSERT_EQ(m_impl->OpenAndDeviceLock(&request), OS_STS_SUCCESS);
    ASSERT_EQ(m_impl->m_lDeviceLockRef, 1);
    ASSERT_EQ(m_owner.SetCallback(OS_USBPIPE_LAST, OS_USBCALLBACK_CONNECTIONCHANGED, ConnectionChanged,
                                  reinterpret_cast<void*>(0x2222)),
              OS_STS_SUCCESS);
  }
  void TearDown() override {
    EndDevice();
    g_owner = nullptr;
    UsbTest::TearDown();
  }
  std::vector<int32_t> Events() {
    std::lock_guard<std::mutex> guard(m_seen.mutex);
    std::vector<int32_t> events;
    for (const OsUsbCallbackInfo& r : m_seen.records) events.push_back(r.eosusbconnection);
    return events;
  }
  int32_t Connection() { return __atomic_load_n(&m_info.eosusbconnection, __ATOMIC_ACQUIRE); }
  // A read on the unplugged device: the transfer routine's lost path reports the removal.
  EOSSTS ReadLost() {
    uint8_t buffer[64];
    uint32_t count = 0;
    return m_owner.Ioctl(OS_USBIOCTL_BULKIN, nullptr, 0, buffer, sizeof buffer, &count, 2000);
  }
  size_t Reopens() { return m_log.CountContaining("usb>>> CreateFile(" + m_folder + ",RW)"); }

  Owner m_seen;
};

// "Connected" on a connected device is event 3 without a reopen, whether or not the
// session has ended; its record is the connection-change form.
TEST_F(ConnectionChangeUsbTest, ConnectedOnAConnectedDeviceIsEvent3WithoutAReopen) {
  for (const bool sessionEnd : {false, true}) {
    SCOPED_TRACE(sessionEnd);
    m_impl->m_blSessionEnd = sessionEnd;
    const size_t opens = Reopens();
    const size_t before = Events().size();
    EXPECT_EQ(m_impl->OsUsbSetConnection(OS_USBCONNECTION_CONNECTED, 0, 0, 0), OS_STS_SUCCESS);
    ASSERT_EQ(Events().size(), before + 1);
    EXPECT_EQ(Events().back(), 3);
    EXPECT_EQ(Reopens(), opens);
    EXPECT_EQ(m_log.Count("!!! Device has been added..."), 0u);
    EXPECT_EQ(m_impl->m_lDeviceLockRef, 1);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_CONNECTED);
  }
  EXPECT_EQ(m_log.Count("OsUsbSetConnection: 1 0 0"), 2u);
  const OsUsbCallbackInfo record = m_seen.records.at(0);
  EXPECT_EQ(record.lSize, 600);
  EXPECT_EQ(record.eosusbpipe, 0);
  EXPECT_EQ(record.eosusbcallback, OS_USBCALLBACK_CONNECTIONCHANGED);
  EXPECT_EQ(record.pvContext, 0x2222u);
  EXPECT_EQ(record.ulDevice, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&m_owner)));
  EXPECT_EQ(record.lTimeout, 0);
  EXPECT_EQ(record.lEnded, 0);
}

// An unplug seen by a transfer: one event 2, the connection closed in place, the lock
// given back, the device-ready flag cleared, the removal time kept. The replug reopens:
// one event 1, and the reopen's lock reference given back. A callback that refuses the
// arrival has the connection closed again with its answer.
TEST_F(ConnectionChangeUsbTest, AnUnplugIsOneRemovalAndAReplugOneArrival) {
  const struct {
    const char* name;
    EOSSTS answer;
  } rows[] = {{"accepted", OS_STS_SUCCESS}, {"refused", OS_STS_NOTOWNER}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_seen.records.clear();
    m_log.Clear();
    m_seen.answerAdded = row.answer;
    ASSERT_EQ(m_owner.SetDeviceIsReady(), OS_STS_SUCCESS);
    ASSERT_EQ(m_program->Command("unplug"), "ok");
    const int64_t before = static_cast<int64_t>(time(nullptr));
    EXPECT_EQ(ReadLost(), OS_STS_DISCONNECTED);
    EXPECT_EQ(Events(), (std::vector<int32_t>{2}));
    EXPECT_EQ(m_log.Count("!!! Device has been removed..."), 1u);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_DISCONNECTED);
    EXPECT_FALSE(m_impl->m_blDeviceIsReady.load());
    EXPECT_GE(m_impl->m_llRemovalTime, before);
    EXPECT_EQ(m_impl->m_lDeviceLockRef, 0);
    EXPECT_TRUE(LockFileFree());
    EXPECT_FALSE(OsUsbPipeIsOpen(&m_info.apipe[OS_USBPIPE_BULKIN])) << "closed in place";
    EXPECT_EQ(m_impl->m_lIsOpen, 1) << "reopenable";
    // A second report of the same removal changes nothing.
    EXPECT_EQ(ReadLost(), OS_STS_DISCONNECTED);
    EXPECT_EQ(Events().size(), 1u);

    ASSERT_EQ(m_program->Command("plug"), "ok");
    EXPECT_EQ(m_impl->OsUsbSetConnection(OS_USBCONNECTION_CONNECTED, 0, 0, 0), row.answer);
    EXPECT_EQ(Events(), (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(m_log.Count("!!! Device has been added..."), 1u);
    EXPECT_EQ(m_impl->m_lDeviceLockRef, 0) << "the reopen's reference given back";
    if (row.answer == OS_STS_SUCCESS) {
      EXPECT_EQ(Connection(), OS_USBCONNECTION_CONNECTED);
      EXPECT_TRUE(LockFileFree());
      uint8_t bytes[3] = {7, 8, 9};
      uint32_t count = 0;
      EXPECT_EQ(m_owner.Ioctl(OS_USBIOCTL_BULKOUT, nullptr, 0, bytes, sizeof bytes, &count, 2000), OS_STS_SUCCESS);
      EXPECT_EQ(count, 3u);
    } else {
      EXPECT_EQ(
          m_log.Count("!!! OS_USBCALLBACK_CONNECTIONCHANGED callback failed..." + std::to_string(OS_STS_NOTOWNER)), 1u);
      EXPECT_EQ(Connection(), OS_USBCONNECTION_DISCONNECTED);
      EXPECT_FALSE(OsUsbPipeIsOpen(&m_info.apipe[OS_USBPIPE_BULKIN]));
      EXPECT_EQ(m_log.CountContaining("usb>>> closing osusb...1 <OsUsbSetConnection@"), 2u);
    }
  }
}

// Changes the owner does not hear of: removals while an open runs are ignored; after the
// session ended a removal closes and unlocks without a callback; a reconnection after a
// forced close of a connection that never sent a lock task is quiet (once), while one
// that sent a task raises its event.
TEST_F(ConnectionChangeUsbTest, ChangesTheOwnerDoesNotHearOf) {
  // An open runs.
  m_impl->m_blDisableOsUsbSetConnection = true;
  EXPECT_EQ(m_impl->OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 0, 0, 0), OS_STS_SUCCESS);
  EXPECT_EQ(m_impl->OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 1, 0, 0), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("OsUsbSetConnection: m_blDisableOsUsbSetConnection is true, so skip connection changes..."),
            2u);
  EXPECT_EQ(Connection(), OS_USBCONNECTION_CONNECTED);
  EXPECT_EQ(m_impl->m_lDeviceLockRef, 1);
  m_impl->m_blDisableOsUsbSetConnection = false;

  // The session ended.
  m_impl->m_blSessionEnd = true;
  EXPECT_EQ(m_impl->OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 0, 0, 0), OS_STS_SUCCESS);
  EXPECT_EQ(Connection(), OS_USBCONNECTION_DISCONNECTED);
  EXPECT_EQ(m_impl->m_lDeviceLockRef, 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(m_impl->OsUsbSetConnection(OS_USBCONNECTION_CONNECTED, 0, 0, 0), OS_STS_SUCCESS);
  EXPECT_EQ(Connection(), OS_USBCONNECTION_CONNECTED);
  EXPECT_TRUE(Events().empty());
  m_impl->m_blSessionEnd = false;

  // Forced closes, with and without a task sent before.
  const struct {
    uint32_t tasks;
    std::vector<int32_t> events;
    size_t addedLines;
  } rows[] = {{0, {}, 0}, {5, {1}, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tasks);
    m_seen.records.clear();
    m_log.Clear();
    m_impl->m_lTaskId = row.tasks;
    EXPECT_EQ(m_impl->OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 1, 0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_DISCONNECTED);
    EXPECT_EQ(m_impl->m_blQuietReconnect, row.tasks == 0);
    EXPECT_EQ(m_log.Count("!!! Device has been removed..."), 0u) << "a forced close is no removal";
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(m_impl->m_lDeviceLockRef, 0);
    EXPECT_EQ(m_impl->OsUsbSetConnection(OS_USBCONNECTION_CONNECTED, 0, 0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_CONNECTED);
    EXPECT_EQ(Events(), row.events);
    EXPECT_EQ(m_log.Count("!!! Device has been added..."), row.addedLines);
    EXPECT_FALSE(m_impl->m_blQuietReconnect) << "quiet once";
  }
  // Values it does not know.
  EXPECT_EQ(m_impl->OsUsbSetConnection(9, 0, 0, 0), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("OsUsbSetConnection: unrecognized a_eosusbconnection...9"), 1u);
}

// A callback that calls back into its own connection (an I/O control, a set-connection, a
// close) returns: the connection's lock is not held while it runs. A change made while
// the caller holds that lock waits until the lock is let go. The events come in the
// order of the changes, each after its own lines.
TEST_F(ConnectionChangeUsbTest, ACallbackMayCallBackIntoItsConnection) {
  m_seen.reenter = true;
  auto run = std::async(std::launch::async, [&] {
    // Still connected: event 3; the callback writes and closes in place.
    m_seen.closeFlag = 1;
    EXPECT_EQ(m_impl->OsUsbSetConnection(OS_USBCONNECTION_CONNECTED, 0, 0, 0), OS_STS_SUCCESS);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_DISCONNECTED);
    // The arrival, reported by a holder of the lock: raised once the holder lets go.
    m_seen.closeFlag = -1;
    {
      const COsUsbImpl::ConnectionSpin spin(m_impl, true);
      EXPECT_EQ(m_impl->OsUsbSetConnection(OS_USBCONNECTION_CONNECTED, 0, 0, 1), OS_STS_SUCCESS);
      EXPECT_EQ(Events().size(), 1u) << "not while the lock is held";
    }
    EXPECT_EQ(Events().size(), 2u);
    EXPECT_EQ(Connection(), OS_USBCONNECTION_CONNECTED);
    EXPECT_EQ(m_impl->m_lDeviceLockRef, 1) << "the reopen's reference given back after the callback; the partial "
                                              "close of a connected device kept the one before";
    // The removal through the transfer routine; the callback closes fully.
    m_seen.closeFlag = 0;
    EXPECT_EQ(m_program->Command("unplug"), "ok");
    EXPECT_EQ(ReadLost(), OS_STS_DISCONNECTED);
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a callback did not return";
  run.get();
  EXPECT_EQ(Events(), (std::vector<int32_t>{3, 1, 2}));
  {
    std::lock_guard<std::mutex> guard(m_seen.mutex);
    EXPECT_EQ(m_seen.ioctls, (std::vector<EOSSTS>{OS_STS_SUCCESS, OS_STS_SUCCESS, OS_STS_DISCONNECTED}));
  }
  // Each event after its change's lines.
  std::vector<std::string> order;
  for (const LoggedLine& line : m_log.Lines()) {
    for (const char* mark : {"!!! Device has been added...", "!!! Device has been removed...",
                             "usb>>> InvokeCallback begin (13 2)", "usb>>> closing osusb: we are completely closed..."})
      if (line.text == mark) order.push_back(mark);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"usb>>> InvokeCallback begin (13 2)", "!!! Device has been added...",
                                             "usb>>> InvokeCallback begin (13 2)", "!!! Device has been removed...",
                                             "usb>>> InvokeCallback begin (13 2)",
                                             "usb>>> closing osusb: we are completely closed..."}));
  EXPECT_EQ(m_impl->m_posthreadMonitor, nullptr) << "the callback's full close stopped the threads";
  EXPECT_EQ(m_impl->m_posthreadInterrupt, nullptr);
  EXPECT_EQ(m_impl->m_lDeviceLockRef, 0);
  EXPECT_TRUE(LockFileFree());
  m_impl->m_posusbinfo = &m_info;  // for the fixture's clean-up
}

}  // namespace
