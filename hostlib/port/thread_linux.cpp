#include "hostlib/port/thread.h"

#include <sched.h>
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

void OsPortYield() { sched_yield(); }

uint64_t OsPortThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

bool OsPortThreadIsAlive(uint64_t threadId) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%llu", static_cast<unsigned long long>(threadId));
  return access(path, F_OK) == 0;
}
