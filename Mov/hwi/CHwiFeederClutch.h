#pragma once
// The feeder clutch: GPIO line 148 as an output (high engages), opened on its first
// use. Inside the feeder actor, used from its thread only. A failed line access is
// traced and printed, and the feeder carries on; a failed read counts as disengaged.
#include <cstdint>

#include "Shared/common/src/CGpioPin.h"

class CHwiFeederClutch {
 public:
  enum : uint32_t { kLine = 148U };

  // The line wrapper on line 148, not opened yet.
  CHwiFeederClutch();
  // A wrapper on line 0 that nothing opens.
  explicit CHwiFeederClutch(int unused);

  // Drives the line high (low); idle only changes the trace.
  void engage(uint8_t idle);
  void disengage(uint8_t idle);
  // True when the line reads 1; false also when the read fails.
  bool isEngaged();

 private:
  CGpioPin m_pin;
};
