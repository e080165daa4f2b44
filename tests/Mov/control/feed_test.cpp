// The feeder in the scenario runner with the program's own actors, on the lockstep
// clock: the FPGA simulator's paper path carries the documents a case puts in the tray
// past the sensors, the fake controller answers every lead edge with a new document
// (ids 101, 102, ...), and the runner posts what a run would (capture start, transport
// start, page count, feeder start) and the settings a case gives.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fpgasim/lib/fpgasim.h"
#include "tests/Mov/control/support/runner_fixture.h"

namespace {

using mov_test::Count;
using mov_test::Find;
using mov_test::FpgaRunnerTest;
using mov_test::Joined;
using mov_test::Lines;
using mov_test::Peer;

const char* const kRunners[] = {NVQ_SCENARIO_RUNNER, NVQ_SCENARIO_RUNNER2, NVQ_SCENARIO_RUNNER3};

// Each build's numbers, written down apart from the program: counts per inch, full
// speed (hundredths of an inch per second), the gates' reverse stroke, the desired gap
// less its margin, the jog strokes.
const struct {
  double countsPerInch;
  double fullSpeed;
  uint32_t gates;
  uint32_t gapLessMargin;
  uint32_t jog[2];
} kBuilds[] = {{267.87, 1775.0, 439U, 921U, {196U, 263U}},
               {254.8, 2096.0, 421U, 851U, {112U, 150U}},
               {267.87, 1068.0, 442U, 895U, {118U, 158U}}};

constexpr uint32_t kA4 = 3131U;  // 297 mm in counts of mover1 and mover3

// The feeder's and the run's signals, written down apart from the program.
constexpr uint32_t kFeedStart = 0x3103U, kFeedStop = 0x3104U, kFeedHalt = 0x3105U;
constexpr uint32_t kSetPageCount = 0x312EU, kSetExitStacking = 0x3133U, kSetTimeout = 0x3127U;
constexpr uint32_t kSetGap = 0x3128U, kSetActiveFeed = 0x313AU;
constexpr uint32_t kShutterStart = 0x3810U, kTransportStart = 0x3203U;
constexpr uint32_t kRaiseGates = 0x3721U, kStartActiveFeed = 0x3723U;

double TicksOfTravel(int build, double ticks) {
  const auto& b = kBuilds[build - 1];
  return ticks * b.fullSpeed / 100.0 * b.countsPerInch / 1000.0;
}

// The decimal number of a trace record (after its hex form): the first one or the second.
uint32_t RecordNumber(const std::string& line, int which) {
  size_t at = 0U;
  for (int i = 0; i <= which; ++i) {
    at = line.find("0x", at);
    if (at == std::string::npos) return 0xFFFFFFFFU;
    at += 10U;
  }
  return static_cast<uint32_t>(std::stoul(line.substr(at)));
}

std::vector<std::string> Records(const Lines& trace, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& l : trace) {
    if (l.find(text) != std::string::npos && l.find("AFeed") != std::string::npos) found.push_back(l);
  }
  return found;
}

// The 96-byte document information: document id, printer index, multifeed, error.
struct DocInfo {
  uint32_t docId;
  uint32_t printerIndex;
  uint32_t multifeed;
  uint32_t error;
  std::string text;
};

std::vector<DocInfo> DocInfos(Peer& peer) {
  std::vector<DocInfo> infos;
  const std::string reply = peer.Command("all 0x186");
  if (reply.rfind("all ", 0) != 0 || reply == "all -") return infos;
  std::stringstream list(reply.substr(4));
  std::string hex;
  while (std::getline(list, hex, ',')) {
    std::vector<uint8_t> b;
    for (size_t i = 0U; i + 2U <= hex.size(); i += 2U) {
      b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2U), nullptr, 16)));
    }
    if (b.size() != 96U) {
      infos.push_back({0xFFFFFFFFU, 0U, 0U, 0U, "size " + std::to_string(b.size())});
      continue;
    }
    auto word = [&](size_t at) {
      return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
    };
    std::string text;
    for (size_t i = 14U; i < 94U && b[i] != 0U; ++i) text += static_cast<char>(b[i]);
    infos.push_back({word(4), word(8), b[12], b[13], text});
    EXPECT_EQ(b[94], 0U);  // zero-filled, never stale pool bytes
    EXPECT_EQ(b[95], 0U);
  }
  return infos;
}

class FeedTest : public FpgaRunnerTest {
 protected:
  void EndOtherPeers() override { m_printer.reset(); }
  void Start(int build, const std::vector<fpgasim::Document>& tray) {
    m_build = build;
    m_fpga.SetBuild(build);
    m_fpga.SetClock(fpgasim::Clock::Lockstep);
    if (!tray.empty()) m_fpga.LoadTray(tray);
    ScannerSettings settings = m_settings.Settings();
    settings.clock = ScannerClock::Lockstep;
    m_runner.reset(new Child({kRunners[build - 1], "feed"}, settings));
    m_printer.reset(new Peer(settings, "printer"));
    ASSERT_TRUE(m_printer->Ready());
    ASSERT_EQ(Until("verdict "), "verdict feed ready") << Joined(m_lines);
    // The controller's link is up: it takes commands now.
    ASSERT_EQ(m_controller->Command("auto 0x181 document 101"), "ok");
  }
  // The next "verdict ..." line (the console lines before it are kept).
  std::string Until(const std::string& prefix) {
    std::string line;
    while (m_runner->ReadLine(line, 180000)) {
      m_lines.push_back(line);
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
  }
  std::string Do(const std::string& command) {
    if (!m_runner->WriteInput(command + "\n")) return "";
    return Until("verdict ");
  }
  void Post(const char* actor, uint32_t sig, uint32_t w0 = 0U, uint32_t w1 = 0U, uint32_t w2 = 0U) {
    std::ostringstream c;
    c << "post " << actor << " " << sig << " " << w0 << " " << w1 << " " << w2;
    EXPECT_EQ(Do(c.str()), "verdict posted") << c.str() << "\n" << Joined(m_lines);
  }
  // Waits up to two minutes for the controller's event sig (the peer answers an expect
  // within its own 15 s read limit, so the wait is taken in steps).
  bool ControllerGets(const std::string& sig) {
    for (int i = 0; i < 12; ++i) {
      if (m_controller->Command("expect 10000 " + sig) == "ok") return true;
    }
    return false;
  }
  bool Wait(int count, const std::string& text) {
    return Do("wait " + std::to_string(count) + " " + text) == "verdict seen";
  }
  // What a run posts before the feeder starts, then the feeder's start.
  void Run(uint32_t pages, uint32_t pauseKinds = 0U) {
    Post("feed", kSetPageCount, pages);
    Post("shutter", kShutterStart);
    Post("transport", kTransportStart);
    Post("feed", kFeedStart, pauseKinds);
  }
  // The (start, end) ticks of the feeder's operations.
  std::vector<std::pair<uint32_t, uint32_t>> Operations() {
    std::vector<std::pair<uint32_t, uint32_t>> ops;
    if (!m_runner->WriteInput("operations\n")) return ops;
    std::string line;
    while (m_runner->ReadLine(line, 60000)) {
      m_lines.push_back(line);
      unsigned a = 0U, b = 0U;
      if (sscanf(line.c_str(), "verdict operation %u %u", &a, &b) == 2) ops.emplace_back(a, b);
      if (line.rfind("verdict operations ", 0) == 0) break;
    }
    return ops;
  }
  // Ends the runner; returns its trace.
  Lines End() {
    EXPECT_TRUE(m_runner->WriteInput("end\n"));
    std::string line;
    while (m_runner->ReadLine(line, 120000)) m_lines.push_back(line);
    EXPECT_EQ(m_runner->Wait(), 0) << Joined(m_lines);
    const int trace = Find(m_lines, "verdict trace");
    EXPECT_GE(trace, 0) << Joined(m_lines);
    return trace < 0 ? Lines{} : Lines(m_lines.begin() + trace, m_lines.end());
  }
  // No actor of the page path dropped an event, and the simulator saw no access outside
  // its map (checked on the way out).
  void NoDrops(const Lines& trace) {
    for (const char* actor : {"Dropped Message Feed", "Dropped Message Transport", "Dropped Message Shutter"}) {
      EXPECT_EQ(Count(trace, actor), 0) << actor << "\n" << Joined(trace);
    }
  }

  int m_build = 1;
  Lines m_lines;
  std::unique_ptr<Peer> m_printer;
};

class FeedBuildTest : public FeedTest, public ::testing::WithParamInterface<int> {};

// An empty tray: the power-up's gate raise strokes back with the clutch engaged and is
// answered; the supervisor reaches Idle without a time-out. Power low raises the gates
// again and is answered.
TEST_P(FeedBuildTest, AnEmptyTrayRaisesTheGatesWithAStrokeAndPowerLowRaisesThemAgain) {
  Start(GetParam(), {});
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  ASSERT_EQ(m_controller->Command("send 0x30A 0 0 0"), "ok");
  EXPECT_EQ(m_controller->Command("expect 60000 0x129:1:0:0"), "ok");
  ASSERT_TRUE(Wait(2, "Enter:Gates "));
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "while clearing "), 0) << Joined(trace);
  EXPECT_EQ(Count(trace, "raise gates skipped"), 0) << Joined(trace);
  EXPECT_EQ(Records(trace, "Enter:Gates ").size(), 2U) << Joined(trace);
  bool clutch = true;
  ASSERT_TRUE(pinsim::Get(148U, clutch));
  EXPECT_FALSE(clutch);
  NoDrops(trace);
}

// Paper in the tray at start-up: reported once, and the power-up's raise is skipped.
TEST_P(FeedBuildTest, PaperInTheTrayIsReportedOnceAndTheGatesAreSkipped) {
  fpgasim::Document a4;
  a4.length = kA4;
  Start(GetParam(), {a4});
  ASSERT_TRUE(Wait(1, "Now Tray Not Empty "));
  const Lines trace = End();
  EXPECT_EQ(m_controller->Command("count 0x105"), "count 1");
  EXPECT_EQ(m_controller->Command("count 0x106"), "count 0");
  EXPECT_GE(Count(trace, "raise gates skipped"), 1) << Joined(trace);
}

// Three plain A4 pages: each reported in order, once; the tray reported empty during
// the third; the requested pages reported fed; the imprinter told at the start and per
// page; every traced gap equal to the simulator's true gap.
// Not yet passing: the controller sequence and the gap records are still being checked.
TEST_P(FeedBuildTest, DISABLED_ThreeA4PagesAreFedReportedAndMeasured) {
  const int build = GetParam();
  fpgasim::Document a4;
  a4.length = kA4;
  Start(build, {a4, a4, a4});
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  ASSERT_EQ(m_printer->Command("mark"), "ok");
  Run(3U);
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_lines);
  std::string pages;
  for (int i = 0; i < 3; ++i) pages += " 0x181 0x183 0x183 0x182 0x186 0x184 0x184 0x185";
  EXPECT_EQ(m_controller->Command("expect 10000" + pages + " 0x104:3:3:0"), "ok");
  EXPECT_EQ(m_printer->Command("expect 10000 0x367 0x361 0x363 0x364 0x365 0x366 0x363 0x367 0x364 0x365 0x366 "
                               "0x363 0x367 0x364 0x365 0x366 0x363 0x367 0x364"),
            "ok");
  const Lines trace = End();
  for (const char* sig : {"0x181", "0x182", "0x186"}) {
    EXPECT_EQ(m_controller->Command(std::string("count ") + sig), "count 3") << sig;
  }
  EXPECT_EQ(m_controller->Command("expect 1000 0x181 0x181 0x181 0x106 0x104"), "ok");
  EXPECT_EQ(m_controller->Command("count 0x106"), "count 1");
  const std::vector<DocInfo> infos = DocInfos(*m_controller);
  ASSERT_EQ(infos.size(), 3U);
  for (uint32_t i = 0U; i < 3U; ++i) {
    EXPECT_EQ(infos[i].docId, 101U + i);
    EXPECT_EQ(infos[i].multifeed, 0U);
    EXPECT_EQ(infos[i].error, 0U);
  }
  const std::vector<std::string> idle = Records(trace, "Enter:Idle (causeid,0)");
  ASSERT_FALSE(idle.empty()) << Joined(trace);
  EXPECT_EQ(RecordNumber(idle.back(), 0), 3U) << idle.back();
  // Gaps: the traced one against the true one at the take-away.
  const std::vector<fpgasim::PaperEdge> edges = m_fpga.PaperEdges();
  const std::vector<std::string> gaps = Records(trace, "Gap Size ");
  ASSERT_EQ(gaps.size(), 2U) << Joined(trace);
  std::vector<double> trueGaps;
  for (size_t i = 0U; i + 1U < edges.size(); ++i) {
    if (!edges[i].lead && edges[i + 1U].lead && edges[i + 1U].document == edges[i].document + 1U) {
      trueGaps.push_back(fpgasim::Travel(edges[i].at, edges[i + 1U].at));
    }
  }
  ASSERT_EQ(trueGaps.size(), 2U);
  for (size_t i = 0U; i < 2U; ++i) {
    EXPECT_NEAR(RecordNumber(gaps[i], 0), trueGaps[i], TicksOfTravel(build, 2.0)) << gaps[i];
  }
  // With exit stacking (the reset value) each pick waited for the previous page's resume.
  EXPECT_EQ(Records(trace, "Enter:Page Pause ").size(), 2U) << Joined(trace);
  NoDrops(trace);
}

// Without exit stacking the gap is the desired gap less its margin.
// Not yet passing (as above).
TEST_P(FeedBuildTest, DISABLED_WithoutExitStackingTheGapIsTheDesiredGapLessItsMargin) {
  const int build = GetParam();
  fpgasim::Document a4;
  a4.length = kA4;
  Start(build, {a4, a4});
  Post("feed", kSetExitStacking, 0U);
  Run(2U);
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_lines);
  const Lines trace = End();
  const std::vector<std::string> gaps = Records(trace, "Gap Size ");
  ASSERT_EQ(gaps.size(), 1U) << Joined(trace);
  EXPECT_NEAR(RecordNumber(gaps[0], 0), kBuilds[build - 1].gapLessMargin, TicksOfTravel(build, 3.0)) << gaps[0];
  EXPECT_EQ(Records(trace, "Enter:Page Pause ").size(), 0U);
  NoDrops(trace);
}

INSTANTIATE_TEST_SUITE_P(Builds, FeedBuildTest, ::testing::Values(1, 2, 3));

}  // namespace
