#pragma once
// Threads and processes of the host library. Every background thread is a
// COsThread: one system thread at a time, a display name, a wake-up event and a
// run request the owner sets to ask the thread to stop. Thread procedures follow
// one pattern, which Stop relies on:
//
//   uint32_t Proc(COsThread* thread) {
//     Work* work = static_cast<Work*>(thread->GetArg());
//     while (thread->GetRunState() == 1) {
//       const EOSSTS woke = thread->EventWait(periodMs, __FILE__, __LINE__);
//       if (thread->GetRunState() != 1) break;
//       if (woke == OS_STS_TIMEOUT) work->Periodic(); else if (woke == OS_STS_SUCCESS) work->OnEvent(); else break;
//     }
//     work->Release();
//     thread->Exit();
//     return 0;
//   }
//
// A thread that ignores a stop for the whole time-out is abandoned, not killed:
// the object goes idle at once and the thread runs on detached until it returns.
// The COsThread and whatever its procedure uses must outlive such a thread.
// Deleting the object from its own thread does not end the thread: the procedure
// runs on (touching the object no more) and its thread ends when it returns.
#include <cstdint>

#include "hostlib/base/os_types.h"

class COsThread;
class COsThreadImpl;

// The thread's function; its result is the thread's exit code.
typedef uint32_t (*OsThreadProc)(COsThread* thread);

class COsThread {
 public:
  COsThread();
  ~COsThread();
  COsThread(const COsThread&) = delete;
  COsThread& operator=(const COsThread&) = delete;

  // 0 started; 3 null procedure; 1 already running or the system refused.
  EOSSTS Start(const char* name, OsThreadProc procedure, void* argument);
  // Asks the thread to stop and waits up to timeoutMs for it; always 0.
  EOSSTS Stop(bool ignoreSelf, int32_t timeoutMs);
  // 0 ended or never started; 5 time-out (a negative time-out waits 999,999,999 ms).
  EOSSTS ThreadWait(int32_t timeoutMs);
  // Called by the thread: 0 woken (the wake-up is consumed), 5 time-out, 1 failure.
  EOSSTS EventWait(int32_t timeoutMs, const char* file, int line);
  // Sets (nonzero) or resets the wake-up event: nonzero when done, 0 without event.
  int EventSet(int set);
  // Stores the run request (1 keep running, 2 stop); with wake, only for a running
  // thread without a pending stop (1 idle, 4 stop pending), and the thread is woken.
  EOSSTS SetRunState(int32_t runRequest, bool wake);
  // Called by the thread: ends it with exit code 0. From another thread: logged, returns.
  void Exit();
  void* GetArg();
  int32_t GetRunState();
  // 1 running, 3 idle or ended.
  int32_t GetState();
  uint64_t GetThreadId();
  // 2 while the system thread is alive, else 1.
  int32_t IsRunning();
  void SetResult(int32_t result);
  int32_t GetResult();
  uint64_t GetAffinity();
  // 0 applied or nothing to do; 1 failure. A mask of 0 stands for GetAffinity().
  EOSSTS SetAffinity(uint64_t mask);

  // One child process per object, started without a shell: program is its path (a
  // name without '/' is looked up in PATH), arg0 its argv[0], then up to 31 further
  // arguments ending at the first null or empty one; the list ends with a null
  // pointer. The working directory is the program's folder. 0 started; 1 failure.
  EOSSTS Spawn(int32_t flags, const char* program, const char* arg0, ...);
  // The user whose identity the children of later Spawn calls take: its primary and
  // supplementary groups, and its name and home folder in the child's environment
  // (USER, LOGNAME, HOME). -1, the default, keeps the caller's. Only the superuser may
  // start a child as another user: for anyone else such a Spawn fails, as it does for a
  // user the user database does not know.
  void SetSpawnUser(int64_t userId);
  // The next line of the child's standard output or error (OS_SPAWNFLAGS_STDIO), line
  // feed included, into buffer (zeroed first); a line must be shorter than size. 0 a
  // line; 5 time-out; 8 cancelled; 13 the child ended and all it wrote was handed out;
  // 1 failure (a line too long stays for a larger buffer).
  EOSSTS SpawnReadLine(char* buffer, uint32_t size, uint32_t* length, int32_t timeoutMs);
  // The bytes one of the two streams holds now, at most size; the codes of SpawnReadLine.
  EOSSTS SpawnRead(char* buffer, uint32_t size, uint32_t* count, int32_t timeoutMs);
  // From any thread: ends a blocked read (and every later one of this child) with 8.
  void SpawnCancel();
  // 0 the child ended (or there is none); 5 time-out.
  EOSSTS SpawnWait(int32_t timeoutMs);
  // Ends the child at once and waits up to timeoutMs for it.
  void SpawnTerminate(int32_t timeoutMs);
  bool SpawnIsRunning();
  // The child's waitable handle (a descriptor, readable once it ended) while it runs,
  // else 0.
  uint64_t SpawnGetProcess();

 private:
  COsThreadImpl* m_posthreadimpl;
};

// Stores mask as the process-wide thread affinity and applies it to the calling
// thread (0 stands for the process mask): 0 applied or nothing to do; 1 failure.
EOSSTS OsThreadSetAffinity(uint64_t mask);
// Spawn flags. Only RETRY, NORETRY and STDIO act on this platform; NOQUOTES shapes the
// traced command line; FROMSERVICE is refused (no other user's session to start in).
// Other bits are traced and have no effect.
constexpr int32_t OS_SPAWNFLAGS_NOWINDOW = 0x001;
constexpr int32_t OS_SPAWNFLAGS_NEWCONSOLE = 0x004;
constexpr int32_t OS_SPAWNFLAGS_NODESKTOP = 0x010;
constexpr int32_t OS_SPAWNFLAGS_NOQUOTES = 0x040;
constexpr int32_t OS_SPAWNFLAGS_RETRY = 0x080;
constexpr int32_t OS_SPAWNFLAGS_FROMSERVICE = 0x100;
constexpr int32_t OS_SPAWNFLAGS_NORETRY = 0x200;
constexpr int32_t OS_SPAWNFLAGS_STDIO = 0x400;

// Stores the process-wide mask only; threads started later apply it.
void OsThreadStoreAffinity(uint64_t mask);
// The kernel id of the calling thread.
uint64_t OsThreadGetId();
// Whether a thread of this process with that kernel id still runs.
bool OsThreadIsAlive(uint64_t threadId);
// A waitable handle is a pollable descriptor (readable = signalled): true when a
// zero-time wait on it times out.
bool OsHandleIsUnsignalled(int handle);

// Integrity classes and their display names (OsProcessIntegrityName).
enum EOSINTEGRITY : int32_t {
  OS_INTEGRITY_UNDEFINED = 0,
  OS_INTEGRITY_PROTECTEDLOW = 1,
  OS_INTEGRITY_LOW = 2,
  OS_INTEGRITY_PROTECTEDMEDIUM = 3,
  OS_INTEGRITY_MEDIUM = 4,
  OS_INTEGRITY_PROTECTEDHIGH = 5,
  OS_INTEGRITY_HIGH = 6,
  OS_INTEGRITY_LAST = 7,
};
// "undefined" ... "high", "last"; "last" for a value out of range.
const char* OsProcessIntegrityName(int32_t integrity);

uint64_t OsProcessGetId();
// Computed once per process: 6 for a process of the superuser, else 4.
int32_t OsProcessGetIntegrity();
// Start of a process (0: this one) in seconds since 1970 UTC; 0 on failure.
int64_t OsProcessGetStartTime(uint64_t processId);
// Whether a program (service false) or a service runs: 0 found, 1 not found or
// failure. Up to count ids are stored in ids (zeroed first); count 0 only asks.
EOSSTS OsProcessFind(const char* name, bool service, uint64_t* ids, uint32_t count);
// Arms a wake-up seconds ahead, then suspends (or hibernates) the machine and
// returns after it resumed; with hybrid it starts a shutdown instead. 0; 1 failure.
EOSSTS OsPowerSuspend(bool hibernate, int32_t seconds, bool hybrid);

// Stands for the calling thread wherever a thread id is taken (never a kernel id).
constexpr uint64_t OS_THREAD_CURRENT = UINT64_MAX;

// A processor breakpoint on an address, set on one thread of this process by a
// short-lived editing thread (the target's debug registers are edited while it is
// suspended). A hit raises SIGTRAP in the thread that touched the address: a debugger
// stops there; without one the process ends with a core dump.
struct OsHwBp {
  void* pvAddress;
  uint64_t u64Thread;     // the kernel thread id, or OS_THREAD_CURRENT
  uint32_t u32Condition;  // 0 execution, 1 read or write, 2 write
  uint32_t u32Size;       // 0 one byte, 1 two, 2 four, 3 eight
  uint32_t u32Register;   // the debug register used, 0-3
  uint8_t u8Operation;    // 1 set, 0 remove
  uint8_t u8Success;      // set by the editing thread when the change took effect

  // The new record, or null on any failure (a condition or size out of range, a thread
  // not of this process, all four registers in use, a step that failed).
  static OsHwBp* Set(uint64_t thread, uint32_t condition, uint32_t size, void* address);
  // Frees the record and nulls the pointer when the breakpoint was removed; otherwise
  // the caller keeps the record (the breakpoint may still be armed). Null does nothing.
  static void Remove(OsHwBp** record);
};

// A field of bits bits at position shift of a debug-control word set to value.
uint64_t OsHwBpSetBits(uint64_t word, int shift, int bits, uint64_t value);
