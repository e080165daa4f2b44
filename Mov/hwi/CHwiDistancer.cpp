#include "Mov/hwi/CHwiDistancer.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiDistancer", 0U, true);
constexpr char kSource[] = "../Mov/hwi/CHwiDistancer.cpp";

constexpr uint32_t kLowHalf = 0x0000FFFFU;
constexpr uint32_t kWhole = 0xFFFFFFFFU;

// Group 0 writes, after a 0 when the mask shares a bit with the last one (so that
// every bit of the mask goes from 0 to 1); the mask becomes the last one.
void WriteMask(CFpgaRegisters& reg, uint32_t& last, uint32_t mask) {
  if ((mask & last) != 0U) (void)reg.write(0U);  // a failed write is reported by the FPGA layer
  (void)reg.write(mask);                         // as above
  last = mask;
}

}  // namespace

std::atomic<uint32_t> CHwiDistancer::s_ctorCount{0U};
uint32_t CHwiDistancer::s_lastStart = 0U;
uint32_t CHwiDistancer::s_lastPause = 0U;

CHwiDistancer::CHwiDistancer()
    : m_distance(kDistanceReg),
      m_index(kIndexReg),
      m_start(kStartReg),
      m_pause(kPauseReg),
      m_status(kStatusReg),
      m_counter(kCounterReg, kCounterStart) {
  CHwiCheckBuiltOnce(s_ctorCount, kSource, __LINE__, g_log);
  setTriggerDistance(0U, 0U, true);
  LogTrace(g_log, __LINE__, "Fpga Init ", "Complete ", 0U, 0U);
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

CHwiDistancer::CHwiDistancer(int)
    : m_distance(0U), m_index(0U), m_start(0U), m_pause(0U), m_status(0U), m_counter(0U, kCounterStart) {}

void CHwiDistancer::setTriggerDistance(uint16_t distance, uint8_t group, bool force) {
  if (group != 0U) return;
  (void)m_distance.set(kLowHalf, 0U, distance, force);
}

void CHwiDistancer::setTriggerIndex(uint16_t index) {
  if (index >= kTriggers) return;
  // Read, bits 0-15 replaced, written: a forced setter of the field.
  (void)m_index.set(kLowHalf, 0U, index, true);
}

void CHwiDistancer::startTriggers(uint32_t mask, uint8_t group) {
  if (group != 0U) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Start ", "Group Not supported (group, 0) ", group, 0U);
    return;
  }
  WriteMask(m_start, s_lastStart, mask);
}

void CHwiDistancer::pauseTriggers(uint32_t mask, uint8_t group) {
  if (group != 0U) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Pause ", "Group Not supported (group, 0) ", group, 0U);
    return;
  }
  WriteMask(m_pause, s_lastPause, mask);
}

uint32_t CHwiDistancer::readTriggerStatus(uint8_t group) {
  if (group != 0U) return 0U;
  uint32_t bits = 0U;
  if (!m_status.tryRead(0U, bits)) {
    // The failure marker is no mask: none fired as far as this read knows. The bits stay
    // set in the FPGA until a read succeeds.
    LogTrace(g_log, __LINE__, "ERROR: ", "Trigger ", "Status read failed (group,0) ", group, 0U);
    return 0U;
  }
  return bits;
}

uint32_t CHwiDistancer::readDistance() { return m_counter.get(kWhole, 0U, true); }
