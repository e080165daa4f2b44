/*
 * Checks how the power button's light and the screen backlight are driven through text files in a
 * sysfs-like tree. The fixture replaces the file writer with one that notes path and text in order
 * and then really writes the file, so tests can compare both the sequence and the final contents.
 * The files a case needs must exist before the light function is called, and the writer must be
 * put back before the fixture goes away.
 */
#include "Dash/external/src/DashLights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qs.h"
#include "tests/platform/qp/support/framework_fixture.h"

namespace {

using Writes = std::vector<std::pair<std::string, std::string>>;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A sysfs tree under SCANNER_SYS_DIR in the test's folder; the recorder sees every
// write in order.
class DashLightsTest : public FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    m_sys = m_settings.Settings().sysDir;
    DashSetTextFileWriter([this](const std::string& path, const std::string& text) {
      // Cutting off the root's length leaves paths such as "/class/...", which do not depend on
      // the test's folder; it relies on each written path beginning with m_sys.
      m_writes.emplace_back(path.substr(m_sys.size()), text);
      WriteTextFile(path, text);
    });
  }
  void TearDown() override {
    // The installed writer holds a pointer to this fixture, so it is removed before anything is
    // torn down.
    DashSetTextFileWriter({});
    FrameworkTest::TearDown();
  }
  void MakeFile(const std::string& path) {
    std::string folder = m_sys;
    // The search starts at 1 to skip the leading slash. For "/class/leds/x/trigger" it makes
    // /class, /class/leds and /class/leds/x in turn; mkdir's failure on a folder that exists is
    // ignored.
    for (size_t at = path.find('/', 1U); at != std::string::npos; at = path.find('/', at + 1U)) {
      folder = m_sys + path.substr(0U, at);
      mkdir(folder.c_str(), 0700);
    }
    std::ofstream(m_sys + path) << "x";
  }

  std::string m_sys;
  Writes m_writes;
};

TEST_F(DashLightsTest, PowerLedPatternsWriteTriggerThenDelays) {
  const std::string led = "/class/leds/dash:pwr-btn/";
  for (const char* name : {"trigger", "delay_on", "delay_off"}) MakeFile(led + name);
  // The trigger has to come first: on Linux the delay files of a light appear only once its
  // trigger is "timer". Patterns 1 and 7 give a steady light and write no delays.
  const struct {
    unsigned pattern;
    Writes writes;
  } rows[] = {
      {0U, {{led + "trigger", "timer"}, {led + "delay_on", "500"}, {led + "delay_off", "500"}}},
      {2U, {{led + "trigger", "timer"}, {led + "delay_on", "500"}, {led + "delay_off", "500"}}},
      {3U, {{led + "trigger", "timer"}, {led + "delay_on", "300"}, {led + "delay_off", "300"}}},
      {4U, {{led + "trigger", "timer"}, {led + "delay_on", "500"}, {led + "delay_off", "2000"}}},
      {1U, {{led + "trigger", "default-on"}}},
      {7U, {{led + "trigger", "default-on"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    m_writes.clear();
    SetPowerLed(row.pattern);
    EXPECT_EQ(m_writes, row.writes);
  }
  EXPECT_EQ(ReadAll(m_sys + led + "trigger"), "default-on");  // no line end
  // The value is left from pattern 4, since the two steady rows after it touch the trigger alone.
  EXPECT_EQ(ReadAll(m_sys + led + "delay_off"), "2000");
}

TEST_F(DashLightsTest, BacklightGoesToTheFirstDeviceWithTheAttribute) {
  mkdir((m_sys + "/class").c_str(), 0700);
  mkdir((m_sys + "/class/backlight").c_str(), 0700);
  // This folder lacks the attribute and must be passed over, whichever order the directory is
  // listed in.
  mkdir((m_sys + "/class/backlight/acpi_video0").c_str(), 0700);  // no bl_power
  MakeFile("/class/backlight/panel0/bl_power");
  SetBacklight("1");
  EXPECT_EQ(m_writes, (Writes{{"/class/backlight/panel0/bl_power", "1"}}));
  EXPECT_EQ(ReadAll(m_sys + "/class/backlight/panel0/bl_power"), "1");
  // With two that have it, the one listed first gets it, and only that one.
  MakeFile("/class/backlight/panel1/bl_power");
  m_writes.clear();
  SetBacklight("0");
  // Directory order is not fixed, so the test checks that there was one write and what it held,
  // not which panel got it.
  ASSERT_EQ(m_writes.size(), 1U);
  EXPECT_EQ(m_writes[0].second, "0");
}

TEST_F(DashLightsTest, MissingBacklightFolderGivesTheErrorRecordAndNoWrite) {
  std::vector<uint8_t> buffer(kDebugLogTraceBufferSize);
  DebugLogInit(buffer.data(), static_cast<uint32_t>(buffer.size()), kDebugLogChannels);
  SetBacklight("1");
  EXPECT_TRUE(m_writes.empty());
  char* text = nullptr;
  size_t size = 0U;
  // The stream's text and size are valid only after it is closed. The memory comes from malloc, so
  // it is copied into a string and then freed here.
  FILE* const stream = open_memstream(&text, &size);
  DebugLogDump(stream, 0, 0U);
  fclose(stream);
  std::string const dump(text, size);
  free(text);
  size_t const error = dump.find("SetBacklight-Directory Error:");
  size_t const path = dump.find(m_sys + "/class/backlight");
  EXPECT_NE(error, std::string::npos) << dump;
  EXPECT_NE(path, std::string::npos) << dump;
  EXPECT_LT(error, path);
  // The log still points into the local buffer, so it is cleared before the buffer goes out of
  // scope.
  DebugLogClear();
  QP::QS::filterOff(QP::QS_ALL_RECORDS);
}

}  // namespace
