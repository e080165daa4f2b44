// The pnp.list probe: the devices of every pnp.list slot become found entries; the
// presence check reads a client's list file or the pnp.list change list.
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_cosusbprobe.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_cosfile.h"

namespace {

// The text of the first element tag in the element (CDATA unwrapped) into out; false
// when it is missing or does not fit (the field then stays empty).
bool Value(const std::string& element, const char* tag, char* out, size_t size) {
  // The tag is searched in its exact form, so "vid" finds "<vid>" but not a start tag with
  // attributes. Both failure paths empty out, which lets callers ignore the result and read an
  // empty text.
  const std::string open = std::string("<") + tag + ">";
  const std::string close = std::string("</") + tag + ">";
  if (element.find(open) == std::string::npos) {
    out[0] = '\0';
    return false;
  }
  if (!OsXmlGetTagValue(element.c_str(), open.c_str(), close.c_str(), out, size, true)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// A required value: the line "Missing <tag>..." with the whole read buffer when it is not there.
bool Required(const std::string& element, const char* tag, char* out, size_t size, const char* whole) {
  // An element that is there but empty counts as missing too.
  if (Value(element, tag, out, size) && out[0] != '\0') return true;
  OS_LOG(1, "usbpnp>>> Missing %s...<%s>", tag, whole);
  return false;
}

// The first marker in this order wins, so an element with both <usb> and <ether> is USB. One
// without a marker is USB as well, and ParseDevice then demands a devicefilename.
int32_t WireOf(const std::string& element) {
  if (element.find("<usb>") != std::string::npos) return OS_USBWIRE_USB;
  if (element.find("<ether>") != std::string::npos) return OS_USBWIRE_ETHER;
  if (element.find("<wifi>") != std::string::npos) return OS_USBWIRE_WIFI;
  if (element.find("<staticip>") != std::string::npos) return OS_USBWIRE_STATICIP;
  return OS_USBWIRE_USB;
}

// Base 0 lets the setting be written in decimal, hex with 0x, or octal with a leading 0. Without a
// configuration or a value the result is 0, and MatchesModel compares wires.
long IgnoreWire() {
  const char* value = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEONLINEIGNOREWIRE) : nullptr;
  return value != nullptr ? strtol(value, OsCfgEndPtr(), 0) : 0;
}

// Whether a listed entry is the device the model entry describes.
bool MatchesModel(const OsUsbFind& entry, const OsUsbFind& model, bool ignoreWire) {
  // Vid and pid must agree in every case. The serial number decides only when both sides have one
  // and neither is USB: two Ethernet entries with serials A1 and A2 differ, while two USB entries
  // with the same vid and pid match despite them.
  if (entry.lVid != model.lVid || entry.lPid != model.lPid) return false;
  if (!ignoreWire && entry.eosusbwire != model.eosusbwire) return false;
  if (entry.szSerialNumber[0] != '\0' && model.szSerialNumber[0] != '\0' && entry.eosusbwire != OS_USBWIRE_USB &&
      model.eosusbwire != OS_USBWIRE_USB)
    return strcmp(entry.szSerialNumber, model.szSerialNumber) == 0;
  return true;
}

// The values index the taken and removed arrays of Taking, which have five places, so a new kind
// needs larger arrays. The order is also the order of preference: USB, Ethernet, Wi-Fi, static IP.
enum Kind { kNone, kUsb, kEther, kWifi, kStaticip };

// The filled-in address decides before the wire does: a device file name makes the entry kUsb
// whatever its wire says. An entry without a usable address is kNone and is never taken.
Kind KindOf(const OsUsbFind& entry) {
  if (entry.szDevicefilename[0] != '\0') return kUsb;
  if (entry.szMdnsName[0] != '\0' && entry.eosusbwire == OS_USBWIRE_ETHER) return kEther;
  if (entry.szMdnsName[0] != '\0' && entry.eosusbwire == OS_USBWIRE_WIFI) return kWifi;
  if (entry.szIpdns[0] != '\0') return kStaticip;
  return kNone;
}

// The text that identifies a device on its wire. Ethernet and Wi-Fi share the mDNS name.
const char* Compared(const OsUsbFind& entry, Kind kind) {
  return kind == kUsb ? entry.szDevicefilename : kind == kStaticip ? entry.szIpdns : entry.szMdnsName;
}

}  // namespace

// The state of one presence check, passed from Online to TakeFrom and read again afterwards. work
// collects the merged device, taken and removed are indexed by Kind, and staying names the current
// wire when a change list did not remove it.
struct COsUsbProbePnpList::Taking {
  OsUsbFind work;
  bool taken[5] = {};
  bool removed[5] = {};
  Kind staying = kNone;
  bool any() const { return taken[kUsb] || taken[kEther] || taken[kWifi] || taken[kStaticip]; }
};

// A failed step leaves its pointer null and ends the set-up. Ready() must be true before Probe or
// Online, which use the list and the buffer unchecked.
COsUsbProbePnpList::COsUsbProbePnpList(COsUsb* owner) : m_posusb(owner) {
  memset(static_cast<void*>(&m_osusbfindCurrent), 0, sizeof m_osusbfindCurrent);
  m_posusbpnplist = OsUsbMakePnpList(owner, nullptr, nullptr);
  if (m_posusbpnplist == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return;
  }
  m_pszRead = static_cast<char*>(
      OsMemAlloc(OS_USBPROBE_READBUFFER, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (m_pszRead == nullptr) OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
}

// The pnp list and the read buffer belong to this object. The COsUsb is only referred to and is
// not deleted here.
COsUsbProbePnpList::~COsUsbProbePnpList() {
  OS_DELETE(m_posusbpnplist);
  if (m_pszRead != nullptr) OsMemFree(m_pszRead, __FILE__, __LINE__, 0, true);
  m_pszRead = nullptr;
}

// The device list serves only to parse the text. The models are kept in the registered table, so
// the list is deleted before returning on every path.
EOSSTS COsUsbProbePnpList::RegisterDevicesForProbe(const char* deviceList, const char* openXml) {
  ReadOpenXml(openXml);
  ClearRegistered();
  COsDeviceList* list = OS_NEW(COsDeviceList);
  if (list == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return OS_STS_FAIL;
  }
  if (list->Load(false, deviceList) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Load failed...");
    OS_DELETE(list);
    return OS_STS_FAIL;
  }
  if (list->Lnk() != nullptr) {
    uint32_t offered = 0;
    // The walk goes on after the table is full, so each further entry is offered and refused, and
    // the Unlock below is still reached.
    for (void* item = list->Lnk()->LockFirst("COsUsbProbePnpList::RegisterDevicesForProbe", __FILE__, __LINE__, true);
         item != nullptr; item = list->Lnk()->Next(item))
      if (!AddRegistered(*static_cast<const OsUsbFind*>(item))) ++offered;
    list->Unlock();
    (void)offered;  // the table-full line names the count kept
  }
  OS_DELETE(list);
  return OS_STS_SUCCESS;
}

// The entry is zeroed first and filled as the checks go on, so after a false answer it may be half
// filled and must be discarded. The order of the checks decides which missing value gets logged.
bool COsUsbProbePnpList::ParseDevice(const char* text, size_t length, const char* whole, OsUsbFind* entry,
                                     bool resolve) {
  // Copying just this element keeps the searches inside it. Without that, a tag missing here would
  // be found in the next device of the buffer.
  const std::string element(text, length);
  memset(static_cast<void*>(entry), 0, sizeof *entry);
  OsUsbFind& e = *entry;
  e.eosusbwire = WireOf(element);
  const int32_t wire = e.eosusbwire;
  const bool network = wire == OS_USBWIRE_ETHER || wire == OS_USBWIRE_WIFI || wire == OS_USBWIRE_STATICIP;
  if (!Required(element, "model", e.szModelName, sizeof e.szModelName, whole))
    return false;
  if (!Required(element, "devicefriendlyname", e.szDeviceFriendlyName, sizeof e.szDeviceFriendlyName, whole))
    return false;
  if (!Required(element, "devicetype", e.szDeviceType, sizeof e.szDeviceType, whole))
    return false;
  // Each wire demands its own address: devicefilename for USB, mdnsname for Ethernet and Wi-Fi,
  // ipdns for static IP. KindOf later relies on these fields.
  if (wire == OS_USBWIRE_USB &&
      !Required(element, "devicefilename", e.szDevicefilename, sizeof e.szDevicefilename, whole))
    return false;
  if ((wire == OS_USBWIRE_ETHER || wire == OS_USBWIRE_WIFI) &&
      !Required(element, "mdnsname", e.szMdnsName, sizeof e.szMdnsName, whole))
    return false;
  if (wire == OS_USBWIRE_STATICIP &&
      !Required(element, "ipdns", e.szIpdns, sizeof e.szIpdns, whole))
    return false;
  // The hex form is preferred and the plain name is used only when there is no hex text. Either
  // will do, because the check below looks at the resulting hex text alone.
  if (wire == OS_USBWIRE_WIFI) {
    char name[sizeof e.ossid.szSsid], hex[sizeof e.ossid.szSsidHex];
    (void)Value(element, "ssidname", name, sizeof name);  // missing or too long: empty
    (void)Value(element, "ssidnamehex", hex, sizeof hex);
    // A refused text leaves the record as it was (zero): the hex text stays empty.
    if (hex[0] != '\0')
      (void)OsUsbSsidFromHex(&e.ossid, hex);
    else if (name[0] != '\0')
      (void)OsUsbSsidToHex(&e.ossid, name);
    if (e.ossid.szSsidHex[0] == '\0') {
      OS_LOG(1, "usbpnp>>> Missing ssidname...<%s>", whole);
      return false;
    }
  }
  // A static-IP device may come without a serial number. MatchesModel then falls back on vid, pid
  // and wire for it.
  if (wire != OS_USBWIRE_STATICIP &&
      !Required(element, "serialnumber", e.szSerialNumber, sizeof e.szSerialNumber, whole))
    return false;
  if (!Required(element, "directory", e.szDirectory, sizeof e.szDirectory, whole))
    return false;
  char number[1024];
  (void)Value(element, "vid", number, sizeof number);  // missing: zero, logged below
  e.lVid = static_cast<int32_t>(HexToLong(number));
  // Zero stands for a missing number as well as for a written 0, so an accepted entry has a
  // nonzero vid and pid, the two values every later match compares.
  if (e.lVid == 0) {
    OS_LOG(1, "usbpnp>>> vid is zero...<%s>", whole);
    return false;
  }
  (void)Value(element, "pid", number, sizeof number);
  // The buffer still held the vid text before this read. Value empties it when the tag is missing,
  // so an old vid cannot pass for the pid.
  e.lPid = static_cast<int32_t>(HexToLong(number));
  if (e.lPid == 0) {
    OS_LOG(1, "usbpnp>>> pid is zero...<%s>", whole);
    return false;
  }
  // Nothing in this block rejects the entry. A static-IP device whose name cannot be resolved is
  // still returned, with an empty szIpv4.
  if (network) {
    char address[sizeof e.szAddress];
    (void)Value(element, "ipv4", address, sizeof address);  // optional
    SStrCpy(e.szAddress, sizeof e.szAddress, address);
    // An address too long for its field is no address.
    if (strlen(address) < sizeof e.szIpv4) SStrCpy(e.szIpv4, sizeof e.szIpv4, address);
    // A lookup is made only for a static-IP name that came without a usable address. With resolve
    // false both the lookup and the line about its failure are skipped.
    if (e.szIpv4[0] == '\0' && wire == OS_USBWIRE_STATICIP && resolve) {
      COsDnsResolver* resolver = OS_NEW(COsDnsResolver);
      if (resolver == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
      } else {
        // A name it cannot resolve leaves the text empty, logged below.
        (void)resolver->QueryA(e.szIpdns, e.szIpv4, sizeof e.szIpv4);
        OS_DELETE(resolver);
        // Keeps the two address fields equal after a lookup, whether it succeeded or not.
        SStrCpy(e.szAddress, sizeof e.szAddress, e.szIpv4);
      }
      if (e.szIpv4[0] == '\0') OS_LOG(1, "usbpnp>>> unable to resolve...<%s>", e.szIpdns);
    }
    (void)Value(element, "lockportin", e.szLockPortIn, sizeof e.szLockPortIn);  // optional
    (void)Value(element, "lockportout", e.szLockPortOut, sizeof e.szLockPortOut);
    (void)Value(element, "eventportin", e.szEventPortIn, sizeof e.szEventPortIn);
  }
  (void)Value(element, "resourcemodelname", e.szResourceModelName, sizeof e.szResourceModelName);  // optional
  (void)Value(element, "resourcedevicetype", e.szResourceDeviceType, sizeof e.szResourceDeviceType);
  (void)Value(element, "resourcedevicefilename", e.szResourceDevicefilename, sizeof e.szResourceDevicefilename);
  return true;
}

// Reads all slots into the buffer, parses each device, merges in its registered model and leaves
// the choice of the model entry to OrderAndPickModel, whose status is the result.
EOSSTS COsUsbProbePnpList::Probe() {
  if (m_bSimulation != 0) return Simulate();
  // 1. The text of every device pnp.list holds now: a change list would show only what
  // changed since this object's last read.
  memset(m_pszRead, 0, OS_USBPROBE_READBUFFER);
  const EOSSTS sts = m_posusbpnplist->ReadDevices(m_pszRead, OS_USBPROBE_READBUFFER);
  // Returning before the table is cleared keeps the found entries and their count from the
  // previous probe.
  if (sts != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Poll failed...");
    return sts;
  }
  // 2.
  m_ulFound = 0;
  memset(static_cast<void*>(m_aosusbprobeentryFound), 0, sizeof m_aosusbprobeentryFound);
  // 3. to 7.
  const char* at = strstr(m_pszRead, "<device>");
  while (at != nullptr) {
    const char* body = at + strlen("<device>");
    const char* end = strstr(body, "</device>");
    if (end == nullptr) break;  // an element without its end: nothing more to take
    OsUsbFind entry;
    // A device that fails to parse is skipped, and the walk goes on with the next one.
    if (ParseDevice(body, static_cast<size_t>(end - body), m_pszRead, &entry)) {
      // Reassigned for every accepted device, so after the loop it holds the last one accepted.
      // Online starts its merging from this record.
      m_osusbfindCurrent = entry;
      for (uint32_t i = 0; i < m_ulRegistered; ++i) {
        const OsUsbFind& model = m_aosusbprobeentryRegistered[i].osusbfind;
        // The first registered model with the same wire, vid and pid is merged in. ParseDevice
        // never fills szGroup, so a device without such a model enters the table with an empty
        // group and cannot be picked as a "models" entry.
        if (model.eosusbwire == entry.eosusbwire && model.lVid == entry.lVid && model.lPid == entry.lPid) {
          (void)COsDeviceList::EntryUpdate(&m_osusbfindCurrent, &model);  // both given: true
          break;
        }
      }
      if (m_ulFound < OS_USBPROBE_ENTRIES) {
        m_aosusbprobeentryFound[m_ulFound].osusbfind = m_osusbfindCurrent;
        m_aosusbprobeentryFound[m_ulFound].osusbfind.posusbinfo = nullptr;
        ++m_ulFound;
      } else {
        TableFull(m_ulFound);
      }
    }
    // One byte further is enough to leave the current start tag behind. The next match is the
    // following device, whether or not this one was accepted.
    at = strstr(at + 1, "<device>");
  }
  // 8.
  return OrderAndPickModel();
}

// Leaves usbOnly at its default, so a model of any wire can be simulated.
EOSSTS COsUsbProbePnpList::Simulate() { return SimulateCommon(); }

// Merges the listed entries of the opened device into t.work and answers whether one was taken. A
// change list is walked twice, removals first, so that a removal counts even when it is listed
// after the entry that replaces it.
bool COsUsbProbePnpList::TakeFrom(COsDeviceList* list, Taking& t, bool changeList) {
  if (list->Lnk() == nullptr) return false;
  const OsUsbFind& model = m_osusbprobeentryModel.osusbfind;
  const bool ignoreWire = IgnoreWire() != 0;
  // Change list: first the removals of the device's wires.
  if (changeList) {
    for (void* item = list->Lnk()->LockFirst("COsUsbProbePnpList::Online", __FILE__, __LINE__, true);
         item != nullptr; item = list->Lnk()->Next(item)) {
      OsUsbFind& entry = *static_cast<OsUsbFind*>(item);
      // Only removals of the opened device matter here. Other devices and other states are left to
      // the second walk.
      if (!MatchesModel(entry, model, ignoreWire) || entry.ulPnpState != OS_USBPNP_REMOVED) continue;
      const int32_t wire = entry.eosusbwire;
      if (wire == OS_USBWIRE_USB) t.removed[kUsb] = true;
      if (wire == OS_USBWIRE_ETHER) t.removed[kEther] = true;
      if (wire == OS_USBWIRE_WIFI) t.removed[kWifi] = true;
      if (wire == OS_USBWIRE_STATICIP) t.removed[kStaticip] = true;
    }
    list->Unlock();
    const int32_t wire = m_osusbfindCurrent.eosusbwire;
    const Kind current = wire == OS_USBWIRE_USB        ? kUsb
                         : wire == OS_USBWIRE_ETHER    ? kEther
                         : wire == OS_USBWIRE_WIFI     ? kWifi
                         : wire == OS_USBWIRE_STATICIP ? kStaticip
                                                       : kNone;
    // Holds the device on its present wire. On USB, a change list that only adds Ethernet sets
    // staying to kUsb and the Ethernet entry is refused. If the same list also removes USB,
    // staying remains kNone and Ethernet can be taken.
    if (m_ulFound != 0 && current != kNone && !t.removed[current]) t.staying = current;
  }
  for (void* item = list->Lnk()->LockFirst("COsUsbProbePnpList::Online", __FILE__, __LINE__, true); item != nullptr;
       item = list->Lnk()->Next(item)) {
    OsUsbFind& entry = *static_cast<OsUsbFind*>(item);
    if (!MatchesModel(entry, model, ignoreWire)) continue;
    if (changeList && entry.ulPnpState == OS_USBPNP_REMOVED) continue;
    entry.ulPnpState = OS_USBPNP_NONE;  // no merge carries it
    const Kind kind = KindOf(entry);
    bool may = false;
    switch (kind) {
      case kUsb:
        // USB outranks the other wires and is taken wherever it stands in the list.
        may = true;
        break;
      case kEther:
        // The flags know only entries already walked, so list order shows: USB then Ethernet takes
        // USB alone, while Ethernet then USB takes both, with the USB values merged last.
        may = !t.taken[kUsb] && t.staying != kUsb;
        break;
      case kWifi:
        may = !t.taken[kUsb] && !t.taken[kEther] && t.staying != kUsb && t.staying != kEther;
        break;
      case kStaticip:
        may = !t.any() && t.staying != kUsb && t.staying != kEther && t.staying != kWifi;
        if (!may) (void)COsDeviceList::EntryUpdate(&t.work, &entry);  // merged, not taken
        break;
      case kNone:
        OS_LOG(1, "Not sure how we got here...");
        break;
    }
    if (!may) continue;
    // kNone never gets here, as its may stays false, so the first place of the array remains
    // unused and any() can leave it out.
    t.taken[kind] = true;
    // Compared before the merge, which may replace the old name the line has to show.
    if (strcmp(Compared(t.work, kind), Compared(entry, kind)) != 0)
      OS_LOG(4, "usbpnp>>> changing device: %s --> %s", Compared(t.work, kind), Compared(entry, kind));
    (void)COsDeviceList::EntryUpdate(&t.work, &entry);
  }
  list->Unlock();
  return t.any();
}

// Two sources for one question: a watch path holding ".pnp.list" leads to that client file,
// anything else to the changes of pnp.list. m_ulFound serves as the memory of presence between
// calls, 1 for present and 0 for gone.
bool COsUsbProbePnpList::Online(OsUsbFind* out, COsFile* watch) {
  char path[512] = "";
  if (watch != nullptr) (void)watch->MonitorGetInfo(nullptr, path, sizeof path, nullptr, nullptr, nullptr);
  // The connection watches the client's list file through a folder watch, which names its
  // folder ("<lists>/*"): the file is the client's one in that folder.
  const size_t length = strlen(path);
  if (length >= 2 && path[length - 1] == '*' && path[length - 2] == '/') {
    path[length - 1] = '\0';
    // A name cut short is refused (-1): pnp.list's case follows.
    if (SStrCatf(path, sizeof path, "%s.pnp.list", scanner_cfg::Cfg(OS_CFGTAG_MODELDIRECTORYREAL)) < 0) path[0] = '\0';
  }
  Taking t;
  // Merging goes into a copy, so m_osusbfindCurrent stays as it was unless a device is taken.
  t.work = m_osusbfindCurrent;
  // The leading dot matters: a path ending in "/pnp.list" does not match and goes on to case B.
  if (strstr(path, ".pnp.list") != nullptr) {
    // A. A client's list file changed.
    char* text = nullptr;
    uint32_t count = 0;
    const EOSSTS read = OsFileReadFile(path, &text, false, 0, &count, 10000);
    // A failed read or load answers false but leaves m_ulFound alone, because it says nothing
    // about the device. Only a loaded list without the device sets it to 0.
    if (read != OS_STS_SUCCESS || text == nullptr) {
      OS_LOG(4, "OsFileReadFile failed...%d <%s>", static_cast<int>(read), path);
      if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
      return false;
    }
    COsDeviceList* list = OS_NEW(COsDeviceList);
    if (list == nullptr) {
      OS_LOG(1, "OsMemNew failed...");
      OsMemFree(text, __FILE__, __LINE__, 0, true);
      return false;
    }
    const EOSSTS loaded = list->Load(true, text);
    OsMemFree(text, __FILE__, __LINE__, 0, true);
    if (loaded != OS_STS_SUCCESS) {
      OS_LOG(1, "Load failed...%d <%s>", static_cast<int>(loaded), path);
      OS_DELETE(list);
      return false;
    }
    // The client's file lists what is there now, not changes, so removal marks are not evaluated:
    // a device that is absent from it is gone.
    const bool taken = TakeFrom(list, t, false);
    OS_DELETE(list);
    if (!taken) {
      m_ulFound = 0;
      return false;
    }
    // Only the count is set. The found table itself is not rewritten by this check.
    m_ulFound = 1;
    if (out != nullptr) *out = t.work;
    (void)COsDeviceList::EntryUpdate(&m_osusbfindCurrent, &t.work);  // both given: true
    return true;
  }
  // B. pnp.list itself changed.
  (void)OsSleep(OsUsbProbePauseMs(), __FILE__, __LINE__);  // always its argument
  // Every false answer from here on leaves a zeroed record in out, whereas case A leaves out
  // untouched when it fails.
  if (out != nullptr) memset(static_cast<void*>(out), 0, sizeof *out);
  memset(m_pszRead, 0, OS_USBPROBE_READBUFFER);
  // The buffer was zeroed and Poll is told one byte less than its size, so a terminator remains
  // for the text searches below. A failed poll counts as the device being gone.
  if (m_posusbpnplist->Poll(m_pszRead, OS_USBPROBE_READBUFFER - 1, true, false) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Poll failed...");
    m_ulFound = 0;
    return false;
  }
  // The answer when the changes do not concern the device: what the last check knew, with the
  // current entry for out.
  auto unchanged = [&]() {
    if (m_ulFound == 0) return false;
    if (out != nullptr) *out = m_osusbfindCurrent;
    return true;
  };
  // An empty text means that nothing changed since the last poll.
  if (m_pszRead[0] == '\0') return unchanged();
  COsDeviceList* list = OS_NEW(COsDeviceList);
  if (list == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return false;
  }
  // The service's change list read as a device list: its root renamed and the marker
  // after each device's folder. A text that no longer fits loads what it holds.
  (void)SStrReplace(m_pszRead, OS_USBPROBE_READBUFFER, "pnpchange>", "devicelist>", true);
  // The replacement begins with the closing tag itself, so the tag stays in place and the marker
  // follows it.
  std::string marked = std::string("</folder>") + kOsUsbScannerServiceMarker;
  (void)SStrReplace(m_pszRead, OS_USBPROBE_READBUFFER, "</folder>", marked.c_str(), true);
  if (list->Load(true, m_pszRead) != OS_STS_SUCCESS) {
    OS_LOG(1, "Load failed...");
    OS_DELETE(list);
    return false;
  }
  const bool taken = TakeFrom(list, t, true);
  OS_DELETE(list);
  if (taken) {
    m_ulFound = 1;
    if (out != nullptr) *out = t.work;
    (void)COsDeviceList::EntryUpdate(&m_osusbfindCurrent, &t.work);  // both given: true
    return true;
  }
  // Reached when no listed entry was taken. The removed flags now tell a device that went away
  // from changes that left it alone.
  bool removal = false;
  for (bool r : t.removed) removal = removal || r;
  if (removal) {
    // The 0 lasts: later polls without news also answer false through unchanged(), until an entry
    // of the device is taken again.
    m_ulFound = 0;
    return false;
  }
  // The changes were about other devices, or offered this one a wire that ranks below the one it
  // stays on.
  return unchanged();
}
