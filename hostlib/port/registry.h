#pragma once
// The settings registry. This platform has none, so a file-backed store stands in:
// one ini file per hive ("HKEY_LOCAL_MACHINE.ini", "HKEY_CURRENT_USER.ini") in the
// folder named by NVQ_REGISTRYDIR; a key path is a section ("[SOFTWARE\Maker\Product]",
// matched without case) and a value name is a key of it ("@" for the unnamed value).
// Without the folder or the file every key is missing.
#include <cstddef>

struct OsPortRegistryKey;

constexpr const char* OS_PORT_REGISTRY_DIR_VARIABLE = "NVQ_REGISTRYDIR";

// hive: 1 local machine, 2 current user. Null with last error 2 when the key is missing.
OsPortRegistryKey* OsPortRegistryOpen(int hive, const char* keyPath);
// The value as text into out (size bytes): false with last error 2 when it is missing,
// 234 when it does not fit.
[[nodiscard]] bool OsPortRegistryQuery(OsPortRegistryKey* key, const char* valueName, char* out, size_t size);
void OsPortRegistryClose(OsPortRegistryKey* key);
