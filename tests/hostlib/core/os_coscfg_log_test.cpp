// The store hands its log file, level and filter to the process logger.
#include "tests/hostlib/core/cfg_fixture.h"
#include "tests/support/temp_dir.h"

TEST_F(CfgTest, SettingsReconfigureTheLoggerWithFileLevelAndFilter) {
  Make();
  // A store that finds the settings from its start (a second layout of one store keeps
  // its log file, whose header was written already).
  std::ofstream(Impl()->m_szSharedConfigFilename, std::ios::binary)
      << "[dsIdentity]\r\nDebug=0x2001\r\nDebugFilter=WIRE cfg\r\n";
  Make();
  // The layout names the log file (tag 32) in the run's own log folder.
  const std::string path = Impl()->m_szLogFilename;
  ASSERT_FALSE(path.empty());
  COsLog& log = m_capture.Log();
  char out[512];
  ASSERT_EQ(log.GetPath(out, sizeof out), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(out), path);
  EXPECT_EQ(log.GetMdnsTrace(), 1);
  EXPECT_EQ(log.GetLevel() & 0x2000, 0u);
  m_capture.Clear();
  log.Message("nvqprot.cpp", 1, 4, "kept");
  log.Message("os_coscfg.cpp", 2, 4, "kept");
  log.Message("os_cosxml.cpp", 3, 4, "dropped");
  EXPECT_EQ(m_capture.Count("kept"), 2u);
  EXPECT_EQ(m_capture.Count("dropped"), 0u);
  EXPECT_NE(ReadText(path).find("DebugFilter=<nvqhal nvqprot cfg>"), std::string::npos);
}
