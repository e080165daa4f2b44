/*
 * Lets tests see what the program would play: the operations count opens and closes and store
 * paths in the installed record.
 */
#include "hostlib/port/sound_fake.h"

namespace {

OsSoundFakeRecord* g_record = nullptr;
int g_player = 0;

void* Open(const char** where) {
  *where = "/fake/player";
  ++g_record->opens;
  return g_record->missing ? nullptr : &g_player;
}

uint32_t Play(void*, const char* path) {
  // A set error is returned and the path is not recorded.
  if (g_record->playError) return g_record->playError;
  g_record->played.push_back(path);
  return 0;
}

void Close(void* player) {
  if (player) ++g_record->closes;
}

const OsPortSoundOps kFakeOps = {Open, Play, Close};

}  // namespace

void OsPortSoundFakeInstall(OsSoundFakeRecord* record) {
  g_record = record;
  OsPortSoundSetOps(&kFakeOps);
}
