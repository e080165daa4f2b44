// The FPGA simulator's paper path: documents of a tray against the line histories they
// give (tray 191, UDDS 170, cameras 136 and 137) and the edges they pass the take-away
// rollers with, the clutch driven on line 148 as the program drives it, the transport
// moved by the control interface (exact counts) or in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/libpins/pin_table_sim.h"
#include "platform/settings/scanner_settings.h"
#include "tests/Mov/hwi/hwi_fixture.h"
#include "tests/Shared/gen/support/child_process.h"

namespace {

using fpgasim::Document;

// One move of the transport: the clutch level, the direction and the counts.
struct Move {
  bool clutch;
  bool forward;
  uint32_t counts;
};

Document Plain(uint32_t length) {
  Document d;
  d.length = length;
  return d;
}
Document WithHole(uint32_t length, uint32_t start, uint32_t hole) {
  Document d = Plain(length);
  d.holeStart = start;
  d.holeLength = hole;
  return d;
}
Document Dragging(uint32_t length, uint32_t offset, uint32_t second) {
  Document d = Plain(length);
  d.secondOffset = offset;
  d.secondLength = second;
  return d;
}
Document Stalling(uint32_t length, int32_t at) {
  Document d = Plain(length);
  d.stall = true;
  d.stallAt = at;
  return d;
}

// "170+@526.667": a line's level and the travel from the start, in counts.
std::string Change(uint32_t line, bool level, double at) {
  char text[48];
  snprintf(text, sizeof text, "%u%c@%.3f", line, level ? '+' : '-', at);
  return text;
}
// "lead 0@735.000": an edge at the take-away rollers, its document and the travel.
std::string Edge(bool lead, uint32_t document, double at) {
  char text[48];
  snprintf(text, sizeof text, "%s %u@%.3f", lead ? "lead" : "trail", document, at);
  return text;
}

class PaperPathTest : public HwiTest {
 protected:
  static bool Level(uint32_t line) {
    bool level = false;
    EXPECT_TRUE(pinsim::Get(line, level));
    return level;
  }
  static uint32_t Changes(uint32_t line) {
    PinTableMap table;
    uint32_t changes = 0U;
    EXPECT_TRUE(table.Open(PinTablePath()) && table.Changes(line, changes));
    return changes;
  }
  // The model's line history and edges since start, travel measured from start.
  std::vector<std::string> History(const fpgasim::PaperMark& start) {
    std::vector<std::string> out;
    for (const fpgasim::PaperLine& l : m_fpga.PaperLines()) out.push_back(Change(l.line, l.level, Travel(start, l.at)));
    return out;
  }
  // Documents are numbered in the order loaded since the simulator opened: first is the
  // number of the case's first.
  std::vector<std::string> Edges(const fpgasim::PaperMark& start, uint32_t first = 0U) {
    std::vector<std::string> out;
    for (const fpgasim::PaperEdge& e : m_fpga.PaperEdges()) {
      EXPECT_TRUE(e.forward);
      out.push_back(Edge(e.lead, e.document - first, Travel(start, e.at)));
    }
    return out;
  }
  // The driver stays off, so only MoveCount moves the count; bit 2 gives the direction.
  void Run(const std::vector<Move>& moves) {
    for (const Move& m : moves) {
      ASSERT_TRUE(pinsim::Set(fpgasim::kLineClutch, m.clutch));
      m_fpga.SetRegister(1044U, m.forward ? 0x0U : 0x4U);
      m_fpga.MoveCount(m.counts);
    }
  }
};

TEST_F(PaperPathTest, DocumentsGiveTheLineHistoriesAndTakeawayEdgesOfThePath) {
  // Positions by hand: the lead edge moves from the pick point at ratio x the transport
  // until the take-away (0), then with it. Build 1: 316 dx to the UDDS sensor take
  // 526.667 counts, 441 dx to the take-away 735; an A4 page (3131 dx) leaves the UDDS
  // sensor at 735 + 3131 - 125 and the cameras at 735 + 3131 + 362 and + 449.
  const struct {
    const char* what;
    int build;
    uint32_t startCount;
    std::vector<Document> tray;
    std::vector<Move> moves;
    std::vector<std::string> lines;
    std::vector<std::string> edges;
  } cases[] = {
      {"A4 page, clutch held",
       1,
       1000U,
       {Plain(3131U)},
       {{true, true, 5000U}},
       {"191-@0.000", "170+@526.667", "136+@1097.000", "137+@1184.000", "170-@3741.000", "136-@4228.000",
        "137-@4315.000"},
       {"lead 0@735.000", "trail 0@3866.000"}},
      {"released at the commit distance: past the take-away it goes on",
       1,
       1000U,
       {Plain(3131U)},
       {{true, true, 833U}, {false, true, 4500U}},
       {"191-@0.000", "170+@526.667", "136+@1097.000", "137+@1184.000", "170-@3741.000", "136-@4228.000",
        "137-@4315.000"},
       {"lead 0@735.000", "trail 0@3866.000"}},
      {"released before the take-away it stands until the clutch engages again",
       1,
       1000U,
       {Plain(3131U)},
       {{true, true, 600U}, {false, true, 1000U}, {true, true, 4000U}},
       {"191-@0.000", "170+@526.667", "136+@2097.000", "137+@2184.000", "170-@4741.000", "136-@5228.000",
        "137-@5315.000"},
       {"lead 0@1735.000", "trail 0@4866.000"}},
      {"a 50 dx hole 1000 dx behind the lead edge",
       1,
       1000U,
       {WithHole(3131U, 1000U, 50U)},
       {{true, true, 5000U}},
       {"191-@0.000", "170+@526.667", "136+@1097.000", "137+@1184.000", "170-@1610.000", "170+@1660.000",
        "136-@2097.000", "136+@2147.000", "137-@2184.000", "137+@2234.000", "170-@3741.000", "136-@4228.000",
        "137-@4315.000"},
       {"lead 0@735.000", "trail 0@1735.000", "lead 0@1785.000", "trail 0@3866.000"}},
      {"a hole passing the UDDS sensor before the lead edge reaches the take-away",
       1,
       1000U,
       {WithHole(3131U, 50U, 50U)},
       {{true, true, 5000U}},
       // At the UDDS sensor at 0.6 of the transport: 83.333 counts; at the take-away 50.
       {"191-@0.000", "170+@526.667", "170-@610.000", "170+@693.333", "136+@1097.000", "136-@1147.000",
        "137+@1184.000", "136+@1197.000", "137-@1234.000", "137+@1284.000", "170-@3741.000", "136-@4228.000",
        "137-@4315.000"},
       {"lead 0@735.000", "trail 0@785.000", "lead 0@835.000", "trail 0@3866.000"}},
      {"a second sheet dragged 200 dx behind",
       1,
       1000U,
       {Dragging(3131U, 200U, 3131U)},
       {{true, true, 5000U}},
       // 142: the second sheet's lead edge reaches the double-feed sensor.
       {"191-@0.000", "170+@526.667", "142+@810.000", "136+@1097.000", "137+@1184.000", "170-@3941.000", "136-@4428.000",
        "137-@4515.000"},
       {"lead 0@735.000", "trail 0@4066.000"}},
      {"a stall 200 dx past the take-away",
       1,
       1000U,
       {Stalling(3131U, 200)},
       {{true, true, 5000U}},
       {"191-@0.000", "170+@526.667"},
       {"lead 0@735.000"}},
      {"two pages: the second is picked when the clutch engages again after the gap",
       1,
       1000U,
       {Plain(3131U), Plain(3131U)},
       {{true, true, 833U}, {false, true, 3667U}, {true, true, 1000U}, {false, true, 4500U}},
       {"170+@526.667", "136+@1097.000", "137+@1184.000", "170-@3741.000", "136-@4228.000", "137-@4315.000",
        "191-@4500.000", "170+@5026.667", "136+@5597.000", "137+@5684.000", "170-@8241.000", "136-@8728.000",
        "137-@8815.000"},
       {"lead 0@735.000", "trail 0@3866.000", "lead 1@5235.000", "trail 1@8366.000"}},
      {"two pages, clutch held: the second follows once the first leaves the pick point",
       1,
       1000U,
       {Plain(3131U), Plain(3131U)},
       {{true, true, 5000U}},
       // The first page's trail edge passes the pick point at 735 + 3131 - 441.
       {"170+@526.667", "136+@1097.000", "137+@1184.000", "191-@3425.000", "170-@3741.000", "170+@3951.667",
        "136-@4228.000", "137-@4315.000", "136+@4522.000", "137+@4609.000"},
       {"lead 0@735.000", "trail 0@3866.000", "lead 1@4160.000"}},
      {"build 2: the feed roller at the transport's speed",
       2,
       1000U,
       {Plain(2979U)},
       {{true, true, 5000U}},
       {"191-@0.000", "170+@300.000", "136+@764.000", "137+@846.000", "170-@3279.000", "136-@3743.000",
        "137-@3825.000"},
       {"lead 0@419.000", "trail 0@3398.000"}},
      {"build 3",
       3,
       1000U,
       {Plain(3131U)},
       {{true, true, 5000U}},
       {"191-@0.000", "170+@316.000", "136+@803.000", "137+@890.000", "170-@3447.000", "136-@3934.000",
        "137-@4021.000"},
       {"lead 0@441.000", "trail 0@3572.000"}},
      {"across the count's wrap",
       3,
       0xFFFFFF00U,
       {Plain(3131U)},
       {{true, true, 5000U}},
       {"191-@0.000", "170+@316.000", "136+@803.000", "137+@890.000", "170-@3447.000", "136-@3934.000",
        "137-@4021.000"},
       {"lead 0@441.000", "trail 0@3572.000"}},
      {"jogging the last document: it leaves the tray and comes back to it",
       1,
       1000U,
       {Plain(3131U)},
       {{true, true, 196U}, {true, false, 196U}, {true, true, 196U}, {true, false, 196U}},
       {"191-@0.000", "191+@392.000", "191-@392.000", "191+@784.000"},
       {}},
      {"jogging a stack: the top document goes no further back than its place",
       1,
       1000U,
       {Plain(3131U), Plain(3131U)},
       {{true, true, 263U}, {true, false, 400U}, {true, true, 263U}, {true, false, 263U}},
       {},
       {}},
      {"a reverse stroke with the clutch engaged moves nothing",
       2,
       1000U,
       {Plain(2979U)},
       {{true, false, 421U}},
       {},
       {}},
      {"forward without the clutch picks nothing",
       1,
       1000U,
       {Plain(3131U)},
       {{false, true, 3000U}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_fpga.ClearPaper();
    m_fpga.SetBuild(c.build);
    m_fpga.SetRegister(1064U, c.startCount);
    ASSERT_TRUE(pinsim::Set(fpgasim::kLineClutch, false));
    const uint32_t first = static_cast<uint32_t>(m_fpga.PaperDocuments().size());
    m_fpga.LoadTray(c.tray);
    EXPECT_TRUE(Level(fpgasim::kLineTray));
    m_fpga.ClearPaperLogs();
    const fpgasim::PaperMark start{c.startCount, 0.0, 0U, {}};
    Run(c.moves);
    EXPECT_EQ(History(start), c.lines);
    EXPECT_EQ(Edges(start, first), c.edges);
    // The lines hold the model's last levels; bit 0 of 807 follows line 170.
    bool levels[4] = {false, false, false, false};
    const uint32_t numbers[4] = {fpgasim::kLineTray, fpgasim::kLineUdds, fpgasim::kLineFrontCamera,
                                 fpgasim::kLineRearCamera};
    levels[0] = true;
    for (const fpgasim::PaperLine& l : m_fpga.PaperLines()) {
      for (size_t k = 0U; k < 4U; ++k) levels[k] = l.line == numbers[k] ? l.level : levels[k];
    }
    for (size_t k = 0U; k < 4U; ++k) EXPECT_EQ(Level(numbers[k]), levels[k]) << numbers[k];
    EXPECT_EQ(Level(fpgasim::kLineUdds), (m_fpga.Register(807U) & 1U) != 0U);
  }
  m_fpga.ClearPaper();
  EXPECT_FALSE(Level(fpgasim::kLineTray));
  EXPECT_FALSE(Level(fpgasim::kLineUdds));
}

TEST_F(PaperPathTest, ThePodHoldsTheUddsLineAndLinesTheModelDoesNotChangeAreLeftAlone) {
  const uint32_t status = m_fpga.Register(807U);
  m_fpga.SetPod(true);
  EXPECT_TRUE(Level(fpgasim::kLineUdds));
  EXPECT_EQ(m_fpga.Register(807U), status | 1U);
  // A page under the sensor while the pod is open changes nothing on the line.
  m_fpga.SetRegister(1064U, 0U);
  m_fpga.LoadTray({Plain(3131U)});
  m_fpga.ClearPaperLogs();
  const uint32_t changes = Changes(fpgasim::kLineUdds);
  Run({{true, true, 1000U}});
  EXPECT_EQ(Changes(fpgasim::kLineUdds), changes);
  m_fpga.SetPod(false);
  EXPECT_TRUE(Level(fpgasim::kLineUdds));  // the page still lies under it
  Run({{false, true, 4000U}});
  EXPECT_FALSE(Level(fpgasim::kLineUdds));
  EXPECT_EQ(m_fpga.Register(807U) & 1U, 0U);
  const fpgasim::PaperMark start{0U, 0.0, 0U, {}};
  EXPECT_EQ(History(start), (std::vector<std::string>{"191-@0.000", "136+@1097.000", "137+@1184.000",
                                                     "170-@3741.000", "136-@4228.000", "137-@4315.000"}));

  // Lines a test sets itself stay as set while the model has no change to give them,
  // and tray, UDDS and cameras are not written at all without paper or pod.
  m_fpga.ClearPaper();
  for (uint32_t line : {fpgasim::kLineTray, fpgasim::kLineUdds, fpgasim::kLineFrontCamera}) {
    ASSERT_TRUE(pinsim::Set(line, true));
  }
  const uint32_t before[3] = {Changes(fpgasim::kLineTray), Changes(fpgasim::kLineUdds),
                              Changes(fpgasim::kLineFrontCamera)};
  m_fpga.ClearPaperLogs();
  Run({{true, true, 3000U}, {true, false, 3000U}});
  m_fpga.SetRegister(1044U, 0x3U);
  m_fpga.SetRegister(1043U, 1183U);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m_fpga.SetRegister(1044U, 0x0U);
  EXPECT_EQ(Changes(fpgasim::kLineTray), before[0]);
  EXPECT_EQ(Changes(fpgasim::kLineUdds), before[1]);
  EXPECT_EQ(Changes(fpgasim::kLineFrontCamera), before[2]);
  EXPECT_TRUE(m_fpga.PaperLines().empty());
}

// The clutch log: nothing until watched; then the level at the first move and at each
// move where it changed, with the count before that move, with or without paper; the
// paper logs' clearing forgets it.
TEST_F(PaperPathTest, AWatchedClutchIsLoggedAtEachMoveWhereItChanged) {
  m_fpga.SetRegister(1064U, 0U);
  Run({{true, true, 10U}});
  EXPECT_TRUE(m_fpga.ClutchLevels().empty());
  m_fpga.WatchClutch();
  Run({{true, true, 100U}, {true, false, 100U}, {false, false, 50U}, {false, true, 50U}, {true, true, 40U}});
  m_fpga.LoadTray({Plain(3131U)});
  Run({{true, true, 60U}, {false, true, 30U}});
  std::vector<std::string> levels;
  for (const fpgasim::PaperLine& l : m_fpga.ClutchLevels()) {
    EXPECT_EQ(l.line, fpgasim::kLineClutch);
    levels.push_back(std::to_string(l.at.count) + (l.level ? "+" : "-"));
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"10+", "210-", "310+", "410-"}));
  m_fpga.ClearPaperLogs();
  EXPECT_TRUE(m_fpga.ClutchLevels().empty());
}

TEST_F(PaperPathTest, InRealTimeAPageGivesTheSameHistoryAtItsCounts) {
  // Full speed of build 1 with the clutch held: the changes come as the count passes
  // them, each at the count the model computed, so the history is the lockstep one.
  m_fpga.SetRegister(1064U, 500U);
  m_fpga.LoadTray({WithHole(3131U, 1000U, 50U)});
  m_fpga.ClearPaperLogs();
  ASSERT_TRUE(pinsim::Set(fpgasim::kLineClutch, true));
  const auto begin = std::chrono::steady_clock::now();
  m_fpga.SetRegister(1043U, 1183U);
  m_fpga.SetRegister(1044U, 0x3U);
  // About a second of travel; generous on a loaded machine.
  while (m_fpga.PaperEdges().size() < 4U && std::chrono::steady_clock::now() - begin < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_fpga.SetRegister(1044U, 0x0U);
  const std::vector<fpgasim::PaperEdge> edges = m_fpga.PaperEdges();
  ASSERT_EQ(edges.size(), 4U);
  // The counts are exact whatever the wake-ups; the start is where the clutch first
  // moved it, within the first move.
  const fpgasim::PaperMark start = m_fpga.PaperLines().front().at;
  EXPECT_EQ(Edges(start), (std::vector<std::string>{"lead 0@735.000", "trail 0@1735.000", "lead 0@1785.000",
                                                    "trail 0@3866.000"}));
  // The line was written when the count was there: a reader of the count right after a
  // change of line 170 sees at most a few ms of travel beyond it.
  const std::vector<fpgasim::PaperLine> lines = m_fpga.PaperLines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[1].line, fpgasim::kLineUdds);
  EXPECT_GE(lines[1].at.when - begin, std::chrono::milliseconds(100));  // 527 counts at 4754 a second
}

TEST_F(PaperPathTest, TheProgramTakesTrayPodAndLogCommands) {
  m_fpga.Close();
  Child sim({NVQ_FPGASIM, "--build", "2"}, m_settings.Settings());
  std::string line;
  ASSERT_TRUE(sim.ReadLine(line));
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(pinsim::Set(fpgasim::kLineClutch, true));
  const std::string script =
      "tray 2979,hole=1000/50 1000,second=100/1000,stall=5000\n"
      "tray 0\n"
      "tray 100,bad=1/2\n"
      "move 1000\n"
      "documents\n"
      "edges\n"
      "pod 1\n"
      "reg 807\n"
      "paper clearlog\n"
      "paperlines\n"
      "paper clear\n"
      "documents\n"
      "quit\n";
  ASSERT_TRUE(sim.WriteInput(script));
  std::vector<std::string> lines;
  while (sim.ReadLine(line)) lines.push_back(line);
  EXPECT_EQ(sim.Wait(), 0);
  const std::vector<std::string> expected = {
      "ok",
      "error tray 0",
      "error tray 100,bad=1/2",
      "ok",
      "document 0 picked 581.000",
      "document 1 tray -419.000",
      "end",
      "ok",
      "edge 0 lead forward 419 0.000000 0",
      "end",
      "ok",
      "ok",
      "reg 807 0x00000001",
      "ok",
      "ok",
      "end",
      "ok",
      "ok",
      "document 0 out 581.000",
      "document 1 out -419.000",
      "end",
      "ok",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
