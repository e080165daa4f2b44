// The scanner event long-poll: the Monitor thread learns its scanner from the client's
// PnP list file and keeps one poll outstanding at the scanner's web API, over the USB
// event pipes (the frame reader's long-poll mode) or over the network (a loop of HTTP
// requests). Before each poll the scanner is told the panel button set and that a user
// is logged in; every reply is routed: events to the Event thread, replies to other
// threads' requests to the solicited queue.
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cosjson.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/usbpipe.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_coswireweb_read.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"

using namespace nvq_wireweb;

namespace {

constexpr size_t kReplyBuffer = 65536;
constexpr size_t kHeaderBytes = 8;
constexpr int32_t kListWaitMs = 5000;
constexpr size_t kLogText = 4096;

bool Running(COsThread* thread) { return thread->GetRunState() == 1; }

// The seconds the poll asks the scanner to wait: 5 s less than the host waits.
uint32_t PollSeconds() {
  const long ms = CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT);
  return ms > 5000 ? static_cast<uint32_t>((ms - 5000) / 1000) : 0;
}

int32_t CfgMs(uint32_t tag) {
  const long ms = CfgNumber(tag);
  return ms < 0 ? 0 : ms > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(ms);
}

// The logout marker that the setup program leaves while nobody may be registered.
bool LoggedOutMarker() {
  if (CfgNumber(OS_CFGTAG_FORCEHTTPEVENTLOGOUTSUPPORTED) == 0) return false;
  char path[OS_FILE_PATH_SIZE];
  OsFilePathCopy(path, sizeof path, CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY));
  (void)OsFilePathAppend(path, sizeof path, "vudaduzidevaziro");  // too long: no marker
  (void)OsFilePathAppend(path, sizeof path, "filters");
  (void)OsFilePathAppend(path, sizeof path, "logout");
  return path[0] && OsFileExists(path);
}

void Masked(const char* text, char* out, size_t size) { OsWirewebMaskText(text ? text : "", out, size); }

}  // namespace

bool COsWireweb::QueueUnsolicited(int32_t status, const char* text, const char* failedLine) {
  // failedLine: the line's text before "...<%s>".
  if (!m_poslnkUnsolicited) return false;
  OsWirewebReply item{status, 0, SStrDup(text, __FILE__, __LINE__), {}};
  if (!item.pszReply || !m_poslnkUnsolicited->Add(&item, nullptr, false)) {
    if (item.pszReply) OsMemFree(item.pszReply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    char masked[kLogText];
    Masked(text, masked, sizeof masked);
    OS_LOG(1, "%s...<%s>", failedLine, masked);
    return false;
  }
  if (m_posthreadEvent) (void)m_posthreadEvent->EventSet(1);  // 0 only without an event
  return true;
}

void COsWireweb::Monitor(COsThread* thread) {
  COsDeviceList* list = OS_NEW(COsDeviceList);
  if (!list || !list->Lnk()) {
    OS_LOG(1, "OsMemNew failed...");
    OS_DELETE(list);
    m_lMonitorState = 1;
    return;
  }
  while (!m_bStopped && Running(thread)) {
    char* text = nullptr;
    uint32_t count = 0;
    const EOSSTS read = OsFileReadFile(m_szPnpListFile, &text, true, 0, &count, 10000);
    // No device known yet (no list, an empty one, one without a device): the start is
    // released and the list looked at again in 5-second steps.
    if (read != OS_STS_SUCCESS || !text || strlen(text) <= 31) {
      if (text) OsMemFree(text, __FILE__, __LINE__, 0, true);
      m_lMonitorState = 0;
      (void)thread->EventWait(kListWaitMs, __FILE__, __LINE__);  // woken early by a user change or a stop
      continue;
    }
    const EOSSTS loaded = list->Load(false, text);
    OsMemFree(text, __FILE__, __LINE__, 0, true);
    if (loaded != OS_STS_SUCCESS) {
      OS_LOG(1, "OsMemNew failed...");
      m_lMonitorState = 1;
      break;
    }
    auto* first = static_cast<OsUsbFind*>(list->Lnk()->LockFirst("COsWireweb::Monitor", __FILE__, __LINE__, true));
    if (first) m_osusbfind = *first;
    list->Lnk()->Unlock();
    if (!first) {
      m_lMonitorState = 0;
      (void)thread->EventWait(kListWaitMs, __FILE__, __LINE__);  // as above
      continue;
    }
    if (m_osusbfind.eosusbwire == 1) {
      const EOSSTS result = MonitorUsb(thread);
      if (result == OS_STS_SUCCESS) continue;
      if (result == OS_STS_UPDATE) OS_LOG(1, "event>>> .filter has been updated...");
      if (result == OS_STS_DISCONNECTED) OS_LOG(1, "event>>> offline...");
      break;
    }
    if (MonitorNetwork(thread) != OS_STS_SUCCESS) break;
  }
  OS_DELETE(list);
  // A start-up failure stays until the start has read it; any other end is 0.
  if (m_lMonitorState.load() != 1) m_lMonitorState = 0;
}

EOSSTS COsWireweb::MonitorUsb(COsThread* thread) {
  SStrCpy(m_szBaseUrl, sizeof m_szBaseUrl, "http://usb");
  if (UsbOpen() != OS_STS_SUCCESS) {
    OS_LOG(1, "UsbOpen failed...");
    m_lMonitorState = 1;
    return OS_STS_DISCONNECTED;
  }
  m_lMonitorState = 0;
  (void)HttpTest();  // a scripted request for tests only; its answer is its log
  if (GetApiConfigSettings(1) == OS_STS_UPDATE) {
    OS_TRACE("event>>> .filter file updated, wait to be killed...");
    (void)thread->EventWait(5000, __FILE__, __LINE__);  // a stop or a user change ends it early
    OS_TRACE("event>>> done waiting...");
    return OS_STS_UPDATE;
  }
  if (m_posfilebuttons) {
    (void)m_posfilebuttons->MonitorStop();  // a watch of an earlier run; always 0
    if (m_posfilebuttons->MonitorFolder("COsWireweb::MonitorStart(.buttons)", m_szButtonsFolder, m_szButtonsName,
                                        ButtonsChanged, this) != OS_STS_SUCCESS)
      OS_LOG(1, "MonitorStart failed...<%s>", m_szButtonsFile);
  }
  m_bUpdateButtons = 1;
  return ReadReply(thread, nullptr, nullptr, -1, 0, 0, 0);
}

EOSSTS COsWireweb::SendPollFrame() {
  char url[512];
  (void)SStrPrintf(url, sizeof url, "%s/api/scanner/event?PCID=%s&EventSeqNum=%u&Timeout=%u&LP", m_szBaseUrl,
                   m_szPcid, m_ulEventSeqNum, PollSeconds());  // at most 511 characters
  uint8_t frame[kHeaderBytes + 505] = {};
  char* text = reinterpret_cast<char*>(frame + kHeaderBytes);
  (void)SStrPrintf(text, 505, "GET %s HTTP/1.1\r\nHost: USB\r\n\r\n", url);  // at most 504 characters
  const size_t length = strlen(text);
  WriteLe32(frame, static_cast<uint32_t>(length + kHeaderBytes));
  frame[4] = 'E';
  if (OsLogGetLevel() != 0) {
    char masked[sizeof url];
    Masked(url, masked, sizeof masked);
    OS_TRACE("event>>> req <GET> <%s> <%d>", masked, static_cast<int>(CfgNumber(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT) - 5000));
  }
  uint32_t detail = 0;
  switch (WriteBulkOut(frame, length + kHeaderBytes, -1, &detail)) {
    case 0: return OS_STS_SUCCESS;
    case 1: OS_LOG(1, "event>>> rsp <writefile failed> %u", detail); break;
    case 2: OS_LOG(1, "event>>> rsp <waitforsingleobject timeout>"); break;
    case 3: OS_LOG(1, "event>>> rsp <waitforsingleobject failed> %u", detail); break;
    default: OS_LOG(1, "event>>> rsp <getoverlappedresult failed> %u", detail); break;
  }
  return OS_STS_DISCONNECTED;
}

EOSSTS COsWireweb::ReadReplyPoll(COsThread* thread) {
  if (!m_hBulkIn || !thread) return OS_STS_FAIL;
  OsWirewebRead read{nullptr, nullptr, -1, 0, 0};
  read.capacity = kReplyBuffer;
  read.buffer =
      static_cast<uint8_t*>(OsMemAlloc(read.capacity, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "wireweb reply"));
  if (!read.buffer) {
    OS_LOG(1, "OsMemAlloc failed...");
    return OS_STS_FAIL;
  }
  bool hadUser = true;
  bool loggedOut = false;
  EOSSTS result = OS_STS_SUCCESS;
  const int32_t coolDownMs = CfgMs(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN);
  while (!m_bStopped && Running(thread)) {
    // Before the poll: the logout marker, a user, the button set.
    bool pause = false;
    if (LoggedOutMarker()) {
      if (!loggedOut) (void)DeleteApiScannerEvent(0, 1, 1);  // the loop pauses whatever the answer
      loggedOut = true;
      pause = true;
    } else {
      loggedOut = false;
      char user[256];
      CopyUserName(user, sizeof user);
      if (!user[0]) {
        if (hadUser) {
          OS_TRACE("event>>> we think our user just disconnected...");
          (void)DeleteApiScannerEvent(0, 1, 1);  // as above
        }
        OS_TRACE("event>>> waiting for a username...");
        hadUser = false;
        pause = true;
      } else {
        hadUser = true;
        if (m_bUpdateButtons) {
          if (DeleteApiScannerEvent(1, 1, 1) == OS_STS_NOTOWNER) {
            pause = true;
          } else {
            m_bUpdateButtons = 0;
            if (PostApiScannerEvent(1, 1) != OS_STS_SUCCESS) pause = true;
          }
        }
      }
    }
    if (pause) {
      m_bUpdateButtons = 1;
      (void)thread->EventWait(coolDownMs, __FILE__, __LINE__);  // a user change or a stop ends it early
      continue;
    }
    result = SendPollFrame();
    if (result != OS_STS_SUCCESS) break;
    // The frames until one ends this poll.
    bool end = false;
    for (;;) {
      OsWirewebStep step = ReplyReadLength(read);
      if (step == OsWirewebStep::kOn) step = ReplyMakeRoom(read);
      if (step == OsWirewebStep::kOn) step = ReplyReadRest(read);
      if (step == OsWirewebStep::kAgain) break;  // woken by a change, or the driver's time-out
      if (step == OsWirewebStep::kEnd) {
        if (read.result == OS_STS_TIMEOUT) break;
        result = read.result;
        end = true;
        break;
      }
      if (ReplyParseHeader(read) != OsWirewebStep::kOn) {
        result = read.result;
        end = true;
        break;
      }
      const uint8_t type = read.buffer[4];
      char* masked = static_cast<char*>(OsMemAlloc(kLogText, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "wireweb log"));
      if (masked) Masked(read.body, masked, kLogText);
      const char* shown = masked ? masked : "";
      if (read.status != 200) {
        OS_TRACE("event>>> rsp <error> <%d> <%s>", static_cast<int>(read.status), shown);
        if (masked) OsMemFree(masked, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
        // The bridge answers a request whose script a newer frame interrupted with 429
        // and serves the newer frame next: the poll gave way to another thread's
        // request (whose reply is the next frame), or another thread's request gave
        // way to the poll (whose answer is still to come). Either way read on.
        if (read.status == 429 && (type == 'E' || (type >= '0' && type <= '9'))) continue;
        if (read.status == 429) {
          result = OS_STS_RETRY;
          end = true;
        } else if (read.status == 403) {
          result = OS_STS_NOTOWNER;
          end = true;
        } else if (read.status != 408) {
          m_bUpdateButtons = 1;
        }
        break;
      }
      ReplyTakeEventSeqNum(read);
      if (type == 'E') {
        OS_TRACE("event>>> rsp <%d> <%u> <%s>", 200, static_cast<unsigned>(strlen(read.body)), shown);
        (void)QueueUnsolicited(200, read.body, "Add unsolicited");  // its failure has its line
      } else if (type >= '0' && type <= '9') {
        OsWirewebReply item{200, 0, SStrDup(read.body, __FILE__, __LINE__), {}};
        if (!item.pszReply || !m_poslnkSolicited || !m_poslnkSolicited->Add(&item, nullptr, false)) {
          if (item.pszReply) OsMemFree(item.pszReply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
          OS_LOG(1, "Add solicited...<%s>", shown);
        }
      } else {
        OS_TRACE("event>>> rsp <%d> <unrecognized reply - 0x%x> <%s>", static_cast<int>(read.total), type, shown);
        m_bUpdateButtons = 1;
      }
      if (masked) OsMemFree(masked, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      break;
    }
    if (end) break;
  }
  // Every end withdraws the registration first.
  (void)DeleteApiScannerEvent(0, 0, 1);  // best effort: nobody reads the answer
  if (read.pending) CancelRead(m_hBulkIn);
  if (read.buffer) OsMemFree(read.buffer, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  return result;
}

EOSSTS COsWireweb::MonitorNetwork(COsThread* thread) {
  (void)SStrPrintf(m_szBaseUrl, sizeof m_szBaseUrl, "http://%s", m_osusbfind.szAddress);  // the address fits
  COsJson* json = OS_NEW(COsJson);
  {
    std::lock_guard<std::mutex> hold(m_mtxSocket);
    if (!m_possocket) m_possocket = OS_NEW(COsSocket);
  }
  if (!m_possocket || !json) {
    OS_LOG(1, "OsMemNew failed...");
    OS_DELETE(json);
    m_lMonitorState = 0;
    return OS_STS_FAIL;
  }
  (void)HttpTest();  // a scripted request for tests only; its answer is its log
  const int32_t coolDownMs = CfgMs(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTPOSTCOOLDOWN);
  const int32_t waitingMs = CfgMs(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTWAITING);
  const int32_t pollMs = CfgMs(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTGETEVENT);
  if (m_bStopped || !Running(thread)) {
    m_lMonitorState = 0;
  } else {
    (void)GetApiConfigSettings(0);  // the settings are for the button set; a failure is retried by nobody
    m_lMonitorState = 0;
    if (m_posfilebuttons) {
      (void)m_posfilebuttons->MonitorStop();  // a watch of an earlier run; always 0
      if (m_posfilebuttons->MonitorFolder("COsWireweb::MonitorStart(.buttons)", m_szButtonsFolder, m_szButtonsName,
                                          ButtonsChanged, this) != OS_STS_SUCCESS)
        OS_LOG(1, "MonitorStart failed...<%s>", m_szButtonsFile);
    }
    (void)thread->EventWait(CfgMs(OS_CFGTAG_FORCEHTTPEVENTTIMEOUTSETTLING), __FILE__, __LINE__);  // a stop ends it
    m_bUpdateButtons = 1;
  }
  bool loggedOut = false;
  while (!m_bStopped && Running(thread)) {
    bool pause = false;
    char user[256];
    CopyUserName(user, sizeof user);
    if (LoggedOutMarker()) {
      if (!loggedOut) (void)DeleteApiScannerEvent(0, 1, 1);  // the loop pauses whatever the answer
      loggedOut = true;
      pause = true;
    } else if (!user[0]) {
      loggedOut = false;
      pause = true;
    } else {
      loggedOut = false;
      if (m_bUpdateButtons) {
        m_bUpdateButtons = 0;
        if (DeleteApiScannerEvent(0, 1, 1) == OS_STS_NOTOWNER || PostApiScannerEvent(1, 1) != OS_STS_SUCCESS)
          pause = true;
      }
    }
    if (pause) {
      m_bUpdateButtons = 1;
      (void)thread->EventWait(coolDownMs, __FILE__, __LINE__);  // a user change or a stop ends it early
      continue;
    }
    char url[128];
    (void)SStrPrintf(url, sizeof url, "%s/api/scanner/event?PCID=%s&EventSeqNum=%u&Timeout=%u&LP", m_szBaseUrl,
                     m_szPcid, m_ulEventSeqNum, PollSeconds());  // at most 127 characters
    if (OsLogGetLevel() != 0) {
      char masked[sizeof url];
      Masked(url, masked, sizeof masked);
      OS_TRACE("event>>> req <GET> <%s> <%d>", masked, static_cast<int>(pollMs - 5000));
    }
    char* reply = nullptr;
    int32_t length = 0;
    int32_t status = 0;
    const EOSSTS got = m_possocket->HttpRequest(url, "GET", nullptr, 0, &reply, &length, pollMs, 0, 0, &status);
    if (m_bStopped || got == OS_STS_DISCONNECTED || !Running(thread)) {
      OS_TRACE("event>>> rsp <cancel>");
      if (reply) OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      break;
    }
    // The HTTP client ends a time-out and a cancel alike with 8; a cancel for a changed
    // button set has the set to post, so the next poll follows at once.
    if (got == OS_STS_TIMEOUT || (got == OS_STS_CANCELLED && m_bUpdateButtons)) {
      OS_TRACE("event>>> rsp <timeout>");
      if (reply) OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      continue;
    }
    if (got != OS_STS_SUCCESS || !reply || length == 0) {
      OS_TRACE("event>>> rsp <nodata> <%d> <%d>", static_cast<int>(got), static_cast<int>(length));
      if (reply) OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      if (m_bStopped || !Running(thread)) break;
      (void)thread->EventWait(waitingMs, __FILE__, __LINE__);  // a stop ends it early
      continue;
    }
    if (OsLogGetLevel() != 0) {
      char* masked = static_cast<char*>(OsMemAlloc(kLogText, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "wireweb log"));
      if (masked) {
        Masked(reply, masked, kLogText);
        OS_TRACE("event>>> rsp <%s>", masked);
        OsMemFree(masked, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      }
    }
    if (status == 200) {
      if (!json->Load(reply, nullptr, false)) {
        OS_LOG(1, "Load failed...<%s>", reply);
      } else {
        char value[32];
        if (EventSeqNumOf(*json, reply, value, sizeof value) && strcmp(value, "skip") != 0) {
          m_ulEventSeqNum = static_cast<uint32_t>(strtoul(value, nullptr, 10));
          if (m_ulEventSeqNum == 0) OS_LOG(1, "bad EventSeqNum...<%s> (but we'll keep going)", value);
        }
      }
      (void)QueueUnsolicited(200, reply, "Add");  // its failure has its line
      OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      continue;
    }
    OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    if (status == 403) break;
    if (status != 408) m_bUpdateButtons = 1;
  }
  (void)DeleteApiScannerEvent(0, 1, 1);  // the loop ends whatever the answer
  OS_DELETE(json);
  return OS_STS_DISCONNECTED;
}
