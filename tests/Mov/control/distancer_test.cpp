// The distance-trigger service in the scenario runner, with a recording target in the
// supervisor's place (so no start-up stroke runs), on the lockstep clock: the FPGA
// simulator moves the transport at a build's full speed one tick at a time, so every
// trigger's timing is the same from run to run. And the lockstep clock itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "tests/Mov/control/support/runner_fixture.h"
#include "tests/Shared/gen/support/child_process.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

using mov_test::Count;
using mov_test::Find;
using mov_test::FpgaRunnerTest;
using mov_test::Joined;
using mov_test::Lines;
using mov_test::Peer;

// Each build's full-speed period and travel per tick (counts per second / 1000),
// written down apart from the simulator and the program.
const struct {
  int build;
  uint32_t period;
  double tick;
} kDistancerBuilds[] = {
    {1, 1183U, 17.75 * 267.87 / 1000.0}, {2, 1053U, 20.96 * 254.8 / 1000.0}, {3, 2003U, 10.68 * 267.87 / 1000.0}};

struct Got {
  uint32_t sig;
  uint32_t count;
};

class DistancerTest : public FpgaRunnerTest {
 protected:
  // The transport at the build's full speed, moving one tick at a time; the runner on
  // the lockstep clock.
  void Start(const std::string& scenario, int build = 1, bool moving = true) {
    for (const auto& b : kDistancerBuilds) {
      if (b.build == build) m_tick = b.tick;
      if (b.build == build) m_period = b.period;
    }
    m_fpga.SetBuild(build);
    m_fpga.SetClock(fpgasim::Clock::Lockstep);
    m_moving = moving;
    ScannerSettings settings = m_settings.Settings();
    settings.clock = ScannerClock::Lockstep;
    m_runner.reset(new Child({NVQ_SCENARIO_RUNNER, scenario}, settings));
  }
  // Lines until one holds text (included).
  Lines Until(const std::string& text) {
    Lines lines;
    std::string line;
    while (m_runner->ReadLine(line, 60000)) {
      lines.push_back(line);
      if (line.find(text) != std::string::npos) break;
    }
    return lines;
  }
  void Run() {
    m_fpga.SetRegister(1043U, m_period);
    m_fpga.SetRegister(1044U, 0x3U);
  }
  Lines Rest() {
    Lines lines;
    std::string line;
    while (m_runner->ReadLine(line, 60000)) lines.push_back(line);
    EXPECT_EQ(m_runner->Wait(), 0);
    return lines;
  }
  static std::vector<Got> Events(const Lines& lines) {
    std::vector<Got> got;
    for (const std::string& l : lines) {
      unsigned sig = 0U;
      unsigned count = 0U;
      if (sscanf(l.c_str(), "verdict got 0x%x %u", &sig, &count) == 2) got.push_back({sig, count});
    }
    return got;
  }
  std::vector<uint32_t> Writes(uint32_t reg) {
    std::vector<uint32_t> out;
    for (const fpgasim::Access& a : m_fpga.Accesses({reg})) {
      if (a.write) out.push_back(a.value);
    }
    return out;
  }
  // After the start-up (the service's initialisation and its cancels are checked by
  // the start-up tests): the log from here on.
  void AfterStartUp() {
    const Lines lines = Until("verdict dx ready");
    ASSERT_GE(Find(lines, "verdict dx ready"), 0) << Joined(lines);
    m_fpga.ClearRecords();
    // The transport motor's initialisation has stopped the motor: run it at full speed.
    if (m_moving) Run();
    ASSERT_TRUE(m_runner->WriteInput("go\n"));  // the scenario goes on from here
  }
  // Each event's count lies between its crossing and one tick of travel after it.
  void ExpectReadsAtTheirCrossings(const std::vector<Got>& got, const std::vector<uint32_t>& ids) {
    const auto crossings = m_fpga.Crossings();
    ASSERT_EQ(got.size(), ids.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const fpgasim::Crossing* c = nullptr;
      for (const auto& x : crossings) {
        if (x.id == ids[i]) c = &x;
      }
      ASSERT_NE(c, nullptr) << ids[i];
      EXPECT_GE(got[i].count - c->target, 0U);
      EXPECT_LE(got[i].count - c->target, static_cast<uint32_t>(m_tick) + 1U) << "read " << got[i].count;
    }
  }

  double m_tick = 0.0;
  uint32_t m_period = 0U;
  bool m_moving = true;
};

class DistancerBuildTest : public DistancerTest, public ::testing::WithParamInterface<int> {};

TEST_P(DistancerBuildTest, ThreeTriggersOfOneStartReachTheTargetInOrderAtTheirDistances) {
  Start("dx-order", GetParam());
  AfterStartUp();
  const Lines lines = Rest();
  const std::vector<Got> got = Events(lines);
  ASSERT_EQ(got.size(), 3U) << Joined(lines);
  EXPECT_EQ(got[0].sig, 0x7001U);
  EXPECT_EQ(got[1].sig, 0x7002U);
  EXPECT_EQ(got[2].sig, 0x7003U);
  ExpectReadsAtTheirCrossings(got, {0U, 1U, 2U});
  const auto crossings = m_fpga.Crossings();
  ASSERT_EQ(crossings.size(), 3U);
  EXPECT_EQ(crossings[1].target - crossings[0].target, 100U);  // one start for all three
  EXPECT_EQ(crossings[2].target - crossings[0].target, 200U);
  EXPECT_EQ(Writes(1056U), (std::vector<uint32_t>{99U, 199U, 299U}));
  EXPECT_EQ(Writes(1057U), (std::vector<uint32_t>{0U, 1U, 2U}));
  EXPECT_EQ(Writes(1059U), std::vector<uint32_t>{0x7U});
}

INSTANTIATE_TEST_SUITE_P(Builds, DistancerBuildTest, ::testing::Values(1, 2, 3));

TEST_F(DistancerTest, TheSameTriggersReadTheSameCountsRunAfterRun) {
  std::vector<uint32_t> first;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // The FPGA as at power-up: the start and pause masks of the last run would leave
    // the same start write without a rising bit.
    m_fpga.SetRegister(1059U, 0U);
    m_fpga.SetRegister(1061U, 0U);
    m_fpga.SetRegister(1044U, 0x1U);  // the last run's transport stopped
    m_fpga.SetRegister(1064U, 0U);    // stands until the triggers are started
    Start("dx-order", 1, false);
    AfterStartUp();
    if (HasFatalFailure()) return;
    // The transport starts from a standstill once the triggers are started, so every
    // run moves the same counts per tick from the start write on.
    for (int i = 0; i < 2000 && Writes(1059U).empty(); ++i) usleep(10000);
    ASSERT_EQ(Writes(1059U), std::vector<uint32_t>{0x7U});
    Run();
    const Lines lines = Rest();
    const std::vector<Got> got = Events(lines);
    ASSERT_EQ(got.size(), 3U) << Joined(lines);
    std::vector<uint32_t> reads;
    for (const Got& g : got) reads.push_back(g.count);
    if (run == 0) first = reads;
    EXPECT_EQ(reads, first);
    m_fpga.ClearRecords();
  }
  ASSERT_EQ(first.size(), 3U);
  for (size_t i = 0; i < 3U; ++i) {
    EXPECT_GE(first[i], 100U * (i + 1U));
    EXPECT_LE(first[i], 100U * (i + 1U) + static_cast<uint32_t>(m_tick) + 1U);
  }
}

TEST_F(DistancerTest, FortyPresetsWithoutAStartReportFourTimesAndAStartAllowsFourMore) {
  Start("dx-budget");
  AfterStartUp();
  const Lines first = Until("verdict first round");
  EXPECT_EQ(m_controller->Command("count 0x160:1112:213:0"), "count 4");
  EXPECT_EQ(Count(first, "All group distancers in use! (group=0,errid=0xd5)"), 4) << Joined(first);
  ASSERT_TRUE(m_runner->WriteInput("go\n"));
  const Lines rest = Rest();
  EXPECT_EQ(m_controller->Command("count 0x160:1112:213:0"), "count 8");
  EXPECT_EQ(Count(rest, "All group distancers in use! (group=0,errid=0xd5)"), 4);
  EXPECT_EQ(
      Count(rest, "0x00000000          0 0x000000D5        213 ERROR: All group distancers in use! (group,errid) "), 16)
      << Joined(rest);
}

TEST_F(DistancerTest, AStartOfOneGroupLoadsOnlyItsTriggersAndALaterPresetWaits) {
  Start("dx-groups");
  AfterStartUp();
  const Lines lines = Rest();
  EXPECT_GE(Find(lines, "verdict before second start 2"), 0) << Joined(lines);
  const std::vector<Got> got = Events(lines);
  ASSERT_EQ(got.size(), 5U) << Joined(lines);
  const uint32_t order[] = {0x7302U, 0x7304U, 0x7305U, 0x7301U, 0x7303U};
  for (size_t i = 0; i < 5U; ++i) EXPECT_EQ(got[i].sig, order[i]) << i;
  // Group 1 (ids 1 and 3) in one start write, then the late preset, then group 0.
  const std::vector<uint32_t> starts = Writes(1059U);
  ASSERT_GE(starts.size(), 3U);
  EXPECT_EQ(starts[0], 0xAU);
  EXPECT_EQ(Writes(1056U)[0], 149U);
  EXPECT_EQ(Writes(1056U)[1], 249U);
}

TEST_F(DistancerTest, ACancelOfASignalCancelsEveryTriggerCarryingItAndNoOther) {
  Start("dx-cancel");
  AfterStartUp();
  const Lines lines = Rest();
  const std::vector<Got> got = Events(lines);
  ASSERT_EQ(got.size(), 2U) << Joined(lines);
  EXPECT_EQ(got[0].sig, 0x7402U);
  EXPECT_EQ(got[1].sig, 0x7403U);
  EXPECT_EQ(Writes(1061U), (std::vector<uint32_t>{0x1U, 0x4U}));
  EXPECT_EQ(Count(lines, " 0x00007401      29697 DX Cancel(n,sig) "), 2) << Joined(lines);
}

TEST_F(DistancerTest, BitsFiredTogetherArePostedInAscendingIdOrder) {
  Start("dx-together");
  AfterStartUp();
  const Lines lines = Rest();
  const std::vector<Got> got = Events(lines);
  ASSERT_EQ(got.size(), 4U) << Joined(lines);
  for (uint32_t i = 0; i < 4U; ++i) EXPECT_EQ(got[i].sig, 0x7504U - i) << i;
  EXPECT_EQ(m_fpga.Crossings().size(), 4U);
}

TEST_F(DistancerTest, DistancesZeroAndOneLoadZeroAndALongOneIsClamped) {
  Start("dx-clamp");
  AfterStartUp();
  const Lines lines = Rest();
  const std::vector<Got> got = Events(lines);
  ASSERT_EQ(got.size(), 2U) << Joined(lines);
  const auto crossings = m_fpga.Crossings();
  ASSERT_EQ(crossings.size(), 2U);
  EXPECT_EQ(crossings[0].target, crossings[1].target);      // both one count after the start
  EXPECT_EQ(Writes(1056U), std::vector<uint32_t>{65534U});  // 0 is in the register already
  EXPECT_EQ(Count(lines, "0x00000002          2 0x00011170      70000 WARN: Dx Clamped (n,dist)"), 1) << Joined(lines);
}

TEST_F(DistancerTest, AStaleFiredBitOfACancelledTriggerIsNotPostedToTheNextOne) {
  m_fpga.HoldPulses(true);
  Start("dx-stale");
  AfterStartUp();
  (void)Until("verdict stale ready");
  m_fpga.HoldPulses(false);  // the first trigger's pulse, after its cancel and the new preset
  ASSERT_TRUE(m_runner->WriteInput("go\n"));
  const Lines lines = Rest();
  EXPECT_GE(Find(lines, "verdict before start 0"), 0) << Joined(lines);
  const std::vector<Got> got = Events(lines);
  ASSERT_EQ(got.size(), 1U) << Joined(lines);
  EXPECT_EQ(got[0].sig, 0x7702U);
  ExpectReadsAtTheirCrossings(got, {0U});
  EXPECT_EQ(Count(lines, "0x00000000          0 0x00007702      30466 WARN: Dx Stale fired bit (n,sig)"), 1)
      << Joined(lines);
}

// A handler that cancels, presets and starts one signal in a row while the cancelled
// counter's pulse is still on its way: the new trigger fires at its own distance.
TEST_F(DistancerTest, ATriggerStartedAgainAfterItsCancelFiresAtItsDistance) {
  m_fpga.HoldPulses(true);
  Start("dx-restart");
  AfterStartUp();
  const Lines fired = Until("verdict fired");
  ASSERT_GE(Find(fired, "verdict fired"), 0) << Joined(fired);
  m_fpga.SetRegister(1044U, 0x1U);  // the transport stops: nothing fires meanwhile
  ASSERT_TRUE(m_runner->WriteInput("go\n"));
  const Lines restarted = Until("verdict restart ready");
  ASSERT_GE(Find(restarted, "verdict restart ready"), 0) << Joined(restarted);
  const uint32_t at = m_fpga.Register(1064U);
  m_fpga.HoldPulses(false);  // the cancelled counter's pulse
  Run();
  ASSERT_TRUE(m_runner->WriteInput("go\n"));
  const Lines lines = Rest();
  const std::vector<Got> got = Events(lines);
  ASSERT_EQ(got.size(), 1U) << Joined(lines);
  EXPECT_EQ(got[0].sig, 0x7801U);
  EXPECT_GE(got[0].count - at, 2000U) << "read " << got[0].count << " from " << at;
  EXPECT_LE(got[0].count - at, 2000U + static_cast<uint32_t>(m_tick) + 1U) << "read " << got[0].count;
}

// A failed read of the fired bits fires nothing: the started triggers fire at their
// distances, read again at the next pulse.
TEST_F(DistancerTest, AFailedReadOfTheFiredBitsFiresNothing) {
  Start("dx-failread", 1, false);
  AfterStartUp();
  const Lines ready = Until("verdict failread ready");
  ASSERT_GE(Find(ready, "verdict failread ready"), 0) << Joined(ready);
  const uint32_t at = m_fpga.Register(1064U);
  m_fpga.FailReads(1063U, 1U);
  ASSERT_TRUE(m_runner->WriteInput("go\n"));
  const Lines after = Until("verdict after failed read");
  EXPECT_GE(Find(after, "verdict after failed read 0"), 0) << Joined(after);
  Run();
  const Lines lines = Rest();
  const std::vector<Got> got = Events(lines);
  ASSERT_EQ(got.size(), 2U) << Joined(lines);
  EXPECT_EQ(got[0].sig, 0x7901U);
  EXPECT_EQ(got[1].sig, 0x7902U);
  EXPECT_GE(got[0].count - at, 6000U);
  EXPECT_GE(got[1].count - at, 7000U);
  ExpectReadsAtTheirCrossings(got, {0U, 1U});
  EXPECT_EQ(Count(after, "Target Actor Not Set"), 0) << Joined(after);
  EXPECT_EQ(Count(lines, "Target Actor Not Set"), 0) << Joined(lines);
  EXPECT_EQ(Count(lines, "ERROR: Trigger Status read failed (group,0) "), 1) << Joined(lines);
}

TEST_F(DistancerTest, DebugModeSetsAndStartsCountersByNumber) {
  Start("dx-debug");
  AfterStartUp();
  const Lines lines = Rest();
  EXPECT_EQ(m_controller->Command("count 0x160:1112:209:0"), "count 1");
  EXPECT_GE(Find(lines, "ERROR: Dx In Use [DxId=40]"), 0) << Joined(lines);
  EXPECT_GE(Find(lines, "ERROR: Dx Target Actor Not Set = 3, Sig=0x3900"), 0) << Joined(lines);
  EXPECT_GE(Find(lines, "Distancer Dropped Message (0x3907)"), 0) << Joined(lines);
  EXPECT_GE(Find(lines, "Pending Dx = 0x8"), 0) << Joined(lines);
}

TEST_F(DistancerTest, TheLockstepClockTicksOnlyWhenTheProgramIsIdle) {
  Start("lockstep-ticker");
  const Lines lines = Rest();
  EXPECT_GE(Find(lines, "verdict slow ticker lag 0"), 0) << Joined(lines);
}

}  // namespace
