#include "Mov/hwi/CHwiRegister.h"

#include "Shared/xfc/src/xfc_assert.h"

CHwiRegister::CHwiRegister(uint32_t reg, uint32_t shadow) : m_handle(reg), m_shadow(shadow) {}

uint32_t CHwiRegister::load() {
  uint32_t value = 0U;
  if (!m_handle.tryRead(0U, value)) return CFpgaRegisters::kFailed;  // reported by the FPGA layer
  m_shadow = value;
  return value;
}

void CHwiRegister::writeShadow() {
  (void)m_handle.write(m_shadow);  // a failed write is reported by the FPGA layer
}

bool CHwiRegister::set(uint32_t mask, unsigned shift, uint32_t value, bool force) {
  if (force) (void)load();  // a failed read leaves the last good value to write into
  const uint32_t field = (value << shift) & mask;
  if (!force && (m_shadow & mask) == field) return false;
  m_shadow = (m_shadow & ~mask) | field;
  writeShadow();
  return true;
}

uint32_t CHwiRegister::get(uint32_t mask, unsigned shift, bool refresh) {
  const uint32_t value = refresh ? load() : m_shadow;
  return (value & mask) >> shift;
}

void CHwiRegister::put(uint32_t mask, unsigned shift, uint32_t value) {
  m_shadow = (m_shadow & ~mask) | ((value << shift) & mask);
  writeShadow();
}

void CHwiCheckBuiltOnce(std::atomic<uint32_t>& count, const char* source, int line, const DebugLogModule& log) {
  const uint32_t now = count.fetch_add(1U) + 1U;
  if (now == 1U) return;
  (void)AssertFailed("ctorCount == 1", source, line);  // the report is all; the object is still built
  LogTrace(log, line, "ERROR: ", "Ctor Init ", now, 0U);
}
