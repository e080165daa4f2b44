// USB pipe I/O of a connection: the I/O-control requests over the still-image driver's
// transfer routine, and the registration of the connection's callbacks.
#include <cstdlib>
#include <cstring>

#include "hostlib/core/os_coscfg.h"
#include "hostlib/core/os_coslog.h"
#include "hostlib/core/os_cosstring.h"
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
  const long value = strtol(text != nullptr ? text : "", &end, 0);
  return text != nullptr && end != text && value == 0;
}

}  // namespace

EOSSTS COsUsbImpl::Ioctl(int32_t code, void* command, uint32_t commandSize, void* data, uint32_t dataSize,
                         uint32_t* count, bool, int32_t timeout) {
  m_lLastUsbIoctl = code;
  uint32_t ignored = 0;
  if (count == nullptr) count = &ignored;
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call init first...");
    return OS_STS_FAIL;
  }
  if (m_lIsOpen == 0 && code != OS_USBIOCTL_LOCKIN && code != OS_USBIOCTL_LOCKOUT) {
    OS_LOG(1, "m_posusbimpl is null...");
    return OS_STS_FAIL;
  }
  if (code != OS_USBIOCTL_CANCELIOINTERRUPT && m_posusbinfo->eosusbconnection != OS_USBCONNECTION_CONNECTED) {
    OS_LOG(1, "usb>>> device is offline...");
    return OS_STS_DISCONNECTED;
  }
  *count = 0;
  if (code <= OS_USBIOCTL_UNDEFINED || code >= OS_USBIOCTL_LAST) {
    OS_LOG(1, "usb>>> unrecognized a_eosusbioctl...%d", code);
    return OS_STS_FAIL;
  }
  const int32_t pipe = OsUsbIoctlPipe(code);
  OsUsbPipeRecord* record = &m_posusbinfo->apipe[pipe];
  // A pipe time-out of 0 has no limit, as on the network.
  const int32_t pipeTimeout = m_alTimeout[pipe];
  int32_t wait = timeout != 0 ? timeout : pipeTimeout;
  if (wait == 0) wait = OS_USB_INFINITE;

  switch (code) {
    case OS_USBIOCTL_CONTROL: {
      const bool toHost = command != nullptr && commandSize != 0 && (static_cast<uint8_t*>(command)[0] & 0x80) != 0;
      TraceIoctl(toHost ? OS_USBTRACE_REQUEST : OS_USBTRACE_OUTGOING, code, command, commandSize, data, dataSize, wait,
                 0);
      const EOSSTS status =
          LocalDeviceIoControl(OS_USBPIPE_CONTROL, OS_IOCTL_SEND_USB_REQUEST, command, commandSize, data, dataSize,
                               data != nullptr ? count : nullptr, wait, nullptr, nullptr, 0, true);
      if (status != OS_STS_SUCCESS) {
        OS_LOG(8, "usb>>> IOCTL_SEND_USB_REQUEST failed...%d", status);
        return status;
      }
      if (toHost) TraceIoctl(OS_USBTRACE_COMPLETION, code, command, commandSize, data, *count, wait, 0);
      return OS_STS_SUCCESS;
    }

    case OS_USBIOCTL_BULKOUT:
    case OS_USBIOCTL_LOCKOUT:
    case OS_USBIOCTL_MGROUT:
    case OS_USBIOCTL_BULKOUTINTERRUPT: {
      if (record->overlapped.event != nullptr)
        (void)OsPortEventReset(record->overlapped.event);  // a local event cannot fail once made
      TraceIoctl(OS_USBTRACE_OUTGOING, code, command, commandSize, data, dataSize, wait, 0);
      const EOSSTS status =
          LocalDeviceIoControl(pipe, 0, nullptr, 0, data, dataSize, count, wait, nullptr, nullptr, 0, true);
      if (status != OS_STS_SUCCESS) OS_LOG(8, "usb>>> %s failed...%d", OsUsbIoctlName(code), status);
      return status;
    }

    case OS_USBIOCTL_BULKIN:
    case OS_USBIOCTL_IMAGEFRONT:
    case OS_USBIOCTL_IMAGEREAR:
    case OS_USBIOCTL_BULKINVARIABLE:
    case OS_USBIOCTL_IMAGEFRONTVARIABLE:
    case OS_USBIOCTL_IMAGEREARVARIABLE:
    case OS_USBIOCTL_LOCKIN:
    case OS_USBIOCTL_MGRIN: {
      if (record->overlapped.event != nullptr)
        (void)OsPortEventReset(record->overlapped.event);  // a local event cannot fail once made
      TraceIoctl(OS_USBTRACE_REQUEST, code, command, commandSize, data, dataSize, wait, 0);
      const EOSSTS status =
          LocalDeviceIoControl(pipe, 0, nullptr, 0, data, dataSize, count, wait, nullptr, nullptr, 0, true);
      switch (status) {
        case OS_STS_SUCCESS:
          TraceIoctl(OS_USBTRACE_COMPLETION, code, command, commandSize, data, *count, wait, 0);
          return OS_STS_SUCCESS;
        case OS_STS_TIMEOUT:
          OS_LOG(8, "usb>>> BULKIN timeout...%d %d", OS_STS_TIMEOUT, pipeTimeout);
          return OS_STS_TIMEOUT;
        case OS_STS_CANCELLED: OS_LOG(8, "usb>>> BULKIN cancelled...%d", OS_STS_CANCELLED); return OS_STS_CANCELLED;
        default: OS_LOG(8, "usb>>> BULKIN failed...%d", status); return status;
      }
    }

    case OS_USBIOCTL_INTERRUPT:
      return HandInterruptRequest(pipe, command, commandSize, data, dataSize, true, wait);

    case OS_USBIOCTL_CANCELIOBULKIN:
    case OS_USBIOCTL_CANCELIOBULKOUT:
    case OS_USBIOCTL_CANCELIOCONTROL:
    case OS_USBIOCTL_CANCELIOIMAGEFRONT:
    case OS_USBIOCTL_CANCELIOIMAGEREAR:
    case OS_USBIOCTL_CANCELIOINTERRUPT:
    case OS_USBIOCTL_CANCELIOLOCKIN:
    case OS_USBIOCTL_CANCELIOLOCKOUT:
    case OS_USBIOCTL_CANCELIOMGRIN:
    case OS_USBIOCTL_CANCELIOMGROUT:
    case OS_USBIOCTL_CANCELIOBULKOUTINTERRUPT: {
      TraceIoctl(OS_USBTRACE_OUTGOING, code, command, commandSize, data, dataSize, wait, 0);
      // The cancel event ends the pipe's wait with 8; the transfer event would send an
      // unfinished transfer to the result fetch, which reports the device lost.
      if (record->poseventCancel == nullptr) {
        OS_LOG(1, "usb>>> can't cancel, no handle...");
        return OS_STS_FAIL;
      }
      if (!OsPortEventSet(record->poseventCancel)) {
        OS_LOG(1, "usb>>> can't cancel, no handle...");
        return OS_STS_FAIL;
      }
      if (code == OS_USBIOCTL_CANCELIOINTERRUPT) {
        for (int32_t waited = 0; m_vblInterruptHoldsPause && waited < kInterruptReleaseMs; waited += 10)
          OsPortSleepMs(10);
      }
      return OS_STS_SUCCESS;
    }

    case OS_USBIOCTL_TIMEOUTBULKIN:
    case OS_USBIOCTL_TIMEOUTBULKOUT:
    case OS_USBIOCTL_TIMEOUTCONTROL:
    case OS_USBIOCTL_TIMEOUTIMAGEFRONT:
    case OS_USBIOCTL_TIMEOUTIMAGEREAR:
    case OS_USBIOCTL_TIMEOUTINTERRUPT: {
      if (!IoctlValueSizesOk(false, command, commandSize, data, dataSize)) return OS_STS_FAIL;
      int32_t value = kDefaultUsbTimeoutMs;
      if (command != nullptr) memcpy(&value, command, 4);
      const int32_t previous = SetTimeout(pipe, value);
      if (data != nullptr) {
        memcpy(data, &previous, 4);
        *count = 4;
      }
      return OS_STS_SUCCESS;
    }

    case OS_USBIOCTL_RETRYBULKIN:
    case OS_USBIOCTL_RETRYBULKOUT:
    case OS_USBIOCTL_RETRYCONTROL:
    case OS_USBIOCTL_RETRYIMAGEFRONT:
    case OS_USBIOCTL_RETRYIMAGEREAR:
    case OS_USBIOCTL_RETRYINTERRUPT:
      if (!IoctlValueSizesOk(true, command, commandSize, data, dataSize)) return OS_STS_FAIL;
      // Kept for the caller; a USB transfer itself makes one attempt.
      if (command != nullptr)
        memcpy(&m_aretry[pipe], command, 8);
      else
        m_aretry[pipe] = OsUsbRetry{};
      if (data != nullptr) {
        memcpy(data, &m_aretry[pipe], 8);
        *count = dataSize;
      }
      return OS_STS_SUCCESS;

    case OS_USBIOCTL_RESETALL:
      if (ResetDisabled()) {
        OS_LOG(4, "usb>>> IOCTL_RESET_PIPE is disabled (returning success and continuing)...");
        return OS_STS_SUCCESS;
      }
      (void)UsbResetAll(0);  // always 0; a failed reset is logged there
      return OS_STS_SUCCESS;
    case OS_USBIOCTL_SCSIIN:
    case OS_USBIOCTL_SCSIOUT: OS_LOG(64, "unhandled a_eosusbioctl...%d", code); return OS_STS_FAIL;
    default: {
      EOSSTS status = OS_STS_FAIL;
      if (IoctlChunkCode(code, pipe, data, dataSize, count, &status)) return status;
      OS_LOG(1, "usb>>> unrecognized a_eosusbioctl...%d", code);
      return OS_STS_FAIL;
    }
  }
}

EOSSTS COsUsbImpl::SetCallback(int32_t a_eosusbpipe, int32_t a_eosusbcallback, OsUsbCallbackFn a_pfncallback,
                               void* a_pvcallbackarg) {
  switch (a_eosusbcallback) {
    case OS_USBCALLBACK_TRANSFER:
    case 4:
    case OS_USBCALLBACK_SIMULATION: {
      const bool one = a_eosusbpipe >= OS_USBPIPE_BULKIN && a_eosusbpipe <= OS_USBPIPE_BULKOUTINTERRUPT;
      for (int32_t pipe = OS_USBPIPE_BULKIN; pipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++pipe) {
        if (one && pipe != a_eosusbpipe) continue;
        m_apfncallback[pipe][a_eosusbcallback] = a_pfncallback;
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
      if (a_eosusbcallback == OS_USBCALLBACK_CONNECTIONCHANGED && m_blUseNewPnpList && m_posmonitor != nullptr)
        m_posmonitor->SetConnectionCallback(m_posusb, a_pfncallback, a_pvcallbackarg);
      return OS_STS_SUCCESS;
    default: OS_LOG(1, "usb>>> unrecognized a_eosusbcallback...%d", a_eosusbcallback); return OS_STS_FAIL;
  }
}
