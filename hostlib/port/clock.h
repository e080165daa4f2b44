#pragma once
#include <cstdint>

// Monotonic clock in nanoseconds since an arbitrary start; never goes back.
uint64_t OsPortMonotonicNs();

// Calendar clock: nanoseconds since 1970-01-01 00:00:00 UTC.
int64_t OsPortRealtimeNs();

// Test seam: from now on OsPortRealtimeNs answers ns until OsPortRealtimeUnfix.
void OsPortRealtimeFix(int64_t ns);
void OsPortRealtimeUnfix();

// Sleeps at least ms milliseconds (interrupted sleeps are resumed).
void OsPortSleepMs(uint32_t ms);
