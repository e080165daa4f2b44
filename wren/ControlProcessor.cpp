#include "wren/ControlProcessor.h"

#include <sched.h>

#include <atomic>
#include <mutex>

namespace {

std::once_flag g_chosen;
// Written once under g_chosen, before g_haveAll and g_cpu are set; read after them.
cpu_set_t g_all;
std::atomic<bool> g_haveAll{false};
std::atomic<int> g_cpu{-1};

void Choose() {
  cpu_set_t all;
  CPU_ZERO(&all);
  if (sched_getaffinity(0, sizeof all, &all) != 0) return;  // nothing known: nobody is moved
  g_all = all;
  g_haveAll.store(true);
  if (CPU_COUNT(&all) < 2) return;  // one processor: every thread shares it already
  const int cpu = sched_getcpu();
  if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &all)) g_cpu.store(cpu);
}

}  // namespace

namespace ControlProcessor {

bool Join() {
  std::call_once(g_chosen, &Choose);
  const int cpu = g_cpu.load();
  if (cpu < 0) return g_haveAll.load();  // a single processor is shared already
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

void Leave() {
  if (g_cpu.load() < 0) return;                      // nobody was moved (set only after g_all)
  (void)sched_setaffinity(0, sizeof g_all, &g_all);  // refused: it keeps the one processor, still working
}

int Current() { return g_cpu.load(); }

}  // namespace ControlProcessor
