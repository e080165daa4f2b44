// The memory manager at its limits: failed requests, an allocator that throws, and
// blocks of 4 GiB and more (answered by a hook, never taken from the machine).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/memory.h"
#include "tests/support/log_capture.h"
#include "tests/support/long_text.h"
#include "tests/support/test_text.h"

namespace {

constexpr size_t kHuge = size_t{1} << 30;  // requests from here on are the hook's

// The hook's one huge block: lazily mapped address space, so nothing is committed
// until touched, or a region whose pages all share one block.
size_t g_requested = 0;
void* g_huge = nullptr;
size_t g_hugeSize = 0;
RepeatedRegion* g_region = nullptr;
bool g_shareBlock = false;

// Small requests go to calloc, with size 0 raised to 1 so that the result is a real block.
// Requests from kHuge up are recorded in g_requested, which lets a test see the exact size the
// manager asked for, and are answered with a shared region or a lazy mapping.
void* HookAlloc(size_t size) {
  if (size < kHuge) return calloc(1, size ? size : 1);
  g_requested = size;
  if (g_shareBlock) {
    g_region = new RepeatedRegion(size, 'z');
    return g_region->Ok() ? g_region->Data() : nullptr;
  }
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  g_huge = block;
  g_hugeSize = size;
  return block;
}

// Returns true only for the huge block or region that HookAlloc handed out last, after releasing
// it. False means the block is not the hook's to release, which includes the small calloc blocks.
bool HookFree(void* block) {
  if (!block) return false;
  if (g_region && block == g_region->Data()) {
    delete g_region;
    g_region = nullptr;
    return true;
  }
  if (block != g_huge) return false;
  munmap(g_huge, g_hugeSize);
  g_huge = nullptr;
  return true;
}

void* RefuseAll(size_t) { return nullptr; }

class MemLimitsTest : public ::testing::Test {
 protected:
  ~MemLimitsTest() override {
    // The manager goes first, while the hooks its blocks came from are still installed. The hooks,
    // the injected failures and the flags are process-wide, so they are reset for the next test.
    delete m_mem;
    OsPortMemSetHooks(nullptr, nullptr);
    OsPortGlobalInjectRegistryFailures(0);
    g_requested = 0;
    g_shareBlock = false;
  }
  void Start(uint32_t method) { m_mem = new COsMem(method, true); }
  OsMemStatistics Stats() {
    OsMemStatistics s{};
    EXPECT_EQ(m_mem->GetStatistics(&s), OS_STS_SUCCESS);
    return s;
  }
  LogCapture m_capture{kLogEverything};
  COsMem* m_mem = nullptr;
};

TEST_F(MemLimitsTest, FailedRequestsStayCountedButLeaveNothingAlive) {
  Start(OS_MEM_METHOD_MALLOC);
  OsPortMemSetHooks(RefuseAll, nullptr);
  EXPECT_EQ(OsMemAlloc(10, "caller.cpp", 3, OS_MEMFLAG_LOG, true, nullptr), nullptr);
  // With a 64-bit size_t, SIZE_MAX - 10 plus 64 is 2^64 + 53, which would wrap to a request for
  // just 53 bytes.
  EXPECT_EQ(OsMemAlloc(SIZE_MAX - 10, "caller.cpp", 4, OS_MEMFLAG_LOG, true, nullptr), nullptr)
      << "the 64 spare bytes must not wrap the size";
  OsPortMemSetHooks(nullptr, nullptr);
  void* block = OsMemAlloc(10, "caller.cpp", 5, OS_MEMFLAG_LOG, true, nullptr);
  ASSERT_NE(block, nullptr);
  OsMemStatistics s = Stats();
  // All three requests count as attempts, but only the last is alive: 10 bytes asked for plus 64
  // spare make 74.
  EXPECT_EQ(s.i32AC, 3);
  EXPECT_EQ(s.i32CC, 1);
  EXPECT_EQ(s.u64CB, 74u);
  EXPECT_EQ(m_capture.Count("mem>>> Error occurred here..."), 2u);
  OsMemFree(block, "caller.cpp", 6, OS_MEMFLAG_LOG, true);
  s = Stats();
  EXPECT_EQ(s.i32CC, 0);
  EXPECT_EQ(s.u64CB, 0u);
}

TEST_F(MemLimitsTest, GlobalHeapOutOfMemoryFailsTheRequestAndReleasesTheLock) {
  Start(OS_MEM_METHOD_GLOBALALLOC);
  for (uint32_t flags :
       {uint32_t{OS_MEMFLAG_LOG}, uint32_t{OS_MEMFLAG_LOG | OS_MEMFLAG_MOVABLE}, uint32_t{OS_MEMFLAG_VIRTUAL}}) {
    SCOPED_TRACE(flags);
    // One injected failure hits the next request only, so the later request from the other thread
    // can succeed.
    OsPortGlobalInjectRegistryFailures(1);
    void* block = nullptr;
    ASSERT_NO_THROW(block = OsMemAlloc(32, "caller.cpp", 7, flags, true, nullptr));
    EXPECT_EQ(block, nullptr);
    // The lock word is free again: another thread's request completes.
    auto next =
        std::async(std::launch::async, [] { return OsMemAlloc(32, "caller.cpp", 8, OS_MEMFLAG_LOG, true, nullptr); });
    // A lock left held by the failed request would keep the other thread waiting; the time limit
    // turns that into a test failure.
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    void* after = next.get();
    ASSERT_NE(after, nullptr);
    OsMemFree(after, "caller.cpp", 9, OS_MEMFLAG_LOG, true);
  }
  EXPECT_EQ(Stats().i32CC, 0);
  EXPECT_EQ(Stats().u64CB, 0u);
}

TEST_F(MemLimitsTest, BlocksNearAndBeyond4GiBAreCountedWhole) {
  Start(OS_MEM_METHOD_MALLOC);
  OsPortMemSetHooks(HookAlloc, HookFree);
  // The first size fits in 32 bits, but with the 64 spare bytes it becomes 0x100000030, which a
  // 32-bit sum would cut to 0x30. The second is past 4 GiB by itself.
  for (size_t size : {size_t{0xFFFFFFF0u}, size_t{5} << 30}) {
    SCOPED_TRACE(size);
    m_capture.Clear();
    void* block = OsMemAlloc(size, "caller.cpp", 10, OS_MEMFLAG_LOG, true, "big");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(g_requested, size + 64);
    EXPECT_EQ(Stats().u64CB, size + 64);
    EXPECT_EQ(Stats().u64PB, size + 64);
    EXPECT_EQ(m_capture.CountContaining(Fmt("SZ:%llu  ", static_cast<unsigned long long>(size))), 1u);
    OsMemSettings settings{};
    ASSERT_EQ(m_mem->GetSettings(block, &settings, false), OS_STS_SUCCESS);
    // The 32-bit field is capped instead of wrapped. The cap is expected even for 0xFFFFFFF0, a
    // size that would fit in the field without the spare bytes.
    EXPECT_EQ(settings.u32Size, UINT32_MAX);
    OsMemFree(block, "caller.cpp", 11, OS_MEMFLAG_LOG, true);
    EXPECT_EQ(g_huge, nullptr) << "released through the hook";
    EXPECT_EQ(Stats().u64CB, 0u);
    EXPECT_EQ(Stats().i32CC, 0);
  }
}

TEST_F(MemLimitsTest, DuplicateOfA4GiBTextGetsAWholeBlock) {
  const size_t length = size_t{4} << 30;
  LongText text(length);
  ASSERT_TRUE(text.Ok());
  Start(OS_MEM_METHOD_MALLOC);
  // The copy writes every byte, so a lazy mapping would end up committing 4 GiB; the shared region
  // does not.
  g_shareBlock = true;
  OsPortMemSetHooks(HookAlloc, HookFree);
  char* copy = SStrDup(text.c_str(), "caller.cpp", 12);
  ASSERT_NE(copy, nullptr);
  // Text, terminator and spare bytes: 4294967296 + 1 + 64 = 4294967361. Cut to 32 bits that would
  // be 65.
  EXPECT_EQ(g_requested, length + 1 + 64);
  // The region was created with 'z', so an 'a' here can only have come from the copy.
  EXPECT_EQ(copy[length - 1], 'a');
  EXPECT_EQ(copy[length], '\0');
  EXPECT_EQ(Stats().u64CB, length + 1 + 64);
  OsMemFree(copy, "caller.cpp", 13, OS_MEMFLAG_LOG, true);
  EXPECT_EQ(g_region, nullptr);
}

}  // namespace
