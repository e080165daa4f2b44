// Folder enumeration into the caller's record.
#include <cstring>
#include <string>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/filesystem.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

// The entry's full path: its folder made absolute, then its name. "." and ".." stay
// as the last component, naming the folder itself and its parent.
void FullPathOf(const char* spec, const char* name, char* out) {
  // "/a/b" is split after its last separator into "/a/" and the name. A spec without a separator
  // lies in the current folder, hence "./".
  const char* slash = strrchr(spec, OS_FILE_SEPARATOR);
  const std::string folder = slash ? std::string(spec, static_cast<size_t>(slash - spec + 1)) : std::string("./");
  char resolved[OS_FILE_PATH_SIZE] = {};
  if (OsFileGetFullPath(resolved, sizeof resolved, folder.c_str()) != OS_STS_SUCCESS) {
    // An empty path marks the failure; the search itself goes on, and OsFileFindNext stops when it
    // finds no separator in szPath.
    out[0] = '\0';
    return;
  }
  OsFilePathRemoveTrailingSlash(resolved);  // the root must not become a leading "//"
  const char separator[2] = {OS_FILE_SEPARATOR, '\0'};
  SStrCat(resolved, sizeof resolved, separator);
  SStrCat(resolved, sizeof resolved, name);
  // The size is not passed in, so out must have room for OS_FILE_PATH_SIZE bytes.
  SStrCpy(out, OS_FILE_PATH_SIZE, resolved);
}

void Fill(const OsPortEntry& entry, OsFileInfo* info) {
  SStrCpy(info->szName, sizeof info->szName, entry.name.c_str());
  SStrCpy(info->szNameLower, sizeof info->szNameLower, entry.name.c_str());
  // Only A to Z are changed, independent of the locale; bytes of other characters stay as they
  // are.
  for (char* c = info->szNameLower; *c; ++c) {
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  }
  info->u32Size = static_cast<uint32_t>(entry.size);
  info->u32OsFileType = entry.type == OS_PORT_ENTRY_FOLDER  ? OS_FILETYPE_DIRECTORY
                        : entry.type == OS_PORT_ENTRY_OTHER ? OS_FILETYPE_SYSTEM
                                                            : OS_FILETYPE_FILE;
  info->u32OsFileAccess = entry.readOnly ? OS_FILEACCESS_READ : OS_FILEACCESS_READWRITE;
  (void)OsTimeFromFileTime(entry.accessed, &info->ostimerecordAccessed);
  (void)OsTimeFromFileTime(entry.written, &info->ostimerecordModified);
}

}  // namespace

EOSSTS OsFileFindFirst(const char* a_szFilename, OsFileInfo* a_posfileinfo) {
  if (!a_szFilename || !a_posfileinfo) {
    OS_FILE_LOG(1, !a_szFilename ? "a_szFilename is null..." : "a_posfileinfo is NULL...");
    return OS_STS_INVALID;
  }
  char spec[OS_FILE_PATH_SIZE];
  OsFilePathCopy(spec, sizeof spec, a_szFilename);
  // The root folder is a path of separators alone; it keeps one.
  const bool root = spec[0] == OS_FILE_SEPARATOR && spec[strspn(spec, "/\\")] == '\0';
  if (root) spec[1] = '\0';
  // With "/a/b/" reduced to "/a/b", FullPathOf splits before b and not after it.
  if (!root) OsFilePathRemoveTrailingSlash(spec);
  // Cleared before the search, so after a failure hFind is null and OsFileFindNext reports nothing
  // found.
  memset(a_posfileinfo, 0, sizeof *a_posfileinfo);
  OsPortEntry entry;
  // A path that does not fit is answered as not found, without a search.
  OsPortFind* find = OsFilePathFits(spec) ? OsPortFindFirst(spec, &entry) : nullptr;
  if (!find) {
    OsSetLastError(OS_ERROR_SUCCESS);
    return OS_STS_FILENOTFOUND;
  }
  // The record now owns the search. A caller that stops before OsFileFindNext runs out has to call
  // OsFileFindClose.
  a_posfileinfo->hFind = find;
  // The root has no name below a parent folder to append, so its path stays the bare separator.
  if (root) {
    SStrCpy(a_posfileinfo->szPath, sizeof a_posfileinfo->szPath, spec);
  } else {
    FullPathOf(spec, entry.name.c_str(), a_posfileinfo->szPath);
  }
  Fill(entry, a_posfileinfo);
  return OS_STS_SUCCESS;
}

EOSSTS OsFileFindNext(OsFileInfo* a_posfileinfo) {
  if (!a_posfileinfo) {
    OS_FILE_LOG(1, "a_posfileinfo is NULL...");
    return OS_STS_INVALID;
  }
  auto* find = static_cast<OsPortFind*>(a_posfileinfo->hFind);
  if (!find) return OS_STS_FILENOTFOUND;
  OsPortEntry entry;
  // At the end the search is closed here and the handle cleared, so calling again just returns not
  // found. The other fields keep the last entry.
  if (!OsPortFindNext(find, &entry)) {
    OsPortFindClose(find);
    a_posfileinfo->hFind = nullptr;
    OsSetLastError(OS_ERROR_SUCCESS);
    return OS_STS_FILENOTFOUND;
  }
  char* token = strrchr(a_posfileinfo->szPath, OS_FILE_SEPARATOR);
  if (!token) {
    OS_FILE_LOG(64, "szToken is null...");
    (void)OsFileFindClose(a_posfileinfo);
    return OS_STS_FILENOTFOUND;
  }
  // Keeps the folder with its separator and swaps the name: "/a/x" becomes "/a/", then "/a/y".
  token[1] = '\0';
  SStrCat(a_posfileinfo->szPath, sizeof a_posfileinfo->szPath, entry.name.c_str());
  Fill(entry, a_posfileinfo);
  return OS_STS_SUCCESS;
}

EOSSTS OsFileFindClose(OsFileInfo* a_posfileinfo) {
  if (!a_posfileinfo) {
    OS_FILE_LOG(1, "a_posfileinfo is NULL...");
    return OS_STS_INVALID;
  }
  OsPortFindClose(static_cast<OsPortFind*>(a_posfileinfo->hFind));
  // Wipes the results along with the handle, so callers copy what they need beforehand.
  memset(a_posfileinfo, 0, sizeof *a_posfileinfo);
  return OS_STS_SUCCESS;
}

int OsFileExists(const char* path) {
  if (!path) {
    OS_FILE_LOG(1, "a_szFilename is NULL");
    return 0;
  }
  // The search is closed again before returning, so only the yes or no remains. Folders count as
  // existing too.
  OsFileInfo info;
  if (OsFileFindFirst(path, &info) != OS_STS_SUCCESS) return 0;
  (void)OsFileFindClose(&info);
  return 1;
}
