#pragma once
// A stopwatch on the monotonic clock, in whole milliseconds. One owner thread.
#include <cstdint>

class StopWatch {
 public:
  StopWatch();
  // Starts from zero, also when already running.
  void start();
  // Freezes the elapsed time; a stopped watch stays as it is.
  void stop();
  // Milliseconds from start to now (running) or to stop; 0 before the first start.
  // Wraps after about 49 days.
  uint32_t elapsedTime() const;
  bool isRunning() const { return m_running; }

 private:
  uint64_t m_startNs;
  uint64_t m_stopNs;
  bool m_running;
};
