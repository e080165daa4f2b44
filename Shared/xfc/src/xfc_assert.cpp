#include "Shared/xfc/src/xfc_assert.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Shared/common/src/Console.h"
#include "platform/settings/scanner_settings.h"

#ifndef NVQ_PANEL_PROGRAM
#define NVQ_PANEL_PROGRAM 0
#endif

namespace {

// The panel program hands each failing thread to the assertion task; the motion
// program only prints.
constexpr bool kHandOffToTask = NVQ_PANEL_PROGRAM != 0;

std::atomic<CAssertTask*> g_built{nullptr};
// A report raised while handing off (by the queue or the spawn) only prints.
thread_local bool t_handingOff = false;

#if !NVQ_PANEL_PROGRAM
CAssertTask g_motionAssertTask;  // built at start-up, never spawned
struct MotionTaskMark {
  MotionTaskMark() { g_built = &g_motionAssertTask; }
} const g_motionTaskMark;
#endif

// Builds, and on first use spawns, the task; its queue is created only once, so a
// task that could not be spawned never reports an existing queue again.
bool EnsureSpawned(CAssertTask& task) {
  static std::mutex spawnLock;  // two first failures at once spawn one task
  std::lock_guard<std::mutex> lock(spawnLock);
  if (task.IsSpawned()) return true;
  CMessageQueue& queue = task.Queue();
  if (!queue.IsCreated() &&
      queue.Create(ScannerAssertQueueName().c_str(), CAssertTask::kQueueMessages, CAssertTask::kItemSize) != 0) {
    return false;
  }
  (void)task.Spawn("AssertTask", CAssertTask::kPriority, 0, CAssertTask::kStackSize);  // IsSpawned below tells
  return task.IsSpawned();
}

int HandOff() {
  // Built on first use and kept for the rest of the process: tearing it down at
  // exit would cancel its thread while the exit handlers run.
  static CAssertTask& task = *new CAssertTask;
  g_built = &task;
  if (!EnsureSpawned(task)) return 0;
  uint32_t const id = static_cast<uint32_t>(gettid());
  return task.Queue().Send(&id, sizeof id, false);
}

}  // namespace

CAssertTask::~CAssertTask() {
  if (IsSpawned()) (void)Kill();  // before the queue the thread reads goes
}

int CAssertTask::Run() {
  uint32_t item;
  while (m_Queue.Receive(&item, sizeof item) == 0) {
  }
  return -1;
}

CAssertTask* AssertTaskIfBuilt() { return g_built; }

int AssertFailed(const char* expression, const char* source, int line) {
  ConsolePrintf("Assert failed: %s, %s(%d)\n", expression, source, line);
  if (!kHandOffToTask || t_handingOff) return 0;
  t_handingOff = true;
  int const result = HandOff();
  t_handingOff = false;
  return result;
}
