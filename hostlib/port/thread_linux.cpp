/*
 * Runs threads on pthreads and names each by two numbers: the pthread handle, used to join, detach
 * or bind it, and the kernel id, used to find it under /proc. Creation blocks until the new thread
 * has reported its kernel id, so the caller gets both together. A created thread must be either
 * joined or detached for its resources to be freed.
 */
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/thread.h"

static_assert(sizeof(pthread_t) <= sizeof(OsPortThreadHandle), "a thread handle holds a pthread_t");

namespace {

thread_local bool t_exiting = false;

// Handed to the new thread; it reports its kernel id before it runs the routine.
struct Launch {
  OsPortThreadRoutine routine;
  void* arg;
  uint64_t threadId;
  sem_t ready;
};

void* Trampoline(void* p) {
  Launch* launch = static_cast<Launch*>(p);
  // Copied before the post, because launch lives on the creator's stack and may be gone right
  // after it.
  OsPortThreadRoutine routine = launch->routine;
  void* arg = launch->arg;
  launch->threadId = OsPortThreadId();
  sem_post(&launch->ready);  // launch belongs to the creator from here on
  return routine(arg);
}

pthread_t Native(OsPortThreadHandle handle) { return static_cast<pthread_t>(handle); }

}  // namespace

void OsPortYield() { sched_yield(); }

uint64_t OsPortThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

bool OsPortThreadIsAlive(uint64_t threadId) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%llu", static_cast<unsigned long long>(threadId));
  return access(path, F_OK) == 0;
}

bool OsPortThreadCreate(OsPortThreadRoutine routine, void* arg, OsPortThreadHandle* handle, uint64_t* threadId) {
  Launch launch{routine, arg, 0, {}};
  if (sem_init(&launch.ready, 0, 0) != 0) {
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  pthread_t thread;
  const int err = pthread_create(&thread, nullptr, Trampoline, &launch);
  if (err != 0) {
    sem_destroy(&launch.ready);
    // pthread_create returns its error instead of setting errno; EAGAIN, a lack of resources, is
    // reported as out of memory.
    OsSetLastErrorFromErrno(err == EAGAIN ? ENOMEM : err);
    return false;
  }
  // A signal must not end the wait early: the new thread still uses launch.
  while (sem_wait(&launch.ready) != 0 && errno == EINTR) {
  }
  sem_destroy(&launch.ready);
  *handle = static_cast<OsPortThreadHandle>(thread);
  *threadId = launch.threadId;
  return true;
}

void OsPortThreadJoin(OsPortThreadHandle handle) { pthread_join(Native(handle), nullptr); }

void OsPortThreadDetach(OsPortThreadHandle handle) { pthread_detach(Native(handle)); }

OsPortThreadHandle OsPortThreadSelf() { return static_cast<OsPortThreadHandle>(pthread_self()); }

void OsPortThreadExit() {
  // Set before the unwinding starts, since handlers met on the way ask for it.
  t_exiting = true;
  pthread_exit(nullptr);
}

bool OsPortThreadExiting() { return t_exiting; }

bool OsPortThreadSetAffinity(OsPortThreadHandle handle, uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (mask & (1ull << cpu)) CPU_SET(cpu, &set);
  }
  const int err = pthread_setaffinity_np(Native(handle), sizeof set, &set);
  if (err != 0) OsSetLastErrorFromErrno(err);
  return err == 0;
}

bool OsPortThreadSetIdealProcessor(OsPortThreadHandle, uint32_t) { return true; }

bool OsPortProcessAffinity(uint64_t* processMask, uint64_t* systemMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The process id is also the main thread's kernel id, so this reads that thread's binding, not
  // the caller's.
  if (sched_getaffinity(getpid(), sizeof set, &set) != 0) {
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set)) mask |= 1ull << cpu;
  }
  // Eight processors give 0xFF. From 64 on all bits are set directly, as a shift by 64 is
  // undefined.
  const long count = sysconf(_SC_NPROCESSORS_CONF);
  *processMask = mask;
  *systemMask = count >= 64 ? ~0ull : (count <= 0 ? mask : (1ull << count) - 1);
  return true;
}
