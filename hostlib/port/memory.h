#pragma once
// Memory of the operating system: the C run-time heap, a global heap with fixed
// and movable blocks, committed and reserved address space, and heap validation.
// Every call that fails returns null, 0 or false and sets the thread's last error.
#include <cstddef>
#include <cstdint>

// Zero-filled block of the C run time.
void* OsPortMemCalloc(size_t size);
void OsPortMemFree(void* block);

// Global heap flags: a movable block is reached through a handle that must be locked.
enum : uint32_t {
  OS_PORT_GMEM_FIXED = 0x0000,
  OS_PORT_GMEM_MOVEABLE = 0x0002,
  OS_PORT_GMEM_ZEROINIT = 0x0040,
};

// A fixed block (its address) or a movable block (its handle); the heap rounds
// the size up to 16 bytes, so OsPortGlobalSize is at least the asked size.
void* OsPortGlobalAlloc(uint32_t flags, size_t size);
// Usable bytes of a block or handle of this heap; 0 (last error 6) for anything else.
size_t OsPortGlobalSize(void* block);
// false (last error 6) for an address or handle this heap did not give out.
[[nodiscard]] bool OsPortGlobalFree(void* block);
// The bytes of a block: a fixed block's own address, a movable block's bytes
// (its lock count rises); null for an unknown handle.
void* OsPortGlobalLock(void* block);
// Lowers a movable block's lock count; false for an unknown or unlocked handle.
bool OsPortGlobalUnlock(void* block);
// Lock count of a movable block (0 for fixed and unknown blocks).
uint32_t OsPortGlobalLockCount(void* block);

// Committed read-write memory, whole pages, zero-filled.
void* OsPortVirtualCommit(size_t size);
// Address space with no access; nothing is committed.
void* OsPortVirtualReserve(uint64_t size);
// Bytes of the region that starts at start (whole pages); 0 when unknown.
size_t OsPortVirtualRegionSize(void* start);
// Read-only or read-write for the whole region that starts at start.
[[nodiscard]] bool OsPortVirtualProtect(void* start, bool readOnly);
// Gives back a committed or reserved region by its start.
[[nodiscard]] bool OsPortVirtualFree(void* start);

uint32_t OsPortPageSize();
// Granularity of address-space allocations: 65,536 bytes.
uint32_t OsPortAllocationGranularity();

// Failed allocations of the library's own on the calling thread: every allocation site
// that gives up for lack of memory notes it, so that a caller of a long sequence (the
// services' start) can tell whether any step of it fell short.
void OsPortNoteAllocationFailure();
uint64_t OsPortAllocationFailures();

// Number of process heaps whose validation failed (at most 64). The C run time
// offers no check, so this is 0 unless a test injected failures.
int OsPortHeapValidationFailures();
// Test hook: the next validations report count failed heaps (0 ends it).
void OsPortHeapInjectFailures(int count);

// Test hooks of the C run-time heap, so tests can see and answer requests of gigabytes
// without taking them: alloc answers every OsPortMemCalloc (null is a failure; it may
// call calloc itself), free is offered every OsPortMemFree first and returns true when
// it took the block. Null for both restores the C run time.
typedef void* (*OsPortMemAllocHook)(size_t size);
typedef bool (*OsPortMemFreeHook)(void* block);
void OsPortMemSetHooks(OsPortMemAllocHook alloc, OsPortMemFreeHook free);
// Test hook: the next count insertions into the global heap's own block registry fail
// as when memory is exhausted (0 ends it).
void OsPortGlobalInjectRegistryFailures(int count);
