/*
 * Hands out zero-filled heap blocks and page regions and keeps a record of them in one locked map,
 * so a later call can tell its own blocks from other pointers. The global-heap and region calls
 * take the lock through Held, look the caller's value up as the key and check its kind before
 * touching memory. Allocation gets the memory first and registers it second, undoing the first
 * step if the second fails; release works the other way round. The C run-time calls bypass the map
 * and go through optional test hooks instead.
 */
#include "hostlib/port/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "hostlib/port/lasterror.h"
#include "hostlib/port/thread.h"

namespace {

// Fixed and Movable memory comes from calloc and goes back through free; Virtual and Reserved
// comes from mmap and goes back through munmap. The kind check in each call keeps the two from
// being mixed.
enum class Kind { Fixed, Movable, Virtual, Reserved };

struct Block {
  Kind kind;
  // Equals the map key except for a movable block, whose key is its handle.
  void* base;
  // The rounded size, not the asked one; munmap and mprotect take it as their length.
  size_t size;
  uint32_t locks;
};

// Movable handles are odd multiples of 8 counted up from 8: calloc and mmap
// addresses are 16-aligned, so a handle never equals a block address.
std::atomic<uintptr_t> g_nextHandle{8};
std::atomic<int> g_injectedHeapFailures{0};
std::atomic<int> g_injectedRegistryFailures{0};
std::atomic<OsPortMemAllocHook> g_allocHook{nullptr};
std::atomic<OsPortMemFreeHook> g_freeHook{nullptr};

// Takes one injected failure when any is left.
bool TakeInjected(std::atomic<int>& counter) {
  // A failed exchange reloads left, so the loop ends either with one failure taken or with none
  // left. On success left keeps the value before the decrement: from 1 the counter becomes 0 and
  // the result is true, and the next call returns false.
  int left = counter.load();
  while (left > 0 && !counter.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// The registry's nodes come from here, so a test can make an insertion fail as the
// heap would.
template <class T>
struct RegistryAllocator {
  using value_type = T;
  RegistryAllocator() = default;
  // std::map rebinds the allocator to its own node type, which needs this conversion.
  template <class U>
  RegistryAllocator(const RegistryAllocator<U>&) {}
  T* allocate(size_t n) {
    // Held::Add catches this, so it reaches the caller as an ordinary failed insertion.
    if (TakeInjected(g_injectedRegistryFailures)) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  // The allocator has no state, so one instance may free what another allocated.
  template <class U>
  bool operator==(const RegistryAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const RegistryAllocator<U>&) const { return false; }
};

using BlockMap = std::map<uintptr_t, Block, std::less<uintptr_t>, RegistryAllocator<std::pair<const uintptr_t, Block>>>;
thread_local uint64_t t_allocationFailures = 0;

// The registry of this layer; guarded by a word of its own because the port
// sits below the library's spin lock.
class Registry {
 public:
  // Not recursive: a thread that makes a second Held while it has one spins for ever.
  void Lock() {
    uint32_t expected = 0;
    while (!m_word.compare_exchange_weak(expected, 1u)) {
      // The failed exchange wrote the current value, 1, into expected; without the reset the next
      // try would match it and let a second thread in.
      expected = 0;
      OsPortYield();
    }
  }
  void Unlock() { m_word.store(0u); }
  BlockMap& Map() { return m_blocks; }

 private:
  std::atomic<uint32_t> m_word{0};
  BlockMap m_blocks;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // lives to the end, also for late frees
  return *registry;
}

class Held {
 public:
  Held() { TheRegistry().Lock(); }
  ~Held() { TheRegistry().Unlock(); }
  // The pointer may be used only while this Held lives, since afterwards another thread can erase
  // the entry.
  Block* Find(const void* key) {
    auto& map = TheRegistry().Map();
    auto it = map.find(reinterpret_cast<uintptr_t>(key));
    return it == map.end() ? nullptr : &it->second;
  }
  // false when the registry has no memory left: nothing may throw out of this layer,
  // since its callers hold locks of their own.
  bool Add(uintptr_t key, const Block& block) {
    try {
      TheRegistry().Map()[key] = block;
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  void Erase(const void* key) { TheRegistry().Map().erase(reinterpret_cast<uintptr_t>(key)); }
};

// Rounds up to a multiple of unit: 17 with unit 16 gives 32, and 16 stays 16. Callers rule out
// sizes for which the addition would wrap.
size_t RoundUp(size_t size, size_t unit) { return (size + unit - 1) / unit * unit; }

void* Fail(uint32_t code) {
  OsSetLastError(code);
  return nullptr;
}

void* MapPages(size_t size, int protection, int extraFlags, Kind kind) {
  if (size == 0) return Fail(OS_ERROR_INVALID_PARAMETER);
  if (size > SIZE_MAX - OsPortPageSize()) return Fail(OS_ERROR_NOT_ENOUGH_MEMORY);
  const size_t length = RoundUp(size, OsPortPageSize());
  void* start = mmap(nullptr, length, protection, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
  if (start == MAP_FAILED) {
    OsSetLastErrorFromErrno(errno);
    return nullptr;
  }
  bool added;
  {
    Held held;
    added = held.Add(reinterpret_cast<uintptr_t>(start), Block{kind, start, length, 0});
  }
  if (!added) {
    munmap(start, length);
    return Fail(OS_ERROR_NOT_ENOUGH_MEMORY);
  }
  return start;
}

// Accepts null, so the result of Find can be passed straight in.
bool IsRegion(const Block* block) {
  return block && (block->kind == Kind::Virtual || block->kind == Kind::Reserved);
}

}  // namespace

void OsPortNoteAllocationFailure() { ++t_allocationFailures; }

uint64_t OsPortAllocationFailures() { return t_allocationFailures; }

void* OsPortMemCalloc(size_t size) {
  const OsPortMemAllocHook hook = g_allocHook.load();
  // A size of 0 asks for one byte, because calloc may answer a zero size with null, which would
  // read as failure.
  void* block = hook ? hook(size) : calloc(1, size ? size : 1);
  if (!block) OsPortNoteAllocationFailure();
  return block ? block : Fail(OS_ERROR_NOT_ENOUGH_MEMORY);
}

void OsPortMemFree(void* block) {
  const OsPortMemFreeHook hook = g_freeHook.load();
  if (hook && hook(block)) return;
  free(block);
}

void OsPortMemSetHooks(OsPortMemAllocHook alloc, OsPortMemFreeHook free) {
  g_allocHook.store(alloc);
  g_freeHook.store(free);
}

void OsPortGlobalInjectRegistryFailures(int count) { g_injectedRegistryFailures.store(count < 0 ? 0 : count); }

void* OsPortGlobalAlloc(uint32_t flags, size_t size) {
  // Blocks are always zero-filled; GMEM_ZEROINIT only states what callers expect.
  if (size > SIZE_MAX - 15) return Fail(OS_ERROR_NOT_ENOUGH_MEMORY);
  const size_t rounded = RoundUp(size ? size : 1, 16);
  void* base = calloc(1, rounded);
  if (!base) return OsPortNoteAllocationFailure(), Fail(OS_ERROR_NOT_ENOUGH_MEMORY);
  const bool movable = (flags & OS_PORT_GMEM_MOVEABLE) != 0;
  // Handles run 8, 24, 40 and so on; a fixed block is known by its own address.
  const uintptr_t key = movable ? g_nextHandle.fetch_add(16) : reinterpret_cast<uintptr_t>(base);
  bool added;
  {
    Held held;
    added = held.Add(key, Block{movable ? Kind::Movable : Kind::Fixed, base, rounded, 0});
  }
  if (!added) {
    free(base);
    return Fail(OS_ERROR_NOT_ENOUGH_MEMORY);
  }
  return reinterpret_cast<void*>(key);
}

size_t OsPortGlobalSize(void* block) {
  Held held;
  const Block* found = held.Find(block);
  if (!found || IsRegion(found)) {
    OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return 0;
  }
  return found->size;
}

bool OsPortGlobalFree(void* block) {
  void* base = nullptr;
  {
    Held held;
    const Block* found = held.Find(block);
    if (!found || IsRegion(found)) {
      OsSetLastError(OS_ERROR_INVALID_HANDLE);
      return false;
    }
    // Copied out because Erase destroys the entry. The entry must go before the memory does: once
    // freed, the same address can be given to another thread, whose new entry a late Erase would
    // remove.
    base = found->base;
    held.Erase(block);
  }
  free(base);
  return true;
}

void* OsPortGlobalLock(void* block) {
  Held held;
  Block* found = held.Find(block);
  if (!found || IsRegion(found)) return Fail(OS_ERROR_INVALID_HANDLE);
  // A fixed block is not counted, and its base is the address the caller already has.
  if (found->kind == Kind::Movable) ++found->locks;
  return found->base;
}

bool OsPortGlobalUnlock(void* block) {
  Held held;
  Block* found = held.Find(block);
  if (!found || IsRegion(found)) {
    OsSetLastError(OS_ERROR_INVALID_HANDLE);
    return false;
  }
  if (found->kind != Kind::Movable) return true;
  // Keeps the unsigned count from wrapping below 0.
  if (found->locks == 0) {
    OsSetLastError(OS_ERROR_NOT_LOCKED);
    return false;
  }
  --found->locks;
  return true;
}

// Sets no last error, so 0 does not tell an unlocked block from an unknown one.
uint32_t OsPortGlobalLockCount(void* block) {
  Held held;
  const Block* found = held.Find(block);
  return found && found->kind == Kind::Movable ? found->locks : 0;
}

void* OsPortVirtualCommit(size_t size) { return MapPages(size, PROT_READ | PROT_WRITE, 0, Kind::Virtual); }

void* OsPortVirtualReserve(uint64_t size) {
  // Matters where size_t is narrower than 64 bits: the cast below would cut the size short.
  if (size > SIZE_MAX) return Fail(OS_ERROR_NOT_ENOUGH_MEMORY);
  return MapPages(static_cast<size_t>(size), PROT_NONE, MAP_NORESERVE, Kind::Reserved);
}

// Only the exact start is a key; an address inside the region is not found.
size_t OsPortVirtualRegionSize(void* start) {
  Held held;
  const Block* found = held.Find(start);
  if (!IsRegion(found)) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return 0;
  }
  return found->size;
}

bool OsPortVirtualProtect(void* start, bool readOnly) {
  Held held;
  const Block* found = held.Find(start);
  // Reserved regions are refused, so they keep having no access. The lock stays held across
  // mprotect, so the region cannot be freed through this layer in between.
  if (!found || found->kind != Kind::Virtual) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  if (mprotect(start, found->size, readOnly ? PROT_READ : PROT_READ | PROT_WRITE) != 0) {
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool OsPortVirtualFree(void* start) {
  size_t length = 0;
  {
    Held held;
    const Block* found = held.Find(start);
    if (!IsRegion(found)) {
      OsSetLastError(OS_ERROR_INVALID_PARAMETER);
      return false;
    }
    length = found->size;
    // Erased before munmap for the same reason as in OsPortGlobalFree: the kernel may hand the
    // range out again at once.
    held.Erase(start);
  }
  if (munmap(start, length) != 0) {
    OsSetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

uint32_t OsPortPageSize() { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }

uint32_t OsPortAllocationGranularity() { return 65536; }

int OsPortHeapValidationFailures() { return g_injectedHeapFailures.load(); }

// Clamped to 0 through 64: -1 stores 0 and 100 stores 64.
void OsPortHeapInjectFailures(int count) { g_injectedHeapFailures.store(count < 0 ? 0 : (count > 64 ? 64 : count)); }
