/*
 * Starts detached threads with a chosen schedule and stack size, and ties each one to a task
 * object. Spawn hands the new thread an EntryArg; TaskEntry then runs OnStart, posts the start
 * signal and runs Run. Both sides share a SpawnRecord, which therefore outlives whichever of them
 * finishes first. A task whose body has ended still counts as spawned until Kill drops the record,
 * so Kill must come before another Spawn.
 */
#include "Shared/xfc/src/xfc_task.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "Shared/common/src/Console.h"
#include "Shared/common/src/SignalStack.h"
#include "Shared/xfc/src/xfc_assert.h"
#include "Shared/xfc/src/xfc_counting_semaphore.h"
#include "platform/settings/scanner_settings.h"

namespace {

constexpr char kXfcUnit[] = "../Shared/xfc/src/xfc_task";

// The pthread functions return their error while the sched functions set errno, so callers pass
// the number in. The constant -1 lets them return this call directly.
int Failed(const char* name, const char* step, int error) {
  ConsolePrintf("%s: %s errno=%u\n", name, step, static_cast<unsigned>(error));
  return -1;
}

// Fills attributes for a detached, system-scope thread with an explicit policy.
int SetAttributes(pthread_attr_t* attr, const char* name, int stackSize, const CTaskSchedule& sched) {
  int rc;
  if ((rc = pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED)) != 0) {
    return Failed(name, "pthread_attr_setdetachstate", rc);
  }
  if ((rc = pthread_attr_setscope(attr, PTHREAD_SCOPE_SYSTEM)) != 0) return Failed(name, "pthread_attr_setscope", rc);
  size_t const stack = CTaskStackSize(stackSize);
  if (stack != 0U && (rc = pthread_attr_setstacksize(attr, stack)) != 0) {
    return Failed(name, "pthread_attr_setstacksize", rc);
  }
  // Without the explicit setting the new thread would inherit its creator's schedule, and the
  // policy and priority below would be ignored.
  if ((rc = pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED)) != 0) {
    return Failed(name, "pthread_attr_setinheritsched", rc);
  }
  // The policy goes first, because the priority is checked against the policy already in the
  // attributes.
  if ((rc = pthread_attr_setschedpolicy(attr, sched.policy)) != 0) {
    return Failed(name, "pthread_attr_setschedpolicy", rc);
  }
  sched_param param{};
  param.sched_priority = sched.priority;
  if ((rc = pthread_attr_setschedparam(attr, &param)) != 0) return Failed(name, "pthread_attr_setschedparam", rc);
  return 0;
}

// The schedule of a new thread, after the scheduling-policy setting.
int ChooseSchedule(const char* name, int priority, CTaskSchedule* sched) {
  if (sched_getscheduler(0) == -1) return Failed(name, "sched_getscheduler", errno);
  int rrMin = 0;
  int rrMax = 0;
  // Below 1 the limits stay 0, since CTaskChooseSchedule does not read them then.
  if (priority >= 1) {
    if ((rrMin = sched_get_priority_min(SCHED_RR)) == -1) return Failed(name, "sched_get_priority_min", errno);
    if ((rrMax = sched_get_priority_max(SCHED_RR)) == -1) return Failed(name, "sched_get_priority_max", errno);
  }
  *sched = CTaskChooseSchedule(priority, rrMin, rrMax);
  // ScannerSchedule has the last word on round-robin requests only; time-sharing ones pass
  // unchanged.
  if (sched->policy == SCHED_RR) {
    ScannerSched const effective = ScannerSchedule(SCHED_RR, sched->priority);
    *sched = {effective.policy, effective.priority};
  }
  sched_param current{};
  if (sched_getparam(0, &current) == -1) return Failed(name, "sched_getparam", errno);
  return 0;
}

}  // namespace

struct CTask::SpawnRecord {
  CCountingSemaphore started;
  pthread_t id{};
  std::atomic<bool> ended{false};  // the thread no longer exists (or is leaving)
};

// Belongs to Spawn until the thread exists, then to TaskEntry, which frees it.
struct CTask::EntryArg {
  CTask* task;
  std::shared_ptr<SpawnRecord> record;
};

CTaskSchedule CTaskChooseSchedule(int priority, int rrMin, int rrMax) {
  if (priority < 1) return {SCHED_OTHER, priority};
  // With limits 1 and 99, a priority of 150 becomes 99 and 50 stays.
  if (priority < rrMin) return {SCHED_RR, rrMin};
  if (priority > rrMax) return {SCHED_RR, rrMax};
  return {SCHED_RR, priority};
}

size_t CTaskStackSize(int stackSize) {
  // 0 or less leaves the system's size in place; 4,096 is raised to 16,384 and 65,536 stays.
  if (stackSize <= 0) return 0U;
  return static_cast<size_t>(stackSize) < CTask::kMinStackSize ? CTask::kMinStackSize : static_cast<size_t>(stackSize);
}

CTask::CTask() = default;

CTask::~CTask() {
  if (IsSpawned()) (void)Kill();
}

void CTask::OnStart() {}

int CTask::Spawn(const char* name, int priority, int unused, int stackSize, int startWaitMs) {
  if (!XFC_CHECK(!IsSpawned())) return -1;
  m_Name = name != nullptr ? name : "";
  std::shared_ptr<SpawnRecord> record(new (std::nothrow) SpawnRecord);
  if (record == nullptr) return -1;
  if (record->started.Create() != 0) return -1;
  EntryArg* const arg = new (std::nothrow) EntryArg{this, record};
  if (arg == nullptr) return -1;
  // Set before the thread exists, so that OnStart and Run already find the task spawned.
  m_pSpawn = record;
  // On failure no thread took arg over, so it is freed here.
  if (CreateThread(m_Name.c_str(), priority, unused, stackSize, &CTask::TaskEntry, arg, &record->id) != 0) {
    delete arg;
    m_pSpawn.reset();
    return -1;
  }
  // Zero has to be handled here, because CSemaphore::Wait takes 0 as a wait without limit.
  if (startWaitMs == 0) return 0;
  // After a missed start the thread may still reach its Post; its own share of the record keeps
  // the semaphore alive for that.
  if (record->started.Wait(startWaitMs) != 0) {
    (void)Kill();
    return -1;
  }
  return 0;
}

// Cancelling is only a request, so the thread may still be running on this object when Kill
// returns.
int CTask::Kill() {
  if (!XFC_CHECK(IsSpawned())) return -1;
  // A thread that has left its body is gone: there is nothing left to cancel.
  if (!m_pSpawn->ended && Cancel(m_pSpawn->id) != 0) return -1;
  m_pSpawn.reset();
  return 0;
}

void* CTask::TaskEntry(void* argument) {
  std::unique_ptr<EntryArg> arg(static_cast<EntryArg*>(argument));
  if (arg == nullptr || arg->task == nullptr || arg->record == nullptr) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  }
  // Declared after arg and thus destroyed before it, while the record is still held.
  struct EndMark {
    SpawnRecord* record;
    ~EndMark() { record->ended = true; }  // also when the thread is cancelled
  } const mark{arg->record.get()};
  CTask* const task = arg->task;
  (void)SignalStackInstall();  // without one only a stack overflow goes unrecorded
  PrintThreadBanner("CTask(%s)", task->m_Name.c_str());
  task->OnStart();
  (void)arg->record->started.Post();  // a spawner waiting in vain runs into its time-out
  return reinterpret_cast<void*>(static_cast<intptr_t>(task->Run()));
}

int CTask::CreateThread(const char* name, int priority, int, int stackSize, void* (*entry)(void*), void* arg,
                        pthread_t* id) {
  CTaskSchedule sched{};
  if (ChooseSchedule(name, priority, &sched) != 0) return -1;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return Failed(name, "pthread_attr_init", rc);
  int result = SetAttributes(&attr, name, stackSize, sched);
  if (result == 0 && (rc = pthread_create(id, &attr, entry, arg)) != 0) result = Failed(name, "pthread_create", rc);
  // Returning -1 here would make Spawn free an arg that the running thread already owns.
  if ((rc = pthread_attr_destroy(&attr)) != 0 && result == 0) {
    Failed(name, "pthread_attr_destroy", rc);  // the thread runs all the same
  }
  return result;
}

pthread_t CTask::GetCurrentId() { return pthread_self(); }

int CTask::Cancel(pthread_t id) { return pthread_cancel(id) == 0 ? 0 : -1; }

int CTask::Sleep(unsigned milliseconds) {
  if (milliseconds == 0U) return 0;
  unsigned const seconds = milliseconds / 1000U;
  unsigned const rest = milliseconds % 1000U;
  // A signal cuts sleep short and it returns the seconds left, so -1 means less time has passed
  // than asked.
  if (seconds != 0U && sleep(seconds) != 0U) return -1;
  // 2,500 ms gives sleep(2) and usleep(500000). The rest is at most 999 ms, which keeps usleep
  // below its limit of one second.
  if (rest != 0U && usleep(rest * 1000U) != 0) return -1;
  return 0;
}

int CTask::FindTask(const char* pTaskName, pthread_t* id) {
  // The check only reports a null name; the result is the same either way.
  XFC_CHECK(pTaskName != NULL);
  if (id != nullptr) *id = pthread_t{};
  return -1;
}
