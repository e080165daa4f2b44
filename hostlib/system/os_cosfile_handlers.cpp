// The process registry of handler functions found by "Class_Function" texts. Modules
// register their tables from static objects, so the registry is plain zeroed data that
// is ready before any constructor runs.
#include <cstring>

#include "hostlib/system/os_cosfileimpl.h"
#include "hostlib/system/os_cossync.h"

namespace {

constexpr size_t kTables = 64;

// A slot is free while table is null. Only the pointer is kept, so a table must stay valid until
// it is unregistered.
struct Registered {
  uint32_t mode;
  const OsFileHandler* table;
  size_t count;
};

volatile uint32_t g_lock = 0;
Registered g_tables[kTables];

}  // namespace

EOSSTS OsFileHandlerRegister(uint32_t mode, const OsFileHandler* table, size_t count) {
  if ((mode != OS_FILEPROC_XMLHANDLER && mode != OS_FILEPROC_SIMHANDLER) || !table || !count) {
    return OS_FILE_LOG(64, "OsFileHandlerRegister bad arg...%d", static_cast<int>(mode)), OS_STS_INVALID;
  }
  (void)OsSpinLockAcquire(&g_lock);
  // Takes the first free slot, including one given up by an earlier unregister. A table registered
  // twice fills two slots.
  for (Registered& slot : g_tables) {
    if (slot.table) continue;
    slot = {mode, table, count};
    OsSpinLockRelease(&g_lock);
    return OS_STS_SUCCESS;
  }
  OsSpinLockRelease(&g_lock);
  OS_FILE_LOG(64, "OsFileHandlerRegister table full...%d", static_cast<int>(kTables));
  return OS_STS_NORESOURCE;
}

void OsFileHandlerUnregister(const OsFileHandler* table) {
  (void)OsSpinLockAcquire(&g_lock);
  // Goes through all the slots without stopping at a match, so repeated registrations of one table
  // go together.
  for (Registered& slot : g_tables) {
    if (slot.table == table) slot = {0, nullptr, 0};
  }
  OsSpinLockRelease(&g_lock);
}

void* OsFileHandlerFind(uint32_t mode, const char* name) {
  if (!name) return nullptr;
  void* found = nullptr;
  (void)OsSpinLockAcquire(&g_lock);
  // Slots are searched in order and the first match wins. The lock is held throughout, so no slot
  // can be cleared while its table is being read.
  for (size_t t = 0; t < kTables && !found; ++t) {
    const Registered& slot = g_tables[t];
    if (!slot.table || slot.mode != mode) continue;
    for (size_t i = 0; i < slot.count && !found; ++i) {
      // Names must match exactly, including case; entries without a name are skipped.
      if (slot.table[i].szName && strcmp(slot.table[i].szName, name) == 0) found = slot.table[i].pvFunction;
    }
  }
  OsSpinLockRelease(&g_lock);
  return found;
}
