// What may be done with a path: read-only or writable entries, and the library's
// shared access.
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/access.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

bool IsDots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Every entry of folder gets the same access; their results do not count. A link is
// never followed into what it points at.
void SetFolderAccess(const char* folder, EOSFILEACCESS access, int depth) {
  char spec[OS_FILE_PATH_SIZE];
  SStrCpy(spec, sizeof spec, folder);
  OsFilePathAppend(spec, sizeof spec, "*");
  OsFileInfo info;
  for (EOSSTS found = OsFileFindFirst(spec, &info); found == OS_STS_SUCCESS; found = OsFileFindNext(&info)) {
    if (IsDots(info.szName)) continue;
    char child[OS_FILE_PATH_SIZE];
    SStrCpy(child, sizeof child, folder);
    OsFilePathAppend(child, sizeof child, info.szName);
    (void)SetFileAccess(child, access, true, depth + 1);
  }
  (void)OsFileFindClose(&info);
}

// The general profile of shared objects; null while the library is stopped.
const OsPortAccessProfile* GeneralProfile() {
  const OsSecurityProfile* profile = OsCfgSecurityAttributes()->lpSecurityDescriptor;
  return profile ? &profile->access : nullptr;
}

}  // namespace

EOSSTS SetFileAccess(const char* a_szFilename, EOSFILEACCESS access, bool descend, int depth) {
  if (!a_szFilename) return OS_FILE_LOG(1, "a_szFilename is null..."), OS_STS_INVALID;
  char path[OS_FILE_PATH_SIZE];
  OsFilePathCopy(path, sizeof path, a_szFilename);  // a path that does not fit is not found
  for (size_t n = strlen(path); n > 1 && (path[n - 1] == '\\' || path[n - 1] == '/'); --n) path[n - 1] = '\0';
  OsFileInfo info;
  if (OsFileFindFirst(path, &info) != OS_STS_SUCCESS) {
    OS_FILE_LOG(1, "Can't find file to set its access: %s", path);
    return OS_STS_FILENOTFOUND;
  }
  const uint32_t type = info.u32OsFileType;
  (void)OsFileFindClose(&info);
  if (descend && type == OS_FILETYPE_DIRECTORY && !OsPortIsLink(path)) SetFolderAccess(path, access, depth);
  if (access != OS_FILEACCESS_READ && access != OS_FILEACCESS_READWRITE) {
    OS_FILE_TRACE("Invalid file access for SetFileAccess: %d", static_cast<int>(access));
    return OS_STS_INVALID;
  }
  if (!OsPortSetWritable(path, access == OS_FILEACCESS_READWRITE, GeneralProfile())) {
    OsSetLastError(OS_ERROR_SUCCESS);
    return OS_STS_FAIL;
  }
  if (depth == 0 && OsInfoGetLong(OS_CFGINFO_OS_VERSIONCODE, 0, false) >= 10) OsSleep(1, __FILE__, __LINE__);
  return OS_STS_SUCCESS;
}

EOSSTS OsFileSetFullAccess(const char* path, uint32_t mode) { return SetPathAccess(path, mode); }
