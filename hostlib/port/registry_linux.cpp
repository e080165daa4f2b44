/*
 * Opens a key by reading a hive's ini text once, from first line to last, and copying the key's
 * values and direct subkey names into a heap object. Queries and enumeration work on that copy, so
 * a later edit of the file shows only after a new open. Both ways to open end in Read, which
 * parses through ReadKey and Relation. Lookups by name go through Find, which sets the not-found
 * error for its callers, while the enumeration calls return their code and leave the last error
 * alone.
 */
#include "hostlib/port/registry.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hostlib/port/env.h"
#include "hostlib/port/lasterror.h"

// A position in either vector is the index the enumeration calls take, so the order of insertion
// must be kept.
struct OsPortRegistryKey {
  std::vector<std::pair<std::string, std::string>> values;  // name as written, text
  std::vector<std::string> subkeys;                         // as first written
};

namespace {

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  // Text of blanks only ends here, because substr from npos would throw. Trimming '\r' lets files
  // with CRLF line ends read the same.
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

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return true;
  return false;
}

// A section header's relation to the key: 0 none, 1 the key itself, 2 a section below
// it (*child then the next part of its path). The empty path names only a "[]" section,
// as the store always had it.
int Relation(const std::string& section, const std::string& keyPath, std::string* child) {
  if (strcasecmp(section.c_str(), keyPath.c_str()) == 0) return 1;
  // The backslash must stand right after the key's path, or a longer sibling name would match. For
  // key SOFTWARE\Maker, section SOFTWARE\Maker\Product\Sub gives 2 with child Product, while
  // SOFTWARE\Makers\X gives 0.
  if (keyPath.empty() || section.size() <= keyPath.size() + 1 || section[keyPath.size()] != '\\' ||
      strncasecmp(section.c_str(), keyPath.c_str(), keyPath.size()) != 0)
    return 0;
  const size_t start = keyPath.size() + 1;
  const size_t end = section.find('\\', start);
  *child = section.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return 2;
}

// Reads the key's values and subkeys; false when neither the key's section nor one
// below it is in the text.
bool ReadKey(std::istream& in, const std::string& keyPath, OsPortRegistryKey* key) {
  std::string line;
  bool inside = false, found = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t end = line.find(']');
      // Cleared before the check for ']', so a broken header still ends the section above it and
      // the lines that follow belong to no key.
      inside = false;
      if (end == std::string::npos) continue;
      std::string child;
      const int relation = Relation(line.substr(1, end - 1), keyPath, &child);
      // Reading goes on after the key's section ends, so a section that appears twice adds the
      // values of both parts.
      inside = relation == 1;
      found = found || relation != 0;
      if (relation == 2 && !child.empty() && !Listed(key->subkeys, child)) key->subkeys.push_back(child);
      continue;
    }
    // The first '=' splits the line: a=b=c is the value a with text b=c.
    const size_t equals = line.find('=');
    if (!inside || equals == std::string::npos) continue;
    std::string name = Trim(line.substr(0, equals));
    bool known = false;
    for (const auto& value : key->values) known = known || strcasecmp(value.first.c_str(), name.c_str()) == 0;
    if (!known) key->values.emplace_back(std::move(name), Trim(line.substr(equals + 1)));
  }
  return found;
}

OsPortRegistryKey* Read(std::istream& in, const char* keyPath) {
  OsPortRegistryKey* key = new OsPortRegistryKey;
  // The null test must come before ReadKey, whose std::string parameter cannot be built from a
  // null pointer.
  if (!in || keyPath == nullptr || !ReadKey(in, keyPath, key)) {
    delete key;
    OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return key;
}

const std::string* Find(OsPortRegistryKey* key, const char* valueName) {
  const char* name = valueName && *valueName ? valueName : "@";
  if (key)
    for (const auto& value : key->values)
      if (strcasecmp(value.first.c_str(), name) == 0) return &value.second;
  OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
  return nullptr;
}

// Strictly less, to leave room for the ending NUL: four characters need a size of 5.
bool Fits(const std::string& text, size_t size) { return text.size() < size; }

}  // namespace

OsPortRegistryKey* OsPortRegistryOpen(int hive, const char* keyPath) {
  std::string path;
  std::ifstream in;
  if (keyPath && HiveFile(hive, &path)) in.open(path);
  // A stream that was never opened still tests good, so a null path or an unknown hive passes this
  // check. Read then finds nothing and reports the same error.
  if (!in) {
    OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return Read(in, keyPath);
}

OsPortRegistryKey* OsPortRegistryOpenText(const char* text, size_t length, const char* keyPath) {
  std::istringstream in(std::string(text ? text : "", text ? length : 0));
  return Read(in, keyPath);
}

bool OsPortRegistryQuery(OsPortRegistryKey* key, const char* valueName, char* out, size_t size) {
  const std::string* value = Find(key, valueName);
  if (!value) return false;
  // On failure out is left as it was, unlike in the enumeration calls, which empty their buffers
  // first.
  if (!out || !Fits(*value, size)) {
    OsSetLastError(OS_PORT_REGISTRY_MORE_DATA);
    return false;
  }
  memcpy(out, value->c_str(), value->size() + 1);
  return true;
}

bool OsPortRegistryQueryNumber(OsPortRegistryKey* key, const char* valueName, uint32_t* out) {
  const std::string* value = Find(key, valueName);
  if (!value) return false;
  const char* text = value->c_str();
  bool good = false;
  unsigned long long number = 0;
  if (strncasecmp(text, "dword:", 6) == 0) {
    const size_t digits = strspn(text + 6, "0123456789abcdefABCDEF");
    // The digits must reach the end of the text: dword:1f gives 31, but nine digits or a blank
    // after the colon are refused.
    good = digits > 0 && digits <= 8 && text[6 + digits] == '\0';
    if (good) number = strtoull(text + 6, nullptr, 16);
  } else if (text[0] >= '0' && text[0] <= '9') {
    // Only a number: strtoull would also take a sign and leading space.
    char* end = nullptr;
    // strtoull reports overflow only through errno and never clears it, so an old error would
    // spoil a good number.
    errno = 0;
    // Base 0 follows C's prefixes: 0x10 gives 16 and 010 gives 8.
    number = strtoull(text, &end, 0);
    good = *end == '\0' && errno == 0 && number <= 0xFFFFFFFFull;
  }
  if (!good) {
    OsSetLastError(OS_PORT_REGISTRY_INVALID_DATA);
    return false;
  }
  if (out) *out = static_cast<uint32_t>(number);
  return true;
}

uint32_t OsPortRegistryEnumKey(OsPortRegistryKey* key, uint32_t index, char* name, size_t size) {
  if (!key) return OS_ERROR_INVALID_HANDLE;
  if (name && size) name[0] = '\0';
  if (index >= key->subkeys.size()) return OS_PORT_REGISTRY_NO_MORE_ITEMS;
  const std::string& subkey = key->subkeys[index];
  if (!name || !Fits(subkey, size)) return OS_PORT_REGISTRY_MORE_DATA;
  memcpy(name, subkey.c_str(), subkey.size() + 1);
  return 0;
}

uint32_t OsPortRegistryEnumValue(OsPortRegistryKey* key, uint32_t index, char* name, size_t nameSize, char* data,
                                 size_t dataSize) {
  if (!key) return OS_ERROR_INVALID_HANDLE;
  if (name && nameSize) name[0] = '\0';
  if (data && dataSize) data[0] = '\0';
  if (index >= key->values.size()) return OS_PORT_REGISTRY_NO_MORE_ITEMS;
  const auto& value = key->values[index];
  // Both texts are checked before either is copied, so the caller never gets a name without its
  // data.
  if (!name || !data || !Fits(value.first, nameSize) || !Fits(value.second, dataSize))
    return OS_PORT_REGISTRY_MORE_DATA;
  memcpy(name, value.first.c_str(), value.first.size() + 1);
  memcpy(data, value.second.c_str(), value.second.size() + 1);
  return 0;
}

void OsPortRegistryClose(OsPortRegistryKey* key) { delete key; }
