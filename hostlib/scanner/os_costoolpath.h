#pragma once
// The outside command-line tools the discovery code starts (the DNS-SD browser and its
// kin) are named by their real paths. The simulation build honours NVQ_TOOLSDIR, a folder
// of stand-ins looked in by the tool's file name, so tests run scripts of their own in
// their place; a release build always starts the real program.
#include <cstddef>

// out (size bytes) receives the path to start for the tool whose real path is real.
// false, out empty, when the path does not fit.
bool OsToolPath(char* out, size_t size, const char* real);
