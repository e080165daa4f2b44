#pragma once
// Modules of the process: the program and the shared libraries it loaded.
#include <cstddef>

// The handle of the program itself.
void* OsPortModuleProgram();
// The full path of a module (null or the program's handle: the program); its length,
// or 0 with the last error set when it cannot be told or does not fit.
size_t OsPortModuleFileName(void* module, char* out, size_t size);
// True when a shared library of that file name is loaded in the process.
bool OsPortModuleLoaded(const char* fileName);
// The full path of the module whose code or data holds address (the program when
// the address lies in it); its length, or 0 with the last error set.
size_t OsPortModuleFileNameOfAddress(const void* address, char* out, size_t size);
