// Replaces the allocation functions of this test binary with counting ones that forward
// to the allocator that would have served them (the sanitizer's or the C library's),
// found with dlsym(RTLD_NEXT). Nothing here allocates: the table of outstanding blocks is
// fixed, and the few allocations of dlsym itself come from a small static area.
#include "tests/hostlib/services_alloc/alloc_injection.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

// Symbols the linker defines. Only their addresses matter, as the bounds of this executable's code
// in FromOurCode.
extern "C" char __executable_start;
extern "C" char etext;

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using NewFn = void* (*)(size_t, const std::nothrow_t&);
using DeleteFn = void (*)(void*);
using SizedDeleteFn = void (*)(void*, size_t);

struct Real {
  MallocFn malloc = nullptr;
  CallocFn calloc = nullptr;
  ReallocFn realloc = nullptr;
  FreeFn free = nullptr;
  NewFn newNothrow = nullptr;
  NewFn newArrayNothrow = nullptr;
  DeleteFn deleteOne = nullptr;
  DeleteFn deleteArray = nullptr;
  SizedDeleteFn deleteSized = nullptr;
  SizedDeleteFn deleteArraySized = nullptr;
};
Real g_real;
std::atomic<int> g_resolved{0};  // 0 not yet, 1 resolving, 2 done
// Set while this thread is inside Resolve, so that malloc and calloc calls made by dlsym take the
// static area instead of entering Resolve again without end.
thread_local bool t_resolving = false;

// What dlsym allocates while the real functions are looked up.
alignas(16) char g_early[16384];
// Offset of the next free byte in g_early. It only grows, since free ignores blocks of this area.
std::atomic<size_t> g_earlyUsed{0};

bool Early(const void* p) { return p >= g_early && p < g_early + sizeof g_early; }

// Sizes are rounded up to 16 so that each block keeps the alignment of g_early: 20 bytes take (20
// + 15) / 16 * 16 = 32. Gives null once the area is used up.
void* EarlyAlloc(size_t size) {
  const size_t rounded = (size + 15) / 16 * 16;
  const size_t at = g_earlyUsed.fetch_add(rounded);
  if (at + rounded > sizeof g_early) return nullptr;
  return g_early + at;
}

template <class F>
void Find(F* out, const char* name) {
  *out = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The acquire load pairs with the release store at the end: a thread that sees 2 also sees all the
// pointers filled in.
void Resolve() {
  if (g_resolved.load(std::memory_order_acquire) == 2) return;
  t_resolving = true;
  Find(&g_real.malloc, "malloc");
  Find(&g_real.calloc, "calloc");
  Find(&g_real.realloc, "realloc");
  Find(&g_real.free, "free");
  // The C++ operators have to be looked up by their mangled names. The m in them stands for size_t
  // as unsigned long.
  Find(&g_real.newNothrow, "_ZnwmRKSt9nothrow_t");
  Find(&g_real.newArrayNothrow, "_ZnamRKSt9nothrow_t");
  Find(&g_real.deleteOne, "_ZdlPv");
  Find(&g_real.deleteArray, "_ZdaPv");
  Find(&g_real.deleteSized, "_ZdlPvm");
  Find(&g_real.deleteArraySized, "_ZdaPvm");
  t_resolving = false;
  g_resolved.store(2, std::memory_order_release);
}

// ---- counting ----------------------------------------------------------------------------

thread_local bool t_armed = false;
// These four are plain variables because only the armed thread changes them, so arm one thread at
// a time.
long g_failAt = 0;
long g_count = 0;
bool g_injected = false;
ptrdiff_t g_failedCaller = 0;

// Open addressing over block addresses; 0 free, 1 removed.
constexpr size_t kSlots = 1 << 16;
// A slot goes from 0 to an address, then to 1, and may take another address after that. Only
// ForgetOutstanding puts 0 back.
std::atomic<uintptr_t> g_slots[kSlots];
std::atomic<size_t> g_outstanding{0};

// The low four bits say nothing for blocks aligned to 16, so they are shifted out. The mask works
// because kSlots is a power of two.
size_t Hash(uintptr_t p) { return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ull) & (kSlots - 1); }

// Takes the first free or removed slot from the hash onwards. When another thread wins the
// exchange, the search moves on to the next slot.
void Remember(const void* p) {
  const uintptr_t key = reinterpret_cast<uintptr_t>(p);
  for (size_t i = Hash(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
    uintptr_t expected = g_slots[i].load();
    if (expected > 1) continue;
    if (g_slots[i].compare_exchange_strong(expected, key)) {
      ++g_outstanding;
      return;
    }
  }
}

void Forget(const void* p) {
  if (!p || g_outstanding.load() == 0) return;
  const uintptr_t key = reinterpret_cast<uintptr_t>(p);
  for (size_t i = Hash(key), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
    const uintptr_t value = g_slots[i].load();
    // An empty slot ends the search, which is why a removed entry becomes 1 and not 0. If A sits
    // in slot 5 and B, with the same hash, in 6, removing A must not hide B.
    if (value == 0) return;
    uintptr_t expected = key;
    if (value == key && g_slots[i].compare_exchange_strong(expected, 1)) {
      --g_outstanding;
      return;
    }
  }
}

bool FromOurCode(const void* caller) { return caller >= &__executable_start && caller < &etext; }

// Counts one allocation our own code made on the armed thread: true when it is the one
// to fail. The C library's and the C++ library's own allocations are not counted.
bool Refuse(const void* caller) {
  if (!t_armed || !FromOurCode(caller)) return false;
  ++g_count;
  // The first allocation has number 1, so a failAt of 0 never matches.
  if (g_count != g_failAt) return false;
  g_injected = true;
  // Relative to the start of the image, so the value does not change with the address the
  // executable is loaded at.
  g_failedCaller = static_cast<const char*>(caller) - &__executable_start;
  return true;
}

void* Track(void* p, const void* caller) {
  if (p && t_armed && FromOurCode(caller)) Remember(p);
  return p;
}

}  // namespace

void AllocInjection::Arm(long failAt) {
  Resolve();
  g_failAt = failAt;
  g_count = 0;
  g_injected = false;
  g_failedCaller = 0;
  // Set last, after the lookup and the resets, so that counting starts from a clean state.
  t_armed = true;
}

// The count, the injected flag and the failed caller stay readable until the next Arm.
long AllocInjection::Disarm() {
  t_armed = false;
  return g_count;
}

long AllocInjection::FailedCaller() { return static_cast<long>(g_failedCaller); }

long AllocInjection::Count() { return g_count; }

bool AllocInjection::Injected() { return g_injected; }

size_t AllocInjection::Outstanding() { return g_outstanding.load(); }

// Drops the records only and frees nothing. Arm does not do this, so blocks of an earlier run stay
// counted until it is called.
void AllocInjection::ForgetOutstanding() {
  for (auto& slot : g_slots) slot.store(0);
  g_outstanding.store(0);
}

extern "C" {

void* malloc(size_t size) {
  if (t_resolving) return EarlyAlloc(size);
  Resolve();
  // The return address has to be taken here in the hook itself. Inside Refuse it would point into
  // this hook, which always lies in our own code.
  if (Refuse(__builtin_return_address(0))) return errno = ENOMEM, nullptr;
  return Track(g_real.malloc(size), __builtin_return_address(0));
}

void* calloc(size_t count, size_t size) {
  if (t_resolving) {
    void* p = EarlyAlloc(count * size);
    if (p) memset(p, 0, count * size);
    return p;
  }
  Resolve();
  if (Refuse(__builtin_return_address(0))) return errno = ENOMEM, nullptr;
  return Track(g_real.calloc(count, size), __builtin_return_address(0));
}

void* realloc(void* old, size_t size) {
  Resolve();
  // The real realloc does not know blocks of the static area, so the caller gets a new real block
  // instead.
  if (Early(old)) {
    void* p = g_real.malloc(size);
    if (p) memcpy(p, old, size);
    return p;
  }
  if (Refuse(__builtin_return_address(0))) return errno = ENOMEM, nullptr;
  void* p = g_real.realloc(old, size);
  // A realloc that fails leaves the old block alive, so its record must stay. A null for size 0
  // means the block was freed.
  if (p || size == 0) Forget(old);
  return Track(p, __builtin_return_address(0));
}

void free(void* p) {
  // Comes before Resolve, so dlsym can free an early block during the lookup without starting
  // another one.
  if (!p || Early(p)) return;
  Resolve();
  // Must come before the real free: afterwards another thread could be given the same address, and
  // its record would be the one removed.
  Forget(p);
  g_real.free(p);
}

}  // extern "C"

void* operator new(size_t size, const std::nothrow_t& tag) noexcept {
  Resolve();
  if (Refuse(__builtin_return_address(0))) return nullptr;
  return Track(g_real.newNothrow(size, tag), __builtin_return_address(0));
}

void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  Resolve();
  if (Refuse(__builtin_return_address(0))) return nullptr;
  return Track(g_real.newArrayNothrow(size, tag), __builtin_return_address(0));
}

// Blocks of the throwing new, which is not replaced here, arrive too. Forget finds no record of
// them and changes nothing.
void operator delete(void* p) noexcept {
  Resolve();
  Forget(p);
  g_real.deleteOne(p);
}

void operator delete[](void* p) noexcept {
  Resolve();
  Forget(p);
  g_real.deleteArray(p);
}

void operator delete(void* p, size_t size) noexcept {
  Resolve();
  Forget(p);
  // The size is passed on so that a sanitizer can compare it with the size allocated.
  g_real.deleteSized(p, size);
}

void operator delete[](void* p, size_t size) noexcept {
  Resolve();
  Forget(p);
  g_real.deleteArraySized(p, size);
}
