#pragma once
// Threads of the scanner programs: an abstract task with a spawn that waits for the
// new thread to start, the thread-creation steps with their console lines, and the
// thread banner, CPU-affinity and scheduler helpers. Results are 0 or -1 (bool for
// the helpers); a broken precondition goes to AssertFailed.
#include <pthread.h>

#include <cstddef>
#include <memory>
#include <string>

#include "Shared/common/src/ThreadBanner.h"

class CTask {
 public:
  static constexpr size_t kMinStackSize = 16384U;

  CTask();
  // Cancels a thread still running and never joins it. Callers must not delete a
  // running task: its thread may still be in Run() or OnStart() on this object.
  // No program does; stop the body (or Kill and wait for it) first.
  virtual ~CTask();
  CTask(const CTask&) = delete;
  CTask& operator=(const CTask&) = delete;

  // Starts the thread "name" (unused is not read; stackSize 0 keeps the system's).
  // startWaitMs -1 waits for the thread's start signal without limit, 0 not at all
  // (0 at once), any other value until its deadline; a missed start kills the task.
  [[nodiscard]] int Spawn(const char* name, int priority, int unused, int stackSize, int startWaitMs = -1);
  // Cancels the thread; -1 keeps the task spawned when the cancel fails.
  [[nodiscard]] int Kill();
  bool IsSpawned() const { return m_pSpawn != nullptr; }
  const std::string& Name() const { return m_Name; }

  // A detached thread running entry(arg); its id in *id. Each failing step prints
  // "<name>: <step> errno=<n>" and no thread results.
  [[nodiscard]] static int CreateThread(const char* name, int priority, int unused, int stackSize,
                                        void* (*entry)(void*), void* arg, pthread_t* id);
  static pthread_t GetCurrentId();
  [[nodiscard]] static int Cancel(pthread_t id);
  static int Sleep(unsigned milliseconds);
  // Tasks are not looked up by name: always -1 with id 0.
  [[nodiscard]] static int FindTask(const char* pTaskName, pthread_t* id);

 protected:
  // Runs in the new thread before the spawner is released.
  virtual void OnStart();
  // The thread's body; its result is the thread's result.
  virtual int Run() = 0;

 private:
  struct SpawnRecord;
  struct EntryArg;
  static void* TaskEntry(void* arg);

  std::string m_Name;
  std::shared_ptr<SpawnRecord> m_pSpawn;  // shared with the thread while it runs
};

// The policy and priority a thread creation asks for: below 1 time-sharing at that
// priority, else round-robin clamped to [rrMin, rrMax].
struct CTaskSchedule {
  int policy;
  int priority;
};
CTaskSchedule CTaskChooseSchedule(int priority, int rrMin, int rrMax);
// The stack size a creation sets: 0 (the system's) for 0, else at least 16,384.
size_t CTaskStackSize(int stackSize);

// Pins the calling thread to cpu; true also when cpu is not below the configured
// count (nothing changes then).
[[nodiscard]] bool SetCpuAffinity(int cpu);
// Lets the calling thread run on every configured CPU.
[[nodiscard]] bool SetCpuAffinityAll();
int GetCpuCount();
// Priority 0 is time-sharing, anything else round-robin at that priority.
[[nodiscard]] bool SetThreadScheduler(int priority);
