// Lists with their own lock. Chunks and the chunk array come from the memory
// manager; the list's lock is always taken before the manager's.
#include <cstring>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_cosmemimpl.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/thread.h"
#include "hostlib/base/os_spinlock.h"

#define IMPL_CHECK(fallback) OS_IMPL_CHECK_AT(OS_MEM_SOURCE, m_poslnkimpl, 0x40, "m_poslnkimpl is null...", fallback)

namespace {

struct OsLnkSlot {
  OsLnkSlot* next;
  uint32_t u32InUse;
  uint32_t u32Index;  // the slot's place in its chunk, set when the slot is taken
};

// Each chunk starts with a header of the same size as a slot's, so items stay
// 16-aligned: how many of its slots hold items, and its place in the chunk array.
struct OsLnkChunk {
  uint32_t u32Used;
  uint32_t u32Index;
};

// The header is padded so that every item starts 16-aligned in its chunk.
constexpr uint32_t kHeader = 16;
static_assert(sizeof(OsLnkSlot) <= kHeader, "slot header");
static_assert(sizeof(OsLnkChunk) <= kHeader, "chunk header");

void* ItemOf(OsLnkSlot* slot) { return slot ? reinterpret_cast<char*>(slot) + kHeader : nullptr; }
OsLnkSlot* SlotOfItem(void* item) { return reinterpret_cast<OsLnkSlot*>(static_cast<char*>(item) - kHeader); }

// Copies text when it fits, else leaves the field empty.
void CopyOrEmpty(char* field, size_t size, const char* text) {
  if (!text) {
    field[0] = '\0';
    return;
  }
  SStrCpy(field, size, text);
}

}  // namespace

int OsLnkCompare(const void* item, const void* key, uint32_t itemSize) {
  if (!item || !key) return -999;
  const auto* a = static_cast<const unsigned char*>(item);
  const auto* b = static_cast<const unsigned char*>(key);
  for (uint32_t i = 0; i < itemSize; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

class COsLnkImpl {
 public:
  uint32_t m_u32ItemSize;
  size_t m_sizeSlot;  // item size plus the slot header, in size_t: large items must not wrap
  uint32_t m_u32ItemsPerChunk;
  OsLnkSlot* m_pslotHead;
  uint32_t m_u32Chunks;
  char** m_ppchChunks;
  OsLnkCompareFn m_pfnCompare;
  volatile uint32_t m_u32Lock;
  char m_szOwnerName[256];
  char m_szOwnerFile[512];
  int32_t m_i32OwnerLine;
  uint64_t m_u64OwnerThread;
  // What keeps building and emptying a list linear: the last item, the first chunk that
  // may have a free slot, the entries the chunk array has room for, the items stored
  // and the chunks with no item.
  OsLnkSlot* m_pslotTail;
  uint32_t m_u32FreeHint;
  uint32_t m_u32Capacity;
  uint64_t m_u64Items;
  uint32_t m_u32EmptyChunks;
  // Items stored and removed since the list was made: an index kept beside the list
  // knows by it whether the list changed behind its back.
  uint64_t m_u64Changes;

  bool Usable() const { return m_u32ItemSize != 0 && m_u32ItemsPerChunk != 0 && m_sizeSlot != 0; }
  // Bytes of one chunk: its header and its slots; 0 when that does not fit a size_t.
  size_t ChunkBytes() const {
    if (m_u32ItemsPerChunk > (SIZE_MAX - kHeader) / m_sizeSlot) return 0;
    return kHeader + m_u32ItemsPerChunk * m_sizeSlot;
  }
  OsLnkChunk* Chunk(uint32_t index) const { return reinterpret_cast<OsLnkChunk*>(m_ppchChunks[index]); }
  OsLnkSlot* SlotIn(uint32_t chunk, uint32_t index) const {
    return reinterpret_cast<OsLnkSlot*>(m_ppchChunks[chunk] + kHeader + index * m_sizeSlot);
  }
  OsLnkChunk* ChunkOf(OsLnkSlot* slot) const {
    return reinterpret_cast<OsLnkChunk*>(reinterpret_cast<char*>(slot) - slot->u32Index * m_sizeSlot - kHeader);
  }
  uint64_t SlotCount() const { return static_cast<uint64_t>(m_u32Chunks) * m_u32ItemsPerChunk; }

  // The first free slot in chunk order (chunks before the hint are full), marked as
  // taken; null when every slot is in use.
  OsLnkSlot* TakeFreeSlot() {
    for (uint32_t c = m_u32FreeHint; c < m_u32Chunks; ++c) {
      OsLnkChunk* chunk = Chunk(c);
      if (chunk->u32Used == m_u32ItemsPerChunk) continue;
      m_u32FreeHint = c;
      for (uint32_t i = 0; i < m_u32ItemsPerChunk; ++i) {
        OsLnkSlot* slot = SlotIn(c, i);
        if (slot->u32InUse) continue;
        if (chunk->u32Used++ == 0) --m_u32EmptyChunks;
        ++m_u64Items;
        ++m_u64Changes;
        slot->u32Index = i;
        return slot;
      }
    }
    m_u32FreeHint = m_u32Chunks;
    return nullptr;
  }

  // Adds one chunk; false (the chunks unchanged) when memory is short.
  bool Grow() {
    const size_t bytes = ChunkBytes();
    char* chunk = bytes ? static_cast<char*>(OsMemAlloc(bytes, OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, nullptr))
                        : nullptr;
    if (!chunk) {
      OS_MEM_LOG(0x40, "OsMemAlloc failed...");
      return false;
    }
    if (m_u32Chunks == m_u32Capacity) {
      // The array doubles, so adding chunk after chunk copies each pointer a few times only.
      const uint32_t capacity = m_u32Capacity ? (m_u32Capacity > UINT32_MAX / 2 ? UINT32_MAX : m_u32Capacity * 2) : 2;
      auto** array = capacity > m_u32Chunks
                         ? static_cast<char**>(OsMemAlloc(capacity * sizeof(char*), OS_MEM_SOURCE, __LINE__,
                                                          OS_MEMFLAG_LOG, true, nullptr))
                         : nullptr;
      if (!array) {
        OsMemFree(chunk, OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
        OS_MEM_LOG(0x40, "OsMemAlloc failed...");
        return false;
      }
      if (m_ppchChunks) {
        memcpy(array, m_ppchChunks, m_u32Chunks * sizeof(char*));
        OsMemFree(m_ppchChunks, OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
      }
      m_ppchChunks = array;
      m_u32Capacity = capacity;
    }
    reinterpret_cast<OsLnkChunk*>(chunk)->u32Index = m_u32Chunks;
    m_ppchChunks[m_u32Chunks++] = chunk;
    ++m_u32EmptyChunks;
    return true;
  }

  void Link(OsLnkSlot* slot, void* after, bool newHead) {
    if (!m_pslotHead) {
      m_pslotHead = m_pslotTail = slot;
    } else if (newHead) {
      slot->next = m_pslotHead;
      m_pslotHead = slot;
    } else {
      // After the given item, or at the tail when it is not in the list.
      OsLnkSlot* at = m_pslotTail;
      if (after) {
        at = m_pslotHead;
        while (at->next && ItemOf(at) != after) at = at->next;
      }
      slot->next = at->next;
      at->next = slot;
      if (at == m_pslotTail) m_pslotTail = slot;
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

  // The first item equal to key, and the slot linked before it (null for the head).
  OsLnkSlot* FindEqual(const void* key, OsLnkSlot** parent = nullptr) {
    OsLnkSlot* before = nullptr;
    for (OsLnkSlot* at = m_pslotHead; at; before = at, at = at->next) {
      if (m_pfnCompare(ItemOf(at), key, m_u32ItemSize) == 0) {
        if (parent) *parent = before;
        return at;
      }
    }
    return nullptr;
  }

  // Unlinks slot, whose predecessor the walk that found it passed; frees the slot.
  void Unlink(OsLnkSlot* slot, OsLnkSlot* parent) {
    if (parent) {
      parent->next = slot->next;
    } else {
      m_pslotHead = slot->next;
    }
    if (m_pslotTail == slot) m_pslotTail = parent;
    OsLnkChunk* chunk = ChunkOf(slot);
    memset(slot, 0, m_sizeSlot);
    if (--chunk->u32Used == 0) ++m_u32EmptyChunks;
    --m_u64Items;
    ++m_u64Changes;
    if (chunk->u32Index < m_u32FreeHint) m_u32FreeHint = chunk->u32Index;
  }

  // Releases the first wholly free chunk when the others still hold 3 free slots.
  void ReleaseSpareChunk() {
    if (m_u32Chunks < 2 || m_u32EmptyChunks == 0) return;
    const uint64_t freeElsewhere = SlotCount() - m_u64Items - m_u32ItemsPerChunk;
    if (freeElsewhere < 3) return;
    uint32_t spare = 0;
    while (Chunk(spare)->u32Used != 0) ++spare;
    // The array keeps its room; the later chunks move up one entry in their order.
    char* chunk = m_ppchChunks[spare];
    memmove(m_ppchChunks + spare, m_ppchChunks + spare + 1, (m_u32Chunks - spare - 1) * sizeof(char*));
    --m_u32Chunks;
    --m_u32EmptyChunks;
    for (uint32_t c = spare; c < m_u32Chunks; ++c) Chunk(c)->u32Index = c;
    if (m_u32FreeHint > spare) m_u32FreeHint = spare;
    OsMemFree(chunk, OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
  }

  // Every slot free, every chunk kept.
  void Clear() {
    for (uint32_t c = 0; c < m_u32Chunks; ++c) {
      memset(m_ppchChunks[c], 0, ChunkBytes());
      Chunk(c)->u32Index = c;
    }
    m_pslotHead = m_pslotTail = nullptr;
    m_u64Changes += m_u64Items + 1;
    m_u64Items = 0;
    m_u32EmptyChunks = m_u32Chunks;
    m_u32FreeHint = 0;
  }

  void FreeChunks() {
    for (uint32_t c = 0; c < m_u32Chunks; ++c)
      OsMemFree(m_ppchChunks[c], OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
    if (m_ppchChunks) OsMemFree(m_ppchChunks, OS_MEM_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
    m_ppchChunks = nullptr;
    m_u32Chunks = m_u32Capacity = m_u32EmptyChunks = m_u32FreeHint = 0;
    m_u64Changes += m_u64Items + 1;
    m_u64Items = 0;
    m_pslotHead = m_pslotTail = nullptr;
  }

  // Stores a copy; the lock word is left as it is. Null when nothing was stored.
  void* Insert(const void* item, void* after, bool newHead) {
    if (!Usable()) return nullptr;
    OsLnkSlot* slot = TakeFreeSlot();
    if (!slot) {
      if (!Grow()) return nullptr;
      slot = TakeFreeSlot();
      if (!slot) {
        OS_MEM_LOG(0x40, "poslnk is null...");
        return nullptr;
      }
    }
    void* stored = ItemOf(slot);
    if (item) memcpy(stored, item, m_u32ItemSize);
    slot->next = nullptr;
    slot->u32InUse = 1;
    Link(slot, after, newHead);
    return stored;
  }
};

namespace {
// The lock word as the spin lock's takers see it: another thread's try to take it (a
// compare-exchange, also when it fails) may touch it while this one looks.
bool LockWordClear(const COsLnkImpl& impl) {
  return __atomic_load_n(&impl.m_u32Lock, __ATOMIC_SEQ_CST) == 0;
}
}  // namespace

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
  m_poslnkimpl->m_sizeSlot = (static_cast<size_t>(itemSize) + kHeader + kHeader - 1) / kHeader * kHeader;
  m_poslnkimpl->m_u32ItemsPerChunk = itemsPerChunk;
  m_poslnkimpl->m_pfnCompare = compare ? compare : OsLnkCompare;
}

COsLnk::~COsLnk() {
  if (!m_poslnkimpl) return;
  (void)OsSpinLockAcquire(&m_poslnkimpl->m_u32Lock);
  m_poslnkimpl->FreeChunks();
  OsSpinLockRelease(&m_poslnkimpl->m_u32Lock);
  OsDeleteTraced(OS_MEM_SOURCE, __LINE__, m_poslnkimpl);
}

void* COsLnk::AddAndLock(const void* item, void* after, bool lock, bool newHead) {
  IMPL_CHECK(nullptr);
  COsLnkImpl& impl = *m_poslnkimpl;
  const bool positioned = after || newHead;
  const bool took = lock && !positioned;
  if (took) (void)OsSpinLockAcquire(&impl.m_u32Lock);  // always 0: it returns once held
  if (positioned && LockWordClear(impl)) {
    OS_MEM_LOG(1, "AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!");
  }
  void* stored = impl.Insert(item, after, newHead);
  // A caller only unlocks after a stored item, so a failed call gives back the lock it took.
  if (!stored && took) OsSpinLockRelease(&impl.m_u32Lock);
  return stored;
}

bool COsLnk::Add(const void* item, void* after, bool newHead) {
  IMPL_CHECK(false);
  COsLnkImpl& impl = *m_poslnkimpl;
  const bool positioned = after || newHead;
  if (!positioned) (void)OsSpinLockAcquire(&impl.m_u32Lock);
  if (positioned && LockWordClear(impl)) {
    OS_MEM_LOG(1, "AddAndLock: a_pvAfterItem or a_blNewHead set on an unlocked list!!!");
  }
  void* stored = impl.Insert(item, after, newHead);
  OsSpinLockRelease(&impl.m_u32Lock);
  return stored != nullptr;
}

void* COsLnk::LockFirst(const char* name, const char* file, int line, bool lock) {
  IMPL_CHECK(nullptr);
  COsLnkImpl& impl = *m_poslnkimpl;
  if (!name || !*name || !file || !*file || line == 0) {
    OS_MEM_LOG(1, "null argument...<%s> <%s> %d", name, file, line);
    return nullptr;
  }
  if (lock) {
    (void)OsSpinLockAcquire(&impl.m_u32Lock);
  } else if (LockWordClear(impl)) {
    OS_MEM_LOG(1, "somebody forgot to lock...<%s> <%s> %d", name, file, line);
  }
  if (!impl.m_pslotHead) return nullptr;
  impl.SetOwner(name, file, line);
  return ItemOf(impl.m_pslotHead);
}

void* COsLnk::LockFind(const char* name, const char* file, int line, const void* key) {
  IMPL_CHECK(nullptr);
  COsLnkImpl& impl = *m_poslnkimpl;
  (void)OsSpinLockAcquire(&impl.m_u32Lock);
  OsLnkSlot* found = key && impl.m_ppchChunks ? impl.FindEqual(key) : nullptr;
  if (!found) {
    OsSpinLockRelease(&impl.m_u32Lock);
    return nullptr;
  }
  impl.SetOwner(name, file, line);
  return ItemOf(found);
}

void* COsLnk::Next(void* item) {
  IMPL_CHECK(nullptr);
  if (!item || !m_poslnkimpl->m_pslotHead) return nullptr;
  return ItemOf(SlotOfItem(item)->next);
}

uint64_t COsLnk::Changes() {
  IMPL_CHECK(0);
  return m_poslnkimpl->m_u64Changes;
}

bool COsLnk::IsEmpty() {
  IMPL_CHECK(true);
  (void)OsSpinLockAcquire(&m_poslnkimpl->m_u32Lock);
  const bool empty = m_poslnkimpl->m_pslotHead == nullptr;
  OsSpinLockRelease(&m_poslnkimpl->m_u32Lock);
  return empty;
}

void COsLnk::Remove(const void* key, bool all, bool lock) {
  IMPL_CHECK();
  COsLnkImpl& impl = *m_poslnkimpl;
  if (lock) (void)OsSpinLockAcquire(&impl.m_u32Lock);
  if (impl.m_ppchChunks && all) {
    impl.Clear();
  } else if (impl.m_ppchChunks && key) {
    OsLnkSlot* parent = nullptr;
    OsLnkSlot* found = impl.FindEqual(key, &parent);
    if (found) {
      impl.Unlink(found, parent);
      impl.ReleaseSpareChunk();
    }
  }
  if (lock) OsSpinLockRelease(&impl.m_u32Lock);
}

void COsLnk::Unlock() {
  IMPL_CHECK();
  m_poslnkimpl->ClearOwner();
  OsSpinLockRelease(&m_poslnkimpl->m_u32Lock);
}
