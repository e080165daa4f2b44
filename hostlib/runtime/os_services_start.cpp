// Starting the library: the settings of the program's own arguments text, the early
// layout of a utility, then the four process-wide services in their fixed order.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/runtime/os_servicesimpl.h"
#include "hostlib/port/memory.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_coslocale.h"
#include "hostlib/system/os_cosresource.h"
#include "hostlib/system/os_costhread.h"

namespace {

// What start reads from the program's text before any service exists.
struct StartSettings {
  uint32_t entity = OS_CFGENTITY_NONE;
  uint32_t level = 0;
  uint32_t memoryMethod = OS_MEM_METHOD_GLOBALALLOC;
  bool forceSetAccess = false;
  char program[OS_SERVICES_PATH_SIZE] = "";
  char logFile[OS_SERVICES_PATH_SIZE] = "";
  char logFilter[OS_SERVICES_PATH_SIZE] = "";
  char application[OS_SERVICES_PATH_SIZE] = "";
  OsCfgVersion version{};
  bool logPathRefused = false;  // the parent's log path left no room for the log file
};

uint32_t Decimal(const char* text) { return static_cast<uint32_t>(strtol(text, nullptr, 10)); }

// A caller name of "*" stands for the program's own file name.
void NameFromProgram(OsServicesState* state, const char* program) {
  const char* slash = strrchr(program, OS_FILE_SEPARATOR);
  char name[OS_SERVICES_PATH_SIZE];
  SStrCpy(name, sizeof name, slash ? slash + 1 : program);
  for (char* c = name; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  char* wia = strstr(name, "wia.dll");
  if (wia && wia != name) *wia = '\0';
  char* dot = strchr(name, '.');
  if (dot) *dot = '\0';
  SStrNcpy(state->szCallerName, sizeof state->szCallerName, name, OS_SERVICES_NAME_SIZE - 1);
}

void ReadVersion(const char* text, const char* program, OsCfgVersion* version) {
  *version = OsCfgVersion{};
  char value[64];
  if (strstr(text, "<version>")) {
    static const char* const kTags[7] = {"major", "minor", "patch", "build", "day", "month", "year"};
    for (int i = 0; i < 7; ++i) {
      if (!OsServicesGetValue(text, kTags[i], value, sizeof value)) continue;
      SStrPrintf(version->sz[i], sizeof version->sz[i], i == 6 ? "%04d" : "%02d", static_cast<int>(Decimal(value)));
    }
    return;
  }
  // The program file's version block, which here is its VERSION resource.
  int number[4] = {0, 0, 0, 0};
  COsResource resource;
  if (resource.Load(program, "VERSION", OS_RESOURCE_RAWDATA) == OS_STS_SUCCESS) {
    const uint32_t size = resource.GetSize() < sizeof value - 1 ? resource.GetSize() : sizeof value - 1;
    memcpy(value, resource.GetData(), size);
    value[size] = '\0';
    if (VersionFromStr(value, &number[0], &number[1], &number[2], &number[3]) != OS_STS_SUCCESS) {
      number[0] = number[1] = number[2] = number[3] = 0;
    }
  }
  for (int i = 0; i < 4; ++i) SStrPrintf(version->sz[i], sizeof version->sz[i], "%02d", number[i]);
  SStrCpy(version->sz[4], sizeof version->sz[4], "00");
  SStrCpy(version->sz[5], sizeof version->sz[5], "00");
  SStrCpy(version->sz[6], sizeof version->sz[6], "0000");
}

void ReadProgramText(OsServicesState* state, StartSettings* settings) {
  const char* text = OsServicesGetProgramArguments();
  if (!text) text = "";
  char value[OS_SERVICES_PATH_SIZE];
  if (OsServicesGetValue(text, "uniquename", value, sizeof value) && value[0]) {
    SStrNcpy(state->szCallerName, sizeof state->szCallerName, value, OS_SERVICES_NAME_SIZE - 1);
  }
  if (OsServicesGetValue(text, "entity", value, sizeof value)) settings->entity = OsServicesEntityKind(value);
  OsCfgModuleFileName(OsCfgModuleHandle(), settings->program, sizeof settings->program, false);
  if (state->szCallerName[0] == '*') NameFromProgram(state, settings->program);
  // an absent tag leaves it empty
  (void)OsServicesArgumentsGetPath(text, "logfile", settings->logFile, sizeof settings->logFile);
  if (OsServicesGetValue(text, "loglevel", value, sizeof value)) settings->level |= Decimal(value);
  (void)OsServicesArgumentsGetPath(text, "logfilter", settings->logFilter, sizeof settings->logFilter);
  if (OsServicesGetValue(text, "memorymethod", value, sizeof value)) {
    if (strcmp(value, "OS_MEM_METHOD_MALLOC") == 0) settings->memoryMethod = OS_MEM_METHOD_MALLOC;
    if (strcmp(value, "OS_MEM_METHOD_GLOBALALLOC") == 0) settings->memoryMethod = OS_MEM_METHOD_GLOBALALLOC;
  }
  if (OsServicesGetValue(text, "forcesetaccess", value, sizeof value))
    settings->forceSetAccess = strcmp(value, "true") == 0;
  ReadVersion(text, settings->program, &settings->version);
}

// The log file of a utility: logpath/<unique>/<unique>_<program folder or model>.log. A
// log path that leaves no room for that file is refused whole (no log file, as without
// one), never cut into another folder.
void UtilityLogFile(const OsServicesState* state, const char* programFolder, StartSettings* settings) {
  char model[OS_SERVICES_NAME_SIZE], logPath[OS_SERVICES_PATH_SIZE], value[OS_SERVICES_PATH_SIZE];
  // an absent tag leaves it empty
  (void)OsServicesArgumentsGetPath(state->szArguments, "logmodel", model, sizeof model);
  // The model names the file: one plain folder-name component or nothing.
  if (model[0] && !OsCfgIsFolderName(model)) model[0] = '\0';
  const bool read = OsServicesArgumentsGetPath(state->szArguments, "logpath", logPath, sizeof logPath);
  settings->logFile[0] = '\0';
  if (!read && strstr(state->szArguments, "<logpath>")) settings->logPathRefused = true;
  if (!logPath[0]) return;
  SStrCpy(value, sizeof value, state->szCallerName);
  if (programFolder[0]) {
    SStrCatf(value, sizeof value, "_%s", programFolder);
  } else if (model[0]) {
    SStrCatf(value, sizeof value, "_%s", model);
  }
  SStrCat(value, sizeof value, ".log");
  // logpath, separator, unique name, separator, file name and the terminator.
  if (strlen(logPath) + strlen(state->szCallerName) + strlen(value) + 3 > sizeof settings->logFile) {
    settings->logPathRefused = true;
    return;
  }
  OsFilePathAppend(logPath, sizeof logPath, state->szCallerName);
  const EOSSTS made = OsFileCreateDirectory(logPath, nullptr);
  if (made != OS_STS_SUCCESS && made != OS_STS_ALREADYEXISTS) OS_LOG(1, "folder not created...<%s>", logPath);
  OsFilePathAppend(logPath, sizeof logPath, value);
  SStrCpy(settings->logFile, sizeof settings->logFile, logPath);
}

// A utility takes its log folder from its parent, or makes one of its own and
// publishes it for its children: false when the early layout fails.
bool UtilitySetup(OsServicesState* state, StartSettings* settings) {
  // only clears the published arguments
  if (settings->entity == OS_CFGENTITY_APPUTILITY) (void)OsServicesArgumentsFetch(nullptr, 0);
  if (!state->szArguments[0]) state->blOwnsLogFolder = true;
  char root[OS_SERVICES_PATH_SIZE], programFolder[OS_SERVICES_NAME_SIZE];
  if (OsServicesEarlyLayout("dedu", root, sizeof root, programFolder, sizeof programFolder, nullptr, 0, nullptr, 0) !=
      OS_STS_SUCCESS) {
    return false;
  }
  if (!state->szArguments[0]) {
    char logFolder[OS_SERVICES_PATH_SIZE];
    SStrCpy(logFolder, sizeof logFolder, root);
    for (const char* part : {static_cast<const char*>(programFolder), "dedu", "log"}) {
      OsFilePathAppend(logFolder, sizeof logFolder, part);
    }
    // always 0
    (void)OsServicesArgumentsFormat(logFolder, programFolder, "0", nullptr, "", false, false);
    (void)OsServicesArgumentsPublish(true);
    (void)OsServicesArgumentsPublish(false);
  }
  UtilityLogFile(state, programFolder, settings);
  const char* level = settings->level == 0 ? strstr(state->szArguments, "<loglevel>") : nullptr;
  if (level) settings->level = Decimal(level + strlen("<loglevel>"));
  // an absent tag leaves it empty
  (void)OsServicesGetValue(state->szArguments, "rootpath", state->szRootPath, sizeof state->szRootPath);
  (void)OsServicesGetValue(state->szArguments, "callersuniquename", state->szCallersUniqueName,
                           sizeof state->szCallersUniqueName);
  (void)OsServicesGetValue(state->szArguments, "app", settings->application, sizeof settings->application);
  return true;
}

bool SetUpByEntity(OsServicesState* state, StartSettings* settings) {
  switch (settings->entity) {
    case OS_CFGENTITY_APPLICATION:
    case OS_CFGENTITY_DRIVER:
    case OS_CFGENTITY_DLL:
      state->szArguments[0] = '\0';
      state->blOwnsLogFolder = true;
      return true;
    case OS_CFGENTITY_UTILITY:
    case OS_CFGENTITY_APPUTILITY: return UtilitySetup(state, settings);
    default: return true;
  }
}

// Each service handle becomes its process-wide pointer as soon as it exists (the
// memory manager, the store and the locale object set theirs in their constructors).
void CreateServices(const OsServicesState* state, const StartSettings& settings, const char* arguments) {
  g_poslog = new (std::nothrow) COsLog(state->szCallerName, settings.logFile, settings.level, settings.logFilter);
  g_posmem = new (std::nothrow) COsMem(settings.memoryMethod, true);
  g_poscfg = new (std::nothrow) COsCfg(state->szCallerName, settings.entity, arguments, &settings.version,
                                       settings.forceSetAccess, settings.application);
  g_poslocale = new (std::nothrow) COsLocale();
}

bool ServicesReady() {
  return g_poslog && g_poslog->Ready() && g_posmem && g_posmem->Ready() && g_poscfg && g_poscfg->Ready() &&
         g_poslocale && g_poslocale->Ready();
}

// A value of the loaded store ("" where it has none).
const char* Value(uint32_t tag) {
  const char* value = g_poscfg->Get(OS_CFGSECTION_MAIN, tag);
  return value ? value : "";
}

// The arguments handed to children, now written from the loaded configuration.
void RefreshArguments(OsServicesState* state, uint32_t entity) {
  switch (entity) {
    case OS_CFGENTITY_APPLICATION:
    case OS_CFGENTITY_DLL:
      // always 0
      (void)OsServicesArgumentsFormat(Value(OS_CFGTAG_LOGDIRECTORY), "", Value(OS_CFGTAG_DEBUG), nullptr,
                                      Value(OS_CFGTAG_ROOTPATH), false, false);
      break;
    case OS_CFGENTITY_DRIVER:
      // always 0
      (void)OsServicesArgumentsFormat(Value(OS_CFGTAG_LOGDIRECTORY), Value(OS_CFGTAG_MODELDIRECTORYREAL),
                                      Value(OS_CFGTAG_DEBUG), nullptr, Value(OS_CFGTAG_ROOTPATH), false, false);
      break;
    case OS_CFGENTITY_UTILITY:
    case OS_CFGENTITY_APPUTILITY: {
      if (!state->blInterfaceOpenConstIniMissing) break;
      // an absent tag leaves it empty
      (void)OsServicesGetValue(state->szArguments, "callersuniquename", state->szCallerName,
                               sizeof state->szCallerName);
      char path[OS_SERVICES_PATH_SIZE];
      SStrCpy(path, sizeof path, Value(OS_CFGTAG_LOGDIRECTORY));
      uint32_t folderLength = 0;
      OsFilePathSplit(path, &folderLength, nullptr);
      path[folderLength] = '\0';
      // always 0
      (void)OsServicesArgumentsFormat(path, Value(OS_CFGTAG_MODELDIRECTORYREAL), Value(OS_CFGTAG_DEBUG), nullptr,
                                      Value(OS_CFGTAG_ROOTPATH), true, false);
      break;
    }
    default: break;
  }
}

void AfterServices(OsServicesState* state, const StartSettings& settings) {
  if (!g_poscfg || !g_poscfg->Ready()) return;  // no store: nothing to read or refresh
  if (strcmp(Value(OS_CFGTAG_DEBUG), "0") == 0 && settings.level != 0)
    (void)g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUG, "1");
  if (OsLogGetLevel() != 0) {
    (void)g_poscfg->Dump(nullptr);  // the dump logs its own failure
    OS_CFG_LOG(4, "NVQ_OSSERVICESARGUMENTS before...<%s>", state->szArguments);
  }
  RefreshArguments(state, settings.entity);
  OS_CFG_TRACE("NVQ_OSSERVICESARGUMENTS after...<%s>", state->szArguments);
  const long affinity = strtol(Value(OS_CFGTAG_FORCETHREADAFFINITY), OsCfgEndPtr(), 0);
  if (affinity != 0) {
    OS_CFG_TRACE("ForceThreadAffinity set to %d...", static_cast<int>(affinity));
    // the affinity is a preference; the threads run anywhere without it
    (void)OsThreadSetAffinity(static_cast<uint64_t>(static_cast<int64_t>(affinity)));
  }
}

}  // namespace

uint32_t OsServicesEntityKind(const char* word) {
  static const char* const kWords[] = {"application", "driver", "utility", "apputility", "dll"};
  for (uint32_t i = 0; word && i < 5; ++i) {
    if (strcmp(word, kWords[i]) == 0) return i + 1;
  }
  return OS_CFGENTITY_NONE;
}

EOSSTS OsServicesEarlyLayout(const char* uniqueName, char* root, size_t rootSize, char* programFolder,
                             size_t programFolderSize, char* parent, size_t parentSize, char* companyPath,
                             size_t companySize) {
  COsCfgImpl* impl = OsNewTraced<COsCfgImpl>(OS_CFG_SOURCE, __LINE__, "COsCfgImpl", uniqueName, OS_CFGENTITY_UTILITY);
  if (!impl) return OS_STS_FAIL;
  const EOSSTS status = impl->SetDirectories(root, rootSize, programFolder, programFolderSize, parent, parentSize,
                                             companyPath, companySize);
  OsDeleteTraced(OS_CFG_SOURCE, __LINE__, impl);
  if (status != OS_STS_SUCCESS) OS_CFG_LOG(64, "SetDirectories failed...");
  return status;
}

EOSSTS OsServicesStart(const char* arguments) {
  const uint64_t allocationFailures = OsPortAllocationFailures();
  OsServicesState* state = OsServicesGetState();
  state->szCallerName[0] = '\0';
  state->szCallersUniqueName[0] = '\0';
  StartSettings settings;
  settings.level = static_cast<uint32_t>(GetEnvLong("NVQ_DEBUG", 0));
  ReadProgramText(state, &settings);
  if (!SetUpByEntity(state, &settings)) return OS_STS_FAIL;
  OsCfgSecurityAttributesBuild(state->szCallerName);
  CreateServices(state, settings, arguments);
  if (settings.logPathRefused) OS_CFG_LOG(64, "logpath does not fit...<%s>", state->szCallerName);
  AfterServices(state, settings);
  const bool globals = g_posmem && g_posmem->GlobalsCreate() == OS_STS_SUCCESS;
  // What could be made stays (every later use of a missing one takes its missing-
  // implementation path); the caller learns that the library is not whole, also when a
  // step inside a service fell short of memory.
  if (!ServicesReady() || !globals || OsPortAllocationFailures() != allocationFailures) {
    OS_CFG_LOG(64, "OsServicesStart: a service could not be made...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}
