// COsSync: named events and mutexes on the port's shared records
// (hostlib/port/namedsync.h), waits through its wait set (hostlib/port/waitset.h).
#include <cstring>
#include <new>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_coscfgsecurity.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/namedsync.h"
#include "hostlib/port/sharedmap.h"
#include "hostlib/port/waitset.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cossyncimpl.h"
#include "hostlib/system/os_costhread.h"

// Gives callers events and mutexes they can share under a name, and lets one wait cover a whole
// group of them plus the end of a process. The public methods check the implementation pointer and
// usually the object's type, then hand over to COsSyncImpl, which holds the state. Create or Open
// must come first and claims the object; waits, sets and releases then work on its handle until
// Close wipes the state for reuse. Grouped objects list their handle and name in a shared block,
// whose spin lock guards changes to the slots and the snapshot a wait takes.
#define IMPL_CHECK(fallback) \
  OS_IMPL_CHECK_AT(OS_SYNC_SOURCE, m_possyncimpl, 64, "sync>>> m_possyncimpl is null...", fallback)

namespace {

constexpr char kPrefix[] = "Global\\";
// Six letters and the backslash, without the terminator.
constexpr size_t kPrefixLength = 7;

// Tested before trace lines so that their arguments are not worked out while logging is off; most
// failure lines are logged without this test.
bool LoggingOn() { return OsLogGetLevel() != 0; }

const char* OrNull(const char* text) { return text && *text ? text : "null"; }

// Folds only A to Z, so the result does not depend on the locale. "GLOBAL\door" matches; "Global"
// fails at index 6, where its terminator meets the backslash, so a short name is not read past its
// end.
bool HasPrefix(const char* name) {
  for (size_t i = 0; i < kPrefixLength; ++i) {
    const char c = name[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const char want = kPrefix[i] >= 'A' && kPrefix[i] <= 'Z' ? static_cast<char>(kPrefix[i] - 'A' + 'a') : kPrefix[i];
    if (lower != want) return false;  // also ends at the name's terminator
  }
  return true;
}

// The kernel name: the prefix unless the name already begins with it (any case).
void KernelName(const char* name, char* out, size_t size) {
  // Emptied first because SStrCat appends, and a name that brings its own prefix skips the copy.
  // "door" becomes "Global\door", while "global\door" stays as written.
  out[0] = '\0';
  if (!HasPrefix(name)) SStrCpy(out, size, kPrefix);
  SStrCat(out, size, name);
}

// Null when the configuration has no attributes or no descriptor for this type; Create then passes
// no access profile on.
const OsPortAccessProfile* ProfileOf(EOSSYNCTYPE type) {
  OsSecurityAttributes* attributes =
      type == OS_SYNCTYPE_MUTEX ? OsCfgSecurityAttributesMutex() : OsCfgSecurityAttributesEvent();
  return attributes && attributes->lpSecurityDescriptor ? &attributes->lpSecurityDescriptor->access : nullptr;
}

// Shared by Create and Open, so a failed open logs the same words; the trace line written on entry
// tells the two apart.
const char* FailedLine(EOSSYNCTYPE type) {
  return type == OS_SYNCTYPE_MUTEX ? "sync>>> CreateMutex failed..." : "sync>>> CreateEvent failed...";
}

// The group's backing file: RootCommonDirectory joined with the group name, which
// must be one plain folder-name component.
bool GroupPath(const char* group, char* out, size_t size) {
  // Checked before the join, so a group name cannot lead out of the common directory.
  if (!OsCfgIsFolderName(group)) return false;
  const char* root = OsCfgValue(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORY, nullptr);
  if (!root || !*root) return false;
  OsFilePathCopy(out, size, root);
  if (!*out) return false;
  (void)OsFilePathAppend(out, size, group);  // the length; a path that did not fit is checked below
  const size_t length = strlen(out);
  const size_t groupLength = strlen(group);
  // Proves the whole group name arrived. For group "ev1", a path cut to end in "/ev" fails the
  // comparison, and a path that is nothing but the group name fails the length test.
  return length > groupLength && strcmp(out + length - groupLength, group) == 0;
}

}  // namespace

const char* OsSyncTypeName(int32_t type) {
  static const char* const kNames[] = {"Undefined", "Event", "Mutex", "Last"};
  // The upper bound leaves out OS_SYNCTYPE_LAST itself, but the fallback gives the same text: 2
  // gives "Mutex", while 3, -1 and 9 all give "Last".
  return type >= 0 && type < OS_SYNCTYPE_LAST ? kNames[type] : kNames[OS_SYNCTYPE_LAST];
}

// An undefined type passes on purpose: the object has not been created or opened yet, and the
// method called next reports that in its own words. The level only chooses how a mismatch is
// logged.
bool COsSyncImpl::TypeIs(EOSSYNCTYPE type, uint32_t level) {
  if (m_eossynctype == OS_SYNCTYPE_UNDEFINED || m_eossynctype == type) return true;
  if (type == OS_SYNCTYPE_EVENT) {
    OS_SYNC_LOG(level, "sync>>> sync type isn't an event...%d", static_cast<int>(m_eossynctype));
  } else {
    OS_SYNC_LOG(level, "sync>>> sync type isn't a mutex...%d", static_cast<int>(m_eossynctype));
  }
  return false;
}

// Ties a mutex to the thread that ran Create or Open, since ownership of a mutex belongs to a
// thread. Events pass from whichever thread calls.
bool COsSyncImpl::OwnerThreadHere() {
  const uint64_t caller = OsThreadGetId();
  if (m_eossynctype != OS_SYNCTYPE_MUTEX || caller == m_u64OwnerThread) return true;
  OS_SYNC_LOG(1, "sync>>> a mutex can only be used in the thread that created it...%llu != %llu",
              static_cast<unsigned long long>(m_u64OwnerThread), static_cast<unsigned long long>(caller));
  return false;
}

// Refusals up to the in-use test leave the object as it was, so a second Create does not disturb a
// live one. From the claim on, each failure goes through Close, which gives back what was obtained
// so far and makes the object usable again.
EOSSTS COsSyncImpl::Create(EOSSYNCTYPE type, const char* name, const char* group, uint8_t flag) {
  if (LoggingOn()) {
    OS_SYNC_LOG(4, "sync>>> Create(%s,%s,%s,%d)", OsSyncTypeName(type), OrNull(name), OrNull(group),
                static_cast<int>(flag));
  }
  const bool named = name && *name;
  const bool grouped = group && *group;
  if (grouped && !named) {
    OS_SYNC_LOG(64, "sync>>> cannot specify a group for an unnamed event...");
    return OS_STS_FAIL;
  }
  if (type == OS_SYNCTYPE_MUTEX && !named) {
    OS_SYNC_LOG(64, "sync>>> a mutex must have a name...");
    return OS_STS_FAIL;
  }
  if (m_u32InUse != 0) {
    OS_SYNC_LOG(64, "sync>>> this object is already in use...");
    return OS_STS_FAIL;
  }
  // 1 marks a created object and 2 an opened one; 0 means free, which is what the other methods
  // test.
  m_u32InUse = 1;
  m_eossynctype = type;
  m_u8Created = 0;
  m_u64OwnerThread = OsThreadGetId();
  SStrCpy(m_szName, sizeof m_szName, named ? name : "");
  SStrCpy(m_szGroup, sizeof m_szGroup, grouped ? group : "");
  // 1 is unnamed, 2 named, 3 named and in a group. ReleaseMutex accepts only 2 and 3.
  m_u32Naming = grouped ? 3 : named ? 2 : 1;
  if (m_u32Handle != 0) {
    OS_SYNC_LOG(64, "sync>>> event already created...");
    Close();
    return OS_STS_FAIL;
  }
  if (type != OS_SYNCTYPE_EVENT && type != OS_SYNCTYPE_MUTEX) {
    OS_SYNC_LOG(64, "sync>>> unrecognized m_eossynctype...%d", static_cast<int>(type));
    Close();
    return OS_STS_FAIL;
  }
  char kernelName[512];
  if (named) KernelName(name, kernelName, sizeof kernelName);
  const OsPortSyncKind kind = type == OS_SYNCTYPE_MUTEX ? OS_PORT_SYNC_MUTEX : OS_PORT_SYNC_EVENT_AUTO;
  // An unnamed event passes neither a name nor an access profile.
  m_u32Handle = OsPortSyncCreate(named ? kernelName : nullptr, kind, named ? ProfileOf(type) : nullptr, nullptr);
  if (m_u32Handle == 0) {
    OS_SYNC_LOG(1, "%s", FailedLine(type));
    Close();
    return OS_STS_FAIL;
  }
  if (grouped) {
    char path[1024];
    // A bad path is not reported here: it skips the mapping below, leaves the shared pointer null
    // and ends in the same failure as a mapping that did not work.
    const bool pathOk = GroupPath(group, path, sizeof path);
    // Private memory for the snapshot WaitAny takes, obtained now so that a wait has nothing to
    // allocate.
    m_possyncgroupCopy =
        static_cast<OsSyncGroup*>(OsMemAlloc(sizeof(OsSyncGroup), OS_SYNC_SOURCE, __LINE__, 0x1100, true, nullptr));
    if (!m_possyncgroupCopy) {
      OS_SYNC_LOG(1, "sync>>> OsMemAlloc failed...");
      Close();
      return OS_STS_FAIL;
    }
    // A group file its holders all left (a creator that was killed) counts as absent.
    const bool exists = pathOk && OsPortMapFilePresent(path);
    uint64_t mapped = 0;
    if (pathOk) {
      // An existing block is opened with size 0 and its real length comes back in mapped; a new
      // one is made at full group size. The length is tested before the lock word is touched.
      m_possyncgroupShared = static_cast<OsSyncGroup*>(
          exists ? OsMemSharedAlloc(path, 0, OS_SHAREDALLOC_OPEN, &mapped)
                 : OsMemSharedAlloc(path, static_cast<int32_t>(kOsSyncGroupSize), OS_SHAREDALLOC_CREATETEMP, &mapped));
    }
    if (!m_possyncgroupShared) {
      OS_SYNC_LOG(64, "sync>>> OsMemSharedAlloc failed...<%s> <%s>", name, group);
      Close();
      return OS_STS_FAIL;
    }
    OsSyncGroup* shared = m_possyncgroupShared;
    if (mapped < kOsSyncGroupSize) {
      // Too short to hold even the lock word where a group keeps it: refused unlocked.
      OS_SYNC_LOG(64, "sync>>> mismatch detected in OsSyncGroup...%d < %d",
                  static_cast<int>(mapped >= sizeof(uint64_t) ? shared->u64Size : 0),
                  static_cast<int>(kOsSyncGroupSize));
      Close();
      return OS_STS_FAIL;
    }
    OsSpinLockGuard hold(&shared->u32Lock);
    // Whoever made the block stamps its size, and a joiner refuses a stamp smaller than its own
    // layout. A larger stamp is accepted.
    if (!exists) {
      shared->u64Size = kOsSyncGroupSize;
    } else if (shared->u64Size < kOsSyncGroupSize) {
      OS_SYNC_LOG(64, "sync>>> mismatch detected in OsSyncGroup...%d < %d", static_cast<int>(shared->u64Size),
                  static_cast<int>(kOsSyncGroupSize));
      // Unlocked by hand because Close frees the mapping that holds the lock word; the guard must
      // not touch it afterwards.
      hold.Unlock();
      Close();
      return OS_STS_FAIL;
    }
    // A handle of 0 marks a free slot. With slots 0 and 1 taken and 2 cleared by an earlier Close,
    // the scan stops at 2 even if later slots are in use.
    uint32_t slot = 0;
    while (slot < kOsSyncGroupSlots && shared->au32Handle[slot] != 0) ++slot;
    if (slot == kOsSyncGroupSlots) {
      OS_SYNC_LOG(64, "sync>>> m_possyncgroupShared is full...<%s> <%s>", name, group);
      hold.Unlock();
      Close();
      return OS_STS_FAIL;
    }
    // Handle and name are written under one hold of the lock, so a waiter's snapshot does not pair
    // a new handle with an old name.
    shared->au32Handle[slot] = m_u32Handle;
    SStrCpy(shared->aszName[slot], sizeof shared->aszName[slot], name);
    m_u64Slot = slot;
    // A separate flag is needed because slot 0 is a valid index; Close clears a slot only when
    // this is set.
    m_u8HasSlot = 1;
  }
  OsSetLastError(0);
  m_u8Created = 1;
  return OS_STS_SUCCESS;
}

// Follows the claim and clean-up rules of Create but never joins a group. A mutex opened here
// belongs to the opening thread from then on.
EOSSTS COsSyncImpl::Open(EOSSYNCTYPE type, const char* name) {
  if (LoggingOn()) OS_SYNC_LOG(4, "sync>>> Open(%s,%s)", OsSyncTypeName(type), OrNull(name));
  if (!name || !*name) {
    OS_SYNC_LOG(64, "sync>>> a_szName is null or empty...");
    return OS_STS_FAIL;
  }
  if (m_u32InUse != 0) {
    OS_SYNC_LOG(64, "sync>>> this object is already in use...");
    return OS_STS_FAIL;
  }
  m_u32InUse = 2;
  m_eossynctype = type;
  m_u8Created = 0;
  m_u64OwnerThread = OsThreadGetId();
  SStrCpy(m_szName, sizeof m_szName, name);
  m_u32Naming = 2;
  if (m_u32Handle != 0) {
    OS_SYNC_LOG(64, "sync>>> event already opened...");
    Close();
    return OS_STS_FAIL;
  }
  if (type != OS_SYNCTYPE_EVENT && type != OS_SYNCTYPE_MUTEX) {
    OS_SYNC_LOG(64, "sync>>> unrecognzied a_eossynctype...%d", static_cast<int>(type));
    Close();
    return OS_STS_FAIL;
  }
  OsSetLastError(0);
  char kernelName[512];
  KernelName(name, kernelName, sizeof kernelName);
  // Opening never makes an object: a name nobody holds is simply not found.
  m_u32Handle = OsPortSyncOpen(kernelName, type == OS_SYNCTYPE_MUTEX);
  if (m_u32Handle == 0) {
    OS_SYNC_LOG(1, "%s", FailedLine(type));
    Close();
    // Each failed lookup gives this result, so a caller can tell a missing object from wrong use,
    // which gives OS_STS_FAIL.
    return OS_STS_FILENOTFOUND;
  }
  OsSetLastError(0);
  return OS_STS_SUCCESS;
}

EOSSTS COsSyncImpl::IncludeProcessId(uint64_t processId, int64_t processHandle) {
  if (m_u32Handle == 0) {
    OS_SYNC_LOG(1, "sync>>> must create event or mutex first...");
    return OS_STS_FAIL;
  }
  // Tested before anything changes: a call from the wrong thread leaves the process included
  // earlier in place.
  if (!OwnerThreadHere()) return OS_STS_FAIL;
  // A process included earlier is let go first.
  if (m_s64Process != 0 && !m_u8ProcessBorrowed) OsPortProcessWatchClose(static_cast<int>(m_s64Process));
  // Cleared before the new process is tried, so a failure below leaves no process watched rather
  // than the old one.
  m_s64Process = 0;
  m_u8ProcessBorrowed = 0;
  m_u64ProcessId = 0;
  // Id 0 ends here: it only forgets the earlier process.
  if (processId == 0) return OS_STS_SUCCESS;
  if (processHandle == 0) {
    const int watch = OsPortProcessWatch(processId);
    if (watch < 0) {
      OS_SYNC_LOG(1, "sync>>> OpenProcess failed...%llu", static_cast<unsigned long long>(processId));
      return OS_STS_FAIL;
    }
    m_s64Process = watch;
  } else {
    if (processHandle < 0) {
      OS_SYNC_LOG(1, "sync>>> OpenProcess failed...%llu", static_cast<unsigned long long>(processId));
      return OS_STS_FAIL;
    }
    m_s64Process = processHandle;
    // A descriptor passed in stays the caller's: neither a later include nor Close closes it, so
    // the caller must keep it open while waits use it.
    m_u8ProcessBorrowed = 1;
  }
  m_u64ProcessId = processId;
  return OS_STS_SUCCESS;
}

EOSSTS COsSyncImpl::WaitAny(int32_t timeoutMs, char* name, size_t size) {
  // Refused before waiting, because a successful wait uses up an auto-reset event and the name of
  // the one that fired would then be lost. A null name with size 0 is fine.
  if (name && size == 0) {
    OS_SYNC_LOG(64, "sync>>> a_sizetName is 0 with a non-null a_szName...");
    return OS_STS_FAIL;
  }
  if (m_u32InUse == 0) {
    OS_SYNC_LOG(64, "sync>>> must create/open first...");
    return OS_STS_FAIL;
  }
  if (m_u32Handle == 0) {
    OS_SYNC_LOG(1, "sync>>> must create event or mutex first...");
    return OS_STS_FAIL;
  }
  if (!OwnerThreadHere()) return OS_STS_FAIL;
  // Room for the worst case: one process and a full group. names runs parallel to items, so the
  // index the wait returns serves both.
  OsPortWaitItem items[1 + kOsSyncGroupSlots];
  const char* names[1 + kOsSyncGroupSlots] = {};
  size_t count = 0;
  const bool process = m_s64Process != 0;
  // The process goes in first, so index 0 means its end whenever one is included; its entry in
  // names stays null.
  if (process) items[count++] = {OS_PORT_WAITITEM_FD, m_s64Process};
  if (!m_possyncgroupShared) {
    names[count] = m_szName;
    items[count++] = {OS_PORT_WAITITEM_SYNC, m_u32Handle};
  } else {
    {
      // The lock is held only for the copy. Holding it through the wait would keep others from
      // joining or leaving the group, so changes made after this point are seen by the next wait.
      OsSpinLockGuard hold(&m_possyncgroupShared->u32Lock);
      memcpy(m_possyncgroupCopy, m_possyncgroupShared, sizeof(OsSyncGroup));
    }
    for (uint32_t slot = 0; slot < kOsSyncGroupSlots; ++slot) {
      const uint32_t handle = m_possyncgroupCopy->au32Handle[slot];
      if (handle == 0) continue;
      // Slot values are anyone's writing: only an object of this process's own table counts.
      if (!OsPortSyncIsOpen(handle)) {
        OS_SYNC_LOG(64, "sync>>> failed to find event or mutex (this should be impossible)...");
        continue;
      }
      // Ends the name in the private copy, since shared bytes may lack a terminator and SStrCpy
      // reads this text later.
      m_possyncgroupCopy->aszName[slot][sizeof m_possyncgroupCopy->aszName[slot] - 1] = '\0';
      names[count] = m_possyncgroupCopy->aszName[slot];
      items[count++] = {OS_PORT_WAITITEM_SYNC, handle};
    }
  }
  if (count == 0) {
    OS_SYNC_LOG(64, "sync>>> failed to find event or mutex (this should be impossible)...");
    return OS_STS_FAIL;
  }
  size_t index = 0;
  const OsPortWaitResult result = OsPortWaitAny(items, count, timeoutMs, &index);
  switch (result) {
    case OS_PORT_WAITANY_SIGNALLED:
      if (process && index == 0) {
        if (LoggingOn()) OS_SYNC_LOG(4, "sync>>> our process died...%ld", static_cast<long>(m_u64ProcessId));
        // The name buffer is not written here. An abandoned mutex gives the same result but does
        // fill in the name, and the caller then owns that mutex.
        return OS_STS_PROCESSEXITED;
      }
      if (name) SStrCpy(name, size, names[index]);
      return OS_STS_SUCCESS;
    case OS_PORT_WAITANY_ABANDONED:
      OS_SYNC_LOG(1, "sync>>> WaitForSingleObject returned WAIT_ABANDONED...");
      if (name) SStrCpy(name, size, names[index]);
      return OS_STS_PROCESSEXITED;
    case OS_PORT_WAITANY_TIMEOUT: return OS_STS_TIMEOUT;
    default:
      OS_SYNC_LOG(64, "sync>>> unrecognized return from WaitForSingleObject...%d", static_cast<int>(result));
      return OS_STS_FAIL;
  }
}

// Has no thread check, so an event may be set from a thread other than the one that created it.
EOSSTS COsSyncImpl::SetEvent() {
  if (m_u32InUse == 0) {
    OS_SYNC_LOG(64, "sync>>> must create/open first...");
    return OS_STS_FAIL;
  }
  if (m_u32Handle == 0) {
    OS_SYNC_LOG(1, "sync>>> must create event first...");
    return OS_STS_FAIL;
  }
  if (!OsPortSyncSet(m_u32Handle)) {
    OS_SYNC_LOG(1, "sync>>> SetEvent failed...");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

void COsSyncImpl::ResetEvent() {
  if (m_u32InUse == 0) {
    OS_SYNC_LOG(64, "sync>>> must create/open first...");
    return;
  }
  if (m_u32Handle == 0) {
    OS_SYNC_LOG(64, "sync>>> must create event first...");
    return;
  }
  (void)OsPortSyncReset(m_u32Handle);  // an open event of ours: nothing to report on failure
}

// Takes either this object's own name or that of another member of its group, because a group wait
// can hand the caller a mutex that a different object created. Names are compared exactly as given
// to Create or Open, without the added prefix and with regard to case.
void COsSyncImpl::ReleaseMutex(const char* name) {
  if (!name || !*name) {
    OS_SYNC_LOG(64, "sync>>> a_szName is null...");
    return;
  }
  if (m_u32Naming != 2 && m_u32Naming != 3) {
    OS_SYNC_LOG(64, "sync>>> must be a named or in a group...");
    return;
  }
  if (m_u32Handle == 0) {
    OS_SYNC_LOG(64, "sync>>> must create event or mutex first...");
    return;
  }
  if (strcmp(name, m_szName) == 0) {
    // The thread test covers only the object's own mutex; one found through the group goes
    // straight to OsPortSyncRelease.
    if (!OwnerThreadHere()) return;
    (void)OsPortSyncRelease(m_u32Handle);  // not owned by this thread: nothing to release
    return;
  }
  uint32_t handle = 0;
  if (m_possyncgroupShared) {
    // Only the search needs the lock; the handle is copied out and the release happens after the
    // guard's scope ends.
    OsSpinLockGuard hold(&m_possyncgroupShared->u32Lock);
    for (uint32_t slot = 0; slot < kOsSyncGroupSlots && handle == 0; ++slot) {
      // The comparison is bounded by the slot's size because this reads the shared block directly,
      // where a terminator is not assured.
      if (m_possyncgroupShared->au32Handle[slot] != 0 &&
          strncmp(m_possyncgroupShared->aszName[slot], name, sizeof m_possyncgroupShared->aszName[slot]) == 0) {
        handle = m_possyncgroupShared->au32Handle[slot];
      }
    }
  }
  // Slots can hold handles of other processes, so one that is not open in this process counts as
  // not found.
  if (handle == 0 || !OsPortSyncIsOpen(handle)) {
    OS_SYNC_LOG(1, "sync>>> mutex not found...<%s>", name);
    return;
  }
  (void)OsPortSyncRelease(handle);  // not owned by this thread: nothing to release
}

// Tests each resource on its own, so it can undo a Create that stopped halfway, and a second call
// finds nothing left to free.
void COsSyncImpl::Close() {
  if (m_u32Handle != 0) {
    if (LoggingOn()) OS_SYNC_LOG(2, "sync>>> Close...%p (%s)", static_cast<void*>(this), m_szName);
    OsPortSyncClose(m_u32Handle);
    m_szName[0] = '\0';
  }
  if (m_s64Process != 0 && !m_u8ProcessBorrowed) OsPortProcessWatchClose(static_cast<int>(m_s64Process));
  if (m_possyncgroupShared) {
    if (m_u8HasSlot) {
      // The guard ends with this block, before the mapping that holds its lock word is freed.
      OsSpinLockGuard hold(&m_possyncgroupShared->u32Lock);
      // Frees the slot for the next Create; without this, waits in the group would keep meeting a
      // dead handle and the slots would run out.
      m_possyncgroupShared->au32Handle[m_u64Slot] = 0;
      memset(m_possyncgroupShared->aszName[m_u64Slot], 0, sizeof m_possyncgroupShared->aszName[m_u64Slot]);
    }
    OsMemFree(m_possyncgroupShared, OS_SYNC_SOURCE, __LINE__, 0x1100, true);
  }
  if (m_possyncgroupCopy) OsMemFree(m_possyncgroupCopy, OS_SYNC_SOURCE, __LINE__, 0x1100, true);
  // Must come after all the releases, which read these fields. Zero is the same empty state the
  // constructor sets up, so Create or Open may follow.
  memset(static_cast<void*>(this), 0, sizeof *this);
  OsSetLastError(0);
}

COsSync::COsSync() : m_possyncimpl(OS_NEW(COsSyncImpl)) {
  // If the allocation failed the pointer stays null, and the methods' own checks answer with their
  // fallback value.
  if (m_possyncimpl) memset(static_cast<void*>(m_possyncimpl), 0, sizeof *m_possyncimpl);
}

COsSync::~COsSync() {
  if (!m_possyncimpl) return;
  // Called on the implementation directly, without a type test, so events and mutexes are both
  // given back before the memory goes.
  m_possyncimpl->Close();
  OS_DELETE(m_possyncimpl);
}

EOSSTS COsSync::EventCreate(const char* name, const char* group, uint8_t flag) {
  IMPL_CHECK(OS_STS_FAIL);
  return m_possyncimpl->Create(OS_SYNCTYPE_EVENT, name, group, flag);
}

EOSSTS COsSync::EventOpen(const char* name) {
  IMPL_CHECK(OS_STS_FAIL);
  return m_possyncimpl->Open(OS_SYNCTYPE_EVENT, name);
}

EOSSTS COsSync::EventIncludeProcessId(uint64_t processId, int64_t processHandle) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!m_possyncimpl->TypeIs(OS_SYNCTYPE_EVENT, 64)) return OS_STS_FAIL;
  return m_possyncimpl->IncludeProcessId(processId, processHandle);
}

EOSSTS COsSync::EventWait(int32_t timeoutMs, char* name, size_t size) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!m_possyncimpl->TypeIs(OS_SYNCTYPE_EVENT, 64)) return OS_STS_FAIL;
  return m_possyncimpl->WaitAny(timeoutMs, name, size);
}

EOSSTS COsSync::EventSet() {
  IMPL_CHECK(OS_STS_FAIL);
  if (!m_possyncimpl->TypeIs(OS_SYNCTYPE_EVENT, 1)) return OS_STS_FAIL;
  return m_possyncimpl->SetEvent();
}

void COsSync::EventReset() {
  IMPL_CHECK();
  if (!m_possyncimpl->TypeIs(OS_SYNCTYPE_EVENT, 64)) return;
  m_possyncimpl->ResetEvent();
}

void COsSync::EventClose() {
  IMPL_CHECK();
  // Closing an object that was never opened, or closing it twice, is quiet; a mutex is logged and
  // left open.
  if (m_possyncimpl->m_eossynctype == OS_SYNCTYPE_UNDEFINED) return;
  if (m_possyncimpl->m_eossynctype != OS_SYNCTYPE_EVENT) {
    OS_SYNC_LOG(64, "sync>>> not an event...%d", static_cast<int>(m_possyncimpl->m_eossynctype));
    return;
  }
  m_possyncimpl->Close();
}

EOSSTS COsSync::MutexCreate(const char* name, const char* group) {
  IMPL_CHECK(OS_STS_FAIL);
  return m_possyncimpl->Create(OS_SYNCTYPE_MUTEX, name, group, 0);
}

EOSSTS COsSync::MutexOpen(const char* name) {
  IMPL_CHECK(OS_STS_FAIL);
  return m_possyncimpl->Open(OS_SYNCTYPE_MUTEX, name);
}

EOSSTS COsSync::MutexIncludeProcessId(uint64_t processId, int64_t processHandle) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!m_possyncimpl->TypeIs(OS_SYNCTYPE_MUTEX, 64)) return OS_STS_FAIL;
  return m_possyncimpl->IncludeProcessId(processId, processHandle);
}

EOSSTS COsSync::MutexWait(int32_t timeoutMs, char* name, size_t size) {
  IMPL_CHECK(OS_STS_FAIL);
  if (!m_possyncimpl->TypeIs(OS_SYNCTYPE_MUTEX, 64)) return OS_STS_FAIL;
  return m_possyncimpl->WaitAny(timeoutMs, name, size);
}

void COsSync::MutexRelease(const char* name) {
  IMPL_CHECK();
  if (!m_possyncimpl->TypeIs(OS_SYNCTYPE_MUTEX, 64)) return;
  m_possyncimpl->ReleaseMutex(name);
}

void COsSync::MutexClose() {
  IMPL_CHECK();
  // Unlike EventClose, a wrong type is passed over without a log line.
  if (m_possyncimpl->m_eossynctype == OS_SYNCTYPE_MUTEX) m_possyncimpl->Close();
}

uint64_t COsSync::GetHandle() {
  IMPL_CHECK(0);
  return m_possyncimpl->m_u32Handle;
}

EOSSYNCTYPE COsSync::GetType() {
  IMPL_CHECK(OS_SYNCTYPE_UNDEFINED);
  return m_possyncimpl->m_eossynctype;
}

EOSSTS COsSync::GetName(char* buffer, size_t size) {
  IMPL_CHECK(OS_STS_SUCCESS);
  // The name as the caller gave it, without the added prefix; empty for an unnamed event and after
  // Close.
  SStrCpy(buffer, size, m_possyncimpl->m_szName);
  return OS_STS_SUCCESS;
}

EOSSTS COsSync::GetGroup(char* buffer, size_t size) {
  IMPL_CHECK(OS_STS_SUCCESS);
  // Only Create with a group fills this in, so an opened object gives an empty string.
  SStrCpy(buffer, size, m_possyncimpl->m_szGroup);
  return OS_STS_SUCCESS;
}

// An empty name counts as none. Creating without a name makes an unnamed event, but opening needs
// something to look up and is refused.
EOSSTS COsSync::EventCreateOrOpen(const char* name, bool create) {
  IMPL_CHECK(OS_STS_FAIL);
  if (name && *name) return create ? EventCreate(name, nullptr, 1) : EventOpen(name);
  if (create) return EventCreate(nullptr, nullptr, 1);
  OS_SYNC_LOG(64, "bad argument...");
  return OS_STS_FAIL;
}

EOSSTS COsSync::Set() { return EventSet(); }
void COsSync::Reset() { EventReset(); }
// These short forms serve events only: on a mutex this one logs and leaves it open, so a mutex
// must go through MutexClose.
void COsSync::Close() { EventClose(); }
// Without a name buffer the caller learns that something in the group fired, but not which event.
EOSSTS COsSync::Wait(int32_t timeoutMs) { return EventWait(timeoutMs, nullptr, 0); }

void COsSync::SetReserved(uint32_t value) {
  IMPL_CHECK();
  (void)value;  // accepted and ignored
}
