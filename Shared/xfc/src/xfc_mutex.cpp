/*
 * Keeps a pthread mutex in a heap record from Create to Destroy; Lock and Unlock work only in
 * between.
 */
#include "Shared/xfc/src/xfc_mutex.h"

#include <new>

#include "Shared/xfc/src/xfc_assert.h"

namespace {
constexpr char kXfcUnit[] = "../Shared/xfc/src/xfc_mutex";
}  // namespace

CMutex::CMutex() : m_pRecord(nullptr) {}

CMutex::~CMutex() {
  if (IsCreated()) (void)Destroy();
}

int CMutex::Create() {
  if (!XFC_CHECK(!IsCreated())) return -1;
  Record* const record = new (std::nothrow) Record{false, {}};
  if (record == nullptr) return -1;
  // Initialised in place, because a mutex must not be copied or moved afterwards.
  if (pthread_mutex_init(&record->mutex, nullptr) != 0) {
    delete record;
    return -1;
  }
  record->owner = true;
  m_pRecord = record;
  return 0;
}

int CMutex::Destroy() {
  if (!XFC_CHECK(IsCreated())) return -1;
  // No thread may hold the mutex at this point.
  if (m_pRecord->owner && pthread_mutex_destroy(&m_pRecord->mutex) != 0) return -1;
  delete m_pRecord;
  m_pRecord = nullptr;
  return 0;
}

int CMutex::Lock() {
  if (!XFC_CHECK(IsCreated())) return -1;
  // Not recursive: a thread must not lock again while it holds the mutex.
  return pthread_mutex_lock(&m_pRecord->mutex) == 0 ? 0 : -1;
}

int CMutex::Unlock() {
  if (!XFC_CHECK(IsCreated())) return -1;
  return pthread_mutex_unlock(&m_pRecord->mutex) == 0 ? 0 : -1;
}
