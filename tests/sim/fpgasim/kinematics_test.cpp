// The transport as the FPGA simulator models it: speed from the step period while the
// driver is enabled, a count that grows in both directions modulo 2^32, counters that
// fire at their loaded value + 1, in lockstep and in real time, how far the nearest of
// them still has to go, and the motor log.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Shared/common/src/CHwiFpga.h"
#include "tests/Mov/hwi/hwi_fixture.h"
#include "tests/Shared/gen/support/child_process.h"

namespace {

// Each build's full speed in counts per second (hundredths of an inch per second x
// counts per inch) and its full-speed period, written down apart from the simulator.
const struct {
  int build;
  double countsPerSecond;
  uint32_t period;
} kBuilds[] = {{1, 17.75 * 267.87, 1183U}, {2, 20.96 * 254.8, 1053U}, {3, 10.68 * 267.87, 2003U}};

class KinematicsTest : public HwiTest {
 protected:
  void Write(uint32_t reg, uint32_t value) { ASSERT_TRUE(CHwiFpga::getInstance().writeRegister(reg, value)); }
  uint32_t Count() { return m_fpga.Register(1064U); }
  // Moves for ticks from start; the distance moved.
  uint32_t Moved(uint32_t start, uint32_t ticks) {
    m_fpga.SetRegister(1064U, start);
    m_fpga.Step(ticks);
    return Count() - start;
  }
};

TEST_F(KinematicsTest, InLockstepTheCountGrowsByTheSpeedOfThePeriodInEitherDirection) {
  m_fpga.SetClock(fpgasim::Clock::Lockstep);
  for (const auto& b : kBuilds) {
    SCOPED_TRACE(b.build);
    m_fpga.SetBuild(b.build);
    const double tick = b.countsPerSecond / 1000.0;  // one tick of travel
    const struct {
      const char* what;
      uint32_t control, period, start;
      double perSecond;
    } cases[] = {
        {"full speed", 0x3U, b.period, 0U, b.countsPerSecond},
        {"reverse", 0x7U, b.period, 1000U, b.countsPerSecond},
        {"reverse across 2^32", 0x7U, b.period, 0xFFFFF000U, b.countsPerSecond},
        {"twice the period", 0x3U, 2U * b.period, 0U, b.countsPerSecond / 2.0},
        {"four times the period", 0x3U, 4U * b.period, 0U, b.countsPerSecond / 4.0},
        {"driver disabled", 0x1U, b.period, 5U, 0.0},
        {"period 0", 0x3U, 0U, 5U, 0.0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Write(1043U, c.period);
      Write(1044U, c.control);
      const uint32_t moved = Moved(c.start, 1000U);
      EXPECT_LE(std::fabs(moved - c.perSecond), tick) << moved;
    }
  }
  // Nothing moves between ticks in lockstep.
  Write(1044U, 0x3U);
  Write(1043U, 1183U);
  const uint32_t before = Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(Count(), before);
  EXPECT_EQ(m_fpga.Ticks(), 21000U);
}

TEST_F(KinematicsTest, ACounterFiresAtItsLoadedValuePlusOneAcrossTheWrap) {
  m_fpga.SetClock(fpgasim::Clock::Lockstep);
  m_fpga.SetRegister(1064U, 0xFFFFFFF0U);
  Write(1056U, 99U);
  Write(1057U, 0U);
  Write(1059U, 0x1U);
  Write(1043U, 1183U);
  Write(1044U, 0x7U);  // reverse
  uint32_t ticks = 0U;
  while (m_fpga.Crossings().empty() && ticks < 1000U) {
    m_fpga.Step(1U);
    ++ticks;
  }
  const auto crossings = m_fpga.Crossings();
  ASSERT_EQ(crossings.size(), 1U);
  EXPECT_EQ(crossings[0].id, 0U);
  EXPECT_EQ(crossings[0].target, 0xFFFFFFF0U + 100U);  // 84 after the wrap
  EXPECT_GE(crossings[0].count - crossings[0].target, 0U);
  EXPECT_LE(crossings[0].count - crossings[0].target, 5U);  // within one tick (4.75 counts)
  EXPECT_EQ(ticks, 22U);                                   // 100 counts at 4.75 a tick
  EXPECT_EQ(m_fpga.Register(1063U), 0x1U);
}

// A test that moves the count itself stops at each firing: the nearest started counter
// is that far (across the wrap), none is none, and the move of exactly that far fires it.
TEST_F(KinematicsTest, TheNextFiringIsAsFarAsTheNearestStartedCounterStillHasToGo) {
  m_fpga.SetClock(fpgasim::Clock::Lockstep);
  EXPECT_EQ(m_fpga.CountsToNextFire(), 0xFFFFFFFFU);
  m_fpga.SetRegister(1064U, 0xFFFFFFF0U);
  Write(1056U, 99U);
  Write(1057U, 0U);
  Write(1056U, 29U);
  Write(1057U, 1U);
  Write(1059U, 0x3U);
  EXPECT_EQ(m_fpga.CountsToNextFire(), 30U);
  m_fpga.MoveCount(29U);
  EXPECT_EQ(m_fpga.CountsToNextFire(), 1U);
  EXPECT_TRUE(m_fpga.Crossings().empty());
  m_fpga.MoveCount(1U);
  ASSERT_EQ(m_fpga.Crossings().size(), 1U);
  EXPECT_EQ(m_fpga.Crossings()[0].id, 1U);
  EXPECT_EQ(m_fpga.CountsToNextFire(), 70U);
  m_fpga.MoveCount(70U);
  EXPECT_EQ(m_fpga.Crossings().size(), 2U);
  EXPECT_EQ(m_fpga.Register(1064U), 0xFFFFFFF0U + 100U);
  EXPECT_EQ(m_fpga.CountsToNextFire(), 0xFFFFFFFFU);
}

TEST_F(KinematicsTest, InRealTimeTheCountFollowsTheClockAndACounterFiresWhenReached) {
  Write(1056U, 299U);
  Write(1057U, 3U);
  Write(1043U, 1183U);
  Write(1044U, 0x3U);
  const auto begin = std::chrono::steady_clock::now();
  Write(1059U, 0x8U);
  while (m_fpga.Crossings().empty() && std::chrono::steady_clock::now() - begin < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto crossings = m_fpga.Crossings();
  ASSERT_EQ(crossings.size(), 1U);
  EXPECT_EQ(crossings[0].id, 3U);
  // Fired as the count reached it: late only by the mover thread's wake-up on a loaded
  // machine (the benchmark measures it), bounded here by 100 ms of travel.
  EXPECT_LE(crossings[0].count - crossings[0].target, 475U);
  // 300 counts at 4755 a second: not before 63 ms.
  EXPECT_GE(crossings[0].when - begin, std::chrono::milliseconds(62));
  Write(1044U, 0x1U);  // the driver off: the count stands
  const uint32_t stood = Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Count(), stood);
  EXPECT_GE(stood, 300U);
}

TEST_F(KinematicsTest, TheMotionLogHoldsEachMotorChangeWithTheCount) {
  m_fpga.SetClock(fpgasim::Clock::Lockstep);
  Write(1065U, 5400000U);
  Write(1044U, 0x3U);
  Write(1043U, 1183U);
  m_fpga.Step(100U);
  Write(1043U, 1183U);  // unchanged: not logged
  Write(1044U, 0x7U);
  Write(1043U, 0U);
  const auto log = m_fpga.MotionLog();
  ASSERT_EQ(log.size(), 5U);
  const uint32_t regs[] = {1065U, 1044U, 1043U, 1044U, 1043U};
  const uint32_t values[] = {5400000U, 0x3U, 1183U, 0x7U, 0U};
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].reg, regs[i]) << i;
    EXPECT_EQ(log[i].value, values[i]) << i;
  }
  EXPECT_EQ(log[2].count, 0U);
  EXPECT_EQ(log[3].count, 475U);  // 100 ticks at 4.755 counts
  EXPECT_EQ(log[4].count, 475U);
}

class ProgramTest : public MailboxTest {};

TEST_F(ProgramTest, TheProgramTakesTheBuild) {
  ASSERT_TRUE(pinsim::Init());
  for (const auto& b : kBuilds) {
    SCOPED_TRACE(b.build);
    Child sim({NVQ_FPGASIM, "--build", std::to_string(b.build)}, m_settings.Settings());
    std::string line;
    ASSERT_TRUE(sim.ReadLine(line));
    ASSERT_EQ(line, "ready");
    const std::string script = "clock lockstep\nset 1044 3\nset 1043 " + std::to_string(b.period) +
                               "\nstep 1000\nreg 1064\nquit\n";
    ASSERT_TRUE(sim.WriteInput(script));
    std::vector<std::string> lines;
    while (sim.ReadLine(line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 6U);
    const uint32_t count = static_cast<uint32_t>(std::stoul(lines[4].substr(9), nullptr, 16));
    EXPECT_LE(std::fabs(count - b.countsPerSecond), b.countsPerSecond / 1000.0) << lines[4];
    EXPECT_EQ(sim.Wait(), 0);
  }
  Child bad({NVQ_FPGASIM, "--build", "4"}, m_settings.Settings());
  EXPECT_NE(bad.Wait(), 0);
}

}  // namespace
