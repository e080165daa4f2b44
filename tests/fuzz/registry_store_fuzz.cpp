// Fuzz target of the registry store's reader: the input is a hive file as anyone may have
// written it. Keys at several depths are opened from it, and every subkey and value is
// listed and read in every form, with buffers of the sizes the probes use.
#include <cstdint>
#include <cstring>

#include "hostlib/port/registry.h"

namespace {

void Walk(const uint8_t* data, size_t size, const char* path, int depth) {
  OsPortRegistryKey* key = OsPortRegistryOpenText(reinterpret_cast<const char*>(data), size, path);
  if (key == nullptr) return;
  char name[129], text[256];
  uint32_t number = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    const uint32_t status = OsPortRegistryEnumValue(key, i, name, sizeof name, text, sizeof text);
    if (status == OS_PORT_REGISTRY_NO_MORE_ITEMS) break;
    if (status != 0) continue;
    (void)OsPortRegistryQuery(key, name, text, 16);
    (void)OsPortRegistryQueryNumber(key, name, &number);
  }
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t status = OsPortRegistryEnumKey(key, i, name, depth == 0 ? 17 : sizeof name);
    if (status == OS_PORT_REGISTRY_NO_MORE_ITEMS) break;
    if (status != 0 || depth >= 2) continue;
    char below[512];
    if (strlen(path) + strlen(name) + 2 > sizeof below) continue;
    strcpy(below, path);
    strcat(below, "\\");
    strcat(below, name);
    Walk(data, size, below, depth + 1);
  }
  OsPortRegistryClose(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  Walk(data, size, "SYSTEM", 0);
  Walk(data, size, "SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}", 0);
  return 0;
}
