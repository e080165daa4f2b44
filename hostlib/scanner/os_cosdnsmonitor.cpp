// The DNS-SD discovery monitor: construction, start and stop, the discovery loop on the
// monitor's own sockets, vanished adapters, the snapshot and the adapter requests.
#include "hostlib/scanner/os_cosdnsmonitor.h"

#include <cstring>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsnics.h"
#include "hostlib/scanner/os_cosdnsnics_impl.h"
#include "hostlib/scanner/os_cosdnsrecordmgr.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_costhread.h"

using scanner_cfg::Cfg;
using scanner_cfg::CfgNumber;

namespace {

// Used for the log lines of Dump; a value without a case gives "undefined" and never null.
const char* WireName(int32_t wire) {
  switch (wire) {
    case OS_USBWIRE_USB:
      return "usb";
    case OS_USBWIRE_ETHER:
      return "ether";
    case OS_USBWIRE_WIFI:
      return "wifi";
    case OS_USBWIRE_1394:
      return "1394";
    case OS_USBWIRE_STATICIP:
      return "staticip";
    default:
      return "undefined";
  }
}

// While a refresh is owed the loop reads at most this long before it tries again.
constexpr int32_t kRefreshRetryMs = 1000;

// Tells a setting that holds a number from one that is empty or plain words, which a numeric read
// with a default cannot show. "0" and "0x10" count as numbers, "abc" does not, because strtol then
// leaves end at the start.
bool TextHasNumber(uint32_t tag) {
  const char* text = Cfg(tag);
  char* end = nullptr;
  (void)strtol(text, &end, 0);
  return end != text;
}

}  // namespace

// Each failed allocation ends the construction early, so later members are never created.
// MonitorStart checks for the cache, the monitor thread and the records before it runs; a missing
// surprise thread is allowed and merely leaves that part out.
COsDnsMonitor::COsDnsMonitor(COsDeviceList* configuration, COsDeviceList* filter) {
  // Any value but 0 and 2 asks for the browser path; the own sockets are the default.
  const int32_t useDnsSd = CfgNumber(OS_CFGTAG_FORCEUSEDNSSD, 2);
  // 0 and 2 give 0, the monitor's own sockets; 1, 3 or a negative number give 1, the browser.
  m_bUseBrowser = useDnsSd != 0 && useDnsSd != 2 ? 1 : 0;
  m_poscosdevicelistConfiguration = configuration;
  m_poscosdevicelistFilter = filter;
  m_posdnsrecords = static_cast<OsDnsRecord*>(OsMemAlloc(sizeof(OsDnsRecord) * (OS_DNSMONITOR_RECORDS + 1), __FILE__,
                                                         __LINE__, 0, true, "COsDnsMonitor"));
  if (m_posdnsrecords == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
    return;
  }
  // The work record is the extra one at the end of the same block, which is why the allocation
  // asks for one more. It must never be freed by itself.
  m_posdnsrecordWork = m_posdnsrecords + OS_DNSMONITOR_RECORDS;
  // The network fills it: entries go by their place, names are looked up in an index.
  m_poscosdevicelistCache = OS_NEW(COsDeviceList, true);
  if (m_poscosdevicelistCache == nullptr) {
    OS_LOG(64, "OsMemNew failed...");
    return;
  }
  m_posthreadMonitor = OS_NEW(COsThread);
  if (m_posthreadMonitor == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return;
  }
  // With a non-zero number here the surprise thread object is never made, and MonitorStart later
  // takes its absence as a normal case.
  if (TextHasNumber(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS) && CfgNumber(OS_CFGTAG_FORCEDISABLESURPRISEREMOVALS, 0) != 0)
    return;
  m_posthreadSurprise = OS_NEW(COsThread);
  if (m_posthreadSurprise == nullptr) OS_LOG(1, "usbpnp>>> OsMemNew failed...");
}

COsDnsMonitor::~COsDnsMonitor() {
  // The threads run on this object, so they have to end before the record block goes.
  MonitorStop();
  if (m_posdnsrecords != nullptr) OsMemFree(m_posdnsrecords, __FILE__, __LINE__, 0, true);
  m_posdnsrecords = nullptr;
  m_posdnsrecordWork = nullptr;
}

// The adapters object doubles as the mark of a started monitor. MonitorStop deletes the cache and
// the monitor thread, which only the constructor creates, so starting again after a stop takes a
// new object.
bool COsDnsMonitor::MonitorStart(const char* names, OsDnsMonitorCallback callback, void* argument) {
  if (names == nullptr || names[0] == '\0') return false;
  // An object whose construction stopped early has nothing to run on.
  if (m_poscosdevicelistCache == nullptr || m_posthreadMonitor == nullptr || m_posdnsrecords == nullptr) return false;
  if (m_poscosdnsnics != nullptr) return false;  // already started
  // Set before any thread exists, because the threads report through these two fields without a
  // lock.
  m_pfnCallback = callback;
  m_pvCallbackArgument = argument;
  ServiceNameClear();
  char text[256];
  // The tokenizer cuts its text in place, so it works on a local copy and the caller's names stay
  // whole.
  SStrCpy(text, sizeof text, names);
  char* context = nullptr;
  for (char* piece = SStrTok(text, ",", &context); piece != nullptr; piece = SStrTok(nullptr, ",", &context))
    (void)ServiceNameAdd(piece);  // the ninth and later are dropped
  // A list that yields no usable name is refused here, before the adapters object or a thread has
  // been created.
  if (m_aszServiceNames[0][0] == '\0') return false;
  m_poscosdnsnics = OS_NEW(COsDnsNics, m_poscosdevicelistFilter);
  if (m_poscosdnsnics == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return false;
  }
  m_poscosdnsrecordmgr = OS_NEW(COsDnsRecordMgr);
  if (m_poscosdnsrecordmgr == nullptr) OS_LOG(1, "usbpnp>>> OsMewNew failed...");
  // This first listing passes no removal callback: the monitor thread is not running yet. A false
  // result is logged and does not stop the start.
  if (!m_poscosdnsnics->UpdateList(nullptr, nullptr, nullptr))
    OS_LOG(1, "usbpnp>>> UpdateList says it didn't write a nic.list file, which is odd, but we'll keep going...");
  m_poscosdnsnics->NotifyRegister();
  // On failure the objects made so far stay in place, and MonitorStop or the destructor deletes
  // them. Until then a second start is refused as already started.
  if (m_posthreadMonitor->Start("dnsmonitor", MonitorThread, this) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Start failed...");
    return false;
  }
  while (m_bMonitorStarted.load() == 0) (void)OsSleep(0, __FILE__, __LINE__);
  // The browser path and a missing surprise thread are both a complete start, so neither is
  // reported as a failure.
  if (m_bUseBrowser != 0 || m_posthreadSurprise == nullptr) return true;
  if (m_posthreadSurprise->Start("dnssurpriseremovalmonitor", MonitorServiceQuery, this) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Start failed...");
    return false;
  }
  while (m_bSurpriseStarted.load() == 0) (void)OsSleep(0, __FILE__, __LINE__);
  return true;
}

// Threads go first and the objects they use afterwards. Each step tests its pointer, so this also
// works when the start failed halfway or never happened.
void COsDnsMonitor::MonitorStop() {
  OS_LOG(4, "COsDnsMonitor::MonitorStop begin...");
  // Each thread is asked to stop and waited for until it has ended: a thread still in the
  // owner callback (which may wait long) must not run on the objects deleted below. The
  // exit code comes first: a thread in a send's retries (the schedule's query on an
  // adapter that cannot send) ends them on it instead of running their course.
  if (m_poscosdnsnics != nullptr) m_poscosdnsnics->SetCancel(OSDNS_CANCEL_EXIT);
  if (m_posthreadSurprise != nullptr) {
    (void)m_posthreadSurprise->SetRunState(2, true);
    // The running flag is cleared when the thread is done, so the stop request is repeated every
    // 10 ms until then, with no upper limit on the wait.
    while (m_bSurpriseRunning.load() != 0) {
      (void)m_posthreadSurprise->SetRunState(2, true);
      (void)OsSleep(10, __FILE__, __LINE__);
    }
    OS_DELETE(m_posthreadSurprise);
  }
  if (m_poscosdnsnics != nullptr) {
    m_poscosdnsnics->SetCancel(OSDNS_CANCEL_EXIT);
    BrowseCancel();
    while (m_bMonitorRunning.load() != 0) {
      // Repeated on each turn, so a thread that has gone into another read since the last request
      // is told again.
      m_poscosdnsnics->SetCancel(OSDNS_CANCEL_EXIT);
      BrowseCancel();  // a browse child restarted meanwhile has its own read to end
      (void)OsSleep(10, __FILE__, __LINE__);
    }
    // What the browse path holds is released only now, when its thread can no longer be using it.
    BrowseRelease();
    // Takes the monitor thread object, so it has to come before that object is deleted.
    m_poscosdnsnics->NotifyStop(m_posthreadMonitor);
  }
  OS_DELETE(m_posthreadMonitor);
  if (m_poscosdnsnics != nullptr) OS_LOG(4, "mem>>> addr:%p delete-object", static_cast<void*>(m_poscosdnsnics));
  OS_DELETE(m_poscosdnsnics);
  if (m_poscosdevicelistCache != nullptr)
    OS_LOG(4, "mem>>> addr:%p delete-object", static_cast<void*>(m_poscosdevicelistCache));
  OS_DELETE(m_poscosdevicelistCache);
  if (m_poscosdnsrecordmgr != nullptr)
    OS_LOG(4, "mem>>> addr:%p delete-object", static_cast<void*>(m_poscosdnsrecordmgr));
  OS_DELETE(m_poscosdnsrecordmgr);
  m_bMonitorStarted = 0;
  m_bSurpriseStarted = 0;
  m_bBrowseStop = 0;
  OS_LOG(4, "COsDnsMonitor::MonitorStop end...");
}

// The list is created at the first entry, so an empty cache gives null and not an empty list. The
// caller owns the result. If adding an entry fails, the entries gathered so far are still
// returned.
COsDeviceList* COsDnsMonitor::CacheGetSnapshot() {
  COsLnk* cache = m_poscosdevicelistCache != nullptr ? m_poscosdevicelistCache->Lnk() : nullptr;
  if (cache == nullptr) return nullptr;
  COsDeviceList* snapshot = nullptr;
  for (void* item = cache->LockFirst("COsDnsMonitor::CacheGetSnapshot", __FILE__, __LINE__, true); item != nullptr;
       item = cache->Next(item)) {
    if (snapshot == nullptr) {
      snapshot = OS_NEW(COsDeviceList);
      if (snapshot == nullptr || snapshot->Lnk() == nullptr) {
        OS_LOG(64, "OsMemNew failed...");
        OS_DELETE(snapshot);
        break;
      }
    }
    if (!snapshot->Lnk()->Add(item, nullptr, false)) {
      OS_LOG(64, "LinkCreate failed...");
      break;
    }
  }
  // LockFirst holds the lock even when it finds no entry, so the unlock is needed after an empty
  // walk and after each break as well.
  cache->Unlock();
  return snapshot;
}

// Returns a 65536-byte buffer that the caller must release with OsMemFree, or null when the
// monitor is not started or the text could not be produced.
char* COsDnsMonitor::NicsGet() {
  if (m_poscosdnsnics == nullptr) return nullptr;
  auto* buffer = static_cast<char*>(OsMemAlloc(65536, __FILE__, __LINE__, 0, true, "COsDnsMonitor::NicsGet"));
  if (buffer == nullptr) {
    OS_LOG(1, "OsMemAlloc failed...");
    return nullptr;
  }
  if (!m_poscosdnsnics->NicsGet(buffer, 65536)) {
    OS_LOG(1, "NicsGet failed...");
    OsMemFree(buffer, __FILE__, __LINE__, 0, true);
    return nullptr;
  }
  return buffer;
}

bool COsDnsMonitor::NicsRevert(const char* path, const char* xml) {
  return m_poscosdnsnics != nullptr && m_poscosdnsnics->NicsRevert(path, xml);
}

bool COsDnsMonitor::NicsScanSsid(const char* path, const char* text, COsThread* thread) {
  // The outcome is dropped: the caller gets true even when the monitor is not started and nothing
  // was scanned.
  if (m_poscosdnsnics != nullptr) (void)m_poscosdnsnics->NicsScanSsid(path, text, thread);
  return true;
}

// After a successful change both query forms go out at once, so devices reachable through the new
// settings are asked without waiting for the next scheduled query.
bool COsDnsMonitor::NicsSet(const char* path, const char* xml) {
  if (m_poscosdnsnics == nullptr) return false;
  const bool set = m_poscosdnsnics->NicsSet(path, xml);
  if (set) {
    (void)ServiceQuery(OS_DNSQUERY_UNICAST, 1, 0);
    (void)ServiceQuery(OS_DNSQUERY_MULTICAST, 1, 0);
  }
  return set;
}

bool COsDnsMonitor::ServiceNameAdd(const char* name) {
  if (name == nullptr) return false;
  // The first free slot is taken, and a free slot is one whose first byte is zero. An empty name
  // therefore returns true but leaves its slot free, and a repeated name takes a second slot.
  for (auto& slot : m_aszServiceNames) {
    if (slot[0] != '\0') continue;
    SStrCpy(slot, sizeof slot, name);
    return true;
  }
  return false;
}

void COsDnsMonitor::ServiceNameClear() { memset(m_aszServiceNames, 0, sizeof m_aszServiceNames); }

void COsDnsMonitor::Dump() {
  COsLnk* cache = m_poscosdevicelistCache != nullptr ? m_poscosdevicelistCache->Lnk() : nullptr;
  // With logging off the walk is skipped, so the cache is not locked for lines nobody would see.
  if (cache == nullptr || OsLogGetLevel() == 0) return;
  OS_LOG(4, "usbpnp>>> mdns dmp *****************");
  for (auto* e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::Dump", __FILE__, __LINE__, true)); e != nullptr;
       e = static_cast<OsUsbFind*>(cache->Next(e)))
    OS_LOG(4, "usbpnp>>> mdns dmp %s index=%u desc=%s %04x/%04x sn=%s %s", WireName(e->eosusbwire), e->ulAdapterIndex,
           e->szAdapterDescription, static_cast<unsigned>(e->lVid), static_cast<unsigned>(e->lPid),
           e->szNetSerialNumber, e->szDeviceFriendlyName);
  cache->Unlock();
}

void COsDnsMonitor::WriteNetList() {
  (void)COsDeviceList::UpdateFile("net.list", m_poscosdevicelistCache, nullptr, false, __FILE__, __LINE__);
}

void COsDnsMonitor::UpdateNetList(bool write) {
  Dump();
  if (write) WriteNetList();
}

// A plain function for UpdateList to call; context is the monitor that RefreshAdapters passed
// along.
void COsDnsMonitor::AdapterRemoved(void* context, const OsSocketInfo* item) {
  static_cast<COsDnsMonitor*>(context)->AdapterCallback(item);
}

// Reports and drops each cached device that was seen through the vanished adapter. It runs inside
// UpdateList, on the thread that called RefreshAdapters.
void COsDnsMonitor::AdapterCallback(const OsSocketInfo* item) {
  COsLnk* cache = m_poscosdevicelistCache != nullptr ? m_poscosdevicelistCache->Lnk() : nullptr;
  if (cache == nullptr || item == nullptr) return;
  const uint32_t index = item->osnicaddress.ulAdapterIndex;
  auto* e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::AdapterCallback", __FILE__, __LINE__, true));
  while (e != nullptr) {
    // Index 0 stands for no adapter here: such entries stay, even if the notice itself carries 0.
    if (e->ulAdapterIndex == 0 || e->ulAdapterIndex != index) {
      e = static_cast<OsUsbFind*>(cache->Next(e));
      continue;
    }
    OS_LOG(4, "usbpnp>>> device removal (network dropped)...<%s> <%s>", e->szDeviceFriendlyName, e->szHost);
    // The owner gets a copy marked as removed with no lifetime left, while the cached entry stays
    // unchanged until it is taken out.
    OsUsbFind copy = *e;
    copy.ulPnpState = OS_USBPNP_REMOVED;
    copy.ulTtl = 0;
    // Called with the cache locked, so the callback must not wait for another thread that needs
    // the cache.
    if (m_pfnCallback != nullptr) m_pfnCallback(&copy, m_pvCallbackArgument);
    m_poscosdevicelistCache->RemoveLocked(e);
    // The removed entry can no longer lead to its successor, so the walk starts over. The last
    // argument is false because the lock from the first call is still held; one Unlock ends it
    // all. Each restart follows a removal, so the loop ends.
    e = static_cast<OsUsbFind*>(cache->LockFirst("COsDnsMonitor::AdapterCallback", __FILE__, __LINE__, false));
  }
  cache->Unlock();
  // Dump takes the cache lock itself and therefore follows the unlock.
  Dump();
  WriteNetList();
}

uint32_t COsDnsMonitor::MonitorThread(COsThread* thread) {
  auto* monitor = static_cast<COsDnsMonitor*>(thread->GetArg());
  // Raised before Probe sets the started flag that MonitorStart waits for, so a stop after a
  // completed start finds it set and really waits.
  monitor->m_bMonitorRunning = 1;
  if (monitor->m_bUseBrowser != 0 || COsCfg::InfoGetLong(7, 0, false) == 2) {
    monitor->Browse();
  } else {
    monitor->Probe();
  }
  // MonitorStop goes on to delete the cache, the adapters and the records once it reads 0, so the
  // monitor must not be touched after this line.
  monitor->m_bMonitorRunning = 0;
  thread->Exit();
  return 0;
}

void COsDnsMonitor::StaticIpSeed() {
  COsLnk* configuration =
      m_poscosdevicelistConfiguration != nullptr ? m_poscosdevicelistConfiguration->Lnk() : nullptr;
  if (configuration == nullptr) return;
  // The seeds are copied out first: the cache and the filter list are not taken while the
  // configuration list is held.
  bool added = false;
  void* item = configuration->LockFirst("COsDnsMonitor::Probe()", __FILE__, __LINE__, true);
  // Counts the places already handled. For the list wifi, static, usb, static the first round
  // takes place 1 and sets index to 2, the second takes place 3 and sets it to 4, and the third
  // finds nothing and ends.
  size_t index = 0;
  for (;;) {
    OsUsbFind copy{};
    bool found = false;
    size_t i = 0;
    for (; item != nullptr; item = configuration->Next(item), ++i) {
      if (i < index) continue;
      const auto* e = static_cast<const OsUsbFind*>(item);
      if (e->eosusbwire != OS_USBWIRE_STATICIP) continue;
      copy = *e;
      found = true;
      break;
    }
    // Each round ends with one unlock, found or not, and the LockFirst at the bottom pairs with
    // the next one.
    configuration->Unlock();
    if (!found) break;
    index = i + 1;
    if (m_poscosdevicelistFilter != nullptr) {
      OsUsbFind key{};
      key.eosusbwire = OS_USBWIRE_STATICIP;
      key.lVid = copy.lVid;
      key.lPid = copy.lPid;
      const OsUsbFind* filtered =
          m_poscosdevicelistFilter->Find("COsDnsMonitor::Probe()", __FILE__, __LINE__, &key, false, false);
      if (filtered != nullptr) (void)COsDeviceList::EntryUpdate(&copy, filtered);
      // Find returns with the filter list locked so the match can be read in place, so the unlock
      // is due even when nothing matched.
      m_poscosdevicelistFilter->Unlock();
    }
    // No network answer will ever fill in a static entry, so it is marked complete and found at
    // once. The lifetime is 2^31 - 1, about 68 years in seconds.
    copy.bComplete = 1;
    copy.bDeviceFound = 1;
    copy.ulTtl = 2147483647u;
    if (m_poscosdevicelistCache->Add(&copy)) {
      added = true;
    } else {
      OS_LOG(1, "COsDeviceList::LinkCreate failed...");
    }
    item = configuration->LockFirst("COsDnsMonitor::Probe()", __FILE__, __LINE__, true);
  }
  // The file is written once after all seeds and left alone when there were none.
  if (added) WriteNetList();
}

// False means only that the update was put off and has to be tried again. An unchanged list and a
// failed query both count as done. Vanished adapters are reported during UpdateList, before the
// new queries go out.
bool COsDnsMonitor::RefreshAdapters() {
  bool changed = false;
  bool deferred = false;
  (void)m_poscosdnsnics->UpdateList(&changed, AdapterRemoved, this, &deferred);
  if (deferred) return false;
  // Without a change there is nobody new to ask, so no query is sent.
  if (!changed) return true;
  (void)ServiceQuery(OS_DNSQUERY_UNICAST, 1, 0);
  if (ServiceQuery(static_cast<uint32_t>(CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYNEWNIC, 0)),
                   static_cast<uint32_t>(CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEAT, 0)),
                   CfgNumber(OS_CFGTAG_FORCEMONITORSERVICEQUERYREPEATDELAY, 0)) == 7)
    OS_LOG(1, "usbpnp>>> MonitorServiceQuery lost a socket...");
  return true;
}

void COsDnsMonitor::Probe() {
  // Set before anything that can fail or take time: MonitorStart loops until it sees this flag and
  // would hang if the allocation below failed first. The static entries may therefore appear
  // shortly after the start returns.
  m_bMonitorStarted = 1;
  StaticIpSeed();
  COsLnk* replies = OS_NEW(COsLnk, static_cast<uint32_t>(sizeof(OsMdnsDatagram)), 64u, nullptr);
  if (replies == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return;
  }
  int32_t timeout = -1;
  bool end = false;
  // An adapter notice whose refresh a scan request or the adapters' spacing put off is
  // owed until a refresh runs: the reads then wait a second at most and the loop tries
  // again, so a change is never left waiting for a notice that will not come.
  bool owed = false;
  // While owed, -1 and 5000 become 1000 and 300 stays 300; when nothing is owed the value passes
  // unchanged.
  auto owedWait = [&owed](int32_t ms) { return owed && (ms < 0 || ms > kRefreshRetryMs) ? kRefreshRetryMs : ms; };
  while (m_poscosdnsnics != nullptr && !end) {
    const bool arrived = m_poscosdnsnics->Read(replies, timeout);
    // The wake event is reset before the code is read: a request set after the reset
    // wakes the next read, one set before it is in the code read here.
    if (!arrived) m_poscosdnsnics->ResetWake();
    const uint32_t cancel = m_poscosdnsnics->GetCancel();
    if (arrived) {
      if (cancel == OSDNS_CANCEL_EXIT) {
        OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
        end = true;
      }
      // Taken once before the batch, so the spacing test after it is measured from the scan
      // request known at this point.
      const int64_t scanRequest = m_poscosdnsnics->ScanRequestTime();
      for (auto* d = static_cast<OsMdnsDatagram*>(replies->LockFirst("COsDnsMonitor::Probe", __FILE__, __LINE__, true));
           d != nullptr; d = static_cast<OsMdnsDatagram*>(replies->Next(d))) {
        // A reply has its bytes either in a block of its own or inside the item; only the block
        // needs freeing.
        const uint8_t* bytes = d->pbData != nullptr ? d->pbData : d->abData;
        // Asked again for every reply, so an exit during a long batch skips the work on the rest
        // while the loop still frees them.
        if (!end && m_poscosdnsnics->GetCancel() == OSDNS_CANCEL_EXIT) {
          OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
          end = true;
        }
        if (!end && FilterResourceRecords(d, bytes, d->ulLength)) {
          // Filtering may take a while, so the code is read once more before the records are taken
          // over.
          if (m_poscosdnsnics->GetCancel() == OSDNS_CANCEL_EXIT) {
            OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
            end = true;
          } else {
            LogRecordResources(d, bytes, d->ulLength);
          }
        }
        // Every reply's bytes are freed, also those after an exit was seen.
        if (d->pbData != nullptr) OsMemFree(d->pbData, __FILE__, __LINE__, 0, true);
        d->pbData = nullptr;
      }
      // Emptied while still locked, so the next read starts with a clear list and no reply is
      // handled twice.
      replies->Remove(nullptr, true, false);
      replies->Unlock();
      // A refresh put off here owes nothing: no adapter notice asked for it.
      if (!end && OsTimeNow() > scanRequest + 5 && RefreshAdapters()) owed = false;
      timeout = owedWait(-1);
      continue;
    }
    switch (cancel) {
      case OSDNS_CANCEL_UPDATE:
        OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_UPDATE detected...");
        // Inside the spacing RefreshAdapters is not even called and the refresh stays owed. With a
        // scan request at 100 a try at 105 is still put off and one at 106 runs.
        owed = !(OsTimeNow() > m_poscosdnsnics->ScanRequestTime() + 5 && RefreshAdapters());
        timeout = owedWait(-1);
        break;
      case OSDNS_CANCEL_SCANSSID:
        OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_SCANSSID detected...");
        (void)m_poscosdnsnics->TakeScanRequest();  // an exit set meanwhile stays
        // Here the refresh is tried at once, without the spacing test of the update case.
        owed = !RefreshAdapters();
        // The setting is in seconds and the read takes milliseconds: 30 gives 30000, or 1000 while
        // a refresh is owed. It holds for the next read; a reply or an update then sets the wait
        // anew.
        timeout = owedWait(CfgNumber(OS_CFGTAG_FORCENETSCANSSIDTRIGGER, 0) * 1000);
        (void)m_poscosdnsnics->NicsScanSsid(nullptr, nullptr, nullptr);
        break;
      // Every code other than the two requests above ends the loop, not just the exit code.
      default:
        OS_LOG(4, "usbpnp>>> Probe: OSDNS_CANCEL_EXIT detected...");
        end = true;
        break;
    }
  }
  OS_LOG(4, "mem>>> addr:%p delete-object", static_cast<void*>(replies));
  OS_DELETE(replies);
}
