#pragma once
// Inside of the thread unit; its files all log under the unit's name.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hostlib/core/os_coslog.h"
#include "hostlib/port/event.h"
#include "hostlib/port/thread.h"
#include "hostlib/system/os_costhread.h"

#define OS_THREAD_SOURCE "os_costhread.cpp"
#define OS_THREAD_LOG(level, ...) OS_LOG_AT(OS_THREAD_SOURCE, level, __VA_ARGS__)
#define OS_THREAD_TRACE(level, ...)                                \
  do {                                                             \
    if (OsLogGetLevel() != 0) OS_THREAD_LOG((level), __VA_ARGS__); \
  } while (0)

constexpr uint32_t kOsThreadStillActive = 259;
constexpr size_t kOsThreadNameSize = 512;

// One started system thread, shared by its object and the thread itself; the last
// of the two to let go frees it. An abandoned thread keeps it after its object
// went idle, so the thread never writes into an object that is no longer its own.
struct OsThreadRun {
  std::atomic<int> refs{2};
  volatile uint32_t ownerLock = 0;  // guards owner
  COsThreadImpl* owner = nullptr;   // null once the object let the thread go
  COsThread* handle = nullptr;
  OsThreadProc procedure = nullptr;
  std::atomic<bool> ended{false};  // the thread has left its procedure for good
  uint32_t exitCode = kOsThreadStillActive;

  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

class COsThreadImpl {
 public:
  explicit COsThreadImpl(COsThread* handle) : m_handle(handle) {}

  std::atomic<void*> m_pvArg{nullptr};
  OsThreadProc m_procedure = nullptr;
  std::atomic<int32_t> m_state{3};
  std::atomic<int32_t> m_runRequest{1};
  std::atomic<int32_t> m_result{0};
  char m_szName[kOsThreadNameSize] = {};
  std::atomic<uint64_t> m_affinity{0};
  volatile uint32_t m_lock = 0;  // guards the stop path
  std::atomic<bool> m_started{false};
  OsThreadRun* m_run = nullptr;  // the thread handle; null when none
  OsPortThreadHandle m_port = 0;
  std::atomic<uint64_t> m_threadId{0};
  std::atomic<OsPortEvent*> m_hEvent{nullptr};
  COsThread* m_handle;

  // The stop path; true when the calling thread must end afterwards.
  bool StopPath(bool ignoreSelf, int32_t timeoutMs);
  // Closes the thread handle and the event and returns to idle: an ended thread is
  // joined, one still running is abandoned.
  void Close();
  bool IsSelf() const;
};

// The thread-side end of a run: marks the object ended (while it is still the
// run's owner), publishes the exit code and drops the thread's reference.
void OsThreadRunFinish(OsThreadRun* run, uint32_t exitCode);
// The process-wide thread affinity mask; 0 unless one was stored.
uint64_t OsThreadStoredAffinity();
// The run of the calling thread, null on a thread no COsThread started.
OsThreadRun* OsThreadCurrentRun();
