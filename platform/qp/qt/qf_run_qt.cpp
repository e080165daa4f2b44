// The Qt port's run loop: a ticker thread beside the Qt event loop.
#include <sched.h>
#include <time.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/qp/posix/qf_port.h"
#include "platform/qp/qf.h"
#include "platform/qp/qt/qf_qt.h"
#include "platform/settings/scanner_settings.h"

namespace {

std::atomic<QF_TickDrain> g_drain{nullptr};

// The ticker's stop request; the condition lets a stop end a long period at once.
std::mutex g_tickerMutex;
std::condition_variable g_tickerWake;
bool g_tickerStop = false;

void Ticker() {
  ScannerSched const sched = ScannerSchedule(SCHED_RR, sched_get_priority_max(SCHED_RR) / 2);
  if (sched.policy != SCHED_OTHER) {  // with "normal" the ticker keeps its policy
    sched_param param{};
    param.sched_priority = sched.priority;
    (void)pthread_setschedparam(pthread_self(), sched.policy, &param);  // without privilege it ticks unprioritised
  }
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    QF_onClockTick();
    if (QF_TickDrain const drain = g_drain.load()) drain();
    next += std::chrono::nanoseconds(QF_getTickPeriodNs());
    std::unique_lock<std::mutex> lock(g_tickerMutex);
    if (g_tickerWake.wait_until(lock, next, [] { return g_tickerStop; })) return;
  }
}

}  // namespace

void QF_setTickDrain(QF_TickDrain drain) { g_drain.store(drain); }

void QF_startWaitingActors() { QP::QF_portOpenStartGate_(); }

namespace QP {

void QF::init() {
  QF_portInit_();
  QF_portCloseStartGate_();
}

int QF::run() {
  QF::onStartup();
  QF_portOpenStartGate_();
  {
    std::lock_guard<std::mutex> lock(g_tickerMutex);
    g_tickerStop = false;
  }
  std::thread ticker(&Ticker);
  int const result = QCoreApplication::exec();
  {
    std::lock_guard<std::mutex> lock(g_tickerMutex);
    g_tickerStop = true;
  }
  g_tickerWake.notify_all();
  ticker.join();
  QF::onCleanup();
  return result;
}

void QF::stop() {
  // From any thread: the loop ends in its own thread, then run stops the ticker.
  if (QCoreApplication* const app = QCoreApplication::instance()) {
    (void)QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);  // queued calls to a live object succeed
  }
}

}  // namespace QP
