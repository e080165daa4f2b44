// Before opening: which wires, device list, open options and driver library a connection
// works with (Init), choosing a device from the probe (FindFirst, FindNext), describing
// an entry in the caller's record (FillFind) and naming its wire; the slot object's
// small operations and the monitor's rows.
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosfile.h"

namespace {

// Two minutes; Init puts this into each element of m_alTimeout while the connection has no current
// entry.
constexpr int32_t kInitialTimeoutMs = 120000;

// A null or empty group matches every entry; any other text must equal the entry's szGroup
// exactly, case included.
bool InGroup(const OsUsbProbeEntry* entry, const char* group) {
  return group == nullptr || group[0] == '\0' || strcmp(entry->osusbfind.szGroup, group) == 0;
}

}  // namespace

// Allocates the connection's private record on first need and hands out the same one afterwards.
// It is zeroed only when allocated, so a caller that reuses it finds the earlier contents. Null
// means the allocation failed, and the next call tries again.
OsUsbInfo* COsUsbImpl::OwnRecord() {
  if (m_posusbinfoOwn == nullptr) {
    m_posusbinfoOwn = static_cast<OsUsbInfo*>(
        OsMemAlloc(sizeof(OsUsbInfo), __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
    if (m_posusbinfoOwn != nullptr) memset(static_cast<void*>(m_posusbinfoOwn), 0, sizeof(OsUsbInfo));
  }
  return m_posusbinfoOwn;
}

// Settles what later searches work with, and so refuses while the device is open. The device list,
// the open options and the library are each taken from the first call that supplies one, so a
// repeated Init can add what is still absent but not replace what is there. The wires are
// different: a call that gets past the checks replaces them.
EOSSTS COsUsbImpl::Init(int32_t a_lWires, const char* a_szDeviceListXml, const char* a_szOpenXml,
                        COsFile* a_posfileLibrary) {
  OS_LOG(4, "usb>>> Init(%d,%p,%p,%p)", a_lWires, static_cast<const void*>(a_szDeviceListXml),
         static_cast<const void*>(a_szOpenXml), static_cast<void*>(a_posfileLibrary));
  if (m_lIsOpen != 0) {
    OS_LOG(1, "usb>>> device is already open...");
    return OS_STS_FAIL;
  }
  // Both ends of the range are valid, so OS_USBWIRE_USB and OS_USBWIRE_LAST pass.
  if (a_lWires < OS_USBWIRE_USB || a_lWires > OS_USBWIRE_LAST) {
    OS_LOG(1, "usb>>> please specify one or more valid wires...%d", a_lWires);
    return OS_STS_FAIL;
  }
  // The first list is registered once; a list given to a later call is ignored.
  if (a_szDeviceListXml != nullptr && m_szDeviceListXml == nullptr) {
    m_szDeviceListXml = SStrDup(a_szDeviceListXml, __FILE__, __LINE__);
    if (m_szDeviceListXml == nullptr) {
      OS_LOG(1, "usb>>> OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    if (m_posusbprobe != nullptr && m_posusbprobe->RegisterDevicesForProbe(m_szDeviceListXml, a_szOpenXml) != 0) {
      OS_LOG(1, "usb>>> RegisterDevicesForProbe failed...");
      return OS_STS_FAIL;
    }
  }
  // The first options are kept as a duplicate, and later ones are ignored. This comes after the
  // probe's registration, which is why that call is given the argument and not the member.
  if (a_szOpenXml != nullptr && m_szOpenXml == nullptr) {
    m_szOpenXml = SStrDup(a_szOpenXml, __FILE__, __LINE__);
    if (m_szOpenXml == nullptr) {
      OS_LOG(1, "usb>>> OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
  }
  // Only the pointer is stored, not a copy of the COsFile, and the first non-null one stays.
  if (a_posfileLibrary != nullptr && m_posfileLibrary == nullptr) m_posfileLibrary = a_posfileLibrary;
  // With a current entry the time-outs are left alone, so an Init after a successful FindFirst
  // does not undo values set since. A FindFirst that matches nothing clears the entry, and the
  // next Init then starts from the initial time-outs again.
  if (m_posusbinfo == nullptr) {
    for (int32_t& timeout : m_alTimeout) timeout = kInitialTimeoutMs;
    if (m_posusbprobe == nullptr) {
      // A holder of a monitor only: a private, zeroed entry.
      if (OwnRecord() == nullptr) {
        OS_LOG(1, "usb>>> OsMemAlloc failed...");
        return OS_STS_FAIL;
      }
      // OwnRecord zeroes only a new allocation, so the entry is cleared here as well in case the
      // record already existed.
      memset(static_cast<void*>(m_posusbinfoOwn), 0, sizeof(OsUsbInfo));
      m_posusbinfo = m_posusbinfoOwn;
    }
  }
  m_lWires = a_lWires;
  // The argument decides here, not the stored pointer: a later call without a library leaves the
  // simulation callbacks as they are. IsSimulation is asked of the probe directly because
  // m_blSimulation is not set until FindFirst.
  if (m_posusbprobe != nullptr && m_posusbprobe->IsSimulation() && a_posfileLibrary != nullptr) {
    if (!a_posfileLibrary->SharedLibraryIsLoaded()) {
      OS_LOG(1, "usb>>> osfile provided, but no library loaded...");
      return OS_STS_FAIL;
    }
    // The library must export this exact name; the one function found is then registered for each
    // pipe in the loop below.
    void* function = a_posfileLibrary->SharedLibraryGetProc("SimulationCallback", nullptr, 0);
    if (function == nullptr) {
      OS_LOG(1, "usb>>> SimulationCallback not found...");
      return OS_STS_FAIL;
    }
    for (int32_t pipe = OS_USBPIPE_BULKIN; pipe <= OS_USBPIPE_BULKOUTINTERRUPT; ++pipe)
      // Kind 5 takes the simulation handler, which reports nothing a pipe outside the
      // range could refuse: always 0 here.
      (void)SetCallback(pipe, OS_USBCALLBACK_SIMULATION, reinterpret_cast<OsUsbCallbackFn>(function), nullptr);
  }
  return OS_STS_SUCCESS;
}

// Moves the probe's own cursor past entries of other groups and returns the first match, or null
// at the end. With entries in groups A, B, B and the group "B", a search starting at the first
// skips A and returns the second; the following FindNext returns the third, and the one after that
// null.
OsUsbProbeEntry* COsUsbImpl::FindInGroup(OsUsbProbeEntry* entry, const char* group) {
  while (entry != nullptr && !InGroup(entry, group)) entry = m_posusbprobe->FindNext();
  return entry;
}

// Runs a new probe, then makes the first entry of the group the one this connection works with.
// FindNext depends on both results: the cursor left in the probe and a non-null m_posusbinfo.
EOSSTS COsUsbImpl::FindFirst(OsUsbFind* a_posusbfind, const char* a_szGroup) {
  OS_LOG(4, "usb>>> COsUsbImpl::FindFirst...");
  // An open connection works on the record that a new search would overwrite.
  if (m_lIsOpen != 0) {
    OS_LOG(1, "usb>>> device is already open...");
    return OS_STS_FAIL;
  }
  if (a_posusbfind == nullptr) {
    OS_LOG(1, "usb>>> a_posusbfind is null...");
    return OS_STS_FAIL;
  }
  if (m_posusbprobe == nullptr) {
    // A holder of a monitor only has nothing to find.
    OS_LOG(1, "usbpnp>>> Not initialized...");
    return OS_STS_FAIL;
  }
  // A probe that does not succeed has its own code passed on unchanged, so callers can see codes
  // other than FAIL and NOMORE. The current entry is not touched on this path.
  const EOSSTS probed = m_posusbprobe->Probe();
  if (probed != OS_STS_SUCCESS) {
    OS_LOG(4, "usb>>> nothing found...");
    return probed;
  }
  // Refreshed after each successful probe; the network interrupt reader uses this flag to choose
  // between the simulation function and the socket.
  m_blSimulation = m_posusbprobe->IsSimulation();
  const OsUsbProbeEntry* entry = FindInGroup(m_posusbprobe->FindFirst(), a_szGroup);
  if (entry == nullptr) {
    // A failed search leaves no current entry, so FindNext asks for FindFirst again.
    m_posusbinfo = nullptr;
    OS_LOG(4, "usb>>> nothing found...");
    return OS_STS_NOMORE;
  }
  // The probe rebuilds its tables from other threads, and a table slot has no sockets or
  // pipes: the connection works on its own copy of the entry.
  OsUsbInfo* own = OwnRecord();
  // As after a search without a match, no current entry may remain, or FindNext would accept the
  // call.
  if (own == nullptr) {
    m_posusbinfo = nullptr;
    OS_LOG(1, "usb>>> OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  // Only the description is copied. The other parts of the private record, such as its pipes, keep
  // what they held, which is zero after the first allocation.
  own->osusbfind = entry->osusbfind;
  m_posusbinfo = own;
  (void)FillFind(a_posusbfind, entry, own);  // both arguments are given: 0
  (void)COsDeviceList::EntryUpdate(a_posusbfind, &entry->osusbfind);  // the record is given: true
  OS_LOG(4, "usb>>> we found something...");
  return OS_STS_SUCCESS;
}

// Describes the next matching entry without choosing it: m_posusbinfo stays on the entry FindFirst
// took, however far the caller walks. No new probe is run, and the group is not remembered, so it
// has to be passed again on each call.
EOSSTS COsUsbImpl::FindNext(OsUsbFind* a_posusbfind, const char* a_szGroup) {
  OS_LOG(4, "usb>>> COsUsbImpl::FindNext...");
  // A non-null current entry serves as the mark that a search has begun.
  if (m_posusbinfo == nullptr) {
    OS_LOG(1, "usb>>> must call FindFirst first...");
    return OS_STS_FAIL;
  }
  if (m_lIsOpen != 0) {
    OS_LOG(1, "usb>>> device is already open...");
    return OS_STS_FAIL;
  }
  if (a_posusbfind == nullptr) {
    OS_LOG(1, "usb>>> a_posusbfind is null...");
    return OS_STS_FAIL;
  }
  // The check for a current entry does not cover this case: Init gives a connection without a
  // probe a private entry, so m_posusbinfo is set there too.
  if (m_posusbprobe == nullptr) {
    OS_LOG(1, "usbpnp>>> Not initialized...");
    return OS_STS_FAIL;
  }
  const OsUsbProbeEntry* entry = FindInGroup(m_posusbprobe->FindNext(), a_szGroup);
  // Reaching the end keeps the current entry, unlike a FindFirst that matches nothing.
  if (entry == nullptr) {
    OS_LOG(4, "usb>>> nothing found...");
    return OS_STS_NOMORE;
  }
  (void)FillFind(a_posusbfind, entry);  // both arguments are given: 0
  OS_LOG(4, "usb>>> we found something...");
  return OS_STS_SUCCESS;
}

// Translates a probe entry into the caller's record field by field. Fields not assigned here keep
// the caller's values. What the address, wire data and version hold depends on the wire, while the
// texts and the connection state are filled for any wire.
EOSSTS COsUsbImpl::FillFind(OsUsbFind* a_posusbfind, const OsUsbProbeEntry* a_posusbprobeentry,
                            OsUsbInfo* a_posusbinfo) {
  if (a_posusbfind == nullptr) {
    OS_LOG(1, "a_posusbfind is null...");
    return OS_STS_FAIL;
  }
  if (a_posusbprobeentry == nullptr) {
    OS_LOG(1, "a_posusbinfo is null...");
    return OS_STS_FAIL;
  }
  OsUsbFind& record = *a_posusbfind;
  const OsUsbFind& entry = a_posusbprobeentry->osusbfind;
  // The pointer itself is handed out, not a copy. FindFirst reuses one private record, so a caller
  // holding the result of an earlier search sees the newer entry through it.
  record.posusbinfo = a_posusbinfo;
  record.eosusbwire = entry.eosusbwire;
  switch (entry.eosusbwire) {
    case OS_USBWIRE_USB:
      // Versions are reduced to three values by range: 0x100 becomes 0x101, 0x210 becomes 0x200
      // and 0x310 becomes 0x300.
      record.eosusbversion = entry.eosusbversion < 0x200 ? 0x101 : entry.eosusbversion < 0x300 ? 0x200 : 0x300;
      record.lVid = entry.lVid;
      record.lPid = entry.lPid;
      record.sizetMaxChunkSize = static_cast<uint32_t>(SetBufferSizes(entry.eosusbwire, true));
      // The caller may reuse one record for several finds, so the fields this wire does not use
      // are cleared; otherwise the address of a network device found earlier would remain.
      memset(record.abWireData, 0, sizeof record.abWireData);
      memset(record.szAddress, 0, sizeof record.szAddress);
      break;
    case OS_USBWIRE_ETHER:
    case OS_USBWIRE_WIFI:
    case OS_USBWIRE_STATICIP:
      record.eosusbversion = 0;
      record.lVid = entry.lVid;
      record.lPid = entry.lPid;
      record.sizetMaxChunkSize = static_cast<uint32_t>(SetBufferSizes(entry.eosusbwire, true));
      SStrNcpy(record.szAddress, sizeof record.szAddress, entry.szAddress, sizeof record.szAddress - 1);
      memset(record.abWireData, 0, sizeof record.abWireData);
      break;
    case OS_USBWIRE_1394:
      record.eosusbversion = 0;
      record.lVid = entry.lVid;
      record.lPid = entry.lPid;
      record.sizetMaxChunkSize = static_cast<uint32_t>(SetBufferSizes(entry.eosusbwire, true));
      // Copied as raw bytes over the full array, since a string copy would stop at the first zero
      // byte.
      memcpy(record.abWireData, entry.abWireData, sizeof record.abWireData);
      memset(record.szAddress, 0, sizeof record.szAddress);
      break;
    // The version, ids, chunk size, wire data and address stay as the caller had them; the call
    // goes on and still returns success.
    default: OS_LOG(1, "unrecognized eosusbwire...%d", entry.eosusbwire); break;
  }
  // One row per text field, so that a single loop applies the same bound to all of them; size is
  // that of the destination, not of the source.
  struct Text {
    char* to;
    const char* from;
    size_t size;
  };
  const Text texts[] = {
      {record.szDeviceFriendlyName, entry.szDeviceFriendlyName, sizeof record.szDeviceFriendlyName},
      {record.szModelName, entry.szModelName, sizeof record.szModelName},
      {record.szDeviceType, entry.szDeviceType, sizeof record.szDeviceType},
      {record.szGroup, entry.szGroup, sizeof record.szGroup},
      {record.szMfg, entry.szMfg, sizeof record.szMfg},
      {record.szMdl, entry.szMdl, sizeof record.szMdl},
      {record.szSerialNumber, entry.szSerialNumber, sizeof record.szSerialNumber},
      {record.szDevicefilename, entry.szDevicefilename, sizeof record.szDevicefilename},
      {record.szMdnsName, entry.szMdnsName, sizeof record.szMdnsName},
      {record.szFlatbedIntegrated, entry.szFlatbedIntegrated, sizeof record.szFlatbedIntegrated},
  };
  // Each text is bounded by its field, also when the entry's is not terminated.
  for (const Text& t : texts) SStrNcpy(t.to, t.size, t.from, t.size - 1);
  // Only the values 2 and 3 count as connected; 0, 1, 4 and anything higher give
  // OS_USBCONNECTION_DISCONNECTED.
  const uint32_t state = a_posusbprobeentry->ulProbeOrigin;
  record.eosusbconnection = state == 2 || state == 3 ? OS_USBCONNECTION_CONNECTED : OS_USBCONNECTION_DISCONNECTED;
  // One test skips the whole dump when logging is off.
  if (OsLogGetLevel() != 0) {
    OS_LOG(8, "");
    OS_LOG(8, "usb>>> eosusbwire:             0x%x", record.eosusbwire);
    OS_LOG(8, "usb>>> eosusbversion:          %d", record.eosusbversion);
    OS_LOG(8, "usb>>> lVid:                   0x%04x", record.lVid);
    OS_LOG(8, "usb>>> lPid:                   0x%04x", record.lPid);
    OS_LOG(8, "usb>>> szDeviceFriendlyName:   %s", record.szDeviceFriendlyName);
    OS_LOG(8, "usb>>> szModelName:            %s", record.szModelName);
    OS_LOG(8, "usb>>> szDeviceType:           %s", record.szDeviceType);
    OS_LOG(8, "usb>>> szGroup:                %s", record.szGroup);
    OS_LOG(8, "usb>>> szMfg:                  %s", record.szMfg);
    OS_LOG(8, "usb>>> szMdl:                  %s", record.szMdl);
    OS_LOG(8, "usb>>> szSerialNumber:         %s", record.szSerialNumber);
    OS_LOG(8, "usb>>> sizetMaxChunkSize:      %d", static_cast<int32_t>(record.sizetMaxChunkSize));
    OS_LOG(8, "usb>>> eosusbconnection:       %d", record.eosusbconnection);
    OS_LOG(8, "usb>>> szFlatbedIntegrated:    %s", record.szFlatbedIntegrated);
    OS_LOG(8, "usb>>> szDevicefilename:       %s", record.szDevicefilename);
  }
  return OS_STS_SUCCESS;
}

// The result is either a literal or this thread's buffer. A caller that keeps the text must copy
// it before calling again on the same thread, because the next unknown value overwrites it.
const char* COsUsbImpl::GetWireName(const OsUsbFind* a_posusbfind) {
  // Per thread, so that two threads never overwrite each other's text.
  static thread_local char t_szWireName[32];
  const OsUsbFind* entry = a_posusbfind;
  // Without an argument the connection's current entry is named, if there is one.
  if (entry == nullptr && m_posusbinfo != nullptr) entry = &m_posusbinfo->osusbfind;
  if (entry == nullptr) return "WIRE-???";
  switch (entry->eosusbwire) {
    case OS_USBWIRE_USB:
      // The private record holds the probe's version as copied, not the value reduced by FillFind,
      // so other numbers can arrive here: 0x210 yields "USBSCAN/UNKNOWN(528)".
      switch (entry->eosusbversion) {
        case 0x100: return "USBSCAN/1.0";
        case 0x101: return "USBSCAN/1.1";
        case 0x200: return "USBSCAN/2.0";
        case 0x300: return "USBSCAN/3.0";
        // The fixed text takes 17 characters and a 32-bit decimal at most 11, so 28 and the
        // terminator fit in the 32 bytes.
        default:
          (void)SStrPrintf(t_szWireName, sizeof t_szWireName, "USBSCAN/UNKNOWN(%d)", entry->eosusbversion);  // fits
          return t_szWireName;
      }
    case OS_USBWIRE_ETHER: return "ETHER";
    case OS_USBWIRE_WIFI: return "WIFI";
    case OS_USBWIRE_STATICIP: return "STATICIP";
    default:
      (void)SStrPrintf(t_szWireName, sizeof t_szWireName, "UNKNOWN(%d)", entry->eosusbwire);  // fits
      return t_szWireName;
  }
}

// Does not create the list itself: PnpIsResourceAvailable or PnpGetSerialNumbers makes one when it
// is absent, and until a list exists this fails.
EOSSTS COsUsbImpl::PnpAdd(const char* a_szDeviceXml) {
  if (m_posusbpnplist == nullptr) {
    OS_LOG(1, "PnpAdd called at a bad time...");
    return OS_STS_FAIL;
  }
  return m_posusbpnplist->AddEntry(a_szDeviceXml, nullptr, false);
}

// Empties the list but keeps the object, so PnpAdd still finds a list afterwards.
void COsUsbImpl::PnpRemove() {
  if (m_posusbpnplist == nullptr) {
    OS_LOG(1, "Remove called at a bad time...");
    return;
  }
  m_posusbpnplist->FreeSlots();
}

// Makes the list on first use and keeps it for the other Pnp calls. A list that cannot be made is
// reported as OS_STS_BUSY, not as OS_STS_FAIL.
EOSSTS COsUsbImpl::PnpIsResourceAvailable(const char* a_szResource) {
  if (m_posusbpnplist == nullptr) {
    m_posusbpnplist = OsUsbMakePnpList(m_posusb, nullptr, nullptr);
    if (m_posusbpnplist == nullptr) {
      OS_LOG(1, "OsMemNew failed...");
      return OS_STS_BUSY;
    }
  }
  return m_posusbpnplist->IsResourceAvailable(a_szResource);
}

// Shares the list with PnpIsResourceAvailable and creates it in the same way, so either may be
// called first.
EOSSTS COsUsbImpl::PnpGetSerialNumbers(char* a_szBuffer, size_t a_sizeBuffer) {
  if (m_posusbpnplist == nullptr) {
    m_posusbpnplist = OsUsbMakePnpList(m_posusb, nullptr, nullptr);
    if (m_posusbpnplist == nullptr) {
      OS_LOG(1, "OsMemNew failed...");
      return OS_STS_BUSY;
    }
  }
  return m_posusbpnplist->GetSerialNumbers(a_szBuffer, a_sizeBuffer);
}

// Having no monitor counts as success, since there is nothing to start. The mode is reduced to 0
// or 1: 256 becomes 1, although its low byte alone would be 0. The stored user is passed on
// whatever the start returned, and the start's result is reported last.
EOSSTS COsUsbImpl::MonitorStart(int32_t a_lMonitorMode) {
  if (m_posmonitor == nullptr) {
    OS_LOG(1, "m_posmonitor is NULL...");
    return OS_STS_SUCCESS;
  }
  OS_LOG(4, "usb>>> MonitorStart...%d", a_lMonitorMode);
  // The monitor's mode was fixed when it was made; what the start takes is its verbose
  // switch, and no mode value may turn it off by being cut to a byte.
  const uint8_t verbose = a_lMonitorMode != 0 ? 1 : 0;
  const bool started = m_posmonitor->MonitorStart(verbose);
  // A fresh start learns the user the connection was last told of.
  if (strcmp(m_szLoggedIn, "true") == 0) m_posmonitor->MonitorUserChanged(m_szLoggedIn, m_szSessionId, m_szUserName);
  return started ? OS_STS_SUCCESS : OS_STS_FAIL;
}

// Remembers the user so that MonitorStart can repeat it, then tells the running monitor. Without a
// monitor nothing is remembered.
void COsUsbImpl::MonitorUserChanged(const char* a_szLoggedIn, const char* a_szSessionId, const char* a_szUserName) {
  if (m_posmonitor == nullptr) {
    OS_LOG(1, "m_posmonitor is NULL...");
    return;
  }
  // Only the exact text "true" counts as logged in; null or "True" is stored as "false", and
  // MonitorStart then has nothing to repeat.
  const bool loggedIn = a_szLoggedIn != nullptr && strcmp(a_szLoggedIn, "true") == 0;
  SStrCpy(m_szLoggedIn, sizeof m_szLoggedIn, loggedIn ? "true" : "false");
  // Cut to their fields (a refused copy would forget the user).
  SStrNcpy(m_szSessionId, sizeof m_szSessionId, a_szSessionId != nullptr ? a_szSessionId : "",
           sizeof m_szSessionId - 1);
  SStrNcpy(m_szUserName, sizeof m_szUserName, a_szUserName != nullptr ? a_szUserName : "", sizeof m_szUserName - 1);
  // The monitor receives the caller's own pointers, uncut and possibly null, not the stored
  // copies.
  m_posmonitor->MonitorUserChanged(a_szLoggedIn, a_szSessionId, a_szUserName);
}

const char* COsUsbImpl::FilterRead() { return m_posmonitor != nullptr ? m_posmonitor->FilterRead() : nullptr; }

EOSSTS COsUsbImpl::FilterSet(const char* a_szDeviceList, const char* a_szAddresses, const char* a_szWriteOnly,
                             char** a_pszResult, const char* a_szImage, const char* a_szDisplay) {
  // On this path a_pszResult is not written, so the caller must have set its pointer beforehand.
  if (m_posmonitor == nullptr) return OS_STS_FAIL;
  return m_posmonitor->FilterSet(a_szDeviceList, a_szAddresses, a_szWriteOnly, a_pszResult, a_szImage, a_szDisplay);
}

// Null is also the answer when there is no monitor, so callers have to test the result before
// using the list.
COsDeviceList* COsUsbImpl::MonitorGetSnapshot(bool a_blFromServiceFiles, bool a_blFromCache, int32_t a_eosusbwire) {
  if (m_posmonitor == nullptr) return nullptr;
  return m_posmonitor->MonitorGetSnapshot(a_blFromServiceFiles, a_blFromCache, a_eosusbwire);
}

char* COsUsbImpl::NicsGet() { return m_posmonitor != nullptr ? m_posmonitor->NicsGet() : nullptr; }

// Without a monitor the test stops at the null pointer and the answer is false, the same as a
// refusal by the monitor.
bool COsUsbImpl::NicsRevert(const char* a_szRequestFile, void* a_pvValue) {
  return m_posmonitor != nullptr && m_posmonitor->NicsRevert(a_szRequestFile, a_pvValue);
}

bool COsUsbImpl::NicsScanSsid(const char* a_szRequestFile, void* a_pvValue1, void* a_pvValue2) {
  return m_posmonitor != nullptr && m_posmonitor->NicsScanSsid(a_szRequestFile, a_pvValue1, a_pvValue2);
}

bool COsUsbImpl::NicsSet(void* a_pvValue1, void* a_pvValue2) {
  return m_posmonitor != nullptr && m_posmonitor->NicsSet(a_pvValue1, a_pvValue2);
}

// The monitor object is kept after the stop, so a later MonitorStart still has one to start.
void COsUsbImpl::MonitorStop() {
  if (m_posmonitor != nullptr) m_posmonitor->MonitorStop();
}
