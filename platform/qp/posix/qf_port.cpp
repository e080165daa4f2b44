// The framework's POSIX port: the ticker loop in the main thread and one detached
// thread per actor waiting on its own condition variable under the framework mutex.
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

std::atomic<bool> g_running{false};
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

}  // namespace

void QF_setTickRate(uint32_t ticksPerSec) { g_tickNs = ticksPerSec == 0U ? 0L : kNsPerSecond / ticksPerSec; }

long QF_getTickPeriodNs() { return g_tickNs; }

namespace QP {

// The mutex is static and initialised once (qf_crit.cpp); it is never initialised
// again or destroyed, because threads may hold or wait on it at any time.
void QF::init() {
  QF_maxPool_ = 0U;
  QF_clearTimeEvts_();
  QF_clearActive_();
  g_tickNs = 10000000L;
}

int QF::run() {
  QF::onStartup();
  ScannerSched const sched = ScannerSchedule(SCHED_RR, sched_get_priority_max(SCHED_RR) / 2);
  if (sched.policy != SCHED_OTHER) {  // with "normal" the ticker keeps its policy
    sched_param param{};
    param.sched_priority = sched.priority;
    (void)pthread_setschedparam(pthread_self(), sched.policy, &param);
  }
  g_running = true;
  while (g_running) {
    QF_onClockTick();
    long const ns = g_tickNs;
    // A period of one second or more goes into the seconds field (nanosleep refuses
    // a nanosecond field of 1e9).
    timespec const period{static_cast<time_t>(ns / kNsPerSecond), ns % kNsPerSecond};
    nanosleep(&period, nullptr);
  }
  QF::onCleanup();
  return 0;
}

void QF::stop() { g_running = false; }

void QActive::wakeLocked_() { pthread_cond_signal(&osObject_); }

void QF::thread_(QActive* const act) {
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
  init(ie);  // in the starter's thread, before the actor's thread exists

  {
    QFCritSect cs;
    thread_ = 1U;
    running_ = true;
  }
  ScannerSched const sched = ScannerSchedule(SCHED_RR, prio);
  if (CreateThread(this, sched.policy, sched.priority, &QActive::threadRoutine_)) return;
  if (CreateThread(this, SCHED_OTHER, 0, &QActive::threadRoutine_)) return;  // no real-time privilege
  {
    QFCritSect cs;
    thread_ = 0U;
    running_ = false;
  }
  Q_onAssert(Q_this_module_, 206);
}

void QActive::stop() {
  bool hadThread;
  {
    QFCritSect cs;
    thread_ = 0U;
    hadThread = running_;
    if (hadThread) pthread_cond_signal(&osObject_);
    while (running_) pthread_cond_wait(&g_idleCond, &QF_pThreadMutex_);
  }
  if (!hadThread) QF::remove_(this);  // registered, but its thread never ran
}

}  // namespace QP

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
      if (a != nullptr && (a->eQueue_.frontEvt_ != nullptr || a->busy_)) idle = false;
    }
    if (idle) return true;
    if (pthread_cond_timedwait(&g_idleCond, &QP::QF_pThreadMutex_, &deadline) != 0) return false;
  }
}
