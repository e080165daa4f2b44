#pragma once
// What the parts below the configuration store read of it: the section, tag and
// system-fact numbers, a value through the reader the store installs (every COsCfg
// installs the one that reads the process store), the environment variables, the end
// pointer every caller hands to strtol, the rule for a plain folder name, and the log
// source of the store's unit, which its files in this layer (environment, system
// facts, module identity, access profiles) share.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_types.h"

// The size of a path buffer of the store and of the parts that read its folders.
constexpr size_t OS_CFG_PATH = 512;

// Every file of the unit logs under the unit's own source name.
#define OS_CFG_SOURCE "os_coscfg.cpp"
#define OS_CFG_LOG(level, ...) OS_LOG_AT(OS_CFG_SOURCE, level, __VA_ARGS__)
#define OS_CFG_TRACE(...)                                  \
  do {                                                     \
    if (OsLogGetLevel() != 0) OS_CFG_LOG(4, __VA_ARGS__); \
  } while (0)

enum EOSCFGSECTION : uint32_t {
  OS_CFGSECTION_MAIN = 1,
  OS_CFGSECTION_BRAND = 2,
  OS_CFGSECTION_SIMULATION = 3,
  OS_CFGSECTION_SUPPORTEDSIZES = 4,
  OS_CFGSECTION_NVQ_ALL = 5,
};

enum EOSCFGTAG : uint32_t {
#define OS_CFGTAG_ROW(id, name, number) OS_CFGTAG_##id = number,
#include "hostlib/base/os_coscfgtags.inc"
#undef OS_CFGTAG_ROW
  // Tags that hold values but have no row of their own in the tag table.
  OS_CFGTAG_UITIMEOUT = 62,
  OS_CFGTAG_TOOLVELEXE = 264,
  OS_CFGTAG_TOOLDRIVERVELEXE = 265,
};

constexpr uint32_t OS_CFG_SECTIONS = 6;   // slots 1-5 are used
constexpr uint32_t OS_CFG_TAGS = 370;     // slots 1-369 are used
constexpr uint32_t OS_CFG_LOCAL = 1000;   // first number of a creator's table (its end row)

// System facts, read through COsCfg::InfoGet...
enum EOSCFGINFO : uint32_t {
  OS_CFGINFO_OS_BUILDSTRING = 1,
  OS_CFGINFO_OS_NAMESTRING = 2,
  OS_CFGINFO_OS_VERSIONSTRING = 3,
  OS_CFGINFO_OS_KERNELVERSIONSTRING = 4,
  OS_CFGINFO_OS_PLATFORM = 7,
  OS_CFGINFO_OS_VERSIONCODE = 8,
  OS_CFGINFO_OS_USERNAME = 9,
  OS_CFGINFO_MEM_TOTALPHYSICAL = 10,
  OS_CFGINFO_MEM_AVAILABLEPHYSICAL = 11,
  OS_CFGINFO_MEM_TOTALVIRTUAL = 12,
  OS_CFGINFO_MEM_AVAILABLEVIRTUAL = 13,
  OS_CFGINFO_MEM_TOTALPAGEFILE = 14,
  OS_CFGINFO_MEM_AVAILABLEPAGEFILE = 15,
  OS_CFGINFO_MEM_LOAD = 16,
  OS_CFGINFO_CPU_CACHESIZE = 17,
  OS_CFGINFO_CPU_FAMILY = 18,
  OS_CFGINFO_CPU_IS_FPU = 19,
  OS_CFGINFO_CPU_IS_MMX = 20,
  OS_CFGINFO_CPU_IS_SSE = 21,
  OS_CFGINFO_CPU_IS_SSE2 = 22,
  OS_CFGINFO_CPU_IS_SSE3 = 23,
  OS_CFGINFO_CPU_IS_SSSE3 = 24,
  OS_CFGINFO_CPU_IS_SSE41 = 25,
  OS_CFGINFO_CPU_IS_SSE42 = 26,
  OS_CFGINFO_CPU_IS_SSE4A = 27,
  OS_CFGINFO_CPU_IS_POPCNT = 28,
  OS_CFGINFO_CPU_IS_3DNOW = 29,
  OS_CFGINFO_CPU_LEVEL = 30,
  OS_CFGINFO_CPU_MODEL = 31,
  OS_CFGINFO_CPU_MHZ = 32,
  OS_CFGINFO_CPU_MODELSTRING = 33,
  OS_CFGINFO_CPU_STEPPING = 34,
  OS_CFGINFO_CPU_TOTAL = 35,
  OS_CFGINFO_CPU_VENDORSTRING = 36,
  OS_CFGINFO_CPU_HYPERVENDORSTRING = 37,
  OS_CFGINFO_CPU_PROCESSBITS = 38,
  OS_CFGINFO_CPU_MACHINEBITS = 39,
  OS_CFGINFO_CPU_IS_HYPERTHREADING = 40,
  OS_CFGINFO_VOLUME_DEVICEID = 41,
  OS_CFGINFO_VOLUME_SERIALNUMBER = 42,
  OS_CFGINFO_NETWORK_HOSTNAME = 43,
  OS_CFGINFO_OS_SERVICEPACK = 44,
};

// The end-pointer argument every caller hands to strtol for a configuration value.
char** OsCfgEndPtr();

// Reads a value of the process store: absent while there is no store, otherwise the
// store's value (null only for a store without implementation).
typedef const char* (*OsCfgValueReader)(uint32_t section, uint32_t tag, const char* absent);
void OsCfgSetValueReader(OsCfgValueReader reader);
const char* OsCfgValue(uint32_t section, uint32_t tag, const char* absent);

// True when text may be one folder name: [A-Za-z0-9_.-], not "." or "..", 1-64 characters.
bool OsCfgIsFolderName(const char* text);

// Environment. Narrow texts are UTF-8; names match without case when no exact match exists.
EOSSTS GetEnv(const char* name, const char* defaultText, size_t size, char* out, bool wide);
long GetEnvLong(const char* name, long defaultValue);
bool GetEnvBool(const char* name, bool defaultValue);
bool GetEnvMissing(const char* name);
// Setting logs its own failure; a caller that only clears a variable may discard it.
EOSSTS SetEnv(const char* name, const char* value);
EOSSTS SetEnvUnicode(const char* name, const char* value);
