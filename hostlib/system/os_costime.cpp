#include "hostlib/system/os_costime.h"

#include "hostlib/port/clock.h"

uint64_t OsPerformanceCounter() { return OsPortMonotonicNs(); }

uint64_t OsPerformanceFrequency() { return 1000000000ull; }

double OsPerformanceElapsed(uint64_t start) {
  const uint64_t now = OsPerformanceCounter();
  const uint64_t frequency = OsPerformanceFrequency();
  // The difference is read as signed so that a start from the future gives a negative time.
  const int64_t ticks = static_cast<int64_t>(now - start);
  return static_cast<double>(ticks) / static_cast<double>(static_cast<int64_t>(frequency));
}
