// The file object's region locks and formatted writing.
#include <cstring>

#include "hostlib/core/os_cosmem.h"
#include "hostlib/core/os_cosstring.h"
#include "hostlib/core/os_handle.h"
#include "hostlib/port/file.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/library.h"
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

// Attempts every 100 ms while the budget lasts; at least one attempt.
bool LockWithRetries(OsPortFile* handle, uint32_t offset, uint32_t size, int32_t timeoutMs) {
  int32_t budget = timeoutMs < kLockStepMs ? kLockStepMs : timeoutMs;
  do {
    if (OsPortFileLock(handle, offset, size)) return true;
    if (budget > kLockStepMs) OsSleep(kLockStepMs, OS_FILE_SOURCE, __LINE__);
    budget -= kLockStepMs;
  } while (budget > 0);
  return false;
}

volatile uint32_t s_soundLock = 0;
bool s_soundReset = false;
OsFileSoundLibrary s_sound = {nullptr, nullptr};

}  // namespace

EOSSTS COsFile::Lock(uint32_t offset, uint32_t a_sizetRegion, int32_t timeoutMs, const char* name, bool logBusy) {
  IMPL_CHECK(OS_STS_FAIL);
  const EOSSTS bad = CheckRegion(m_posfileimpl, a_sizetRegion);
  if (bad != OS_STS_SUCCESS) return bad;
  OsFileRegion* free = nullptr;
  for (OsFileRegion& region : m_posfileimpl->regions) {
    if (region.size == a_sizetRegion && region.offset == offset) return OS_STS_SUCCESS;
    if (region.size == 0 && !free) free = &region;
  }
  if (!free) {
    OS_FILE_LOG(1, "lock slots are all full...");
    return OS_STS_FAIL;
  }
  const bool locked = LockWithRetries(m_posfileimpl->handle, offset, a_sizetRegion, timeoutMs);
  OsSetLastError(OS_ERROR_SUCCESS);
  if (locked) {
    *free = {offset, a_sizetRegion};
    return OS_STS_SUCCESS;
  }
  if (logBusy) OS_FILE_TRACE("File is already locked...<%s>", name ? name : "(not specified)");
  return OS_STS_BUSY;
}

EOSSTS COsFile::Unlock(uint32_t offset, uint32_t a_sizetRegion) {
  IMPL_CHECK(OS_STS_FAIL);
  const EOSSTS bad = CheckRegion(m_posfileimpl, a_sizetRegion);
  if (bad != OS_STS_SUCCESS) return bad;
  for (OsFileRegion& region : m_posfileimpl->regions) {
    if (region.size != a_sizetRegion || region.offset != offset) continue;
    OsPortFileUnlock(m_posfileimpl->handle, offset, a_sizetRegion);
    OsSetLastError(OS_ERROR_SUCCESS);
    region = {0, 0};
    break;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsFile::LockTest(uint32_t offset, uint32_t a_sizetRegion) {
  const EOSSTS status = Lock(offset, a_sizetRegion, 0, nullptr, true);
  if (status == OS_STS_SUCCESS) Unlock(offset, a_sizetRegion);
  return status;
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
  OsSpinLockAcquire(&s_soundLock);
  if (!s_soundReset) {
    s_sound = {nullptr, nullptr};
    s_soundReset = true;
  }
  OsSpinLockRelease(&s_soundLock);
}

void OsFileSoundCleanup() {
  OsSpinLockAcquire(&s_soundLock);
  OsPortLibraryFree(s_sound.module);
  s_sound = {nullptr, nullptr};
  OsSpinLockRelease(&s_soundLock);
}
