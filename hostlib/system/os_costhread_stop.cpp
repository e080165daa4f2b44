// The stop path: asking a thread to stop, waiting for it and going back to idle.
#include "hostlib/system/os_cossync.h"
#include "hostlib/system/os_costhreadimpl.h"
#include "hostlib/system/os_costime.h"

namespace {

constexpr int32_t kStepMs = 10;

// Polls until the thread has left its procedure; false after timeoutMs.
bool WaitEnded(const OsThreadRun* run, int32_t timeoutMs) {
  for (int32_t waited = 0; waited < timeoutMs; waited += kStepMs) {
    if (run->ended.load(std::memory_order_acquire)) return true;
    OsSleep(kStepMs, __FILE__, __LINE__);
  }
  return run->ended.load(std::memory_order_acquire);
}

}  // namespace

bool COsThreadImpl::IsSelf() const { return m_threadId.load(std::memory_order_acquire) == OsThreadGetId(); }

bool COsThreadImpl::StopPath(bool ignoreSelf, int32_t timeoutMs) {
  (void)OsSpinLockAcquire(&m_lock);
  if (!m_started.load(std::memory_order_acquire)) {
    OsSpinLockRelease(&m_lock);
    return false;
  }
  if (ignoreSelf && IsSelf()) {
    OS_THREAD_TRACE(4, "thr>>> ignoring request to stop ourselves (this is okay)...<%s>", m_szName);
    OsSpinLockRelease(&m_lock);
    return false;
  }
  m_started.store(false, std::memory_order_release);
  OS_THREAD_TRACE(4, "thr>>> stopping...<%s>", m_szName);
  bool exitSelf = false;
  // A thread already asked to stop is still waited for: closing its handle and
  // going idle while it runs would free what it is still using.
  const bool pending = m_runRequest.load(std::memory_order_acquire) == 2;
  if (m_state.load(std::memory_order_acquire) != 3 && m_run && !m_run->ended.load(std::memory_order_acquire)) {
    if (IsSelf()) {
      OS_THREAD_LOG(64, "thr>>> stop called from thread it's stopping (bad programmer)...<%s>", m_szName);
      exitSelf = true;
    } else {
      if (!pending) {
        m_runRequest.store(2, std::memory_order_release);
        OsPortEvent* event = m_hEvent.load(std::memory_order_acquire);
        if (event) (void)OsPortEventSet(event);  // setting an event only fails for a bad handle
      }
      if (timeoutMs <= 0 || !WaitEnded(m_run, timeoutMs)) {
        OS_THREAD_LOG(1,
                      "thr>>> something is wrong, a thread we asked to stop isn't terminating, so we're terminating "
                      "it...<%s>",
                      m_szName);
      }
    }
  }
  Close();
  OsSpinLockRelease(&m_lock);
  return exitSelf;
}

void COsThreadImpl::Close() {
  OsThreadRun* run = m_run;
  if (run) {
    m_run = nullptr;
    if (run->ended.load(std::memory_order_acquire)) {
      OsPortThreadJoin(m_port);
    } else {
      // No thread can be killed safely here: it may hold a spin lock. It is let go
      // and never again writes into this object.
      (void)OsSpinLockAcquire(&run->ownerLock);
      run->owner = nullptr;
      OsSpinLockRelease(&run->ownerLock);
      OsPortThreadDetach(m_port);
    }
    run->Release();
  }
  m_port = 0;
  OsPortEventClose(m_hEvent.exchange(nullptr));
  m_pvArg.store(nullptr);
  m_threadId.store(0, std::memory_order_release);
  m_szName[0] = '\0';
  m_runRequest.store(1, std::memory_order_release);
  m_state.store(3, std::memory_order_release);
}
