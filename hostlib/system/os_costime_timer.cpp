// The periodic timer and its "Timer" thread.
#include <atomic>

#include "hostlib/base/os_handle.h"
#include "hostlib/port/thread.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costhreadimpl.h"
#include "hostlib/system/os_costime.h"
#include "hostlib/system/os_costimeimpl.h"

#define OS_TIME_TRACE(...)                                 \
  do {                                                     \
    if (OsLogGetLevel() != 0) OS_TIME_LOG(4, __VA_ARGS__); \
  } while (0)
#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_TIME_SOURCE, m_postimeimpl, 1, "m_postimeimpl is null...", fallback)

// Written by the owner, read by the timer thread while it runs.
class COsTimeImpl {
 public:
  std::atomic<int32_t> m_interval{0};
  std::atomic<OsCallbackTimer> m_callback{nullptr};
  std::atomic<void*> m_argument{nullptr};
  // Set when the COsTime was deleted by its own callback: the timer thread leaves
  // and frees this object itself once the callback has returned.
  std::atomic<bool> m_released{false};
  // Last, so that it is destroyed (and its thread stopped) first.
  COsThread m_thread;
};

namespace {

// The timer loop; leaves on a stop, a wake-up, a wait failure or a callback's end.
void RunTimer(COsTimeImpl* impl) {
  COsThread& thread = impl->m_thread;
  OS_TIME_TRACE("OsTimerProcStart started...");
  for (;;) {
    if (thread.GetRunState() != 1) {
      OS_TIME_TRACE("OsTimerProcStart exiting...");
      return;
    }
    const EOSSTS woke = thread.EventWait(impl->m_interval.load(), __FILE__, __LINE__);
    if (thread.GetRunState() != 1 || woke == OS_STS_SUCCESS) {
      OS_TIME_TRACE("OsTimerProcStart exiting...");
      return;
    }
    if (woke == OS_STS_FAIL) {
      OS_TIME_LOG(1, "OsTimerProcStart failed...");
      return;
    }
    if (woke != OS_STS_TIMEOUT) {
      OS_TIME_LOG(1, "OsTimerProcStart unknown error...%d", static_cast<int>(woke));
      return;
    }
    OS_TIME_TRACE("OsTimerProcStart running callback...");
    const OsCallbackTimer callback = impl->m_callback.load();
    if (!callback) continue;
    const uint32_t result = callback(impl->m_argument.load());
    if (impl->m_released.load(std::memory_order_acquire)) return;
    if (result != 0) {
      OS_TIME_TRACE("OsTimerProcStart ended by callback...");
      return;
    }
  }
}

}  // namespace

uint32_t OsTimerProcStart(COsThread* thread) {
  OS_TIME_TRACE("OsTimerProcStart started...");
  COsTime* timer = thread ? static_cast<COsTime*>(thread->GetArg()) : nullptr;
  if (!timer || !timer->m_postimeimpl) {
    OS_TIME_LOG(1, "a_pvArg is NULL...");
    return 0;
  }
  COsTimeImpl* impl = timer->m_postimeimpl;
  try {
    RunTimer(impl);
  } catch (...) {
    if (OsPortThreadExiting()) throw;
    OS_TIME_LOG(1, "Exception in OsTimerProcStart...");
    if (impl->m_released.load(std::memory_order_acquire)) OS_DELETE(impl);
    return 0;
  }
  if (impl->m_released.load(std::memory_order_acquire)) {
    // Nothing else reaches it now; its thread lets this run go and returns.
    OS_DELETE(impl);
    return 0;
  }
  impl->m_interval.store(0);
  impl->m_argument.store(nullptr);
  impl->m_callback.store(nullptr);
  impl->m_thread.Exit();
  return 0;
}

COsTime::COsTime() : m_postimeimpl(OS_NEW(COsTimeImpl)) {}

COsTime::~COsTime() {
  if (m_postimeimpl && OsThreadIsOwnThread(&m_postimeimpl->m_thread)) {
    // Deleted by its own callback: the thread cannot be stopped from inside this
    // destructor, so it frees the timer itself after the callback returned.
    OsTraceDelete(__FILE__, __LINE__, m_postimeimpl);
    m_postimeimpl->m_released.store(true, std::memory_order_release);
    m_postimeimpl = nullptr;
    return;
  }
  OS_DELETE(m_postimeimpl);
}

EOSSTS COsTime::TimerStart(int32_t intervalMs, OsCallbackTimer callback, void* argument) {
  IMPL_CHECK(OS_STS_FAIL);
  if (intervalMs <= 0) {
    OS_TIME_LOG(64, "we don't timetravel, and we don't do a timer of 0...");
    return OS_STS_FAIL;
  }
  if (!callback) {
    OS_TIME_LOG(64, "a_oscallbackTimer is null");
    return OS_STS_FAIL;
  }
  // The state is read before the settings are stored: a leaving timer thread has
  // cleared its settings before its state reads 3, so it cannot clear these.
  const bool idle = m_postimeimpl->m_thread.GetState() == 3;
  m_postimeimpl->m_interval.store(intervalMs);
  m_postimeimpl->m_callback.store(callback);
  m_postimeimpl->m_argument.store(argument);
  if (idle) {
    return m_postimeimpl->m_thread.Start("Timer", OsTimerProcStart, this) == OS_STS_SUCCESS ? OS_STS_SUCCESS
                                                                                            : OS_STS_FAIL;
  }
  OS_TIME_LOG(1, "There's already a timer started on this object...");
  return OS_STS_FAIL;
}

EOSSTS COsTime::TimerStop() {
  IMPL_CHECK(OS_STS_SUCCESS);
  (void)m_postimeimpl->m_thread.SetRunState(2, true);  // the request is stored whatever the answer
  return OS_STS_SUCCESS;
}

OsCallbackTimer COsTime::TimerGetCallback() {
  IMPL_CHECK(nullptr);
  return m_postimeimpl->m_callback.load();
}

void* COsTime::TimerGetArg() {
  IMPL_CHECK(nullptr);
  return m_postimeimpl->m_argument.load();
}

int32_t COsTime::TimerIsRunning() {
  IMPL_CHECK(1);
  return m_postimeimpl->m_thread.IsRunning() == 2 ? 2 : 1;
}
