// The transport motor's motion object against the FPGA simulator, compiled once per
// build: its ramps, speeds, torque levels and events with the build's tables, which
// are written down here apart from the build table.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "Mov/control/motion/CTransMotor.h"
#include "Shared/signalplan/SharedSignals.h"
#include "Mov/build/MoverBuild.h"
#include "tests/Mov/hwi/hwi_fixture.h"
#include "tests/Mov/hwi/recording_mailbox.h"

namespace {

// The build this binary was linked with (its constant set): the cases are compiled once.
const int kBuild = static_cast<int>(MoverBuild().build) - 1;
// Column 0 of the period table, rows 0 to 31, of each build.
constexpr uint32_t kPeriods[3][32] = {
    {0,    18930, 9465, 6310, 4740, 4268, 3155, 2704, 2366, 2291, 2128, 1987, 1864, 1755, 1658, 1571,
     1493, 1422,  1357, 1299, 1245, 1183, 1149, 1107, 1067, 1031, 996,  964,  934,  906,  879,  854},
    {0,    16848, 8299, 7458, 4212, 3369, 2808, 2406, 2270, 2106, 2039, 1940, 1850, 1768, 1693, 1624,
     1561, 1502,  1448, 1397, 1350, 1306, 1265, 1226, 1190, 1155, 1123, 1092, 1063, 1053, 1009, 984},
    {0,    16026, 8014, 7094, 4007, 3205, 2671, 2289, 2159, 2043, 2003, 1845, 1760, 1682, 1611, 1545,
     1485, 1429,  1377, 1329, 1284, 1242, 1203, 1166, 1132, 1099, 1068, 1039, 1011, 985,  960,  936}};
// The table row on which a climb at speed id 0 ends, for each build. A start writes rows 1 to this
// one, so the first build makes 21 period writes.
constexpr uint32_t kFullSpeedRows[3] = {21U, 29U, 10U};
// The row whose period the stack speed writes, with stack id 0.
constexpr uint32_t kStackRow[3] = {4U, 4U, 2U};
// The full-speed period lengthened by one percent and cut to a whole number. In the first build
// row 21 holds 1183, and 1183 * 1.01 = 1194.83 gives 1194.
constexpr uint32_t kReduced[3] = {1194U, 1063U, 2023U};
// The rate clock value for a speed id other than 1. The refusal test asks for such ids four times
// and expects one write, so an unchanged value is not written again.
constexpr uint32_t kOtherRateClock[3] = {5400000U, 4590000U, 9090000U};
// The reference level of torque index 0, the index a new motor starts with. It fills one byte of
// the reference register.
constexpr uint32_t kTorque0[3] = {69U, 18U, 69U};

const uint32_t* Periods() { return kPeriods[kBuild]; }

// Both ends are included. The multiplication comes before the division, so 18930 at 1/2 gives 9465
// and fractions are cut. The product is 32 bits wide, which is enough for the small ratios passed
// here but not for those of the clamping test.
std::vector<uint32_t> Rows(uint32_t first, uint32_t last, uint32_t num = 1U, uint32_t den = 1U) {
  std::vector<uint32_t> out;
  for (uint32_t r = first; r <= last; ++r) out.push_back(Periods()[r] * num / den);
  return out;
}

// Each test drives a motor object and checks it from two sides: the register writes logged by the
// simulator, and the events caught by the recording mailbox. Forget empties the write log and
// Clear the event list, so an expectation covers just the calls made since then.
class TransMotorTest : public HwiTest {
 protected:
  void SetUp() override {
    HwiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the mailbox is started.
    if (IsSkipped() || HasFatalFailure()) return;
    m_mailbox.Start(20U);
    ASSERT_TRUE(QF_waitIdle(5000U));
  }
  void TearDown() override {
    // A skipped test never started the mailbox, so there is nothing to stop.
    if (IsSkipped()) return;
    m_mailbox.Stop();
    HwiTest::TearDown();
  }
  // The values written to a register since the last Forget.
  std::vector<uint32_t> Writes(uint32_t reg) {
    std::vector<uint32_t> out;
    for (const fpgasim::Access& a : m_fpga.Accesses({reg})) {
      if (a.write) out.push_back(a.value);
    }
    return out;
  }
  std::vector<uint32_t> PeriodWrites() {
    std::vector<uint32_t> out;
    // The period field is the low 20 bits; the other bits of the register are left out of the
    // comparison.
    for (uint32_t v : Writes(CHwiTransportMotor::kPeriodReg)) out.push_back(v & 0xFFFFFU);
    return out;
  }
  std::vector<std::vector<uint32_t>> Events() {
    // Events arrive through the framework's queues, so the list is read only once these are idle.
    // EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(QF_waitIdle(5000U));
    std::vector<std::vector<uint32_t>> out;
    for (const auto& e : m_mailbox.Events()) {
      if (e[0] == SHARED_EVENTMGR_NT_EVENT_SIG) out.push_back({e[1], e[2], e[3]});
    }
    return out;
  }

  RecordingMailbox m_mailbox;
};

using EventList = std::vector<std::vector<uint32_t>>;

TEST_F(TransMotorTest, AStartFromStandstillClimbsEveryRowOfItsSpeedWithAPauseEach) {
  CTransMotor motor;
  motor.energize();
  Forget();
  const auto begin = std::chrono::steady_clock::now();
  motor.start(0U);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(PeriodWrites(), Rows(1U, kFullSpeedRows[kBuild]));
  // One pause of at least a millisecond per row: 21 rows take 21 ms or more.
  EXPECT_GE(took, std::chrono::milliseconds(kFullSpeedRows[kBuild]));
  EXPECT_EQ(Events(), EventList{});
  // Forward, driver on: the start's direction write changes nothing.
  EXPECT_EQ(m_fpga.Register(CHwiTransportMotor::kControlReg) & 0x6U, 0x2U);
  // A stop ramps down through the rows the start climbed, then stops.
  Forget();
  motor.stop();
  // The motor already runs at the top row, so the way down begins one row below it: 20 to 1 in the
  // first build, then period 0.
  std::vector<uint32_t> down = Rows(1U, kFullSpeedRows[kBuild] - 1U);
  std::vector<uint32_t> expected(down.rbegin(), down.rend());
  expected.push_back(0U);
  EXPECT_EQ(PeriodWrites(), expected);
}

TEST_F(TransMotorTest, SpeedIdsSixAndSevenLeaveTheMotorStanding) {
  CTransMotor motor;
  motor.energize();
  motor.setSpeedRange(6U, 0U);
  Forget();
  motor.start(0U);
  EXPECT_EQ(PeriodWrites(), std::vector<uint32_t>{});
  motor.setSpeedRange(7U, 0U);  // refused: 6 stays
  EXPECT_EQ(motor.speedId(), 6U);
  motor.start(0U);
  EXPECT_EQ(PeriodWrites(), std::vector<uint32_t>{});
  EXPECT_EQ(m_fpga.Register(CHwiTransportMotor::kPeriodReg) & 0xFFFFFU, 0U);
}

TEST_F(TransMotorTest, TheAdjustRatioScalesEveryRampPeriod) {
  CTransMotor motor;
  motor.energize();
  const struct {
    uint32_t num, den;
  } ratios[] = {{1U, 2U}, {2U, 2U}, {0U, 5U} /* 0 counts as 1/1 */};
  for (const auto& r : ratios) {
    SCOPED_TRACE(r.num);
    // Without the halt the next start would not climb from row 1 again.
    motor.halt();
    motor.setSpeedAdjust(r.num, r.den);
    Forget();
    motor.start(0U);
    // A zero numerator also discards its denominator: 0/5 gives the plain table periods, not a
    // fifth of them.
    const uint32_t num = r.num == 0U ? 1U : r.num;
    const uint32_t den = r.num == 0U ? 1U : r.den;
    EXPECT_EQ(PeriodWrites(), Rows(1U, kFullSpeedRows[kBuild], num, den));
    EXPECT_EQ(Records("Ramp period clamped").size(), 0U);
  }
}

TEST_F(TransMotorTest, AScaledPeriodStaysWithinTheRegisterField) {
  CTransMotor motor;
  motor.energize();
  const struct {
    // In the first build row 1 gives 18930 * 3000000, far above the 20-bit limit, while 18930 /
    // 100000 is cut to 0 and raised to 1, since period 0 means standstill. The last ratio
    // overflows a 32-bit product.
    uint32_t num, den, first;
  } ratios[] = {{3000000U, 1U, 0xFFFFFU}, {1U, 100000U, 1U}, {0xFFFFFFFFU, 1U, 0xFFFFFU}};
  for (const auto& r : ratios) {
    SCOPED_TRACE(r.num);
    motor.halt();
    motor.setSpeedAdjust(r.num, r.den);
    Forget();
    motor.start(0U);
    const std::vector<uint32_t> writes = PeriodWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0], r.first);
    for (uint32_t w : writes) {
      EXPECT_GE(w, 1U);
      EXPECT_LE(w, 0xFFFFFU);
    }
    // The first clamped row with its unclamped value (saturated at 32 bits).
    const auto clamped = Records("WARN: Ramp period clamped (row,period)");
    // These ratios push each row of the climb out of range, so there is one warning per row.
    ASSERT_EQ(clamped.size(), kFullSpeedRows[kBuild]);
    const uint64_t wide = static_cast<uint64_t>(Periods()[1]) * r.num / r.den;
    const uint32_t saturated = static_cast<uint32_t>(wide > 0xFFFFFFFFU ? 0xFFFFFFFFU : wide);
    char numbers[64];
    snprintf(numbers, sizeof numbers, "0x00000001          1 0x%08X %10u", saturated, saturated);
    EXPECT_NE(clamped[0].find(numbers), std::string::npos) << clamped[0];
  }
}

TEST_F(TransMotorTest, ReducedSpeedIsOnePercentSlowerAndNominalRestoresIt) {
  CTransMotor motor;
  motor.energize();
  motor.start(0U);
  const uint32_t nominal = Periods()[kFullSpeedRows[kBuild]];
  Forget();
  motor.useReducedSpeed();
  motor.useNominalSpeed();
  motor.useNominalSpeed();  // already nominal: nothing, no warning
  EXPECT_EQ(PeriodWrites(), (std::vector<uint32_t>{kReduced[kBuild], nominal}));
  EXPECT_EQ(Records("Nominal Adjust Skipped").size(), 0U);
  // At another period both are skipped with the warning.
  motor.stackSpeed();
  Forget();
  motor.useReducedSpeed();
  motor.useNominalSpeed();
  EXPECT_EQ(PeriodWrites(), std::vector<uint32_t>{});
  // One warning for each of the two skipped calls.
  EXPECT_EQ(Records("WARN: Trans Motor Nominal Adjust Skipped ").size(), 2U);
}

TEST_F(TransMotorTest, SpeedAndTorqueIdsOutOfRangeAreRefusedAtTheirFullWidth) {
  CTransMotor motor;
  motor.setSpeedRange(1U, 2U);
  motor.setTorque(1U);
  Forget();
  const struct {
    // 262 is 256 + 6: cut to 8 bits it would pass as the valid id 6, so its refusal shows that the
    // whole value is compared. One bad id refuses the pair, and both stored ids stay.
    uint32_t speed, stack;
  } refused[] = {{7U, 0U}, {262U, 0U}, {0U, 7U}, {0U, 262U}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.speed);
    m_mailbox.Clear();
    motor.setSpeedRange(r.speed, r.stack);
    EXPECT_EQ(Events(), (EventList{{EVENT_PARAMETER_OUT_OF_RANGE, 20U, 0U}}));
    EXPECT_EQ(motor.speedId(), 1U);
    EXPECT_EQ(motor.stackSpeedId(), 2U);
  }
  // The rate clock follows the requested id all the same: speed id 7, 262 and 0 are
  // "other ids"; 1 was written before.
  EXPECT_EQ(Writes(CHwiTransportMotor::kRateClockReg), std::vector<uint32_t>{kOtherRateClock[kBuild]});
  EXPECT_EQ(Records("ERROR: Trans Motor Speed Range (batch,stack)").size(), 4U);
  for (uint32_t torque : {7U, 262U}) {
    m_mailbox.Clear();
    motor.setTorque(torque);
    EXPECT_EQ(Events(), (EventList{{EVENT_PARAMETER_OUT_OF_RANGE, 19U, 0U}}));
    EXPECT_EQ(motor.torqueIndex(), 1U);
  }
}

TEST_F(TransMotorTest, EnergizeWritesTheLevelsOnceAndRelaxLeavesThemAtTheRelaxedLevel) {
  CTransMotor motor;
  Forget();
  motor.energize();
  motor.energize();
  const uint32_t level = kTorque0[kBuild];
  // The low byte is set first with 0xFF still in the high byte, then both carry the level: 69 is
  // 0x45, giving 0xFF45 and 0x4545. The second energize adds only its warning.
  EXPECT_EQ(Writes(CHwiTransportMotor::kReferenceReg), (std::vector<uint32_t>{0xFF00U | level, level << 8 | level}));
  EXPECT_EQ(Records("WARN: Already Energized Motor ").size(), 1U);
  EXPECT_NE(m_fpga.Register(CHwiTransportMotor::kControlReg) & 0x2U, 0U);
  motor.relax();
  EXPECT_EQ(m_fpga.Register(CHwiTransportMotor::kReferenceReg) & 0xFFFFU, 0xEEEEU);
  EXPECT_EQ(m_fpga.Register(CHwiTransportMotor::kControlReg) & 0x2U, 0U);
  EXPECT_FALSE(motor.energized());
  // The torque set while relaxed is the one the next energize uses.
  motor.setTorque(6U);
  Forget();
  // Index 6 has the level that relax left in the register, so this energize finds 0xEEEE already
  // there and writes nothing.
  motor.energize();
  EXPECT_EQ(m_fpga.Register(CHwiTransportMotor::kReferenceReg) & 0xFFFFU, 0xEEEEU);
  EXPECT_EQ(Writes(CHwiTransportMotor::kReferenceReg), std::vector<uint32_t>{});
}

TEST_F(TransMotorTest, StackSpeedIsWrittenAtOnceAndBatchSpeedRampsOnFromIt) {
  CTransMotor motor;
  motor.energize();
  Forget();
  motor.stackSpeed();
  EXPECT_EQ(PeriodWrites(), std::vector<uint32_t>{Periods()[kStackRow[kBuild]]});
  Forget();
  motor.batchSpeed();
  // The climb goes on from the row above the stack speed, not from row 1: rows 5 to 21 in the
  // first build.
  EXPECT_EQ(PeriodWrites(), Rows(kStackRow[kBuild] + 1U, kFullSpeedRows[kBuild]));
}

TEST_F(TransMotorTest, StrokesAndStartsReportMotionAndAMissingEnergize) {
  CTransMotor motor;
  Forget();
  motor.start(0U);  // not energized: reported, driven all the same
  // The second word tells the cases apart: 17 for a start without energize, 18 for a stroke
  // without it, 21 for a stroke while moving.
  EXPECT_EQ(Events(), (EventList{{EVENT_RESOURCE_NOT_AVAILABLE, 17U, 0U}}));
  EXPECT_EQ(PeriodWrites(), Rows(1U, kFullSpeedRows[kBuild]));
  EXPECT_EQ(m_fpga.Register(CHwiTransportMotor::kControlReg) & 0x2U, 0U);  // driver off
  // The periods are written but the driver is off, so neither the simulated speed nor this count
  // may change during the sleep.
  const uint32_t count = m_fpga.Register(1064U);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(m_fpga.Speed(), 0.0);  // the simulated transport stands
  EXPECT_EQ(m_fpga.Register(1064U), count);
  motor.energize();
  m_mailbox.Clear();
  motor.stroke(CTransMotor::kStrokeStart, CTransMotor::kReverse);  // already moving
  EXPECT_EQ(Events(), (EventList{{EVENT_RESOURCE_NOT_AVAILABLE, 21U, 0U}}));
  // The stroke is reported, yet its direction still takes effect.
  EXPECT_NE(m_fpga.Register(CHwiTransportMotor::kControlReg) & 0x4U, 0U);  // reverse
  m_mailbox.Clear();
  motor.stroke(CTransMotor::kStrokeStop, 0U);
  EXPECT_EQ(m_fpga.Register(CHwiTransportMotor::kPeriodReg) & 0xFFFFFU, 0U);
  motor.stroke(CTransMotor::kStrokeStart, CTransMotor::kForward);
  EXPECT_EQ(m_fpga.Register(CHwiTransportMotor::kControlReg) & 0x4U, 0U);
  motor.stroke(9U, 0U);  // any other kind halts at once
  EXPECT_EQ(m_fpga.Register(CHwiTransportMotor::kPeriodReg) & 0xFFFFFU, 0U);
  // Covers everything since the last Clear: a stop, a start from standstill and the unknown kind
  // all pass without an event.
  EXPECT_EQ(Events(), EventList{});
  motor.relax();
  motor.stroke(CTransMotor::kStrokeStart, CTransMotor::kForward);
  EXPECT_EQ(Events(), (EventList{{EVENT_RESOURCE_NOT_AVAILABLE, 18U, 0U}}));
}

}  // namespace
