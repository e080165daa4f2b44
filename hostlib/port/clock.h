#pragma once
#include <cstdint>

// FILETIME counts 100-ns units since 1601-01-01 UTC; the Unix epoch lies this far on.
constexpr int64_t kOsFileTimeUnixEpochSeconds = 11644473600;
constexpr int64_t kOsFileTimeUnixEpoch100ns = kOsFileTimeUnixEpochSeconds * 10000000;

// Monotonic clock in nanoseconds since an arbitrary start; never goes back.
uint64_t OsPortMonotonicNs();

// Elapsed time in nanoseconds that keeps counting while the machine is suspended
// (CLOCK_BOOTTIME) and that setting the calendar clock does not move.
uint64_t OsPortBootTimeNs();

// Calendar clock: nanoseconds since 1970-01-01 00:00:00 UTC.
int64_t OsPortRealtimeNs();

// Test seam: from now on OsPortRealtimeNs answers ns until OsPortRealtimeUnfix.
void OsPortRealtimeFix(int64_t ns);
void OsPortRealtimeUnfix();

// Sleeps at least ms milliseconds (interrupted sleeps are resumed).
void OsPortSleepMs(uint32_t ms);
