#pragma once
// The monitor caches of the host scanner service and the choice of the cache that
// watches a scanner's panel buttons: when one scanner is reachable on several wires,
// only one of its caches runs its reconnection thread, and the lower wire code wins
// (USB 1, Ethernet 2, Wi-Fi 4, static IP 16).
#include <cstdint>

class COsLnk;
class COsMonitorCache;

class COsMonitorCacheMgr {
 public:
  COsMonitorCacheMgr();
  // Destroys every cache.
  ~COsMonitorCacheMgr();
  COsMonitorCacheMgr(const COsMonitorCacheMgr&) = delete;
  COsMonitorCacheMgr& operator=(const COsMonitorCacheMgr&) = delete;

  // Makes a cache (owned by the manager) and, with bestWire, decides which cache of its
  // scanner (same vid and pid) runs the reconnection thread. Null on failure.
  COsMonitorCache* New(uint8_t programStart, uint8_t bestWire, const char* deviceXml, const char* loggedIn,
                       const char* sessionId, const char* userName);
  // Removes and destroys *cache (set to null); when it ran the reconnection thread, the
  // remaining cache of the same scanner on the lowest wire takes it over (a cache not on
  // USB only with the same serial number).
  void Remove(COsMonitorCache** cache);
  // A locked walk over the caches: the first (or null), the next (or null), the end.
  // The walk always ends with Unlock, also when the first was null.
  COsMonitorCache* LockFirst(const char* label, const char* file, int line);
  COsMonitorCache* Next();
  void Unlock();

 private:
  COsLnk* m_poslnk;
  volatile uint32_t m_lCreateLock;  // the list's making
  void* m_pvWalk;                   // the current item of the locked walk
};
