#include "hostlib/port/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostlib/port/lasterror.h"

namespace {

struct Search {
  const char* name;
  bool found;
};

int MatchModule(struct dl_phdr_info* info, size_t, void* data) {
  Search* search = static_cast<Search*>(data);
  const char* path = info->dlpi_name ? info->dlpi_name : "";
  const char* slash = strrchr(path, '/');
  if (*path && strcmp(slash ? slash + 1 : path, search->name) == 0) search->found = true;
  return search->found ? 1 : 0;
}

size_t ProgramPath(char* out, size_t size) {
  if (!size) return OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER), 0;
  const ssize_t n = readlink("/proc/self/exe", out, size);
  if (n < 0) return OsSetLastErrorFromErrno(errno), 0;
  if (static_cast<size_t>(n) >= size) return OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER), 0;
  out[n] = '\0';
  return static_cast<size_t>(n);
}

}  // namespace

void* OsPortModuleProgram() {
  static void* const s_program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  return s_program;
}

size_t OsPortModuleFileName(void* module, char* out, size_t size) {
  if (!module || module == OsPortModuleProgram()) return ProgramPath(out, size);
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return OsSetLastError(OS_ERROR_INVALID_HANDLE), 0;
  if (!map->l_name || !*map->l_name) return ProgramPath(out, size);
  const size_t n = strlen(map->l_name);
  if (n + 1 > size) return OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER), 0;
  memcpy(out, map->l_name, n + 1);
  return n;
}

bool OsPortModuleLoaded(const char* fileName) {
  if (!fileName || !*fileName) return false;
  Search search{fileName, false};
  dl_iterate_phdr(MatchModule, &search);
  return search.found;
}
