// Folder trees: copying with a callback, and deleting with descent.
#include <cstring>

#include "hostlib/core/os_cosstring.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

bool IsDots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// The first failure wins; later ones are only logged.
void Keep(EOSSTS* result, EOSSTS status) {
  if (*result == OS_STS_SUCCESS) *result = status;
}

struct TreeCopy {
  const char* target;
  bool descend;
  OsFileCopyTreeCallback callback;
  uint32_t user;
  bool made;  // the target folder exists
  EOSSTS result;
};

void MakeTarget(TreeCopy* copy) {
  copy->made = true;
  const EOSSTS status = OsFileCreateDirectory(copy->target, nullptr);
  if (status == OS_STS_SUCCESS || status == OS_STS_ALREADYEXISTS) return;
  OS_FILE_LOG(1, "OsFileCreateDirectory failed...<%s>", copy->target);
  Keep(&copy->result, status);
}

EOSSTS Ask(const TreeCopy* copy, const OsFileInfo* info, bool folder) {
  OsFileCopyTreeEntry entry = {16, folder ? nullptr : info->szName, info->szPath, copy->user};
  return copy->callback(&entry);
}

void CopyFolderEntry(TreeCopy* copy, const OsFileInfo* info) {
  // A linked folder is left alone: copying through it could leave the tree.
  if (!copy->descend || OsPortIsLink(info->szPath)) return;
  char target[OS_FILE_PATH_SIZE];
  OsFilePathCopy(target, sizeof target, copy->target);
  OsFilePathAppend(target, sizeof target, info->szName);
  EOSSTS status = OS_STS_SUCCESS;
  if (!copy->callback) {
    status = OsFileCopyTree(info->szPath, target, copy->descend, nullptr, 0);
  } else {
    const EOSSTS answer = Ask(copy, info, true);
    if (answer == OS_STS_SUCCESS) {
      status = OsFileCopyTree(info->szPath, target, copy->descend, copy->callback, copy->user);
    } else if (answer == OS_STS_NOMORE) {
      status = OsFileCopyTree(info->szPath, target, copy->descend, nullptr, 0);
    } else if (answer != OS_STS_CANCELLED) {
      OS_FILE_LOG(64, "Unexpected callback status: %d", answer);
      status = answer;
    }
  }
  if (status != OS_STS_SUCCESS) Keep(&copy->result, status);
}

void CopyFileEntry(TreeCopy* copy, const OsFileInfo* info) {
  char target[OS_FILE_PATH_SIZE];
  OsFilePathCopy(target, sizeof target, copy->target);
  OsFilePathAppend(target, sizeof target, info->szName);
  EOSSTS status = copy->callback ? Ask(copy, info, false) : OS_STS_SUCCESS;
  if (status == OS_STS_CANCELLED) return;
  if (status != OS_STS_SUCCESS) {
    OS_FILE_LOG(64, "Unexpected callback status: %d", status);
  } else {
    if (!copy->made) MakeTarget(copy);
    status = OsFileCopy(info->szPath, target);
  }
  if (status == OS_STS_SUCCESS) return;
  OS_FILE_LOG(1, "OsFileCopy failed...<%s> <%s>", info->szPath, target);
  Keep(&copy->result, status);
}

EOSSTS DeleteFolder(const char* path, bool descend) {
  // The folder must be writable before its entries can go.
  OsPortSetNormal(path);
  if (descend && !OsPortIsLink(path)) {
    char spec[OS_FILE_PATH_SIZE];
    SStrPrintf(spec, sizeof spec, "%s/*", path);
    OsFileInfo info;
    for (EOSSTS found = OsFileFindFirst(spec, &info); found == OS_STS_SUCCESS; found = OsFileFindNext(&info)) {
      if (IsDots(info.szName)) continue;
      const EOSSTS status = OsFileDelete(info.szPath, static_cast<EOSFILETYPE>(info.u32OsFileType), true, false);
      if (status != OS_STS_SUCCESS) {
        OsFileFindClose(&info);
        return status;
      }
    }
  }
  if (OsPortRemoveDirectory(path)) return OS_STS_SUCCESS;
  OsSetLastError(OS_ERROR_SUCCESS);
  OS_FILE_TRACE("RemoveDirectory failed...%s", path);
  return OS_STS_FAIL;
}

EOSSTS DeleteFile(const char* path) {
  OsPortSetNormal(path);
  if (OsPortDeleteFile(path)) return OS_STS_SUCCESS;
  OsSetLastError(OS_ERROR_SUCCESS);
  OS_FILE_TRACE("DeleteFile failed...%s", path);
  return OS_STS_FAIL;
}

uint32_t FoundType(const char* path) {
  OsFileInfo info;
  if (OsFileFindFirst(path, &info) != OS_STS_SUCCESS) return 0;
  const uint32_t type = info.u32OsFileType;
  OsFileFindClose(&info);
  return type;
}

}  // namespace

EOSSTS OsFileCopyTree(const char* source, const char* target, bool descend, OsFileCopyTreeCallback callback,
                      uint32_t user) {
  TreeCopy copy = {target, descend, callback, user, false, OS_STS_SUCCESS};
  if (!callback) MakeTarget(&copy);
  char spec[OS_FILE_PATH_SIZE];
  OsFilePathCopy(spec, sizeof spec, source);
  OsFilePathAppend(spec, sizeof spec, "*");
  OsFileInfo info;
  for (EOSSTS found = OsFileFindFirst(spec, &info); found == OS_STS_SUCCESS; found = OsFileFindNext(&info)) {
    if (info.u32OsFileType == OS_FILETYPE_DIRECTORY) {
      if (!IsDots(info.szName)) CopyFolderEntry(&copy, &info);
    } else {
      CopyFileEntry(&copy, &info);
    }
  }
  OsFileFindClose(&info);
  return copy.result;
}

EOSSTS OsFileDelete(const char* path, EOSFILETYPE type, bool descend, bool matchEach) {
  if (!path) {
    OS_FILE_LOG(1, "a_szFilename is null...");
    return OS_STS_INVALID;
  }
  if (matchEach) {
    OsFileInfo info;
    for (EOSSTS found = OsFileFindFirst(path, &info); found == OS_STS_SUCCESS; found = OsFileFindNext(&info)) {
      // "." and ".." name the folder itself and its parent, never one of the matches.
      if (!IsDots(info.szName)) OsFileDelete(info.szPath, type, descend, false);
    }
    OsFileFindClose(&info);
    return OS_STS_SUCCESS;
  }
  if (strchr(path, '*')) {
    OS_FILE_TRACE("we don't support deleting with wildcards...");
    return OS_STS_INVALID;
  }
  OS_FILE_TRACE("Delete: <%s> %d %d", path, type, descend);
  if (FoundType(path) != type) return OS_STS_FAIL;
  if (type == OS_FILETYPE_FILE) return DeleteFile(path);
  if (type == OS_FILETYPE_DIRECTORY) return DeleteFolder(path, descend);
  return OS_STS_FAIL;
}
