#pragma once
// Recording key events for tests (keys_fake.cpp, linked into tests only).
#include <cstdint>
#include <utility>
#include <vector>

#include "hostlib/port/keys.h"

struct OsKeysFakeRecord {
  int failAt = -1;  // the index of the event that fails (-1: none)
  int calls = 0;
  std::vector<std::pair<uint8_t, bool>> sent;  // virtual key and up, of the events that went out
};

// Installs the recording operations over record; OsPortKeysSetOps(nullptr) removes them.
void OsPortKeysFakeInstall(OsKeysFakeRecord* record);
