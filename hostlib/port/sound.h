#pragma once
// Sound: a player program started on a sound file and never waited for. The system's
// operations run the program NVQ_SOUNDPLAYER names (default /usr/bin/aplay); tests
// install recording operations (sound_fake.cpp).
#include <cstddef>
#include <cstdint>

struct OsPortSoundOps {
  // The player, or null when it is missing or cannot run; *where gets its path either way
  // (valid until the next open).
  void* (*open)(const char** where);
  // Starts the player on path and returns at once: 0 or the failing call's error code.
  uint32_t (*play)(void* player, const char* path);
  // Forgets a player open answered; null does nothing.
  void (*close)(void* player);
};

const OsPortSoundOps* OsPortSound();
// null restores the system's.
void OsPortSoundSetOps(const OsPortSoundOps* ops);
