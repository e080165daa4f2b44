#pragma once
// The configuration store. Every setting of the library and of the programs built
// on it is a text addressed by a section and a tag number; COsCfg holds all of them
// in one process-wide store (g_poscfg), filled at construction from built-in
// defaults, the shared settings file, computed folders, the brand resource, system
// facts and the environment. Read numbers as
//   strtol(g_poscfg->Get(section, tag), OsCfgEndPtr(), 0)
// A creator may hand the store tables of its own, numbered from 1000.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_module.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_types.h"

class COsCfgImpl;

// Entity kinds of a process of the library.
enum EOSCFGENTITY : uint32_t {
  OS_CFGENTITY_NONE = 0,
  OS_CFGENTITY_APPLICATION = 1,
  OS_CFGENTITY_DRIVER = 2,
  OS_CFGENTITY_UTILITY = 3,
  OS_CFGENTITY_APPUTILITY = 4,
  OS_CFGENTITY_DLL = 5,
};

enum EOSCFGREGISTRY : uint32_t {
  OS_CFGREGISTRY_HKEY_LOCAL_MACHINE = 1,
  OS_CFGREGISTRY_HKEY_CURRENT_USER = 2,
};

// A row of a section or tag table: the built-in ones end with {null, 0}, a
// creator's with {null, 1000}.
struct OsCfgTableRow {
  const char* szName;
  uint32_t u32Number;
};

// One entry of an environment snapshot; the array ends with a null name.
struct OsCfgEnvironment {
  const char* szName;
  const char* szValue;
};

// The version record: major, minor, patch, build, day, month, year.
struct OsCfgVersion {
  char sz[7][16];
};

// A creator's own tables, handed over directly (the store only points at them).
struct OsCfgLocalTables {
  const OsCfgTableRow* sections;
  const OsCfgTableRow* tags;
  const char** data;  // (section rows + 1) x (tag rows + 1) entries
};

class COsCfg {
 public:
  // Becomes g_poscfg first thing, then builds the whole store. arguments is the
  // creator's arguments text (may be null); local passes a creator's tables directly.
  COsCfg(const char* uniqueName, uint32_t entity, const char* arguments, const OsCfgVersion* version,
         bool forceSetAccess, const char* application, const OsCfgLocalTables* local = nullptr);
  ~COsCfg();
  // False when the implementation could not be made.
  bool Ready() const { return m_poscfgimpl != nullptr; }
  COsCfg(const COsCfg&) = delete;
  COsCfg& operator=(const COsCfg&) = delete;

  // The value; "" for anything out of range; null only without implementation.
  const char* Get(uint32_t section, uint32_t tag);
  const char* GetByName(const char* section, const char* tag);
  // Keeps the pointer (the caller keeps the text alive): 0, or 3 out of range.
  EOSSTS Set(uint32_t section, uint32_t tag, const char* text);
  void SetDefaults();
  // The running program's version ("2.2", "1.0.3.7"); thread-local buffer.
  const char* GetVersion();
  // The brand text re-indented with indent tabs (0-4); thread-local buffer.
  const char* GetBrandText(int indent);
  OsCfgEnvironment* GetEnvironment();
  void SetModelDirectory(const char* text);
  void SetLogDirectory(const char* text);
  // Hands an interface-open task to the optional plug-in library "osjit" (entry
  // OsjitEntry) once per store: its reply (the canned success reply when there is no
  // plug-in or it answered nothing), or null on failure. The store sends it
  // "interfaceclose" and unloads it when the store goes.
  const char* OsjitInterfaceOpen();
  // Writes the configuration dump "nvqoscfg.txt" (a utility's "nvqoscfg_<model>.txt")
  // into folder, or LogDirectory when it is null; NVQ_OSCFGDIR names another folder
  // with a time-stamped name. 0; 259 the folder or file cannot be made; 1 no impl.
  EOSSTS Dump(const char* folder);

  EOSSTS ProfileGet(const char* file, const char* section, const char* key, char* out, size_t size);
  EOSSTS ProfileSet(const char* file, const char* section, const char* key, const char* value);
  EOSSTS ProfileDelete(const char* file, const char* section, const char* key);
  EOSSTS ProfileFlush(const char* file);
  EOSSTS ConstIniGet(const char* section, const char* key, char* out, size_t size);
  EOSSTS ConstIniSet(const char* section, const char* key, const char* value);
  EOSSTS ConstIniFlush();

  // System facts by index for one processor; log writes the "Unsupported" lines
  // (os_cosinfo.h).
  static bool InfoGetBool(uint32_t index, long processor, bool log) { return OsInfoGetBool(index, processor, log); }
  static int32_t InfoGetLong(uint32_t index, long processor, bool log) { return OsInfoGetLong(index, processor, log); }
  static int64_t InfoGetLongLong(uint32_t index, long processor, bool log) {
    return OsInfoGetLongLong(index, processor, log);
  }
  static const char* InfoGetString(uint32_t index, long processor, bool log) {
    return OsInfoGetString(index, processor, log);
  }
  static int32_t InfoGetCpuTotal() { return OsInfoGetCpuTotal(); }

 private:
  friend class COsCfgAccess;
  COsCfgImpl* m_poscfgimpl;
};

// The process store; null before the library starts and after it stops.
extern COsCfg* g_poscfg;

// Whether this process owns its run's log folder: the owner flag of the start-up state
// (start and interface-open set it, stop clears it); the store's defaults then run the
// log-folder retention.
void OsCfgSetLogFolderOwner(bool owner);
bool OsCfgLogFolderOwner();
// Where the layout of a utility learns the current log file: reader fills out and
// returns true. Every logger installs the process logger's file name (COsLog::GetFilename);
// null means no log file.
typedef bool (*OsCfgLogFilenameReader)(char* out, size_t size);
void OsCfgSetLogFilenameReader(OsCfgLogFilenameReader reader);
// Raises folder->ostimerecordModified to the newest modified time of a file below the
// folder whose name contains ".log" (links and names starting with "." are skipped).
struct OsFileInfo;
void OsLogFolderNewestLog(OsFileInfo* folder);

// The ini profile cache: 0, or 1 with an empty out when the file, section or key is absent.
EOSSTS OsCfgProfileGet(const char* file, const char* section, const char* key, char* out, size_t size);
EOSSTS OsCfgProfileSet(const char* file, const char* section, const char* key, const char* value);
EOSSTS OsCfgProfileDelete(const char* file, const char* section, const char* key);
EOSSTS OsCfgProfileFlush(const char* file);
// Frees every cached profile without writing it (a level-64 line names each file whose
// changes are lost).
void OsCfgProfileFreeAll();

// One value of the settings registry: key path ending in the value name. 0 or 3.
EOSSTS OsCfgRegistryGet(EOSCFGREGISTRY hive, const char* key, char* out, size_t size, bool keepSlashes);

[[nodiscard]] bool OsCfgTwainDsmPath(char* out, size_t size, bool preferNew);

// The built-in section and tag tables and the identifier of a tag row (by row index).
extern const OsCfgTableRow g_aoscfgsection[];
extern const OsCfgTableRow g_aoscfgtag[];
const char* OsCfgTagIdentifier(size_t row);
