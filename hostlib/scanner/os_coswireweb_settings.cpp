// The web-API exchanges that keep the host in step with the scanner: the settings
// request and the client's ".inquiry" and ".filter" files, the withdrawal of this PC's
// event registration, and the setup program's rebuild of the ".filter" file.
#include "hostlib/scanner/os_coswireweb_settings.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_coswebapi.h"
#include "hostlib/scanner/os_coswireweb_event.h"
#include "hostlib/scanner/os_coswireweb_read.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

using namespace nvq_wireweb;

namespace {

constexpr size_t kInquiryBuffer = 65536;
constexpr size_t kValueText = 512;  // what the settings reader takes of one value
constexpr size_t kSerialText = 64;
// A limit on the finished text, not a buffer that gets allocated. The comparisons use >= so that a
// list stays at 65535 characters at most, which leaves room for a terminating zero.
constexpr size_t kFilterBuffer = 65536;

// One value as the ".inquiry" file writes it (see OsWirewebInquiryText).
void InquiryValue(char* out, size_t size, const char* text) {
  // At each turn out holds a terminated text of used characters, with used below size. The caller
  // must give a size of at least 1, as the zero is written unasked.
  size_t used = 0;
  out[0] = 0;
  for (const char* p = text; *p;) {
    char piece[8];
    size_t taken = 1;
    // The percent sign is escaped here and not by the piece helper. The 4 bytes copied are the
    // three characters and their zero, so strlen below works for both branches.
    if (*p == '%') {
      memcpy(piece, "%25", 4);
    } else {
      taken = OsWirewebJsonPiece(p, piece);  // what the JSON reader takes back
    }
    const size_t length = strlen(piece);
    // The >= keeps a byte for the zero. With size 512 and 508 characters used, "%25" still fits
    // (511) and its zero lands on the last byte. With 509 used it gives 512, and the text ends
    // there without half an escape.
    if (used + length >= size) break;  // cut before the piece: the text stays readable
    memcpy(out + used, piece, length + 1);
    used += length;
    // The step is what the helper consumed, not the length it wrote, as one piece can be longer
    // than its source.
    p += taken;
  }
}

// How a member's bytes are read and printed. kDecimal and kHex both read four bytes and differ
// only in the format, while kText takes the field as a zero-terminated array inside the structure.
enum class Kind { kDecimal, kText, kHex };
struct InquiryMember {
  const char* name;
  Kind kind;
  size_t offset;
};
// The offset drops the field's type, so nothing checks that the kind fits it. Marking a number as
// kText would print its raw bytes as characters, and marking a text as kDecimal would print its
// first four bytes as a number.
#define NVQ_MEMBER(name, kind, field) {name, Kind::kind, offsetof(OsWebApiSettings, field)}
// The file's members in their order.
const InquiryMember kInquiryMembers[] = {
    NVQ_MEMBER("USB_HOST_CONNECTED", kDecimal, iUsbHostConnected),
    NVQ_MEMBER("ETH0_CARRIER_DETECTED", kDecimal, iEth0CarrierDetected),
    NVQ_MEMBER("ETH0_IP_ADDRESS", kText, szEth0IpAddress),
    NVQ_MEMBER("WIFI_IP_ADDRESS", kText, szWifiIpAddress),
    NVQ_MEMBER("ETH0_NETMASK", kText, szEth0Netmask),
    NVQ_MEMBER("WIFI_NETMASK", kText, szWifiNetmask),
    NVQ_MEMBER("ETH0_MAC_ADDRESS", kText, szEth0MacAddress),
    NVQ_MEMBER("WIFI_MAC_ADDRESS", kText, szWifiMacAddress),
    NVQ_MEMBER("WIFI_SIGNAL_STRENGTH", kDecimal, iWifiSignalStrength),
    NVQ_MEMBER("WIFI_LINK_QUALITY", kDecimal, iWifiLinkQuality),
    NVQ_MEMBER("WIFI_BITRATE", kText, szWifiBitrate),
    NVQ_MEMBER("WIFI_ESSID", kText, szWifiEssid),
    NVQ_MEMBER("LOW_POWER_MODE", kDecimal, iLowPowerMode),
    NVQ_MEMBER("FLATBED_CONNECTED", kDecimal, iFlatbedConnected),
    NVQ_MEMBER("SW_UPDATE_STATUS", kText, szSwUpdateStatus),
    NVQ_MEMBER("WIFI_MODE", kText, szWifiMode),
    NVQ_MEMBER("ETH0_IP_MODE", kText, szEth0IpMode),
    NVQ_MEMBER("WIFI_STA_IP_MODE", kText, szWifiStaIpMode),
    NVQ_MEMBER("Vid", kHex, lVid),
    NVQ_MEMBER("Pid", kHex, lPid),
    NVQ_MEMBER("Mfg", kText, szMfg),
    NVQ_MEMBER("Mdl", kText, szMdl),
    NVQ_MEMBER("DisplayName", kText, szDisplayName),
    NVQ_MEMBER("HostName", kText, szHostName),
    NVQ_MEMBER("SerialNum", kText, szSerialNum),
    NVQ_MEMBER("PlatformVersion", kText, szPlatformVersion),
    NVQ_MEMBER("DASHGraphicFormat", kText, szDashGraphicFormat),
    NVQ_MEMBER("DASHGraphicWidth", kText, szDashGraphicWidth),
    NVQ_MEMBER("DASHGraphicHeight", kText, szDashGraphicHeight),
    NVQ_MEMBER("UserMode", kText, szUserMode),
};
#undef NVQ_MEMBER

// Takes the pointer by reference and clears it, so a second call on the same variable does
// nothing. SettingsRequest relies on this when it hands the same reply pointer to the next try.
void FreeText(char*& text) {
  if (text) OsMemFree(text, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  text = nullptr;
}

// root/vudaduzidevaziro/filters, made when missing, and name in it.
void FiltersPath(char* out, size_t size, uint32_t rootTag, const char* name) {
  // One buffer serves for both the directory and the file. The directory must be created before
  // the name goes on, or a directory with the file's name would be made.
  OsFilePathCopy(out, size, CfgText(rootTag));
  (void)OsFilePathAppend(out, size, "vudaduzidevaziro");  // too long: the file cannot be had
  (void)OsFilePathAppend(out, size, "filters");
  // Shared: every account's processes write there; 261 when there; another failure
  // shows at the write.
  (void)OsFileCreateDirectory(out, OsCfgSecurityAttributes());
  (void)OsFilePathAppend(out, size, name);
}

// The second name is the 8.3 short form of the first. A process can be listed under either, so
// both are looked for.
bool InstallerRunning() {
  return OsProcessFind("set_up_wizard.exe", false, nullptr, 0) == OS_STS_SUCCESS ||
         OsProcessFind("SET_UP~1.EXE", false, nullptr, 0) == OS_STS_SUCCESS;
}

// The first "<serialnumber>" value of a device list (CDATA removed); empty when none.
void FilterSerial(const char* filter, char* out, size_t size) {
  // A filter that names several scanners is judged by its first serial number alone. The zero is
  // set here so that callers can test out[0] without looking at a result.
  if (!OsXmlGetTagValue(filter, "<serialnumber>", "</serialnumber>", out, size, true)) out[0] = 0;
}

// Without g_posmem the sum is 0 for any text. RefreshFilter then sees two equal sums and leaves
// the filter file as it is.
uint16_t Checksum(const char* text) {
  return g_posmem ? g_posmem->InternetChecksum(text, static_cast<int32_t>(strlen(text))) : 0;
}

// Appends every "<device>...</device>" block of list whose text holds "<usb>" (usb true)
// or does not (usb false) to out, each after "\r\n\t"; false when one does not fit.
bool AppendDevices(std::string& out, const char* list, bool usb, size_t limit) {
  for (const char* at = strstr(list, "<device>"); at; at = strstr(at, "<device>")) {
    const char* end = strstr(at, "</device>");
    // A block without its end tag stops the walk but is no failure: what was appended before it
    // stays, and the result is true.
    if (!end) break;
    end += strlen("</device>");
    const std::string block(at, static_cast<size_t>(end - at));
    // Moved past the block before the test below, so that a skipped block also advances the search
    // and the loop ends.
    at = end;
    if ((block.find("<usb>") != std::string::npos) != usb) continue;
    // The 3 is the length of "\r\n\t". With a limit of 65536 and 65000 characters in out, a block
    // of 532 fits (65535) and one of 533 does not. Blocks appended earlier remain in out on false,
    // so the caller has to discard the whole list.
    if (out.size() + 3 + block.size() >= limit) return false;
    out += "\r\n\t";
    out += block;
  }
  return true;
}

}  // namespace

// Builds the whole text in a string first and copies it only when it fits with its zero. On false
// out is therefore an empty text, never a cut one, except that a size of 0 leaves it untouched.
bool OsWirewebInquiryText(const OsWebApiSettings* settings, char* out, size_t size) {
  if (!size) return false;
  out[0] = 0;
  std::string text = "{\n\t\"SystemStatus\": {";
  const char* base = reinterpret_cast<const char*>(settings);
  bool first = true;
  for (const InquiryMember& member : kInquiryMembers) {
    char value[kValueText];
    if (member.kind == Kind::kText) {
      InquiryValue(value, sizeof value, base + member.offset);
    } else {
      uint32_t number = 0;
      // The number members have to be four bytes wide. kDecimal turns the bits back to signed, so
      // a signal strength of -60, held as 0xFFFFFFC4, is written as "-60". kHex pads to four
      // digits, so 0x4B0 becomes "0x04B0".
      memcpy(&number, base + member.offset, sizeof number);
      if (member.kind == Kind::kHex)
        (void)SStrPrintf(value, sizeof value, "0x%04X", number);  // fits
      else
        (void)SStrPrintf(value, sizeof value, "%d", static_cast<int32_t>(number));  // fits
    }
    // The comma goes before each member but the first, so the last one needs no special case.
    // Numbers are quoted like the texts.
    text += first ? "\n\t\t\"" : ",\n\t\t\"";
    first = false;
    text += member.name;
    text += "\":\"";
    text += value;
    text += "\"";
  }
  text += "\n\t}\n}";
  if (text.size() >= size) return false;
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// fresh wins wherever it has a value, and previous only fills the gaps. previous may be null.
void OsWirewebMergeSettings(const OsWebApiSettings* fresh, const OsWebApiSettings* previous, OsWebApiSettings* merged) {
  *merged = *fresh;
  // Stays empty when there is no usable previous record. The copies below then write empty texts
  // and zeros and need no test of their own.
  OsWebApiSettings old{};
  // Another scanner's values are not this one's.
  if (previous && previous->lVid == fresh->lVid && previous->lPid == fresh->lPid) old = *previous;
  // Concerns the merged record only. SettingsSteps goes on testing the flag in fresh, so a
  // connection remembered here does not start a filter refresh.
  if (merged->iUsbHostConnected == 0 && old.iUsbHostConnected != 0) merged->iUsbHostConnected = old.iUsbHostConnected;
  merged->iEth0CarrierDetected = 1;
  // The address stands for its whole group: without one, the mode, MAC address and netmask are
  // taken from the old record too, so that the four belong together.
  if (!merged->szEth0IpAddress[0]) {
    SStrCpy(merged->szEth0IpAddress, sizeof merged->szEth0IpAddress, old.szEth0IpAddress);
    SStrCpy(merged->szEth0IpMode, sizeof merged->szEth0IpMode, old.szEth0IpMode);
    SStrCpy(merged->szEth0MacAddress, sizeof merged->szEth0MacAddress, old.szEth0MacAddress);
    SStrCpy(merged->szEth0Netmask, sizeof merged->szEth0Netmask, old.szEth0Netmask);
  }
  // The same for the wireless group, with its link quality and signal strength. As the old record
  // is itself an earlier merge read back from the file, these values can outlive many exchanges in
  // which no address was reported.
  if (!merged->szWifiIpAddress[0]) {
    SStrCpy(merged->szWifiBitrate, sizeof merged->szWifiBitrate, old.szWifiBitrate);
    merged->iWifiLinkQuality = old.iWifiLinkQuality;
    merged->iWifiSignalStrength = old.iWifiSignalStrength;
    SStrCpy(merged->szWifiEssid, sizeof merged->szWifiEssid, old.szWifiEssid);
    SStrCpy(merged->szWifiIpAddress, sizeof merged->szWifiIpAddress, old.szWifiIpAddress);
    SStrCpy(merged->szWifiMacAddress, sizeof merged->szWifiMacAddress, old.szWifiMacAddress);
    SStrCpy(merged->szWifiMode, sizeof merged->szWifiMode, old.szWifiMode);
    SStrCpy(merged->szWifiNetmask, sizeof merged->szWifiNetmask, old.szWifiNetmask);
    SStrCpy(merged->szWifiStaIpMode, sizeof merged->szWifiStaIpMode, old.szWifiStaIpMode);
  }
  if (!merged->szHostName[0]) SStrCpy(merged->szHostName, sizeof merged->szHostName, old.szHostName);
}

// Without bWait the request is sent once and only the status decides. With bWait it is repeated
// until the scanner gives a settled answer. The lock is taken only when both bWait and bLock are
// set: SettingsRequest passes bLock 0 because GetApiConfigSettings already holds m_lApiLock.
EOSSTS COsWireweb::DeleteApiScannerEvent(uint8_t bDrain, uint8_t bWait, uint8_t bLock) {
  OS_TRACE("event>>> DeleteApiScannerEvent enter(%d,%d,%d)...", bDrain, bWait, bLock);
  OsSpinLockGuard api(&m_lApiLock, bWait && bLock);
  if (bDrain) Drain();
  char path[128];
  (void)SStrPrintf(path, sizeof path, "api/scanner/event?PCID=%s", m_szPcid);  // a GUID fits
  int32_t status = 0;
  if (!bWait) {
    const EOSSTS sent = WriteRead("DELETE", path, nullptr, 0, nullptr, nullptr, 100, 1, &status);
    (void)sent;  // without reading no answer is known: the status decides
    OS_TRACE("event>>> DeleteApiScannerEvent exit (%d) not waiting...", static_cast<int>(status));
    // 404 and 405 count as done, since no registration is left to withdraw. A status still at 0
    // ends as OS_STS_FAIL in this mode, unlike in the waiting one.
    if (status == 200 || status == 404 || status == 405) return OS_STS_SUCCESS;
    return status == 403 ? OS_STS_NOTOWNER : OS_STS_FAIL;
  }
  EOSSTS result = OS_STS_SUCCESS;
  for (;;) {
    // Tested before each request, so it also ends the repeats after a 429. Those have no count of
    // their own: at 100 ms apart they go on until another answer comes or the object stops.
    if (m_bStopped) {
      result = OS_STS_SUCCESS;  // a stopping object asks no more
      break;
    }
    char* reply = nullptr;
    int32_t length = 0;
    result = WriteRead("DELETE", path, nullptr, 0, &reply, &length, 2000, 1, &status);
    if (reply) OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    // Looked at before the result of WriteRead, so that these two statuses mean success even when
    // the exchange itself was reported as failed.
    if (status == 404 || status == 405) {
      result = OS_STS_SUCCESS;
      break;
    }
    if (status == 429) {
      (void)OsSleep(100, __FILE__, __LINE__);
      continue;
    }
    // Over the network the request succeeds whatever the scanner answered: a refusal
    // is no withdrawal.
    if (result == OS_STS_SUCCESS && status != 0 && status != 200) result = OS_STS_FAIL;
    break;
  }
  api.Unlock();
  OS_TRACE("event>>> DeleteApiScannerEvent exit...(%d)", static_cast<int>(status));
  // 403 overrides whatever result holds, so the caller can tell a registration owned by someone
  // else from a failed exchange.
  return status == 403 ? OS_STS_NOTOWNER : result;
}

// On success *reply belongs to the caller, who frees it; on failure it is null. It must be null on
// entry, because a failed try frees whatever it points to.
EOSSTS COsWireweb::SettingsRequest(uint8_t bDeleteFirst, char** reply) {
  int failures = 0;
  for (;;) {
    // Inside the loop, so the withdrawal is repeated before each try. bLock is 0 as the caller has
    // to hold m_lApiLock by now.
    if (bDeleteFirst) (void)DeleteApiScannerEvent(1, 1, 0);  // the settings request follows whatever it gives
    int32_t status = 0;
    int32_t length = 0;
    EOSSTS result = WriteRead("GET", "api/config/settings", nullptr, 0, reply, &length, 5000, 0, &status);
    // Over the network the request succeeds whatever the status: only 200 is a reply.
    if (result == OS_STS_SUCCESS && status != 0 && status != 200) result = OS_STS_FAIL;
    if (result == OS_STS_SUCCESS) return OS_STS_SUCCESS;
    FreeText(*reply);
    // Busy answers count here too, though they never end the loop themselves. After two 429
    // answers, a first 500 makes this 3 and the call gives up at once.
    ++failures;
    if (status == 429 || status == 408) {
      OS_LOG(1, "event>>> WriteRead failed...GET %s/api/config/settings, retrying", m_szBaseUrl);
      (void)OsSleep(100, __FILE__, __LINE__);
      // A scanner that keeps asking to wait must not hold a stopping object.
      if (m_bStopped) return OS_STS_FAIL;
      continue;
    }
    if (failures >= 3) {
      OS_LOG(1, "event>>> WriteRead failed...GET %s/api/config/settings, retrying", m_szBaseUrl);
      return OS_STS_FAIL;
    }
    // Other failures are tried again without a pause, up to the third.
    if (m_bStopped) return OS_STS_FAIL;
  }
}

// Rebuilds the filter text from the device configuration and the fresh settings, and writes it
// only when its checksum differs from the file's. *updated becomes true only after a successful
// write; a scanner without USB or serial number is success with nothing done.
EOSSTS COsWireweb::RefreshFilter(const OsWebApiSettings* fresh, const char* reply, bool* updated) {
  if (fresh->iUsbHostConnected == 0) {
    OS_TRACE("event>>> USB not detected (this is okay)...<%s>", reply);
    return OS_STS_SUCCESS;
  }
  if (!fresh->szSerialNum[0]) {
    OS_TRACE("event>>> Missing inquiry's serial number...<%s>", reply);
    return OS_STS_SUCCESS;
  }
  char* filter = nullptr;
  uint32_t count = 0;
  EOSSTS result = OsFileReadFile(m_szFilterFile, &filter, true, 0, &count, 5000);
  // A filter is only refreshed, never created here. A failed read gives its own error back, while
  // an empty file that could be read gives success.
  if (result != OS_STS_SUCCESS || !filter || !filter[0]) {
    OS_TRACE("event>>> Filter file not found, or empty...<%s> <%s>", reply, m_szFilterFile);
    FreeText(filter);
    return result;
  }
  char serial[kSerialText];
  FilterSerial(filter, serial, sizeof serial);
  // Only traced: the rebuild goes on, as the checksums decide whether the file is written.
  if (!serial[0]) OS_TRACE("event>>> Missing filter file's serial number...<%s> <%s>", reply, filter);
  // The text is cut down in place to the content of its "devdevicelist" element further down, so
  // it no longer holds the full configuration after that.
  char* config = OsUsbDeviceConfig(nullptr);
  COsDeviceList* list = nullptr;
  OsUsbFind* array = nullptr;
  char* text = nullptr;
  COsWebApi webapi;
  result = OS_STS_FAIL;
  // Each branch of this chain is tried only when the steps before it worked, and result stays
  // OS_STS_FAIL until the write or the matching checksum sets it. All branches meet at the release
  // below, where what was not reached is still null.
  if (!config || !config[0]) {
    OS_LOG(1, "event>>> OsUsbDeviceConfig failed...<%s> <%s>", reply, m_szFilterFile);
  } else if (!(list = OS_NEW(COsDeviceList))) {
    OS_LOG(1, "event>>> OsMemNew failed...");
  } else if (!OsXmlGetTagValue(config, "<devdevicelist>", "</devdevicelist>", config, strlen(config) + 1, true) ||
             list->Load(false, config) != OS_STS_SUCCESS) {
    OS_LOG(1, "event>>> Load failed...<%s> <%s>", reply, config);
  } else if (!(array = webapi.BuildOsUsbFindArray(fresh, list, ""))) {
    OS_LOG(1, "event>>> BuildOsUsbFindArray failed...<%s> <%s>", reply, config);
  } else if (!(text = webapi.CreateDeviceList(fresh, array, list))) {
    OS_LOG(1, "event>>> CreateDeviceList failed...");
  } else if (Checksum(filter) != Checksum(text)) {
    OS_TRACE("usbpnp>>> COsMonitor::FilterSet: <%s> <%s>", m_szFilterFile, text);
    result = OsFileWriteShared(m_szFilterFile, text, false, 10000);
    if (result != OS_STS_SUCCESS)
      OS_LOG(1, "event>>> COsMonitor::FilterSet: OsFileWriteFile failed...<%s> %d", m_szFilterFile,
             static_cast<int>(result));
    else
      *updated = true;
  } else {
    OS_TRACE("event>>> No change to the filter data (CRC matches)...");
    result = OS_STS_SUCCESS;
  }
  FreeText(text);
  if (array) OsMemFree(array, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  OS_DELETE(list);
  FreeText(config);
  FreeText(filter);
  return result;
}

// Reads the last record, asks the scanner, writes the merged record and then decides on the
// filter. The record has to be read first, because the write replaces it.
EOSSTS COsWireweb::SettingsSteps(uint8_t bDeleteFirst, OsWebApiSettings* fresh, bool* updated) {
  char path[OS_FILE_PATH_SIZE];
  if (m_szTestFolder[0]) {
    OsFilePathCopy(path, sizeof path, m_szTestFolder);
    (void)OsFilePathAppend(path, sizeof path, "test.inquiry");  // too long: the file cannot be had
  } else {
    char name[256];
    (void)SStrPrintf(name, sizeof name, "%s.inquiry", CfgText(OS_CFGTAG_MODELDIRECTORYREAL));  // as above
    FiltersPath(path, sizeof path, OS_CFGTAG_ROOTCOMMONDIRECTORY, name);
  }
  COsWebApi* webapi = OS_NEW(COsWebApi);
  if (!webapi) {
    OS_LOG(1, "event>>> OsMemNew failed...<%s>", path);
    return OS_STS_FAIL;
  }
  EOSSTS result = OS_STS_SUCCESS;
  OsWebApiSettings previous{};
  char* text = nullptr;
  uint32_t count = 0;
  // A file that cannot be read is no error: previous stays zero, as on a first run. One that is
  // read but does not parse ends the call before the scanner is asked.
  if (OsFileReadFile(path, &text, true, 0, &count, 2000) == OS_STS_SUCCESS && text) {
    OS_TRACE("usbpnp>>> USB <%s>", text);
    if (!webapi->ParseSettings(text, &previous, true)) {
      OS_LOG(1, "event>>> Load failed...<%s>", text);
      result = OS_STS_FAIL;
    }
  }
  FreeText(text);
  char* reply = nullptr;
  if (result == OS_STS_SUCCESS) result = SettingsRequest(bDeleteFirst, &reply);
  if (result == OS_STS_SUCCESS) {
    OS_TRACE("event>>> inquiry=<%s>", reply ? reply : "");
    OS_TRACE("event>>> USB <%s>", reply ? reply : "");
    // fresh is emptied on a failed parse because GetApiConfigSettings stores it whatever the
    // result is.
    if (!reply || !webapi->ParseSettings(reply, fresh, true)) {
      OS_LOG(1, "event>>> Load failed...<%s>", reply ? reply : "");
      *fresh = OsWebApiSettings{};
      result = OS_STS_FAIL;
    }
  }
  OS_DELETE(webapi);
  if (result != OS_STS_SUCCESS) {
    FreeText(reply);
    return result;
  }
  // Another scanner's record counts for nothing from here on.
  if (previous.lVid != fresh->lVid || previous.lPid != fresh->lPid) previous = OsWebApiSettings{};
  OsWebApiSettings merged;
  // The merge goes to the file only. The decisions below use fresh, so an address that the scanner
  // no longer reports counts as a change even though the file keeps it.
  OsWirewebMergeSettings(fresh, &previous, &merged);
  char* inquiry = static_cast<char*>(OsMemAlloc(kInquiryBuffer, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (!inquiry) {
    OS_LOG(1, "event>>> OsMemAlloc failed...");
    FreeText(reply);
    return OS_STS_FAIL;
  }
  (void)OsWirewebInquiryText(&merged, inquiry, kInquiryBuffer);  // 30 values of at most 511 characters fit
  result = OsFileWriteShared(path, inquiry, false, 10000);
  FreeText(inquiry);
  if (result != OS_STS_SUCCESS) {
    OS_LOG(1, "event>>> OsFileWriteFile failed...<%s>", path);
  } else if (InstallerRunning()) {
    OS_TRACE("event>>> installer detected, we wrote .inquiry, we're done...");
  } else if (previous.lVid != 0 && fresh->iUsbHostConnected == 0) {
    // Nothing changed that the filter names.
  } else if (!Unchanged(fresh, &previous)) {
    // CfgNumber gives 0 for an unset value too, so the filter is refreshed only where the setting
    // is present and not 0.
    if (CfgNumber(OS_CFGTAG_FORCEUSBUPDATESFILTERFILE) == 0) {
      OS_TRACE("event>>> skip updating the filter file (const.ini)...");
    } else {
      // Only the scanner service (or its test tool) keeps the filter.
      char application[256];
      // Lowered in a copy, as the configuration's own text is const. The names below then match
      // anywhere in it, whatever its case.
      SStrCpy(application, sizeof application, CfgText(OS_CFGTAG_APPLICATION));
      for (char* p = application; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
      if (strstr(application, "vudaduzidevaziro") || strstr(application, "rareri"))
        result = RefreshFilter(fresh, reply ? reply : "", updated);
    }
  }
  FreeText(reply);
  return result;
}

// True means the filter needs no refresh. On a first run previous is all zero, so a scanner with a
// vendor number comes out as changed.
bool COsWireweb::Unchanged(const OsWebApiSettings* fresh, const OsWebApiSettings* previous) {
  if (fresh->lVid != previous->lVid || fresh->lPid != previous->lPid ||
      strcmp(fresh->szHostName, previous->szHostName) != 0 || strcmp(fresh->szSerialNum, previous->szSerialNum) != 0 ||
      strcmp(fresh->szEth0IpAddress, previous->szEth0IpAddress) != 0 ||
      strcmp(fresh->szWifiIpAddress, previous->szWifiIpAddress) != 0)
    return false;
  char* filter = nullptr;
  uint32_t count = 0;
  if (OsFileReadFile(m_szFilterFile, &filter, true, 0, &count, 5000) != OS_STS_SUCCESS || !filter) {
    FreeText(filter);
    return true;  // no filter to keep in step
  }
  char serial[kSerialText];
  FilterSerial(filter, serial, sizeof serial);
  FreeText(filter);
  // The settings match at this point, so this catches a filter file that names another scanner.
  // Case is ignored here, unlike in the comparison of the two records above.
  return strcasecmp(serial, previous->szSerialNum) == 0;
}

// Holds m_lApiLock over the whole exchange and until the settings are stored, so the steps below
// it must not take that lock again.
EOSSTS COsWireweb::GetApiConfigSettings(uint8_t bDeleteFirst) {
  OS_TRACE("event>>> GetApiConfigSettings enter...");
  OsSpinLockGuard api(&m_lApiLock);
  OsWebApiSettings fresh{};
  bool updated = false;
  const EOSSTS result = SettingsSteps(bDeleteFirst, &fresh, &updated);
  // Stored on failure too: after a failed request the member holds empty settings, not the last
  // good ones.
  m_oswebapisettings = fresh;
  api.Unlock();
  // updated is set only after a successful filter write, so no error is hidden by returning
  // OS_STS_UPDATE in place of result.
  if (updated) {
    OS_TRACE("event>>> GetApiConfigSettings exit...OS_STS_UPDATE");
    return OS_STS_UPDATE;
  }
  OS_TRACE("event>>> GetApiConfigSettings exit...OS_STS_SUCCESS");
  return result;
}

// Joins two sources: the USB devices come from the current configuration, the others from the
// existing filter file. A rebuild thus renews the USB entries and keeps the scanners added by
// other means.
bool OsUsbSetupFilterFileWrite() {
  char name[256];
  (void)SStrPrintf(name, sizeof name, "%s.filter", CfgText(OS_CFGTAG_MODELDIRECTORYREAL));  // longer: no file
  char path[OS_FILE_PATH_SIZE];
  FiltersPath(path, sizeof path, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, name);
  char* config = OsUsbDeviceConfig(nullptr);
  if (!config || !config[0]) {
    OS_LOG(1, "DeviceConfig failed...");
    FreeText(config);
    return false;
  }
  std::string list = "<devicelist>";
  bool fits = true;
  // The element's content replaces config in place. When there is none, the list goes on with the
  // old file's devices alone.
  if (OsXmlGetTagValue(config, "<devicelist>", "</devicelist>", config, strlen(config) + 1, true))
    fits = AppendDevices(list, config, true, kFilterBuffer);
  FreeText(config);
  for (size_t at; (at = list.find("<usenewpnplist>true</usenewpnplist>")) != std::string::npos;)
    list.erase(at, strlen("<usenewpnplist>true</usenewpnplist>"));
  char* old = nullptr;
  uint32_t count = 0;
  // A missing old file is fine, as on a first setup. When the USB devices already did not fit, the
  // file is not read at all.
  if (fits && OsFileReadFile(path, &old, true, 0, &count, 5000) == OS_STS_SUCCESS && old)
    fits = AppendDevices(list, old, false, kFilterBuffer);
  FreeText(old);
  list += "\r\n</devicelist>";
  // Tested again because the closing tag adds 15 characters after the checks in AppendDevices: a
  // list of 65530 passes there and is refused here at 65545.
  if (!fits || list.size() >= kFilterBuffer) {
    // A list cut short would drop scanners from the filter: the old one stays.
    OS_LOG(1, "usbpnp>>> the device list does not fit %u bytes...<%s>", static_cast<unsigned>(kFilterBuffer), path);
    return false;
  }
  if (OsFileWriteShared(path, list.c_str(), false, 5000) != OS_STS_SUCCESS) {
    OS_LOG(1, "OsFileWriteFile failed...");
    return false;
  }
  return true;
}

// The order matters: the task is handed over before the start, and the filter is written only
// between a successful start and the stop. The stop is called even when the start failed.
extern "C" bool OsUsbSetupFilterFile(void) {
  // The receiver reads the task's elements, not its bytes attribute: it carries the
  // task's true length all the same.
  static const char kBody[] =
      "\n\t<interfaceopen>\n\t\t<callername>setup</callername>\n\t\t<logging>on</logging>\n\t\t<logginglevel>1"
      "</logginglevel>\n\t</interfaceopen>\n</task>";
  char task[512];
  // The number is printed with exactly 20 digits, so a literal of the same shape gives the length
  // before anything is printed. Here that is 90 for the head and 133 for the body, so bytes ends
  // in 223.
  const size_t head = strlen("<task bytes='00000000000000000000' id='00000000000000000001' reply='00000000000000000000'>");
  (void)SStrPrintf(task, sizeof task, "<task bytes='%020u' id='00000000000000000001' reply='00000000000000000000'>%s",
                   static_cast<unsigned>(head + strlen(kBody)), kBody);  // fits
  (void)OsServicesInterfaceOpen(task, false);  // a failure leaves the defaults: the start decides
  bool written = false;
  if (OsServicesStart(nullptr) == OS_STS_SUCCESS) written = OsUsbSetupFilterFileWrite();
  (void)OsServicesStop();  // always 0
  return written;
}
