// The framework's POSIX run loop: the ticker in the main thread.
#include <sched.h>
#include <time.h>

#include <atomic>

#include "platform/qp/posix/qf_port.h"
#include "platform/qp/qf.h"
#include "platform/settings/scanner_settings.h"

namespace {

constexpr long kNsPerSecond = 1000000000L;

std::atomic<bool> g_running{false};

}  // namespace

namespace QP {

void QF::init() { QF_portInit_(); }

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
    long const ns = QF_getTickPeriodNs();
    // A period of one second or more goes into the seconds field (nanosleep refuses
    // a nanosecond field of 1e9).
    timespec const period{static_cast<time_t>(ns / kNsPerSecond), ns % kNsPerSecond};
    nanosleep(&period, nullptr);
  }
  QF::onCleanup();
  return 0;
}

void QF::stop() { g_running = false; }

}  // namespace QP
