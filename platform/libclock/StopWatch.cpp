/*
 * Takes monotonic nanosecond stamps at start and stop; the running flag picks whether elapsed time
 * ends now or at the frozen stamp.
 */
#include "platform/libclock/StopWatch.h"

#include <ctime>

namespace {

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

StopWatch::StopWatch() : m_startNs(0), m_stopNs(0), m_running(false) {}

void StopWatch::start() {
  m_startNs = MonotonicNs();
  m_stopNs = m_startNs;
  m_running = true;
}

void StopWatch::stop() {
  // Without this, stopping before any start would measure from stamp 0.
  if (!m_running) return;
  m_stopNs = MonotonicNs();
  m_running = false;
}

uint32_t StopWatch::elapsedTime() const {
  const uint64_t end = m_running ? MonotonicNs() : m_stopNs;
  // Rounds down: 1999999 ns gives 1.
  return static_cast<uint32_t>((end - m_startNs) / 1000000ull);
}
