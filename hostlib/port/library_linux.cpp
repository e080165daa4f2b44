#include "hostlib/port/library.h"

#include <dlfcn.h>

void OsPortLibraryFree(void* module) {
  if (module) dlclose(module);
}
