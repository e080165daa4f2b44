// The double-feed sensor's FPGA block, run once per build (each binary links that
// build's constants): its 2-page sample interval is the build's (71, 67, 71); everything else is the same.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Mov/hwi/CHwiUdds.h"
#include "Mov/build/MoverBuild.h"
#include "tests/Mov/hwi/hwi_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The builds' sample intervals, written down apart from the build table.
constexpr uint32_t kSampleInterval[3] = {71U, 67U, 71U};
// Build numbers count from 1, so the table index is build - 1: build 2 takes kSampleInterval[1] =
// 67. A new build needs its own entry in the table, or this reads past its end.
const uint32_t kBuildInterval = kSampleInterval[MoverBuild().build - 1];

// The expected text of a write, spelled exactly as HwiTest::Text spells a logged one: decimal
// register, upper-case hex without padding, so W(770U, 60U) gives "w770=0x3C". Text adds "!" to a
// failed access, so a failed write never compares equal.
std::string W(uint32_t reg, uint32_t value) {
  char text[32];
  snprintf(text, sizeof text, "w%u=0x%X", reg, value);
  return text;
}

// The same for a read, where value is what the register returned.
std::string R(uint32_t reg, uint32_t value) {
  char text[32];
  snprintf(text, sizeof text, "r%u=0x%X", reg, value);
  return text;
}

// The initialisation with 777 holding detection and the three calibration bits and
// 776 a value above its field.
Lines InitTranscription() {
  // A forced step shows as a read followed by a write that replaces only its own field; an
  // unforced one writes straight from the shadow. For 776 the bits above the 8-bit interval
  // survive: 0xAB00 with 71 goes out as 0xAB47. In 777 each write builds on the one before, and
  // bit 4 carries through from 0x12 to 0x32.
  return {R(777U, 0x1DU), W(777U, 0x1CU),  // detection off, forced
          W(777U, 0x1EU),                  // bit 1 set
          W(777U, 0x1AU),                  // full calibration off
          W(777U, 0x12U),                  // free-air calibration off
          R(770U, 0U),    W(770U, 60U),    // row 1, forced
          R(771U, 0U),    W(771U, 47U),    R(777U, 0x12U), W(777U, 0x32U),
          R(778U, 0U),    W(778U, 250U),   // phase clock, forced
          R(776U, 0xAB00U), W(776U, 0xAB00U | kBuildInterval),  // the configuration, forced
          R(779U, 0U),    W(779U, 20U),    R(780U, 0U), W(780U, 15U), R(781U, 0U), W(781U, 222U),
          R(782U, 0U),    W(782U, 50U),    R(783U, 0U), W(783U, 125U), R(784U, 0U), W(784U, 60U),
          R(785U, 0U),    W(785U, 30U),    W(774U, 1452U),  // the default transmit level
          R(768U, 0U),    W(768U, 0x3900U), R(769U, 0U), W(769U, 5626U)};
}

class UddsTest : public HwiTest {
 protected:
  // Puts the block in the state InitTranscription assumes, so it has to run before the constructor
  // whose accesses are compared. SetRegister leaves no entry in the access log.
  void Preset() {
    // This range includes 776 and 777, so their own values must be set after the loop.
    for (uint32_t r = 768U; r <= 785U; ++r) m_fpga.SetRegister(r, 0U);
    m_fpga.SetRegister(777U, 0x1DU);
    m_fpga.SetRegister(776U, 0xAB00U);
  }
};

TEST_F(UddsTest, TheInitialisationWritesTheBlockInItsOrderWithTheBuildsInterval) {
  Preset();
  CHwiUdds udds;
  // The filter spans the block up to the status register 807, so an extra read of a result or
  // status register would fail the comparison too.
  EXPECT_EQ(Log(Range(768U, 807U)), InitTranscription());
  EXPECT_EQ(udds.getConfig().twoPageSampleInterval, kBuildInterval);
  EXPECT_EQ(Records("UDDS Fpga Init Complete ").size(), 1U);
  EXPECT_EQ(Records("Ctor Init Complete ").size(), 1U);
  // The block's values traced with their labels, the interval among none of them.
  const struct {
    const char* label;
    uint32_t value;
  } traced[] = {{"UDDS 1PAGE_UPPER_THRESH", 9472U}, {"UDDS LOW_2PAGE_THRESH", 60U},
                {"UDDS HIGH_FORGET_DOUBLES", 0U},   {"UDDS PHASE_AVG_TRAD_ABNORM", 125U},
                {"UDDS TRAILEDGE_IGN_ZONE_MF", 30U}};
  for (const auto& t : traced) {
    const Lines lines = Records(t.label);
    ASSERT_EQ(lines.size(), 1U) << t.label;
    char numbers[48];
    // A record shows its first value in hex and in decimal padded to ten, then the second value,
    // here 0: 60 gives "0x0000003C", a space and "60" right-aligned in ten places.
    snprintf(numbers, sizeof numbers, "0x%08X %10u 0x00000000", t.value, t.value);
    EXPECT_NE(lines[0].find(numbers), std::string::npos) << lines[0];
  }
  // Eighteen values plus the "UDDS Fpga Init Complete " record, which also contains the searched
  // text. One more traced value, such as the interval, would break this total.
  EXPECT_EQ(Records("UDDS ").size(), 18U + 1U);
}

TEST_F(UddsTest, ASecondBlockIsReportedAndStillInitialised) {
  Preset();
  std::string console;
  {
    StdoutCapture out;
    CHwiUdds first;
    // The first constructor has changed the registers, so they are set back for the second to
    // produce the same transcription; Forget then drops the first one's accesses and traces.
    Preset();
    Forget();
    CHwiUdds second;
    console = out.Text();
  }
  // Read after both blocks are destroyed, so equality also shows that neither destructor touches
  // these registers.
  EXPECT_EQ(Log(Range(768U, 807U)), InitTranscription());
  // The text stops at the opening parenthesis because the source line number follows, which this
  // case leaves open.
  EXPECT_NE(console.find("Assert failed: ctorCount == 1, ../Mov/hwi/CHwiUdds.cpp("), std::string::npos) << console;
  const Lines error = Records("ERROR: Ctor Init ");
  ASSERT_EQ(error.size(), 1U);
  EXPECT_NE(error[0].find("0x00000002          2 0x00000000          0 ERROR: Ctor Init "), std::string::npos)
      << error[0];
  EXPECT_EQ(CHwiUdds::ctorCount(), 2U);
  EXPECT_EQ(Records("Ctor Init Complete ").size(), 1U);  // the second's, after Forget
}

TEST_F(UddsTest, SensitivityLevelsSelectTheirRows) {
  CHwiUdds udds;
  const struct {
    uint8_t level;
    Lines expected;
  } rows[] = {
      {7U, {W(770U, 200U), W(771U, 25U), W(777U, 0x2U)}},  // high: forget-doubles off
      {0U, {W(770U, 60U), W(771U, 47U), W(777U, 0x22U)}},  // 0 counts as low
      {1U, {}},                                            // low again: nothing changes
      {3U, {W(770U, 200U), W(771U, 25U), W(777U, 0x2U)}},
      {2U, {W(770U, 130U), W(771U, 36U), W(777U, 0x22U)}},
  };
  // The rows run on one object and depend on their order: without force only fields that differ
  // from the previous row's are written. Level 1 expects nothing because level 0 has just selected
  // the same row.
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.level));
    Forget();
    udds.setSensitivity(row.level, false);
    EXPECT_EQ(Log(), row.expected);
  }
  Forget();
  // With force each of the three registers is read and written, even 777, whose value stays 0x22.
  udds.setSensitivity(1U, true);
  EXPECT_EQ(Log(), (Lines{R(770U, 130U), W(770U, 60U), R(771U, 36U), W(771U, 47U), R(777U, 0x22U), W(777U, 0x22U)}));
}

TEST_F(UddsTest, TheConfigurationTakesWordsBelowTheirLimitsOnly) {
  CHwiUdds udds;
  UddsConfiguration base;
  // Every word becomes 0xFFFFFFFF, which is above its limit and so leaves the current setting
  // alone.
  memset(&base, 0xFF, sizeof base);  // nothing set
  const struct {
    const char* what;
    std::function<void(UddsConfiguration&)> change;
    std::function<uint32_t(const UddsThresholds&)> field;
    uint32_t expected;
  } rows[] = {
      {"word 9 = 70000 keeps the upper threshold", [](UddsConfiguration& c) { c.onePageUpper = 70000U; },
       [](const UddsThresholds& t) { return t.onePageUpper; }, 9472U},
      {"word 9 = 12000 is taken", [](UddsConfiguration& c) { c.onePageUpper = 12000U; },
       [](const UddsThresholds& t) { return t.onePageUpper; }, 12000U},
      {"word 1 = 300 keeps the low phase threshold", [](UddsConfiguration& c) { c.phaseThresholdLow = 300U; },
       [](const UddsThresholds& t) { return t.rows[1].phaseThreshold; }, 47U},
      {"word 1 = 255 is taken", [](UddsConfiguration& c) { c.phaseThresholdLow = 255U; },
       [](const UddsThresholds& t) { return t.rows[1].phaseThreshold; }, 255U},
      {"word 12 = 256 keeps the consecutive doubles", [](UddsConfiguration& c) { c.consecutiveDoubles = 256U; },
       [](const UddsThresholds& t) { return t.consecutiveDoubles; }, 20U},
      {"word 11 = 5 is not applied", [](UddsConfiguration& c) { c.twoPageSampleInterval = 5U; },
       [](const UddsThresholds& t) { return t.twoPageSampleInterval; }, kBuildInterval},
      {"word 11 = 0 is not applied", [](UddsConfiguration& c) { c.twoPageSampleInterval = 0U; },
       [](const UddsThresholds& t) { return t.twoPageSampleInterval; }, kBuildInterval},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from the unset words and changes one, but what udds has accepted stays: the
    // 12000 of the second row is still in force after the loop.
    UddsConfiguration c = base;
    row.change(c);
    Forget();
    udds.setConfigData(c);
    EXPECT_EQ(row.field(udds.getConfig()), row.expected);
    // The 8-bit settings go out with force, 776 always with the build's interval;
    // the thresholds wait for the next active or idle configuration.
    const Lines log = Log({768U, 769U, 776U});
    EXPECT_EQ(log, (Lines{R(776U, kBuildInterval), W(776U, kBuildInterval)}));
    EXPECT_EQ(Records("UDDS SetConfigData").size(), 1U);
  }
  Forget();
  // The active configuration sends the accepted upper threshold, 12000, to 768; the idle one puts
  // back 0x3900, the value the constructor left there.
  udds.setActiveConfig();
  udds.setIdleConfig();
  EXPECT_EQ(Log(), (Lines{W(768U, 12000U), W(768U, 0x3900U)}));
}

TEST_F(UddsTest, TheTransmitLevelErrorIsOnePlusItsTwoBits) {
  CHwiUdds udds;
  const struct {
    uint32_t status;
    uint32_t error;
  } rows[] = {{0x60U, 2U}, {0xA0U, 3U}, {0xE0U, 4U}, {0x3FU, 0U}};
  // The error comes from bits 6 and 7: 0xA0 holds 2 there and gives 3. When both are clear, as in
  // 0x3F, the result is 0 rather than 1, and no failure is traced.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    DebugLogClear();
    m_fpga.SetRegister(807U, row.status);
    EXPECT_EQ(udds.getTransmitLevelCalError(), row.error);
    EXPECT_EQ(Records("UDDS Transmit level Cal Failed()").size(), row.error == 0U ? 0U : 1U);
  }
  // The status tests, each re-reading 807.
  m_fpga.SetRegister(807U, 0x39U);
  // 0x39 has bits 0, 3, 4 and 5 set and bits 1 and 2 clear, so the first four tests hold and the
  // last does not.
  Forget();
  EXPECT_TRUE(udds.isBlocked());
  EXPECT_TRUE(udds.isFullCalComplete());
  EXPECT_TRUE(udds.isFreeAirCalComplete());
  EXPECT_TRUE(udds.isTransmitLevelCalComplete());
  EXPECT_FALSE(udds.isStatusBit1or2Set());
  EXPECT_EQ(Log(), (Lines{R(807U, 0x39U), R(807U, 0x39U), R(807U, 0x39U), R(807U, 0x39U), R(807U, 0x39U)}));
  EXPECT_EQ(Records("Calibration Complete UDDS Full Cal()").size(), 1U);
  EXPECT_EQ(Records("Calibration Complete UDDS Free Air Phase()").size(), 1U);
  EXPECT_EQ(Records("Calibration Complete UDDS Transmit level()").size(), 1U);
  m_fpga.SetRegister(807U, 0x4U);
  EXPECT_FALSE(udds.isBlocked());
  EXPECT_TRUE(udds.isStatusBit1or2Set());
}

TEST_F(UddsTest, TheCalibrationRecordAndResultsGoToTheirRegisters) {
  CHwiUdds udds;
  Forget();
  // 774 is written again although the constructor already left 1452 there, and without a read:
  // this write is not skipped for an unchanged value. 776 and 778 go out with force.
  udds.setCalibrationData(kUddsCalibrationDefaults);
  EXPECT_EQ(Log(), (Lines{W(772U, 32U), W(773U, 77U), W(774U, 1452U), W(775U, 60U), R(776U, kBuildInterval),
                          W(776U, kBuildInterval), R(778U, 250U), W(778U, 250U)}));
  // Distinct values, 800 * 3 = 2400 up to 803 * 3 = 2409, show that the results come back in
  // register order.
  for (uint32_t r = 800U; r <= 803U; ++r) m_fpga.SetRegister(r, r * 3U);
  uint32_t results[4] = {};
  udds.readCalibrationResults(results[0], results[1], results[2], results[3]);
  EXPECT_EQ(results[0], 2400U);
  EXPECT_EQ(results[3], 2409U);
  // The control bits, each its own shadowed bit of 777.
  Forget();
  // The shadow starts at 0x22 from the constructor and each call changes one bit of it, so the
  // order of calls fixes the expected values: 0x22 with bit 0 is 0x23, then with bit 2 is 0x27.
  udds.enableDetection(false);
  udds.startFullCal(false);
  udds.stopFullCal(false);
  udds.startFreeAirCal(false);
  udds.startTransmitLevelCal(false);
  udds.stopTransmitLevelCal(false);
  udds.stopFreeAirCal(false);
  udds.disableForgetDoubles(false);
  udds.clearControlBit1(false);
  udds.disableDetection(false);
  EXPECT_EQ(Log(), (Lines{W(777U, 0x23U), W(777U, 0x27U), W(777U, 0x23U), W(777U, 0x2BU), W(777U, 0x3BU),
                          W(777U, 0x2BU), W(777U, 0x23U), W(777U, 0x3U), W(777U, 0x1U), W(777U, 0x0U)}));
  // The last write left the shadow at 0, so a true answer can only come from reading the register
  // again.
  m_fpga.SetRegister(777U, 0x1U);
  EXPECT_TRUE(udds.isDetectionEnabled());
}

TEST_F(UddsTest, TheConfigurationTextHas32LinesAndKeepsBelowItsBuffer) {
  CHwiUdds udds;
  m_fpga.SetRegister(800U, 7U);
  m_fpga.SetRegister(772U, 280U);
  char text[1024];
  const int length = udds.formatConfigText(text, sizeof text);
  // 32 lines of six characters and a newline: 32 * 7 = 224, the terminator not counted.
  EXPECT_EQ(length, 224);
  EXPECT_EQ(strlen(text), 224U);
  std::vector<std::string> lines;
  for (const char* at = text; *at != '\0';) {
    const char* end = strchr(at, '\n');
    // Stops the case when the text does not end in a newline, before end is used.
    ASSERT_NE(end, nullptr);
    lines.emplace_back(at, end);
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 32U);
  EXPECT_EQ(lines[0], "     7");   // 800
  EXPECT_EQ(lines[3], "  1452");   // 774, the default transmit level
  EXPECT_EQ(lines[5], " 14592");   // 768: 0x3900
  EXPECT_EQ(lines[9], "    " + std::to_string(kBuildInterval));  // 776
  EXPECT_EQ(lines[23], "    60");  // row 1
  EXPECT_EQ(lines[31], "     0");  // row 3's forget-doubles flag
  char small[20];
  // Only whole lines are put in, and the result counts what was written, not what the full text
  // would need: two lines make 14, a third would make 21.
  EXPECT_EQ(udds.formatConfigText(small, sizeof small), 14);
  EXPECT_STREQ(small, "     7\n   280\n") << small;  // 800 and 772; the third piece would reach 20
}

TEST_F(UddsTest, TheRegisterDumpNamesEveryRegisterWithItsValue) {
  m_fpga.SetRegister(807U, 0x21U);
  CHwiUdds udds;
  std::string console;
  {
    StdoutCapture out;
    udds.dumpRegisters();
    console = out.Text();
  }
  ASSERT_EQ(console.substr(0U, 1U), "\n");
  const std::string first = "[0x300]: 1PageUpperThresholdReg =    0x3900\n";
  const std::string last = "[0x327]: StatusReg =                 0x21\n";
  EXPECT_EQ(console.substr(1U, first.size()), first) << console;
  // Without this guard a short output would wrap the unsigned subtraction below and substr would
  // throw.
  ASSERT_GE(console.size(), last.size());
  EXPECT_EQ(console.substr(console.size() - last.size()), last) << console;
  size_t count = 0U;
  for (char c : console) count += c == '\n' ? 1U : 0U;
  // The leading empty line plus 20 registers.
  EXPECT_EQ(count, 21U);
  EXPECT_EQ(console.find("0x30d"), std::string::npos);  // 781 to 785 are not dumped
}

}  // namespace
