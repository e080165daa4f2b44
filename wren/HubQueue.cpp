/*
 * Names lock ports by index and sorts host addresses into channels, by fixed rules and without
 * state.
 */
#include "wren/HubQueue.h"

const char* HubLockPortName(uint32_t index) {
  static const char* const kNames[kHubLockPortCount] = {"Usb", "Network_0", "Network_1", "Network_2"};
  return index < kHubLockPortCount ? kNames[index] : nullptr;
}

uint32_t HubChannelOf(uint32_t address) {
  if (address == HubHost::kUsb) return 0;
  return address == HubHost::kLocal ? 2 : 1;
}
