/*
 * Implements the framework callbacks and the test-side calls that steer and read them. One mutex
 * guards the reports and the tick hook, while the rate and the counts are atomics, since framework
 * threads and the test thread meet here.
 */
#include "tests/platform/qp/support/assert_recorder.h"

#include <atomic>
#include <mutex>

#include "platform/qp/qpcpp.h"

namespace {

std::mutex g_mutex;
std::vector<assert_recorder::Report> g_reports;
std::function<void()> g_tickHook;
std::atomic<unsigned> g_startupRate{1000U};
std::atomic<int> g_startups{0};
std::atomic<int> g_cleanups{0};

}  // namespace

extern "C" void Q_onAssert(char const* module, int location) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_reports.emplace_back(module, location);
}

void QP::QF::onStartup() {
  QF_setTickRate(g_startupRate);
  ++g_startups;
}

void QP::QF::onCleanup() { ++g_cleanups; }

void QF_onClockTick() {
  // The hook is copied and run outside the lock: g_mutex is not recursive, so a hook that calls
  // SetTickHook or raises an assertion would otherwise deadlock.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    hook = g_tickHook;
  }
  if (hook) {
    hook();
  } else {
    QF_TICK_X(0U, nullptr);
  }
}

namespace assert_recorder {

void Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_reports.clear();
}

std::vector<Report> Reports() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_reports;
}

}  // namespace assert_recorder

namespace qp_callbacks {

void SetTickHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_tickHook = std::move(hook);
}

void SetStartupRate(unsigned ticksPerSecond) { g_startupRate = ticksPerSecond; }
int StartupCalls() { return g_startups; }
int CleanupCalls() { return g_cleanups; }

}  // namespace qp_callbacks
