// The connection's I/O-control requests over USB against the simulated device: the
// checks and the codes as a table, control requests and their trace, reads, writes and
// cancels, the time-out, retry and reset codes, and the callback registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/port/event.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"

namespace {

// Drives the connection's Ioctl against a simulated device and compares four things: the returned
// status, the byte count, the log lines and what the device recorded. Each test builds a rig on a
// folder of its own, sends codes through Io, and in places sets the connection's fields directly
// to reach a state such as offline or not open. Log and device lines add up within a test, so a
// later count includes the earlier requests unless the log is cleared. Where a request has to
// wait, a second thread sends it and the test waits for it to be pending at the device before
// going on.
class IoctlUsbTest : public UsbTest {
 protected:
  // Takes the data before the command, the reverse of Ioctl's own order, so that calls without a
  // command can leave the command out.
  EOSSTS Io(UsbRig& rig, int32_t code, void* data = nullptr, uint32_t size = 0, uint32_t* count = nullptr,
            void* command = nullptr, uint32_t commandSize = 0, int32_t timeout = 5000) {
    return rig.impl->Ioctl(code, command, commandSize, data, size, count, false, timeout);
  }
  size_t Lines(const std::string& prefix) { return m_log.CountContaining(prefix); }
};

TEST_F(IoctlUsbTest, ChecksAndCodes) {
  UsbRig rig(Folder("codes"));
  struct Row {
    const char* name;
    int32_t code;
    uint32_t commandSize;  // bytes of a command (0: none)
    uint32_t dataSize;     // bytes of data (0: none)
    EOSSTS status;
    uint32_t count;
  };
  // The rows run in order on one rig, so what one row sets stays for the next. Failing rows expect
  // a count of 0. A successful count need not be a transfer: scan begin gives 8 and the device
  // information 8192 with no data buffer passed.
  const Row rows[] = {
      {"no code", OS_USBIOCTL_UNDEFINED, 0, 0, OS_STS_FAIL, 0},
      {"past the last code", OS_USBIOCTL_LAST, 0, 0, OS_STS_FAIL, 0},
      {"unnamed code", 36, 0, 0, OS_STS_FAIL, 0},
      {"scsiin", OS_USBIOCTL_SCSIIN, 0, 0, OS_STS_FAIL, 0},
      {"scsiout", OS_USBIOCTL_SCSIOUT, 0, 0, OS_STS_FAIL, 0},
      {"time-out with 2 command bytes", OS_USBIOCTL_TIMEOUTBULKIN, 2, 4, OS_STS_FAIL, 0},
      {"time-out with 2 data bytes", OS_USBIOCTL_TIMEOUTBULKIN, 4, 2, OS_STS_FAIL, 0},
      {"retry with 4 command bytes", OS_USBIOCTL_RETRYBULKIN, 4, 8, OS_STS_FAIL, 0},
      {"retry with 8 bytes", OS_USBIOCTL_RETRYBULKIN, 8, 8, OS_STS_SUCCESS, 8},
      {"chunk size, 2 bytes", OS_USBIOCTL_GETCHUNKSIZEBULKIN, 0, 2, OS_STS_FAIL, 0},
      {"chunk size of control", OS_USBIOCTL_GETCHUNKSIZECONTROL, 0, 8, OS_STS_SUCCESS, 8},
      {"chunk size without data", OS_USBIOCTL_GETCHUNKSIZEBULKIN, 0, 0, OS_STS_SUCCESS, 0},
      {"minimum transfer, 3 bytes", OS_USBIOCTL_SETMINIMUMDATAXFER, 0, 3, OS_STS_FAIL, 0},
      {"minimum transfer", OS_USBIOCTL_SETMINIMUMDATAXFER, 0, 4, OS_STS_SUCCESS, 4},
      {"scan begins", OS_USBIOCTL_SCANBEGIN, 0, 0, OS_STS_SUCCESS, 8},
      {"device information's size", OS_USBIOCTL_DEVICEINFO, 0, 0, OS_STS_SUCCESS, 8192},
      {"interrupt without its thread", OS_USBIOCTL_INTERRUPT, 0, 8, OS_STS_FAIL, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> command(row.commandSize, 0);
    std::vector<uint8_t> data(row.dataSize, 0);
    // The 8-byte row alone gets real values, 3 and 700; copying 8 bytes into the 4-byte row's
    // command would overrun it.
    if (row.code == OS_USBIOCTL_RETRYBULKIN && row.commandSize == 8) {
      const int32_t retry[2] = {3, 700};
      memcpy(command.data(), retry, 8);
    }
    // No row expects 77, so a request that leaves the count untouched fails the check, also where
    // the request itself is refused.
    uint32_t count = 77;
    // A size of 0 is passed as a null pointer explicitly, because data() of an empty vector need
    // not be null.
    EXPECT_EQ(Io(rig, row.code, row.dataSize ? data.data() : nullptr, row.dataSize, &count,
                 row.commandSize ? command.data() : nullptr, row.commandSize),
              row.status);
    EXPECT_EQ(count, row.count);
  }
  // The command is two 32-bit integers, retries first and time-out second. The values 3 and 700
  // from the table must still be there after the later rows.
  EXPECT_EQ(rig.impl->m_aretry[OS_USBPIPE_BULKIN].lRetries, 3);
  EXPECT_EQ(rig.impl->m_aretry[OS_USBPIPE_BULKIN].lTimeout, 700);
  EXPECT_EQ(m_log.Count("usb>>> unrecognized a_eosusbioctl...36"), 1u);

  // Offline: every code but the interrupt cancel is refused with 7.
  rig.info.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  EXPECT_EQ(Io(rig, OS_USBIOCTL_SCANBEGIN), OS_STS_DISCONNECTED);
  EXPECT_EQ(Io(rig, OS_USBIOCTL_CANCELIOINTERRUPT), OS_STS_SUCCESS);
  // Connected again, so that the refusals that follow come from the open flag and not from the
  // offline state.
  rig.info.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  // Not open: only the lock pipes go on.
  rig.impl->m_lIsOpen = 0;
  EXPECT_EQ(Io(rig, OS_USBIOCTL_SCANBEGIN), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("m_posusbimpl is null..."), 1u);
  EXPECT_EQ(Io(rig, OS_USBIOCTL_CANCELIOLOCKIN), OS_STS_FAIL) << "a cancel code, not a lock transfer";
  // Open again, so that the missing information record is the one thing left to refuse the next
  // request.
  rig.impl->m_lIsOpen = 1;
  rig.impl->m_posusbinfo = nullptr;
  EXPECT_EQ(Io(rig, OS_USBIOCTL_SCANBEGIN), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> must call init first..."), 1u);
  rig.impl->m_posusbinfo = &rig.info;
}

TEST_F(IoctlUsbTest, ControlRequestsAndTheirTrace) {
  UsbRig rig(Folder("control"));
  ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGDISPLAYLENGTH, "64"), OS_STS_SUCCESS);
  // Device to host: traced before, and after with the answer.
  uint8_t in[8] = {0xC0, 0x0C, 0x02, 0x01, 0x04, 0x03, 4, 0};
  // Queued before the request is sent, so the answer is ready when the device handles it.
  rig.device.QueueIn(usbdevice::kControl, {0xA1, 0xB2, 0xC3, 0xD4});
  uint8_t answer[4] = {};
  uint32_t count = 0;
  ASSERT_EQ(Io(rig, OS_USBIOCTL_CONTROL, answer, sizeof answer, &count, in, sizeof in), OS_STS_SUCCESS);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(answer[3], 0xD4);
  EXPECT_EQ(m_log.Count("USBCTL: c0 0c 02 01 04 03 04 00"), 1u);
  EXPECT_EQ(m_log.Count("USBCIN: a1 b2 c3 d4"), 1u) << "the answer after the transfer";
  EXPECT_EQ(Lines("USBARG: ioctl:control"), 1u);
  // Host to device: traced before only, with its outgoing data.
  uint8_t out[8] = {0x40, 0x0D, 0, 0, 0, 0, 3, 0};
  uint8_t bytes[3] = {7, 8, 9};
  ASSERT_EQ(Io(rig, OS_USBIOCTL_CONTROL, bytes, sizeof bytes, &count, out, sizeof out), OS_STS_SUCCESS);
  EXPECT_EQ(m_log.Count("USBCTL: 40 0d 00 00 00 00 03 00"), 1u);
  EXPECT_EQ(m_log.Count("USBCOU: 07 08 09"), 1u);
  // One argument line for each of the two requests: the first was traced before and after its
  // transfer, yet added one line, not two.
  EXPECT_EQ(Lines("USBARG: ioctl:control"), 2u);
  // Still the single line of the first request, as an outgoing request has no answer to trace.
  EXPECT_EQ(Lines("USBCIN:"), 1u);
  // A failure is logged with its status.
  rig.device.Inject(usbdevice::kControl, OS_PORT_USBERR_NOT_SUPPORTED, false);
  // Repeats the first request, which succeeded; the injected error makes it fail.
  EXPECT_EQ(Io(rig, OS_USBIOCTL_CONTROL, answer, sizeof answer, &count, in, sizeof in), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> IOCTL_SEND_USB_REQUEST failed...1"), 1u);
}

TEST_F(IoctlUsbTest, ReadsWritesAndCancels) {
  UsbRig rig(Folder("transfers"));
  ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGDISPLAYLENGTH, "64"), OS_STS_SUCCESS);
  std::vector<uint8_t> out = {1, 2, 3, 4, 5};
  uint32_t count = 0;
  ASSERT_EQ(Io(rig, OS_USBIOCTL_BULKOUT, out.data(), 5, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 5u);
  // Stops the test here if nothing was recorded, since the next line reads element 0.
  ASSERT_EQ(rig.device.Out(kEpBulkOut).size(), 1u);
  EXPECT_EQ(rig.device.Out(kEpBulkOut)[0], out);
  rig.device.QueueIn(kEpBulkIn, {9, 8, 7});
  uint8_t in[16] = {};
  // A short read: 16 bytes are asked for, 3 are queued, and the request succeeds with 3 instead of
  // waiting for a full buffer.
  ASSERT_EQ(Io(rig, OS_USBIOCTL_BULKIN, in, sizeof in, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(m_log.Count("USBGET: 09 08 07"), 1u);

  // A cancel of a pending read from another thread: 8, and the device stays connected.
  rig.device.Hold(kEpBulkIn, true);
  EOSSTS status = OS_STS_FAIL;
  // The read's own time-out is 10 s, well above the 3 s limit checked below, so an early return
  // cannot be the time-out.
  std::thread reader([&] { status = Io(rig, OS_USBIOCTL_BULKIN, in, sizeof in, &count, nullptr, 0, 10000); });
  // The cancel must find a read under way; sent earlier, it could come before the read had
  // started.
  ASSERT_TRUE(rig.device.WaitPending(kEpBulkIn, 1, 5000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Io(rig, OS_USBIOCTL_CANCELIOBULKIN), OS_STS_SUCCESS);
  // The reader writes status and count without a lock, so they may be read only after the join.
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(status, OS_STS_CANCELLED);
  EXPECT_EQ(m_log.Count("usb>>> BULKIN cancelled...8"), 1u);
  EXPECT_TRUE(rig.device.WaitLog("cancel " + std::to_string(kEpBulkIn), 5000));
  EXPECT_EQ(rig.info.eosusbconnection, OS_USBCONNECTION_CONNECTED);
  // A finite time-out: 5.
  EXPECT_EQ(Io(rig, OS_USBIOCTL_BULKIN, in, sizeof in, &count, nullptr, 0, 200), OS_STS_TIMEOUT);
  EXPECT_EQ(rig.info.eosusbconnection, OS_USBCONNECTION_CONNECTED);
  // A pipe without its events cannot be cancelled.
  EXPECT_EQ(Io(rig, OS_USBIOCTL_CANCELIOMGRIN), OS_STS_FAIL);
  EXPECT_EQ(m_log.Count("usb>>> can't cancel, no handle..."), 1u);
}

TEST_F(IoctlUsbTest, InterruptCancelWaitsForTheThreadToLetGo) {
  UsbRig rig(Folder("interrupt"));
  OsPortEvent* cancel = rig.info.apipe[OS_USBPIPE_INTERRUPT].poseventCancel;
  // The thread keeps holding: the cancel gives up after 5 s.
  rig.impl->m_vblInterruptHoldsPause = true;
  auto start = std::chrono::steady_clock::now();
  // Success even though the flag is never cleared in this round: giving up the wait is not
  // reported as an error.
  EXPECT_EQ(Io(rig, OS_USBIOCTL_CANCELIOINTERRUPT), OS_STS_SUCCESS);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The limits sit around the 5 s wait: 100 ms of slack below, and 2 s above for a slow machine.
  EXPECT_GE(ms, 4900);
  EXPECT_LT(ms, 7000);
  EXPECT_EQ(OsPortEventWait(cancel, 0), OS_PORT_WAIT_SIGNALLED) << "the pipe's cancel event is set";
  // Clears the event the first cancel left set, so the second round starts as the first did.
  ASSERT_TRUE(OsPortEventReset(cancel));
  // It lets go after 200 ms: the cancel returns then.
  std::thread thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Atomic because the cancel on the main thread reads the flag at the same time.
    __atomic_store_n(&rig.impl->m_vblInterruptHoldsPause, false, __ATOMIC_RELEASE);  // as the interrupt thread does
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Io(rig, OS_USBIOCTL_CANCELIOINTERRUPT), OS_STS_SUCCESS);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  thread.join();
  // The clock starts after the thread was created, so part of its 200 ms sleep may already be
  // over; hence 150 and not 200.
  EXPECT_GE(ms, 150);
  // Well under the 5 s limit, which shows that the cancel saw the flag fall and did not just give
  // up.
  EXPECT_LT(ms, 3000);
}

TEST_F(IoctlUsbTest, TimeOutAndResetCodes) {
  UsbRig rig(Folder("timeouts"));
  // A known starting value, so that the first request has something definite to hand back.
  rig.impl->m_alTimeout[OS_USBPIPE_BULKIN] = 5000;
  int32_t previous = 0;
  uint32_t count = 0;
  // Without a command: 120,000 ms, the previous value handed back.
  ASSERT_EQ(Io(rig, OS_USBIOCTL_TIMEOUTBULKIN, &previous, 4, &count), OS_STS_SUCCESS);
  EXPECT_EQ(previous, 5000);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(rig.impl->m_alTimeout[OS_USBPIPE_BULKIN], 120000);
  // The device's line is in seconds: 120,000 ms arrives as 120.
  EXPECT_TRUE(rig.device.WaitLog("timeouts 120 120 0", 2000));
  int32_t value = 2500;
  ASSERT_EQ(Io(rig, OS_USBIOCTL_TIMEOUTBULKIN, &previous, 4, &count, &value, 4), OS_STS_SUCCESS);
  // The value handed back is the default that the request before it put in place, not the 5000 set
  // at the start.
  EXPECT_EQ(previous, 120000);
  EXPECT_EQ(rig.impl->m_alTimeout[OS_USBPIPE_BULKIN], 2500);

  // resetall: ForceUsbReset 0 touches no pipe; otherwise every data and lock pipe.
  rig.device.ClearLog();
  ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBRESET, "0"), OS_STS_SUCCESS);
  EXPECT_EQ(Io(rig, OS_USBIOCTL_RESETALL), OS_STS_SUCCESS);
  EXPECT_EQ(rig.DeviceLines("reset"), 0u);
  EXPECT_EQ(rig.impl->m_lLastUsbReset, 0) << "the pipes' reset was never asked";
  ASSERT_EQ(m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBRESET, "1"), OS_STS_SUCCESS);
  EXPECT_EQ(Io(rig, OS_USBIOCTL_RESETALL), OS_STS_SUCCESS);
  // All four come from the second request, as the count after the first was 0.
  EXPECT_EQ(rig.DeviceLines("reset"), 4u) << "bulk-in, bulk-out, lock-in and lock-out";
}

// A time-out and a reset go to the control handle while a vendor request waits there:
// the device answers them in turn after it, and none of them is a lost device.
TEST_F(IoctlUsbTest, TimeOutAndResetWhileAVendorRequestWaits) {
  UsbRig rig(Folder("busy"));
  rig.device.Hold(usbdevice::kControl, true);
  uint8_t setup[8] = {0xC0, 0x0C, 0, 0, 0, 0, 4, 0};
  rig.device.QueueIn(usbdevice::kControl, {1, 2, 3, 4});
  uint8_t answer[4] = {};
  uint32_t vendorCount = 0;
  EOSSTS vendor = OS_STS_FAIL;
  // Each request has a thread and result variables of its own, because it blocks while the control
  // endpoint is held; the results are read after the joins.
  std::thread request([&] { vendor = Io(rig, OS_USBIOCTL_CONTROL, answer, sizeof answer, &vendorCount, setup, 8); });
  // The vendor request has to be at the device first, or the other two would not be queued behind
  // it.
  ASSERT_TRUE(rig.device.WaitPending(usbdevice::kControl, 1, 5000));
  int32_t value = 7000;
  int32_t previous = 0;
  uint32_t count = 0;
  EOSSTS timeout = OS_STS_FAIL;
  EOSSTS reset = OS_STS_FAIL;
  std::thread timeouts([&] { timeout = Io(rig, OS_USBIOCTL_TIMEOUTBULKIN, &previous, 4, &count, &value, 4); });
  std::thread resets([&] { reset = Io(rig, OS_USBIOCTL_RESETALL); });
  // Both reached the device behind the request (the resets one after the other).
  ASSERT_TRUE(rig.device.WaitPending(usbdevice::kControl, 3, 5000));
  rig.device.Hold(usbdevice::kControl, false);
  request.join();
  timeouts.join();
  resets.join();
  EXPECT_EQ(vendor, OS_STS_SUCCESS);
  EXPECT_EQ(vendorCount, 4u);
  EXPECT_EQ(answer[3], 4);
  EXPECT_EQ(timeout, OS_STS_SUCCESS);
  EXPECT_EQ(rig.impl->m_alTimeout[OS_USBPIPE_BULKIN], 7000);
  EXPECT_EQ(reset, OS_STS_SUCCESS);
  EXPECT_TRUE(rig.device.WaitLog("timeouts 7 7 0", 2000));
  // This test sets no ForceUsbReset, and the four pipes are reset all the same.
  EXPECT_EQ(rig.DeviceLines("reset"), 4u) << "bulk-in, bulk-out, lock-in and lock-out";
  EXPECT_EQ(m_log.CountContaining("(bad parameter)"), 0u);
  EXPECT_EQ(m_log.Count("usb>>> IOCTL_SET_TIMEOUT failed...7"), 0u);
  EXPECT_EQ(rig.info.eosusbconnection, OS_USBCONNECTION_CONNECTED) << "the connection stays";
  // And the connection still works.
  rig.device.QueueIn(kEpBulkIn, {5});
  uint8_t in[4] = {};
  EXPECT_EQ(Io(rig, OS_USBIOCTL_BULKIN, in, sizeof in, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 1u);
}

EOSSTS Recorded(void*) { return OS_STS_SUCCESS; }
EOSSTS Other(void*) { return OS_STS_FAIL; }
// Sets the count to 3 without touching the data, so the caller can tell by the 3 that the handler
// ran.
EOSSTS Simulated(void*, int32_t, bool, void*, uint32_t, void*, uint32_t, uint32_t* count, int32_t, OsUsbCallbackInfo*,
                 COsThread*) {
  *count = 3;
  return OS_STS_SUCCESS;
}

TEST_F(IoctlUsbTest, CallbackKinds) {
  UsbRig rig(Folder("callbacks"));
  COsUsbImpl& impl = *rig.impl;
  int argument = 0;
  struct Row {
    const char* name;
    int32_t pipe;
    int32_t kind;
    EOSSTS status;
    std::vector<int32_t> rows;  // the rows of the table that hold it afterwards
  };
  // A callback is filed in one of three ways: under the given pipe, under each of pipes 1 to 12,
  // or in the row OS_USBPIPE_LAST whatever pipe is passed. Connection changed, for instance, is
  // given bulk-in and still lands in the last row.
  const Row rows[] = {
      {"transfer, one pipe", OS_USBPIPE_BULKIN, OS_USBCALLBACK_TRANSFER, OS_STS_SUCCESS, {OS_USBPIPE_BULKIN}},
      {"kind 4, all pipes", 0, 4, OS_STS_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"kind 4, pipe 13: all pipes", OS_USBPIPE_LAST, 4, OS_STS_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"connection changed", OS_USBPIPE_BULKIN, OS_USBCALLBACK_CONNECTIONCHANGED, OS_STS_SUCCESS, {OS_USBPIPE_LAST}},
      {"kind 3", 0, 3, OS_STS_SUCCESS, {OS_USBPIPE_LAST}},
      {"kind 6", 0, 6, OS_STS_SUCCESS, {OS_USBPIPE_LAST}},
      {"kind 7", 0, 7, OS_STS_SUCCESS, {OS_USBPIPE_LAST}},
      {"pnp.list changed", 0, OS_USBCALLBACK_PNPLISTCHANGED, OS_STS_SUCCESS, {OS_USBPIPE_LAST}},
      {"unknown kind 9", OS_USBPIPE_BULKIN, 9, OS_STS_FAIL, {}},
      {"unknown kind 0", OS_USBPIPE_BULKIN, 0, OS_STS_FAIL, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both tables are emptied for each row, or the callbacks of earlier rows would show up as
    // wrong entries.
    memset(impl.m_apfncallback, 0, sizeof impl.m_apfncallback);
    memset(impl.m_apvcallbackarg, 0, sizeof impl.m_apvcallbackarg);
    EXPECT_EQ(impl.SetCallback(row.pipe, row.kind, Recorded, &argument), row.status);
    // Includes row 0, which no case expects to be filled, and the row OS_USBPIPE_LAST itself.
    for (int32_t pipe = 0; pipe <= OS_USBPIPE_LAST; ++pipe) {
      const bool held = std::find(row.rows.begin(), row.rows.end(), pipe) != row.rows.end();
      for (int32_t kind = 0; kind < OS_USBCALLBACK_KINDS; ++kind) {
        // Every cell is checked, empty ones too: for kind 3 the callback and its argument must be
        // at [OS_USBPIPE_LAST][3] and nowhere else.
        const bool here = held && kind == row.kind;
        EXPECT_EQ(impl.m_apfncallback[pipe][kind] == Recorded, here) << pipe << " " << kind;
        EXPECT_EQ(impl.m_apvcallbackarg[pipe][kind] == &argument, here) << pipe << " " << kind;
      }
    }
  }
  EXPECT_EQ(m_log.Count("usb>>> unrecognized a_eosusbcallback...9"), 1u);

  // A simulation handler has arguments of its own and is called as such.
  EXPECT_EQ(impl.SetCallback(OS_USBPIPE_BULKIN, OS_USBCALLBACK_SIMULATION,
                             reinterpret_cast<OsUsbCallbackFn>(reinterpret_cast<void (*)()>(Simulated)), &argument),
            OS_STS_SUCCESS);
  impl.m_blSimulation = true;
  uint8_t data[8];
  uint32_t count = 0;
  // Nothing is queued at the device, so the success and the count of 3 come from the handler.
  EXPECT_EQ(rig.Call(OS_USBPIPE_BULKIN, 0, data, sizeof data, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 3u);
  impl.m_blSimulation = false;

  // A connection on the new pnp.list hands the connection-change callback to its monitor.
  COsMonitor monitor(1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, true);
  impl.m_posmonitor = &monitor;
  impl.m_blUseNewPnpList = true;
  EXPECT_EQ(impl.SetCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED, Other, &argument), OS_STS_SUCCESS);
  EXPECT_EQ(monitor.ConnectionCallback(), Other);
  EXPECT_EQ(monitor.ConnectionArgument(), &argument);
  impl.m_blUseNewPnpList = false;
  // With the flag off, the monitor must keep Other from the call before; Recorded does not reach
  // it.
  EXPECT_EQ(impl.SetCallback(0, OS_USBCALLBACK_CONNECTIONCHANGED, Recorded, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(monitor.ConnectionCallback(), Other) << "only for the new pnp.list";
  // The monitor is a local declared after the rig and so is destroyed before it; the connection
  // must not keep a pointer to it.
  impl.m_posmonitor = nullptr;
}

}  // namespace
