// The hardware interface classes that do not depend on the build, against the FPGA
// simulator's register map: each operation's accesses in order (the simulator's
// access log, filtered by register), traces and console lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Mov/hwi/CHwiBackgroundMotor.h"
#include "Mov/hwi/CHwiCameraSensor.h"
#include "Mov/hwi/CHwiCapture.h"
#include "Mov/hwi/CHwiDistancer.h"
#include "Mov/hwi/CHwiExitMotor.h"
#include "Mov/hwi/CHwiFan.h"
#include "Mov/hwi/CHwiFeederClutch.h"
#include "Mov/hwi/CHwiPatch.h"
#include "Mov/hwi/CHwiSleeve.h"
#include "Mov/hwi/CHwiSnd.h"
#include "Mov/hwi/CHwiTransportMotor.h"
#include "platform/libpins/Gpio.h"
#include "tests/Mov/hwi/hwi_fixture.h"
#include "tests/Shared/gen/support/child_process.h"

namespace {

using Lines = std::vector<std::string>;

// The transport motor's initialisation from three states of 1044 (each case a process
// of its own: the motor is built once). The other registers hold values that show
// which are read: the mode and levels are forced, the period is not read.
struct InitRow {
  uint32_t control;
  Lines expected;
};

void PrintTo(const InitRow& row, std::ostream* out) { *out << "1044 = " << row.control; }

class MotorInitTest : public HwiTest, public ::testing::WithParamInterface<InitRow> {};

TEST_P(MotorInitTest, TheNineStepsWriteInTheirOrder) {
  m_fpga.SetRegister(1043U, 0xABC00000U);
  m_fpga.SetRegister(1044U, GetParam().control);
  m_fpga.SetRegister(1045U, 0x1U);
  m_fpga.SetRegister(1046U, 0xA5A5U);
  m_fpga.SetRegister(1065U, 0x77U);
  CHwiTransportMotor motor;
  EXPECT_EQ(Log({1043U, 1044U, 1045U, 1046U, 1065U}), GetParam().expected);
  const Lines vref = Records("Transport VREF (level,f) ");
  ASSERT_EQ(vref.size(), 1U);
  EXPECT_NE(vref[0].find("0x000000FF        255 0x00000001          1 Transport VREF (level,f) "), std::string::npos)
      << vref[0];
  const Lines init = Records("Fpga Init Complete ");
  const Lines ctor = Records("Ctor Init Complete ");
  ASSERT_EQ(init.size(), 1U);
  ASSERT_EQ(ctor.size(), 1U);
  EXPECT_TRUE(Records("Assert failed").empty());
  EXPECT_EQ(CHwiTransportMotor::ctorCount(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Control, MotorInitTest,
    ::testing::Values(
        // Driver off with force (read, written), bit 0 set, forward only when reversed.
        InitRow{0x0U,
                {"r1044=0x0", "w1044=0x0", "w1044=0x1", "r1045=0x1", "w1045=0x2", "r1046=0xA5A5", "w1046=0xA5FF",
                 "r1046=0xA5FF", "w1046=0xFFFF", "r1065=0x77", "w1065=0x0", "w1043=0x0"}},
        InitRow{0x4U,
                {"r1044=0x4", "w1044=0x4", "w1044=0x5", "w1044=0x1", "r1045=0x1", "w1045=0x2", "r1046=0xA5A5",
                 "w1046=0xA5FF", "r1046=0xA5FF", "w1046=0xFFFF", "r1065=0x77", "w1065=0x0", "w1043=0x0"}},
        InitRow{0x6U,
                {"r1044=0x6", "w1044=0x4", "w1044=0x5", "w1044=0x1", "r1045=0x1", "w1045=0x2", "r1046=0xA5A5",
                 "w1046=0xA5FF", "r1046=0xA5FF", "w1046=0xFFFF", "r1065=0x77", "w1065=0x0", "w1043=0x0"}}),
    [](const ::testing::TestParamInfo<InitRow>& info) { return "From" + std::to_string(info.param.control); });

// The shadow rules, one table over the classes: each row's accesses of its registers
// and the count of its trace.
TEST_F(HwiTest, ShadowedFieldsWriteOnlyWhatChangesOrIsForced) {
  m_fpga.SetRegister(258U, 0x30U);
  CHwiTransportMotor motor;
  CHwiCapture capture;
  CHwiCameraSensor sensor;
  CHwiSleeve sleeve;
  const struct {
    const char* what;
    std::function<void()> action;
    std::vector<uint32_t> regs;
    Lines expected;
    const char* trace;
    size_t traces;
  } rows[] = {
      {"a period twice is written twice", [&] { motor.setPeriod(0x100U); motor.setPeriod(0x100U); },
       {1043U}, {"w1043=0x100", "w1043=0x100"}, "", 0U},
      {"a refreshed period keeps bits 20-31 under a new period",
       [&] {
         m_fpga.SetRegister(1043U, 0xABC00000U);
         EXPECT_EQ(motor.getPeriod(true), 0U);
         motor.setPeriod(0x1FFFFFU);
       },
       {1043U}, {"r1043=0xABC00000", "w1043=0xABCFFFFF"}, "", 0U},
      {"level A unchanged without force", [&] { motor.setReferenceA(255U, false); }, {1046U}, {},
       "Transport VREF", 0U},
      {"level A changed is written and traced", [&] { motor.setReferenceA(7U, false); }, {1046U},
       {"w1046=0xFF07"}, "Transport VREF", 1U},
      {"reverse once, then nothing", [&] { motor.setReverse(false); motor.setReverse(false); }, {1044U},
       {"w1044=0x5"}, "", 0U},
      {"front capture on twice: one write, one trace",
       [&] { capture.frontCaptureOn(false); capture.frontCaptureOn(false); }, {258U}, {"w258=0x31"},
       "Front Page Capt On ", 1U},
      {"front capture on with force: read, write, trace each time",
       [&] { capture.frontCaptureOn(true); capture.frontCaptureOn(true); }, {258U},
       {"r258=0x31", "w258=0x31", "r258=0x31", "w258=0x31"}, "Front Page Capt On ", 2U},
      {"rear capture off unchanged", [&] { capture.rearCaptureOff(false); }, {514U}, {}, "Rear Page Capt Off ", 0U},
      {"line count of side 2: 0, no access", [&] { EXPECT_EQ(capture.GetLineCountEnd(2U), 0U); }, {}, {},
       "ERROR: GetLineCountEnd ", 1U},
      {"disarm, arm, arm again",
       [&] {
         sensor.disarm();
         sensor.arm();
         sensor.arm();
       },
       Range(384U, 387U),
       {"w384=0xFF", "w385=0xFF", "w384=0x14", "w385=0xA"}, "", 0U},
      {"disarm, arm, arm again (rear)",
       [&] {
         sensor.disarm();
         sensor.arm();
         sensor.arm();
       },
       Range(640U, 643U), {"w640=0xFF", "w641=0xFF", "w640=0x14", "w641=0xA"}, "", 0U},
      {"sleeve type 1, then reset",
       [&] {
         sleeve.setSleeve(1U);
         sleeve.reset();
       },
       {276U, 277U, 281U, 532U, 533U, 537U},
       {"w277=0x1", "w533=0x1", "w276=0x0", "w532=0x0", "w276=0x1", "w532=0x1", "w277=0x0", "w533=0x0"}, "", 0U},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Forget();
    row.action();
    EXPECT_EQ(Log(row.regs), row.expected);
    if (*row.trace != '\0') {
      EXPECT_EQ(Records(row.trace).size(), row.traces);
    }
  }
  // Both sides of the camera sensor in their order.
  Forget();
  sensor.disarm();
  EXPECT_EQ(Log(), (Lines{"w384=0xFF", "w640=0xFF", "w385=0xFF", "w641=0xFF"}));
}

// What the constructors of the capture classes and the microphone enable write.
TEST_F(HwiTest, TheCaptureClassesInitialiseTheirRegisters) {
  m_fpga.SetRegister(258U, 0x3U);
  m_fpga.SetRegister(384U, 0xFF00U);
  m_fpga.SetRegister(386U, 0xE000U);
  m_fpga.SetRegister(276U, 0x10U);
  m_fpga.SetRegister(848U, 0x3U);
  {
    CHwiCapture capture;
    EXPECT_EQ(Log(), (Lines{"r258=0x3", "w258=0x2", "r514=0x0", "w514=0x0"}));
    EXPECT_EQ(Records("Front Page Capt Off ").size(), 1U);
    EXPECT_EQ(Records("Rear Page Capt Off ").size(), 1U);
    EXPECT_EQ(Records("Fpga Init Complete ").size(), 1U);
    Forget();
    m_fpga.SetRegister(1261U, 4321U);
    m_fpga.SetRegister(1268U, 1234U);
    EXPECT_EQ(capture.GetLineCountEnd(0U), 4321U);
    EXPECT_EQ(capture.GetLineCountEnd(1U), 1234U);
    capture.setFrontTrackingId(0x1234U);
    capture.clearRearTrackingId();
    EXPECT_EQ(Log(), (Lines{"r1261=0x10E1", "r1268=0x4D2", "w271=0x1234", "w527=0xFFFFFFFF"}));
    const Lines front = Records("Front Tracking ID ");
    ASSERT_EQ(front.size(), 1U);
    EXPECT_NE(front[0].find("0x00001234       4660 0x00000000"), std::string::npos) << front[0];
    EXPECT_EQ(Records("Rear Tracking ID ").size(), 1U);
    EXPECT_EQ(capture.getSocCount(0U, 1U) + capture.getLineCountStart(1U) + capture.getEocCount(1U, 0U), 0U);
  }
  Forget();
  {
    CHwiCameraSensor sensor;
    EXPECT_EQ(Log(), (Lines{"r384=0xFF00", "w384=0xFF14", "r640=0x0", "w640=0x14", "r385=0x0", "w385=0xA",
                            "r641=0x0", "w641=0xA", "r386=0xE000", "w386=0xE04E", "r642=0x0", "w642=0x4E",
                            "r387=0x0", "w387=0x5", "r643=0x0", "w643=0x5"}));
  }
  Forget();
  {
    // Control with force: both sides read before either is written.
    CHwiSleeve sleeve;
    EXPECT_EQ(Log(), (Lines{"r276=0x10", "r532=0x0", "w276=0x11", "w532=0x1", "r277=0x0", "w277=0x0", "r533=0x0",
                            "w533=0x0", "r281=0x0", "w281=0xFFFFFFFF", "r537=0x0", "w537=0xFFFFFFFF"}));
  }
  Forget();
  {
    CHwiSnd snd;
    EXPECT_EQ(Log(), (Lines{"r848=0x3", "w848=0x2"}));
    EXPECT_EQ(Records("SND Disable ").size(), 1U);
    Forget();
    snd.enable(false);
    snd.enable(false);
    snd.disable(false);
    EXPECT_EQ(Log(), (Lines{"w848=0x3", "w848=0x2"}));
    EXPECT_EQ(Records("SND Enable ").size(), 1U);
    EXPECT_EQ(Records("SND Disable ").size(), 1U);
  }
  Forget();
  {
    // No patch reader in these builds: each side's two readings are traced, 0 comes back.
    CHwiPatch patch;
    EXPECT_EQ(patch.getFrontPatchType(), 0U);
    EXPECT_EQ(patch.getRearPatchType(), 0U);
    EXPECT_EQ(patch.getFrontPatchInfo() + patch.getRearPatchInfo(), 0U);
    for (const char* reading : {"Front Left Patch (reg,type)", "Front Right Patch (reg,type)",
                                "Rear Left Patch (reg,type)", "Rear Right Patch (reg,type)"}) {
      EXPECT_EQ(Records(reading).size(), 1U) << reading;
    }
    EXPECT_EQ(Log(), Lines{});
  }
}

// The built-once check of every class that has it: the integer constructor counts
// nothing and touches nothing; the second real construction reports and goes on.
struct OnceRow {
  const char* source;
  std::function<void()> integer;
  std::function<void()> build;
  std::function<uint32_t()> count;
};

void PrintTo(const OnceRow& row, std::ostream* out) { *out << row.source; }

class BuiltOnceTest : public HwiTest, public ::testing::WithParamInterface<OnceRow> {};

TEST_P(BuiltOnceTest, ASecondConstructionIsReportedAndBuiltAnyway) {
  const OnceRow& row = GetParam();
  std::string console;
  {
    StdoutCapture out;
    row.integer();
    EXPECT_EQ(Log(), Lines{});
    EXPECT_EQ(row.count(), 0U);
    row.build();
    const std::string first = out.Text();
    EXPECT_EQ(first.find("Assert failed"), std::string::npos) << first;
    row.build();
    console = out.Text();
  }
  const std::string expected = std::string("Assert failed: ctorCount == 1, ") + row.source + "(";
  const size_t at = console.find(expected);
  ASSERT_NE(at, std::string::npos) << console;
  EXPECT_EQ(console.find("Assert failed", at + 1U), std::string::npos) << console;
  const size_t end = console.find(")\n", at);
  ASSERT_NE(end, std::string::npos) << console;
  EXPECT_GT(std::stoi(console.substr(at + expected.size(), end - at - expected.size())), 0);
  EXPECT_EQ(row.count(), 2U);
  const Lines error = Records("ERROR: Ctor Init ");
  ASSERT_EQ(error.size(), 1U);
  EXPECT_NE(error[0].find("0x00000002          2 0x00000000          0 ERROR: Ctor Init "), std::string::npos)
      << error[0];
  EXPECT_EQ(Records("Ctor Init Complete ").size(), 2U);  // both built to the end
}

template <typename T>
OnceRow Once(const char* source) {
  return {source, [] { T unused(0); }, [] { T built; }, [] { return T::ctorCount(); }};
}

INSTANTIATE_TEST_SUITE_P(
    Classes, BuiltOnceTest,
    ::testing::Values(Once<CHwiTransportMotor>("../Mov/hwi/CHwiTransportMotor.cpp"),
                      Once<CHwiExitMotor>("../Mov/hwi/CHwiExitMotor.cpp"), Once<CHwiFan>("../Mov/hwi/CHwiFan.cpp"),
                      Once<CHwiBackgroundMotor>("../Mov/hwi/CHwiBackgroundMotor.cpp"),
                      Once<CHwiCapture>("../Mov/hwi/CHwiCapture.cpp"),
                      Once<CHwiCameraSensor>("../Mov/hwi/CHwiCameraSensor.cpp"),
                      Once<CHwiSleeve>("../Mov/hwi/CHwiSleeve.cpp"), Once<CHwiSnd>("../Mov/hwi/CHwiSnd.cpp"),
                      Once<CHwiDistancer>("../Mov/hwi/CHwiDistancer.cpp")),
    [](const ::testing::TestParamInfo<OnceRow>& info) {
      std::string name = info.param.source;
      name = name.substr(name.rfind('/') + 1U);
      return name.substr(0U, name.find('.'));
    });

// The distance triggers' registers, and the simulator's trigger bank behind them.
TEST_F(HwiTest, TheDistancerWritesIndexesAndMasksAsItsRulesSay) {
  CHwiDistancer distancer;
  EXPECT_EQ(Log({1056U}), (Lines{"r1056=0x0", "w1056=0x0"}));
  Forget();
  m_fpga.SetRegister(1057U, 0xABCD0005U);
  distancer.setTriggerIndex(32U);
  EXPECT_EQ(Log(), Lines{});
  distancer.setTriggerIndex(31U);
  EXPECT_EQ(Log(), (Lines{"r1057=0xABCD0005", "w1057=0xABCD001F"}));
  // Start and pause masks: 0 first only when the mask shares a bit with the last one.
  const struct {
    bool pause;
    uint32_t mask;
    uint8_t group;
    Lines expected;
  } rows[] = {
      {false, 0x1U, 0U, {"w1059=0x1"}},           {false, 0x3U, 0U, {"w1059=0x0", "w1059=0x3"}},
      {false, 0x4U, 0U, {"w1059=0x4"}},           {false, 0x3U, 0U, {"w1059=0x3"}},
      {false, 0x3U, 1U, {}},                      {true, 0x8U, 0U, {"w1061=0x8"}},
      {true, 0x18U, 0U, {"w1061=0x0", "w1061=0x18"}}, {true, 0x18U, 2U, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mask);
    Forget();
    if (row.pause) {
      distancer.pauseTriggers(row.mask, row.group);
    } else {
      distancer.startTriggers(row.mask, row.group);
    }
    EXPECT_EQ(Log(), row.expected);
    const Lines refused = Records("Group Not supported (group, 0) ");
    if (row.group == 0U) {
      EXPECT_TRUE(refused.empty());
    } else {
      ASSERT_EQ(refused.size(), 1U);
      char numbers[64];
      snprintf(numbers, sizeof numbers, "0x%08X %10u 0x00000000          0 ERROR: %s", row.group, row.group,
               row.pause ? "Pause " : "Start ");
      EXPECT_NE(refused[0].find(numbers), std::string::npos) << refused[0];
    }
  }
  EXPECT_EQ(CHwiDistancer::lastStartMask(), 0x3U);
  EXPECT_EQ(CHwiDistancer::lastPauseMask(), 0x18U);
  Forget();
  EXPECT_EQ(distancer.readTriggerStatus(2U), 0U);
  distancer.setTriggerDistance(5U, 1U, true);
  EXPECT_EQ(Log(), Lines{});
}

TEST_F(HwiTest, AStartedTriggerFiresOnceTheCountHasMovedItsDistance) {
  CHwiDistancer distancer;
  Gpio line;
  ASSERT_TRUE(line.configure(133U, Gpio::kRising));
  ASSERT_TRUE(line.open(133U, true));
  // A distance of 100 as the trigger service writes it (less 1), at index 3.
  distancer.setTriggerDistance(99U, 0U, false);
  distancer.setTriggerIndex(3U);
  distancer.startTriggers(1U << 3, 0U);
  const uint32_t start = distancer.readDistance();
  m_fpga.MoveCount(99U);
  bool level = false;
  EXPECT_FALSE(line.waitForChange(level, 50));
  EXPECT_EQ(m_fpga.Register(1063U), 0U);
  std::future<bool> edge = std::async(std::launch::async, [&] {
    bool high = false;
    return line.waitForChange(high, 10000) && high;
  });
  m_fpga.MoveCount(1U);
  ASSERT_EQ(edge.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(edge.get());
  EXPECT_FALSE(line.waitForChange(level, 50));  // one pulse
  EXPECT_EQ(distancer.readTriggerStatus(0U), 0x8U);
  EXPECT_EQ(distancer.readTriggerStatus(0U), 0U);  // cleared by the read
  EXPECT_EQ(distancer.readDistance() - start, 100U);
  // Moving on fires nothing more; a cancelled trigger never fires.
  distancer.setTriggerIndex(4U);
  distancer.startTriggers(1U << 4, 0U);
  distancer.pauseTriggers(1U << 4, 0U);
  m_fpga.MoveCount(1000U);
  EXPECT_FALSE(line.waitForChange(level, 50));
  EXPECT_EQ(distancer.readTriggerStatus(0U), 0U);
}

// A failed read of the fired bits gives none (the failure marker is no mask) with one
// record; the bits stay set in the FPGA and the next read gives them.
TEST_F(HwiTest, AFailedReadOfTheFiredBitsGivesNoneAndLeavesThemSet) {
  CHwiDistancer distancer;
  distancer.setTriggerDistance(9U, 0U, false);
  distancer.setTriggerIndex(2U);
  distancer.startTriggers(1U << 2, 0U);
  m_fpga.MoveCount(10U);
  Forget();
  m_fpga.FailReads(1063U, 1U);
  EXPECT_EQ(distancer.readTriggerStatus(0U), 0U);
  const Lines failed = Records("Status read failed (group,0) ");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_NE(failed[0].find("0x00000000          0 0x00000000          0 ERROR: Trigger Status read failed"),
            std::string::npos)
      << failed[0];
  EXPECT_EQ(distancer.readTriggerStatus(0U), 0x4U);
  EXPECT_EQ(Log({1063U}), (Lines{"r1063=0x0!", "r1063=0x4"}));
}

// A failed read never replaces a shadow: forced setters write into the last good
// value, a refreshing getter gives the marker's field.
TEST_F(HwiTest, AFailedReadLeavesTheLastGoodValueInTheShadow) {
  CHwiTransportMotor motor;  // 1044 holds 0x1 afterwards
  Forget();
  m_fpga.FailReads(1044U, 1U);
  motor.setReverse(true);
  EXPECT_EQ(Log({1044U}), (Lines{"r1044=0x0!", "w1044=0x5"}));
  Forget();
  m_fpga.SetRegister(1043U, 0xABC00000U);
  EXPECT_EQ(motor.getPeriod(true), 0U);
  m_fpga.SetRegister(1043U, 0x12300000U);
  m_fpga.FailReads(1043U, 1U);
  EXPECT_EQ(motor.getPeriod(true), 0xDC0DEU);
  motor.setPeriod(0x1U);
  EXPECT_EQ(Log({1043U}), (Lines{"r1043=0xABC00000", "r1043=0x0!", "w1043=0xABC00001"}));
  // The failed reads were reported by the FPGA layer.
  EXPECT_FALSE(Records("defluff failed").empty());
}

// The register map: what it refuses is a failed access for the program and a
// violation for the test; what it scripts reads back.
TEST_F(HwiTest, TheRegisterMapRefusesAccessesOutsideItAndKeepsItsBehaviour) {
  CHwiFpga& fpga = CHwiFpga::getInstance();
  EXPECT_EQ(CFpgaRegisters(805U).read(), CFpgaRegisters::kFailed);
  std::vector<fpgasim::Violation> v = m_fpga.Violations();
  ASSERT_EQ(v.size(), 1U);
  EXPECT_EQ(v[0].reg, 805U);
  EXPECT_FALSE(v[0].write);
  const uint8_t twoBytes[2] = {1U, 2U};
  uint8_t block[8] = {};
  const struct {
    const char* what;
    std::function<bool()> access;
    uint32_t reg;
    const char* reason;
  } refused[] = {
      {"a write of the count", [&] { return fpga.writeRegister(1064U, 1U); }, 1064U, "read-only register"},
      {"a write of the codec status", [&] { return fpga.writeRegister(1297U, 1U); }, 1297U, "read-only register"},
      {"an index above 31", [&] { return fpga.writeRegister(1057U, 32U); }, 1057U, "trigger index above 31"},
      {"half a register", [&] { return fpga.writeMemory(258U * 4U, twoBytes, 2U); }, 258U, "not whole registers"},
      {"a block over 805", [&] { return fpga.readMultipleRegisters(804U, block, 2U); }, 805U, "unknown register"},
      {"an unknown register", [&] { return fpga.writeRegister(2U, 1U); }, 2U, "unknown register"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    m_fpga.ClearViolations();
    EXPECT_FALSE(row.access());
    v = m_fpga.Violations();
    ASSERT_EQ(v.size(), 1U);
    EXPECT_EQ(v[0].reg, row.reg);
    EXPECT_EQ(v[0].reason, row.reason);
  }
  m_fpga.ClearViolations();
  m_fpga.ClearRecords();
  // A block over mapped registers passes; reset and scripted values read back.
  EXPECT_TRUE(fpga.readMultipleRegisters(806U, block, 2U));
  uint32_t value = 0U;
  EXPECT_TRUE(fpga.readRegister(1U, value));
  EXPECT_EQ(value, 0x00010203U);
  EXPECT_TRUE(fpga.readRegister(1297U, value));
  EXPECT_EQ(value, 0U);  // the codec held in reset
  EXPECT_TRUE(fpga.writeRegister(1296U, 1U));
  EXPECT_TRUE(fpga.readRegister(1297U, value));
  EXPECT_EQ(value, 1U);
  m_fpga.SetRegister(1297U, 0U);
  EXPECT_TRUE(fpga.readRegister(1297U, value));
  EXPECT_EQ(value, 0U);  // a scripted failure
  // The log keeps what each read returned.
  const std::vector<fpgasim::Access> log = m_fpga.Accesses({1297U});
  ASSERT_EQ(log.size(), 3U);
  EXPECT_EQ(log[1].value, 1U);
  EXPECT_TRUE(log[1].ok);
  EXPECT_TRUE(m_fpga.Violations().empty());
}

// The clutch on line 148: the line follows, and failed line accesses are traced and
// printed (the read then counts as disengaged).
TEST_F(HwiTest, TheClutchDrivesItsLineAndReportsFailedAccesses) {
  CHwiFeederClutch clutch;
  clutch.engage(1U);
  {
    Child get({NVQ_PINSIM, "get", "148"}, m_settings.Settings());
    get.CloseInput();
    std::string line;
    ASSERT_TRUE(get.ReadLine(line));
    EXPECT_EQ(line, "1");
    EXPECT_EQ(get.Wait(), 0);
  }
  EXPECT_TRUE(clutch.isEngaged());
  EXPECT_EQ(Records("Clutch On Idle ").size(), 1U);
  clutch.disengage(0U);
  EXPECT_FALSE(clutch.isEngaged());
  EXPECT_EQ(Records("Clutch Off ").size(), 1U);
  EXPECT_EQ(Log(), Lines{});
  DebugLogClear();
  {
    Child fail({NVQ_PINSIM, "fail", "148", "1", "read,write"}, m_settings.Settings());
    fail.CloseInput();
    EXPECT_EQ(fail.Wait(), 0);
  }
  std::string console;
  bool engaged = true;
  {
    StdoutCapture out;
    clutch.engage(0U);
    clutch.disengage(1U);
    engaged = clutch.isEngaged();
    console = out.Text();
  }
  EXPECT_FALSE(engaged);
  EXPECT_EQ(console,
            "ERROR: Feeder Clutch failed to engage\nERROR: Feeder Clutch failed to disengage\n"
            "ERROR: Feeder Clutch IO read failed\n");
  EXPECT_EQ(Records("ERROR: Clutch On ").size(), 1U);
  EXPECT_EQ(Records("ERROR: Clutch Off ").size(), 1U);
  EXPECT_EQ(Records("ERROR: Clutch read ").size(), 1U);
  EXPECT_EQ(Records("Clutch Off Idle ").size(), 1U);  // still traced after the failure
}

// The operations these builds have without effect: nothing reaches the FPGA.
TEST_F(HwiTest, TheOperationsWithoutHardwareTouchNothing) {
  CHwiTransportMotor motor;
  CHwiExitMotor exitMotor;
  CHwiFan fan;
  Forget();
  motor.setSecondRate(5U);
  motor.setReferenceC(9U, true);
  motor.auxiliaryOff(1U);
  exitMotor.stop(1);
  exitMotor.off(1);
  exitMotor.on(1);
  exitMotor.brake(1);
  exitMotor.finish();
  fan.motorFansOn();
  fan.motorFansOff();
  fan.powerFansOn();
  fan.powerFansOff();
  EXPECT_EQ(Log(), Lines{});
  // The getters answer from the shadow unless asked to refresh.
  EXPECT_EQ(motor.getReferenceA(false), 255U);
  EXPECT_EQ(motor.getReferenceB(false), 255U);
  EXPECT_EQ(motor.getRateClock(false), 0U);
  EXPECT_EQ(Log(), Lines{});
  m_fpga.SetRegister(1065U, 0x55U);
  EXPECT_EQ(motor.getRateClock(true), 0x55U);
  motor.setRateClock(0x55U, false);
  motor.enableDriver(false);
  motor.setMode(1U, false);
  EXPECT_EQ(Log(), (Lines{"r1065=0x55", "w1044=0x3", "w1045=0x1"}));
}

}  // namespace
