#pragma once
#include <cstdint>

// Monotonic clock in nanoseconds since an arbitrary start; never goes back.
uint64_t OsPortMonotonicNs();
