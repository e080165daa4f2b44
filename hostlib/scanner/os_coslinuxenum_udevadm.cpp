// The device manager's monitor output: USB events keep a device list and usb.list,
// adapter events keep nic.list (os_coslinuxenum.h).
#include <cstdlib>
#include <cstring>
#include <functional>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_coslinuxenum.h"
#include "hostlib/scanner/os_coslinuxenum_text.h"
#include "hostlib/scanner/os_costoolpath.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

namespace {

// Follows the device manager's monitor on a thread and keeps usb.list or nic.list current.
// MonitorStart makes the thread, which runs RunUsb or RunNic; both hand ReadEvents a handler, and
// ReadEvents passes the process's lines through OsUdevadmParseLine and calls the handler for each
// finished event. Apply puts the event into the device list, the file is written, and Notify calls
// back. MonitorStop cancels the process, waits for the thread and only then deletes what they
// share. m_mutexStop guards the process object and the stop flag, m_mutexScan keeps USB events
// behind the start's scan.
constexpr char kStdbuf[] = "/usr/bin/stdbuf";
constexpr char kUdevadm[] = "/sbin/udevadm";
constexpr char kIwgetid[] = "/sbin/iwgetid";
constexpr char kIwlist[] = "/sbin/iwlist";
constexpr int32_t kSpawnFlags = 0x601;
constexpr uint32_t kEventLineSize = 512;
constexpr uint32_t kSsidLineSize = 524;
constexpr int32_t kTerminateMs = 5000;
constexpr int32_t kThreadStopMs = 70000;
constexpr uint32_t kNicTextSize = 65536;
constexpr int32_t kNicListLockMs = 10000;
constexpr size_t kPathSize = 1024;

using linuxenum::Content;
using linuxenum::CopyCut;

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The prefix has to be given in lower case, since only the text is folded: "ETH0" matches "eth". A
// text shorter than the prefix fails at its terminator, so nothing behind it is read.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++prefix, ++text) {
    const char a = (*text >= 'A' && *text <= 'Z') ? static_cast<char>(*text - 'A' + 'a') : *text;
    if (a != *prefix) return false;
  }
  return true;
}

// The value of a property line "NAME=value" (line end cut) when the line is that
// property: its start and length.
bool Property(const char* line, size_t length, const char* name, const char** value, size_t* valueLength) {
  // The value points into the line and is not terminated at valueLength, so callers copy it with
  // CopyCut and the length. "IFINDEX=3" and the name "IFINDEX=" give "3" and 1.
  const size_t prefix = strlen(name);
  if (length < prefix || strncmp(line, name, prefix) != 0) return false;
  *value = line + prefix;
  *valueLength = length - prefix;
  return true;
}

// Runs stdbuf -oL -eL <tool> <arguments> in process: false (logged) when it did not start.
bool SpawnTool(COsThread* process, const char* tool, const char* a, const char* b, const char* c, const char* d) {
  // The tool runs under stdbuf with line-buffered output, because a program writing to a pipe
  // usually collects a whole block first and an event would then arrive late. The first null among
  // a to d ends the argument list, so unused arguments have to be the last ones.
  char stdbuf[kPathSize];
  char program[kPathSize];
  if (!OsToolPath(kStdbuf, stdbuf, sizeof stdbuf) || !OsToolPath(tool, program, sizeof program) ||
      process->Spawn(kSpawnFlags, stdbuf, stdbuf, "-oL", "-eL", program, a, b, c, d, nullptr) != OS_STS_SUCCESS) {
    OS_LOG(1, "Spawn failed...");
    return false;
  }
  return true;
}

}  // namespace

// ---- the event parser ----

bool OsUdevadmParseLine(OsUdevadmEvent* event, const char* line) {
  // The state between lines is all in the event, so one event object must serve the whole text. A
  // head line opens an event, property lines fill the entry, and an empty line closes it and
  // decides whether it counts.
  if (event == nullptr || line == nullptr) return false;
  const bool usb = event->lKind == 1;
  const char* subsystem = usb ? "(usb)" : "(net)";
  const bool head = StartsWith(line, "UDEV ");
  if (event->bInEvent == 0 && !head && strstr(line, subsystem) == nullptr) return false;
  OsUsbFind* entry = &event->osusbfind;
  const size_t length = Content(line);
  if (head) {
    event->bInEvent = 1;
    // A new head line discards whatever an event without its closing empty line had gathered.
    memset(entry, 0, sizeof *entry);
    event->bSubsystem = strstr(line, subsystem) != nullptr ? 1 : 0;
    // The blanks around the action keep a device path that merely contains "add" or "remove" from
    // being taken for it. Any other action, such as bind, leaves the state at the 0 set above.
    if (strstr(line, " add ") != nullptr) {
      entry->ulPnpState = OS_USBPNP_ADDED;
    } else if (strstr(line, " remove ") != nullptr) {
      entry->ulPnpState = OS_USBPNP_REMOVED;
    }
    return false;
  }
  if (length <= 2) {
    const bool wasInEvent = event->bInEvent != 0;
    event->bInEvent = 0;
    // Without the subsystem check a USB network adapter's "(net)" event, which can carry both USB
    // ids, would pass here as a USB device.
    if (!wasInEvent || event->bSubsystem == 0) return false;
    if (usb) {
      if (entry->lVid == 0 || entry->lPid == 0) return false;
      entry->eosusbwire = OS_USBWIRE_USB;
      return true;
    }
    return entry->eosusbwire != 0;
  }
  if (event->bInEvent == 0) return false;
  const char* value = nullptr;
  size_t size = 0;
  char text[16];
  if (usb) {
    if (Property(line, length, "ID_VENDOR_ID=", &value, &size)) {
      // The copy ends the value for HexToLong and cuts it to 15 characters. "ID_VENDOR_ID=1a2b"
      // gives 0x1A2B.
      CopyCut(text, sizeof text, value, size);
      entry->lVid = static_cast<int32_t>(HexToLong(text) & 0xFFFF);
    } else if (Property(line, length, "ID_MODEL_ID=", &value, &size)) {
      CopyCut(text, sizeof text, value, size);
      entry->lPid = static_cast<int32_t>(HexToLong(text) & 0xFFFF);
    } else if (Property(line, length, "ID_REVISION=", &value, &size)) {
      CopyCut(text, sizeof text, value, size);
      entry->ulRevision = HexToLong(text);
    } else if (Property(line, length, "ID_SERIAL_SHORT=", &value, &size)) {
      CopyCut(entry->szSerialNumber, sizeof entry->szSerialNumber, value, size);
      SStrCpy(entry->szUsbSerialNumber, sizeof entry->szUsbSerialNumber, entry->szSerialNumber);
    }
    return false;
  }
  if (Property(line, length, "ID_MODEL_FROM_DATABASE=", &value, &size)) {
    CopyCut(entry->szAdapterDescription, sizeof entry->szAdapterDescription, value, size);
  } else if (Property(line, length, "ID_OUI_FROM_DATABASE=", &value, &size)) {
    // The model name wins over the maker's name in either order: it overwrites a maker's name
    // stored earlier, and a maker's name that comes later finds the field filled.
    if (entry->szAdapterDescription[0] == '\0')
      CopyCut(entry->szAdapterDescription, sizeof entry->szAdapterDescription, value, size);
  } else if (Property(line, length, "INTERFACE=", &value, &size)) {
    CopyCut(entry->szNicFriendlyName, sizeof entry->szNicFriendlyName, value, size);
    // The wire comes from the interface name alone: "eth0" is Ethernet, "wlan0" is Wi-Fi. Any
    // other name leaves it 0, and the event is then dropped at its closing line.
    if (StartsWithNoCase(entry->szNicFriendlyName, "eth")) {
      entry->eosusbwire = OS_USBWIRE_ETHER;
    } else if (StartsWithNoCase(entry->szNicFriendlyName, "wlan")) {
      entry->eosusbwire = OS_USBWIRE_WIFI;
    }
  } else if (Property(line, length, "ID_NET_NAME_MAC=", &value, &size)) {
    CopyCut(entry->szNicGuid, sizeof entry->szNicGuid, value, size);
  } else if (Property(line, length, "IFINDEX=", &value, &size)) {
    CopyCut(text, sizeof text, value, size);
    entry->ulAdapterIndex = static_cast<uint32_t>(strtoul(text, nullptr, 10));
  }
  return false;
}

// ---- SSIDs of a Wi-Fi adapter ----

bool OsLinuxEssid(const char* line, char* out, size_t size) {
  if (line == nullptr || out == nullptr || size == 0) return false;
  const char* at = strstr(line, "ESSID:\"");
  if (at == nullptr) return false;
  const char* start = at + 7;
  // Taking the last quote keeps quotes inside a name: ESSID:"a"b" gives a"b. The 7 added above is
  // the length of ESSID:" itself.
  const char* quote = strrchr(start, '"');
  const size_t length = quote != nullptr ? static_cast<size_t>(quote - start) : Content(start);
  CopyCut(out, size, start, length);
  return true;
}

// Runs two programs one after the other: the first names the connected network, the second lists
// the networks, and each listed name is compared with the first answer. If the first one fails,
// connected stays empty and the list is still written, with nothing marked connected.
void OsUsbLinuxAddSsids(const char* ifname, COsXmlTask* writer) {
  if (ifname == nullptr || writer == nullptr) return;
  const OsLinuxEnumTimings timings = OsLinuxEnumGetTimings();
  char connected[kSsidLineSize] = {};
  char line[kSsidLineSize];
  uint32_t got = 0;
  COsThread* process = OS_NEW(COsThread);
  if (process == nullptr) {
    OS_LOG(64, "OsMemNew failed...");
  } else {
    if (SpawnTool(process, kIwgetid, ifname, nullptr, nullptr, nullptr)) {
      if (process->SpawnReadLine(line, sizeof line, &got, timings.connectedLineMs) == OS_STS_SUCCESS)
        (void)OsLinuxEssid(line, connected, sizeof connected);  // no network named: none connected
      process->SpawnTerminate(kTerminateMs);
    }
    OS_DELETE(process);
  }
  process = OS_NEW(COsThread);
  if (process == nullptr) {
    OS_LOG(64, "OsMemNew failed...");
    return;
  }
  // "last" asks iwlist for the results of an earlier scan instead of starting a new one.
  if (SpawnTool(process, kIwlist, ifname, "scanning", "last", nullptr)) {
    char ssid[kSsidLineSize];
    // Two digits for each byte and the terminator: a name of up to 523 bytes needs at most 1047 of
    // these 1049.
    char hex[2 * kSsidLineSize + 1];
    char filtered[kSsidLineSize];
    while (process->SpawnReadLine(line, sizeof line, &got, timings.scanLineMs) == OS_STS_SUCCESS) {
      if (!OsLinuxEssid(line, ssid, sizeof ssid)) continue;
      static const char kDigits[] = "0123456789abcdef";
      size_t at = 0;
      // The digits are made from the raw name, so bytes that the filter removes from the text can
      // still be told from ssidnamehex: "Ab" becomes "4162". The cast to unsigned char keeps bytes
      // above 0x7F from being sign-extended.
      for (const char* c = ssid; *c != '\0'; ++c) {
        hex[at++] = kDigits[(static_cast<unsigned char>(*c) >> 4) & 0xF];
        hex[at++] = kDigits[static_cast<unsigned char>(*c) & 0xF];
      }
      hex[at] = '\0';
      (void)OsXmlTaskFilterValue(filtered, sizeof filtered, ssid, true);  // the removal is traced there
      writer->OpenTag("ssid", 2);
      writer->AddElementCdata("ssidname", filtered);
      writer->AddElementCdata("ssidnamehex", hex);
      writer->AddElementCdata("ssidprofile", filtered);
      // Compares the raw names, not the filtered ones, so two names that differ only in removed
      // characters are not confused.
      writer->AddElement("connected", ssid[0] != '\0' && strcmp(ssid, connected) == 0 ? "true" : "false", false);
      writer->CloseTag("ssid");
    }
    process->SpawnTerminate(kTerminateMs);
  }
  OS_DELETE(process);
}

// ---- the monitor ----

COsLinuxUdevadm::COsLinuxUdevadm(COsDeviceList* reference)
    : m_lKind(0),
      m_posdevicelist(nullptr),
      m_posdevicelistReference(reference),
      m_posthreadSpawn(nullptr),
      m_posthread(nullptr),
      m_bStarted(0),
      m_bInEvent(0),
      m_pfnCallback(nullptr),
      m_pvContext(nullptr),
      m_ulSpinLock(0),
      m_usChecksum(0),
      m_bOwnList(false),
      m_bStopping(false) {}

COsLinuxUdevadm::~COsLinuxUdevadm() { MonitorStop(); }

// Start and stop are meant to come from one controlling thread: m_posthread is tested and set here
// without a lock. For adapters the list changes owner on every path, including the failing ones,
// so the caller must not use it after the call.
bool COsLinuxUdevadm::MonitorStart(int32_t kind, COsDeviceList* list, OsLinuxUdevadmChangeFn callback, void* context) {
  if (m_posthread != nullptr) {                         // already following
    if (kind != 1 && list != nullptr) OS_DELETE(list);  // an adapter list is taken over
    return true;
  }
  m_lKind = kind;
  m_posdevicelist = list;
  m_bOwnList = kind != 1;
  m_pfnCallback = callback;
  m_pvContext = context;
  {
    // Clears the flag of an earlier MonitorStop; left set, it would make SpawnEvents refuse to
    // start a process.
    std::lock_guard<std::mutex> hold(m_mutexStop);
    m_bStopping = false;
  }
  m_posthread = OS_NEW(COsThread);
  if (m_posthread == nullptr) {
    OS_LOG(64, "OsMemNew failed...");
    if (m_bOwnList) OS_DELETE(m_posdevicelist);
    m_posdevicelist = nullptr;
    return false;
  }
  // Must come before Start, because the new thread sets it to 1 and a later reset would leave the
  // wait below without an end.
  m_bStarted.store(0);
  const bool usb = kind == 1;
  std::unique_lock<std::mutex> scan(m_mutexScan, std::defer_lock);
  if (usb) scan.lock();  // before the thread can take an event
  if (m_posthread->Start(usb ? "MonitorUdevadmUsb" : "MonitorUdevadmNic", usb ? MonitorUdevadm : MonitorUdevadmNic,
                         this) != OS_STS_SUCCESS) {
    OS_LOG(64, "Start failed...");
    OS_DELETE(m_posthread);
    if (m_bOwnList) OS_DELETE(m_posdevicelist);  // taken over even when no thread came to take it
    m_posdevicelist = nullptr;
    return false;
  }
  while (m_bStarted.load() == 0) (void)OsSleep(1, __FILE__, __LINE__);
  // From here on an adapter monitor's list belongs to the thread, which replaces it with its own.
  if (!usb) return true;

  // The scan runs with m_mutexScan held. The thread may already be reading events, but its handler
  // waits at that mutex until this function returns.
  COsLinuxLsUsb* lsusb = OS_NEW(COsLinuxLsUsb, m_posdevicelistReference);
  COsDeviceList* found = OS_NEW(COsDeviceList);
  if (lsusb == nullptr || found == nullptr || found->Lnk() == nullptr) {
    OS_LOG(64, "OsMemNew failed...");
  } else {
    for (OsUsbOpen* record = lsusb->GetFirstAndLock(); record != nullptr; record = lsusb->GetNext(record)) {
      if (!found->Lnk()->Add(&record->osusbfind, nullptr, false)) OS_LOG(64, "LinkCreate failed...");
      Notify(&record->osusbfind);
    }
    // Needed even when the loop found no device, since GetFirstAndLock leaves the list locked in
    // that case too.
    lsusb->Unlock();
    OS_LOG(4, "usbpnp>>> COsLinuxUdevadm::MonitorStart: updating usb.list...");
    // A failed write is logged there; the next event's write makes it again.
    (void)COsDeviceList::UpdateFile("usb.list", found, nullptr, false, __FILE__, __LINE__);
  }
  OS_DELETE(lsusb);
  OS_DELETE(found);
  return true;
}

void COsLinuxUdevadm::MonitorStop() {
  if (m_posthread == nullptr) return;
  COsThread* process = nullptr;
  {
    // The flag and the process pointer are handled under one lock. Either SpawnEvents has
    // published its process and it is cancelled here, or it has not and will then see m_bStopping
    // and start none.
    std::lock_guard<std::mutex> hold(m_mutexStop);
    m_bStopping = true;
    process = m_posthreadSpawn;
    if (process != nullptr) process->SpawnCancel();
  }
  // Done after the lock is released, so the wait for the process does not hold m_mutexStop. The
  // pointer stays valid because a published process object is deleted only further down in this
  // function.
  if (process != nullptr) process->SpawnTerminate(kTerminateMs);
  (void)m_posthread->SetRunState(2, true);  // refused only for a thread that already ended
  // The thread uses this object and the process object: it must have ended before they go.
  while (m_posthread->ThreadWait(kThreadStopMs) == OS_STS_TIMEOUT)
    OS_LOG(1, "usbpnp>>> COsLinuxUdevadm::MonitorStop: still waiting for the monitor thread...");
  (void)m_posthread->Stop(false, kThreadStopMs);  // always 0; the thread has ended
  OS_DELETE(m_posthread);
  {
    std::lock_guard<std::mutex> hold(m_mutexStop);
    process = m_posthreadSpawn;
    m_posthreadSpawn = nullptr;
  }
  OS_DELETE(process);
  // An adapter monitor's list, by now the one RunNic made, goes with the monitor; a USB list is
  // the caller's and is only forgotten.
  if (m_bOwnList) OS_DELETE(m_posdevicelist);
  m_posdevicelist = nullptr;
}

// Runs on the monitor thread. The process object it publishes is not the thread's to delete:
// ReadEvents ends the program, and MonitorStop deletes the object once the thread has ended.
COsThread* COsLinuxUdevadm::SpawnEvents() {
  COsThread* process = OS_NEW(COsThread);
  if (process == nullptr) {
    OS_LOG(64, "OsMemNew failed...");
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(m_mutexStop);
  // A stop asked for before the process exists finds none to cancel: none is started.
  if (m_bStopping || !SpawnTool(process, kUdevadm, "monitor", "--udev", "--property", nullptr)) {
    OS_DELETE(process);
    return nullptr;
  }
  m_posthreadSpawn = process;
  return process;
}

// The callback runs with the spin lock held, on the thread of MonitorStart during the scan and on
// the monitor thread afterwards. It has to return quickly, and another Notify on this object waits
// until it does.
void COsLinuxUdevadm::Notify(const OsUsbFind* entry) {
  if (m_pfnCallback == nullptr) return;
  OsSpinLockGuard hold(&m_ulSpinLock);
  m_pfnCallback(entry, m_pvContext);
}

bool COsLinuxUdevadm::Apply(COsDeviceList* list, const OsUsbFind* entry, const char* label) {
  // For a device with one interface the events add, add, remove, remove give true, false, true,
  // false, so the USB handler writes usb.list and calls back twice, not four times.
  if (list == nullptr || list->Lnk() == nullptr) return false;
  // The device and each of its interfaces are announced alike: a device is added once
  // and removed once.
  OsUsbFind* listed = list->Find(label, __FILE__, __LINE__, entry, false, false);
  bool changed = false;
  if (entry->ulPnpState == OS_USBPNP_ADDED && listed == nullptr) {
    // This path gives back the search's lock before Add and returns by itself, so the Unlock at
    // the end of the function is not reached a second time.
    list->Unlock();
    changed = list->Lnk()->Add(entry, nullptr, false);
    if (!changed) OS_LOG(64, "LinkCreate failed...");
    return changed;
  }
  if (entry->ulPnpState == OS_USBPNP_REMOVED && listed != nullptr) {
    list->Lnk()->Remove(listed, false, false);  // the lock is held since the search
    changed = true;
  }
  list->Unlock();
  return changed;
}

uint32_t COsLinuxUdevadm::MonitorUdevadm(COsThread* thread) {
  // GetArg returns the monitor object that MonitorStart passed to Start. MonitorStop waits for
  // this thread before that object goes away, so the object stays valid throughout the run.
  static_cast<COsLinuxUdevadm*>(thread->GetArg())->RunUsb();
  thread->Exit();
  return 0;
}

uint32_t COsLinuxUdevadm::MonitorUdevadmNic(COsThread* thread) {
  static_cast<COsLinuxUdevadm*>(thread->GetArg())->RunNic();
  thread->Exit();
  return 0;
}

// The handler is called on the monitor thread, between two reads. While it works no further line
// is taken, so events are handled one at a time and in order.
void COsLinuxUdevadm::ReadEvents(int32_t kind, const char* label, const std::function<void(const OsUsbFind&)>& handle) {
  COsThread* process = SpawnEvents();
  if (process == nullptr) return;
  OsUdevadmEvent event{};
  event.lKind = kind;
  char line[kEventLineSize];
  uint32_t got = 0;
  EOSSTS read = OS_STS_SUCCESS;
  // The wait of -1 sets no time limit, as hours may pass between events. The loop ends with the
  // first read that fails, which is what the SpawnCancel in MonitorStop is for.
  while ((read = process->SpawnReadLine(line, sizeof line, &got, -1)) == OS_STS_SUCCESS) {
    const bool finished = OsUdevadmParseLine(&event, line);
    m_bInEvent = event.bInEvent;
    if (finished) handle(event.osusbfind);
  }
  OS_LOG(4, "usbpnp>>> %s: reading ended...%d", label, static_cast<int>(read));
  process->SpawnTerminate(kTerminateMs);
}

void COsLinuxUdevadm::RunUsb() {
  // Set before the process is started: it tells MonitorStart only that the thread runs, not that
  // events are being read.
  m_bStarted.store(1);
  ReadEvents(1, "COsLinuxUdevadm::MonitorUdevadm", [this](const OsUsbFind& event) {
    std::lock_guard<std::mutex> hold(m_mutexScan);
    // A copy, because EntryUpdate fills in the known device's data and the event's own action is
    // still needed afterwards.
    OsUsbFind entry = event;
    if (m_posdevicelistReference != nullptr) {
      const OsUsbFind* known =
          m_posdevicelistReference->Find("COsLinuxUdevadm::MonitorUdevadm", __FILE__, __LINE__, &entry, false, false);
      if (known != nullptr) (void)COsDeviceList::EntryUpdate(&entry, known);  // false only for a null target
      m_posdevicelistReference->Unlock();
      if (known == nullptr) return;         // not one of ours
      entry.ulPnpState = event.ulPnpState;  // the event's own action, not the known entry's
    }
    // With a list, Apply filters out repeated announcements and other actions. Without one,
    // nothing remembers earlier events, so each add or remove of an interface reaches the
    // callback.
    if (m_posdevicelist != nullptr) {
      if (!Apply(m_posdevicelist, &entry, "COsLinuxUdevadm::MonitorUdevadm")) return;
      OS_LOG(4, "usbpnp>>> COsLinuxUdevadm::MonitorUdevadm: updating usb.list...");
      (void)COsDeviceList::UpdateFile("usb.list", m_posdevicelist, nullptr, false, __FILE__, __LINE__);
    } else if (entry.ulPnpState != OS_USBPNP_ADDED && entry.ulPnpState != OS_USBPNP_REMOVED) {
      return;  // a bind or change is no arrival or removal
    }
    Notify(&entry);
  });
}

void COsLinuxUdevadm::RunNic() {
  m_bStarted.store(1);
  COsXmlTask* writer = OS_NEW(COsXmlTask, nullptr, kNicTextSize);
  COsDeviceList* own = OS_NEW(COsDeviceList);
  if (m_posdevicelist != nullptr) OS_DELETE(m_posdevicelist);  // taken over at the start
  m_posdevicelist = own;
  // On this path the list, if it was made, stays in m_posdevicelist for MonitorStop to delete,
  // while the writer is known only here and is deleted at once.
  if (writer == nullptr || own == nullptr || own->Lnk() == nullptr) {
    OS_LOG(64, "OsMemNew failed...");
    OS_DELETE(writer);
    return;
  }
  ReadEvents(2, "COsLinuxUdevadm::MonitorUdevadmNic", [&](const OsUsbFind& entry) {
    (void)Apply(own, &entry, "COsLinuxUdevadm::MonitorUdevadmNic");  // the text's checksum tells a change

    // The whole text is built anew from the list for each finished event, even one that left the
    // list unchanged, because the Wi-Fi networks in it may differ from the last time.
    writer->Reset();
    writer->BeginRoot("niclist", 0);
    OS_LOG(4, "usbpnp>>> COsLinuxUdevadm::MonitorUdevadm: updating nic.list...");
    COsLnk* nics = own->Lnk();
    char text[256];
    for (auto* nic =
             static_cast<OsUsbFind*>(nics->LockFirst("COsLinuxUdevadm::MonitorUdevadmNic", __FILE__, __LINE__, true));
         nic != nullptr; nic = static_cast<OsUsbFind*>(nics->Next(nic))) {
      writer->OpenTag("nic", 1);
      (void)OsXmlTaskFilterValue(text, sizeof text, nic->szNicFriendlyName, true);  // traced there
      writer->AddElementCdata("nicfriendlyname", text);
      (void)OsXmlTaskFilterValue(text, sizeof text, nic->szAdapterDescription, true);
      writer->AddElementCdata("nicdescription", text);
      (void)OsXmlTaskFilterValue(text, sizeof text, nic->szNicGuid, false);
      writer->AddElement("nicguid", text, false);
      if (nic->eosusbwire == OS_USBWIRE_ETHER) {
        writer->AddElementNumber("iftype", 6, false);
        writer->AddElement("ether", "true", false);
      } else if (nic->eosusbwire == OS_USBWIRE_WIFI) {
        writer->AddElementNumber("iftype", 71, false);
        writer->AddElement("wifi", "true", false);
        // Called while the "nic" element is open, so the "ssid" elements land inside it. The
        // adapter list stays locked while the wireless tools run.
        OsUsbLinuxAddSsids(nic->szNicFriendlyName, writer);
      } else {
        writer->AddElementNumber("iftype", 999, false);
      }
      writer->CloseTag("nic");
    }
    nics->Unlock();
    writer->EndRoot("niclist");

    const char* nicText = writer->GetBuffer();
    const int32_t length = writer->GetLength();
    const uint16_t checksum =
        g_posmem != nullptr && nicText != nullptr ? g_posmem->InternetChecksum(nicText, length) : 0;
    // The same checksum as the last written text means nothing new: neither the file is written
    // nor the callback called.
    if (checksum == m_usChecksum) return;
    char path[kPathSize];
    SStrCpy(path, sizeof path, scanner_cfg::Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORY));
    (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");  // a path too long is emptied
    (void)OsFilePathAppend(path, sizeof path, "lists");
    // Leaves room for the file name: sizeof "/nic.list" is 10 with its terminator, so a folder
    // path of up to 1013 characters passes in the 1024-byte buffer. An emptied path fails the
    // first test, and the write is then reported as failed.
    const bool fits = path[0] != '\0' && strlen(path) + sizeof "/nic.list" < sizeof path;
    // The lists folder takes the library's shared access; a failure shows at the write.
    if (fits && OsFileExists(path) == 0) (void)OsFileCreateDirectory(path, OsCfgSecurityAttributes());
    if (fits) (void)OsFilePathAppend(path, sizeof path, "nic.list");
    OS_LOG(4, "usbpnp>>> COsDnsNics::UpdateList: nic.list %s", nicText != nullptr ? nicText : "");
    const EOSSTS status =
        fits && nicText != nullptr ? OsFileWriteShared(path, nicText, false, kNicListLockMs) : OS_STS_FAIL;
    if (status != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> OsFileWriteFile failed...%d", static_cast<int>(status));
    } else {
      m_usChecksum = checksum;  // kept once the text reached the file: a failed write is made again
    }
    // Reached after a failed write as well. The callback gets the event that led to the new text,
    // not the list.
    Notify(&entry);
  });
  // Only the writer is deleted; the list stays in m_posdevicelist until MonitorStop.
  OS_DELETE(writer);
}
