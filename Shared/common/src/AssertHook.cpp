/*
 * Forwards assert reports through a replaceable function pointer and returns the reporter's
 * result; the console fallback returns 0.
 */
#include "Shared/common/src/AssertHook.h"

#include <atomic>

#include "Shared/common/src/Console.h"

namespace {

std::atomic<AssertReporter> g_reporter{nullptr};

}  // namespace

void AssertHookSet(AssertReporter reporter) { g_reporter = reporter; }

int AssertHookReport(const char* expression, const char* source, int line) {
  // Loaded once, so the pointer tested is the pointer called.
  const AssertReporter reporter = g_reporter.load();
  if (reporter != nullptr) return reporter(expression, source, line);
  ConsolePrintf("Assert failed: %s, %s(%d)\n", expression, source, line);
  return 0;
}
