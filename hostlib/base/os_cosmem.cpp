/*
 * Hands out and takes back memory blocks while keeping a table of them, running counters and trace
 * lines. OsMemAlloc and OsMemFree forward to the COsMemImpl behind g_posmem. Alloc has Obtain pick
 * an allocator and register the block, then updates the counters; Free looks the address up,
 * settles the counters and lets ReleaseByKind act on the kind stored in the record. Blocks the
 * table could not take are kept in m_untracked and leave through FreeUntracked. The table,
 * m_untracked and the counters are shared state guarded by one spin-lock word.
 */
#include "hostlib/base/os_cosmem.h"

#include <cstring>
#include <new>

#include "hostlib/base/os_cosmemimpl.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/memory.h"
#include "hostlib/base/os_spinlock.h"

// While this is null, OsMemAlloc logs and returns null, and OsMemFree logs and leaves the block
// alone.
COsMem* g_posmem = nullptr;

namespace {

// Kind letters of the trace lines, indexed by EOSMEMTYPE.
constexpr char kAllocLetters[] = ".mgvfe..";
constexpr char kFreeLetters[] = ".mgvfed..";

// SZ is printed unsigned and 64 bits wide, so a block of 2 GiB or more shows its size.
constexpr const char* kAllocLine =
    "mem>>> %c+   AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s";
constexpr const char* kDropLine =
    "mem>>> %c-*  AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s";
// The %s takes two characters, "**" for an external free and two blanks otherwise, so the AD
// column lines up with the other two formats.
constexpr const char* kFreeLine =
    "mem>>> %c-%s AD:%p   SZ:%-9llu  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s";

// length leaves out the terminating zero, so a kind past the end of the table prints '?' instead
// of reading beyond it.
char Letter(const char* table, size_t length, EOSMEMTYPE kind) { return kind < length ? table[kind] : '?'; }

// The low 15 bits must equal OS_MEMFLAG_VIRTUAL exactly: one more flag among them makes the
// request an ordinary one, while higher bits are ignored.
bool IsVirtualRequest(uint32_t flags) { return (flags & 0x7FFF) == OS_MEMFLAG_VIRTUAL; }

// Clamps instead of truncating: 4294967297 gives 4294967295, not 1.
uint32_t Saturated(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

// Gives a block back to the allocator it came from.
void ReleaseRaw(EOSMEMTYPE kind, void* block) {
  // Covers the three kinds Obtain can produce without a record in the table; other kinds are left
  // untouched.
  switch (kind) {
    case OS_MEMTYPE_MALLOC: OsPortMemFree(block); break;
    case OS_MEMTYPE_GLOBALALLOC: (void)OsPortGlobalFree(block); break;  // ours: cannot be refused
    case OS_MEMTYPE_VIRTUAL: (void)OsPortVirtualFree(block); break;     // ours: cannot be refused
    default: break;
  }
}

}  // namespace

// The result of obtaining one block: the block, its record (null when not
// registered), the size the lines report and the bytes added to CB.
struct COsMemImpl::Obtained {
  void* block = nullptr;
  OsMemRecord* record = nullptr;
  // reported and added can differ: a malloc request of 100 bytes reports 100 but adds 164, because
  // the padding counts in CB.
  uint64_t reported = 0;
  uint64_t added = 0;
};

// With lock false the word is not touched, so the caller must already keep other threads away from
// the table and the counters. Release must get the same flag.
void COsMemImpl::Acquire(bool lock) {
  if (lock) (void)OsSpinLockAcquire(&m_u32Lock);
}

void COsMemImpl::Release(bool lock) {
  if (lock) OsSpinLockRelease(&m_u32Lock);
}

// Runs only when log level bit 0x200 is set. Each failure gives two lines, the second under the
// caller's own file and line.
void COsMemImpl::ValidateHeaps(const char* file, int line, const char* message) {
  if ((OsLogGetLevel() & 0x200) == 0) return;
  const int failures = OsPortHeapValidationFailures();
  for (int i = 0; i < failures; ++i) {
    OS_MEM_LOG(0x40, "%s", message);
    OsLogMessage(file, line, 1, "mem>>> The error occurred here...");
  }
}

// Returns null when the table gives no record; the block itself is then untouched and the caller
// decides its fate. The full size stays in u64Size, while u32View is clamped to 32 bits.
OsMemRecord* COsMemImpl::Register(void* block, EOSMEMTYPE kind, uint64_t size, uint64_t view) {
  OsMemTrack track;
  track.address = block;
  OsMemRecord* record = Track(OS_MEMTRACKER_ADD, track);
  if (!record) return nullptr;
  record->eosmemtype = kind;
  record->u64Size = size;
  record->u32Offset = 0;
  record->u32View = Saturated(view);
  return record;
}

// Growing the map can itself run out of memory; that becomes false, so that Obtain can still give
// the block back.
bool COsMemImpl::KeepUntracked(void* block, EOSMEMTYPE kind, uint64_t size) {
  try {
    m_untracked[block] = Untracked{kind, size};
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Chooses the source in this order: m_pfnalloc for external requests, virtual memory when the
// flags ask for it, then the allocator named by m_u32Method. It leaves the counters to Alloc,
// which applies got.added.
COsMemImpl::Obtained COsMemImpl::Obtain(size_t size, uint32_t flags) {
  Obtained got;
  const bool external = (flags & OS_MEMFLAG_EXTERNAL) != 0;
  // Beyond SIZE_MAX - 64 the padded size would wrap round to a tiny one, and m_pfnalloc takes only
  // 32 bits, so 4294967297 would reach it as 1.
  if (size > SIZE_MAX - 64 || (external && m_pfnalloc && size > UINT32_MAX)) {
    OsSetLastError(OS_ERROR_NOT_ENOUGH_MEMORY);
    return got;
  }
  const size_t padded = size + 64;
  if (external && m_pfnalloc) {
    got.block = m_pfnalloc(static_cast<uint32_t>(size));
    if (!got.block) return got;
    got.reported = size;
    // A failed registration does not fail the request here: the block still goes to the caller,
    // and added stays 0 so that CB is not changed for it.
    got.record = Register(got.block, OS_MEMTYPE_DSM, size, size);
    if (got.record) {
      got.added = size;
    } else {
      OS_MEM_LOG(0x40, ">>> memory manager failed to allocate...");
    }
    return got;
  }
  EOSMEMTYPE kind = OS_MEMTYPE_UNDEFINED;
  if (IsVirtualRequest(flags)) {
    got.block = OsPortVirtualCommit(padded);
    got.reported = got.block ? OsPortVirtualRegionSize(got.block) : 0;
    kind = OS_MEMTYPE_VIRTUAL;
  } else if (m_u32Method == OS_MEM_METHOD_MALLOC) {
    got.block = OsPortMemCalloc(padded);
    got.reported = size;
    kind = OS_MEMTYPE_MALLOC;
  } else if (m_u32Method == OS_MEM_METHOD_GLOBALALLOC) {
    const bool movable = (flags & (OS_MEMFLAG_MOVABLE | OS_MEMFLAG_MOVABLE_HIGH)) != 0;
    const uint32_t gmem = OS_PORT_GMEM_ZEROINIT | (movable ? OS_PORT_GMEM_MOVEABLE : OS_PORT_GMEM_FIXED);
    got.block = OsPortGlobalAlloc(gmem, padded);
    got.reported = got.block ? OsPortGlobalSize(got.block) : 0;
    kind = OS_MEMTYPE_GLOBALALLOC;
  } else {
    OS_MEM_LOG(0x40, "mem>>> unrecognized method...%d", m_u32Method);
    return got;
  }
  if (!got.block) return got;
  // The malloc path records the padded size, 164 for a request of 100; the other two record the
  // size the system reports for the block. Free later subtracts this same figure from CB.
  const uint64_t registered = kind == OS_MEMTYPE_MALLOC ? padded : got.reported;
  got.record = Register(got.block, kind, registered, kind == OS_MEMTYPE_MALLOC ? 0 : registered);
  if (!got.record) {
    OS_MEM_LOG(0x40, "mem>>> memory manager failed to allocate...");
    // A block the full table cannot hold is still the caller's, still counted, and
    // OsMemFree still releases it; an external one is forgotten at once anyway.
    if (!external && !KeepUntracked(got.block, kind, registered)) {
      // With neither a record nor an m_untracked entry, OsMemFree could not find the block later,
      // so it goes back now and the request fails.
      ReleaseRaw(kind, got.block);
      got.block = nullptr;
      OsSetLastError(OS_ERROR_NOT_ENOUGH_MEMORY);
      return got;
    }
  }
  got.added = registered;
  return got;
}

// Prints the counters as they stand, so the caller must update them first.
void COsMemImpl::TraceAlloc(const char* file, int line, uint32_t flags, const char* format, char letter,
                            void* block, uint64_t size, const char* label) {
  if (OsLogGetLevel() == 0) return;
  OsLogMessage(file, line, flags & 0xFFFF, format, letter, block, static_cast<unsigned long long>(size), m_i32AC, m_i32FC, m_i32CC,
               static_cast<unsigned long long>(m_u64CB), static_cast<unsigned long long>(m_u64PB),
               label ? label : "");
}

void* COsMemImpl::Alloc(size_t size, const char* file, int line, uint32_t flags, bool lock, const char* label) {
  // A size of 0 is logged but still served; outside m_pfnalloc the padding turns it into a request
  // for 64 bytes.
  if (size == 0) {
    OS_MEM_LOG(1, "mem>>> a_sizetBytes is 0...");
    OsLogMessage(file, line, 0x40, "mem>>> Error occurred here (we're going to keep going)...");
  }
  Acquire(lock);
  // Every request is counted in AC, also a failed one; CC counts only blocks alive.
  ++m_i32AC;
  ++m_i32CC;
  ValidateHeaps(file, line, "mem>>> HeapValidate before allocation failed...");
  Obtained got;
  try {
    got = Obtain(size, flags);
  } catch (...) {
    // Nothing may leave with the lock word held: a throwing allocator is a failed request.
    got = Obtained();
  }
  // Takes back the count made above, so a failed request shows in AC but not in CC.
  if (!got.block) --m_i32CC;
  m_u64CB += got.added;
  // PB is the highest CB seen: with CB at 1000 and PB at 1100, adding 164 moves both to 1164.
  if (m_u64CB > m_u64PB) m_u64PB = m_u64CB;
  ValidateHeaps(file, line, "mem>>> HeapValidate after allocation failed...");
  // A block without a record is traced with the letter of OS_MEMTYPE_UNDEFINED, whichever
  // allocator it came from.
  const EOSMEMTYPE kind = got.record ? got.record->eosmemtype : OS_MEMTYPE_UNDEFINED;
  const char letter = Letter(kAllocLetters, sizeof kAllocLetters - 1, kind);
  TraceAlloc(file, line, flags, kAllocLine, letter, got.block, got.reported, label);
  if (got.block && (flags & OS_MEMFLAG_EXTERNAL)) {
    // The other module owns the block from now on: the manager forgets it at once.
    ++m_i32FC;
    // CC and CB end where they were before the call, but PB keeps a peak this block may have set.
    --m_i32CC;
    m_u64CB -= got.added;
    TraceAlloc(file, line, flags, kDropLine, letter, got.block, got.reported, label);
    if (got.record) {
      OsMemTrack track;
      track.record = got.record;
      Track(OS_MEMTRACKER_REMOVE, track);
    }
  }
  if (!got.block) {
    OsLogMessage(file, line, 0x40, "mem>>> Error occurred here...");
    // The dumps run under the lock word and therefore never allocate here.
    Dump(nullptr);
    DumpSystem("NvqMemCrash.txt");
  }
  Release(lock);
  return got.block;
}

// Called by Free after the counters are settled. The stored kind, not the flags, picks the
// allocator. For malloc, global and virtual blocks the record goes first, so the table does not
// list an address already handed back.
void COsMemImpl::ReleaseByKind(OsMemRecord* record, void* block, bool external, const char* file, int line) {
  OsMemTrack track;
  track.record = record;
  // Only the record is dropped here, whatever its kind; the block itself is not released.
  if (external && m_pfnfree) {
    Track(OS_MEMTRACKER_REMOVE, track);
    return;
  }
  switch (record->eosmemtype) {
    case OS_MEMTYPE_MALLOC:
      Track(OS_MEMTRACKER_REMOVE, track);
      OsPortMemFree(block);
      break;
    case OS_MEMTYPE_GLOBALALLOC:
      Track(OS_MEMTRACKER_REMOVE, track);
      (void)OsPortGlobalFree(block);  // the block is gone from the table; nothing else can be done
      break;
    case OS_MEMTYPE_VIRTUAL:
      Track(OS_MEMTRACKER_REMOVE, track);
      (void)OsPortVirtualFree(block);  // the block is gone from the table; nothing else can be done
      break;
    case OS_MEMTYPE_MEMORYMAP:
      // The record is passed on rather than removed here.
      ReleaseShared(record, file, line);
      break;
    case OS_MEMTYPE_EXTERNAL:
      Track(OS_MEMTRACKER_REMOVE, track);
      break;
    case OS_MEMTYPE_DSM:
      if (!m_pfnfree) {
        OS_MEM_LOG(0x40, "mem>>> m_pfnfree is null...");
        break;
      }
      Track(OS_MEMTRACKER_REMOVE, track);
      m_pfnfree(block);
      break;
    default:
      OS_MEM_LOG(0x40, "mem>>> Unrecognized eosmemtype...%d", record->eosmemtype);
      OsLogMessage(file, line, 1, "mem>>> The error occurred here...");
      Track(OS_MEMTRACKER_REMOVE, track);
      break;
  }
}

// Looks in the table first, then in m_untracked. An address found in neither is logged and left
// alone, with the counters unchanged.
void COsMemImpl::Free(void* block, const char* file, int line, uint32_t flags, bool lock) {
  const bool external = (flags & OS_MEMFLAG_EXTERNAL) != 0;
  // This path ends before the lock, the table and the counters are touched.
  if (external && !m_pfnfree) {
    if (OsLogGetLevel() != 0) OsLogMessage(file, line, 4, "mem>>> freeing value given to us by another DLL...%p", block);
    (void)OsPortGlobalFree(block);  // nothing else can be done with a block that will not free
    return;
  }
  Acquire(lock);
  OsMemTrack track;
  track.address = block;
  OsMemRecord* record = Track(OS_MEMTRACKER_FINDADDRESS, track);
  if (!record && m_untracked.count(block)) {
    FreeUntracked(block, file, line, flags);
  } else if (!record) {
    OS_MEM_LOG(0x40, "mem>>> Can't find managed item...%p", block);
    OsLogMessage(file, line, 1, "mem>>> The error occurred here...");
  } else {
    ValidateHeaps(file, line, "mem>>> HeapValidate before free failed...");
    ++m_i32FC;
    --m_i32CC;
    // Size, kind and name are read from the record now, because ReleaseByKind may remove it.
    m_u64CB -= record->u64Size;
    if (OsLogGetLevel() != 0) {
      OsLogMessage(file, line, flags & 0xFFF, kFreeLine, Letter(kFreeLetters, sizeof kFreeLetters - 1, record->eosmemtype),
                   external ? "**" : "  ", block, static_cast<unsigned long long>(record->u64Size), m_i32AC, m_i32FC, m_i32CC,
                   static_cast<unsigned long long>(m_u64CB), static_cast<unsigned long long>(m_u64PB), record->szName);
    }
    try {
      // An exception must not get past this point, or Release would be skipped and later callers
      // would wait on the lock word.
      ReleaseByKind(record, block, external, file, line);
    } catch (...) {
      OS_MEM_LOG(0x40, "mem>>> Exception thrown during free...");
      OsLogMessage(file, line, 1, "mem>>> The error occurred here...");
    }
  }
  ValidateHeaps(file, line, "mem>>> HeapValidate after free failed...");
  Release(lock);
}

// The block must be in m_untracked, since the iterator is used unchecked; Free tests that first,
// under the same lock. The entry is copied before erase, which invalidates the iterator.
void COsMemImpl::FreeUntracked(void* block, const char* file, int line, uint32_t flags) {
  const auto it = m_untracked.find(block);
  const Untracked untracked = it->second;
  m_untracked.erase(it);
  ValidateHeaps(file, line, "mem>>> HeapValidate before free failed...");
  ++m_i32FC;
  --m_i32CC;
  m_u64CB -= untracked.size;
  if (OsLogGetLevel() != 0) {
    OsLogMessage(file, line, flags & 0xFFF, kFreeLine, Letter(kFreeLetters, sizeof kFreeLetters - 1, untracked.kind),
                 "  ", block, static_cast<unsigned long long>(untracked.size), m_i32AC, m_i32FC, m_i32CC,
                 static_cast<unsigned long long>(m_u64CB), static_cast<unsigned long long>(m_u64PB), "");
  }
  ReleaseRaw(untracked.kind, block);
}

void* OsMemAlloc(size_t size, const char* file, int line, uint32_t flags, bool lock, const char* label) {
  COsMemImpl* impl = g_posmem ? g_posmem->m_posmemimpl : nullptr;
  if (!impl) {
    OS_MEM_LOG(1, "mem>>> m_posmemimpl is null...");
    OsLogMessage(file, line, 0x40, "mem>>> Error occurred here...");
    return nullptr;
  }
  return impl->Alloc(size, file, line, flags, lock, label);
}

// Takes the same path as OsMemAlloc, with the same counting and tracing.
void* OsMemQuickAlloc(size_t size, const char* file, int line, uint32_t flags, bool lock, const char* label) {
  return OsMemAlloc(size, file, line, flags, lock, label);
}

void OsMemFree(void* block, const char* file, int line, uint32_t flags, bool lock) {
  COsMemImpl* impl = g_posmem ? g_posmem->m_posmemimpl : nullptr;
  if (!impl) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    return;
  }
  // Unlike the C library's free, a null block is logged as an error; no counter changes.
  if (!block) {
    OS_MEM_LOG(0x40, "mem>>> Attempt to free a NULL value...");
    OsLogMessage(file, line, 1, "mem>>> The error occurred here...");
    return;
  }
  impl->Free(block, file, line, flags, lock);
}
