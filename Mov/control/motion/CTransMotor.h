#pragma once
// The transport motor's motion object: speed ids 0 to 6 become a rate clock value and
// a stepped ramp over the build's period table, torque indexes a current level from
// the torque table. Owned by the transport actor and called from its thread only;
// ramps sleep 1 ms after every written row, inside the caller's handler.
//
// Two guards beyond the plain arithmetic: a scaled period is computed in 64 bits and
// kept within 1 to 0xFFFFF (the register field), so a capture ratio far from 1 can
// neither wrap the product nor stop the motor with a period of 0 in a ramp-up
// ("WARN: " "Ramp period clamped (row,period)"); and the speed and torque ids are
// range-checked at their full width, so a stored 262 is refused, not taken as 6.
#include <cstdint>

#include "Mov/build/MoverBuild.h"
#include "Mov/hwi/CHwiExitMotor.h"
#include "Mov/hwi/CHwiFan.h"
#include "Mov/hwi/CHwiTransportMotor.h"

class CTransMotor {
 public:
  enum : uint32_t { kMaxSpeedId = 6U, kMaxTorque = 6U, kRelaxedLevel = 238U, kPeriodMax = 0xFFFFFU };
  enum : uint32_t { kStrokeStart = 3U, kStrokeStop = 4U, kForward = 1U, kReverse = 2U };
  // Event details of 1113 and 1112.
  enum : uint32_t {
    kDetailTorqueRange = 19U,
    kDetailSpeedRange = 20U,
    kDetailStartNotEnergized = 17U,
    kDetailStrokeNotEnergized = 18U,
    kDetailStrokeInMotion = 21U
  };

  // The build's motor table (the program's own; tests give each build's).
  explicit CTransMotor(const MoverBuildConstants& build = MoverBuild());

  void setSpeedRange(uint32_t speedId, uint32_t stackId);
  void setTorque(uint32_t index);
  void setSpeedAdjust(uint32_t numerator, uint32_t denominator);
  void energize();
  void relax();
  void start(uint32_t value);
  void stroke(uint32_t kind, uint32_t direction);
  void stop();
  void halt();
  void useNominalSpeed();
  void useReducedSpeed();
  void stackSpeed();
  void batchSpeed();

  bool energized() const { return m_energized != 0U; }
  uint32_t speedId() const { return m_speedId; }
  uint32_t stackSpeedId() const { return m_stackSpeedId; }
  uint32_t torqueIndex() const { return m_torqueIndex; }
  uint32_t nominalPeriod() const { return m_nominal; }
  uint32_t reducedPeriod() const { return m_reduced; }
  CHwiTransportMotor& motor() { return m_motor; }
  CHwiFan& fans() { return m_fans; }

 private:
  void rampUp(uint32_t value);
  void rampDown();
  // The period of row in the ramp column, scaled by the adjust ratio and clamped.
  uint32_t scaledPeriod(uint32_t row);
  void writePeriod(uint32_t period, uint32_t secondRate);
  void notEnergizedTrace(int line);

  const MoverBuildConstants& m_build;
  CHwiFan m_fans;
  uint8_t m_energized;
  CHwiTransportMotor m_motor;
  CHwiExitMotor m_exit;
  uint32_t m_numerator;
  uint32_t m_denominator;
  uint32_t m_speedId;
  uint32_t m_stackSpeedId;
  uint32_t m_rampColumn;
  uint32_t m_torqueIndex;
  uint32_t m_nominal;
  uint32_t m_reduced;
  uint32_t m_adjustedNominal;
  uint32_t m_adjustedReduced;
  uint8_t m_rampUpPauseMs;
  uint8_t m_rampDownPauseMs;
};
