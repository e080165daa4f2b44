// The stop path: asking a thread to stop, waiting for it and going back to idle.
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhreadimpl.h"
#include "hostlib/system/os_costime.h"

namespace {

constexpr int32_t kStepMs = 10;
constexpr int32_t kEndingMs = 70000;

// Polls until the thread has left its procedure; false after timeoutMs.
bool WaitEnded(const OsThreadRun* run, int32_t timeoutMs) {
  for (int32_t waited = 0; waited < timeoutMs; waited += kStepMs) {
    if (run->ended.load(std::memory_order_acquire)) return true;
    OsSleep(kStepMs, __FILE__, __LINE__);
  }
  return run->ended.load(std::memory_order_acquire);
}

}  // namespace

bool COsThreadImpl::StopPath(bool ignoreSelf, int32_t timeoutMs) {
  OsSpinLockGuard guard(&m_lock);
  OsThreadRun* run = m_run;
  if (!run || !run->started.load(std::memory_order_acquire)) return false;
  const bool self = Mine() == run;
  if (ignoreSelf && self) {
    OS_THREAD_TRACE(4, "thr>>> ignoring request to stop ourselves (this is okay)...<%s>", run->name);
    return false;
  }
  run->started.store(false, std::memory_order_release);
  OS_THREAD_TRACE(4, "thr>>> stopping...<%s>", run->name);
  bool exitSelf = false;
  // A thread already asked to stop is still waited for: going idle while it runs
  // would free what it is still using.
  const bool pending = run->runRequest.load(std::memory_order_acquire) == 2;
  if (run->state.load(std::memory_order_acquire) != 3 && !run->ended.load(std::memory_order_acquire)) {
    if (self) {
      OS_THREAD_LOG(64, "thr>>> stop called from thread it's stopping (bad programmer)...<%s>", run->name);
      exitSelf = true;
    } else {
      if (!pending) {
        run->runRequest.store(2, std::memory_order_release);
        (void)OsPortEventSet(run->event);  // fails only for a closed descriptor; the run keeps it open
      }
      if (timeoutMs <= 0 || !WaitEnded(run, timeoutMs)) {
        OS_THREAD_LOG(1,
                      "thr>>> something is wrong, a thread we asked to stop isn't terminating, so we're terminating "
                      "it...<%s>",
                      run->name);
      }
    }
  }
  Close();
  return exitSelf;
}

void COsThreadImpl::Close() {
  (void)OsSpinLockAcquire(&m_runLock);
  OsThreadRun* run = m_run;
  m_run = nullptr;
  OsSpinLockRelease(&m_runLock);
  if (run) {
    const bool self = Mine() == run;
    // A thread that has ended its procedure (state 3) is on its way out: it is
    // waited for and joined, not abandoned.
    if (!self && run->state.load(std::memory_order_acquire) == 3) (void)WaitEnded(run, kEndingMs);
    if (run->ended.load(std::memory_order_acquire) && !self) {
      OsPortThreadJoin(m_port);
      m_result.store(run->result.load(std::memory_order_acquire), std::memory_order_release);
    } else {
      // No thread can be killed safely here: it may hold a spin lock. It is let go
      // with its own run and never again writes into this object.
      (void)OsSpinLockAcquire(&run->ownerLock);
      run->owner = nullptr;
      OsSpinLockRelease(&run->ownerLock);
      OsPortThreadDetach(m_port);
    }
    run->Release();
  }
  m_port = 0;
}
