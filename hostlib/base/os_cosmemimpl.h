#pragma once
// Inside of the memory manager: its table and statistics. Shared by the files
// of the os_cosmem unit (and the shared-block code that later works on the
// same table under the same lock word); nothing else includes it.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosmem.h"

// Every file of the unit logs under the unit's own source name.
#define OS_MEM_SOURCE "os_cosmem.cpp"
#define OS_MEM_LOG(level, ...) OS_LOG_AT(OS_MEM_SOURCE, level, __VA_ARGS__)

enum EOSMEMTRACKER : uint32_t {
  OS_MEMTRACKER_ADD = 1,
  OS_MEMTRACKER_REMOVE = 2,
  OS_MEMTRACKER_FINDADDRESS = 3,
  OS_MEMTRACKER_FINDNAME = 4,
  OS_MEMTRACKER_FINDNAMEPART = 5,
  OS_MEMTRACKER_MOVE = 6,
};

struct OsMemRecord {
  EOSMEMTYPE eosmemtype;
  void* pvAddress;
  uint64_t u64Size;  // registered bytes, as CB counts them
  uint32_t u32Offset;
  uint32_t u32View;
  char szName[512];
  uint32_t u32Flags;
  void* hFile;     // backing file descriptor (null without a file)
  void* hMapping;  // page-file section descriptor (null for a plain file mapping)
  // Shared blocks: where the view starts and how long it is, for flush and unmap.
  void* pvBase;
  uint64_t u64MapLength;
};

// Record flags of a shared block.
enum : uint32_t {
  OS_SHAREDRECORD_LOCKED = 0x1,
  OS_SHAREDRECORD_WHOLE = 0x2,
  OS_SHAREDRECORD_READONLY = 0x4,
  OS_SHAREDRECORD_COPYONWRITE = 0x8,
  OS_SHAREDRECORD_TEMPORARY = 0x10,
  OS_SHAREDRECORD_FLUSHFILE = 0x20,
  OS_SHAREDRECORD_TRUNCATE = 0x80,
};

// What a link text names: the creator's process id, its section handle and the size.
struct OsMemLink {
  uint64_t u64Pid;
  uint64_t u64Handle;
  int32_t i32Size;
};
// Reads a link text of length bytes (no terminator needed; only the first 255 count).
// 0 and the link; otherwise 1 with the tag that failed ("pid", "maphandle" or "maxsize")
// in *tag and *missing telling whether the tag was absent or its value 0.
EOSSTS OsMemLinkRead(const char* text, size_t length, OsMemLink* link, const char** tag, bool* missing);

// What a table operation works on: a record or an address, a name, a start
// index (returned with FINDNAMEPART) and the new address of MOVE.
struct OsMemTrack {
  OsMemRecord* record = nullptr;
  const void* address = nullptr;
  const char* name = nullptr;
  uint32_t index = 0;
  void* newAddress = nullptr;
};

class COsMemImpl {
 public:
  // Table operations; the caller holds the lock word. Null when nothing was found.
  OsMemRecord* Track(EOSMEMTRACKER operation, OsMemTrack& track);
  uint32_t SlotOf(const OsMemRecord* record) const { return static_cast<uint32_t>(record - m_aRecords); }
  void Acquire(bool lock);
  void Release(bool lock);

  void* Alloc(size_t size, const char* file, int line, uint32_t flags, bool lock, const char* label);
  void Free(void* block, const char* file, int line, uint32_t flags, bool lock);
  void Dump(const void* address);
  // The system dump file (the lock word may be held: nothing here allocates).
  void DumpSystem(const char* name);
  // Releases a shared block's view, section and file; the caller removed nothing yet.
  void ReleaseShared(OsMemRecord* record, const char* file, int line);

  uint32_t m_u32Method;
  int32_t m_i32AC;
  int32_t m_i32CC;
  uint64_t m_u64CB;
  uint64_t m_u64PB;
  int32_t m_i32FC;
  bool m_blOwner;
  void* m_apvSlots[OS_MEM_SLOTS];
  OsMemRecord m_aRecords[OS_MEM_SLOTS];
  uint32_t m_u32Granularity;
  volatile uint32_t m_u32Lock;
  EOSSHAREDMODE m_eossharedmode;
  OsMemDsmAlloc m_pfnalloc;
  OsMemDsmFree m_pfnfree;
  OsMemDsmLock m_pfnlock;
  OsMemDsmUnlock m_pfnunlock;
  COsLnk* m_poslnkGlobals;
  // Blocks obtained while the table was full: not in the table (no slot, no dump row),
  // but still counted and released by OsMemFree.
  struct Untracked {
    EOSMEMTYPE kind;
    uint64_t size;
  };
  std::unordered_map<void*, Untracked> m_untracked;

 private:
  struct Obtained;
  Obtained Obtain(size_t size, uint32_t flags);
  OsMemRecord* Register(void* block, EOSMEMTYPE kind, uint64_t size, uint64_t view);
  bool KeepUntracked(void* block, EOSMEMTYPE kind, uint64_t size);
  void FreeUntracked(void* block, const char* file, int line, uint32_t flags);
  void ValidateHeaps(const char* file, int line, const char* message);
  void TraceAlloc(const char* file, int line, uint32_t flags, const char* format, char letter, void* block,
                  uint64_t size, const char* label);
  void ReleaseByKind(OsMemRecord* record, void* block, bool external, const char* file, int line);
  OsMemRecord* Remove(OsMemTrack& track);
  OsMemRecord* Move(OsMemTrack& track);
  OsMemRecord* FindNamePart(OsMemTrack& track);
};
