#include "platform/qp/qf_lockstep.h"

#include <atomic>
#include <mutex>


namespace QP {

namespace {

constexpr unsigned kMaxEntries = 8U;

std::mutex g_mutex;  // registration only; the lists are read under it too
QF_IdleProbe g_probes[kMaxEntries] = {};
QF_StepHook g_hooks[kMaxEntries] = {};
std::atomic<uint32_t> g_minPeriodUs{1000U};

// The probes are called outside the lock, so a probe may take locks of its own that
// its back end also holds while registering.
bool ProbesIdle() {
  QF_IdleProbe probes[kMaxEntries];
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (unsigned i = 0U; i < kMaxEntries; ++i) probes[i] = g_probes[i];
  }
  for (QF_IdleProbe probe : probes) {
    if (probe != nullptr && !probe()) return false;
  }
  return true;
}

}  // namespace

void QF_addIdleProbe(QF_IdleProbe probe) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (QF_IdleProbe& p : g_probes) {
    if (p == probe) return;
    if (p == nullptr) {
      p = probe;
      return;
    }
  }
}

void QF_addStepHook(QF_StepHook hook) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (QF_StepHook& h : g_hooks) {
    if (h == hook) return;
    if (h == nullptr) {
      h = hook;
      return;
    }
  }
}

bool QF_lockstepProbesIdle() { return ProbesIdle(); }

void QF_runStepHooks() {
  QF_StepHook hooks[kMaxEntries];
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (unsigned i = 0U; i < kMaxEntries; ++i) hooks[i] = g_hooks[i];
  }
  for (QF_StepHook hook : hooks) {
    if (hook != nullptr) hook();
  }
}

void QF_setLockstepMinPeriodUs(uint32_t us) { g_minPeriodUs = us; }

uint32_t QF_lockstepMinPeriodUs() { return g_minPeriodUs.load(); }

}  // namespace QP
