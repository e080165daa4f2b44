// The monitor cache: identity, the driver's tasks, set-up and clean-up, the user record
// and the callbacks. The reconnection thread is in os_cosmonitorcache_reconnect.cpp, the
// panel buttons in os_cosmonitorcache_buttons.cpp.
#include "hostlib/scanner/os_cosmonitorcache.h"

#include <cstring>
#include <strings.h>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/library.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosmonitorcache_text.h"
#include "hostlib/scanner/os_cosusb.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_cosusbtypes.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_coslocale.h"
#include "hostlib/system/os_costhread.h"

namespace {

using namespace osmc;

// The element name must directly follow the envelope, save for white space: CallScannerEntry skips
// the envelope by comparing it as a prefix and then looks at the first element to see which task
// it has. The three fields are the caller name, the version and the device file name, filled in by
// InitializeDevice.
const char kInterfaceOpenDevice[] =
    OS_MC_ENVELOPE
    "\n\t<interfaceopen>\n\t\t<callername>%s</callername>\n\t\t<versioncallername>%s</versioncallername>\n\t\t"
    "<devicefilename><![CDATA[%s]]></devicefilename>\n\t\t<debug>\n\t\t\t<imagesfromscanner>off</imagesfromscanner>"
    "\n\t\t</debug>\n\t\t<simulate>\n\t\t\t<simulation>false</simulation>\n\t\t\t<simmodel></simmodel>\n\t\t\t"
    "<simflatbed></simflatbed>\n\t\t</simulate>\n\t</interfaceopen>\n</task>";
const char kInterfaceOpenHttp[] = OS_MC_EMPTY("interfaceopen");
const char kSessionBegin[] =
    OS_MC_ENVELOPE
    "\n\t<sessionbegin>\n\t\t<monitorbuttonevents>true</monitorbuttonevents>\n\t\t<eolmode>none</eolmode>\n\t\t"
    "<language>%s</language>\n\t</sessionbegin>\n</task>";
// The second %p is the cache's own address. The driver hands it back as the userargumentptr text
// of a callback, where Callback looks it up among the live caches.
const char kRegisterCallback[] =
    OS_MC_ENVELOPE
    "\n\t<registercallback>\n\t\t<callbackname>%s</callbackname>\n\t\t<functionptr>%p</functionptr>\n\t\t"
    "<userargumentptr>%p</userargumentptr>\n\t</registercallback>\n</task>";
// The template supplies the device tags itself, so the field takes only what stands between them
// in the cache's device XML.
const char kMonitorBegin[] =
    OS_MC_ENVELOPE
    "\n\t<monitorbegin>\n\t    <devicelist>\n\t        <device>\n%s\t        </device>\n\t    </devicelist>\n\t"
    "</monitorbegin>\n</task>";
// CDATA lets a user name hold characters such as & or < without breaking the task's markup.
const char kUserChanged[] =
    OS_MC_ENVELOPE
    "\n\t<userchanged>\n\t\t<loggedin>%s</loggedin>\n\t\t<sessionid>%s</sessionid>\n\t\t"
    "<username><![CDATA[%s]]></username>\n\t</userchanged>\n</task>";
const char kMonitorEnd[] = OS_MC_EMPTY("monitorend");
const char kInterfaceClose[] = OS_MC_EMPTY("interfaceclose");
const char kSessionEnd[] = OS_MC_EMPTY("sessionend");

// Both zero fields have the same width as the text that replaces them (20 digits), so patching
// them does not change the task's length, and a byte count taken before the patch is still right
// after it.
const char kZeroBytes[] = "bytes='00000000000000000000'";
const char kZeroId[] = "id='00000000000000000000'";

// The first match in this order wins: a text holding both <usb> and <wifi> counts as USB. A null
// text or one with none of the four elements gives OS_USBWIRE_UNDEFINED.
int32_t WireOf(const char* xml) {
  if (xml == nullptr) return OS_USBWIRE_UNDEFINED;
  if (strstr(xml, "<usb>") != nullptr) return OS_USBWIRE_USB;
  if (strstr(xml, "<ether>") != nullptr) return OS_USBWIRE_ETHER;
  if (strstr(xml, "<wifi>") != nullptr) return OS_USBWIRE_WIFI;
  if (strstr(xml, "<staticip>") != nullptr) return OS_USBWIRE_STATICIP;
  return OS_USBWIRE_UNDEFINED;
}

// SystemDirectory/<folder>/lib/<name> with the library extension; false when it does not fit.
bool LibraryPath(const char* folder, const char* name, char* out, size_t size) {
  // Emptied first, so the early return for an empty folder leaves a terminated, empty path.
  out[0] = '\0';
  // Without a folder the appends below would build a path straight under SystemDirectory/lib,
  // which belongs to no device.
  if (folder[0] == '\0') return false;
  SStrCpy(out, size, CfgText(OS_CFGTAG_SYSTEMDIRECTORY));
  (void)OsFilePathAppend(out, size, folder);
  (void)OsFilePathAppend(out, size, "lib");
  (void)OsFilePathAppend(out, size, name);
  (void)OsFileAddDllExtension(out, size);
  // The results of the appends are not looked at, so a path that reaches the end of the buffer is
  // taken as cut. With a size of 10, a path of 8 characters passes (9 < 10) and one of 9 is
  // refused (10 < 10).
  return out[0] != '\0' && strlen(out) + 1 < size;
}


}  // namespace

volatile uint32_t COsMonitorCache::s_lListLock = 0;
COsMonitorCache* COsMonitorCache::s_posListHead = nullptr;

// Clearing the whole structure first makes each missing element read as empty or 0. Callback
// relies on this: a missing userargumentptr becomes 0 and is turned away there.
void OsMonitorCacheReadCallback(const char* text, OsMonitorCacheCallbackText* out) {
  memset(out, 0, sizeof *out);
  if (text == nullptr) return;
  TagText(text, "callbackname", out->szCallbackName, sizeof out->szCallbackName);
  TagText(text, "userargumentptr", out->szUserArgument, sizeof out->szUserArgument);
  out->u64UserArgument = HexToLongLong(out->szUserArgument);
  TagText(text, "buttonnumber", out->szButtonNumber, sizeof out->szButtonNumber);
  // The older-looking position does not matter here: <button> is read only when <buttonnumber>
  // gave nothing, so <buttonnumber> wins when a text holds both.
  if (out->szButtonNumber[0] == '\0') TagText(text, "button", out->szButtonNumber, sizeof out->szButtonNumber);
  // An exact text match: white space or another spelling inside the element leaves the flag 0, and
  // the event then does not wake the reconnection thread.
  out->bDeviceOffline = strstr(text, "<deviceonline>false</deviceonline>") != nullptr;
}

// Copies the texts, so the caller's strings need not outlive the call, and derives the wire, ids
// and serial from the copy. No driver is loaded here; that waits for InitializeButtonMonitoring.
COsMonitorCache::COsMonitorCache(uint8_t programStart, const char* deviceXml, const char* loggedIn,
                                 const char* sessionId, const char* userName)
    : m_szDeviceXml{},
      m_posfilelibrary(nullptr),
      m_posfilebuttons(nullptr),
      m_pszEntryName(nullptr),
      m_pfnEntry(nullptr),
      m_lTaskId(0),
      m_lLock(0),
      m_bActive(0),
      m_bProgramStart(programStart),
      m_usButtonsChecksum(0),
      m_szTask{},
      m_lTaskLock(0),
      m_bButtonsWatchStopping(0),
      m_bInterfaceOpen(0),
      m_bSessionBegun(0),
      m_bMonitorBegun(0),
      m_szLoggedIn{},
      m_szSessionId{},
      m_szUserName{},
      m_lUserLock(0),
      m_posthreadreconnection(nullptr),
      m_bReconnectionStarted(0),
      m_eosusbwire(OS_USBWIRE_UNDEFINED),
      m_lVid(0),
      m_lPid(0),
      m_szSerialNumber{},
      m_posusbpnplist(nullptr),
      m_posNext(nullptr),
      m_posPrevious(nullptr) {
  SStrCpy(m_szDeviceXml, sizeof m_szDeviceXml, deviceXml != nullptr ? deviceXml : "");
  SStrCpy(m_szLoggedIn, sizeof m_szLoggedIn, loggedIn != nullptr ? loggedIn : "");
  SStrCpy(m_szSessionId, sizeof m_szSessionId, sessionId != nullptr ? sessionId : "");
  SStrCpy(m_szUserName, sizeof m_szUserName, userName != nullptr ? userName : "");
  m_eosusbwire = WireOf(m_szDeviceXml);
  // An unknown wire is only logged. The cache still exists and is listed, and a set-up can still
  // choose the HTTP event library, which does not depend on the wire.
  if (m_eosusbwire == OS_USBWIRE_UNDEFINED) OS_LOG(1, "unrecognized wire...<%s>", m_szDeviceXml);
  char number[16];
  TagText(m_szDeviceXml, "vid", number, sizeof number);
  // The ids are hexadecimal in the device text: "0010" gives 16. CleanupButtonMonitoring compares
  // these numbers with those of a device entry.
  m_lVid = static_cast<int32_t>(HexToLong(number));
  TagText(m_szDeviceXml, "pid", number, sizeof number);
  m_lPid = static_cast<int32_t>(HexToLong(number));
  TagText(m_szDeviceXml, "serialnumber", m_szSerialNumber, sizeof m_szSerialNumber);
  m_posusbpnplist = OsUsbMakePnpList(nullptr, nullptr, nullptr);
  if (m_posusbpnplist == nullptr) OS_LOG(1, "OsMemNew failed...");
  // Last, because from here on a callback on another thread can find the cache and use its
  // members.
  ListAdd();
}

// The order matters. The reconnection thread ends before the clean-up, since it could otherwise
// load the driver again after the library was unloaded. The clean-up then sends the closing tasks
// if monitoring is active.
COsMonitorCache::~COsMonitorCache() {
  // First out of the list: a callback that still uses this cache ends before that.
  ListRemove();
  (void)ReconnectionStop();                       // false: there was no thread
  (void)CleanupButtonMonitoring(true, nullptr);   // true without an entry
  delete m_posusbpnplist;
  m_posusbpnplist = nullptr;
}

// Adds at the head. The constructor has already set both links to null, so only the next link and
// the old head's back link need setting.
void COsMonitorCache::ListAdd() {
  OsSpinLockGuard guard(&s_lListLock);
  m_posNext = s_posListHead;
  if (s_posListHead != nullptr) s_posListHead->m_posPrevious = this;
  s_posListHead = this;
}

// Unlinks the cache: in a list C, B, A, removing B makes C point to A and A back to C. Without a
// predecessor the head moves only if it is this cache, so a second call changes nothing.
void COsMonitorCache::ListRemove() {
  OsSpinLockGuard guard(&s_lListLock);
  if (m_posPrevious != nullptr) {
    m_posPrevious->m_posNext = m_posNext;
  } else if (s_posListHead == this) {
    s_posListHead = m_posNext;
  }
  // The successor's back link must be mended too, or its own removal would later write into a
  // cache that is gone.
  if (m_posNext != nullptr) m_posNext->m_posPrevious = m_posPrevious;
  m_posNext = m_posPrevious = nullptr;
}

bool COsMonitorCache::Match(const char* deviceXmlA, const char* deviceXmlB) {
  char vidA[16], vidB[16], pidA[16], pidB[16], serialA[64], serialB[64];
  TagText(deviceXmlA, "vid", vidA, sizeof vidA);
  TagText(deviceXmlB, "vid", vidB, sizeof vidB);
  TagText(deviceXmlA, "pid", pidA, sizeof pidA);
  TagText(deviceXmlB, "pid", pidB, sizeof pidB);
  TagText(deviceXmlA, "serialnumber", serialA, sizeof serialA);
  TagText(deviceXmlB, "serialnumber", serialB, sizeof serialB);
  // Clearing both makes the comparison below succeed. "A1" matches an empty serial and "a1", but
  // not "B2".
  if (serialA[0] == '\0' || serialB[0] == '\0') serialA[0] = serialB[0] = '\0';
  // Two texts whose wire is undefined count as equal here, so the ids and the serial then decide
  // alone.
  return WireOf(deviceXmlA) == WireOf(deviceXmlB) && strcasecmp(vidA, vidB) == 0 && strcasecmp(pidA, pidB) == 0 &&
         strcasecmp(serialA, serialB) == 0;
}

// Marks a session part as ended when its closing task comes by, patches the byte count and the id
// into the task, and calls the driver's entry until it gets an answer other than busy. The
// caller's buffer is changed, so it must be writable and hold size bytes.
const char* COsMonitorCache::CallScannerEntry(char* task, size_t size, int32_t tries, int32_t pauseMs) {
  if (task == nullptr) return OsXmlTaskReplyFail();
  // The task's own element, after the envelope: a setdashbuttons task carries the
  // client's texts, which may name any element.
  const char* body = strncmp(task, OS_MC_ENVELOPE, strlen(OS_MC_ENVELOPE)) == 0 ? task + strlen(OS_MC_ENVELOPE) : task;
  body += strspn(body, " \t\r\n");
  // The flags drop before the entry is checked or called: a closing task that fails still counts
  // as sent, and a later clean-up does not send it again.
  if (strncmp(body, "<monitorend>", strlen("<monitorend>")) == 0) m_bMonitorBegun = 0;
  if (strncmp(body, "<interfaceclose>", strlen("<interfaceclose>")) == 0) m_bInterfaceOpen = 0;
  if (m_pfnEntry == nullptr) {
    OS_LOG(1, "scannerentry is null...");
    return OsXmlTaskReplyFail();
  }
  char field[48];
  (void)SStrPrintf(field, sizeof field, "bytes='%020d'", static_cast<int>(strlen(task)));  // fits: 28 characters
  // Not found: a task without the zero field is sent as it is.
  (void)SStrReplace(task, size, kZeroBytes, field, false);
  // This value stands when tries is 0 or less and the loop does not run, so the caller still gets
  // a reply it can test.
  const char* reply = OsXmlTaskReplyFail();
  // Each try takes a new number from the counter, but the text keeps the first one. With the
  // counter at 4, three busy answers send id 5 three times and leave the counter at 7. The pause
  // also follows the last busy answer.
  for (int32_t attempt = 0; attempt < tries; ++attempt) {
    (void)SStrPrintf(field, sizeof field, "id='%020d'", static_cast<int>(++m_lTaskId));  // fits: 25 characters
    // Only the first try finds the zero id; later tries keep it.
    (void)SStrReplace(task, size, kZeroId, field, false);
    OS_LOG(8, "<OSNQS2DRV>%s</OSNQS2DRV>", task);
    OsSetLastError(0);
    // A C++ exception from the library must not leave this function: callers hold locks and have
    // clean-up of their own to do. It becomes the canned failure reply.
    try {
      reply = m_pfnEntry(task);
    } catch (...) {
      OS_LOG(1, "scannerentry crashed...");
      reply = OsXmlTaskReplyFail();
    }
    OsSetLastError(0);
    OS_LOG(8, "<DRV2OSNQS>%s</DRV2OSNQS>", reply);
    if (reply == nullptr) return OsXmlTaskReplyFail();
    // A failure other than busy is final at once; only a busy answer is worth another try.
    if (Success(reply) || !Busy(reply)) return reply;
    (void)OsSleep(pauseMs, __FILE__, __LINE__);  // a pause; nothing to report
  }
  // Reached with a busy reply when all tries are used up, so callers see it as a failure through
  // Success.
  return reply;
}

// A template without fields, copied into a buffer of its own and sent.
const char* COsMonitorCache::Send(const char* templateText, int32_t tries, int32_t pauseMs) {
  // CallScannerEntry patches the text in place, which a constant template does not allow. The
  // returned reply is the library's or the canned one, so it does not depend on this buffer.
  char task[kSmallTask];
  SStrCpy(task, sizeof task, templateText);
  return CallScannerEntry(task, sizeof task, tries, pauseMs);
}

// Chooses between the HTTP event library, the USB device driver and no driver at all, holding
// m_lLock throughout. The helpers therefore call CleanupButtonMonitoring with false, which does
// not take the lock again. A true result does not prove that monitoring runs: several failures
// return true as well.
bool COsMonitorCache::InitializeButtonMonitoring() {
  OsSpinLockGuard guard(&m_lLock);
  OS_LOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: enter...");
  // Set before anything can fail and left set by the failure clean-ups, which skip the active
  // test. A later clean-up with the test therefore still does its work.
  m_bActive = 1;
  char folder[OS_FILE_PATH_SIZE];
  FolderOf(m_szDeviceXml, folder, sizeof folder);
  char library[OS_FILE_PATH_SIZE];
  bool http = false;
  // No file, no text: a missing HTTP event library is the common case, not a failure.
  if (LibraryPath(folder, "deviceevent", library, sizeof library) && OsFileExists(library) != 0) {
    char* config = OsUsbDeviceConfig(library);
    http = config != nullptr && config[0] != '\0' && strstr(config, "BULKOUTINTERRUPT") != nullptr;
    if (config != nullptr) OsMemFree(config, __FILE__, __LINE__, 0, true);
  }
  // The HTTP event library comes before the USB test, so a device whose library reports
  // BULKOUTINTERRUPT uses it even when its text holds <usb>.
  if (http) return InitializeHttpEvent(library);
  if (strstr(m_szDeviceXml, "<usb>") != nullptr) return InitializeDevice();
  OS_LOG(4,
         "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: not loading the driver (it's only used for USB "
         "buttons)...");
  // Nothing was loaded, yet this counts as done: other wires have no use for the driver here.
  // m_bActive stays 1, and a later clean-up simply finds no library.
  return true;
}

// Loads the library, opens its interface, begins monitoring and passes on a user already logged
// in. Every exit returns true, so a caller learns of a failure only from the log or from the state
// that the clean-up leaves.
bool COsMonitorCache::InitializeHttpEvent(const char* library) {
  m_posfilelibrary = OS_NEW(COsFile);
  if (m_posfilelibrary == nullptr) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: OsMemNew failed...");
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return true;
  }
  // Another cache of this scanner may still hold the library: wait for it to let go.
  for (int seconds = 0; OsPortLibraryFind(library) != nullptr; ++seconds) {
    // Ten pauses of one second at most, for seconds 0 to 9. After that the load is tried anyway.
    // m_lLock is held all this while, so a user change or a clean-up with the active test waits
    // too.
    if (seconds >= 10) {
      OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Device LoadLibrary <%s>, already loaded...",
             library);
      break;
    }
    (void)OsSleep(1000, __FILE__, __LINE__);  // a pause; nothing to report
  }
  if (m_posfilelibrary->SharedLibraryLoad(library, OS_FILEOPEN_CREATEALWAYS, nullptr, 0) != OS_STS_SUCCESS) {
    OS_LOG(1,
           "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Device LoadLibrary <%p,%s>, could not find or "
           "load DLL file...",
           static_cast<void*>(m_posfilelibrary), library);
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return true;
  }
  OS_LOG(4, "event>>> COsMonitorCache::InitializeButtonMonitoring: Loaded DeviceEvent <%s>...", library);
  m_pszEntryName = "DeviceEventHttp";
  m_pfnEntry = reinterpret_cast<OsMonitorCacheEntry>(
      m_posfilelibrary->SharedLibraryGetProc(m_pszEntryName, OS_FILE_MODULE_OWN, OS_FILEPROC_EXPORT));
  if (m_pfnEntry == nullptr) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Unabled to load the DeviceEventHttp for the library");
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return true;
  }
  // Set before the task is sent: if the reply is a failure, the clean-up still sends
  // interfaceclose, in case the library opened something before it failed.
  m_bInterfaceOpen = 1;
  const char* reply = Send(kInterfaceOpenHttp, kTries, kPauseMs);
  if (!Success(reply)) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: interfaceopen failed...<%s>", reply);
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return true;
  }
  // The inner text of the device element.
  char device[2048];
  // Without a complete <device> element the text stays empty, and monitorbegin is still sent, with
  // an empty device.
  const char* start = strstr(m_szDeviceXml, "<device>");
  const char* end = start != nullptr ? strstr(start, "</device>") : nullptr;
  device[0] = '\0';
  if (end != nullptr) {
    start += strlen("<device>");
    const size_t length = static_cast<size_t>(end - start);
    // A longer text is dropped rather than cut, since half an element would spoil the task's
    // markup. 2,047 characters still fit with the terminator.
    if (length < sizeof device) {
      memcpy(device, start, length);
      device[length] = '\0';
    } else {
      OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: device text too long...%d",
             static_cast<int>(length));
    }
  }
  char* task = static_cast<char*>(OsMemAlloc(kLargeTask, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "monitorbegin"));
  if (task == nullptr) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: OsMemNew failed...");
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return true;
  }
  (void)SStrPrintf(task, kLargeTask, kMonitorBegin, device);  // at most 2,047 characters of device text: fits
  // As with the interface flag, set before the reply is known so that a failure is followed by
  // monitorend. SendUserChanged also tests it, so it must be set before the call below.
  m_bMonitorBegun = 1;
  reply = CallScannerEntry(task, kLargeTask, kTries, kPauseMs);
  OsMemFree(task, __FILE__, __LINE__, 0, true);
  if (!Success(reply)) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: monitorbegin failed...<%s>", reply);
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return true;
  }
  char logged[16], session[16], user[256];
  UserRecord(logged, session, user);
  const bool loggedIn = strcmp(logged, "true") == 0;
  // With nobody logged in there is nothing to tell yet. MonitorUserChanged is not used here
  // because it takes m_lLock, which the set-up already holds.
  if (loggedIn) {
    WriteUserList();
    SendUserChanged();
  }
  return true;
}

// Loads the driver and goes through interfaceopen, resourcelock, sessionbegin, the panel buttons
// and the two callbacks, then unlocks. Failures up to interfaceopen return true, those from
// resourcelock to registercallback return false; each of them cleans up first. The caller holds
// m_lLock.
bool COsMonitorCache::InitializeDevice() {
  // A library left from an earlier set-up is closed and unloaded first; overwriting the pointer
  // would leave it loaded with its session open.
  if (m_posfilelibrary != nullptr) (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
  m_bInterfaceOpen = 0;
  m_bSessionBegun = 0;
  char folder[OS_FILE_PATH_SIZE];
  FolderOf(m_szDeviceXml, folder, sizeof folder);
  char library[OS_FILE_PATH_SIZE];
  // A path that does not fit is not passed on cut, as it could then name another file. The load
  // gets an empty name instead, and its result decides.
  if (!LibraryPath(folder, "device", library, sizeof library)) library[0] = '\0';
  m_posfilelibrary = OS_NEW(COsFile);
  if (m_posfilelibrary == nullptr) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: OsMemNew failed...");
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return true;
  }
  if (m_posfilelibrary->SharedLibraryLoad(library, OS_FILEOPEN_CREATEALWAYS, nullptr, 0) != OS_STS_SUCCESS) {
    OS_LOG(1,
           "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Device LoadLibrary <%s>, could not find or load "
           "DLL file...",
           library);
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return true;
  }
  OS_LOG(8, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Loaded Device <%s>...", library);
  m_pszEntryName = "ScannerEntry";
  m_pfnEntry = reinterpret_cast<OsMonitorCacheEntry>(
      m_posfilelibrary->SharedLibraryGetProc(m_pszEntryName, OS_FILE_MODULE_OWN, OS_FILEPROC_EXPORT));
  if (m_pfnEntry == nullptr) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: Unabled to load the ScannerEntry for the library");
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return true;
  }

  char task[kSmallTask];
  char deviceFile[64];
  TagText(m_szDeviceXml, "devicefilename", deviceFile, sizeof deviceFile);
  const char* version = g_poscfg != nullptr ? g_poscfg->GetVersion() : "";
  // Caller name, a version and at most 63 characters: fits the buffer.
  (void)SStrPrintf(task, sizeof task, kInterfaceOpenDevice, "vudaduzidevaziro", version != nullptr ? version : "",
                   deviceFile);
  // Set ahead of the reply, so that a refused interfaceopen is still followed by interfaceclose in
  // the clean-up.
  m_bInterfaceOpen = 1;
  const char* reply = CallScannerEntry(task, sizeof task, kTries, kPauseMs);
  if (!Success(reply)) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: interfaceopen failed...<%s>", reply);
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return true;
  }

  // The language: the configured one, else the current one when the driver offers it.
  char language[32];
  // The fallback when nothing is configured and the current language is unknown or not offered.
  SStrCpy(language, sizeof language, "en_usa");
  const char* configured = CfgText(OS_CFGTAG_DEFAULTLANGUAGE);
  if (configured[0] != '\0') {
    // A configured "l_en_usa" becomes "en_usa"; the prefix is dropped in either case. The
    // configured language is not checked against the driver's list, unlike the current one below.
    if (strncasecmp(configured, "l_", 2) == 0) configured += 2;
    SStrCpy(language, sizeof language, configured);
  } else if (g_poslocale != nullptr) {
    const char* current = g_poslocale->GetLanguageLexicon(0);
    char value[96];
    // reply is still the answer to interfaceopen here, and the search needs that one, so this must
    // come before the next task. The tags around the value keep a short name from matching inside
    // a longer one.
    if (current != nullptr && SStrPrintf(value, sizeof value, "<value>%s</value>", current) > 0 &&
        strstr(reply, value) != nullptr) {
      SStrCpy(language, sizeof language, current);
    }
  }

  // Taken before the session begins and kept until the buttons are sent and the callbacks
  // registered.
  reply = Send(kResourceLock, kTries, kPauseMs);
  if (!Success(reply)) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: resourcelock failed...<%s>", reply);
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return false;
  }
  (void)SStrPrintf(task, sizeof task, kSessionBegin, language);  // 31 characters at most: fits
  // Set before the task goes out, so that a failed sessionbegin is still answered with sessionend
  // in the clean-up.
  m_bSessionBegun = 1;
  reply = CallScannerEntry(task, sizeof task, kTries, kPauseMs);
  if (!Success(reply)) {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: sessionbegin failed...<%s>", reply);
    (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
    return false;
  }
  // Called without locking because the resource lock and m_lLock are both held already. Missing
  // buttons do not stop the set-up: the callbacks are still registered.
  if (!UpdateDash(false)) OS_LOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: UpdateDash failed...");

  struct {
    const char* name;
    int (*function)(const char*, void*);
  } const callbacks[] = {{"buttonevent", CallbackButtonEvent}, {"connectionchange", CallbackConnectionChange}};
  // Both callbacks get this cache's address as their argument. If either is refused the whole
  // session is given up, since presses or offline reports would otherwise go unnoticed.
  for (const auto& callback : callbacks) {
    (void)SStrPrintf(task, sizeof task, kRegisterCallback, callback.name, reinterpret_cast<void*>(callback.function),
                     static_cast<void*>(this));  // fixed-width fields: fits
    reply = CallScannerEntry(task, sizeof task, kTries, kPauseMs);
    if (!Success(reply)) {
      OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: registercallback failed...<%s>", reply);
      (void)CleanupButtonMonitoring(false, nullptr);  // true without an entry
      return false;
    }
  }
  for (int i = 0; i < 2; ++i) {
    reply = Send(kResourceUnlock, kTries, kPauseMs);
    // A refused unlock is only logged: the session and both callbacks are in place by now, so the
    // set-up still counts as successful.
    if (!Success(reply))
      OS_LOG(1, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: resourceunlock failed...<%s>", reply);
  }
  OS_LOG(4, "usbpnp>>> COsMonitorCache::InitializeButtonMonitoring: exit button init successful...");
  return true;
}

// Takes the driver session down in the reverse order of its set-up and resets the state for
// another one. A caller passing false for activeTest must already hold m_lLock, because the guard
// then takes nothing.
bool COsMonitorCache::CleanupButtonMonitoring(bool activeTest, const OsUsbFind* entry) {
  // Only the ids are compared, not the serial number, so an entry fits each cache of the same
  // scanner model. A null entry fits any cache.
  if (entry != nullptr && (entry->lVid != m_lVid || entry->lPid != m_lPid)) return false;
  // With the active test the lock is held to the end: the library is not unloaded
  // under a user change's call (set-up failures clean up holding it already).
  OsSpinLockGuard guard(&m_lLock, activeTest);
  if (activeTest) {
    // Makes a repeated clean-up harmless: the first call clears the flag and the next returns
    // here.
    if (!m_bActive) return true;
    m_bActive = 0;
  }
  if (m_posfilelibrary != nullptr && m_posfilelibrary->SharedLibraryIsLoaded()) {
    // The entry's name is the record of which library is loaded, and so of which closing task it
    // understands: monitorend for the HTTP event library, sessionend for the device driver.
    const bool http = m_pszEntryName != nullptr && strcmp(m_pszEntryName, "DeviceEventHttp") == 0;
    const char* reply;
    if (http && m_bMonitorBegun) {
      m_bMonitorBegun = 0;
      // The closing tasks go out once and without a pause. A busy answer is logged as a failure
      // and the library is unloaded all the same.
      reply = Send(kMonitorEnd, 1, 0);
      if (!Success(reply)) OS_LOG(1, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: monitorend failed...<%s>", reply);
    }
    if (!http && m_bSessionBegun) {
      m_bSessionBegun = 0;
      reply = Send(kSessionEnd, 1, 0);
      if (!Success(reply)) OS_LOG(1, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: sessionend failed...<%s>", reply);
    }
    // After monitorend or sessionend, since the session lives inside the open interface, and
    // before the library is freed, since the task needs its entry.
    if (m_bInterfaceOpen) {
      m_bInterfaceOpen = 0;
      reply = Send(kInterfaceClose, 1, 0);
      if (!Success(reply))
        OS_LOG(1, "usbpnp>>> COsMonitorCache::CleanupButtonMonitoring: interfaceclose failed...<%s>", reply);
    }
    OS_LOG(4, "event>>> COsMonitorCache::CleanupButtonMonitoring: Unloaded DeviceEvent <%p>...",
           static_cast<void*>(m_posfilelibrary));
    m_posfilelibrary->SharedLibraryFree();
  }
  // A library object whose load failed goes too, so the next set-up makes a fresh one.
  m_pfnEntry = nullptr;
  m_pszEntryName = nullptr;
  OS_DELETE(m_posfilelibrary);
  // Runs with m_lLock held, which the watcher's callback may be waiting for;
  // m_bButtonsWatchStopping is what lets that callback give up so the watcher can end.
  StopButtonsWatch();
  {
    // A new driver session has no buttons: the next set-up sends them again.
    OsSpinLockGuard task(&m_lTaskLock);
    m_usButtonsChecksum = 0;
  }
  // Repeated for the case where no library was loaded and the branch above did not run.
  m_bInterfaceOpen = 0;
  m_bSessionBegun = 0;
  return true;
}

// With any text null the stored record stays as it was, but it is still written to user.list and
// sent again, so a call with nulls works as a refresh.
void COsMonitorCache::MonitorUserChanged(const char* loggedIn, const char* sessionId, const char* userName) {
  if (loggedIn != nullptr && sessionId != nullptr && userName != nullptr) {
    // This lock ends with the block: WriteUserList and SendUserChanged both take it again through
    // UserRecord.
    OsSpinLockGuard guard(&m_lUserLock);
    SStrCpy(m_szLoggedIn, sizeof m_szLoggedIn, loggedIn);
    SStrCpy(m_szSessionId, sizeof m_szSessionId, sessionId);
    SStrCpy(m_szUserName, sizeof m_szUserName, userName);
  }
  WriteUserList();
  // Waits for a running set-up or clean-up to finish, so the entry cannot vanish during the call.
  // The file above is written without this wait.
  OsSpinLockGuard guard(&m_lLock);
  SendUserChanged();
}

// Hands out a copy so that the slow steps, a file write or a driver call, run without m_lUserLock.
// The three buffers must have the full sizes of the members, as whole arrays are copied.
void COsMonitorCache::UserRecord(char* loggedIn, char* sessionId, char* userName) {
  OsSpinLockGuard guard(&m_lUserLock);
  memcpy(loggedIn, m_szLoggedIn, sizeof m_szLoggedIn);
  memcpy(sessionId, m_szSessionId, sizeof m_szSessionId);
  memcpy(userName, m_szUserName, sizeof m_szUserName);
}

// Writes three lines without a final line break, for example "true", "1" and "user1". The
// logged-in text goes in as it was stored, not reduced to true or false as in the driver's task.
void COsMonitorCache::WriteUserList() {
  char logged[16], session[16], user[256];
  UserRecord(logged, session, user);
  char path[OS_FILE_PATH_SIZE];
  SStrCpy(path, sizeof path, CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY));
  (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");
  (void)OsFilePathAppend(path, sizeof path, "lists");
  (void)OsFileCreateDirectory(path, OsCfgSecurityAttributes());  // 261: already there; a failure shows in the write
  (void)OsFilePathAppend(path, sizeof path, "user.list");
  char text[300];
  (void)SStrPrintf(text, sizeof text, "%s\n%s\n%s", logged, session, user);  // 15 + 15 + 255 + 2: fits
  if (path[0] == '\0' || OsFileWriteShared(path, text, false, 5000) != OS_STS_SUCCESS)
    OS_LOG(1, "usbpnp>>> COsMonitorCache::MonitorUserChanged: OsFileWriteFile failed...<%s>", path);
}

// Only InitializeHttpEvent sets the flag, so a USB driver session is not told of user changes. The
// caller holds m_lLock, which keeps the library loaded during the call.
void COsMonitorCache::SendUserChanged() {
  if (!m_bMonitorBegun) return;
  char logged[16], session[16], user[256];
  UserRecord(logged, session, user);
  // Room for the whole record (a 512-byte buffer would cut a long user name).
  char task[kSmallTask];
  (void)SStrPrintf(task, sizeof task, kUserChanged, strcmp(logged, "true") == 0 ? "true" : "false", session,
                   user);  // fits: the record is at most 285 characters
  const char* reply = CallScannerEntry(task, sizeof task, kTries, kPauseMs);
  // A failure is only logged. The stored record stays, and the next user change or HTTP set-up
  // sends it again.
  if (Success(reply)) {
    OS_LOG(4, "event>>> COsMonitorCache::MonitorUserChanged: <%s> <%s>", logged, user);
  } else {
    OS_LOG(1, "usbpnp>>> COsMonitorCache::MonitorUserChanged: userchanged failed...<%s>", reply);
  }
}

int COsMonitorCache::CallbackButtonEvent(const char* text, void* reference) { return Callback(1, text, reference); }

int COsMonitorCache::CallbackConnectionChange(const char* text, void* reference) {
  return Callback(2, text, reference);
}

// Returns 0 on each path, so the driver is not told whether the event was used. The checks go from
// cheap to costly, and the list lock is taken only for a text that names the right callback and an
// argument.
int COsMonitorCache::Callback(int kind, const char* text, void* reference) {
  const char* expected = kind == 1 ? "buttonevent" : "connectionchange";
  OS_LOG(4, kind == 1 ? "callback>>> buttonevent(adf) %s" : "callback>>> connectionchange(adf) %s", text);
  if (text == nullptr) {
    OS_LOG(1, "null argument...");
    return 0;
  }
  OsMonitorCacheCallbackText read;
  OsMonitorCacheReadCallback(text, &read);
  // The name inside the text must agree with the function the driver called; otherwise a button
  // text could be handled as a connection change.
  if (strcmp(read.szCallbackName, expected) != 0) {
    OS_LOG(1, "Unknown callbackname <%s>...", text);
    return 0;
  }
  if (read.u64UserArgument == 0) {
    OS_LOG(1, "userargumentptr is null...");
    return 0;
  }
  // Only a live cache: the list stays locked while the cache is used.
  OsSpinLockGuard guard(&s_lListLock);
  // The addresses are compared as numbers, and only pointers from the list are followed. A stale
  // or made-up value ends as null here and is never dereferenced.
  COsMonitorCache* cache = s_posListHead;
  while (cache != nullptr && reinterpret_cast<uintptr_t>(cache) != read.u64UserArgument) cache = cache->m_posNext;
  if (cache == nullptr) {
    OS_LOG(1, "Unknown userargumentptr <%s>...", read.szUserArgument);
    return 0;
  }
  // ButtonEvent runs with the list lock held, so it must not create or destroy a cache: ListAdd
  // and ListRemove would wait for this very thread. A connection change matters only when the
  // device went offline, and then wakes the reconnection thread if there is one.
  if (kind == 1) {
    cache->ButtonEvent(text, static_cast<const OsUsbFind*>(reference));
  } else if (cache->m_posthreadreconnection != nullptr && read.bDeviceOffline) {
    (void)cache->m_posthreadreconnection->EventSet(1);  // 0 only without an event: the thread then ended
  }
  return 0;
}
