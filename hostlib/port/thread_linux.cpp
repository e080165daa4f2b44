#include "hostlib/port/thread.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

void OsPortYield() { sched_yield(); }

uint64_t OsPortThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }
