#include "hostlib/system/os_costhread.h"

#include <cstring>

#include "hostlib/core/os_coscfg.h"
#include "hostlib/core/os_cosstring.h"
#include "hostlib/core/os_handle.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhreadimpl.h"
#include "hostlib/system/os_costime.h"

#define IMPL_CHECK(fallback) OS_IMPL_CHECK(m_posthreadimpl, 1, "m_posthreadimpl is null...", fallback)

namespace {

constexpr int32_t kStartWaitMs = 5000;
constexpr int32_t kStepMs = 10;
constexpr int32_t kStopMs = 70000;

thread_local OsThreadRun* t_run = nullptr;

// Ends the run on the way out of the start routine, also when the thread leaves
// through COsThread::Exit and its stack unwinds.
struct RunGuard {
  OsThreadRun* run;
  uint32_t exitCode = 0;
  ~RunGuard() { OsThreadRunFinish(run, exitCode); }
};

void* StartRoutine(void* argument) {
  OS_THREAD_TRACE(4, "thr>>> new thread starting...");
  OsThreadRun* run = static_cast<OsThreadRun*>(argument);
  if (!run) {
    OS_THREAD_LOG(1, "a_pvArg is NULL...");
    return nullptr;
  }
  RunGuard guard{run};
  t_run = run;
  OsSetLastError(0);
  COsThread* thread = run->handle;
  (void)OsSpinLockAcquire(&run->ownerLock);
  COsThreadImpl* impl = run->owner;
  if (impl) impl->m_threadId.store(OsThreadGetId(), std::memory_order_release);
  OsSpinLockRelease(&run->ownerLock);
  if (!impl) return nullptr;
  const uint64_t wanted = OsThreadStoredAffinity();
  if (wanted != 0 && COsCfg::InfoGetCpuTotal() > 1) {
    const uint64_t mask = thread->GetAffinity() & wanted;
    // The affinity is a preference; the thread runs anywhere without it.
    if (mask != 0) (void)thread->SetAffinity(mask);
  }
  (void)OsSpinLockAcquire(&run->ownerLock);
  if (run->owner) run->owner->m_started.store(true, std::memory_order_release);
  const bool owned = run->owner != nullptr;
  OsSpinLockRelease(&run->ownerLock);
  if (!owned) return nullptr;
  try {
    guard.exitCode = run->procedure(thread);
  } catch (...) {
    if (OsPortThreadExiting()) throw;
    OS_THREAD_LOG(64, "thr>>> thread crash detected...");
    guard.exitCode = 0;
  }
  return nullptr;
}

}  // namespace

void OsThreadRunFinish(OsThreadRun* run, uint32_t exitCode) {
  (void)OsSpinLockAcquire(&run->ownerLock);
  // A procedure that returns has ended as much as one that called Exit.
  if (run->owner) run->owner->m_state.store(3, std::memory_order_release);
  OsSpinLockRelease(&run->ownerLock);
  run->exitCode = exitCode;
  run->ended.store(true, std::memory_order_release);
  t_run = nullptr;
  run->Release();
}

OsThreadRun* OsThreadCurrentRun() { return t_run; }

COsThread::COsThread() : m_posthreadimpl(OS_NEW(COsThreadImpl, this)) {}

COsThread::~COsThread() {
  if (!m_posthreadimpl) return;
  OsTraceDelete(__FILE__, __LINE__, m_posthreadimpl);
  (void)Stop(false, kStopMs);  // always 0
  m_posthreadimpl->Close();
  delete m_posthreadimpl;
  m_posthreadimpl = nullptr;
}

EOSSTS COsThread::Start(const char* name, OsThreadProc procedure, void* argument) {
  IMPL_CHECK(OS_STS_FAIL);
  COsThreadImpl* impl = m_posthreadimpl;
  OsTimeRecord now{};
  (void)OsTimeGetLocal(&now, 0, nullptr);  // fails only for a null record
  char display[kOsThreadNameSize];
  SStrPrintf(display, sizeof display, "%02d-%02d:%02d:%02d.%03d-%s", now.u16Day, now.u16Hour, now.u16Minute,
             now.u16Second, now.u16Millisecond, name ? name : "(noname)");
  if (!procedure) {
    OS_THREAD_LOG(1, "thr>>> a_osthreadproc is NULL...<%s>", display);
    return OS_STS_INVALID;
  }
  if (impl->m_state.load(std::memory_order_acquire) != 3) {
    OS_THREAD_LOG(64, "thr>>> you're already running this thread...<%s>", display);
    return OS_STS_FAIL;
  }
  // An ended thread nobody stopped yet still holds its handle and event.
  if (impl->m_run) impl->Close();
  OS_THREAD_TRACE(128, "thr>>> starting <%s>", name ? name : "(null)");
  SStrCpy(impl->m_szName, sizeof impl->m_szName, display);
  OsPortEvent* event = OsPortEventCreate(false);
  if (!event) {
    OS_THREAD_LOG(1, "thr>>> createEvent failed...<%s>", impl->m_szName);
    return OS_STS_FAIL;
  }
  impl->m_hEvent.store(event, std::memory_order_release);
  impl->m_pvArg.store(argument);
  impl->m_state.store(1, std::memory_order_release);
  impl->m_runRequest.store(1, std::memory_order_release);
  impl->m_procedure = procedure;
  OsThreadRun* run = new (std::nothrow) OsThreadRun;
  uint64_t threadId = 0;
  if (run) {
    run->owner = impl;
    run->handle = this;
    run->procedure = procedure;
    impl->m_run = run;
    if (!OsPortThreadCreate(StartRoutine, run, &impl->m_port, &threadId)) {
      impl->m_run = nullptr;
      delete run;
      run = nullptr;
    }
  }
  if (!run) {
    OS_THREAD_LOG(1, "thr>>> _beginthreadex failed...<%s>", impl->m_szName);
    OsPortEventClose(impl->m_hEvent.exchange(nullptr));
    impl->m_threadId.store(0);
    impl->m_szName[0] = '\0';
    impl->m_state.store(3, std::memory_order_release);
    return OS_STS_FAIL;
  }
  impl->m_threadId.store(threadId, std::memory_order_release);
  OS_THREAD_TRACE(128, "thr>>> id:%llu handle:%d name:<%s>", static_cast<unsigned long long>(threadId),
                  static_cast<int>(impl->m_port), impl->m_szName);
  for (int32_t waited = 0; waited < kStartWaitMs; waited += kStepMs) {
    if (impl->m_started.load(std::memory_order_acquire)) return OS_STS_SUCCESS;
    if (impl->m_state.load(std::memory_order_acquire) == 3) {
      OS_THREAD_LOG(1, "thr>>> pthread_create halted while starting...");
      impl->StopPath(false, kStopMs);
      return OS_STS_FAIL;
    }
    OsSleep(kStepMs, __FILE__, __LINE__);
  }
  OS_THREAD_LOG(1, "thr>>> pthread_create failed...%d", kStartWaitMs);
  impl->StopPath(false, kStopMs);
  return OS_STS_FAIL;
}

EOSSTS COsThread::Stop(bool ignoreSelf, int32_t timeoutMs) {
  if (!m_posthreadimpl) return OS_STS_SUCCESS;
  if (m_posthreadimpl->StopPath(ignoreSelf, timeoutMs)) {
    m_posthreadimpl->m_state.store(3, std::memory_order_release);
    OsPortThreadExit();
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsThread::ThreadWait(int32_t timeoutMs) {
  IMPL_CHECK(OS_STS_FAIL);
  COsThreadImpl* impl = m_posthreadimpl;
  const int32_t limit = timeoutMs < 0 ? 999999999 : timeoutMs;
  if (!impl->m_run) return OS_STS_SUCCESS;
  if (limit == 0) return OS_STS_TIMEOUT;
  for (int32_t waited = 0;;) {
    if (impl->m_state.load(std::memory_order_acquire) == 3) return OS_STS_SUCCESS;
    if (impl->m_run->ended.load(std::memory_order_acquire)) {
      impl->StopPath(false, kStopMs);
      return OS_STS_SUCCESS;
    }
    OsSleep(kStepMs, __FILE__, __LINE__);
    waited += kStepMs;
    if (waited >= limit) return OS_STS_TIMEOUT;
  }
}

EOSSTS COsThread::EventWait(int32_t timeoutMs, const char* file, int line) {
  (void)file;
  (void)line;
  IMPL_CHECK(OS_STS_FAIL);
  OsPortEvent* event = m_posthreadimpl->m_hEvent.load(std::memory_order_acquire);
  if (!event) {
    OS_THREAD_LOG(1, "thr>>> pod.m_hEvent is NULL...");
    return OS_STS_FAIL;
  }
  const uint32_t result = OsPortEventWait(event, timeoutMs);
  if (result == OS_PORT_WAIT_SIGNALLED) {
    (void)OsPortEventReset(event);  // resetting an event only fails for a bad handle
    return OS_STS_SUCCESS;
  }
  if (result == OS_PORT_WAIT_TIMEOUT) return OS_STS_TIMEOUT;
  OS_THREAD_LOG(1, "thr>>> unexpected status, assuming the thread is dead...%d <%s>", static_cast<int>(result),
                m_posthreadimpl->m_szName);
  return OS_STS_FAIL;
}

int COsThread::EventSet(int set) {
  IMPL_CHECK(0);
  OS_THREAD_TRACE(4, "thr>>> setevent %d <%s>", set, m_posthreadimpl->m_szName);
  OsPortEvent* event = m_posthreadimpl->m_hEvent.load(std::memory_order_acquire);
  if (!event) return 0;
  return (set ? OsPortEventSet(event) : OsPortEventReset(event)) ? 1 : 0;
}

EOSSTS COsThread::SetRunState(int32_t runRequest, bool wake) {
  IMPL_CHECK(OS_STS_FAIL);
  COsThreadImpl* impl = m_posthreadimpl;
  if (wake) {
    if (impl->m_state.load(std::memory_order_acquire) == 3) return OS_STS_FAIL;
    if (impl->m_runRequest.load(std::memory_order_acquire) != 1) return OS_STS_BUSY;
  }
  impl->m_runRequest.store(runRequest, std::memory_order_release);
  if (wake) {
    OS_THREAD_TRACE(4, "thr>>> setevent %d <%s>", 1, impl->m_szName);
    OsPortEvent* event = impl->m_hEvent.load(std::memory_order_acquire);
    if (event) (void)OsPortEventSet(event);  // setting an event only fails for a bad handle
  }
  return OS_STS_SUCCESS;
}

void COsThread::Exit() {
  if (!m_posthreadimpl) return;
  COsThreadImpl* impl = m_posthreadimpl;
  OsThreadRun* run = OsThreadCurrentRun();
  bool own = false;
  // Once the ended state is published a waiter may free the object: the trace below
  // uses a copy of the name taken before that.
  char name[sizeof impl->m_szName];
  if (run) {
    (void)OsSpinLockAcquire(&run->ownerLock);
    own = run->owner == impl;
    if (own) {
      memcpy(name, impl->m_szName, sizeof name);
      impl->m_state.store(3, std::memory_order_release);
    }
    OsSpinLockRelease(&run->ownerLock);
  }
  if (!own) {
    OS_THREAD_LOG(1, "thr>>> bad exit attempt...<%s> %u %llu", impl->m_szName, static_cast<unsigned>(OsThreadGetId()),
                  static_cast<unsigned long long>(impl->m_threadId.load()));
    return;
  }
  OS_THREAD_TRACE(128, "thr>>> Exiting...<%s>", name);
  OsPortThreadExit();
}

void* COsThread::GetArg() {
  IMPL_CHECK(nullptr);
  return m_posthreadimpl->m_pvArg.load();
}

int32_t COsThread::GetRunState() {
  IMPL_CHECK(1);
  return m_posthreadimpl->m_runRequest.load(std::memory_order_acquire);
}

int32_t COsThread::GetState() {
  IMPL_CHECK(3);
  const int32_t state = m_posthreadimpl->m_state.load(std::memory_order_acquire);
  return state == 0 ? 3 : state;
}

uint64_t COsThread::GetThreadId() {
  IMPL_CHECK(0);
  return m_posthreadimpl->m_threadId.load(std::memory_order_acquire);
}

int32_t COsThread::IsRunning() {
  IMPL_CHECK(1);
  const OsThreadRun* run = m_posthreadimpl->m_run;
  return run && !run->ended.load(std::memory_order_acquire) ? 2 : 1;
}

void COsThread::SetResult(int32_t result) {
  IMPL_CHECK();
  m_posthreadimpl->m_result.store(result, std::memory_order_release);
}

int32_t COsThread::GetResult() {
  IMPL_CHECK(0);
  return m_posthreadimpl->m_result.load(std::memory_order_acquire);
}
