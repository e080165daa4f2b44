#pragma once
// The path of an outside program the library runs (a system tool such as a USB lister or
// a DNS-SD browser). The simulation build looks for a stand-in of the same file name in
// the folder NVQ_TOOLSDIR names, when that is set; every other build, and an unset
// setting, runs the real path.
#include <cstddef>

// Writes the path to run for realPath into out: false (out emptied) when it does not fit.
bool OsToolPath(const char* realPath, char* out, size_t size);
