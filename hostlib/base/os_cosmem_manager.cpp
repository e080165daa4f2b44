// The manager object: construction, registration of foreign blocks, handles,
// access rights, look-ups and the data-source-manager functions.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_cosmemimpl.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/memory.h"
#include "hostlib/base/os_spinlock.h"

// The argument is the value the method gives back when the implementation is missing; void methods
// leave it empty. It stands first in a method because the lines after it dereference m_posmemimpl
// unchecked.
#define IMPL_CHECK(fallback) \
  OS_IMPL_CHECK_AT(OS_MEM_SOURCE, m_posmemimpl, 0x40, "mem>>> m_posmemimpl is null...", fallback)

namespace {

// ForceUseGlobalAlloc (section 1, tag 246), read as a number; without a store its
// default 2 applies.
long ForceUseGlobalAlloc() {
  const char* text = OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSEGLOBALALLOC, "2");
  // Base 0 lets strtol take "1", "01" and "0x1" alike as 1; a null text is read as empty and gives
  // 0.
  return strtol(text ? text : "", OsCfgEndPtr(), 0);
}

// Scope guard for the manager's lock. The same take value goes to Acquire and Release, so both
// ends agree, and the early returns in the methods below need no release of their own.
class LockWord {
 public:
  explicit LockWord(COsMemImpl* impl, bool take = true) : m_impl(impl), m_take(take) { m_impl->Acquire(m_take); }
  ~LockWord() { m_impl->Release(m_take); }
  LockWord(const LockWord&) = delete;
  LockWord& operator=(const LockWord&) = delete;

 private:
  COsMemImpl* m_impl;
  bool m_take;
};

// Gives the table's own record for the address, or null. The record is not a copy, so callers look
// it up and use it under one hold of the lock.
OsMemRecord* FindAddress(COsMemImpl* impl, const void* address) {
  OsMemTrack track;
  track.address = address;
  return impl->Track(OS_MEMTRACKER_FINDADDRESS, track);
}

}  // namespace

// The newest manager becomes g_posmem, even if its implementation cannot be allocated. In that
// case m_posmemimpl stays null and the methods leave through their null checks.
COsMem::COsMem(uint32_t method, bool owner) : m_posmemimpl(nullptr) {
  g_posmem = this;
  m_posmemimpl = OsNewTraced<COsMemImpl>(OS_MEM_SOURCE, __LINE__, "COsMemImpl");
  if (!m_posmemimpl) return;
  m_posmemimpl->m_u32Granularity = OsPortAllocationGranularity();
  m_posmemimpl->m_u32Method = method;
  m_posmemimpl->m_blOwner = owner;
}

// The implementation is deleted only by a manager that owns it. g_posmem is cleared only if it
// still names this object, so destroying an older manager leaves a newer one in place.
COsMem::~COsMem() {
  if (m_posmemimpl && m_posmemimpl->m_blOwner) OsDeleteTraced(OS_MEM_SOURCE, __LINE__, m_posmemimpl);
  if (g_posmem == this) g_posmem = nullptr;
}

// Registers a block that was allocated elsewhere, so that it is found and counted like the
// manager's own. Two successful calls with sizes 100 and 50 raise AC and CC by 2 each and CB by
// 150.
EOSSTS COsMem::Manage(void* address, uint32_t size) {
  IMPL_CHECK(OS_STS_FAIL);
  LockWord held(m_posmemimpl);
  COsMemImpl& impl = *m_posmemimpl;
  if (!address) {
    // A null address would read as a free slot and leave its bytes counted for ever.
    OS_MEM_LOG(0x40, "mem>>> Manage failed...<%p>", address);
    return OS_STS_FAIL;
  }
  // A null address has left by now and raises no counter, whereas a request that fails in the
  // table below stays in AC.
  ++impl.m_i32AC;
  ++impl.m_i32CC;
  OsMemTrack track;
  track.address = address;
  OsMemRecord* record = impl.Track(OS_MEMTRACKER_ADD, track);
  if (!record) {
    --impl.m_i32CC;  // the request stays counted in AC; nothing became alive
    OS_MEM_LOG(0x40, "mem>>> Manage failed...<%p>", address);
    return OS_STS_FAIL;
  }
  // ADD was given only the address, so type and size are filled in here, while the lock still
  // keeps others from the half-filled record.
  record->eosmemtype = OS_MEMTYPE_EXTERNAL;
  record->u64Size = size;
  impl.m_u64CB += size;
  if (OsLogGetLevel() != 0) {
    OS_MEM_LOG(0x1100, "mem>>> e+   AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu", address, size,
               impl.m_i32AC, impl.m_i32FC, impl.m_i32CC, static_cast<unsigned long long>(impl.m_u64CB),
               static_cast<unsigned long long>(impl.m_u64PB));
  }
  return OS_STS_SUCCESS;
}

// Frees a block through the installed free function, or the port's global free if there is none.
// It looks up no record and changes no counters, so the block need not have been registered.
void COsMem::FreeExternal(void* block, const char* file, int line, uint32_t flags, bool lock) {
  if (!m_posmemimpl) {
    OS_MEM_LOG(0x40, "mem>>> m_posmemimpl is null...");
    OsLogMessage(file, line, 1, "mem>>> Error occurred here...");
    return;
  }
  if (!block) {
    OS_MEM_LOG(0x40, "mem>>> Attempt to free a NULL value...");
    OsLogMessage(file, line, 1, "mem>>> The error occurred here...");
    return;
  }
  LockWord held(m_posmemimpl, lock);
  // Only the low twelve bits of the caller's flags reach the log call: 0x1100 becomes 0x100.
  if (OsLogGetLevel() != 0) OsLogMessage(file, line, flags & 0xFFF, "mem>>> x   AD:%p ", block);
  // An exception from the free function ends here and is logged; the caller sees a normal return,
  // and the guard declared before the try block still releases the lock.
  try {
    if (m_posmemimpl->m_pfnfree) {
      m_posmemimpl->m_pfnfree(block);
    } else {
      (void)OsPortGlobalFree(block);  // nothing else can be done with a block that will not free
    }
  } catch (...) {
    OS_MEM_LOG(0x40, "mem>>> Exception thrown during free...");
    OsLogMessage(file, line, 1, "mem>>> The error occurred here...");
  }
}

// The record's type picks the lock function. A handle without a record goes to the installed lock
// function if there is one, otherwise to the port. Unlock must choose by the same rules, or a
// handle would be unlocked by a different party than locked it.
void* COsMem::Lock(void* handle) {
  IMPL_CHECK(nullptr);
  if (!handle) {
    OS_MEM_LOG(0x40, "mem>>> a_handle is null...");
    return nullptr;
  }
  LockWord held(m_posmemimpl);
  COsMemImpl& impl = *m_posmemimpl;
  const OsMemRecord* record = FindAddress(&impl, handle);
  if (!record) return impl.m_pfnlock ? impl.m_pfnlock(handle) : OsPortGlobalLock(handle);
  switch (record->eosmemtype) {
    // A handle known to come from the global allocator goes to the port even while
    // data-source-manager functions are installed.
    case OS_MEMTYPE_GLOBALALLOC: return OsPortGlobalLock(handle);
    case OS_MEMTYPE_DSM:
      if (impl.m_pfnlock) return impl.m_pfnlock(handle);
      OS_MEM_LOG(0x40, "mem>>> m_pfnlock is null...");
      return nullptr;
    default: OS_MEM_LOG(0x40, "mem>>> Unrecognized memtype...%d", record->eosmemtype); return nullptr;
  }
}

void COsMem::Unlock(void* handle) {
  IMPL_CHECK();
  if (!handle) {
    OS_MEM_LOG(0x40, "mem>>> a_handle is null...");
    return;
  }
  LockWord held(m_posmemimpl);
  COsMemImpl& impl = *m_posmemimpl;
  const OsMemRecord* record = FindAddress(&impl, handle);
  // A missing record is caught by one of the first two branches below, so the final "Unrecognized"
  // line prints the type of a real record.
  const EOSMEMTYPE kind = record ? record->eosmemtype : OS_MEMTYPE_UNDEFINED;
  if (!record && impl.m_pfnunlock) {
    impl.m_pfnunlock(handle);
  } else if (!record || kind == OS_MEMTYPE_GLOBALALLOC) {
    OsPortGlobalUnlock(handle);
  } else if (kind == OS_MEMTYPE_DSM) {
    if (impl.m_pfnunlock) {
      impl.m_pfnunlock(handle);
    } else {
      OS_MEM_LOG(0x40, "mem>>> m_pfnunlock is null...");
    }
  } else {
    OS_MEM_LOG(0x40, "mem>>> Unrecognized memtype...%d", kind);
  }
}

// Changes the protection of a block registered as OS_MEMTYPE_VIRTUAL; other types are refused. The
// checks come first, so a refused call leaves the protection as it was.
EOSSTS COsMem::SetAccess(void* address, EOSMEMACCESS access) {
  IMPL_CHECK(OS_STS_FAIL);
  LockWord held(m_posmemimpl);
  const OsMemRecord* record = address ? FindAddress(m_posmemimpl, address) : nullptr;
  if (!record) {
    OS_MEM_LOG(0x40, "mem>>> SetAccess on unmanaged handle...");
    return OS_STS_FAIL;
  }
  if (record->eosmemtype != OS_MEMTYPE_VIRTUAL) {
    OS_MEM_LOG(0x40, "mem>>> Unrecognized memtype...%d", record->eosmemtype);
    return OS_STS_FAIL;
  }
  if (OsPortVirtualRegionSize(address) == 0) {
    OS_MEM_LOG(0x40, "mem>>> VirtualQuery failed...");
    return OS_STS_FAIL;
  }
  // The protect call takes just a read-only yes or no, so without this test an unknown access
  // value would be applied as read-write.
  if (access != OS_MEMACCESS_READONLY && access != OS_MEMACCESS_READWRITE) {
    OS_MEM_LOG(0x40, "mem>>> Unrecognized a_eosmemaccess...%d", access);
    return OS_STS_FAIL;
  }
  if (!OsPortVirtualProtect(address, access == OS_MEMACCESS_READONLY)) {
    OS_MEM_LOG(0x40, "mem>>> VirtualProtect failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsMem::GetStatistics(OsMemStatistics* statistics) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!statistics) return OS_STS_INVALID;
  // All the counters are copied under one hold of the lock, so they belong to the same moment.
  LockWord held(m_posmemimpl);
  statistics->i32AC = m_posmemimpl->m_i32AC;
  statistics->i32CC = m_posmemimpl->m_i32CC;
  statistics->u64CB = m_posmemimpl->m_u64CB;
  statistics->u64PB = m_posmemimpl->m_u64PB;
  statistics->i32FC = m_posmemimpl->m_i32FC;
  return OS_STS_SUCCESS;
}

// The fallback of 1 keeps a caller that divides or rounds by the result away from zero; rounding
// to units of 1 changes nothing.
uint32_t COsMem::GetGranularity() {
  IMPL_CHECK(1);
  return m_posmemimpl->m_u32Granularity;
}

// Installs the four functions together or clears them together, so Lock and Unlock do not meet a
// half-filled set. Success does not mean that they are in use.
EOSSTS COsMem::SetDsm(OsMemDsmAlloc alloc, OsMemDsmFree free, OsMemDsmLock lock, OsMemDsmUnlock unlock) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!alloc || !free || !lock || !unlock) {
    OS_MEM_LOG(1, "mem>>> null argument...");
    return OS_STS_FAIL;
  }
  // Only the value 1 installs the functions. With the default 2 all four pointers become null and
  // the port's global calls serve instead.
  const bool use = ForceUseGlobalAlloc() == 1;
  if (OsLogGetLevel() != 0) OS_MEM_LOG(4, use ? "mem>>> using DSM..." : "mem>>> not using DSM (using GlobalAlloc)...");
  m_posmemimpl->m_pfnalloc = use ? alloc : nullptr;
  m_posmemimpl->m_pfnfree = use ? free : nullptr;
  m_posmemimpl->m_pfnlock = use ? lock : nullptr;
  m_posmemimpl->m_pfnunlock = use ? unlock : nullptr;
  return OS_STS_SUCCESS;
}

void COsMem::Dump(const void* address) {
  IMPL_CHECK();
  m_posmemimpl->Dump(address);
}

void OsMemDump(const void* address) {
  if (g_posmem && g_posmem->m_posmemimpl) g_posmem->m_posmemimpl->Dump(address);
}

// Reserves address space without entering it in the manager's table or counters; OsMemRelease
// gives it back, likewise without the manager.
void* OsMemReserve(uint64_t size) {
  if (size == 0) {
    OS_MEM_LOG(0x40, "a_u64Size is 0...");
    return nullptr;
  }
  // Reserved with no access: whoever commits a part of it makes that part read-write.
  return OsPortVirtualReserve(size);
}

void OsMemRelease(void* address) {
  if (address) (void)OsPortVirtualFree(address);  // nothing else can be done with a block that will not free
}
