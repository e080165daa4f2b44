// Writing one line: gate, thread slot, filter, folder, file and the line itself.
#include <cstdio>
#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/runtime/os_coslogimpl.h"
#include "hostlib/base/os_format.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/logfile.h"
#include "hostlib/port/thread.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossync.h"

namespace {

// Log files and folders are shared as every other file of the library is.
OsPortAccessProfile SharedProfile() {
  OsPortAccessProfile profile;
  OsCfgSecurityGeneralProfile(&profile);
  return profile;
}

// The fall-back log in the user's own state folder is nobody else's.
const OsPortAccessProfile kOwnerOnly = {0700, 0600, -1};

bool IsMemoryLevel(uint32_t level) { return level == 0x100 || level == 0x1100 || level == 0x8100 || level == 0x8200; }

char KindOf(uint32_t level) {
  switch (level) {
    case 1: return 'E';
    case 64: return 'A';
    case 128: return 'P';
    default: return '.';
  }
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

void COsLogImpl::Write(const char* file, int line, uint32_t level, const char* format, va_list ap) {
  const uint32_t savedError = OsGetLastError();
  OsLogSlot* marked = nullptr;
  WriteLine(&marked, file, line, level, format, ap, savedError);
  if (marked) marked->busy.store(0, std::memory_order_release);
  if (level == 64 && m_assertBits != 0) AssertStep(file, line, format);
  OsSetLastError(savedError);
}

void COsLogImpl::WriteLine(OsLogSlot** marked, const char* file, int line, uint32_t level, const char* format,
                           va_list ap, uint32_t savedError) {
  // Without a path the sink, when there is one, takes the file's place.
  const bool sinkOnly = !m_hasPath.load();
  if (sinkOnly ? m_sink.load() == nullptr : Suspended()) return;
  if (!PassesGate(level)) return;
  OsLogSlot* slot = TakeSlot();
  // A busy slot means this thread is already inside the writer.
  if (!slot || slot->busy.load(std::memory_order_acquire)) return;
  slot->busy.store(1, std::memory_order_relaxed);
  *marked = slot;
  slot->kind = KindOf(level);
  slot->u32LastError = savedError;
  slot->i32Line = line;
  OsLogSourceName(file, slot->szSource, sizeof slot->szSource);
  if (level != 1 && !PassesFilter(slot->szSource)) return;
  if (GetLevel() & OS_LOG_MASK_FLUSH) {
    m_mask.fetch_and(~OS_LOG_MASK_FLUSH);
    m_flushEachLine = 1;
  }
  uint64_t micro = 0;
  (void)OsTimeGetLocal(&slot->time, 0, &micro);  // fails only for a null record
  slot->u32Micro = static_cast<uint32_t>(micro);
  if (sinkOnly) return ToSink(slot, level, format, ap);
  if (!FolderReady(slot)) return;
  DebugDirStep(slot);
  if (!OpenFile(slot)) return;
  if (m_headerDue.exchange(0)) WriteHeader(slot, level);
  va_list copy;
  va_copy(copy, ap);
  Emit(slot, level, false, nullptr, format, &copy);
  va_end(copy);
  OsPortLogClose(slot->fd);
  slot->fd = -1;
}

bool COsLogImpl::PassesGate(uint32_t level) const {
  if (level == 32) return m_level32.load() != 0;
  if (m_restricted) {
    if (level == 1) return true;
    if (level != 64 && level != 128) return false;
  }
  if (level == 1 || level == 64) return true;
  const uint32_t mask = GetLevel();
  if (mask & OS_LOG_MASK_ONLY_DETAIL) return level == 8;
  if (mask & OS_LOG_MASK_ONLY_MEMORY) return IsMemoryLevel(level);
  return true;
}

OsLogSlot* COsLogImpl::TakeSlot() {
  const uint64_t self = OsPortThreadId();
  for (OsLogSlot& slot : m_slots) {
    if (slot.threadId.load(std::memory_order_acquire) == self) return &slot;
  }
  OsLogSlot* taken = nullptr;
  (void)OsSpinLockAcquire(&m_slotLock);
  for (OsLogSlot& slot : m_slots) {
    const uint64_t owner = slot.threadId.load(std::memory_order_relaxed);
    if (owner == 0 || !OsPortThreadIsAlive(owner)) {
      (void)slot.busy.load(std::memory_order_acquire);  // after the ended owner's last line
      slot.busy.store(0, std::memory_order_relaxed);
      slot.threadId.store(self, std::memory_order_release);
      taken = &slot;
      break;
    }
  }
  OsSpinLockRelease(&m_slotLock);
  return taken;
}

// Plain words: the source must hold one of them; "~word": the source must not hold it.
bool COsLogImpl::PassesFilter(const char* source) const {
  bool plain = false;
  bool hit = false;
  for (const char* const* word = m_apszWords; *word; ++word) {
    if ((*word)[0] == '~') {
      if (strstr(source, *word + 1)) return false;
    } else {
      plain = true;
      hit = hit || strstr(source, *word) != nullptr;
    }
  }
  return !plain || hit;
}

void COsLogImpl::CopyPath(char* out) {
  (void)OsSpinLockAcquire(&m_writeLock);
  memcpy(out, m_szPath, OS_LOG_PATH);
  OsSpinLockRelease(&m_writeLock);
}

void COsLogImpl::SetPath(const char* path) {
  (void)OsSpinLockAcquire(&m_writeLock);
  snprintf(m_szPath, sizeof m_szPath, "%s", path);
  OsSpinLockRelease(&m_writeLock);
}

// Until the log's folder was once seen, a line waits for it (and is dropped).
bool COsLogImpl::FolderReady(OsLogSlot* slot) {
  if (m_folderSeen.load()) return true;
  OsLogHold hold(m_holds);
  CopyPath(slot->szPath2);
  char* name = nullptr;
  for (char* c = slot->szPath2; *c; ++c) {
    if (IsSeparator(*c)) name = c;
  }
  // A bare file name lives in the current folder, which exists.
  if (name) {
    name[name == slot->szPath2 ? 1 : 0] = '\0';
    if (!OsFileExists(slot->szPath2)) return false;
  }
  m_folderSeen = 1;
  return true;
}

// After a reconfiguration NVQ_DEBUGDIR, when set, moves the log into that folder.
void COsLogImpl::DebugDirStep(OsLogSlot* slot) {
  if (!m_reconfigured.load() || Suspended() || !m_reconfigured.exchange(0)) return;
  OsLogHold hold(m_holds);
  char folder[OS_LOG_PATH];
  if (GetEnv("NVQ_DEBUGDIR", "", sizeof folder, folder, false) != OS_STS_SUCCESS || !folder[0]) return;
  OsSecurityProfile profile{};
  profile.access = SharedProfile();
  OsSecurityAttributes attributes{sizeof(OsSecurityAttributes), &profile, 0};
  // a missing folder makes the open below fail over to the fallback log
  (void)OsFileCreateDirectory(folder, &attributes);
  char stamp[32];
  (void)OsTimeFormat(&slot->time, stamp, sizeof stamp);
  if (LogSStrPrintf(slot->szPath2, sizeof slot->szPath2, "%s/%s.log", folder, stamp) >= 0) SetPath(slot->szPath2);
}

bool COsLogImpl::OpenFile(OsLogSlot* slot) {
  CopyPath(slot->szPath);
  // The profile is looked up only when the file has to be made.
  slot->fd = OsPortLogOpen(slot->szPath, nullptr);
  if (slot->fd >= 0) return true;
  const OsPortAccessProfile profile = SharedProfile();
  slot->fd = OsPortLogOpen(slot->szPath, &profile);
  if (slot->fd >= 0) return true;
  MakeFolders(slot->szPath, &profile);
  slot->fd = OsPortLogOpen(slot->szPath, &profile);
  if (slot->fd >= 0 || OpenFallback(slot)) return true;
  m_suspended = 1;
  return false;
}

// Creates every folder level of path except its last component (at most 32 levels).
void COsLogImpl::MakeFolders(char* path, const OsPortAccessProfile* profile) {
  size_t levels = 0;
  for (char* c = path + 1; *c && levels < OS_LOG_PATH_PARTS; ++c) {
    if (!IsSeparator(*c) || IsSeparator(c[-1])) continue;
    ++levels;
    const char separator = *c;
    *c = '\0';
    // a missing level makes the open fail over to the fallback log
    if (c[-1] != ':') (void)OsPortLogMakeFolder(path, profile);
    *c = separator;
  }
}

// The last resort: "<name>.log" in the user's own state folder, never a shared one.
bool COsLogImpl::OpenFallback(OsLogSlot* slot) {
  char folder[OS_LOG_PATH];
  if (!OsPortLogStateFolder(folder, sizeof folder)) return false;
  char name[OS_LOG_NAME];
  snprintf(name, sizeof name, "%s", m_szName[0] ? m_szName : "nvq");
  for (char* c = name; *c; ++c) {
    if (IsSeparator(*c)) *c = '_';
  }
  if (LogSStrPrintf(slot->szPath, sizeof slot->szPath, "%s/nvq/%s.log", folder, name) < 0) return false;
  MakeFolders(slot->szPath, &kOwnerOnly);
  slot->fd = OsPortLogOpen(slot->szPath, &kOwnerOnly);
  if (slot->fd < 0) return false;
  SetPath(slot->szPath);
  return true;
}

size_t COsLogImpl::FormatPrefix(OsLogSlot* slot, bool zeroed) {
  const OsTimeRecord& t = slot->time;
  const int z = zeroed ? 0 : 1;
  const int n = OsFormat(
      m_line, OS_LOG_SLOT_TEXT, "%05.5d %02.2d%02.2d%02.2d%03.3d%03.3d %-32.32s %5d %5d T%04llu S%d V%c ",
      z * m_counter, z * t.u16Hour, z * t.u16Minute, z * t.u16Second, z * t.u16Millisecond,
      static_cast<int>(slot->u32Micro), slot->szSource, slot->i32Line, z * static_cast<int>(slot->u32LastError),
      static_cast<unsigned long long>(slot->threadId.load(std::memory_order_relaxed)), GetTag(), slot->kind);
  return n > 0 && static_cast<size_t>(n) < OS_LOG_SLOT_TEXT ? static_cast<size_t>(n) : 0;
}

// One line under the write lock: prefix, message (or a ready header text), CR LF.
void COsLogImpl::Emit(OsLogSlot* slot, uint32_t level, bool header, const char* text, const char* format, va_list* ap) {
  (void)OsSpinLockAcquire(&m_writeLock);
  ++m_counter;
  size_t used = FormatPrefix(slot, !header && (GetLevel() & OS_LOG_MASK_ZERO_FIELDS));
  char* message = m_line + used;
  const size_t room = sizeof m_line - used - 2;
  int n = -1;
  if (text) {
    n = snprintf(message, room, "%s", text);
  } else {
    va_list copy;
    va_copy(copy, *ap);
    n = OsFormatV(message, room, format, copy);
    va_end(copy);
  }
  // A message too long for the buffer leaves the prefix alone.
  if (n < 0 || static_cast<size_t>(n) >= room) n = 0;
  used += static_cast<size_t>(n);
  memcpy(m_line + used, "\r\n", 2);
  if (OsPortLogAppend(slot->fd, m_line, used + 2)) slot->u32Written += static_cast<uint32_t>(used + 2);
  // the logger has no one to tell; the next line is appended anyway
  if (m_flushEachLine.load() || (level & (0x1 | 0x10 | 0x40))) (void)OsPortLogFlush(slot->fd);
  const OsLogSink sink = m_sink.load();
  if (sink && !header) {
    m_line[used] = '\0';
    sink(m_sinkContext, slot->szSource, slot->i32Line, level, message);
  }
  OsSpinLockRelease(&m_writeLock);
}

void COsLogImpl::ToSink(OsLogSlot* slot, uint32_t level, const char* format, va_list ap) {
  (void)OsSpinLockAcquire(&m_writeLock);
  va_list copy;
  va_copy(copy, ap);
  const int n = OsFormatV(m_line, sizeof m_line, format, copy);
  va_end(copy);
  if (n < 0 || static_cast<size_t>(n) >= sizeof m_line) m_line[0] = '\0';
  const OsLogSink sink = m_sink.load();
  if (sink) sink(m_sinkContext, slot->szSource, slot->i32Line, level, m_line);
  OsSpinLockRelease(&m_writeLock);
}

void COsLogImpl::ResetCounter() {
  (void)OsSpinLockAcquire(&m_writeLock);
  m_counter = -1;
  OsSpinLockRelease(&m_writeLock);
}

// A programming error asks for attention even when its line was dropped.
void COsLogImpl::AssertStep(const char* file, int line, const char* format) {
  if (GetLevel() != 0 && (m_assertBits & 2)) {
    fprintf(stderr, "<%s> <%d> <%s>\r\n", file ? file : "(null)", line, format ? format : "(null)");
    fflush(stderr);
  }
  if (m_hasPath.load()) Flush();
}

void COsLogImpl::Flush() {
  if (!m_hasPath.load()) return;
  char path[OS_LOG_PATH];
  CopyPath(path);
  int fd = OsPortLogOpen(path, nullptr);
  if (fd < 0) {
    const OsPortAccessProfile profile = SharedProfile();
    fd = OsPortLogOpen(path, &profile);
  }
  if (fd < 0) return;
  (void)OsPortLogFlush(fd);  // the logger has no one to tell
  OsPortLogClose(fd);
}
