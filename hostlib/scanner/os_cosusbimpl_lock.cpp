// Local arbitration of a connection's scanner: the reference count, the PC's device
// lock file and the debug indicator, the decision whether the scanner's own lock is
// needed, and the ping lock of the network lock exchanges.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/env.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

using scanner_cfg::Cfg;

// The library's polling step: the least a timed wait advances per try.
constexpr int32_t kMinimumInterval = 10;

// A tag of the running thread: the address of a thread-local byte, unique while the
// thread lives.
uintptr_t ThisThreadTag() {
  static thread_local char tag;
  return reinterpret_cast<uintptr_t>(&tag);
}

std::once_flag g_echoOnce;
int32_t g_echo = -1;

// Opens a lock file as the device lock file is opened: a low-integrity process first
// tries an existing file read-only.
EOSSTS OpenLockFile(COsFile* file, const char* path) {
  if (OsProcessGetIntegrity() == 1) {
    if (file->Open(path, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READ, OS_FILESHARE_READWRITE) == OS_STS_SUCCESS)
      return OS_STS_SUCCESS;
    OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: device lock couldn't open <%s>, so we're going to do it in LocalLow...",
           path);
  }
  // Every account's processes lock the file, in a folder they all may write.
  return OsFileOpenShared(file, path, OS_FILEOPEN_OPENALWAYS, OS_FILEACCESS_READWRITE, OS_FILESHARE_READWRITE);
}

}  // namespace

int32_t OsUsbConnectEcho() {
  std::call_once(g_echoOnce, [] {
    char text[32] = "";
    if (OsPortEnvGet("NVQ_NETCONNECTECHO", text, sizeof text) != 0)
      g_echo = static_cast<int32_t>(strtol(text, nullptr, 10));
    else
      g_echo = static_cast<int32_t>(strtol(Cfg(OS_CFGTAG_FORCENETCONNECTECHO), OsCfgEndPtr(), 0));
  });
  return g_echo;
}

void OsUsbDeviceLockName(char* dest, size_t size, int32_t vid, int32_t pid, const char* serial) {
  if (dest == nullptr || size == 0) return;
  // The serial comes from the device or the network: only a plain file name may come of it.
  char escaped[64 * 3 + 1];
  size_t at = 0;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; serial != nullptr && serial[i] != '\0' && at + 3 < sizeof escaped; ++i) {
    const unsigned char c = static_cast<unsigned char>(serial[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && i != 0);
    if (plain) {
      escaped[at++] = static_cast<char>(c);
    } else {
      escaped[at++] = '%';
      escaped[at++] = kHex[c >> 4];
      escaped[at++] = kHex[c & 15];
    }
  }
  escaped[at] = '\0';
  (void)SStrPrintf(dest, size, "usb%04x%04x%s.lock", vid & 0xFFFF, pid & 0xFFFF, escaped);  // cut at size
}

EOSSTS COsUsbImpl::DeviceLock(int32_t a_lTimeout, const char* a_szCaller, int32_t a_lLogged, bool a_blReconnect,
                              bool a_blSpinHeld, uint16_t* a_pwVid, uint16_t* a_pwPid, bool a_blUsbReset) {
  OS_LOG(8, "usb>>> COsUsbImpl::DeviceLock: device lock requested...%d spin=%d ref=%d tmo=%ld <%s>", a_lLogged,
         static_cast<int>(m_lSpinDeviceLock), m_lDeviceLockRef, static_cast<long>(a_lTimeout),
         a_szCaller != nullptr ? a_szCaller : "");
  if (a_pwVid != nullptr) *a_pwVid = 0;
  if (a_pwPid != nullptr) *a_pwPid = 0;
  (void)OsUsbConnectEcho();  // read once per process, here at the first lock
  if (m_posusbinfo == nullptr) {
    OS_LOG(4, "usb>>> COsUsbImpl::DeviceLock: device lock called with no device (this is okay)...");
    return OS_STS_SUCCESS;
  }
  if (m_posfileDeviceLock == nullptr) {
    OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: device lock has been disabled...");
    return OS_STS_SUCCESS;
  }
  // A thread holding the spin already (a connection change reopening) never asks again.
  const ConnectionSpin spin(this, !a_blSpinHeld && !HoldsDeviceSpin());
  EOSSTS status = OS_STS_SUCCESS;
  if (m_lDeviceLockRef == 0) {
    const OsUsbFind& entry = m_posusbinfo->osusbfind;
    if (!m_posfileDeviceLock->IsOpen()) {
      char name[256];
      OsUsbDeviceLockName(name, sizeof name, entry.lVid, entry.lPid, entry.szSerialNumber);
      if (OsProcessGetIntegrity() == 1) {
        SStrCpy(m_szDeviceLockFile, sizeof m_szDeviceLockFile, Cfg(OS_CFGTAG_DEVICEDIRECTORYSHARED));
      } else {
        SStrCpy(m_szDeviceLockFile, sizeof m_szDeviceLockFile, Cfg(OS_CFGTAG_COMMONDIRECTORY));
        // Shared by every account's processes; 261 when there; the open says the rest.
        (void)OsFileCreateDirectory(m_szDeviceLockFile, OsCfgSecurityAttributes());
      }
      (void)OsFilePathAppend(m_szDeviceLockFile, sizeof m_szDeviceLockFile, name);  // too long: the open fails
      const EOSSTS opened = OpenLockFile(m_posfileDeviceLock, m_szDeviceLockFile);
      if (opened != OS_STS_SUCCESS) {
        OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...%s %d",
               m_szDeviceLockFile, opened);
        OS_DELETE(m_posfileDeviceLock);
        return OS_STS_FAIL;
      }
    }
    OS_LOG(4, "usb>>> COsUsbImpl::DeviceLock: device lock file %s", m_szDeviceLockFile);

    // -1 is no limit; other negative values are taken as one attempt.
    const int32_t timeout = a_lTimeout == -1 ? INT32_MAX : (a_lTimeout < 0 ? 0 : a_lTimeout);
    if (m_posusbinfo->eosusbconnection == OS_USBCONNECTION_CONNECTED && timeout != 0) {
      const int32_t interval = m_lDeviceLockInterval < kMinimumInterval ? kMinimumInterval : m_lDeviceLockInterval;
      int64_t waited = 0;
      status = OS_STS_BUSY;
      while (waited < timeout) {
        // A full close that began meanwhile (it may be waiting for this thread) ends it.
        if (m_posusbinfo->eosusbconnection != OS_USBCONNECTION_CONNECTED || Closing()) {
          status = OS_STS_FAIL;
          break;
        }
        status = m_posfileDeviceLock->Lock(0, 1, 0, "devicelock.timed", true);
        OS_LOG(4, "usbpnp>>> COsUsbImpl::DeviceLock: filelock timed            lock...%d", status);
        if (status != OS_STS_BUSY) break;
        (void)OsSleep(interval, __FILE__, __LINE__);  // a short sleep changes nothing here
        waited += interval;
      }
    } else {
      status = m_posfileDeviceLock->Lock(0, 1, 0, "devicelock.once", true);
      OS_LOG(4, "usbpnp>>> COsUsbImpl::DeviceLock: filelock once             lock...%d", status);
    }
    if (status != OS_STS_SUCCESS) {
      OS_LOG(4, "usb>>> COsUsbImpl::DeviceLock: device lock failed...%d", status);
      return status;
    }
  }
  // The list watch reads it without the spin lock (IsDeviceLocked): every write is whole.
  (void)__atomic_add_fetch(&m_lDeviceLockRef, 1, __ATOMIC_ACQ_REL);
  OS_LOG(8, "usb>>> COsUsbImpl::DeviceLock: device locked (ref=%d)...%s %d", m_lDeviceLockRef, m_szDeviceLockFile,
         status);

  if (m_blDebugUsb && m_lDeviceLockRef == 1 && m_posfileDebugLock == nullptr) {
    m_posfileDebugLock = OS_NEW(COsFile);
    if (m_posfileDebugLock != nullptr) {
      char path[1024];
      SStrCpy(path, sizeof path, Cfg(OS_CFGTAG_LOGDIRECTORY));
      if (strstr(path, "device") != nullptr) (void)OsFilePathAppend(path, sizeof path, "..");
      char name[256];
      const OsUsbFind& entry = m_posusbinfo->osusbfind;
      OsUsbDeviceLockName(name, sizeof name, entry.lVid, entry.lPid, entry.szSerialNumber);
      (void)OsFilePathAppend(path, sizeof path, name);  // too long: the open fails, which is allowed
      if (m_posfileDebugLock->Open(path, OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_WRITE, OS_FILESHARE_NONE) !=
          OS_STS_SUCCESS)
        OS_DELETE(m_posfileDebugLock);  // the indicator is best effort
    }
  }

  if (m_blScannerLocked) return OS_STS_SUCCESS;
  const int32_t wire = m_posusbinfo->osusbfind.eosusbwire;
  bool needed = false;
  if (wire == OS_USBWIRE_ETHER || wire == OS_USBWIRE_WIFI || wire == OS_USBWIRE_STATICIP) {
    // The connection's pipe table is indexed by pipe value: a lock-in entry names the lock.
    needed = (a_blReconnect || m_posusbinfo->apossocket[OS_USBPIPE_LOCKIN] == nullptr) &&
             m_osusbopen.pipe[OS_USBPIPE_LOCKIN].eosusbpipe != 0;
  } else if (wire == OS_USBWIRE_USB) {
    needed = HasLockChannel();
  }
  if (!needed) return OS_STS_SUCCESS;
  // The spin lock stays held for the whole exchange.
  return ScannerLockExchange(a_blReconnect, a_pwVid, a_pwPid, a_blUsbReset);
}

EOSSTS COsUsbImpl::DeviceUnlock(bool a_blForce, bool a_blSpinHeld) {
  if (m_posusbinfo == nullptr) {
    OS_LOG(8, "usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=%d, force=%d)...", m_lDeviceLockRef,
           a_blForce ? 1 : 0);
    return OS_STS_SUCCESS;
  }
  if (m_posfileDeviceLock == nullptr) return OS_STS_SUCCESS;
  const ConnectionSpin spin(this, !a_blSpinHeld && !HoldsDeviceSpin());
  EOSSTS status = OS_STS_SUCCESS;
  if (!a_blForce) {
    if (m_lDeviceLockRef > 1) {
      (void)__atomic_sub_fetch(&m_lDeviceLockRef, 1, __ATOMIC_ACQ_REL);  // as in DeviceLock
      return OS_STS_SUCCESS;
    }
    if (m_lDeviceLockRef <= 0) return OS_STS_SUCCESS;
  }
  if (m_blScannerLocked && HasLockChannel()) {
    m_blScannerLocked = false;
    status = SendUnlockTask();
  }
  FreeSockets();
  m_blScannerLocked = false;
  __atomic_store_n(&m_lDeviceLockRef, 0, __ATOMIC_RELEASE);  // as in DeviceLock
  if (m_posfileDeviceLock->IsOpen()) {
    OS_LOG(4, "usb>>> COsUsbImpl::DeviceUnlock: device unlocking %s", m_szDeviceLockFile);
    OS_LOG(4, "usbpnp>>> COsUsbImpl::DeviceUnlock: filelock once/timed       unlock");
    status = m_posfileDeviceLock->Unlock(0, 1);
  }
  OS_DELETE(m_posfileDebugLock);
  OS_LOG(4, "usb>>> COsUsbImpl::DeviceUnlock: device unlocked (ref=%d, force=%d)...", m_lDeviceLockRef,
         a_blForce ? 1 : 0);
  return status;
}

COsUsbImpl::ConnectionSpin::ConnectionSpin(COsUsbImpl* impl, bool take) : m_impl(impl), m_took(take) {
  if (!m_took) return;
  (void)OsSpinLockAcquire(&m_impl->m_lSpinDeviceLock);  // always 0: it returns once held
  __atomic_store_n(&m_impl->m_uSpinDeviceLockOwner, ThisThreadTag(), __ATOMIC_RELAXED);
}

COsUsbImpl::ConnectionSpin::~ConnectionSpin() {
  if (!m_took) return;
  __atomic_store_n(&m_impl->m_uSpinDeviceLockOwner, 0, __ATOMIC_RELAXED);
  OsSpinLockRelease(&m_impl->m_lSpinDeviceLock);
  m_impl->RaisePendingConnectionChanges();
}

bool COsUsbImpl::HoldsDeviceSpin() const {
  return __atomic_load_n(&m_uSpinDeviceLockOwner, __ATOMIC_RELAXED) == ThisThreadTag();
}

int32_t COsUsbImpl::IsDeviceLocked() {
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "ResourceUnlock: device IsDeviceLocked called with no device...");
    return 0;
  }
  // Also asked on the list watch's thread, beside a lock or unlock on another.
  return __atomic_load_n(&m_lDeviceLockRef, __ATOMIC_ACQUIRE);
}

EOSSTS COsUsbImpl::PingLock() {
  if (m_posfilePingLock != nullptr && !m_posfilePingLock->IsOpen()) {
    char path[1024];
    SStrCpy(path, sizeof path, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
    (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");  // too long: the open fails
    (void)OsFilePathAppend(path, sizeof path, "ping");
    (void)OsFileCreateDirectory(path, OsCfgSecurityAttributes());  // shared; 261 when there; the open says the rest
    (void)OsFilePathAppend(path, sizeof path, "lock");
    const EOSSTS opened = OpenLockFile(m_posfilePingLock, path);
    if (opened != OS_STS_SUCCESS) {
      OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: device lock deviceLock failed to open Lock file...<%s> %d", path,
             opened);
      OS_DELETE(m_posfilePingLock);
    }
  }
  if (m_posfilePingLock == nullptr) return OS_STS_SUCCESS;
  const long base = strtol(Cfg(OS_CFGTAG_FORCENETPINGLOCKTIMEOUT), OsCfgEndPtr(), 0);
  const long long wait = static_cast<long long>(base) * 10;
  const int32_t timeout = wait > INT32_MAX ? INT32_MAX : (wait < 0 ? 0 : static_cast<int32_t>(wait));
  const EOSSTS status = m_posfilePingLock->Lock(0, 1, timeout, "devicelock.ping", true);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "usb>>> COsUsbImpl::DeviceLock: ping failed, we're changing this to a busy...%d", status);
    return OS_STS_BUSY;
  }
  return OS_STS_SUCCESS;
}

void COsUsbImpl::PingUnlock() {
  if (m_posfilePingLock != nullptr && m_posfilePingLock->IsOpen())
    (void)m_posfilePingLock->Unlock(0, 1);  // a region not held has nothing to release
}
