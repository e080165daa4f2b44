// The FPGA simulator's capture model: a window opened by bit 0 of 258 or 514 gives a
// start-of-capture pulse after its delay, its closing sets the line count from the
// distance moved while open and gives an image-complete pulse after its delay; fault
// switches skip or repeat one pulse. The program's FPGA access writes the enables.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "Shared/common/src/CHwiFpga.h"
#include "platform/libpins/pin_table_sim.h"
#include "platform/settings/scanner_settings.h"
#include "tests/Mov/hwi/hwi_fixture.h"

namespace {

// Per side, written down apart from the simulator: enable, tracking id and line-count
// registers, start-of-capture and image-complete lines.
const struct {
  uint32_t side;
  uint32_t enable, tracking, lineCount;
  uint32_t socLine, eocLine;
} kSides[] = {{0U, 258U, 271U, 1261U, 131U, 128U}, {1U, 514U, 527U, 1268U, 140U, 130U}};

class CaptureTest : public HwiTest {
 protected:
  void Write(uint32_t reg, uint32_t value) { ASSERT_TRUE(CHwiFpga::getInstance().writeRegister(reg, value)); }
  uint32_t Read(uint32_t reg) {
    uint32_t value = 0U;
    EXPECT_TRUE(CHwiFpga::getInstance().readRegister(reg, value));
    return value;
  }
  // Pulses on line so far (each pulse is two changes).
  static uint32_t Pulses(uint32_t line) {
    PinTableMap table;
    uint32_t changes = 0U;
    EXPECT_TRUE(table.Open(PinTablePath()) && table.Changes(line, changes));
    return changes / 2U;
  }
};

TEST_F(CaptureTest, AWindowPulsesAfterItsDelaysAndLeavesTheLinesMovedWhileOpen) {
  m_fpga.SetClock(fpgasim::Clock::Lockstep);
  const struct {
    uint32_t socDelay, eocDelay;
    uint32_t moved;
    double scale;
  } cases[] = {{1U, 1U, 2679U, 300.0}, {3U, 5U, 1000U, 300.0}, {1U, 1U, 2679U, 200.0}, {0U, 0U, 0U, 300.0}};
  for (const auto& s : kSides) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "side " << s.side << " delays " << c.socDelay << "/" << c.eocDelay
                                      << " moved " << c.moved << " scale " << c.scale);
      m_fpga.SetCaptureDelays(c.socDelay, c.eocDelay);
      m_fpga.SetLineScale(c.scale);
      const uint32_t soc = Pulses(s.socLine);
      const uint32_t eoc = Pulses(s.eocLine);
      const size_t windows = m_fpga.CaptureWindows().size();
      Write(s.tracking, 0x1234U + s.side);
      Write(s.enable, 0x1U);
      for (uint32_t t = 0U; t < c.socDelay; ++t) {
        EXPECT_EQ(Pulses(s.socLine), soc) << "before tick " << t;
        m_fpga.Step(1U);
      }
      EXPECT_EQ(Pulses(s.socLine), soc + 1U);
      m_fpga.MoveCount(c.moved);
      Write(s.enable, 0x0U);
      const uint32_t lines = static_cast<uint32_t>(std::floor(c.moved * c.scale / 267.87));
      EXPECT_EQ(Read(s.lineCount), lines);
      for (uint32_t t = 0U; t < c.eocDelay; ++t) {
        EXPECT_EQ(Pulses(s.eocLine), eoc) << "before tick " << t;
        m_fpga.Step(1U);
      }
      EXPECT_EQ(Pulses(s.eocLine), eoc + 1U);
      m_fpga.Step(10U);  // one pulse each, nothing more
      EXPECT_EQ(Pulses(s.socLine), soc + 1U);
      EXPECT_EQ(Pulses(s.eocLine), eoc + 1U);
      const std::vector<fpgasim::CaptureWindow> log = m_fpga.CaptureWindows();
      ASSERT_EQ(log.size(), windows + 1U);
      EXPECT_EQ(log.back().side, s.side);
      EXPECT_EQ(log.back().trackingId, 0x1234U + s.side);
      EXPECT_EQ(log.back().offCount - log.back().onCount, c.moved);
      EXPECT_EQ(log.back().lines, lines);
      EXPECT_FALSE(log.back().open);
      EXPECT_EQ(log.back().offTick - log.back().onTick, c.socDelay);
    }
  }
  // Rewriting an enable that stays on or off opens or closes nothing.
  const size_t windows = m_fpga.CaptureWindows().size();
  const uint32_t soc = Pulses(131U);
  Write(258U, 0x0U);
  Write(258U, 0x1U);
  Write(258U, 0x3U);
  m_fpga.Step(5U);
  EXPECT_EQ(m_fpga.CaptureWindows().size(), windows + 1U);
  EXPECT_TRUE(m_fpga.CaptureWindows().back().open);
  EXPECT_EQ(Pulses(131U), soc + 1U);
}

TEST_F(CaptureTest, AFaultSwitchSkipsOrRepeatsTheNextPulseOfItsKindAndSideOnly) {
  m_fpga.SetClock(fpgasim::Clock::Lockstep);
  using K = fpgasim::CapturePulse;
  using F = fpgasim::PulseFault;
  const struct {
    uint32_t side;
    K kind;
    F fault;
    uint32_t soc, eoc;  // pulses of the faulted window on its side
  } cases[] = {{0U, K::StartOfCapture, F::Skip, 0U, 1U},   {0U, K::ImageComplete, F::Skip, 1U, 0U},
               {1U, K::StartOfCapture, F::Repeat, 2U, 1U}, {1U, K::ImageComplete, F::Repeat, 1U, 2U},
               {0U, K::ImageComplete, F::None, 1U, 1U}};
  for (const auto& c : cases) {
    const auto& s = kSides[c.side];
    const auto& other = kSides[1U - c.side];
    SCOPED_TRACE(testing::Message() << "side " << c.side << " kind " << static_cast<int>(c.kind) << " fault "
                                    << static_cast<int>(c.fault));
    m_fpga.SetPulseFault(c.side, c.kind, c.fault);
    for (int round = 0; round < 2; ++round) {  // the second window is whole again
      const uint32_t soc = Pulses(s.socLine), eoc = Pulses(s.eocLine);
      const uint32_t otherSoc = Pulses(other.socLine), otherEoc = Pulses(other.eocLine);
      Write(s.enable, 0x1U);
      Write(other.enable, 0x1U);
      m_fpga.Step(2U);
      Write(s.enable, 0x0U);
      Write(other.enable, 0x0U);
      m_fpga.Step(2U);
      EXPECT_EQ(Pulses(s.socLine) - soc, round == 0 ? c.soc : 1U) << round;
      EXPECT_EQ(Pulses(s.eocLine) - eoc, round == 0 ? c.eoc : 1U) << round;
      EXPECT_EQ(Pulses(other.socLine) - otherSoc, 1U) << round;
      EXPECT_EQ(Pulses(other.eocLine) - otherEoc, 1U) << round;
    }
  }
}

TEST_F(CaptureTest, InRealTimeThePulsesFollowTheClock) {
  m_fpga.SetCaptureDelays(20U, 20U);
  // The time from before the write until line has pulses; at most 10 s.
  const auto after = [](std::chrono::steady_clock::time_point begin, uint32_t line, uint32_t pulses) {
    while (Pulses(line) < pulses && std::chrono::steady_clock::now() - begin < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::steady_clock::now() - begin;
  };
  const uint32_t soc = Pulses(140U);
  const uint32_t eoc = Pulses(130U);
  auto begin = std::chrono::steady_clock::now();
  Write(514U, 0x1U);
  EXPECT_GE(after(begin, 140U, soc + 1U), std::chrono::milliseconds(20));
  EXPECT_EQ(Pulses(140U), soc + 1U);
  const size_t recorded = m_fpga.ImageCompletePulses().size();
  begin = std::chrono::steady_clock::now();
  Write(514U, 0x0U);
  EXPECT_GE(after(begin, 130U, eoc + 1U), std::chrono::milliseconds(20));
  EXPECT_EQ(Pulses(130U), eoc + 1U);
  // The image-complete pulse's real time is recorded (latency benchmarks start there):
  // after its delay, before it was seen, and only that pulse (not the start of capture).
  const std::vector<fpgasim::LinePulse> pulses = m_fpga.ImageCompletePulses();
  ASSERT_EQ(pulses.size(), recorded + 1U);
  EXPECT_EQ(pulses.back().line, 130U);
  EXPECT_GE(pulses.back().when - begin, std::chrono::milliseconds(20));
  EXPECT_LE(pulses.back().when, std::chrono::steady_clock::now());
}

}  // namespace
