#pragma once
// The process environment. Every access goes through one process-wide mutex, so
// readers never see a variable half-changed by another thread. Values are UTF-8
// texts; the "wide" variables of other platforms hold UTF-8 here too, since an
// environment value cannot carry UTF-16's zero bytes. Names are matched exactly
// first, then without case (as the library's callers expect).
#include <cstddef>
#include <string>

// Like the platform's environment read: the value's length when it fits out (size
// bytes, terminator included), else the size needed with the terminator and out left
// untouched; 0 with last error 203 when the variable does not exist.
size_t OsPortEnvGet(const char* name, char* out, size_t size);
// The whole value; false (last error 203) when the variable does not exist.
[[nodiscard]] bool OsPortEnvGetString(const char* name, std::string* value);
// Sets (value non-null) or removes a variable: false with the last error set on failure.
[[nodiscard]] bool OsPortEnvSet(const char* name, const char* value);
// Every entry as "name=value", each followed by a zero byte, the block ending with one
// more zero byte.
std::string OsPortEnvBlock();
