#pragma once
// Recording sound player for tests (sound_fake.cpp, linked into tests only).
#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/port/sound.h"

struct OsSoundFakeRecord {
  bool missing = false;  // open finds no player
  uint32_t playError = 0;
  int opens = 0;
  int closes = 0;
  std::vector<std::string> played;
};

// Installs the recording operations over record; OsPortSoundSetOps(nullptr) removes them.
void OsPortSoundFakeInstall(OsSoundFakeRecord* record);
