#pragma once
// The transport stepper motor's FPGA block: step period (1043 bits 0-19; 0 stops the
// motor), control (1044: bit 0 set at initialisation, bit 1 driver enable, bit 2
// direction, 1 reverse), mode (1045 bits 0-1), current-reference levels A and B (1046
// bits 0-7 and 8-15) and rate clock (1065). Built once per process, inside the
// transport motor's motion object; used from the transport actor's thread only.
// The second rate, level C and the auxiliary output have no effect in these builds.
#include <atomic>
#include <cstdint>

#include "Mov/hwi/CHwiRegister.h"

class CHwiTransportMotor {
 public:
  enum : uint32_t {
    kPeriodReg = 1043U,
    kControlReg = 1044U,
    kModeReg = 1045U,
    kReferenceReg = 1046U,
    kRateClockReg = 1065U
  };

  // Handles, the built-once check, fpgaInit.
  CHwiTransportMotor();
  // Handles on register 0; no access, not counted.
  explicit CHwiTransportMotor(int unused);

  // Stopped, current off, forward, mode 2, levels 255, rate clock 0, period 0.
  void fpgaInit();
  // Bits 0-19 of the shadow, the whole shadow written every time.
  void setPeriod(uint32_t period);
  uint32_t getPeriod(bool refresh);
  void setSecondRate(uint32_t value);
  void enableDriver(bool force);
  void disableDriver(bool force);
  void setForward(bool force);
  void setReverse(bool force);
  void setMode(uint8_t mode, bool force);
  void setRateClock(uint32_t value, bool force);
  uint32_t getRateClock(bool refresh);
  // Every write of level A is traced "Transport VREF (level,f) ".
  void setReferenceA(uint8_t level, bool force);
  void setReferenceB(uint8_t level, bool force);
  void setReferenceC(uint8_t level, bool force);
  uint8_t getReferenceA(bool refresh);
  uint8_t getReferenceB(bool refresh);
  void auxiliaryOff(uint32_t value);

  static uint32_t ctorCount() { return s_ctorCount.load(); }

 private:
  static std::atomic<uint32_t> s_ctorCount;

  CHwiRegister m_period;
  CHwiRegister m_control;
  CHwiRegister m_mode;
  CHwiRegister m_reference;
  CHwiRegister m_rateClock;
};
