// The scanner monitor object: construction, destruction, the watchers' callbacks in the
// service and the service's own dispatcher.
#include "hostlib/scanner/os_cosmonitor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosmonitorcachemgr.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbmonitor.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_coswebapi.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

namespace {

// Hands back an empty text, not null, when there is no configuration object or the tag has no
// value, so callers can pass the result straight to strtol, SStrCpy or a name check.
const char* CfgText(uint32_t tag) {
  const char* value = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return value != nullptr ? value : "";
}

// Empties a list under its lock.
void EmptyList(COsDeviceList* list) {
  // A list without its link object has no lock to take and nothing to empty.
  if (list == nullptr || list->Lnk() == nullptr) return;
  list->Lnk()->LockFirst("COsMonitor::COsMonitor", __FILE__, __LINE__, true);
  list->Lnk()->Remove(nullptr, true, false);
  list->Lnk()->Unlock();
}

// Appends a path component; false (path unchanged) when it would not fit.
bool Append(char* path, size_t size, const char* component) {
  // The 1 is the separator, and >= keeps room for the terminator: with a size of 512 and a path of
  // 500 characters, a component of 10 makes 511 and fits, while one of 11 makes 512 and is
  // refused.
  if (strlen(path) + 1 + strlen(component) >= size) return false;
  (void)OsFilePathAppend(path, size, component);  // fits: checked above
  return true;
}

// A list that was not made counts as empty, so the watchers' callbacks, which test the filter list
// with this first, do nothing after a construction that stopped early.
bool ListEmpty(COsDeviceList* list) { return list == nullptr || list->Lnk() == nullptr || list->Lnk()->IsEmpty(); }

}  // namespace

// The client name, callback and argument are taken in callback mode alone. Service mode sets its
// own callback in Construct, and in the other modes m_pfnCallback stays null, which makes the Send
// methods do nothing.
COsMonitor::COsMonitor(int32_t mode, const char* filterText, const char* clientName, void* callback,
                       void* callbackArg, int32_t programStart, char* report, int32_t reportSize, bool useNewPnpList)
    : m_eosmonitormode(mode), m_bProgramStart(programStart != 0 ? 1 : 0), m_bUseNewPnpList(useNewPnpList ? 1 : 0) {
  if (mode == OS_MONITORMODE_CALLBACK) {
    // The limit of one less than the array keeps the terminator, so a name is held up to 63
    // characters.
    if (clientName != nullptr) SStrNcpy(m_szClientName, sizeof m_szClientName, clientName, sizeof m_szClientName - 1);
    m_pfnCallback = reinterpret_cast<OsMonitorCallback>(callback);
    m_pvCallbackArg = callbackArg;
  }
  Construct(filterText, report, reportSize);
}

// Builds the members in order of dependence and returns at the first failure. Members not reached
// keep their null defaults from the class, which is why the destructor and the callbacks test
// pointers before use.
void COsMonitor::Construct(const char* filterText, char* report, int32_t reportSize) {
  // The folder of the ".filter" files: a given folder is taken as it is.
  if (GetEnv("NVQ_MONITORFOLDER", "", sizeof m_szMonitorFolder, m_szMonitorFolder, false) != OS_STS_SUCCESS)
    m_szMonitorFolder[0] = '\0';
  // Only an unset or empty variable leads to the default folder below the common root; creating a
  // missing folder belongs to this branch too, so a given folder has to exist already.
  if (m_szMonitorFolder[0] == '\0') {
    char folder[sizeof m_szMonitorFolder];
    SStrCpy(folder, sizeof folder, CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY));
    // A path that would not fit leaves the monitor folder empty instead of cut short, since a
    // shortened path would name some other folder.
    const bool fits = Append(folder, sizeof folder, "vudaduzidevaziro") && Append(folder, sizeof folder, "filters");
    SStrCpy(m_szMonitorFolder, sizeof m_szMonitorFolder, fits ? folder : "");
    if (!fits) {
      OS_LOG(1, "Failed to create: %s", folder);
    } else if (!OsFileExists(folder)) {
      // Shared: every account's clients write their filters there.
      const EOSSTS sts = OsFileCreateDirectory(folder, OsCfgSecurityAttributes());
      // Another process may create the folder between the existence test and this call, so
      // "already exists" counts as success.
      if (sts != OS_STS_SUCCESS && sts != OS_STS_ALREADYEXISTS) OS_LOG(1, "Failed to create: %s", folder);
    }
  }

  // Each allocation runs only when the one before it succeeded, so the single test of m_poswebapi
  // below covers all four. Keep that order when adding a member, or an earlier failure goes
  // unnoticed.
  m_posdevicelistfilter = OS_NEW(COsDeviceList);
  if (m_posdevicelistfilter != nullptr) m_posdevicelistcache = OS_NEW(COsDeviceList);
  if (m_posdevicelistcache != nullptr) m_posmonitorcachemgr = OS_NEW(COsMonitorCacheMgr);
  if (m_posmonitorcachemgr != nullptr) m_poswebapi = OS_NEW(COsWebApi);
  if (m_poswebapi == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return;
  }

  switch (m_eosmonitormode) {
    case OS_MONITORMODE_FILTER: {
      m_posdevicelistconfig = OS_NEW(COsDeviceList);
      if (m_posdevicelistconfig == nullptr || m_posdevicelistconfig->Load(true, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Load failed...");
        return;
      }
      EmptyList(m_posdevicelistfilter);
      // This return, like the others in the switch, skips the end of the method, so the object is
      // left without m_posmonitoronline.
      if (filterText == nullptr || filterText[0] == '\0') {
        OS_LOG(1, "usbpnp>>> NULL filter, was this on purpose?");
        return;
      }
      if (!FilterAdd(filterText)) {
        OS_LOG(1, "usbpnp>>> FilterAdd failed...");
        return;
      }
      // A WLAN request an earlier run of this client left behind.
      const char* client = CfgText(OS_CFGTAG_MODELDIRECTORYREAL);
      // The name becomes part of the path of a file that is deleted, so it has to pass the
      // client-name check before it is used.
      if (OsMonitorCacheIsClientName(client)) {
        char path[512];
        char name[96];
        SStrCpy(path, sizeof path, CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY));
        (void)SStrPrintf(name, sizeof name, "%s.net", client);  // the client name fits
        if (Append(path, sizeof path, "vudaduzidevaziro") && Append(path, sizeof path, "filters") &&
            Append(path, sizeof path, name) && OsFileExists(path)) {
          // Gone by now or not: the next request writes it afresh.
          (void)OsFileDelete(path, OS_FILETYPE_FILE, false, false);
        }
      }
      break;
    }
    case OS_MONITORMODE_SERVICE: {
      // Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0. An empty setting
      // gives 0, which has none of the bits tested further down.
      int32_t mask = static_cast<int32_t>(strtol(CfgText(OS_CFGTAG_FORCEMONITORMASK), nullptr, 0));
      const int32_t platform = COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false);
      const int32_t version = COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false);
      // These platforms override the configured mask. For example, a setting of 7 becomes 1, and 1
      // & 6 is 0, so no static-IP thread object is made. On other platforms the configured mask
      // stands.
      if ((platform == 1 && version < 10) || platform == 2 || platform == 3) {
        OS_TRACE("COsMonitor::MonitorStart: USB only...");
        mask = 1;
      } else if (platform != 1) {
        OS_LOG(1, "What platform is this...%d", platform);
      }
      m_posdevicelistconfig = OS_NEW(COsDeviceList);
      if (m_posdevicelistconfig == nullptr || m_posdevicelistconfig->Load(true, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Load failed...");
        return;
      }
      // The size is signed, so it must be known to be positive before the cast; a negative one
      // would turn into a huge size_t. Without a usable buffer FilterLoad gets null and 0.
      const bool given = report != nullptr && reportSize > 0;
      // Leaving here keeps m_pfnCallback null, so a service whose filter load returned false sends
      // no documents to its dispatcher.
      if (!FilterLoad(given ? report : nullptr, given ? static_cast<size_t>(reportSize) : 0)) {
        OS_LOG(1, "usbpnp>>> FilterLoad failed...<%s>", given ? report : "");
        return;
      }
      // Either of the bits 2 and 4 is enough: a mask of 2 or 4 passes, a mask of 1 does not. The
      // thread object is wanted only if at least one merged filter entry has a static-IP wire.
      if ((mask & 6) != 0 && m_posdevicelistfilter->Lnk() != nullptr) {
        bool staticip = false;
        COsLnk* lnk = m_posdevicelistfilter->Lnk();
        for (void* item = lnk->LockFirst("COsMonitor::COsMonitor", __FILE__, __LINE__, true); item != nullptr;
             item = lnk->Next(item)) {
          if (static_cast<OsUsbFind*>(item)->eosusbwire == OS_USBWIRE_STATICIP) {
            staticip = true;
            break;
          }
        }
        // LockFirst takes the lock even for an empty list, and the break above leaves it held, so
        // both ways out of the loop must reach this Unlock.
        lnk->Unlock();
        if (staticip) {
          m_posthreadstaticip = OS_NEW(COsThread);
          if (m_posthreadstaticip == nullptr) OS_LOG(1, "usbpnp>>> OsMemNew failed...");
        }
      }
      // The service is its own client: a document sent by a watcher callback comes back through
      // EventDispatch in the same call, on the same thread and with m_mtxCallbacks held. The Event
      // methods must therefore not take that mutex again.
      m_pfnCallback = &COsMonitor::EventDispatch;
      m_pvCallbackArg = this;
      break;
    }
    case OS_MONITORMODE_CALLBACK:
      // In this mode the device definitions go into the filter list itself, and
      // m_posdevicelistconfig stays null.
      if (m_posdevicelistfilter->Load(true, nullptr) != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> Load failed...");
        return;
      }
      break;
    case OS_MONITORMODE_PLAIN:
      break;
    default:
      // An unknown mode is only logged; construction goes on as in plain mode.
      OS_LOG(1, "usbpnp>>> Unrecognized mode...%d", m_eosmonitormode);
      break;
  }

  m_posmonitoronline = OS_NEW(COsMonitorOnline, m_eosmonitormode);
  if (m_posmonitoronline == nullptr) OS_LOG(1, "OsMemNew failed...");
}

// Tears down from the outside in: whatever can still call back goes first, then the lists and
// managers those calls use. Each pointer is tested because construction may have stopped before
// making it.
COsMonitor::~COsMonitor() {
  // The watchers first: they call back into what follows.
  if (m_posusbmonitor != nullptr) {
    m_posusbmonitor->MonitorStop();
    OS_DELETE(m_posusbmonitor);
  }
  if (m_posthreadstaticip != nullptr) OS_DELETE(m_posthreadstaticip);  // stops the thread
  if (m_posdnsmonitor != nullptr) {
    m_posdnsmonitor->MonitorStop();
    OS_DELETE(m_posdnsmonitor);
  }
  for (COsUsbPnpList*& holder : m_aposusbpnplist) {
    if (holder != nullptr) OS_DELETE(holder);  // frees its slot
    holder = nullptr;
  }
  if (m_posfileFilter != nullptr) {
    (void)m_posfileFilter->MonitorStop();  // not watching: nothing to stop
    OS_DELETE(m_posfileFilter);
  }
  if (m_pszFilterText != nullptr) OsMemFree(m_pszFilterText, __FILE__, __LINE__, 0, true);
  m_pszFilterText = nullptr;
  if (m_posmonitoronline != nullptr) OS_DELETE(m_posmonitoronline);
  // This must come before the resolver and the lists are deleted, because the client callbacks
  // behind these watchers share m_posdnsresolver.
  EndClientWatchers();
  if (m_posdevicelistconfig != nullptr) OS_DELETE(m_posdevicelistconfig);
  if (m_posdnsresolver != nullptr) OS_DELETE(m_posdnsresolver);
  if (m_posdevicelistcache != nullptr) OS_DELETE(m_posdevicelistcache);
  if (m_posdevicelistfilter != nullptr) OS_DELETE(m_posdevicelistfilter);
  if (m_poswebapi != nullptr) OS_DELETE(m_poswebapi);
  if (m_posmonitorcachemgr != nullptr) OS_DELETE(m_posmonitorcachemgr);  // ends button monitoring
}


// Counts the places anew under the callbacks' lock. std::mutex is not recursive, so this must not
// be called from inside a client callback that a watcher callback is running.
uint32_t COsMonitor::PlacesTaken() {
  std::lock_guard<std::mutex> hold(m_mtxCallbacks);
  uint32_t taken = 0;
  for (COsUsbPnpList* holder : m_aposusbpnplist) taken += holder != nullptr ? 1 : 0;
  return taken;
}

// ---- The slot documents ----

bool COsMonitor::MakeConnectedDocument(char* buffer, size_t size, int32_t slot, const char* deviceXml) {
  if (buffer == nullptr || size == 0) return false;
  // snprintf returns the length the whole text would need, even when it had to cut it, which is
  // what makes the test below work. Slot 0 means the device has no slot.
  const int written = snprintf(buffer, size, "<callback>\n\t<event>connected</event>\n\t<slot>%d</slot>\n%s\n</callback>",
                               slot, deviceXml != nullptr ? deviceXml : "");
  // The smaller limit rules, so a bigger buffer does not allow a longer document: with 8192 bytes
  // given, 4095 characters pass and 4096 are refused. EventDisconnect reads the device part into a
  // buffer of kCallbackTextSize and relies on this.
  const size_t limit = size < kCallbackTextSize ? size : kCallbackTextSize;
  if (written < 0 || static_cast<size_t>(written) >= limit) {
    // A cut document would lack its closing tags, so the buffer is emptied instead of handing on
    // half an XML text.
    buffer[0] = '\0';
    return false;
  }
  return true;
}

bool COsMonitor::MakeDisconnectedDocument(char* buffer, size_t size, const char* deviceXml) {
  if (buffer == nullptr || size == 0) return false;
  const int written = snprintf(buffer, size, "<callback>\n\t<event>disconnected</event>\n\t%s\n</callback>",
                               deviceXml != nullptr ? deviceXml : "");
  // The same upper limit as for the connected document, whatever the size of the caller's buffer.
  const size_t limit = size < kCallbackTextSize ? size : kCallbackTextSize;
  if (written < 0 || static_cast<size_t>(written) >= limit) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

bool COsMonitor::DeviceXml(const OsUsbFind* entry, char* buffer, size_t size) {
  memset(buffer, 0, size);
  // Any status but success is treated as a text that did not fit, and the buffer is emptied so
  // that no partial XML remains.
  if (COsDeviceList::CreateDeviceList(nullptr, true, entry, buffer, size, nullptr, false) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> device text too long...%04x/%04x", static_cast<unsigned>(entry->lVid),
           static_cast<unsigned>(entry->lPid));
    buffer[0] = '\0';
    return false;
  }
  return true;
}

// Runs the callback on the caller's thread and waits for it. From the watchers' callbacks this
// happens with m_mtxCallbacks held, so a slow client callback holds up the next device event.
void COsMonitor::SendDocument(const char* text) {
  if (m_pfnCallback == nullptr) return;
  OS_TRACE("event>>> %s", text);
  (void)m_pfnCallback(text, m_pvCallbackArg);  // its result is not used
}

void COsMonitor::SendConnected(const OsUsbFind& entry, int32_t slot, const char* deviceXml) {
  if (m_pfnCallback == nullptr) return;
  char text[kCallbackTextSize];
  // The wrapper adds 65 characters for a one-digit slot, so a device text that fitted alone can
  // still be refused here: 4030 characters make exactly 4095 and pass, 4031 do not.
  if (MakeConnectedDocument(text, sizeof text, slot, deviceXml)) {
    SendDocument(text);
  } else {
    OS_LOG(1, "usbpnp>>> callback text too long...%04x/%04x", static_cast<unsigned>(entry.lVid),
           static_cast<unsigned>(entry.lPid));
  }
}

void COsMonitor::SendDisconnected(const OsUsbFind& entry) {
  char xml[kCallbackTextSize];
  // The device XML is built only if somebody will receive it; DeviceXml has already logged its own
  // failure.
  if (m_pfnCallback == nullptr || !DeviceXml(&entry, xml, sizeof xml)) return;
  char text[kCallbackTextSize];
  if (MakeDisconnectedDocument(text, sizeof text, xml)) {
    SendDocument(text);
  } else {
    OS_LOG(1, "usbpnp>>> callback text too long...%04x/%04x", static_cast<unsigned>(entry.lVid),
           static_cast<unsigned>(entry.lPid));
  }
}

// ---- The places of PnP slot holders ----

uint32_t COsMonitor::PlaceTake(const char* deviceXml, bool keepText, bool* full, bool* failed) {
  *full = false;
  *failed = false;
  // Three outcomes come back as slot 0 and are told apart by the flags: *full when no place is
  // free, *failed when no holder could be made, and neither when AddEntry refused the device. The
  // slot is the number AddEntry gives, not the index of the place.
  for (COsUsbPnpList*& place : m_aposusbpnplist) {
    if (place != nullptr) continue;
    COsUsbPnpList* holder = OsUsbMakePnpList(nullptr, nullptr, nullptr);
    if (holder == nullptr) {
      OS_LOG(1, "usbpnp>>> OsMemNew failed...");
      *failed = true;
      return 0;
    }
    uint32_t slot = 0;
    if (holder->AddEntry(deviceXml, &slot, keepText) != OS_STS_SUCCESS) {
      // The slot file refused the device (logged there): no place, no slot.
      OS_DELETE(holder);
      return 0;
    }
    // The place is filled only after AddEntry succeeded, so a non-null place stands for a device
    // that was entered, which PlaceFree and PlacesTaken build on.
    place = holder;
    return slot;
  }
  *full = true;
  return 0;
}

bool COsMonitor::PlaceFree(bool (*same)(const OsUsbInfo& held, const OsUsbFind& entry), const OsUsbFind* entry,
                           bool* scratchFailed) {
  *scratchFailed = false;
  // One scratch record serves the whole walk, refilled by Find for each taken place. Its failure
  // is reported apart from "no match", so that callers do not log a missing item when nothing was
  // compared.
  OsUsbInfo* held = static_cast<OsUsbInfo*>(
      OsMemQuickAlloc(sizeof(OsUsbInfo), __FILE__, __LINE__, 0, true, "COsMonitor::PlaceFree"));
  if (held == nullptr) {
    OS_LOG(1, "OsMemQuickAlloc failed...");
    *scratchFailed = true;
    return false;
  }
  bool freed = false;
  for (COsUsbPnpList*& place : m_aposusbpnplist) {
    if (place == nullptr) continue;
    if (place->Find(held, nullptr, true) != OS_STS_SUCCESS) continue;  // unreadable now: not this one
    // The predicate decides what counts as the same device: the device file name for USB, the IDs,
    // serial number and adapter for the network.
    if (!same(*held, *entry)) continue;
    OS_DELETE(place);  // frees its slot
    place = nullptr;
    freed = true;
    // One removal gives back at most one place; a second holder that would also match keeps its
    // slot.
    break;
  }
  OsMemFree(held, __FILE__, __LINE__, 0, true);
  return freed;
}

void COsMonitor::RemoveMonitorCache(const char* deviceXml, const char* label) {
  if (m_posmonitorcachemgr == nullptr) return;
  COsMonitorCache* found = nullptr;
  for (COsMonitorCache* cache = m_posmonitorcachemgr->LockFirst(label, __FILE__, __LINE__); cache != nullptr;
       cache = m_posmonitorcachemgr->Next()) {
    if (COsMonitorCache::Match(cache->GetDeviceXml(), deviceXml)) {
      found = cache;
      break;
    }
  }
  // The match is only remembered during the walk. Remove is called after the unlock, not inside a
  // loop whose Next would have to step on from a removed cache.
  m_posmonitorcachemgr->Unlock();
  if (found != nullptr) m_posmonitorcachemgr->Remove(&found);
}

// ---- The watchers' callbacks ----

void COsMonitor::CallbackUsbThunk(const OsUsbFind* entry, void* monitor) {
  if (monitor != nullptr) static_cast<COsMonitor*>(monitor)->CallbackUsb(entry);
}

void COsMonitor::CallbackDnsThunk(const OsUsbFind* entry, void* monitor) {
  if (monitor != nullptr) static_cast<COsMonitor*>(monitor)->CallbackDns(entry);
}

void COsMonitor::CallbackUsb(const OsUsbFind* entry) {
  if (entry == nullptr) return;
  // Held to the end of the method, across the cache, the places and the client's callback, so that
  // a USB and a DNS event cannot interleave and both pick the same free place.
  std::lock_guard<std::mutex> hold(m_mtxCallbacks);
  if (entry->ulPnpState == OS_USBPNP_ADDED) {
    CallbackUsbArrival(entry);
  } else if (entry->ulPnpState == OS_USBPNP_REMOVED) {
    CallbackUsbRemoval(entry);
  } else {
    // Any other state changes neither cache nor places.
    printf("\r\n*** USB Event: %d\r\n", static_cast<int>(entry->ulPnpState));
    fflush(stdout);
  }
}

void COsMonitor::CallbackDns(const OsUsbFind* entry) {
  if (entry == nullptr) return;
  std::lock_guard<std::mutex> hold(m_mtxCallbacks);
  if (entry->ulPnpState == OS_USBPNP_ADDED) {
    CallbackDnsArrival(entry);
  } else if (entry->ulPnpState == OS_USBPNP_REMOVED) {
    CallbackDnsRemoval(entry);
  } else {
    printf("\r\n*** NET Event: %d\r\n", static_cast<int>(entry->ulPnpState));
    fflush(stdout);
  }
}

namespace {

// The definition of a USB device the filters do not ask for: whether the device folders
// define it; its folder and model complete the entry where discovery left them empty,
// since the button monitoring needs the folder's library.
bool Defined(COsDeviceList* definitions, OsUsbFind* entry) {
  if (definitions == nullptr) return false;
  // Find leaves the list locked whether or not it finds something, and the result points into the
  // list. The fields are therefore copied before Unlock; afterwards the pointer is only printed
  // and compared with null.
  const OsUsbFind* found = definitions->Find("COsMonitor::CallbackUsb", __FILE__, __LINE__, entry, false, false);
  if (found != nullptr) {
    // What discovery found wins; the definition fills in only an empty field.
    if (entry->szFolder[0] == '\0') SStrCpy(entry->szFolder, sizeof entry->szFolder, found->szFolder);
    if (entry->szModelName[0] == '\0') SStrCpy(entry->szModelName, sizeof entry->szModelName, found->szModelName);
  }
  definitions->Unlock();
  OS_TRACE("usbpnp>>> DeviceConfig finding=%p", static_cast<const void*>(found));
  return found != nullptr;
}

// Compares the device file name alone, case included; IDs and serial number play no part, so two
// scanners of one model are told apart by their files.
bool SameDeviceFile(const OsUsbInfo& held, const OsUsbFind& entry) {
  return strcmp(held.osusbfind.szDevicefilename, entry.szDevicefilename) == 0;
}

// A static-IP device's text names no adapter: as in the lists' full rule, an adapter
// index of 0 on either side stands for any, or its holder would never be freed.
bool SameNetDevice(const OsUsbInfo& held, const OsUsbFind& entry) {
  const OsUsbFind& h = held.osusbfind;
  // For example, held 0 with reported 3 matches, and so does 2 with 2, but 2 with 3 does not.
  const bool adapter = h.ulAdapterIndex == 0 || entry.ulAdapterIndex == 0 || h.ulAdapterIndex == entry.ulAdapterIndex;
  return adapter && h.lVid == entry.lVid && h.lPid == entry.lPid && strcmp(h.szSerialNumber, entry.szSerialNumber) == 0;
}

}  // namespace

// A device the filters ask for is cached, gets a place and slot, and is announced. One that only
// the definitions know is watched by the service directly: it gets no cache entry, place or
// document, and the removal recognises it by exactly that.
void COsMonitor::CallbackUsbArrival(const OsUsbFind* entry) {
  if (ListEmpty(m_posdevicelistfilter)) return;
  OsUsbFind cached{};
  bool already = false;
  if (CacheAdd(entry, &cached, &already)) {
    // A device already in the cache was handled at its first arrival, so a repeat must not take a
    // second place. In filter mode the cache entry is all that is wanted.
    if (already || m_eosmonitormode == OS_MONITORMODE_FILTER) return;
    char xml[kCallbackTextSize];
    if (!DeviceXml(&cached, xml, sizeof xml)) return;
    bool full = false, failed = false;
    const uint32_t slot = PlaceTake(xml, false, &full, &failed);
    if (failed) return;
    // A USB device is still announced when the places are full, with slot 0, so the service can
    // watch its buttons; a network device is not.
    if (full) OS_LOG(1, "usbpnp>>> We ran out of slots!");
    SendConnected(cached, static_cast<int32_t>(slot), xml);
    OsUsbDumpDeviceEntry("USB Add", &cached);
    return;
  }
  if (m_eosmonitormode != OS_MONITORMODE_SERVICE) return;
  // The watcher's entry is const, and Defined may fill in the folder and model, so it works on a
  // copy.
  OsUsbFind defined = *entry;
  if (!Defined(m_posdevicelistconfig, &defined)) return;
  defined.bDeviceConfigMatch = 1;
  char xml[kCallbackTextSize];
  if (!DeviceXml(&defined, xml, sizeof xml)) return;
  if (m_posmonitorcachemgr == nullptr ||
      m_posmonitorcachemgr->New(1, 1, xml, m_szLoggedIn, m_szSessionId, m_szUserName) == nullptr)
    OS_LOG(1, "usbpnp>>> New failed...");
}

void COsMonitor::CallbackUsbRemoval(const OsUsbFind* entry) {
  if (ListEmpty(m_posdevicelistfilter)) return;
  OsUsbFind removed = *entry;
  // The watcher reports copies, so the mark of a device watched through its definition
  // alone is not on the removal's entry: a service device that is not cached but is
  // defined was watched that way.
  bool cached = false;
  if (removed.bDeviceConfigMatch == 0 && m_eosmonitormode == OS_MONITORMODE_SERVICE &&
      m_posdevicelistcache != nullptr) {
    // Only whether the device is cached matters here, so the pointer is reduced to a bool before
    // the lock is released.
    cached = m_posdevicelistcache->Find("COsMonitor::CallbackUsb", __FILE__, __LINE__, &removed, false, false) !=
             nullptr;
    m_posdevicelistcache->Unlock();
    if (!cached && Defined(m_posdevicelistconfig, &removed)) removed.bDeviceConfigMatch = 1;
  }
  // Undoes the definition-only arrival. Defined has completed this copy as it did the arrival's,
  // so the XML built from it can be matched with the one given to New. There is no cache entry or
  // place to release, hence the return.
  if (removed.bDeviceConfigMatch != 0) {
    char xml[kCallbackTextSize];
    if (DeviceXml(&removed, xml, sizeof xml)) RemoveMonitorCache(xml, "COsMonitor::CallbackUsb");
    return;
  }
  OsUsbFind copy{};
  // The flag is used again for a second lookup, which runs in every mode and also fetches the
  // entry itself.
  cached = false;
  if (m_posdevicelistcache != nullptr) {
    const OsUsbFind* found =
        m_posdevicelistcache->Find("COsMonitor::CallbackUsb", __FILE__, __LINE__, &removed, false, false);
    if (found != nullptr) {
      // Copied while the list is locked, because CacheRemove below takes the entry out.
      copy = *found;
      cached = true;
    }
    m_posdevicelistcache->Unlock();
  }
  if (cached) {
    // The document is built from the cached copy, as the connected one was, and not from the
    // removal's entry, so that both describe the device alike.
    SendDisconnected(copy);
    OsUsbDumpDeviceEntry("USB Remove", &copy);
  }
  CacheRemove(&removed);
  bool scratchFailed = false;
  // Tried even for a device that was not cached. A failed scratch allocation is already logged, so
  // the message is kept for a walk that found no match.
  if (!PlaceFree(&SameDeviceFile, &removed, &scratchFailed) && !scratchFailed) OS_LOG(1, "usbpnp>>> Item not found...");
}

void COsMonitor::CallbackDnsArrival(const OsUsbFind* entry) {
  if (ListEmpty(m_posdevicelistfilter)) return;
  OsUsbFind cached{};
  bool already = false;
  // Unlike a USB arrival, a network device that CacheAdd turns down is dropped here; the
  // definitions are not consulted.
  if (!CacheAdd(entry, &cached, &already) || already || m_eosmonitormode == OS_MONITORMODE_FILTER) return;
  char xml[kCallbackTextSize];
  if (!DeviceXml(&cached, xml, sizeof xml)) return;
  bool full = false, failed = false;
  const uint32_t slot = PlaceTake(xml, true, &full, &failed);
  // With no place left the network device is not announced at all. A slot file that refused it
  // sets neither flag, so that device is still announced, with slot 0.
  if (full) {
    OS_LOG(1, "usbpnp>>> We ran out of slots!");
    return;
  }
  if (failed) return;
  SendConnected(cached, static_cast<int32_t>(slot), xml);
  OsUsbDumpDeviceEntry("NET Add", &cached);
}

void COsMonitor::CallbackDnsRemoval(const OsUsbFind* entry) {
  if (ListEmpty(m_posdevicelistfilter) || m_posdevicelistcache == nullptr) return;
  OsUsbFind copy{};
  bool cached = false;
  // The lookup uses the watcher's entry, but the document is made from the cached copy, taken
  // before Unlock.
  const OsUsbFind* found = m_posdevicelistcache->Find("COsMonitor::CallbackDns", __FILE__, __LINE__, entry, false, false);
  if (found != nullptr) {
    copy = *found;
    cached = true;
  }
  m_posdevicelistcache->Unlock();
  // A device that is not cached was not announced, so there is nothing to take back.
  if (!cached) return;
  SendDisconnected(copy);
  OsUsbDumpDeviceEntry("NET Remove", &copy);
  CacheRemove(entry);
  bool scratchFailed = false;
  if (!PlaceFree(&SameNetDevice, entry, &scratchFailed) && !scratchFailed)
    OS_TRACE("usbpnp>>> Item not found (it's probably a different adapter, which is okay)...");
}

// ---- The service's dispatcher ----

int32_t COsMonitor::EventDispatch(const char* text, void* monitor) {
  COsMonitor* self = static_cast<COsMonitor*>(monitor);
  // The results of the Event methods are dropped, and the dispatcher answers 0 in every case.
  if (self == nullptr || text == nullptr) return 0;
  // The full tag is searched for because "connected" is also the tail of "disconnected"; with
  // <event> directly in front, a disconnected document does not match here.
  if (strstr(text, "<event>connected</event>") != nullptr) {
    (void)self->EventConnect(text);
  } else if (strstr(text, "<event>disconnected</event>") != nullptr) {
    (void)self->EventDisconnect(text);
  } else if (strstr(text, "<event>button</event>") != nullptr) {
    (void)self->EventButton(text);
  } else {
    OS_LOG(1, "usbpnp>>> Urecognized event: <%s>", text);
  }
  return 0;
}

int32_t COsMonitor::EventConnect(const char* text) {
  OS_TRACE("usbpnp>>> EventConnect <%s>", text);
  char folder[64] = {};
  // A missing or unusable tag leaves the folder empty, so the name check below decides whether
  // const.ini is read.
  if (!OsXmlGetTagValue(text, "<folder>", "</folder>", folder, sizeof folder, true)) folder[0] = '\0';
  char path[512];
  SStrCpy(path, sizeof path, CfgText(OS_CFGTAG_SYSTEMDIRECTORY));
  char value[16] = {};
  // The folder comes from the device text: only a plain name may lead into SystemDirectory.
  if (OsMonitorCacheIsClientName(folder) && Append(path, sizeof path, folder) && Append(path, sizeof path, "device") &&
      Append(path, sizeof path, "const.ini") && g_poscfg != nullptr) {
    // Missing file or key: the value stays empty.
    if (g_poscfg->ProfileGet(path, "dsidentity", "ForceProbe", value, sizeof value) != OS_STS_SUCCESS) value[0] = '\0';
  }
  // Only a value that is present and reads as 0 turns the scanner away: "0" does, and so does text
  // without a leading number, for which strtol gives 0. An empty value, as from a missing key, or
  // "1" goes on.
  if (value[0] != '\0' && strtol(value, nullptr, 10) == 0) {
    OS_TRACE("usbpnp>>> nqscannerservice is ignoring this scanner: ForceProbe=%d in <%s>", 0, path);
    return 0;
  }
  // Button monitoring starts from the whole callback document here, while the definition-only
  // arrival hands New the bare device XML.
  if (m_posmonitorcachemgr == nullptr ||
      m_posmonitorcachemgr->New(1, 1, text, m_szLoggedIn, m_szSessionId, m_szUserName) == nullptr)
    OS_LOG(1, "usbpnp>>> New failed...");
  return 0;
}

int32_t COsMonitor::EventDisconnect(const char* text) {
  OS_TRACE("usbpnp>>> EventDisconnect <%s>", text);
  char device[kCallbackTextSize] = {};
  // Without a device element there is nothing to compare the caches with, so the event is dropped.
  if (!OsXmlGetTagValue(text, "<device>", "</device>", device, sizeof device, true)) return 0;
  // Ends monitoring for the first cache that matches; a device EventConnect turned away has no
  // cache, and then nothing is removed.
  RemoveMonitorCache(device, "COsMonitor::EventDisconnected");
  return 0;
}

int32_t COsMonitor::EventButton(const char* text) {
  // A button document is only traced here; no state changes.
  OS_TRACE("usbpnp>>> EventButton <%s>", text);
  return 0;
}
