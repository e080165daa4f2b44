// The module identity and the path lock.
#include "hostlib/base/os_module.h"

#include <cstring>
#include <mutex>
#include <string>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_format.h"
#include "hostlib/base/os_spinlock.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/module.h"
#include "hostlib/port/path.h"

namespace {

volatile uint32_t g_pathLock = 0;
const char kModuleSentinel[] = "OSCFG_APPLICATION_PATH";

}  // namespace

// A host that loads the library as a module may store its own handle here first.
void* g_oscfgmodulehandle = const_cast<char*>(kModuleSentinel);

namespace {

std::once_flag g_moduleOnce;
bool g_moduleSupplied = false;

void ResolveModule() {
  std::call_once(g_moduleOnce, [] {
    g_moduleSupplied = g_oscfgmodulehandle != static_cast<const void*>(kModuleSentinel);
    if (!g_moduleSupplied) g_oscfgmodulehandle = OsPortModuleProgram();
  });
}

}  // namespace

void* OsCfgModuleHandle() {
  ResolveModule();
  return g_oscfgmodulehandle;
}

bool OsCfgModuleHandleIsSupplied() {
  ResolveModule();
  return g_moduleSupplied;
}

void OsCfgModuleFileName(void* module, char* out, size_t size, bool log) {
  if (!out || size == 0) return;
  out[0] = '\0';
  char path[510];
  OsSetLastError(OS_ERROR_SUCCESS);
  if (OsPortModuleFileName(module, path, sizeof path) == 0 || OsGetLastError() != OS_ERROR_SUCCESS) {
    if (log) OS_CFG_LOG(64, "GetModuleFileNameW failed...");
    OsSetLastError(OS_ERROR_SUCCESS);
    return;
  }
  char full[OS_CFG_PATH];
  const size_t n = LockGetFullPathNameUtf8(path, full, sizeof full);
  if (n == 0 || n >= sizeof full) {
    if (log) OS_CFG_LOG(64, "LockGetFullPathName failed...");
    return;
  }
  SStrNcpy(out, size, full, size - 1);
}

size_t LockGetFullPathNameUtf8(const char* path, char* out, size_t size) {
  if (!path) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The result depends on the process's current directory, which the lock holds still
  // against the library's own changes.
  (void)OsSpinLockAcquire(&g_pathLock);
  const size_t n = OsPortFullPathName(path, out, size);
  OsSpinLockRelease(&g_pathLock);
  return n;
}

size_t LockGetFullPathName(const char16_t* path, char16_t* out, size_t length) {
  if (!path) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Names travel as bytes; a text that does not convert both ways unchanged would name
  // another file, so it is refused rather than given with replacement characters.
  const std::string narrow = OsUtf16ToUtf8(path);
  if (OsUtf8ToUtf16(narrow.c_str()) != path) {
    OsSetLastError(OS_ERROR_INVALID_NAME);
    return 0;
  }
  std::string full(4096, '\0');
  size_t n = LockGetFullPathNameUtf8(narrow.c_str(), &full[0], full.size());
  if (n >= full.size()) {
    full.assign(n, '\0');
    n = LockGetFullPathNameUtf8(narrow.c_str(), &full[0], full.size());
  }
  if (n == 0 || n >= full.size()) return 0;
  full.resize(n);
  const std::u16string wide = OsUtf8ToUtf16(full.c_str());
  if (OsUtf16ToUtf8(wide.c_str()) != full) {
    OsSetLastError(OS_ERROR_INVALID_NAME);
    return 0;
  }
  if (!out || wide.size() + 1 > length) return wide.size() + 1;
  memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  return wide.size();
}
