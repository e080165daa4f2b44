#pragma once
// Named raw-data resources of modules. The running program's own resources
// ("VERSION", "BRAND", ...) come from a table compiled into the program, which it
// registers at start. Every other file keeps up to 62 resources in the resource
// trailer: the data appended to the file and a 3,584-byte table that ends it (no
// file here is a Windows image, so the trailer form serves every file).
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"

struct OsResourceEntry {
  const char* szName;
  const void* pvData;
  uint32_t u32Size;
};

// The module name that stands for the running program.
constexpr const char* OS_RESOURCE_LOCAL = "OsResourceGetLocal";
// The one accepted resource type: raw data.
constexpr uint32_t OS_RESOURCE_RAWDATA = 1;

// The trailer: 64 slots of 56 bytes; slot 0 unused, 1-62 entries, 63 the footer
// that starts with the 9-byte marker.
constexpr size_t OS_RESOURCE_SLOT = 56;
constexpr size_t OS_RESOURCE_TRAILER = 64 * OS_RESOURCE_SLOT;
constexpr size_t OS_RESOURCE_NAME = 32;
extern const char g_szosresourcemarker[9];

// Registers the program's table (the caller keeps it alive); null clears it.
void OsResourceSetProgramTable(const OsResourceEntry* entries, size_t count);
// The bytes of one resource of the program's table; false when it has none of that name.
[[nodiscard]] bool OsResourceFindProgram(const char* name, const void** data, uint32_t* size);

class COsResourceImpl;

class COsResource {
 public:
  COsResource();
  ~COsResource();
  COsResource(const COsResource&) = delete;
  COsResource& operator=(const COsResource&) = delete;

  // module: a path, OS_RESOURCE_LOCAL or null (both the running program). 0 loaded;
  // 1 failure or already loaded; 3 null name; 14 no such resource.
  EOSSTS Load(const char* module, const char* name, uint32_t type);
  // The loaded bytes (valid until Close) and their count.
  const void* GetData();
  uint32_t GetSize();
  void Close();
  // The names of a module's resources: 0 copied; 1 failure; 6 none (no more).
  EOSSTS FindFirst(const char* module, char* name, size_t size);
  EOSSTS FindNext(char* name, size_t size);
  void FindClose();
  // Write mode (sizeOut null): writes, replaces or (null data or size 0) removes one
  // resource: 0 or 1 (3 a name too long for the trailer). Read mode: 0 copied; 2 the
  // buffer is too small (the needed size in *sizeOut); 14 not found; 1 failure.
  EOSSTS Update(const char* path, const char* name, uint32_t type, uint32_t size, void* data, bool nonPe,
                uint32_t* sizeOut);
  // Writes a VERSION* resource (or, for a missing VERSION, the file version in the
  // 8-digit form) to output: 0; 3 another name; 14 not found; 1 failure.
  EOSSTS Dump(const char* path, const char* name, const char* output, bool nonPe);

 private:
  COsResourceImpl* m_posresourceimpl;
};

// A resource as text into buffer (zeroed first; at most size - 1 bytes), rewritten in
// the dotted form when it is a version: 0; 257 module null, empty or not an existing
// file; 14 not found with noFallback; otherwise a missing resource gives the module's
// file version.
EOSSTS OsResourceGet(const char* module, char* buffer, size_t size, const char* name, bool noFallback);
// The module's file version in the dotted form, from its VERSION resource: 0; 14 with
// nonPe; 1 failure.
EOSSTS OsResourceGetFileVersion(const char* module, char* buffer, size_t size, bool nonPe);
