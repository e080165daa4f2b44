#include <dlfcn.h>

#include "hostlib/port/library.h"

void OsPortLibraryFree(void* module) {
  if (module) dlclose(module);
}
