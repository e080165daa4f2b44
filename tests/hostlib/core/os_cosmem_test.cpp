// The tracked memory manager: statistics, table, trace lines and failure paths.
#include "hostlib/base/os_cosmem.h"

#include <gtest/gtest.h>

#include "tests/support/test_text.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_format.h"
#include "hostlib/port/memory.h"
#include "tests/support/log_capture.h"

namespace {

// Drives a COsMem manager through allocation, registration, protection, locking and release, and
// checks the effects in the statistics, in the table entry that GetSettings reads back, and in the
// logged text. Every test calls Start first, because that builds the manager with the method under
// test. Stats reads through the global g_posmem while tests also call m_mem directly, so both must
// reach the same manager. AllocLine builds a complete trace line with its padded columns, and Find
// looks for exactly that text in a copy of the captured log.
std::string AllocLine(char letter, void* block, int size, int ac, int fc, int cc, unsigned long long cb,
                      unsigned long long pb, const char* label) {
  return Fmt("mem>>> %c+   AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:%s", letter, block,
             size, ac, fc, cc, cb, pb, label);
}

// Usable only after Start, as g_posmem is dereferenced without a check. A failed call marks the
// test as failed but does not stop it, because ASSERT macros cannot be used in a function that
// returns a value.
OsMemStatistics Stats() {
  OsMemStatistics s{};
  EXPECT_EQ(g_posmem->GetStatistics(&s), OS_STS_SUCCESS);
  return s;
}

// The result points into keep, not into the capture, so it lives only as long as keep is left
// unchanged; a further Find with the same vector invalidates it. The whole text must match, and
// the first match wins.
const LoggedLine* Find(const LogCapture& capture, const std::string& text, std::vector<LoggedLine>& keep) {
  keep = capture.Lines();
  for (const auto& line : keep) {
    if (line.text == text) return &line;
  }
  return nullptr;
}

// TearDown runs before the members are destroyed, so the capture is still in place while the
// manager is being deleted. Deleting a null m_mem is harmless if a test ends before Start.
class MemTest : public ::testing::Test {
 protected:
  // Call it once per test: a second call would overwrite m_mem, and TearDown deletes only the last
  // manager.
  void Start(uint32_t method) { m_mem = new COsMem(method, true); }
  void TearDown() override {
    delete m_mem;
    OsPortHeapInjectFailures(0);
  }
  LogCapture m_capture{kLogEverything};
  COsMem* m_mem = nullptr;
};

TEST_F(MemTest, MallocBlockRegistersSizePlus64AndTracesAtCallerSite) {
  Start(OS_MEM_METHOD_MALLOC);
  auto* block = static_cast<unsigned char*>(OsMemAlloc(10, "caller.cpp", 7, OS_MEMFLAG_LOG, true, "buf"));
  ASSERT_NE(block, nullptr);
  // 10 requested bytes plus 64 spare ones make 74, and all of them must read as zero.
  for (int i = 0; i < 74; ++i) ASSERT_EQ(block[i], 0) << i;
  std::vector<LoggedLine> keep;
  // The SZ column shows the 10 bytes asked for, while CB and PB already count the full 74.
  const LoggedLine* line = Find(m_capture, AllocLine('m', block, 10, 1, 0, 1, 74, 74, "buf"), keep);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->source, "caller");
  EXPECT_EQ(line->line, 7);
  EXPECT_EQ(line->level, 0x100u);
  OsMemSettings settings{};
  ASSERT_EQ(m_mem->GetSettings(block, &settings, false), OS_STS_SUCCESS);
  EXPECT_EQ(settings.u32Slot, 0u);
  EXPECT_EQ(settings.eosmemtype, OS_MEMTYPE_MALLOC);
  EXPECT_EQ(settings.u32Size, 74u);

  // The flag does not match how the block was obtained, yet the trace expected below still says
  // m-: the kind comes from the table entry, not from the caller of the free.
  OsMemFree(block, "caller.cpp", 9, OS_MEMFLAG_VIRTUAL, true);
  // Here SZ is the registered 74, not the requested 10. CB drops to 0 while PB keeps the highest
  // value reached. Nothing follows FN: because Find compares the entire line.
  const std::string freed = Fmt("mem>>> m-   AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu  FN:",
                                static_cast<void*>(block), 74, 1, 1, 0, 0ull, 74ull);
  line = Find(m_capture, freed, keep);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, 0x100u);  // bits 0-11 of 0x1100
  const OsMemStatistics s = Stats();
  EXPECT_EQ(s.u64CB, 0u);
  EXPECT_EQ(s.u64PB, 74u);
}

TEST_F(MemTest, GlobalBlockRegistersItsGlobalSize) {
  Start(OS_MEM_METHOD_GLOBALALLOC);
  void* block = OsMemAlloc(10, "caller.cpp", 3, OS_MEMFLAG_LOG, true, nullptr);
  ASSERT_NE(block, nullptr);
  // The heap may round a request up, so the real size is asked for and only its lower bound, 10 +
  // 64, is fixed.
  const size_t size = OsPortGlobalSize(block);
  ASSERT_GE(size, 74u);
  OsMemSettings settings{};
  ASSERT_EQ(m_mem->GetSettings(block, &settings, false), OS_STS_SUCCESS);
  EXPECT_EQ(settings.eosmemtype, OS_MEMTYPE_GLOBALALLOC);
  EXPECT_EQ(settings.u32Size, size);
  EXPECT_EQ(settings.u32View, size);
  EXPECT_EQ(m_capture.Count(AllocLine('g', block, static_cast<int>(size), 1, 0, 1, size, size, "")), 1u);
  EXPECT_EQ(Stats().u64PB, size);
  OsMemFree(block, "caller.cpp", 4, OS_MEMFLAG_LOG, true);
  EXPECT_EQ(Stats().u64CB, 0u);
}

TEST_F(MemTest, VirtualBlockIsWholePagesAndCanBeMadeReadOnly) {
  Start(OS_MEM_METHOD_MALLOC);
  // The flag overrides the malloc method given to Start. 5000 + 64 = 5064 bytes are then rounded
  // up to whole pages, which gives 8192 with 4096-byte pages.
  auto* block = static_cast<char*>(OsMemAlloc(5000, "caller.cpp", 3, OS_MEMFLAG_VIRTUAL, true, nullptr));
  ASSERT_NE(block, nullptr);
  OsMemSettings settings{};
  ASSERT_EQ(m_mem->GetSettings(block, &settings, false), OS_STS_SUCCESS);
  EXPECT_EQ(settings.eosmemtype, OS_MEMTYPE_VIRTUAL);
  EXPECT_EQ(settings.u32Size % OsPortPageSize(), 0u);
  EXPECT_GE(settings.u32Size, 5064u);
  EXPECT_EQ(Stats().u64CB, settings.u32Size);
  EXPECT_EQ(m_capture.CountContaining(Fmt("mem>>> v+   AD:%p   SZ:%-9d", static_cast<void*>(block), settings.u32Size)), 1u);

  EXPECT_EQ(m_mem->SetAccess(block, OS_MEMACCESS_READONLY), OS_STS_SUCCESS);
  EXPECT_EQ(block[0], 0);
  // The death test performs the write in a child process, so the parent's block keeps its zeros.
  // The volatile cast keeps the compiler from dropping a store whose result is not used.
  EXPECT_DEATH(static_cast<volatile char*>(block)[100] = 1, "");
  EXPECT_EQ(m_mem->SetAccess(block, static_cast<EOSMEMACCESS>(7)), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("mem>>> Unrecognized a_eosmemaccess...7"), 1u);
  // Write access has to be back before the next line, which would otherwise crash the test process
  // itself.
  EXPECT_EQ(m_mem->SetAccess(block, OS_MEMACCESS_READWRITE), OS_STS_SUCCESS);
  block[100] = 1;
  OsMemFree(block, "caller.cpp", 4, OS_MEMFLAG_LOG, true);
  EXPECT_EQ(Stats().u64CB, 0u);
}

TEST_F(MemTest, SetAccessRefusesOtherKindsAndUnknownAddresses) {
  Start(OS_MEM_METHOD_MALLOC);
  void* block = OsMemAlloc(16, "caller.cpp", 1, OS_MEMFLAG_LOG, true, nullptr);
  int local = 0;
  // The block is found in the table but is of the malloc kind, whose number 1 ends the logged
  // line. The two addresses tried afterwards are in no entry and share a different message.
  EXPECT_EQ(m_mem->SetAccess(block, OS_MEMACCESS_READONLY), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("mem>>> Unrecognized memtype...1"), 1u);
  EXPECT_EQ(m_mem->SetAccess(&local, OS_MEMACCESS_READONLY), OS_STS_FAIL);
  EXPECT_EQ(m_mem->SetAccess(nullptr, OS_MEMACCESS_READONLY), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count("mem>>> SetAccess on unmanaged handle..."), 2u);
  OsMemFree(block, "caller.cpp", 2, OS_MEMFLAG_LOG, true);
}

TEST_F(MemTest, SizeZeroWarnsAndGivesTheSpareBytes) {
  Start(OS_MEM_METHOD_MALLOC);
  auto* block = static_cast<char*>(OsMemAlloc(0, "caller.cpp", 12, OS_MEMFLAG_LOG, true, nullptr));
  ASSERT_NE(block, nullptr);
  // With nothing requested, the 64 spare bytes are the whole block, and every one must be
  // writable.
  memset(block, 0x7F, 64);
  EXPECT_EQ(m_capture.Count("mem>>> a_sizetBytes is 0..."), 1u);
  std::vector<LoggedLine> keep;
  const LoggedLine* here = Find(m_capture, "mem>>> Error occurred here (we're going to keep going)...", keep);
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(here->line, 12);
  EXPECT_EQ(Stats().u64CB, 64u);
  OsMemFree(block, "caller.cpp", 13, OS_MEMFLAG_LOG, true);
}

TEST_F(MemTest, SecondFreeAndNullFreeOnlyLog) {
  Start(OS_MEM_METHOD_MALLOC);
  void* block = OsMemAlloc(8, "caller.cpp", 1, OS_MEMFLAG_LOG, true, nullptr);
  OsMemFree(block, "caller.cpp", 2, OS_MEMFLAG_LOG, true);
  // Taken after the valid free, so the comparison at the end isolates the two bad ones.
  const OsMemStatistics before = Stats();
  OsMemFree(block, "caller.cpp", 3, OS_MEMFLAG_LOG, true);
  EXPECT_EQ(m_capture.Count(Fmt("mem>>> Can't find managed item...%p", block)), 1u);
  OsMemFree(nullptr, "caller.cpp", 4, OS_MEMFLAG_LOG, true);
  EXPECT_EQ(m_capture.Count("mem>>> Attempt to free a NULL value..."), 1u);
  EXPECT_EQ(m_capture.Count("mem>>> The error occurred here..."), 2u);
  const OsMemStatistics after = Stats();
  EXPECT_EQ(after.i32FC, before.i32FC);
  EXPECT_EQ(after.i32CC, before.i32CC);
  EXPECT_EQ(after.u64CB, before.u64CB);
}

TEST_F(MemTest, ExternalBlockIsCountedThenForgotten) {
  Start(OS_MEM_METHOD_GLOBALALLOC);
  void* block = OsMemAlloc(20, "caller.cpp", 5, OS_MEMFLAG_EXTERNAL | OS_MEMFLAG_LOG, true, "ext");
  ASSERT_NE(block, nullptr);
  const OsMemStatistics s = Stats();
  EXPECT_EQ(s.i32AC, 1);
  // Handing the block out counts as an allocation and a free at once, so AC and FC are both 1 and
  // nothing remains in CC or CB.
  EXPECT_EQ(s.i32FC, 1);
  EXPECT_EQ(s.i32CC, 0);
  EXPECT_EQ(s.u64CB, 0u);
  OsMemSettings settings{};
  EXPECT_EQ(m_mem->GetSettings(block, &settings, true), OS_STS_FAIL);
  EXPECT_EQ(m_capture.CountContaining(Fmt("mem>>> g-*  AD:%p   SZ:", block)), 1u);
  // The other module gives it back through the global heap.
  OsMemFree(block, "caller.cpp", 6, OS_MEMFLAG_EXTERNAL | OS_MEMFLAG_LOG, true);
  EXPECT_EQ(m_capture.Count(Fmt("mem>>> freeing value given to us by another DLL...%p", block)), 1u);
  EXPECT_EQ(OsPortGlobalSize(block), 0u);
}

TEST_F(MemTest, FullTableReturnsUnregisteredBlocksThatFreeStillReleases) {
  Start(OS_MEM_METHOD_MALLOC);
  // Level 0 silences the traces, but the failure lines counted below still arrive.
  m_capture.Log().SetLevel(0);  // 2,049 trace lines are not the subject
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < OS_MEM_SLOTS; ++i) blocks.push_back(OsMemAlloc(1, "caller.cpp", 1, OS_MEMFLAG_LOG, true, nullptr));
  // Every slot is taken, yet the caller still gets memory. It is counted too: each block is 1 + 64
  // = 65 bytes, for one block more than there are slots.
  void* extra = OsMemAlloc(1, "caller.cpp", 2, OS_MEMFLAG_LOG, true, nullptr);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> No free slots..."), 1u);
  EXPECT_EQ(m_capture.Count("mem>>> memory manager failed to allocate..."), 1u);
  EXPECT_EQ(Stats().u64CB, 65u * (OS_MEM_SLOTS + 1));
  OsMemSettings settings{};
  EXPECT_EQ(m_mem->GetSettings(extra, &settings, true), OS_STS_FAIL) << "no slot holds it";
  OsMemFree(extra, "caller.cpp", 3, OS_MEMFLAG_LOG, true);
  // Unlike a second free of the same block, releasing this one must not report a missing item,
  // although no slot holds it.
  EXPECT_EQ(m_capture.Count(Fmt("mem>>> Can't find managed item...%p", extra)), 0u);
  EXPECT_EQ(Stats().i32CC, static_cast<int32_t>(OS_MEM_SLOTS));
  EXPECT_EQ(Stats().u64CB, 65u * OS_MEM_SLOTS);
  int local = 0;
  EXPECT_EQ(m_mem->Manage(&local, 4), OS_STS_FAIL);
  EXPECT_EQ(m_capture.Count(Fmt("mem>>> Manage failed...<%p>", static_cast<void*>(&local))), 1u);
  for (void* block : blocks) OsMemFree(block, "caller.cpp", 4, OS_MEMFLAG_LOG, true);
  const OsMemStatistics after = Stats();
  EXPECT_EQ(after.i32CC, 0) << "neither the released block nor the refused registration is alive";
  EXPECT_EQ(after.u64CB, 0u);
  // AC counts the slot blocks, the extra block and the refused Manage, while FC counts only the
  // blocks really freed. With 2,048 slots that is 2,050 against 2,049 and yet CC is 0, so CC
  // cannot be derived as AC minus FC.
  EXPECT_EQ(after.i32AC, static_cast<int32_t>(OS_MEM_SLOTS) + 2);
  EXPECT_EQ(after.i32FC, static_cast<int32_t>(OS_MEM_SLOTS) + 1);
}

TEST_F(MemTest, ManageRegistersExternalBlockAndFreeReleasesOnlyTheEntry) {
  Start(OS_MEM_METHOD_MALLOC);
  char foreign[32] = {};
  ASSERT_EQ(m_mem->Manage(foreign, 32), OS_STS_SUCCESS);
  std::vector<LoggedLine> keep;
  // Registering foreign memory raises CB to 32 but leaves PB at 0. The array is on the stack, so
  // the later free may drop the entry but must not pass the address to a heap.
  const LoggedLine* line =
      Find(m_capture, Fmt("mem>>> e+   AD:%p   SZ:%-9d  AC:%-6d  FC:%-6d  CC:%-6d  CB:%-9llu  PB:%-9llu",
                          static_cast<void*>(foreign), 32, 1, 0, 1, 32ull, 0ull), keep);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, 0x1100u);
  EXPECT_EQ(line->source, "os_cosmem");
  OsMemFree(foreign, "caller.cpp", 2, OS_MEMFLAG_LOG, true);
  // The space after 32 ends the number in its padded column, so a size such as 320 would not
  // match.
  EXPECT_EQ(m_capture.CountContaining(Fmt("mem>>> e-   AD:%p   SZ:32 ", static_cast<void*>(foreign))), 1u);
  EXPECT_EQ(Stats().u64CB, 0u);
}

TEST_F(MemTest, MovableBlockIsLockedThroughItsHandle) {
  Start(OS_MEM_METHOD_GLOBALALLOC);
  void* handle = OsMemAlloc(16, "caller.cpp", 1, OS_MEMFLAG_LOG | OS_MEMFLAG_MOVABLE_HIGH, true, nullptr);
  ASSERT_NE(handle, nullptr);
  auto* bytes = static_cast<char*>(m_mem->Lock(handle));
  ASSERT_NE(bytes, nullptr);
  // For a movable block the allocation returns a handle, not the address of the data; only the
  // pointer from Lock may be read or written.
  EXPECT_NE(static_cast<void*>(bytes), handle);
  // 16 + 64 = 80 bytes, so 79 is the last valid index.
  bytes[79] = 1;
  EXPECT_EQ(OsPortGlobalLockCount(handle), 1u);
  m_mem->Unlock(handle);
  EXPECT_EQ(OsPortGlobalLockCount(handle), 0u);
  EXPECT_EQ(m_mem->Lock(nullptr), nullptr);
  EXPECT_EQ(m_capture.Count("mem>>> a_handle is null..."), 1u);
  OsMemFree(handle, "caller.cpp", 2, OS_MEMFLAG_LOG, true);
  EXPECT_EQ(Stats().u64CB, 0u);
}

}  // namespace
