#pragma once
// One GPIO line (libpins), opened on first use (one attempt per object), used as an
// output or an input.
#include <cstdint>

#include "platform/libpins/Gpio.h"

class CGpioPin {
 public:
  CGpioPin(uint32_t line, uint8_t input);
  // 0, or -1 when the line cannot be written.
  int Write(int value);
  // 0 with value = (level != 0), or -1.
  int Read(int* value);

 private:
  void OpenIfNeeded();

  uint32_t m_line;
  uint8_t m_input;
  uint8_t m_needsOpen;
  Gpio m_gpioInterface;
};

class CGpioLed {
 public:
  explicit CGpioLed(uint32_t line);  // an output, switched off at once
  void On(uint8_t unused = 0U);
  void Off(uint8_t unused = 0U);

 private:
  CGpioPin m_pin;
};
