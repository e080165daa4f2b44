/*
 * Stands in for the machine's power operations: each function answers from, or counts into, the
 * one record that the install call set, and nothing is suspended or shut down.
 */
#include "hostlib/port/power_fake.h"

namespace {

OsPowerFakeRecord* g_record = nullptr;
int g_timer = 0;

uint32_t EnableShutdownPrivilege() { return g_record->privilegeError; }

uint32_t CreateWakeTimer(void** timer) {
  if (g_record->createError) return g_record->createError;
  ++g_record->timersCreated;
  *timer = &g_timer;
  return 0;
}

uint32_t SetWakeTimer(void*, uint64_t dueFileTime) {
  // Kept even when setError makes the call fail.
  g_record->dueFileTime = dueFileTime;
  return g_record->setError;
}

void CloseWakeTimer(void*) { ++g_record->timersClosed; }

uint32_t SetPowerState(bool hibernate) {
  if (g_record->stateError) return g_record->stateError;
  ++(hibernate ? g_record->hibernates : g_record->suspends);
  return 0;
}

void HybridShutdown() { ++g_record->shutdowns; }

const OsPortPowerOps kFakeOps = {EnableShutdownPrivilege, CreateWakeTimer, SetWakeTimer,
                                 CloseWakeTimer,          SetPowerState,   HybridShutdown};

}  // namespace

void OsPortPowerFakeInstall(OsPowerFakeRecord* record) {
  // Set before the table goes live, because the operations use it unchecked; the record must
  // outlive them.
  g_record = record;
  OsPortPowerSetOps(&kFakeOps);
}
