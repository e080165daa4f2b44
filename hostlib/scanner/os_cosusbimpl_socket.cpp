// Network pipe I/O of a connection: every pipe is one TCP connection to the hub, and
// every block in either direction carries a BlockHeader.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hostlib/core/os_coscfg.h"
#include "hostlib/core/os_coslog.h"
#include "hostlib/core/os_cosmem.h"
#include "hostlib/core/os_cosstring.h"
#include "hostlib/core/os_handle.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbioctl.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"

namespace {

// The hub takes no block above this total, header included.
constexpr uint32_t kMaxBlock = 0x200400;
constexpr uint32_t kHeader = sizeof(BlockHeader);

bool Holds(const void* data, uint32_t size, const char* text) {
  return data != nullptr && size != 0 && StrNstr(static_cast<const char*>(data), text, size) != nullptr;
}

const char* Cfg(uint32_t tag) {
  const char* value = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return value != nullptr ? value : "";
}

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

}  // namespace

void COsUsbImpl::OsUsbSetConnection(int32_t a_eosusbconnection, bool a_blLost, bool a_blLockPipe, int32_t a_lReserved) {
  (void)a_lReserved;
  if (m_posusbinfo == nullptr || m_vblIsClosing || m_blDisableOsUsbSetConnection) return;
  // The clients' notification comes with the presence monitor; the entry's state is kept here.
  m_posusbinfo->eosusbconnection = a_eosusbconnection;
  m_posusbinfo->osusbfind.eosusbconnection = a_eosusbconnection;
  OS_LOG(4, "usbpnp>>> OsUsbSetConnection...%d lost=%d lockpipe=%d", a_eosusbconnection, a_blLost ? 1 : 0,
         a_blLockPipe ? 1 : 0);
}

void COsUsbImpl::ResetInterruptRequest(int32_t pipe) {
  m_interruptrequest = OsUsbInterrupt{};
  m_interruptrequest.ulSize = 32;
  m_interruptrequest.posusb = m_posusb;
  m_interruptrequest.eosusbpipe = pipe;
}

EOSSTS COsUsbImpl::HandInterruptRequest(int32_t pipe, void* command, uint32_t commandSize, void* data,
                                        uint32_t dataSize, bool trace, int32_t wait) {
  if (m_ablInterruptRunning[pipe]) {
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
  m_vblInterruptHoldsPause = false;
  (void)m_posthreadInterrupt->EventSet(1);  // a thread that ended is seen below
  for (;;) {
    if (m_vblInterruptHoldsPause) return OS_STS_SUCCESS;
    if (m_posthreadInterrupt->GetState() == 3) {
      OS_LOG(1, "usb>>> the Interrupt Thread isn't running...");
      return OS_STS_FAIL;
    }
    (void)OsSleep(0, __FILE__, __LINE__);  // yields only
  }
}

void COsUsbImpl::FreeSockets() {
  if (m_posusbinfo == nullptr) return;
  const int32_t wire = m_posusbinfo->osusbfind.eosusbwire;
  if (wire != OS_USBWIRE_ETHER && wire != OS_USBWIRE_WIFI && wire != OS_USBWIRE_STATICIP) return;
  memset(m_ablPartialBlock, 0, sizeof m_ablPartialBlock);
  memset(m_ablockheaderPartial, 0, sizeof m_ablockheaderPartial);
  auto closePipe = [this](int32_t pipe) {
    if (pipe <= 0 || pipe >= OS_USBPIPE_LAST || m_posusbinfo->apossocket[pipe] == nullptr) return;
    const bool writing = pipe == OS_USBPIPE_BULKOUT || pipe == OS_USBPIPE_LOCKOUT || pipe == OS_USBPIPE_MGROUT ||
                         pipe == OS_USBPIPE_BULKOUTINTERRUPT;
    m_posusbinfo->apossocket[pipe]->Close(writing);
    OS_DELETE(m_posusbinfo->apossocket[pipe]);
  };
  for (int i = 12; i >= 0; --i) closePipe(m_aeosusbpipeOpenOrder[i]);
  for (int32_t pipe = 1; pipe < OS_USBPIPE_LAST; ++pipe) closePipe(pipe);
  m_blLockRequestWritten = false;
  m_blUnlockRequestWritten = false;
  OS_LOG(4, "usb>>> FreeSockets...");
}

EOSSTS COsUsbImpl::IoctlSocket(int32_t code, void* command, uint32_t commandSize, void* data, uint32_t dataSize,
                               uint32_t* count, bool reconnectOnly, int32_t timeout) {
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call init first...");
    return OS_STS_FAIL;
  }
  if (m_lIsOpen == 0) {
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
           m_posusbinfo->apossocket[pipe] != nullptr ? 1 : 0);
    if (reconnectOnly)
      m_posusbinfo->eosusbconnection = OS_USBCONNECTION_CONNECTED;
    else
      OsUsbSetConnection(OS_USBCONNECTION_CONNECTED, false, false, 0);
    if (m_posusbinfo->eosusbconnection != OS_USBCONNECTION_CONNECTED) {
      OS_LOG(1, "usb>>> device is offline...");
      return OS_STS_DISCONNECTED;
    }
  }
  uint32_t ignored = 0;
  if (count == nullptr) count = &ignored;
  *count = 0;
  EOSSTS status = OS_STS_SUCCESS;
  COsSocket** sockets = m_posusbinfo->apossocket;
  const int32_t attempts = m_aretry[pipe].lRetries > 0 ? m_aretry[pipe].lRetries : 1;

  switch (code) {
    case OS_USBIOCTL_BULKOUT:
    case OS_USBIOCTL_LOCKOUT:
    case OS_USBIOCTL_MGROUT:
    case OS_USBIOCTL_BULKOUTINTERRUPT: {
      if (m_blSimulation && m_apfncallback[pipe][0] != nullptr)
        return m_apfncallback[pipe][0](m_apvcallbackarg[pipe][0]);
      m_blLockRequestWritten = false;
      m_blUnlockRequestWritten = false;
      const bool isLock = code == OS_USBIOCTL_LOCKOUT;
      if (isLock && sockets[pipe] == nullptr && Holds(data, dataSize, "<resourceunlock>")) {
        OS_LOG(128, "USBXFR: 0 (already disconnected)");
        status = OS_STS_SUCCESS;
        break;
      }
      if (sockets[pipe] == nullptr) {
        status = OpenSocketAndDeviceLock(nullptr, true, false);
        if (status != OS_STS_SUCCESS) {
          OS_LOG(1, "usb>>> OpenSocketAndDeviceLock failed...");
          return status;
        }
      }
      if (m_wHeaderVersion != 1) {
        OS_LOG(1, "usb>>> unsupported version...%d", m_wHeaderVersion);
        return OS_STS_FAIL;
      }
      // An empty write sends nothing: the hub drops a connection for an empty block.
      if (dataSize == 0 || data == nullptr) {
        OS_LOG(128, "USBXFR: 0");
        break;
      }
      // A write above the hub's largest block goes out as several blocks.
      const uint32_t chunk = kMaxBlock - kHeader;
      const uint32_t blockSize = (dataSize < chunk ? dataSize : chunk) + kHeader;
      uint8_t* block = static_cast<uint8_t*>(OsMemAlloc(blockSize, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
      if (block == nullptr) {
        OS_LOG(1, "usb>>> OsMemAlloc failed...");
        return OS_STS_FAIL;
      }
      for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
        if (attempts > 1) OS_LOG(4, "usb>>> attempt %d of %d", attempt, attempts);
        if (sockets[pipe] == nullptr && OpenSocketAndDeviceLock(nullptr, true, false) != OS_STS_SUCCESS) {
          status = OS_STS_DISCONNECTED;
          continue;
        }
        uint32_t sent = 0;
        status = OS_STS_SUCCESS;
        for (uint32_t offset = 0; offset < dataSize && status == OS_STS_SUCCESS;) {
          const uint32_t piece = dataSize - offset < chunk ? dataSize - offset : chunk;
          const BlockHeader header{piece + kHeader, m_wHeaderVersion, static_cast<uint16_t>(kHeader), 0,
                                   static_cast<uint32_t>(m_lLockId)};
          memcpy(block, &header, kHeader);
          memcpy(block + kHeader, static_cast<const uint8_t*>(data) + offset, piece);
          int32_t written = 0;
          status = sockets[pipe]->Write(block, static_cast<int32_t>(piece + kHeader), &written, m_alTimeout[pipe], 0);
          if (status == OS_STS_DISCONNECTED) {
            status = sockets[pipe]->Write(block, static_cast<int32_t>(piece + kHeader), &written, m_alTimeout[pipe], 0);
            if (status == OS_STS_SUCCESS) OS_LOG(4, "usbpnp>>> retry (we may be recovering from a lock timeout)...");
          }
          if (written > static_cast<int32_t>(kHeader)) sent += static_cast<uint32_t>(written) - kHeader;
          offset += piece;
        }
        if (status == OS_STS_DISCONNECTED && isLock && Holds(data, dataSize, "<resourcelock>")) {
          FreeSockets();
          status = OS_STS_BUSY;
          continue;
        }
        if (status == OS_STS_DISCONNECTED || status == OS_STS_FAIL || status == OS_STS_TIMEOUT) {
          FreeSockets();
          OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, true, isLock, 0);
          status = OS_STS_DISCONNECTED;
          continue;
        }
        if (isLock) {
          m_blLockRequestWritten = Holds(data, dataSize, "<resourcelock>");
          m_blUnlockRequestWritten = Holds(data, dataSize, "<resourceunlock>");
        }
        *count = sent;
        break;
      }
      OsMemFree(block, __FILE__, __LINE__, 0, true);
      if (status != OS_STS_SUCCESS)
        OS_LOG(8, "usb>>> Socket write failed...%d", status);
      else
        OS_LOG(128, "USBXFR: %d", static_cast<int>(*count));
      break;
    }

    case OS_USBIOCTL_BULKIN:
    case OS_USBIOCTL_IMAGEFRONT:
    case OS_USBIOCTL_IMAGEREAR:
    case OS_USBIOCTL_BULKINVARIABLE:
    case OS_USBIOCTL_IMAGEFRONTVARIABLE:
    case OS_USBIOCTL_IMAGEREARVARIABLE:
    case OS_USBIOCTL_LOCKIN:
    case OS_USBIOCTL_MGRIN: {
      if (m_blSimulation && m_apfncallback[pipe][0] != nullptr)
        return m_apfncallback[pipe][0](m_apvcallbackarg[pipe][0]);
      const bool isLock = code == OS_USBIOCTL_LOCKIN;
      const bool variable = code == OS_USBIOCTL_BULKINVARIABLE || code == OS_USBIOCTL_IMAGEFRONTVARIABLE ||
                            code == OS_USBIOCTL_IMAGEREARVARIABLE;
      if (isLock && sockets[pipe] == nullptr && m_blUnlockRequestWritten) {
        m_blUnlockRequestWritten = false;
        OS_LOG(128, "USBXFR: 0 (already disconnected)");
        status = OS_STS_SUCCESS;
        break;
      }
      const int32_t wait = ReadTimeout(timeout != 0 ? timeout : m_alTimeout[pipe]);
      for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
        if (attempts > 1) OS_LOG(4, "usb>>> attempt %d of %d", attempt, attempts);
        if (sockets[pipe] == nullptr) (void)OpenSocketAndDeviceLock(nullptr, true, false);  // still missing: said below
        if (sockets[pipe] == nullptr) {
          OS_LOG(1, "apossocket[%d] is null...", pipe);
          return OS_STS_FAIL;
        }
        COsSocket* socket = sockets[pipe];
        uint32_t want = 0;
        bool headerFailed = false;
        status = OS_STS_SUCCESS;
        if (m_ablPartialBlock[pipe]) {
          const uint32_t remaining = m_ablockheaderPartial[pipe].ulLength;
          want = dataSize < remaining ? dataSize : remaining;
          if (dataSize > remaining)
            OS_LOG(1, "usb>>> size error, request greater than available...%d >= %d", dataSize, remaining);
          m_ablockheaderPartial[pipe].ulLength = remaining - want;
          if (m_ablockheaderPartial[pipe].ulLength == 0) m_ablPartialBlock[pipe] = false;
        } else {
          if (m_wHeaderVersion != 1) {
            OS_LOG(1, "usb>>> unsupported version...%d", m_wHeaderVersion);
            return OS_STS_FAIL;
          }
          BlockHeader header{};
          uint32_t got = 0;
          const bool quiet = isLock && m_blUnlockRequestWritten;
          while (got < kHeader && status == OS_STS_SUCCESS) {
            int32_t n = 0;
            status = socket->Read(reinterpret_cast<uint8_t*>(&header) + got, static_cast<int32_t>(kHeader - got), &n,
                                  wait, pipe, nullptr, nullptr, quiet);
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
          if (status != OS_STS_SUCCESS) {
            headerFailed = true;
          } else {
            if (isLock) m_lLockId = static_cast<int32_t>(header.ulLockId);
            const uint32_t payload = header.ulLength - kHeader;
            if (payload > dataSize) {
              OS_LOG(4,
                     "usb>>> overflow detected, snapping to the caller's value (the smaller one)...data=%d caller=%d "
                     "skip=%d net=%d hdr=%d",
                     payload, dataSize, payload - dataSize, header.ulLength, kHeader);
              m_ablockheaderPartial[pipe] = header;
              m_ablockheaderPartial[pipe].ulLength = payload - dataSize;
              m_ablPartialBlock[pipe] = true;
              want = dataSize;
            } else {
              m_ablockheaderPartial[pipe] = BlockHeader{};
              m_ablPartialBlock[pipe] = false;
              want = payload;
            }
          }
        }
        if (!headerFailed) {
          uint32_t got = 0;
          while (got < want && status == OS_STS_SUCCESS) {
            int32_t n = 0;
            status = socket->Read(static_cast<uint8_t*>(data) + got, static_cast<int32_t>(want - got), &n, wait, pipe,
                                  nullptr, nullptr, false);
            if (status == OS_STS_SUCCESS && n <= 0) status = OS_STS_DISCONNECTED;
            if (status == OS_STS_SUCCESS) got += static_cast<uint32_t>(n);
            if (variable) break;
          }
          *count = got;
          if (status == OS_STS_SUCCESS) break;
        } else {
          *count = 0;
          if (isLock) {
            if (m_blUnlockRequestWritten) {
              FreeSockets();
              status = OS_STS_SUCCESS;
              break;
            }
            if (m_blLockRequestWritten) {
              FreeSockets();
              status = OS_STS_BUSY;
              break;
            }
          }
        }
        if (status == OS_STS_DISCONNECTED || status == OS_STS_FAIL || status == OS_STS_TIMEOUT) {
          memset(m_ablPartialBlock, 0, sizeof m_ablPartialBlock);
          memset(m_ablockheaderPartial, 0, sizeof m_ablockheaderPartial);
          if (isLock) {
            OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, true, status == OS_STS_DISCONNECTED, 0);
          } else {
            OS_LOG(4, "usbpnp>>> looks like we've lost the connection...");
            OsUsbSetConnection(OS_USBCONNECTION_DISCONNECTED, false, false, 0);
          }
          status = OS_STS_DISCONNECTED;
          continue;
        }
        break;
      }
      switch (status) {
        case OS_STS_SUCCESS: OS_LOG(128, "USBXFR: %d", static_cast<int>(*count)); break;
        case OS_STS_BUSY: OS_LOG(8, "usb>>> eosusbpipe %d busy...%d", pipe, status); break;
        case OS_STS_TIMEOUT: OS_LOG(8, "usb>>> eosusbpipe %d timeout...%d %d", pipe, status, wait); break;
        case OS_STS_CANCELLED: OS_LOG(8, "usb>>> eosusbpipe %d cancelled...%d", pipe, status); break;
        default: OS_LOG(8, "usb>>> eosusbpipe %d failed...%d", pipe, status); break;
      }
      break;
    }

    case OS_USBIOCTL_INTERRUPT:
      if (HandInterruptRequest(pipe, command, commandSize, data, dataSize, false, 0) != OS_STS_SUCCESS)
        return OS_STS_FAIL;
      status = OS_STS_SUCCESS;
      break;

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
      if (sockets[pipe] != nullptr)
        sockets[pipe]->Cancel();
      else
        OS_LOG(4, "we have no socket...");
      status = OS_STS_SUCCESS;
      break;

    case OS_USBIOCTL_TIMEOUTBULKIN:
    case OS_USBIOCTL_TIMEOUTBULKOUT:
    case OS_USBIOCTL_TIMEOUTCONTROL:
    case OS_USBIOCTL_TIMEOUTIMAGEFRONT:
    case OS_USBIOCTL_TIMEOUTIMAGEREAR:
    case OS_USBIOCTL_TIMEOUTINTERRUPT: {
      if (!IoctlValueSizesOk(false, command, commandSize, data, dataSize)) return OS_STS_FAIL;
      const int32_t previous = m_alTimeout[pipe];
      int32_t value = DefaultTimeout(pipe);
      if (command != nullptr) memcpy(&value, command, 4);
      m_alTimeout[pipe] = value;
      if (data != nullptr) {
        memcpy(data, &previous, 4);
        *count = 4;
      }
      status = OS_STS_SUCCESS;
      break;
    }

    case OS_USBIOCTL_RETRYBULKIN:
    case OS_USBIOCTL_RETRYBULKOUT:
    case OS_USBIOCTL_RETRYCONTROL:
    case OS_USBIOCTL_RETRYIMAGEFRONT:
    case OS_USBIOCTL_RETRYIMAGEREAR:
    case OS_USBIOCTL_RETRYINTERRUPT:
      if (!IoctlValueSizesOk(true, command, commandSize, data, dataSize)) return OS_STS_FAIL;
      if (command != nullptr) {
        memcpy(&m_aretry[pipe], command, 8);
        m_alTimeout[pipe] = m_aretry[pipe].lTimeout;
      } else {
        m_alTimeout[pipe] = DefaultTimeout(pipe);
        m_aretry[pipe] = OsUsbRetry{};
      }
      if (data != nullptr) {
        memcpy(data, &m_aretry[pipe], 8);
        *count = dataSize;
      }
      status = OS_STS_SUCCESS;
      break;

    case OS_USBIOCTL_RESETALL: status = OS_STS_SUCCESS; break;
    case OS_USBIOCTL_CONTROL: OS_LOG(1, "usb>>> control not supported for sockets..."); return OS_STS_FAIL;
    default:
      if (IoctlChunkCode(code, pipe, data, dataSize, count, &status)) break;
      OS_LOG(1, "usb>>> unrecognized a_eosusbioctl...%d", code);
      return OS_STS_FAIL;
  }
  OS_LOG(128, "USBSTS: %d", status);
  return status;
}
