#pragma once
// The shadow-word pattern every hardware interface class follows: one FPGA register
// through its own CFpgaRegisters handle, with a 32-bit shadow of the last good value
// read from or written to it (0 before any, unless the class says otherwise).
//
// - A setter takes a field's new value and a force flag. With force it first reads
//   the register into the shadow; it writes the whole shadow, the field replaced,
//   when the field differs from the new value or force is set; otherwise nothing.
// - A getter returns the field from the shadow, re-reading the register first when
//   its refresh flag is set.
//
// A failed read (the FPGA layer reports it) never replaces the shadow: a forced
// setter then writes its field into the last good value, so the failure marker's
// other bits never reach the hardware; a refreshing getter whose read fails still
// returns the field of the marker 0xDEADC0DE, as a read through the handle does.
//
// Read-modify-writes are not atomic against other processes (each access takes the
// FPGA lock by itself): only the motion program uses these registers, each from one
// actor thread.
#include <atomic>
#include <cstdint>

#include "Shared/common/src/CHwiFpga.h"
#include "Shared/common/src/DebugLog.h"

class CHwiRegister {
 public:
  explicit CHwiRegister(uint32_t reg, uint32_t shadow = 0U);

  // The field is the bits of mask; value is shifted into place by shift. True when
  // it wrote (the write's own failure is the FPGA layer's to report).
  bool set(uint32_t mask, unsigned shift, uint32_t value, bool force);
  uint32_t get(uint32_t mask, unsigned shift, bool refresh);
  // Replaces the field in the shadow and writes the whole shadow, whatever it held.
  void put(uint32_t mask, unsigned shift, uint32_t value);
  // Reads the register into the shadow: the value read, or the marker 0xDEADC0DE
  // when the read failed (the shadow then keeps the last good value).
  uint32_t load();

  uint32_t shadow() const { return m_shadow; }
  uint32_t reg() const { return m_handle.base(); }

 private:
  void writeShadow();

  CFpgaRegisters m_handle;
  uint32_t m_shadow;
};

// The built-once check of the classes built once per process: counts a construction
// in the class-wide count; from the second on it reports "ctorCount == 1" with the
// class's source path and line through AssertFailed, traces "ERROR: " "Ctor Init "
// (count, 0) into log and lets the construction go on.
void CHwiCheckBuiltOnce(std::atomic<uint32_t>& count, const char* source, int line, const DebugLogModule& log);
