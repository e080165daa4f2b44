// The memory layer of the port: global heap emulation, committed and reserved regions.
#include "hostlib/port/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "hostlib/port/lasterror.h"

// 74 bytes become 80, the next multiple of 8. The loop reads all 80, so the zeroing has to cover
// the rounded-up tail and not just the bytes asked for. For a fixed block, locking simply returns
// the same pointer.
TEST(PortGlobalHeapTest, FixedBlockIsItsOwnAddressAndRoundsItsSize) {
  void* block = OsPortGlobalAlloc(OS_PORT_GMEM_ZEROINIT, 74);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(OsPortGlobalSize(block), 80u);
  EXPECT_EQ(OsPortGlobalLock(block), block);
  EXPECT_TRUE(OsPortGlobalUnlock(block));
  const auto* bytes = static_cast<unsigned char*>(block);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_TRUE(OsPortGlobalFree(block));
}

// The handle is not the data address; only a lock gives that. Locks are counted and repeated ones
// return the same address, so two locks take two unlocks, and a third unlock fails as not locked.
TEST(PortGlobalHeapTest, MovableBlockIsReachedByLockingItsHandle) {
  void* handle = OsPortGlobalAlloc(OS_PORT_GMEM_MOVEABLE | OS_PORT_GMEM_ZEROINIT, 32);
  ASSERT_NE(handle, nullptr);
  void* bytes = OsPortGlobalLock(handle);
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(bytes, handle);
  memset(bytes, 0x5A, 32);
  EXPECT_EQ(OsPortGlobalLockCount(handle), 1u);
  EXPECT_EQ(OsPortGlobalLock(handle), bytes);
  EXPECT_EQ(OsPortGlobalLockCount(handle), 2u);
  EXPECT_TRUE(OsPortGlobalUnlock(handle));
  EXPECT_TRUE(OsPortGlobalUnlock(handle));
  EXPECT_FALSE(OsPortGlobalUnlock(handle));
  EXPECT_EQ(OsGetLastError(), OS_ERROR_NOT_LOCKED);
  EXPECT_TRUE(OsPortGlobalFree(handle));
}

TEST(PortGlobalHeapTest, UnknownBlocksAreRefusedWithInvalidHandle) {
  int local = 0;
  void* block = OsPortGlobalAlloc(0, 8);
  ASSERT_TRUE(OsPortGlobalFree(block));
  // One address never came from this heap and the other was already freed, so the refusal cannot
  // rely on anything stored behind the pointer.
  for (void* bad : {static_cast<void*>(&local), block}) {
    OsSetLastError(0);
    EXPECT_FALSE(OsPortGlobalFree(bad));
    EXPECT_EQ(OsGetLastError(), OS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(OsPortGlobalSize(bad), 0u);
    EXPECT_EQ(OsPortGlobalLock(bad), nullptr);
  }
}

TEST(PortVirtualTest, CommitRoundsToPagesAndProtects) {
  const size_t page = OsPortPageSize();
  // One byte over a page takes a second page: with 4096-byte pages, 4097 becomes 8192, and the
  // last byte, at 8191, must be writable.
  void* region = OsPortVirtualCommit(page + 1);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(OsPortVirtualRegionSize(region), 2 * page);
  static_cast<char*>(region)[2 * page - 1] = 1;
  EXPECT_TRUE(OsPortVirtualProtect(region, true));
  // The write below depends on this call leaving the region writable again.
  EXPECT_TRUE(OsPortVirtualProtect(region, false));
  static_cast<char*>(region)[0] = 1;
  EXPECT_TRUE(OsPortVirtualFree(region));
  EXPECT_FALSE(OsPortVirtualFree(region));
  EXPECT_EQ(OsPortVirtualRegionSize(region), 0u);
}

TEST(PortVirtualTest, ReservationHasNoAccessAndCannotBeProtected) {
  void* range = OsPortVirtualReserve(1ull << 30);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(OsPortVirtualRegionSize(range), 1ull << 30);
  EXPECT_FALSE(OsPortVirtualProtect(range, false));
  // The death check makes the write in a child process, so the crash does not end the test run.
  // volatile keeps the compiler from dropping a store nobody reads.
  EXPECT_DEATH(static_cast<volatile char*>(range)[0] = 1, "");
  EXPECT_TRUE(OsPortVirtualFree(range));
  EXPECT_EQ(OsPortVirtualReserve(0), nullptr);
}

TEST(PortHeapValidationTest, ValidUnlessFailuresAreInjected) {
  EXPECT_EQ(OsPortHeapValidationFailures(), 0);
  OsPortHeapInjectFailures(2);
  EXPECT_EQ(OsPortHeapValidationFailures(), 2);
  // The injected count lasts until it is set again, so it goes back to 0 for whatever runs next in
  // this process.
  OsPortHeapInjectFailures(0);
  EXPECT_EQ(OsPortAllocationGranularity(), 65536u);
}
