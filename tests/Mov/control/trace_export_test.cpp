/*
 * Checks the export of the paper trace in two steps: a kind number selects the text, and the
 * writer puts text into tempLog.txt in the configured temporary folder. The writer reports success
 * and the written length separately, so the cases check both against the file on disk. They cover
 * empty and overlong text, a link in the file's place and a folder that does not exist.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Mov/gen/PaperTraceExport.h"
#include "tests/Shared/gen/support/mailbox_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

class TraceExportTest : public MailboxTest {
 protected:
  std::string Export() { return m_settings.Settings().tmpDir + "/tempLog.txt"; }
};

TEST_F(TraceExportTest, KindsAndTheWrittenLength) {
  static const DebugLogModule module("ExportProbe", 0U, false);
  LogTrace(module, 1, "exported ", 0U, 0U);
  const std::string whole = PaperTraceText(0U);
  EXPECT_NE(whole.find("exported"), std::string::npos) << whole;
  EXPECT_TRUE(PaperTraceText(1U).empty());
  EXPECT_TRUE(PaperTraceText(4U).empty());
  // Starts at a wrong value, so a writer that left it untouched would fail the check.
  uint32_t written = 99U;
  ASSERT_TRUE(PaperWriteTraceFile(whole.data(), whole.size(), &written));
  EXPECT_EQ(written, whole.size());
  EXPECT_EQ(ReadText(Export()), whole);
  struct stat st;
  ASSERT_EQ(stat(Export().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  ASSERT_TRUE(PaperWriteTraceFile("", 0U, &written));  // a kind that dumps nothing: an empty file
  EXPECT_EQ(written, 0U);
  EXPECT_EQ(ReadText(Export()), "");
}

TEST_F(TraceExportTest, ALongTextIsCutAtTheLimit) {
  // Text 100 bytes over the limit still counts as success; only the reported length shows the cut.
  const std::string big(kPaperTraceLimit + 100U, 'x');
  uint32_t written = 0U;
  ASSERT_TRUE(PaperWriteTraceFile(big.data(), big.size(), &written));
  EXPECT_EQ(written, kPaperTraceLimit);
  struct stat st;
  ASSERT_EQ(stat(Export().c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint32_t>(st.st_size), kPaperTraceLimit);
}

TEST_F(TraceExportTest, APlantedLinkIsReplacedNotFollowed) {
  TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  WriteText(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), Export().c_str()), 0);
  uint32_t written = 0U;
  ASSERT_TRUE(PaperWriteTraceFile("trace", 5U, &written));
  EXPECT_EQ(ReadText(victim), "precious");
  struct stat st;
  // lstat looks at the path itself, where stat would follow a link and report a regular file
  // either way.
  ASSERT_EQ(lstat(Export().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadText(Export()), "trace");
}

TEST_F(TraceExportTest, AFileThatCannotBeWrittenIsAFailureAndLeavesTheOldOne) {
  WriteText(Export(), "old");
  // The folder is replaced by one where nothing can be created.
  ScannerSettings settings = m_settings.Settings();
  settings.tmpDir = m_settings.Root() + "/missing";
  ScannerSettingsReplace(settings);
  // A failure must reset the count to 0, which the starting 7 makes visible.
  uint32_t written = 7U;
  EXPECT_FALSE(PaperWriteTraceFile("trace", 5U, &written));
  EXPECT_EQ(written, 0U);
  ScannerSettingsReplace(m_settings.Settings());
  EXPECT_EQ(ReadText(Export()), "old");
}

}  // namespace
