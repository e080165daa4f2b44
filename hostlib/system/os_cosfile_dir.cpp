// Folders: making a folder path (with its optional trace file), the current folder,
// the temporary folder and unique temporary names.
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_status.h"
#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/port/access.h"
#include "hostlib/port/env.h"
#include "hostlib/port/module.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/path.h"
#include "hostlib/system/os_cosfileimpl.h"
#include "hostlib/system/os_cossync.h"

namespace {


// The trace file of OsFileCreateDirectory, read once from NVQ_TRACE_COSFILE_CREATE. The
// logger makes folders through here, also while the library stops from a program's exit
// handler: the record has no destructor that could run first.
struct CreateTrace {
  volatile uint32_t lock = 0;
  bool read = false;
  char path[512] = "";
  char program[256] = "";
  char module[256] = "";
};
static_assert(std::is_trivially_destructible<CreateTrace>::value, "the trace must outlive every exit handler");
CreateTrace s_trace;

volatile uint32_t s_tempLock = 0;
bool s_tempMade = false;

// The file's name without its folder and extension.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

void ReadTraceSetting() {
  (void)OsSpinLockAcquire(&s_trace.lock);
  if (!s_trace.read) {
    std::string value, program, module;
    // A value that does not fit the setting's 512 bytes counts as not set.
    if (OsPortEnvGetString("NVQ_TRACE_COSFILE_CREATE", &value) && !value.empty() && value.size() < 512) {
      SStrCpy(s_trace.path, sizeof s_trace.path, value.c_str());
      char path[4096];
      if (OsPortModuleFileName(nullptr, path, sizeof path)) {
        SStrCpy(s_trace.program, sizeof s_trace.program, BaseName(path).c_str());
      }
      if (OsPortModuleFileNameOfAddress(reinterpret_cast<const void*>(&ReadTraceSetting), path, sizeof path)) {
        SStrCpy(s_trace.module, sizeof s_trace.module, BaseName(path).c_str());
      }
    }
    OsSetLastError(OS_ERROR_SUCCESS);
    s_trace.read = true;
  }
  OsSpinLockRelease(&s_trace.lock);
}

void TraceLine(const char* format, const char* path, uint32_t error = 0) {
  if (!s_trace.path[0]) return;
  char line[2048];
  if (SStrPrintf(line, sizeof line, format, s_trace.program, s_trace.module, path, 0, error) < 0) return;
  if (FILE* f = fopen(s_trace.path, "a+")) {
    fputs(line, f);
    fclose(f);
  }
}

// Makes prefix unless it exists, a new folder never more open than the profile (when
// there is one): 0 or the failure's status. A folder made that could not take the
// profile stays its owner's alone and is reported through *unshared.
EOSSTS MakeLevel(const char* prefix, const OsPortAccessProfile* profile, bool* unshared) {
  if (OsPortPathExists(prefix)) return OS_STS_SUCCESS;
  bool applied = false;
  if (OsPortMakeFolder(prefix, profile, &applied)) {
    if (!applied) {
      OS_FILE_LOG(1, "access not applied, folder is private...<%s>", prefix);
      OsSetLastError(OS_ERROR_SUCCESS);
      *unshared = true;
    }
    return OS_STS_SUCCESS;
  }
  const uint32_t error = OsGetLastError();
  if (error == OS_ERROR_ALREADY_EXISTS) return OS_STS_SUCCESS;  // made meanwhile by another party
  OsSetLastError(OS_ERROR_SUCCESS);
  TraceLine("error:  %15.15s %15.15s %s %d %x\r\n", prefix, error);
  return OsStatusFromError(error);
}

EOSSTS WalkAndMake(const char* directory, const OsPortAccessProfile* profile) {
  char path[OS_FILE_PATH_SIZE];
  OsFilePathCopy(path, sizeof path, directory);
  char prefix[OS_FILE_PATH_SIZE] = {};
  // A rooted path keeps its leading separator(s).
  size_t at = 0;
  while (path[at] == OS_FILE_SEPARATOR) prefix[at] = path[at], ++at;
  char* context = nullptr;
  const char separators[2] = {OS_FILE_SEPARATOR, '\0'};
  bool unshared = false;
  for (char* part = SStrTok(path + at, separators, &context); part; part = SStrTok(nullptr, separators, &context)) {
    SStrCat(prefix, sizeof prefix, part);
    const EOSSTS status = MakeLevel(prefix, profile, &unshared);
    if (status != OS_STS_SUCCESS) return status;
    SStrCat(prefix, sizeof prefix, separators);
  }
  // The folders exist, but not with the access that was asked for.
  return unshared ? OS_STS_ACCESSDENIED : OS_STS_SUCCESS;
}

}  // namespace

EOSSTS OsFileCreateDirectory(const char* a_szDirectory, const void* securityAttributes) {
  if (!a_szDirectory) {
    OS_FILE_LOG(1, "a_szDirectory is NULL...");
    return OS_STS_FAIL;
  }
  ReadTraceSetting();
  // A path the walk cannot hold would make nothing and look like success.
  if (strlen(a_szDirectory) >= OS_FILE_PATH_SIZE || !OsFilePathFits(a_szDirectory)) {
    OS_FILE_LOG(1, "a_szDirectory is too long...<%s>", a_szDirectory);
    TraceLine("error:  %15.15s %15.15s %s %d %x\r\n", a_szDirectory, OS_ERROR_FILENAME_EXCED_RANGE);
    return OsStatusFromError(OS_ERROR_FILENAME_EXCED_RANGE);
  }
  if (OsFileExists(a_szDirectory)) {
    TraceLine("exists: %15.15s %15.15s %s\r\n", a_szDirectory);
    return OS_STS_ALREADYEXISTS;
  }
  OS_FILE_TRACE("Creating directory...<%s>", a_szDirectory);
  const auto* attributes = static_cast<const OsSecurityAttributes*>(securityAttributes);
  const OsSecurityProfile* profile = attributes ? attributes->lpSecurityDescriptor : nullptr;
  const EOSSTS status = WalkAndMake(a_szDirectory, profile ? &profile->access : nullptr);
  if (status == OS_STS_SUCCESS) TraceLine("pass:   %15.15s %15.15s %s\r\n", a_szDirectory);
  return status;
}

EOSSTS OsFileGetCurrentDirectory(char* buffer, size_t size) {
  if (!buffer) {
    OS_FILE_LOG(64, "null argument...");
    return OS_STS_INVALID;
  }
  std::string current;
  if (!OsPortGetCurrentDirectory(&current)) {
    OsSetLastError(OS_ERROR_SUCCESS);
    return OS_STS_FAIL;
  }
  // What does not fit the platform's 511 characters or the caller's buffer is not cut.
  if (StrUtf8WcsLen(current.c_str()) > 511 || current.size() + 1 > size) return OS_STS_NORESOURCE;
  memcpy(buffer, current.c_str(), current.size() + 1);
  return OS_STS_SUCCESS;
}

EOSSTS OsFileSetCurrentDirectory(const char* a_szDirectory) {
  if (!a_szDirectory) {
    OS_FILE_LOG(1, "a_szDirectory is NULL...");
    return OS_STS_INVALID;
  }
  if (OsFilePathFits(a_szDirectory) && OsPortSetCurrentDirectory(a_szDirectory)) return OS_STS_SUCCESS;
  OsSetLastError(OS_ERROR_SUCCESS);
  return OS_STS_FAIL;
}

EOSSTS OsFileGetTempDirectory(char* a_szTempDir, size_t size) {
  if (!a_szTempDir) {
    OS_FILE_LOG(1, "a_szTempDir is null...");
    return OS_STS_INVALID;
  }
  std::string folder;
  // Without a started store (tools and tests) the system's temporary folder serves.
  const char* configured = OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_TMPDIRECTORY, nullptr);
  if (configured && *configured) {
    folder = configured;
  } else if (!OsPortEnvGetString("TMPDIR", &folder) || folder.empty()) {
    folder = "/tmp";
  }
  OsSetLastError(OS_ERROR_SUCCESS);
  if (folder.size() + 1 > size) {
    OS_FILE_LOG(1, "a_szTempDir is too small...%u <%s>", static_cast<unsigned>(size), folder.c_str());
    if (size) a_szTempDir[0] = '\0';
    return OS_STS_NORESOURCE;
  }
  OsFilePathCopy(a_szTempDir, size, folder.c_str());
  (void)OsSpinLockAcquire(&s_tempLock);
  if (!s_tempMade) {
    // A folder that cannot be made shows at its first use, with that use's own status.
    (void)OsFileCreateDirectory(folder.c_str(), nullptr);
    s_tempMade = true;
  }
  OsSpinLockRelease(&s_tempLock);
  return OS_STS_SUCCESS;
}

EOSSTS OsFileGetTempFileName(const char* a_szTempDir, char* a_szTempName, const char* a_szTempPrefix, size_t size) {
  const char* bad = !a_szTempDir      ? "a_szTempDir is NULL...%d"
                    : !a_szTempName   ? "a_szTempName is NULL..."
                    : !a_szTempPrefix ? "a_szTempPrefix is NULL..."
                                      : nullptr;
  if (bad) {
    OS_FILE_LOG(1, bad, static_cast<int>(size));
    return OS_STS_INVALID;
  }
  std::string name;
  if (!OsFilePathFits(a_szTempDir) || !OsPortTempFileName(a_szTempDir, a_szTempPrefix, &name)) {
    OsSetLastError(OS_ERROR_SUCCESS);
    if (size) a_szTempName[0] = '\0';
    return OS_STS_FAIL;
  }
  OsFilePathNormalize(&name[0], OS_FILE_SEPARATOR);
  name.resize(strlen(name.c_str()));
  if (name.size() + 1 > size) {
    // A name the caller cannot receive would leave a file nobody knows of.
    if (!OsPortDeleteFile(name.c_str())) OS_FILE_LOG(1, "temporary file left behind...<%s>", name.c_str());
    OsSetLastError(OS_ERROR_SUCCESS);
    if (size) a_szTempName[0] = '\0';
    return OS_STS_NORESOURCE;
  }
  memcpy(a_szTempName, name.c_str(), name.size() + 1);
  return OS_STS_SUCCESS;
}
