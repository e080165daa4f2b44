#pragma once
// Power: a wake-up alarm and the machine's sleep states. The system's operations
// act on the real machine; tests install recording operations (power_fake.cpp),
// so that no test can ever suspend the machine it runs on.
#include <cstdint>

struct OsPortPowerOps {
  // Each answers 0 or the failing call's error code.
  uint32_t (*enableShutdownPrivilege)();
  uint32_t (*createWakeTimer)(void** timer);
  // Wakes the machine at dueFileTime: absolute UTC in 100-ns units since 1601.
  uint32_t (*setWakeTimer)(void* timer, uint64_t dueFileTime);
  void (*closeWakeTimer)(void* timer);
  // Suspends (or hibernates) and returns once the machine runs again.
  uint32_t (*setPowerState)(bool hibernate);
  // Starts a shutdown of the machine and returns.
  void (*hybridShutdown)();
};

// The installed operations (the system's unless a test installed its own).
const OsPortPowerOps* OsPortPower();
// null restores the system's.
void OsPortPowerSetOps(const OsPortPowerOps* ops);
