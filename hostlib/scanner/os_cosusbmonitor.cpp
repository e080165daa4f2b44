// The scanner service's USB watcher (os_cosusbmonitor.h). The thread's loop: wait for
// an announcement (the first pass scans at once when devices exist), settle, scan every
// device, merge, write usb.list. Every wait is made on the stop event, so a stop ends the
// thread within one wait whatever step it is in.
#include "hostlib/scanner/os_cosusbmonitor.h"

#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/presence.h"
#include "hostlib/port/usbdevices.h"
#include "hostlib/port/waitset.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_costhread.h"

namespace {

OsUsbMonitorTimings g_timings;

// The most devices one scan looks at.
constexpr size_t kMaxDevices = 256;
// Interface class of still-image devices.
constexpr uint32_t kStillImageClass = 6;
// How long a wait for an announcement lasts when the notifier has no descriptor.
constexpr int32_t kNoticePollMs = 1000;

// What the thread does after a step: go on, or end (asked to stop, or a failure).
enum class Step { kGoOn, kStop, kEnd };

// A text with its trailing white space cut, as a view (start, length).
size_t TrimmedLength(const char* text) {
  size_t length = strlen(text);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == '\t'))
    --length;
  return length;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex(const char* text, size_t maxDigits, uint32_t* value) {
  if (text == nullptr || value == nullptr) return false;
  const size_t length = TrimmedLength(text);
  if (length == 0 || length > maxDigits) return false;
  uint32_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return false;
    result = result * 16 + static_cast<uint32_t>(digit);
  }
  *value = result;
  return true;
}

// Whole decimal digits only (up to 9 of them, so the value fits).
bool Decimal(const char* text, size_t length, uint32_t* value) {
  if (length == 0 || length > 9) return false;
  uint32_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    result = result * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  *value = result;
  return true;
}

// Waits up to ms on the stop event; true when the thread is to end (the stop event is
// set, or the thread is no longer asked to run).
bool Stopped(OsPortEvent* stop, COsThread* thread, int32_t ms) {
  const uint32_t waited = OsPortEventWait(stop, ms);
  if (waited == OS_PORT_WAIT_FAILED) return true;  // no event to wait on: nothing can stop us later
  return waited == OS_PORT_WAIT_SIGNALLED || thread->GetRunState() != 1;
}

// The serial number of the entry: "serial", else the sysfs device name, cut to the
// field at a character boundary.
void InstanceName(const OsPortUsbDeviceAttrs& attrs, char* out, size_t size) {
  const char* name = attrs.szSerial[0] != '\0' ? attrs.szSerial : attrs.szSysName;
  size_t length = strlen(name);
  if (length >= size) {
    length = size - 1;
    // Never end inside a UTF-8 sequence: step back over continuation bytes.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  memcpy(out, name, length);
  out[length] = '\0';
}

bool HasStillImageInterface(const OsPortUsbDeviceAttrs& attrs) {
  const uint32_t kept = attrs.ulInterfaces < OS_PORT_USBINTERFACES ? attrs.ulInterfaces : OS_PORT_USBINTERFACES;
  for (uint32_t i = 0; i < kept; ++i) {
    uint32_t value = 0;
    if (OsUsbAttrClass(attrs.aszInterfaceClass[i], &value) && value == kStillImageClass) return true;
  }
  return false;
}

bool InReference(COsDeviceList* reference, const OsUsbFind* key) {
  if (reference == nullptr) return false;
  const bool found = reference->Find("COsUsbMonitor::MonitorThread", __FILE__, __LINE__, key, false, false) != nullptr;
  reference->Unlock();
  return found;
}

}  // namespace

// ---- attribute readers ----

bool OsUsbAttrSpeedAlignment(const char* text, uint32_t* alignment) {
  if (text == nullptr || alignment == nullptr) return false;
  const size_t length = TrimmedLength(text);
  const char* point = static_cast<const char*>(memchr(text, '.', length));
  uint32_t whole = 0;
  if (point != nullptr) {
    // Only the low-speed "1.5" has a fraction.
    if (length != 3 || strncmp(text, "1.5", 3) != 0) return false;
    *alignment = 64;
    return true;
  }
  if (!Decimal(text, length, &whole)) return false;
  if (whole >= 5000) {
    *alignment = 1024;
  } else if (whole == 480) {
    *alignment = 512;
  } else if (whole == 12) {
    *alignment = 64;
  } else {
    return false;
  }
  return true;
}

bool OsUsbAttrHex16(const char* text, uint32_t* value) { return Hex(text, 4, value); }

bool OsUsbAttrClass(const char* text, uint32_t* value) { return Hex(text, 2, value); }

bool OsUsbAttrNodeNumber(const char* text, uint32_t* value) {
  if (text == nullptr || value == nullptr) return false;
  uint32_t number = 0;
  if (!Decimal(text, TrimmedLength(text), &number) || number == 0 || number > 999) return false;
  *value = number;
  return true;
}

uint32_t OsUsbMonitorVersionFromAlignment(uint32_t alignment) {
  if (alignment >= 1024) return 0x300;
  if (alignment >= 512) return 0x200;
  if (alignment < 64)
    OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u",
           alignment);
  return 0x101;
}

void OsUsbMonitorSetTimings(const OsUsbMonitorTimings* timings) { g_timings = timings != nullptr ? *timings : OsUsbMonitorTimings(); }

// ---- the object ----

COsUsbMonitor::COsUsbMonitor(COsDeviceList* reference)
    : m_poseventStop(nullptr),
      m_posthread(nullptr),
      m_posdevicelistCache(nullptr),
      m_posdevicelistReference(reference),
      m_pfnCallback(nullptr),
      m_pvContext(nullptr) {
  m_posdevicelistCache = OS_NEW(COsDeviceList);
  if (m_posdevicelistCache == nullptr) OS_LOG(64, "OsMemNew failed...");
  m_poseventStop = OsPortEventCreate(false);
  if (m_poseventStop == nullptr) {
    OS_LOG(1, "usbpnp>>> CreateEvent failed...");
    OS_DELETE(m_posdevicelistCache);
    throw OsUsbMonitorError{};
  }
}

COsUsbMonitor::~COsUsbMonitor() {
  MonitorStop();
  OS_DELETE(m_posdevicelistCache);
  OsPortEventClose(m_poseventStop);
}

COsUsbMonitor* OsUsbMakeUsbMonitor(COsDeviceList* reference) {
  try {
    return OS_NEW(COsUsbMonitor, reference);
  } catch (const OsUsbMonitorError&) {
    return nullptr;  // logged by the constructor
  }
}

EOSSTS COsUsbMonitor::MonitorStart(OsUsbMonitorChangeFn callback, void* context) {
  if (m_posthread != nullptr) return OS_STS_SUCCESS;  // already watching
  m_pfnCallback = callback;
  m_pvContext = context;
  m_posthread = OS_NEW(COsThread);
  if (m_posthread == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return OS_STS_FAIL;
  }
  (void)OsPortEventReset(m_poseventStop);  // a local event cannot fail once made
  if (m_posthread->Start("usbmonitornew", MonitorThread, this) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Start failed...");
    OS_DELETE(m_posthread);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

void COsUsbMonitor::MonitorStop() {
  if (m_posthread == nullptr) return;
  if (!OsPortEventSet(m_poseventStop)) OS_LOG(1, "usbpnp>>> SetEvent failed...%u", OsGetLastError());
  (void)m_posthread->SetRunState(2, true);  // refused only for a thread that already ended
  // Every wait of the thread ends on the stop, so this is short; it must not be cut
  // short, since the thread uses this object.
  while (m_posthread->ThreadWait(10000) == OS_STS_TIMEOUT)
    OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorStop: still waiting for usbmonitornew...");
  (void)m_posthread->Stop(false, 10000);  // always 0; the thread has ended
  OS_DELETE(m_posthread);
}

COsDeviceList* COsUsbMonitor::CacheGetSnapshot() {
  if (m_posdevicelistCache == nullptr || m_posdevicelistCache->Lnk() == nullptr) return nullptr;
  COsDeviceList* snapshot = OS_NEW(COsDeviceList);
  if (snapshot == nullptr || snapshot->Lnk() == nullptr) {
    OS_LOG(64, "OsMemNew failed...");
    OS_DELETE(snapshot);
    return nullptr;
  }
  COsLnk* cache = m_posdevicelistCache->Lnk();
  for (void* item = cache->LockFirst("COsUsbMonitor::CacheGetSnapshot", __FILE__, __LINE__, true); item != nullptr;
       item = cache->Next(item)) {
    if (!snapshot->Lnk()->Add(item, nullptr, false)) {
      OS_LOG(64, "LinkCreate failed...");
      cache->Unlock();
      OS_DELETE(snapshot);
      return nullptr;
    }
  }
  cache->Unlock();
  return snapshot;
}

EOSSTS COsUsbMonitor::UpdateCache(COsDeviceList* scan) {
  COsDeviceList* cache = m_posdevicelistCache;
  if (cache == nullptr || cache->Lnk() == nullptr) return OS_STS_FAIL;
  cache->DeviceFoundClearAll();
  if (scan != nullptr && scan->Lnk() != nullptr) {
    COsLnk* scanned = scan->Lnk();
    for (void* item = scanned->LockFirst("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, true); item != nullptr;
         item = scanned->Next(item)) {
      const OsUsbFind* entry = static_cast<const OsUsbFind*>(item);
      OsUsbFind* cached = cache->Find("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, entry, false, false);
      // A device seen again at another node (moved to another port between two scans)
      // is the old one gone and a new one come: its old node name would be stale.
      if (cached != nullptr && strcmp(cached->szDevicefilename, entry->szDevicefilename) == 0) {
        cached->bDeviceFound = 1;
        cache->Unlock();
        continue;
      }
      cache->Unlock();
      OsUsbFind added{};
      if (m_posdevicelistReference != nullptr) {
        const OsUsbFind* known =
            m_posdevicelistReference->Find("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, entry, false, false);
        if (known != nullptr) added = *known;
        m_posdevicelistReference->Unlock();
      }
      (void)COsDeviceList::EntryUpdate(&added, entry);  // false only for a null target
      added.bComplete = 1;
      added.bDeviceFound = 1;
      added.ulPnpState = OS_USBPNP_ADDED;
      if (!cache->Lnk()->Add(&added, nullptr, false)) {
        OS_LOG(64, "LinkCreate failed...");
        continue;
      }
      OS_LOG(4, "usbpnp>>> mdns add usb %04x/%04x rev=%04x sn=%s %s %s", added.lVid, added.lPid, added.ulRevision,
             added.szUsbSerialNumber, added.szDeviceFriendlyName, added.szDevicefilename);
    }
    scanned->Unlock();
  }
  cache->DeviceFoundRemoveIfNotFound(m_pfnCallback, m_pvContext);
  OS_LOG(4, "usbpnp>>> COsUsbMonitor::UpdateCache: updating usb.list...");
  // A failed write is logged there and made again by the next scan (its checksum is
  // kept only once the text reached the file).
  (void)COsDeviceList::UpdateFile("usb.list", cache, nullptr, false, __FILE__, __LINE__);
  if (m_pfnCallback != nullptr) {
    COsLnk* list = cache->Lnk();
    for (void* item = list->LockFirst("COsUsbMonitor::UpdateCache", __FILE__, __LINE__, true); item != nullptr;
         item = list->Next(item)) {
      OsUsbFind* entry = static_cast<OsUsbFind*>(item);
      if (entry->ulPnpState != OS_USBPNP_ADDED) continue;
      const OsUsbFind copy = *entry;
      m_pfnCallback(&copy, m_pvContext);
      entry->ulPnpState = OS_USBPNP_NONE;
    }
    list->Unlock();
  }
  return OS_STS_SUCCESS;
}

// ---- the thread ----

namespace {

// What one run of the thread holds; everything is given back by End.
struct Scan {
  OsPortEvent* stop = nullptr;
  COsThread* thread = nullptr;
  COsDeviceList* reference = nullptr;
  COsDeviceList* list = nullptr;
  OsPortPresence* presence = nullptr;
  OsPortUsbDeviceAttrs* devices = nullptr;
  OsUsbMonitorTimings timings;
};

void CloseRun(Scan& scan) {
  if (scan.presence != nullptr) OsPortPresenceClose(scan.presence);
  scan.presence = nullptr;
  OS_DELETE(scan.list);
  if (scan.devices != nullptr) OsMemFree(scan.devices, __FILE__, __LINE__, 0, true);
  scan.devices = nullptr;
}

// Waits for an announcement of an arrival or removal: kGoOn when one came, kStop when
// the thread is to end.
Step WaitForNotice(Scan& scan) {
  for (;;) {
    const int fd = OsPortPresenceFd(scan.presence);
    if (fd < 0) {
      if (Stopped(scan.stop, scan.thread, kNoticePollMs)) return Step::kStop;
    } else {
      const OsPortWaitItem items[2] = {{OS_PORT_WAITITEM_FD, OsPortEventFd(scan.stop)}, {OS_PORT_WAITITEM_FD, fd}};
      size_t index = 0;
      const OsPortWaitResult waited = OsPortWaitAny(items, 2, -1, &index);
      if (waited != OS_PORT_WAITANY_SIGNALLED || index == 0) return Step::kStop;
      if (scan.thread->GetRunState() != 1) return Step::kStop;
    }
    // Other actions (a change of attributes, a bind) are no arrival or removal.
    if (OsPortPresenceChanged(scan.presence)) return Step::kGoOn;
  }
}

// The node numbers of a device whose "busnum" or "devnum" are not there yet (the kernel
// or udev still setting it up): read again every second for ForceRetryCreateFileName.
// kGoOn with both numbers, kEnd to leave the device out, kStop to end the thread.
Step NodeNumbers(Scan& scan, OsPortUsbDeviceAttrs* attrs, uint32_t* bus, uint32_t* device) {
  const int32_t limit = scanner_cfg::CfgNumber(OS_CFGTAG_FORCERETRYCREATEFILENAME, 15000);
  int32_t waited = 0;
  for (;;) {
    const bool missing = attrs->szBusnum[0] == '\0' || attrs->szDevnum[0] == '\0';
    if (!missing) {
      if (OsUsbAttrNodeNumber(attrs->szBusnum, bus) && OsUsbAttrNodeNumber(attrs->szDevnum, device))
        return Step::kGoOn;
      OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: Bad registry entry for CreateFileName...(%s\\%s)",
             attrs->szSysName, attrs->szBusnum[0] != '\0' ? attrs->szDevnum : attrs->szBusnum);
      return Step::kEnd;
    }
    OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d %x (%s\\CreateFileName)", 2, 2,
           attrs->szSysName);
    if (waited >= limit) return Step::kEnd;
    if (Stopped(scan.stop, scan.thread, scan.timings.rereadMs)) return Step::kStop;
    waited += scan.timings.rereadMs;
    char name[sizeof attrs->szSysName];
    memcpy(name, attrs->szSysName, sizeof name);
    if (!OsPortUsbDeviceRead(name, attrs)) return Step::kEnd;  // gone meanwhile
  }
}

// Opens the node as the still-image driver's file was opened: access denied waits
// long, other failures short. kGoOn opened, kEnd every attempt failed, kStop.
Step OpenTest(Scan& scan, const char* name, uint32_t bus, uint32_t device) {
  const int session = FileFlagSessionAware();
  for (int32_t attempt = 1;; ++attempt) {
    OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: %d - %s %d...", attempt, name, session);
    if (OsPortUsbDeviceNodeOpenable(bus, device)) return Step::kGoOn;
    const bool denied = OsGetLastError() == 5;
    int32_t wait = scan.timings.failedMs;
    int32_t attempts = scan.timings.failedAttempts;
    if (denied) {
      OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: long wait on ERROR_ACCESS_DENIED...");
      wait = scan.timings.deniedMs;
      attempts = scan.timings.deniedAttempts;
    }
    if (attempt >= attempts) break;
    if (Stopped(scan.stop, scan.thread, wait)) return Step::kStop;
  }
  OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: Open failed, probably a stale filename...%s", name);
  return Step::kEnd;
}

// One device of the scan into the scan list when it is a candidate whose node opens.
Step ScanDevice(Scan& scan, OsPortUsbDeviceAttrs* attrs) {
  OsUsbFind entry{};
  entry.eosusbwire = OS_USBWIRE_USB;
  uint32_t vid = 0;
  uint32_t pid = 0;
  if (!OsUsbAttrHex16(attrs->szIdVendor, &vid) || !OsUsbAttrHex16(attrs->szIdProduct, &pid)) {
    OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: unreadable ids...<%s>", attrs->szSysName);
    return Step::kEnd;
  }
  entry.lVid = static_cast<int32_t>(vid);
  entry.lPid = static_cast<int32_t>(pid);
  InstanceName(*attrs, entry.szUsbSerialNumber, sizeof entry.szSerialNumber);
  SStrCpy(entry.szSerialNumber, sizeof entry.szSerialNumber, entry.szUsbSerialNumber);
  if (!HasStillImageInterface(*attrs) && !InReference(scan.reference, &entry)) return Step::kEnd;

  uint32_t bus = 0;
  uint32_t device = 0;
  const Step numbers = NodeNumbers(scan, attrs, &bus, &device);
  if (numbers != Step::kGoOn) return numbers;
  if (!OsPortUsbDeviceNodeName(bus, device, entry.szDevicefilename, sizeof entry.szDevicefilename)) return Step::kEnd;
  const Step opened = OpenTest(scan, entry.szDevicefilename, bus, device);
  if (opened != Step::kGoOn) return opened;

  uint32_t alignment = 0;
  if (!OsUsbAttrSpeedAlignment(attrs->szSpeed, &alignment)) alignment = 0;  // logged as invalid below
  entry.eosusbversion = static_cast<int32_t>(OsUsbMonitorVersionFromAlignment(alignment));
  uint32_t revision = 0;
  if (OsUsbAttrHex16(attrs->szBcdDevice, &revision)) entry.ulRevision = revision;
  entry.bComplete = 1;
  entry.bDeviceFound = 1;
  if (!scan.list->Lnk()->Add(&entry, nullptr, false))
    OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: LinkCreate failed...");
  return Step::kGoOn;
}

}  // namespace

uint32_t COsUsbMonitor::MonitorThread(COsThread* thread) {
  COsUsbMonitor* self = static_cast<COsUsbMonitor*>(thread->GetArg());
  const uint32_t result = self->Run(thread);
  thread->Exit();
  return result;
}

uint32_t COsUsbMonitor::Run(COsThread* thread) {
  OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: running...");
  Scan scan;
  scan.stop = m_poseventStop;
  scan.thread = thread;
  scan.reference = m_posdevicelistReference;
  scan.timings = g_timings;
  for (;;) {  // start, or restart after the device tree went away
    scan.list = OS_NEW(COsDeviceList);
    if (scan.list == nullptr || scan.list->Lnk() == nullptr) {
      OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: OsMemNew failed...");
      CloseRun(scan);
      return 0;
    }
    size_t count = 0;
    for (;;) {
      const OsPortUsbListResult listed = OsPortUsbDevicesList(nullptr, 0, &count);
      if (listed == OS_PORT_USBLIST_DONE) break;
      if (listed != OS_PORT_USBLIST_NOTREE) {
        OS_LOG(1,
               "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW failed "
               "(SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum)...%d",
               OsGetLastError());
        CloseRun(scan);
        return 0;
      }
      OS_LOG(4,
             "usbpnp>>> COsUsbMonitor::MonitorThread: RegOpenKeyExW not found "
             "(SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum)...%d",
             2);
      if (Stopped(scan.stop, thread, scan.timings.noTreeMs)) {
        OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
        CloseRun(scan);
        return 0;
      }
    }
    scan.presence = OsPortPresenceOpen();
    if (scan.presence == nullptr) {
      OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegNotifyChangeKeyValue failed...%d", OsGetLastError());
      CloseRun(scan);
      return 0;
    }
    bool first = true;
    bool restart = false;
    while (!restart) {
      OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: waiting for an event...%u", static_cast<uint32_t>(count));
      if (first && count != 0) {
        OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: skipped the wait...%u", static_cast<uint32_t>(count));
      } else {
        if (WaitForNotice(scan) == Step::kStop) {
          OS_LOG(4, thread->GetRunState() != 1 ? "usbpnp>>> COsUsbMonitor::MonitorThread: shutting down..."
                                                 : "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
          CloseRun(scan);
          return 0;
        }
        OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: waking up...%u %d", static_cast<uint32_t>(count), 1);
        if (Stopped(scan.stop, thread, scan.timings.settleMs)) {
          OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
          CloseRun(scan);
          return 0;
        }
      }
      first = false;

      // The scan: the device list again, then every candidate.
      const OsPortUsbListResult listed = OsPortUsbDevicesList(nullptr, 0, &count);
      if (listed != OS_PORT_USBLIST_DONE) {
        const uint32_t error = OsGetLastError();
        if (listed != OS_PORT_USBLIST_NOTREE) {
          OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d", error);
          CloseRun(scan);
          return 0;
        }
        OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: RegQueryValueExW failed...%d", error);
        CloseRun(scan);
        if (Stopped(scan.stop, thread, scan.timings.noTreeMs)) {
          OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
          return 0;
        }
        OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: restart...");
        restart = true;
        continue;
      }
      OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: number of devices to check...%u",
             static_cast<uint32_t>(count));
      const size_t wanted = count < kMaxDevices ? count : kMaxDevices;
      size_t listedCount = 0;
      if (wanted != 0) {
        if (scan.devices == nullptr) {
          scan.devices = static_cast<OsPortUsbDeviceAttrs*>(OsMemAlloc(kMaxDevices * sizeof(OsPortUsbDeviceAttrs),
                                                                       __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
          if (scan.devices == nullptr) {
            OS_LOG(1, "usbpnp>>> COsUsbMonitor::MonitorThread: OsMemNew failed...");
            CloseRun(scan);
            return 0;
          }
        }
        if (OsPortUsbDevicesList(scan.devices, kMaxDevices, &listedCount) != OS_PORT_USBLIST_DONE) listedCount = 0;
        if (listedCount > kMaxDevices) listedCount = kMaxDevices;  // the rest waits for a scan with fewer devices
      }
      for (size_t i = 0; i < listedCount; ++i) {
        if (thread->GetRunState() != 1) {
          OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: shutting down...");
          CloseRun(scan);
          return 0;
        }
        if (ScanDevice(scan, &scan.devices[i]) == Step::kStop) {
          OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: cancel...");
          CloseRun(scan);
          return 0;
        }
      }
      OS_LOG(4, "usbpnp>>> COsUsbMonitor::MonitorThread: updating our cache...");
      (void)UpdateCache(scan.list);  // 1 only without a cached list, which the scan cannot mend
      scan.list->Lnk()->Remove(nullptr, true, true);
    }
  }
}
