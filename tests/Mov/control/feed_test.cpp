// The feeder in the scenario runner with the program's own actors, on the lockstep
// clock: the FPGA simulator's paper path carries the documents a case puts in the tray
// past the sensors, the fake controller answers every lead edge with a new document
// (ids 101, 102, ...), and the runner posts what a run would (capture start, transport
// start, page count, feeder start) and the settings a case gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fpgasim/lib/fpgasim.h"
#include "tests/Mov/control/support/feed_fixture.h"

namespace {

using mov_test::Count;
using mov_test::Find;
using mov_test::FeedRunnerTest;
using mov_test::Joined;
using mov_test::Lines;
using mov_test::Peer;
using mov_test::RecordNumber;
using mov_test::Records;
using mov_test::RecordStamp;
using mov_test::kFeedStop, mov_test::kFeedHalt, mov_test::kSetGap, mov_test::kSetPrinterIndex, mov_test::kSetPageCount,
    mov_test::kSetExitStacking, mov_test::kSetTimeoutAction, mov_test::kRaiseGatesRequest, mov_test::kA4;


// Each build's numbers, written down apart from the program: counts per inch, full
// speed (hundredths of an inch per second), the gates' reverse stroke, the desired gap
// less its margin, the jog strokes.
const struct {
  double countsPerInch;
  double fullSpeed;
  uint32_t gates;
  uint32_t gapLessMargin;
  uint32_t jog[2];
  double trayEmptyConfirm;
} kFeedBuilds[] = {{267.87, 1775.0, 439U, 921U, {196U, 263U}, 714.0},
               {254.8, 2096.0, 421U, 851U, {112U, 150U}, 600.0},
               {267.87, 1068.0, 442U, 895U, {118U, 158U}, 631.0}};

// The feeder's and the run's signals, written down apart from the program.
constexpr uint32_t kSetTimeout = 0x3127U, kSetActiveFeed = 0x313AU, kStartActiveFeed = 0x3723U;

double TicksOfTravel(int build, double ticks) {
  const auto& b = kFeedBuilds[build - 1];
  return ticks * b.fullSpeed / 100.0 * b.countsPerInch / 1000.0;
}

// The step period each build's motor reaches at a speed id, written down apart from the
// program: the row of the period table that the ramp of that speed id climbs to.
uint32_t TopPeriod(int build, uint32_t speedId) {
  static const uint32_t periods[3][6] = {{1183U, 0U, 0U, 0U, 4740U, 4268U},
                                         {1053U, 0U, 0U, 0U, 8299U, 7458U},
                                         {2003U, 0U, 0U, 0U, 8014U, 7094U}};
  return speedId < 6U ? periods[build - 1][speedId] : 0U;
}

// A stroke of the transport in the simulator's motion log: from the period's first
// write above 0 to its return to 0, its direction, the counts then and the shortest
// period written (the top speed).
struct Stroke {
  bool reverse;
  uint32_t from;
  uint32_t to;
  uint32_t topPeriod;
};

std::vector<Stroke> Strokes(const std::vector<fpgasim::MotionRecord>& log, size_t first = 0U) {
  std::vector<Stroke> strokes;
  bool reverse = false;
  bool moving = false;
  for (size_t i = 0U; i < log.size(); ++i) {
    const fpgasim::MotionRecord& r = log[i];
    if (r.reg == 1044U) reverse = (r.value & 0x4U) != 0U;
    if (r.reg != 1043U || i < first) continue;
    const uint32_t period = r.value & 0xFFFFFU;
    if (period != 0U && !moving) {
      strokes.push_back({reverse, r.count, r.count, period});
      moving = true;
    } else if (period != 0U) {
      strokes.back().topPeriod = std::min(strokes.back().topPeriod, period);
    } else if (moving) {
      strokes.back().to = r.count;
      moving = false;
    }
  }
  return strokes;
}

std::string Describe(const std::vector<Stroke>& strokes) {
  std::ostringstream o;
  for (const Stroke& s : strokes) {
    o << (s.reverse ? "rev " : "fwd ") << s.from << ".." << s.to << " (" << (s.to - s.from) << ") period "
      << s.topPeriod << "\n";
  }
  return o.str();
}

// Whether the clutch line stayed high from count from to count to, as the simulator read
// it at each move (the levels are in the order of the moves, the counts growing).
bool ClutchHighThroughout(const std::vector<fpgasim::PaperLine>& levels, uint32_t from, uint32_t to) {
  bool level = false;
  bool seen = false;
  for (const fpgasim::PaperLine& l : levels) {
    if (static_cast<int32_t>(l.at.count - from) <= 0) {
      level = l.level;
      seen = true;
    } else if (static_cast<int32_t>(l.at.count - to) < 0) {
      if (!l.level) return false;
    }
  }
  return seen && level;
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

class FeedTest : public FeedRunnerTest {
 protected:
  void Start(int build, const std::vector<fpgasim::Document>& tray) { StartFeed(build, tray, false); }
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
  // The ticks in which the feeder's view of the tray changed, with the new view.
  std::vector<std::pair<uint32_t, uint32_t>> Trays() {
    std::vector<std::pair<uint32_t, uint32_t>> trays;
    if (!m_runner->WriteInput("trays\n")) return trays;
    std::string line;
    while (m_runner->ReadLine(line, 60000)) {
      m_lines.push_back(line);
      unsigned a = 0U, b = 0U;
      if (sscanf(line.c_str(), "verdict tray %u %u", &a, &b) == 2) trays.emplace_back(a, b);
      if (line.rfind("verdict trays ", 0) == 0) break;
    }
    return trays;
  }
  // Stops the clock between two ticks (at once, or with "trayempty" once an empty tray
  // waits for its confirmation); the ticks taken then, or -1.
  long Hold(const std::string& kind = "") {
    const std::string verdict = Do(kind.empty() ? "hold" : "hold " + kind);
    unsigned tick = 0U;
    return sscanf(verdict.c_str(), "verdict held %u", &tick) == 1 ? static_cast<long>(tick) : -1L;
  }
  void Release() { EXPECT_EQ(Do("release"), "verdict released") << Joined(m_lines); }
  // No actor of the page path dropped an event, and the simulator saw no access outside
  // its map (checked on the way out).
  void NoDrops(const Lines& trace) {
    for (const char* actor : {"Dropped Message Feed", "Dropped Message Transport", "Dropped Message Shutter"}) {
      EXPECT_EQ(Count(trace, actor), 0) << actor << "\n" << Joined(trace);
    }
  }

  // The signals the feeder dropped, in order.
  static std::vector<uint32_t> FeedDrops(const Lines& trace) {
    std::vector<uint32_t> sigs;
    for (const std::string& l : Records(trace, "Dropped Message ")) sigs.push_back(RecordNumber(l, 1));
    return sigs;
  }
};

class FeedBuildTest : public FeedTest, public ::testing::WithParamInterface<int> {};

// An empty tray: the power-up's gate raise strokes back with the clutch engaged and is
// answered; the supervisor reaches Idle without a time-out. Power low raises the gates
// again and is answered.
TEST_P(FeedBuildTest, AnEmptyTrayRaisesTheGatesWithAStrokeAndPowerLowRaisesThemAgain) {
  const int build = GetParam();
  m_fpga.WatchClutch();
  Start(build, {});
  // The power-up's raise: one reverse stroke of the gates' length at full speed, the
  // clutch high all through it and released after it.
  const std::vector<Stroke> startup = Strokes(m_fpga.MotionLog());
  std::vector<Stroke> gates;
  for (const Stroke& s : startup) {
    if (s.reverse) gates.push_back(s);
  }
  ASSERT_EQ(gates.size(), 1U) << Describe(startup);
  EXPECT_NEAR(gates[0].to - gates[0].from, kFeedBuilds[build - 1].gates, TicksOfTravel(build, 1.0))
      << Describe(startup);
  EXPECT_EQ(gates[0].topPeriod, TopPeriod(build, 0U)) << Describe(startup);
  EXPECT_TRUE(ClutchHighThroughout(m_fpga.ClutchLevels(), gates[0].from, gates[0].to)) << Describe(startup);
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
TEST_P(FeedBuildTest, ThreeA4PagesAreFedReportedAndMeasured) {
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
  EXPECT_EQ(m_controller->Command("expect 10000" + pages), "ok") << Joined(m_controller->Seen());
  // The requested pages are reported fed at the feeder's end of the third page (its
  // trail edge a hole length past the take-away), before that page leaves the cameras.
  EXPECT_EQ(m_controller->Command("expect 10000 0x186 0x186 0x186 0x104:3:3:0"), "ok")
      << Joined(m_controller->Seen());
  EXPECT_EQ(m_printer->Command("expect 10000 0x367 0x361 0x363 0x364 0x365 0x366 0x363 0x367 0x364 0x365 0x366 "
                               "0x363 0x367 0x364 0x365 0x366 0x363 0x367 0x364"),
            "ok");
  // Exactly these, nothing between them: the start, then per page raster, zone begin,
  // the next page's string, zone end and job spec.
  std::string order;
  {
    std::stringstream list(m_printer->Command("order").substr(6));
    std::string item;
    while (std::getline(list, item, ',')) order += (order.empty() ? "" : " ") + item.substr(0, item.find(':'));
  }
  EXPECT_EQ(order,
            "0x367 0x361 0x363 0x364 0x365 0x366 0x363 0x367 0x364 0x365 0x366 0x363 0x367 0x364 0x365 0x366 0x363 "
            "0x367 0x364")
      << Joined(m_printer->Seen());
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
TEST_P(FeedBuildTest, WithoutExitStackingTheGapIsTheDesiredGapLessItsMargin) {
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
  EXPECT_NEAR(RecordNumber(gaps[0], 0), kFeedBuilds[build - 1].gapLessMargin, TicksOfTravel(build, 3.0)) << gaps[0];
  EXPECT_EQ(Records(trace, "Enter:Page Pause ").size(), 0U);
  NoDrops(trace);
}

// A page with a 50-count hole (well behind its lead edge) is one page: reported once,
// and the hole traced as measured against the simulator's true hole at the take-away.
TEST_P(FeedBuildTest, APageWithAHoleIsReportedOnceAndTheHoleMeasured) {
  const int build = GetParam();
  fpgasim::Document holed;
  holed.length = kA4;
  holed.holeStart = 1000U;
  holed.holeLength = 50U;
  fpgasim::Document a4;
  a4.length = kA4;
  Start(build, {holed, a4});  // a second sheet keeps the tray line steady through the start-up strokes
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(1U);
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_lines);
  const Lines trace = End();
  for (const char* sig : {"0x181", "0x182", "0x186"}) {
    EXPECT_EQ(m_controller->Command(std::string("count ") + sig), "count 1") << sig;
  }
  EXPECT_EQ(m_controller->Command("count 0x104:1"), "count 1");
  const std::vector<fpgasim::PaperEdge> edges = m_fpga.PaperEdges();
  std::vector<double> trueHoles;
  for (size_t i = 0U; i + 1U < edges.size(); ++i) {
    if (edges[i].document == 0U && !edges[i].lead && edges[i + 1U].lead && edges[i + 1U].document == 0U) {
      trueHoles.push_back(fpgasim::Travel(edges[i].at, edges[i + 1U].at));
    }
  }
  ASSERT_EQ(trueHoles.size(), 1U);
  EXPECT_NEAR(trueHoles[0], 50.0, 0.5);
  const std::vector<std::string> holes = Records(trace, "Hole Size ");
  ASSERT_EQ(holes.size(), 1U) << Joined(trace);
  EXPECT_NEAR(RecordNumber(holes[0], 0), trueHoles[0], TicksOfTravel(build, 2.0)) << holes[0];
  EXPECT_NEAR(RecordNumber(holes[0], 0), 50.0, TicksOfTravel(build, 2.0)) << holes[0];
  EXPECT_EQ(Records(trace, "Dx Adjusted Hole Size").size(), 0U) << Joined(trace);
  EXPECT_EQ(Count(trace, "Dropped Message Feed"), 0) << Joined(trace);
}

// Paper put in the tray while the feeder waits with the clutch released: the clock is
// held while the tray line rises, so the line rises in a known tick; the feeder reports
// the paper after its ten-tick debounce, and the page is fed.
TEST_P(FeedBuildTest, PaperAddedWhileWaitingIsReportedTenTicksAfterTheTrayLineRises) {
  Start(GetParam(), {});
  Post("feed", kSetTimeout, 0U, 0U);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(1U);
  ASSERT_TRUE(Wait(1, "Enter:Waiting")) << Joined(m_lines);
  const long held = Hold();
  ASSERT_GE(held, 0L) << Joined(m_lines);
  fpgasim::Document a4;
  a4.length = kA4;
  m_fpga.ClearPaperLogs();
  m_fpga.LoadTray({a4, a4});  // a second sheet keeps the tray line up through the pick
  Release();
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_controller->Seen());
  const std::vector<std::pair<uint32_t, uint32_t>> trays = Trays();
  const Lines trace = End();
  const std::vector<fpgasim::PaperLine> lines = m_fpga.PaperLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].line, 191U);
  EXPECT_TRUE(lines[0].level);
  ASSERT_EQ(trays.size(), 1U) << Joined(m_lines);
  EXPECT_EQ(trays[0].second, 1U);
  EXPECT_EQ(trays[0].first - static_cast<uint32_t>(held), 10U) << "held at " << held << ", reported at " << trays[0].first;
  EXPECT_EQ(m_controller->Command("count 0x105"), "count 1");
  EXPECT_EQ(m_controller->Command("expect 1000 0x105 0x181 0x182 0x186 0x104:1"), "ok")
      << Joined(m_controller->Seen());
  EXPECT_EQ(m_controller->Command("count 0x181"), "count 1");
  EXPECT_EQ(m_controller->Command("count 0x106"), "count 0");
  EXPECT_EQ(Records(trace, "Wait for Tray Not Empty ").size(), 1U) << Joined(trace);
  // The paper found asks the supervisor to raise the gates; the supervisor (idle, as the
  // runner bypasses its run) passes that on to the feeder, which takes it only when idle.
  EXPECT_EQ(FeedDrops(trace), std::vector<uint32_t>{0x3137U}) << Joined(trace);
  for (const char* actor : {"Dropped Message Transport", "Dropped Message Shutter"}) {
    EXPECT_EQ(Count(trace, actor), 0) << actor << "\n" << Joined(trace);
  }
}

// The last pick empties the tray: the tray line drops as the sheet leaves, and the
// feeder reports the tray empty only once the transport has moved the confirmation
// distance from there (the records carry the distance counter).
TEST_P(FeedBuildTest, TheLastPickIsReportedEmptyOnlyAfterTheConfirmationDistance) {
  const int build = GetParam();
  fpgasim::Document a4;
  a4.length = kA4;
  Start(build, {a4, a4});
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  m_fpga.ClearPaperLogs();
  Run(2U);
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_controller->Seen());
  const Lines trace = End();
  EXPECT_EQ(m_controller->Command("count 0x106"), "count 1");
  EXPECT_EQ(m_controller->Command("expect 1000 0x181 0x181 0x106 0x104:2"), "ok") << Joined(m_controller->Seen());
  std::vector<fpgasim::PaperLine> drops;
  for (const fpgasim::PaperLine& l : m_fpga.PaperLines()) {
    if (l.line == 191U && !l.level) drops.push_back(l);
  }
  ASSERT_EQ(drops.size(), 1U);
  const std::vector<std::string> empty = Records(trace, "Now Tray Empty ");
  ASSERT_EQ(empty.size(), 1U) << Joined(trace);
  const double moved = static_cast<double>(static_cast<uint32_t>(RecordStamp(empty[0]) - drops[0].at.count));
  EXPECT_GE(moved, kFeedBuilds[build - 1].trayEmptyConfirm) << empty[0];
  EXPECT_LE(moved, kFeedBuilds[build - 1].trayEmptyConfirm + TicksOfTravel(build, 2.0)) << empty[0];
  NoDrops(trace);
}

// Paper put back while the empty tray waits for its confirmation: the clock is held at
// the first tick with the confirmation pending, so the paper comes well before it. No
// empty report follows for that pick; the paper added is fed, and only its own last
// pick is reported empty.
TEST_P(FeedBuildTest, PaperAddedBeforeTheConfirmationCancelsTheEmptyReport) {
  const int build = GetParam();
  fpgasim::Document a4;
  a4.length = kA4;
  Start(build, {a4, a4});
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(3U);
  ASSERT_GE(Hold("trayempty"), 0L) << Joined(m_lines);
  const uint32_t pendingAt = m_fpga.Register(1064U);
  m_fpga.LoadTray({a4});
  Release();
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_controller->Seen());
  const Lines trace = End();
  EXPECT_EQ(m_controller->Command("count 0x181"), "count 3");
  EXPECT_EQ(m_controller->Command("count 0x106"), "count 1");
  EXPECT_EQ(m_controller->Command("count 0x105"), "count 0");  // reported at start-up, before the mark
  EXPECT_EQ(m_controller->Command("expect 1000 0x181 0x181 0x181 0x106 0x104:3"), "ok")
      << Joined(m_controller->Seen());
  // The one empty report is the third pick's: far more than the confirmation distance
  // after the cancelled one.
  const std::vector<std::string> empty = Records(trace, "Now Tray Empty ");
  ASSERT_EQ(empty.size(), 1U) << Joined(trace);
  EXPECT_GT(static_cast<uint32_t>(RecordStamp(empty[0]) - pendingAt), kA4) << empty[0];
  EXPECT_EQ(Records(trace, "Wait for Tray Empty ").size(), 2U) << Joined(trace);
  NoDrops(trace);
}

// A page whose hole begins before its lead edge reaches the take-away rollers: the hole's
// start passes the UDDS sensor while the page is new, so the hole's end is timed as a
// slow edge, and the hole measured up to it is adjusted for the slow feed in the first
// build only.
TEST_P(FeedBuildTest, AHoleBeginningBeforeTheTakeawayIsMeasuredOnASlowEdge) {
  const int build = GetParam();
  fpgasim::Document holed;
  holed.length = kA4;
  holed.holeStart = 100U;  // behind the UDDS sensor when the lead edge is at the take-away
  holed.holeLength = 50U;  // its end passes the sensor after that
  fpgasim::Document a4;
  a4.length = kA4;
  Start(build, {holed, a4});
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(1U);
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_lines);
  const Lines trace = End();
  for (const char* sig : {"0x181", "0x182", "0x186"}) {
    EXPECT_EQ(m_controller->Command(std::string("count ") + sig), "count 1") << sig;
  }
  const std::vector<std::string> holes = Records(trace, "): 0x");  // every record, narrowed below
  const std::vector<std::string> adjusted = Records(trace, "Dx Adjusted Hole Size (HoleCheck) ");
  std::vector<std::string> measured;
  for (const std::string& l : holes) {
    if (l.find(" Hole Size ") != std::string::npos && l.find("Adjusted") == std::string::npos) measured.push_back(l);
  }
  ASSERT_EQ(measured.size(), 1U) << Joined(trace);
  ASSERT_EQ(adjusted.size(), 1U) << Joined(trace);
  const uint32_t hole = RecordNumber(measured[0], 0);
  const uint32_t expected = build == 1 ? static_cast<uint32_t>(hole / 1.6666666666666667) : hole;
  EXPECT_EQ(RecordNumber(adjusted[0], 0), expected) << measured[0] << "\n" << adjusted[0];
  // The trail edge seen while the page was new is also posted at once, and that post
  // finds the page still new (the timed one drives the page).
  EXPECT_EQ(FeedDrops(trace), std::vector<uint32_t>{0x316DU}) << Joined(trace);
}

// Desired gaps of 200 counts leave less than an inch between pages: every overscan is
// cut to 0 with the warning, and the capture windows of consecutive pages do not overlap.
TEST_P(FeedBuildTest, DesiredGapsOf200CountsLeaveNoOverscan) {
  const int build = GetParam();
  fpgasim::Document a4;
  a4.length = kA4;
  Start(build, {a4, a4, a4});
  Post("feed", kSetExitStacking, 0U);
  Post("feed", kSetGap, 200U, 200U, 0U);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(2U);
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_lines);
  const Lines trace = End();
  const std::vector<std::string> warn = Records(trace, "Overscan reduced due to small gap or large overscan");
  ASSERT_EQ(warn.size(), 1U) << Joined(trace);
  EXPECT_EQ(RecordNumber(warn[0], 0), 200U) << warn[0];
  EXPECT_EQ(RecordNumber(warn[0], 1), 0U) << warn[0];
  for (const char* text : {"Overscan (F_LE,R_LE) ", "Overscan (F_TE,R_TE) "}) {
    const std::vector<std::string> r = Records(trace, text);
    ASSERT_EQ(r.size(), 1U) << text << "\n" << Joined(trace);
    EXPECT_EQ(RecordNumber(r[0], 0), 0U) << r[0];
    EXPECT_EQ(RecordNumber(r[0], 1), 0U) << r[0];
  }
  const std::vector<fpgasim::CaptureWindow> windows = m_fpga.CaptureWindows();
  for (uint32_t side = 0U; side < 2U; ++side) {
    std::vector<fpgasim::CaptureWindow> mine;
    for (const fpgasim::CaptureWindow& w : windows) {
      if (w.side == side) mine.push_back(w);
    }
    ASSERT_EQ(mine.size(), 2U) << "side " << side;
    EXPECT_FALSE(mine[0].open);
    EXPECT_LE(static_cast<int32_t>(mine[0].offCount - mine[1].onCount), 0)
        << "side " << side << ": " << mine[0].offCount << " " << mine[1].onCount;
  }
  EXPECT_EQ(m_controller->Command("count 0x186"), "count 2");
  NoDrops(trace);
}

INSTANTIATE_TEST_SUITE_P(Builds, FeedBuildTest, ::testing::Values(1, 2, 3));

// Jogging after a raise of the gates with paper in the tray, per build and active-feed
// pattern: 1 and 2 make twelve alternating strokes of their length at their speed with
// the clutch high all through, no sheet reaching the UDDS sensor, and the supervisor's
// answer after the last; any other pattern is answered at once with the clutch released.
struct JogRow {
  int build;
  uint32_t pattern;
};
class FeedJogTest : public FeedTest, public ::testing::WithParamInterface<JogRow> {};

TEST_P(FeedJogTest, ActiveFeedJogsTheStackAsItsPatternSays) {
  const int build = GetParam().build;
  const uint32_t pattern = GetParam().pattern;
  fpgasim::Document a4;
  a4.length = kA4;
  m_fpga.WatchClutch();
  Start(build, {a4, a4});
  Post("feed", kSetActiveFeed, pattern);
  m_fpga.ClearPaperLogs();
  const size_t first = m_fpga.MotionLog().size();
  Post("paper", kRaiseGatesRequest, 0U);
  Post("paper", kStartActiveFeed);  // kept by the supervisor until the gates are done
  ASSERT_TRUE(Wait(1, "Enter:Jogger ")) << Joined(m_lines);
  bool clutch = true;
  for (int i = 0; i < 100 && clutch; ++i) {
    ASSERT_EQ(Do("settle"), "verdict settled");
    ASSERT_TRUE(pinsim::Get(148U, clutch));
  }
  EXPECT_FALSE(clutch);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Do("settle"), "verdict settled");
  const Lines trace = End();
  const std::vector<Stroke> strokes = Strokes(m_fpga.MotionLog(), first);
  ASSERT_GE(strokes.size(), 1U);
  // The gates' reverse stroke first.
  EXPECT_TRUE(strokes[0].reverse) << Describe(strokes);
  EXPECT_NEAR(strokes[0].to - strokes[0].from, kFeedBuilds[build - 1].gates, TicksOfTravel(build, 1.0))
      << Describe(strokes);
  EXPECT_EQ(strokes[0].topPeriod, TopPeriod(build, 0U)) << Describe(strokes);
  const std::vector<Stroke> jogs(strokes.begin() + 1, strokes.end());
  // The supervisor's wait for the jogging, from its request to the answer.
  const int asked = Find(trace, "Request Active Feed Jogger ");
  ASSERT_GE(asked, 0) << Joined(trace);
  const int answered = Find(trace, "Exit:CheckFeedPath ", asked);
  ASSERT_GE(answered, 0) << Joined(trace);
  const uint32_t answeredAt = RecordStamp(trace[static_cast<size_t>(answered)]);
  if (pattern == 1U || pattern == 2U) {
    const uint32_t length = kFeedBuilds[build - 1].jog[pattern - 1U];
    const uint32_t period = TopPeriod(build, pattern == 1U ? 4U : 5U);
    ASSERT_EQ(jogs.size(), 12U) << Describe(strokes);
    for (size_t i = 0U; i < jogs.size(); ++i) {
      EXPECT_EQ(jogs[i].reverse, i % 2U == 1U) << i << "\n" << Describe(strokes);
      EXPECT_NEAR(jogs[i].to - jogs[i].from, length, 2.0) << i << "\n" << Describe(strokes);
      EXPECT_EQ(jogs[i].topPeriod, period) << i << "\n" << Describe(strokes);
    }
    EXPECT_TRUE(ClutchHighThroughout(m_fpga.ClutchLevels(), jogs.front().from, jogs.back().to)) << Describe(strokes);
    // The supervisor's wait ends after the last stroke.
    EXPECT_GE(static_cast<int32_t>(answeredAt - jogs.back().to), 0) << trace[static_cast<size_t>(answered)];
  } else {
    EXPECT_TRUE(jogs.empty()) << Describe(strokes);
    EXPECT_EQ(answeredAt, RecordStamp(trace[static_cast<size_t>(asked)])) << "answered at once";
  }
  for (const fpgasim::PaperLine& l : m_fpga.PaperLines()) EXPECT_NE(l.line, 170U) << "a sheet reached the UDDS sensor";
  EXPECT_EQ(Count(trace, "while clearing "), 0) << Joined(trace);
  NoDrops(trace);
}

INSTANTIATE_TEST_SUITE_P(Rows, FeedJogTest,
                         ::testing::Values(JogRow{1, 1U}, JogRow{1, 2U}, JogRow{1, 3U}, JogRow{2, 1U}, JogRow{2, 2U},
                                           JogRow{2, 3U}, JogRow{3, 1U}, JogRow{3, 2U}, JogRow{3, 3U}),
                         [](const ::testing::TestParamInfo<JogRow>& info) {
                           return "Build" + std::to_string(info.param.build) + "Pattern" +
                                  std::to_string(info.param.pattern);
                         });

// Stop and halt in mover1's runner: when they come, what the page still gets.
class FeedStopTest : public FeedTest {
 protected:
  // The cause traced at the feeder's last entry to Idle.
  uint32_t IdleCause(const Lines& trace) {
    const std::vector<std::string> idle = Records(trace, "Enter:Idle (causeid,0)");
    return idle.empty() ? 0xFFFFFFFFU : RecordNumber(idle.back(), 0);
  }
  // The feeder's records with text after the last one with after.
  std::vector<std::string> RecordsAfter(const Lines& trace, const std::string& after, const std::string& text) {
    const std::vector<std::string> all = Records(trace, after);
    if (all.empty()) return {};
    const auto at = std::find(trace.begin(), trace.end(), all.back());
    std::vector<std::string> found;
    for (auto i = at; i != trace.end(); ++i) {
      if (i->find(text) != std::string::npos && i->find("AFeed") != std::string::npos) found.push_back(*i);
    }
    return found;
  }
};

// A stop right after the start finds the first page picked but short of the UDDS (the
// clutch on): it waits for that page, which is fed and reported whole; the second
// stays in the tray.
TEST_F(FeedStopTest, AStopWhileAPageIsPickedWaitsForThatPage) {
  fpgasim::Document a4;
  a4.length = kA4;
  Start(1, {a4, a4});
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(2U);
  Post("feed", kFeedStop);
  ASSERT_TRUE(Wait(1, "Stop deferred since clutch on ")) << Joined(m_lines);
  ASSERT_TRUE(ControllerGets("0x186")) << Joined(m_controller->Seen());
  ASSERT_TRUE(Wait(3, "Enter:Idle ")) << Joined(m_lines);  // power-up's two, then this one
  const Lines trace = End();
  EXPECT_EQ(IdleCause(trace), 5U) << Joined(trace);
  EXPECT_EQ(m_controller->Command("expect 1000 0x181 0x182 0x186"), "ok") << Joined(m_controller->Seen());
  for (const char* sig : {"0x181", "0x182", "0x186"}) {
    EXPECT_EQ(m_controller->Command(std::string("count ") + sig), "count 1") << sig;
  }
  EXPECT_EQ(m_controller->Command("count 0x104"), "count 0");
  const std::vector<fpgasim::DocumentState> docs = m_fpga.PaperDocuments();
  ASSERT_EQ(docs.size(), 2U);
  EXPECT_EQ(docs[1].place, fpgasim::DocumentPlace::Tray);
  EXPECT_EQ(Count(trace, "Dropped Message Feed"), 0) << Joined(trace);
}

// A stop with word 0 = 1 ends the operation at once: no page reaches the take-away.
TEST_F(FeedStopTest, AStopWithWordZeroOneEndsAtOnce) {
  fpgasim::Document a4;
  a4.length = kA4;
  Start(1, {a4, a4});
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(2U);
  Post("feed", kFeedStop, 1U);
  ASSERT_TRUE(Wait(3, "Enter:Idle ")) << Joined(m_lines);  // power-up's two, then this one
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Do("settle"), "verdict settled");
  const Lines trace = End();
  EXPECT_EQ(IdleCause(trace), 5U) << Joined(trace);
  EXPECT_EQ(Records(trace, "Stop deferred since clutch on ").size(), 0U) << Joined(trace);
  const std::vector<std::string> idle = RecordsAfter(trace, "Enter:Waiting", "Enter:Idle ");
  ASSERT_EQ(idle.size(), 1U) << Joined(trace);
  // The clutch let go before the picked page reached the UDDS sensor (-125): it stands.
  const std::vector<fpgasim::DocumentState> docs = m_fpga.PaperDocuments();
  ASSERT_EQ(docs.size(), 2U);
  EXPECT_LT(docs[0].lead, -125.0);
  EXPECT_EQ(docs[1].place, fpgasim::DocumentPlace::Tray);
  for (const char* sig : {"0x181", "0x182", "0x186", "0x104"}) {
    EXPECT_EQ(m_controller->Command(std::string("count ") + sig), "count 0") << sig;
  }
}

// A halt while a page is on the take-away closes that page towards the controller and
// the imprinter once, and nothing follows it.
TEST_F(FeedStopTest, AHaltDuringAPageClosesItOnce) {
  fpgasim::Document a4;
  a4.length = kA4;
  Start(1, {a4, a4});
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(2U);
  ASSERT_TRUE(ControllerGets("0x181")) << Joined(m_controller->Seen());
  ASSERT_EQ(m_printer->Command("mark"), "ok");
  Post("feed", kFeedHalt);
  ASSERT_TRUE(Wait(3, "Enter:Idle ")) << Joined(m_lines);  // power-up's two, then this one
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Do("settle"), "verdict settled");  // the page leaves the path
  const Lines trace = End();
  EXPECT_EQ(IdleCause(trace), 6U) << Joined(trace);
  EXPECT_EQ(m_controller->Command("expect 1000 0x181 0x182 0x186"), "ok") << Joined(m_controller->Seen());
  for (const char* sig : {"0x181", "0x182", "0x186"}) {
    EXPECT_EQ(m_controller->Command(std::string("count ") + sig), "count 1") << sig;
  }
  EXPECT_EQ(m_controller->Command("count 0x104"), "count 0");
  EXPECT_EQ(m_printer->Command("expect 1000 0x367 0x362"), "ok") << Joined(m_printer->Seen());
  EXPECT_EQ(m_printer->Command("count 0x367"), "count 1");
  EXPECT_EQ(m_printer->Command("count 0x362"), "count 1");
}

// The settings do not depend on the build: they are checked in mover1's runner, the
// fields read back with the program idle.
class FeedSettingsTest : public FeedTest {};

constexpr uint32_t kSetMag = 0x3129U, kSetMaxPage = 0x312CU;
constexpr uint32_t kDecrPrinterIndex = 0x312FU, kSetCaptDpi = 0x313DU;
constexpr uint32_t kDecrBatchCount = 0x3142U, kIncrPrinterIndex = 0x269U;

// Each row's commands in turn, then the fields they must leave; the rows run in one
// program, so a row starts from what the rows before it left.
TEST_F(FeedSettingsTest, EachSettingIsStoredAsItsRulesSay) {
  const auto post = [](uint32_t sig, uint32_t w0 = 0U, uint32_t w1 = 0U) {
    return "post feed " + std::to_string(sig) + " " + std::to_string(w0) + " " + std::to_string(w1) + " 0";
  };
  const struct {
    const char* what;
    std::vector<std::string> commands;
    std::vector<std::pair<const char*, long>> fields;
  } kRows[] = {
      {"a magnification of 0 is stored as 1", {post(kSetMag, 0U)}, {{"Mag", 1}}},
      {"a magnification of 3 is kept", {post(kSetMag, 3U)}, {{"Mag", 3}}},
      {"a capture dpi of 0 is stored as 300", {post(kSetCaptDpi, 0U)}, {{"CaptDpi", 300}}},
      {"a capture dpi of 200 is kept", {post(kSetCaptDpi, 200U)}, {{"CaptDpi", 200}}},
      {"a seed above its maximum is stored", {post(kSetPrinterIndex, 5U, 3U)}, {{"PrinterIndex", 5}, {"PrinterIndexMax", 3}}},
      {"a short maximum page is stored", {post(kSetMaxPage, 279U)}, {{"MaxPageLength", 279}}},
      {"280 is no longer short", {post(kSetMaxPage, 280U)}, {{"MaxPageLength", 280}}},
      {"exit stacking 2 is stored", {post(kSetExitStacking, 2U)}, {{"ExitStacking", 2}}},
      {"front and rear capture adjustments",
       {"captadj front 11 12 13", "captadj rear -4 -5 -6"},
       {{"F_LE", 11}, {"F_TE", 12}, {"FrontCaptAdj", 13}, {"R_LE", -4}, {"R_TE", -5}, {"RearCaptAdj", -6}}},
      {"side 2 changes neither side",
       {"captadj 2 21 22 23"},
       {{"F_LE", 11}, {"F_TE", 12}, {"FrontCaptAdj", 13}, {"R_LE", -4}, {"R_TE", -5}, {"RearCaptAdj", -6}}},
      {"a decrement at 1 gives the maximum, a count of 0 acting as 1",
       {post(kSetPrinterIndex, 1U, 4U), post(kDecrPrinterIndex, 0U)},
       {{"PrinterIndex", 4}}},
      {"an increment at the maximum gives 1", {post(kIncrPrinterIndex, 0U)}, {{"PrinterIndex", 1}}},
      {"two decrements from 1 pass the maximum", {post(kDecrPrinterIndex, 2U)}, {{"PrinterIndex", 3}}},
      {"three increments from 3 roll over once", {post(kIncrPrinterIndex, 3U)}, {{"PrinterIndex", 2}}},
      {"the pages fed never go below 0", {post(kSetPageCount, 5U), post(kDecrBatchCount)}, {{"BatchFed", 0}}},
      {"the time-out action outside an operation", {post(kSetTimeoutAction, 7U)}, {{"TimeoutAction", 7}}},
  };
  Start(1, {});
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  for (const auto& row : kRows) {
    for (const std::string& c : row.commands) ASSERT_EQ(Do(c), "verdict posted") << row.what << ": " << c;
    const std::map<std::string, long> parm = Parm();
    for (const auto& f : row.fields) {
      const auto at = parm.find(f.first);
      ASSERT_NE(at, parm.end()) << row.what << ": " << f.first;
      EXPECT_EQ(at->second, f.second) << row.what << ": " << f.first;
    }
  }
  // The bad seed is printed once with the index and refused to the controller.
  EXPECT_TRUE(ControllerGets("0x160:1115:245:0")) << Joined(m_controller->Seen());
  EXPECT_TRUE(Wait(1, "Stacking Param value unexpected "));
  EXPECT_TRUE(Wait(1, "Batch Pages decrement(old,new) "));
  const Lines trace = End();
  EXPECT_EQ(Count(m_lines, "ERROR: Bad seed for PrinterIndex (5) "), 1) << Joined(m_lines);
  EXPECT_EQ(Count(m_lines, "WARNING: m_Parm.MaxPageLength is very small !!!!!!!"), 1) << Joined(m_lines);
  EXPECT_EQ(m_controller->Command("count 0x160:1115"), "count 1");
  const std::vector<std::string> stacking = Records(trace, "Stacking Param value unexpected ");
  ASSERT_EQ(stacking.size(), 1U) << Joined(trace);
  EXPECT_EQ(RecordNumber(stacking[0], 0), 2U) << stacking[0];
  const std::vector<std::string> batch = Records(trace, "Batch Pages decrement(old,new) ");
  ASSERT_EQ(batch.size(), 1U) << Joined(trace);
  EXPECT_EQ(RecordNumber(batch[0], 0), 0U) << batch[0];
  EXPECT_EQ(RecordNumber(batch[0], 1), 0U) << batch[0];
  NoDrops(trace);
}

// A count of up to 2^32 - 1 steps of the printer index from the controller is taken at
// once, with one warning record, and lands where that many single steps would: the
// feeder answers the next request at once.
TEST_F(FeedSettingsTest, AHugeIndexStepCountIsTakenAtOnce) {
  constexpr uint32_t kDecrSharedPrinterIndex = 0x268U;
  const struct {
    const char* what;
    uint32_t sig;
    uint32_t seed;
    uint32_t max;
    uint32_t count;
    long index;  // counted apart from the program
  } kRows[] = {
      {"65 increments from 5 of 9", kIncrPrinterIndex, 5U, 9U, 65U, 7},
      {"2^32 - 1 increments from 5 of 9", kIncrPrinterIndex, 5U, 9U, 0xFFFFFFFFU, 8},
      {"2^32 - 1 decrements from 5 of 9", kDecrSharedPrinterIndex, 5U, 9U, 0xFFFFFFFFU, 2},
      {"4e9 increments from 7 of nine digits", kIncrPrinterIndex, 7U, 999999999U, 4000000000U, 11},
      {"4e9 decrements from 7 of nine digits", kDecrSharedPrinterIndex, 7U, 999999999U, 4000000000U, 3},
  };
  Start(1, {});
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(Do("post feed " + std::to_string(kSetPrinterIndex) + " " + std::to_string(row.seed) + " " +
                 std::to_string(row.max) + " 0"),
              "verdict posted");
    ASSERT_EQ(Do("post feed " + std::to_string(row.sig) + " " + std::to_string(row.count) + " 0 0"), "verdict posted");
    EXPECT_EQ(Parm()["PrinterIndex"], row.index);
  }
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  ASSERT_EQ(m_controller->Command("send 0x266 0 0 0"), "ok");
  EXPECT_TRUE(ControllerGets("0x11B")) << Joined(m_controller->Seen());
  const Lines trace = End();
  EXPECT_EQ(Records(trace, "WARN: PrinterIndex steps taken at once (count,old) ").size(), 5U) << Joined(trace);
  EXPECT_LT(Records(trace, "PrinterIndex increment(old,new) ").size(), 10U);
  EXPECT_LT(Records(trace, "PrinterIndex decrement(old,new) ").size(), 10U);
}

// During an operation (waiting for paper, no time-out): the time-out action is dropped;
// the imprinter text of the full 84 bytes reaches the page's document information, one
// of 60 bytes never arrives.
TEST_F(FeedSettingsTest, DuringAnOperationTheTimeoutActionIsDroppedAndOnlyAFullTextIsTaken) {
  Start(1, {});
  Post("feed", kSetTimeoutAction, 7U);
  Post("feed", kSetTimeout, 0U, 0U);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(1U);
  ASSERT_TRUE(Wait(1, "Enter:Waiting")) << Joined(m_lines);
  Post("feed", kSetTimeoutAction, 9U);
  ASSERT_EQ(m_controller->Command("text 0x26C 84 FIRST"), "ok");
  ASSERT_EQ(m_controller->Command("text 0x26C 60 SECOND"), "ok");
  // The link keeps order: once the elevator setting after them is traced, both texts
  // have been through the mailbox.
  ASSERT_EQ(m_controller->Command("send 0x26B 1 0 0"), "ok");
  ASSERT_TRUE(Wait(1, "Elevator ")) << Joined(m_lines);
  EXPECT_EQ(Parm()["TimeoutAction"], 7);
  fpgasim::Document a4;
  a4.length = kA4;
  m_fpga.LoadTray({a4});
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_controller->Seen());
  const std::vector<DocInfo> infos = DocInfos(*m_controller);
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_EQ(infos[0].docId, 101U);
  EXPECT_EQ(infos[0].text, "FIRST");
  const Lines trace = End();
  // (The supervisor, which the runner bypasses, may ask for other things meanwhile.)
  int dropped = 0;
  for (const std::string& l : Records(trace, "Dropped Message ")) dropped += RecordNumber(l, 1) == kSetTimeoutAction;
  EXPECT_EQ(dropped, 1) << Joined(trace);
  EXPECT_EQ(Records(trace, "Set Timeout Action (var, 0) ").size(), 1U) << Joined(trace);
}

// The inactivity time-out with an empty tray: from the feeder's start to its end in
// ticks (the operations probe), the controller's notice and event, and the idle cause.
// A time-out of 0 s is the short one; a disabled one never ends the wait.
struct TimeoutRow {
  uint32_t enable;
  uint32_t seconds;
  uint32_t ticks;  // 0: no time-out within 2000 ticks
};
class FeedTimeoutTest : public FeedSettingsTest, public ::testing::WithParamInterface<TimeoutRow> {};

TEST_P(FeedTimeoutTest, AnEmptyTrayTimesOutAfterTheSetTime) {
  const TimeoutRow row = GetParam();
  Start(1, {});
  Post("feed", kSetTimeout, row.enable, row.seconds);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(1U);
  if (row.ticks != 0U) {
    ASSERT_TRUE(ControllerGets("0x102")) << Joined(m_controller->Seen());
    ASSERT_EQ(Do("settle"), "verdict settled");  // the probe samples the end at the next tick
  } else {
    for (int i = 0; i < 21; ++i) ASSERT_EQ(Do("settle"), "verdict settled");
  }
  const std::vector<std::pair<uint32_t, uint32_t>> ops = Operations();
  ASSERT_EQ(ops.size(), 1U) << Joined(m_lines);
  const Lines trace = End();
  if (row.ticks != 0U) {
    ASSERT_NE(ops[0].second, 0U) << Joined(m_lines);
    EXPECT_EQ(ops[0].second - ops[0].first, row.ticks) << ops[0].first << " " << ops[0].second;
    EXPECT_EQ(m_controller->Command("count 0x102"), "count 1");
    EXPECT_EQ(m_controller->Command("count 0x160:1059:0:0"), "count 1");
    EXPECT_EQ(m_controller->Command("expect 1000 0x102 0x160:1059:0:0"), "ok");
    const std::vector<std::string> idle = Records(trace, "Enter:Idle (causeid,0)");
    ASSERT_FALSE(idle.empty()) << Joined(trace);
    EXPECT_EQ(RecordNumber(idle.back(), 0), 2U) << idle.back();
  } else {
    EXPECT_EQ(ops[0].second, 0U) << "ended at " << ops[0].second;
    EXPECT_EQ(m_controller->Command("count 0x102"), "count 0");
    EXPECT_EQ(m_controller->Command("count 0x160:1059"), "count 0");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FeedTimeoutTest,
                         ::testing::Values(TimeoutRow{1U, 1U, 1000U}, TimeoutRow{1U, 0U, 50U},
                                           TimeoutRow{0U, 1U, 0U}),
                         [](const ::testing::TestParamInfo<TimeoutRow>& info) {
                           return "Enable" + std::to_string(info.param.enable) + "Seconds" +
                                  std::to_string(info.param.seconds);
                         });

}  // namespace
