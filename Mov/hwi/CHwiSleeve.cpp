/*
 * Keeps sleeve control, type and length the same on both sides by applying each change to the
 * front and then to the rear register. Construction forces known values out; reset and setSleeve
 * work without force, so a register whose shadow already matches is skipped. Their order is
 * opposite: setSleeve sends the type before it clears control, and reset sets control before it
 * zeroes the type.
 */
#include "Mov/hwi/CHwiSleeve.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiSleeve", 0U, true);
constexpr char kSource[] = "../Mov/hwi/CHwiSleeve.cpp";

constexpr uint32_t kControlBit = 0x1U;
constexpr uint32_t kWhole = 0xFFFFFFFFU;

}  // namespace

std::atomic<uint32_t> CHwiSleeve::s_ctorCount{0U};

CHwiSleeve::CHwiSleeve()
    : m_frontControl(kFrontControlReg),
      m_rearControl(kRearControlReg),
      m_frontType(kFrontTypeReg),
      m_rearType(kRearTypeReg),
      m_frontLength(kFrontLengthReg),
      m_rearLength(kRearLengthReg) {
  CHwiCheckBuiltOnce(s_ctorCount, kSource, __LINE__, g_log);
  setControl(true);
  setType(0U, true);
  setLength(kNoLength, true);
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

CHwiSleeve::CHwiSleeve(int)
    : m_frontControl(0U), m_rearControl(0U), m_frontType(0U), m_rearType(0U), m_frontLength(0U), m_rearLength(0U) {}

void CHwiSleeve::control(uint32_t value, bool force) {
  // A forced set would read and write the front before reading the rear, so load and put are used
  // apart. A put writes even an unchanged bit and keeps the others: shadow 0x5 with value 0 goes
  // out as 0x4.
  if (force) {
    (void)m_frontControl.load();  // a failed read keeps the last good value
    (void)m_rearControl.load();
    m_frontControl.put(kControlBit, 0U, value);
    m_rearControl.put(kControlBit, 0U, value);
    return;
  }
  (void)m_frontControl.set(kControlBit, 0U, value, false);
  (void)m_rearControl.set(kControlBit, 0U, value, false);
}

void CHwiSleeve::setControl(bool force) { control(1U, force); }

void CHwiSleeve::clearControl(bool force) { control(0U, force); }

void CHwiSleeve::setType(uint32_t type, bool force) {
  (void)m_frontType.set(kWhole, 0U, type, force);
  (void)m_rearType.set(kWhole, 0U, type, force);
}

void CHwiSleeve::setLength(uint32_t length, bool force) {
  (void)m_frontLength.set(kWhole, 0U, length, force);
  (void)m_rearLength.set(kWhole, 0U, length, force);
}

// The length is not touched here and stays as last set.
void CHwiSleeve::reset() {
  setControl(false);
  setType(0U, false);
}

void CHwiSleeve::setSleeve(uint32_t type) {
  setType(type, false);
  clearControl(false);
}
