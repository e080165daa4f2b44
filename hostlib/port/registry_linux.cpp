#include "hostlib/port/registry.h"

#include <strings.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "hostlib/port/env.h"
#include "hostlib/port/lasterror.h"

struct OsPortRegistryKey {
  std::map<std::string, std::string> values;  // lower-case name -> value
};

namespace {

constexpr uint32_t kMoreData = 234;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool HiveFile(int hive, std::string* path) {
  std::string folder;
  if (!OsPortEnvGetString(OS_PORT_REGISTRY_DIR_VARIABLE, &folder) || folder.empty()) return false;
  if (hive != 1 && hive != 2) return false;
  *path = folder + "/" + (hive == 1 ? "HKEY_LOCAL_MACHINE.ini" : "HKEY_CURRENT_USER.ini");
  return true;
}

// Reads the lines of section; false when the section is not in the file.
bool ReadSection(std::ifstream& in, const std::string& section, OsPortRegistryKey* key) {
  std::string line;
  bool inside = false, found = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t end = line.find(']');
      inside = end != std::string::npos && strcasecmp(line.substr(1, end - 1).c_str(), section.c_str()) == 0;
      found = found || inside;
      continue;
    }
    const size_t equals = line.find('=');
    if (!inside || equals == std::string::npos) continue;
    const std::string name = Lower(Trim(line.substr(0, equals)));
    if (!key->values.count(name)) key->values[name] = Trim(line.substr(equals + 1));
  }
  return found;
}

}  // namespace

OsPortRegistryKey* OsPortRegistryOpen(int hive, const char* keyPath) {
  std::string path;
  std::ifstream in;
  if (keyPath && HiveFile(hive, &path)) in.open(path);
  OsPortRegistryKey* key = new OsPortRegistryKey;
  if (!in || !ReadSection(in, keyPath, key)) {
    delete key;
    OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return key;
}

bool OsPortRegistryQuery(OsPortRegistryKey* key, const char* valueName, char* out, size_t size) {
  const std::string name = Lower(valueName && *valueName ? valueName : "@");
  const auto found = key ? key->values.find(name) : std::map<std::string, std::string>::iterator();
  if (!key || found == key->values.end()) {
    OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (found->second.size() + 1 > size) {
    OsSetLastError(kMoreData);
    return false;
  }
  memcpy(out, found->second.c_str(), found->second.size() + 1);
  return true;
}

void OsPortRegistryClose(OsPortRegistryKey* key) { delete key; }
