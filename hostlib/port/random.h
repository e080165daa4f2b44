#pragma once
#include <cstddef>

// Fills buffer with size bytes from the system's random source; false (last error
// set) when the source fails.
[[nodiscard]] bool OsPortRandomBytes(void* buffer, size_t size);
