// The path of an outside tool: the real one, or its stand-in in the simulation build.
#include "hostlib/scanner/os_costoolpath.h"

#include <cstring>
#include <string>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/env.h"

bool OsToolPath(char* out, size_t size, const char* real) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (real == nullptr) return false;
  std::string path = real;
  std::string folder;
  if (NVQ_SIMULATION && OsPortEnvGetString("NVQ_TOOLSDIR", &folder) && !folder.empty()) {
    const char* slash = strrchr(real, '/');
    path = folder + "/" + (slash != nullptr ? slash + 1 : real);
  }
  if (path.size() >= size) return false;
  memcpy(out, path.c_str(), path.size() + 1);
  return true;
}
