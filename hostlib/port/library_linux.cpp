/*
 * Wraps the dynamic loader, turning its failures into last-error codes. A handle from the load
 * holds a reference to be given back through the free; one from the find does not.
 */
#include <dlfcn.h>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/library.h"

void* OsPortLibraryLoad(const char* path, const char** reason) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    // The text belongs to the loader and may be overwritten by a later loader call, so a caller
    // that keeps it must copy it.
    if (reason) *reason = why ? why : "";
    OsSetLastError(OS_ERROR_MOD_NOT_FOUND);
  }
  return module;
}

void* OsPortLibraryFind(const char* name) {
  void* module = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (!module) {
    dlerror();
    OsSetLastError(OS_ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // NOLOAD still counted a reference; the handle outlives it while others hold the library.
  dlclose(module);
  return module;
}

void* OsPortLibrarySymbol(void* module, const char* name) {
  dlerror();
  void* symbol = dlsym(module, name);
  // A symbol whose address is null counts as missing.
  if (!symbol) {
    dlerror();
    OsSetLastError(OS_ERROR_PROC_NOT_FOUND);
  }
  return symbol;
}

void OsPortLibraryFree(void* module) {
  if (module) dlclose(module);
}
