// The framework callbacks the panel program supplies.
#include <atomic>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qassert.h"
#include "platform/qp/qpcpp.h"

namespace {
DebugLogModule g_log("DashCallbacks.cpp", 0U, false);
std::atomic<bool> g_asserted{false};
constexpr uint32_t kTicksPerSecond = 100U;
}  // namespace

void QP::QF::onStartup() {
  LogTrace(g_log, __LINE__, "In QP::QF::onStartup ", 0U, 0U);
  QF_setTickRate(kTicksPerSecond);
}

void QP::QF::onCleanup() {}

void QF_onClockTick() { QF_TICK_X(0U, nullptr); }

// Reported once per process; the caller goes on (the framework drops the event).
extern "C" void Q_onAssert(char const* module, int location) {
  if (g_asserted.exchange(true)) return;
  ConsolePrintf("Assertion failed in %s, id %d\n", module, location);
  LogTrace(g_log, __LINE__, "ERROR: Assert file ", module, static_cast<uint32_t>(location), 0U);
}
