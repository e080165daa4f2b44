#pragma once
// Recording power operations for tests (power_fake.cpp, linked into tests only).
#include <cstdint>

#include "hostlib/port/power.h"

struct OsPowerFakeRecord {
  // Error codes the operations answer (0 succeeds).
  uint32_t privilegeError = 0;
  uint32_t createError = 0;
  uint32_t setError = 0;
  uint32_t stateError = 0;
  // What was asked.
  int timersCreated = 0;
  int timersClosed = 0;
  uint64_t dueFileTime = 0;
  int suspends = 0;
  int hibernates = 0;
  int shutdowns = 0;
};

// Installs the recording operations over record; OsPortPowerSetOps(nullptr) removes them.
void OsPortPowerFakeInstall(OsPowerFakeRecord* record);
