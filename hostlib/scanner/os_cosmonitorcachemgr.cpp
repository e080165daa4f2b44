// The monitor cache manager.
#include "hostlib/scanner/os_cosmonitorcachemgr.h"

#include <cstring>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/scanner/os_cosusbtypes.h"

namespace {

// Keeps a list of pointers to the caches and decides which of them starts or stops its
// reconnection thread. New makes the list on first use, compares the new cache with listed ones of
// equal vid and pid, and only then adds it. Remove takes a cache off the list and destroys it, and
// hands its thread on if it had one. LockFirst, Next and Unlock share one cursor in the object, so
// a manager carries a single walk at a time, and it must run in that order.
COsMonitorCache* CacheOf(void* item) { return item != nullptr ? *static_cast<COsMonitorCache**>(item) : nullptr; }

}  // namespace

COsMonitorCacheMgr::COsMonitorCacheMgr() : m_poslnk(nullptr), m_lCreateLock(0), m_pvWalk(nullptr) {}

COsMonitorCacheMgr::~COsMonitorCacheMgr() {
  if (m_poslnk == nullptr) return;
  while (!m_poslnk->IsEmpty()) {
    void* item = m_poslnk->LockFirst("COsMonitorCacheMgr::~COsMonitorCacheMgr", __FILE__, __LINE__, true);
    COsMonitorCache* cache = CacheOf(item);
    if (item != nullptr) m_poslnk->Remove(item, false, false);
    OS_DELETE(cache);
    m_poslnk->Unlock();
  }
  OS_DELETE(m_poslnk);
}

COsMonitorCache* COsMonitorCacheMgr::New(uint8_t programStart, uint8_t bestWire, const char* deviceXml,
                                         const char* loggedIn, const char* sessionId, const char* userName) {
  {
    // Two first callers could otherwise each make a list and one would be lost; this lock covers
    // the making only, the list's own lock covers the walks.
    OsSpinLockGuard guard(&m_lCreateLock);
    if (m_poslnk == nullptr) m_poslnk = OS_NEW(COsLnk, static_cast<uint32_t>(sizeof(COsMonitorCache*)), 8u, nullptr);
  }
  if (m_poslnk == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return nullptr;
  }
  COsMonitorCache* cache = OS_NEW(COsMonitorCache, programStart, deviceXml, loggedIn, sessionId, userName);
  if (cache == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return nullptr;
  }
  if (bestWire) {
    COsMonitorCache* choice = cache;
    for (void* item = m_poslnk->LockFirst("COsMonitorCacheMgr::New", __FILE__, __LINE__, true); item != nullptr;
         item = m_poslnk->Next(item)) {
      COsMonitorCache* other = CacheOf(item);
      if (other == nullptr || other->GetVid() != cache->GetVid() || other->GetPid() != cache->GetPid()) continue;
      // Strictly lower, so on equal wires the cache chosen so far stays and the listed one is
      // stopped. With a new cache on 4 and a listed one on 2, 2 < 4 moves the choice to the listed
      // one.
      if (other->GetWire() < choice->GetWire()) {
        choice = other;
      } else {
        (void)other->ReconnectionStop();  // false: it had no thread
      }
    }
    choice->ReconnectionStart();
    m_poslnk->Unlock();
  }
  if (!m_poslnk->Add(&cache, nullptr, false)) {
    OS_LOG(1, "Add failed...");
    OS_DELETE(cache);
    return nullptr;
  }
  return cache;
}

void COsMonitorCacheMgr::Remove(COsMonitorCache** reference) {
  if (reference == nullptr || *reference == nullptr || m_poslnk == nullptr) return;
  COsMonitorCache* cache = *reference;
  // Off the list first, so the walk for a successor below cannot meet the cache that is being
  // destroyed.
  m_poslnk->Remove(&cache, false, true);
  const bool ran = cache->ReconnectionStop();
  const int32_t wire = cache->GetWire();
  // Copied out now because the walk needs these values after the cache is gone.
  const int32_t vid = cache->GetVid();
  const int32_t pid = cache->GetPid();
  char serial[64];
  strncpy(serial, cache->GetSerialNumber(), sizeof serial - 1);
  serial[sizeof serial - 1] = '\0';
  OS_DELETE(cache);
  *reference = nullptr;
  (void)wire;  // the successor is the lowest wire of the rest, whatever the removed one's was
  // A cache without a thread was not watching the buttons, so there is nothing to hand over.
  if (!ran) return;
  COsMonitorCache* successor = nullptr;
  for (void* item = m_poslnk->LockFirst("COsMonitorCacheMgr::New", __FILE__, __LINE__, true); item != nullptr;
       item = m_poslnk->Next(item)) {
    COsMonitorCache* other = CacheOf(item);
    if (other == nullptr || other->GetVid() != vid || other->GetPid() != pid) continue;
    if (other->GetWire() != OS_USBWIRE_USB && strcmp(other->GetSerialNumber(), serial) != 0) continue;
    if (successor == nullptr || other->GetWire() < successor->GetWire()) successor = other;
  }
  if (successor != nullptr) successor->ReconnectionStart();
  m_poslnk->Unlock();
}

COsMonitorCache* COsMonitorCacheMgr::LockFirst(const char* label, const char* file, int line) {
  // The cursor is the list's item, not the cache in it, because the list's Next continues from the
  // item.
  m_pvWalk = m_poslnk != nullptr ? m_poslnk->LockFirst(label, file, line, true) : nullptr;
  return CacheOf(m_pvWalk);
}

COsMonitorCache* COsMonitorCacheMgr::Next() {
  m_pvWalk = m_poslnk != nullptr ? m_poslnk->Next(m_pvWalk) : nullptr;
  return CacheOf(m_pvWalk);
}

void COsMonitorCacheMgr::Unlock() {
  m_pvWalk = nullptr;
  if (m_poslnk != nullptr) m_poslnk->Unlock();
}
