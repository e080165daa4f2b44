// The transport actor in the scenario runner, with a recording target in the
// supervisor's and the feeder's places, on the lockstep clock: the FPGA simulator
// moves the transport as the actor's motor drives it, one tick at a time, so every
// reply's tick and count are the same from run to run.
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

// Each build's transport speed value, path-clearing stroke and the gate-raising
// reverse stroke, written down apart from the program.
const struct {
  int build;
  const char* runner;
  uint32_t speedValue;
  uint32_t clear;
  uint32_t gates;
} kTransportBuilds[] = {{1, NVQ_SCENARIO_RUNNER, 1775U, 952U, 439U},
               {2, NVQ_SCENARIO_RUNNER2, 2096U, 905U, 421U},
               {3, NVQ_SCENARIO_RUNNER3, 1068U, 952U, 442U}};

// One post of the scenario, or one reply the recording target got.
struct Step {
  bool post;
  uint32_t sig;
  uint32_t data;  // the reply's data word
  uint32_t tick;
  uint32_t count;
};

class TransportTest : public FpgaRunnerTest {
 protected:
  // Runs the scenario to its end in build's runner; the transport stands until the
  // actor drives it.
  Lines Run(const std::string& scenario, int build = 1) {
    const char* runner = NVQ_SCENARIO_RUNNER;
    for (const auto& b : kTransportBuilds) {
      if (b.build == build) runner = b.runner;
    }
    m_fpga.SetBuild(build);
    m_fpga.SetClock(fpgasim::Clock::Lockstep);
    m_fpga.SetRegister(1044U, 0x1U);
    ScannerSettings settings = m_settings.Settings();
    settings.clock = ScannerClock::Lockstep;
    m_runner.reset(new Child({runner, scenario}, settings));
    Lines lines;
    std::string line;
    while (m_runner->ReadLine(line, 120000)) lines.push_back(line);
    EXPECT_EQ(m_runner->Wait(), 0) << Joined(lines);
    return lines;
  }
  static std::vector<Step> Steps(const Lines& lines) {
    std::vector<Step> steps;
    for (const std::string& l : lines) {
      unsigned sig = 0U, data = 0U, tick = 0U, count = 0U;
      if (sscanf(l.c_str(), "verdict post 0x%x at %u count %u", &sig, &tick, &count) == 3) {
        steps.push_back({true, sig, 0U, tick, count});
      } else if (sscanf(l.c_str(), "verdict reply 0x%x data %u tick %u count %u", &sig, &data, &tick, &count) == 4) {
        steps.push_back({false, sig, data, tick, count});
      }
    }
    return steps;
  }
  // The reply that follows post number postIndex (counting posts from 0).
  static const Step* ReplyAfterPost(const std::vector<Step>& steps, size_t postIndex, size_t* post = nullptr) {
    size_t posts = 0U;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i].post) continue;
      if (posts++ != postIndex) continue;
      if (post != nullptr) *post = i;
      for (size_t j = i + 1U; j < steps.size(); ++j) {
        if (!steps[j].post) return &steps[j];
      }
      return nullptr;
    }
    return nullptr;
  }
};

class TransportBuildTest : public TransportTest, public ::testing::WithParamInterface<int> {
 protected:
  const decltype(kTransportBuilds[0])& Build() const { return kTransportBuilds[GetParam() - 1]; }
};

TEST_P(TransportBuildTest, AStartInRelaxedIsAnsweredAfterTheEnergizeWaitAndBatchSpeedsSetItsValue) {
  const Lines lines = Run("tr-start", GetParam());
  const std::vector<Step> steps = Steps(lines);
  size_t post = 0U;
  const Step* first = ReplyAfterPost(steps, 0U, &post);
  ASSERT_NE(first, nullptr) << Joined(lines);
  EXPECT_EQ(first->sig, 0x3709U);
  EXPECT_EQ(first->data, Build().speedValue);
  EXPECT_EQ(first->tick - steps[post].tick, 55U);
  // After batch speed 1 the next start carries 887 in every build.
  const Step* slow = ReplyAfterPost(steps, 3U);
  ASSERT_NE(slow, nullptr) << Joined(lines);
  EXPECT_EQ(slow->sig, 0x3709U);
  EXPECT_EQ(slow->data, 887U);
  // Batch speed 9: the event with the id, the console line and the trace.
  EXPECT_EQ(m_controller->Command("count 0x160:1114:9:0"), "count 1");
  EXPECT_EQ(Count(lines, "ERROR: Unsupported speed"), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "0x00000009          9 0x00000000          0 ERROR: Speed Unsupported (speed,0) "), 1);
}

TEST_P(TransportBuildTest, AReverseStrokeMovesOnlyAfterAForwardStrokeOfTheClearingDistance) {
  const Lines lines = Run("tr-strokes", GetParam());
  const std::vector<Step> steps = Steps(lines);
  const uint32_t clear = Build().clear;
  struct Expect {
    size_t post;
    uint32_t reply;
    uint32_t moved;  // at least, and at most three counts more
    bool atOnce;
  } const rows[] = {
      {0U, 0x3138U, 0U, false},          // path not known: answered, nothing moves
      {1U, 0x371EU, clear - 1U, false},  // one count short of clearing the path
      {2U, 0x3138U, 0U, true},           // still not known: at once, nothing moves
      {3U, 0x371EU, clear, false},       // clears the path
      {4U, 0x3138U, 300U, false},        // now the reverse stroke runs
  };
  for (const Expect& r : rows) {
    SCOPED_TRACE(r.post);
    size_t post = 0U;
    const Step* reply = ReplyAfterPost(steps, r.post, &post);
    ASSERT_NE(reply, nullptr) << Joined(lines);
    EXPECT_EQ(reply->sig, r.reply);
    EXPECT_GE(reply->count - steps[post].count, r.moved);
    EXPECT_LE(reply->count - steps[post].count, r.moved + 3U);
    if (r.atOnce) {
      EXPECT_EQ(reply->tick, steps[post].tick);
    }
  }
}

TEST_P(TransportBuildTest, ARepeatedStrokeAlternatesAndAnswersTheRequesterOfItsLastDirection) {
  const Lines lines = Run("tr-strokes", GetParam());
  const std::vector<Step> steps = Steps(lines);
  struct Expect {
    size_t post;
    uint32_t reply;
    uint32_t moved;
  } const rows[] = {{5U, 0x371EU, 3U * 500U}, {6U, 0x3138U, 2U * 500U}};
  for (const Expect& r : rows) {
    SCOPED_TRACE(r.post);
    size_t post = 0U;
    const Step* reply = ReplyAfterPost(steps, r.post, &post);
    ASSERT_NE(reply, nullptr) << Joined(lines);
    EXPECT_EQ(reply->sig, r.reply);
    EXPECT_GE(reply->count - steps[post].count, r.moved);
    EXPECT_LE(reply->count - steps[post].count, r.moved + 9U) << "moved " << reply->count - steps[post].count;
  }
  // Each chained request writes the overwrite warning.
  EXPECT_EQ(Count(lines, "WARN: overwrite pending rq(pendsig,newsig) "), 3) << Joined(lines);
}

INSTANTIATE_TEST_SUITE_P(Builds, TransportBuildTest, ::testing::Values(1, 2, 3));

TEST_F(TransportTest, AStopWithTwoPagesInThePathIsAnsweredAfterTheSecondExit) {
  const Lines lines = Run("tr-pages");
  const std::vector<Step> steps = Steps(lines);
  for (const char* v : {"verdict seen after stop 0", "verdict seen after first exit 0"}) {
    EXPECT_EQ(Count(lines, v), 1) << v << "\n" << Joined(lines);
  }
  size_t post = 0U;
  const Step* stopped = ReplyAfterPost(steps, 5U, &post);
  ASSERT_NE(stopped, nullptr) << Joined(lines);
  EXPECT_EQ(stopped->sig, 0x3710U);
  EXPECT_EQ(stopped->tick, steps[post].tick);
  // The transport ran on until the second exit and ramps down from there.
  EXPECT_GT(steps[post].count, steps[post - 1U].count);
  EXPECT_EQ(Count(lines, "Stop After Clear "), 1) << Joined(lines);
}

TEST_F(TransportTest, PageCountsStayWithinZeroAndSixAndASpeedAdjustIsTakenOnlyWhenStopped) {
  const Lines lines = Run("tr-pages");
  EXPECT_EQ(Count(lines, "0x00000006          6 0x00000000          0 Enter:Max "), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "More pages exited than entered (0x0)"), 1);
  EXPECT_EQ(Count(lines, "WARN: Exit:Min "), 1);
  EXPECT_EQ(Count(lines, "Transport Dropped Message (0x3208)"), 1);
  EXPECT_EQ(m_controller->Command("count 0x160:1115:16:0"), "count 1");
}

TEST_F(TransportTest, AHaltIsAnsweredAtOnceWhenRelaxedAndAfterTwentyFiveTicksWhenMoving) {
  const Lines lines = Run("tr-halt");
  const std::vector<Step> steps = Steps(lines);
  struct Expect {
    size_t post;
    uint32_t ticks;
  } const rows[] = {{0U, 0U}, {2U, 25U}, {4U, 25U}};  // relaxed, running, during a stroke
  for (const Expect& r : rows) {
    SCOPED_TRACE(r.post);
    size_t post = 0U;
    const Step* reply = ReplyAfterPost(steps, r.post, &post);
    ASSERT_NE(reply, nullptr) << Joined(lines);
    EXPECT_EQ(reply->sig, 0x370EU);
    EXPECT_EQ(reply->data, 163U);
    EXPECT_EQ(reply->tick - steps[post].tick, r.ticks);
  }
  // The halted stroke's trigger is gone: the next stroke runs its full distance.
  size_t post = 0U;
  const Step* next = ReplyAfterPost(steps, 5U, &post);
  ASSERT_NE(next, nullptr) << Joined(lines);
  EXPECT_EQ(next->sig, 0x371EU);
  EXPECT_GE(next->count - steps[post].count, 300U);
  EXPECT_LE(next->count - steps[post].count, 303U);
}

// An answered halt leaves the transport still: strokes deferred before it (four posted
// together, a halt during the first), a stroke posted during its 25-tick wait, one
// waiting for the energize of a relaxed motor, and a stroke whose end comes in the
// wait, after which the halt is still answered; so is a halt whose wait a relax or the
// motor's switch-off ends, and the next stroke runs. The reverse request among the four
// is answered as a refused one, with nothing moved.
TEST_F(TransportTest, AnAnsweredHaltLeavesTheTransportStill) {
  const Lines lines = Run("tr-halt-still");
  for (const char* phase : {"deferred", "during", "relaxed", "ended", "relax", "motor off"}) {
    SCOPED_TRACE(phase);
    const int at = Find(lines, std::string("verdict still ") + phase + " ");
    ASSERT_GE(at, 0) << Joined(lines);
    EXPECT_EQ(lines[at], std::string("verdict still ") + phase + " 0");
  }
  const std::vector<Step> steps = Steps(lines);
  const Step* halted = ReplyAfterPost(steps, 0U);
  ASSERT_NE(halted, nullptr) << Joined(lines);
  ASSERT_EQ(halted->sig, 0x370EU);
  const int refused = Find(lines, "verdict got 0x3138 ");
  ASSERT_GE(refused, 0) << Joined(lines);
  EXPECT_EQ(lines[refused], "verdict got 0x3138 " + std::to_string(halted->count));
  EXPECT_EQ(Count(lines, "verdict got 0x3138 "), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "verdict got 0x371e "), 2) << Joined(lines);  // the strokes after the relaxes
}

// The scenarios' settle between steps counts ticks: under a slow clock a request after
// it still meets the actor past its stroke pause.
TEST_F(TransportTest, ASettleUnderASlowClockOutlastsTheStrokePause) {
  const Lines lines = Run("tr-pause");
  const std::vector<Step> steps = Steps(lines);
  size_t post = 0U;
  const Step* reply = ReplyAfterPost(steps, 1U, &post);
  ASSERT_NE(reply, nullptr) << Joined(lines);
  EXPECT_EQ(reply->sig, 0x3138U);
  EXPECT_EQ(reply->tick, steps[post].tick) << "answered at once";
  EXPECT_EQ(reply->count, steps[post].count) << "nothing moves";
}

TEST_F(TransportTest, AStepTimerEventWithNoWaitRunningLeavesTheMotorRelaxedState) {
  const Lines lines = Run("tr-stale");
  const std::vector<Step> steps = Steps(lines);
  EXPECT_EQ(Count(lines, "step timer not armed "), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "Motor Not Energized"), 0) << Joined(lines);
  size_t post = 0U;
  const Step* started = ReplyAfterPost(steps, 1U, &post);
  ASSERT_NE(started, nullptr) << Joined(lines);
  EXPECT_EQ(started->sig, 0x3709U);
  EXPECT_EQ(started->tick - steps[post].tick, 55U) << "the start still waits for the energize";
}

TEST_F(TransportTest, ATwentyFirstStrokeDeferredWhileRelaxedIsLostWithItsTrace) {
  const Lines lines = Run("tr-defer");
  EXPECT_EQ(Count(lines, "0x00003222      12834 0x00000000          0 ERROR: Defer  failed no space (sig,0) "), 1)
      << Joined(lines);
  EXPECT_EQ(Count(lines, "Defer stroke in Relaxed (sig,0) "), 20);
}

// The real programs on the simulators with the fake peers, in lockstep: the
// supervisor's power-normal path check strokes the transport forward by the build's
// clearing distance, and the controller's clear-path request runs it for 4000 ticks at
// a quarter of full speed after the 55-tick energize.
class ProgramTransportTest : public TransportTest, public ::testing::WithParamInterface<int> {
 protected:
  // Waits until the count has moved at least by from + least and then stood still
  // for half a second; returns the count.
  uint32_t SettledAfter(uint32_t from, uint32_t least) {
    uint32_t last = m_fpga.Register(1064U);
    int still = 0;
    for (int i = 0; i < 6000 && still < 50; ++i) {
      usleep(10000);
      const uint32_t now = m_fpga.Register(1064U);
      still = (now == last && now - from >= least) ? still + 1 : 0;
      last = now;
    }
    return last;
  }
  // Whether the motor is relaxed within a minute: driver off, levels A and B at 238.
  bool Relaxed() {
    for (int i = 0; i < 6000; ++i) {
      if ((m_fpga.Register(1044U) & 0x2U) == 0U && (m_fpga.Register(1046U) & 0xFFFFU) == 0xEEEEU) return true;
      usleep(10000);
    }
    return false;
  }
};

TEST_P(ProgramTransportTest, ThePowerNormalStrokeAndTheClearPathMoveTheTransport) {
  const int build = GetParam();
  const auto& b = kTransportBuilds[build - 1];
  // A quarter of full speed in counts per tick (full speed / 100 inches per second
  // times counts per inch / 1000 ticks), written down apart from the program.
  const double quarter[] = {17.75 * 267.87 / 4000.0, 20.96 * 254.8 / 4000.0, 10.68 * 267.87 / 4000.0};
  m_fpga.SetBuild(build);
  m_fpga.SetClock(fpgasim::Clock::Lockstep);
  m_fpga.SetRegister(1044U, 0x1U);
  ScannerSettings settings = m_settings.Settings();
  settings.clock = ScannerClock::Lockstep;
  Peer panel(settings, "panel");
  ASSERT_TRUE(panel.Ready());
  std::string path = NVQ_MOVER1;
  path[path.size() - 1] = static_cast<char>('0' + build);
  // Taken before the program starts: its stroke may be under way before the printer
  // peer below is ready.
  const uint32_t start = m_fpga.Register(1064U);
  Child mover({path}, settings);
  Peer printer(settings, "printer");
  ASSERT_TRUE(printer.Ready());
  // The path-clearing stroke, then (the tray is empty) the gates' reverse stroke with
  // the clutch engaged, released when it completes.
  const uint32_t afterStroke = SettledAfter(start, b.clear + b.gates);
  EXPECT_GE(afterStroke - start, b.clear + b.gates);
  EXPECT_LE(afterStroke - start, b.clear + b.gates + 12U) << "moved " << afterStroke - start;
  EXPECT_TRUE(Relaxed()) << "at the supervisor's idle entry";
  bool clutch = true;
  ASSERT_TRUE(pinsim::Get(148U, clutch));
  EXPECT_FALSE(clutch) << "the clutch is released after the gates";
  // The shutter's power normal has disarmed the camera sensor on both sides.
  for (uint32_t reg : {384U, 385U, 640U, 641U}) EXPECT_EQ(m_fpga.Register(reg), 255U) << reg;
  EXPECT_EQ(m_controller->Command("send 0x309 0 0 0"), "ok");
  const uint32_t expected = static_cast<uint32_t>(4000.0 * quarter[build - 1]);
  const uint32_t afterClear = SettledAfter(afterStroke, expected / 2U);
  const uint32_t moved = afterClear - afterStroke;
  // Within two ticks of travel, beside the few counts the ramp-up and ramp-down take.
  const uint32_t slack = static_cast<uint32_t>(2.0 * quarter[build - 1]) + 6U;
  EXPECT_GE(moved + slack, expected) << "moved " << moved;
  EXPECT_LE(moved, expected + slack) << "moved " << moved;
  EXPECT_TRUE(Relaxed()) << "after the clear path";
}

INSTANTIATE_TEST_SUITE_P(Builds, ProgramTransportTest, ::testing::Values(1, 2, 3));

}  // namespace
