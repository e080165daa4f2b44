// The file object's region locks and formatted writing.
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/file.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/sound.h"
#include "hostlib/system/os_cosfileimpl.h"
#include "hostlib/system/os_cossync.h"

#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_FILE_SOURCE, m_posfileimpl, 1, "m_posfileimpl is null...", fallback)

namespace {

constexpr int32_t kLockStepMs = 100;

EOSSTS CheckRegion(const COsFileImpl* impl, uint32_t size) {
  if (!impl->IsOpen()) {
    OS_FILE_LOG(1, "Need to open a file first...");
    return OS_STS_FAIL;
  }
  if (size == 0) {
    OS_FILE_LOG(1, "a_sizetRegion must be greater than zero...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Attempts every 100 ms while the budget lasts; at least one attempt. 0 locked, 4 held
// elsewhere to the end, 1 a failure that waiting cannot mend (its last error is kept).
EOSSTS LockWithRetries(OsPortFile* handle, uint32_t offset, uint32_t size, int32_t timeoutMs, bool forReading) {
  int32_t budget = timeoutMs < kLockStepMs ? kLockStepMs : timeoutMs;
  do {
    const bool locked =
        forReading ? OsPortFileLockForReading(handle, offset, size) : OsPortFileLock(handle, offset, size);
    if (locked) return OS_STS_SUCCESS;
    if (OsGetLastError() != OS_ERROR_LOCK_VIOLATION) return OS_STS_FAIL;
    if (budget > kLockStepMs) OsSleep(kLockStepMs, OS_FILE_SOURCE, __LINE__);
    budget -= kLockStepMs;
  } while (budget > 0);
  return OS_STS_BUSY;
}

// Releases the bytes of [offset, offset + size) that no region still in the table
// covers, so the system's lock stays the union of the regions the object holds.
void ReleaseUncovered(COsFileImpl* impl, uint32_t offset, uint32_t size) {
  uint64_t start = offset;
  const uint64_t end = static_cast<uint64_t>(offset) + size;
  while (start < end) {
    uint64_t coveredTo = start, nextHeld = end;
    for (const OsFileRegion& held : impl->regions) {
      if (held.size == 0) continue;
      const uint64_t from = held.offset, to = static_cast<uint64_t>(held.offset) + held.size;
      if (from <= start && to > coveredTo) coveredTo = to;
      if (from > start && from < nextHeld) nextHeld = from;
    }
    if (coveredTo > start) {
      start = coveredTo;
      continue;
    }
    // The system's answer changes nothing for the caller: the region is no longer held.
    (void)OsPortFileUnlock(impl->handle, start, nextHeld - start);
    start = nextHeld;
  }
  OsSetLastError(OS_ERROR_SUCCESS);
}

volatile uint32_t s_soundLock = 0;
bool s_soundReset = false;
OsFileSoundLibrary s_sound = {nullptr, nullptr};

}  // namespace

EOSSTS OsFileLockRegion(COsFile* file, uint32_t offset, uint32_t size, int32_t timeoutMs, const char* name,
                        bool logBusy, bool forReading) {
  COsFileImpl* impl = file->m_posfileimpl;
  if (!impl) {
    OS_FILE_LOG(1, "m_posfileimpl is null...");
    return OS_STS_FAIL;
  }
  const EOSSTS bad = CheckRegion(impl, size);
  if (bad != OS_STS_SUCCESS) return bad;
  OsFileRegion* free = nullptr;
  for (OsFileRegion& region : impl->regions) {
    if (region.size == size && region.offset == offset) return OS_STS_SUCCESS;
    if (region.size == 0 && !free) free = &region;
  }
  if (!free) {
    OS_FILE_LOG(1, "lock slots are all full...");
    return OS_STS_FAIL;
  }
  const EOSSTS status = LockWithRetries(impl->handle, offset, size, timeoutMs, forReading);
  const uint32_t error = OsGetLastError();
  OsSetLastError(OS_ERROR_SUCCESS);
  if (status == OS_STS_SUCCESS) {
    *free = {offset, size};
  } else if (status == OS_STS_BUSY) {
    if (logBusy) OS_FILE_TRACE("File is already locked...<%s>", name ? name : "(not specified)");
  } else if (error == OS_ERROR_ACCESS_DENIED) {
    // A shared lock would not keep another reader out, so none is taken.
    OS_FILE_LOG(1, "exclusive lock needs a file open for writing...<%s>", impl->name);
  } else {
    OS_FILE_LOG(1, "LockFile failed...%u <%s>", error, impl->name);
  }
  return status;
}

EOSSTS COsFile::Lock(uint32_t offset, uint32_t a_sizetRegion, int32_t timeoutMs, const char* name, bool logBusy) {
  return OsFileLockRegion(this, offset, a_sizetRegion, timeoutMs, name, logBusy, false);
}

EOSSTS COsFile::Unlock(uint32_t offset, uint32_t a_sizetRegion) {
  IMPL_CHECK(OS_STS_FAIL);
  const EOSSTS bad = CheckRegion(m_posfileimpl, a_sizetRegion);
  if (bad != OS_STS_SUCCESS) return bad;
  for (OsFileRegion& region : m_posfileimpl->regions) {
    if (region.size != a_sizetRegion || region.offset != offset) continue;
    region = {0, 0};
    ReleaseUncovered(m_posfileimpl, offset, a_sizetRegion);
    break;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::LockTest(uint32_t offset, uint32_t a_sizetRegion) {
  const EOSSTS status = Lock(offset, a_sizetRegion, 0, nullptr, true);
  // A test lock left in place would block the very region it tested.
  return status == OS_STS_SUCCESS ? Unlock(offset, a_sizetRegion) : status;
}

int COsFile::Printf(const char* a_szFormat, ...) {
  va_list ap;
  va_start(ap, a_szFormat);
  const int n = VPrintf(a_szFormat, ap);
  va_end(ap);
  return n;
}

int COsFile::VPrintf(const char* a_szFormat, va_list a_valist) {
  IMPL_CHECK(-1);
  if (!a_szFormat) {
    OS_FILE_LOG(1, "a_szFormat is null...");
    return -1;
  }
  COsFileImpl* impl = m_posfileimpl;
  if (!impl->printfBuffer) {
    impl->printfBuffer =
        static_cast<char*>(OsMemAlloc(impl->printfSize, OS_FILE_SOURCE, __LINE__, 0x1100, true, nullptr));
    if (!impl->printfBuffer) {
      OS_FILE_LOG(64, "OsMemAlloc failed...");
      return -1;
    }
  }
  const int length = SStrVprintf(impl->printfBuffer, impl->printfSize, a_szFormat, a_valist);
  if (length <= 0) return -1;
  uint32_t written = 0;
  if (Write(impl->printfBuffer, static_cast<uint32_t>(length), &written) != OS_STS_SUCCESS || written == 0 ||
      written > static_cast<uint32_t>(length)) {
    return -1;
  }
  impl->printfBuffer[written] = '\0';
  return static_cast<int>(written);
}

int64_t COsFile::SetPrintfSize(uint32_t size) {
  IMPL_CHECK(-1);
  const uint32_t previous = m_posfileimpl->printfSize;
  m_posfileimpl->printfSize = size;
  if (m_posfileimpl->printfBuffer) OsMemFree(m_posfileimpl->printfBuffer, OS_FILE_SOURCE, __LINE__, 0x1100, true);
  m_posfileimpl->printfBuffer = nullptr;
  return previous;
}

OsFileSoundLibrary* OsFileSoundLibraryState() { return &s_sound; }

void OsFileSoundLibraryResetOnce() {
  (void)OsSpinLockAcquire(&s_soundLock);
  if (!s_soundReset) {
    s_sound = {nullptr, nullptr};
    s_soundReset = true;
  }
  OsSpinLockRelease(&s_soundLock);
}

uint32_t OsFileSoundLibraryPlay(const char* path, const char** where) {
  *where = "";
  (void)OsSpinLockAcquire(&s_soundLock);
  if (!s_sound.play) {
    s_sound.module = OsPortSound()->open(where);
    s_sound.play = s_sound.module;
    if (s_sound.play) *where = "";  // a later failure is the player's, not a missing one
  }
  // Played under the lock, so that a clean-up at the same time cannot take the player away.
  const uint32_t result = s_sound.play ? OsPortSound()->play(s_sound.module, path) : 1;
  OsSpinLockRelease(&s_soundLock);
  return result;
}

void OsFileSoundCleanup() {
  (void)OsSpinLockAcquire(&s_soundLock);
  OsPortSound()->close(s_sound.module);
  s_sound = {nullptr, nullptr};
  OsSpinLockRelease(&s_soundLock);
}
