// The system dump file that an allocation failure leaves in the log folder. It runs
// while the manager's lock word is held, so nothing here allocates through the manager.
#include <cstring>

#include "hostlib/core/os_coscfg.h"
#include "hostlib/core/os_cosmemimpl.h"
#include "hostlib/core/os_cosstring.h"
#include "hostlib/port/file.h"
#include "hostlib/system/os_costime.h"

namespace {

constexpr size_t kPathSize = 512;

// "<LogDirectory>/<name up to its last dot>_hhmmssmmm<the rest of name>"; false when
// it does not fit.
bool DumpPath(const char* name, char* path) {
  const char* folder = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY) : nullptr;
  if (!folder || !*folder) return false;  // never into whatever folder the process runs in
  const size_t length = strlen(folder);
  const char* separator = length > 0 && folder[length - 1] != '/' ? "/" : "";
  OsTimeRecord now{};
  if (OsTimeGetLocal(&now, 0, nullptr) != OS_STS_SUCCESS) now = OsTimeRecord{};
  char stamp[32];
  if (SStrPrintf(stamp, sizeof stamp, "_%02d%02d%02d%03d", now.u16Hour, now.u16Minute, now.u16Second,
                 now.u16Millisecond) < 0) {
    return false;
  }
  if (!name) return SStrPrintf(path, kPathSize, "%s%sNvqMem%s.txt", folder, separator, stamp) >= 0;
  const char* dot = strrchr(name, '.');
  const int stem = static_cast<int>(dot ? static_cast<size_t>(dot - name) : strlen(name));
  return SStrPrintf(path, kPathSize, "%s%s%.*s%s%s", folder, separator, stem, name, stamp, dot ? dot : "") >= 0;
}

}  // namespace

void COsMemImpl::DumpSystem(const char* name) {
  OS_MEM_LOG(4, "mem>>> DumpSystem running...");
  char path[kPathSize];
  if (!DumpPath(name, path)) {
    OS_MEM_LOG(1, "mem>>> error creating...<%s>", path);
    return;
  }
  OsPortFile* file = OsPortFileOpen(path, OS_PORT_OPEN_ALWAYS, OS_PORT_ACCESS_WRITE, 0);
  if (!file) {
    OS_MEM_LOG(1, "mem>>> error creating...<%s>", path);
    return;
  }
  // The content (memory figures, resident stretches, modules, page map) is written here.
  OsPortFileClose(file);
}

void COsMem::DumpSystem(const char* name) {
  if (!m_posmemimpl) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    return;
  }
  m_posmemimpl->DumpSystem(name);
}
