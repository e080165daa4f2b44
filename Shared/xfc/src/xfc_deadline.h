#pragma once
// Deadlines of the timed waits: the real-time clock plus a time-out rounded up to
// whole seconds (1 ms waits about a second, 1,500 ms about two); the clock's
// nanoseconds stay as they are.
#include <time.h>

inline timespec XfcDeadlineAfterMs(int timeoutMs) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMs / 1000 + (timeoutMs % 1000 != 0 ? 1 : 0);
  return deadline;
}

inline timespec XfcDeadlineAfterSeconds(int seconds) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += seconds;
  return deadline;
}
