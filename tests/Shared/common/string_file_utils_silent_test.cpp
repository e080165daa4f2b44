// The motion and panel programs' build of the string and file utilities writes
// nothing to the system log, not even its hex dumps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/common/src/StringFileUtils.h"

namespace {

std::vector<std::string> g_lines;

void Record(int /*priority*/, const char* text) { g_lines.emplace_back(text); }

TEST(StringFileUtilsSilent, WritesNothingToTheSystemLog) {
  UtilSetLogSink(&Record);
  EXPECT_FALSE(UtilLogsToSystemLog());
  HexDump("abc", 3);
  UtilLog(3, "%s", "a line");
  int descriptor = -1;
  EXPECT_FALSE(GetFileLock("/nonexistent/lock", descriptor, 1));
  std::vector<std::string> list;
  EXPECT_EQ(GetDir("/nonexistent/folder", list, "", ""), 2);
  UtilSetLogSink(nullptr);
  EXPECT_TRUE(g_lines.empty());
  // The lines themselves are the same as in the logging build.
  EXPECT_EQ(HexDumpLines("abc", 3).size(), 1u);
}

}  // namespace
