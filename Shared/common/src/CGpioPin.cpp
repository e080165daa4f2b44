#include "Shared/common/src/CGpioPin.h"

#include "Shared/common/src/Console.h"
#include "platform/qp/qpcpp.h"

CGpioPin::CGpioPin(uint32_t line, uint8_t input) : m_line(line), m_input(input), m_needsOpen(1U), m_gpioInterface() {}

void CGpioPin::OpenIfNeeded() {
  if (m_needsOpen == 0U) return;
  m_needsOpen = 0U;  // one attempt per object, whatever its result
  // The result of configure is not looked at: open reports what matters.
  (void)m_gpioInterface.configure(m_line, m_input != 0U ? Gpio::kInput : Gpio::kOutput);
  if (!m_gpioInterface.open(m_line, m_input != 0U)) {
    QP::QFCritSect cs;
    ConsolePrintf("m_gpioInterface.open(%d) failed\n", static_cast<int>(m_line));
  }
}

int CGpioPin::Write(int value) {
  OpenIfNeeded();
  return m_gpioInterface.write(value != 0) ? 0 : -1;
}

int CGpioPin::Read(int* value) {
  OpenIfNeeded();
  bool level = false;
  if (!m_gpioInterface.read(level)) return -1;
  *value = level ? 1 : 0;
  return 0;
}

CGpioLed::CGpioLed(uint32_t line) : m_pin(line, 0U) { Off(); }

void CGpioLed::On(uint8_t) { (void)m_pin.Write(1); }  // an LED that cannot be driven is only not lit

void CGpioLed::Off(uint8_t) { (void)m_pin.Write(0); }  // as On
