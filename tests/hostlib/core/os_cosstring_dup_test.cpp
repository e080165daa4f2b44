// SStrDup: copies live in the memory manager's table until freed.
#include <gtest/gtest.h>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "tests/support/log_capture.h"

TEST(StringDupTest, CopyIsTrackedAndFreedThroughTheManager) {
  // Level 0 turns ordinary logging off, so the empty capture at the end shows that neither the
  // copy nor the free reported an error.
  LogCapture capture(0);
  COsMem mem(1, true);
  char* copy = SStrDup("scanner", "caller.cpp", 12);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "scanner");
  OsMemStatistics during{};
  ASSERT_EQ(mem.GetStatistics(&during), OS_STS_SUCCESS);
  EXPECT_EQ(during.i32CC, 1);
  // The free must come while mem is still alive, because the entry being removed belongs to it.
  OsMemFree(copy, "caller.cpp", 13, OS_MEMFLAG_LOG, true);
  OsMemStatistics after{};
  ASSERT_EQ(mem.GetStatistics(&after), OS_STS_SUCCESS);
  EXPECT_EQ(after.i32CC, 0);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(StringDupTest, NullTextIsSilentAndMissingManagerIsReported) {
  LogCapture capture(0);
  // This test needs no live manager, so a COsMem from an earlier test must have cleared the global
  // on destruction.
  ASSERT_EQ(g_posmem, nullptr);
  EXPECT_EQ(SStrDup(nullptr, __FILE__, __LINE__), nullptr);
  EXPECT_TRUE(capture.Lines().empty());
  // A real text needs an allocation, which fails without a manager. That line appears even at
  // level 0.
  EXPECT_EQ(SStrDup("x", __FILE__, __LINE__), nullptr);
  EXPECT_EQ(capture.Count("OsMemAlloc failed..."), 1u);
}
