#pragma once
// Processes of this machine as /proc shows them.
#include <cstddef>
#include <cstdint>

struct OsPortProcessEntry {
  uint64_t u64Id;
  char szImage[128];  // the program's file name; empty when it cannot be told
};

uint64_t OsPortProcessId();
// Whether the process runs with the superuser's rights.
bool OsPortProcessIsPrivileged();
// When the process started, in seconds since 1970 UTC: false with the last error.
[[nodiscard]] bool OsPortProcessStartTime(uint64_t processId, int64_t* seconds);
// Every living process of the machine (zombies left out) into entries: false with the
// last error, 122 when there are more than capacity.
[[nodiscard]] bool OsPortProcessList(OsPortProcessEntry* entries, size_t capacity, size_t* count);
