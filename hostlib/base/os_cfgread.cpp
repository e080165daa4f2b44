// The store's values as the parts below it read them.
#include "hostlib/base/os_cfgread.h"

#include <atomic>
#include <cctype>
#include <cstring>

namespace {

char* g_endPointer = nullptr;
std::atomic<OsCfgValueReader> g_valueReader{nullptr};

}  // namespace

char** OsCfgEndPtr() { return &g_endPointer; }

void OsCfgSetValueReader(OsCfgValueReader reader) { g_valueReader.store(reader, std::memory_order_release); }

// Loads the reader once, so a change between the test and the call cannot matter; the acquire
// pairs with the release in OsCfgSetValueReader.
const char* OsCfgValue(uint32_t section, uint32_t tag, const char* absent) {
  const OsCfgValueReader reader = g_valueReader.load(std::memory_order_acquire);
  return reader ? reader(section, tag, absent) : absent;
}

bool OsCfgIsFolderName(const char* text) {
  if (!text || !*text || strcmp(text, ".") == 0 || strcmp(text, "..") == 0 || strlen(text) > 64) return false;
  // Slashes and blanks fail here. The cast keeps a byte above 127 from reaching isalnum as a
  // negative number.
  for (const char* c = text; *c; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != '.' && *c != '-') return false;
  }
  return true;
}

