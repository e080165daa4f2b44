// Folder trees: copying with a callback, and deleting with descent. Both walk through
// folders held open (hostlib/port/filesystem.h), so no link is ever followed below the
// folder the caller named, even one swapped in while the walk runs.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_status.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

bool IsDots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// The first failure wins; later ones are only logged.
void Keep(EOSSTS* result, EOSSTS status) {
  if (*result == OS_STS_SUCCESS) *result = status;
}

// A path the library may hand on: within its path buffers and the platform's length.
bool Fits(const std::string& path) { return path.size() < OS_FILE_PATH_SIZE && OsFilePathFits(path.c_str()); }

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == OS_FILE_SEPARATOR ? folder + name : folder + OS_FILE_SEPARATOR + name;
}

// One target folder of a copy, made and opened when it is first needed (at once when
// its level copies without a callback). The walk writes only through the open folder.
struct Target {
  Target* parent;    // null for the target the caller named
  std::string path;  // for lines and for the caller's path
  std::string name;  // below parent
  OsPortFolder* folder = nullptr;
  bool tried = false;  // made once, whatever came of it
  Target(Target* parent_, std::string path_, std::string name_)
      : parent(parent_), path(std::move(path_)), name(std::move(name_)) {}
  ~Target() { OsPortFolderClose(folder); }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
};

struct TreeCopy {
  bool descend;
  EOSSTS result;
};

// True when the target folder exists and is open; a failure is logged and kept once.
bool MakeTarget(TreeCopy* copy, Target* target) {
  if (target->tried) return target->folder != nullptr;
  target->tried = true;
  EOSSTS status = OS_STS_SUCCESS;
  if (!target->parent) {
    status = OsFileCreateDirectory(target->path.c_str(), nullptr);
    if (status == OS_STS_SUCCESS || status == OS_STS_ALREADYEXISTS) {
      target->folder = OsPortFolderOpen(target->path.c_str());
      status = target->folder ? OS_STS_SUCCESS : OsStatusFromLastError();
    }
  } else {
    if (!MakeTarget(copy, target->parent)) return false;  // the level above was reported
    if (!OsPortFolderMakeAt(target->parent->folder, target->name.c_str()) &&
        OsGetLastError() != OS_ERROR_ALREADY_EXISTS) {
      status = OsStatusFromLastError();
    } else {
      target->folder = OsPortFolderOpenAt(target->parent->folder, target->name.c_str());
      status = target->folder ? OS_STS_SUCCESS : OsStatusFromLastError();
    }
  }
  if (status == OS_STS_SUCCESS) return true;
  OS_FILE_LOG(1, "OsFileCreateDirectory failed...<%s>", target->path.c_str());
  Keep(&copy->result, status);
  return false;
}

EOSSTS Ask(OsFileCopyTreeCallback callback, uint32_t user, const std::string& path, const char* name) {
  OsFileCopyTreeEntry entry = {16, name, path.c_str(), user};
  return callback(&entry);
}

void CopyLevel(TreeCopy* copy, OsPortFolder* source, const std::string& sourcePath, Target* target,
               OsFileCopyTreeCallback callback, uint32_t user);

void CopyFolderEntry(TreeCopy* copy, OsPortFolder* source, const OsPortEntry& entry, const std::string& path,
                     Target* target, OsFileCopyTreeCallback callback, uint32_t user) {
  const EOSSTS answer = callback ? Ask(callback, user, path, nullptr) : OS_STS_SUCCESS;
  if (answer == OS_STS_CANCELLED) return;
  if (answer != OS_STS_SUCCESS && answer != OS_STS_NOMORE) {
    OS_FILE_LOG(64, "Unexpected callback status: %d", answer);
    Keep(&copy->result, answer);
    return;
  }
  if (answer == OS_STS_NOMORE) callback = nullptr;  // everything below is copied unasked
  // Opened without following a link: a folder swapped for one meanwhile is refused.
  OsPortFolder* below = OsPortFolderOpenAt(source, entry.name.c_str());
  if (!below) {
    const EOSSTS status = OsStatusFromLastError();
    OS_FILE_LOG(1, "OsFileCopyTree failed...<%s>", path.c_str());
    Keep(&copy->result, status);
    return;
  }
  Target child(target, Join(target->path, entry.name), entry.name);
  if (!callback) (void)MakeTarget(copy, &child);  // a failure is logged and kept inside
  CopyLevel(copy, below, path, &child, callback, user);
  OsPortFolderClose(below);
}

void CopyFileEntry(TreeCopy* copy, OsPortFolder* source, const OsPortEntry& entry, const std::string& path,
                   Target* target, OsFileCopyTreeCallback callback, uint32_t user) {
  const std::string targetPath = Join(target->path, entry.name);
  EOSSTS status = callback ? Ask(callback, user, path, entry.name.c_str()) : OS_STS_SUCCESS;
  if (status == OS_STS_CANCELLED) return;
  if (status != OS_STS_SUCCESS) {
    OS_FILE_LOG(64, "Unexpected callback status: %d", status);
  } else if (!MakeTarget(copy, target) ||
             !OsPortCopyFileAt(source, entry.name.c_str(), target->folder, entry.name.c_str())) {
    OsFileCopyFailed(path.c_str(), targetPath.c_str());
    status = OS_STS_FAIL;
  }
  if (status == OS_STS_SUCCESS) return;
  OS_FILE_LOG(1, "OsFileCopy failed...<%s> <%s>", path.c_str(), targetPath.c_str());
  Keep(&copy->result, status);
}

// Copies the entries of one open source folder. Links are never followed: a linked
// file or folder is left out.
void CopyLevel(TreeCopy* copy, OsPortFolder* source, const std::string& sourcePath, Target* target,
               OsFileCopyTreeCallback callback, uint32_t user) {
  std::vector<OsPortEntry> entries;
  if (!OsPortFolderList(source, &entries)) {
    const EOSSTS status = OsStatusFromLastError();
    OS_FILE_LOG(1, "OsFileCopyTree failed...<%s>", sourcePath.c_str());
    Keep(&copy->result, status);
    return;
  }
  for (const OsPortEntry& entry : entries) {
    const std::string path = Join(sourcePath, entry.name);
    if (entry.link) {
      OS_FILE_TRACE("CopyTree leaves out a link...<%s>", path.c_str());
      continue;
    }
    if (entry.type == OS_PORT_ENTRY_FOLDER && !copy->descend) continue;
    const std::string targetPath = Join(target->path, entry.name);
    if (!Fits(path) || !Fits(targetPath)) {
      // Paths beyond the platform's length are refused, as every file call refuses them.
      OS_FILE_LOG(1, "OsFileCopy failed...<%s> <%s>", path.c_str(), targetPath.c_str());
      Keep(&copy->result, OsStatusFromError(OS_ERROR_FILENAME_EXCED_RANGE));
      continue;
    }
    if (entry.type == OS_PORT_ENTRY_FOLDER) {
      CopyFolderEntry(copy, source, entry, path, target, callback, user);
    } else {
      CopyFileEntry(copy, source, entry, path, target, callback, user);
    }
  }
}

EOSSTS DeleteFolder(const char* path, bool descend) {
  std::string failed;
  bool folder = true;
  if (OsPortDeleteFolder(path, descend, &failed, &folder)) return OS_STS_SUCCESS;
  OsSetLastError(OS_ERROR_SUCCESS);
  if (folder) {
    OS_FILE_TRACE("RemoveDirectory failed...%s", failed.c_str());
  } else {
    OS_FILE_TRACE("DeleteFile failed...%s", failed.c_str());
  }
  return OS_STS_FAIL;
}

EOSSTS DeleteFile(const char* path) {
  // A file that stays read-only may still go: removing a name needs only its folder.
  (void)OsPortSetNormal(path);
  if (OsPortDeleteFile(path)) return OS_STS_SUCCESS;
  OsSetLastError(OS_ERROR_SUCCESS);
  OS_FILE_TRACE("DeleteFile failed...%s", path);
  return OS_STS_FAIL;
}

uint32_t FoundType(const char* path) {
  OsFileInfo info;
  if (OsFileFindFirst(path, &info) != OS_STS_SUCCESS) return 0;
  const uint32_t type = info.u32OsFileType;
  (void)OsFileFindClose(&info);
  return type;
}

}  // namespace

EOSSTS OsFileCopyTree(const char* source, const char* target, bool descend, OsFileCopyTreeCallback callback,
                      uint32_t user) {
  if (!source || !target) {
    OS_FILE_LOG(1, !source ? "a_szSource is null..." : "a_szTarget is null...");
    return OS_STS_INVALID;
  }
  TreeCopy copy = {descend, OS_STS_SUCCESS};
  Target top(nullptr, target, "");
  if (!callback) (void)MakeTarget(&copy, &top);  // a failure is logged and kept inside
  char resolved[OS_FILE_PATH_SIZE];
  OsPortFolder* folder = nullptr;
  if (!Fits(source) || !Fits(target)) {
    OsSetLastError(OS_ERROR_FILENAME_EXCED_RANGE);
  } else if (OsFileGetFullPath(resolved, sizeof resolved, source) == OS_STS_SUCCESS) {
    folder = OsPortFolderOpen(source);
  }
  if (!folder) {
    // A source that cannot be listed copies nothing: that is a failure, never success.
    const EOSSTS status = OsStatusFromLastError();
    OS_FILE_LOG(1, "OsFileCopyTree failed...<%s>", source);
    Keep(&copy.result, status);
    return copy.result;
  }
  // Entries are named from the source's absolute form; the walk uses the open folder.
  std::string sourcePath(resolved);
  if (sourcePath.size() > 1 && sourcePath.back() == OS_FILE_SEPARATOR) sourcePath.pop_back();
  CopyLevel(&copy, folder, sourcePath, &top, callback, user);
  OsPortFolderClose(folder);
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
      // A match of the other type stays and does not count as a failure.
      if (!IsDots(info.szName)) (void)OsFileDelete(info.szPath, type, descend, false);
    }
    (void)OsFileFindClose(&info);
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
