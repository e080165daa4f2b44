// The service's cache of the scanners its watchers report, kept in the order USB,
// Ethernet, Wi-Fi, static IP, and the per-client PnP list files written from it.
#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosmonitorcachemgr.h"

namespace {

// Whether an entry of this wire goes before a cached entry of that wire.
bool InsertBefore(int32_t wire, int32_t cachedWire) {
  if (wire == OS_USBWIRE_ETHER) return cachedWire == OS_USBWIRE_WIFI || cachedWire == OS_USBWIRE_STATICIP;
  if (wire == OS_USBWIRE_WIFI) return cachedWire == OS_USBWIRE_STATICIP;
  return false;
}

}  // namespace

bool COsMonitor::CacheAdd(const OsUsbFind* entry, OsUsbFind* out, bool* alreadyCached) {
  if (out != nullptr) memset(out, 0, sizeof *out);
  if (alreadyCached != nullptr) *alreadyCached = false;
  if (entry == nullptr || m_posdevicelistcache == nullptr || m_posdevicelistcache->Lnk() == nullptr) return false;

  OsUsbFind* found = m_posdevicelistcache->Find("COsMonitor::CacheAdd", __FILE__, __LINE__, entry, false, false);
  if (found != nullptr) {
    OsUsbFindSetSurpriseRemoval(found, false);  // clears the mark and reloads the countdown
    if (out != nullptr) *out = *found;
    if (alreadyCached != nullptr) *alreadyCached = true;
    m_posdevicelistcache->Unlock();
    return true;
  }
  m_posdevicelistcache->Unlock();

  found = m_posdevicelistcache->Find("COsMonitor::CacheAdd", __FILE__, __LINE__, entry, true, false);
  OsUsbFind worse{};
  const bool better = found != nullptr && entry->eosusbwire < found->eosusbwire;
  if (better) worse = *found;
  m_posdevicelistcache->Unlock();
  if (better) {
    OS_TRACE("usbpnp>>> closing buttons for a better wire: (%d < %d) (%x/%x == %x/%x) (%s == %s)", entry->eosusbwire,
             worse.eosusbwire, static_cast<unsigned>(entry->lVid), static_cast<unsigned>(entry->lPid),
             static_cast<unsigned>(worse.lVid), static_cast<unsigned>(worse.lPid), entry->szSerialNumber,
             worse.szSerialNumber);
    if (m_posmonitorcachemgr != nullptr) {
      for (COsMonitorCache* cache = m_posmonitorcachemgr->LockFirst("COsMonitor::CacheAdd", __FILE__, __LINE__);
           cache != nullptr; cache = m_posmonitorcachemgr->Next()) {
        (void)cache->CleanupButtonMonitoring(true, &worse);  // false: another scanner's cache
      }
      m_posmonitorcachemgr->Unlock();
    }
  }

  OsUsbFind fresh{};
  if (m_posdevicelistfilter != nullptr && m_posdevicelistfilter->Lnk() != nullptr &&
      !m_posdevicelistfilter->Lnk()->IsEmpty()) {
    OsUsbFind* filter = m_posdevicelistfilter->Find("COsMonitor::CacheAdd", __FILE__, __LINE__, entry, false, false);
    if (filter == nullptr) {
      m_posdevicelistfilter->Unlock();
      OS_TRACE("usbpnp>>> no match for: %04x/%04x/%s", static_cast<unsigned>(entry->lVid),
               static_cast<unsigned>(entry->lPid), entry->szSerialNumber);
      return false;
    }
    fresh = *filter;
    filter->llStaticipTime = OsTimeNow();
    m_posdevicelistfilter->Unlock();
  }
  if (!COsDeviceList::EntryUpdate(&fresh, entry)) {
    OS_LOG(1, "usbpnp>>> Update failed...");
    return false;
  }

  // The insertion keeps the order by wire: USB at the head, Ethernet before the first
  // Wi-Fi or static IP, Wi-Fi before the first static IP, the rest at the end.
  COsLnk* lnk = m_posdevicelistcache->Lnk();
  void* after = nullptr;
  for (void* item = lnk->LockFirst("COsMonitor::CacheAdd", __FILE__, __LINE__, true); item != nullptr;
       item = lnk->Next(item)) {
    if (fresh.eosusbwire == OS_USBWIRE_USB) break;
    if (InsertBefore(fresh.eosusbwire, static_cast<OsUsbFind*>(item)->eosusbwire)) break;
    after = item;
  }
  // Positioned with the lock held; Add releases it.
  if (!lnk->Add(&fresh, after, after == nullptr)) {
    OS_LOG(1, "usbpnp>>> LinkCreate failed...");
    return false;
  }

  (void)UpdatePnpListFiles();
  OS_TRACE("usbpnp>>> mdns add %s index=%u desc=%s %04x/%04x sn=%s %s ip=%s", OsUsbWireText(fresh.eosusbwire),
           fresh.ulAdapterIndex, fresh.szAdapterDescription, static_cast<unsigned>(fresh.lVid),
           static_cast<unsigned>(fresh.lPid), fresh.szNetSerialNumber, fresh.szDeviceFriendlyName,
           fresh.szAddress[0] != '\0' ? fresh.szAddress : fresh.szIpv4);
  if (out != nullptr) *out = fresh;
  return true;
}

void COsMonitor::CacheRemove(const OsUsbFind* entry) {
  if (entry != nullptr) {
    OS_TRACE("usbpnp>>> mdns remove %s index=%u desc=%s %04x/%04x sn=%s %s ip=%s", OsUsbWireText(entry->eosusbwire),
             entry->ulAdapterIndex, entry->szAdapterDescription, static_cast<unsigned>(entry->lVid),
             static_cast<unsigned>(entry->lPid), entry->szNetSerialNumber, entry->szDeviceFriendlyName,
             entry->szAddress);
    if (m_posdevicelistfilter != nullptr && m_posdevicelistfilter->Lnk() != nullptr &&
        !m_posdevicelistfilter->Lnk()->IsEmpty()) {
      OsUsbFind* filter =
          m_posdevicelistfilter->Find("COsMonitor::CacheRemove", __FILE__, __LINE__, entry, false, false);
      if (filter != nullptr) filter->llStaticipTime = OsTimeNow();
      m_posdevicelistfilter->Unlock();
    }
    if (m_posdevicelistcache != nullptr) m_posdevicelistcache->LinkFree(entry, true);
  }
  if (entry == nullptr || entry->bDeviceConfigMatch == 0) (void)UpdatePnpListFiles();
}

bool COsMonitor::CacheRefresh() {
  if (m_posdevicelistcache != nullptr && m_posdevicelistcache->Lnk() != nullptr) {
    COsLnk* lnk = m_posdevicelistcache->Lnk();
    lnk->LockFirst("COsMonitor::CacheRefresh", __FILE__, __LINE__, true);
    lnk->Remove(nullptr, true, false);
    lnk->Unlock();
  }
  COsDeviceList* snapshot = MonitorGetSnapshot(false, false, 0);
  if (snapshot == nullptr || snapshot->Lnk() == nullptr) {
    delete snapshot;
    return true;
  }
  // The snapshot is this caller's own: its lock guards nothing another thread takes.
  COsLnk* lnk = snapshot->Lnk();
  for (void* item = lnk->LockFirst("COsMonitor::CacheRefresh", __FILE__, __LINE__, true); item != nullptr;
       item = lnk->Next(item)) {
    (void)CacheAdd(static_cast<OsUsbFind*>(item), nullptr, nullptr);  // a refused device is logged there
  }
  lnk->Unlock();
  delete snapshot;
  return true;
}

bool COsMonitor::UpdatePnpListFiles() {
  OS_TRACE("usbpnp>>> UpdatePnpListFiles()");
  for (uint32_t i = 0; i < kClientNames && m_aszClientNames[i][0] != '\0'; ++i) {
    char name[512];
    (void)SStrPrintf(name, sizeof name, "%s.pnp.list", m_aszClientNames[i]);  // a 63-character name fits
    OsUsbFind key{};
    SStrNcpy(key.szFolder, sizeof key.szFolder, m_aszClientNames[i], sizeof key.szFolder - 1);
    OS_TRACE("usbpnp>>> UpdatePnpListFiles(%s,%s)", name, key.szFolder);
    // A failed write is logged there; the cache keeps its entries.
    (void)COsDeviceList::UpdateFile(name, m_posdevicelistcache, &key, true, __FILE__, __LINE__);
  }
  return true;
}
