// Lists with their own lock. Chunks and the chunk array come from the memory
// manager; the list's lock is always taken before the manager's.
#include <cstring>

#include "hostlib/core/os_coslnk.h"
#include "hostlib/core/os_cosmemimpl.h"
#include "hostlib/core/os_cosstring.h"
#include "hostlib/core/os_handle.h"
#include "hostlib/port/thread.h"
#include "hostlib/system/os_cossync.h"

#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_MEM_SOURCE, m_poslnkimpl, 0x40, "m_poslnkimpl is null...", fallback)

namespace {

// Sits in front of each item. next gives the list order, which is independent of where slots lie
// in their chunks; a zeroed header marks a free slot.
struct OsLnkSlot {
  OsLnkSlot* next;
  uint32_t u32InUse;
};

// The header is padded so that every item starts 16-aligned in its chunk.
constexpr uint32_t kHeader = 16;
static_assert(sizeof(OsLnkSlot) <= kHeader, "slot header");

// Null stays null, so the end of the list reads as a null item. SlotOfItem has no such test and
// needs a real item address.
void* ItemOf(OsLnkSlot* slot) { return slot ? reinterpret_cast<char*>(slot) + kHeader : nullptr; }
OsLnkSlot* SlotOfItem(void* item) { return reinterpret_cast<OsLnkSlot*>(static_cast<char*>(item) - kHeader); }

// Copies text when it fits, else leaves the field empty.
void CopyOrEmpty(char* field, size_t size, const char* text) {
  // LockFind passes its name and file on unchecked, so null can arrive here.
  if (!text) {
    field[0] = '\0';
    return;
  }
  SStrCpy(field, size, text);
}

}  // namespace

// Compares byte by byte as unsigned values, so padding inside an item counts too. The list itself
// only asks whether the result is 0; -999 for a null argument therefore reads as "not equal".
int OsLnkCompare(const void* item, const void* key, uint32_t itemSize) {
  if (!item || !key) return -999;
  const auto* a = static_cast<const unsigned char*>(item);
  const auto* b = static_cast<const unsigned char*>(key);
  for (uint32_t i = 0; i < itemSize; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// State behind COsLnk: an array of chunks, each a run of equal slots. Growing or shrinking
// replaces only the array of pointers, so an item keeps its address until it is removed. The
// methods here do not take m_u32Lock; that is left to COsLnk and its callers.
class COsLnkImpl {
 public:
  uint32_t m_u32ItemSize;
  uint32_t m_u32SlotSize;
  uint32_t m_u32ItemsPerChunk;
  OsLnkSlot* m_pslotHead;
  uint32_t m_u32Chunks;
  char** m_ppchChunks;
  OsLnkCompareFn m_pfnCompare;
  volatile uint32_t m_u32Lock;
  // The owner fields record who locked the list last through LockFirst or LockFind; no decision
  // here depends on them.
  char m_szOwnerName[256];
  char m_szOwnerFile[512];
  int32_t m_i32OwnerLine;
  uint64_t m_u64OwnerThread;

  // The slot at a position in chunk order, or null when its chunk does not exist.
  OsLnkSlot* SlotAt(uint32_t position) {
    // With 4 items per chunk, position 6 is slot 2 of chunk 1.
    const uint32_t chunk = position / m_u32ItemsPerChunk;
    if (chunk >= m_u32Chunks) return nullptr;
    return reinterpret_cast<OsLnkSlot*>(m_ppchChunks[chunk] + (position % m_u32ItemsPerChunk) * m_u32SlotSize);
  }
  uint32_t SlotCount() const { return m_u32Chunks * m_u32ItemsPerChunk; }
  // Both sizes stay 0 when the constructor refused its arguments, because the object is created
  // zeroed. Testing this before an add keeps SlotAt from dividing by zero.
  bool Usable() const { return m_u32ItemSize != 0 && m_u32ItemsPerChunk != 0; }

  // Takes the lowest free position, so removed slots are reused before the list grows; the cost
  // rises with the number of slots.
  OsLnkSlot* FreeSlot() {
    for (uint32_t i = 0; i < SlotCount(); ++i) {
      OsLnkSlot* slot = SlotAt(i);
      if (!slot->u32InUse) return slot;
    }
    return nullptr;
  }

  // Adds one chunk; false (the chunks unchanged) when memory is short.
  bool Grow() {
    const uint32_t entries = m_u32Chunks + 2;
    auto** array = static_cast<char**>(
        OsMemAlloc(entries * sizeof(char*), OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
    char* chunk = array ? static_cast<char*>(OsMemAlloc(m_u32ItemsPerChunk * m_u32SlotSize, OS_MEM_SOURCE, __LINE__,
                                                        OS_MEMFLAG_LOG, true, nullptr))
                        : nullptr;
    // Both blocks must be in hand before a member changes, so on failure the old array is still in
    // place and only the new one is given back.
    if (!chunk) {
      if (array) OsMemFree(array, OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
      OS_MEM_LOG(0x40, "OsMemAlloc failed...");
      return false;
    }
    if (m_ppchChunks) {
      memcpy(array, m_ppchChunks, m_u32Chunks * sizeof(char*));
      OsMemFree(m_ppchChunks, OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
    }
    array[m_u32Chunks++] = chunk;
    m_ppchChunks = array;
    return true;
  }

  // newHead wins over after. The slot arrives with next already null, which ends the list when it
  // is the first item.
  void Link(OsLnkSlot* slot, void* after, bool newHead) {
    if (!m_pslotHead) {
      m_pslotHead = slot;
    } else if (newHead) {
      slot->next = m_pslotHead;
      m_pslotHead = slot;
    } else {
      // After the given item, or at the tail when it is not in the list.
      OsLnkSlot* at = m_pslotHead;
      while (at->next && !(after && ItemOf(at) == after)) at = at->next;
      // At the tail at->next is null, so the same two assignments also append.
      slot->next = at->next;
      at->next = slot;
    }
  }

  void SetOwner(const char* name, const char* file, int line) {
    CopyOrEmpty(m_szOwnerName, sizeof m_szOwnerName, name);
    CopyOrEmpty(m_szOwnerFile, sizeof m_szOwnerFile, file);
    m_i32OwnerLine = line;
    m_u64OwnerThread = OsPortThreadId();
  }

  void ClearOwner() {
    memset(m_szOwnerName, 0, sizeof m_szOwnerName);
    memset(m_szOwnerFile, 0, sizeof m_szOwnerFile);
    m_i32OwnerLine = 0;
    m_u64OwnerThread = 0;
  }

  // Returns the first match in list order, so of several equal items only the foremost is found.
  // The compare function gets the stored item first and the key second.
  OsLnkSlot* FindEqual(const void* key) {
    for (OsLnkSlot* at = m_pslotHead; at; at = at->next) {
      if (m_pfnCompare(ItemOf(at), key, m_u32ItemSize) == 0) return at;
    }
    return nullptr;
  }

  bool Unlink(OsLnkSlot* slot) {
    if (m_pslotHead == slot) {
      m_pslotHead = slot->next;
      return true;
    }
    // Links run one way, so the parent is looked for among all slots in chunk order. Removed slots
    // were zeroed and cannot match.
    for (uint32_t i = 0; i < SlotCount(); ++i) {
      OsLnkSlot* parent = SlotAt(i);
      if (parent->next == slot) {
        parent->next = slot->next;
        return true;
      }
    }
    OS_MEM_LOG(1, "Failed to find parent...this shouldn't be happening...");
    return false;
  }

  uint32_t FreeSlotsOf(uint32_t chunk) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < m_u32ItemsPerChunk; ++i) count += SlotAt(chunk * m_u32ItemsPerChunk + i)->u32InUse == 0;
    return count;
  }

  // Releases the first wholly free chunk when the others still hold 3 free slots.
  void ReleaseSpareChunk() {
    if (m_u32Chunks < 2) return;
    // The chunk count is no valid index and stands for "none found".
    uint32_t spare = m_u32Chunks;
    uint32_t freeElsewhere = 0;
    for (uint32_t c = 0; c < m_u32Chunks; ++c) {
      const uint32_t free = FreeSlotsOf(c);
      if (spare == m_u32Chunks && free == m_u32ItemsPerChunk) {
        spare = c;
      } else {
        // Further wholly free chunks count here too. With 4 items per chunk and one chunk empty, a
        // second chunk holding 1 item leaves 3 free and the empty one goes; holding 2 it leaves 2
        // and the empty one stays, so the next adds need not grow again.
        freeElsewhere += free;
      }
    }
    if (spare == m_u32Chunks || freeElsewhere < 3) return;
    auto** array = static_cast<char**>(
        OsMemAlloc((m_u32Chunks - 1) * sizeof(char*), OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
    // Harmless to the list: the spare chunk simply stays.
    if (!array) {
      OS_MEM_LOG(1, "OsMemAlloc failed...");
      return;
    }
    for (uint32_t c = 0, n = 0; c < m_u32Chunks; ++c) {
      if (c != spare) array[n++] = m_ppchChunks[c];
    }
    OsMemFree(m_ppchChunks[spare], OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
    OsMemFree(m_ppchChunks, OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
    m_ppchChunks = array;
    --m_u32Chunks;
  }

  void FreeChunks() {
    for (uint32_t c = 0; c < m_u32Chunks; ++c)
      OsMemFree(m_ppchChunks[c], OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
    if (m_ppchChunks) OsMemFree(m_ppchChunks, OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
    m_ppchChunks = nullptr;
    m_u32Chunks = 0;
    m_pslotHead = nullptr;
  }
};

COsLnk::COsLnk(uint32_t itemSize, uint32_t itemsPerChunk, OsLnkCompareFn compare)
    : m_poslnkimpl(OsNewTraced<COsLnkImpl>(OS_MEM_SOURCE, __LINE__, "COsLnkImpl")) {
  if (!m_poslnkimpl) {
    OS_MEM_LOG(0x40, "OsMemNew failed...");
    return;
  }
  if (itemSize == 0 || itemsPerChunk == 0) {
    OS_MEM_LOG(0x40, "COsLnk needs an item size and at least one item per chunk...%u %u", itemSize, itemsPerChunk);
    return;
  }
  m_poslnkimpl->m_u32ItemSize = itemSize;
  // Rounds header plus item up to a multiple of 16 so the next slot is aligned as well: an item of
  // 20 bytes gives 51 / 16 * 16 = 48.
  m_poslnkimpl->m_u32SlotSize = (itemSize + kHeader + kHeader - 1) / kHeader * kHeader;
  m_poslnkimpl->m_u32ItemsPerChunk = itemsPerChunk;
  m_poslnkimpl->m_pfnCompare = compare ? compare : OsLnkCompare;
}

// Waits for a current holder to finish. The lock word lives in the object deleted here, so it is
// released first and no other thread may still be using the list.
COsLnk::~COsLnk() {
  if (!m_poslnkimpl) return;
  (void)OsSpinLockAcquire(&m_poslnkimpl->m_u32Lock);
  m_poslnkimpl->FreeChunks();
  OsSpinLockRelease(&m_poslnkimpl->m_u32Lock);
  OsDeleteTraced(OS_MEM_SOURCE, __LINE__, m_poslnkimpl);
}

// A plain add with lock set takes the lock and returns holding it, even when the result is null
// for lack of memory. With after or newHead the lock is not taken, since the caller should hold it
// already to keep that position valid.
void* COsLnk::AddAndLock(const void* item, void* after, bool lock, bool newHead) {
  IMPL_CHECK(nullptr);
  COsLnkImpl& impl = *m_poslnkimpl;
  const bool positioned = after || newHead;
  if (lock && !positioned) (void)OsSpinLockAcquire(&impl.m_u32Lock);
  // The word names no owner, so this can only tell that somebody holds it.
  if (positioned && impl.m_u32Lock == 0) {
    OS_MEM_LOG(1, "AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!");
  }
  if (!impl.Usable()) return nullptr;
  OsLnkSlot* slot = impl.FreeSlot();
  if (!slot) {
    if (!impl.Grow()) return nullptr;
    slot = impl.FreeSlot();
    if (!slot) {
      OS_MEM_LOG(0x40, "poslnk is null...");
      return nullptr;
    }
  }
  void* stored = ItemOf(slot);
  // Without an item the caller can fill the returned storage while it still holds the lock.
  if (item) memcpy(stored, item, impl.m_u32ItemSize);
  slot->next = nullptr;
  slot->u32InUse = 1;
  impl.Link(slot, after, newHead);
  return stored;
}

bool COsLnk::Add(const void* item, void* after, bool newHead) {
  IMPL_CHECK(false);
  void* stored = AddAndLock(item, after, true, newHead);
  // The release below runs on failure too. For a positioned add it gives up the lock the caller
  // took beforehand.
  OsSpinLockRelease(&m_poslnkimpl->m_u32Lock);
  return stored != nullptr;
}

void* COsLnk::LockFirst(const char* name, const char* file, int line, bool lock) {
  IMPL_CHECK(nullptr);
  COsLnkImpl& impl = *m_poslnkimpl;
  // Tested before locking, so this null return leaves the lock as it was.
  if (!name || !*name || !file || !*file || line == 0) {
    OS_MEM_LOG(1, "null argument...<%s> <%s> %d", name, file, line);
    return nullptr;
  }
  if (lock) {
    (void)OsSpinLockAcquire(&impl.m_u32Lock);
  } else if (impl.m_u32Lock == 0) {
    OS_MEM_LOG(1, "somebody forgot to lock...<%s> <%s> %d", name, file, line);
  }
  // An empty list returns null with the lock still held.
  if (!impl.m_pslotHead) return nullptr;
  impl.SetOwner(name, file, line);
  return ItemOf(impl.m_pslotHead);
}

void* COsLnk::LockFind(const char* name, const char* file, int line, const void* key) {
  IMPL_CHECK(nullptr);
  COsLnkImpl& impl = *m_poslnkimpl;
  (void)OsSpinLockAcquire(&impl.m_u32Lock);
  // Unlike LockFirst, a miss releases the lock, so only a found item has to be followed by Unlock.
  OsLnkSlot* found = key && impl.m_ppchChunks ? impl.FindEqual(key) : nullptr;
  if (!found) {
    OsSpinLockRelease(&impl.m_u32Lock);
    return nullptr;
  }
  impl.SetOwner(name, file, line);
  return ItemOf(found);
}

// Takes no lock: the caller holds it from LockFirst or LockFind. Fetch the next item before
// removing the current one, whose link is zeroed by Remove.
void* COsLnk::Next(void* item) {
  IMPL_CHECK(nullptr);
  if (!item || !m_poslnkimpl->m_pslotHead) return nullptr;
  return ItemOf(SlotOfItem(item)->next);
}

bool COsLnk::IsEmpty() {
  IMPL_CHECK(true);
  (void)OsSpinLockAcquire(&m_poslnkimpl->m_u32Lock);
  // The answer can be outdated as soon as the lock is released.
  const bool empty = m_poslnkimpl->m_pslotHead == nullptr;
  OsSpinLockRelease(&m_poslnkimpl->m_u32Lock);
  return empty;
}

// Pass lock as false when already holding the list, as the lock is not recursive. all wins over
// key and keeps the chunks for reuse.
void COsLnk::Remove(const void* key, bool all, bool lock) {
  IMPL_CHECK();
  COsLnkImpl& impl = *m_poslnkimpl;
  if (lock) (void)OsSpinLockAcquire(&impl.m_u32Lock);
  if (impl.m_ppchChunks && all) {
    for (uint32_t c = 0; c < impl.m_u32Chunks; ++c) {
      memset(impl.m_ppchChunks[c], 0, static_cast<size_t>(impl.m_u32ItemsPerChunk) * impl.m_u32SlotSize);
    }
    impl.m_pslotHead = nullptr;
  } else if (impl.m_ppchChunks && key) {
    OsLnkSlot* found = impl.FindEqual(key);
    if (found && impl.Unlink(found)) {
      // Zeroing frees the slot, and must come after Unlink has read its link and before the spare
      // chunk count.
      memset(found, 0, impl.m_u32SlotSize);
      impl.ReleaseSpareChunk();
    }
  }
  if (lock) OsSpinLockRelease(&impl.m_u32Lock);
}

void COsLnk::Unlock() {
  IMPL_CHECK();
  // Cleared while still locked, or it could wipe the record of the next holder.
  m_poslnkimpl->ClearOwner();
  OsSpinLockRelease(&m_poslnkimpl->m_u32Lock);
}
