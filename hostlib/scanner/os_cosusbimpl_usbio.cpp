// USB pipe I/O of a connection: the I/O-control requests over the still-image driver's
// transfer routine, and the registration of the connection's callbacks.
#include <cstdlib>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/event.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"

namespace {

// The time-out of "timeoutXXX" without a command.
constexpr int32_t kDefaultUsbTimeoutMs = 120000;
// How long "canceliointerrupt" waits for the interrupt thread to let its request go.
constexpr int32_t kInterruptReleaseMs = 5000;

// ForceUsbReset 0 switches pipe resets off; anything that is no number keeps them (1).
bool ResetDisabled() {
  const char* text = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSBRESET) : nullptr;
  char* end = nullptr;
  // Base 0 lets strtol read "0", "00" and "0x0" alike as zero, and parsing stops at the first
  // character that doesn't fit, so "0abc" also switches resets off. For "abc" or an empty text end
  // stays at text, which tells "no number" from a real 0. A missing entry is parsed as "" so that
  // strtol gets no null pointer.
  const long value = strtol(text != nullptr ? text : "", &end, 0);
  return text != nullptr && end != text && value == 0;
}

}  // namespace

// One I/O-control request over USB as its handler sees it.
struct OsUsbIoctlCall {
  int32_t code;
  int32_t pipe;
  // Points into the connection's own record array, so it is borrowed for the length of the call
  // and must not be freed by a handler.
  OsUsbPipeRecord* record;
  void* command;
  uint32_t commandSize;
  void* data;
  uint32_t dataSize;
  // Not null in a handler: Ioctl puts a local counter here when the caller passes none.
  uint32_t* count;
  int32_t pipeTimeout;  // the pipe's own time-out, 0 without limit
  int32_t wait;         // the call's time-out (INFINITE without limit)
};

// Runs in a fixed order: refuse, gather the arguments, then dispatch. IoctlRefusal has to come
// first because IoctlCallOf dereferences m_posusbinfo and looks up the pipe of a code that must
// already be in range. The unnamed bool has no effect.
EOSSTS COsUsbImpl::Ioctl(int32_t code, void* command, uint32_t commandSize, void* data, uint32_t dataSize,
                         uint32_t* count, bool, int32_t timeout) {
  __atomic_store_n(&m_lLastUsbIoctl, code, __ATOMIC_RELAXED);  // requests run on several threads
  uint32_t ignored = 0;
  // The handlers write through count without a test. The local lives until the handler has
  // returned, so pointing at it is enough.
  if (count == nullptr) count = &ignored;
  const EOSSTS refused = IoctlRefusal(code, count);
  if (refused != OS_STS_SUCCESS) return refused;
  const OsUsbIoctlCall call = IoctlCallOf(code, command, commandSize, data, dataSize, count, timeout);
  return (this->*IoctlHandlerOf(code))(call);
}

// Returns the status to refuse with, or success to go on. The null test must stay first, since the
// connection test reads through m_posusbinfo. The caller's count is left untouched by the first
// three refusals and is 0 from there on, so a handler that transfers nothing need not set it.
EOSSTS COsUsbImpl::IoctlRefusal(int32_t code, uint32_t* count) {
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call init first...");
    return OS_STS_FAIL;
  }
  // The two lock codes pass on a connection not yet marked open, because OpenAndDeviceLock takes
  // the scanner's lock before it sets m_lIsOpen to 1.
  if (m_lIsOpen == 0 && code != OS_USBIOCTL_LOCKIN && code != OS_USBIOCTL_LOCKOUT) {
    OS_LOG(1, "m_posusbimpl is null...");
    return OS_STS_FAIL;
  }
  // Cancelling the interrupt is let through while offline, so that a request still waiting there
  // can be ended after the device has gone.
  if (code != OS_USBIOCTL_CANCELIOINTERRUPT && m_posusbinfo->eosusbconnection != OS_USBCONNECTION_CONNECTED) {
    OS_LOG(1, "usb>>> device is offline...");
    return OS_STS_DISCONNECTED;
  }
  *count = 0;
  // Both bounds are markers and not requests themselves, so a code equal to either one is refused
  // too.
  if (code <= OS_USBIOCTL_UNDEFINED || code >= OS_USBIOCTL_LAST) {
    OS_LOG(1, "usb>>> unrecognized a_eosusbioctl...%d", code);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

OsUsbIoctlCall COsUsbImpl::IoctlCallOf(int32_t code, void* command, uint32_t commandSize, void* data,
                                       uint32_t dataSize, uint32_t* count, int32_t timeout) {
  const int32_t pipe = OsUsbIoctlPipe(code);
  // A pipe time-out of 0 has no limit, as on the network.
  const int32_t pipeTimeout = m_alTimeout[pipe];
  // The call's own time-out wins, then the pipe's, then no limit. With the pipe at 120000, a call
  // with 5000 waits 5000 and a call with 0 waits 120000; if both are 0, wait becomes
  // OS_USB_INFINITE. The handler gets the pipe's value separately in pipeTimeout, still as 0 when
  // there is no limit.
  int32_t wait = timeout != 0 ? timeout : pipeTimeout;
  if (wait == 0) wait = OS_USB_INFINITE;
  return OsUsbIoctlCall{code,     pipe, &m_posusbinfo->apipe[pipe], command, commandSize, data, dataSize, count,
                        pipeTimeout, wait};
}

COsUsbImpl::IoctlHandler COsUsbImpl::IoctlHandlerOf(int32_t code) {
  struct Entry {
    int32_t code;
    IoctlHandler handler;
  };
  // One handler serves a whole family of codes; it tells them apart by call.code and by the pipe
  // IoctlCallOf derived from it. A new code needs an entry here, or it ends up in IoctlShared.
  static const Entry kHandlers[] = {
      {OS_USBIOCTL_CONTROL, &COsUsbImpl::IoctlControlRequest},
      {OS_USBIOCTL_BULKOUT, &COsUsbImpl::IoctlWrite},
      {OS_USBIOCTL_LOCKOUT, &COsUsbImpl::IoctlWrite},
      {OS_USBIOCTL_MGROUT, &COsUsbImpl::IoctlWrite},
      {OS_USBIOCTL_BULKOUTINTERRUPT, &COsUsbImpl::IoctlWrite},
      {OS_USBIOCTL_BULKIN, &COsUsbImpl::IoctlRead},
      {OS_USBIOCTL_IMAGEFRONT, &COsUsbImpl::IoctlRead},
      {OS_USBIOCTL_IMAGEREAR, &COsUsbImpl::IoctlRead},
      {OS_USBIOCTL_BULKINVARIABLE, &COsUsbImpl::IoctlRead},
      {OS_USBIOCTL_IMAGEFRONTVARIABLE, &COsUsbImpl::IoctlRead},
      {OS_USBIOCTL_IMAGEREARVARIABLE, &COsUsbImpl::IoctlRead},
      {OS_USBIOCTL_LOCKIN, &COsUsbImpl::IoctlRead},
      {OS_USBIOCTL_MGRIN, &COsUsbImpl::IoctlRead},
      {OS_USBIOCTL_INTERRUPT, &COsUsbImpl::IoctlInterrupt},
      {OS_USBIOCTL_CANCELIOBULKIN, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_CANCELIOBULKOUT, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_CANCELIOCONTROL, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_CANCELIOIMAGEFRONT, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_CANCELIOIMAGEREAR, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_CANCELIOINTERRUPT, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_CANCELIOLOCKIN, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_CANCELIOLOCKOUT, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_CANCELIOMGRIN, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_CANCELIOMGROUT, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT, &COsUsbImpl::IoctlCancel},
      {OS_USBIOCTL_TIMEOUTBULKIN, &COsUsbImpl::IoctlTimeout},
      {OS_USBIOCTL_TIMEOUTBULKOUT, &COsUsbImpl::IoctlTimeout},
      {OS_USBIOCTL_TIMEOUTCONTROL, &COsUsbImpl::IoctlTimeout},
      {OS_USBIOCTL_TIMEOUTIMAGEFRONT, &COsUsbImpl::IoctlTimeout},
      {OS_USBIOCTL_TIMEOUTIMAGEREAR, &COsUsbImpl::IoctlTimeout},
      {OS_USBIOCTL_TIMEOUTINTERRUPT, &COsUsbImpl::IoctlTimeout},
      {OS_USBIOCTL_RETRYBULKIN, &COsUsbImpl::IoctlRetry},
      {OS_USBIOCTL_RETRYBULKOUT, &COsUsbImpl::IoctlRetry},
      {OS_USBIOCTL_RETRYCONTROL, &COsUsbImpl::IoctlRetry},
      {OS_USBIOCTL_RETRYIMAGEFRONT, &COsUsbImpl::IoctlRetry},
      {OS_USBIOCTL_RETRYIMAGEREAR, &COsUsbImpl::IoctlRetry},
      {OS_USBIOCTL_RETRYINTERRUPT, &COsUsbImpl::IoctlRetry},
      {OS_USBIOCTL_RESETALL, &COsUsbImpl::IoctlResetAll},
      {OS_USBIOCTL_SCSIIN, &COsUsbImpl::IoctlUnhandled},
      {OS_USBIOCTL_SCSIOUT, &COsUsbImpl::IoctlUnhandled},
  };
  for (const Entry& entry : kHandlers)
    if (entry.code == code) return entry.handler;
  // Being in range does not mean being in the table: such a code gets a last chance with
  // IoctlChunkCode before it is rejected.
  return &COsUsbImpl::IoctlShared;
}

EOSSTS COsUsbImpl::IoctlControlRequest(const OsUsbIoctlCall& call) {
  // The top bit of a USB setup packet's first byte gives the direction: 0xC0 & 0x80 is not zero,
  // so data comes to the host, while 0x40 & 0x80 is 0 and data goes out. Without a command the
  // request counts as outgoing.
  const bool toHost =
      call.command != nullptr && call.commandSize != 0 && (static_cast<uint8_t*>(call.command)[0] & 0x80) != 0;
  TraceIoctl(toHost ? OS_USBTRACE_REQUEST : OS_USBTRACE_OUTGOING, call.code, call.command, call.commandSize, call.data,
             call.dataSize, call.wait, 0);
  // Without a data buffer no counter is handed down, and the caller's count keeps the 0 from
  // IoctlRefusal.
  const EOSSTS status =
      LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_IOCTL_SEND_USB_REQUEST, call.command, call.commandSize, call.data,
                           call.dataSize, call.data != nullptr ? call.count : nullptr, call.wait, nullptr, nullptr, 0,
                           true);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(8, "usb>>> IOCTL_SEND_USB_REQUEST failed...%d", status);
    return status;
  }
  // Incoming data exists only after the transfer, so it is traced here with the length received;
  // outgoing data was already traced before the send.
  if (toHost)
    TraceIoctl(OS_USBTRACE_COMPLETION, call.code, call.command, call.commandSize, call.data, *call.count, call.wait, 0);
  return OS_STS_SUCCESS;
}

// The record's completion event reset before a read or write, unless a close on another
// thread takes the records down (the transfer then ends as that close leaves it).
void COsUsbImpl::IoctlResetCompletion(const OsUsbIoctlCall& call) {
  // The hold covers just the reset and ends on return, before the transfer itself begins.
  const PipeUse use(this);
  if (use.Held() && call.record->overlapped.event != nullptr)
    (void)OsPortEventReset(call.record->overlapped.event);  // a local event cannot fail once made
}

// The reset has to come before the transfer: a completion still signalled from an earlier one
// could be taken for this one's. The code matters here only for the trace and the log; the pipe
// decides where the data goes.
EOSSTS COsUsbImpl::IoctlWrite(const OsUsbIoctlCall& call) {
  IoctlResetCompletion(call);
  TraceIoctl(OS_USBTRACE_OUTGOING, call.code, call.command, call.commandSize, call.data, call.dataSize, call.wait, 0);
  const EOSSTS status = LocalDeviceIoControl(call.pipe, 0, nullptr, 0, call.data, call.dataSize, call.count, call.wait,
                                             nullptr, nullptr, 0, true);
  if (status != OS_STS_SUCCESS) OS_LOG(8, "usb>>> %s failed...%d", OsUsbIoctlName(call.code), status);
  return status;
}

// Traced twice on success, first as a request with the size asked for and then as a completion
// with the size that arrived, which can be smaller. Time-out and cancel keep their own statuses,
// so a caller can tell them from a failed transfer.
EOSSTS COsUsbImpl::IoctlRead(const OsUsbIoctlCall& call) {
  IoctlResetCompletion(call);
  TraceIoctl(OS_USBTRACE_REQUEST, call.code, call.command, call.commandSize, call.data, call.dataSize, call.wait, 0);
  const EOSSTS status = LocalDeviceIoControl(call.pipe, 0, nullptr, 0, call.data, call.dataSize, call.count, call.wait,
                                             nullptr, nullptr, 0, true);
  switch (status) {
    case OS_STS_SUCCESS:
      TraceIoctl(OS_USBTRACE_COMPLETION, call.code, call.command, call.commandSize, call.data, *call.count, call.wait,
                 0);
      return OS_STS_SUCCESS;
    case OS_STS_TIMEOUT: OS_LOG(8, "usb>>> BULKIN timeout...%d %d", OS_STS_TIMEOUT, call.pipeTimeout); return OS_STS_TIMEOUT;
    case OS_STS_CANCELLED: OS_LOG(8, "usb>>> BULKIN cancelled...%d", OS_STS_CANCELLED); return OS_STS_CANCELLED;
    default: OS_LOG(8, "usb>>> BULKIN failed...%d", status); return status;
  }
}

EOSSTS COsUsbImpl::IoctlInterrupt(const OsUsbIoctlCall& call) {
  // The count is not passed on, so it stays 0 for the caller. The wait handed over is the resolved
  // one, OS_USB_INFINITE included.
  return HandInterruptRequest(call.pipe, call.command, call.commandSize, call.data, call.dataSize, true, call.wait);
}

EOSSTS COsUsbImpl::IoctlCancel(const OsUsbIoctlCall& call) {
  TraceIoctl(OS_USBTRACE_OUTGOING, call.code, call.command, call.commandSize, call.data, call.dataSize, call.wait, 0);
  // Raised before the event is set, so that a thread woken by the event already finds the flag
  // true.
  if (call.code == OS_USBIOCTL_CANCELIOINTERRUPT) __atomic_store_n(&m_vblInterruptCancel, true, __ATOMIC_RELEASE);
  // The cancel event ends the pipe's wait with 8; the transfer event would send an
  // unfinished transfer to the result fetch, which reports the device lost.
  {
    // The hold keeps the record in place while its event is used. The block ends it before the
    // wait further down, which can last seconds.
    const PipeUse use(this);
    if (!use.Held()) {
      // A close on another thread ends every transfer of the pipes now.
      OS_LOG(1, "usb>>> the pipes are closing...pipe:%s", OsUsbPipeConstantName(call.pipe));
      return OS_STS_DISCONNECTED;
    }
    // The open makes this event for the control pipe and for pipes that were mapped to an
    // endpoint. A pipe the scanner lacks, or a simulated connection, can be without one.
    if (call.record->poseventCancel == nullptr) {
      OS_LOG(1, "usb>>> can't cancel, no handle...");
      return OS_STS_FAIL;
    }
    if (!OsPortEventSet(call.record->poseventCancel)) {
      OS_LOG(1, "usb>>> can't cancel, no handle...");
      return OS_STS_FAIL;
    }
  }
  // Polls in steps of 10 ms, at most 500 times. When the time runs out the result is still
  // success, so success means that the cancel was signalled, not that the thread has let go.
  if (call.code == OS_USBIOCTL_CANCELIOINTERRUPT) {
    // The interrupt thread lets go on its own thread.
    for (int32_t waited = 0; __atomic_load_n(&m_vblInterruptHoldsPause, __ATOMIC_ACQUIRE) && waited < kInterruptReleaseMs;
         waited += 10)
      OsPortSleepMs(10);
  }
  return OS_STS_SUCCESS;
}

// The command carries the new value in and data carries the former one out; either may be null.
EOSSTS COsUsbImpl::IoctlTimeout(const OsUsbIoctlCall& call) {
  // Must pass before the copies below, which move a fixed 4 bytes whatever sizes the caller
  // stated.
  if (!IoctlValueSizesOk(false, call.command, call.commandSize, call.data, call.dataSize)) return OS_STS_FAIL;
  int32_t value = kDefaultUsbTimeoutMs;
  // A missing command and a value of 0 differ: the first sets 120000 ms, the second removes the
  // pipe's limit. Copying bytes also puts no alignment demand on the caller's buffer.
  if (call.command != nullptr) memcpy(&value, call.command, 4);
  const int32_t previous = SetTimeout(call.pipe, value);
  if (call.data != nullptr) {
    memcpy(call.data, &previous, 4);
    *call.count = 4;
  }
  return OS_STS_SUCCESS;
}

// Without a command the pipe's entry goes back to a default OsUsbRetry, so a query that passes
// only data also resets it.
EOSSTS COsUsbImpl::IoctlRetry(const OsUsbIoctlCall& call) {
  if (!IoctlValueSizesOk(true, call.command, call.commandSize, call.data, call.dataSize)) return OS_STS_FAIL;
  // Kept for the caller; a USB transfer itself makes one attempt.
  if (call.command != nullptr)
    memcpy(&m_aretry[call.pipe], call.command, 8);
  else
    m_aretry[call.pipe] = OsUsbRetry{};
  // Read after the store, so the caller gets the setting now in force, whereas IoctlTimeout hands
  // back the previous one.
  if (call.data != nullptr) {
    memcpy(call.data, &m_aretry[call.pipe], 8);
    *call.count = call.dataSize;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::IoctlResetAll(const OsUsbIoctlCall&) {
  // Asked anew on each request. The reset in OpenAndDeviceLock calls UsbResetAll directly and does
  // not pass through this test.
  if (ResetDisabled()) {
    OS_LOG(4, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
    return OS_STS_SUCCESS;
  }
  (void)UsbResetAll(0);  // always 0; a failed reset is logged there
  return OS_STS_SUCCESS;
}

// The SCSI codes are listed in the table for this handler, which keeps them away from
// IoctlChunkCode.
EOSSTS COsUsbImpl::IoctlUnhandled(const OsUsbIoctlCall& call) {
  OS_LOG(64, "unhandled a_eosusbioctl...%d", call.code);
  return OS_STS_FAIL;
}

EOSSTS COsUsbImpl::IoctlShared(const OsUsbIoctlCall& call) {
  EOSSTS status = OS_STS_FAIL;
  // True means the code was recognized and status holds its result, which may itself be a failure;
  // false leads to the rejection below.
  if (IoctlChunkCode(call.code, call.pipe, call.data, call.dataSize, call.count, &status)) return status;
  OS_LOG(1, "usb>>> unrecognized a_eosusbioctl...%d", call.code);
  return OS_STS_FAIL;
}

// Transfer-type callbacks are stored per pipe, connection-wide ones in the extra row at
// OS_USBPIPE_LAST, where the pipe argument plays no part. A new registration overwrites the old
// one, and a null function is stored like any other value.
EOSSTS COsUsbImpl::SetCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackFn a_pfncallback,
                               void* a_pvcallbackarg) {
  switch (a_eosusbcallback) {
    case OS_USBCALLBACK_TRANSFER:
    case 4:
    case OS_USBCALLBACK_SIMULATION: {
      // A pipe number outside this range is not an error: it registers the callback for the whole
      // range.
      const bool one = a_eosusbpipe >= OS_USBPIPE_BULKIN && a_eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT;
      for (int32_t pipe = OS_USBPIPE_BULKIN; pipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++pipe) {
        if (one && pipe != a_eosusbpipe) continue;
        m_apfncallback[pipe][a_eosusbcallback] = a_pfncallback;
        // The simulation handler's argument is kept here as well; only its function has a second,
        // typed copy.
        m_apvcallbackarg[pipe][a_eosusbcallback] = a_pvcallbackarg;
        // The simulation handler has arguments of its own: it was handed over cast.
        if (a_eosusbcallback == OS_USBCALLBACK_SIMULATION)
          m_apfnsimulation[pipe] = reinterpret_cast<OsUsbSimulationFn>(reinterpret_cast<void (*)()>(a_pfncallback));
      }
      return OS_STS_SUCCESS;
    }
    case OS_USBCALLBACK_CONNECTIONCHANGED:
    case 3:
    case 6:
    case 7:
    case OS_USBCALLBACK_PNPLISTCHANGED:
      m_apfncallback[OS_USBPIPE_LAST][a_eosusbcallback] = a_pfncallback;
      m_apvcallbackarg[OS_USBPIPE_LAST][a_eosusbcallback] = a_pvcallbackarg;
      // The monitor is told only if it exists at this moment; otherwise the callback just stays in
      // the table.
      if (a_eosusbcallback == OS_USBCALLBACK_CONNECTIONCHANGED && m_blUseNewPnpList && m_posmonitor != nullptr)
        m_posmonitor->SetConnectionCallback(m_posusb, a_pfncallback, a_pvcallbackarg);
      return OS_STS_SUCCESS;
    default: OS_LOG(1, "usb>>> unrecognized a_eosusbcallback...%d", a_eosusbcallback); return OS_STS_FAIL;
  }
}
