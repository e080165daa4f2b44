#pragma once
// What the process's own memory looks like, for the memory dumps: the resident pages
// with their protection, the loaded modules, the memory status, and the flushes of
// OsMemCleanRam. Nothing here allocates through the library's memory manager (the
// dumps run while its lock word is held). Tests install fixed operations
// (meminfo_fake.cpp) so that a dump's text can be compared exactly.
#include <cstddef>
#include <cstdint>

// Page protection as the dump's letters read it (bits 0-4 of a page entry).
enum : uint8_t {
  OS_PORT_PAGE_NOACCESS = 0,
  OS_PORT_PAGE_READONLY = 1,
  OS_PORT_PAGE_EXECUTE = 2,
  OS_PORT_PAGE_EXECUTE_READ = 3,
  OS_PORT_PAGE_READWRITE = 4,
  OS_PORT_PAGE_WRITECOPY = 5,
  OS_PORT_PAGE_EXECUTE_READWRITE = 6,
};

struct OsPortResidentPage {
  uint64_t u64Address;  // page start (4,096-byte pages)
  uint8_t u8Protection;
  bool blShared;
};

struct OsPortModuleInfo {
  uint64_t u64Base;
  uint64_t u64Size;  // extent of the loaded segments
  char szPath[512];
};

struct OsPortMemStatus {
  uint32_t u32Load;
  uint64_t u64TotalPhysical, u64TotalVirtual, u64TotalPageFile;
  uint64_t u64AvailablePhysical, u64AvailableVirtual, u64AvailablePageFile, u64AvailableExtended;
};

struct OsPortMemInfoOps {
  // The resident pages in any order: at most room are stored, *count is how many there
  // are (it may exceed room). false on failure with the last error set.
  bool (*workingSet)(OsPortResidentPage* pages, size_t room, size_t* count);
  // The same for the loaded modules (the program first).
  bool (*modules)(OsPortModuleInfo* modules, size_t room, size_t* count);
  bool (*memoryStatus)(OsPortMemStatus* status);
  // The highest address an application can use.
  uint64_t (*maxApplicationAddress)();
  // Writes every volume's buffers out, and gives back what the process need not keep.
  void (*flushVolumes)();
  void (*trimWorkingSet)();
};

// The installed operations (the system's unless a test installed its own).
const OsPortMemInfoOps* OsPortMemInfo();
// null restores the system's.
void OsPortMemInfoSetOps(const OsPortMemInfoOps* ops);
