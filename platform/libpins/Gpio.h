#pragma once
// GPIO lines of the scanner programs. One object serves one line at a time (open,
// read, write, waitForChange); get and set name their line. Every result is true
// for success and false for failure. Several processes and threads may use
// different lines at the same time.
//
// Line types (configure): 0 input, 1 output, 2 rising edges, 3 falling edges, 4
// both edges. On an edge line waitForChange reports every edge in order, each
// once, even one that came and went before the wait began (a short pulse is never
// lost); the level it stores is the level right after the edge. On lines of type
// 0 and 1 it waits until the level differs from the given one.
//
// The release build drives the kernel's GPIO character devices (libgpiod); the
// simulation build uses the line table of the device folder that the simulator
// pinsim creates (pin_table_sim.h).
#include <cstdint>

class Gpio {
 public:
  enum : uint32_t { kInput = 0U, kOutput = 1U, kRising = 2U, kFalling = 3U, kBoth = 4U };

  Gpio();
  ~Gpio();
  Gpio(const Gpio&) = delete;
  Gpio& operator=(const Gpio&) = delete;

  bool configure(uint32_t line, uint32_t type);
  bool open(uint32_t line, bool input);
  bool read(bool& level);
  bool write(bool level);
  bool get(uint32_t line, bool& level);
  bool set(uint32_t line, bool level);
  // timeoutMs -1 waits for ever.
  bool waitForChange(bool& level, int timeoutMs);

 private:
  void close();

  uint32_t m_line;
  uint32_t m_type;  // the type configured for m_line by this object
  bool m_open;
  bool m_input;
  uint32_t m_seen;  // changes of the line already reported (simulated back end)
  void* m_impl;     // the back end's handle
};
