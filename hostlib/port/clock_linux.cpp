/*
 * Folds clock_gettime readings into single nanosecond counts; only the calendar reading can be
 * pinned, through two atomics.
 */
#include "hostlib/port/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {
std::atomic<bool> g_fixed{false};
std::atomic<int64_t> g_fixedNs{0};
}  // namespace

uint64_t OsPortMonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t OsPortBootTimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t OsPortRealtimeNs() {
  if (g_fixed.load()) return g_fixedNs.load();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
}

void OsPortRealtimeFix(int64_t ns) {
  // The value goes in before the flag, so a reader that sees the flag turn on finds it.
  g_fixedNs.store(ns);
  g_fixed.store(true);
}

void OsPortRealtimeUnfix() { g_fixed.store(false); }

void OsPortSleepMs(uint32_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns; nanosleep writes the unslept rest into left for the
  // retry.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
