// Stand-ins of outside programs for the simulation build (os_costoolpath.h).
#include "hostlib/scanner/os_costoolpath.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hostlib/port/env.h"

#ifndef NVQ_SIMULATION
#define NVQ_SIMULATION 0
#endif

bool OsToolPath(const char* realPath, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (realPath == nullptr) return false;
  std::string path = realPath;
  std::string folder;
  if (NVQ_SIMULATION && OsPortEnvGetString("NVQ_TOOLSDIR", &folder) && !folder.empty()) {
    const char* slash = strrchr(realPath, '/');
    path = folder + "/" + (slash != nullptr ? slash + 1 : realPath);
  }
  if (path.size() >= size) return false;
  memcpy(out, path.c_str(), path.size() + 1);
  return true;
}
