// Simulated back end: the line table of the device folder (pin_table_sim.h).
#include "platform/libpins/Gpio.h"
#include "platform/libpins/pin_table_sim.h"

namespace {

PinTableMap* Table(void* impl) { return static_cast<PinTableMap*>(impl); }

}  // namespace

Gpio::Gpio() : m_line(0U), m_type(kInput), m_open(false), m_input(true), m_seen(0U), m_impl(nullptr) {}

Gpio::~Gpio() { close(); }

void Gpio::close() {
  delete Table(m_impl);
  m_impl = nullptr;
  m_open = false;
}

bool Gpio::configure(uint32_t line, uint32_t type) {
  PinTableMap table;
  if (!table.Open(PinTablePath())) return false;
  if (!table.Configure(line, type)) return false;
  m_line = line;
  m_type = type;
  return true;
}

bool Gpio::open(uint32_t line, bool input) {
  close();
  PinTableMap* table = new PinTableMap();
  uint32_t changes = 0U;
  if (!table->Open(PinTablePath()) || !table->Changes(line, changes)) {
    delete table;
    return false;
  }
  m_impl = table;
  m_line = line;
  m_input = input;
  m_seen = changes;  // edges before the open are not this object's
  m_open = true;
  return true;
}

bool Gpio::read(bool& level) { return m_open && Table(m_impl)->ObjectRead(m_line, level); }

bool Gpio::write(bool level) { return m_open && !m_input && Table(m_impl)->ObjectWrite(m_line, level); }

bool Gpio::get(uint32_t line, bool& level) {
  PinTableMap table;
  return table.Open(PinTablePath()) && table.Get(line, level);
}

bool Gpio::set(uint32_t line, bool level) {
  PinTableMap table;
  return table.Open(PinTablePath()) && table.Set(line, level);
}

bool Gpio::waitForChange(bool& level, int timeoutMs) {
  return m_open && Table(m_impl)->Wait(m_line, m_seen, level, timeoutMs);
}
