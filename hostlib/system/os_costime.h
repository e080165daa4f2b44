#pragma once
#include <cstdint>

// The high-resolution counter: a number of ticks that only grows.
uint64_t OsPerformanceCounter();

// Ticks per second of OsPerformanceCounter.
uint64_t OsPerformanceFrequency();

// Seconds since start, a counter value taken earlier; negative for a later one.
double OsPerformanceElapsed(uint64_t start);
