// The trace export is written as a new file and renamed over its name: a planted link
// is replaced, never written through; the size is cut at 8 MiB; a failure writes 0.
#include "Dash/gen/src/DashTraceExport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/platform/support/scanner_test_settings.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DashTraceExport, ReplacesAPlantedLinkAndWritesAWholeFileOfMode0644) {
  ScannerTestSettings test;
  const std::string victim = test.Root() + "/victim";
  std::ofstream(victim) << "keep";
  const std::string path = test.Settings().tmpDir + "/tempLog.txt";
  ASSERT_EQ(0, symlink(victim.c_str(), path.c_str()));
  const std::string text("line one\nline two\n\0", 19);
  EXPECT_EQ(19U, DashWriteTraceFile(path, text.data(), text.size()));
  EXPECT_EQ("keep", ReadFile(victim));
  struct stat info{};
  ASSERT_EQ(0, lstat(path.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0644U, info.st_mode & 07777U);
  EXPECT_EQ(text, ReadFile(path));
}

TEST(DashTraceExport, CutsAt8MiBAndReportsZeroWhenWritingFails) {
  ScannerTestSettings test;
  const std::string path = test.Settings().tmpDir + "/tempLog.txt";
  const std::string big(kDashTraceExportMax + 100U, 'x');
  EXPECT_EQ(kDashTraceExportMax, DashWriteTraceFile(path, big.data(), big.size()));
  struct stat info{};
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(static_cast<off_t>(kDashTraceExportMax), info.st_size);
  EXPECT_EQ(0U, DashWriteTraceFile(test.Root() + "/missing/tempLog.txt", "x", 1U));
}

}  // namespace
