// The periodic timer and its "Timer" thread.
#include <atomic>

#include "hostlib/core/os_handle.h"
#include "hostlib/port/thread.h"
#include "hostlib/system/os_costhread.h"
#include "hostlib/system/os_costime.h"

#define OS_TIME_SOURCE "os_costime.cpp"
#define OS_TIME_LOG(level, ...) OsLogMessage(OS_TIME_SOURCE, __LINE__, (level), __VA_ARGS__)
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
    if (callback(impl->m_argument.load()) != 0) {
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
    return 0;
  }
  impl->m_interval.store(0);
  impl->m_argument.store(nullptr);
  impl->m_callback.store(nullptr);
  impl->m_thread.Exit();
  return 0;
}

COsTime::COsTime() : m_postimeimpl(OS_NEW(COsTimeImpl)) {}

COsTime::~COsTime() { OS_DELETE(m_postimeimpl); }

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
  m_postimeimpl->m_interval.store(intervalMs);
  m_postimeimpl->m_callback.store(callback);
  m_postimeimpl->m_argument.store(argument);
  if (m_postimeimpl->m_thread.GetState() == 3) {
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
