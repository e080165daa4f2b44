/*
 * Runs a semaphore's life cycle in a heap record, while a derived class chooses the initial count
 * through InitOsSemaphore. Create must come before Post and Wait.
 */
#include "Shared/xfc/src/xfc_semaphore.h"

#include <cerrno>
#include <new>

#include "Shared/xfc/src/xfc_assert.h"
#include "Shared/xfc/src/xfc_deadline.h"

namespace {
constexpr char kXfcUnit[] = "../Shared/xfc/src/xfc_semaphore";
}  // namespace

CSemaphore::CSemaphore() : m_pRecord(nullptr) {}

CSemaphore::~CSemaphore() {
  // The derived part is gone here, but destroying needs no virtual call.
  if (IsCreated()) (void)Destroy();
}

int CSemaphore::Create() {
  if (!XFC_CHECK(!IsCreated())) return -1;
  Record* const record = new (std::nothrow) Record{false, {}};
  if (record == nullptr) return -1;
  // A virtual call, so Create cannot be used from this class's constructor. The semaphore is
  // initialised in place because it must not be copied.
  if (InitOsSemaphore(&record->semaphore, 0) != 0) {
    delete record;
    return -1;
  }
  record->owner = true;
  m_pRecord = record;
  return 0;
}

int CSemaphore::Destroy() {
  if (!XFC_CHECK(IsCreated())) return -1;
  // No thread may still be waiting on the semaphore here.
  if (m_pRecord->owner && sem_destroy(&m_pRecord->semaphore) != 0) return -1;
  delete m_pRecord;
  m_pRecord = nullptr;
  return 0;
}

int CSemaphore::Post() {
  if (!XFC_CHECK(IsCreated())) return -1;
  return sem_post(&m_pRecord->semaphore) == 0 ? 0 : -1;
}

int CSemaphore::Wait(int timeoutMs) {
  if (!XFC_CHECK(IsCreated())) return -1;
  sem_t* const semaphore = &m_pRecord->semaphore;
  int result;
  if (timeoutMs == -1 || timeoutMs == 0) {
    while ((result = sem_wait(semaphore)) != 0 && errno == EINTR) {
    }
  } else {
    // The deadline is absolute, so retries after signals do not extend the wait.
    timespec const deadline = XfcDeadlineAfterMs(timeoutMs);
    while ((result = sem_timedwait(semaphore, &deadline)) != 0 && errno == EINTR) {
    }
  }
  return result == 0 ? 0 : -1;
}
