/*
 * Collects key and value pairs by section as entries are constructed, and prints them on request.
 */
#include "Shared/xfc/src/xfc_registry.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// std::string's ordering compares bytes as unsigned characters.
std::map<std::string, Pairs>& Registry() {
  // Built on first use, so entries that are global objects in other source files can register
  // before main, whatever the initialisation order.
  static std::map<std::string, Pairs> registry;
  return registry;
}

// Null becomes an empty text, since std::string cannot be built from null.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

CRegistryEntry::CRegistryEntry(const char* section, const char* key, const char* value) {
  Registry()[Text(section)].emplace_back(Text(key), Text(value));
}

int CRegistryEntry::PrintAll() {
  for (const auto& section : Registry()) {
    std::printf("\n%s\n", section.first.c_str());
    for (const auto& pair : section.second) std::printf("\t%s - %s\n", pair.first.c_str(), pair.second.c_str());
  }
  std::fflush(stdout);
  return 0;
}
