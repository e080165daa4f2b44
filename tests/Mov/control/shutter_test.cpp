// The capture-window actor in the scenario runner, with a recording target in the
// supervisor's and the feeder's places, on the lockstep clock: the fake controller
// announces documents (the 24-byte event packed by Python's struct module), the
// runner posts what the feeder's triggers would, and the FPGA simulator opens the
// windows, gives their pulses and the line counts. The test moves the transport where
// the runner stops for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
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

const char* const kRunners[] = {NVQ_SCENARIO_RUNNER, NVQ_SCENARIO_RUNNER2, NVQ_SCENARIO_RUNNER3};
// Counts per inch of each build, written down apart from the simulator and the program.
const double kCountsPerInch[] = {267.87, 254.8, 267.87};

// A scenario's name as a test name: "sh-pageless-short" gives "pageless_short".
std::string CaseName(const char* scenario) {
  std::string name(scenario + 3);
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

// The capture event's words after the header. Each case has a fresh controller peer,
// so its counts cover the whole run.
enum Word { kDoc, kSide, kType, kFirst, kSecond, kLines, kTracking, kPatchType, kPatchValue };

class ShutterTest : public FpgaRunnerTest {
 protected:
  void EndOtherPeers() override { m_printer.reset(); }
  void Start(const std::string& scenario, int build = 1) {
    m_fpga.SetBuild(build);
    m_fpga.SetClock(fpgasim::Clock::Lockstep);
    ScannerSettings settings = m_settings.Settings();
    settings.clock = ScannerClock::Lockstep;
    m_runner.reset(new Child({kRunners[build - 1], scenario}, settings));
    m_printer.reset(new Peer(settings, "printer"));
    ASSERT_TRUE(m_printer->Ready());
  }
  // Reads the runner's lines up to verdict; false when it ended or went silent first.
  bool Until(const std::string& verdict) {
    std::string line;
    while (m_runner->ReadLine(line, 120000)) {
      m_lines.push_back(line);
      if (line == verdict) return true;
    }
    return false;
  }
  void Go() { ASSERT_TRUE(m_runner->WriteInput("go\n")); }
  void Ready() { ASSERT_TRUE(Until("verdict shutter ready")) << Joined(m_lines); }
  void Announce(uint32_t doc, uint32_t front, uint32_t rear, uint32_t frontTracking, uint32_t rearTracking,
                const std::string& size = "") {
    char command[120];
    snprintf(command, sizeof command, "document %u %u %u %u %u %s", doc, front, rear, frontTracking, rearTracking,
             size.c_str());
    ASSERT_EQ(m_controller->Command(command), "ok");
  }
  const Lines& Finish() {
    std::string line;
    while (m_runner->ReadLine(line, 120000)) m_lines.push_back(line);
    EXPECT_EQ(m_runner->Wait(), 0) << Joined(m_lines);
    return m_lines;
  }
  std::string Controller(const std::string& command) { return m_controller->Command(command); }

  std::unique_ptr<Peer> m_printer;
  std::unique_ptr<Child> m_runner;
  Lines m_lines;
};

class ShutterBuildTest : public ShutterTest, public ::testing::WithParamInterface<int> {};

TEST_P(ShutterBuildTest, ADuplexDocumentIsReportedPerSideThenCompleteWithTheSimulatorsLineCounts) {
  Start("sh-duplex", GetParam());
  Ready();
  Announce(7U, 1U, 2U, 0x11U, 0x22U);
  Go();
  ASSERT_TRUE(Until("verdict windows open")) << Joined(m_lines);
  m_fpga.MoveCount(2679U);
  Go();
  ASSERT_TRUE(Until("verdict front closed")) << Joined(m_lines);
  m_fpga.MoveCount(500U);
  Go();
  const Lines& lines = Finish();
  EXPECT_EQ(Controller("expect 10000 0x183:7:0:1 0x183:7:1:2 0x184:7:0:1 0x184:7:1:2 0x185:7"), "ok") << Joined(lines);
  EXPECT_EQ(Controller("count 0x185"), "count 1");
  const std::vector<fpgasim::CaptureWindow> windows = m_fpga.CaptureWindows();
  ASSERT_EQ(windows.size(), 2U);
  const auto soc = m_controller->All(0x183U);
  const auto eoc = m_controller->All(0x184U);
  ASSERT_EQ(soc.size(), 2U);
  ASSERT_EQ(eoc.size(), 2U);
  const uint32_t tracking[] = {0x11U, 0x22U};
  const uint32_t moved[] = {2679U, 3179U};
  for (uint32_t side = 0U; side < 2U; ++side) {
    SCOPED_TRACE(side);
    ASSERT_EQ(soc[side].size(), 9U);
    ASSERT_EQ(eoc[side].size(), 9U);
    EXPECT_EQ(soc[side][kTracking], tracking[side]);
    EXPECT_EQ(soc[side][kPatchType], 0U);
    EXPECT_EQ(soc[side][kPatchValue], 0U);
    EXPECT_EQ(eoc[side][kTracking], tracking[side]);
    EXPECT_EQ(windows[side].side, side);
    EXPECT_EQ(windows[side].trackingId, tracking[side]);
    EXPECT_EQ(windows[side].offCount - windows[side].onCount, moved[side]);
    EXPECT_EQ(eoc[side][kLines], windows[side].lines);
    // 300 lines an inch, written down apart from the simulator.
    EXPECT_EQ(eoc[side][kLines], static_cast<uint32_t>(moved[side] * 300.0 / kCountsPerInch[GetParam() - 1]));
  }
  EXPECT_EQ(m_printer->Command("expect 10000 0x364"), "ok");
  EXPECT_EQ(m_printer->Command("count 0x364"), "count 1");
}

INSTANTIATE_TEST_SUITE_P(Builds, ShutterBuildTest, ::testing::Values(1, 2, 3));

TEST_F(ShutterTest, ASimplexDocumentIsCompleteAfterItsFrontAndAShortAnnouncementChangesNothing) {
  Start("sh-simplex");
  Ready();
  Announce(99U, 1U, 255U, 0x31U, 0x32U, "20");  // four bytes short: dropped by the mailbox
  Announce(8U, 1U, 255U, 0x41U, 0x42U);
  Go();
  ASSERT_TRUE(Until("verdict windows open")) << Joined(m_lines);
  m_fpga.MoveCount(1000U);
  Go();
  const Lines& lines = Finish();
  EXPECT_EQ(Controller("expect 10000 0x183:8:0:1 0x184:8:0:1 0x185:8"), "ok") << Joined(lines);
  EXPECT_EQ(Controller("count 0x183"), "count 1");
  EXPECT_EQ(Controller("count 0x184"), "count 1");
  EXPECT_EQ(Count(lines, "MAILBOX - Short message dropped (sig,len)"), 1) << Joined(lines);
  EXPECT_EQ(Count(lines, "0x0000027B        635 0x00000014         20 MAILBOX - Short message dropped"), 1);
  EXPECT_EQ(Count(lines, "New Doc Front Only "), 1);
  // The rear trigger's capture-on took the rear entry: no rear window.
  const std::vector<fpgasim::CaptureWindow> windows = m_fpga.CaptureWindows();
  ASSERT_EQ(windows.size(), 1U);
  EXPECT_EQ(windows[0].side, 0U);
  EXPECT_EQ(windows[0].trackingId, 0x41U);
  EXPECT_EQ(m_printer->Command("expect 10000 0x364"), "ok");
}

TEST_F(ShutterTest, ADocumentAnnouncedDuringACaptureIsLoadedByItsEndAndAnAbortDuringCaptureClosesTheWindow) {
  Start("sh-during");
  Ready();
  Announce(20U, 1U, 255U, 0x51U, 0x52U);
  Go();
  ASSERT_TRUE(Until("verdict first open")) << Joined(m_lines);
  Announce(21U, 1U, 255U, 0x61U, 0x62U);
  Go();
  ASSERT_TRUE(Until("verdict second open")) << Joined(m_lines);
  EXPECT_EQ(Controller("send 0x27A 21 0 0"), "ok");
  Go();
  const Lines& lines = Finish();
  EXPECT_EQ(Count(lines, "New Doc Front Defer (docId,trackingId) "), 1) << Joined(lines);
  const std::vector<fpgasim::CaptureWindow> windows = m_fpga.CaptureWindows();
  ASSERT_EQ(windows.size(), 2U);
  EXPECT_EQ(windows[1].trackingId, 0x61U);  // written by the first document's end of capture
  EXPECT_FALSE(windows[1].open);            // closed by the abort
  EXPECT_EQ(Controller("expect 10000 0x184:20 0x185:20 0x187:21 0x184:21 0x185:21"), "ok");
  EXPECT_EQ(m_printer->Command("expect 10000 0x364"), "ok");
  EXPECT_EQ(m_printer->Command("count 0x364"), "count 1");  // none for the aborted one
  EXPECT_EQ(Count(lines, "verdict got 0x312f "), 1);
  EXPECT_EQ(Count(lines, "verdict got 0x3142 "), 1);
}

TEST_F(ShutterTest, ADocumentAbortedBeforeItsCaptureIsSkippedAndReported) {
  Start("sh-abort");
  Ready();
  Announce(30U, 1U, 2U, 0x71U, 0x72U);
  EXPECT_EQ(Controller("send 0x27A 30 0 0"), "ok");
  Go();
  const Lines& lines = Finish();
  EXPECT_EQ(Controller("expect 10000 0x187:30"), "ok") << Joined(lines);
  EXPECT_EQ(Controller("count 0x183"), "count 0");
  EXPECT_TRUE(m_fpga.CaptureWindows().empty());
  EXPECT_EQ(Count(lines, "Abort Capt Front "), 1);
  EXPECT_EQ(Count(lines, "Abort Capt Rear "), 1);
  EXPECT_EQ(Count(lines, "verdict got 0x312f "), 1);
  EXPECT_EQ(Count(lines, "verdict got 0x3142 "), 1);
}

// Simplex documents 30 and 31, 30 aborted before its capture: its capture-ons are
// skipped (the camera sensor's too, when it comes first) and 31's page is reported as
// 31 with its own tracking id, in the only window.
class ShutterAbortNextTest : public ShutterTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShutterAbortNextTest, ThePageAfterAnAbortedDocumentIsReportedAsItsOwn) {
  Start(GetParam());
  Ready();
  Announce(30U, 1U, 255U, 0x71U, 0x72U);
  Announce(31U, 1U, 255U, 0x73U, 0x74U);
  EXPECT_EQ(Controller("send 0x27A 30 0 0"), "ok");
  Go();
  ASSERT_TRUE(Until("verdict windows open")) << Joined(m_lines);
  m_fpga.MoveCount(1000U);
  Go();
  const Lines& lines = Finish();
  EXPECT_EQ(Controller("expect 10000 0x187:30 0x183:31:0:1 0x184:31:0:1 0x185:31"), "ok") << Joined(lines);
  EXPECT_EQ(Controller("count 0x183"), "count 1");
  const auto soc = m_controller->All(0x183U);
  const auto eoc = m_controller->All(0x184U);
  ASSERT_EQ(soc.size(), 1U);
  ASSERT_EQ(eoc.size(), 1U);
  ASSERT_EQ(soc[0].size(), 9U);
  ASSERT_EQ(eoc[0].size(), 9U);
  EXPECT_EQ(soc[0][kDoc], 31U);
  EXPECT_EQ(soc[0][kTracking], 0x73U);
  EXPECT_EQ(eoc[0][kDoc], 31U);
  EXPECT_EQ(eoc[0][kTracking], 0x73U);
  const std::vector<fpgasim::CaptureWindow> windows = m_fpga.CaptureWindows();
  ASSERT_EQ(windows.size(), 1U);
  EXPECT_EQ(windows[0].trackingId, 0x73U);
  EXPECT_EQ(m_printer->Command("expect 10000 0x364"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Capture, ShutterAbortNextTest, ::testing::Values("sh-abort-next", "sh-abort-sensor"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return CaseName(p.param); });

TEST_F(ShutterTest, TheCameraSensorAndThenTheTriggerSwitchCaptureOnOnceAndPatchesOutOfRangeAreReported) {
  Start("sh-sensor");
  Ready();
  Announce(40U, 1U, 255U, 0x81U, 0x82U);
  Go();
  const Lines& lines = Finish();
  EXPECT_EQ(Controller("expect 10000 0x183:40 0x184:40 0x185:40"), "ok") << Joined(lines);
  EXPECT_EQ(Controller("expect 10000 0x160:3033:0 0x160:3034:0"), "ok");
  EXPECT_EQ(Controller("count 0x160:1105"), "count 0");
  EXPECT_EQ(m_fpga.CaptureWindows().size(), 1U);
  EXPECT_EQ(Count(lines, "Capt Front In Progress "), 1);
  EXPECT_EQ(Count(lines, "verdict got 0x3121 "), 2);  // capture on (0, 0, 1), then complete (1, 1, 3)
  EXPECT_EQ(Controller("count 0x160:3033:0"), "count 1");
  EXPECT_EQ(Controller("count 0x160:3034:0"), "count 1");
  EXPECT_EQ(Count(lines, "ERROR Patch IRQ on front but out of range (0)"), 1);
  EXPECT_EQ(Count(lines, "ERROR Patch IRQ on rear but out of range (0)"), 1);
  EXPECT_EQ(Count(lines, "verdict got 0x3131 "), 0);  // no patch detected
}

// A skipped image-complete pulse, and a repeated one that puts the rear count two ahead.
const struct PulseCase {
  const char* scenario;
  uint32_t side;
  fpgasim::PulseFault fault;
  uint32_t rear;      // the documents' rear type
  const char* event;  // counted after the capture complete of the second document
  const char* reply;
  const char* line;
} kPulseCases[] = {
    {"sh-missing", 0U, fpgasim::PulseFault::Skip, 255U, "count 0x160:1106:257", "count 1",
     "AShutter ERROR Missing HW front imaging complete (0x32)"},
    {"sh-counts", 1U, fpgasim::PulseFault::Repeat, 2U, "count 0x160:1105", "count 0",
     "0x00000000          0 0x00000002          2 WARN: Rear ImageCompleteCount issue (f,r) "},
};

class ShutterPulseTest : public ShutterTest, public ::testing::WithParamInterface<PulseCase> {};

TEST_P(ShutterPulseTest, AMissingOrRepeatedImageCompletePulseIsReported) {
  const PulseCase& c = GetParam();
  Start(c.scenario);
  Ready();
  m_fpga.SetPulseFault(c.side, fpgasim::CapturePulse::ImageComplete, c.fault);
  Announce(50U, 1U, c.rear, 0x91U, 0x92U);
  Announce(51U, 1U, c.rear, 0x93U, 0x94U);
  Go();
  const Lines& lines = Finish();
  EXPECT_EQ(Count(lines, c.line), 1) << Joined(lines);
  // The events reach the controller over its link after the runner has seen them.
  EXPECT_EQ(Controller("expect 10000 0x184:50"), "ok");
  EXPECT_EQ(Controller(c.event), c.reply);
}

INSTANTIATE_TEST_SUITE_P(Faults, ShutterPulseTest, ::testing::ValuesIn(kPulseCases),
                         [](const ::testing::TestParamInfo<PulseCase>& p) { return CaseName(p.param.scenario); });

// Pageless: capture time 13, and 2, which is stored as 3 and reported.
const struct PagelessCase {
  const char* scenario;
  uint64_t ticks;
  const char* reply;
} kPagelessCases[] = {{"sh-pageless", 13U, "count 0"}, {"sh-pageless-short", 3U, "count 1"}};

class ShutterPagelessTest : public ShutterTest, public ::testing::WithParamInterface<PagelessCase> {};

TEST_P(ShutterPagelessTest, AWindowLastsTheCaptureTime) {
  const PagelessCase& c = GetParam();
  Start(c.scenario);
  Ready();
  Announce(70U, 1U, 255U, 0xA1U, 0xA2U);
  Go();
  const Lines& lines = Finish();
  const std::vector<fpgasim::CaptureWindow> windows = m_fpga.CaptureWindows();
  ASSERT_EQ(windows.size(), 1U) << Joined(lines);
  EXPECT_FALSE(windows[0].open);
  EXPECT_EQ(windows[0].offTick - windows[0].onTick, c.ticks);
  EXPECT_EQ(Controller("expect 10000 0x183:70 0x184:70 0x185:70"), "ok");  // the report comes before these
  EXPECT_EQ(Controller("count 0x160:1114:193"), c.reply);
}

INSTANTIATE_TEST_SUITE_P(Times, ShutterPagelessTest, ::testing::ValuesIn(kPagelessCases),
                         [](const ::testing::TestParamInfo<PagelessCase>& p) { return CaseName(p.param.scenario); });

TEST_F(ShutterTest, MisuseInIdleIsReported) {
  Start("sh-idle");
  ASSERT_TRUE(Until("verdict shutter idle")) << Joined(m_lines);
  Announce(80U, 1U, 2U, 0xB1U, 0xB2U);
  Go();
  const Lines& lines = Finish();
  EXPECT_EQ(Controller("expect 10000 0x160:1113:196 0x160:1113:197 0x160:1113:198 0x160:1113:199 0x160:1113:200"),
            "ok");
  for (uint32_t detail = 196U; detail <= 200U; ++detail) {
    EXPECT_EQ(Controller("count 0x160:1113:" + std::to_string(detail)), "count 1") << detail << "\n" << Joined(lines);
  }
  EXPECT_TRUE(m_fpga.CaptureWindows().empty());
}

TEST_F(ShutterTest, AThirtyThirdDocumentIsDroppedAndTheFirstThirtyTwoAreCapturedInOrder) {
  Start("sh-full");
  Ready();
  for (uint32_t doc = 100U; doc <= 132U; ++doc) Announce(doc, 1U, 255U, 0x1000U + doc, 0x2000U + doc);
  Go();
  const Lines& lines = Finish();
  EXPECT_EQ(Count(lines, "0x00000084        132 0x00000000          0 ERROR: Doc Queue full (docId,side) "), 1)
      << Joined(lines);
  EXPECT_EQ(Controller("expect 20000 0x184:131"), "ok");
  const auto eoc = m_controller->All(0x184U);
  ASSERT_EQ(eoc.size(), 32U);
  for (uint32_t i = 0U; i < 32U; ++i) {
    ASSERT_EQ(eoc[i].size(), 9U);
    EXPECT_EQ(eoc[i][kDoc], 100U + i);
    EXPECT_EQ(eoc[i][kTracking], 0x1000U + 100U + i);
  }
}

}  // namespace
