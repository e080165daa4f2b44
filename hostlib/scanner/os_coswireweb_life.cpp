// The web-API client's life: the full constructor's paths and buttons reader, the start
// and stop of the Event and Monitor threads, the logged-in user, the scripted test
// request, the settings request and the withdrawal of the event registration.
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_cosjson.h"
#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/port/event.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/scanner/os_coswebapi.h"
#include "hostlib/scanner/os_coswireweb_read.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossocket.h"
#include "hostlib/system/os_costhread.h"

using namespace nvq_wireweb;

namespace {

// Starts (and stops) of different objects do not overlap.
volatile uint32_t g_lStartLock = 0;
volatile uint32_t g_lStopLock = 0;

constexpr int32_t kThreadStopMs = 70000;

// The buttons file's template: one element per line, tab-indented by depth.
const char kDashbuttonsTemplate[] =
    "<dashbuttons enter='this.EnterDashbuttons' exit='this.ExitDashbuttons'>\n"
    "\t<displayimage exit='this.ExitDashbuttonsDisplayimage'></displayimage>\n"
    "\t<displaystring exit='this.ExitDashbuttonsDisplaystring'></displaystring>\n"
    "\t<securitypin exit='this.ExitDashbuttonsSecuritypin'></securitypin>\n"
    "\t<button enter='this.EnterDashbuttonsButton' exit='this.ExitDashbuttonsButton'>\n"
    "\t\t<buttonnumber exit='this.ExitDashbuttonsButtonButtonnumber'></buttonnumber>\n"
    "\t\t<text exit='this.ExitDashbuttonsButtonText'></text>\n"
    "\t\t<papersource exit='this.ExitDashbuttonsButtonPapersource'></papersource>\n"
    "\t\t<filename exit='this.ExitDashbuttonsButtonFilename'></filename>\n"
    "\t\t<dashgraphiclocation exit='this.ExitDashbuttonsButtonDashgraphiclocation'></dashgraphiclocation>\n"
    "\t\t<program exit='this.ExitDashbuttonsButtonProgram'></program>\n"
    "\t</button>\n"
    "</dashbuttons>\n";

// root/vudaduzidevaziro/folder/name into out (empty when it does not fit).
void CommonPath(char* out, size_t size, uint32_t rootTag, const char* folder, const char* name) {
  OsFilePathCopy(out, size, CfgText(rootTag));
  (void)OsFilePathAppend(out, size, "vudaduzidevaziro");  // too long: the file cannot be had
  if (folder) (void)OsFilePathAppend(out, size, folder);
  if (name) (void)OsFilePathAppend(out, size, name);
}

// Every "from" of text replaced by "to", into out.
void ReplaceAll(char* out, size_t size, const char* text, const char* from, const char* to) {
  out[0] = 0;
  const size_t fromLength = strlen(from);
  size_t used = 0;
  for (const char* at = text; *at;) {
    const char* piece = fromLength ? strstr(at, from) : nullptr;
    const char* copyEnd = piece ? piece : at + strlen(at);
    const size_t take = static_cast<size_t>(copyEnd - at);
    if (used + take >= size) return;
    memcpy(out + used, at, take);
    used += take;
    out[used] = 0;
    if (!piece) break;
    const size_t toLength = strlen(to);
    if (used + toLength >= size) return;
    memcpy(out + used, to, toLength + 1);
    used += toLength;
    at = piece + fromLength;
  }
}

}  // namespace

void COsWireweb::FullSetup(const char* folder) {
  const bool test = folder && folder[0];
  const char* client = CfgText(OS_CFGTAG_MODELDIRECTORYREAL);
  char name[256];
  if (test) {
    OsFilePathCopy(m_szPnpListFile, sizeof m_szPnpListFile, folder);
    (void)OsFilePathAppend(m_szPnpListFile, sizeof m_szPnpListFile, "pnp.list");
    OsFilePathCopy(m_szButtonsFolder, sizeof m_szButtonsFolder, folder);
    SStrCpy(m_szButtonsName, sizeof m_szButtonsName, "test.buttons");
    OsFilePathCopy(m_szEventsFile, sizeof m_szEventsFile, folder);
    (void)OsFilePathAppend(m_szEventsFile, sizeof m_szEventsFile, "test.events");
  } else {
    (void)SStrPrintf(name, sizeof name, "%s.pnp.list", client);  // a longer name has no file
    CommonPath(m_szPnpListFile, sizeof m_szPnpListFile, OS_CFGTAG_ROOTCOMMONDIRECTORY, "lists", name);
    CommonPath(m_szButtonsFolder, sizeof m_szButtonsFolder, OS_CFGTAG_ROOTCOMMONDIRECTORY, "filters", nullptr);
    (void)SStrPrintf(m_szButtonsName, sizeof m_szButtonsName, "%s.buttons", client);  // as above
    (void)SStrPrintf(name, sizeof name, "%s.events", client);                          // as above
    CommonPath(m_szEventsFile, sizeof m_szEventsFile, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED, "lists", name);
  }
  OsFilePathCopy(m_szButtonsFile, sizeof m_szButtonsFile, m_szButtonsFolder);
  (void)OsFilePathAppend(m_szButtonsFile, sizeof m_szButtonsFile, m_szButtonsName);
  ReplaceAll(m_szBtmpFile, sizeof m_szBtmpFile, m_szButtonsFile, ".buttons", ".btmp");
  (void)SStrPrintf(name, sizeof name, "%s.pi", client);  // as above
  CommonPath(m_szPairingFile, sizeof m_szPairingFile, OS_CFGTAG_ROOTCOMMONDIRECTORY, "filters", name);
  (void)SStrPrintf(name, sizeof name, "%s.filter", client);  // as above
  CommonPath(m_szFilterFile, sizeof m_szFilterFile, OS_CFGTAG_ROOTCOMMONDIRECTORY, "filters", name);

  m_posxmlbuttons = OS_NEW(COsXml);
  if (!m_posxmlbuttons) {
    OS_LOG(1, "OsMemNew failed...");
    return;
  }
  if (m_posxmlbuttons->DispatchAddObject("this", "COsWireweb", this) != OS_STS_SUCCESS) {
    OS_LOG(64, "DispatchAddObject failed...");
    return;
  }
  if (m_posxmlbuttons->DispatchLoad(kDashbuttonsTemplate) != OS_STS_SUCCESS) OS_LOG(64, "DispatchLoad failed...");
}

uint32_t COsWireweb::MonitorProc(COsThread* thread) {
  auto* self = static_cast<COsWireweb*>(thread->GetArg());
  // The id first: a request of this thread reads its own replies.
  self->m_u64MonitorThreadId = OsThreadGetId();
  if (self->m_pfnMonitorBody) {
    self->m_lMonitorState = 0;
    self->m_pfnMonitorBody(self, self->m_pvMonitorArgument);
  } else {
    self->Monitor(thread);
  }
  self->m_u64MonitorThreadId = 0;
  thread->Exit();
  return 0;
}

uint32_t COsWireweb::EventProc(COsThread* thread) {
  auto* self = static_cast<COsWireweb*>(thread->GetArg());
  self->Event(thread);
  thread->Exit();
  return 0;
}

EOSSTS COsWireweb::MonitorStart(OsWirewebMonitorBody body, void* argument) {
  if (m_posthreadMonitor) return OS_STS_FAIL;
  m_posthreadMonitor = OS_NEW(COsThread);
  if (!m_posthreadMonitor) {
    OS_LOG(1, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  m_bStopped = 0;
  m_pfnMonitorBody = body;
  m_pvMonitorArgument = argument;
  m_lMonitorState = 11;
  const EOSSTS status = m_posthreadMonitor->Start("COsWirewebs::Monitor", MonitorProc, this);
  if (status != OS_STS_SUCCESS) {
    m_lMonitorState = status;
    OS_DELETE(m_posthreadMonitor);
    m_pfnMonitorBody = nullptr;
  }
  return status;
}

bool COsWireweb::MonitorStart(const char* deviceList) {
  OsSpinLockGuard start(&g_lStartLock);
  m_bStopped = 0;
  if (m_posthreadMonitor) return true;
  m_pfnMonitorBody = nullptr;
  // The scanner named by the list (or by the device libraries' own lists).
  COsDeviceList* list = OS_NEW(COsDeviceList);
  if (list) {
    if (list->Load(true, deviceList) == OS_STS_SUCCESS && list->Lnk()) {
      auto* first = static_cast<OsUsbFind*>(list->Lnk()->LockFirst("COsWireweb::MonitorStart", __FILE__, __LINE__, true));
      if (first) (void)COsDeviceList::EntryUpdate(&m_osusbfind, first);  // both exist: always true
      list->Lnk()->Unlock();
    }
    OS_DELETE(list);
  }
  bool made = true;
  m_poslnkSolicited = OS_NEW(COsLnk, static_cast<uint32_t>(sizeof(OsWirewebReply)), 8u, nullptr);
  made = made && m_poslnkSolicited;
  if (made) m_posfilebuttons = OS_NEW(COsFile);
  made = made && m_posfilebuttons;
  if (made) m_poslnkUnsolicited = OS_NEW(COsLnk, static_cast<uint32_t>(sizeof(OsWirewebReply)), 8u, nullptr);
  made = made && m_poslnkUnsolicited;
  if (made) m_posthreadEvent = OS_NEW(COsThread);
  made = made && m_posthreadEvent;
  if (!made) {
    OS_LOG(1, "OsMemNew failed...");
    start.Unlock();
    MonitorStop();
    return false;
  }
  m_lEventState = 11;
  if (m_posthreadEvent->Start("COsWirewebs::Event", EventProc, this) != OS_STS_SUCCESS) {
    OS_LOG(1, "Start failed...");
    m_lEventState = 0;
    start.Unlock();
    MonitorStop();
    return false;
  }
  m_posthreadMonitor = OS_NEW(COsThread);
  if (!m_posthreadMonitor) {
    OS_LOG(1, "OsMemNew failed...");
    start.Unlock();
    MonitorStop();
    return false;
  }
  m_lMonitorState = 11;
  if (m_posthreadMonitor->Start("COsWirewebs::Monitor", MonitorProc, this) != OS_STS_SUCCESS) {
    OS_LOG(1, "Start failed...");
    m_lMonitorState = 0;
    start.Unlock();
    MonitorStop();
    return false;
  }
  while (m_lEventState.load() == 11) (void)OsSleep(0, __FILE__, __LINE__);
  int32_t state = 11;
  while ((state = m_lMonitorState.load()) == 11) (void)OsSleep(0, __FILE__, __LINE__);
  if (state != 0) {
    OS_LOG(1, "COsWirewebs::Monitor ran into a problem...%d", static_cast<int>(state));
    // A start that fails leaves nothing running.
    start.Unlock();
    MonitorStop();
    return false;
  }
  return true;
}

void COsWireweb::CancelNetworkRequest() {
  std::lock_guard<std::mutex> hold(m_mtxSocket);
  if (m_possocket) m_possocket->HttpCancel(false);
}

void COsWireweb::MonitorStop() {
  if (m_pfnMonitorBody) {
    // A body of the caller's: its thread alone, the rest stays as the caller made it.
    m_bStopped = 1;
    if (m_hCancelEvent) (void)OsPortEventSet(m_hCancelEvent);  // an eventfd write cannot fail
    if (m_posthreadMonitor) (void)m_posthreadMonitor->ThreadWait(-1);  // always 0 or 5; waited without limit
    OS_DELETE(m_posthreadMonitor);
    // The stop's cancel was for the thread's read: a later reader must not meet it.
    if (m_hCancelEvent) (void)OsPortEventReset(m_hCancelEvent);  // an eventfd read cannot fail once made
    m_pfnMonitorBody = nullptr;
    return;
  }
  {
    OsSpinLockGuard stop(&g_lStopLock);
    if (m_bStopped) return;
    m_bStopped = 1;
  }
  // Best effort: over USB without a reader nobody learns the answer.
  (void)DeleteApiScannerEvent(0, 0, 1);
  // Wake every wait of the threads; the events are closed once they have ended.
  if (m_hCancelEvent) (void)OsPortEventSet(m_hCancelEvent);  // an eventfd write cannot fail
  CancelNetworkRequest();
  if (m_posthreadMonitor) (void)m_posthreadMonitor->Stop(false, kThreadStopMs);  // always 0
  if (m_posfilebuttons) (void)m_posfilebuttons->MonitorStop();                   // always 0
  if (m_posthreadEvent) (void)m_posthreadEvent->Stop(false, kThreadStopMs);      // always 0
  UsbClose();
  for (COsLnk* queue : {m_poslnkSolicited, m_poslnkUnsolicited}) {
    if (!queue) continue;
    // Each item owns its text. The Event thread publishes every event before it ends;
    // one it left (it did not end in time, or never ran) is lost, and said so.
    uint32_t dropped = 0;
    while (void* item = queue->LockFirst("COsWireweb::MonitorStop", __FILE__, __LINE__, true)) {
      auto* reply = static_cast<OsWirewebReply*>(item);
      if (reply->pszReply) {
        OsMemFree(reply->pszReply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
        if (queue == m_poslnkUnsolicited) ++dropped;
      }
      reply->pszReply = nullptr;
      queue->Remove(item, false, false);
      queue->Unlock();
    }
    queue->Unlock();
    if (dropped != 0) OS_LOG(1, "event>>> MonitorStop: %u events dropped...", static_cast<unsigned>(dropped));
  }
  {
    std::lock_guard<std::mutex> hold(m_mtxSocket);
    OS_DELETE(m_possocket);
  }
  OS_DELETE(m_posfilebuttons);
  OS_DELETE(m_posthreadEvent);
  OS_DELETE(m_posthreadMonitor);
  OS_DELETE(m_poslnkSolicited);
  OS_DELETE(m_poslnkUnsolicited);
}

void COsWireweb::CopyUserName(char* out, size_t size) const {
  std::lock_guard<std::mutex> hold(m_mtxUser);
  SStrCpy(out, size, m_szUserName);
}

void COsWireweb::CopyDisplayString(char* out, size_t size) const {
  std::lock_guard<std::mutex> hold(m_mtxUser);
  SStrCpy(out, size, m_szDisplayString);
}

void COsWireweb::MonitorUserChanged(const char* loggedIn, const char* sessionId, const char* userName) {
  if (!loggedIn) loggedIn = "";
  if (!sessionId) sessionId = "";
  if (!userName) userName = "";
  OS_TRACE("event>>> MonitorUserChanged(%s,%s,%s)", loggedIn, sessionId, userName);
  const bool in = strcmp(loggedIn, "true") == 0;
  {
    std::lock_guard<std::mutex> hold(m_mtxUser);
    SStrNcpy(m_szLoggedIn, sizeof m_szLoggedIn, loggedIn, sizeof m_szLoggedIn - 1);
    SStrNcpy(m_szSessionId, sizeof m_szSessionId, sessionId, sizeof m_szSessionId - 1);
    if (in) {
      SStrCpy(m_szUserName, sizeof m_szUserName, userName);
      SStrCpy(m_szDisplayString, sizeof m_szDisplayString, userName);
      if (CfgNumber(OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME) != 0) {
        const char* host = OsInfoGetString(OS_CFGINFO_NETWORK_HOSTNAME, 0, false);
        char suffix[300];
        (void)SStrPrintf(suffix, sizeof suffix, " - %s", host ? host : "");  // cut to the display string
        (void)SStrCat(m_szDisplayString, sizeof m_szDisplayString, suffix);
      }
    } else {
      m_szUserName[0] = 0;
      m_szDisplayString[0] = 0;
    }
  }
  if (!in && m_possocket) {
    // Over USB the long-poll loop withdraws the registration itself once it finds no user.
    CancelNetworkRequest();
    (void)OsSleep(100, __FILE__, __LINE__);
    (void)DeleteApiScannerEvent(0, 1, 1);  // the loop pauses without a user whatever the answer
  }
  if (!in && m_hWakeEvent) (void)OsPortEventSet(m_hWakeEvent);  // an eventfd write cannot fail
  m_bUpdateButtons = 1;
  if (m_posthreadMonitor) (void)m_posthreadMonitor->EventSet(1);  // 0 only without an event
}

EOSSTS COsWireweb::HttpTest() {
  char path[512] = "";
  (void)GetEnv("NVQ_WIREWEBTEST", "", sizeof path, path, false);  // unset: empty
  if (!path[0] || !OsFileExists(path)) return OS_STS_FAIL;
  char* text = nullptr;
  uint32_t count = 0;
  EOSSTS status = OsFileReadFile(path, &text, true, 0, &count, -1);
  if (status != OS_STS_SUCCESS) return status;
  COsJson json;
  char* body = static_cast<char*>(OsMemAlloc(static_cast<size_t>(count) + 1, __FILE__, __LINE__, 0, true, "httptest"));
  if (!body || !json.Load(text, nullptr, false)) {
    if (body) OsMemFree(body, __FILE__, __LINE__, 0, true);
    OsMemFree(text, __FILE__, __LINE__, 0, true);
    return OS_STS_FAIL;
  }
  char method[16] = "";
  char uri[1024] = "";
  char timeout[16] = "";
  body[0] = 0;
  // A missing member stays empty.
  (void)json.GetValue("method", method, sizeof method, nullptr, false, nullptr);
  (void)json.GetValue("uri", uri, sizeof uri, nullptr, false, nullptr);
  (void)json.GetValue("timeout", timeout, sizeof timeout, nullptr, false, nullptr);
  (void)json.GetValue("body", body, static_cast<int32_t>(count + 1), nullptr, false, nullptr);
  int32_t timeoutMs = static_cast<int32_t>(strtol(timeout, nullptr, 10));
  if (timeoutMs == 0) timeoutMs = 5000;
  char* reply = nullptr;
  int32_t length = 0;
  int32_t httpStatus = 0;
  status = WriteRead(method, uri, body, static_cast<int32_t>(strlen(body)), &reply, &length, timeoutMs, 0, &httpStatus);
  OS_TRACE("httptest>>> req <%s> <%s> <%s>", method, uri, body);
  OS_TRACE("httptest>>> rsp <%d> <%d> <%s>", static_cast<int>(status), static_cast<int>(httpStatus), reply ? reply : "");
  if (reply) OsMemFree(reply, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  OsMemFree(body, __FILE__, __LINE__, 0, true);
  OsMemFree(text, __FILE__, __LINE__, 0, true);
  return status;
}
