// The device-list reader: a <devicelist> text (given, or the "DEVICECONFIG" of the
// device libraries) or a given <pnplist> text into entries, through the XML reader's
// dispatch to the handlers registered by name. Every handler answers 0: a bad value
// never stops the document.
#include <cstdlib>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/scanner/os_scannercfg.h"

namespace {

// Both forms share their entries; the <pnplist> form differs only in its root and in
// head lines that the map does not list, which match nothing and are passed over.
#define NVQ_DEVICE_TEMPLATE \
    "<device enter='this.EnterDevicelistDevice' exit='this.ExitDevicelistDevice'>\n" \
    "<pnp enter='this.EnterDevicelistDevicePnp'></pnp>\n" \
    "<group enter='this.EnterDevicelistDeviceGroup'></group>\n" \
    "<devicetype enter='this.EnterDevicelistDeviceDevicetype'></devicetype>\n" \
    "<model enter='this.EnterDevicelistDeviceModel'></model>\n" \
    "<devicefriendlyname enter='this.EnterDevicelistDeviceDevicefriendlyname'></devicefriendlyname>\n" \
    "<flatbedintegrated enter='this.EnterDevicelistDeviceFlatbedintegrated'></flatbedintegrated>\n" \
    "<folder enter='this.EnterDevicelistDeviceFolder'></folder>\n" \
    "<devicefilename enter='this.EnterDevicelistDeviceDevicefilename'></devicefilename>\n" \
    "<mdnsname enter='this.EnterDevicelistDeviceMdnsname'></mdnsname>\n" \
    "<usb enter='this.EnterDevicelistDeviceUsb' exit='this.ExitDevicelistDeviceUsb'>\n" \
    "<vid enter='this.EnterDevicelistDeviceUsbVid'></vid>\n" \
    "<pid enter='this.EnterDevicelistDeviceUsbPid'></pid>\n" \
    "<mfg enter='this.EnterDevicelistDeviceUsbMfg'></mfg>\n" \
    "<mdl enter='this.EnterDevicelistDeviceUsbMdl'></mdl>\n" \
    "<serialnumber enter='this.EnterDevicelistDeviceUsbSerialnumber'></serialnumber>\n" \
    "<devicefilename enter='this.EnterDevicelistDeviceUsbDevicefilename'></devicefilename>\n" \
    "<speed enter='this.EnterDevicelistDeviceUsbSpeed'></speed>\n" \
    "</usb>\n" \
    "<ether enter='this.EnterDevicelistDeviceEther' exit='this.ExitDevicelistDeviceEther'>\n" \
    "<vid enter='this.EnterDevicelistDeviceEtherVid'></vid>\n" \
    "<pid enter='this.EnterDevicelistDeviceEtherPid'></pid>\n" \
    "<mfg enter='this.EnterDevicelistDeviceEtherMfg'></mfg>\n" \
    "<mdl enter='this.EnterDevicelistDeviceEtherMdl'></mdl>\n" \
    "<serialnumber enter='this.EnterDevicelistDeviceEtherSerialnumber'></serialnumber>\n" \
    "<nicfriendlyname enter='this.EnterDevicelistDeviceEtherNicfriendlyname'></nicfriendlyname>\n" \
    "<nicguid enter='this.EnterDevicelistDeviceEtherNicguid'></nicguid>\n" \
    "<ipv4 enter='this.EnterDevicelistDeviceEtherIpv4'></ipv4>\n" \
    "<mdnsname enter='this.EnterDevicelistDeviceEtherMdnsname'></mdnsname>\n" \
    "<adapterindex enter='this.EnterDevicelistDeviceEtherAdapterindex'></adapterindex>\n" \
    "<lockportout enter='this.EnterDevicelistDeviceEtherLockportout'></lockportout>\n" \
    "<lockportin enter='this.EnterDevicelistDeviceEtherLockportin'></lockportin>\n" \
    "<eventportin enter='this.EnterDevicelistDeviceEtherEventportin'></eventportin>\n" \
    "</ether>\n" \
    "<wifi enter='this.EnterDevicelistDeviceWifi' exit='this.ExitDevicelistDeviceWifi'>\n" \
    "<vid enter='this.EnterDevicelistDeviceWifiVid'></vid>\n" \
    "<pid enter='this.EnterDevicelistDeviceWifiPid'></pid>\n" \
    "<mfg enter='this.EnterDevicelistDeviceWifiMfg'></mfg>\n" \
    "<mdl enter='this.EnterDevicelistDeviceWifiMdl'></mdl>\n" \
    "<serialnumber enter='this.EnterDevicelistDeviceWifiSerialnumber'></serialnumber>\n" \
    "<nicfriendlyname enter='this.EnterDevicelistDeviceWifiNicfriendlyname'></nicfriendlyname>\n" \
    "<nicguid enter='this.EnterDevicelistDeviceWifiNicguid'></nicguid>\n" \
    "<ssidname enter='this.EnterDevicelistDeviceWifiSsidname'></ssidname>\n" \
    "<ssidnamehex enter='this.EnterDevicelistDeviceWifiSsidnamehex'></ssidnamehex>\n" \
    "<ssidadhoc enter='this.EnterDevicelistDeviceWifiSsidadhoc'></ssidadhoc>\n" \
    "<ipv4 enter='this.EnterDevicelistDeviceWifiIpv4'></ipv4>\n" \
    "<mdnsname enter='this.EnterDevicelistDeviceWifiMdnsname'></mdnsname>\n" \
    "<adapterindex enter='this.EnterDevicelistDeviceWifiAdapterindex'></adapterindex>\n" \
    "<lockportout enter='this.EnterDevicelistDeviceWifiLockportout'></lockportout>\n" \
    "<lockportin enter='this.EnterDevicelistDeviceWifiLockportin'></lockportin>\n" \
    "<eventportin enter='this.EnterDevicelistDeviceWifiEventportin'></eventportin>\n" \
    "</wifi>\n" \
    "<staticip enter='this.EnterDevicelistDeviceStaticip' exit='this.ExitDevicelistDeviceStaticip'>\n" \
    "<vid enter='this.EnterDevicelistDeviceStaticipVid'></vid>\n" \
    "<pid enter='this.EnterDevicelistDeviceStaticipPid'></pid>\n" \
    "<mfg enter='this.EnterDevicelistDeviceStaticipMfg'></mfg>\n" \
    "<mdl enter='this.EnterDevicelistDeviceStaticipMdl'></mdl>\n" \
    "<serialnumber enter='this.EnterDevicelistDeviceStaticipSerialnumber'></serialnumber>\n" \
    "<ipdns enter='this.EnterDevicelistDeviceStaticipIpdns'></ipdns>\n" \
    "<ipv4 enter='this.EnterDevicelistDeviceStaticipIpv4'></ipv4>\n" \
    "<lockportout enter='this.EnterDevicelistDeviceStaticipLockportout'></lockportout>\n" \
    "<lockportin enter='this.EnterDevicelistDeviceStaticipLockportin'></lockportin>\n" \
    "<eventportin enter='this.EnterDevicelistDeviceStaticipEventportin'></eventportin>\n" \
    "</staticip>\n" \
    "</device>\n"

// The reader's map: its elements nest as the document's do, and each enter or exit attribute names
// the handler to call. The "this" in it is the object LoadOne registers before loading the map. A
// new element needs a line here, a name in OS_DEVICELIST_HANDLERS and a definition below.
const char kDeviceListTemplate[] =
    "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>\n" NVQ_DEVICE_TEMPLATE "</devicelist>";
const char kPnpListTemplate[] =
    "<pnplist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>\n" NVQ_DEVICE_TEMPLATE "</pnplist>";
#undef NVQ_DEVICE_TEMPLATE

// The root as the reader sees it: after leading white space, the name up to a space,
// ">" or "/".
bool IsPnpList(const char* text) {
  if (text == nullptr) return false;
  text += strspn(text, "\t\r\n ");
  // An array rather than a pointer, so that sizeof gives the length: 9 bytes with the terminator,
  // 8 characters to compare.
  static const char kRoot[] = "<pnplist";
  if (strncmp(text, kRoot, sizeof kRoot - 1) != 0) return false;
  // Index 8 is within the text: the 8 characters before it matched, so at worst this reads the
  // terminator. "<pnplist>" and "<pnplist/>" pass, while "<pnplists>" has an "s" here and is
  // refused.
  const char next = text[sizeof kRoot - 1];
  return next == '>' || next == ' ' || next == '/';
}

using scanner_cfg::Cfg;

// The cast relies on LoadOne registering a COsDeviceList pointer as the dispatch object; a map
// bound to another type must not use these handlers.
COsDeviceList* List(OsXmlCallback* c) { return static_cast<COsDeviceList*>(c->pvObject); }
// All handlers of a document fill this one entry of the list. EnterDevicelistDevice resets it and
// ExitDevicelistDevice adds it, so a value cannot carry over from one device to the next, and a
// list can take only one document at a time.
OsUsbFind* Entry(OsXmlCallback* c) { return List(c)->Scratch(); }
// A missing value becomes empty text, so the handlers can compare, convert and copy it without a
// null test of their own.
const char* Value(OsXmlCallback* c) { return c->szNodeValue != nullptr ? c->szNodeValue : ""; }

// The field's size comes from its array type, so a plain pointer does not compile here. At most N
// - 1 characters are asked for, which leaves room for the terminator.
template <size_t N>
void Copy(char (&field)[N], OsXmlCallback* c) {
  SStrNcpy(field, N, Value(c), N - 1);
}

// Hexadecimal with or without "0x", kept to its low 16 bits.
int32_t Id(OsXmlCallback* c) { return static_cast<int32_t>(HexToLong(Value(c)) & 0xFFFFu); }

// The mere presence of a wire element sets the wire, even when the element is empty. The wires are
// not kept apart: with two of them in one device the later one decides, and its values overwrite
// the fields both share.
EOSSTS SetWire(OsXmlCallback* c, int32_t wire) {
  Entry(c)->eosusbwire = wire;
  return OS_STS_SUCCESS;
}

}  // namespace

// For elements that need no work at that point. The functions must exist all the same, because the
// handler table takes every name of OS_DEVICELIST_HANDLERS.
#define NVQ_NOTHING(name) \
  EOSSTS COsDeviceList::COsDeviceList_##name(OsXmlCallback*) { return OS_STS_SUCCESS; }
// The field is pasted after the entry, so it may be a nested one such as ossid.szSsid, as long as
// it is a character array.
#define NVQ_COPY(name, field)                                           \
  EOSSTS COsDeviceList::COsDeviceList_##name(OsXmlCallback* c) {        \
    Copy(Entry(c)->field, c);                                         \
    return OS_STS_SUCCESS;                                              \
  }
// With Id, "1234" and "0x1234" both store 4660, and so does "0x11234", whose higher bits are
// masked off.
#define NVQ_ID(name, field)                                      \
  EOSSTS COsDeviceList::COsDeviceList_##name(OsXmlCallback* c) { \
    Entry(c)->field = Id(c);                                   \
    return OS_STS_SUCCESS;                                       \
  }
// The address of an announced scanner: its text and its host.
#define NVQ_IPV4(name)                                           \
  EOSSTS COsDeviceList::COsDeviceList_##name(OsXmlCallback* c) { \
    Copy(Entry(c)->szIpv4, c);                                 \
    Copy(Entry(c)->szAddress, c);                              \
    return OS_STS_SUCCESS;                                       \
  }
// The index is decimal, unlike the ids. Text without leading digits gives 0, and "12x" gives 12.
#define NVQ_ADAPTER(name)                                                      \
  EOSSTS COsDeviceList::COsDeviceList_##name(OsXmlCallback* c) {               \
    Entry(c)->ulAdapterIndex = static_cast<uint32_t>(atoi(Value(c)));       \
    return OS_STS_SUCCESS;                                                     \
  }

// The root has nothing to prepare, since Load empties the list before the reader starts. The wire
// elements have nothing to finish, since the entry is added when the whole device ends.
NVQ_NOTHING(EnterDevicelist)
NVQ_NOTHING(ExitDevicelist)
NVQ_NOTHING(ExitDevicelistDeviceUsb)
NVQ_NOTHING(ExitDevicelistDeviceEther)
NVQ_NOTHING(ExitDevicelistDeviceWifi)
NVQ_NOTHING(ExitDevicelistDeviceStaticip)

EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDevice(OsXmlCallback* c) {
  *Entry(c) = OsUsbFind{};
  return OS_STS_SUCCESS;
}

// The comparison is exact, letter case included. Any other word leaves the state that the reset at
// the start of the device gave it.
EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDevicePnp(OsXmlCallback* c) {
  if (strcmp(Value(c), "added") == 0) Entry(c)->ulPnpState = OS_USBPNP_ADDED;
  if (strcmp(Value(c), "removed") == 0) Entry(c)->ulPnpState = OS_USBPNP_REMOVED;
  return OS_STS_SUCCESS;
}

// An unknown group is not stored. If no valid one is read for the device, szGroup stays empty and
// ExitDevicelistDevice drops the whole device, not just this value.
EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDeviceGroup(OsXmlCallback* c) {
  const char* value = Value(c);
  if (strcmp(value, "models") == 0 || strcmp(value, "flatbed") == 0)
    Copy(Entry(c)->szGroup, c);
  else
    OS_LOG(4, "usbpnp>>> error unrecognized group...<%s>", value);
  return OS_STS_SUCCESS;
}

// Works as the group does: without one of these three words the device has no type and is not
// added to the list.
EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDeviceDevicetype(OsXmlCallback* c) {
  const char* value = Value(c);
  if (strcmp(value, "adf") == 0 || strcmp(value, "flatbedaccessory") == 0 || strcmp(value, "flatbedintegrated") == 0)
    Copy(Entry(c)->szDeviceType, c);
  else
    OS_LOG(4, "usbpnp>>> error unrecognized devicetype...<%s>", value);
  return OS_STS_SUCCESS;
}

// The file name and the mDNS name can also stand inside a wire element and go to the same fields
// there, so whichever is read last is kept.
NVQ_COPY(EnterDevicelistDeviceModel, szModelName)
NVQ_COPY(EnterDevicelistDeviceDevicefriendlyname, szDeviceFriendlyName)
NVQ_COPY(EnterDevicelistDeviceFlatbedintegrated, szFlatbedIntegrated)
NVQ_COPY(EnterDevicelistDeviceFolder, szFolder)
NVQ_COPY(EnterDevicelistDeviceDevicefilename, szDevicefilename)
NVQ_COPY(EnterDevicelistDeviceMdnsname, szMdnsName)

EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDeviceUsb(OsXmlCallback* c) { return SetWire(c, OS_USBWIRE_USB); }
// The ids, maker, model and serial number have one set of fields for all wires; eosusbwire tells
// which element they came from.
NVQ_ID(EnterDevicelistDeviceUsbVid, lVid)
NVQ_ID(EnterDevicelistDeviceUsbPid, lPid)
NVQ_COPY(EnterDevicelistDeviceUsbMfg, szMfg)
NVQ_COPY(EnterDevicelistDeviceUsbMdl, szMdl)
NVQ_COPY(EnterDevicelistDeviceUsbSerialnumber, szSerialNumber)
NVQ_COPY(EnterDevicelistDeviceUsbDevicefilename, szDevicefilename)
EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDeviceUsbSpeed(OsXmlCallback* c) {
  // Read as hexadecimal and, unlike the ids, not cut to 16 bits: "200" stores 512.
  Entry(c)->eosusbversion = static_cast<int32_t>(HexToLong(Value(c)));
  return OS_STS_SUCCESS;
}

EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDeviceEther(OsXmlCallback* c) {
  return SetWire(c, OS_USBWIRE_ETHER);
}
NVQ_ID(EnterDevicelistDeviceEtherVid, lVid)
NVQ_ID(EnterDevicelistDeviceEtherPid, lPid)
NVQ_COPY(EnterDevicelistDeviceEtherMfg, szMfg)
NVQ_COPY(EnterDevicelistDeviceEtherMdl, szMdl)
NVQ_COPY(EnterDevicelistDeviceEtherSerialnumber, szSerialNumber)
NVQ_COPY(EnterDevicelistDeviceEtherNicfriendlyname, szNicFriendlyName)
NVQ_COPY(EnterDevicelistDeviceEtherNicguid, szNicGuid)
NVQ_IPV4(EnterDevicelistDeviceEtherIpv4)
NVQ_COPY(EnterDevicelistDeviceEtherMdnsname, szMdnsName)
NVQ_ADAPTER(EnterDevicelistDeviceEtherAdapterindex)
NVQ_COPY(EnterDevicelistDeviceEtherLockportout, szLockPortOut)
NVQ_COPY(EnterDevicelistDeviceEtherLockportin, szLockPortIn)
NVQ_COPY(EnterDevicelistDeviceEtherEventportin, szEventPortIn)

EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDeviceWifi(OsXmlCallback* c) { return SetWire(c, OS_USBWIRE_WIFI); }
// The network's name and its hexadecimal form are stored as they come; ExitDevicelistDevice brings
// the two into line once both elements have been read.
NVQ_ID(EnterDevicelistDeviceWifiVid, lVid)
NVQ_ID(EnterDevicelistDeviceWifiPid, lPid)
NVQ_COPY(EnterDevicelistDeviceWifiMfg, szMfg)
NVQ_COPY(EnterDevicelistDeviceWifiMdl, szMdl)
NVQ_COPY(EnterDevicelistDeviceWifiSerialnumber, szSerialNumber)
NVQ_COPY(EnterDevicelistDeviceWifiNicfriendlyname, szNicFriendlyName)
NVQ_COPY(EnterDevicelistDeviceWifiNicguid, szNicGuid)
NVQ_COPY(EnterDevicelistDeviceWifiSsidname, ossid.szSsid)
NVQ_COPY(EnterDevicelistDeviceWifiSsidnamehex, ossid.szSsidHex)
NVQ_COPY(EnterDevicelistDeviceWifiSsidadhoc, szSsidAdhoc)
NVQ_IPV4(EnterDevicelistDeviceWifiIpv4)
NVQ_COPY(EnterDevicelistDeviceWifiMdnsname, szMdnsName)
NVQ_ADAPTER(EnterDevicelistDeviceWifiAdapterindex)
NVQ_COPY(EnterDevicelistDeviceWifiLockportout, szLockPortOut)
NVQ_COPY(EnterDevicelistDeviceWifiLockportin, szLockPortIn)
NVQ_COPY(EnterDevicelistDeviceWifiEventportin, szEventPortIn)

EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDeviceStaticip(OsXmlCallback* c) {
  return SetWire(c, OS_USBWIRE_STATICIP);
}
// The order in the document matters here: ipdns has to come before ipv4, because the ipv4 handler
// looks at szIpdns to decide whether to ask for the name's address.
NVQ_ID(EnterDevicelistDeviceStaticipVid, lVid)
NVQ_ID(EnterDevicelistDeviceStaticipPid, lPid)
NVQ_COPY(EnterDevicelistDeviceStaticipMfg, szMfg)
NVQ_COPY(EnterDevicelistDeviceStaticipMdl, szMdl)
NVQ_COPY(EnterDevicelistDeviceStaticipSerialnumber, szSerialNumber)
NVQ_COPY(EnterDevicelistDeviceStaticipIpdns, szIpdns)
NVQ_COPY(EnterDevicelistDeviceStaticipLockportout, szLockPortOut)
NVQ_COPY(EnterDevicelistDeviceStaticipLockportin, szLockPortIn)
NVQ_COPY(EnterDevicelistDeviceStaticipEventportin, szEventPortIn)

// A named scanner keeps its name's address; the element's text is where it was reached.
EOSSTS COsDeviceList::COsDeviceList_EnterDevicelistDeviceStaticipIpv4(OsXmlCallback* c) {
  OsUsbFind* e = Entry(c);
  // Without a name the element's text is both the IPv4 address and the host.
  if (e->szIpdns[0] == '\0') {
    Copy(e->szIpv4, c);
    Copy(e->szAddress, c);
    return OS_STS_SUCCESS;
  }
  // The query runs inside the parse, so Load waits for it, once for each named static-IP device.
  COsDnsResolver* resolver = OS_NEW(COsDnsResolver);
  if (resolver == nullptr) {
    OS_LOG(1, "COsDsnResolver failed...<%s>", e->szIpdns);
    // Answering 0 keeps the document going. The entry can still be added, with szIpv4 and
    // szAddress left as they were.
    return OS_STS_SUCCESS;
  }
  // As large as szIpv4, so an answer that fits here also fits the field.
  char address[sizeof e->szIpv4];
  // The answer goes into szIpv4 alone. When the query fails that field is not filled from the
  // element's text, but szAddress below still is, so the two can differ.
  if (resolver->QueryA(e->szIpdns, address, sizeof address) == OS_STS_SUCCESS)
    SStrCpy(e->szIpv4, sizeof e->szIpv4, address);
  else
    OS_LOG(4, "QueryA failed...<%s>", e->szIpdns);
  OS_DELETE(resolver);
  Copy(e->szAddress, c);
  return OS_STS_SUCCESS;
}

// Only a whole entry is kept: a wire, a group and a device type.
EOSSTS COsDeviceList::COsDeviceList_ExitDevicelistDevice(OsXmlCallback* c) {
  COsDeviceList* list = List(c);
  OsUsbFind* e = list->Scratch();
  // An incomplete device is passed over without a log line and without failing the document. For
  // example, group "models" and type "adf" with no usb, ether, wifi or staticip element leaves the
  // wire at 0, and nothing is added.
  if (e->eosusbwire == 0 || e->szGroup[0] == '\0' || e->szDeviceType[0] == '\0') return OS_STS_SUCCESS;
  // Set before the entry is added, because the device-list writer puts out only complete entries.
  e->bComplete = 1;
  // A refused text leaves the record as read.
  if (e->ossid.szSsidHex[0] != '\0')
    (void)OsUsbSsidFromHex(&e->ossid, e->ossid.szSsidHex);
  else
    (void)OsUsbSsidToHex(&e->ossid, e->ossid.szSsid);
  // This adds through the list itself and not through COsDeviceList::Add, so the name index is not
  // updated; on an indexed list the next lookup sees the changed count and rebuilds it. A failed
  // add loses this device only, and Load can still answer 0.
  if (list->Lnk() == nullptr || !list->Lnk()->Add(e, nullptr, false)) OS_LOG(1, "LinkCreate failed...");
  return OS_STS_SUCCESS;
}

#undef NVQ_NOTHING
#undef NVQ_COPY
#undef NVQ_ID
#undef NVQ_IPV4
#undef NVQ_ADAPTER

namespace {
#define NVQ_DEVICELIST_ROW(name) OS_FILE_HANDLER(COsDeviceList, name),
// Built from the same name list as the declarations in the class, so the two cannot drift apart.
const OsFileHandler kDeviceListHandlers[] = {OS_DEVICELIST_HANDLERS(NVQ_DEVICELIST_ROW)};
#undef NVQ_DEVICELIST_ROW
// The constructor of this static object registers the table during static initialisation, so no
// call is needed before the first Load. The table is static too and outlives any use of it.
const OsFileHandlerTable kDeviceListRegistration(OS_FILEPROC_XMLHANDLER, kDeviceListHandlers,
                                                 sizeof kDeviceListHandlers / sizeof kDeviceListHandlers[0]);
}  // namespace

// Exactly one of path and text is expected. A source that is skipped counts as success; only a
// reader that could not be set up or a document it refused is a failure. Entries are appended, so
// Load can call this once per library.
EOSSTS COsDeviceList::LoadOne(const char* path, const char* text) {
  char* owned = nullptr;
  if (path != nullptr) {
    if (!OsUsbDeviceUsesScannerService(path, &owned)) {
      OS_LOG(4, "usbpnp>>> skipping DEVICECONFIG for...<%s>", path);
      // The configuration can be handed over even when the answer is false, and it is ours to free
      // then as well.
      if (owned != nullptr) OsMemFree(owned, __FILE__, __LINE__, 0, true);
      return OS_STS_SUCCESS;
    }
    // From here text points into the owned buffer, which therefore has to live until the reader is
    // done.
    text = owned;
  } else if (!IsPnpList(text) && strstr(text, kOsUsbScannerServiceMarker) == nullptr) {
    // The <pnplist> form is this library's own and never carries the marker.
    OS_LOG(4, "usbpnp>>> skipping DEVICECONFIG for...<%s>", "(passed in)");
    return OS_STS_SUCCESS;
  }
  // The map's root must be the document's root, so the text itself picks the map, for a library's
  // configuration too.
  const char* map = IsPnpList(text) ? kPnpListTemplate : kDeviceListTemplate;
  // Starts as a failure, and only the last branch of the chain changes it. Each step runs only if
  // the one before succeeded: the object, then the map that names it, then the document.
  EOSSTS status = OS_STS_FAIL;
  COsXml* xml = OS_NEW(COsXml);
  if (xml == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
  } else if (xml->DispatchAddObject("this", "COsDeviceList", this) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> DispatchAddObject failed...");
  } else if (xml->DispatchLoad(map) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> DispatchLoad failed...<%s>", map);
  } else if (xml->DocumentLoadAndDispatch(text, nullptr) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> DocumentLoadAndDispatch failed...<%s>", text);
  } else {
    status = OS_STS_SUCCESS;
  }
  OS_DELETE(xml);
  // Freed only after the reader that was given this text is gone.
  if (owned != nullptr) OsMemFree(owned, __FILE__, __LINE__, 0, true);
  return status;
}

// A given text takes precedence, and allFolders is not looked at then.
EOSSTS COsDeviceList::Load(bool allFolders, const char* text) {
  // The old entries go before anything is read, so a failed load leaves them gone and does not
  // bring them back.
  if (m_poslnk != nullptr) m_poslnk->Remove(nullptr, true, true);
  if (text != nullptr) {
    if (LoadOne(nullptr, text) == OS_STS_SUCCESS) return OS_STS_SUCCESS;
    OS_LOG(1, "Load failed...");
    return OS_STS_FAIL;
  }
  char path[OS_FILE_PATH_SIZE];
  if (!allFolders) {
    OsUsbDriverLibraryPath(path, sizeof path);
    // A library without the marker is skipped inside LoadOne, so this also answers 0 with an empty
    // list.
    if (LoadOne(path, nullptr) == OS_STS_SUCCESS) return OS_STS_SUCCESS;
    OS_LOG(1, "Load failed...");
    return OS_STS_FAIL;
  }
  OsFileInfo* find =
      static_cast<OsFileInfo*>(OsMemAlloc(sizeof(OsFileInfo), __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (find == nullptr) {
    OS_LOG(1, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  char pattern[OS_FILE_PATH_SIZE];
  SStrCpy(pattern, sizeof pattern, Cfg(OS_CFGTAG_SYSTEMDIRECTORY));
  (void)OsFilePathAppend(pattern, sizeof pattern, "*");
  for (EOSSTS found = OsFileFindFirst(pattern, find); found == OS_STS_SUCCESS; found = OsFileFindNext(find)) {
    // The leading dot rules out "." and "..", which would lead back to this folder or its parent,
    // and hidden folders with them.
    if (find->u32OsFileType != OS_FILETYPE_DIRECTORY || find->szName[0] == '.') continue;
    SStrCpy(path, sizeof path, find->szPath);
    (void)OsFilePathAppend(path, sizeof path, "lib");
    (void)OsFilePathAppend(path, sizeof path, "device");
    // Appended as plain text, since a path append is for a further path component: a folder "x"
    // gives x/lib/device.so.
    SStrCat(path, sizeof path, OS_FILE_DLL_EXTENSION);
    // A folder without a device library is normal and is passed over without a log line.
    if (OsFileExists(path) == 0) continue;
    if (LoadOne(path, nullptr) != OS_STS_SUCCESS) OS_LOG(1, "Load failed...<%s>", path);
  }
  (void)OsFileFindClose(find);  // the walk's end has already released it
  OsMemFree(find, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  // The walk answers 0 even when some libraries failed or none was found, so a caller has to look
  // at the list to learn whether it holds anything.
  return OS_STS_SUCCESS;
}
