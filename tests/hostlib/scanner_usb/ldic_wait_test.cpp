// The waits of the transfer routine: cancel, time-out, a device that stays not ready,
// the endless interrupt wait with its stand-by test and stop request, and the remote
// events of a pipe's wait set set from another process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hostlib/port/event.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/system/os_costhread.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class WaitTest : public UsbTest {};

TEST_F(WaitTest, CancelFromAnotherThreadAndFiniteTimeout) {
  UsbRig rig(Folder("cancel"));
  uint8_t buffer[8];
  uint32_t count = 0;
  EOSSTS status = OS_STS_SUCCESS;
  std::thread reader([&] { status = rig.Call(OS_USBPIPE_BULKIN, 0, buffer, sizeof buffer, &count, OS_USB_INFINITE); });
  ASSERT_TRUE(rig.device.WaitPending(kEpBulkIn, 1, 5000));
  ASSERT_TRUE(OsPortEventSet(rig.info.apipe[OS_USBPIPE_BULKIN].poseventCancel));
  reader.join();
  EXPECT_EQ(status, OS_STS_CANCELLED);
  EXPECT_FALSE(rig.Lost());
  EXPECT_EQ(m_log.Count("usb>>> Cancel received...pipe:OS_USBPIPE_BULKIN"), 1u);
  // The device saw the transfer cancelled; the cancel event was consumed.
  EXPECT_EQ(rig.DeviceLines("cancel 0"), 1u);
  EXPECT_EQ(rig.device.Pending(kEpBulkIn), 0u);
  EXPECT_EQ(OsPortEventWait(rig.info.apipe[OS_USBPIPE_BULKIN].poseventCancel, 0), OS_PORT_WAIT_TIMEOUT);

  // A finite time-out cancels the transfer in the device too.
  const auto start = Clock::now();
  EXPECT_EQ(rig.Call(OS_USBPIPE_BULKIN, 0, buffer, sizeof buffer, &count, 200), OS_STS_TIMEOUT);
  EXPECT_GE(MsSince(start), 200);
  EXPECT_EQ(rig.DeviceLines("cancel 0"), 2u);
  EXPECT_FALSE(rig.Lost());
  // The pipe works on afterwards.
  rig.device.QueueIn(kEpBulkIn, {5, 6});
  EXPECT_EQ(rig.Call(OS_USBPIPE_BULKIN, 0, buffer, sizeof buffer, &count, 2000), OS_STS_SUCCESS);
  EXPECT_EQ(count, 2u);
}

TEST_F(WaitTest, NotReadyForEverEndsByTimeoutOrCancel) {
  UsbRig rig(Folder("notready"));
  for (int i = 0; i < 20; ++i) rig.device.Inject(kEpBulkIn, OS_PORT_USBERR_NOT_READY, false);
  uint8_t buffer[8];
  uint32_t count = 0;
  auto start = Clock::now();
  EXPECT_EQ(rig.Call(OS_USBPIPE_BULKIN, 0, buffer, sizeof buffer, &count, 2000), OS_STS_TIMEOUT);
  const int64_t took = MsSince(start);
  EXPECT_GE(took, 2000);
  EXPECT_LE(took, 2000 + 3000 + 500);
  EXPECT_FALSE(rig.Lost());

  // A cancel reaches the 3-second wait.
  EOSSTS status = OS_STS_SUCCESS;
  start = Clock::now();
  std::thread reader([&] { status = rig.Call(OS_USBPIPE_BULKIN, 0, buffer, sizeof buffer, &count, OS_USB_INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(OsPortEventSet(rig.info.apipe[OS_USBPIPE_BULKIN].poseventCancel));
  reader.join();
  EXPECT_EQ(status, OS_STS_CANCELLED);
  EXPECT_LT(MsSince(start), 2500);
  EXPECT_FALSE(rig.Lost());
}

// The stand-by clock of the tests: once armed, every reading is 10 s past the last one.
std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_now{0};
int64_t JumpingClock() { return g_armed ? g_now += 10000 : g_now.load(); }

// A thread that stays alive (and so keeps its run request) until the test lets it go.
std::atomic<bool> g_release{false};
uint32_t StayAlive(COsThread* thread) {
  while (!g_release) (void)thread->EventWait(20, __FILE__, __LINE__);  // woken or not: look again
  thread->Exit();
  return 0;
}

TEST_F(WaitTest, EndlessInterruptWaitStandbyAndStop) {
  UsbRig rig(Folder("standby"));
  rig.impl->m_lStandbySliceMs = 20;
  rig.impl->m_pfnStandbyClockMs = JumpingClock;
  uint8_t buffer[8];
  uint32_t count = 0;
  auto wait = [&](COsThread* thread) {
    return rig.impl->LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, OS_IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buffer,
                                          sizeof buffer, &count, OS_USB_INFINITE, nullptr, thread, 0, true);
  };
  // A stand-by of 10 s ends the wait with a time-out and cancels the transfer.
  g_armed = true;
  EXPECT_EQ(wait(nullptr), OS_STS_TIMEOUT);
  EXPECT_EQ(m_log.CountContaining("usb>>> possible standby/hibernate: 10 seconds...pipe:OS_USBPIPE_INTERRUPT"), 1u);
  EXPECT_EQ(rig.DeviceLines("cancel 2"), 1u);
  EXPECT_FALSE(rig.Lost());

  // With the setting 0, or the still-image flag, it keeps waiting; a stop request of the
  // given thread ends it with 8.
  struct Case {
    const char* name;
    const char* setting;
    bool stillImage;
  };
  const Case cases[] = {{"setting 0", "0", false}, {"still-image open", "10", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBMONITORTIMEOUT, c.setting), OS_STS_SUCCESS);
    rig.impl->m_osusbopen.bStillImage = c.stillImage;
    m_log.Clear();
    COsThread thread;
    g_release = false;
    ASSERT_EQ(thread.Start("standbytest", StayAlive, nullptr), OS_STS_SUCCESS);
    EOSSTS status = OS_STS_SUCCESS;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      status = wait(&thread);
      done = true;
    });
    ASSERT_TRUE(rig.device.WaitPending(kEpInterrupt, 1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // fifteen slices, each "10 s" long
    EXPECT_FALSE(done);
    EXPECT_EQ(thread.SetRunState(2, false), OS_STS_SUCCESS);
    waiter.join();
    g_release = true;
    EXPECT_EQ(status, OS_STS_CANCELLED);
    EXPECT_EQ(m_log.Count("usb>>> the thread is being cancelled...pipe:OS_USBPIPE_INTERRUPT"), 1u);
    EXPECT_EQ(m_log.CountContaining("possible standby"), 0u);
    EXPECT_EQ(rig.device.Pending(kEpInterrupt), 0u);
    EXPECT_EQ(thread.Stop(false, 2000), OS_STS_SUCCESS);
  }
  g_armed = false;
}

TEST_F(WaitTest, RemoteEventFromAnotherProcessRestartsTheTransfer) {
  UsbRig rig(Folder("remote"));
  OsUsbPipeRecord& record = rig.info.apipe[OS_USBPIPE_BULKIN];
  record.u32PauseEvent = OsPortSyncCreate("Global\\usbtest_pause_event", OS_PORT_SYNC_EVENT_MANUAL, nullptr, nullptr);
  ASSERT_NE(record.u32PauseEvent, 0u);
  OsUsbPipeWaitSetBuild(&record);
  ASSERT_EQ(record.u32WaitCount, 3u);
  uint8_t buffer[8];
  uint32_t count = 0;
  EOSSTS status = OS_STS_FAIL;
  std::thread reader([&] { status = rig.Call(OS_USBPIPE_BULKIN, 0, buffer, sizeof buffer, &count, 10000); });
  ASSERT_TRUE(rig.device.WaitPending(kEpBulkIn, 1, 5000));
  UsbHelperProcess child("set-event", "Global\\usbtest_pause_event");
  EXPECT_EQ(child.Wait(), 0);
  // The transfer was cancelled in the device and started again; the event acknowledged.
  ASSERT_TRUE(rig.device.WaitLog("cancel 0", 5000));
  ASSERT_TRUE(rig.device.WaitPending(kEpBulkIn, 1, 5000));
  rig.device.QueueIn(kEpBulkIn, {7, 7, 7});
  reader.join();
  EXPECT_EQ(status, OS_STS_SUCCESS);
  EXPECT_EQ(count, 3u);
  size_t index = 0;
  const OsPortWaitItem item{OS_PORT_WAITITEM_SYNC, record.u32PauseEvent};
  EXPECT_EQ(OsPortWaitAny(&item, 1, 0, &index), OS_PORT_WAITANY_TIMEOUT);
}

}  // namespace
