// The framework's POSIX port, actor side: one detached thread per actor waiting on
// its own condition variable under the framework mutex, the start gate and the
// external delivery of qf_port.h. The POSIX run loop is posix/run, the Qt one qt/.
#include "platform/qp/posix/qf_port.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/qp/qassert.h"
#include "platform/qp/qf.h"
#include "platform/qp/qf_pkg.h"
#include "platform/settings/scanner_settings.h"

Q_DEFINE_THIS_MODULE("qf_port")

namespace {

constexpr long kNsPerSecond = 1000000000L;

std::atomic<long> g_tickNs{10000000L};
// Broadcast when an actor finishes an event or its thread ends.
pthread_cond_t g_idleCond = PTHREAD_COND_INITIALIZER;

void PortPrintf(char const* format, ...) __attribute__((format(printf, 1, 2)));
void PortPrintf(char const* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  (void)vsnprintf(text, sizeof text, format, args);  // the banners are short; a cut one still shows
  va_end(args);
  QP::QF_PortPrinter const printer = QP::QF_getPortPrinter();
  if (printer != nullptr) {
    printer(text);
  } else {
    (void)fputs(text, stdout);  // nowhere better to report a failed console write
    (void)fflush(stdout);
  }
}

// Starts the actor's thread with the policy and priority given; true when it runs.
bool CreateThread(QP::QActive* act, int policy, int priority, void* (*routine)(void*)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  sched_param param{};
  param.sched_priority = priority;
  pthread_attr_setschedpolicy(&attr, policy);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedparam(&attr, &param);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool const created = pthread_create(&thread, &attr, routine, act) == 0;
  pthread_attr_destroy(&attr);
  return created;
}

struct Pending {
  QP::QActive* act;
  QP::QEvt const* ie;
};

struct External {
  QP::QActive* act;
  QP::QF_PortWake wake;
};

// In the framework mutex.
bool g_gateClosed = false;
Pending g_pending[QP::QF_MAX_ACTIVE];
size_t g_pendingCount = 0U;
External g_external[4];  // the programs have one; tests a few

// QF::thread_ is the one port function with the actor's inner state at hand, so
// the launch and the external delivery are passes of it, chosen per call here.
enum class ThreadPass { Loop, Launch, DeliverOne };
thread_local ThreadPass g_pass = ThreadPass::Loop;
thread_local QP::QEvt const* g_launchEvent = nullptr;
thread_local bool g_delivered = false;  // the last delivery pass handled an event

QP::QF_PortWake ExternalWakeLocked(QP::QActive const* act) {
  for (External const& x : g_external) {
    if (x.act == act) return x.wake;
  }
  return nullptr;
}

// A stopped actor is neither waiting at the gate nor delivered externally any more.
void ForgetLocked(QP::QActive const* act) {
  size_t kept = 0U;
  for (size_t i = 0U; i < g_pendingCount; ++i) {
    if (g_pending[i].act != act) g_pending[kept++] = g_pending[i];
  }
  g_pendingCount = kept;
  for (External& x : g_external) {
    if (x.act == act) x.act = nullptr;
  }
}

// Takes the initial transition in the caller's thread, then starts the actor's
// thread (none for an external actor).
void Launch(QP::QActive* act, QP::QEvt const* ie) {
  g_pass = ThreadPass::Launch;
  g_launchEvent = ie;
  QP::QF::thread_(act);
  g_pass = ThreadPass::Loop;
}

}  // namespace

void QF_setTickRate(uint32_t ticksPerSec) { g_tickNs = ticksPerSec == 0U ? 0L : kNsPerSecond / ticksPerSec; }

long QF_getTickPeriodNs() { return g_tickNs; }

namespace QP {

// The mutex is static and initialised once (qf_crit.cpp); it is never initialised
// again or destroyed, because threads may hold or wait on it at any time.
void QF_portInit_() {
  QF_maxPool_ = 0U;
  QF_clearTimeEvts_();
  QF_clearActive_();
  g_tickNs = 10000000L;
  QFCritSect cs;
  g_gateClosed = false;
  g_pendingCount = 0U;
  for (External& x : g_external) x = External{};
}

void QF_portCloseStartGate_() {
  QFCritSect cs;
  g_gateClosed = true;
}

void QF_portOpenStartGate_() {
  for (;;) {
    Pending next{};
    {
      QFCritSect cs;
      if (g_pendingCount == 0U) {
        g_gateClosed = false;
        return;
      }
      next = g_pending[0];
      for (size_t i = 1U; i < g_pendingCount; ++i) g_pending[i - 1U] = g_pending[i];
      --g_pendingCount;
    }
    Launch(next.act, next.ie);
  }
}

void QF_portSetExternalWake_(QActive* act, QF_PortWake wake) {
  QFCritSect cs;
  for (External& x : g_external) {
    if (x.act == act || x.act == nullptr) {
      x.act = act;
      x.wake = wake;
      return;
    }
  }
}

bool QF_portDeliverOne_(QActive* act) {
  g_delivered = false;
  g_pass = ThreadPass::DeliverOne;
  QF::thread_(act);
  g_pass = ThreadPass::Loop;
  return g_delivered;
}

void QActive::wakeLocked_() {
  if (QF_PortWake const wake = ExternalWakeLocked(this)) {
    wake(this);
  } else {
    pthread_cond_signal(&osObject_);
  }
}

void QF::thread_(QActive* const act) {
  bool external;
  {
    QFCritSect cs;
    external = ExternalWakeLocked(act) != nullptr;
  }
  if (g_pass == ThreadPass::Launch) {
    act->init(g_launchEvent);  // in the starter's thread, before the actor's thread exists
    {
      QFCritSect cs;
      act->thread_ = 1U;
      act->running_ = !external;
    }
    if (external) return;
    ScannerSched const sched = ScannerSchedule(SCHED_RR, act->prio_);
    if (CreateThread(act, sched.policy, sched.priority, &QActive::threadRoutine_)) return;
    if (CreateThread(act, SCHED_OTHER, 0, &QActive::threadRoutine_)) return;  // no real-time privilege
    {
      QFCritSect cs;
      act->thread_ = 0U;
      act->running_ = false;
    }
    Q_onAssert(Q_this_module_, 206);
    return;
  }
  if (g_pass == ThreadPass::DeliverOne) {  // one event of an external actor, in the caller's thread
    if (!external) return;
    QEvt const* e;
    {
      QFCritSect cs;
      if (act->thread_ == 0U) return;  // not started, or stopped
      e = act->eQueue_.getLocked_();
      if (e == nullptr) return;
      act->busy_ = true;
    }
    g_delivered = true;
    act->dispatch(e);
    QF::gc(e);
    QFCritSect cs;
    act->busy_ = false;
    pthread_cond_broadcast(&g_idleCond);
    return;
  }
  for (;;) {
    QEvt const* e;
    {
      QFCritSect cs;
      while (act->eQueue_.frontEvt_ == nullptr && act->thread_ != 0U) {
        pthread_cond_wait(&act->osObject_, &QF_pThreadMutex_);
      }
      if (act->thread_ == 0U) break;
      e = act->eQueue_.getLocked_();
      act->busy_ = true;
    }
    act->dispatch(e);
    QF::gc(e);
    QFCritSect cs;
    act->busy_ = false;
    pthread_cond_broadcast(&g_idleCond);
  }
  while (QEvt const* e = act->eQueue_.get()) QF::gc(e);  // left when the thread ends
  QF::remove_(act);
  pthread_cond_destroy(&act->osObject_);
}

void* QActive::threadRoutine_(void* arg) {
  QActive* const act = static_cast<QActive*>(arg);
  if (QF_ThreadStartHook const hook = QF_getThreadStartHook()) hook();  // e.g. the crash handler's signal stack
  unsigned const prio = act->prio_;
  sched_param param{};
  sched_getparam(0, &param);
  {
    // Under the framework mutex, as every console line: a report printed in pieces
    // by a starter holding it is never cut by this banner.
    QFCritSect cs;
    PortPrintf("PID[%3u] Prio=%2u: QP Task(%u)\n", static_cast<unsigned>(gettid()),
               static_cast<unsigned>(param.sched_priority), prio);
  }
  QF::thread_(act);
  QFCritSect cs;
  PortPrintf("ERROR: QP Task(%u) exiting\n", prio);
  act->running_ = false;
  pthread_cond_broadcast(&g_idleCond);
  return nullptr;
}

void QActive::start(uint_fast8_t const prio, QEvt const* qSto[], uint_fast16_t const qLen, void* const stkSto,
                    uint_fast16_t const, QEvt const* const ie) {
  (void)Q_FAILED(600, stkSto == nullptr);  // threads take the system's stack
  // Registration first: a refused start (a second one included) must leave the
  // queue and condition variable a running thread uses untouched.
  if (!QF::add_(this, prio)) return;
  pthread_cond_init(&osObject_, nullptr);
  eQueue_.init(qSto, qLen);
  {
    QFCritSect cs;
    if (g_gateClosed && g_pendingCount < QF_MAX_ACTIVE) {  // every registered actor fits
      g_pending[g_pendingCount++] = Pending{this, ie};
      return;
    }
  }
  Launch(this, ie);
}

void QActive::stop() {
  bool hadThread;
  {
    QFCritSect cs;
    ForgetLocked(this);
    thread_ = 0U;
    hadThread = running_;
    if (hadThread) pthread_cond_signal(&osObject_);
    while (running_) pthread_cond_wait(&g_idleCond, &QF_pThreadMutex_);
  }
  if (hadThread) return;
  // Registered, but no thread of its own ran: an external or a waiting actor.
  while (QEvt const* e = eQueue_.get()) QF::gc(e);
  QF::remove_(this);
}

}  // namespace QP

void QF_outsideWait(QP::QActive* act, bool waiting) {
  QP::QFCritSect cs;
  act->outside_ = waiting;
  if (waiting) pthread_cond_broadcast(&g_idleCond);
}

bool QF_waitIdle(uint32_t timeoutMs) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000U);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000U) * 1000000L;
  if (deadline.tv_nsec >= kNsPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNsPerSecond;
  }
  QP::QFCritSect cs;
  for (;;) {
    bool idle = true;
    for (QP::QActive* const a : QP::QF_active_) {
      if (a != nullptr && (a->eQueue_.frontEvt_ != nullptr || (a->busy_ && !a->outside_))) idle = false;
    }
    if (idle) return true;
    if (pthread_cond_timedwait(&g_idleCond, &QP::QF_pThreadMutex_, &deadline) != 0) return false;
  }
}
