// The feeder's diagnostic side: the gap log and its export, the gap dump, the
// statistics at the end of an operation, the diagnostic requests, pings and the debug
// forwarding, and the diagnostic actions selected by DebugCtrl. The computations are
// tried on values handed to them; the rest in the scenario runner on fpgasim's paper
// path, with the fake controller.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Mov/gen/AFeed.h"
#include "sim/pinsim/lib/pinsim.h"
#include "tests/Mov/control/support/feed_fixture.h"
#include "tests/platform/qp/support/framework_fixture.h"

namespace {

using mov_test::Count;
using mov_test::FeedRunnerTest;
using mov_test::Find;
using mov_test::Joined;
using mov_test::Lines;
using mov_test::kFeedStart, mov_test::kFeedStop, mov_test::kA4;

constexpr uint32_t kGapDump = 0x3118U, kPing = 0x3101U, kDebug0 = 0x3160U, kDebug4 = 0x3164U, kDebug5 = 0x3165U;
constexpr uint32_t kDebug1Shared = 0x310U, kGapLogRq = 0x267U, kDiagInfoRq = 0x266U;
constexpr uint32_t kClutchOn = 0x263U, kClutchOff = 0x262U;
constexpr uint32_t kS0Lead = 0x3119U, kS0Trail = 0x311AU;

// ---- on values handed to the computations ----

class GapLogTest : public FrameworkTest {};

TEST_F(GapLogTest, TheExportHoldsWholeEntriesOfAtMostFiveHundredPages) {
  std::vector<uint32_t> log(AFeed::kGapLogSize);
  for (uint32_t i = 0U; i < log.size(); ++i) log[i] = 300U + i;
  log[0] = 777U;  // page 501's gap, written over the first entry
  struct Row {
    uint32_t fed;
    uint32_t capacity;
    uint32_t entries;  // whole entries in the text
    bool limited;      // the console says so
  };
  // 500 entries of "NNN\n": 2000 characters; 1024 bytes hold 255 of them and the zero.
  const Row rows[] = {{3U, 1024U, 3U, false},   {501U, 4096U, 500U, false}, {900U, 4096U, 500U, false},
                      {500U, 1024U, 255U, true}, {2U, 8U, 1U, true},         {2U, 9U, 2U, false},
                      {0U, 1024U, 0U, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE("fed " + std::to_string(r.fed) + " capacity " + std::to_string(r.capacity));
    std::vector<char> buffer(r.capacity, 'x');
    uint32_t fed = r.fed;
    std::string console;
    uint32_t length = 0U;
    {
      StdoutCapture capture;
      length = AFeed::FormatGapLog(log.data(), fed, buffer.data(), r.capacity);
      fflush(stdout);
      console = capture.Text();
    }
    EXPECT_EQ(fed, 0U);
    std::string expected;
    for (uint32_t i = 0U; i < r.entries; ++i) expected += std::to_string(log[i]) + "\n";
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(std::string(buffer.data()), expected);
    EXPECT_LT(length, r.capacity);
    EXPECT_EQ(console.find("GetGapLogData() space limitation \n") != std::string::npos, r.limited) << console;
  }
}

// Pages per minute: over the duration, less the time-out after a transport time-out;
// 0 where that time is not positive.
TEST(FeedStatisticsTest, PagesPerMinuteAreZeroWithoutAPositiveTime) {
  const struct {
    uint32_t fed, ms, cause, timeoutSec;
    double ppm;
    uint32_t x100;
  } rows[] = {
      {3U, 0U, 3U, 1U, 0.0, 0U},          {3U, 999U, 2U, 1U, 0.0, 0U},     {3U, 1000U, 2U, 1U, 0.0, 0U},
      {3U, 60000U, 3U, 1U, 3.0, 300U},    {3U, 61000U, 2U, 1U, 3.0, 300U}, {0U, 0U, 5U, 0U, 0.0, 0U},
      {10U, 30000U, 5U, 9U, 20.0, 2000U},
  };
  for (const auto& r : rows) {
    double ppm = -1.0;
    uint32_t x100 = 1U;
    AFeed::PagesPerMinute(r.fed, r.ms, r.cause, r.timeoutSec, ppm, x100);
    EXPECT_DOUBLE_EQ(ppm, r.ppm) << r.ms << " ms, cause " << r.cause;
    EXPECT_EQ(x100, r.x100) << r.ms << " ms, cause " << r.cause;
  }
}

// ---- in the scenario runner ----

class FeedDiagTest : public FeedRunnerTest {
 protected:
  std::vector<uint8_t> Shown(uint32_t sig) {
    const std::string shown = m_controller->Command("show " + std::to_string(sig));
    std::vector<uint8_t> bytes;
    if (shown.rfind("shown ", 0) != 0) return bytes;
    for (size_t at = 6U; at + 2U <= shown.size(); at += 2U) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(shown.substr(at, 2U), nullptr, 16)));
    }
    return bytes;
  }
  // The text and the length word of the last 0x11E.
  std::pair<std::string, uint32_t> LogText() {
    const std::vector<uint8_t> b = Shown(0x11EU);
    if (b.size() != 1032U) return {"size " + std::to_string(b.size()), 0xFFFFFFFFU};
    const uint32_t length = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
    return {std::string(reinterpret_cast<const char*>(b.data() + 8)), length};
  }
  void Send(uint32_t sig, uint32_t w0 = 0U, uint32_t w1 = 0U, uint32_t w2 = 0U) {
    std::ostringstream c;
    c << "send " << sig << " " << w0 << " " << w1 << " " << w2;
    ASSERT_EQ(m_controller->Command(c.str()), "ok") << c.str();
  }
  Lines Since(size_t mark) const { return Lines(m_lines.begin() + static_cast<long>(mark), m_lines.end()); }
  std::map<std::string, long> ParmNow() { return Parm(); }
  // The gap channel's records in order, as (index, gap).
  std::vector<std::pair<uint32_t, uint32_t>> GapRecords() {
    const size_t from = m_lines.size();
    EXPECT_EQ(Do("channel 1").rfind("verdict channel ", 0), 0U);
    std::vector<std::pair<uint32_t, uint32_t>> records;
    for (size_t i = from; i < m_lines.size(); ++i) {
      const size_t at = m_lines[i].find("): ");
      unsigned hexIndex = 0U, index = 0U, hexGap = 0U, gap = 0U;
      if (m_lines[i].rfind("channel ", 0) == 0 && at != std::string::npos &&
          sscanf(m_lines[i].c_str() + at + 3U, "%x %u %x %u", &hexIndex, &index, &hexGap, &gap) == 4) {
        records.emplace_back(index, gap);
      }
    }
    return records;
  }
};

// After three pages the controller gets the gap log once: 0 and the two measured gaps;
// the dump shows the same; a second request is empty; during an operation the request
// is refused. A start after the complete batch ends at once with 0 pages per minute.
TEST_F(FeedDiagTest, TheGapLogIsExportedOnceAfterAnOperation) {
  fpgasim::Document a4;
  a4.length = kA4;
  StartFeed(1, {a4, a4, a4}, false);
  Run(3U);
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_lines);
  ASSERT_TRUE(Wait(1, "End Batch (Fed, BatchFed) ")) << Joined(m_lines);
  size_t known = GapRecords().size();
  size_t mark = m_lines.size();
  Post("feed", kGapDump, 0U);
  EXPECT_EQ(Do("settle"), "verdict settled");
  Lines dump = Since(mark);
  ASSERT_GE(Find(dump, "Pages:\t3\t500"), 0) << Joined(dump);
  std::vector<uint32_t> gaps;
  for (const std::string& l : dump) {
    unsigned i = 0U, g = 0U;
    if (sscanf(l.c_str(), "Gap:\t%u\t%u", &i, &g) == 2) gaps.push_back(g);
  }
  ASSERT_EQ(gaps.size(), 3U) << Joined(dump);
  EXPECT_EQ(gaps[0], 0U);
  // The dump traces every page's entry on the gap channel.
  const auto Traced = [&](size_t from) {
    const std::vector<std::pair<uint32_t, uint32_t>> records = GapRecords();
    EXPECT_EQ(records.size(), from + 3U);
    for (uint32_t i = 0U; i < 3U && from + i < records.size(); ++i) {
      EXPECT_EQ(records[from + i], std::make_pair(i, gaps[i])) << i;
    }
    return records.size();
  };
  known = Traced(known);
  mark = m_lines.size();
  Post("feed", kGapDump, 1U);
  EXPECT_EQ(Do("settle"), "verdict settled");
  dump = Since(mark);
  EXPECT_EQ(Count(dump, "Gap:\t"), 2) << Joined(dump);  // only the entries that are not 0
  (void)Traced(known);  // yet every page's entry is traced, the zero one too

  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Send(kGapLogRq);
  ASSERT_TRUE(ControllerGets("0x11E")) << Joined(m_controller->Seen());
  std::pair<std::string, uint32_t> text = LogText();
  const std::string expected =
      "0\n" + std::to_string(gaps[1]) + "\n" + std::to_string(gaps[2]) + "\n";
  EXPECT_EQ(text.first, expected);
  EXPECT_EQ(text.second, expected.size());
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Send(kGapLogRq);
  ASSERT_TRUE(ControllerGets("0x11E")) << Joined(m_controller->Seen());
  text = LogText();
  EXPECT_EQ(text.first, "");
  EXPECT_EQ(text.second, 0U);

  // The batch is complete: a start without a new count ends at once, with 0 per minute.
  mark = m_lines.size();
  Post("feed", kFeedStart);
  ASSERT_TRUE(Wait(2, "End Batch (Fed, BatchFed) ")) << Joined(m_lines);
  EXPECT_EQ(Do("settle"), "verdict settled");
  EXPECT_GE(Find(Since(mark), "Operation PPM = 0.000000 (0 pages)"), 0) << Joined(Since(mark));

  // An operation waiting for a page refuses the request.
  Post("feed", 0x312EU, 5U);
  Post("feed", kFeedStart);
  ASSERT_TRUE(Wait(1, "Enter:Waiting ")) << Joined(m_lines);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  mark = m_lines.size();
  Send(kGapLogRq);
  ASSERT_TRUE(ControllerGets("0x160:1115:246")) << Joined(m_controller->Seen());
  EXPECT_EQ(Do("settle"), "verdict settled");
  EXPECT_EQ(m_controller->Command("count 0x11E"), "count 0");
  EXPECT_GE(Find(Since(mark), "ERROR: RQ Gap Log while active (0x267"), 0) << Joined(Since(mark));
  Post("feed", kFeedStop);
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "Dropped Message Feed"), 0) << Joined(trace);
}

// The diagnostic requests and developer signals: 0x11B, the clutch, the ping, the
// take-away distance, DebugCtrl and a simulated page.
TEST_F(FeedDiagTest, TheDiagnosticRequestsAnswerAndAct) {
  StartFeed(1, {}, false);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Send(kDiagInfoRq);
  ASSERT_TRUE(ControllerGets("0x11B:0:0:0")) << Joined(m_controller->Seen());
  Send(kClutchOn);
  EXPECT_EQ(Do("settle"), "verdict settled");
  bool clutch = false;
  ASSERT_TRUE(pinsim::Get(148U, clutch));
  EXPECT_TRUE(clutch);
  Send(kClutchOff);
  EXPECT_EQ(Do("settle"), "verdict settled");
  ASSERT_TRUE(pinsim::Get(148U, clutch));
  EXPECT_FALSE(clutch);

  size_t mark = m_lines.size();
  Post("feed", kPing, 1U, 2U, 3U);
  Post("feed", kDebug4, 500U);
  Post("feed", kDebug5, 7U, 9U);
  const std::map<std::string, long> parm = ParmNow();
  Lines seen = Since(mark);
  EXPECT_GE(Find(seen, "AFeed Ping (0x3101)DATA (0x1,0x2,0x3)"), 0) << Joined(seen);
  EXPECT_GE(Find(seen, "AFeed Debug -- not for product use (0x3164) DATA (0x1f4,0x0,0x0)"), 0) << Joined(seen);
  EXPECT_GE(Find(seen, "LeToTakeway     = 208"), 0) << Joined(seen);
  EXPECT_EQ(parm.at("LeToTakeaway"), 500);
  EXPECT_EQ(parm.at("DebugCtrl"), 7);

  // A one-inch page simulated while the transport runs: its lead edge now, its trail
  // edge 267 counts later.
  Post("transport", 0x3203U);
  mark = m_lines.size();
  Post("feed", kDebug0, 100U);
  ASSERT_TRUE(Wait(1, "[TE] UDDS SIM ")) << Joined(m_lines);
  seen = Since(mark);
  EXPECT_GE(Find(seen, "AFeed Debug -- Sim Doc LE (nInches=100, dx=267)"), 0) << Joined(seen);
  EXPECT_GE(Find(seen, "AFeed Debug -- Sim Doc TE"), 0) << Joined(seen);
  (void)End();
}

// A one-inch page simulated while the transport runs, in every build: its trail edge
// comes one inch of the build's counts after its lead edge.
class SimulatedPageTest : public FeedDiagTest, public ::testing::WithParamInterface<int> {};

TEST_P(SimulatedPageTest, ADebugPageIsOneInchOfTheBuildsCounts) {
  const int build = GetParam();
  StartFeed(build, {}, false);
  Post("transport", 0x3203U);
  const size_t mark = m_lines.size();
  Post("feed", kDebug0, 100U);
  ASSERT_TRUE(Wait(1, "[TE] UDDS SIM ")) << Joined(m_lines);
  const Lines seen = Since(mark);
  const std::string le =
      "AFeed Debug -- Sim Doc LE (nInches=100, dx=" + std::to_string(build == 2 ? 254 : 267) + ")";
  EXPECT_GE(Find(seen, le), 0) << Joined(seen);
  EXPECT_GT(Find(seen, "AFeed Debug -- Sim Doc TE"), Find(seen, le)) << Joined(seen);
  (void)End();
}

INSTANTIATE_TEST_SUITE_P(Builds, SimulatedPageTest, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) { return "mover" + std::to_string(info.param); });

// The feed information request reports the tray and the two sensors as they are: a
// tray with paper, the take-away sensor's edges (posted: these builds wire no line to
// it), then a page held on its way past the ultrasonic sensor.
TEST_F(FeedDiagTest, TheFeedInformationCarriesTheTrayAndSensorFlags) {
  fpgasim::Document a4;
  a4.length = kA4;
  StartFeed(1, {a4, a4}, false);
  const struct {
    uint32_t post;  // 0: none
    const char* info;
  } rows[] = {{0U, "0x11B:1:0:0"}, {kS0Lead, "0x11B:1:1:0"}, {kS0Trail, "0x11B:1:0:0"}};
  for (const auto& r : rows) {
    if (r.post != 0U) Post("feed", r.post);
    ASSERT_EQ(m_controller->Command("mark"), "ok");
    Send(kDiagInfoRq);
    EXPECT_TRUE(ControllerGets(r.info)) << r.info << " " << Joined(m_controller->Seen());
  }
  Run(1U);
  ASSERT_EQ(Do("hold page").rfind("verdict held ", 0), 0U) << Joined(m_lines);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Send(kDiagInfoRq);
  EXPECT_TRUE(ControllerGets("0x11B:1:0:1")) << Joined(m_controller->Seen());
  ASSERT_EQ(Do("release"), "verdict released");
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_lines);
  (void)End();
}

// The diagnostic actions DebugCtrl selects, each in its own runner: at its place in a
// page, event 6008 with the action's number and the transport's debug action (which
// halts the motor, so the page goes no further).
class DiagActionTest : public FeedDiagTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DiagActionTest, TheSelectedActionRunsAtItsPlace) {
  const uint32_t n = GetParam();
  fpgasim::Document a4;
  a4.length = kA4;
  StartFeed(1, {a4}, false);
  Post("feed", 0x3133U, 1U);  // exit stacking: the exit-speed signals come
  Post("feed", kDebug5, n);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  const size_t mark = m_lines.size();
  Run(1U);
  ASSERT_TRUE(ControllerGets("0x160:6008:" + std::to_string(n))) << Joined(m_controller->Seen());
  EXPECT_EQ(Do("settle"), "verdict settled");
  EXPECT_GE(Find(Since(mark), "ATransport Debug Action -- not for product use (0x3226)"), 0) << Joined(Since(mark));
  EXPECT_EQ(m_controller->Command("count 0x160:6008"), "count 1");
  (void)End();
}

INSTANTIATE_TEST_SUITE_P(Places, DiagActionTest, ::testing::Values(3U, 4U, 8U));

// The debug forwarding reaches the actor whose range holds word 0, bounds included;
// other values reach nobody.
TEST_F(FeedDiagTest, DebugSignalsReachOnlyTheirRangesActors) {
  StartFeed(1, {}, false);
  // What each receiver shows: a console line, or a trace record of its module.
  const struct {
    uint32_t sig;
    const char* console;
    const char* module;
    const char* record;
  } rows[] = {
      {0x3100U, "Feed Dropped Message (0x3100)", nullptr, nullptr},
      {0x3167U, "Feed Dropped Message (0x3167)", nullptr, nullptr},
      {0x3200U, "Transport Dropped Message (0x3200)", nullptr, nullptr},
      {0x3226U, "ATransport Debug Action -- not for product use (0x3226)", nullptr, nullptr},
      {0x3700U, "Paper Dropped Message (0x3700)", nullptr, nullptr},
      {0x3723U, nullptr, "APaper", "Request Active Feed Jogger "},
      {0x3800U, "Shutter Dropped Message (0x3800)", nullptr, nullptr},
      {0x381DU, nullptr, "AShutter", "Ignore (sig,0) "},
      {0x3C00U, "Udds Dropped Message (0x3C00)", nullptr, nullptr},
      {0x3C13U, nullptr, "AUdds", "IDLE threshold"},
      {0x3168U, nullptr, nullptr, nullptr},
      {0x3227U, nullptr, nullptr, nullptr},
      {0x3724U, nullptr, nullptr, nullptr},
      {0x381EU, nullptr, nullptr, nullptr},
      {0x3C14U, nullptr, nullptr, nullptr},
      {0x4001U, nullptr, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sig);
    int before = -1;
    if (r.module != nullptr) {
      (void)sscanf(Do(std::string("count ") + r.module + " " + r.record).c_str(), "verdict count %d", &before);
    }
    const size_t mark = m_lines.size();
    Send(kDebug1Shared, r.sig, 0U, 0U);
    EXPECT_EQ(Do("settle"), "verdict settled");
    const Lines seen = Since(mark);
    char line[80];
    snprintf(line, sizeof line, "AFeed Debug -- not for product use (0x310) DATA (0x%x,0x0,0x0)", r.sig);
    EXPECT_GE(Find(seen, line), 0) << Joined(seen);
    if (r.console != nullptr) {
      EXPECT_GE(Find(seen, r.console), 0) << Joined(seen);
    } else if (r.module != nullptr) {
      int n = -1;
      (void)sscanf(Do(std::string("count ") + r.module + " " + r.record).c_str(), "verdict count %d", &n);
      EXPECT_EQ(n, before + 1) << r.record;
    } else {
      EXPECT_EQ(Count(seen, "Dropped Message"), 0) << Joined(seen);
      EXPECT_EQ(Count(seen, "Debug Action"), 0) << Joined(seen);
    }
  }
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "Debug Only (msg,0) "), 16) << Joined(trace);
}

// The relay sends standard events: a receiver whose event is longer (the double-feed
// sensor's configuration, the feeder's capture adjustment) drops it with a record of
// the short length, and no bytes beyond what was sent reach the sensor's registers or
// the feeder's settings.
TEST_F(FeedDiagTest, ARelayedEventShorterThanItsLayoutIsDropped) {
  StartFeed(1, {}, false);
  const auto count = [this](const char* module, const char* record) {
    int n = -1;
    (void)sscanf(Do(std::string("count ") + module + " " + record).c_str(), "verdict count %d", &n);
    return n;
  };
  const int configured = count("AUdds", "UDDS configured");
  std::vector<uint32_t> sensor;
  for (uint32_t r = 776U; r <= 806U; ++r) sensor.push_back(r);
  m_fpga.ClearRecords();
  Send(kDebug1Shared, 0x3C08U, 0xFFFFFFFFU, 0xFFFFFFFFU);
  ASSERT_EQ(Do("settle"), "verdict settled");
  EXPECT_EQ(count("AUdds", "UDDS configured"), configured);
  size_t writes = 0U;
  for (const fpgasim::Access& a : m_fpga.Accesses(sensor)) writes += a.write ? 1U : 0U;
  EXPECT_EQ(writes, 0U) << "the sensor's registers were written";
  EXPECT_EQ(count("AUdds", "0x00003C08      15368 0x00000010         16 ERROR: Short event dropped (sig,len) "), 1);
  const std::map<std::string, long> before = Parm();
  Send(kDebug1Shared, 0x3125U, 0U, 5U);
  ASSERT_EQ(Do("settle"), "verdict settled");
  const std::map<std::string, long> after = Parm();
  for (const char* field : {"F_LE", "F_TE", "FrontCaptAdj"}) EXPECT_EQ(after.at(field), before.at(field)) << field;
  EXPECT_EQ(count("AFeed", "0x00003125      12581 0x00000010         16 ERROR: Short event dropped (sig,len) "), 1);
  (void)End();
}

// A signal no state of an actor takes: the drop line spells it in capitals for the
// feeder, the capture windows, the supervisor and the double-feed sensor, in small
// letters for the others.
TEST_F(FeedDiagTest, EachActorsDropLineSpellsTheSignalItsOwnWay) {
  StartFeed(1, {}, false);
  const struct {
    const char* actor;
    uint32_t sig;
    const char* line;
  } rows[] = {
      {"feed", 0x31FFU, "Feed Dropped Message (0x31FF)"},
      {"shutter", 0x38FFU, "Shutter Dropped Message (0x38FF)"},
      {"udds", 0x3CFFU, "Udds Dropped Message (0x3CFF)"},
      {"paper", 0x37FFU, "Paper Dropped Message (0x37FF)"},
      {"transport", 0x32FFU, "Transport Dropped Message (0x32ff)"},
      {"taskone", 0x40FFU, "TaskOne Dropped Message (0x40ff)"},
  };
  for (const auto& r : rows) {
    const size_t mark = m_lines.size();
    Post(r.actor, r.sig);
    EXPECT_EQ(Do("settle"), "verdict settled");
    EXPECT_GE(Find(Since(mark), r.line), 0) << r.actor << "\n" << Joined(Since(mark));
  }
  (void)End();
}

}  // namespace
