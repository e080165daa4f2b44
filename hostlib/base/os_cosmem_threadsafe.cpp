// Thread-safe named blocks: one block per name and thread, found in the table by
// its record name ":name:threadid:" and kept until freed by name or until its
// thread has ended.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cosmemimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/thread.h"
#include "hostlib/base/os_spinlock.h"

namespace {

// The caller's place follows every refusal.
void Refuse(const char* file, int line, const char* message) {
  OS_MEM_LOG(0x40, "%s", message);
  OsLogMessage(file, line, 0x40, "mem>>> Error occurred here...");
}

void FreeRecord(COsMemImpl* impl, uint32_t slot, const char* file, int line, uint32_t logFlag) {
  // The final false keeps Free from taking the lock word, which is already held when this runs.
  impl->Free(impl->m_apvSlots[slot], file, line, logFlag, false);
}

// Releases the blocks of threads that no longer exist; the caller holds the lock word.
void FreeEnded(COsMemImpl* impl, const char* file, int line, uint32_t logFlag) {
  for (uint32_t i = 0; i < OS_MEM_SLOTS; ++i) {
    const OsMemRecord& record = impl->m_aRecords[i];
    // A leading colon marks the names built by ThreadSafeAlloc; ordinary blocks and memory-mapped
    // records are passed over.
    if (!impl->m_apvSlots[i] || record.szName[0] != ':' || record.eosmemtype == OS_MEMTYPE_MEMORYMAP) continue;
    const char* second = strchr(record.szName + 1, ':');
    // The thread id follows the second colon in hex, as ThreadSafeAlloc prints it: ":cache:1f4:"
    // gives 0x1f4, thread 500. A name without a readable id gives 0 and its block is kept.
    const uint64_t thread = second ? strtoull(second + 1, nullptr, 16) : 0;
    if (thread != 0 && !OsPortThreadIsAlive(thread)) FreeRecord(impl, i, file, line, logFlag);
  }
}

}  // namespace

void* COsMem::ThreadSafeAlloc(const char* name, uint64_t size, const char* file, int line, uint32_t logFlag) {
  if (!m_posmemimpl) return Refuse(file, line, "mem>>> m_posmemimpl is null..."), nullptr;
  if (!name || !*name) return Refuse(file, line, "mem>>> a_szName is null or an empty string..."), nullptr;
  if (size == 0) return Refuse(file, line, "mem>>> a_u64Bytes is 0..."), nullptr;
  if (logFlag != OS_MEMFLAG_LOG && logFlag != OS_MEMFLAG_VIRTUAL)
    return Refuse(file, line, "mem>>> a_eoslogflag must be normal or virtual..."), nullptr;
  // Colons separate the parts of the key, so one inside the name would make the thread id
  // unreadable for FreeEnded.
  if (strchr(name, ':')) return Refuse(file, line, "mem>>> thread-safe names can't have colons in them..."), nullptr;
  if (size > UINT32_MAX) return Refuse(file, line, "mem>>> a_u64Bytes is too large..."), nullptr;
  char key[sizeof(OsMemRecord::szName)];
  // A name too long for the record's field is refused here instead of being cut, as a cut key
  // could match another block.
  if (SStrPrintf(key, sizeof key, ":%s:%" PRIx64 ":", name, OsPortThreadId()) < 0) return nullptr;

  COsMemImpl& impl = *m_posmemimpl;
  // Held until return, so search, growth and renaming are one step to other threads; that is why
  // the calls below pass false for lock.
  OsSpinLockGuard guard(&impl.m_u32Lock);
  OsMemTrack track;
  track.name = key;
  OsMemRecord* old = impl.Track(OS_MEMTRACKER_FINDNAMEPART, track);
  void* oldBlock = old ? impl.m_apvSlots[track.index] : nullptr;
  // Blocks grow but do not shrink: after 100 bytes, a request for 60 returns the same block with
  // its contents, while one for 200 moves them to a new block.
  if (old && old->u64Size >= size) return oldBlock;
  // The old block is kept until the new one exists, so a failed allocation leaves it intact under
  // its name.
  void* block = impl.Alloc(static_cast<size_t>(size), file, line, logFlag, false, key);
  if (!block) {
    OS_MEM_LOG(0x40, "Alloc failed...");
    return nullptr;
  }
  if (old) {
    // Only the old size is copied, and it must happen before Free; old still points to the right
    // record, since the table does not move.
    memcpy(block, oldBlock, old->u64Size);
    impl.Free(oldBlock, file, line, logFlag, false);
  }
  OsMemTrack mine;
  mine.address = block;
  if (OsMemRecord* record = impl.Track(OS_MEMTRACKER_FINDADDRESS, mine)) {
    // This name is what the next call from the same thread searches for.
    SStrCpy(record->szName, sizeof record->szName, key);
  } else {
    OS_MEM_LOG(0x40, "Manage failed while trying to grow thread-safe memory...");
  }
  return block;
}

void COsMem::ThreadSafeFree(const char* name, const char* file, int line, uint32_t logFlag) {
  if (!m_posmemimpl) return Refuse(file, line, "mem>>> m_posmemimpl is null...");
  if (name && strchr(name, ':')) return Refuse(file, line, "mem>>> thread-safe names can't have colons in them...");
  COsMemImpl& impl = *m_posmemimpl;
  OsSpinLockGuard guard(&impl.m_u32Lock);
  // Without a name only the sweep of ended threads at the end is done.
  if (name && *name) {
    char part[sizeof(OsMemRecord::szName)];
    if (SStrPrintf(part, sizeof part, ":%s:", name) >= 0) {
      // Keys begin with ":name:"; a name met inside another key (its thread id) is not it.
      const size_t length = strlen(part);
      for (uint32_t i = 0; i < OS_MEM_SLOTS; ++i) {
        // The blocks of that name go for every thread, not just the caller's. The closing colon in
        // part keeps "cache" from also matching "cache2".
        if (impl.m_apvSlots[i] && strncmp(impl.m_aRecords[i].szName, part, length) == 0) {
          FreeRecord(&impl, i, file, line, logFlag);
        }
      }
    }
  }
  FreeEnded(&impl, file, line, logFlag);
}
