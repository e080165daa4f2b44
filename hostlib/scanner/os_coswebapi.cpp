// The settings reply of a scanner: the record, the device entries of every way to reach
// the scanner, and the device list of a client's filter.
#include "hostlib/scanner/os_coswebapi.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_cosjson.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/socket.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_cosusb.h"

namespace {

constexpr size_t kValue = 512;
constexpr size_t kDevice = 4096;

enum class Conversion { kDecimal, kText, kHex };

struct Member {
  const char* name;
  Conversion conversion;
  size_t offset;
  size_t size;  // of a text
};

#define NVQ_NUM(name, field) {name, Conversion::kDecimal, offsetof(OsWebApiSettings, field), 0}
#define NVQ_HEX(name, field) {name, Conversion::kHex, offsetof(OsWebApiSettings, field), 0}
#define NVQ_TEXT(name, field) \
  {name, Conversion::kText, offsetof(OsWebApiSettings, field), sizeof(static_cast<OsWebApiSettings*>(nullptr)->field)}

const Member kMembers[] = {
    NVQ_NUM("USB_HOST_CONNECTED", iUsbHostConnected),
    NVQ_NUM("ETH0_CARRIER_DETECTED", iEth0CarrierDetected),
    NVQ_TEXT("ETH0_IP_ADDRESS", szEth0IpAddress),
    NVQ_TEXT("WIFI_IP_ADDRESS", szWifiIpAddress),
    NVQ_TEXT("ETH0_NETMASK", szEth0Netmask),
    NVQ_TEXT("WIFI_NETMASK", szWifiNetmask),
    NVQ_TEXT("ETH0_MAC_ADDRESS", szEth0MacAddress),
    NVQ_TEXT("WIFI_MAC_ADDRESS", szWifiMacAddress),
    NVQ_NUM("WIFI_SIGNAL_STRENGTH", iWifiSignalStrength),
    NVQ_NUM("WIFI_LINK_QUALITY", iWifiLinkQuality),
    NVQ_TEXT("WIFI_BITRATE", szWifiBitrate),
    NVQ_TEXT("WIFI_ESSID", szWifiEssid),
    NVQ_NUM("LOW_POWER_MODE", iLowPowerMode),
    NVQ_NUM("FLATBED_CONNECTED", iFlatbedConnected),
    NVQ_TEXT("SW_UPDATE_STATUS", szSwUpdateStatus),
    NVQ_TEXT("WIFI_MODE", szWifiMode),
    NVQ_TEXT("ETH0_IP_MODE", szEth0IpMode),
    NVQ_TEXT("WIFI_STA_IP_MODE", szWifiStaIpMode),
    NVQ_TEXT("UserMode", szUserMode),
    NVQ_HEX("Vid", lVid),
    NVQ_HEX("Pid", lPid),
    NVQ_TEXT("Mfg", szMfg),
    NVQ_TEXT("Mdl", szMdl),
    NVQ_TEXT("DisplayName", szDisplayName),
    NVQ_TEXT("HostName", szHostName),
    NVQ_TEXT("SerialNum", szSerialNum),
    NVQ_TEXT("PlatformVersion", szPlatformVersion),
    NVQ_TEXT("DASHGraphicFormat", szDashGraphicFormat),
    NVQ_TEXT("DASHGraphicWidth", szDashGraphicWidth),
    NVQ_TEXT("DASHGraphicHeight", szDashGraphicHeight),
};

#undef NVQ_NUM
#undef NVQ_HEX
#undef NVQ_TEXT

// Percent and two hex digits become that byte; everything else is copied.
void UrlDecode(const char* text, char* out, size_t size) {
  char decoded[kValue + 1] = "";
  uint64_t count = 0;
  if (g_posmem == nullptr ||
      g_posmem->UrlDecode(decoded, sizeof decoded, &count, text, strlen(text)) != OS_STS_SUCCESS) {
    // A text the decoder refuses is kept as it came.
    SStrNcpy(decoded, sizeof decoded, text, sizeof decoded - 1);
  }
  SStrNcpy(out, size, decoded, size - 1);
}

// The JSON escapes of a string value decoded in place (the reader hands them on as
// written): a value the scanner escaped, or one the ".inquiry" file carries, is its text.
// An escape that is not one is kept as it stands.
void JsonUnescape(char* text) {
  char* out = text;
  for (const char* in = text; *in;) {
    if (*in != '\\' || !in[1]) {
      *out++ = *in++;
      continue;
    }
    const char kind = in[1];
    static const char kEscaped[] = "\"\\/bfnrt";
    static const char kDecoded[] = "\"\\/\b\f\n\r\t";
    const char* simple = strchr(kEscaped, kind);
    if (simple && kind) {
      *out++ = kDecoded[simple - kEscaped];
      in += 2;
      continue;
    }
    unsigned long code = 0;
    size_t used = 0;
    if (kind == 'u') {
      char digits[5] = {};
      memcpy(digits, in + 2, strnlen(in + 2, 4));
      char* end = nullptr;
      code = strtoul(digits, &end, 16);
      if (strlen(digits) == 4 && end == digits + 4 && strspn(digits, "0123456789abcdefABCDEF") == 4) used = 6;
      // A surrogate pair is one character.
      if (used && code >= 0xD800 && code < 0xDC00 && in[6] == '\\' && in[7] == 'u') {
        char low[5] = {};
        memcpy(low, in + 8, strnlen(in + 8, 4));
        const unsigned long second = strtoul(low, &end, 16);
        if (strlen(low) == 4 && strspn(low, "0123456789abcdefABCDEF") == 4 && second >= 0xDC00 && second < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (second - 0xDC00);
          used = 12;
        }
      }
    }
    // Kept as written: no escape, a NUL (the text would end) or a lone surrogate.
    if (!used || code == 0 || (code >= 0xD800 && code < 0xE000)) {
      *out++ = *in++;
      continue;
    }
    // UTF-8 never takes more room than the escape it came from.
    if (code < 0x80) {
      *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
      *out++ = static_cast<char>(0xC0 | (code >> 6));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (code >> 12));
      *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (code >> 18));
      *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    in += used;
  }
  *out = 0;
}

// A host name: dot-separated labels of letters, digits and inner hyphens (1 to 63
// characters each, 253 in all); a last label of digits alone is a broken address.
bool IsHostName(const char* text) {
  const size_t length = strlen(text);
  if (length == 0 || length > 253) return false;
  size_t label = 0;
  bool digitsOnly = true;
  for (size_t i = 0; i <= length; ++i) {
    const char c = text[i];
    if (c == '.' || c == '\0') {
      if (label == 0 || label > 63 || text[i - 1] == '-') return false;
      if (c == '\0') return !digitsOnly;
      label = 0;
      digitsOnly = true;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!digit && !letter && (c != '-' || label == 0)) return false;
    digitsOnly = digitsOnly && digit;
    ++label;
  }
  return false;  // not reached: the text ends at its zero
}

// The scanner's address as a list may carry it: filtered for its CDATA section and taken
// only when it is an IPv4 address or a host name, whole; anything else is left out (with
// a line), since a list that carried it could fail to load or name another address.
std::string ListAddress(const char* address) {
  char filtered[sizeof static_cast<OsWebApiSettings*>(nullptr)->szEth0IpAddress];
  const size_t removed = OsXmlTaskFilterValue(filtered, sizeof filtered, address, true);
  uint32_t ipv4 = 0;
  if (removed == 0 && (OsInetPton(2 /* IPv4 */, filtered, &ipv4) == 1 || IsHostName(filtered)))
    return filtered;
  OS_LOG(1, "usbpnp>>> not an address...<%s>", filtered);
  return std::string();
}

// The definition of the entry merged into it; true when there was one.
bool Complete(OsUsbFind* entry, COsDeviceList* definitions) {
  if (definitions == nullptr) return false;
  const OsUsbFind* found = definitions->Find("COsMonitor::FilterSet", __FILE__, __LINE__, entry, false, false);
  if (found != nullptr) (void)COsDeviceList::EntryUpdate(entry, found);  // both given: true
  definitions->Unlock();
  return found != nullptr;
}

void RemoveAll(std::string& text, const char* what) {
  const size_t length = strlen(what);
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, length);
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The device XML of one entry; empty when the writer does not take it.
std::string DeviceXml(const OsUsbFind& entry) {
  char buffer[kDevice] = {};
  if (COsDeviceList::CreateDeviceList(nullptr, false, &entry, buffer, sizeof buffer, nullptr, false) !=
      OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> CreateDeviceList failed...<%s>", entry.szModelName);
    return std::string();
  }
  return buffer;
}

// Empties the first value of each tag (the tag pairs as the writer writes them).
void EmptyTags(std::string& xml, const char* const* tags, size_t count, const char* value = "") {
  char buffer[kDevice * 2];
  if (xml.size() + 1 > sizeof buffer) return;  // a device text is far below this
  memcpy(buffer, xml.c_str(), xml.size() + 1);
  for (size_t i = 0; i < count; ++i) {
    const std::string open = std::string("<") + tags[i] + ">";
    const std::string close = std::string("</") + tags[i] + ">";
    (void)OsXmlSetTagValue(buffer, sizeof buffer, open.c_str(), close.c_str(), value);  // absent: nothing to empty
  }
  xml = buffer;
}

const char* const kUsbEmptyLines[] = {
    "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n", "\t\t\t<devicefilename><![CDATA[]]></devicefilename>\r\n",
    "\t\t\t<speed><![CDATA[0x0]]></speed>\r\n",            "\t\t\t<serialnumber></serialnumber>\r\n",
    "\t\t\t<devicefilename></devicefilename>\r\n",         "\t\t\t<speed>0x0</speed>\r\n",
};
const char* const kNetEmptyLines[] = {
    "\t\t\t<serialnumber><![CDATA[]]></serialnumber>\r\n", "\t\t\t<devicefilename></devicefilename>\r\n",
    "\t\t\t<speed><![CDATA[0x0]]></speed>\r\n",            "\t\t\t<nicfriendlyname></nicfriendlyname>\r\n",
    "\t\t\t<nicfriendlyname><![CDATA[]]></nicfriendlyname>\r\n",
    "\t\t\t<nicguid></nicguid>\r\n",                       "\t\t\t<ipdns><![CDATA[]]></ipdns>\r\n",
    "\t\t\t<ipv4></ipv4>\r\n",                             "\t\t\t<ipv4><![CDATA[]]></ipv4>\r\n",
    "\t\t\t<adapterindex></adapterindex>\r\n",             "\t\t\t<lockportin></lockportin>\r\n",
    "\t\t\t<lockportout></lockportout>\r\n",               "\t\t\t<eventportin></eventportin>\r\n",
    "\t\t\t<ssidname><![CDATA[]]></ssidname>\r\n",         "\t\t\t<ssidnamehex><![CDATA[]]></ssidnamehex>\r\n",
    "\t\t\t<ssidadhoc><![CDATA[]]></ssidadhoc>\r\n",       "\t\t\t<mdnsname></mdnsname>\r\n",
};
const char* const kAdhocEmptied[] = {"adapterindex", "mdnsname", "lockportin", "lockportout", "eventportin"};
const char* const kOtherEmptied[] = {"ssidadhoc", "devicefilename", "adapterindex", "nicfriendlyname",
                                     "nicguid",   "ssidname",       "ssidnamehex",  "ipv4",
                                     "lockportin", "lockportout",   "eventportin"};

void Append(std::string& text, const std::string& device) {
  if (device.empty()) return;
  if (!text.empty() && text.back() == '\n') text += '\t';
  text += device;
}

}  // namespace

bool COsWebApi::ParseSettings(const char* json, OsWebApiSettings* settings, bool clear) {
  if (settings == nullptr) {
    OS_LOG(1, "usbpnp>>> null argument...");
    return false;
  }
  if (clear) memset(static_cast<void*>(settings), 0, sizeof *settings);
  COsJson* reader = OS_NEW(COsJson);
  if (reader == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return false;
  }
  int32_t stop = 0;
  if (json == nullptr || !reader->Load(json, &stop, false)) {
    OS_LOG(1, "usbpnp>>> Load failed...<%s>", json != nullptr ? json : "");
    OS_DELETE(reader);
    return false;
  }
  char* base = reinterpret_cast<char*>(settings);
  for (const Member& member : kMembers) {
    const std::string path = std::string("SystemStatus.") + member.name;
    char value[kValue] = "";
    int32_t type = 0, length = 0;
    // A missing member (or one too long for the buffer) is zero or empty.
    if (!reader->GetValue(path.c_str(), value, static_cast<int32_t>(sizeof value), &type, false, &length))
      value[0] = '\0';
    switch (member.conversion) {
      case Conversion::kDecimal: {
        const int32_t number = static_cast<int32_t>(atoi(value));
        memcpy(base + member.offset, &number, sizeof number);
        break;
      }
      case Conversion::kHex: {
        const uint32_t number = HexToLong(value);
        memcpy(base + member.offset, &number, sizeof number);
        break;
      }
      case Conversion::kText:
        if (type == OS_JSONTYPE_STRING) JsonUnescape(value);
        UrlDecode(value, base + member.offset, member.size);
        break;
    }
  }
  OS_DELETE(reader);
  return true;
}

OsUsbFind* COsWebApi::BuildOsUsbFindArray(const OsWebApiSettings* s, COsDeviceList* definitions, const char* host) {
  if (s == nullptr) {
    OS_LOG(1, "usbpnp>>> null argument...");
    return nullptr;
  }
  if (host == nullptr) host = "";
  OsUsbFind* array = static_cast<OsUsbFind*>(
      OsMemAlloc(sizeof(OsUsbFind) * OS_WEBAPI_ENTRIES, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (array == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
    return nullptr;
  }
  memset(static_cast<void*>(array), 0, sizeof(OsUsbFind) * OS_WEBAPI_ENTRIES);
  // 2.
  OsUsbFind& usb = array[OS_USBWIRE_USB];
  OS_LOG(4, "usbpnp>>> iUsbHostConnected is %d...", s->iUsbHostConnected);
  usb.lVid = static_cast<int32_t>(s->lVid);
  usb.lPid = static_cast<int32_t>(s->lPid);
  usb.eosusbwire = OS_USBWIRE_USB;
  usb.bComplete = 1;
  (void)Complete(&usb, definitions);  // without a definition it keeps the settings' values
  // 3.
  if (s->szHostName[0] != '\0') {
    for (int32_t wire : {OS_USBWIRE_ETHER, OS_USBWIRE_WIFI}) {
      OsUsbFind& e = array[wire];
      if (wire == OS_USBWIRE_ETHER)
        OS_LOG(4, "usbpnp>>> iEth0CarrierDetected is %d...", s->iEth0CarrierDetected);
      else
        OS_LOG(4, "usbpnp>>> szWifiMode is %s...", s->szWifiMode);
      e.lVid = static_cast<int32_t>(s->lVid);
      e.lPid = static_cast<int32_t>(s->lPid);
      e.eosusbwire = wire;
      e.bComplete = 1;
      // A host name too long for the field makes a name no scanner answers to.
      (void)SStrPrintf(e.szMdnsName, sizeof e.szMdnsName, "%s._scanner._tcp.local", s->szHostName);
      SStrCpy(e.szHost, sizeof e.szHost, s->szHostName);
      SStrCpy(e.szSerialNumber, sizeof e.szSerialNumber, s->szSerialNum);
      SStrCpy(e.szNetSerialNumber, sizeof e.szNetSerialNumber, s->szSerialNum);
      (void)Complete(&e, definitions);
    }
  }
  // 4. The static-IP way, from the entry whose address the settings give.
  const OsUsbFind& ether = array[OS_USBWIRE_ETHER];
  const OsUsbFind& wifi = array[OS_USBWIRE_WIFI];
  const OsUsbFind* from = nullptr;
  const char* address = nullptr;
  if (s->szEth0IpAddress[0] != '\0' && ether.lVid != 0 && ether.lPid != 0) {
    from = &ether;
    address = s->szEth0IpAddress;
  } else if (s->szWifiIpAddress[0] != '\0' && wifi.lVid != 0 && wifi.lPid != 0) {
    from = &wifi;
    address = s->szWifiIpAddress;
  }
  if (from != nullptr) {
    OsUsbFind& st = array[OS_USBWIRE_STATICIP];
    st = *from;
    st.eosusbwire = OS_USBWIRE_STATICIP;
    st.bComplete = 1;
    if (host[0] != '\0') SStrCpy(st.szIpdns, sizeof st.szIpdns, host);
    // The address that chose this way: without it the reverse lookup below never runs.
    SStrCpy(st.szIpv4, sizeof st.szIpv4, ListAddress(address).c_str());
    if (st.szIpv4[0] != '\0' && strcmp(st.szIpdns, st.szIpv4) == 0) {
      uint32_t ipv4 = 0;
      bool named = false;
      int32_t code = 0;
      if (OsInetPton(2, st.szIpv4, &ipv4) == 1) {
        for (int attempt = 0; attempt < 3 && !named; ++attempt) {
          if (attempt != 0) (void)OsSleep(1000, __FILE__, __LINE__);  // always its argument
          named = OsPortSocketNameOfIPv4(ipv4, st.szIpdns, sizeof st.szIpdns);
          code = named ? 0 : static_cast<int32_t>(OsGetLastError());
          if (!named && code != OS_ERROR_TIMEOUT) break;
        }
      } else {
        code = OS_ERROR_INVALID_PARAMETER;
      }
      if (!named) {
        OS_LOG(1, "usbpnp>>> getnameinfo(%s) failed...%d", st.szIpv4, code);
        SStrCpy(st.szIpdns, sizeof st.szIpdns, host);
      } else if (!OsUsbIsValidHostName(st.szIpdns)) {
        OS_LOG(1, "usbpnp>>> getnameinfo(%s) we don't like the name...", st.szIpv4);
        SStrCpy(st.szIpdns, sizeof st.szIpdns, host);
      }
    }
    if (Complete(&st, definitions) && from == &wifi) OS_LOG(4, "usbpnp>>> going with static wifi...");
  }
  return array;
}

char* COsWebApi::CreateDeviceList(const OsWebApiSettings* s, const OsUsbFind* array, COsDeviceList* definitions) {
  std::string text = "<devicelist>\r\n\t";
  // 2. Every USB model of the driver folder.
  if (array != nullptr && definitions != nullptr && definitions->Lnk() != nullptr &&
      array[OS_USBWIRE_USB].eosusbwire == OS_USBWIRE_USB) {
    const OsUsbFind& usb = array[OS_USBWIRE_USB];
    for (void* item = definitions->Lnk()->LockFirst("COsWebApi::CreateDeviceList", __FILE__, __LINE__, true);
         item != nullptr; item = definitions->Lnk()->Next(item)) {
      const OsUsbFind& definition = *static_cast<const OsUsbFind*>(item);
      if (definition.eosusbwire != OS_USBWIRE_USB || strcmp(definition.szFolder, usb.szFolder) != 0) continue;
      std::string xml = DeviceXml(definition);
      for (const char* line : kUsbEmptyLines) RemoveAll(xml, line);
      Append(text, xml);
    }
    definitions->Unlock();
  }
  // 3. The network ways.
  for (int32_t i = 1; array != nullptr && s != nullptr && i < OS_WEBAPI_ENTRIES; ++i) {
    const OsUsbFind& e = array[i];
    if (e.eosusbwire == 0 || e.eosusbwire == OS_USBWIRE_USB) continue;
    std::string xml = DeviceXml(e);
    if (i == OS_USBWIRE_STATICIP) {
      const std::string address =
          ListAddress(s->szEth0IpAddress[0] != '\0' ? s->szEth0IpAddress : s->szWifiIpAddress);
      if (!address.empty()) {
        const std::string ipdns = "<ipdns><![CDATA[" + address + "]]></ipdns>";
        const std::string ipv4 = "<ipv4><![CDATA[" + address + "]]></ipv4>";
        ReplaceAll(xml, "<ipdns></ipdns>", ipdns);
        ReplaceAll(xml, "<ipdns><![CDATA[]]></ipdns>", ipdns);
        ReplaceAll(xml, "<ipv4></ipv4>", ipv4);
        ReplaceAll(xml, "<ipv4><![CDATA[]]></ipv4>", ipv4);
      }
    } else if (i == OS_USBWIRE_WIFI && strstr(s->szWifiMode, "AP") != nullptr) {
      const char* const adhoc[] = {"ssidadhoc"};
      EmptyTags(xml, adhoc, 1, "true");
      EmptyTags(xml, kAdhocEmptied, sizeof kAdhocEmptied / sizeof kAdhocEmptied[0]);
    } else {
      EmptyTags(xml, kOtherEmptied, sizeof kOtherEmptied / sizeof kOtherEmptied[0]);
    }
    for (const char* line : kNetEmptyLines) RemoveAll(xml, line);
    Append(text, xml);
  }
  // 4.
  text += "</devicelist>";
  if (text.size() + 1 > OS_WEBAPI_DEVICELIST) {
    // A cut list would drop scanners from the filter without a word.
    OS_LOG(1, "usbpnp>>> the device list does not fit...%u", static_cast<uint32_t>(text.size()));
    return nullptr;
  }
  char* out = static_cast<char*>(OsMemAlloc(text.size() + 1, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (out == nullptr) {
    OS_LOG(1, "OsMemAlloc failed...");
    return nullptr;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
