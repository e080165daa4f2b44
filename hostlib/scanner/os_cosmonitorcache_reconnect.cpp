// The monitor cache's reconnection thread: it sets button monitoring up, tries again
// after failures, and after the driver reports the device offline tears the session
// down and sets it up again.
#include <cstdint>
#include <cstdlib>

#include "hostlib/base/os_clock.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/scanner/os_cosmonitorcache.h"
#include "hostlib/system/os_costhread.h"

namespace {

// Serialises the stops of every cache's thread.
volatile uint32_t g_lReconnectionStopLock = 0;

// A number setting, read when it is used.
long CfgNumber(uint32_t tag) {
  const char* value = g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, tag) : nullptr;
  return value != nullptr ? strtol(value, nullptr, 0) : 0;
}

// Waits (negative: until woken); false when the thread is asked to end.
bool Pause(COsThread* thread, long ms) {
  const int32_t timeout = ms < 0 ? -1 : (ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms));
  (void)thread->EventWait(timeout, __FILE__, __LINE__);  // woken, timed out or failed: the run state decides
  return thread->GetRunState() == 1;
}

}  // namespace

void COsMonitorCache::ReconnectionStart() {
  if (m_posthreadreconnection != nullptr) return;
  if (CfgNumber(OS_CFGTAG_FORCERECONENCTIONSTART) == 0) return;
  COsThread* thread = OS_NEW(COsThread);
  if (thread == nullptr) {
    OS_LOG(1, "OsMemNew failed...");
    return;
  }
  m_bReconnectionStarted = 0;
  {
    OsSpinLockGuard guard(&s_lListLock);
    m_posthreadreconnection = thread;
  }
  if (thread->Start("reconnectionthread", ReconnectionThread, this) != OS_STS_SUCCESS) {
    OS_LOG(1, "Start failed...");
    {
      OsSpinLockGuard guard(&s_lListLock);
      m_posthreadreconnection = nullptr;
    }
    OS_DELETE(thread);
    return;
  }
  // Until the thread runs (or ended before it could say so).
  while (!m_bReconnectionStarted && thread->IsRunning() == 2) (void)OsSleep(0, __FILE__, __LINE__);
}

bool COsMonitorCache::ReconnectionStop() {
  OsSpinLockGuard stops(&g_lReconnectionStopLock);
  if (m_posthreadreconnection == nullptr) return false;
  // Asks the thread to end, which wakes it: it tears the driver session down and leaves.
  (void)m_posthreadreconnection->Stop(false, 70000);  // always 0
  COsThread* thread;
  {
    // Callbacks use the pointer under the list lock only.
    OsSpinLockGuard guard(&s_lListLock);
    thread = m_posthreadreconnection;
    m_posthreadreconnection = nullptr;
  }
  OS_DELETE(thread);
  // The thread has ended (or was abandoned after the time-out): a set-up lock it held goes.
  OsSpinLockRelease(&m_lLock);
  return true;
}

bool COsMonitorCache::ReconnectionRunning() {
  OsSpinLockGuard guard(&s_lListLock);
  return m_posthreadreconnection != nullptr;
}

uint32_t COsMonitorCache::ReconnectionThread(COsThread* thread) {
  if (thread == nullptr) {
    OS_LOG(1, "a_pvArg is NULL...");
    return 0;
  }
  auto* cache = static_cast<COsMonitorCache*>(thread->GetArg());
  if (cache == nullptr) {
    OS_LOG(1, "Thread arg is NULL...");
    thread->Exit();
    return 0;
  }
  cache->m_bReconnectionStarted = 1;
  if (!Pause(thread, CfgNumber(OS_CFGTAG_FORCENETINITIALIZEBUTTONCHANGINGWIRES))) {
    thread->Exit();
    return 0;
  }
  long failures = 0;
  for (;;) {
    long pause = -1;
    if (cache->InitializeButtonMonitoring()) {
      failures = 0;
    } else {
      const long limit = CfgNumber(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY);
      if (++failures <= limit) {
        OS_LOG(1, "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, we'll try again soon...");
        pause = limit;
      } else {
        OS_LOG(1, "event>>> COsMonitorCache::ReconnectionThread: failed on InitializeButtonMonitoring, we hit our retry limit...");
      }
    }
    (void)Pause(thread, pause);  // a stop request still tears the session down below
    OS_LOG(4, "event>>> ReconnectionThread waking up...");
    (void)cache->CleanupButtonMonitoring(true, nullptr);  // true without an entry
    if (thread->GetRunState() != 1) break;
    if (!Pause(thread, CfgNumber(OS_CFGTAG_FORCENETINITIALIZEBUTTONMONITORINGDELAY))) break;
  }
  thread->Exit();
  return 0;
}
