/*
 * Looks up one environment variable and finds the paths of the running program and of the module
 * this code is linked into, the program's path serving when the module's is unknown.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "hostlib/port/environment.h"
#include "hostlib/port/lasterror.h"

bool OsPortGetEnv(const char* name, std::string* out) {
  const char* value = name ? getenv(name) : nullptr;
  if (!value) {
    OsSetLastError(OS_ERROR_ENVVAR_NOT_FOUND);
    return false;
  }
  *out = value;
  return true;
}

bool OsPortProgramPath(std::string* out) {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n < 0) return OsSetLastErrorFromErrno(errno), false;
  // readlink writes no terminator, so its count gives the length.
  out->assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

bool OsPortModulePath(std::string* out) {
  Dl_info info{};
  // The function's own address lies in the module sought, so dladdr names that module.
  if (dladdr(reinterpret_cast<void*>(&OsPortModulePath), &info) == 0 || !info.dli_fname || !*info.dli_fname) {
    return OsPortProgramPath(out);
  }
  *out = info.dli_fname;
  return true;
}
