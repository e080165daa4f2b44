/*
 * Finds the paths of the program and its libraries from three sources: the /proc/self/exe link,
 * the dynamic loader's records for a handle or file name, and /proc/self/maps for an address.
 * Returned lengths leave out the terminator, and a path that does not fit gives 0 and an error,
 * not a shortened path.
 */
#include "hostlib/port/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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
  // Compares the part after the last slash, case included: /usr/lib/libx.so.1 matches libx.so.1
  // but not libx.so. Entries without a name are passed over.
  if (*path && strcmp(slash ? slash + 1 : path, search->name) == 0) search->found = true;
  // A value other than 0 ends the loader's walk.
  return search->found ? 1 : 0;
}

size_t ProgramPath(char* out, size_t size) {
  if (!size) return OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER), 0;
  const ssize_t n = readlink("/proc/self/exe", out, size);
  if (n < 0) return OsSetLastErrorFromErrno(errno), 0;
  // readlink cuts silently and adds no terminator, so a full buffer counts as too small: with size
  // 8, a path of 7 bytes fits and one of 8 does not.
  if (static_cast<size_t>(n) >= size) return OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER), 0;
  out[n] = '\0';
  return static_cast<size_t>(n);
}

}  // namespace

void* OsPortModuleProgram() {
  // Opened once and kept, so later calls return the same handle.
  static void* const s_program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  return s_program;
}

size_t OsPortModuleFileName(void* module, char* out, size_t size) {
  if (!module || module == OsPortModuleProgram()) return ProgramPath(out, size);
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return OsSetLastError(OS_ERROR_INVALID_HANDLE), 0;
  // The loader records the main program under an empty name.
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

size_t OsPortModuleFileNameOfAddress(const void* address, char* out, size_t size) {
  // The kernel's map names every mapped file by its absolute path, the program as well
  // as the libraries, whatever name they were started or loaded under.
  FILE* maps = fopen("/proc/self/maps", "re");
  if (!maps) return OsSetLastErrorFromErrno(errno), 0;
  const auto wanted = reinterpret_cast<uintptr_t>(address);
  char line[4096 + 128];
  size_t result = 0;
  bool found = false;
  while (!found && fgets(line, sizeof line, maps)) {
    unsigned long start = 0, end = 0;
    int pathAt = 0;
    // Skipped fields and %n do not count, so 2 is a full match; pathAt stays 0 unless the scan got
    // as far as the path column.
    if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &pathAt) < 2 || pathAt == 0) continue;
    // The end address is exclusive.
    if (wanted < start || wanted >= end) continue;
    found = true;
    char* path = line + pathAt;
    path[strcspn(path, "\n")] = '\0';
    const size_t n = strlen(path);
    // Anonymous memory and names such as [heap] or [stack] belong to no file.
    if (path[0] != '/') {
      OsSetLastError(OS_ERROR_MOD_NOT_FOUND);
    } else if (n >= size) {
      OsSetLastError(OS_ERROR_INSUFFICIENT_BUFFER);
    } else {
      memcpy(out, path, n + 1);
      result = n;
    }
  }
  fclose(maps);
  // A mapping that was found has already set its own error where one applied.
  if (!found) OsSetLastError(OS_ERROR_MOD_NOT_FOUND);
  return result;
}
