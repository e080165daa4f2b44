// Named globals of the memory manager.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "tests/support/log_capture.h"

namespace {

// Each slot is both a stored value and its own counter: Destroy gets the slot's address back and
// adds one, so the number in a slot tells how often that global was destroyed.
int g_destroyed[3];
void Destroy(void* value) { ++*static_cast<int*>(value); }

class GlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int& n : g_destroyed) n = 0;
    EXPECT_EQ(m_mem.GlobalsCreate(), OS_STS_SUCCESS);
  }
  LogCapture m_capture{kLogEverything};
  // Declared after m_capture, so the capture is running before the manager is constructed and
  // outlives it; members are destroyed in reverse order.
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
};

TEST_F(GlobalsTest, SetGetAndDestroyCallEachDestroyOnce) {
  EXPECT_EQ(m_mem.GlobalsCreate(), OS_STS_SUCCESS);  // a second call keeps the list
  // Still two lines after two GlobalsCreate calls, the first of them in SetUp, so the second call
  // built nothing.
  EXPECT_EQ(m_capture.CountContaining("new COsLnk"), 2u);  // the list and its implementation
  EXPECT_TRUE(m_mem.GlobalSet("first", &g_destroyed[0], Destroy));
  EXPECT_TRUE(m_mem.GlobalSet("second", &g_destroyed[1], Destroy));
  EXPECT_TRUE(m_mem.GlobalSet("plain", &g_destroyed[2], nullptr));
  EXPECT_EQ(m_mem.GlobalGet("second"), &g_destroyed[1]);
  EXPECT_EQ(m_mem.GlobalGet("secon"), nullptr);
  m_mem.GlobalsDestroy();
  EXPECT_EQ(g_destroyed[0], 1);
  EXPECT_EQ(g_destroyed[1], 1);
  EXPECT_EQ(g_destroyed[2], 0);
  // Once the list is destroyed, look-ups give null and new names are refused.
  EXPECT_EQ(m_mem.GlobalGet("first"), nullptr);
  EXPECT_FALSE(m_mem.GlobalSet("first", &g_destroyed[0], Destroy));
  OsMemStatistics s{};
  (void)m_mem.GetStatistics(&s);
  EXPECT_EQ(s.i32CC, 0);
}

TEST_F(GlobalsTest, DuplicateNameIsRefusedAndKeepsTheFirstValue) {
  int a = 0, b = 0;
  EXPECT_TRUE(m_mem.GlobalSet("name", &a, nullptr));
  EXPECT_FALSE(m_mem.GlobalSet("name", &b, nullptr));
  EXPECT_EQ(m_capture.Count("duplicate global name...<name>"), 1u);
  EXPECT_EQ(m_mem.GlobalGet("name"), &a);
  m_mem.GlobalsDestroy();
}

TEST_F(GlobalsTest, TooLongNameIsStoredEmpty) {
  const std::string longName(128, 'x');
  int a = 0;
  // 128 characters are too many, yet the call succeeds: the value lands under the empty name, and
  // looking up the long name finds nothing.
  EXPECT_TRUE(m_mem.GlobalSet(longName.c_str(), &a, nullptr));
  EXPECT_EQ(m_mem.GlobalGet(longName.c_str()), nullptr);
  EXPECT_EQ(m_mem.GlobalGet(""), &a);
  m_mem.GlobalsDestroy();
}

TEST_F(GlobalsTest, RacingSettersOfOneNameStoreItOnce) {
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  int values[8];
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, &stored, &values, t] {
      for (int round = 0; round < 50; ++round) {
        const std::string name = "race" + std::to_string(round);
        // A successful call adds 1. Eight threads try the same 50 names, 400 calls in all, and one
        // setter per name may win, which makes 50.
        stored += m_mem.GlobalSet(name.c_str(), &values[t], nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored.load(), 50);
  m_mem.GlobalsDestroy();
}

}  // namespace
