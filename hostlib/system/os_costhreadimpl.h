#pragma once
// Inside of the thread unit; its files all log under the unit's name.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "hostlib/base/os_logline.h"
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

// One start of a COsThread: everything its thread uses, shared by the object and
// the thread; the last of the two to let go frees it (and closes its event). The
// thread reaches its own block only, so a thread the object abandoned keeps its
// event, run request and result while the next start makes a new block.
struct OsThreadRun {
  ~OsThreadRun() { OsPortEventClose(event); }

  std::atomic<int> refs{2};
  volatile uint32_t ownerLock = 0;  // guards owner
  COsThreadImpl* owner = nullptr;   // null once the object let the thread go
  COsThread* handle = nullptr;
  OsThreadProc procedure = nullptr;
  void* argument = nullptr;
  OsPortEvent* event = nullptr;  // the wake-up event, manual reset
  uint64_t affinity = 0;         // applied by the thread before its procedure; 0 none
  std::atomic<int32_t> state{1};
  std::atomic<int32_t> runRequest{1};
  std::atomic<int32_t> result{0};
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};  // the thread has left its procedure for good
  std::atomic<uint64_t> threadId{0};
  uint32_t exitCode = kOsThreadStillActive;
  char name[kOsThreadNameSize] = {};  // the display name; fixed before the thread starts

  void Retain() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

// A run held for the length of one call: the calling thread's own run, or the
// object's current one with a reference of its own; null when the object is idle.
class OsThreadRunRef {
 public:
  OsThreadRunRef(OsThreadRun* run, bool counted) : m_run(run), m_counted(counted) {}
  ~OsThreadRunRef() {
    if (m_counted) m_run->Release();
  }
  OsThreadRunRef(const OsThreadRunRef&) = delete;
  OsThreadRunRef& operator=(const OsThreadRunRef&) = delete;
  OsThreadRun* operator->() const { return m_run; }
  explicit operator bool() const { return m_run != nullptr; }
  OsThreadRun* get() const { return m_run; }

 private:
  OsThreadRun* m_run;
  bool m_counted;
};

// The child process of a COsThread and its standard streams. The owner thread spawns
// and reads; only the cancel event and the watched handle are read by other threads.
struct OsThreadChild {
  char* line = nullptr;  // the line buffer, allocated on the first line read
  uint32_t capacity = 0;
  uint32_t fill = 0;
  // Ends of partial lines of one stream that bytes of the other followed (ascending).
  std::deque<uint32_t> cuts;
  int tailStream = -1;  // the stream of the bytes after the last line end; -1 none
  std::atomic<uint64_t> process{0};  // the pidfd while the child is watched, else 0
  uint64_t pid = 0;  // written by the owner at the spawn only
  char* commandLine = nullptr;            // the traced command line
  std::atomic<OsPortEvent*> cancel{nullptr};  // made by the first standard-io spawn, kept
  bool stdio = false;                     // the current child's streams are ours
  int input = -1;                         // our ends: the child's standard input,
  int output = -1;                        // output
  int error = -1;                         // and error (non-blocking)
  int64_t user = -1;                      // the user the next child runs as; -1 the caller
};

class COsThreadImpl {
 public:
  explicit COsThreadImpl(COsThread* handle) : m_handle(handle) {}

  std::atomic<int32_t> m_result{0};  // the starter's slot; a run starts with it
  std::atomic<uint64_t> m_affinity{0};
  volatile uint32_t m_lock = 0;     // guards the stop path
  volatile uint32_t m_runLock = 0;  // guards m_run for callers on any thread
  OsThreadRun* m_run = nullptr;     // the current run; null when idle
  OsPortThreadHandle m_port = 0;    // its system thread
  COsThread* m_handle;
  OsThreadChild m_child;

  // Closes the child's streams and releases its buffers; a child that ended is
  // collected, one still running is let go.
  void ChildRelease();

  // The stop path; true when the calling thread is the one stopped.
  bool StopPath(bool ignoreSelf, int32_t timeoutMs);
  // Closes the current run and returns to idle: an ended thread is joined and its
  // result kept, one still running is abandoned with its run.
  void Close();
  // The calling thread's own run when it is this object's thread (also one the
  // object abandoned), else null.
  OsThreadRun* Mine() const;
  // The calling thread's own run, else the object's current one (held), else null.
  OsThreadRunRef Current();
};

// The thread-side end of a run: marks it ended, publishes the exit code and drops
// the thread's reference.
void OsThreadRunFinish(OsThreadRun* run, uint32_t exitCode);
// The process-wide thread affinity mask; 0 unless one was stored.
uint64_t OsThreadStoredAffinity();
// Applies mask to the calling thread with the setters' log lines: 0 or 1.
EOSSTS OsThreadApplyOwnAffinity(uint64_t mask);
// The run of the calling thread, null on a thread no COsThread started.
OsThreadRun* OsThreadCurrentRun();
// Whether the calling thread is the thread of that object's run (current or abandoned).
bool OsThreadIsOwnThread(const COsThread* thread);
