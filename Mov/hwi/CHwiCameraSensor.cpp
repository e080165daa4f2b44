/*
 * Gives both camera sides the same four levels: setLevel sends one value to the front register and
 * then to the rear one. Construction forces the start levels out, which also fills the register
 * shadows. After that arm and disarm go without force, so they reach the FPGA only where a field
 * differs from its shadow. They touch levels 0 and 1 alone; levels 2 and 3 keep their start
 * values.
 */
#include "Mov/hwi/CHwiCameraSensor.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiCameraSensor", 0U, true);
constexpr char kSource[] = "../Mov/hwi/CHwiCameraSensor.cpp";

// A set drops the bits outside its mask, so a level must fit: 255 just fills 0xFF.
constexpr uint32_t kLevelMasks[CHwiCameraSensor::kLevels] = {0xFFU, 0xFFU, 0x1FFFU, 0x1FFFU};
constexpr uint8_t kStartLevels[CHwiCameraSensor::kLevels] = {20U, 10U, 78U, 5U};
constexpr uint8_t kDisarmed = 255U;

}  // namespace

std::atomic<uint32_t> CHwiCameraSensor::s_ctorCount{0U};

CHwiCameraSensor::CHwiCameraSensor()
    : m_front{CHwiRegister(kFrontFirstReg), CHwiRegister(kFrontFirstReg + 1U), CHwiRegister(kFrontFirstReg + 2U),
              CHwiRegister(kFrontFirstReg + 3U)},
      m_rear{CHwiRegister(kRearFirstReg), CHwiRegister(kRearFirstReg + 1U), CHwiRegister(kRearFirstReg + 2U),
             CHwiRegister(kRearFirstReg + 3U)} {
  CHwiCheckBuiltOnce(s_ctorCount, kSource, __LINE__, g_log);
  for (uint32_t i = 0U; i < kLevels; ++i) setLevel(i, kStartLevels[i], true);
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

CHwiCameraSensor::CHwiCameraSensor(int)
    : m_front{CHwiRegister(0U), CHwiRegister(0U), CHwiRegister(0U), CHwiRegister(0U)},
      m_rear{CHwiRegister(0U), CHwiRegister(0U), CHwiRegister(0U), CHwiRegister(0U)} {}

void CHwiCameraSensor::setLevel(uint32_t index, uint8_t value, bool force) {
  (void)m_front[index].set(kLevelMasks[index], 0U, value, force);
  (void)m_rear[index].set(kLevelMasks[index], 0U, value, force);
}

void CHwiCameraSensor::arm() {
  setLevel(0U, kStartLevels[0], false);
  setLevel(1U, kStartLevels[1], false);
}

void CHwiCameraSensor::disarm() {
  setLevel(0U, kDisarmed, false);
  setLevel(1U, kDisarmed, false);
}
