#pragma once
// The sleeve (carrier) settings of both sides: control (bit 0 of 276 front, 532
// rear), type (277, 533) and length (281, 537; 0xFFFFFFFF: none). Every operation
// writes the front register and then the rear one. Built once per process, inside the
// capture-window actor; used from its thread only.
#include <atomic>
#include <cstdint>

#include "Mov/hwi/CHwiRegister.h"

class CHwiSleeve {
 public:
  enum : uint32_t {
    kFrontControlReg = 276U,
    kFrontTypeReg = 277U,
    kFrontLengthReg = 281U,
    kRearControlReg = 532U,
    kRearTypeReg = 533U,
    kRearLengthReg = 537U
  };
  static constexpr uint32_t kNoLength = 0xFFFFFFFFU;

  // Handles, the built-once check; control set, type 0 and no length, with force.
  CHwiSleeve();
  // Handles on register 0; no access, not counted.
  explicit CHwiSleeve(int unused);

  // With force both control registers are read before either is written.
  void setControl(bool force);
  void clearControl(bool force);
  void setType(uint32_t type, bool force);
  void setLength(uint32_t length, bool force);
  // Control set, then type 0.
  void reset();
  // The type, then control cleared.
  void setSleeve(uint32_t type);

  static uint32_t ctorCount() { return s_ctorCount.load(); }

 private:
  void control(uint32_t value, bool force);

  static std::atomic<uint32_t> s_ctorCount;

  CHwiRegister m_frontControl;
  CHwiRegister m_rearControl;
  CHwiRegister m_frontType;
  CHwiRegister m_rearType;
  CHwiRegister m_frontLength;
  CHwiRegister m_rearLength;
};
