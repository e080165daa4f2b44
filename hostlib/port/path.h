#pragma once
// Path facts of the file system.
#include <cstddef>

// The absolute form of path, made lexically: a relative path is joined to the current
// directory, "." and ".." components are resolved and separator runs collapse; links
// are not followed and nothing needs to exist. Returns the length written (without the
// terminator); when out is too small nothing is written and the size needed (terminator
// included) is returned; 0 with the last error set on failure (an empty path: 123).
size_t OsPortFullPathName(const char* path, char* out, size_t size);

// True when a file or folder of that name exists; a name with '*' or '?' is a pattern
// that must match at least one entry.
bool OsPortPathExists(const char* path);
