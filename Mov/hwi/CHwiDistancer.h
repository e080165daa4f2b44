#pragma once
// The FPGA's distance counter and its 32 distance triggers of group 0: the trigger
// distance (1056 bits 0-15, shadowed), the trigger index (1057 bits 0-15, read,
// replaced and written), the start and pause masks (1059, 1061, one bit per trigger,
// written whole), the fired bits (1063, read) and the running distance counter
// (1064, read into a shadow that holds 0xFEED until the first read). A trigger is set
// by its distance first and its index second. Built once per process by the
// distance-trigger service; used from its thread only.
#include <atomic>
#include <cstdint>

#include "Mov/hwi/CHwiRegister.h"

class CHwiDistancer {
 public:
  enum : uint32_t {
    kDistanceReg = 1056U,
    kIndexReg = 1057U,
    kStartReg = 1059U,
    kPauseReg = 1061U,
    kStatusReg = 1063U,
    kCounterReg = 1064U,
    kTriggers = 32U
  };
  static constexpr uint32_t kCounterStart = 0xFEEDU;

  // Handles, the built-once check, the counter shadow 0xFEED, then the trigger
  // distance 0 written with force.
  CHwiDistancer();
  // Handles on register 0; no access, not counted.
  explicit CHwiDistancer(int unused);

  // Group 0 only; any other group does nothing.
  void setTriggerDistance(uint16_t distance, uint8_t group, bool force);
  // Index 0 to 31 only.
  void setTriggerIndex(uint16_t index);
  // Group 0: 0 first when the mask shares a bit with the last start (pause) mask,
  // then the mask, which becomes the last one. Other groups: the error trace only.
  void startTriggers(uint32_t mask, uint8_t group);
  void pauseTriggers(uint32_t mask, uint8_t group);
  // Group 0: the fired bits (none, with an error record, when the read fails: they stay
  // set for the next read); other groups 0 without a read.
  uint32_t readTriggerStatus(uint8_t group);
  uint32_t readDistance();

  static uint32_t ctorCount() { return s_ctorCount.load(); }
  // The last start and pause masks written (class-wide, 0 at start).
  static uint32_t lastStartMask() { return s_lastStart; }
  static uint32_t lastPauseMask() { return s_lastPause; }

 private:
  static std::atomic<uint32_t> s_ctorCount;
  static uint32_t s_lastStart;
  static uint32_t s_lastPause;

  CHwiRegister m_distance;
  CHwiRegister m_index;
  CFpgaRegisters m_start;
  CFpgaRegisters m_pause;
  CFpgaRegisters m_status;
  CHwiRegister m_counter;
};
