// The change monitor of a file object: a monitor thread sleeps on the folder's change
// notification and the stop event and queues one item per wake; an events thread takes
// the items, lets a burst settle for 100 ms, checks that something really changed and
// calls back. Only the watched folder itself is watched (not its subtree): neither watch
// compares anything below it.
#include <cstdio>
#include <cstring>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/event.h"
#include "hostlib/port/thread.h"
#include "hostlib/port/watch.h"
#include "hostlib/system/os_cosfileimpl.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhread.h"

#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_FILE_SOURCE, m_posfileimpl, 1, "m_posfileimpl is null...", fallback)

namespace {

constexpr uint32_t kQueueItem = 520;
constexpr uint32_t kQueueChunk = 16;
constexpr int32_t kSettleMs = 100;
constexpr int32_t kThreadStopMs = 70000;
constexpr int kPatterns = 32;

uint32_t MonitorProcedure(COsThread* thread) {
  auto* file = static_cast<COsFile*>(thread->GetArg());
  (void)file->Monitor(thread);  // always 0
  thread->Exit();
  return 0;
}

uint32_t EventsProcedure(COsThread* thread) {
  static_cast<COsFileImpl*>(thread->GetArg())->MonitorEvents(thread);
  thread->Exit();
  return 0;
}

bool Matches(char* const* patterns, const char* name) {
  for (int i = 0; i < kPatterns && patterns[i]; ++i) {
    if (StrWildcmp(patterns[i], name) == 0) return true;
  }
  return false;
}

// The checksum of a file's content; false when it cannot be read.
bool ContentChecksum(const char* path, uint16_t* checksum) {
  char* content = nullptr;
  uint32_t count = 0;
  if (OsFileReadFile(path, &content, true, 0, &count, -1) != OS_STS_SUCCESS || !content) return false;
  *checksum = g_posmem ? g_posmem->InternetChecksum(content, static_cast<int32_t>(count)) : 0;
  OsMemFree(content, OS_FILE_SOURCE, __LINE__, 0x100, true);
  return true;
}

COsFileMonitorEntry* NewEntry(const char* path, uint32_t state, uint16_t checksum) {
  auto* entry = static_cast<COsFileMonitorEntry*>(
      OsMemAlloc(sizeof(COsFileMonitorEntry), OS_FILE_SOURCE, __LINE__, 0x100, true, "COsFileMonitorEntry"));
  if (!entry) return nullptr;
  entry->next = nullptr;
  SStrCpy(entry->szPath, sizeof entry->szPath, path);
  entry->u32State = state;
  entry->u16Checksum = checksum;
  entry->u8Seen = 1;
  return entry;
}

void FreeChain(COsFileMonitorEntry* entry) {
  while (entry) {
    COsFileMonitorEntry* next = entry->next;
    OsMemFree(entry, OS_FILE_SOURCE, __LINE__, 0x100, true);
    entry = next;
  }
}

// Starts the monitor thread and returns once its watch is in place (or has failed).
// The tag and a fresh stop event for a new watch of path; false with its line.
bool BeginWatch(COsFileImpl& m, const char* tag, const char* path) {
  SStrCpy(m.tag, sizeof m.tag, tag ? tag : "");
  m.stopFlag = false;
  m.stopEvent = OsPortEventCreate(false);
  if (m.stopEvent) return true;
  OS_FILE_LOG(1, "monitor>>> CreateEventW failed...<%s>", path);
  return false;
}

EOSSTS StartMonitor(COsFileImpl& m, const char* threadName, COsFile* owner) {
  m.ended = false;
  m.watching = false;
  const EOSSTS started = m.monitorThread->Start(threadName, MonitorProcedure, owner);
  if (started != OS_STS_SUCCESS) {
    m.ended = true;
    return started;
  }
  for (int waited = 0; !m.watching && !m.ended && waited < 5000; ++waited) {
    (void)OsSleep(1, OS_FILE_SOURCE, __LINE__);  // returns what it was given
  }
  return started;
}

bool IsCallingThread(COsThread* thread) { return thread && thread->GetThreadId() == OsPortThreadId(); }

}  // namespace

void COsFileImpl::MonitorReport() {
  monitorStatus.store(OS_STS_FILENOTFOUND);
  if (callback) (void)callback(owner);  // the watch ends whatever it answers
}

void COsFileImpl::Monitor(COsThread* thread) {
  OS_FILE_TRACE("file>>> COsFileImpl::Monitor: %llu %s", static_cast<unsigned long long>(thread->GetThreadId()),
                watched);
  ended = false;
  changes = OS_NEW(COsLnk, kQueueItem, kQueueChunk, nullptr);
  eventsThread = changes ? OS_NEW(COsThread) : nullptr;
  if (!changes || !eventsThread) {
    OS_FILE_LOG(1, "OsMemNew failed...");
    OS_DELETE(changes);
    watching = true;
    ended = true;
    return;
  }
  eventsReady = false;
  if (eventsThread->Start("COsFileImpl::Monitor(events)", EventsProcedure, this) != OS_STS_SUCCESS) {
    OS_FILE_LOG(1, "Start failed...");
    OS_DELETE(eventsThread);
    OS_DELETE(changes);
    watching = true;
    ended = true;
    return;
  }
  while (!eventsReady) (void)OsSleep(0, OS_FILE_SOURCE, __LINE__);  // returns what it was given
  monitorStatus.store(OS_STS_SUCCESS);
  char directory[512];
  SStrCpy(directory, sizeof directory, watched);
  char* cut = strrchr(directory, OS_FILE_SEPARATOR);
  if (cut && cut != directory) *cut = '\0';
  // The watch is in place before the file's time is taken and before the starter goes
  // on, so no change after the start is missed.
  OsPortWatch* watch = OsPortWatchOpen(directory);
  uint64_t lastWrite = 0;
  if (watch && !folder && !OsPortWatchFileTime(watched, &lastWrite)) {
    OS_FILE_LOG(1, "monitor>>> CreateFileW failed...<%s>", watched);
    OsPortWatchClose(watch);
    watching = true;
    MonitorReport();
    (void)eventsThread->Stop(false, 5000);  // always 0
    OS_DELETE(eventsThread);
    ended = true;
    return;
  }
  OS_FILE_TRACE("monitor>>> begin...<%s>", watched);
  watching = true;
  if (!watch) {
    OS_FILE_LOG(1, "monitor>>> FindFirstChangeNotificationW failed...<%s>", watched);
    MonitorReport();
  }
  while (watch) {
    if (stopFlag || thread->GetRunState() != 1) {
      OS_FILE_TRACE("monitor>>> end...<%s>", watched);
      break;
    }
    const int woke = OsPortWatchWait(watch, stopEvent);
    if (woke < 0) {
      OS_FILE_LOG(1, "monitor>>> FindNextChangeNotification failed...<%s>", watched);
      MonitorReport();
      break;
    }
    if (woke != 0 || stopFlag || thread->GetRunState() != 1) {
      OS_FILE_TRACE("monitor>>> end...<%s>", watched);
      break;
    }
    if (!folder) {
      uint64_t now = 0;
      if (!OsPortWatchFileTime(watched, &now)) {
        OS_FILE_LOG(1, "monitor>>> GetFileTime failed...<%s>", watched);
        MonitorReport();
        continue;
      }
      if (now == lastWrite) continue;  // another file of the folder
      lastWrite = now;
    }
    char item[kQueueItem] = {};
    if (changes->Add(item, nullptr, false)) (void)eventsThread->EventSet(1);  // nonzero: the event exists
  }
  OsPortWatchClose(watch);
  ended = true;
}

void COsFileImpl::MonitorEvents(COsThread* thread) {
  eventsReady = true;
  while (thread->GetRunState() == 1) {
    if (thread->EventWait(-1, OS_FILE_SOURCE, __LINE__) != OS_STS_SUCCESS) continue;
    while (thread->GetRunState() == 1) {
      void* item = changes->LockFirst("COsFileImpl::MonitorEvents", OS_FILE_SOURCE, __LINE__, true);
      if (item) changes->Remove(item, false, false);
      changes->Unlock();
      if (!item) break;
      (void)OsSleep(kSettleMs, OS_FILE_SOURCE, __LINE__);  // returns what it was given
      if (thread->GetRunState() != 1 || stopFlag) break;
      if (!owner->MonitorGetChanges(nullptr)) continue;
      const EOSSTS answer = callback ? callback(owner) : OS_STS_SUCCESS;
      (void)owner->MonitorFreeChanges(nullptr);  // always 0
      if (answer == OS_STS_CANCELLED) {
        // The monitor thread sleeps on the stop event, not on its thread event: wake it
        // through the stop event before asking it to stop.
        stopFlag = true;
        if (stopEvent) (void)OsPortEventSet(stopEvent);   // an eventfd write of 1 cannot fail
        (void)monitorThread->Stop(false, kThreadStopMs);  // always 0
        return;
      }
    }
  }
}

bool COsFileImpl::MonitorRescan(COsFileMonitorEntry** list) {
  OsSpinLockGuard guard(&knownLock);
  bool changed = false;
  for (COsFileMonitorEntry* entry = known; entry; entry = entry->next) {
    entry->u8Seen = 0;
    entry->u32State = 4;
  }
  OsFileInfo info{};
  for (EOSSTS found = OsFileFindFirst(watched, &info); found == OS_STS_SUCCESS; found = OsFileFindNext(&info)) {
    if (strcmp(info.szName, ".") == 0 || strcmp(info.szName, "..") == 0) continue;
    if (info.u32OsFileType != 2 || !Matches(patterns, info.szNameLower)) continue;
    COsFileMonitorEntry* entry = known;
    COsFileMonitorEntry* last = nullptr;
    for (; entry && strcmp(entry->szPath, info.szPath) != 0; entry = entry->next) last = entry;
    if (!entry) {
      for (last = known; last && last->next;) last = last->next;
    }
    uint16_t checksum = 0;
    if (entry) {
      entry->u8Seen = 1;
      if (ContentChecksum(entry->szPath, &checksum) && checksum != entry->u16Checksum) {
        entry->u32State = 3;
        entry->u16Checksum = checksum;
        changed = true;
      }
      continue;
    }
    if (!info.szPath[0]) {
      OS_FILE_LOG(1, "empty filename...");
      continue;
    }
    if (!ContentChecksum(info.szPath, &checksum)) continue;
    COsFileMonitorEntry* added = NewEntry(info.szPath, 1, checksum);
    if (!added) {
      OS_FILE_LOG(1, "monitor>>> OsMemAlloc failed...");
      (void)OsFileFindClose(&info);  // the enumeration ends here
      return true;
    }
    (last ? last->next : known) = added;
    changed = true;
  }
  (void)OsFileFindClose(&info);  // already closed at its end; nothing to report
  for (COsFileMonitorEntry* entry = known; entry; entry = entry->next) {
    if (!entry->u8Seen && entry->u32State != 2) {
      entry->u32State = 2;
      changed = true;
    }
  }
  if (list) {
    FreeChain(*list);
    *list = nullptr;
    guard.Unlock();
    MonitorDropDeleted();
    OsSpinLockGuard again(&knownLock);
    COsFileMonitorEntry** tail = list;
    for (COsFileMonitorEntry* entry = known; entry; entry = entry->next) {
      COsFileMonitorEntry* copy = NewEntry(entry->szPath, entry->u32State, entry->u16Checksum);
      if (!copy) {
        OS_FILE_LOG(64, "OsMemNew filed...");
        return false;
      }
      copy->u8Seen = entry->u8Seen;
      *tail = copy;
      tail = &copy->next;
    }
  }
  return changed;
}

void COsFileImpl::MonitorDropDeleted() {
  OsSpinLockGuard guard(&knownLock);
  for (COsFileMonitorEntry** at = &known; *at;) {
    if ((*at)->u32State == 2) {
      COsFileMonitorEntry* gone = *at;
      *at = gone->next;
      OsMemFree(gone, OS_FILE_SOURCE, __LINE__, 0x100, true);
    } else {
      at = &(*at)->next;
    }
  }
}

void COsFileImpl::MonitorStop() {
  if (watched[0]) OS_FILE_TRACE("file>>> COsFileImpl::MonitorStop: <%s>", watched);
  if (stopEvent) {
    stopFlag = true;
    (void)OsPortEventSet(stopEvent);  // an eventfd write of 1 cannot fail
    (void)OsSleep(0, OS_FILE_SOURCE, __LINE__);
    int waited = 0;
    while (!ended && waited < 5000 && !IsCallingThread(monitorThread)) {
      (void)OsSleep(10, OS_FILE_SOURCE, __LINE__);
      waited += 10;
    }
    if (!ended && !IsCallingThread(monitorThread))
      OS_FILE_LOG(1, "file>>> timeout waiting for monitor thread to exit...");
  }
  // A thread's own object stays (it returns on its own); a later stop frees it. Once the
  // monitor loop has ended nothing uses the events thread's object, but the events thread
  // may still be stopping the monitor thread (a callback's 8): it goes first then.
  const auto stopThread = [](COsThread*& thread) {
    if (!thread || IsCallingThread(thread)) return;
    (void)thread->Stop(false, kThreadStopMs);  // always 0
    OS_DELETE(thread);
  };
  if (ended) {
    stopThread(eventsThread);
    stopThread(monitorThread);
  } else {
    stopThread(monitorThread);
    stopThread(eventsThread);
  }
  if (monitorThread || eventsThread) return;  // their loops still use what follows
  {
    OsSpinLockGuard guard(&knownLock);
    FreeChain(known);
    known = nullptr;
  }
  OsPortEventClose(stopEvent);
  stopEvent = nullptr;
  OS_DELETE(changes);
  watched[0] = '\0';
  callback = nullptr;
  callbackArgument = nullptr;
  folder = false;
  ended = true;
}

EOSSTS COsFile::MonitorFile(const char* tag, char* path, OsFileMonitorCallback callback, void* argument) {
  IMPL_CHECK(OS_STS_FAIL);
  COsFileImpl& m = *m_posfileimpl;
  if (!path) {
    OS_FILE_LOG(1, "File not found...<%s>", "");
    return OS_STS_FILENOTFOUND;
  }
  if (m.monitorThread && m.monitorThread->GetState() == 1) {
    if (strcmp(path, m.watched) == 0) {
      OS_FILE_TRACE("Object is already in use (but this is okay in this instance)...<%s>", path);
      return OS_STS_SUCCESS;
    }
    OS_FILE_LOG(64, "Object is already in use...<%s> <%s>", path, m.watched);
    return OS_STS_FAIL;
  }
  if (OsFileExists(path) != 1) {
    OS_FILE_LOG(1, "File not found...<%s>", path);
    return OS_STS_FILENOTFOUND;
  }
  (void)MonitorStop();  // what an ended watch left behind; always 0
  if (!BeginWatch(m, tag, path)) return OS_STS_FAIL;
  m.folder = false;
  OsFilePathNormalize(path, OS_FILE_SEPARATOR);
  const char* name = strrchr(path, OS_FILE_SEPARATOR);
  char threadName[256];
  snprintf(threadName, sizeof threadName, "monitorfile-%s", name ? name + 1 : path);
  m.monitorThread = OS_NEW(COsThread);
  if (!m.monitorThread) {
    OS_FILE_LOG(64, "OsMemNew failed...<%s>", path);
    return OS_STS_FAIL;
  }
  SStrCpy(m.watched, sizeof m.watched, path);
  m.callback = callback;
  m.callbackArgument = argument;
  if (callback) {
    m.initialCall = true;
    (void)callback(this);  // the first call's answer is not used
    m.initialCall = false;
  }
  // The start line keeps its odd form: the id's low 32 bits followed by "ll".
  OS_FILE_TRACE("file>>> <%s> %ull", m.tag, static_cast<unsigned>(OsPortThreadId()));
  return StartMonitor(m, threadName, this);
}

EOSSTS COsFile::MonitorFolder(const char* tag, char* folder, const char* patterns, OsFileMonitorCallback callback,
                              void* argument) {
  IMPL_CHECK(OS_STS_FAIL);
  COsFileImpl& m = *m_posfileimpl;
  if (!folder) {
    OS_FILE_LOG(1, "Folder not found...<%s>", "");
    return OS_STS_FILENOTFOUND;
  }
  if (m.monitorThread && m.monitorThread->GetState() == 1) {
    OS_FILE_LOG(64, "Object is already in use...<%s> <%s>", folder, m.watched);
    return OS_STS_FAIL;
  }
  if (OsFileExists(folder) != 1) {
    OS_FILE_LOG(1, "Folder not found...<%s>", folder);
    return OS_STS_FILENOTFOUND;
  }
  (void)MonitorStop();  // what an ended watch left behind; always 0
  if (!BeginWatch(m, tag, folder)) return OS_STS_FAIL;
  m.folder = true;
  OsFilePathNormalize(folder, OS_FILE_SEPARATOR);
  char threadName[256];
  snprintf(threadName, sizeof threadName, "monitorfolder-%s", m.tag);
  SStrCpy(m.patternText, sizeof m.patternText, patterns ? patterns : "");
  memset(m.patterns, 0, sizeof m.patterns);
  char* context = nullptr;
  int count = 0;
  for (char* token = SStrTok(m.patternText, ";", &context); token; token = SStrTok(nullptr, ";", &context)) {
    if (count == kPatterns) {
      OS_FILE_LOG(64, "monitor>>> too many patterns, ignored from...<%s>", token);
      break;
    }
    m.patterns[count++] = token;
  }
  if (count == 0) {
    SStrCpy(m.patternText, sizeof m.patternText, "*");
    m.patterns[0] = m.patternText;
  }
  OsFilePathCopy(m.watched, sizeof m.watched, folder);
  OsFilePathAppend(m.watched, sizeof m.watched, "*");
  {
    OsSpinLockGuard guard(&m.knownLock);
    COsFileMonitorEntry** tail = &m.known;
    OsFileInfo info{};
    for (EOSSTS found = OsFileFindFirst(m.watched, &info); found == OS_STS_SUCCESS; found = OsFileFindNext(&info)) {
      if (info.u32OsFileType != 2 || !Matches(m.patterns, info.szNameLower)) continue;
      uint16_t checksum = 0;
      if (!ContentChecksum(info.szPath, &checksum)) continue;
      COsFileMonitorEntry* entry = NewEntry(info.szPath, 4, checksum);
      if (!entry) {
        OS_FILE_LOG(1, "monitor>>> OsMemAlloc failed...<%s>", info.szPath);
        (void)OsFileFindClose(&info);  // the enumeration ends here
        return OS_STS_FAIL;
      }
      *tail = entry;
      tail = &entry->next;
    }
    (void)OsFileFindClose(&info);  // already closed at its end; nothing to report
  }
  m.monitorThread = OS_NEW(COsThread);
  if (!m.monitorThread) {
    OS_FILE_LOG(64, "OsMemNew failed...<%s>", folder);
    return OS_STS_FAIL;
  }
  m.callback = callback;
  m.callbackArgument = argument;
  if (callback) {
    m.initialCall = true;
    (void)callback(this);  // the first call's answer is not used
    m.initialCall = false;
  }
  return StartMonitor(m, threadName, this);
}

EOSSTS COsFile::MonitorStop() {
  IMPL_CHECK(OS_STS_FAIL);
  m_posfileimpl->MonitorStop();
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::MonitorGetInfo(bool* initialCall, char* path, size_t pathSize, EOSSTS* status,
                               OsFileMonitorCallback* callback, void** argument) {
  IMPL_CHECK(OS_STS_FAIL);
  COsFileImpl& m = *m_posfileimpl;
  if (initialCall) *initialCall = m.initialCall;
  if (path && pathSize) SStrCpy(path, pathSize, m.watched);
  if (status) *status = m.monitorStatus;
  if (callback) *callback = m.callback;
  if (argument) *argument = m.callbackArgument;
  return OS_STS_SUCCESS;
}

bool COsFile::MonitorGetChanges(COsFileMonitorEntry** list) {
  IMPL_CHECK(false);
  if (!m_posfileimpl->folder) return true;
  return m_posfileimpl->MonitorRescan(list);
}

EOSSTS COsFile::MonitorFreeChanges(COsFileMonitorEntry** list) {
  IMPL_CHECK(OS_STS_FAIL);
  if (list) {
    FreeChain(*list);
    *list = nullptr;
  }
  m_posfileimpl->MonitorDropDeleted();
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::Monitor(COsThread* thread) {
  IMPL_CHECK(OS_STS_FAIL);
  m_posfileimpl->Monitor(thread);
  return OS_STS_SUCCESS;
}
