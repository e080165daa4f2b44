// The "InterruptThread": it sleeps until a caller hands it an interrupt request, keeps
// the interrupt pipe for itself by pausing any other process that waits on it, and hands
// every interrupt block to the pipe's transfer callback. Over USB it waits for device
// events until a cancel puts it back to sleep; over the network it reads framed blocks
// from the interrupt socket. A reader that fails ends with one more transfer callback
// carrying the ended flag.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/clock.h"
#include "hostlib/port/event.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

using scanner_cfg::Cfg;

constexpr uint32_t kHeader = sizeof(BlockHeader);
// The largest block the hub writes, header included.
constexpr uint32_t kMaxBlock = 0x200400;
// The longest "USBINT:" line.
constexpr uint32_t kDumpMax = 69;
// The offline reader's look at the connection, and its slices for a cancel or a stop.
constexpr int32_t kOfflineWaitMs = 500;
constexpr int32_t kOfflineSliceMs = 10;

uint32_t Low32(const void* pointer) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)); }

// The request in the callback record's 32-bit layout: size, owner, pipe, input, input
// size, output, output size, byte count; pointers as their low 32 bits.
void PackRequest(uint8_t* area, const OsUsbInterrupt& request, uint32_t count) {
  const uint32_t words[8] = {request.ulSize,
                             Low32(request.posusb),
                             static_cast<uint32_t>(request.eosusbpipe),
                             Low32(request.pvCommand),
                             request.ulCommandSize,
                             Low32(request.pvData),
                             request.ulDataSize,
                             count};
  memcpy(area, words, sizeof words);
}

// "USBINT:" and the bytes received, at most 69 and at most the debug display length.
void DumpInterrupt(const void* bytes, uint32_t count) {
  if (bytes == nullptr) return;
  const long display = g_poslog != nullptr ? g_poslog->GetDebugDisplayLength() : 0;
  uint32_t shown = count < kDumpMax ? count : kDumpMax;
  if (display >= 0 && static_cast<unsigned long>(display) < shown) shown = static_cast<uint32_t>(display);
  char line[8 + 3 * kDumpMax + 1];
  SStrCpy(line, sizeof line, "USBINT:");
  size_t at = strlen(line);
  static const char kHex[] = "0123456789abcdef";
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  for (uint32_t i = 0; i < shown; ++i) {
    line[at++] = ' ';
    line[at++] = kHex[b[i] >> 4];
    line[at++] = kHex[b[i] & 15];
  }
  line[at] = '\0';
  OS_LOG(8, "%s", line);
}

bool RequestUsable(const OsUsbInterrupt& request) {
  if (request.eosusbpipe == OS_USBPIPE_INTERRUPT && request.pvData != nullptr && request.ulDataSize != 0) return true;
  OS_LOG(1, "usb>>> the OsUsbInterrupt structure has invalid data in it...(%d!=%d %p %d)", request.eosusbpipe,
         OS_USBPIPE_INTERRUPT, request.pvData, static_cast<int32_t>(request.ulDataSize));
  return false;
}

void LogRequest(const OsUsbInterrupt& request) {
  OS_LOG(8, "usb>>> OsUsbInterrupt: size=%u pipe=%d in=%p insize=%u out=%p outsize=%u", request.ulSize,
         request.eosusbpipe, request.pvCommand, request.ulCommandSize, request.pvData, request.ulDataSize);
}

}  // namespace

uint32_t OsUsbInterruptThreadFriend(COsThread* a_posthread) {
  OsUsbInterrupt* request = static_cast<OsUsbInterrupt*>(a_posthread->GetArg());
  // A connection being rebuilt starts its thread before the facade points at it.
  COsUsbImpl* impl = request != nullptr && request->posusb != nullptr ? request->posusb->ImplOfInterrupt(request)
                                                                      : nullptr;
  if (impl == nullptr || impl->m_posusbinfo == nullptr) {
    OS_LOG(1, "event>>> OsUsbInterruptThreadFriend bad argument...");
    a_posthread->Exit();
    return 0;
  }
  // The device record for the thread's life, copied by the open that started it: a
  // reconnection may rebuild the connection's, and a connection change may be closing its
  // pipes now.
  std::unique_ptr<OsUsbInfo> own(std::move(impl->m_interruptinfo));
  if (own == nullptr) {
    OS_LOG(1, "usb>>> InterruptThread: no memory for the device record...");
    a_posthread->Exit();
    return 0;
  }
  const int32_t wire = own->osusbfind.eosusbwire;
  if (wire == OS_USBWIRE_USB) {
    OS_LOG(4, "event>>> OsUsbInterruptThreadFriend running on USB...");
  } else if (OsUsbWireIsNetwork(wire)) {
    OS_LOG(1, "event>>> OsUsbInterruptThreadFriend running on ether, wifi, or staticip...");
  } else {
    OS_LOG(1, "event>>> bad wire...%d", wire);
    __atomic_store_n(&impl->m_vblInterruptStarted, true, __ATOMIC_RELEASE);
    a_posthread->Exit();
    return 0;
  }
  // The start common to both readers.
  OS_LOG(8, "usb>>> InterruptThread launched...");
  if (request->eosusbpipe != OS_USBPIPE_INTERRUPT) {
    OS_LOG(1, "usb>>> OsUsbInterrupt not set properly...");
    a_posthread->Exit();
    return 0;
  }
  __atomic_store_n(&impl->m_vblInterruptStarted, true, __ATOMIC_RELEASE);
  const EOSSTS code =
      wire == OS_USBWIRE_USB ? impl->InterruptReadUsb(a_posthread, *own) : impl->InterruptReadNet(a_posthread, *own);
  own.reset();
  impl->InterruptEnd(code);
  a_posthread->Exit();
  return 0;
}

bool COsUsbImpl::InterruptStopping(COsThread* thread) {
  return thread->GetRunState() != 1 || __atomic_load_n(&m_vblIsClosing, __ATOMIC_ACQUIRE);
}

void COsUsbImpl::InterruptSleep(COsThread* thread) {
  if (thread->GetRunState() != 1) return;
  OS_LOG(8, "usb>>> InterruptThread going to sleep...");
  __atomic_store_n(&m_blInterruptThreadAsleep, true, __ATOMIC_RELEASE);
  (void)thread->EventWait(-1, __FILE__, __LINE__);  // a failed wait is a stop: checked next
  __atomic_store_n(&m_blInterruptThreadAsleep, false, __ATOMIC_RELEASE);
  OS_LOG(8, "usb>>> InterruptThread waking up...");
}

// The request's checks and the pause of the other process; the request counts as taken
// either way, so the caller's I/O control stops waiting.
bool COsUsbImpl::InterruptTake(const OsUsbInterrupt& request, const OsUsbInfo& own) {
  bool usable = RequestUsable(request);
  if (usable && PipeRemoteControl(&own, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_PAUSE) != OS_STS_SUCCESS) {
    OS_LOG(1, "usb>>> RemoteControl(pause) failed...");
    usable = false;
  }
  if (usable) {
    // A cancel given once the caller was answered must end the wait that follows.
    __atomic_store_n(&m_vblInterruptCancel, false, __ATOMIC_RELEASE);
    // A close taking the records down on another thread ends the transfer anyway.
    const PipeUse use(this);
    OsPortEvent* cancel = use.Held() ? m_posusbinfo->apipe[OS_USBPIPE_INTERRUPT].poseventCancel : nullptr;
    if (cancel != nullptr) (void)OsPortEventReset(cancel);  // a local event cannot fail once made
    __atomic_store_n(&m_ablInterruptRunning[OS_USBPIPE_INTERRUPT], true, __ATOMIC_RELEASE);
    __atomic_store_n(&m_vblInterruptHoldsPause, true, __ATOMIC_RELEASE);
    __atomic_add_fetch(&m_vlInterruptAccepted, 1, __ATOMIC_ACQ_REL);
  }
  __atomic_add_fetch(&m_vlInterruptTaken, 1, __ATOMIC_ACQ_REL);
  return usable;
}

// The request is given back: the next one may come.
void COsUsbImpl::InterruptRelease() {
  __atomic_store_n(&m_ablInterruptRunning[OS_USBPIPE_INTERRUPT], false, __ATOMIC_RELEASE);
  __atomic_store_n(&m_vblInterruptHoldsPause, false, __ATOMIC_RELEASE);
}

EOSSTS COsUsbImpl::InterruptReadUsb(COsThread* thread, const OsUsbInfo& own) {
  for (;;) {
    // 1. and 2.
    InterruptSleep(thread);
    if (InterruptStopping(thread)) {
      OS_LOG(8, "usb>>> InterruptThread being asked to stop...%d", 0);
      return OS_STS_SUCCESS;
    }
    // 3. to 5.
    const OsUsbInterrupt request = m_interruptrequest;
    if (!InterruptTake(request, own)) continue;
    // 6.
    bool sleepAgain = false;
    while (!sleepAgain && !InterruptStopping(thread)) {
      OsUsbCallbackInfo record{};
      PackRequest(record.abInterrupt, request, 0);
      memset(request.pvData, 0, request.ulDataSize);
      uint32_t count = 0;
      const EOSSTS result = LocalDeviceIoControl(OS_USBPIPE_INTERRUPT, OS_IOCTL_WAIT_ON_DEVICE_EVENT, request.pvCommand,
                                                 request.ulCommandSize, request.pvData, request.ulDataSize, &count,
                                                 OS_USB_INFINITE, &record, thread, 0, true);
      if (result == OS_STS_SUCCESS)
        DumpInterrupt(request.pvData, count < request.ulDataSize ? count : request.ulDataSize);
      switch (result) {
        case OS_STS_SUCCESS:
        case OS_STS_TIMEOUT: break;
        case OS_STS_CANCELLED:
          OS_LOG(8, "usb>>> InterruptThread canceled...");
          __atomic_store_n(&m_vblInterruptCancel, false, __ATOMIC_RELEASE);
          if (strtol(Cfg(OS_CFGTAG_APPLICATIONWHQL), nullptr, 0) == 0)
            (void)PipeRemoteControl(&own, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME);  // logged there
          InterruptRelease();
          sleepAgain = true;
          break;
        case OS_STS_DISCONNECTED: {
          bool again = false;
          const EOSSTS offline = InterruptUsbOffline(thread, own, &again);
          if (!again) return offline;
          sleepAgain = !__atomic_load_n(&m_vblInterruptHoldsPause, __ATOMIC_ACQUIRE);
          break;
        }
        default:
          OS_LOG(1, "usb>>> InterruptThread unknown error...%d", result);
          (void)PipeRemoteControl(&own, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME);  // logged there
          return result;
      }
    }
    if (sleepAgain) continue;
    OS_LOG(8, "usb>>> InterruptThread being asked to stop...");
    (void)PipeRemoteControl(&own, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME);  // logged there
    return OS_STS_SUCCESS;
  }
}

// The device is gone: wait until it is back and ready (again true, the request still
// held), until a cancel (again true, the request given back) or until the stop (again
// false, the thread ends with the code).
EOSSTS COsUsbImpl::InterruptUsbOffline(COsThread* thread, const OsUsbInfo& own, bool* again) {
  OS_LOG(1, "usb>>> InterruptThread offline...");
  for (;;) {
    if (InterruptStopping(thread)) {
      OS_LOG(8, "usb>>> InterruptThread being asked to stop...");
      *again = false;
      return OS_STS_SUCCESS;
    }
    const int32_t connection = __atomic_load_n(&m_posusbinfo->eosusbconnection, __ATOMIC_ACQUIRE);
    if (connection == OS_USBCONNECTION_CONNECTED && m_blDeviceIsReady.load()) {
      OS_LOG(1, "usb>>> InterruptThread online again...%d", connection);
      *again = true;
      return OS_STS_SUCCESS;
    }
    // The pipe's cancel event is not waited on here: the reopen that brings the device
    // back rebuilds it. The cancel code raises a flag of the connection as well.
    bool cancelled = false;
    for (int32_t waited = 0; waited < kOfflineWaitMs && !cancelled && thread->GetRunState() == 1;
         waited += kOfflineSliceMs) {
      OsPortSleepMs(kOfflineSliceMs);
      cancelled = __atomic_exchange_n(&m_vblInterruptCancel, false, __ATOMIC_ACQ_REL);
    }
    if (!cancelled) continue;
    OS_LOG(1, "usb>>> InterruptThread canceled while offline...");
    if (m_osusbopen.bStillImage == 0)
      (void)PipeRemoteControl(&own, OS_USBPIPE_INTERRUPT, OS_USBREMOTECONTROL_RESUME);  // logged there
    InterruptRelease();
    if (thread->GetRunState() == 1) {
      *again = true;
      return OS_STS_SUCCESS;
    }
    OS_LOG(8, "usb>>> InterruptThread being asked to stop...");
    *again = false;
    return OS_STS_SUCCESS;
  }
}

EOSSTS COsUsbImpl::InterruptReadNet(COsThread* thread, const OsUsbInfo& own) {
  bool holding = false;
  for (;;) {
    if (!holding) {
      // Before the first request, and after a request that could not be taken.
      InterruptSleep(thread);
    }
    if (InterruptStopping(thread)) {
      OS_LOG(8, "usb>>> InterruptThread being asked to stop...%d", 0);
      return OS_STS_SUCCESS;
    }
    // 1.
    const OsUsbInterrupt request = m_interruptrequest;
    if (!holding) {
      holding = InterruptTake(request, own);
      if (!holding) continue;
    }
    if (m_blDebugUsb) LogRequest(request);
    // 2. and 3.
    uint32_t count = 0;
    EOSSTS result = OS_STS_SUCCESS;
    if (m_blSimulation) {
      OsUsbSimulationFn simulate = m_apfnsimulation[OS_USBPIPE_INTERRUPT];
      result = simulate == nullptr ? OS_STS_FAIL
                                   : simulate(m_apvcallbackarg[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_SIMULATION],
                                              OS_USBPIPE_INTERRUPT, false, request.pvCommand, request.ulCommandSize,
                                              request.pvData, request.ulDataSize, &count, 0, nullptr, nullptr);
    } else {
      bool noSocket = false;
      result = InterruptNetAttempts(request, &count, &noSocket);
      if (noSocket) {
        OS_LOG(1, "apossocket[OS_USBPIPE_CONTROL] is null...");
        return OS_STS_SUCCESS;
      }
    }
    if (m_blDebugUsb) LogRequest(request);
    // 4.
    switch (result) {
      case OS_STS_SUCCESS: OS_LOG(128, "USBXFR: %d", static_cast<int32_t>(count)); break;
      case OS_STS_TIMEOUT:
        OS_LOG(8, "usb>>> BULKIN timeout...%d %d", result, m_alTimeout[OS_USBPIPE_INTERRUPT]);
        return result;
      case OS_STS_DISCONNECTED: OS_LOG(1, "usb>>> BULKIN failed...%d", result); return result;
      case OS_STS_CANCELLED: OS_LOG(8, "usb>>> BULKIN cancelled...%d", result); return result;
      default: OS_LOG(1, "usb>>> BULKIN failed...%d", result); return result;
    }
  }
}

// Up to the interrupt pipe's retry count attempts at one block (at least one).
EOSSTS COsUsbImpl::InterruptNetAttempts(const OsUsbInterrupt& request, uint32_t* count, bool* noSocket) {
  const int32_t attempts = m_aretry[OS_USBPIPE_INTERRUPT].lRetries > 0 ? m_aretry[OS_USBPIPE_INTERRUPT].lRetries : 1;
  EOSSTS result = OS_STS_DISCONNECTED;
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    if (__atomic_load_n(&m_vblIsClosing, __ATOMIC_ACQUIRE)) return OS_STS_CANCELLED;
    if (attempts > 1) OS_LOG(4, "usb>>> attempt %d of %d", attempt, attempts);
    // Counted from here on, so a socket freed meanwhile by another thread lives until
    // this read has left it.
    NetTransferBegin();
    if (PipeSocket(OS_USBPIPE_INTERRUPT) == nullptr) {
      const EOSSTS reopened = ReopenSockets();
      if (reopened == OS_STS_FAIL || reopened == OS_STS_TIMEOUT || reopened == OS_STS_DISCONNECTED) {
        (void)OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 1, 0, 0);  // a forced close answers 0
        NetTransferEnd();
        result = OS_STS_DISCONNECTED;
        continue;
      }
      if (reopened != OS_STS_SUCCESS) {
        NetTransferEnd();
        return reopened;
      }
    }
    COsSocket* socket = PipeSocket(OS_USBPIPE_INTERRUPT);
    if (socket == nullptr) {
      NetTransferEnd();
      *noSocket = true;
      return OS_STS_SUCCESS;
    }
    bool retry = false;
    result = InterruptNetBlock(socket, request, count, &retry);
    NetTransferEnd();
    if (!retry) return result;
    // The framing is lost with the connection: the next attempt connects again.
    OS_LOG(4, "usbpnp>>> looks like we've lost the connection...");
    DropSocket(OS_USBPIPE_INTERRUPT, kDropAbort);
    (void)OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 1, 0, 0);  // a forced close answers 0
    result = OS_STS_DISCONNECTED;
  }
  return result;
}

// One block: the header read whole within the pipe's time-out, the body into the output
// buffer (a longer body is read to its end and the rest dropped, so the framing holds),
// the "USBINT:" line and the transfer callback. retry: the connection is lost.
EOSSTS COsUsbImpl::InterruptNetBlock(COsSocket* socket, const OsUsbInterrupt& request, uint32_t* count, bool* retry) {
  *count = 0;
  if (m_wHeaderVersion != 1) {
    OS_LOG(1, "usb>>> unsupported version...%d", m_wHeaderVersion);
    return OS_STS_FAIL;
  }
  const int32_t timeout = m_alTimeout[OS_USBPIPE_INTERRUPT] == 0 ? -1 : m_alTimeout[OS_USBPIPE_INTERRUPT];
  BlockHeader header{};
  uint32_t got = 0;
  while (got < kHeader) {
    int32_t n = 0;
    EOSSTS status = socket->Read(reinterpret_cast<uint8_t*>(&header) + got, static_cast<int32_t>(kHeader - got), &n,
                                 timeout, OS_USBPIPE_INTERRUPT, nullptr, nullptr, false);
    if (status == OS_STS_SUCCESS && n <= 0) status = OS_STS_DISCONNECTED;
    if (status != OS_STS_SUCCESS) {
      if (got > 0 && status == OS_STS_DISCONNECTED) {
        OS_LOG(1, "usb>>> header size too small...%d %d %d", static_cast<int32_t>(got), static_cast<int32_t>(kHeader),
               status);
      } else {
        OS_LOG(1, "usb>>> error...%d", status);
      }
      return OS_STS_FAIL;
    }
    got += static_cast<uint32_t>(n);
  }
  if (header.usHeaderLength != kHeader || header.ulLength < kHeader || header.ulLength > kMaxBlock) {
    OS_LOG(1, "usb>>> bad block header...%u %u", header.ulLength, header.usHeaderLength);
    *retry = true;
    return OS_STS_DISCONNECTED;
  }
  const uint32_t body = header.ulLength - kHeader;
  const uint32_t kept = body < request.ulDataSize ? body : request.ulDataSize;
  if (kept < body)
    OS_LOG(4, "usb>>> interrupt block longer than the buffer, the rest is dropped...%u %u", body, request.ulDataSize);
  uint8_t* out = static_cast<uint8_t*>(request.pvData);
  uint8_t scratch[4096];
  uint32_t read = 0;
  EOSSTS status = OS_STS_SUCCESS;
  while (read < body && status == OS_STS_SUCCESS) {
    int32_t n = 0;
    const bool into = read < kept;
    const uint32_t want = into ? kept - read : (body - read < sizeof scratch ? body - read : sizeof scratch);
    status = socket->Read(into ? out + read : scratch, static_cast<int32_t>(want), &n, timeout, OS_USBPIPE_INTERRUPT,
                          nullptr, nullptr, false);
    if (status == OS_STS_SUCCESS && n <= 0) status = OS_STS_DISCONNECTED;
    if (status == OS_STS_SUCCESS) read += static_cast<uint32_t>(n);
  }
  *count = read < kept ? read : kept;
  DumpInterrupt(out, *count);
  if (m_apfncallback[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_TRANSFER] != nullptr) {
    OsUsbCallbackInfo record{};
    record.lSize = sizeof record;
    record.eosusbpipe = OS_USBPIPE_INTERRUPT;
    record.eosusbcallback = OS_USBCALLBACK_TRANSFER;
    record.pvContext = Low32(m_apvcallbackarg[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_TRANSFER]);
    record.lTimeout = m_alTimeout[OS_USBPIPE_INTERRUPT];
    const uint32_t output = Low32(request.pvData);
    memcpy(record.abInterrupt + 20, &output, 4);
    memcpy(record.abInterrupt + 28, count, 4);
    record.ulDevice = Low32(m_posusb);
    (void)InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, &record);  // its code is the caller's
  }
  if (status == OS_STS_SUCCESS) return OS_STS_SUCCESS;
  if (status == OS_STS_FAIL || status == OS_STS_TIMEOUT || status == OS_STS_DISCONNECTED) {
    *retry = true;
    return OS_STS_DISCONNECTED;
  }
  return status;
}

void COsUsbImpl::InterruptEnd(EOSSTS code) {
  __atomic_store_n(&m_vblInterruptHoldsPause, false, __ATOMIC_RELEASE);
  if (code != OS_STS_SUCCESS && m_apfncallback[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_TRANSFER] != nullptr) {
    OsUsbCallbackInfo record{};
    record.lSize = sizeof record;
    record.eosusbpipe = OS_USBPIPE_INTERRUPT;
    record.eosusbcallback = OS_USBCALLBACK_TRANSFER;
    record.pvContext = Low32(m_apvcallbackarg[OS_USBPIPE_INTERRUPT][OS_USBCALLBACK_TRANSFER]);
    record.lEnded = 1;
    record.ulDevice = Low32(m_posusb);
    (void)InvokeCallback(OS_USBPIPE_INTERRUPT, OS_USBCALLBACK_TRANSFER, &record);  // nothing follows it
  }
  __atomic_store_n(&m_ablInterruptRunning[OS_USBPIPE_INTERRUPT], false, __ATOMIC_RELEASE);
  OS_LOG(8, "usb>>> InterruptThread exiting...");
}
