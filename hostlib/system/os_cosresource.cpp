#include "hostlib/system/os_cosresource.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "hostlib/core/os_coscfg.h"
#include "hostlib/core/os_coslog.h"
#include "hostlib/system/os_cosfile.h"

namespace {

std::atomic<const OsResourceEntry*> g_table{nullptr};
std::atomic<size_t> g_count{0};

bool IsProgram(const char* module) {
  char program[OS_FILE_PATH_SIZE];
  OsCfgModuleFileName(nullptr, program, sizeof program, false);
  return program[0] && strcmp(program, module) == 0;
}

}  // namespace

void OsResourceSetProgramTable(const OsResourceEntry* entries, size_t count) {
  g_count.store(entries ? count : 0);
  g_table.store(entries);
}

bool OsResourceFindProgram(const char* name, const void** data, uint32_t* size) {
  const OsResourceEntry* table = g_table.load();
  const size_t count = g_count.load();
  for (size_t i = 0; table && name && i < count; ++i) {
    if (strcasecmp(table[i].szName, name) != 0) continue;
    *data = table[i].pvData;
    *size = table[i].u32Size;
    return true;
  }
  return false;
}

EOSSTS OsResourceGet(const char* module, char* buffer, size_t size, const char* name, bool noFallback) {
  if (!buffer || size == 0) return OS_STS_FAIL;
  memset(buffer, 0, size);
  if (!module || !*module || !OsFileExists(module)) return OS_STS_FILENOTFOUND;
  const void* data = nullptr;
  uint32_t length = 0;
  if (!IsProgram(module) || !OsResourceFindProgram(name, &data, &length)) {
    return noFallback ? OS_STS_NOTFOUND : OS_STS_FAIL;
  }
  const size_t n = length < size - 1 ? length : size - 1;
  memcpy(buffer, data, n);
  return OS_STS_SUCCESS;
}
