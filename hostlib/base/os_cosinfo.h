#pragma once
// System facts: the system, memory and processor facts collected once per start from
// the facts provider and handed out by index for one processor (the indexes are
// EOSCFGINFO). A fact out of range logs "Unsupported" when log is true.
#include <cstddef>
#include <cstdint>

#include "hostlib/port/sysfacts.h"

bool OsInfoGetBool(uint32_t index, long processor, bool log);
int32_t OsInfoGetLong(uint32_t index, long processor, bool log);
int64_t OsInfoGetLongLong(uint32_t index, long processor, bool log);
const char* OsInfoGetString(uint32_t index, long processor, bool log);
int32_t OsInfoGetCpuTotal();

// The user name fact of the scanner service's own program is the service's name when the
// calling process is that service's process: check tells (the configuration store
// installs it, since the facts do not look for processes); without one the account's.
typedef bool (*OsInfoServiceCheck)(const char* service);
void OsInfoSetServiceCheck(OsInfoServiceCheck check);

// Forgets the collected system facts (stop does this; the next read collects again).
void OsCfgInfoReset();

// Collects the system facts once per start (no effect when already collected).
void OsCfgInfoCollect();
// The operating-system name of the collected facts.
const char* OsCfgInfoOsName();
// Chooses where the facts come from (null: this machine) and forgets the collected ones.
void OsCfgInfoSetProviders(OsPortSystemFactsProvider system, OsPortMemoryFactsProvider memory);

bool OsIsDebuggerPresent();
// The open file's last-write time as a FILETIME number (100 ns since 1601), 0 on failure.
struct OsPortFile;
uint64_t OsCfgFileWriteTime(OsPortFile* file);
int OsCfgCpuCoresPerPackage();
