// The client's filter file and the service's filter list. A client states which scanner
// it wants in <client>.filter of the monitor folder and waits for the service's answer
// in its PnP list and status files; the service merges every client's filter into its
// filter list. The two sides meet only through these files, their byte-0 locks and the
// updating marker.
#include "hostlib/scanner/os_cosmonitor_filter.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_coswebapi.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"

const char kOsMonitorUpdatingMarker[] = "<devicelist>\r\n\t<updating>true</updating>\r\n</devicelist>\r\n";

namespace {

constexpr const char kUpdating[] = "<updating>true</updating>";
constexpr int32_t kStatusWaitMs = 20000;
std::atomic<int32_t> g_statusWaitMs{kStatusWaitMs};
// A PnP list shorter than this holds no device; a settings file longer than the other
// holds the scanner's settings.
constexpr size_t kPnpListFilled = 50;
constexpr size_t kSettingsArrived = 10;
// How long a reader waits for a filter that stays marked as updating: a client that died
// between its two writes leaves the marker for ever.
constexpr int kUpdatingLimitMs = 10000;
constexpr size_t kClientName = 64;
constexpr const char kSuccessReport[] = "\t<reportstatus>\n\t\t<status>success</status>\n\t</reportstatus>\n";
constexpr const char kNotConfiguredReport[] = "\t<reportstatus>\n\t\t<status>notconfigured</status>\n\t</reportstatus>\n";
constexpr const char kUninstallReport[] = "\t<reportstatus>\n\t\t<status>uninstall</status>\n\t</reportstatus>\n";

using scanner_cfg::Cfg;

void FreeText(char*& text) {
  if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  text = nullptr;
}

// A copy of text from the memory manager (the caller's to free); null with a line.
char* AllocCopy(const char* text) {
  const size_t length = strlen(text);
  char* copy = static_cast<char*>(OsMemAlloc(length + 1, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (copy == nullptr) {
    OS_LOG(1, "usbpnp>>> COsMonitor::FilterSet: OsMemAlloc failed...<%s>", text);
    return nullptr;
  }
  memcpy(copy, text, length + 1);
  return copy;
}

// <data>/vudaduzidevaziro/<sub>, made when missing, and name in it (name may be empty).
void DataPath(char* out, size_t size, const char* sub, const char* name) {
  OsFilePathCopy(out, size, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORY));
  (void)OsFilePathAppend(out, size, "vudaduzidevaziro");  // too long: the file cannot be had
  (void)OsFilePathAppend(out, size, sub);
  // Shared: every account's clients write there; a failure shows at the write.
  if (OsFileExists(out) == 0) (void)OsFileCreateDirectory(out, OsCfgSecurityAttributes());
  if (name[0] != '\0') (void)OsFilePathAppend(out, size, name);
}

void Named(char* out, size_t size, const char* folder, const char* client, const char* extension) {
  char name[256];
  (void)SStrPrintf(name, sizeof name, "%s%s", client, extension);  // the client name is a plain folder name
  OsFilePathCopy(out, size, folder);
  (void)OsFilePathAppend(out, size, name);
}

// The length of a file's text: -1 when it cannot be read.
long TextLength(const char* path, int32_t lockMs) {
  char* text = nullptr;
  uint32_t count = 0;
  const EOSSTS status = OsFileReadFile(path, &text, true, 0, &count, lockMs);
  const long length = status == OS_STS_SUCCESS && text != nullptr ? static_cast<long>(strlen(text)) : -1;
  FreeText(text);
  return length;
}

bool PnpListEmpty(const char* path, int32_t lockMs) {
  return TextLength(path, lockMs) < static_cast<long>(kPnpListFilled);
}

// Polls done every stepMs for at most limitMs of the steady clock (the first look at
// once): a loaded machine stretches the steps, not the limit.
template <typename Done>
bool WaitUntil(Done done, int stepMs, int limitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    (void)OsSleep(stepMs, __FILE__, __LINE__);  // always its argument
  }
}

// Reads a filter file, again while it holds the updating marker, for at most ten
// seconds; 0 with the text in buffer (size 0: allocated in *text), or the failed read's
// status (5 when the marker stayed).
EOSSTS ReadFilter(const char* path, char** text, uint32_t size) {
  EOSSTS status = OS_STS_TIMEOUT;
  const bool read = WaitUntil(
      [&] {
        if (size == 0) FreeText(*text);
        uint32_t count = 0;
        status = OsFileReadFile(path, text, true, size, &count, 10000);
        if (status == OS_STS_SUCCESS && *text == nullptr) status = OS_STS_FAIL;
        if (status != OS_STS_SUCCESS) return true;  // no use reading again
        if (strstr(*text, kUpdating) == nullptr) return true;
        status = OS_STS_TIMEOUT;
        return false;
      },
      100, kUpdatingLimitMs);
  (void)read;  // the status says how it ended
  return status;
}

// Empties the first value of <tag> ... </tag>.
void EmptyFirst(std::string& text, const char* tag) {
  const std::string open = std::string("<") + tag + ">";
  const std::string close = std::string("</") + tag + ">";
  const size_t at = text.find(open);
  if (at == std::string::npos) return;
  const size_t start = at + open.size();
  const size_t end = text.find(close, start);
  if (end == std::string::npos) return;
  text.erase(start, end - start);
}

std::string Filtered(const std::string& value, bool cdata) {
  std::vector<char> out(value.size() + 1);
  (void)OsXmlTaskFilterValue(out.data(), out.size(), value.c_str(), cdata);  // the removal is traced there
  return out.data();
}

// Every element value of an XML text through the value filter; the blanks between
// elements stay as they are.
std::string FilterValues(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 9, "<![CDATA[") == 0) {
      const size_t end = text.find("]]>", at + 9);
      if (end == std::string::npos) {
        out += Filtered(text.substr(at), false);  // no section end: a broken text the reader refuses
        break;
      }
      out += "<![CDATA[" + Filtered(text.substr(at + 9, end - at - 9), true) + "]]>";
      at = end + 3;
    } else if (text[at] == '<') {
      const size_t end = text.find('>', at);
      const size_t stop = end == std::string::npos ? text.size() : end + 1;
      out += text.substr(at, stop - at);
      at = stop;
    } else {
      const size_t end = text.find('<', at);
      const size_t stop = end == std::string::npos ? text.size() : end;
      const std::string run = text.substr(at, stop - at);
      out += run.find_first_not_of(" \t\r\n") == std::string::npos ? run : Filtered(run, false);
      at = stop;
    }
  }
  return out;
}

// The device library a client works through.
void ClientLibrary(char* out, size_t size, const char* client) {
  OsFilePathCopy(out, size, Cfg(OS_CFGTAG_SYSTEMDIRECTORY));
  (void)OsFilePathAppend(out, size, client);  // too long: no library there
  (void)OsFilePathAppend(out, size, "lib");
  (void)OsFilePathAppend(out, size, "device");
  (void)OsFileAddDllExtension(out, size);
}

bool IsHex(const char* text) {
  if (*text == '\0') return false;
  for (const char* p = text; *p; ++p)
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

void OsMonitorAddressEntry(const char* entry, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (entry == nullptr) return;
  if (strchr(entry, '.') != nullptr || strlen(entry) < 8) {
    if (strlen(entry) < size) SStrCpy(out, size, entry);
    return;
  }
  char code[256];
  SStrTrim(code, sizeof code, entry);
  for (char* p = code; *p; ++p) {
    char c = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (c == 'o') c = '0';
    if (c == 'l' || c == 'i') c = '1';
    *p = c;
  }
  if (!IsHex(code)) {
    if (strlen(entry) < size) SStrCpy(out, size, entry);
    return;
  }
  code[8] = '\0';  // a code has at least eight characters here
  const uint32_t address = HexToLong(code);
  (void)SStrPrintf(out, size, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                   address & 0xFF);  // 16 bytes at most; a smaller place stays empty
}

bool OsMonitorAddressUsable(const char* entry) {
  if (entry == nullptr || entry[0] == '\0') return false;
  const char* colon = strchr(entry, ':');
  const size_t host = colon != nullptr ? static_cast<size_t>(colon - entry) : strlen(entry);
  if (host == 0) return false;
  for (size_t i = 0; i < host; ++i) {
    const unsigned char c = static_cast<unsigned char>(entry[i]);
    if (!isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  if (colon == nullptr) return true;
  const char* port = colon + 1;
  if (*port == '\0' || strlen(port) > 5) return false;
  for (const char* p = port; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

size_t OsMonitorAddressList(const char* list, char (*entries)[OS_MONITOR_ADDRESS_SIZE], size_t max) {
  if (list == nullptr || entries == nullptr) return 0;
  if (max > OS_MONITOR_ADDRESSES) max = OS_MONITOR_ADDRESSES;
  std::string copy = list;
  size_t count = 0;
  char* context = nullptr;
  for (char* token = SStrTok(&copy[0], " \t\r\n", &context); token != nullptr && count < max;
       token = SStrTok(nullptr, " \t\r\n", &context)) {
    OsMonitorAddressEntry(token, entries[count], OS_MONITOR_ADDRESS_SIZE);
    if (entries[count][0] == '\0') {
      OS_LOG(1, "usbpnp>>> address too long...<%s>", token);
      continue;
    }
    ++count;
  }
  return count;
}

std::string OsMonitorPlainFilter(const char* deviceList) {
  std::string text = deviceList != nullptr ? deviceList : "";
  if (text.find("<ssidadhoc>true</ssidadhoc>") != std::string::npos) {
    EmptyFirst(text, "adapterindex");
  } else {
    for (const char* tag : {"devicefilename", "adapterindex", "nicfriendlyname", "nicguid", "ssidname", "ssidnamehex",
                            "ipv4", "lockportin", "lockportout"})
      EmptyFirst(text, tag);
  }
  return FilterValues(text);
}

namespace {

// The paths of one filter request.
struct FilterPaths {
  char filter[OS_FILE_PATH_SIZE];
  char inquiry[OS_FILE_PATH_SIZE];
  char pairing[OS_FILE_PATH_SIZE];
  char pistatus[OS_FILE_PATH_SIZE];
  char buttons[OS_FILE_PATH_SIZE];
  char btmp[OS_FILE_PATH_SIZE];
  char displayImage[OS_FILE_PATH_SIZE];
  char displayString[OS_FILE_PATH_SIZE];
  char pnpList[OS_FILE_PATH_SIZE];
};

void BuildPaths(FilterPaths* p, const char* monitorFolder) {
  const char* client = Cfg(OS_CFGTAG_MODELDIRECTORYREAL);
  char lists[OS_FILE_PATH_SIZE];
  char filters[OS_FILE_PATH_SIZE];
  DataPath(lists, sizeof lists, "lists", "");
  DataPath(filters, sizeof filters, "filters", "");
  if (OsFileExists(monitorFolder) == 0)
    (void)OsFileCreateDirectory(monitorFolder, OsCfgSecurityAttributes());  // as above
  Named(p->filter, sizeof p->filter, monitorFolder, client, ".filter");
  Named(p->inquiry, sizeof p->inquiry, filters, client, ".inquiry");
  Named(p->pairing, sizeof p->pairing, filters, client, ".pi");
  Named(p->pistatus, sizeof p->pistatus, filters, client, ".pistatus");
  Named(p->buttons, sizeof p->buttons, filters, client, ".buttons");
  Named(p->btmp, sizeof p->btmp, filters, client, ".btmp");
  const char* user = COsCfg::InfoGetString(OS_CFGINFO_OS_USERNAME, 0, false);
  Named(p->displayImage, sizeof p->displayImage, filters, user != nullptr ? user : "", ".displayimage");
  Named(p->displayString, sizeof p->displayString, filters, user != nullptr ? user : "", ".displaystring");
  Named(p->pnpList, sizeof p->pnpList, lists, client, ".pnp.list");
}

void WritePairing(const FilterPaths& p, const char* text) {
  (void)OsFileDelete(p.pistatus, OS_FILETYPE_FILE, false, false);  // none there is the aim
  if (OsFileWriteShared(p.pairing, text, false, 5000) == OS_STS_SUCCESS)
    OS_TRACE("event>>> pairingid write...<%s> <%s>", p.pairing, text);
  else
    OS_LOG(1, "event>>> pairingid failed to write file...<%s> <%s>", p.pairing, text);
}

// The USB devices of the client's own device library as a <devicelist> text; empty on
// failure (logged).
std::string UsbDeviceList(const char* addresses) {
  char* config = OsUsbDeviceConfig(nullptr);
  if (config == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...<%s>", addresses);
    return std::string();
  }
  std::string text = config;
  FreeText(config);
  const size_t open = text.find("<devicelist>");
  if (open == std::string::npos) {
    OS_LOG(1, "usbpnp>>> <devicelist> missing...<%s>", text.c_str());
    return std::string();
  }
  text.erase(0, open);
  const size_t close = text.find("</devicelist>");
  if (close == std::string::npos) {
    OS_LOG(1, "usbpnp>>> </devicelist> missing...<%s>", text.c_str());
    return std::string();
  }
  text.erase(close + strlen("</devicelist>"));
  for (size_t at = text.find("<device>"); at != std::string::npos;) {
    const size_t end = text.find("</device>", at);
    if (end == std::string::npos) break;
    const size_t stop = end + strlen("</device>");
    if (text.substr(at, stop - at).find("<usb>") == std::string::npos) {
      text.erase(at, stop - at);
      at = text.find("<device>", at);
    } else {
      at = text.find("<device>", stop);
    }
  }
  const char* const newList = "<usenewpnplist>true</usenewpnplist>";
  for (size_t at; (at = text.find(newList)) != std::string::npos;) text.erase(at, strlen(newList));
  return text;
}

}  // namespace


namespace {

// What the USB and network forms hand to the device-list step.
struct FilterRequest {
  const FilterPaths* paths;
  COsWebApi* webapi;
  COsDeviceList* definitions;
  OsWebApiSettings settings;
  OsUsbFind* array;  // OsMemAlloc; null when no scanner answered
  bool done;
};

// Deletes the settings and filter files and waits until the service has emptied the
// client's PnP list; false (logged) when it stays filled.
bool AwaitEmptyPnpList(const FilterPaths& p, int32_t lockMs) {
  (void)OsFileDelete(p.inquiry, OS_FILETYPE_FILE, false, false);  // none there is the aim
  (void)OsFileDelete(p.filter, OS_FILETYPE_FILE, false, false);
  if (WaitUntil([&] { return PnpListEmpty(p.pnpList, lockMs); }, 500, 30000)) return true;
  OS_LOG(1, "usbpnp>>> .pnp.list file never got updated...");
  return false;
}

// The USB form: true when the request goes on with the device list.
bool UsbForm(FilterRequest& r, const char* writeOnly, char** result) {
  const FilterPaths& p = *r.paths;
  const std::string list = UsbDeviceList("");
  if (list.empty()) return false;
  if (writeOnly != nullptr && strcmp(writeOnly, "true") == 0) {
    if (OsFileWriteShared(p.filter, list.c_str(), false, 5000) != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> OsFileWriteFile failed...<%s>", p.filter);
      return false;
    }
    *result = AllocCopy(list.c_str());
    r.done = *result != nullptr;
    return false;
  }
  if (!AwaitEmptyPnpList(p, 500)) return false;
  if (OsFileWriteShared(p.filter, list.c_str(), false, 5000) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> OsFileWriteFile failed...<%s>", p.filter);
    return false;
  }
  // The service asks the scanner for its settings and leaves them in the settings file.
  if (!WaitUntil([&] { return TextLength(p.inquiry, 500) > static_cast<long>(kSettingsArrived); }, 500, 20000)) {
    OS_LOG(1, "usbpnp>>> .inquiry data never arrived...");
    return false;
  }
  char* text = nullptr;
  uint32_t count = 0;
  if (OsFileReadFile(p.inquiry, &text, true, 0, &count, 500) != OS_STS_SUCCESS || text == nullptr) {
    FreeText(text);
    OS_LOG(1, "usbpnp>>> .inquiry data never arrived...");
    return false;
  }
  OS_TRACE("usbpnp>>> USB <%s>", text);
  const bool parsed = r.webapi->ParseSettings(text, &r.settings, true);
  if (!parsed) OS_LOG(1, "usbpnp>>> Load failed...<%s>", text);
  FreeText(text);
  if (!parsed) return false;
  r.array = r.webapi->BuildOsUsbFindArray(&r.settings, r.definitions, "");
  if (r.array == nullptr) {
    OS_LOG(1, "usbpnp>>> BuildOsUsbFindArray failed...");
    return false;
  }
  WritePairing(p, "");
  return true;
}

// The network form: true when the request goes on with the device list (also when no
// address answered: the filter then names no scanner).
bool NetworkForm(FilterRequest& r, const char* addresses) {
  const FilterPaths& p = *r.paths;
  if (!AwaitEmptyPnpList(p, 5000)) return false;
  char match[OS_MONITOR_ADDRESS_SIZE] = "";
  const EOSSTS asked = OsMonitorAskAddresses(addresses, r.webapi, r.definitions, &r.settings, &r.array, match,
                                             sizeof match);
  if (asked == OS_STS_FAIL) return false;
  // The pairing file names what the caller asked for; the button posting reads it.
  if (asked == OS_STS_SUCCESS) WritePairing(p, addresses);
  OS_TRACE("usbpnp>>> match found...<%s>", match);
  return true;
}

// The device list of the settings becomes the filter; the service's answer is the
// client's PnP list, which goes to the caller's place.
void ListStep(FilterRequest& r, char** result) {
  const FilterPaths& p = *r.paths;
  // The settings' addresses go into the list as they are: outside text for other readers.
  for (char* value : {r.settings.szEth0IpAddress, r.settings.szWifiIpAddress}) {
    char filtered[sizeof r.settings.szEth0IpAddress];
    (void)OsXmlTaskFilterValue(filtered, sizeof filtered, value, true);  // the removal is traced there
    SStrCpy(value, sizeof r.settings.szEth0IpAddress, filtered);
  }
  char* list = r.webapi->CreateDeviceList(&r.settings, r.array, r.definitions);
  if (list == nullptr) {
    OS_LOG(1, "usbpnp>>> CreateDeviceList failed...");
    return;
  }
  (void)OsFileDelete(p.pnpList, OS_FILETYPE_FILE, false, false);  // none there is the aim
  OS_TRACE("usbpnp>>> COsMonitor::FilterSet: <%s> <%s>", p.filter, list);
  const EOSSTS status = OsFileWriteShared(p.filter, list, false, 5000);
  FreeText(list);
  if (status != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s> %d", p.filter,
           static_cast<int>(status));
    return;
  }
  if (!WaitUntil([&] { return !PnpListEmpty(p.pnpList, 500); }, 500, 60000)) {
    OS_LOG(1, "usbpnp>>> .pnp.list file never got updated...");
    return;
  }
  char* text = nullptr;
  uint32_t count = 0;
  if (OsFileReadFile(p.pnpList, &text, true, 0, &count, 10000) != OS_STS_SUCCESS || text == nullptr) {
    FreeText(text);
    text = static_cast<char*>(OsMemAlloc(256, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
    if (text == nullptr) {
      OS_LOG(1, "usbpnp>>> COsMonitor::FilterSet: OsMemAlloc failed...<%s>", p.pnpList);
      return;
    }
    SStrCpy(text, 256, "<devicelist>\n</devicelist>");
  }
  *result = text;
  r.done = true;
}

// The service's verdict: 0, 1 when no status file came within 20 s (OsMonitorFilterStatusWaitMs),
// 4 busy, 16 not the owner, or the status of the last failed read.
EOSSTS AwaitStatus(const FilterPaths& p) {
  if (!WaitUntil([&] { return OsFileExists(p.pistatus) != 0; }, 1000, g_statusWaitMs.load())) {
    OS_LOG(1, "event>>> couldn't read <%s>", p.pistatus);
    return OS_STS_FAIL;
  }
  char word[64] = "";
  EOSSTS read = OS_STS_FAIL;
  (void)WaitUntil(
      [&] {
        uint32_t count = 0;
        char* buffer = word;
        read = OsFileReadFile(p.pistatus, &buffer, true, sizeof word, &count, 1000);
        return read == OS_STS_SUCCESS;
      },
      1000, 5000);
  if (read != OS_STS_SUCCESS) {
    OS_LOG(1, "event>>> pistatus couldn't read <%s> %d", p.pistatus, static_cast<int>(read));
    return read;
  }
  OS_TRACE("event>>> pistatus read %s: <%s>", p.pistatus, word);
  if (strcmp(word, "busy") == 0) return OS_STS_BUSY;
  if (strcmp(word, "notowner") == 0) return OS_STS_NOTOWNER;
  return OS_STS_SUCCESS;
}

}  // namespace

void OsMonitorFilterSetStatusWaitMs(int32_t ms) { g_statusWaitMs = ms > 0 ? ms : kStatusWaitMs; }
int32_t OsMonitorFilterStatusWaitMs() { return g_statusWaitMs.load(); }

EOSSTS OsMonitorAskAddresses(const char* addresses, COsWebApi* webapi, COsDeviceList* definitions,
                             OsWebApiSettings* settings, OsUsbFind** array, char* match, size_t matchSize) {
  if (match != nullptr && matchSize != 0) match[0] = '\0';
  *array = nullptr;
  COsSocket* socket = OS_NEW(COsSocket);
  if (socket == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...<%s>", addresses);
    return OS_STS_FAIL;
  }
  char entries[OS_MONITOR_ADDRESSES][OS_MONITOR_ADDRESS_SIZE];
  const size_t count = OsMonitorAddressList(addresses, entries, OS_MONITOR_ADDRESSES);
  int32_t timeoutMs = scanner_cfg::CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTFILTERSET, 10000);
  if (timeoutMs < 0) timeoutMs = 10000;  // the client would otherwise wait on a silent address for ever
  EOSSTS result = OS_STS_NOTFOUND;
  for (size_t i = 0; i < count; ++i) {
    // An entry is the host of the URL: one that would change the target or the path is
    // not asked.
    if (!OsMonitorAddressUsable(entries[i])) {
      OS_LOG(1, "usbpnp>>> not an address...<%s>", entries[i]);
      continue;
    }
    char url[OS_MONITOR_ADDRESS_SIZE + 64];
    (void)SStrPrintf(url, sizeof url, "http://%s/api/config/settings", entries[i]);  // fits: entries are bounded
    OS_TRACE("usbpnp>>> HttpRequest(GET,%s,%u)", url, static_cast<unsigned>(timeoutMs));
    char* reply = nullptr;
    int32_t length = 0;
    int32_t http = 0;
    const EOSSTS status = socket->HttpRequest(url, "GET", nullptr, 0, &reply, &length, timeoutMs, 0, 0, &http);
    // Only a 200 reply carries the settings; a scanner's error page is no answer.
    if (status != OS_STS_SUCCESS || reply == nullptr || reply[0] == '\0' || http != 200) {
      OS_LOG(1, "usbpnp>>> HttpRequest failed...<%d> <%d> <%s> <%s>", static_cast<int>(status),
             static_cast<int>(http), url, addresses);
      FreeText(reply);
      continue;
    }
    OS_TRACE("usbpnp>>> GET <%s> <%s>", url, reply);
    const bool parsed = webapi->ParseSettings(reply, settings, true);
    if (!parsed) OS_LOG(1, "usbpnp>>> Load failed...<%s>", reply);
    FreeText(reply);
    if (!parsed) {
      result = OS_STS_FAIL;  // the remaining addresses are not asked
      break;
    }
    *array = webapi->BuildOsUsbFindArray(settings, definitions, entries[i]);
    if (*array == nullptr) continue;
    if (match != nullptr && matchSize != 0) SStrCpy(match, matchSize, entries[i]);  // both 128 bytes
    result = OS_STS_SUCCESS;
    break;
  }
  OS_DELETE(socket);
  return result;
}

EOSSTS COsMonitor::FilterSet(const char* deviceList, const char* addresses, const char* writeOnly, char** result,
                             const char* image, const char* display) {
  if (result != nullptr) *result = nullptr;
  // The client's name makes the names of its files, and the remove form deletes by it.
  const char* client = Cfg(OS_CFGTAG_MODELDIRECTORYREAL);
  if (!OsCfgIsFolderName(client) || strlen(client) >= kClientName) {
    OS_LOG(1, "usbpnp>>> COsMonitor::FilterSet: not a client name...<%s>", client);
    return OS_STS_FAIL;
  }
  if (deviceList == nullptr) deviceList = "";
  if (addresses == nullptr) addresses = "";
  FilterPaths p;
  BuildPaths(&p, m_szMonitorFolder);
  FilterRequest r{&p, m_poswebapi, m_posdevicelistconfig, OsWebApiSettings{}, nullptr, false};
  // A form that failed before the service answered fails the request, whatever the
  // status file says: the caller would otherwise take success without a result.
  bool failed = false;
  if (deviceList[0] == '\0' && addresses[0] == '\0') {
    OS_TRACE("usbpnp>>> COsMonitor::FilterSet: Removing .filter (and related files)...<%s>", p.filter);
    char pattern[OS_FILE_PATH_SIZE];
    SStrCpy(pattern, sizeof pattern, p.filter);
    char* dot = strrchr(pattern, '.');
    if (dot != nullptr && static_cast<size_t>(dot - pattern) + 2 < sizeof pattern) {
      dot[1] = '*';
      dot[2] = '\0';
      (void)OsFileDelete(pattern, OS_FILETYPE_FILE, false, true);  // nothing to delete is no failure
    }
    r.done = true;
  } else {
    if (OsFileExists(p.buttons) != 0 && OsFileMove(p.buttons, p.btmp) != OS_STS_SUCCESS)
      OS_LOG(1, "usbpnp>>> OsFileMove failed...<%s>", p.buttons);
    if (image != nullptr && display != nullptr) {
      if (display[0] != '\0' && OsFileExists(image) != 0) {
        (void)OsFileDelete(p.displayImage, OS_FILETYPE_FILE, false, false);  // the copy needs the place free
        if (OsFileCopy(image, p.displayImage) != OS_STS_SUCCESS)
          OS_LOG(1, "Error copying displayimage...<%s> <%s>", image, p.displayImage);
        if (OsFileWriteShared(p.displayString, display, false, 5000) != OS_STS_SUCCESS)
          OS_LOG(1, "Error writing displaystring...<%s> <%s>", display, p.displayString);
      } else {
        OS_LOG(1, "Error getting displaystring or displayimage...<%s> <%s>", display, image);
      }
    }
    if (result == nullptr) {
      // Plain write: the marker first, so that a reader never takes half a filter.
      const std::string text = OsMonitorPlainFilter(deviceList);
      OS_TRACE("usbpnp>>> COsMonitor::FilterSet: <%s> <%s>", p.filter, kOsMonitorUpdatingMarker);
      EOSSTS status = OsFileWriteShared(p.filter, kOsMonitorUpdatingMarker, false, 5000);
      if (status == OS_STS_SUCCESS) {
        OS_TRACE("usbpnp>>> COsMonitor::FilterSet: <%s> <%s>", p.filter, text.c_str());
        status = OsFileWriteShared(p.filter, text.c_str(), false, 5000);
      }
      if (status != OS_STS_SUCCESS) {
        OS_LOG(1, "usbpnp>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s> %d", p.filter,
               static_cast<int>(status));
        failed = true;
      }
    } else if (m_poswebapi == nullptr) {
      OS_LOG(1, "usbpnp>>> OsMemNew failed...<%s>", addresses);
      failed = true;
    } else {
      const bool listStep = addresses[0] == '\0' ? UsbForm(r, writeOnly, result) : NetworkForm(r, addresses);
      if (listStep) ListStep(r, result);
      failed = !r.done;
    }
  }
  if (r.array != nullptr) OsMemFree(r.array, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  if (OsFileExists(p.btmp) != 0 && OsFileMove(p.btmp, p.buttons) != OS_STS_SUCCESS)
    OS_LOG(1, "usbpnp>>> OsFileMove failed...<%s>", p.btmp);
  EOSSTS status = AwaitStatus(p);
  (void)OsFileDelete(p.pairing, OS_FILETYPE_FILE, false, false);  // gone either way
  (void)OsFileDelete(p.pistatus, OS_FILETYPE_FILE, false, false);
  if (status == OS_STS_SUCCESS && failed) status = OS_STS_FAIL;
  // The caller owns a result text only with success.
  if (status != OS_STS_SUCCESS && result != nullptr) FreeText(*result);
  return status;
}

EOSSTS OsMonitorReadFilter(const char* path, char** text) {
  if (text == nullptr) return OS_STS_FAIL;
  *text = nullptr;
  const EOSSTS status = ReadFilter(path, text, 0);
  if (status != OS_STS_SUCCESS) FreeText(*text);
  return status;
}

const char* COsMonitor::FilterRead() {
  m_szFilter[0] = '\0';
  if (!OsCfgIsFolderName(Cfg(OS_CFGTAG_MODELDIRECTORYREAL))) return m_szFilter;  // no client, no filter
  char path[OS_FILE_PATH_SIZE];
  Named(path, sizeof path, m_szMonitorFolder, Cfg(OS_CFGTAG_MODELDIRECTORYREAL), ".filter");
  char* buffer = m_szFilter;
  if (ReadFilter(path, &buffer, sizeof m_szFilter) != OS_STS_SUCCESS) {
    OS_TRACE("usbpnp>>> OsFileReadFile failed (this is okay if installing or configuring)...");
    m_szFilter[0] = '\0';
  }
  return m_szFilter;
}

namespace {

void Report(char* report, size_t size, const char* text) {
  if (report != nullptr && size != 0) SStrCpy(report, size, text);  // too small: empty, with SStrCpy's line
}

// Whether the library at path loads and exports "DeviceEvent" (it is freed again).
bool ExportsDeviceEvent(COsFile* file, const char* path) {
  if (file->SharedLibraryLoad(path, OS_FILEOPEN_CREATEALWAYS, nullptr, 0) != OS_STS_SUCCESS) return false;
  const bool exports = file->SharedLibraryGetProc("DeviceEvent", OS_FILE_MODULE_OWN, OS_FILEPROC_EXPORT) != nullptr;
  file->SharedLibraryFree();
  return exports;
}

// Some device library under SystemDirectory that works through the scanner service.
bool AnyServiceLibrary(COsFile* file) {
  char pattern[OS_FILE_PATH_SIZE];
  OsFilePathCopy(pattern, sizeof pattern, Cfg(OS_CFGTAG_SYSTEMDIRECTORY));
  (void)OsFilePathAppend(pattern, sizeof pattern, "*");
  std::vector<std::string> folders;
  OsFileInfo info{};
  for (EOSSTS s = OsFileFindFirst(pattern, &info); s == OS_STS_SUCCESS; s = OsFileFindNext(&info))
    if (info.u32OsFileType == OS_FILETYPE_DIRECTORY && strchr(info.szName, '.') == nullptr) folders.push_back(info.szName);
  (void)OsFileFindClose(&info);  // an enumeration that found nothing has nothing to close
  for (const std::string& folder : folders) {
    char library[OS_FILE_PATH_SIZE];
    ClientLibrary(library, sizeof library, folder.c_str());
    if (!ExportsDeviceEvent(file, library)) continue;
    if (OsUsbDeviceUsesScannerService(library, nullptr)) return true;
    OS_TRACE("usbpnp>>> COsMonitor::FilterLoad: Device DLL doesn't use nqscannerservice...<%s>", library);
  }
  return false;
}

}  // namespace

bool COsMonitor::FilterLoad(char* report, size_t reportSize) {
  OS_TRACE("usbpnp>>> COsMonitor::FilterLoad: enter...");
  COsFile* file = OS_NEW(COsFile);
  if (file == nullptr) {
    OS_LOG(1, "usbpnp>>> COsMonitor::FilterLoad: exit OsMemNew failed...");
    return false;
  }
  if (m_posdevicelistfilter != nullptr && m_posdevicelistfilter->Lnk() != nullptr)
    m_posdevicelistfilter->Lnk()->Remove(nullptr, true, true);
  (void)COsDeviceList::UpdateFile("*.pnp.list", nullptr, nullptr, false, __FILE__, __LINE__);  // none: nothing to do
  char lists[OS_FILE_PATH_SIZE];
  DataPath(lists, sizeof lists, "lists", "");
  OS_TRACE("usbpnp>>> COsMonitor::FilterLoad: path=%s", m_szMonitorFolder);
  OS_TRACE("usbpnp>>> COsMonitor::FilterLoad: begin scanning for stale filter data...");
  // The names first: the walk deletes files of the folder it enumerates.
  char pattern[OS_FILE_PATH_SIZE];
  OsFilePathCopy(pattern, sizeof pattern, m_szMonitorFolder);
  (void)OsFilePathAppend(pattern, sizeof pattern, "*.filter");
  std::vector<std::string> names;
  OsFileInfo info{};
  for (EOSSTS s = OsFileFindFirst(pattern, &info); s == OS_STS_SUCCESS; s = OsFileFindNext(&info))
    if (info.u32OsFileType != OS_FILETYPE_DIRECTORY) names.push_back(info.szName);
  (void)OsFileFindClose(&info);  // as above
  bool merged = false;
  for (const std::string& name : names) {
    OS_TRACE("usbpnp>>> COsMonitor::FilterLoad: file=%s", name.c_str());
    char path[OS_FILE_PATH_SIZE];
    OsFilePathCopy(path, sizeof path, m_szMonitorFolder);
    (void)OsFilePathAppend(path, sizeof path, name.c_str());
    const std::string client = name.substr(0, name.find('.'));
    // The client's name picks a library folder: only a plain folder name does.
    if (client.size() >= kClientName || !OsCfgIsFolderName(client.c_str())) {
      OS_LOG(1, "usbpnp>>> COsMonitor::FilterLoad: not a client name...<%s>", path);
      continue;
    }
    std::string stale = path;
    stale.erase(stale.rfind('.') + 1);
    stale += "*";
    char library[OS_FILE_PATH_SIZE];
    ClientLibrary(library, sizeof library, client.c_str());
    bool keep = false;
    if (!OsUsbDeviceUsesScannerService(library, nullptr)) {
      OS_LOG(1, "usbpnp>>> COsMonitor::FilterLoad: Open failed...<%s>", library);
    } else {
      (void)OsServicesArgumentsFormat(nullptr, client.c_str(), nullptr, nullptr, nullptr, false, false);  // always 0
      if (file->SharedLibraryLoad(library, OS_FILEOPEN_CREATEALWAYS, nullptr, 0) == OS_STS_SUCCESS) {
        keep = file->SharedLibraryGetProc("DeviceEvent", OS_FILE_MODULE_OWN, OS_FILEPROC_EXPORT) != nullptr;
        file->SharedLibraryFree();
      }
    }
    if (!keep) {
      OS_LOG(1, "usbpnp>>> COsMonitor::FilterLoad: Removing a stale filter (and related files)...<%s>", path);
      (void)OsFileDelete(stale.c_str(), OS_FILETYPE_FILE, false, true);  // what cannot go stays stale
      continue;
    }
    char pnpList[OS_FILE_PATH_SIZE];
    Named(pnpList, sizeof pnpList, lists, client.c_str(), ".pnp.list");
    if (OsFileWriteShared(pnpList, "", false, 1000) != OS_STS_SUCCESS)
      OS_LOG(1, "usbpnp>>> OsFileWriteFile failed...<%s>", pnpList);
    char* text = nullptr;
    if (ReadFilter(path, &text, 0) != OS_STS_SUCCESS) {
      // Unreadable, or left marked as updating by a client that never finished: skipped,
      // and kept as any unreadable filter is.
      OS_LOG(1, "usbpnp>>> COsMonitor::FilterLoad: OsFileReadFile failed: <%s>", path);
      FreeText(text);
      continue;
    }
    OS_TRACE("usbpnp>>> COsMonitor::FilterLoad: filter added: <%s> <%s>", path, text);
    merged = true;
    (void)FilterAdd(text);  // a filter that does not parse merges nothing; the service goes on
    FreeText(text);
  }
  OS_TRACE("usbpnp>>> COsMonitor::FilterLoad: done scanning for stale filter data...");
  Report(report, reportSize, kSuccessReport);
  bool result = merged;
  if (!merged) {
    result = AnyServiceLibrary(file);
    Report(report, reportSize, result ? kNotConfiguredReport : kUninstallReport);
  }
  if (report != nullptr && reportSize != 0) OS_TRACE("usbpnp>>> COsMonitor::FilterLoad: <%s>", report);
  OS_TRACE("usbpnp>>> COsMonitor::FilterLoad: exit...");
  OS_DELETE(file);
  return result;
}

bool COsMonitor::FilterAdd(const char* text) {
  OS_TRACE("usbpnp>>> FilterAdd: <%s>", text != nullptr ? text : "");
  if (m_posdevicelistfilter == nullptr || m_posdevicelistfilter->Lnk() == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return false;
  }
  COsDeviceList* parsed = OS_NEW(COsDeviceList);
  if (parsed == nullptr || parsed->Lnk() == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    OS_DELETE(parsed);
    return false;
  }
  if (text == nullptr || parsed->Load(false, text) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Load failed...<%s>", text != nullptr ? text : "");
    OS_DELETE(parsed);
    return false;
  }
  // Copies first: the filter list is searched and added to while the parsed one is not held.
  std::vector<OsUsbFind> entries;
  for (void* item = parsed->Lnk()->LockFirst("COsMonitor::FilterAdd", __FILE__, __LINE__, true); item != nullptr;
       item = parsed->Lnk()->Next(item))
    entries.push_back(*static_cast<const OsUsbFind*>(item));
  parsed->Unlock();
  OS_DELETE(parsed);
  for (const OsUsbFind& entry : entries) {
    const OsUsbFind* found =
        m_posdevicelistfilter->Find("COsMonitor::FilterAdd", __FILE__, __LINE__, &entry, false, false);
    m_posdevicelistfilter->Unlock();
    if (found != nullptr) continue;
    if (!m_posdevicelistfilter->Lnk()->Add(&entry, nullptr, false)) {
      OS_LOG(1, "usbpnp>>> LinkCreate failed...<%s>", text);
      return false;
    }
    // The table is read by the watchers' callbacks as they write the PnP list files.
    std::lock_guard<std::mutex> hold(m_mtxCallbacks);
    uint32_t slot = 0;
    while (slot < kClientNames && m_aszClientNames[slot][0] != '\0' && strcmp(m_aszClientNames[slot], entry.szFolder) != 0)
      ++slot;
    if (slot == kClientNames)
      OS_LOG(1, "family name overflow...");
    else if (m_aszClientNames[slot][0] == '\0')
      SStrNcpy(m_aszClientNames[slot], kClientNameSize, entry.szFolder, kClientNameSize - 1);
  }
  char* copy = SStrDup(text, __FILE__, __LINE__);
  if (copy == nullptr) OS_LOG(1, "OsStrDup failed...");
  std::lock_guard<std::mutex> hold(m_mtxCallbacks);
  if (copy != nullptr) {
    FreeText(m_pszFilterText);
    m_pszFilterText = copy;
  }
  return true;
}

void COsMonitor::FilterRemove(const char* text) {
  OS_TRACE("usbpnp>>> FilterRemove: <%s>", text != nullptr ? text : "*whole list*");
  if (m_posdevicelistfilter == nullptr || m_posdevicelistfilter->Lnk() == nullptr) return;
  if (text == nullptr) {
    m_posdevicelistfilter->Lnk()->Remove(nullptr, true, true);
    return;
  }
  COsDeviceList* parsed = OS_NEW(COsDeviceList);
  if (parsed == nullptr || parsed->Lnk() == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    OS_DELETE(parsed);
    return;
  }
  if (parsed->Load(false, text) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> Load failed...");
    OS_DELETE(parsed);
    return;
  }
  std::vector<OsUsbFind> entries;
  for (void* item = parsed->Lnk()->LockFirst("COsMonitor::FilterRemove", __FILE__, __LINE__, true); item != nullptr;
       item = parsed->Lnk()->Next(item))
    entries.push_back(*static_cast<const OsUsbFind*>(item));
  parsed->Unlock();
  OS_DELETE(parsed);
  for (const OsUsbFind& entry : entries) m_posdevicelistfilter->LinkFree(&entry, true);
}
