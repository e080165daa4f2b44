#pragma once
// The implementation behind COsSync and the group block several processes map.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_logline.h"
#include "hostlib/system/os_cossync.h"

#define OS_SYNC_SOURCE "os_cossync.cpp"
#define OS_SYNC_LOG(level, ...) OS_LOG_AT(OS_SYNC_SOURCE, level, __VA_ARGS__)

constexpr uint32_t kOsSyncGroupSlots = 8;
constexpr uint64_t kOsSyncGroupSize = 4144;

// A group of named objects of one process (the listener). Slots hold that process's
// handle values; other processes read only the names.
struct OsSyncGroup {
  uint64_t u64Size;                        // 4,144, written by the creator
  uint32_t u32Lock;                        // spin-lock word guarding the rest
  uint32_t au32Handle[kOsSyncGroupSlots];  // 0 = free slot
  char aszName[kOsSyncGroupSlots][512];
  uint32_t u32Reserved;
};
static_assert(sizeof(OsSyncGroup) == kOsSyncGroupSize, "group block size");
static_assert(offsetof(OsSyncGroup, u32Lock) == 8, "group block layout");
static_assert(offsetof(OsSyncGroup, au32Handle) == 12, "group block layout");
static_assert(offsetof(OsSyncGroup, aszName) == 44, "group block layout");
static_assert(offsetof(OsSyncGroup, u32Reserved) == 4140, "group block layout");

class COsSyncImpl {
 public:
  EOSSTS Create(EOSSYNCTYPE type, const char* name, const char* group, uint8_t flag);
  EOSSTS Open(EOSSYNCTYPE type, const char* name);
  EOSSTS IncludeProcessId(uint64_t processId, int64_t processHandle);
  EOSSTS WaitAny(int32_t timeoutMs, char* name, size_t size);
  EOSSTS SetEvent();
  void ResetEvent();
  void ReleaseMutex(const char* name);
  void Close();
  // The type check of the type-bound operations: true when the object may be used as
  // type (a free object passes, so that its own line follows).
  bool TypeIs(EOSSYNCTYPE type, uint32_t level);
  // The owner-thread rule of mutexes (level-1 line when broken).
  bool OwnerThreadHere();

  uint32_t m_u32InUse;   // 0 free, 1 created here, 2 opened here
  uint32_t m_u32Naming;  // 1 unnamed, 2 named, 3 named in a group
  char m_szName[512];
  char m_szGroup[512];
  uint64_t m_u64ProcessId;
  uint64_t m_u64OwnerThread;
  EOSSYNCTYPE m_eossynctype;
  uint8_t m_u8Created;
  uint32_t m_u32Handle;  // the object's handle value, 0 = none
  int64_t m_s64Process;  // the included process's descriptor, 0 = none
  uint64_t m_u64Slot;
  uint8_t m_u8HasSlot;  // the slot index is valid
  OsSyncGroup* m_possyncgroupShared;
  OsSyncGroup* m_possyncgroupCopy;
  uint8_t m_u8ProcessBorrowed;
};
