#pragma once
// The enable of the microphone misfeed detection (bit 0 of 848). Built once per
// process, inside the feeder actor; used from its thread only.
#include <atomic>
#include <cstdint>

#include "Mov/hwi/CHwiRegister.h"

class CHwiSnd {
 public:
  enum : uint32_t { kEnableReg = 848U };

  // The handle, the built-once check, disable with force.
  CHwiSnd();
  // The handle on register 0; no access, not counted.
  explicit CHwiSnd(int unused);

  // Each traces "SND " and "Enable " or "Disable " when it writes.
  void enable(bool force);
  void disable(bool force);

  static uint32_t ctorCount() { return s_ctorCount.load(); }

 private:
  static std::atomic<uint32_t> s_ctorCount;

  CHwiRegister m_enable;
};
