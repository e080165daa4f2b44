// The manager's other paths: DSM functions, heap validation, dumps, look-ups,
// allocation failure, reservations and many threads at once.
#include <gtest/gtest.h>

#include "tests/support/test_text.h"

#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_format.h"
#include "hostlib/port/memory.h"
#include "tests/support/layout_env.h"
#include "tests/support/log_capture.h"

namespace {

// A data source manager that hands out ordinary heap blocks and counts calls.
struct FakeDsm {
  // Static, because the manager is given plain function pointers with no object behind them. The
  // counts therefore outlive a test, and SetUp clears them.
  static int allocs, frees, locks, unlocks;
  // The comma operator counts the call first and then yields the block as the return value.
  static void* Alloc(uint32_t size) { return ++allocs, OsPortMemCalloc(size); }
  static void Free(void* handle) { ++frees, OsPortMemFree(handle); }
  // The handle is its own address, so a test can compare the locked pointer with the block
  // directly.
  static void* Lock(void* handle) { return ++locks, handle; }
  static void Unlock(void*) { ++unlocks; }
};
int FakeDsm::allocs, FakeDsm::frees, FakeDsm::locks, FakeDsm::unlocks;

class MemPathTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeDsm::allocs = FakeDsm::frees = FakeDsm::locks = FakeDsm::unlocks = 0; }
  void TearDown() override {
    // The store is created after the manager, so it is deleted first, while the manager still
    // exists. Either pointer may be null here, which delete accepts.
    delete m_cfg;
    delete m_mem;
    OsPortHeapInjectFailures(0);
  }
  OsMemStatistics Stats() {
    OsMemStatistics s{};
    (void)m_mem->GetStatistics(&s);
    return s;
  }
  LayoutEnvironment m_layout;
  LogCapture m_capture{kLogEverything};
  // ForceUseGlobalAlloc comes from a store of the test's own.
  void UseGlobalAlloc(const char* value) {
    // The store is made on first use; later calls only overwrite the value, so one test can step
    // through several settings.
    if (!m_cfg) m_cfg = new COsCfg("memtest", OS_CFGENTITY_APPLICATION, nullptr, nullptr, false, "");
    (void)m_cfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEUSEGLOBALALLOC, value);
  }
  // Held by pointer so that a test can replace the manager or run without one. It comes after
  // m_capture, so the log is captured from the constructor on.
  COsMem* m_mem = new COsMem(OS_MEM_METHOD_GLOBALALLOC, true);
  COsCfg* m_cfg = nullptr;
};

TEST_F(MemPathTest, SetDsmInstallsOnlyWhenForceUseGlobalAllocIsOne) {
  const struct {
    const char* value;
    bool installs;
  } rows[] = {{"0", false}, {"2", false}, {"1", true}, {"0x1", true}};
  // All rows run on the same manager, so a later SetDsm must take effect after earlier ones that
  // installed nothing. The setting is read as a number that must equal one: 2 does not install,
  // 0x1 does.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    UseGlobalAlloc(row.value);
    m_capture.Clear();
    // The status is success whether or not the functions are installed; only the log line and the
    // call counts show the difference.
    EXPECT_EQ(m_mem->SetDsm(FakeDsm::Alloc, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock), OS_STS_SUCCESS);
    EXPECT_EQ(m_capture.Count(row.installs ? "mem>>> using DSM..." : "mem>>> not using DSM (using GlobalAlloc)..."), 1u);
    void* block = OsMemAlloc(24, "caller.cpp", 1, OS_MEMFLAG_EXTERNAL | OS_MEMFLAG_LOG, true, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(FakeDsm::allocs, row.installs ? 1 : 0);
    m_mem->FreeExternal(block, "caller.cpp", 2, OS_MEMFLAG_LOG, true);
    EXPECT_EQ(m_capture.Count(Fmt("mem>>> x   AD:%p ", block)), 1u);
    EXPECT_EQ(FakeDsm::frees, row.installs ? 1 : 0);
    // Cleared so that the next row again expects exactly one call or none.
    FakeDsm::allocs = FakeDsm::frees = 0;
  }
  EXPECT_EQ(m_mem->SetDsm(nullptr, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("mem>>> null argument..."), 1u);
}

TEST_F(MemPathTest, DsmBlockTracesDotAndUnknownHandlesUseTheDsmLock) {
  UseGlobalAlloc("1");
  ASSERT_EQ(m_mem->SetDsm(FakeDsm::Alloc, FakeDsm::Free, FakeDsm::Lock, FakeDsm::Unlock), OS_STS_SUCCESS);
  void* block = OsMemAlloc(24, "caller.cpp", 1, OS_MEMFLAG_EXTERNAL | OS_MEMFLAG_LOG, true, nullptr);
  EXPECT_EQ(m_capture.CountContaining(Fmt("mem>>> .+   AD:%p   SZ:24 ", block)), 1u);
  // FakeDsm::Lock returns its handle unchanged, so getting the block back, together with a lock
  // count of one, shows that the call went through the installed function.
  EXPECT_EQ(m_mem->Lock(block), block);
  m_mem->Unlock(block);
  EXPECT_EQ(FakeDsm::locks, 1);
  EXPECT_EQ(FakeDsm::unlocks, 1);
  m_mem->FreeExternal(block, "caller.cpp", 2, OS_MEMFLAG_LOG, true);
  EXPECT_EQ(Stats().i32CC, 0);
}

TEST_F(MemPathTest, HeapValidationLogsEveryFailedHeapWhenAsked) {
  // The two failures are not used up by a validation: the counts below expect two failing heaps in
  // each one that runs.
  OsPortHeapInjectFailures(2);
  m_capture.Log().SetLevel(0x100 | 4);
  void* block = OsMemAlloc(8, "caller.cpp", 1, OS_MEMFLAG_LOG, true, nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> HeapValidate before allocation failed..."), 0u);  // mask lacks 0x200
  OsMemFree(block, "caller.cpp", 2, OS_MEMFLAG_LOG, true);
  m_capture.Log().SetLevel(0x200 | 0x100 | 4);
  block = OsMemAlloc(8, "caller.cpp", 3, OS_MEMFLAG_LOG, true, nullptr);
  OsMemFree(block, "caller.cpp", 4, OS_MEMFLAG_LOG, true);
  // One allocation and one free validate before and after, which makes four validations. With two
  // failing heaps each, that is 8 error lines.
  for (const char* text : {"mem>>> HeapValidate before allocation failed...", "mem>>> HeapValidate after allocation failed...",
                           "mem>>> HeapValidate before free failed...", "mem>>> HeapValidate after free failed..."}) {
    EXPECT_EQ(m_capture.Count(text), 2u) << text;
  }
  EXPECT_EQ(m_capture.Count("mem>>> The error occurred here..."), 8u);
}

TEST_F(MemPathTest, DumpListsOneBlockOrAll) {
  void* first = OsMemAlloc(8, "caller.cpp", 1, OS_MEMFLAG_LOG, true, nullptr);
  void* second = OsMemAlloc(8, "caller.cpp", 1, OS_MEMFLAG_VIRTUAL, true, nullptr);
  // The size is asked from the port instead of assuming 8, so the expected line holds whatever
  // size the heap gives the block.
  const uint32_t size = static_cast<uint32_t>(OsPortGlobalSize(first));
  m_capture.Clear();
  m_mem->Dump(first);
  std::vector<LoggedLine> lines = m_capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "mem>>> OsMemDump begin...");
  EXPECT_EQ(lines[1].text, Fmt("mem>>> %04d %12s %p(%p) s:%u o:%u v:%u f:%p m:%p <%s>", 0, "globalalloc", first, first,
                               size, 0u, size, nullptr, nullptr, ""));
  EXPECT_EQ(lines[2].text, "mem>>> OsMemDump end...");
  m_capture.Clear();
  // A stack address is no block of the manager, so the dump has its begin and end lines with
  // nothing in between.
  int local = 0;
  m_mem->Dump(&local);
  EXPECT_EQ(m_capture.Lines().size(), 2u);
  m_capture.Clear();
  // Null asks for all blocks. The numbering starts at 0000, so the second block is 0001, with its
  // method name padded to 12 columns.
  m_mem->Dump(nullptr);
  EXPECT_EQ(m_capture.CountContaining("mem>>> 0001      virtual "), 1u);
  OsMemFree(first, "caller.cpp", 2, OS_MEMFLAG_LOG, true);
  OsMemFree(second, "caller.cpp", 2, OS_MEMFLAG_LOG, true);
}

TEST_F(MemPathTest, LookupsThatFindNothingSayHowLoud) {
  OsMemSettings settings{};
  int local = 0;
  EXPECT_EQ(m_mem->GetSettings(&local, &settings, false), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count(Fmt("mem>>> Manage didn't find mapping...%p", static_cast<void*>(&local))), 1u);
  // The last argument changes only the wording of the log line; the look-up fails with the same
  // status either way.
  EXPECT_EQ(m_mem->GetSettings(&local, &settings, true), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count(Fmt("mem>>> Manage didn't find mapping (this is okay)...%p", static_cast<void*>(&local))), 1u);
  EXPECT_EQ(m_mem->GetSettingsByName("shared.bin", &settings, false), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("mem>>> Manage didn't find mapping...<shared.bin>"), 1u);
  // Each of these three calls passes one null argument and must log the line naming that argument,
  // once.
  EXPECT_EQ(m_mem->GetSettings(nullptr, &settings, false), OS_STS_FAIL);
  EXPECT_EQ(m_mem->GetSettingsByName(nullptr, &settings, false), OS_STS_FAIL);
  EXPECT_EQ(m_mem->GetSettings(&local, nullptr, false), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("mem>>> a_pvMem is NULL..."), 1u);
  EXPECT_EQ(m_capture.Count("mem>>> a_szFile is NULL..."), 1u);
  EXPECT_EQ(m_capture.Count("mem>>> a_posmemsettings is NULL..."), 1u);
  // Shared file sizes follow this unit: 4,096 bytes asked for become a file of 65,536, and 200,000
  // become 262,144.
  EXPECT_EQ(m_mem->GetGranularity(), 65536u);
}

TEST_F(MemPathTest, UnknownMethodFailsCountedAndDumpsButNothingIsAlive) {
  // Deleting a manager clears g_posmem, so the old one has to go before its replacement is
  // constructed.
  delete m_mem;
  // The constructor accepts the unknown method 3; the error shows at the first allocation, which
  // still counts as an attempt but leaves no block or bytes behind.
  m_mem = new COsMem(3, true);
  EXPECT_EQ(OsMemAlloc(8, "caller.cpp", 21, OS_MEMFLAG_LOG, true, nullptr), nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> unrecognized method...3"), 1u);
  EXPECT_EQ(m_capture.Count("mem>>> Error occurred here..."), 1u);
  EXPECT_EQ(m_capture.Count("mem>>> OsMemDump begin..."), 1u);
  const OsMemStatistics s = Stats();
  EXPECT_EQ(s.i32AC, 1);
  EXPECT_EQ(s.i32CC, 0);
  EXPECT_EQ(s.u64CB, 0u);
}

TEST_F(MemPathTest, WithoutManagerAllocFailsAndFreeLogs) {
  delete m_mem;
  m_mem = nullptr;
  EXPECT_EQ(OsMemAlloc(8, "caller.cpp", 1, OS_MEMFLAG_LOG, true, nullptr), nullptr);
  int local = 0;
  // The address of a local must not reach a real free. Without a manager the call only logs, and
  // together with the failed allocation that makes two lines.
  OsMemFree(&local, "caller.cpp", 2, OS_MEMFLAG_LOG, true);
  EXPECT_EQ(m_capture.Count("mem>>> m_posmemimpl is null..."), 2u);
  m_mem = new COsMem(OS_MEM_METHOD_MALLOC, true);
}

TEST_F(MemPathTest, DestructorTracesAndClearsTheProcessPointer) {
  EXPECT_EQ(g_posmem, m_mem);
  delete m_mem;
  // Set to null so that TearDown does not delete the manager a second time.
  m_mem = nullptr;
  EXPECT_EQ(g_posmem, nullptr);
  EXPECT_EQ(m_capture.CountContaining("delete-object"), 1u);
}

TEST_F(MemPathTest, ReservationNeedsASize) {
  EXPECT_EQ(OsMemReserve(0), nullptr);
  EXPECT_EQ(m_capture.Count("a_u64Size is 0..."), 1u);
  // 4 GiB, a size that does not fit in 32 bits.
  void* range = OsMemReserve(1ull << 32);
  ASSERT_NE(range, nullptr);
  OsMemRelease(range);
  // Releasing null must be accepted.
  OsMemRelease(nullptr);
}

TEST_F(MemPathTest, EightThreadsAllocatingAndFreeingEndBalanced) {
  // Logging is switched off for the 160,000 calls below; the last check makes sure that no line
  // was written.
  m_capture.Log().SetLevel(0);
  m_capture.Clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10000; ++i) {
        // Sizes run from 1 to 200 bytes, shifted by the thread number so that the threads do not
        // all ask for the same size in step.
        auto* block = static_cast<unsigned char*>(
            OsMemAlloc(static_cast<uint32_t>(1 + (i + t) % 200), "worker.cpp", 1, OS_MEMFLAG_LOG, true, nullptr));
        // A failed request is skipped here but not forgiven: the number of frees below would then
        // fall short of 80,000.
        if (!block) continue;
        block[0] = static_cast<unsigned char>(t);
        OsMemFree(block, "worker.cpp", 2, OS_MEMFLAG_LOG, true);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const OsMemStatistics s = Stats();
  // 8 threads times 10,000 rounds. An update lost between threads would show as a smaller total or
  // as a remainder in the current counts.
  EXPECT_EQ(s.i32AC, 80000);
  EXPECT_EQ(s.i32FC, 80000);
  EXPECT_EQ(s.i32CC, 0);
  EXPECT_EQ(s.u64CB, 0u);
  EXPECT_EQ(m_capture.Lines().size(), 0u);
}

}  // namespace
