#pragma once
// Shared libraries loaded at run time.

// Loads the library at path (RTLD_NOW | RTLD_LOCAL): a new reference, or null with
// the last error 126 and the loader's reason in *reason (may be null).
void* OsPortLibraryLoad(const char* path, const char** reason);
// The library of that name or path when it is already in the process, else null (last
// error 126). Takes no reference: the handle stays valid while its other users keep it.
void* OsPortLibraryFind(const char* name);
// The address of an exported symbol, or null (last error 127).
void* OsPortLibrarySymbol(void* module, const char* name);
// Gives back a module that was loaded by name; null does nothing.
void OsPortLibraryFree(void* module);
