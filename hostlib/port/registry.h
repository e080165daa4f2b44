#pragma once
// The settings registry. This platform has none, so a file-backed store stands in:
// one ini file per hive ("HKEY_LOCAL_MACHINE.ini", "HKEY_CURRENT_USER.ini") in the
// folder named by NVQ_REGISTRYDIR; a key path is a section ("[SOFTWARE\Maker\Product]",
// matched without case) and a value name is a key of it ("@" for the unnamed value).
// A key also exists when only sections below it are in the file, as a registry key
// exists once it has subkeys. Without the folder or the file every key is missing.
//
// Values are text as the file holds them (trimmed). Enumeration gives the subkeys and
// values in the order the file first names them; a name or value named twice counts
// once, its first line wins.
#include <cstddef>
#include <cstdint>

struct OsPortRegistryKey;

constexpr const char* OS_PORT_REGISTRY_DIR_VARIABLE = "NVQ_REGISTRYDIR";

// The errors the store reports, in the registry's own numbering.
constexpr uint32_t OS_PORT_REGISTRY_NOT_FOUND = 2;
constexpr uint32_t OS_PORT_REGISTRY_INVALID_DATA = 13;
constexpr uint32_t OS_PORT_REGISTRY_MORE_DATA = 234;
constexpr uint32_t OS_PORT_REGISTRY_NO_MORE_ITEMS = 259;

// hive: 1 local machine, 2 current user. Null with last error 2 when the key is missing.
OsPortRegistryKey* OsPortRegistryOpen(int hive, const char* keyPath);
// The store's reader over a hive file's bytes (length of them; a NUL ends nothing):
// the key as OsPortRegistryOpen would make it from that file. Tests and the fuzz target.
OsPortRegistryKey* OsPortRegistryOpenText(const char* text, size_t length, const char* keyPath);
// The value as text into out (size bytes): false with last error 2 when it is missing,
// 234 when it does not fit.
[[nodiscard]] bool OsPortRegistryQuery(OsPortRegistryKey* key, const char* valueName, char* out, size_t size);
// A 32-bit value: "dword:" and up to eight hex digits (the form a registry export
// writes), or a whole number as C writes it ("1", "0x10"). false with last error 2 when
// it is missing, 13 when its text is no such number.
[[nodiscard]] bool OsPortRegistryQueryNumber(OsPortRegistryKey* key, const char* valueName, uint32_t* out);
// The index-th subkey's name into name (size bytes): 0, 259 after the last, 234 when
// the name does not fit (name then empty), 6 for a null key.
uint32_t OsPortRegistryEnumKey(OsPortRegistryKey* key, uint32_t index, char* name, size_t size);
// The index-th value's name ("@" for the unnamed one) and text: 0, 259 after the last,
// 234 when either does not fit (both then empty), 6 for a null key.
uint32_t OsPortRegistryEnumValue(OsPortRegistryKey* key, uint32_t index, char* name, size_t nameSize, char* data,
                                 size_t dataSize);
void OsPortRegistryClose(OsPortRegistryKey* key);
