// The process registry of handler functions found by "Class_Function" texts. Modules
// register their tables from static objects, so the registry is plain zeroed data that
// is ready before any constructor runs.
#include "hostlib/base/os_handlers.h"

#include <cstddef>
#include <cstring>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_spinlock.h"

// The registry belongs to the file unit and logs under its source name.
#define OS_FILE_LOG(level, ...) OS_LOG_AT("os_cosfile.cpp", level, __VA_ARGS__)

namespace {

constexpr size_t kTables = 64;
// The longest look-up text, as a file path of the file unit (OS_FILE_PATH_SIZE).
constexpr size_t kNameSize = 512;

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
  OsSpinLockGuard guard(&g_lock);
  for (Registered& slot : g_tables) {
    if (slot.table) continue;
    slot = {mode, table, count};
    return OS_STS_SUCCESS;
  }
  guard.Unlock();
  OS_FILE_LOG(64, "OsFileHandlerRegister table full...%d", static_cast<int>(kTables));
  return OS_STS_NORESOURCE;
}

void OsFileHandlerUnregister(const OsFileHandler* table) {
  OsSpinLockGuard guard(&g_lock);
  for (Registered& slot : g_tables) {
    if (slot.table == table) slot = {0, nullptr, 0};
  }
}

void* OsFileHandlerFind(uint32_t mode, const char* name) {
  if (!name) return nullptr;
  void* found = nullptr;
  OsSpinLockGuard guard(&g_lock);
  for (size_t t = 0; t < kTables && !found; ++t) {
    const Registered& slot = g_tables[t];
    if (!slot.table || slot.mode != mode) continue;
    for (size_t i = 0; i < slot.count && !found; ++i) {
      if (slot.table[i].szName && strcmp(slot.table[i].szName, name) == 0) found = slot.table[i].pvFunction;
    }
  }
  return found;
}

void* OsFileHandlerLookup(uint32_t mode, const char* procedure) {
  if (!procedure) return nullptr;
  char name[kNameSize];
  SStrNcpy(name, sizeof name, procedure, sizeof name - 1);
  // A namespace part that cannot fit the look-up text is refused before anything is built.
  const char* scope = strstr(procedure, "::");
  if (scope && scope - procedure >= static_cast<ptrdiff_t>(kNameSize)) return nullptr;
  scope = strstr(name, "::");
  const char* function = scope ? scope + 2 : name;
  if (!strchr(function, '_')) return OS_FILE_LOG(64, "Badly constructed szProcedure...<%s>", name), nullptr;
  void* found = OsFileHandlerFind(mode, name);
  if (!found) OS_FILE_LOG(64, "::GetProcAddress failed...<%s>", name);
  return found;
}
