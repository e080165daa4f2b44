// Opening a connection: the dispatcher, the device-configuration check with the
// signature check of the device's listed code, the network open, the pnp.list watch
// callback (its handler: os_cosusbimpl_pnplist.cpp).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

using scanner_cfg::Cfg;

// A port number as decimal text; anything else is 0.
int32_t PortNumber(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (end == nullptr || *end != '\0' || value < 0 || value > 65535) return 0;
  return static_cast<int32_t>(value);
}

// The text of one element of a <device> element, cut to 15 characters at most (a longer
// value is compared as its first 15).
std::string ElementValue(const char* element, const char* open, const char* close) {
  const char* start = strstr(element, open);
  if (start == nullptr) return std::string();
  start += strlen(open);
  const char* end = strstr(start, close);
  size_t length = end != nullptr ? static_cast<size_t>(end - start) : strlen(start);
  if (length > 15) length = 15;
  return std::string(start, length);
}

bool SameIgnoringCase(const std::string& a, const char* b) {
  const size_t length = strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool OsUsbWireIsNetwork(int32_t wire) {
  return wire == OS_USBWIRE_ETHER || wire == OS_USBWIRE_WIFI || wire == OS_USBWIRE_STATICIP;
}

std::string OsUsbApplicationFileName() {
  std::string name = Cfg(OS_CFGTAG_APPLICATION);
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool OsUsbDeviceConfigCheckList(char* list, bool cutToDeviceList, OsUsbFind* entry, OsUsbVerifyItems verify) {
  if (list == nullptr || entry == nullptr || verify == nullptr) return false;
  // Cut in place to the device list; a configuration without one keeps nothing.
  if (cutToDeviceList && list[0] != '\0')
    (void)OsXmlGetTagValue(list, "<devdevicelist>", "</devdevicelist>", list, strlen(list) + 1, false);
  char vid[16];
  char pid[16];
  (void)SStrPrintf(vid, sizeof vid, "0x%04x", static_cast<unsigned>(entry->lVid));  // at most 10 characters
  (void)SStrPrintf(pid, sizeof pid, "0x%04x", static_cast<unsigned>(entry->lPid));
  for (char* at = strstr(list, "<device>"); at != nullptr;) {
    // Each element is cut at its end, so its values are its own.
    char* end = strstr(at, "</device>");
    char* next = nullptr;
    if (end != nullptr) {
      *end = '\0';
      next = end + 1;
    }
    if (SameIgnoringCase(ElementValue(at, "<vid>", "</vid>"), vid) &&
        SameIgnoringCase(ElementValue(at, "<pid>", "</pid>"), pid)) {
      uint8_t disabled = 0;
      const EOSSTS verified = verify(OS_FILE_VERIFY_ITEMS_ONLY, at, &disabled);
      if (disabled != 0) entry->ulFlags |= OS_USBFIND_FLAG_SCANNINGDISABLED;
      if (verified != OS_STS_SUCCESS) {
        OS_LOG(64, "corrupted binary...");
        return false;
      }
      return true;
    }
    at = next != nullptr ? strstr(next, "<device>") : nullptr;
  }
  return true;
}

bool COsUsbImpl::DeviceConfigCheck(OsUsbFind* a_posusbfind) {
  if (a_posusbfind == nullptr) return false;
  char* list = nullptr;
  bool driverList = true;
#if NVQ_SIMULATION
  // The test build takes the list from the connection's own text; a production build
  // always reads the driver's, so no setting can replace what the check reads.
  if (strstr(Cfg(OS_CFGTAG_APPLICATION), "usbtst") != nullptr) {
    list = SStrDup(m_szDeviceListXml != nullptr ? m_szDeviceListXml : "", __FILE__, __LINE__);
    if (list == nullptr) {
      OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
      return false;
    }
    driverList = false;
  }
#endif
  if (list == nullptr) {
    char library[1024];
    OsUsbDriverLibraryPath(library, sizeof library);
    list = OsUsbDeviceConfig(library);
    if (list == nullptr) {
      OS_LOG(1, "usbpnp>>> OsUsbDeviceConfig failed...");
      return false;
    }
  }
  const bool result = OsUsbDeviceConfigCheckList(list, driverList, a_posusbfind, OsFileVerifySignature);
  OsMemFree(list, __FILE__, __LINE__, 0, true);
  return result;
}

EOSSTS COsUsbImpl::Open(OsUsbOpen* a_posusbopen, bool a_blLock) {
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call GetFirst first...");
    return OS_STS_FAIL;
  }
  {
    // A close running on another thread (a connection change's) tears down what an open
    // sets up: the caller tries again, as it does a busy close.
    OsSpinLockGuard guard(&m_lSpinClose);
    if (m_blCloseBusy) {
      OS_LOG(1, "usb>>> opening osusb (a close runs, busy)...");
      return OS_STS_BUSY;
    }
  }
  if (m_lIsOpen != 0 && a_posusbopen != nullptr) {
    OS_LOG(1, "usb>>> device is already open...");
    return OS_STS_FAIL;
  }
  int32_t wire = m_posusbinfo->osusbfind.eosusbwire;
  if (a_posusbopen != nullptr) {
    if (a_posusbopen->pvHandle == nullptr) {
      OS_LOG(1, "usb>>> must set OsUsbOpen.pvHandle to the appropriate OsUsbFind structure...");
      return OS_STS_FAIL;
    }
    wire = a_posusbopen->pvHandle->eosusbwire;
    if (strcmp(a_posusbopen->pvHandle->szGroup, "models") == 0) a_posusbopen->bGroup = 1;
    if (strcmp(a_posusbopen->pvHandle->szGroup, "flatbed") == 0) a_posusbopen->bGroup = 0;
    if (a_posusbopen->osusbfind.eosusbwire == 0) a_posusbopen->osusbfind = m_posusbinfo->osusbfind;
    if (!DeviceConfigCheck(&a_posusbopen->osusbfind)) return OS_STS_FAIL;
  }
  // Connection changes reported while the open runs would undo what it sets up.
  const bool disabled = m_blDisableOsUsbSetConnection;
  if (a_posusbopen != nullptr) m_blDisableOsUsbSetConnection = true;
  EOSSTS status = OS_STS_FAIL;
  if (wire == OS_USBWIRE_USB || wire == OS_USBWIRE_1394) {
    status = OpenAndDeviceLock(a_posusbopen);
  } else if (OsUsbWireIsNetwork(wire)) {
    status = OpenSocketAndDeviceLock(a_posusbopen, a_blLock, false);
  } else {
    OS_LOG(1, "unrecognized eosusbwire...%d %p", wire, static_cast<void*>(a_posusbopen));
  }
  if (a_posusbopen != nullptr) m_blDisableOsUsbSetConnection = disabled;
  return status;
}

EOSSTS COsUsbImpl::OpenSocketAndDeviceLock(OsUsbOpen* a_posusbopen, bool a_blLock, bool a_blSpinHeld) {
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call GetFirst first...");
    return OS_STS_FAIL;
  }
  // 1. No pipe handle on the network.
  for (intptr_t& handle : m_posusbinfo->ahPipe) handle = -1;

  int32_t timeout = 0;
  if (a_posusbopen != nullptr) {
    // 2 to 4. The request becomes the connection's, its table filtered.
    const EOSSTS taken = OpenNetTakeRequest(a_posusbopen, &timeout);
    if (taken != OS_STS_SUCCESS) return taken;
    OpenNetFilterTable(*a_posusbopen);
    OpenNetBulkInterrupt();
  }
  if (!a_blLock) {
    OpenNetKeepConnectTimeout();  // 5
  } else {
    const EOSSTS locked = OpenNetLock(timeout, a_blSpinHeld);  // 6
    if (locked != OS_STS_SUCCESS) return locked;
  }
  const EOSSTS watched = OpenNetWatchPnpList();  // 7
  if (watched != OS_STS_SUCCESS) return watched;
  OpenNetControlBuffers();  // 8
  const EOSSTS started = OpenNetInterruptThread();  // 9
  if (started != OS_STS_SUCCESS) return started;

  // 10. Open.
  __atomic_store_n(&m_lIsOpen, 1, __ATOMIC_RELEASE);  // a connection change's close reads it
  __atomic_store_n(&m_posusbinfo->eosusbconnection, OS_USBCONNECTION_CONNECTED, __ATOMIC_RELEASE);
  return OS_STS_SUCCESS;
}

// 2. The request becomes the connection's, with an empty table to fill.
EOSSTS COsUsbImpl::OpenNetTakeRequest(OsUsbOpen* a_posusbopen, int32_t* timeout) {
  if (a_posusbopen->pvHandle == nullptr) {
    OS_LOG(1, "usb>>> OsUsbOpen.pvHandle is null...");
    m_blDisableOsUsbSetConnection = false;
    return OS_STS_FAIL;
  }
  m_osusbopen = *a_posusbopen;
  memset(m_osusbopen.pipe, 0, sizeof m_osusbopen.pipe);
  *timeout = m_osusbopen.lLockTimeout;
  // Another record's sockets belong to its own connection: only the entry is taken.
  if (a_posusbopen->pvHandle != &m_posusbinfo->osusbfind) m_posusbinfo->osusbfind = *a_posusbopen->pvHandle;
  return OS_STS_SUCCESS;
}

// 3. The table, filtered and indexed by pipe value.
void COsUsbImpl::OpenNetFilterTable(const OsUsbOpen& request) {
  const bool stillImage = request.bStillImage != 0;
  const bool platformWindows = COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false) == 1;
  for (const OsUsbOpenPipe& entry : request.pipe) {
    if (entry.eosusbpipe <= OS_USBPIPE_UNDEFINED || entry.eosusbpipe >= OS_USBPIPE_LAST) break;
    const uint32_t flag = entry.flag;
    const bool keepForStillImage = stillImage && (flag & OS_USBPIPEFLAGS_REMOVEFROMNET) == 0;
    if (entry.eosusbpipe == OS_USBPIPE_INTERRUPT || (flag & OS_USBPIPEFLAGS_BULKINTERRUPT) != 0) {
      if ((flag & OS_USBPIPEFLAGS_MONITORBUTTONEVENTS) != 0 && !keepForStillImage) {
        OS_LOG(4, "Removing button monitor interrupt...");
        continue;
      }
      if ((flag & OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS) != 0 && stillImage) {
        OS_LOG(1, "Removing non-button monitor interrupt...");
        continue;
      }
      if ((flag & (OS_USBPIPEFLAGS_PAUSE | OS_USBPIPEFLAGS_MONITORBUTTONEVENTS |
                   OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS)) == 0 &&
          !keepForStillImage) {
        OS_LOG(1, "Removing interrupt line (we don't need it)...");
        continue;
      }
    }
    if (platformWindows && (flag & OS_USBPIPEFLAGS_REMOVEFROMWINDOWS) != 0) {
      OS_LOG(1, "Removing endpoint on windows (OS_USBPIPEFLAGS_REMOVEFROMWINDOWS)...");
      continue;
    }
    OsUsbOpenPipe& slot = m_osusbopen.pipe[entry.eosusbpipe];
    slot.eosusbpipe = entry.eosusbpipe;
    slot.endpoint = entry.endpoint;
    slot.flag = entry.flag;
    memcpy(slot.socketport, entry.socketport, sizeof slot.socketport);
    slot.socketport[sizeof slot.socketport - 1] = '\0';
  }
}

// 4. A network scanner's bulk interrupt is its interrupt pipe.
void COsUsbImpl::OpenNetBulkInterrupt() {
  OsUsbOpenPipe& bulkInterrupt = m_osusbopen.pipe[OS_USBPIPE_BULKINTERRUPT];
  if (bulkInterrupt.eosusbpipe != OS_USBPIPE_BULKINTERRUPT || bulkInterrupt.endpoint == 0) return;
  OsUsbOpenPipe& interrupt = m_osusbopen.pipe[OS_USBPIPE_INTERRUPT];
  interrupt.eosusbpipe = OS_USBPIPE_INTERRUPT;
  interrupt.endpoint = bulkInterrupt.endpoint;
  interrupt.flag = bulkInterrupt.flag & ~OS_USBPIPEFLAGS_BULKINTERRUPT;
  memcpy(interrupt.socketport, bulkInterrupt.socketport, sizeof interrupt.socketport);
  bulkInterrupt = OsUsbOpenPipe{};
}

// 5. No lock now: the control pipe's connect time-out is kept for later.
void COsUsbImpl::OpenNetKeepConnectTimeout() {
  const char* value = Cfg(OS_CFGTAG_FORCENETTIMEOUTLOCKOUTCONNECT);
  m_alTimeout[OS_USBPIPE_CONTROL] = value[0] != '\0' ? static_cast<int32_t>(strtol(value, OsCfgEndPtr(), 0)) : 10000;
}

// 6. The lock ports of the device, then the lock with the hub.
EOSSTS COsUsbImpl::OpenNetLock(int32_t timeout, bool spinHeld) {
  const OsUsbFind& device = m_osusbopen.osusbfind;
  m_ports.lLockIn = PortNumber(device.szLockPortIn);
  m_ports.lLockOut = PortNumber(device.szLockPortOut);
  m_ports.lInterrupt = PortNumber(device.szEventPortIn);
  if (m_ports.lLockIn == 0 || m_ports.lLockOut == 0) {
    OS_LOG(1, "Missing lock port...%d/%d", m_ports.lLockIn, m_ports.lLockOut);
    return OS_STS_FAIL;
  }
  if (m_osusbopen.bSkipLock == 0) {
    const EOSSTS status = DeviceLock(timeout, "OpenSocketAndDeviceLock", 0, true, spinHeld, nullptr, nullptr, false);
    if (status != OS_STS_SUCCESS) {
      OS_LOG(1, "DeviceLock failed...%d", status);
      return status;
    }
  }
  __atomic_store_n(&m_posusbinfo->eosusbconnection, OS_USBCONNECTION_CONNECTED, __ATOMIC_RELEASE);
  return OS_STS_SUCCESS;
}

// 7. Device-list watching, once per connection.
EOSSTS COsUsbImpl::OpenNetWatchPnpList() {
  if (m_posfilePnpListMonitor != nullptr) {
    const std::string application = OsUsbApplicationFileName();
    if (application.find("vudaduzidevaziro") != std::string::npos || application.find("rareri") != std::string::npos ||
        m_blPnpListMonitorStarted)
      return OS_STS_SUCCESS;
    char library[1024];
    OsUsbDriverLibraryPath(library, sizeof library);
    char* config = OsUsbDeviceConfig(library);
    const bool newList = config != nullptr && strstr(config, "<usenewpnplist>true</usenewpnplist>") != nullptr;
    if (config != nullptr) OsMemFree(config, __FILE__, __LINE__, 0, true);
    char path[1024];
    SStrCpy(path, sizeof path, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED));
    EOSSTS status = OS_STS_SUCCESS;
    if (newList) {
      (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");  // a path cut short is not found
      (void)OsFilePathAppend(path, sizeof path, "lists");
      char name[256];
      (void)SStrPrintf(name, sizeof name, "%s.pnp.list", Cfg(OS_CFGTAG_MODELDIRECTORYREAL));  // cut: not found
      status = m_posfilePnpListMonitor->MonitorFolder("COsUsbImpl::OpenSocketAndDeviceLock(pnp.list)", path, name,
                                                      OsUsbMonitorPnpListCallback, m_pospnplistlink);
    } else {
      (void)OsFilePathAppend(path, sizeof path, "pnp.list");  // as above
      status = m_posfilePnpListMonitor->MonitorFile("COsUsbImpl::OpenSocketAndDeviceLock(pnp.list)", path,
                                                    OsUsbMonitorPnpListCallback, m_pospnplistlink);
    }
    if (status != OS_STS_SUCCESS) {
      OS_LOG(1, "usb>>> MonitorStart failed...");
      return status;
    }
    m_blPnpListMonitorStarted = true;
  } else if (m_posthreadMonitor != nullptr) {
    OS_LOG(4, "usb>>> the COsUsb monitor is already running (this is okay)...");
  } else if (strtol(Cfg(OS_CFGTAG_FORCEDISCONNECTPASS), OsCfgEndPtr(), 0) != 0 ||
             strtol(Cfg(OS_CFGTAG_APPLICATIONLUCCA), OsCfgEndPtr(), 0) != 0 ||
             COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false) == 3) {
    OS_LOG(1, "usb>>> The COsUsb monitor has been turned off...");
  } else {
    // Made here, started by the USB open.
    m_posthreadMonitor = OS_NEW(COsThread);
    if (m_posthreadMonitor == nullptr) OS_LOG(1, "usb>>> failed to new usbmonitor...");
  }
  return OS_STS_SUCCESS;
}

// 8. The control socket's buffers.
void COsUsbImpl::OpenNetControlBuffers() {
  // A connection change on the list watch's thread may drop the socket meanwhile (a reopen
  // does not hold changes off): under the sockets' lock it is either gone already or stays
  // until its sizes are set (two socket options, nothing that waits).
  OsSpinLockGuard guard(&m_lSpinNetSockets);
  COsSocket* control = __atomic_load_n(&m_posusbinfo->apossocket[OS_USBPIPE_CONTROL], __ATOMIC_ACQUIRE);
  if (control != nullptr && control->SetBufferSizes(8192, 32768) != OS_STS_SUCCESS)
    OS_LOG(4, "usb>>> SetBufferSizes failed...");
}

// 9. The interrupt thread, started once per connection; the open waits until it runs.
EOSSTS COsUsbImpl::OpenNetInterruptThread() {
  if (m_posthreadInterrupt != nullptr) return OS_STS_SUCCESS;
  const int32_t pipe = m_osusbopen.pipe[OS_USBPIPE_INTERRUPT].eosusbpipe;
  OS_LOG(1, "event>>> InterruptThread started if: %d == %d Or %d", pipe, OS_USBPIPE_INTERRUPT,
         OS_USBPIPE_BULKINTERRUPT);
  if (pipe != OS_USBPIPE_INTERRUPT && pipe != OS_USBPIPE_BULKINTERRUPT) return OS_STS_SUCCESS;
  ResetInterruptRequest(OS_USBPIPE_INTERRUPT);
  __atomic_store_n(&m_vblInterruptStarted, false, __ATOMIC_RELEASE);
  m_posthreadInterrupt = OS_NEW(COsThread);
  if (m_posthreadInterrupt == nullptr) {
    // The lock stays held; the caller closes.
    OS_LOG(1, "event>>> OsMemNew failed...");
    return OS_STS_FAIL;
  }
  // Null when there is no memory for it: the thread says so and ends.
  m_interruptinfo.reset(new (std::nothrow) OsUsbInfo(*m_posusbinfo));
  const EOSSTS status = m_posthreadInterrupt->Start("InterruptThread", OsUsbInterruptThreadFriend, &m_interruptrequest);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "event>>> the InterruptThread failed to start...%d", status);
    return status;
  }
  // A thread that ends without reporting (a bad start record) fails the open instead of
  // holding it for ever.
  while (!__atomic_load_n(&m_vblInterruptStarted, __ATOMIC_ACQUIRE)) {
    if (m_posthreadInterrupt->GetState() == 3 && !__atomic_load_n(&m_vblInterruptStarted, __ATOMIC_ACQUIRE)) {
      OS_LOG(1, "event>>> the InterruptThread ended before it started...");
      return OS_STS_FAIL;
    }
    (void)OsSleep(0, __FILE__, __LINE__);  // yields only
  }
  return OS_STS_SUCCESS;
}
