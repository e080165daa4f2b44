#pragma once
// Keys: key events injected into the desktop's input. The system's operations drive a
// virtual keyboard made through uinput (the device NVQ_UINPUTDEVICE names, default
// /dev/uinput) at the first event and kept for the process; tests install recording
// operations (keys_fake.cpp).
#include <cstdint>

// The keys that may be sent, by their virtual key numbers.
constexpr uint8_t kOsPortKeyShift = 0x10;
constexpr uint8_t kOsPortKeyControl = 0x11;
constexpr uint8_t kOsPortKeyMenu = 0x12;
constexpr uint8_t kOsPortKeyF11 = 0x7A;

struct OsPortKeysOps {
  // One key pressed (up false) or released: 0 or the failing call's error code.
  uint32_t (*send)(uint8_t virtualKey, bool up);
};

const OsPortKeysOps* OsPortKeys();
// null restores the system's.
void OsPortKeysSetOps(const OsPortKeysOps* ops);
