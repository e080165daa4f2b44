// The framework's POSIX run loop: the ticker in the main thread.
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/qp/posix/qf_port.h"
#include "platform/qp/qf.h"
#include "platform/qp/qf_lockstep.h"
#include "platform/settings/scanner_settings.h"

namespace {

constexpr long kNsPerSecond = 1000000000L;

std::atomic<bool> g_running{false};

// Idle for the lockstep clock: the probes before and after the framework's own
// condition, so an edge being turned into an event in between is not missed.
bool WaitLockstepIdle() {
  while (g_running) {
    if (QP::QF_lockstepProbesIdle() && QF_waitIdle(20U) && QP::QF_lockstepProbesIdle()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

// One tick when the program is idle, after the simulators' step; never faster than
// the lockstep's shortest period of real time.
void RunLockstep() {
  auto next = std::chrono::steady_clock::now();
  while (g_running) {
    next += std::chrono::microseconds(QP::QF_lockstepMinPeriodUs());
    if (!WaitLockstepIdle()) break;
    QP::QF_runStepHooks();
    if (!WaitLockstepIdle()) break;
    QF_onClockTick();
    const auto now = std::chrono::steady_clock::now();
    if (next > now) {
      std::this_thread::sleep_until(next);
    } else {
      next = now;  // a slow tick does not make the next ones faster
    }
  }
}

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
  if (ScannerLockstepClock()) {
    RunLockstep();
    QF::onCleanup();
    return 0;
  }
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
