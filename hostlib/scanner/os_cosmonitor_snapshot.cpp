// Device snapshots: private copies of the devices a monitor knows for one wire. A client
// takes them from the service's list files, the service from its own lists.
#include <cstdint>
#include <cstring>
#include <mutex>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitor_filter.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_cosfile.h"

namespace {

using scanner_cfg::Cfg;

constexpr int32_t kListLockMs = 10000;

void FreeText(char*& text) {
  if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  text = nullptr;
}

bool FileWire(int32_t wire) {
  return wire == OS_USBWIRE_USB || wire == OS_USBWIRE_ETHER || wire == OS_USBWIRE_WIFI ||
         wire == OS_USBWIRE_STATICIP;
}

// A new list read from text; null, logged, when it cannot be made or read.
COsDeviceList* Parsed(const char* text) {
  COsDeviceList* list = OS_NEW(COsDeviceList);
  if (list == nullptr || list->Lnk() == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    OS_DELETE(list);
    return nullptr;
  }
  if (list->Load(false, text) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Load failed...");
    OS_DELETE(list);
    return nullptr;
  }
  return list;
}

}  // namespace

COsDnsResolver* COsMonitor::DnsResolver() {
  std::lock_guard<std::mutex> hold(m_mtxDnsResolver);
  if (m_posdnsresolver == nullptr) {
    m_posdnsresolver = OS_NEW(COsDnsResolver);
    if (m_posdnsresolver == nullptr) OS_LOG(1, "usbpnp>>> OsMemNew failed...");
  }
  return m_posdnsresolver;
}

COsDeviceList* COsMonitor::MonitorGetSnapshot(bool fromServiceFiles, bool fromCache, int32_t wire) {
  if (fromServiceFiles && FileWire(wire)) return SnapshotFromFiles(wire);
  if (fromCache && !fromServiceFiles)
    return m_posdevicelistcache != nullptr ? m_posdevicelistcache->GetSnapshot(0) : nullptr;
  if (wire == OS_USBWIRE_USB) return m_posdevicelistfilter != nullptr ? m_posdevicelistfilter->GetSnapshot(0) : nullptr;
  if (wire == OS_USBWIRE_ETHER || wire == OS_USBWIRE_WIFI || wire == OS_USBWIRE_STATICIP)
    return m_posdnsmonitor != nullptr ? m_posdnsmonitor->CacheGetSnapshot() : nullptr;
  return nullptr;
}

COsDeviceList* COsMonitor::SnapshotFromFiles(int32_t wire) {
  if (m_posmonitoronline == nullptr || !m_posmonitoronline->IsOnline()) {
    OS_LOG(4, "usbpnp>>> nqscannerservice is offline...");
    return nullptr;
  }

  char path[OS_FILE_PATH_SIZE];
  OsFilePathCopy(path, sizeof path, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORY));
  (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");  // too long: the read below fails
  (void)OsFilePathAppend(path, sizeof path, "lists");
  // The lists folder takes the library's shared access; a failure shows at the read.
  if (OsFileExists(path) == 0) (void)OsFileCreateDirectory(path, OsCfgSecurityAttributes());
  (void)OsFilePathAppend(path, sizeof path, wire == OS_USBWIRE_USB ? "usb.list" : "net.list");

  char* text = nullptr;
  uint32_t count = 0;
  const EOSSTS read = OsFileReadFile(path, &text, true, 0, &count, kListLockMs);
  if (read != OS_STS_SUCCESS) {
    // The network list is missing whenever no network scanner was ever seen.
    OS_LOG(wire == OS_USBWIRE_USB ? 1 : 4, "usbpnp>>> OsFileReadFile failed...<%s> %d", path, read);
    FreeText(text);
    return nullptr;
  }
  if (text == nullptr || text[0] == '\0') {
    FreeText(text);
    return nullptr;
  }
  COsDeviceList* list = Parsed(text);
  FreeText(text);
  if (list == nullptr) return nullptr;

  if (wire == OS_USBWIRE_STATICIP) SnapshotStaticipNames(list);

  COsDeviceList* result = nullptr;
  bool failed = false;
  COsLnk* lnk = list->Lnk();
  for (void* item = lnk->LockFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, true);
       item != nullptr && !failed; item = lnk->Next(item)) {
    const OsUsbFind* entry = static_cast<const OsUsbFind*>(item);
    if (entry->eosusbwire != wire) continue;
    if (m_posdevicelistconfig != nullptr) {
      const bool supported = m_posdevicelistconfig->Find("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, entry,
                                                         false, false) != nullptr;
      m_posdevicelistconfig->Unlock();
      if (!supported) continue;
    }
    if (result == nullptr) {
      result = OS_NEW(COsDeviceList);
      if (result == nullptr || result->Lnk() == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
        failed = true;
        continue;
      }
    }
    if (!result->Lnk()->Add(entry, nullptr, false)) {
      OS_LOG(1, "usbpnp>>> LinkCreate failed...");
      failed = true;
    }
  }
  lnk->Unlock();
  OS_DELETE(list);
  if (failed) OS_DELETE(result);
  return result;
}

void COsMonitor::SnapshotStaticipNames(COsDeviceList* list) {
  const char* client = Cfg(OS_CFGTAG_MODELDIRECTORYREAL);
  if (!OsCfgIsFolderName(client)) return;  // no client, no filter
  char name[OS_FILE_PATH_SIZE];
  (void)SStrPrintf(name, sizeof name, "%s.filter", client);  // a plain folder name fits
  char path[OS_FILE_PATH_SIZE];
  OsFilePathCopy(path, sizeof path, m_szMonitorFolder);
  (void)OsFilePathAppend(path, sizeof path, name);  // too long: the read fails

  // A filter left marked as updating is waited for a bounded time, then no names are used.
  char* text = nullptr;
  if (OsMonitorReadFilter(path, &text) != OS_STS_SUCCESS || text == nullptr) return;
  COsDeviceList* filter = text[0] != '\0' ? Parsed(text) : nullptr;
  FreeText(text);
  if (filter == nullptr) return;

  COsLnk* wanted = filter->Lnk();
  COsLnk* listed = list->Lnk();
  for (void* item = wanted->LockFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, true); item != nullptr;
       item = wanted->Next(item)) {
    const OsUsbFind* named = static_cast<const OsUsbFind*>(item);
    if (named->eosusbwire != OS_USBWIRE_STATICIP || named->szIpdns[0] == '\0') continue;
    for (void* other = listed->LockFirst("COsMonitor::MonitorGetSnapshot", __FILE__, __LINE__, true);
         other != nullptr; other = listed->Next(other)) {
      OsUsbFind* entry = static_cast<OsUsbFind*>(other);
      if (entry->eosusbwire != OS_USBWIRE_STATICIP || entry->lVid != named->lVid || entry->lPid != named->lPid)
        continue;
      SStrCpy(entry->szIpdns, sizeof entry->szIpdns, named->szIpdns);
      COsDnsResolver* resolver = DnsResolver();
      // A name that does not resolve leaves the address empty: the old one may be another host's.
      if (resolver != nullptr) (void)resolver->QueryA(entry->szIpdns, entry->szIpv4, sizeof entry->szIpv4);
    }
    listed->Unlock();
  }
  wanted->Unlock();
  OS_DELETE(filter);
}
