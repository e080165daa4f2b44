/*
 * Drives the register block of a stepper motor, with one handle for each register. Construction
 * runs fpgaInit, which leaves the driver off and the period at 0, so motion needs enableDriver and
 * a non-zero setPeriod afterwards. The init, driver and direction bits share the control register
 * and the two reference levels share another, so each setter passes the mask of its own field.
 */
#include "Mov/hwi/CHwiTransportMotor.h"

#include <chrono>
#include <thread>

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiTransportMotor", 0U, true);
constexpr char kSource[] = "../Mov/hwi/CHwiTransportMotor.cpp";

constexpr uint32_t kPeriodMask = 0x000FFFFFU;
constexpr uint32_t kInitBit = 0x1U;
constexpr uint32_t kDriverBit = 0x2U;
constexpr uint32_t kReverseBit = 0x4U;
constexpr uint32_t kModeMask = 0x3U;
constexpr uint32_t kLevelAMask = 0x000000FFU;
constexpr uint32_t kLevelBMask = 0x0000FF00U;
constexpr uint8_t kInitMode = 2U;
constexpr uint8_t kInitLevel = 255U;

}  // namespace

std::atomic<uint32_t> CHwiTransportMotor::s_ctorCount{0U};

CHwiTransportMotor::CHwiTransportMotor()
    : m_period(kPeriodReg),
      m_control(kControlReg),
      m_mode(kModeReg),
      m_reference(kReferenceReg),
      m_rateClock(kRateClockReg) {
  CHwiCheckBuiltOnce(s_ctorCount, kSource, __LINE__, g_log);
  fpgaInit();
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

CHwiTransportMotor::CHwiTransportMotor(int) : m_period(0U), m_control(0U), m_mode(0U), m_reference(0U), m_rateClock(0U) {}

void CHwiTransportMotor::fpgaInit() {
  // The driver goes off first, so that direction, mode and levels change while no current is
  // driven.
  disableDriver(true);
  m_control.put(kInitBit, 0U, 1U);
  // The argument is the force flag, not a direction: this call selects forward by putting 0 in bit
  // 2.
  setForward(false);
  setMode(kInitMode, true);
  // Blocks the calling thread, and so the constructor, for 2 ms between the mode and the reference
  // levels.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  setReferenceA(kInitLevel, true);
  setReferenceB(kInitLevel, true);
  setReferenceC(kInitLevel, true);
  setRateClock(0U, true);
  setPeriod(0U);
  setSecondRate(0U);
  LogTrace(g_log, __LINE__, "Fpga Init ", "Complete ", 0U, 0U);
}

// The field has 20 bits, so 0xFFFFF (1048575) is the longest period it can hold.
void CHwiTransportMotor::setPeriod(uint32_t period) { m_period.put(kPeriodMask, 0U, period); }

uint32_t CHwiTransportMotor::getPeriod(bool refresh) { return m_period.get(kPeriodMask, 0U, refresh); }

void CHwiTransportMotor::setSecondRate(uint32_t) {}  // no second rate in these builds

void CHwiTransportMotor::enableDriver(bool force) { (void)m_control.set(kDriverBit, 1U, 1U, force); }

void CHwiTransportMotor::disableDriver(bool force) { (void)m_control.set(kDriverBit, 1U, 0U, force); }

void CHwiTransportMotor::setForward(bool force) { (void)m_control.set(kReverseBit, 2U, 0U, force); }

void CHwiTransportMotor::setReverse(bool force) { (void)m_control.set(kReverseBit, 2U, 1U, force); }

void CHwiTransportMotor::setMode(uint8_t mode, bool force) { (void)m_mode.set(kModeMask, 0U, mode, force); }

void CHwiTransportMotor::setRateClock(uint32_t value, bool force) {
  (void)m_rateClock.set(0xFFFFFFFFU, 0U, value, force);
}

uint32_t CHwiTransportMotor::getRateClock(bool refresh) { return m_rateClock.get(0xFFFFFFFFU, 0U, refresh); }

void CHwiTransportMotor::setReferenceA(uint8_t level, bool force) {
  if (m_reference.set(kLevelAMask, 0U, level, force)) {
    LogTrace(g_log, __LINE__, "Transport VREF (level,f) ", level, force ? 1U : 0U);
  }
}

// Level B is the second byte of the word shared with level A: 255 becomes 0xFF00, and A's byte
// lies outside the mask.
void CHwiTransportMotor::setReferenceB(uint8_t level, bool force) {
  (void)m_reference.set(kLevelBMask, 8U, level, force);
}

void CHwiTransportMotor::setReferenceC(uint8_t, bool) {}  // no level C in these builds

uint8_t CHwiTransportMotor::getReferenceA(bool refresh) {
  return static_cast<uint8_t>(m_reference.get(kLevelAMask, 0U, refresh));
}

uint8_t CHwiTransportMotor::getReferenceB(bool refresh) {
  return static_cast<uint8_t>(m_reference.get(kLevelBMask, 8U, refresh));
}

void CHwiTransportMotor::auxiliaryOff(uint32_t) {}  // no auxiliary output in these builds
