// The CPU-affinity and scheduler helpers of the task unit.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "Shared/common/src/Console.h"
#include "Shared/xfc/src/xfc_task.h"
#include "platform/settings/scanner_settings.h"

namespace {

// Process id 0 means the calling thread. Callers keep first and count within CPU_SETSIZE, the
// number of bits cpu_set_t has.
bool SetAffinity(int first, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = first; cpu < first + count; ++cpu) CPU_SET(static_cast<size_t>(cpu), &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace

int GetCpuCount() { return static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)); }

bool SetCpuAffinity(int cpu) {
  int const count = GetCpuCount();
  // A number past the configured CPUs succeeds without pinning: with 4 CPUs, 4 gives true and
  // changes nothing, while -1 gives false.
  if (cpu >= count) return true;
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;  // no such CPU to pin to
  return SetAffinity(cpu, 1);
}

bool SetCpuAffinityAll() {
  int count = GetCpuCount();
  if (count > CPU_SETSIZE) count = CPU_SETSIZE;
  // sysconf gives -1 on failure, which ends here as false.
  return count > 0 && SetAffinity(0, count);
}

bool SetThreadScheduler(int priority) {
  // Priority 0 selects SCHED_OTHER, for which Linux accepts no static priority but 0.
  ScannerSched const sched = priority == 0 ? ScannerSched{SCHED_OTHER, 0} : ScannerSchedule(SCHED_RR, priority);
  sched_param param{};
  param.sched_priority = sched.priority;
  if (sched_setscheduler(0, sched.policy, &param) == 0) return true;
  ConsolePrintf("sched_setscheduler() = -%d\n", errno);
  return false;
}
