// The client callbacks: the callback documents, the slot-list path and the per-client
// path, with the connection-change record handed to the device object.
#include "hostlib/scanner/os_cosmonitor_callbacks.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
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
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsresolver.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitor_filter.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosmonitorcachemgr.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbimpl.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_scannercfg.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"

namespace {

constexpr size_t kWorkBuffer = 65536;  // the slot-list change document, 65,535 characters
constexpr size_t kDeviceText = 2048;   // one device's inner text, 2,047 characters
// Applies to each request by itself. SingleUserCheck can send a GET and then a DELETE while
// ClientListEntry's caller holds the lock of the change list, so one network device may take two
// of these waits on top of its name lookup.
constexpr int32_t kHttpTimeoutMs = 1000;
// The wait passed to ReadText for the user list, the inquiry settings and the PC id file.
constexpr int32_t kSettingsLockMs = 5000;

// The process-wide lock of the unregister check.
volatile uint32_t s_lUnregisterLock = 0;

// Null means the OS clock. They are atomic so that OsMonitorSetClock can store on one thread while
// a watcher's thread loads.
std::atomic<OsMonitorClockFn> s_pfnProcessStart{nullptr};
std::atomic<OsMonitorClockFn> s_pfnNow{nullptr};

// The pointer is loaded once into a local, so the null test and the call see the same value even
// if OsMonitorSetClock runs in between. Now works the same way.
int64_t ProcessStart() {
  const OsMonitorClockFn clock = s_pfnProcessStart.load();
  return clock != nullptr ? clock() : OsProcessGetStartTime(0);
}
int64_t Now() {
  const OsMonitorClockFn clock = s_pfnNow.load();
  return clock != nullptr ? clock() : OsTimeNow();
}

// A CDATA value: one pass can join what is left around a removed "]]>" into a new one
// ("]]]]>>"); each pass removes at least three bytes, so this ends.
void FilterCdata(char* out, size_t size, const char* value) {
  (void)OsXmlTaskFilterValue(out, size, value != nullptr ? value : "", true);  // removed bytes are only traced
  while (strstr(out, "]]>") != nullptr) {
    // The text is copied first because out is both the source and the target of the next pass.
    const std::string again(out);
    (void)OsXmlTaskFilterValue(out, size, again.c_str(), true);  // as above
  }
}
// For values that stand directly between tags, with no CDATA section around them. A null value
// becomes empty text, as in FilterCdata.
void FilterPlain(char* out, size_t size, const char* value) {
  (void)OsXmlTaskFilterValue(out, size, value != nullptr ? value : "", false);  // as above
}

// Judges an snprintf result: a negative value is an error, and one equal to size means the text
// was cut, since the terminator needs the last byte. With size 16, a result of 15 fits and 16 does
// not. The buffer is emptied on failure so that no half document can be delivered.
bool Written(char* out, size_t size, int written) {
  if (written >= 0 && static_cast<size_t>(written) < size) return true;
  out[0] = '\0';
  return false;
}

// Changes the text in place. The cast matters: tolower on a negative char is undefined, and bytes
// above 127 may be negative.
void Lower(char* text) {
  for (; *text != '\0'; ++text) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

// The element's text (CDATA unwrapped), cut to size; empty when missing.
void TagText(const char* xml, const char* name, char* out, size_t size) {
  out[0] = '\0';
  // The tag is matched exactly, so an element written with attributes is not found, and the first
  // match in the text wins.
  const std::string open = std::string("<") + name + ">";
  const std::string close = std::string("</") + name + ">";
  const char* begin = strstr(xml, open.c_str());
  if (begin == nullptr) return;
  begin += open.size();
  const char* end = strstr(begin, close.c_str());
  if (end == nullptr) return;
  std::string value(begin, static_cast<size_t>(end - begin));
  // The wrapper is 9 characters in front and 3 behind, so "<![CDATA[ab]]>" has 14 and leaves the 2
  // from position 9. The test for 12 keeps the two ends from overlapping and the subtraction from
  // wrapping. A value with blanks before the wrapper is left as it is.
  if (value.compare(0, 9, "<![CDATA[") == 0 && value.size() >= 12 && value.compare(value.size() - 3, 3, "]]>") == 0)
    value = value.substr(9, value.size() - 12);
  SStrNcpy(out, size, value.c_str(), size - 1);
}

// A decimal number's leading part; 0 when there is none.
int64_t Number(const char* text) {
  // strtoll sets errno on a range error but does not clear it on success, so an old error would
  // otherwise turn a good number into 0. A number out of range gives 0 instead of the clamped
  // limit, and "12abc" gives 12.
  errno = 0;
  const long long value = strtoll(text, nullptr, 10);
  return errno == 0 ? static_cast<int64_t>(value) : 0;
}

const char* Cfg(uint32_t tag) { return scanner_cfg::Cfg(tag); }

// RootCommonDirectory/vudaduzidevaziro/<folder>/<name>: false when it does not fit.
bool DataPath(const char* folder, const char* name, char* out, size_t size) {
  SStrCpy(out, size, Cfg(OS_CFGTAG_ROOTCOMMONDIRECTORY));
  // Counts the characters without the terminator, which is why need equal to size is refused. A
  // root of 10 characters with "lists" and "user.list" needs 10 + 18 + 5 + 1 + 9 = 43, so size
  // must be at least 44. An empty root is refused too, or the path would start at the wrong place.
  const size_t need = strlen(out) + strlen("/vudaduzidevaziro/") + strlen(folder) + 1 + strlen(name);
  if (out[0] == '\0' || need >= size) return false;
  (void)OsFilePathAppend(out, size, "vudaduzidevaziro");  // fits: measured above
  (void)OsFilePathAppend(out, size, folder);              // as above
  (void)OsFilePathAppend(out, size, name);                // as above
  return true;
}

// A whole file (OsMemFree), or null when it is missing or unreadable.
char* ReadText(const char* path, int32_t timeoutMs) {
  if (OsFileExists(path) != 1) return nullptr;
  char* text = nullptr;
  uint32_t count = 0;
  if (OsFileReadFile(path, &text, true, 0, &count, timeoutMs) != OS_STS_SUCCESS) return nullptr;
  return text;
}

void FreeText(char* text) {
  if (text != nullptr) OsMemFree(text, __FILE__, __LINE__, 0, true);
}

// A JSON value's text cut to size; empty when missing.
// textOnly: a value of another type (a number, an object) counts as missing.
void JsonText(COsJson& json, const char* key, std::string& scratch, char* out, size_t size, bool textOnly = false) {
  // The value is read into scratch first and cut only by the copy into out. Callers size scratch
  // to the whole JSON text plus a terminator, so a long value is shortened here and not lost for
  // want of room.
  out[0] = '\0';
  int32_t type = OS_JSONTYPE_NONE;
  if (!json.GetValue(key, &scratch[0], static_cast<int32_t>(scratch.size()), &type, false, nullptr)) return;
  if (textOnly && type != OS_JSONTYPE_STRING) return;
  SStrNcpy(out, size, scratch.c_str(), size - 1);
}

// Looks for the name anywhere in the configured application text, whatever its case.
// SlotListElement uses the answer to let just the service start button programs.
bool IsServiceProcess() {
  std::string application = Cfg(OS_CFGTAG_APPLICATION);
  for (char& c : application) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return application.find("vudaduzidevaziro") != std::string::npos;
}

// A PC id goes into a URL's query: only the characters of its GUID form.
bool PcidUsable(const char* pcid) {
  if (pcid[0] == '\0') return false;
  for (const char* p = pcid; *p != '\0'; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '{' && *p != '}') return false;
  return true;
}

// The missing element is tested for separately because TagText gives empty text for both a missing
// and an empty one. The search starts at the events element, so tags of the same name before it
// are ignored. The user name, owner and source stay zero, as the caller cleared them.
bool ReadXmlRecord(const char* text, OsMonitorEventsRecord* out) {
  const char* events = strstr(text, "<events>");
  if (events == nullptr || strstr(events, "<buttonnumber>") == nullptr) return false;
  char number[64];
  TagText(events, "buttonnumber", number, sizeof number);
  SStrCpy(out->szEvent, sizeof out->szEvent, number);
  // Lowered because ClientEventsRecord compares the event with "monitoring" exactly.
  Lower(out->szEvent);
  char stamp[32];
  TagText(events, "timestamp", stamp, sizeof stamp);
  out->llTimestamp = Number(stamp);
  TagText(events, "programstart", out->szProgram, sizeof out->szProgram);
  return true;
}

bool ReadJsonRecord(const char* text, OsMonitorEventsRecord* out) {
  const size_t length = strlen(text);
  // JsonText passes the scratch size, which is length + 1, as an int32_t. Refusing INT32_MAX
  // itself keeps that sum in range.
  if (length >= static_cast<size_t>(INT32_MAX)) return false;
  COsJson json;
  if (!json.Load(text, nullptr, false)) return false;
  // No value is longer than the text it was read from.
  std::string scratch(length + 1, '\0');
  char stamp[32];
  // Read without textOnly, so a timestamp written as a JSON number or as a quoted string both
  // reach Number.
  JsonText(json, "timestamp", scratch, stamp, sizeof stamp);
  out->llTimestamp = Number(stamp);
  // Presence is kept apart from the text, because a name that is there but empty still replaces
  // the monitor's user name, while a missing one leaves it alone.
  out->bHasUserName = json.GetValue("username", nullptr, 0, nullptr, false, nullptr) ? 1 : 0;
  JsonText(json, "username", scratch, out->szUserName, sizeof out->szUserName);
  JsonText(json, "Source", scratch, out->szSource, sizeof out->szSource);
  Lower(out->szSource);
  JsonText(json, "Event", scratch, out->szEvent, sizeof out->szEvent);
  Lower(out->szEvent);
  JsonText(json, "owner", scratch, out->szOwner, sizeof out->szOwner);
  // A program is a path: only a text names one.
  JsonText(json, "program", scratch, out->szProgram, sizeof out->szProgram, true);
  return true;
}

}  // namespace

// ---- The documents ----

bool OsMonitorSlotListDocument(char* out, size_t size, bool connected, const char* userName, const char* device) {
  // The device text is markup and goes in unfiltered, so the caller must pass well-formed inner
  // elements without the device tags. Null gives an empty device. A document that does not fit
  // returns false and leaves out empty.
  if (out == nullptr || size == 0) return false;
  char user[256];
  FilterCdata(user, sizeof user, userName);
  const int written =
      snprintf(out, size,
               "<callback>\r\n\t<event>%s</event>\r\n\t<username><![CDATA[%s]]></username>\r\n\t<device>\r\n\t\t%s"
               "</device>\r\n</callback>",
               connected ? "connected" : "disconnected", user, device != nullptr ? device : "");
  return Written(out, size, written);
}

bool OsMonitorSlotListButtonDocument(char* out, size_t size, const char* userName, const char* button) {
  if (out == nullptr || size == 0) return false;
  char user[256];
  char number[64];
  FilterCdata(user, sizeof user, userName);
  FilterPlain(number, sizeof number, button);
  const int written = snprintf(
      out, size, "<callback>\n\t<event>button</event>\n\t<username><![CDATA[%s]]></username>\t<button>%s</button>\n</callback>",
      user, number);
  return Written(out, size, written);
}

// The graphic elements are written even when their values are empty, which is what happens when
// the client has no readable inquiry settings.
bool OsMonitorClientConnectedDocument(char* out, size_t size, const char* userName, const char* graphicFormat,
                                      const char* graphicWidth, const char* graphicHeight, const char* device) {
  if (out == nullptr || size == 0) return false;
  char user[256];
  char format[128];
  char width[16];
  char height[16];
  FilterCdata(user, sizeof user, userName);
  FilterCdata(format, sizeof format, graphicFormat);
  FilterPlain(width, sizeof width, graphicWidth);
  FilterPlain(height, sizeof height, graphicHeight);
  const int written = snprintf(
      out, size,
      "<callback><event>connected</event><username><![CDATA[%s]]></username><dashgraphicformat><![CDATA[%s]]>"
      "</dashgraphicformat><dashgraphicwidth>%s</dashgraphicwidth><dashgraphicheight>%s</dashgraphicheight>"
      "<device>%s</device></callback>",
      user, format, width, height, device != nullptr ? device : "");
  return Written(out, size, written);
}

bool OsMonitorClientDisconnectedDocument(char* out, size_t size, const char* userName, const char* device) {
  if (out == nullptr || size == 0) return false;
  char user[256];
  FilterCdata(user, sizeof user, userName);
  const int written = snprintf(
      out, size, "<callback><event>disconnected</event><username><![CDATA[%s]]></username><device>%s</device></callback>",
      user, device != nullptr ? device : "");
  return Written(out, size, written);
}

bool OsMonitorClientMonitoringDocument(char* out, size_t size, const char* userName) {
  if (out == nullptr || size == 0) return false;
  char user[256];
  FilterCdata(user, sizeof user, userName);
  const int written =
      snprintf(out, size, "<callback><event>monitoring</event><username><![CDATA[%s]]></username></callback>", user);
  return Written(out, size, written);
}

bool OsMonitorClientButtonDocument(char* out, size_t size, const char* userName, const char* owner, const char* source,
                                   const char* button) {
  if (out == nullptr || size == 0) return false;
  char user[256];
  char who[512];
  char from[64];
  char number[64];
  FilterCdata(user, sizeof user, userName);
  FilterCdata(who, sizeof who, owner);
  FilterPlain(from, sizeof from, source);
  FilterPlain(number, sizeof number, button);
  const int written = snprintf(out, size,
                               "<callback><event>button</event><username><![CDATA[%s]]></username><owner><![CDATA[%s]]>"
                               "</owner><source>%s</source><button>%s</button></callback>",
                               user, who, from, number);
  return Written(out, size, written);
}

// The source element is left out when the source is empty after filtering, so a value made up
// wholly of removed bytes is treated like a missing one.
bool OsMonitorClientEventDocument(char* out, size_t size, const char* event, const char* userName, const char* source) {
  if (out == nullptr || size == 0) return false;
  char what[64];
  char user[256];
  char from[64];
  FilterPlain(what, sizeof what, event);
  FilterCdata(user, sizeof user, userName);
  FilterPlain(from, sizeof from, source);
  const int written =
      from[0] != '\0'
          ? snprintf(out, size,
                     "<callback><event>%s</event><username><![CDATA[%s]]></username><source>%s</source></callback>", what,
                     user, from)
          : snprintf(out, size, "<callback><event>%s</event><username><![CDATA[%s]]></username></callback>", what, user);
  return Written(out, size, written);
}

bool OsMonitorClientUnregisterDocument(char* out, size_t size, const char* userName, bool uninstall,
                                       uint64_t processId) {
  if (out == nullptr || size == 0) return false;
  char user[256];
  FilterCdata(user, sizeof user, userName);
  const int written = snprintf(out, size,
                               "<callback><event>unregister</event><username><![CDATA[%s]]></username><reason>%s"
                               "</reason><pid>%llu</pid></callback>",
                               user, uninstall ? "uninstall" : "install", static_cast<unsigned long long>(processId));
  return Written(out, size, written);
}

// ---- The events record and the age rule ----

bool OsMonitorReadEventsRecord(const char* text, OsMonitorEventsRecord* out) {
  if (out == nullptr) return false;
  // Cleared before the text is looked at, so a null text also leaves a zeroed record behind.
  memset(out, 0, sizeof *out);
  if (text == nullptr) return false;
  const char* first = text;
  while (*first != '\0' && isspace(static_cast<unsigned char>(*first))) ++first;
  // The first character that is not blank picks the reader: "<" means XML, and anything else,
  // empty text included, is tried as JSON.
  const bool read = *first == '<' ? ReadXmlRecord(first, out) : ReadJsonRecord(text, out);
  if (!read) memset(out, 0, sizeof *out);
  return read;
}

// Goes by the leading number: "3" is a button, while "monitoring" and "0" both give 0 and are sent
// as plain events.
bool OsMonitorEventIsButton(const char* event) { return event != nullptr && Number(event) != 0; }

// With a process start of 1000 and a grace of 1, an event at 999 reaches 1000 and is taken. One at
// 998 reaches 999 and is dropped when now is 1000 or later. If now is 900, the clock was set back,
// the comparison means nothing, and the event is taken. A sum that overflows downwards goes on to
// the same clock test.
OsMonitorAge OsMonitorEventAge(int64_t eventTime, int64_t grace, int64_t processStart, int64_t now) {
  int64_t latest = 0;
  // A sum past the range is far in the future (taken) or far in the past.
  const bool overflow = __builtin_add_overflow(eventTime, grace, &latest);
  if (overflow ? grace > 0 : latest >= processStart) return OsMonitorAge::kTaken;
  return now >= processStart ? OsMonitorAge::kDropped : OsMonitorAge::kTakenClockBack;
}

// Null for either function puts the OS clock back in its place.
void OsMonitorSetClock(OsMonitorClockFn processStart, OsMonitorClockFn now) {
  s_pfnProcessStart.store(processStart);
  s_pfnNow.store(now);
}

// ---- The monitor's steps ----

bool COsMonitor::EventTaken(int64_t eventTime, int64_t grace) {
  switch (OsMonitorEventAge(eventTime, grace, ProcessStart(), Now())) {
    case OsMonitorAge::kTaken: return true;
    case OsMonitorAge::kDropped:
      OS_TRACE("usbpnp>>> We spotted an event older than our process, skipping it...");
      return false;
    case OsMonitorAge::kTakenClockBack:
      OS_TRACE(
          "usbpnp>>> We spotted an event older than our process, but the current time is less than our process start "
          "time, so we're accepting the event...");
      return true;
  }
  // Reached only by a value outside the three cases, since each of them returns.
  return false;
}

// The dev2drv flag adds a trace line and changes nothing about the delivery. That line is written
// before the callback test, so it appears even when no callback is set.
void COsMonitor::Deliver(const char* text, bool dev2drv) {
  if (dev2drv) OS_TRACE("<DEV2DRV>%s</DEV2DRV>", text);
  if (m_pfnCallback == nullptr) return;
  OS_TRACE("event>>> %s", text);
  (void)m_pfnCallback(text, m_pvCallbackArg);  // its result is not used
}

void COsMonitor::ConnectionChanged(int32_t connection) {
  // Taken into a local so that the test and the call use the same pointer.
  EOSSTS (*callback)(void*) = m_pfnConnection;
  if (callback == nullptr) return;
  OsUsbCallbackInfo info;
  memset(&info, 0, sizeof info);
  info.lSize = static_cast<int32_t>(sizeof info);
  info.eosusbpipe = 0;
  info.eosusbcallback = OS_USBCALLBACK_CONNECTIONCHANGED;
  info.pvContext = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_pvConnectionArg));
  info.eosusbconnection = connection;
  info.ulDevice = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_posusbOwner));
  // The device object's answer changes nothing here: the document was sent.
  (void)callback(&info);
}

// ---- The slot-list path ----

EOSSTS COsMonitor::MonitorPnpListThunk(COsFile* watcher) {
  // Each path answers success, so a failed poll shows in the log but not in the value the watcher
  // gets. The argument is the monitor itself, and it is used only when the query succeeded with
  // the flag clear.
  bool flag = false;
  void* argument = nullptr;
  if (watcher == nullptr ||
      watcher->MonitorGetInfo(&flag, nullptr, 0, nullptr, nullptr, &argument) != OS_STS_SUCCESS || flag ||
      argument == nullptr)
    return OS_STS_SUCCESS;
  (void)static_cast<COsMonitor*>(argument)->MonitorPnpListRegistercallback(watcher);  // logged inside
  return OS_STS_SUCCESS;
}

// Polls the slot list into one work buffer and hands each device element to SlotListElement in the
// order of the text. Returns 1 when the buffer or the poll fails and 0 otherwise, also when no
// device was found.
int32_t COsMonitor::MonitorPnpListRegistercallback(COsFile*) {
  char* buffer =
      static_cast<char*>(OsMemAlloc(kWorkBuffer, __FILE__, __LINE__, 0, true, "COsMonitor::MonitorPnpListRegistercallback"));
  if (buffer == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemAlloc failed...");
    return 1;
  }
  const EOSSTS polled =
      m_posusbpnplist != nullptr ? m_posusbpnplist->Poll(buffer, kWorkBuffer, true, false) : OS_STS_FAIL;
  if (polled != OS_STS_SUCCESS) {
    OsMemFree(buffer, __FILE__, __LINE__, 0, true);
    OS_LOG(1, "usbpnp>>> Poll failed...%d", static_cast<int>(polled));
    return 1;
  }
  static const char kOpen[] = "<device>";
  static const char kClose[] = "</device>";
  // The position moves past each closing tag, so each element is handled once. A last element
  // without its closing tag is dropped. Inner text above 2,047 characters is cut, which can lose
  // the tags at its end.
  for (const char* at = buffer;;) {
    const char* open = strstr(at, kOpen);
    if (open == nullptr) break;
    const char* inner = open + strlen(kOpen);
    const char* close = strstr(inner, kClose);
    if (close == nullptr) break;
    char text[kDeviceText];
    SStrNcpy(text, sizeof text, inner, static_cast<size_t>(close - inner) < sizeof text - 1
                                           ? static_cast<size_t>(close - inner)
                                           : sizeof text - 1);
    SlotListElement(text);
    at = close + strlen(kClose);
  }
  OsMemFree(buffer, __FILE__, __LINE__, 0, true);
  return 0;
}

// Takes the inner text of one device through three steps: it must match the filter list, then an
// "added" or "removed" state is reported and the monitor caches follow, and last a button event is
// judged by age, reported and perhaps turned into a program start.
void COsMonitor::SlotListElement(const char* inner) {
  OsUsbFind key{};
  // The first tag found in this order decides, and a device with none of them counts as USB.
  key.eosusbwire = strstr(inner, "<usb>") != nullptr         ? OS_USBWIRE_USB
                   : strstr(inner, "<ether>") != nullptr     ? OS_USBWIRE_ETHER
                   : strstr(inner, "<wifi>") != nullptr      ? OS_USBWIRE_WIFI
                   : strstr(inner, "<staticip>") != nullptr  ? OS_USBWIRE_STATICIP
                                                             : OS_USBWIRE_USB;
  char value[64];
  TagText(inner, "vid", value, sizeof value);
  // The ids are hexadecimal text: "1a2b" becomes 6699. A missing element leaves the value empty
  // and gives 0.
  key.lVid = static_cast<int32_t>(strtoul(value, nullptr, 16));
  TagText(inner, "pid", value, sizeof value);
  key.lPid = static_cast<int32_t>(strtoul(value, nullptr, 16));
  TagText(inner, "serialnumber", key.szSerialNumber, sizeof key.szSerialNumber);
  if (m_posdevicelistfilter == nullptr) return;
  const bool matched = m_posdevicelistfilter->Find("COsMonitor::MonitorPnpListRegistercallback", __FILE__, __LINE__,
                                                   &key, false, false) != nullptr;
  // The lock is given back after a miss as well as a hit, as in CacheAdd. Only the yes or no is
  // kept, because the found entry must not be used once the list is unlocked.
  m_posdevicelistfilter->Unlock();
  if (!matched) return;

  char pnp[16];
  TagText(inner, "pnp", pnp, sizeof pnp);
  // The cache calls below take the whole element, while the documents add their own device tags
  // and take the inner text.
  const std::string device = std::string("<device>") + inner + "</device>";
  char document[kCallbackTextSize];
  bool events = strcmp(pnp, "events") == 0;
  // The client hears of the device before its cache is made, so it gets the connected document
  // even when New fails. In that case the events in the same element are skipped.
  if (strcmp(pnp, "added") == 0) {
    if (OsMonitorSlotListDocument(document, sizeof document, true, m_szUserName, inner)) {
      Deliver(document, true);
    } else {
      OS_LOG(1, "usbpnp>>> callback text too long...<%s>", inner);
    }
    // An added device may bring its first event along, and this lets it be handled in the same
    // call.
    events = strstr(inner, "<events>") != nullptr;
    if (m_posmonitorcachemgr == nullptr ||
        m_posmonitorcachemgr->New(m_bProgramStart, 1, device.c_str(), m_szLoggedIn, m_szSessionId, m_szUserName) ==
            nullptr) {
      OS_TRACE("usbpnp>>> New failed, skipping this item...<%s>", inner);
      return;
    }
  } else if (strcmp(pnp, "removed") == 0) {
    if (OsMonitorSlotListDocument(document, sizeof document, false, m_szUserName, inner)) {
      Deliver(document, true);
    } else {
      OS_LOG(1, "usbpnp>>> callback text too long...<%s>", inner);
    }
    RemoveMonitorCache(device.c_str(), "COsMonitor::MonitorPnpListRegistercallback");
  }
  if (!events) return;
  char stamp[32];
  TagText(inner, "timestamp", stamp, sizeof stamp);
  // The grace is a fixed 1 on this path, whereas ClientEventsRecord takes it from a setting.
  if (!EventTaken(Number(stamp), 1)) return;
  char button[16];
  TagText(inner, "buttonnumber", button, sizeof button);
  if (OsMonitorSlotListButtonDocument(document, sizeof document, m_szUserName, button)) Deliver(document, true);
  // The button document goes out first. A program starts only if the monitor is set to start them
  // and this process is the service.
  if (m_bProgramStart != 0 && IsServiceProcess()) SlotListButtonProgram(device.c_str());
}

void COsMonitor::SlotListButtonProgram(const char* deviceText) {
  if (m_posmonitorcachemgr == nullptr) return;
  bool found = false;
  // The walk's lock keeps the cache alive while its program starts.
  for (COsMonitorCache* cache = m_posmonitorcachemgr->LockFirst("COsMonitor::MonitorPnpListRegistercallback", __FILE__,
                                                                 __LINE__);
       cache != nullptr; cache = m_posmonitorcachemgr->Next()) {
    if (!COsMonitorCache::Match(cache->GetDeviceXml(), deviceText)) continue;
    found = true;
    char button[kDeviceText];
    char program[512];
    program[0] = '\0';
    // Minus one stands for no user. ButtonFind may find a button with a program and still leave
    // this negative, and then nothing is started.
    int64_t user = -1;
    if (cache->ButtonFind(deviceText, button, sizeof button, &user)) TagText(button, "program", program, sizeof program);
    if (program[0] == '\0') {
      OS_TRACE("usbpnp>>> button not found...");
    } else if (user >= 0) {
      (void)cache->ProgramStart(button, user);  // logged inside; no user: logged by the find
    }
    // Only the first cache that matches the device is used. Leaving by break and not by return
    // matters, since the unlock stands after the loop.
    break;
  }
  m_posmonitorcachemgr->Unlock();
  if (!found) OS_TRACE("usbpnp>>> device for button not found...");
}

// ---- The per-client path ----

void COsMonitor::MonitorNewPnpListThunk(void* monitor, const char* text) {
  if (monitor != nullptr) (void)static_cast<COsMonitor*>(monitor)->MonitorNewPnpListRegistercallback(text);
}

int32_t COsMonitor::MonitorNewPnpListRegistercallback(const char* text) {
  // The two kinds of call are told apart by the pointer: text is the content of an events file,
  // and null means that the device list changed.
  if (text != nullptr) {
    // An events file that went away (empty text) holds no record.
    if (text[0] != '\0') ClientEventsRecord(text);
    return 0;
  }
  // Runs before the poll, so the check is made on each list call, even one that brings no changes.
  UnregisterCheck();
  if (m_posusbnewpnplist == nullptr) return 0;
  COsDeviceList* changes = m_posusbnewpnplist->Poll();
  if (changes == nullptr) return 0;

  char path[OS_FILE_PATH_SIZE];
  // The user name is refreshed before the entries are walked, because their documents carry it. If
  // the file is missing or too short, the old name stays.
  char* users = DataPath("lists", "user.list", path, sizeof path) ? ReadText(path, kSettingsLockMs) : nullptr;
  if (users != nullptr) {
    int line = 0;
    for (char* part = strtok(users, "\r\n"); part != nullptr; part = strtok(nullptr, "\r\n")) {
      // strtok skips empty lines, so this is the third line that holds text: "a", an empty line,
      // "b" and "c" give "c". It also writes into the buffer, which is this call's own copy.
      if (++line == 3) {
        SStrNcpy(m_szUserName, sizeof m_szUserName, part, sizeof m_szUserName - 1);
        break;
      }
    }
    FreeText(users);
  }

  COsLnk* lnk = changes->Lnk();
  if (lnk != nullptr) {
    for (void* item = lnk->LockFirst("COsMonitor::MonitorNewPnpListRegistercallback", __FILE__, __LINE__, true);
         item != nullptr; item = lnk->Next(item))
      ClientListEntry(*static_cast<const OsUsbFind*>(item));
    lnk->Unlock();
  }
  // The polled list belongs to this call and is deleted even when it has no inner list to walk.
  OS_DELETE(changes);
  return 0;
}

void COsMonitor::UnregisterCheck() {
  // Held through the test, the delivery and the mark, so two threads cannot both find the mark
  // clear and send the document twice.
  OsSpinLockGuard hold(&s_lUnregisterLock);
  if (m_bUnregisterSent != 0) return;
  char online[OS_FILE_PATH_SIZE];
  // An existing "online" file ends the check, and so does a path that does not fit.
  if (!DataPath("lists", "online", online, sizeof online) || OsFileExists(online) == 1) return;
  uint64_t processId = 0;
  bool uninstall = true;
  // The uninstaller is asked for first, so it is the reason reported when both are running.
  if (OsUsbInstallerRunning(2, &processId)) {
    OS_TRACE("event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/UNWISE.EXE callback sent...");
  } else if (OsUsbInstallerRunning(1, &processId)) {
    uninstall = false;
    OS_TRACE("event>>> COsMonitor::MonitorNewPnpListRegistercallback: unregister/set_up_wizard.exe callback sent...");
  } else {
    return;
  }
  char document[kCallbackTextSize];
  if (OsMonitorClientUnregisterDocument(document, sizeof document, m_szUserName, uninstall, processId))
    Deliver(document, false);
  // Set even when the document did not fit, so this monitor makes one attempt and no more.
  m_bUnregisterSent = 1;
}

void COsMonitor::ClientListEntry(const OsUsbFind& entry) {
  // A copy, because the list text is made with bComplete set and the entry itself is read-only
  // here.
  OsUsbFind copy = entry;
  copy.bComplete = 1;
  char xml[kDeviceText];
  memset(xml, 0, sizeof xml);
  // The device-list form, as the client's list file holds the entry.
  if (COsDeviceList::CreateDeviceList(nullptr, false, &copy, xml, sizeof xml, nullptr, false) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> device text too long...%04x/%04x", static_cast<unsigned>(entry.lVid),
           static_cast<unsigned>(entry.lPid));
    return;
  }
  char device[kDeviceText];
  device[0] = '\0';
  const char* open = strstr(xml, "<device>");
  const char* close = open != nullptr ? strstr(open, "</device>") : nullptr;
  if (close != nullptr) {
    open += strlen("<device>");
    // Cannot overflow: the inner text is a part of xml, and device has the same size.
    SStrNcpy(device, sizeof device, open, static_cast<size_t>(close - open));
  }
  if (device[0] == '\0') return;

  if (entry.ulPnpState == OS_USBPNP_ADDED) {
    // The mark is cleared for each added device and set again only by SingleUserCheck. It then
    // lasts until the next added device, so it also silences later removals and events records.
    m_bNotOwner = 0;
    if (entry.eosusbwire != OS_USBWIRE_USB) SingleUserCheck(entry);
  }
  if (m_bNotOwner != 0) return;
  char document[kCallbackTextSize];
  if (entry.ulPnpState == OS_USBPNP_REMOVED) {
    if (OsMonitorClientDisconnectedDocument(document, sizeof document, m_szUserName, device)) {
      Deliver(document, true);
    } else {
      OS_LOG(1, "usbpnp>>> callback text too long...<%s>", device);
    }
    // The device object is told even if the document was too long to send. The same holds for the
    // connected case below.
    ConnectionChanged(OS_USBCONNECTION_DISCONNECTED);
    return;
  }
  // Any state besides added and removed ends here without a document.
  if (entry.ulPnpState != OS_USBPNP_ADDED) return;
  char format[128] = "";
  char width[16] = "";
  char height[16] = "";
  const char* client = Cfg(OS_CFGTAG_MODELDIRECTORYREAL);
  char path[OS_FILE_PATH_SIZE];
  char* settings = nullptr;
  // The limit keeps the file name within its buffer: 199 characters plus the 8 of ".inquiry" make
  // 207 of 256.
  if (OsMonitorCacheIsClientName(client) && strlen(client) < 200) {
    char name[256];
    (void)SStrPrintf(name, sizeof name, "%s.inquiry", client);  // fits: measured above
    if (DataPath("filters", name, path, sizeof path)) settings = ReadText(path, kSettingsLockMs);
  }
  if (settings != nullptr) {
    COsJson json;
    if (json.Load(settings, nullptr, false)) {
      std::string scratch(strlen(settings) + 1, '\0');
      JsonText(json, "SystemStatus.DASHGraphicFormat", scratch, format, sizeof format);
      JsonText(json, "SystemStatus.DASHGraphicWidth", scratch, width, sizeof width);
      JsonText(json, "SystemStatus.DASHGraphicHeight", scratch, height, sizeof height);
    }
    FreeText(settings);
  }
  if (OsMonitorClientConnectedDocument(document, sizeof document, m_szUserName, format, width, height, device)) {
    Deliver(document, true);
  } else {
    OS_LOG(1, "usbpnp>>> callback text too long...<%s>", device);
  }
  ConnectionChanged(OS_USBCONNECTION_CONNECTED);
}

// Asks a network scanner whether it is in single-user mode and, if so, whether this PC owns it.
// Only a clear refusal sets m_bNotOwner. A name that does not resolve, a failed request or a
// missing PC id leaves it clear, and the device is reported as usual.
void COsMonitor::SingleUserCheck(const OsUsbFind& entry) {
  char address[64] = "";
  if (entry.szIpdns[0] != '\0') {
    // Made on first use, shared with the snapshots (logged there when it cannot be made).
    COsDnsResolver* resolver = DnsResolver();
    if (resolver == nullptr) {
      // Without a resolver the entry's IPv4 text serves in place of its name. A name that was
      // asked for but not resolved does not fall back to it.
      SStrNcpy(address, sizeof address, entry.szIpv4, sizeof address - 1);
    } else if (resolver->QueryA(entry.szIpdns, address, sizeof address) != OS_STS_SUCCESS) {
      address[0] = '\0';  // unresolved: no check
    }
  } else {
    SStrNcpy(address, sizeof address, entry.szIpv4, sizeof address - 1);
  }
  if (address[0] == '\0') return;
  // The address is the URL's host: one that would change the target or the path is not asked.
  if (!OsMonitorAddressUsable(address)) {
    OS_LOG(1, "usbpnp>>> not an address...<%s>", address);
    return;
  }
  COsSocket* socket = OS_NEW(COsSocket);
  if (socket == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return;
  }
  // Used for both requests. The longer is the second: 7 characters of scheme, 63 of address, 24 of
  // path and 63 of PC id make 157.
  char url[256];
  (void)SStrPrintf(url, sizeof url, "http://%s/api/config/settings", address);  // a 63-character address fits
  char* reply = nullptr;
  int32_t length = 0;
  int32_t http = 0;
  const EOSSTS got = socket->HttpRequest(url, "GET", nullptr, 0, &reply, &length, kHttpTimeoutMs, 0, 0, &http);
  const bool single = got == OS_STS_SUCCESS && reply != nullptr && strstr(reply, "\"SINGLE\"") != nullptr;
  if (got != OS_STS_SUCCESS) OS_TRACE("usbpnp>>> HttpRequest failed...<%d> <%s>", static_cast<int>(got), url);
  FreeText(reply);
  // The second request reuses this pointer and frees it again. Without the reset, a request that
  // fails before setting it would free the first reply twice.
  reply = nullptr;
  char pcid[64] = "";
  char path[OS_FILE_PATH_SIZE];
  // The PC id is read only for a single-user device. For others it stays empty and no DELETE is
  // sent.
  char* text = single && DataPath("filters", "pcid.txt", path, sizeof path) ? ReadText(path, kSettingsLockMs) : nullptr;
  if (text != nullptr) {
    SStrNcpy(pcid, sizeof pcid, text, sizeof pcid - 1);
    // Cuts at the first line break, since PcidUsable would refuse an id with its line end still
    // on.
    pcid[strcspn(pcid, "\r\n")] = '\0';
    FreeText(text);
  }
  if (pcid[0] != '\0' && !PcidUsable(pcid)) {
    OS_LOG(1, "usbpnp>>> not a PC id...");
    pcid[0] = '\0';
  }
  if (pcid[0] != '\0') {
    (void)SStrPrintf(url, sizeof url, "http://%s/api/scanner/event?PCID=%s", address, pcid);  // fits: both bounded
    http = 0;
    const EOSSTS deleted = socket->HttpRequest(url, "DELETE", nullptr, 0, &reply, &length, kHttpTimeoutMs, 0, 0, &http);
    FreeText(reply);
    // Status 403 is the one answer that marks this PC as not the owner. Any other status leaves
    // the device enabled.
    if (deleted == OS_STS_SUCCESS && http == 403) {
      OS_LOG(1, "event>>> disabled (not owner)");
      m_bNotOwner = 1;
    } else if (deleted != OS_STS_SUCCESS) {
      OS_TRACE("usbpnp>>> HttpRequest failed...<%d> <DELETE>", static_cast<int>(deleted));
    }
  }
  OS_DELETE(socket);
}

void COsMonitor::ClientEventsRecord(const char* text) {
  if (m_bNotOwner != 0) {
    OS_LOG(1, "event>>> disabled (not owner)");
    return;
  }
  OsMonitorEventsRecord record;
  if (!OsMonitorReadEventsRecord(text, &record)) {
    OS_LOG(1, "usbpnp>>> events record unreadable...<%s>", text);
    return;
  }
  // Done before any document is built, so this record's name is already in the monitoring document
  // below. It also stays for later documents.
  if (record.bHasUserName != 0) SStrNcpy(m_szUserName, sizeof m_szUserName, record.szUserName, sizeof m_szUserName - 1);
  int64_t time = record.llTimestamp;
  char document[kCallbackTextSize];
  if (strcmp(record.szEvent, "monitoring") == 0) {
    m_bMonitoringSent = 1;
    // A monitoring record is given the process start as its time, so with a grace of 0 or more it
    // passes the age test whatever its own stamp says.
    time = ProcessStart();
  } else if (m_bMonitoringSent == 0) {
    OS_TRACE("event>>> COsMonitor::MonitorNewPnpListRegistercallback: monitoring callback sent...");
    // The client gets a monitoring document ahead of the first other event. It goes out before the
    // age test, so it is sent even when the event itself is then dropped.
    if (OsMonitorClientMonitoringDocument(document, sizeof document, m_szUserName)) Deliver(document, false);
    m_bMonitoringSent = 1;
  }
  if (!EventTaken(time, scanner_cfg::CfgNumber(OS_CFGTAG_FORCEBUTTONEVENTGRACEPERIOD, 1))) return;
  // A record names no device, so no button program is looked up for it here.
  const bool built =
      OsMonitorEventIsButton(record.szEvent)
          ? OsMonitorClientButtonDocument(document, sizeof document, m_szUserName, record.szOwner, record.szSource,
                                          record.szEvent)
          : OsMonitorClientEventDocument(document, sizeof document, record.szEvent, m_szUserName, record.szSource);
  // A document that did not fit is not sent, and no log line is written for it.
  if (built) Deliver(document, true);
}
