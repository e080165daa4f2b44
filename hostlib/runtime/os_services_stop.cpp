// Stopping the library: the services go in the reverse order of their start, the
// logger last, then what the process published and the start-up state are cleared.
#include <strings.h>

#include <cstring>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/runtime/os_coslog.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/runtime/os_services.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/process.h"
#include "hostlib/port/thread.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_coslocale.h"

namespace {

// Saves what it still needs from the configuration, then deletes the services behind the global
// pointers and wipes the variables and state they left. OsServicesStop drives the helpers in a
// fixed order: the log folder path and the argument variables are handled while the configuration
// is alive, the folder is removed after the logger is deleted, and ownership is read before the
// state is reset.
constexpr size_t kPrefixLength = 23;  // "NVQ_OSSERVICESARGUMENTS"

// Every variable of the hand-over, whatever process or thread it was meant for.
void ClearArgumentVariables() {
  const OsCfgEnvironment* entry = g_poscfg->GetEnvironment();
  for (; entry && entry->szName; ++entry) {
    if (strncasecmp(entry->szName, OS_SERVICES_ARGUMENTS, kPrefixLength) == 0) (void)SetEnv(entry->szName, nullptr);
  }
}

// Each global is set to null before its object is deleted, so anything run by a destructor that
// tests the global sees null and not a half-destroyed object.
void DeleteServices() {
  COsLocale* locale = g_poslocale;
  g_poslocale = nullptr;
  delete locale;
  COsCfg* cfg = g_poscfg;
  g_poscfg = nullptr;
  delete cfg;
  COsMem* mem = g_posmem;
  g_posmem = nullptr;
  delete mem;
}

void DeleteLogger() {
  COsLog* log = g_poslog;
  if (!log) return;
  // The closing trace comes first because g_poslog must still point at a living logger; at level 0
  // it is skipped.
  if (log->GetLevel() != 0) {
    OS_CFG_LOG(4, "mem>>> addr:%p delete-object", static_cast<void*>(log));
    OS_CFG_LOG(4, "mem>>> stack:%llu", static_cast<unsigned long long>(OsStackSize()));
    log->TraceProcessMemory();
    OS_CFG_LOG(128, "### OsServicesStop...");
  }
  g_poslog = nullptr;
  delete log;
}

void ClearPublished(bool hadStore, bool owner) {
  char name[OS_SERVICES_NAME_SIZE];
  // The name belongs to the thread that calls stop.
  OsServicesArgumentsThreadName(name, sizeof name, OsPortProcessId(), OsPortThreadId());
  (void)SetEnv(name, nullptr);
  if (owner) {
    (void)SetEnv(OS_SERVICES_ARGUMENTS, nullptr);
    (void)SetEnv(OS_SERVICES_ARGUMENTS_UNICODE, nullptr);
  }
  if (hadStore) (void)SetEnv("NVQ_OVERRIDEINI", nullptr);
}

void ResetState(OsServicesState* state) {
  state->szCallerName[0] = '\0';
  state->szCallersUniqueName[0] = '\0';
  memset(state->szArguments, 0, sizeof state->szArguments);
  state->blOwnsLogFolder = false;
  state->blPublished = false;
  state->u64PublishedHash = 0;
  OsCfgLinscanVersionReset();
  OsCfgProfileReset();
  OsCfgInfoReset();
}

}  // namespace

EOSSTS OsServicesStop() {
  OsServicesState* state = OsServicesGetState();
  if (g_posmem) g_posmem->GlobalsDestroy();
  // Remembered now, because DeleteServices sets g_poscfg to null before ClearPublished needs the
  // answer.
  const bool hadStore = g_poscfg != nullptr;
  char logFolder[OS_SERVICES_PATH_SIZE] = "";
  if (hadStore) {
    const char* folder = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY);
    // Copied because the path is used after the configuration that supplied it has been deleted.
    SStrCpy(logFolder, sizeof logFolder, folder ? folder : "");
    ClearArgumentVariables();
  }
  DeleteServices();
  DeleteLogger();
  OsFileSoundCleanup();
  const bool owner = state->blOwnsLogFolder;
  // Only an empty folder goes: a run that left its log there keeps it.
  if (logFolder[0] && owner && !OsPortRemoveDirectory(logFolder)) OsSetLastError(OS_ERROR_SUCCESS);
  ClearPublished(hadStore, owner);
  OsCfgSecurityAttributesFree();
  ResetState(state);
  return OS_STS_SUCCESS;
}
