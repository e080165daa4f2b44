#pragma once
// The process's environment and its own image.
#include <string>

// The value of an environment variable; false (last error 203) when it is not set.
bool OsPortGetEnv(const char* name, std::string* out);
// Full path of the running program.
bool OsPortProgramPath(std::string* out);
// Full path of the module (program or shared library) that holds this library.
bool OsPortModulePath(std::string* out);
