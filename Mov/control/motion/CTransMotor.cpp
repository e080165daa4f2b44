/*
 * Drives the transport motor by writing step periods: a smaller period is a faster motor, and 0 is
 * standstill. The speed, torque and ratio setters store choices that energize and the ramps use
 * later. A ramp up leaves behind the nominal and reduced periods, and the two speed-switching
 * methods compare the motor's current period with them, so they need a ramp to have run first. The
 * energized flag ties energize and relax to the motion calls, which report an error when it is
 * clear.
 */
#include "Mov/control/motion/CTransMotor.h"

#include <chrono>
#include <thread>

#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {

DebugLogModule g_log("../Mov/control/CTransMotor", 0U, true);

void Report(uint32_t eventId, uint32_t detail) {
  postToMailboxStd(g_pAMailbox, nullptr, SHARED_EVENTMGR_NT_EVENT_SIG, eventId, detail, 0U);
}

void Pause(uint8_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t Within(uint64_t value, uint32_t low, uint32_t high) {
  // The comparison is done in 64 bits before narrowing, so 0x100000001 becomes high and not 1.
  return value < low ? low : value > high ? high : static_cast<uint32_t>(value);
}

}  // namespace

CTransMotor::CTransMotor(const MoverBuildConstants& build)
    : m_build(build),
      m_fans(),
      m_energized(0U),
      m_motor(),
      m_exit(),
      m_numerator(1U),
      m_denominator(1U),
      m_speedId(0U),
      m_stackSpeedId(0U),
      m_rampColumn(0U),
      m_torqueIndex(0U),
      m_nominal(0U),
      m_reduced(0U),
      m_adjustedNominal(0U),
      m_adjustedReduced(0U),
      m_rampUpPauseMs(1U),
      m_rampDownPauseMs(1U) {
  m_fans.powerFansOn();
  LogTrace(g_log, __LINE__, "Power ", "Normal ", "Complete ", 0U, 0U);
}

void CTransMotor::setSpeedRange(uint32_t speedId, uint32_t stackId) {
  // The ids are accepted or refused as a pair: one bad id leaves both stored ids as they were. A
  // stored id therefore stays a valid index into rampSteps.
  if (speedId > kMaxSpeedId || stackId > kMaxSpeedId) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Trans Motor ", "Speed Range (batch,stack)", speedId, stackId);
    Report(EVENT_PARAMETER_OUT_OF_RANGE, kDetailSpeedRange);
  } else {
    m_speedId = speedId;
    m_stackSpeedId = stackId;
  }
  const uint32_t rate = speedId == 2U   ? m_build.rateClock[0]
                        : speedId == 1U ? m_build.rateClock[1]
                                        : m_build.rateClock[2];
  m_motor.setRateClock(rate, false);
  LogTrace(g_log, __LINE__, "Motor ", "Indices(speed,Ramp) ", m_speedId, m_rampColumn);
}

void CTransMotor::setTorque(uint32_t index) {
  if (index > kMaxTorque) {
    LogTrace(g_log, __LINE__, "ERROR: ", "Trans Motor ", "Torque Range (torque,0)", index, 0U);
    Report(EVENT_PARAMETER_OUT_OF_RANGE, kDetailTorqueRange);
  } else {
    // The new index reaches the current references at the next energize. As energize returns early
    // on an energized motor, relax has to come first.
    m_torqueIndex = index;
  }
  LogTrace(g_log, __LINE__, "Motor ", "Torque Index (speed,Ramp) ", m_torqueIndex, 0U);
}

void CTransMotor::setSpeedAdjust(uint32_t numerator, uint32_t denominator) {
  m_numerator = numerator;
  m_denominator = denominator;
}

void CTransMotor::energize() {
  if (m_energized != 0U) {
    LogTrace(g_log, __LINE__, "WARN: ", "Already Energized ", "Motor ", 0U, 0U);
    return;
  }
  LogTrace(g_log, __LINE__, "Energize (index,0) ", "Motor ", m_torqueIndex, 0U);
  m_motor.enableDriver(false);
  const uint8_t level = m_build.motor.torque[m_torqueIndex][0];
  m_motor.setReferenceA(level, false);
  m_motor.setReferenceB(level, false);
  m_motor.setReferenceC(level, false);
  m_energized = 1U;
}

void CTransMotor::relax() {
  LogTrace(g_log, __LINE__, "Relax ", "Motor ", 0U, 0U);
  // Clearing the flag lets the next energize write the current references again. The period is not
  // touched here; stop, halt or stroke deals with motion.
  m_energized = 0U;
  m_motor.setReferenceA(static_cast<uint8_t>(kRelaxedLevel), false);
  m_motor.setReferenceB(static_cast<uint8_t>(kRelaxedLevel), false);
  m_motor.setReferenceC(static_cast<uint8_t>(kRelaxedLevel), false);
  m_fans.motorFansOff();
  m_motor.auxiliaryOff(0U);
  m_motor.disableDriver(false);
}

void CTransMotor::start(uint32_t value) {
  LogTrace(g_log, __LINE__, "Enter:", "Start ", "Motor ", m_motor.getPeriod(false), 0U);
  m_fans.motorFansOn();
  m_motor.setForward(false);
  rampUp(value);
  // This check follows the ramp: it reports the missing energize but does not hold the motion
  // back.
  if (m_energized == 0U) {
    notEnergizedTrace(__LINE__);
    Report(EVENT_RESOURCE_NOT_AVAILABLE, kDetailStartNotEnergized);
  }
  LogTrace(g_log, __LINE__, "Start ", "Motor ", m_motor.getPeriod(false), 0U);
}

void CTransMotor::stroke(uint32_t kind, uint32_t direction) {
  m_fans.motorFansOn();
  if (kind == kStrokeStart) {
    const uint32_t period = m_motor.getPeriod(false);
    // A period other than 0 means the motor still moves. That is reported and the stroke carries
    // on, with rampUp writing only rows faster than the present period.
    if (period != 0U) {
      LogTrace(g_log, __LINE__, "ERROR: ", "Stroke ", "Motor ", "In motion(speed,dir) ", period, direction);
      Report(EVENT_RESOURCE_NOT_AVAILABLE, kDetailStrokeInMotion);
    }
    // Any other direction value keeps the direction set last.
    if (direction == kReverse) {
      m_motor.setReverse(false);
    } else if (direction == kForward) {
      m_motor.setForward(false);
    }
    rampUp(0U);
  } else if (kind == kStrokeStop) {
    rampDown();
  } else {
    // Every kind other than start and stop ends here, at once and without a ramp.
    halt();
  }
  if (m_energized == 0U) {
    notEnergizedTrace(__LINE__);
    Report(EVENT_RESOURCE_NOT_AVAILABLE, kDetailStrokeNotEnergized);
  }
  LogTrace(g_log, __LINE__, "Stroke ", "Motor ", "(speed,dir) ", m_motor.getPeriod(false), direction);
}

void CTransMotor::stop() {
  rampDown();
  LogTrace(g_log, __LINE__, "Stop ", "Motor ", m_motor.getPeriod(false), 0U);
}

void CTransMotor::halt() {
  LogTrace(g_log, __LINE__, "Halt ", "Motor ", 0U, 0U);
  writePeriod(0U, 0U);
  m_exit.stop(0);
  m_exit.brake(0);
}

void CTransMotor::useNominalSpeed() {
  const uint32_t period = m_motor.getPeriod(false);
  // Only a motor at the reduced period is switched back. One already at nominal needs no write,
  // and one at another period, such as the stacking speed, is left alone with a warning.
  if (period == m_reduced) {
    writePeriod(m_nominal, m_adjustedNominal);
  } else if (period != m_nominal) {
    LogTrace(g_log, __LINE__, "WARN: ", "Trans Motor ", "Nominal Adjust Skipped ", 0U, 0U);
  }
  LogTrace(g_log, __LINE__, "Trans Motor ", "(nom speed, index)", m_motor.getPeriod(false), m_speedId);
}

void CTransMotor::useReducedSpeed() {
  const uint32_t period = m_motor.getPeriod(false);
  if (period == m_nominal) {
    writePeriod(m_reduced, m_adjustedReduced);
  } else if (period != m_adjustedReduced) {
    LogTrace(g_log, __LINE__, "WARN: ", "Trans Motor ", "Nominal Adjust Skipped ", 0U, 0U);
  }
  LogTrace(g_log, __LINE__, "Trans Motor ", "(reduced speed, index)", m_reduced, m_speedId);
}

void CTransMotor::stackSpeed() {
  // The table row is used without the adjust ratio and written in one step, with no ramp: 4740 in
  // build 1 (row 4), 8014 in build 3 (row 2).
  const uint32_t period = m_build.motor.periods[m_build.exitStackingRow][m_rampColumn];
  writePeriod(period, period);
  if (m_energized == 0U) notEnergizedTrace(__LINE__);
  LogTrace(g_log, __LINE__, "Stack ", "Motor ", m_motor.getPeriod(false), 0U);
}

// Ramps on from the present period, not from row 1. In build 1 with speed id 0 and ratio 1/1,
// leaving the stacking period 4740 skips rows 1 to 4 and writes rows 5 to 21, so the call sleeps
// at least 17 ms.
void CTransMotor::batchSpeed() { rampUp(0U); }

uint32_t CTransMotor::scaledPeriod(uint32_t row) {
  // Multiplying before dividing keeps the precision. A ratio above 1 lengthens the period and so
  // slows the motor: 18930 at 11/10 becomes 20823.
  const uint64_t scaled =
      static_cast<uint64_t>(m_build.motor.periods[row][m_rampColumn]) * m_numerator / m_denominator;
  const uint32_t period = Within(scaled, 1U, kPeriodMax);
  if (period != scaled) {
    LogTrace(g_log, __LINE__, "WARN: ", "Ramp period clamped (row,period)", row, Within(scaled, 0U, 0xFFFFFFFFU));
  }
  return period;
}

void CTransMotor::rampUp(uint32_t) {
  LogTrace(g_log, __LINE__, "Enter:", "Ramp ", "UP ", "Get(speed,index) ", m_motor.getPeriod(false), m_speedId);
  // Must come before scaledPeriod, which divides by the denominator. A zero in either part resets
  // both, and the 1/1 ratio stays until setSpeedAdjust is called again.
  if (m_numerator == 0U || m_denominator == 0U) {
    m_numerator = 1U;
    m_denominator = 1U;
  }
  const uint32_t steps = m_build.motor.rampSteps[m_speedId];
  // Row 0 is left out because its period of 0 would stop the motor. The periods are recomputed for
  // each row, written or not, so after the loop they belong to the last row, the target speed.
  for (uint32_t row = 1U; row <= steps && row < kMoverPeriodRows; ++row) {
    m_nominal = scaledPeriod(row);
    m_reduced = Within(static_cast<uint64_t>(m_nominal) * 1010U / 1000U, 1U, kPeriodMax);
    const uint32_t current = m_motor.getPeriod(false);
    // Only a faster row is written, or any row from standstill, so a ramp up never slows a moving
    // motor.
    if (m_nominal < current || current == 0U) {
      writePeriod(m_nominal, m_nominal);
      Pause(m_rampUpPauseMs);
    }
  }
  // Build 1, speed id 2, ratio 1/1 ends at row 4: nominal 4740, reduced 4787, adjusted 4667 and
  // 4713, each truncated.
  m_adjustedNominal = static_cast<uint32_t>(static_cast<uint64_t>(m_nominal) * 1600U / 1625U);
  m_adjustedReduced = static_cast<uint32_t>(static_cast<uint64_t>(m_reduced) * 1600U / 1625U);
  // During the ramp the second rate equals the period; it takes the adjusted value here, even if
  // no row was written.
  m_motor.setSecondRate(m_adjustedNominal);
  LogTrace(g_log, __LINE__, "Trans Motor ", "(get speed,index) ", m_motor.getPeriod(false), m_speedId);
  LogTrace(g_log, __LINE__, "Trans Motor ", "(adj speed,reduce speed) ", m_nominal, m_reduced);
  LogTrace(g_log, __LINE__, "Feed Motor ", " (adj speed,reduce speed) ", m_adjustedNominal, m_adjustedReduced);
  LogTrace(g_log, __LINE__, "Exit:", "Ramp ", "UP ", "Get(speed,index) ", m_motor.getPeriod(false), m_speedId);
}

void CTransMotor::rampDown() {
  LogTrace(g_log, __LINE__, "Enter:", "Ramp ", "Down ", "Get(speed,index) ", m_motor.getPeriod(false), m_speedId);
  m_exit.stop(0);
  uint32_t current = m_motor.getPeriod(true);
  // A motor already at standstill skips the ramp and its sleeps, but is still braked below and
  // given a period of 0.
  if (current != 0U) {
    m_exit.off(0);
    // Walks back from the top row of the stored speed id and writes only rows slower than the
    // present period. In build 1 with speed id 2, a motor at 4740 skips row 4 and gets 6310, 9465
    // and 18930 before the final 0. Reaching row 0 ends the loop before the unsigned index can
    // wrap.
    for (uint32_t row = m_build.motor.rampSteps[m_speedId]; row >= 1U && row < kMoverPeriodRows; --row) {
      const uint32_t period = m_build.motor.periods[row][m_rampColumn];
      if (period > current) {
        writePeriod(period, period);
        current = period;
        Pause(m_rampDownPauseMs);
      }
    }
  }
  m_exit.brake(0);
  writePeriod(0U, 0U);
  LogTrace(g_log, __LINE__, "Exit:", "Ramp ", "Down ", "Get(speed,index) ", m_motor.getPeriod(false), m_speedId);
  m_exit.finish();
}

void CTransMotor::writePeriod(uint32_t period, uint32_t secondRate) {
  m_motor.setPeriod(period);
  m_motor.setSecondRate(secondRate);
}

void CTransMotor::notEnergizedTrace(int line) { LogTrace(g_log, line, "ERROR: ", "Motor ", "Not ", "Energized ", 0U, 0U); }
