#pragma once
// Processes of this machine as /proc shows them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OsPortProcessEntry {
  uint64_t u64Id;
  char szImage[128];  // the program's file name; empty when it cannot be told
};

uint64_t OsPortProcessId();
// Whether the process runs with the superuser's rights.
bool OsPortProcessIsPrivileged();
// The user id the process acts as (its effective user).
uint32_t OsPortProcessUserId();
// When the process started, in seconds since 1970 UTC: false with the last error.
[[nodiscard]] bool OsPortProcessStartTime(uint64_t processId, int64_t* seconds);
// Every living process of the machine (zombies left out) into entries: false with the
// last error, 122 when there are more than capacity.
[[nodiscard]] bool OsPortProcessList(OsPortProcessEntry* entries, size_t capacity, size_t* count);

// Who a child runs as when it is not the caller: a user, its primary group and its
// supplementary groups, taken by the child before its program starts.
struct OsPortIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  std::string name;  // the user's name and home folder, for the child's environment
  std::string home;
};
// The identity of user uid as the user database gives it (its groups as the group
// database lists them): false with last error 1332 when no such user is known.
[[nodiscard]] bool OsPortUserIdentity(uint32_t uid, OsPortIdentity* identity);

// Child processes. A child is started without a shell: the argument vector reaches it
// as given. It holds only descriptors 0 to 2: those the request names, else the
// caller's.
struct OsPortSpawnRequest {
  const char* program;    // a path; a name without '/' is looked up in PATH
  char* const* argv;      // null-terminated
  char* const* envp;      // null-terminated: the child's whole environment
  const char* directory;  // the child's working directory; null or empty: the caller's
  int stdio[3];           // descriptors that become 0, 1 and 2; -1 keeps the caller's
  // Null: the child runs as the caller. Otherwise it takes this identity (groups, then
  // group, then user) before its program starts; the program must then be named by a
  // path. Only the superuser may start a child as another user: anyone else gets last
  // error 5 for an identity not its own.
  const OsPortIdentity* identity = nullptr;
};
// false with the last error (the child was not started).
[[nodiscard]] bool OsPortSpawn(const OsPortSpawnRequest& request, uint64_t* processId);
// Collects an ended child of this process (with wait, waits for it to end): false
// when it was not collected. exitStatus (may be null) gets the wait status.
bool OsPortProcessReap(uint64_t processId, bool wait, int* exitStatus);
// Ends a child of this process at once (it cannot catch it).
void OsPortProcessKill(uint64_t processId);
// A pipe, both ends close-on-exec and above descriptor 2; with nonBlockingRead the read
// end does not block (never for an end a child reads). false with the last error.
[[nodiscard]] bool OsPortPipeCreate(int* readEnd, int* writeEnd, bool nonBlockingRead);
// Bytes read from a non-blocking pipe end: > 0 bytes, 0 the writers are gone,
// -1 nothing to read now, -2 failure (last error set).
int64_t OsPortPipeRead(int fd, void* buffer, size_t size);
void OsPortPipeClose(int fd);
