// The transfer routine's driver-error table: every error the device can answer, at the
// start or at completion, on a read, write, control and interrupt pipe, ends in its
// result, in "lost" (connection state 2, the connection-change report made) or in a
// retry that then succeeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlib/port/usbpipe.h"
#include "tests/hostlib/scanner_usb/usb_rig.h"

namespace {

// The values index kNames in KindName, so both lists must keep the same order.
enum Kind { kRead, kWrite, kControl, kInterrupt };
// kResult: the call returns the row's own status and the device stays connected. kLost: the call
// returns OS_STS_DISCONNECTED and the connection is given up. kRetry: the first attempt fails and
// a second one succeeds within the same call.
enum Outcome { kResult, kLost, kRetry };

const char* KindName(Kind kind) {
  static const char* const kNames[] = {"read", "write", "control", "interrupt"};
  return kNames[kind];
}

// One injected error and what must come of it. The result field counts only for kResult; the other
// rows carry OS_STS_SUCCESS there as a filler that isn't checked.
struct Row {
  uint32_t error;
  Kind kind;
  // False fails the request when it is started, true after it was accepted, when its result is
  // collected; the same error can end differently in the two places.
  bool atCompletion;
  Outcome outcome;
  EOSSTS result;     // kResult
  const char* line;  // a log line the row must show (may be null; lines of level 4 are not captured)
  // Copied to m_blAcqDrvLoaded. In this table it matters for the interrupt pipe: a general failure
  // there becomes a retry instead of a loss, and the retry at the start is logged with "(WHQL)".
  bool acqDrv = false;
};

// The device target and pipe of each kind.
int TargetOf(Kind kind) {
  switch (kind) {
    case kRead: return kEpBulkIn;
    case kWrite: return kEpBulkOut;
    case kControl: return usbdevice::kControl;
    case kInterrupt: return kEpInterrupt;
  }
  // Not reached for the four kinds, which all return above; it gives the function a value on the
  // remaining path.
  return 0;
}

class MatrixTest : public UsbTest {};

// Each row gets a new rig, one injected error and one call on the pipe of its kind, then the
// checks for its outcome. The error is used up by the first attempt, which is what lets a retry
// row succeed.
TEST_F(MatrixTest, ErrorTable) {
  const uint32_t kDenied = OS_PORT_USBERR_ACCESS_DENIED, kHandle = OS_PORT_USBERR_INVALID_HANDLE,
                 kNotReady = OS_PORT_USBERR_NOT_READY, kGen = OS_PORT_USBERR_GEN_FAILURE,
                 kUnsupported = OS_PORT_USBERR_NOT_SUPPORTED, kParameter = OS_PORT_USBERR_INVALID_PARAMETER,
                 kSem = OS_PORT_USBERR_SEM_TIMEOUT, kAborted = OS_PORT_USBERR_OPERATION_ABORTED,
                 kResources = OS_PORT_USBERR_NO_SYSTEM_RESOURCES, kOther = OS_PORT_USBERR_NOT_CONNECTED;
  // At the start, not-ready is retried on each kind and not-supported is a plain failure, yet at
  // completion their rows end in a loss. An aborted operation depends on the pipe: a time-out for
  // a read, a failure for a write or control request, a retry for the interrupt wait. At
  // completion, general failure, abort and missing resources are tried on all four kinds, the
  // other seven errors on one kind each.
  const std::vector<Row> rows = {
      // At the start.
      {kDenied, kRead, false, kLost, OS_STS_SUCCESS,
       "usb>>> DeviceIoControl failed...(access denied)...pipe:OS_USBPIPE_BULKIN"},
      {kDenied, kWrite, false, kLost, OS_STS_SUCCESS,
       "usb>>> DeviceIoControl failed...(access denied)...pipe:OS_USBPIPE_BULKOUT"},
      {kDenied, kControl, false, kLost, OS_STS_SUCCESS, nullptr},
      {kDenied, kInterrupt, false, kLost, OS_STS_SUCCESS, nullptr},
      {kHandle, kRead, false, kLost, OS_STS_SUCCESS,
       "usb>>> DeviceIoControl failed...(invalid handle)...pipe:OS_USBPIPE_BULKIN"},
      {kHandle, kWrite, false, kLost, OS_STS_SUCCESS, nullptr},
      {kHandle, kControl, false, kLost, OS_STS_SUCCESS, nullptr},
      {kHandle, kInterrupt, false, kLost, OS_STS_SUCCESS, nullptr},
      {kNotReady, kRead, false, kRetry, OS_STS_SUCCESS, nullptr},
      {kNotReady, kWrite, false, kRetry, OS_STS_SUCCESS, nullptr},
      {kNotReady, kControl, false, kRetry, OS_STS_SUCCESS, nullptr},
      {kNotReady, kInterrupt, false, kRetry, OS_STS_SUCCESS, nullptr},
      {kGen, kRead, false, kLost, OS_STS_SUCCESS, "usb>>> DeviceIoControl failed...pipe:OS_USBPIPE_BULKIN"},
      {kGen, kWrite, false, kLost, OS_STS_SUCCESS, nullptr},
      {kGen, kControl, false, kLost, OS_STS_SUCCESS, nullptr},
      {kGen, kInterrupt, false, kLost, OS_STS_SUCCESS, "usb>>> DeviceIoControl failed...pipe:OS_USBPIPE_INTERRUPT"},
      {kGen, kInterrupt, false, kRetry, OS_STS_SUCCESS,
       "usb>>> DeviceIoControl failed...(general failure, retrying)...pipe:OS_USBPIPE_INTERRUPT (WHQL)", true},
      {kUnsupported, kRead, false, kResult, OS_STS_FAIL, nullptr},
      {kUnsupported, kWrite, false, kResult, OS_STS_FAIL, nullptr},
      {kUnsupported, kControl, false, kResult, OS_STS_FAIL, nullptr},
      {kUnsupported, kInterrupt, false, kResult, OS_STS_FAIL, nullptr},
      {kParameter, kRead, false, kLost, OS_STS_SUCCESS,
       "usb>>> DeviceIoControl failed...(bad parameter)...pipe:OS_USBPIPE_BULKIN"},
      {kParameter, kWrite, false, kLost, OS_STS_SUCCESS, nullptr},
      {kParameter, kControl, false, kLost, OS_STS_SUCCESS, nullptr},
      {kParameter, kInterrupt, false, kLost, OS_STS_SUCCESS, nullptr},
      {kSem, kRead, false, kLost, OS_STS_SUCCESS,
       "usb>>> DeviceIoControl failed...(semaphore timeout)...pipe:OS_USBPIPE_BULKIN"},
      {kSem, kWrite, false, kLost, OS_STS_SUCCESS, nullptr},
      {kSem, kControl, false, kLost, OS_STS_SUCCESS, nullptr},
      {kSem, kInterrupt, false, kRetry, OS_STS_SUCCESS, nullptr},
      {kAborted, kRead, false, kResult, OS_STS_TIMEOUT, nullptr},
      {kAborted, kWrite, false, kResult, OS_STS_FAIL,
       "usb>>> DeviceIoControl failed...(operation aborted)...pipe:OS_USBPIPE_BULKOUT"},
      {kAborted, kControl, false, kResult, OS_STS_FAIL, nullptr},
      {kAborted, kInterrupt, false, kRetry, OS_STS_SUCCESS,
       "usb>>> DeviceIoControl failed...(operation aborted, retrying)...pipe:OS_USBPIPE_INTERRUPT"},
      {kAborted, kInterrupt, false, kRetry, OS_STS_SUCCESS,
       "usb>>> DeviceIoControl failed...(operation aborted, retrying)...pipe:OS_USBPIPE_INTERRUPT (WHQL)", true},
      {kResources, kRead, false, kLost, OS_STS_SUCCESS,
       "usb>>> DeviceIoControl failed...(no system resources)...pipe:OS_USBPIPE_BULKIN"},
      {kResources, kWrite, false, kLost, OS_STS_SUCCESS, nullptr},
      {kResources, kControl, false, kLost, OS_STS_SUCCESS, nullptr},
      {kResources, kInterrupt, false, kLost, OS_STS_SUCCESS, nullptr},
      {kOther, kRead, false, kLost, OS_STS_SUCCESS, "usb>>> DeviceIoControl failed...pipe:OS_USBPIPE_BULKIN"},
      {kOther, kWrite, false, kLost, OS_STS_SUCCESS, nullptr},
      {kOther, kControl, false, kLost, OS_STS_SUCCESS, nullptr},
      {kOther, kInterrupt, false, kLost, OS_STS_SUCCESS, nullptr},
      // At completion.
      {kGen, kRead, true, kLost, OS_STS_SUCCESS, "usb>>> GetOverlappedResult failed...pipe:OS_USBPIPE_BULKIN"},
      {kGen, kWrite, true, kLost, OS_STS_SUCCESS, nullptr},
      {kGen, kControl, true, kLost, OS_STS_SUCCESS, nullptr},
      {kGen, kInterrupt, true, kLost, OS_STS_SUCCESS, "usb>>> GetOverlappedResult failed...pipe:OS_USBPIPE_INTERRUPT"},
      {kGen, kInterrupt, true, kRetry, OS_STS_SUCCESS, nullptr, true},
      {kAborted, kRead, true, kResult, OS_STS_TIMEOUT, nullptr},
      {kAborted, kWrite, true, kResult, OS_STS_FAIL, nullptr},
      {kAborted, kControl, true, kResult, OS_STS_FAIL, nullptr},
      {kAborted, kInterrupt, true, kRetry, OS_STS_SUCCESS, nullptr},
      {kResources, kRead, true, kLost, OS_STS_SUCCESS,
       "usb>>> DeviceIoControl failed...(no system resources)...pipe:OS_USBPIPE_BULKIN"},
      {kResources, kWrite, true, kLost, OS_STS_SUCCESS, nullptr},
      {kResources, kControl, true, kLost, OS_STS_SUCCESS, nullptr},
      {kResources, kInterrupt, true, kLost, OS_STS_SUCCESS, nullptr},
      {kDenied, kRead, true, kLost, OS_STS_SUCCESS, "usb>>> GetOverlappedResult failed...pipe:OS_USBPIPE_BULKIN"},
      {kHandle, kWrite, true, kLost, OS_STS_SUCCESS, nullptr},
      {kNotReady, kControl, true, kLost, OS_STS_SUCCESS, nullptr},
      {kSem, kInterrupt, true, kLost, OS_STS_SUCCESS, nullptr},
      {kParameter, kRead, true, kLost, OS_STS_SUCCESS, nullptr},
      {kUnsupported, kWrite, true, kLost, OS_STS_SUCCESS, nullptr},
      {kOther, kInterrupt, true, kLost, OS_STS_SUCCESS, nullptr},
  };
  // Numbers the rows so that each has its own folder, and so a device that has seen nothing of the
  // row before.
  int n = 0;
  for (const Row& row : rows) {
    // The trace name for a failing row, made of the error, the kind, the place and the flag, since
    // the loop would otherwise report the same source line for all of them.
    const std::string name = std::string(OsPortUsbErrorName(row.error)) + " " + KindName(row.kind) +
                             (row.atCompletion ? " at completion" : " at the start") + (row.acqDrv ? " (acqdrv)" : "");
    SCOPED_TRACE(name);
    // The log belongs to the test and not to the rig; lines from earlier rows would break the
    // exact counts below.
    m_log.Clear();
    UsbRig rig(Folder("row" + std::to_string(n++)));
    // Set low so that the rows with a not-ready error don't hold up the table while they wait for
    // their retry.
    rig.impl->m_lNotReadyRetryMs = 20;
    rig.impl->m_blAcqDrvLoaded = row.acqDrv;
    const int target = TargetOf(row.kind);
    rig.device.Inject(target, row.error, row.atCompletion);
    uint8_t buffer[16] = {1, 2, 3, 4, 5, 6, 7, 8};
    // What a successful (or retried) call moves.
    if (row.kind == kRead || row.kind == kInterrupt) {
      // Only the reading kinds need an answer from the device. Both answers are three bytes long,
      // so the expected count of 3 holds whichever of them the retry returns.
      rig.device.QueueIn(target, {0xA1, 0xA2, 0xA3});
      if (row.atCompletion || row.outcome == kRetry) rig.device.QueueIn(target, {0xB1, 0xB2, 0xB3});
    }
    // Differs from the counts 3, 8 and 12 expected after a retry, so a count that wasn't written
    // shows up.
    uint32_t count = 99;
    EOSSTS status = OS_STS_FAIL;
    switch (row.kind) {
      case kRead: status = rig.Call(OS_USBPIPE_BULKIN, 0, buffer, sizeof buffer, &count); break;
      case kWrite: status = rig.Call(OS_USBPIPE_BULKOUT, 0, buffer, 8, &count); break;
      // The control kind uses the channel information request, whose answer is 12 bytes and needs
      // no input block. The bulk pipes take code 0, a plain transfer.
      case kControl: status = rig.Call(OS_USBPIPE_CONTROL, OS_IOCTL_GET_CHANNEL_ALIGN_RQST, buffer, 12, &count); break;
      case kInterrupt:
        status = rig.Call(OS_USBPIPE_INTERRUPT, OS_IOCTL_WAIT_ON_DEVICE_EVENT, buffer, sizeof buffer, &count);
        break;
    }
    switch (row.outcome) {
      case kResult:
        EXPECT_EQ(status, row.result);
        EXPECT_FALSE(rig.Lost());
        break;
      case kLost:
        EXPECT_EQ(status, OS_STS_DISCONNECTED);
        EXPECT_TRUE(rig.Lost());
        // Exactly one report: a second one for the same loss would fail here as much as a missing
        // one.
        EXPECT_EQ(m_log.Count("OsUsbSetConnection: 2 0 0"), 1u);
        break;
      case kRetry:
        EXPECT_EQ(status, OS_STS_SUCCESS);
        EXPECT_FALSE(rig.Lost());
        // The first attempt failed; the second was answered.
        EXPECT_EQ(rig.DeviceLines(row.atCompletion ? "failed" : "refused"), 1u);
        EXPECT_EQ(count, row.kind == kWrite ? 8u : row.kind == kControl ? 12u : 3u);
        break;
    }
    // A null line means that the row makes no claim about the log, not that the log must be empty.
    if (row.line != nullptr) {
      EXPECT_EQ(m_log.Count(row.line), 1u) << row.line;
    }
    // Limited to the start: the invalid-handle row at completion ends in a loss too, but the state
    // of its pipe record is not checked.
    if (row.error == kHandle && !row.atCompletion) {
      // The handle that failed is no longer used.
      const OsUsbPipeRecord& record = rig.info.apipe[row.kind == kRead      ? OS_USBPIPE_BULKIN
                                                     : row.kind == kWrite   ? OS_USBPIPE_BULKOUT
                                                     : row.kind == kControl ? OS_USBPIPE_CONTROL
                                                                            : OS_USBPIPE_INTERRUPT];
      EXPECT_FALSE(OsUsbPipeIsOpen(&record));
    }
    // Applies to both places: besides the loss, the object remembers that the system ran out of
    // resources.
    if (row.error == kResources) {
      EXPECT_TRUE(rig.impl->m_blNoSystemResources);
    }
    if (row.error == kParameter && !row.atCompletion) {
      // A bad parameter at the start also logs the call's arguments. For the control and interrupt
      // pipes that includes the request code, so " ioctl=" must appear for them and must be
      // missing for the bulk pipes.
      const bool wide = row.kind == kControl || row.kind == kInterrupt;
      EXPECT_EQ(m_log.CountContaining(wide ? "m_posusbinfo=" : "m_posusbinfo="), 1u);
      EXPECT_EQ(m_log.CountContaining(" ioctl="), wide ? 1u : 0u);
    }
  }
}

// A transfer that succeeds: the count, the data, the log line and the transfer callback
// with its record.
OsUsbCallbackInfo g_seen;
int g_calls = 0;
EOSSTS Seen(void* record) {
  // Copied, so that the test can look at the fields after the call has returned.
  g_seen = *static_cast<OsUsbCallbackInfo*>(record);
  ++g_calls;
  return OS_STS_SUCCESS;
}

TEST_F(MatrixTest, SuccessRaisesTheTransferCallback) {
  UsbRig rig(Folder("ok"));
  rig.impl->m_apfncallback[OS_USBPIPE_BULKIN][OS_USBCALLBACK_TRANSFER] = Seen;
  // Only a recognisable value, not a real address. The callback's own argument is the record, and
  // this value comes back inside it as pvContext.
  rig.impl->m_apvcallbackarg[OS_USBPIPE_BULKIN][OS_USBCALLBACK_TRANSFER] = reinterpret_cast<void*>(0x4242);
  // Different from the 1000 passed to the call below, so lTimeout in the record shows which of the
  // two is reported: the pipe's stored value.
  rig.impl->m_alTimeout[OS_USBPIPE_BULKIN] = 7000;
  rig.device.QueueIn(kEpBulkIn, {1, 2, 3, 4, 5});
  uint8_t buffer[8] = {};
  uint32_t count = 0;
  OsUsbCallbackInfo info{};
  g_calls = 0;
  // Called directly and not through rig.Call, because the caller's own record has to be passed
  // here; with it, the byte count is filled in.
  ASSERT_EQ(rig.impl->LocalDeviceIoControl(OS_USBPIPE_BULKIN, 0, nullptr, 0, buffer, sizeof buffer, &count, 1000, &info,
                                           nullptr, 0, true),
            OS_STS_SUCCESS);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(m_log.Count("USBXFR: 5"), 1u);
  ASSERT_EQ(g_calls, 1);
  EXPECT_EQ(g_seen.lSize, 600);
  EXPECT_EQ(g_seen.eosusbpipe, OS_USBPIPE_BULKIN);
  EXPECT_EQ(g_seen.eosusbcallback, OS_USBCALLBACK_TRANSFER);
  EXPECT_EQ(g_seen.pvContext, 0x4242u);
  EXPECT_EQ(g_seen.lTimeout, 7000);
  EXPECT_EQ(g_seen.lEnded, 0);
  uint32_t moved = 0;
  // The number of bytes moved is a 32-bit value at offset 28 of the byte array, taken out with
  // memcpy because the array has no alignment for it.
  memcpy(&moved, g_seen.abInterrupt + 28, 4);
  EXPECT_EQ(moved, 5u);

  // A write takes the data arguments; without a record of the caller a zeroed one goes
  // to the callback, without the byte count.
  rig.impl->m_apfncallback[OS_USBPIPE_BULKOUT][OS_USBCALLBACK_TRANSFER] = Seen;
  // The routine has one data pointer for both directions, so the const must be cast away for a
  // write, although a write only reads from the buffer.
  const uint8_t out[3] = {9, 8, 7};
  ASSERT_EQ(rig.Call(OS_USBPIPE_BULKOUT, 0, const_cast<uint8_t*>(out), 3, &count), OS_STS_SUCCESS);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(rig.device.Out(kEpBulkOut).size(), 1u);
  EXPECT_EQ(rig.device.Out(kEpBulkOut)[0], (std::vector<uint8_t>{9, 8, 7}));
  // The counter runs on from the read above, so 2 means one callback for this write.
  ASSERT_EQ(g_calls, 2);
  memcpy(&moved, g_seen.abInterrupt + 28, 4);
  // Without a caller's record the field stays 0, although count above says that 3 bytes were sent.
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(g_seen.eosusbpipe, OS_USBPIPE_BULKOUT);
}

TEST_F(MatrixTest, UnrecognizedPipesAndOfflineDevice) {
  UsbRig rig(Folder("pipes"));
  uint8_t buffer[4];
  uint32_t count = 0;
  // The bulk-interrupt pipe is no pipe of its own: the device counts as lost.
  EXPECT_EQ(rig.Call(OS_USBPIPE_BULKINTERRUPT, 0, buffer, sizeof buffer, &count), OS_STS_DISCONNECTED);
  // The 7 is the number of OS_USBPIPE_BULKINTERRUPT. An interrupt endpoint used that way is marked
  // by a flag on the OS_USBPIPE_INTERRUPT record instead.
  EXPECT_EQ(m_log.Count("usb>>> unrecognized a_eosusbpipe...7"), 1u);
  EXPECT_TRUE(rig.Lost());
  // Once lost, every call ends at the retry point.
  m_log.Clear();
  EXPECT_EQ(rig.Call(OS_USBPIPE_BULKIN, 0, buffer, sizeof buffer, &count), OS_STS_DISCONNECTED);
  EXPECT_EQ(m_log.Count("usb>>> device is offline...pipe:OS_USBPIPE_BULKIN"), 1u);
  // The offline check comes before any transfer is started, so nothing may be pending on the
  // device for this endpoint.
  EXPECT_EQ(rig.device.Pending(kEpBulkIn), 0u);
}

TEST_F(MatrixTest, EndpointListKeepsEightAndLogsTheRest) {
  std::vector<OsPortUsbEndpoint> endpoints = RigEndpoints();
  // Adds 0x87 to 0x8b after the rig's own endpoints. The log lines below give 0x8a index 8 and
  // 0x8b index 9, so the list has ten entries, two more than it may keep.
  for (uint8_t i = 0; i < 5; ++i) endpoints.push_back({2, static_cast<uint8_t>(0x87 + i), 0, 512});
  UsbRig rig(Folder("ten"), endpoints);
  OsPortUsbPipeConfig list{};
  uint32_t count = 0;
  ASSERT_EQ(rig.Call(OS_USBPIPE_CONTROL, OS_IOCTL_GET_PIPE_CONFIGURATION, &list, sizeof list, &count), OS_STS_SUCCESS);
  // 4 bytes for u32Count plus eight entries of 8 bytes, each a 32-bit type, two single bytes and a
  // 16-bit packet size: 4 + 8 * 8 = 68.
  EXPECT_EQ(count, 68u);
  EXPECT_EQ(list.u32Count, 8u);
  // The first eight are kept in the device's order, so the last one kept is 0x89; the surplus is
  // cut from the end and the call still succeeds.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(list.aEndpoint[i].u8Address, endpoints[i].u8Address);
  EXPECT_EQ(m_log.CountContaining("usb>>> endpoint beyond the eighth ignored...8 type=2 address=0x8a"), 1u);
  EXPECT_EQ(m_log.CountContaining("usb>>> endpoint beyond the eighth ignored...9 type=2 address=0x8b"), 1u);
}

}  // namespace
