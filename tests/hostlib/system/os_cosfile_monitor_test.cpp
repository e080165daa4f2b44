// The change monitor on real files and folders: callbacks after a settled change,
// none for identical bytes or a sibling, the initial call, the end by a callback's 8,
// and a new watch after a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/system/os_cosfile.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks saw: each call's initial-call flag and when it came.
struct Record {
  std::atomic<int> calls{0};
  std::atomic<int> initialCalls{0};
  std::atomic<int64_t> lastMs{0};
  EOSSTS answer = OS_STS_SUCCESS;
  Clock::time_point start = Clock::now();
};

EOSSTS Callback(COsFile* file) {
  bool initial = false;
  void* argument = nullptr;
  EXPECT_EQ(file->MonitorGetInfo(&initial, nullptr, 0, nullptr, nullptr, &argument), OS_STS_SUCCESS);
  auto* record = static_cast<Record*>(argument);
  if (initial) {
    ++record->initialCalls;
    return OS_STS_SUCCESS;
  }
  record->lastMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - record->start).count();
  ++record->calls;
  return record->answer;
}

// Replaces a file's content in one step, as writers of shared files do (a watcher never
// sees it half written).
void Replace(const std::string& path, const std::string& text) {
  WriteText(path + ".tmp", text);
  ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
}

// Waits past the file system's time-stamp tick so a rewrite gets a new last-write time.
void PastTheTick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

class MonitorTest : public ::testing::Test {
 protected:
  COsMem m_mem{OS_MEM_METHOD_MALLOC, true};
  LogCapture m_capture;
  TempDir m_dir;
};

TEST_F(MonitorTest, FolderWatchReportsAddedAndDeletedFilesButNotIdenticalBytes) {
  WriteText(m_dir / "old.buttons", "old");
  WriteText(m_dir / "other.txt", "x");
  Record record;
  COsFile file;
  std::string folder = m_dir.Path();
  ASSERT_EQ(file.MonitorFolder("buttons", &folder[0], "*.buttons", Callback, &record), OS_STS_SUCCESS);
  EXPECT_EQ(record.initialCalls, 1);
  EXPECT_EQ(record.calls, 0);
  char watched[512];
  ASSERT_EQ(file.MonitorGetInfo(nullptr, watched, sizeof watched, nullptr, nullptr, nullptr), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(watched), m_dir.Path() + "/*");

  record.start = Clock::now();
  Replace(m_dir / "new.buttons", "new");
  ASSERT_TRUE(WaitFor([&] { return record.calls == 1; }, 3000)) << record.calls;
  EXPECT_GE(record.lastMs, 90);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(record.calls, 1);

  // Identical bytes, a file of no interest: nothing. A real change: one call.
  Replace(m_dir / "new.buttons", "new");
  WriteText(m_dir / "other.txt", "changed");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(record.calls, 1);
  COsFileMonitorEntry* list = nullptr;
  EXPECT_FALSE(file.MonitorGetChanges(&list));
  int entries = 0;
  for (COsFileMonitorEntry* entry = list; entry; entry = entry->next) ++entries;
  EXPECT_EQ(entries, 2);
  EXPECT_EQ(file.MonitorFreeChanges(&list), OS_STS_SUCCESS);
  EXPECT_EQ(list, nullptr);

  ASSERT_EQ(unlink((m_dir / "old.buttons").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return record.calls == 2; }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(record.calls, 2);
  EXPECT_EQ(file.MonitorStop(), OS_STS_SUCCESS);
}

TEST_F(MonitorTest, FileWatchReportsANewLastWriteTimeButNotASibling) {
  WriteText(m_dir / "devices.xml", "<a/>");
  WriteText(m_dir / "sibling.xml", "<b/>");
  Record record;
  COsFile file;
  std::string path = m_dir / "devices.xml";
  ASSERT_EQ(file.MonitorFile("devices", &path[0], Callback, &record), OS_STS_SUCCESS);
  EXPECT_EQ(record.initialCalls, 1);
  // The same path again starts nothing; another is refused.
  EXPECT_EQ(file.MonitorFile("devices", &path[0], Callback, &record), OS_STS_SUCCESS);
  std::string other = m_dir / "sibling.xml";
  EXPECT_EQ(file.MonitorFile("devices", &other[0], Callback, &record), OS_STS_FAIL);
  EXPECT_EQ(record.initialCalls, 1);

  PastTheTick();
  WriteText(m_dir / "sibling.xml", "<b2/>");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(record.calls, 0);
  PastTheTick();
  WriteText(m_dir / "devices.xml", "<a/>");  // the same bytes, a new time
  ASSERT_TRUE(WaitFor([&] { return record.calls >= 1; }, 3000));
  EXPECT_EQ(record.initialCalls, 1);

  std::string missing = m_dir / "missing.xml";
  COsFile second;
  EXPECT_EQ(second.MonitorFile("x", &missing[0], Callback, &record), OS_STS_FILENOTFOUND);
  EXPECT_EQ(m_capture.Count("File not found...<" + missing + ">"), 1u);
}

TEST_F(MonitorTest, ACallbackAnswering8EndsTheWatchAndANewWatchWorksAfterAStop) {
  WriteText(m_dir / "lock.dat", "1");
  Record record;
  record.answer = OS_STS_CANCELLED;
  COsFile file;
  std::string path = m_dir / "lock.dat";
  ASSERT_EQ(file.MonitorFile("lock", &path[0], Callback, &record), OS_STS_SUCCESS);
  PastTheTick();
  const auto start = Clock::now();
  WriteText(path, "2");
  ASSERT_TRUE(WaitFor([&] { return record.calls == 1; }, 3000));
  // The monitor ends within a second and nothing calls back any more.
  EXPECT_TRUE(WaitFor(
      [&] {
        EOSSTS status = OS_STS_FAIL;
        (void)file.MonitorGetInfo(nullptr, nullptr, 0, &status, nullptr, nullptr);
        return m_capture.CountContaining("monitor>>> end...") == 1;
      },
      1000));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 1500);
  for (int i = 0; i < 3; ++i) {
    PastTheTick();
    WriteText(path, std::to_string(i));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(record.calls, 1);

  EXPECT_EQ(file.MonitorStop(), OS_STS_SUCCESS);
  record.answer = OS_STS_SUCCESS;
  ASSERT_EQ(file.MonitorFile("lock", &path[0], Callback, &record), OS_STS_SUCCESS);
  PastTheTick();
  WriteText(path, "again");
  EXPECT_TRUE(WaitFor([&] { return record.calls == 2; }, 3000));
}

TEST_F(MonitorTest, PatternsAfterThe32ndAreIgnoredWithALine) {
  std::string patterns;
  for (int i = 0; i < 33; ++i) patterns += "*.p" + std::to_string(i) + ";";
  WriteText(m_dir / "a.p31", "x");
  WriteText(m_dir / "a.p32", "x");
  Record record;
  COsFile file;
  std::string folder = m_dir.Path();
  ASSERT_EQ(file.MonitorFolder("many", &folder[0], patterns.c_str(), Callback, &record), OS_STS_SUCCESS);
  EXPECT_EQ(m_capture.Count("monitor>>> too many patterns, ignored from...<*.p32>"), 1u);
  COsFileMonitorEntry* list = nullptr;
  (void)file.MonitorGetChanges(&list);  // the known files, whatever changed
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list->szPath), m_dir / "a.p31");
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(file.MonitorFreeChanges(&list), OS_STS_SUCCESS);
}

}  // namespace
