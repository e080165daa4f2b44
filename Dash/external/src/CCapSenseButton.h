#pragma once
// The panel's key device: found among the input event devices by its vendor and
// product ids and read through the button input seam, one key event at a time.
#include <atomic>
#include <cstdint>

#include "Dash/external/src/ButtonInput.h"

class CCapSenseButton {
 public:
  static constexpr int kDevices = 10;  // event0 to event9
  static constexpr int kVendor = 93;   // 0x5D
  static constexpr int kProduct = 103; // 0x67
  static constexpr unsigned kRetryMs = 100U;
  // A failing read waits this long before the next, so a removed device never makes
  // the reading thread spin.
  static constexpr unsigned kReadErrorWaitMs = 100U;

  explicit CCapSenseButton(ButtonInput& input = ButtonInputLibevdev());
  ~CCapSenseButton();
  CCapSenseButton(const CCapSenseButton&) = delete;
  CCapSenseButton& operator=(const CCapSenseButton&) = delete;

  // 0 with the device kept and its handle in *handle; -1 when there is none.
  int FindCapSenseDevice(ButtonHandle** handle);
  // 0 with the next key press or release (auto-repeat skipped); blocks until there is
  // one. -1 without a device, or once Stop was called.
  int ReadButtonEvents(int* code, int* value);
  // The found device's identity (name, bus type, vendor, product).
  ButtonInput::Identity Identity() { return m_input.Identify(m_handle); }
  // Ends a blocked read at its next wake-up (tests; the program never stops reading).
  void Stop() { m_stop.store(true); }

 private:
  // One pass over event0 to event9: 0 found, 1 none, -1 the last device could not be attached.
  int SearchPass(ButtonHandle** handle);
  void Resync();

  ButtonInput& m_input;
  int m_fd;
  ButtonHandle* m_handle;
  std::atomic<bool> m_stop;
};
