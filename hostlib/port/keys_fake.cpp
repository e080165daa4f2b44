/*
 * Stands in for the key operations: each event goes into the caller's record, or fails with EIO at
 * the chosen index.
 */
#include "hostlib/port/keys_fake.h"

#include <cerrno>

namespace {

OsKeysFakeRecord* g_record = nullptr;

uint32_t Send(uint8_t virtualKey, bool up) {
  // The failing call is counted too but not recorded: with failAt 1 the second event fails and the
  // third goes out.
  if (g_record->calls++ == g_record->failAt) return EIO;
  g_record->sent.emplace_back(virtualKey, up);
  return 0;
}

const OsPortKeysOps kFakeOps = {Send};

}  // namespace

void OsPortKeysFakeInstall(OsKeysFakeRecord* record) {
  g_record = record;
  OsPortKeysSetOps(&kFakeOps);
}
