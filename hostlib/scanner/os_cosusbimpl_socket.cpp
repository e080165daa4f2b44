// Network pipe I/O of a connection: every pipe is one TCP connection to the hub, and
// every block in either direction carries a BlockHeader.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

// The hub takes no block above this total, header included.
constexpr uint32_t kMaxBlock = 0x200400;
constexpr uint32_t kHeader = sizeof(BlockHeader);

bool Holds(const void* data, uint32_t size, const char* text) {
  return data != nullptr && size != 0 && StrNstr(static_cast<const char*>(data), text, size) != nullptr;
}

using scanner_cfg::Cfg;

// The configured default time-out of a pipe.
int32_t DefaultTimeout(int32_t pipe) {
  uint32_t tag = OS_CFGTAG_FORCENETTIMEOUTLOCKINREAD;
  if (pipe == OS_USBPIPE_BULKIN || pipe == OS_USBPIPE_IMAGEFRONT || pipe == OS_USBPIPE_IMAGEREAR)
    tag = OS_CFGTAG_FORCENETTIMEOUTBULKINREAD;
  else if (pipe == OS_USBPIPE_BULKOUT)
    tag = OS_CFGTAG_FORCENETTIMEOUTBULKOUTWRITE;
  return static_cast<int32_t>(strtol(Cfg(tag), OsCfgEndPtr(), 0));
}

// A pipe time-out of 0 has no limit; the socket layer's reads take -1 for that.
int32_t ReadTimeout(int32_t timeout) { return timeout == 0 ? -1 : timeout; }

bool WritingPipe(int32_t pipe) {
  return pipe == OS_USBPIPE_BULKOUT || pipe == OS_USBPIPE_LOCKOUT || pipe == OS_USBPIPE_MGROUT ||
         pipe == OS_USBPIPE_BULKOUTINTERRUPT;
}

// The longest a full close waits for the network transfers it cancelled.
constexpr int32_t kNetTransferStopMs = 70000;

}  // namespace

void COsUsbImpl::ResetInterruptRequest(int32_t pipe) {
  m_interruptrequest = OsUsbInterrupt{};
  m_interruptrequest.ulSize = 32;
  m_interruptrequest.posusb = m_posusb;
  m_interruptrequest.eosusbpipe = pipe;
}

EOSSTS COsUsbImpl::HandInterruptRequest(int32_t pipe, void* command, uint32_t commandSize, void* data,
                                        uint32_t dataSize, bool trace, int32_t wait) {
  // The interrupt thread sets these flags from its own thread.
  if (__atomic_load_n(&m_ablInterruptRunning[pipe], __ATOMIC_ACQUIRE)) {
    OS_LOG(1, "usb>>> an interrupt request is already running...");
    return OS_STS_FAIL;
  }
  if (m_posthreadInterrupt == nullptr || m_posthreadInterrupt->GetState() == 3) {
    OS_LOG(1, "usb>>> the Interrupt Thread isn't running...");
    return OS_STS_FAIL;
  }
  if (trace) TraceIoctl(OS_USBTRACE_REQUEST, OS_USBIOCTL_INTERRUPT, command, commandSize, data, dataSize, wait, 0);
  ResetInterruptRequest(pipe);
  m_interruptrequest.pvCommand = command;
  m_interruptrequest.ulCommandSize = commandSize;
  m_interruptrequest.pvData = data;
  m_interruptrequest.ulDataSize = dataSize;
  __atomic_store_n(&m_vblInterruptHoldsPause, false, __ATOMIC_RELEASE);
  const uint32_t taken = __atomic_load_n(&m_vlInterruptTaken, __ATOMIC_ACQUIRE);
  const uint32_t accepted = __atomic_load_n(&m_vlInterruptAccepted, __ATOMIC_ACQUIRE);
  (void)m_posthreadInterrupt->EventSet(1);  // a thread that ended is seen below
  for (;;) {
    if (__atomic_load_n(&m_vblInterruptHoldsPause, __ATOMIC_ACQUIRE)) return OS_STS_SUCCESS;
    // The thread kept the request (and may be done with it already), or looked at it and
    // went back to sleep (bad data, no pause).
    if (__atomic_load_n(&m_vlInterruptAccepted, __ATOMIC_ACQUIRE) != accepted) return OS_STS_SUCCESS;
    if (__atomic_load_n(&m_vlInterruptTaken, __ATOMIC_ACQUIRE) != taken) {
      OS_LOG(1, "usb>>> the Interrupt Thread refused the request...");
      return OS_STS_FAIL;
    }
    if (m_posthreadInterrupt->GetState() == 3) {
      OS_LOG(1, "usb>>> the Interrupt Thread isn't running...");
      return OS_STS_FAIL;
    }
    (void)OsSleep(0, __FILE__, __LINE__);  // yields only
  }
}

// One I/O-control request over the network as its handler sees it.
struct OsUsbSocketCall {
  int32_t code;
  int32_t pipe;
  void* command;
  uint32_t commandSize;
  void* data;
  uint32_t dataSize;
  uint32_t* count;
  int32_t timeout;   // the call's own, 0 for the pipe's
  int32_t attempts;  // the pipe's retry count, at least 1
  int32_t wait;      // reads: the socket wait, -1 without limit
  bool isLock;       // "lockin" or "lockout"
  bool traceStatus;  // false: the request ends without its "USBSTS" line
};

COsSocket* COsUsbImpl::PipeSocket(int32_t pipe) {
  return __atomic_load_n(&m_posusbinfo->apossocket[pipe], __ATOMIC_ACQUIRE);
}

void COsUsbImpl::NetTransferBegin() {
  OsSpinLockGuard guard(&m_lSpinNetSockets);
  ++m_lNetTransfersInFlight;
}

void COsUsbImpl::NetTransferEnd() {
  RetiredSocket gone[sizeof m_aretiredsocket / sizeof m_aretiredsocket[0]];
  int32_t count = 0;
  {
    OsSpinLockGuard guard(&m_lSpinNetSockets);
    if (--m_lNetTransfersInFlight > 0) return;
    if (m_blNetPartialResetPending) {
      memset(m_ablPartialBlock, 0, sizeof m_ablPartialBlock);
      memset(m_ablockheaderPartial, 0, sizeof m_ablockheaderPartial);
      m_blNetPartialResetPending = false;
    }
    count = m_lRetiredSockets;
    memcpy(gone, m_aretiredsocket, sizeof m_aretiredsocket[0] * static_cast<size_t>(count));
    m_lRetiredSockets = 0;
  }
  // No transfer uses them any more: closed and deleted outside the guard (a graceful
  // close waits for the peer).
  for (int32_t i = 0; i < count; ++i) EndSocket(gone[i].socket, gone[i].how);
}

void COsUsbImpl::DropSocket(int32_t pipe, int how) {
  COsSocket* socket = nullptr;
  {
    OsSpinLockGuard guard(&m_lSpinNetSockets);
    socket = __atomic_exchange_n(&m_posusbinfo->apossocket[pipe], nullptr, __ATOMIC_ACQ_REL);
    if (socket == nullptr) return;
    if (m_lNetTransfersInFlight > 0) {
      // A transfer may be inside it: it wakes, and the last transfer to end frees it.
      socket->Cancel();
      if (m_lRetiredSockets < static_cast<int32_t>(sizeof m_aretiredsocket / sizeof m_aretiredsocket[0])) {
        m_aretiredsocket[m_lRetiredSockets++] = RetiredSocket{socket, how};
      } else {
        OS_LOG(1, "usb>>> too many sockets wait to be freed, pipe %d stays to the end of the process...", pipe);
      }
      return;
    }
  }
  EndSocket(socket, how);
}

void COsUsbImpl::EndSocket(COsSocket*& socket, int how) {
  if (how == kDropCancel)
    socket->Cancel();
  else
    socket->Close(how == kDropGraceful);
  OS_DELETE(socket);
}

void COsUsbImpl::EndNetTransfers(int32_t limitMs) {
  bool logged = false;
  for (int32_t waited = 0; waited < limitMs; ++waited) {
    {
      OsSpinLockGuard guard(&m_lSpinNetSockets);
      if (m_lNetTransfersInFlight == 0) return;
      // A cancel is taken by the wait it ends: it is set again until every transfer is
      // out. The lock pipes stay for the unlock.
      for (int32_t pipe = 1; pipe < OS_USBPIPE_LAST; ++pipe) {
        if (pipe == OS_USBPIPE_LOCKIN || pipe == OS_USBPIPE_LOCKOUT) continue;
        COsSocket* socket = PipeSocket(pipe);
        if (socket != nullptr) socket->Cancel();
      }
    }
    if (!logged) OS_LOG(4, "usb>>> closing osusb: ending the network transfers...");
    logged = true;
    (void)OsSleep(1, __FILE__, __LINE__);  // the wait's own status says nothing
  }
  OS_LOG(1, "usb>>> closing osusb: network transfers still running...");
}

void COsUsbImpl::FreeSockets() {
  if (m_posusbinfo == nullptr) return;
  const int32_t wire = m_posusbinfo->osusbfind.eosusbwire;
  if (wire != OS_USBWIRE_ETHER && wire != OS_USBWIRE_WIFI && wire != OS_USBWIRE_STATICIP) return;
  {
    // A transfer in flight still reads its pipe's partial block: the reset waits for it.
    OsSpinLockGuard guard(&m_lSpinNetSockets);
    if (m_lNetTransfersInFlight > 0) {
      m_blNetPartialResetPending = true;
    } else {
      memset(m_ablPartialBlock, 0, sizeof m_ablPartialBlock);
      memset(m_ablockheaderPartial, 0, sizeof m_ablockheaderPartial);
    }
  }
  auto closePipe = [this](int32_t pipe) {
    if (pipe <= 0 || pipe >= OS_USBPIPE_LAST) return;
    DropSocket(pipe, WritingPipe(pipe) ? kDropGraceful : kDropAbort);
  };
  for (int i = 12; i >= 0; --i) closePipe(m_aeosusbpipeOpenOrder[i]);
  for (int32_t pipe = 1; pipe < OS_USBPIPE_LAST; ++pipe) closePipe(pipe);
  m_blLockRequestWritten = false;
  m_blUnlockRequestWritten = false;
  OS_LOG(4, "usb>>> FreeSockets...");
}

EOSSTS COsUsbImpl::ReopenSockets() {
  // The lock's own thread is inside an exchange or an unlock, which make the pipes
  // themselves; asking the lock again would wait on its own spin for ever.
  if (HoldsDeviceSpin() || __atomic_load_n(&m_vblIsClosing, __ATOMIC_ACQUIRE)) {
    OS_LOG(4, "usb>>> no reopen inside the lock or the close...");
    return OS_STS_FAIL;
  }
  return OpenSocketAndDeviceLock(nullptr, true, false);
}

EOSSTS COsUsbImpl::IoctlSocket(int32_t code, void* command, uint32_t commandSize, void* data, uint32_t dataSize,
                               uint32_t* count, bool reconnectOnly, int32_t timeout) {
  // Counted from the start, so a close that saw no transfer in flight is seen by the
  // check below, and no socket a running request uses is freed under it.
  NetTransferBegin();
  const EOSSTS refused = SocketRefusal(code, reconnectOnly);
  if (refused != OS_STS_SUCCESS) {
    NetTransferEnd();
    return refused;
  }
  uint32_t ignored = 0;
  if (count == nullptr) count = &ignored;
  *count = 0;
  const int32_t pipe = OsUsbIoctlPipe(code);
  OsUsbSocketCall call{code,
                       pipe,
                       command,
                       commandSize,
                       data,
                       dataSize,
                       count,
                       timeout,
                       m_aretry[pipe].lRetries > 0 ? m_aretry[pipe].lRetries : 1,
                       0,
                       code == OS_USBIOCTL_LOCKIN || code == OS_USBIOCTL_LOCKOUT,
                       true};
  const EOSSTS status = (this->*SocketHandlerOf(code))(call);
  NetTransferEnd();
  if (call.traceStatus) OS_LOG(128, "USBSTS: %d", status);
  return status;
}

EOSSTS COsUsbImpl::SocketRefusal(int32_t code, bool reconnectOnly) {
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call init first...");
    return OS_STS_FAIL;
  }
  // A close on another thread clears it.
  if (__atomic_load_n(&m_lIsOpen, __ATOMIC_ACQUIRE) == 0) {
    if (code == OS_USBIOCTL_LOCKIN || code == OS_USBIOCTL_LOCKOUT) {
      OS_LOG(4, "usb>>> allowing locking IO, even though we don't think we're open...");
    } else {
      OS_LOG(1, "m_lIsOpen isn't open...");
      return OS_STS_FAIL;
    }
  }
  if (code <= 0 || code >= OS_USBIOCTL_LAST) {
    OS_LOG(1, "usb>>> unrecognized a_eosusbioctl...%d", code);
    return OS_STS_FAIL;
  }
  const int32_t pipe = OsUsbIoctlPipe(code);
  if (code != OS_USBIOCTL_CANCELIOINTERRUPT && m_posusbinfo->eosusbconnection != OS_USBCONNECTION_CONNECTED) {
    OS_LOG(4, "IoctlSocket:: reconnecting...%d %d %d", pipe, m_posusbinfo->eosusbconnection,
           PipeSocket(pipe) != nullptr ? 1 : 0);
    if (reconnectOnly)
      __atomic_store_n(&m_posusbinfo->eosusbconnection, OS_USBCONNECTION_CONNECTED, __ATOMIC_RELEASE);
    else
      (void)OsUsbSetConnection(OS_USBCONNECTION_CONNECTED, 0, 0, 0);  // the state below says how it went
    if (m_posusbinfo->eosusbconnection != OS_USBCONNECTION_CONNECTED) {
      OS_LOG(1, "usb>>> device is offline...");
      return OS_STS_DISCONNECTED;
    }
  }
  return OS_STS_SUCCESS;
}

COsUsbImpl::SocketHandler COsUsbImpl::SocketHandlerOf(int32_t code) {
  struct Entry {
    int32_t code;
    SocketHandler handler;
  };
  static const Entry kHandlers[] = {
      {OS_USBIOCTL_BULKOUT, &COsUsbImpl::SocketWrite},
      {OS_USBIOCTL_LOCKOUT, &COsUsbImpl::SocketWrite},
      {OS_USBIOCTL_MGROUT, &COsUsbImpl::SocketWrite},
      {OS_USBIOCTL_BULKOUTINTERRUPT, &COsUsbImpl::SocketWrite},
      {OS_USBIOCTL_BULKIN, &COsUsbImpl::SocketRead},
      {OS_USBIOCTL_IMAGEFRONT, &COsUsbImpl::SocketRead},
      {OS_USBIOCTL_IMAGEREAR, &COsUsbImpl::SocketRead},
      {OS_USBIOCTL_BULKINVARIABLE, &COsUsbImpl::SocketRead},
      {OS_USBIOCTL_IMAGEFRONTVARIABLE, &COsUsbImpl::SocketRead},
      {OS_USBIOCTL_IMAGEREARVARIABLE, &COsUsbImpl::SocketRead},
      {OS_USBIOCTL_LOCKIN, &COsUsbImpl::SocketRead},
      {OS_USBIOCTL_MGRIN, &COsUsbImpl::SocketRead},
      {OS_USBIOCTL_INTERRUPT, &COsUsbImpl::SocketInterrupt},
      {OS_USBIOCTL_CANCELIOBULKIN, &COsUsbImpl::SocketCancel},
      {OS_USBIOCTL_CANCELIOBULKOUT, &COsUsbImpl::SocketCancel},
      {OS_USBIOCTL_CANCELIOCONTROL, &COsUsbImpl::SocketCancel},
      {OS_USBIOCTL_CANCELIOIMAGEFRONT, &COsUsbImpl::SocketCancel},
      {OS_USBIOCTL_CANCELIOIMAGEREAR, &COsUsbImpl::SocketCancel},
      {OS_USBIOCTL_CANCELIOINTERRUPT, &COsUsbImpl::SocketCancel},
      {OS_USBIOCTL_CANCELIOLOCKIN, &COsUsbImpl::SocketCancel},
      {OS_USBIOCTL_CANCELIOLOCKOUT, &COsUsbImpl::SocketCancel},
      {OS_USBIOCTL_CANCELIOMGRIN, &COsUsbImpl::SocketCancel},
      {OS_USBIOCTL_CANCELIOMGROUT, &COsUsbImpl::SocketCancel},
      {OS_USBIOCTL_TIMEOUTBULKIN, &COsUsbImpl::SocketTimeout},
      {OS_USBIOCTL_TIMEOUTBULKOUT, &COsUsbImpl::SocketTimeout},
      {OS_USBIOCTL_TIMEOUTCONTROL, &COsUsbImpl::SocketTimeout},
      {OS_USBIOCTL_TIMEOUTIMAGEFRONT, &COsUsbImpl::SocketTimeout},
      {OS_USBIOCTL_TIMEOUTIMAGEREAR, &COsUsbImpl::SocketTimeout},
      {OS_USBIOCTL_TIMEOUTINTERRUPT, &COsUsbImpl::SocketTimeout},
      {OS_USBIOCTL_RETRYBULKIN, &COsUsbImpl::SocketRetry},
      {OS_USBIOCTL_RETRYBULKOUT, &COsUsbImpl::SocketRetry},
      {OS_USBIOCTL_RETRYCONTROL, &COsUsbImpl::SocketRetry},
      {OS_USBIOCTL_RETRYIMAGEFRONT, &COsUsbImpl::SocketRetry},
      {OS_USBIOCTL_RETRYIMAGEREAR, &COsUsbImpl::SocketRetry},
      {OS_USBIOCTL_RETRYINTERRUPT, &COsUsbImpl::SocketRetry},
      {OS_USBIOCTL_RESETALL, &COsUsbImpl::SocketResetAll},
      {OS_USBIOCTL_CONTROL, &COsUsbImpl::SocketControl},
  };
  for (const Entry& entry : kHandlers)
    if (entry.code == code) return entry.handler;
  return &COsUsbImpl::SocketShared;
}

// Write: "bulkout", "lockout", "mgrout", "bulkoutinterrupt".
EOSSTS COsUsbImpl::SocketWrite(OsUsbSocketCall& call) {
  const int32_t pipe = call.pipe;
  if (m_blSimulation && m_apfncallback[pipe][0] != nullptr) {
    call.traceStatus = false;
    return m_apfncallback[pipe][0](m_apvcallbackarg[pipe][0]);
  }
  TraceIoctl(OS_USBTRACE_OUTGOING, call.code, call.command, call.commandSize, call.data, call.dataSize,
             m_alTimeout[pipe], 0);
  // 1. The lock flags describe this write from now on.
  m_blLockRequestWritten = false;
  m_blUnlockRequestWritten = false;
  // 2. An unlock without its socket goes nowhere.
  if (call.isLock && PipeSocket(pipe) == nullptr && Holds(call.data, call.dataSize, "<resourceunlock>")) {
    OS_LOG(128, "USBXFR: 0 (already disconnected)");
    return OS_STS_SUCCESS;
  }
  // 3. A missing socket is made again through the lock.
  if (PipeSocket(pipe) == nullptr) {
    const EOSSTS status = ReopenSockets();
    if (status != OS_STS_SUCCESS) {
      OS_LOG(1, "usb>>> OpenSocketAndDeviceLock failed...");
      call.traceStatus = false;
      return status;
    }
  }
  // 4. The block: the header, then the data.
  if (m_wHeaderVersion != 1) {
    OS_LOG(1, "usb>>> unsupported version...%d", m_wHeaderVersion);
    call.traceStatus = false;
    return OS_STS_FAIL;
  }
  // An empty write sends nothing: the hub drops a connection for an empty block.
  if (call.dataSize == 0 || call.data == nullptr) {
    OS_LOG(128, "USBXFR: 0");
    return OS_STS_SUCCESS;
  }
  // A write above the hub's largest block goes out as several blocks.
  const uint32_t chunk = kMaxBlock - kHeader;
  const uint32_t blockSize = (call.dataSize < chunk ? call.dataSize : chunk) + kHeader;
  uint8_t* block = static_cast<uint8_t*>(OsMemAlloc(blockSize, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (block == nullptr) {
    OS_LOG(1, "usb>>> OsMemAlloc failed...");
    call.traceStatus = false;
    return OS_STS_FAIL;
  }
  // 5 to 7. The attempts.
  const EOSSTS status = SocketWriteAttempts(call, block);
  OsMemFree(block, __FILE__, __LINE__, 0, true);
  // 8. The outcome.
  if (status != OS_STS_SUCCESS)
    OS_LOG(8, "usb>>> Socket write failed...%d", status);
  else
    OS_LOG(128, "USBXFR: %d", static_cast<int>(*call.count));
  return status;
}

EOSSTS COsUsbImpl::SocketWriteAttempts(OsUsbSocketCall& call, uint8_t* block) {
  const int32_t pipe = call.pipe;
  EOSSTS status = OS_STS_SUCCESS;
  for (int32_t attempt = 1; attempt <= call.attempts; ++attempt) {
    if (call.attempts > 1) OS_LOG(4, "usb>>> attempt %d of %d", attempt, call.attempts);
    if (PipeSocket(pipe) == nullptr && ReopenSockets() != OS_STS_SUCCESS) {
      status = OS_STS_DISCONNECTED;
      continue;
    }
    // The lock can answer 0 and leave the pipe without a socket (it was held already).
    COsSocket* socket = PipeSocket(pipe);
    if (socket == nullptr) {
      OS_LOG(1, "apossocket[%d] is null...", pipe);
      return OS_STS_FAIL;
    }
    uint32_t sent = 0;
    status = SocketWriteBlocks(call, socket, block, &sent);
    if (status == OS_STS_DISCONNECTED || status == OS_STS_FAIL || status == OS_STS_TIMEOUT) {
      status = SocketWriteFailed(call, status);
      continue;
    }
    if (call.isLock) {
      m_blLockRequestWritten = Holds(call.data, call.dataSize, "<resourcelock>");
      m_blUnlockRequestWritten = Holds(call.data, call.dataSize, "<resourceunlock>");
    }
    *call.count = sent;
    break;
  }
  return status;
}

EOSSTS COsUsbImpl::SocketWriteBlocks(OsUsbSocketCall& call, COsSocket* socket, uint8_t* block, uint32_t* sent) {
  const int32_t pipe = call.pipe;
  const uint32_t chunk = kMaxBlock - kHeader;
  EOSSTS status = OS_STS_SUCCESS;
  for (uint32_t offset = 0; offset < call.dataSize && status == OS_STS_SUCCESS;) {
    const uint32_t piece = call.dataSize - offset < chunk ? call.dataSize - offset : chunk;
    const BlockHeader header{piece + kHeader, m_wHeaderVersion, static_cast<uint16_t>(kHeader), 0,
                             static_cast<uint32_t>(m_lLockId)};
    memcpy(block, &header, kHeader);
    memcpy(block + kHeader, static_cast<const uint8_t*>(call.data) + offset, piece);
    int32_t written = 0;
    status = socket->Write(block, static_cast<int32_t>(piece + kHeader), &written, m_alTimeout[pipe], 0);
    if (status == OS_STS_DISCONNECTED) {
      status = socket->Write(block, static_cast<int32_t>(piece + kHeader), &written, m_alTimeout[pipe], 0);
      if (status == OS_STS_SUCCESS) OS_LOG(4, "usbpnp>>> retry (we may be recovering from a lock timeout)...");
    }
    if (written > static_cast<int32_t>(kHeader)) *sent += static_cast<uint32_t>(written) - kHeader;
    offset += piece;
  }
  return status;
}

// A write that failed after its retry: busy for a lock request, else the connection is
// lost. The sockets go either way.
EOSSTS COsUsbImpl::SocketWriteFailed(OsUsbSocketCall& call, EOSSTS status) {
  if (status == OS_STS_DISCONNECTED && call.isLock && Holds(call.data, call.dataSize, "<resourcelock>")) {
    FreeSockets();
    return OS_STS_BUSY;
  }
  FreeSockets();
  (void)OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 1, call.isLock ? 1 : 0, 0);  // a forced close answers 0
  return OS_STS_DISCONNECTED;
}

// Read: "bulkin", "imagefront", "imagerear", the three "variable" reads, "lockin", "mgrin".
EOSSTS COsUsbImpl::SocketRead(OsUsbSocketCall& call) {
  const int32_t pipe = call.pipe;
  if (m_blSimulation && m_apfncallback[pipe][0] != nullptr) {
    call.traceStatus = false;
    return m_apfncallback[pipe][0](m_apvcallbackarg[pipe][0]);
  }
  call.wait = ReadTimeout(call.timeout != 0 ? call.timeout : m_alTimeout[pipe]);
  TraceIoctl(OS_USBTRACE_REQUEST, call.code, call.command, call.commandSize, call.data, call.dataSize, call.wait, 0);
  // 1. After an unlock the hub has closed the lock connection: that is the answer.
  if (call.isLock && PipeSocket(pipe) == nullptr && m_blUnlockRequestWritten) {
    m_blUnlockRequestWritten = false;
    OS_LOG(128, "USBXFR: 0 (already disconnected)");
    return OS_STS_SUCCESS;
  }
  // 2 to 7. The attempts.
  EOSSTS status = OS_STS_SUCCESS;
  for (int32_t attempt = 1; attempt <= call.attempts; ++attempt) {
    if (call.attempts > 1) OS_LOG(4, "usb>>> attempt %d of %d", attempt, call.attempts);
    bool again = false;
    status = SocketReadAttempt(call, &again);
    if (!call.traceStatus) return status;
    if (!again) break;
  }
  // 8. The outcome.
  SocketReadLog(call, status);
  if (status == OS_STS_SUCCESS)
    TraceIoctl(OS_USBTRACE_COMPLETION, call.code, call.command, call.commandSize, call.data, *call.count, call.wait, 0);
  return status;
}

// One attempt; again is set when the next attempt, if any, should follow. A request that
// ends at once clears call.traceStatus.
EOSSTS COsUsbImpl::SocketReadAttempt(OsUsbSocketCall& call, bool* again) {
  const int32_t pipe = call.pipe;
  if (PipeSocket(pipe) == nullptr) (void)ReopenSockets();  // still missing: said below
  COsSocket* socket = PipeSocket(pipe);
  if (socket == nullptr) {
    OS_LOG(1, "apossocket[%d] is null...", pipe);
    call.traceStatus = false;
    return OS_STS_FAIL;
  }
  uint32_t want = 0;
  EOSSTS status = OS_STS_SUCCESS;
  if (m_ablPartialBlock[pipe]) {
    // 3. The rest of a block already begun.
    const uint32_t remaining = m_ablockheaderPartial[pipe].ulLength;
    want = call.dataSize < remaining ? call.dataSize : remaining;
    if (call.dataSize > remaining)
      OS_LOG(1, "usb>>> size error, request greater than available...%d >= %d", call.dataSize, remaining);
    m_ablockheaderPartial[pipe].ulLength = remaining - want;
    if (m_ablockheaderPartial[pipe].ulLength == 0) m_ablPartialBlock[pipe] = false;
  } else {
    // 4 and 5. A new block.
    if (m_wHeaderVersion != 1) {
      OS_LOG(1, "usb>>> unsupported version...%d", m_wHeaderVersion);
      call.traceStatus = false;
      return OS_STS_FAIL;
    }
    status = SocketReadHeader(call, socket, &want);
    if (status != OS_STS_SUCCESS) {
      // 7. A failed header read.
      *call.count = 0;
      if (call.isLock) {
        if (m_blUnlockRequestWritten) {
          FreeSockets();
          return OS_STS_SUCCESS;
        }
        if (m_blLockRequestWritten) {
          FreeSockets();
          return OS_STS_BUSY;
        }
      }
      return SocketReadFailed(call, status, again);
    }
  }
  // 6. The data.
  status = SocketReadData(call, socket, want);
  if (status == OS_STS_SUCCESS) return status;
  return SocketReadFailed(call, status, again);
}

EOSSTS COsUsbImpl::SocketReadHeader(OsUsbSocketCall& call, COsSocket* socket, uint32_t* want) {
  const int32_t pipe = call.pipe;
  BlockHeader header{};
  uint32_t got = 0;
  EOSSTS status = OS_STS_SUCCESS;
  const bool quiet = call.isLock && m_blUnlockRequestWritten;
  while (got < kHeader && status == OS_STS_SUCCESS) {
    int32_t n = 0;
    status = socket->Read(reinterpret_cast<uint8_t*>(&header) + got, static_cast<int32_t>(kHeader - got), &n, call.wait,
                          pipe, nullptr, nullptr, quiet);
    if (status == OS_STS_SUCCESS && n <= 0) status = OS_STS_DISCONNECTED;
    if (status == OS_STS_SUCCESS) {
      got += static_cast<uint32_t>(n);
      if (got < kHeader) OS_LOG(4, "usb>>> got partial header %d, reading to...%d", got, kHeader);
    }
  }
  if (status == OS_STS_SUCCESS &&
      (header.usHeaderLength != kHeader || header.ulLength < kHeader || header.ulLength > kMaxBlock)) {
    // A header the hub never writes: the framing is lost with it.
    OS_LOG(1, "usb>>> bad block header...%u %u", header.ulLength, header.usHeaderLength);
    status = OS_STS_DISCONNECTED;
  }
  if (status != OS_STS_SUCCESS) return status;
  if (call.isLock) m_lLockId = static_cast<int32_t>(header.ulLockId);
  const uint32_t payload = header.ulLength - kHeader;
  if (payload > call.dataSize) {
    OS_LOG(4,
           "usb>>> overflow detected, snapping to the caller's value (the smaller one)...data=%d caller=%d "
           "skip=%d net=%d hdr=%d",
           payload, call.dataSize, payload - call.dataSize, header.ulLength, kHeader);
    m_ablockheaderPartial[pipe] = header;
    m_ablockheaderPartial[pipe].ulLength = payload - call.dataSize;
    m_ablPartialBlock[pipe] = true;
    *want = call.dataSize;
  } else {
    m_ablockheaderPartial[pipe] = BlockHeader{};
    m_ablPartialBlock[pipe] = false;
    *want = payload;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::SocketReadData(OsUsbSocketCall& call, COsSocket* socket, uint32_t want) {
  const bool variable = call.code == OS_USBIOCTL_BULKINVARIABLE || call.code == OS_USBIOCTL_IMAGEFRONTVARIABLE ||
                        call.code == OS_USBIOCTL_IMAGEREARVARIABLE;
  uint32_t got = 0;
  EOSSTS status = OS_STS_SUCCESS;
  while (got < want && status == OS_STS_SUCCESS) {
    int32_t n = 0;
    status = socket->Read(static_cast<uint8_t*>(call.data) + got, static_cast<int32_t>(want - got), &n, call.wait,
                          call.pipe, nullptr, nullptr, false);
    if (status == OS_STS_SUCCESS && n <= 0) status = OS_STS_DISCONNECTED;
    if (status == OS_STS_SUCCESS) got += static_cast<uint32_t>(n);
    if (variable) break;
  }
  *call.count = got;
  return status;
}

// A lost connection clears every pipe's partial block and is reported; the next
// attempt, if any, reconnects. Other results end the attempts as they are.
EOSSTS COsUsbImpl::SocketReadFailed(OsUsbSocketCall& call, EOSSTS status, bool* again) {
  if (status != OS_STS_DISCONNECTED && status != OS_STS_FAIL && status != OS_STS_TIMEOUT) return status;
  {
    // Another transfer's pipe may be inside its own partial block: the reset waits for it.
    OsSpinLockGuard guard(&m_lSpinNetSockets);
    if (m_lNetTransfersInFlight > 1) {
      m_blNetPartialResetPending = true;
    } else {
      memset(m_ablPartialBlock, 0, sizeof m_ablPartialBlock);
      memset(m_ablockheaderPartial, 0, sizeof m_ablockheaderPartial);
    }
  }
  if (call.isLock) {
    // A forced close answers 0.
    (void)OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 1, status == OS_STS_DISCONNECTED ? 1 : 0, 0);
  } else {
    OS_LOG(4, "usbpnp>>> looks like we've lost the connection...");
    (void)OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, 0, 0, 0);  // the read ends lost whatever the owner answers
  }
  *again = true;
  return OS_STS_DISCONNECTED;
}

void COsUsbImpl::SocketReadLog(const OsUsbSocketCall& call, EOSSTS status) {
  const int32_t pipe = call.pipe;
  switch (status) {
    case OS_STS_SUCCESS: OS_LOG(128, "USBXFR: %d", static_cast<int>(*call.count)); break;
    case OS_STS_BUSY: OS_LOG(8, "usb>>> eosusbpipe %d busy...%d", pipe, status); break;
    case OS_STS_TIMEOUT: OS_LOG(8, "usb>>> eosusbpipe %d timeout...%d %d", pipe, status, call.wait); break;
    case OS_STS_CANCELLED: OS_LOG(8, "usb>>> eosusbpipe %d cancelled...%d", pipe, status); break;
    default: OS_LOG(8, "usb>>> eosusbpipe %d failed...%d", pipe, status); break;
  }
}

EOSSTS COsUsbImpl::SocketInterrupt(OsUsbSocketCall& call) {
  if (HandInterruptRequest(call.pipe, call.command, call.commandSize, call.data, call.dataSize, false, 0) !=
      OS_STS_SUCCESS) {
    call.traceStatus = false;
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::SocketCancel(OsUsbSocketCall& call) {
  COsSocket* socket = PipeSocket(call.pipe);
  if (socket != nullptr)
    socket->Cancel();
  else
    OS_LOG(4, "we have no socket...");
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::SocketTimeout(OsUsbSocketCall& call) {
  if (!IoctlValueSizesOk(false, call.command, call.commandSize, call.data, call.dataSize)) {
    call.traceStatus = false;
    return OS_STS_FAIL;
  }
  const int32_t pipe = call.pipe;
  const int32_t previous = m_alTimeout[pipe];
  int32_t value = DefaultTimeout(pipe);
  if (call.command != nullptr) memcpy(&value, call.command, 4);
  m_alTimeout[pipe] = value;
  if (call.data != nullptr) {
    memcpy(call.data, &previous, 4);
    *call.count = 4;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::SocketRetry(OsUsbSocketCall& call) {
  if (!IoctlValueSizesOk(true, call.command, call.commandSize, call.data, call.dataSize)) {
    call.traceStatus = false;
    return OS_STS_FAIL;
  }
  const int32_t pipe = call.pipe;
  if (call.command != nullptr) {
    memcpy(&m_aretry[pipe], call.command, 8);
    m_alTimeout[pipe] = m_aretry[pipe].lTimeout;
  } else {
    m_alTimeout[pipe] = DefaultTimeout(pipe);
    m_aretry[pipe] = OsUsbRetry{};
  }
  if (call.data != nullptr) {
    memcpy(call.data, &m_aretry[pipe], 8);
    *call.count = call.dataSize;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbImpl::SocketResetAll(OsUsbSocketCall&) { return OS_STS_SUCCESS; }

EOSSTS COsUsbImpl::SocketControl(OsUsbSocketCall& call) {
  OS_LOG(1, "usb>>> control not supported for sockets...");
  call.traceStatus = false;
  return OS_STS_FAIL;
}

// The codes both wires answer alike; anything else is refused.
EOSSTS COsUsbImpl::SocketShared(OsUsbSocketCall& call) {
  EOSSTS status = OS_STS_SUCCESS;
  if (IoctlChunkCode(call.code, call.pipe, call.data, call.dataSize, call.count, &status)) return status;
  OS_LOG(1, "usb>>> unrecognized a_eosusbioctl...%d", call.code);
  call.traceStatus = false;
  return OS_STS_FAIL;
}
