// The run's log folder: its lock file, and the removal of old folders whose runs ended.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/runtime/os_coscfgimpl.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/access.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_costime.h"

namespace {

constexpr size_t kSlots = 64;
constexpr size_t kWorkArea = kSlots * OS_CFG_PATH + 2 * OS_CFG_PATH;
constexpr int64_t kOldMs = 3600000;
constexpr size_t kStampDigits = 20;  // "YYYYMMDDhhmmssmmm" and the microseconds

void Raise(OsFileInfo* folder, const char* path) {
  OsFileInfo entry{};
  std::string spec = std::string(path) + OS_FILE_SEPARATOR + "*.*";
  for (EOSSTS status = OsFileFindFirst(spec.c_str(), &entry); status == OS_STS_SUCCESS;
       status = OsFileFindNext(&entry)) {
    if (entry.szName[0] == '.' || OsPortIsLink(entry.szPath)) continue;
    if (entry.u32OsFileType == OS_FILETYPE_DIRECTORY) {
      Raise(folder, entry.szPath);
    } else if (strstr(entry.szName, ".log") &&
               OsTimeCompare(&entry.ostimerecordModified, &folder->ostimerecordModified) > 0) {
      folder->ostimerecordModified = entry.ostimerecordModified;
    }
  }
  (void)OsFileFindClose(&entry);
  OsSetLastError(OS_ERROR_SUCCESS);
}

// Only names of the form the layout gives a run's folder: "log." and the 20-digit stamp.
bool IsRunFolderName(const char* name) {
  if (strncmp(name, "log.", 4) != 0) return false;
  size_t digits = 0;
  for (const char* c = name + 4; *c; ++c, ++digits) {
    if (*c < '0' || *c > '9') return false;
  }
  return digits == kStampDigits;
}

// The folder whose "log.*" entries are looked at.
std::string SearchFolder(const char* logDirectory) {
  std::string parent = logDirectory;
  for (int level = 0; level < 2; ++level) {
    const size_t slash = parent.find_last_of(OS_FILE_SEPARATOR);
    if (slash == std::string::npos) return "";
    parent.resize(slash ? slash : 1);
    const size_t name = parent.find_last_of(OS_FILE_SEPARATOR);
    if (level == 0 && !StrIstr(parent.c_str() + (name == std::string::npos ? 0 : name + 1), "log.")) break;
  }
  return parent;
}

// Old folders of ended runs, newest first (at most 64 per pass).
std::vector<std::string> OldFolders(char* slots, const std::string& parent, const char* current) {
  size_t next = 0, used = 0;
  OsTimeRecord now{};
  uint64_t micro = 0;
  (void)OsTimeGetUtc(&now, &micro);  // fails only for a null record
  OsFileInfo entry{};
  const std::string spec = parent + OS_FILE_SEPARATOR + "log.*";
  for (EOSSTS status = OsFileFindFirst(spec.c_str(), &entry); status == OS_STS_SUCCESS;
       status = OsFileFindNext(&entry)) {
    if (entry.u32OsFileType != OS_FILETYPE_DIRECTORY || !IsRunFolderName(entry.szName) || OsPortIsLink(entry.szPath)) {
      continue;
    }
    OsLogFolderNewestLog(&entry);
    if (OsTimeCompare(&now, &entry.ostimerecordModified) < kOldMs || strcasecmp(entry.szPath, current) == 0) continue;
    SStrCpy(slots + next * OS_CFG_PATH, OS_CFG_PATH, entry.szPath);
    next = (next + 1) % kSlots;
    used = std::min(used + 1, kSlots);
  }
  (void)OsFileFindClose(&entry);
  OsSetLastError(OS_ERROR_SUCCESS);
  std::vector<std::string> folders;
  for (size_t i = 0; i < used; ++i) folders.emplace_back(slots + i * OS_CFG_PATH);
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) { return a > b; });
  return folders;
}

// Deletes a folder whose run has ended: its lock file is free.
void DeleteIfFree(const std::string& parent, const std::string& folder, char* lockPath) {
  SStrCpy(lockPath, OS_CFG_PATH, folder.c_str());
  OsFilePathAppend(lockPath, OS_CFG_PATH, "log.lock");
  COsFile lock;
  if (lock.Open(lockPath, OS_FILEOPEN_OPENEXISTING, OS_FILEACCESS_READWRITE, OS_FILESHARE_NONE) ==
      OS_STS_SHARINGVIOLATION) {
    return;  // its process still runs
  }
  (void)lock.Close();
  const std::string name = folder.substr(folder.find_last_of(OS_FILE_SEPARATOR) + 1);
  // Only the process's own entries go, links are never followed, and nothing outside parent.
  if (!OsPortDeleteOwnTree(parent.c_str(), name.c_str())) OS_CFG_TRACE("log folder stays...<%s>", folder.c_str());
  OsSetLastError(OS_ERROR_SUCCESS);
}

}  // namespace

void OsLogFolderNewestLog(OsFileInfo* folder) {
  if (folder) Raise(folder, folder->szPath);
}

void COsCfgImpl::LogFolderRetention() {
  char* work = static_cast<char*>(OsMemAlloc(kWorkArea, OS_CFG_SOURCE, __LINE__, 0, true, nullptr));
  if (!work) {
    OS_CFG_LOG(64, "allocation failed...");
    return;
  }
  char* lockPath = work + kSlots * OS_CFG_PATH;
  char* logDirectory = lockPath + OS_CFG_PATH;
  SStrCpy(logDirectory, OS_CFG_PATH, m_szLogDirectory);
  SStrCpy(lockPath, OS_CFG_PATH, logDirectory);
  OsFilePathAppend(lockPath, OS_CFG_PATH, "log.lock");
  if (!m_posfileLogLock) m_posfileLogLock = OsNewTraced<COsFile>(OS_CFG_SOURCE, __LINE__, "COsFile");
  if (m_posfileLogLock) {
    // Held open, unshared, for the store's life: the folder is in use exactly that long.
    // A later pass keeps the lock it has; reopening would give it up for a moment.
    if (!m_posfileLogLock->IsOpen() && m_posfileLogLock->Open(lockPath, OS_FILEOPEN_TEMPORARY, OS_FILEACCESS_READWRITE,
                                                              OS_FILESHARE_NONE) != OS_STS_SUCCESS) {
      OS_CFG_LOG(1, "log folder not locked...<%s>", lockPath);
    }
    if (strtol(Get(1, OS_CFGTAG_LOGBACKUP), OsCfgEndPtr(), 0) != -1) {
      const std::string parent = SearchFolder(logDirectory);
      if (!parent.empty()) {
        for (const std::string& folder : OldFolders(work, parent, logDirectory)) DeleteIfFree(parent, folder, lockPath);
      }
    }
  }
  OsMemFree(work, OS_CFG_SOURCE, __LINE__, 0, true);
}
