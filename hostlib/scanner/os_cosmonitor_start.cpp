// The monitor's watchers brought up and down, the user change passed on, and the
// service's events-folder callback.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosjson.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/port/file.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/scanner/os_cosdevicelist.h"
#include "hostlib/scanner/os_cosdnsmonitor.h"
#include "hostlib/scanner/os_cosmonitor.h"
#include "hostlib/scanner/os_cosmonitor_callbacks.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosmonitorcachemgr.h"
#include "hostlib/scanner/os_cosmonitoronline.h"
#include "hostlib/scanner/os_cosusbmonitor.h"
#include "hostlib/scanner/os_cosusbparts.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costhread.h"

namespace {

// Written by every start, read by the adapter dump and the DNS-SD record trace.
std::atomic<uint8_t> g_verbose{0};

// Options of the events program's start: no window, one attempt.
constexpr int32_t kEventsSpawnOptions = 522;
// An events file written longer ago than this is an old press.
constexpr int64_t kEventsAgeSeconds = 3;
constexpr int32_t kEventsLockMs = 3000;
// The bound of an events record the callback reads: a few hundred bytes are usual;
// anything far larger is no record of ours (buttons files: kOsMonitorButtonsMaxBytes).
constexpr uint64_t kEventsMaxBytes = 64 * 1024;
constexpr size_t kProgramSize = 512;

const char* CfgText(uint32_t tag) {
  const char* value = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return value != nullptr ? value : "";
}

// RootCommonDirectory/vudaduzidevaziro/<leaf>; false when it does not fit.
bool ServiceFolder(const char* leaf, char* path, size_t size) {
  SStrCpy(path, size, CfgText(OS_CFGTAG_ROOTCOMMONDIRECTORY));
  for (const char* part : {"vudaduzidevaziro", leaf}) {
    if (strlen(path) + 1 + strlen(part) >= size) return false;
    (void)OsFilePathAppend(path, size, part);  // fits: checked above
  }
  return true;
}

// Whether this process is the scanner service.
bool IsServiceProcess() {
  std::string application = CfgText(OS_CFGTAG_APPLICATION);
  for (char& c : application) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return application.find("vudaduzidevaziro") != std::string::npos;
}

// The monitor mask with the platform rule applied.
int32_t MonitorMask() {
  int32_t mask = static_cast<int32_t>(strtol(CfgText(OS_CFGTAG_FORCEMONITORMASK), nullptr, 0));
  const int32_t platform = COsCfg::InfoGetLong(OS_CFGINFO_OS_PLATFORM, 0, false);
  const int32_t version = COsCfg::InfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false);
  if ((platform == 1 && version < 10) || platform == 2 || platform == 3) {
    OS_TRACE("COsMonitor::MonitorStart: USB only...");
    mask = 1;
  } else if (platform != 1) {
    OS_LOG(1, "What platform is this...%d", platform);
  }
  return mask;
}

// Deletes list files of the lists folder (wildcards allowed); failures are logged there.
void DeleteListFiles(std::initializer_list<const char*> names) {
  for (const char* name : names) (void)COsDeviceList::UpdateFile(name, nullptr, nullptr, false, __FILE__, __LINE__);
}

// The regular files of an open folder whose names match pattern, links left out: a
// name swapped for a link is never read through.
std::vector<OsPortEntry> FilesOf(OsPortFolder* folder, const char* pattern) {
  std::vector<OsPortEntry> entries;
  std::vector<OsPortEntry> files;
  if (!OsPortFolderList(folder, &entries)) return files;
  for (const OsPortEntry& entry : entries)
    if (!entry.link && entry.type == OS_PORT_ENTRY_FILE && OsPortWildcardMatch(pattern, entry.name.c_str()))
      files.push_back(entry);
  return files;
}

// The whole file name of folder, read under a lock of byte 0 against writers taken
// within lockMs; false when it is a link, too large, locked or unreadable.
bool ReadAt(OsPortFolder* folder, const std::string& name, uint64_t limit, int32_t lockMs, OsMonitorSharedFile* file) {
  return OsMonitorReadSharedFile((OsPortFolderPath(folder) + "/" + name).c_str(), limit, lockMs, file);
}

// The user the program of an events record runs as: the owner of a buttons file of the
// service's filters folder that names exactly that program as a button's program (the
// first such file whose owner may name one, OsMonitorProgramUser); -1 when none does.
int64_t ProgramUser(const char* program) {
  char path[OS_FILE_PATH_SIZE];
  if (!ServiceFolder("filters", path, sizeof path)) return -1;
  OsPortFolder* folder = OsPortFolderOpen(path);
  if (folder == nullptr) return -1;
  bool named = false;
  int64_t user = -1;
  for (const OsPortEntry& entry : FilesOf(folder, "*.buttons")) {
    OsMonitorSharedFile file;
    if (!ReadAt(folder, entry.name, kOsMonitorButtonsMaxBytes, kEventsLockMs, &file)) continue;
    if (!COsMonitor::ButtonsNameProgram(file.text.c_str(), program)) continue;
    named = true;
    user = OsMonitorProgramUser((std::string(path) + "/" + entry.name).c_str(), file);
    if (user >= 0) break;
  }
  OsPortFolderClose(folder);
  if (!named) OS_LOG(1, "usbpnp>>> program not in any buttons file...<%s>", program);
  return user;
}

// Starts the program of an events record: only a program of the service's own buttons
// files, by its full path, without a shell, with the rights of the buttons file's owner.
void StartEventsProgram(const char* program) {
  const int64_t user = ProgramUser(program);
  if (user < 0) return;  // logged above
  // A name looked up in the service's own search path is not what the button names.
  if (program[0] != '/') {
    OS_LOG(1, "usbpnp>>> Spawn failed: %s", program);
    return;
  }
  COsThread* thread = OS_NEW(COsThread);
  if (thread == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return;
  }
  thread->SetSpawnUser(user);
  const EOSSTS status = thread->Spawn(kEventsSpawnOptions, program, program, nullptr);
  OS_DELETE(thread);  // the child runs on without the object
  if (status != OS_STS_SUCCESS)
    OS_LOG(1, "usbpnp>>> Spawn failed: %s", program);
  else
    OS_LOG(4, "usbpnp>>> program started: <%s>", program);
}

}  // namespace

void COsMonitor::EventsProgram(const char* text, char* program, size_t size) {
  if (program == nullptr || size == 0) return;
  program[0] = '\0';
  // One reader of the record in both its forms, shared with the client callbacks.
  OsMonitorEventsRecord record{};
  if (text == nullptr || !OsMonitorReadEventsRecord(text, &record) || size < 2) return;
  SStrNcpy(program, size, record.szProgram, size - 1);
}

bool COsMonitor::ButtonsNameProgram(const char* buttons, const char* program) {
  if (buttons == nullptr || program == nullptr || program[0] == '\0') return false;
  for (const char* at = buttons;;) {
    const char* open = strstr(at, "<button>");
    if (open == nullptr) return false;
    const char* close = strstr(open, "</button>");
    if (close == nullptr) return false;
    const std::string button(open, close);
    char named[kProgramSize];
    if (OsXmlGetTagValue(button.c_str(), "<program>", "</program>", named, sizeof named, true) &&
        strcmp(named, program) == 0)
      return true;
    at = close + strlen("</button>");
  }
}

void COsMonitor::SetVerbose(uint8_t verbose) { g_verbose.store(verbose); }
uint8_t COsMonitor::Verbose() { return g_verbose.load(); }

bool COsMonitor::MonitorStart(uint8_t verbose) {
  SetVerbose(verbose);
  switch (m_eosmonitormode) {
    case OS_MONITORMODE_FILTER: return true;
    case OS_MONITORMODE_SERVICE: return StartService();
    case OS_MONITORMODE_CALLBACK:
    case OS_MONITORMODE_PLAIN: return StartClient();
    default: OS_LOG(1, "usbpnp>>> unrecognized mode...%d", m_eosmonitormode); return false;
  }
}

bool COsMonitor::StartService() {
  DeleteListFiles({"usb.list", "net.list", "nic.list", "*.events"});
  OsDeviceListFilesArm(true);
  const int32_t mask = MonitorMask();

  // Made and given up at once: this makes the slot file with its header when missing.
  COsUsbPnpList* slots = OsUsbMakePnpList(nullptr, nullptr, nullptr);
  if (slots != nullptr) OS_DELETE(slots);

  if ((mask & 1) != 0) {
    if (m_posusbmonitor == nullptr) {
      m_posusbmonitor = OsUsbMakeUsbMonitor(m_posdevicelistconfig);
      if (m_posusbmonitor == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
        return false;
      }
    }
    // Also after a stop: the kept watcher resumes (a running one is left as it is). Its
    // failure is logged there and leaves the other watchers to run.
    (void)m_posusbmonitor->MonitorStart(&COsMonitor::CallbackUsbThunk, this);
  }
  if ((mask & 2) != 0) {
    // A stopped DNS-SD monitor has given up what it ran on: a new one takes its place.
    if (m_posdnsmonitor != nullptr && m_blDnsMonitorStopped) OS_DELETE(m_posdnsmonitor);
    if (m_posdnsmonitor == nullptr) {
      m_posdnsmonitor = OS_NEW(COsDnsMonitor, m_posdevicelistconfig, m_posdevicelistfilter);
      if (m_posdnsmonitor == nullptr) {
        OS_LOG(1, "usbpnp>>> OsMemNew failed...");
        return false;
      }
      m_blDnsMonitorStopped = false;
      (void)m_posdnsmonitor->MonitorStart("_scanner._tcp.local", &COsMonitor::CallbackDnsThunk, this);  // as above
    }
  }
  if ((mask & 4) != 0 && m_posthreadstaticip != nullptr) {
    m_lStaticipStarted.store(0);
    if (m_posthreadstaticip->Start("staticipmonitor", &COsMonitor::StaticipProc, this) != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> Start failed...");
      return false;
    }
    // The thread marks itself before anything else; a thread that ended without the
    // mark would otherwise keep this wait going for ever.
    while (m_lStaticipStarted.load() == 0 && m_posthreadstaticip->IsRunning() == 2) std::this_thread::yield();
  }
  if (m_posmonitoronline != nullptr) (void)m_posmonitoronline->SetOnline();  // a failure is logged there
  return true;
}

bool COsMonitor::StartClient() {
  if (IsServiceProcess() && m_posfileEvents == nullptr) {
    COsFile* watcher = OS_NEW(COsFile);
    char folder[OS_FILE_PATH_SIZE];
    if (watcher != nullptr && ServiceFolder("lists", folder, sizeof folder)) {
      // The service's own folder: made when missing, so the first events file is seen.
      // With the library's shared access (every account's clients write there); a failure
      // shows below.
      if (OsFileExists(folder) == 0) (void)OsFileCreateDirectory(folder, OsCfgSecurityAttributes());
      const EOSSTS status =
          watcher->MonitorFolder("events", folder, "*.events", &COsMonitor::CallbackEventsThunk, this);
      if (status == OS_STS_SUCCESS) {
        m_posfileEvents = watcher;
        watcher = nullptr;
      } else {
        OS_LOG(1, "usbpnp>>> MonitorFolder failed...<%s> %d", folder, static_cast<int>(status));
      }
    }
    if (watcher != nullptr) OS_DELETE(watcher);
  }
  if (m_bUseNewPnpList != 0) {
    if (m_posusbnewpnplist != nullptr) return true;  // already watching
    m_posusbnewpnplist = OS_NEW(COsUsbNewPnpList, m_posusbOwner);
    if (m_posusbnewpnplist == nullptr) {
      OS_LOG(1, "usbpnp>>> OsMemNew failed...");
      return false;
    }
    m_bMonitoringSent = 0;
    if (m_posusbnewpnplist->MonitorStart(&COsMonitor::MonitorNewPnpListThunk, this) != OS_STS_SUCCESS) {
      OS_LOG(1, "usbpnp>>> MonitorStart failed...");
      OS_DELETE(m_posusbnewpnplist);  // a later start tries afresh
      return false;
    }
    return true;
  }
  if (m_eosmonitormode != OS_MONITORMODE_CALLBACK) return true;
  if (m_posusbpnplist != nullptr) return true;  // already watching
  m_posusbpnplist = OsUsbMakePnpList(nullptr, nullptr, nullptr);
  if (m_posusbpnplist == nullptr) {
    OS_LOG(1, "usbpnp>>> OsMemNew failed...");
    return false;
  }
  if (m_posusbpnplist->MonitorStart(&COsMonitor::MonitorPnpListThunk, this) != OS_STS_SUCCESS) {
    OS_LOG(1, "usbpnp>>> MonitorStart failed...");
    OS_DELETE(m_posusbpnplist);  // as above
    return false;
  }
  return true;
}

void COsMonitor::EndClientWatchers() {
  if (m_posusbpnplist != nullptr) {
    m_posusbpnplist->MonitorStop();
    OS_DELETE(m_posusbpnplist);
  }
  if (m_posusbnewpnplist != nullptr) {
    m_posusbnewpnplist->MonitorStop();
    OS_DELETE(m_posusbnewpnplist);
  }
  if (m_posfileEvents != nullptr) {
    (void)m_posfileEvents->MonitorStop();  // always 0
    OS_DELETE(m_posfileEvents);
  }
}

void COsMonitor::MonitorStop() {
  OS_TRACE("COsMonitor::MonitorStop...");
  if (m_eosmonitormode == OS_MONITORMODE_SERVICE) {
    OsDeviceListFilesArm(false);
    (void)OsSleep(100, __FILE__, __LINE__);  // a pause; nothing to report
    if (m_posmonitoronline != nullptr) m_posmonitoronline->SetOffline();
    DeleteListFiles({"usb.list", "net.list", "nic.list", "*.pnp.list", "*.events"});
  }
  EndClientWatchers();
  m_mapEventsHandled.clear();  // the watcher's thread has ended
  if (m_posusbmonitor != nullptr) m_posusbmonitor->MonitorStop();
  if (m_posdnsmonitor != nullptr) {
    m_posdnsmonitor->MonitorStop();
    m_blDnsMonitorStopped = true;
  }
}

void COsMonitor::MonitorUserChanged(const char* loggedIn, const char* sessionId, const char* userName) {
  char logged[sizeof m_szLoggedIn];
  char session[sizeof m_szSessionId];
  char user[sizeof m_szUserName];
  SStrCpy(logged, sizeof logged, loggedIn != nullptr && strcmp(loggedIn, "true") == 0 ? "true" : "false");
  SStrNcpy(session, sizeof session, sessionId != nullptr ? sessionId : "", sizeof session - 1);
  SStrNcpy(user, sizeof user, userName != nullptr ? userName : "", sizeof user - 1);
  {
    // The watchers' callbacks hand the record to new monitor caches.
    std::lock_guard<std::mutex> hold(m_mtxCallbacks);
    memcpy(m_szLoggedIn, logged, sizeof logged);
    memcpy(m_szSessionId, session, sizeof session);
    memcpy(m_szUserName, user, sizeof user);
  }
  if (m_posmonitorcachemgr == nullptr) return;
  for (COsMonitorCache* cache = m_posmonitorcachemgr->LockFirst("COsMonitor::MonitorUserChanged", __FILE__, __LINE__);
       cache != nullptr; cache = m_posmonitorcachemgr->Next())
    cache->MonitorUserChanged(logged, session, user);
  m_posmonitorcachemgr->Unlock();
}

EOSSTS COsMonitor::CallbackEventsThunk(COsFile* watcher) {
  void* argument = nullptr;
  if (watcher != nullptr &&
      watcher->MonitorGetInfo(nullptr, nullptr, 0, nullptr, nullptr, &argument) == OS_STS_SUCCESS &&
      argument != nullptr)
    (void)static_cast<COsMonitor*>(argument)->CallbackEvents(watcher);  // always 0
  return OS_STS_SUCCESS;
}

int32_t COsMonitor::CallbackEvents(COsFile* /*watcher*/) {
  const int64_t now = OsTimeNow();
  char path[OS_FILE_PATH_SIZE];
  if (!ServiceFolder("lists", path, sizeof path)) return 0;
  OsPortFolder* folder = OsPortFolderOpen(path);
  if (folder == nullptr) return 0;
  // Any change of the folder runs this walk, so the files still fresh are met again:
  // one already acted on (same write time, same text) is not started a second time.
  std::map<std::string, std::pair<uint64_t, size_t>> handled;
  for (const OsPortEntry& entry : FilesOf(folder, "*.events")) {
    int64_t written = 0;
    int64_t nanoseconds = 0;
    OsPortFileTimeToUnix(entry.written, &written, &nanoseconds);
    if (written + kEventsAgeSeconds < now) continue;
    OsMonitorSharedFile file;
    if (!ReadAt(folder, entry.name, kEventsMaxBytes, kEventsLockMs, &file)) continue;
    const std::string& text = file.text;
    const std::pair<uint64_t, size_t> record(entry.written, std::hash<std::string>()(text));
    handled[entry.name] = record;
    const auto before = m_mapEventsHandled.find(entry.name);
    if (before != m_mapEventsHandled.end() && before->second == record) continue;
    char program[kProgramSize];
    EventsProgram(text.c_str(), program, sizeof program);
    if (program[0] != '\0') StartEventsProgram(program);
  }
  OsPortFolderClose(folder);
  m_mapEventsHandled.swap(handled);
  return 0;
}
