#include "hostlib/system/os_costhread.h"

#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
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
  run->threadId.store(OsThreadGetId(), std::memory_order_release);
  if (run->affinity != 0 && OsThreadApplyOwnAffinity(run->affinity) == OS_STS_SUCCESS) {
    (void)OsSpinLockAcquire(&run->ownerLock);
    if (run->owner) run->owner->m_affinity.store(run->affinity);
    OsSpinLockRelease(&run->ownerLock);
  }
  // A start that gave up before this point has let the run go: its procedure
  // must not run.
  (void)OsSpinLockAcquire(&run->ownerLock);
  const bool owned = run->owner != nullptr;
  if (owned) run->started.store(true, std::memory_order_release);
  OsSpinLockRelease(&run->ownerLock);
  if (!owned) return nullptr;
  try {
    guard.exitCode = run->procedure(run->handle);
  } catch (...) {
    if (OsPortThreadExiting()) throw;
    OS_THREAD_LOG(64, "thr>>> thread crash detected...");
    guard.exitCode = 0;
  }
  return nullptr;
}

}  // namespace

void OsThreadRunFinish(OsThreadRun* run, uint32_t exitCode) {
  // A procedure that returns has ended as much as one that called Exit.
  run->state.store(3, std::memory_order_release);
  run->exitCode = exitCode;
  run->ended.store(true, std::memory_order_release);
  t_run = nullptr;
  run->Release();
}

OsThreadRun* OsThreadCurrentRun() { return t_run; }

bool OsThreadIsOwnThread(const COsThread* thread) { return t_run && t_run->handle == thread; }

OsThreadRun* COsThreadImpl::Mine() const { return t_run && t_run->handle == m_handle ? t_run : nullptr; }

OsThreadRunRef COsThreadImpl::Current() {
  if (OsThreadRun* own = Mine()) return OsThreadRunRef(own, false);
  (void)OsSpinLockAcquire(&m_runLock);
  OsThreadRun* run = m_run;
  if (run) run->Retain();
  OsSpinLockRelease(&m_runLock);
  return OsThreadRunRef(run, run != nullptr);
}

COsThread::COsThread() : m_posthreadimpl(OS_NEW(COsThreadImpl, this)) {}

COsThread::~COsThread() {
  if (!m_posthreadimpl) return;
  OsTraceDelete(__FILE__, __LINE__, m_posthreadimpl);
  // From the object's own thread the stop lets the run go instead of ending the
  // thread here: a thread cannot be ended inside a destructor. The thread keeps
  // its run and releases it when its procedure returns.
  (void)m_posthreadimpl->StopPath(false, kStopMs);
  m_posthreadimpl->Close();
  m_posthreadimpl->ChildRelease();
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
  if (impl->m_run && impl->m_run->state.load(std::memory_order_acquire) != 3) {
    OS_THREAD_LOG(64, "thr>>> you're already running this thread...<%s>", display);
    return OS_STS_FAIL;
  }
  // An ended thread nobody stopped yet still holds its run.
  if (impl->m_run) impl->Close();
  OS_THREAD_TRACE(128, "thr>>> starting <%s>", name ? name : "(null)");
  // Each start has a run of its own: a thread abandoned earlier keeps its own.
  OsThreadRun* run = new (std::nothrow) OsThreadRun;
  if (!run) {
    OS_THREAD_LOG(1, "thr>>> _beginthreadex failed...<%s>", display);
    return OS_STS_FAIL;
  }
  SStrCpy(run->name, sizeof run->name, display);
  run->event = OsPortEventCreate(false);
  if (!run->event) {
    OS_THREAD_LOG(1, "thr>>> createEvent failed...<%s>", run->name);
    delete run;
    return OS_STS_FAIL;
  }
  run->owner = impl;
  run->handle = this;
  run->procedure = procedure;
  run->argument = argument;
  run->result.store(impl->m_result.load(std::memory_order_acquire));
  const uint64_t wanted = OsThreadStoredAffinity();
  if (wanted != 0 && OsInfoGetCpuTotal() > 1) run->affinity = GetAffinity() & wanted;
  (void)OsSpinLockAcquire(&impl->m_runLock);
  impl->m_run = run;
  OsSpinLockRelease(&impl->m_runLock);
  uint64_t threadId = 0;
  if (!OsPortThreadCreate(StartRoutine, run, &impl->m_port, &threadId)) {
    OS_THREAD_LOG(1, "thr>>> _beginthreadex failed...<%s>", run->name);
    (void)OsSpinLockAcquire(&impl->m_runLock);
    impl->m_run = nullptr;
    OsSpinLockRelease(&impl->m_runLock);
    impl->m_port = 0;
    // No thread took its share; a caller on another thread may still hold one briefly.
    run->Release();
    run->Release();
    return OS_STS_FAIL;
  }
  run->threadId.store(threadId, std::memory_order_release);
  // Held through the handshake: a procedure that ends at once (or deletes its
  // object) may otherwise free the run under it.
  run->Retain();
  const OsThreadRunRef held(run, true);
  OS_THREAD_TRACE(128, "thr>>> id:%llu handle:%d name:<%s>", static_cast<unsigned long long>(threadId),
                  static_cast<int>(impl->m_port), run->name);
  for (int32_t waited = 0; waited < kStartWaitMs; waited += kStepMs) {
    if (run->started.load(std::memory_order_acquire)) return OS_STS_SUCCESS;
    if (run->state.load(std::memory_order_acquire) == 3) {
      OS_THREAD_LOG(1, "thr>>> pthread_create halted while starting...");
      impl->StopPath(false, kStopMs);
      if (impl->m_run == run) impl->Close();
      return OS_STS_FAIL;
    }
    OsSleep(kStepMs, __FILE__, __LINE__);
  }
  OS_THREAD_LOG(1, "thr>>> pthread_create failed...%d", kStartWaitMs);
  impl->StopPath(false, kStopMs);
  // The stop path leaves a run that never started; let it go so the object is idle.
  if (impl->m_run == run) impl->Close();
  return OS_STS_FAIL;
}

EOSSTS COsThread::Stop(bool ignoreSelf, int32_t timeoutMs) {
  if (!m_posthreadimpl) return OS_STS_SUCCESS;
  if (m_posthreadimpl->StopPath(ignoreSelf, timeoutMs)) {
    // The object has let this thread's run go already.
    OsThreadRun* own = OsThreadCurrentRun();
    if (own) own->state.store(3, std::memory_order_release);
    OsPortThreadExit();
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsThread::ThreadWait(int32_t timeoutMs) {
  IMPL_CHECK(OS_STS_FAIL);
  COsThreadImpl* impl = m_posthreadimpl;
  const int32_t limit = timeoutMs < 0 ? 999999999 : timeoutMs;
  const OsThreadRunRef run = impl->Current();
  if (!run) return OS_STS_SUCCESS;
  if (limit == 0) return OS_STS_TIMEOUT;
  for (int32_t waited = 0;;) {
    if (run->state.load(std::memory_order_acquire) == 3) return OS_STS_SUCCESS;
    if (run->ended.load(std::memory_order_acquire)) {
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
  const OsThreadRunRef run = m_posthreadimpl->Current();
  if (!run) {
    OS_THREAD_LOG(1, "thr>>> pod.m_hEvent is NULL...");
    return OS_STS_FAIL;
  }
  const uint32_t result = OsPortEventWait(run->event, timeoutMs);
  if (result == OS_PORT_WAIT_SIGNALLED) {
    (void)OsPortEventReset(run->event);  // a failed read leaves it signalled: the next wait returns at once
    return OS_STS_SUCCESS;
  }
  if (result == OS_PORT_WAIT_TIMEOUT) return OS_STS_TIMEOUT;
  OS_THREAD_LOG(1, "thr>>> unexpected status, assuming the thread is dead...%d <%s>", static_cast<int>(result),
                run->name);
  return OS_STS_FAIL;
}

int COsThread::EventSet(int set) {
  IMPL_CHECK(0);
  // Held for the whole call: a stop closing the run meanwhile cannot free the event.
  const OsThreadRunRef run = m_posthreadimpl->Current();
  OS_THREAD_TRACE(4, "thr>>> setevent %d <%s>", set, run ? run->name : "");
  if (!run) return 0;
  return (set ? OsPortEventSet(run->event) : OsPortEventReset(run->event)) ? 1 : 0;
}

EOSSTS COsThread::SetRunState(int32_t runRequest, bool wake) {
  IMPL_CHECK(OS_STS_FAIL);
  const OsThreadRunRef run = m_posthreadimpl->Current();
  if (wake) {
    if (!run || run->state.load(std::memory_order_acquire) == 3) return OS_STS_FAIL;
    // Checked and stored in one step: a stop requested meanwhile is never overwritten.
    int32_t expected = 1;
    if (!run->runRequest.compare_exchange_strong(expected, runRequest, std::memory_order_acq_rel)) return OS_STS_BUSY;
  } else if (run) {
    run->runRequest.store(runRequest, std::memory_order_release);
  }
  // An idle object has no run to ask: the next start begins with 1 anyway.
  if (!run) return OS_STS_SUCCESS;
  if (wake) {
    OS_THREAD_TRACE(4, "thr>>> setevent %d <%s>", 1, run->name);
    (void)OsPortEventSet(run->event);  // fails only for a closed descriptor, which a held run never has
  }
  return OS_STS_SUCCESS;
}

void COsThread::Exit() {
  if (!m_posthreadimpl) return;
  OsThreadRun* own = m_posthreadimpl->Mine();
  if (!own) {
    const OsThreadRunRef run = m_posthreadimpl->Current();
    OS_THREAD_LOG(1, "thr>>> bad exit attempt...<%s> %u %llu", run ? run->name : "",
                  static_cast<unsigned>(OsThreadGetId()),
                  static_cast<unsigned long long>(run ? run->threadId.load(std::memory_order_acquire) : 0));
    return;
  }
  own->state.store(3, std::memory_order_release);
  OS_THREAD_TRACE(128, "thr>>> Exiting...<%s>", own->name);
  OsPortThreadExit();
}

void* COsThread::GetArg() {
  IMPL_CHECK(nullptr);
  const OsThreadRunRef run = m_posthreadimpl->Current();
  return run ? run->argument : nullptr;
}

int32_t COsThread::GetRunState() {
  IMPL_CHECK(1);
  const OsThreadRunRef run = m_posthreadimpl->Current();
  return run ? run->runRequest.load(std::memory_order_acquire) : 1;
}

int32_t COsThread::GetState() {
  IMPL_CHECK(3);
  const OsThreadRunRef run = m_posthreadimpl->Current();
  const int32_t state = run ? run->state.load(std::memory_order_acquire) : 3;
  return state == 0 ? 3 : state;
}

uint64_t COsThread::GetThreadId() {
  IMPL_CHECK(0);
  const OsThreadRunRef run = m_posthreadimpl->Current();
  return run ? run->threadId.load(std::memory_order_acquire) : 0;
}

int32_t COsThread::IsRunning() {
  IMPL_CHECK(1);
  const OsThreadRunRef run = m_posthreadimpl->Current();
  return run && !run->ended.load(std::memory_order_acquire) ? 2 : 1;
}

void COsThread::SetResult(int32_t result) {
  IMPL_CHECK();
  COsThreadImpl* impl = m_posthreadimpl;
  if (OsThreadRun* own = impl->Mine()) {
    own->result.store(result, std::memory_order_release);
    return;
  }
  (void)OsSpinLockAcquire(&impl->m_runLock);
  impl->m_result.store(result, std::memory_order_release);
  if (impl->m_run) impl->m_run->result.store(result, std::memory_order_release);
  OsSpinLockRelease(&impl->m_runLock);
}

int32_t COsThread::GetResult() {
  IMPL_CHECK(0);
  const OsThreadRunRef run = m_posthreadimpl->Current();
  return run ? run->result.load(std::memory_order_acquire) : m_posthreadimpl->m_result.load(std::memory_order_acquire);
}
