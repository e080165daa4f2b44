#pragma once
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_spinlock.h"
#include "hostlib/base/os_types.h"

// Kernel events and mutexes usable between processes under a name (the prefix
// "Global\" is added unless present, without regard to case). A listener creates
// events in a named group (a shared block of 4,144 bytes under RootCommonDirectory)
// and one wait on any of them tells which was set; a wait can also watch a process.
// Events are auto-reset; a mutex belongs to the thread that created or opened it.
// Results: 0 success, 1 failure, 5 time-out, 13 the watched process ended or a mutex
// was abandoned (its owner died; the waiter now owns it), 257 no such object (open).
enum EOSSYNCTYPE : int32_t {
  OS_SYNCTYPE_UNDEFINED = 0,
  OS_SYNCTYPE_EVENT = 1,
  OS_SYNCTYPE_MUTEX = 2,
  OS_SYNCTYPE_LAST = 3,
};

class COsSyncImpl;

class COsSync {
 public:
  COsSync();
  ~COsSync();
  COsSync(const COsSync&) = delete;
  COsSync& operator=(const COsSync&) = delete;

  // flag is shown in the trace line only.
  EOSSTS EventCreate(const char* name, const char* group, uint8_t flag);
  EOSSTS EventOpen(const char* name);
  // processHandle: a pollable descriptor that becomes readable when the process ends
  // (0: opened here from the id; -1 is refused). Id 0 forgets the process.
  EOSSTS EventIncludeProcessId(uint64_t processId, int64_t processHandle);
  EOSSTS EventWait(int32_t timeoutMs, char* name, size_t size);
  EOSSTS EventSet();
  void EventReset();
  void EventClose();
  EOSSTS MutexCreate(const char* name, const char* group);
  EOSSTS MutexOpen(const char* name);
  EOSSTS MutexIncludeProcessId(uint64_t processId, int64_t processHandle);
  EOSSTS MutexWait(int32_t timeoutMs, char* name, size_t size);
  void MutexRelease(const char* name);
  void MutexClose();
  // The object's handle value (0 when none).
  uint64_t GetHandle();
  EOSSYNCTYPE GetType();
  EOSSTS GetName(char* buffer, size_t size);
  EOSSTS GetGroup(char* buffer, size_t size);
  EOSSTS EventCreateOrOpen(const char* name, bool create);
  EOSSTS Set();
  void Reset();
  void Close();
  EOSSTS Wait(int32_t timeoutMs);
  // Accepted for callers that pass it; it changes nothing.
  void SetReserved(uint32_t value);

 private:
  COsSyncImpl* m_possyncimpl;
};

// "Undefined", "Event", "Mutex", "Last" (the last also for values out of range).
const char* OsSyncTypeName(int32_t type);
