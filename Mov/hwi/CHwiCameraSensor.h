#pragma once
// The camera-based document sensing: four levels per side (384-387 front, 640-643
// rear; the first two bits 0-7, the last two bits 0-12, written with 8-bit values).
// Built once per process, inside the capture-window actor; used from its thread only.
#include <atomic>
#include <cstdint>

#include "Mov/hwi/CHwiRegister.h"

class CHwiCameraSensor {
 public:
  enum : uint32_t { kFrontFirstReg = 384U, kRearFirstReg = 640U, kLevels = 4U };

  // Handles, the built-once check, then with force 20, 10, 78 and 5 on both sides.
  CHwiCameraSensor();
  // Handles on register 0; no access, not counted.
  explicit CHwiCameraSensor(int unused);

  // The first two levels of both sides: 20 and 10 (arm) or 255 (disarm), no force.
  void arm();
  void disarm();

  static uint32_t ctorCount() { return s_ctorCount.load(); }

 private:
  // Level index (0 to 3) to the same value on both sides.
  void setLevel(uint32_t index, uint8_t value, bool force);

  static std::atomic<uint32_t> s_ctorCount;

  CHwiRegister m_front[kLevels];
  CHwiRegister m_rear[kLevels];
};
