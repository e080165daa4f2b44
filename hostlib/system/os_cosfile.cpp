/*
 * Edits file paths as text in the caller's buffers, and asks the system only to resolve a full
 * path, switch file-system redirection or test whether a library exists. The path builders run
 * their text through OsFilePathNormalize, so later steps can look for OS_FILE_SEPARATOR alone.
 * Normalising works in place and never lengthens the text, so a size checked before it still holds
 * afterwards. The redirection state is what lasts between calls: switching off stores a value that
 * switching on needs.
 */
#include "hostlib/system/os_cosfile.h"

#include <strings.h>

#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosinfo.h"
#include "hostlib/base/os_module.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_format.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/path.h"
#include "hostlib/system/os_cosfileimpl.h"


namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

const char kSeparatorText[2] = {OS_FILE_SEPARATOR, '\0'};
const char kDllExtensionUpper[] = ".SO";

// The length test comes first because text + n - m would otherwise point before the text. An empty
// tail matches everything, so with an empty extension AddExtension only normalises.
bool EndsWithNoCase(const char* text, const char* tail) {
  const size_t n = strlen(text), m = strlen(tail);
  return n >= m && strcasecmp(text + n - m, tail) == 0;
}

uint32_t AddExtension(char* path, size_t size, const char* extension) {
  if (!path) {
    OS_LOG(64, "a_szPath is null...");
    return 0;
  }
  if (!EndsWithNoCase(path, extension)) SStrCat(path, size, extension);
  return OsFilePathNormalize(path, OS_FILE_SEPARATOR);
}

}  // namespace

// Two indexes walk one buffer; write never passes read, so no unread character is overwritten.
// With '/', "a//b\c" becomes "a/b/c" and the result is 6, the old length, not the new 5.
uint32_t OsFilePathNormalize(char* path, char separator) {
  if (!path) return 0;
  size_t read = 0, write = 0;
  // Only a pair of the requested kind is skipped here; with '/', a leading "\\" pair collapses to
  // a single '/'.
  if (path[0] == separator && path[1] == separator) read = write = 2;
  while (path[read]) {
    if (!IsSeparator(path[read])) {
      path[write++] = path[read++];
      continue;
    }
    path[write++] = separator;
    while (IsSeparator(path[read])) ++read;
  }
  path[write] = '\0';
  return static_cast<uint32_t>(read);
}

void OsFilePathCopy(char* dest, size_t size, const char* src) {
  if (!dest || !src) return OS_LOG(64, "null argument...%p %d", static_cast<const void*>(dest), static_cast<int>(size));
  if (strlen(src) + 1 > size) {
    OS_LOG(64, "buffer overflow...%u <%s>", static_cast<unsigned>(size), src);
    if (size) dest[0] = '\0';
    return;
  }
  // memmove lets src lie inside dest, so a path can be copied over itself.
  memmove(dest, src, strlen(src) + 1);
  OsFilePathNormalize(dest, OS_FILE_SEPARATOR);
}

// The separator is added unconditionally, since normalising merges doubles: "/a" with "C:\b"
// becomes "/a/\b", then "/a/b".
uint32_t OsFilePathAppend(char* path, size_t size, const char* component) {
  if (component && component[0] && component[1] == ':') {
    OS_TRACE("PathAppend stripping drive letter...<%s>", component);
    component += 2;
  }
  SStrCat(path, size, kSeparatorText);
  SStrCat(path, size, component);
  return OsFilePathNormalize(path, OS_FILE_SEPARATOR);
}

// "a/b//" normalises to "a/b/", returns 4 and leaves "a/b". A lone "/" becomes an empty text.
uint32_t OsFilePathRemoveTrailingSlash(char* path) {
  if (!path) return 0;
  OsFilePathNormalize(path, OS_FILE_SEPARATOR);
  const size_t n = strlen(path);
  if (n && path[n - 1] == OS_FILE_SEPARATOR) path[n - 1] = '\0';
  return static_cast<uint32_t>(n);
}

// "/a/b.txt" gives length 2 and "b.txt". Length 0 also occurs for "/b"; the name equals path only
// when there is no separator. The name points into path, so it lives only as long as that buffer.
void OsFilePathSplit(char* path, uint32_t* dirLength, char** fileName) {
  if (!path) return;
  OsFilePathNormalize(path, OS_FILE_SEPARATOR);
  char* last = strrchr(path, OS_FILE_SEPARATOR);
  if (dirLength) *dirLength = last ? static_cast<uint32_t>(last - path) : 0;
  if (fileName) *fileName = last ? last + 1 : path;
}

uint32_t OsFileAddDllExtension(char* path, size_t size) { return AddExtension(path, size, OS_FILE_DLL_EXTENSION); }

void OsFileAddExeExtension(char* path, size_t size) { AddExtension(path, size, OS_FILE_EXE_EXTENSION); }

EOSSTS OsFileGetFullPath(char* absolute, size_t size, const char* name) {
  if (!absolute) {
    OS_LOG(64, "a_szAbsolute is null...");
    return OS_STS_FAIL;
  }
  if (!name) {
    OS_LOG(64, "a_szName is null...");
    return OS_STS_FAIL;
  }
  // File names are bytes: the name is resolved as it is, never through a conversion
  // that could change it, within the library's path size.
  char resolved[OS_FILE_PATH_SIZE];
  const size_t n = LockGetFullPathNameUtf8(name, resolved, sizeof resolved);
  // n excludes the terminator, so n equal to size is already too long. Absolute stays untouched on
  // failure.
  if (n == 0 || n >= sizeof resolved || n >= size || !OsFilePathFits(resolved)) {
    OS_LOG(64, "LockGetFullPathName failed...<%s>", name);
    OsSetLastError(OS_ERROR_SUCCESS);
    return OS_STS_FAIL;
  }
  memcpy(absolute, resolved, n + 1);
  OsFilePathNormalize(absolute, OS_FILE_SEPARATOR);
  return OS_STS_SUCCESS;
}

EOSSTS OsFileWow64RedirectionUsing(bool on, int machineBits, int processBits, bool (*lookup)(OsWow64Functions*),
                                   OsWow64State* state) {
  if (machineBits == 32 || processBits == 64) return OS_STS_SUCCESS;
  if (!state->resolved) {
    OsWow64Functions found{};
    // Both functions are required, so redirection is never switched off without a way back. A
    // failed lookup is not remembered, and the next call tries again.
    if (!lookup(&found) || !found.disable || !found.revert) {
      OS_LOG(64, "Can't get our redirector functions...");
      OsSetLastError(OS_ERROR_SUCCESS);
      return OS_STS_FAIL;
    }
    state->functions = found;
    state->resolved = true;
  }
  EOSSTS result = OS_STS_SUCCESS;
  if (!on) {
    state->saved = nullptr;
    if (state->functions.disable(&state->saved)) {
      state->off = true;
    } else {
      OS_LOG(64, "Wow64DisableWow64FsRedirection failed...");
      result = OS_STS_FAIL;
    }
  } else if (state->off) {
    if (state->functions.revert(state->saved)) {
      state->off = false;
    } else {
      OS_LOG(64, "Wow64RevertWow64FsRedirection failed...");
      result = OS_STS_FAIL;
    }
    state->saved = nullptr;
  } else {
    OS_TRACE("Attempt to turn redirection on without having turned it off first...");
  }
  OsSetLastError(OS_ERROR_SUCCESS);
  return result;
}

EOSSTS OsFileWow64Redirection(bool on) {
  // Static because the value saved by the off call must survive until the on call.
  static OsWow64State s_state;
  return OsFileWow64RedirectionUsing(on, OsInfoGetLong(OS_CFGINFO_CPU_MACHINEBITS, 0, false),
                                     OsInfoGetLong(OS_CFGINFO_CPU_PROCESSBITS, 0, false), OsPortWow64Functions,
                                     &s_state);
}

int OsFileSharedLibraryExists(const char* name) {
  if (!name) {
    OS_LOG(64, "a_szFilename is null...");
    return 0;
  }
  if (!*name) {
    OS_LOG(64, "a_szFilename is empty...");
    return 0;
  }
  // This only logs: "x.so" goes on and is tested as "x.so.so".
  if (strstr(name, OS_FILE_DLL_EXTENSION) || strstr(name, kDllExtensionUpper))
    OS_LOG(64, "badly formed name (don't include the extension!)...");
  // A name that does not fit with its extension names no library (and never another one).
  if (strlen(name) + strlen(OS_FILE_DLL_EXTENSION) >= OS_FILE_PATH_SIZE) {
    OS_LOG(64, "a_szFilename is too long...<%s>", name);
    return 0;
  }
  char path[OS_FILE_PATH_SIZE];
  OsFilePathCopy(path, sizeof path, name);
  SStrCat(path, sizeof path, OS_FILE_DLL_EXTENSION);
  return OsFileExists(path);
}
