// Interface-open: a caller that receives an interface-open task re-aims the log folder
// and level of the library and of the children it starts, in a folder of the caller's
// own below the library's root.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/runtime/os_servicesimpl.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/process.h"
#include "hostlib/port/thread.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costime.h"

namespace {

constexpr size_t kConstIniHead = 127;

void ClearVariables() {
  char name[OS_SERVICES_NAME_SIZE];
  OsServicesArgumentsThreadName(name, sizeof name, OsPortProcessId(), OsPortThreadId());
  (void)SetEnv(OS_SERVICES_ARGUMENTS_DISABLED, nullptr);
  (void)SetEnv(name, nullptr);
  (void)SetEnv(OS_SERVICES_ARGUMENTS, nullptr);
  (void)SetEnv(OS_SERVICES_ARGUMENTS_UNICODE, nullptr);
}

// The inherited arguments into the buffer; an invalid text, and the text this process
// published itself, count as none. False (with its line) for a text that does not fit.
bool ReadInherited(OsServicesState* state) {
  state->szArguments[0] = '\0';
  if (GetEnv(OS_SERVICES_ARGUMENTS, "", sizeof state->szArguments, state->szArguments, false) != OS_STS_SUCCESS) {
    state->szArguments[0] = '\0';
    OS_CFG_LOG(64, "NVQ_OSSERVICESARGUMENTS does not fit...");
    return false;
  }
  state->szArguments[sizeof state->szArguments - 1] = '\0';
  if (!strstr(state->szArguments, "<arguments>") || !strstr(state->szArguments, "</arguments>") ||
      (state->blPublished && OsServicesArgumentsHash(state->szArguments) == state->u64PublishedHash)) {
    state->szArguments[0] = '\0';
  }
  return true;
}

uint32_t TaskLevel(const char* task) {
  char logging[64], level[64];
  (void)OsServicesGetValue(task, "logging", logging, sizeof logging);  // an absent tag leaves it empty
  const bool hasLevel = OsServicesGetValue(task, "logginglevel", level, sizeof level);
  const uint32_t value = hasLevel ? static_cast<uint32_t>(strtol(level, nullptr, 10)) : 0;
  if (strcmp(logging, "off") == 0) return 0;
  if (strcmp(logging, "on") == 0) return hasLevel ? value : 1;
  return value;
}

// A const.ini in the caller's folder may raise the level ("debug=N" in its first
// bytes, any case); a missing file is no error.
void ConstIniLevel(OsServicesState* state, const char* path, uint32_t* level) {
  state->blInterfaceOpenConstIniMissing = true;
  FILE* file = fopen(path, "re");
  if (!file) {
    OsSetLastError(OS_ERROR_SUCCESS);
    return;
  }
  state->blInterfaceOpenConstIniMissing = false;
  char head[kConstIniHead + 1];
  const size_t read = fread(head, 1, kConstIniHead, file);
  fclose(file);
  head[read] = '\0';
  for (size_t i = 0; i < read; ++i) head[i] = static_cast<char>(tolower(static_cast<unsigned char>(head[i])));
  const char* debug = strstr(head, "debug=");
  if (!debug) return;
  const long value = strtol(debug + strlen("debug="), nullptr, 10);
  if (value != 0) *level = static_cast<uint32_t>(value);
}

}  // namespace

EOSSTS OsServicesInterfaceOpen(const char* task, bool force) {
  if (!task || !strstr(task, "<interfaceopen>")) return OS_STS_SUCCESS;
  OsServicesState* state = OsServicesGetState();
  // What does not fit is refused with its line, never judged by whatever the buffer held.
  char disabled[16] = "";
  if (GetEnv(OS_SERVICES_ARGUMENTS_DISABLED, "", sizeof disabled, disabled, false) != OS_STS_SUCCESS) {
    OS_CFG_LOG(64, "NVQ_OSSERVICESARGUMENTSDISABLED does not fit...");
    return OS_STS_INVALID;
  }
  if (disabled[0] == '1' || force) ClearVariables();
  if (!ReadInherited(state)) return OS_STS_INVALID;
  if (state->szArguments[0]) {
    // Arguments inherited from a parent stay unless the task says otherwise.
    char inherit[64];
    (void)OsServicesGetValue(task, "inherit", inherit, sizeof inherit);  // an absent tag leaves it empty
    if (strcasecmp(inherit, "false") != 0) return OS_STS_SUCCESS;
    OsServicesArgumentsClear();
  }
  char caller[OS_SERVICES_PATH_SIZE];
  const bool named = OsServicesGetValue(task, "callername", caller, sizeof caller);
  if (strstr(task, "<callername>") && (!named || strlen(caller) >= OS_SERVICES_NAME_SIZE)) {
    OS_CFG_LOG(64, "bad folder name...<%s>", named ? caller : "(too long)");
    return OS_STS_INVALID;
  }
  if (!named || !caller[0]) SStrCpy(caller, sizeof caller, "dedu");
  // The caller's name becomes a folder: one plain component only.
  if (!OsCfgIsFolderName(caller)) {
    OS_CFG_LOG(64, "bad folder name...<%s>", caller);
    return OS_STS_INVALID;
  }
  SStrCpy(state->szCallerName, sizeof state->szCallerName, caller);
  uint32_t level = TaskLevel(task);
  char value[64];
  (void)OsServicesGetValue(task, "forcesetaccess", value, sizeof value);  // an absent tag leaves it empty
  const bool forceSetAccess = strcmp(value, "true") == 0;
  char root[OS_SERVICES_PATH_SIZE], program[OS_SERVICES_PATH_SIZE], parent[OS_SERVICES_NAME_SIZE];
  char company[OS_SERVICES_PATH_SIZE];
  if (OsServicesEarlyLayout(caller, root, sizeof root, program, sizeof program, parent, sizeof parent, company,
                            sizeof company) != OS_STS_SUCCESS) {
    return OS_STS_FAIL;
  }
  if (strcasecmp(parent, "norvane") == 0) SStrCpy(parent, sizeof parent, "nvq_norvane");
  OsTimeRecord now{};
  uint64_t micro = 0;
  char stamp[64] = "";
  (void)OsTimeGetUtc(&now, &micro);  // fails only for a null record
  (void)OsTimeFormatMicro(&now, micro, stamp, sizeof stamp);
  char folder[OS_SERVICES_PATH_SIZE];
  SStrCpy(folder, sizeof folder, root);
  for (const char* part :
       {static_cast<const char*>(parent), static_cast<const char*>(program), static_cast<const char*>(caller)}) {
    OsFilePathAppend(folder, sizeof folder, part);
  }
  if (!OsFileExists(folder) && OsFileCreateDirectory(folder, OsCfgSecurityAttributes()) != OS_STS_SUCCESS) {
    OS_LOG(1, "folder not created...<%s>", folder);
  }
  char logFolder[OS_SERVICES_PATH_SIZE], settings[OS_SERVICES_PATH_SIZE];
  SStrCpy(logFolder, sizeof logFolder, folder);
  SStrCatf(logFolder, sizeof logFolder, "%clog.%s", OS_FILE_SEPARATOR, stamp);
  SStrCpy(settings, sizeof settings, folder);
  OsFilePathAppend(settings, sizeof settings, "const.ini");
  ConstIniLevel(state, settings, &level);
  char levelText[64];
  SStrFromNum(static_cast<int32_t>(level), levelText, sizeof levelText, 10);
  // always 0
  (void)OsServicesArgumentsFormat(logFolder, program, levelText, nullptr, company, true, forceSetAccess);
  (void)OsServicesArgumentsPublish(true);
  (void)OsServicesArgumentsPublish(false);
  state->blOwnsLogFolder = true;
  return OS_STS_SUCCESS;
}
