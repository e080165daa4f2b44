/*
 * Makes absolute paths by text alone and tests whether a name or pattern exists. The first joins a
 * relative path to the current directory, splits it at each '/' and rebuilds it from the
 * components kept on a stack; the second asks lstat for a plain name and glob for a pattern.
 */
#include "hostlib/port/path.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hostlib/port/lasterror.h"

namespace {

bool CurrentDirectory(std::string* out) {
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    // Only ERANGE is cured by a larger buffer; other errors end the loop.
    if (errno != ERANGE) return OsSetLastErrorFromErrno(errno), false;
    buffer.resize(buffer.size() * 2);
  }
  *out = buffer.data();
  return true;
}

}  // namespace

size_t OsPortFullPathName(const char* path, char* out, size_t size) {
  if (!path || !*path) {
    OsSetLastError(OS_ERROR_INVALID_NAME);
    return 0;
  }
  std::string whole;
  if (path[0] != '/' && !CurrentDirectory(&whole)) return 0;
  whole += '/';
  whole += path;
  std::vector<std::string> parts;
  for (size_t start = 0; start <= whole.size();) {
    size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    const std::string part = whole.substr(start, end - start);
    if (part == "..") {
      // At the root there is nothing to drop: "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  const size_t n = strlen(path);
  if (result.empty() || path[n - 1] == '/') result += '/';  // a folder keeps its trailing separator
  // The zero byte counts: "/a/b" needs size 5. A null out only asks for the size.
  if (result.size() + 1 > size || !out) return result.size() + 1;
  memcpy(out, result.c_str(), result.size() + 1);
  return result.size();
}

bool OsPortPathExists(const char* path) {
  if (!path) return false;
  if (!strpbrk(path, "*?")) {
    struct stat st;
    // lstat looks at the link itself, so a dangling link exists.
    if (lstat(path, &st) == 0) return true;
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  glob_t found;
  const int rc = glob(path, GLOB_NOSORT, nullptr, &found);
  const bool any = rc == 0 && found.gl_pathc > 0;
  globfree(&found);
  if (!any) OsSetLastError(OS_ERROR_FILE_NOT_FOUND);
  return any;
}
