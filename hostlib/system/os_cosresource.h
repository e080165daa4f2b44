#pragma once
// Resources of modules. The running program's own resources ("VERSION", "BRAND",
// ...) come from a table compiled into the program, which it registers at start.
#include <cstddef>
#include <cstdint>

#include "hostlib/core/os_types.h"

struct OsResourceEntry {
  const char* szName;
  const void* pvData;
  uint32_t u32Size;
};

// Registers the program's table (the caller keeps it alive); null clears it.
void OsResourceSetProgramTable(const OsResourceEntry* entries, size_t count);
// The bytes of one resource of the running program; false when it has none of that name.
bool OsResourceFindProgram(const char* name, const void** data, uint32_t* size);
// A resource as text into buffer (zeroed first; at most size - 1 bytes): 0 copied;
// 257 module null, empty or not an existing file; 14 not found with noFallback; 1 when
// not found otherwise (this platform's modules carry no version block to fall back on).
EOSSTS OsResourceGet(const char* module, char* buffer, size_t size, const char* name, bool noFallback);
