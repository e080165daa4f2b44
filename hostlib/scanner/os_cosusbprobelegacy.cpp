// The probe of the still-image class registry entries: the device-list template and its
// handlers, the registry walk with its device file, serial number and linked checks, and
// the presence check that takes the device lock.
#include "hostlib/scanner/os_cosusbprobelegacy.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_handlers.h"
#include "hostlib/port/event.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/module.h"
#include "hostlib/port/registry.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/base/os_clock.h"

// Numbered subkeys of this class key, such as "0000", describe one installed device each; Probe
// and Online walk them, and ReadSubkey and Record open them again by path.
const char kOsUsbProbeClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
// FindSerial searches here for the device instance whose "Driver" value points back to a class
// subkey; the name of that instance serves as the serial number.
const char kOsUsbProbeEnumUsbKey[] = "SYSTEM\\CurrentControlSet\\Enum\\USB";
const char kOsUsbProbeUsbscanEnumKey[] = "SYSTEM\\CurrentControlSet\\Services\\usbscan\\Enum";

// The element tree must mirror the device list that is dispatched against it. The name "this" is
// resolved through the DispatchAddObject call in RegisterDevicesForProbe, and the part after the
// dot must be a handler listed in kLegacyHandlers.
const char kOsUsbProbeLegacyTemplate[] =
    "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>\n"
    "\t<device enter='this.EnterDevicelistDevice' exit='this.ExitDevicelistDevice'>\n"
    "\t\t<group enter='this.EnterDevicelistDeviceGroup'></group>\n"
    "\t\t<devicetype enter='this.EnterDevicelistDeviceDevicetype'></devicetype>\n"
    "\t\t<model enter='this.EnterDevicelistDeviceModel'></model>\n"
    "\t\t<devicefilename enter='this.EnterDevicelistDeviceDevicefilename'></devicefilename>\n"
    "\t\t<mdnsname enter='this.EnterDevicelistDeviceMdnsname'></mdnsname>\n"
    "\t\t<devicefriendlyname enter='this.EnterDevicelistDeviceDevicefriendlyname'></devicefriendlyname>\n"
    "\t\t<flatbedintegrated enter='this.EnterDevicelistDeviceFlatbedintegrated'></flatbedintegrated>\n"
    "\t\t<folder enter='this.EnterDevicelistDeviceFolder'></folder>\n"
    "\t\t<usb enter='this.EnterDevicelistDeviceUsb' exit='this.ExitDevicelistDeviceUsb'>\n"
    "\t\t\t<vid enter='this.EnterDevicelistDeviceUsbVid'></vid>\n"
    "\t\t\t<pid enter='this.EnterDevicelistDeviceUsbPid'></pid>\n"
    "\t\t\t<mfg enter='this.EnterDevicelistDeviceUsbMfg'></mfg>\n"
    "\t\t\t<mdl enter='this.EnterDevicelistDeviceUsbMdl'></mdl>\n"
    "\t\t</usb>\n"
    "\t</device>\n"
    "</devicelist>";

namespace {

using scanner_cfg::Cfg;
using scanner_cfg::CfgNumber;

// The same class as in kOsUsbProbeClassKey, in lower case. It forms the "Driver" text compared
// without regard to case in FindSerial, and it appears twice in the DeviceClasses paths.
constexpr const char kClassGuid[] = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr const char kDevicePrefix[] = "\\\\.\\Usbscan";
// Bounds each registry enumeration. The loops go on to the next index after an error, so an error
// that came back for each index would otherwise keep them running without end.
constexpr uint32_t kMaxIndexes = 10000;
// From this version code on the usbscan Enum values tell whether a device is linked.
constexpr int32_t kVersionCodeEnumCheck = 14;
constexpr int32_t kChannelTimeoutMs = 5000;

// The registry's local-machine hive.
constexpr int kLocalMachine = 1;

// Owns one open registry key and closes it at the end of the scope, which lets the walks leave by
// continue or return at any point. Copying is deleted because two owners would close the same key
// twice.
struct Key {
  OsPortRegistryKey* key = nullptr;
  Key() = default;
  explicit Key(const char* path) : key(OsPortRegistryOpen(kLocalMachine, path)) {}
  ~Key() { OsPortRegistryClose(key); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // The key held so far is closed first, so one Key can try several paths in turn, as
  // LinkedForProbe does. After a failure key is null.
  bool Open(const char* path) {
    OsPortRegistryClose(key);
    key = OsPortRegistryOpen(kLocalMachine, path);
    return key != nullptr;
  }
};

// parent\name into out; false when it does not fit.
bool Below(char* out, size_t size, const char* parent, const char* name) {
  return SStrPrintf(out, size, "%s\\%s", parent, name) >= 0;
}

// A text value into out (size bytes). A value that fills the whole buffer leaves no room
// for its end and is not read (234), so it never matches.
bool Text(OsPortRegistryKey* key, const char* name, char* out, size_t size) {
  if (OsPortRegistryQuery(key, name, out, size)) return true;
  // The buffer is emptied on failure, so a caller such as Record may ignore the result and still
  // find a terminated text.
  out[0] = '\0';
  return false;
}

void Lower(char* text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can have.
  for (char* c = text; *c != '\0'; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
}

bool InsideStillImageDriver() { return OsPortModuleLoaded("wia.dll") || OsPortModuleLoaded("acqdrv.dll"); }

// The USB generation of a read data alignment.
int32_t Generation(uint32_t alignment) {
  // The largest threshold must be tested first. An alignment of 1024 gives 0x300, 512 gives 0x200
  // and 64 gives 0x101; a value below 64 also gives 0x101, but is logged.
  if (alignment >= 1024) return 0x300;
  if (alignment >= 512) return 0x200;
  if (alignment < 64) OS_LOG(1, "Invalid uReadDataAlignment, assuming 64 (USB 1.1)...%u", alignment);
  return 0x101;
}

// The still-image driver's channel information of an open device: its read data
// alignment, false when the request failed or did not answer 12 bytes in time.
bool ChannelAlignment(OsPortUsbDevice* device, uint32_t* alignment) {
  // The request writes into these two locals while it is pending, so it must have ended before
  // this function returns.
  OsPortUsbChannelInfo info{};
  OsPortUsbOverlapped overlapped{};
  overlapped.event = OsPortEventCreate(false);
  if (overlapped.event == nullptr) return false;
  bool good = false;
  uint32_t error =
      OsPortUsbDeviceStart(device, OS_PORT_USBOP_CHANNELINFO, nullptr, 0, &info, sizeof info, &overlapped);
  // A request that finishes at once takes the same path as a pending one, so that the byte count
  // is read in one place. Any other code means nothing was started, and there is nothing to wait
  // for or cancel.
  if (error == OS_PORT_USBERR_IO_PENDING || error == OS_PORT_USBERR_SUCCESS) {
    // A device that does not answer is asked no longer; the cancel waits for its end.
    if (OsPortEventWait(overlapped.event, kChannelTimeoutMs) != OS_PORT_WAIT_SIGNALLED)
      OsPortUsbDeviceCancelIo(device, &overlapped);
    size_t count = 0;
    error = OsPortUsbDeviceResult(device, &overlapped, &count);
    // A short answer counts as a failure, since the alignment field might then not have been
    // filled. The caller's value is left untouched in that case.
    good = error == OS_PORT_USBERR_SUCCESS && count == sizeof info;
  }
  OsPortEventClose(overlapped.event);
  if (good) *alignment = info.u32ReadDataAlignment;
  return good;
}

// The hexadecimal number after tag ("vid_", "pid_") in a device id; 0 without one.
int32_t IdNumber(const char* deviceId, const char* tag) {
  // The tag is found in either case, and strtoul stops at the first character that is not a hex
  // digit: "usb\vid_1a2b&pid_3c4d" with "vid_" gives 0x1a2b. The mask keeps the 16 bits of a USB
  // id.
  const char* at = strcasestr(deviceId, tag);
  return at != nullptr ? static_cast<int32_t>(strtoul(at + strlen(tag), nullptr, 16) & 0xFFFF) : 0;
}

// Whether a text begins with prefix, ignoring case.
bool BeginsWith(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// The device id without its leading "usb\".
const char* WithoutUsb(const char* deviceId) { return BeginsWith(deviceId, "usb\\") ? deviceId + 4 : deviceId; }

// The cast is right only while pvObject carries the probe that RegisterDevicesForProbe adds as
// "this"; the handlers are static in form and reach their object through it.
COsUsbProbeLegacy* Self(OsXmlCallback* c) { return static_cast<COsUsbProbeLegacy*>(c->pvObject); }
// An element without text reads as an empty string, so the handlers can compare and copy without a
// null test.
const char* Value(OsXmlCallback* c) { return c->szNodeValue != nullptr ? c->szNodeValue : ""; }

}  // namespace

// Working record for one class subkey, filled in stages. ReadSubkey clears it and sets the subkey,
// file and matching id, ReadVersion sets lVersion, and FindSerial sets the device id, serial
// number and revision. The linked checks and Record read the results, so they must come last.
struct COsUsbProbeLegacy::Device {
  char szSubkey[17];
  char szFile[64];
  char szMatchingId[32];
  char szDeviceId[32];
  char szSerial[64];
  uint32_t ulRevision;
  int32_t lVersion;
};

// The owner is only kept as a pointer here. Online needs it for the device lock and accepts no
// device when it is null.
COsUsbProbeLegacy::COsUsbProbeLegacy(COsUsb* owner) : m_posusb(owner) {
  memset(static_cast<void*>(&m_osusbprobeentrySpare), 0, sizeof m_osusbprobeentrySpare);
  memset(static_cast<void*>(&m_osusbprobeentrySwap), 0, sizeof m_osusbprobeentrySwap);
}

// ---- the device-list template ----

OsUsbProbeEntry& COsUsbProbeLegacy::Reading() {
  // The handlers write through this without a range check of their own. The count moves only in
  // ExitDevicelistDevice, so the handlers of one device element reach the same entry, and once the
  // table is full they reach the spare instead of memory past its end.
  return m_ulRegistered < OS_USBPROBE_ENTRIES ? m_aosusbprobeentryRegistered[m_ulRegistered]
                                              : m_osusbprobeentrySpare;
}

// Nothing is reset here; RegisterDevicesForProbe clears the registered table before it dispatches
// the list.
EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelist(OsXmlCallback*) { return OS_STS_SUCCESS; }

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_ExitDevicelist(OsXmlCallback*) { return OS_STS_SUCCESS; }

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDevice(OsXmlCallback* c) {
  OsUsbProbeEntry& entry = Self(c)->Reading();
  // The entry must start at zero because the file name, mDNS name, vid, pid, mfg and mdl handlers
  // store a value only while their field is still empty. Leftovers from an earlier device would
  // block the new values.
  memset(static_cast<void*>(&entry), 0, sizeof entry);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_ExitDevicelistDevice(OsXmlCallback* c) {
  COsUsbProbeLegacy* probe = Self(c);
  OsUsbProbeEntry& entry = probe->Reading();
  // Origin 1 marks an entry that came from the device list; Record writes 2 for one found in the
  // registry.
  entry.ulProbeOrigin = 1;
  entry.osusbfind.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
  if (probe->m_ulRegistered >= OS_USBPROBE_ENTRIES) {
    // The 33rd model has no slot: it is read into the spare and dropped.
    probe->TableFull(probe->m_ulRegistered);
    // Success is returned although the model is dropped, so a list that is too long does not turn
    // into a failed registration.
    return OS_STS_SUCCESS;
  }
  // Only this step makes the entry count as registered. The next device element then gets the
  // following slot from Reading.
  ++probe->m_ulRegistered;
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceGroup(OsXmlCallback* c) {
  const char* text = Value(c);
  // The comparison is exact, so "Models" with a capital is refused. The field stays as it was when
  // the text is refused.
  if (strcmp(text, "models") != 0 && strcmp(text, "flatbed") != 0) {
    OS_LOG(1, "unrecognized group...<%s>", text);
    return OS_STS_FAIL;
  }
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  SStrCpy(find.szGroup, sizeof find.szGroup, text);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceDevicetype(OsXmlCallback* c) {
  const char* text = Value(c);
  // These three names are the accepted device types. The "adf" type matters later: Probe looks for
  // it in the first registered entry before it waits for a flatbed.
  if (strcmp(text, "adf") != 0 && strcmp(text, "flatbedaccessory") != 0 && strcmp(text, "flatbedintegrated") != 0) {
    OS_LOG(1, "unrecognized devicetype...<%s>", text);
    return OS_STS_FAIL;
  }
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  SStrCpy(find.szDeviceType, sizeof find.szDeviceType, text);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceModel(OsXmlCallback* c) {
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  // A repeated element overwrites the earlier text here, unlike the file name below, where the
  // first non-empty text stays.
  SStrCpy(find.szModelName, sizeof find.szModelName, Value(c));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceDevicefilename(OsXmlCallback* c) {
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  // The first non-empty text wins. For a found device Record later replaces this name with the
  // device file read from the registry.
  if (find.szDevicefilename[0] == '\0') SStrCpy(find.szDevicefilename, sizeof find.szDevicefilename, Value(c));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceMdnsname(OsXmlCallback* c) {
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  if (find.szMdnsName[0] == '\0') SStrCpy(find.szMdnsName, sizeof find.szMdnsName, Value(c));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceDevicefriendlyname(OsXmlCallback* c) {
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  SStrCpy(find.szDeviceFriendlyName, sizeof find.szDeviceFriendlyName, Value(c));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceFlatbedintegrated(OsXmlCallback* c) {
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  SStrCpy(find.szFlatbedIntegrated, sizeof find.szFlatbedIntegrated, Value(c));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceFolder(OsXmlCallback* c) {
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  SStrCpy(find.szFolder, sizeof find.szFolder, Value(c));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceUsb(OsXmlCallback*) { return OS_STS_SUCCESS; }

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_ExitDevicelistDeviceUsb(OsXmlCallback* c) {
  // The wire type is set only when a usb element closes, so a device without one keeps the zero
  // from EnterDevicelistDevice.
  Self(c)->Reading().osusbfind.eosusbwire = OS_USBWIRE_USB;
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceUsbVid(OsXmlCallback* c) {
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  // The text is read as hexadecimal, and zero stands for "not set yet". A first vid of 0 would
  // therefore be replaced by a later one, while a first vid of 1a2b stays.
  if (find.lVid == 0) find.lVid = static_cast<int32_t>(HexToLong(Value(c)));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceUsbPid(OsXmlCallback* c) {
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  if (find.lPid == 0) find.lPid = static_cast<int32_t>(HexToLong(Value(c)));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceUsbMfg(OsXmlCallback* c) {
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  // As with the vid and pid, the first usable value is kept when the list gives several.
  if (find.szMfg[0] == '\0') SStrCpy(find.szMfg, sizeof find.szMfg, Value(c));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_EnterDevicelistDeviceUsbMdl(OsXmlCallback* c) {
  OsUsbFind& find = Self(c)->Reading().osusbfind;
  if (find.szMdl[0] == '\0') SStrCpy(find.szMdl, sizeof find.szMdl, Value(c));
  return OS_STS_SUCCESS;
}

namespace {
// The enter and exit names in kOsUsbProbeLegacyTemplate have their entries here. A new element
// needs its handler, its line in the template and its line in this table.
const OsFileHandler kLegacyHandlers[] = {
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelist),
    OS_FILE_HANDLER(COsUsbProbeLegacy, ExitDevicelist),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDevice),
    OS_FILE_HANDLER(COsUsbProbeLegacy, ExitDevicelistDevice),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceGroup),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceDevicetype),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceModel),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceDevicefilename),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceMdnsname),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceDevicefriendlyname),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceFlatbedintegrated),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceFolder),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceUsb),
    OS_FILE_HANDLER(COsUsbProbeLegacy, ExitDevicelistDeviceUsb),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceUsbVid),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceUsbPid),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceUsbMfg),
    OS_FILE_HANDLER(COsUsbProbeLegacy, EnterDevicelistDeviceUsbMdl),
};
// The count is derived from the array, so a new handler needs no number changed here.
const OsFileHandlerTable kLegacyRegistration(OS_FILEPROC_XMLHANDLER, kLegacyHandlers,
                                             sizeof kLegacyHandlers / sizeof kLegacyHandlers[0]);
}  // namespace

// Replaces the registered models with those of deviceList. The template must be loaded and this
// object added under its name before the list is dispatched, because the dispatch calls the
// handlers on it.
EOSSTS COsUsbProbeLegacy::RegisterDevicesForProbe(const char* deviceList, const char* openXml) {
  ReadOpenXml(openXml);
  COsXml* xml = OS_NEW(COsXml);
  if (xml == nullptr) {
    OS_LOG(1, "new failed...");
    return OS_STS_FAIL;
  }
  EOSSTS status = xml->DispatchAddObject("this", "COsUsbProbeLegacy", this);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "DispatchAddObject failed...");
  } else {
    // The size less one leaves out the terminating zero, so only the template text itself is
    // counted.
    status = xml->DispatchLoad(kOsUsbProbeLegacyTemplate, static_cast<long>(sizeof kOsUsbProbeLegacyTemplate - 1));
    if (status != OS_STS_SUCCESS) {
      OS_LOG(1, "DispatchLoad failed...<%s>", kOsUsbProbeLegacyTemplate);
    } else {
      // Clearing waits until the template has loaded, so a failure before this point leaves the
      // earlier models registered. A failure in the dispatch below does not bring them back, and
      // devices completed before it stay in the table.
      ClearRegistered();
      // A null list is dispatched as an empty text instead of a null pointer.
      status = xml->DocumentLoadAndDispatch(deviceList != nullptr ? deviceList : "", nullptr);
      if (status != OS_STS_SUCCESS)
        OS_LOG(1, "DispatchLoadAndDispatch failed...<%s>", deviceList != nullptr ? deviceList : "");
    }
  }
  OS_DELETE(xml);
  return status;
}

// ---- the registry walk ----

bool COsUsbProbeLegacy::ReadSubkey(const char* name, bool filter, bool forOnline, Device* device) {
  // Clearing first gives the caller defined fields even when the subkey is refused on the next
  // line.
  memset(device, 0, sizeof *device);
  // Device subkeys have numeric names such as "0000". Other children of a class key, such as
  // "Properties", are passed over without a log line.
  if (!isdigit(static_cast<unsigned char>(name[0]))) return false;
  SStrCpy(device->szSubkey, sizeof device->szSubkey, name);
  char path[512];
  Key subkey;
  if (!Below(path, sizeof path, kOsUsbProbeClassKey, name) || !subkey.Open(path)) {
    // The forOnline flag changes only the wording of the log; the subkey is refused either way.
    if (forOnline)
      OS_LOG(1, "RegOpenKeyEx failed (continuing anyway)...%d", static_cast<int>(OsGetLastError()));
    else
      OS_LOG(1, "usbpnp>>> probe: RegOpenKeyEx failed...%s %d", name, static_cast<int>(OsGetLastError()));
    return false;
  }
  // Only a device file such as "\\.\Usbscan0" is accepted. A still-image device served through
  // another driver has a different name or none and is skipped.
  if (!Text(subkey.key, "CreateFileName", device->szFile, sizeof device->szFile) ||
      !BeginsWith(device->szFile, kDevicePrefix))
    return false;
  // Probe asks for the filter and Online does not. An empty filter lets each device file through;
  // otherwise the whole name must be equal apart from case.
  if (filter && m_szDeviceFileFilter[0] != '\0' && strcasecmp(m_szDeviceFileFilter, device->szFile) != 0) return false;
  if (!Text(subkey.key, "MatchingDeviceId", device->szMatchingId, sizeof device->szMatchingId) ||
      device->szMatchingId[0] == '\0')
    return false;
  OS_LOG(4, "usbpnp>>> probe: <%s> <%s> <%s>", name, device->szMatchingId, device->szFile);
  return true;
}

bool COsUsbProbeLegacy::ReadVersion(Device* device) {
  // The device is opened only for this one request. A device that is unplugged or does not answer
  // fails here, and both walks then skip it.
  OsPortUsbDevice* file = OsPortUsbDeviceOpen(device->szFile);
  if (file == nullptr) {
    OS_LOG(4, "usbpnp>>> probe: error opening device...");
    return false;
  }
  uint32_t alignment = 0;
  const bool answered = ChannelAlignment(file, &alignment);
  // The handle is closed before the answer is judged, so neither outcome leaves the device open.
  OsPortUsbDeviceClose(file);
  if (!answered) {
    OS_LOG(4, "usbpnp>>> probe: IOCTL_GET_CHANNEL_ALIGN_RQST failed...");
    return false;
  }
  device->lVersion = Generation(alignment);
  return true;
}

// Finds the serial number by going from the class subkey to its device instance. Enum\USB is
// searched for ids that begin with the matching id, and their instances for a "Driver" value that
// names the subkey. The winning instance name is the serial number.
bool COsUsbProbeLegacy::FindSerial(Device* device) {
  device->szSerial[0] = '\0';
  device->ulRevision = 0;
  // The matching id serves as the device id until a better one is found. Online goes on after a
  // failed search, so LinkedForOnline may be given this value.
  SStrCpy(device->szDeviceId, sizeof device->szDeviceId, device->szMatchingId);
  Lower(device->szDeviceId);
  // Subkeys of Enum\USB carry no "usb\" in front, so "usb\vid_1a2b&pid_3c4d" is searched as
  // "vid_1a2b&pid_3c4d".
  const char* prefix = WithoutUsb(device->szMatchingId);
  Key usb(kOsUsbProbeEnumUsbKey);
  if (usb.key == nullptr) {
    OS_LOG(1, "usbpnp>>> probe: RegOpenKeyEx failed (continuing anyway)...%d", static_cast<int>(OsGetLastError()));
    return false;
  }
  char driver[64];
  // For subkey "0000" this gives the class GUID, a backslash and "0000". With 38 characters of
  // GUID and at most 16 of subkey name the text needs 56 bytes with its end, so it fits.
  if (SStrPrintf(driver, sizeof driver, "%s\\%s", kClassGuid, device->szSubkey) < 0) return false;
  for (uint32_t i = 0; i < kMaxIndexes; ++i) {
    char name[65];
    const uint32_t listed = OsPortRegistryEnumKey(usb.key, i, name, sizeof name);
    if (listed == OS_PORT_REGISTRY_NO_MORE_ITEMS) break;
    if (listed != 0) {
      OS_LOG(1, "usbpnp>>> probe: RegEnumKeyEx failed (continuing anyway)...%d", static_cast<int>(listed));
      continue;
    }
    // A prefix is enough, so "VID_1A2B&PID_3C4D&REV_0100" passes as well as the plain id. The
    // "Driver" test below decides which candidate is the device.
    if (!BeginsWith(name, prefix)) continue;
    char path[512];
    Key vidpid;
    if (!Below(path, sizeof path, kOsUsbProbeEnumUsbKey, name) || !vidpid.Open(path)) {
      OS_LOG(1, "usbpnp>>> probe: RegOpenKeyEx failed (continuing anyway)...%d", static_cast<int>(OsGetLastError()));
      continue;
    }
    // A name longer than a device id has room for is no device of ours.
    if (SStrPrintf(device->szDeviceId, sizeof device->szDeviceId, "usb\\%s", name) < 0) {
      OS_LOG(1, "usbpnp>>> probe: RegEnumKeyEx failed (continuing anyway)...%d",
             static_cast<int>(OS_PORT_REGISTRY_MORE_DATA));
      continue;
    }
    // Lower case is needed before the strstr below, which is sensitive to case, while the registry
    // often writes "&REV_".
    Lower(device->szDeviceId);
    // Each subkey has its own revision: one without "&rev_" is revision 0.
    char* rev = strstr(device->szDeviceId, "&rev_");
    // The number starts 5 characters on, after "&rev_", and is read as decimal. "0100" becomes
    // 100, which "%04d" in LinkedForProbe turns back into "0100".
    device->ulRevision = rev != nullptr ? static_cast<uint32_t>(strtoul(rev + 5, nullptr, 10)) : 0;
    // The same id can have several instances, one for each unit or port it was seen on, so the
    // list is searched until one belongs to this class subkey.
    for (uint32_t j = 0; j < kMaxIndexes; ++j) {
      char instance[129];
      const uint32_t found = OsPortRegistryEnumKey(vidpid.key, j, instance, sizeof instance);
      if (found == OS_PORT_REGISTRY_NO_MORE_ITEMS) break;
      if (found != 0) {
        OS_LOG(1, "usbpnp>>> probe: RegEnumKeyEx failed (continuing anyway)...%d", static_cast<int>(found));
        continue;
      }
      OS_LOG(4, "usbpnp>>> probe: check serial number...<%s>", instance);
      char instancePath[512];
      Key key;
      if (!Below(instancePath, sizeof instancePath, path, instance) || !key.Open(instancePath)) {
        OS_LOG(1, "usbpnp>>> probe: RegOpenKeyEx failed (continuing anyway)...%d", static_cast<int>(OsGetLastError()));
        continue;
      }
      char value[64];
      if (!Text(key.key, "Driver", value, sizeof value)) {
        OS_LOG(1, "usbpnp>>> probe: RegQueryValueEx failed (continuing anyway)...%d",
               static_cast<int>(OsGetLastError()));
        continue;
      }
      // An instance name longer than the serial number field cannot be the device's.
      if (strcasecmp(value, driver) == 0 && strlen(instance) < sizeof device->szSerial) {
        SStrCpy(device->szSerial, sizeof device->szSerial, instance);
        return true;
      }
    }
    // Without a match the revision is cut from the device id, because it belongs to an id that was
    // not confirmed. The next candidate writes the id anew; after the last one the shortened form
    // remains for Online.
    if (rev != nullptr) *rev = '\0';
  }
  return false;
}

// Looks for a value whose data equals one of two instance paths, such as
// "USB\VID_1A2B&PID_3C4D\123". The value names are not compared. With a null second only the first
// path counts.
bool COsUsbProbeLegacy::LinkedInUsbscanEnum(const char* first, const char* second) {
  Key key(kOsUsbProbeUsbscanEnumKey);
  if (key.key == nullptr) {
    OS_LOG(1, "usbpnp>>> probe: RegOpenKeyEx failed...%s %d", kOsUsbProbeUsbscanEnumKey,
           static_cast<int>(OsGetLastError()));
    return false;
  }
  for (uint32_t i = 0; i < kMaxIndexes; ++i) {
    char name[65];
    char data[256];
    const uint32_t listed = OsPortRegistryEnumValue(key.key, i, name, sizeof name, data, sizeof data);
    if (listed == OS_PORT_REGISTRY_NO_MORE_ITEMS) break;
    if (listed != 0) continue;  // a name or text longer than ours cannot be either
    if (strcasecmp(data, first) == 0 || (second != nullptr && strcasecmp(data, second) == 0)) return true;
  }
  OS_LOG(1, "usbpnp>>> probe: we didn't find anything suitable in usbscan/enum...");
  return false;
}

bool COsUsbProbeLegacy::LinkedInDeviceClasses(const char* path) {
  Key key(path);
  // No log line is written here, as both callers open the same path first and log a failure
  // themselves.
  if (key.key == nullptr) return false;
  uint32_t linked = 0;
  // A key that exists is not enough: "Linked" must be present and not zero. A missing number and a
  // zero both mean not linked, and only the log tells them apart.
  if (!OsPortRegistryQueryNumber(key.key, "Linked", &linked)) {
    OS_LOG(1, "usbpnp>>> RegQueryValueEx(Linked) not found...%s %d", path, static_cast<int>(OsGetLastError()));
    return false;
  }
  if (linked == 0) {
    OS_LOG(1, "usbpnp>>> RegQueryValueEx(Linked) is 0...%s", path);
    return false;
  }
  return true;
}

// Needs the serial number and revision from FindSerial. The index model is used only when models
// are registered; otherwise the ids come from the device id text.
bool COsUsbProbeLegacy::LinkedForProbe(const Device& device, uint32_t model) {
  // Without registered models the device's own id names it.
  const bool models = m_ulRegistered > 0;
  const uint32_t vid = static_cast<uint32_t>(models ? m_aosusbprobeentryRegistered[model].osusbfind.lVid
                                                    : IdNumber(device.szDeviceId, "vid_")) & 0xFFFF;
  const uint32_t pid = static_cast<uint32_t>(models ? m_aosusbprobeentryRegistered[model].osusbfind.lPid
                                                    : IdNumber(device.szDeviceId, "pid_")) & 0xFFFF;
  const bool force = CfgNumber(OS_CFGTAG_FORCENEWREGISTRYPROBE, 0) != 0;
  // A version code of 14 or more selects the usbscan Enum values, and so does the force setting on
  // a lower one. Otherwise the DeviceClasses keys are asked.
  if (COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false) >= kVersionCodeEnumCheck || force) {
    char first[256], second[256];
    // A serial number too long for the texts matches nothing: the texts stay empty.
    (void)SStrPrintf(first, sizeof first, "USB\\VID_%04X&PID_%04X\\%s", vid, pid, device.szSerial);
    (void)SStrPrintf(second, sizeof second, "USB\\VID_%04X&PID_%04X&REV_%04d\\%s", vid, pid,
                     static_cast<int>(device.ulRevision), device.szSerial);
    OS_LOG(4, "usbpnp>>> probe: trying...<%s>", first);
    OS_LOG(4, "usbpnp>>> probe: also.....<%s>", second);
    // The text without a revision must exist; the one with it is an extra choice and is passed as
    // null when empty.
    return first[0] != '\0' && LinkedInUsbscanEnum(first, second[0] != '\0' ? second : nullptr);
  }
  char path[512];
  // In these key names "##?#" stands for the "\\?\" of a device interface path, and "#" replaces
  // its further backslashes, since a key name cannot hold a backslash.
  const char* withRevision =
      "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\%s\\##?#USB#vid_%04x&pid_%04x&rev_%04d#%s#%s\\#\\Control";
  const char* withoutRevision =
      "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\%s\\##?#USB#vid_%04x&pid_%04x#%s#%s\\#\\Control";
  Key key;
  bool opened = false;
  // Revision 0 can mean that the id has no revision or that it is "rev_0000". The path without a
  // revision is tried first, and the one with "rev_0000" follows if it does not open. Another
  // revision goes straight to the second form.
  if (device.ulRevision == 0) {
    if (SStrPrintf(path, sizeof path, withoutRevision, kClassGuid, vid, pid, device.szSerial, kClassGuid) >= 0) {
      OS_LOG(4, "usbpnp>>> probe: trying...<%s>", path);
      opened = key.Open(path);
    }
  }
  if (!opened && SStrPrintf(path, sizeof path, withRevision, kClassGuid, vid, pid, static_cast<int>(device.ulRevision),
                            device.szSerial, kClassGuid) >= 0) {
    OS_LOG(4, "usbpnp>>> probe: trying...<%s>", path);
    opened = key.Open(path);
  }
  if (!opened) {
    OS_LOG(1, "usbpnp>>> probe: RegOpenKeyEx failed...%s %d", path, static_cast<int>(OsGetLastError()));
    return false;
  }
  // The key is opened again by path for the "Linked" test; path still holds the form that opened.
  return LinkedInDeviceClasses(path);
}

bool COsUsbProbeLegacy::LinkedForOnline(const Device& device) {
  // This id is the one FindSerial left, with its revision if the registry has one. A single text
  // is therefore enough here, where LinkedForProbe builds two from numbers.
  const char* id = WithoutUsb(device.szDeviceId);
  if (COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false) >= kVersionCodeEnumCheck) {
    char text[256];
    // The serial number may be the "00000000" that Online puts in when none was found; the device
    // then passes only if the registry lists that very text.
    if (SStrPrintf(text, sizeof text, "USB\\%s\\%s", id, device.szSerial) < 0) return false;
    return LinkedInUsbscanEnum(text, nullptr);
  }
  char path[512];
  if (SStrPrintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\%s\\##?#USB#%s#%s#%s\\#\\Control",
                 kClassGuid, id, device.szSerial, kClassGuid) < 0)
    return false;
  Key key(path);
  if (key.key == nullptr) {
    OS_LOG(1, "usbpnp>>> probe: RegOpenKeyEx failed...%s %d", path, static_cast<int>(OsGetLastError()));
    return false;
  }
  return LinkedInDeviceClasses(path);
}

// Adds one confirmed device to the found table. It must run after ReadVersion and FindSerial,
// whose results it copies.
void COsUsbProbeLegacy::Record(const Device& device, uint32_t model) {
  if (m_ulFound >= OS_USBPROBE_ENTRIES) {
    TableFull(m_ulFound);
    return;
  }
  OsUsbProbeEntry& slot = m_aosusbprobeentryFound[m_ulFound];
  memset(static_cast<void*>(&slot), 0, sizeof slot);
  // The reference stays valid when slot is assigned below, because the assignment changes the
  // contents of the slot and not its place.
  OsUsbFind& find = slot.osusbfind;
  if (m_ulRegistered > 0) {
    // The whole registered entry is taken over first, so group, type and names come from the
    // device list. The lines after the branch then replace the fields that only the registry
    // knows.
    slot = m_aosusbprobeentryRegistered[model];
  } else {
    // Without a device list the entry is built from defaults and the driver's registry texts, and
    // the device counts as an "adf" of the "models" group.
    find.eosusbwire = OS_USBWIRE_USB;
    SStrCpy(find.szGroup, sizeof find.szGroup, "models");
    SStrCpy(find.szDeviceType, sizeof find.szDeviceType, "adf");
    find.lVid = IdNumber(device.szDeviceId, "vid_");
    find.lPid = IdNumber(device.szDeviceId, "pid_");
    char path[512];
    Key subkey;
    if (Below(path, sizeof path, kOsUsbProbeClassKey, device.szSubkey) && subkey.Open(path)) {
      // A missing or too long text leaves its field empty.
      (void)Text(subkey.key, "ProviderName", find.szMfg, sizeof find.szMfg);
      (void)Text(subkey.key, "DriverDesc", find.szDeviceFriendlyName, sizeof find.szDeviceFriendlyName);
      // The driver description stands in for the model name and mdl as well, since the registry
      // lookup here has no separate text for them.
      SStrCpy(find.szModelName, sizeof find.szModelName, find.szDeviceFriendlyName);
      SStrCpy(find.szMdl, sizeof find.szMdl, find.szDeviceFriendlyName);
    }
  }
  // These fields must be set after the branch; the copy of the registered entry would otherwise
  // overwrite them.
  SStrCpy(find.szDevicefilename, sizeof find.szDevicefilename, device.szFile);
  SStrCpy(find.szSerialNumber, sizeof find.szSerialNumber, device.szSerial);
  find.ulRevision = device.ulRevision;
  find.eosusbversion = device.lVersion;
  find.eosusbconnection = OS_USBCONNECTION_CONNECTED;
  slot.ulProbeOrigin = 2;
  OS_LOG(4, "usbpnp>>> probe: <%s> <%s> <%s> 0x%04x <%s> rev_%04d", device.szSubkey, device.szDeviceId, device.szFile,
         device.lVersion, device.szSerial, static_cast<int>(device.ulRevision));
  ++m_ulFound;
}

// Fills the found table from the registry and ends in OrderAndPickModel. A subkey passes from the
// cheap tests to the costly ones: registry texts, then the id, then opening the device, then the
// serial number and the linked check.
EOSSTS COsUsbProbeLegacy::Probe() {
  if (m_bSimulation != 0) return SimulateCommon(true);
  OS_LOG(4, "usbpnp>>> probe enter...");
  // Without registered models the inner loop must still run once, so that a device can be recorded
  // by its own id.
  const uint32_t models = m_ulRegistered > 0 ? m_ulRegistered : 1;
  if (InsideStillImageDriver() && strncmp(m_aosusbprobeentryRegistered[0].osusbfind.szDeviceType, "adf", 3) == 0) {
    OS_LOG(4, "usbpnp>>> probe: sleep to wait for a flatbed...");
    const int32_t delay = CfgNumber(OS_CFGTAG_FORCEDELAYADFFORFLATBED, 0);
    // The wait happens only for a positive setting; with the default of 0 the probe goes on at
    // once.
    if (delay > 0) (void)OsSleep(delay, __FILE__, __LINE__);  // a short sleep changes nothing here
  }
  Key classKey(kOsUsbProbeClassKey);
  if (classKey.key == nullptr) {
    OS_LOG(1, "usbpnp>>> probe: RegOpenKeyEx failed...%d", static_cast<int>(OsGetLastError()));
    OS_LOG(4, "usbpnp>>> probe exit...");
    return OS_STS_FAIL;
  }
  // The tables are cleared only after the class key has opened, so a failed probe keeps the
  // results of the one before.
  memset(static_cast<void*>(m_aosusbprobeentryFound), 0, sizeof m_aosusbprobeentryFound);
  memset(static_cast<void*>(&m_osusbprobeentryModel), 0, sizeof m_osusbprobeentryModel);
  m_ulFound = 0;
  for (uint32_t i = 0; i < kMaxIndexes; ++i) {
    char name[17];
    const uint32_t listed = OsPortRegistryEnumKey(classKey.key, i, name, sizeof name);
    // Running out of items is the normal end of the walk; other errors concern one index and skip
    // just that subkey.
    if (listed == OS_PORT_REGISTRY_NO_MORE_ITEMS) break;
    if (listed != 0) {
      OS_LOG(1, "usbpnp>>> probe: RegEnumKeyEx failed...%d %s %d", static_cast<int>(i), name, static_cast<int>(listed));
      continue;
    }
    Device device;
    if (!ReadSubkey(name, true, false, &device)) continue;
    // The loop does not stop at the first match. Two registered models with the same vid and pid
    // give two found entries for one device.
    for (uint32_t k = 0; k < models; ++k) {
      if (m_ulRegistered > 0) {
        const OsUsbFind& model = m_aosusbprobeentryRegistered[k].osusbfind;
        char target[32];
        (void)SStrPrintf(target, sizeof target, "usb\\vid_%04x&pid_%04x", static_cast<uint32_t>(model.lVid) & 0xFFFF,
                         static_cast<uint32_t>(model.lPid) & 0xFFFF);  // always fits
        // The whole id must match: "usb\vid_1a2b&pid_3c4d" is accepted, while the same text with
        // "&rev_0100" behind it is not.
        if (strcasecmp(device.szMatchingId, target) != 0) continue;
      }
      // The order matters, as LinkedForProbe uses what FindSerial stores. The device is opened
      // again for each model that matches.
      if (!ReadVersion(&device) || !FindSerial(&device) || !LinkedForProbe(device, k)) continue;
      Record(device, k);
    }
  }
  // Reached even when nothing was found, so the status for an empty table is also decided there.
  return OrderAndPickModel(&m_osusbprobeentrySwap);
}

// Checks whether the model in m_osusbprobeentryModel is present and takes its device lock. Neither
// argument is used. In simulation the answer is true without a lock.
bool COsUsbProbeLegacy::Online(OsUsbFind*, COsFile*) {
  if (m_bSimulation != 0) return true;
  Key classKey(kOsUsbProbeClassKey);
  if (classKey.key == nullptr) {
    OS_LOG(1, "RegOpenKeyEx failed...%d", static_cast<int>(OsGetLastError()));
    return false;
  }
  // The found table is emptied as well and is not refilled here; the result goes into the model
  // entry.
  memset(static_cast<void*>(m_aosusbprobeentryFound), 0, sizeof m_aosusbprobeentryFound);
  m_ulFound = 0;
  char target[32];
  (void)SStrPrintf(target, sizeof target, "usb\\vid_%04x&pid_%04x",
                   static_cast<uint32_t>(m_osusbprobeentryModel.osusbfind.lVid) & 0xFFFF,
                   static_cast<uint32_t>(m_osusbprobeentryModel.osusbfind.lPid) & 0xFFFF);  // always fits
  for (uint32_t i = 0; i < kMaxIndexes; ++i) {
    char name[17];
    const uint32_t listed = OsPortRegistryEnumKey(classKey.key, i, name, sizeof name);
    if (listed == OS_PORT_REGISTRY_NO_MORE_ITEMS) break;
    if (listed != 0) {
      OS_LOG(1, "RegEnumKeyEx failed (continuing anyway)...%d", static_cast<int>(listed));
      continue;
    }
    Device device;
    if (!ReadSubkey(name, false, true, &device) || strcasecmp(device.szMatchingId, target) != 0) continue;
    if (!ReadVersion(&device)) continue;
    if (!FindSerial(&device)) {
      OS_LOG(1, "No serial number (continuing anyway)...");
      // A missing serial number does not rule the device out yet. The linked check is still made
      // with this text in its place.
      SStrCpy(device.szSerial, sizeof device.szSerial, "00000000");
    }
    if (!LinkedForOnline(device)) continue;
    WaitForWia(m_posusb);
    // A device that cannot be locked counts as not available, and the walk tries the next subkey.
    // After success the lock is not released here, so it is still held when the caller gets true.
    if (m_posusb == nullptr || m_posusb->Lock(0) != OS_STS_SUCCESS) continue;
    OsUsbFind& model = m_osusbprobeentryModel.osusbfind;
    // The device file can differ from the one Probe saw, so the model takes the current one. This
    // happens only under the lock; an attempt that fails leaves the model as it was.
    SStrCpy(model.szDevicefilename, sizeof model.szDevicefilename, device.szFile);
    model.eosusbversion = device.lVersion;
    model.eosusbconnection = OS_USBCONNECTION_DISCONNECTED;
    OS_LOG(4, "usbpnp>>> probe: <%s> <%s> <%s> 0x%04x", device.szSubkey, device.szDeviceId, device.szFile,
           device.lVersion);
    return true;
  }
  // No subkey passed each test, and this walk holds no lock.
  return false;
}
