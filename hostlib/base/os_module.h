#pragma once
// The module the library runs in, its file name, and full path names taken under the
// path lock (the current folder held still against the library's own changes).
#include <cstddef>

// The library's module (the program itself unless a host stored its own handle in
// g_oscfgmodulehandle before the first use) and whether a host supplied it.
extern void* g_oscfgmodulehandle;
void* OsCfgModuleHandle();
bool OsCfgModuleHandleIsSupplied();
// Full UTF-8 path of a module (null = the program); out is emptied first.
void OsCfgModuleFileName(void* module, char* out, size_t size, bool log);
// The absolute form of path under the path lock: its length, or the size needed
// (terminator included) when it does not fit, 0 on failure. The narrow form works on
// the bytes of the name; the wide form refuses (last error 123) a text that does not
// convert to UTF-8 and back unchanged, never substituting characters.
size_t LockGetFullPathNameUtf8(const char* path, char* out, size_t size);
size_t LockGetFullPathName(const char16_t* path, char16_t* out, size_t length);
