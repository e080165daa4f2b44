// The controller's set-ups and alteration texts, the double-feed sensor's readiness
// check and the feeder's fault reports, in the scenario runner with the program's own actors on the lockstep clock: the
// fake controller sends the records, the runner reads back what the feeder, transport
// and sensor were given, the FPGA simulator's double-feed block completes (or fails) its
// calibrations as a case scripts it, and the second-core simulator confirms or stays
// silent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sim/fpgasim/lib/fpgasim.h"
#include "sim/pinsim/lib/pinsim.h"
#include "sim/spcsim/lib/spcsim.h"
#include "tests/Mov/control/support/feed_fixture.h"

namespace {

using mov_test::Count;
using mov_test::Find;
using mov_test::FeedRunnerTest;
using mov_test::Joined;
using mov_test::Lines;
using mov_test::Peer;
using mov_test::kFeedStart, mov_test::kSetJamVar, mov_test::kSetGap, mov_test::kSetPageCount,
    mov_test::kSetExitStacking, mov_test::kTransportStart, mov_test::kShutterStart, mov_test::kSetSensitivity,
    mov_test::kUddsControl, mov_test::kUddsStatus, mov_test::kTransmitLevel;


// Signals and numbers written down apart from the program.
constexpr uint32_t kMiniCalEnable = 0x3C0BU, kInitialize = 0x3C0AU, kCheckIfReady = 0x3C0FU;
constexpr uint32_t kOnePageUpper = 768U, kConsecutiveDoubles = 779U, kFreeAir = 1U;
// The feeder's signals the page scripts post, the count register and the sensor line.
constexpr uint32_t kSetRekick = 0x313FU, kSetSleeve = 0x313CU, kSlowLeadEdge = 0x316CU;
constexpr uint32_t kCountRegister = 1064U, kUddsLine = 170U, kShutterStartCapture = 0x3810U;

// A build's value of a length: counts per inch 267.87 (mover1, mover3) or 254.8 (mover2).
uint32_t ByBuild(int build, uint32_t first, uint32_t second) { return build == 2 ? second : first; }

// A trace record's two numbers: "SEQ 0xSTAMP MODULE ( LINE ): 0xHEX DEC 0xHEX DEC TEXT".
std::pair<uint32_t, uint32_t> RecordNumbers(const std::string& line) {
  std::istringstream in(line.substr(line.find("): ") + 3U));
  std::string hex;
  uint32_t first = 0U, second = 0U;
  in >> hex >> first >> hex >> second;
  return {first, second};
}

// The feeder's distances and limits per build, written down apart from the program: the
// lead edge at the sensor to the take-away for a new page and within a page, the
// longest hole, the shortest gap, the sleeve window, the longest short page and the
// longest hole and shortest gap accepted on a slow edge (only the first build divides
// those by 1.6666666666666667).
struct BuildLimits {
  uint32_t leToTakeaway, inFeed, maxHole, minGap, sleeveMin, sleeveMax, shortPage, slowHole, slowGap;
};
constexpr BuildLimits kLimits[3] = {{208U, 125U, 133U, 522U, 3332U, 3480U, 468U, 223U, 870U},
                                    {119U, 119U, 127U, 496U, 3169U, 3310U, 445U, 127U, 496U},
                                    {125U, 125U, 133U, 522U, 3332U, 3480U, 468U, 133U, 522U}};

// One page as the feeder measures it: its length at the take-away, the gap before it
// (not for the first page), a hole in it and how its edges come, and a signal posted
// to the feeder while it passes.
struct PageSpec {
  uint32_t size;
  uint32_t gap = 0U;
  uint32_t hole = 0U;
  bool slowHole = false;  // the trail edge before the hole comes while the page is new
  bool slowGap = false;   // the lead edge at the take-away is announced as slow, at once
  uint32_t sig = 0U;
};

class SetupTest : public FeedRunnerTest {
 protected:
  void Start(int build, bool spc = false, const std::vector<fpgasim::Document>& tray = {}) {
    StartFeed(build, tray, spc);
  }
  void Post(uint32_t sig, uint32_t w0 = 0U, uint32_t times = 1U, const char* actor = "udds") {
    const std::string c = std::string("post ") + actor + " " + std::to_string(sig) + " " + std::to_string(w0) +
                          " 0 0 " + std::to_string(times);
    EXPECT_EQ(Do(c), "verdict posted") << c << "\n" << Joined(m_lines);
  }
  bool PaperTraced(int count, const std::string& text) {
    return Do("waitin APaper " + std::to_string(count) + " " + text) == "verdict seen";
  }
  int Traced(const std::string& module, const std::string& text) {
    int n = -1;
    (void)sscanf(Do("count " + module + " " + text).c_str(), "verdict count %d", &n);
    return n;
  }
  // A set-up record from the controller (words at byte offsets), after a mark.
  void Send(uint32_t sig, uint32_t size, const std::string& words) {
    ASSERT_EQ(m_controller->Command("mark"), "ok");
    std::ostringstream c;
    c << "record " << sig << " " << size << " " << words;
    ASSERT_EQ(m_controller->Command(c.str()), "ok") << c.str();
  }
  // An alteration text (escapes as \n), its length announced exactly.
  void Alter(const std::string& text) {
    size_t bytes = 0U;
    for (size_t i = 0U; i < text.size(); ++i) bytes += text[i] == '\\' ? (++i, 1U) : 1U;
    std::ostringstream c;
    c << "counted 0x285 " << bytes << " " << 8U + bytes << " " << text;
    ASSERT_EQ(m_controller->Command(c.str()), "ok") << c.str();
  }
  // ---- pages at an exact count, the transport at rest ----
  // The clock is held, so the transport never moves and no time passes; the test moves
  // the count itself (stopping at every trigger that fires on the way, so the program
  // reads the count each trigger was set for) and raises or drops the sensor line, the
  // program idle after each step. Positions are counts from where the script starts.
  enum class Act { High, Low, Post };
  struct Step {
    uint32_t at;
    Act act;
    uint32_t sig;
  };
  uint32_t Now() { return m_fpga.Register(kCountRegister); }
  void Idle() { ASSERT_EQ(Do("idle"), "verdict idle") << Joined(m_lines); }
  void MoveTo(uint32_t at) {
    for (;;) {
      const uint32_t left = at - Now();
      if (left == 0U) return;
      ASSERT_LT(left, 0x80000000U) << "a step behind the count";
      const uint32_t next = m_fpga.CountsToNextFire();
      m_fpga.MoveCount(next < left ? next : left);
      Idle();
      if (HasFatalFailure()) return;
    }
  }
  // The feeder set for measured pages (no exit-stacking pause, no lead-edge checks, the
  // smallest desired gap), the clock held, an operation started.
  void StartAtRest(uint32_t jamVar = 0U) {
    Post(kSetExitStacking, 0U, 1U, "feed");
    Post(kSetRekick, 0U, 1U, "feed");
    Post(kSetJamVar, jamVar, 1U, "feed");
    ASSERT_EQ(Do("post feed " + std::to_string(kSetGap) + " 1 1 1"), "verdict posted");
    ASSERT_EQ(Do("hold").rfind("verdict held ", 0), 0U) << Joined(m_lines);
    ASSERT_EQ(m_controller->Command("mark"), "ok");
    Post(kFeedStart, 0U, 1U, "feed");
  }
  void Run(std::vector<Step> steps, uint32_t end) {
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    const uint32_t base = Now();
    for (const Step& s : steps) {
      MoveTo(base + s.at);
      if (HasFatalFailure()) return;
      if (s.act == Act::Post) {
        Post(s.sig, 0U, 1U, "feed");
      } else {
        ASSERT_TRUE(pinsim::Set(kUddsLine, s.act == Act::High));
        Idle();
      }
    }
    MoveTo(base + end);
  }
  // The sensor edges (and posts) that make the feeder measure pages as specified,
  // and where the script ends: the last page traversed, the feeder waiting again.
  std::vector<Step> Pages(const std::vector<PageSpec>& pages, uint32_t& end) {
    const BuildLimits& l = kLimits[m_build - 1];
    std::vector<Step> steps;
    uint32_t trail = 0U;  // the trail edge at the take-away of the page before
    for (size_t i = 0U; i < pages.size(); ++i) {
      const PageSpec& p = pages[i];
      const uint32_t at = i == 0U ? 1U : p.slowGap ? trail + p.gap : trail + p.gap - l.leToTakeaway;
      const uint32_t lead = p.slowGap ? at : at + l.leToTakeaway;  // the lead edge at the take-away
      steps.push_back({at, Act::High, 0U});
      if (p.slowGap) steps.push_back({at, Act::Post, kSlowLeadEdge});
      if (p.hole != 0U && p.slowHole) {
        const uint32_t t = at + l.leToTakeaway / 2U;  // before the lead edge reaches the take-away
        steps.push_back({t, Act::Low, 0U});
        steps.push_back({t + p.hole, Act::High, 0U});
      } else if (p.hole != 0U) {
        const uint32_t t = lead + 75U;  // the hole's start at the take-away is 75 + inFeed into the page
        steps.push_back({t, Act::Low, 0U});
        steps.push_back({t + p.hole, Act::High, 0U});
      }
      if (p.sig != 0U) steps.push_back({lead + 50U, Act::Post, p.sig});
      steps.push_back({lead + p.size - l.inFeed, Act::Low, 0U});
      trail = lead + p.size;
    }
    end = trail + l.maxHole + 12U;  // the hole check and the 10-count gap are over
    return steps;
  }
  void RunPages(const std::vector<PageSpec>& pages) {
    uint32_t end = 0U;
    const std::vector<Step> steps = Pages(pages, end);
    Run(steps, end);
  }

  // The feeder's fault and multifeed events since the mark are exactly these (id,
  // datum) pairs. (The capture-window actor's own reports, with ids of its own, are left
  // aside: not started, it reports the feeder's capture signals as misuse.)
  void EventsAre(const std::vector<std::pair<uint32_t, uint32_t>>& events) {
    static const uint32_t kFeederIds[] = {0U,    1016U, 1131U, 6002U, 6008U, 1090U, 1134U,
                                          1087U, 1132U, 1110U, 1137U, 1079U, 1123U};
    for (const auto& e : events) {
      const std::string pattern = "0x160:" + std::to_string(e.first) + ":" + std::to_string(e.second);
      EXPECT_EQ(m_controller->Command("count " + pattern), "count 1") << pattern << "\n" << Joined(m_controller->Seen());
    }
    for (const uint32_t id : kFeederIds) {
      const size_t n = static_cast<size_t>(
          std::count_if(events.begin(), events.end(), [id](const std::pair<uint32_t, uint32_t>& e) { return e.first == id; }));
      EXPECT_EQ(m_controller->Command("count 0x160:" + std::to_string(id)), "count " + std::to_string(n))
          << id << "\n" << Joined(m_controller->Seen());
    }
  }

  // The runner's "setup" values by name.
  std::map<std::string, long> Values() {
    std::map<std::string, long> values;
    std::istringstream in(Do("setup"));
    std::string word, name;
    in >> word >> word;  // "verdict setup"
    while (in >> name >> word) values[name] = std::stol(word);
    return values;
  }
};

class SetupBuildTest : public SetupTest, public ::testing::WithParamInterface<int> {};

// The three set-ups are answered 0, each after the answer to the one before, and the
// lengths reach the feeder, the transport and the sensor in the build's counts.
TEST_P(SetupBuildTest, TheThreeSetupsAreAnsweredAndTheirValuesPosted) {
  const int b = GetParam();
  Start(b);
  // Maximum length 1 inch, gaps 1 inch, ADF mode 2, four digits with printing on, holes on.
  Send(0x282, 128, "16=1200 96=100 100=100 104=2 32=4 36=1 76=1 80=100 92=3 28=5");
  ASSERT_TRUE(ControllerGets("0x119:0")) << Joined(m_controller->Seen());
  auto v = Values();
  EXPECT_EQ(v["MaxPage"], ByBuild(b, 267U, 254U));
  EXPECT_EQ(v["Gap1"], ByBuild(b, 267U, 254U));
  EXPECT_EQ(v["Gap2"], ByBuild(b, 267U, 254U));
  EXPECT_EQ(v["GapSwitch"], 2);
  EXPECT_EQ(v["Add1"], ByBuild(b, 1071U, 1019U));
  EXPECT_EQ(v["Add2"], ByBuild(b, 1071U, 1019U));
  EXPECT_EQ(v["Hole"], ByBuild(b, 267U, 254U));
  EXPECT_EQ(v["Stack"], 3);
  EXPECT_EQ(v["Batch"], 0);
  EXPECT_EQ(v["ExitStacking"], 1);
  EXPECT_EQ(v["IndexMax"], 9999);
  EXPECT_EQ(v["StopOnRollover"], 0);  // the rollover setting is 1 before any alteration text

  Send(0x282, 128, "16=20400 36=1 32=4");
  ASSERT_TRUE(ControllerGets("0x119:0")) << Joined(m_controller->Seen());
  EXPECT_EQ(Values()["MaxPage"], ByBuild(b, 4553U, 4331U));

  // Capture: adjustments of -1 inch (front lead edge) and 17 inches (rear trail edge).
  Send(0x283, 64, "16=-1200 28=20400");
  ASSERT_TRUE(ControllerGets("0x1F0:0")) << Joined(m_controller->Seen());
  v = Values();
  EXPECT_EQ(v["F_LE"], -static_cast<long>(ByBuild(b, 267U, 254U)));
  EXPECT_EQ(v["R_TE"], ByBuild(b, 4553U, 4331U));

  // Multifeed: a document-handling type outside the table, sensitivity 2, a length limit.
  Send(0x284, 44, "4=1 8=1200 12=12 16=2");
  ASSERT_TRUE(ControllerGets("0x160:1115:241 0x119:0")) << Joined(m_controller->Seen());
  v = Values();
  EXPECT_EQ(v["MultiErrUdds"], 1079);
  EXPECT_EQ(v["MultiErrLength"], 1123);
  EXPECT_EQ(v["MultiLenEnable"], 1);
  EXPECT_EQ(v["MultiLen"], ByBuild(b, 267U, 254U));
  EXPECT_EQ(v["Sensitivity"], 2);
  EXPECT_EQ(m_fpga.Register(kUddsControl) & 1U, 1U);  // detection on
  const Lines trace = End();
  EXPECT_EQ(m_controller->Command("count 0x160:1006"), "count 0");
  EXPECT_EQ(Count(trace, "Dropped Message Paper"), 0) << Joined(trace);
  EXPECT_EQ(Count(trace, "Dropped Message Udds"), 0) << Joined(trace);
}

// The printer digits, the gap override, the rollover setting and the multifeed override,
// each a set-up of its own after the answer to the one before.
TEST_P(SetupBuildTest, TheOverridesAndPrinterSettingsTakeEffect) {
  const int b = GetParam();
  Start(b);
  const struct {
    const char* words;
    long indexMax;
  } digits[] = {{"32=4 36=1", 9999}, {"32=0 60=1", 999999999}, {"32=10 56=1", 999999999}, {"32=4", 999999999}};
  for (const auto& row : digits) {
    Send(0x282, 128, row.words);
    ASSERT_TRUE(ControllerGets("0x119:0")) << row.words << Joined(m_controller->Seen());
    EXPECT_EQ(Values()["IndexMax"], row.indexMax) << row.words;
  }
  const struct {
    const char* text;
    long gap;      // a gap of one inch with the override
    long rollover; // the stop on rollover with printing on
  } rows[] = {{"GAP_ADJUST_OVERRIDE = 3\\n", static_cast<long>(ByBuild(b, 803U, 764U)), 1},
              {"GAP_ADJUST_OVERRIDE = 10\\n", static_cast<long>(ByBuild(b, 267U, 254U)), 1},
              {"PRC_CONTINUEON_ROLLOVER = 0\\n", static_cast<long>(ByBuild(b, 267U, 254U)), 0},
              {"PRC_CONTINUEON_ROLLOVER = -1\\n", static_cast<long>(ByBuild(b, 267U, 254U)), 1}};
  for (const auto& row : rows) {
    Alter(row.text);
    Send(0x282, 128, "96=100 100=100 36=1 32=4");
    ASSERT_TRUE(ControllerGets("0x119:0")) << row.text << Joined(m_controller->Seen());
    auto v = Values();
    EXPECT_EQ(v["Gap1"], row.gap) << row.text;
    EXPECT_EQ(v["Gap2"], row.gap) << row.text;
    EXPECT_EQ(v["StopOnRollover"], row.rollover) << row.text;
  }
  // ADF handling: mode 2 gives the 4-inch adders and exit stacking, mode 0 neither.
  const struct {
    uint32_t mode;
    long adder;
    long stacking;
  } adf[] = {{2U, static_cast<long>(ByBuild(b, 1071U, 1019U)), 1}, {0U, 0, 0}, {1U, 0, 1}};
  int handled = 0;
  for (const auto& row : adf) {
    ASSERT_EQ(m_controller->Command("send 0x30C " + std::to_string(row.mode) + " 0 0"), "ok");
    ASSERT_TRUE(PaperTraced(++handled, "ADF Handling Adjusted (adf,gapmag) ")) << row.mode;
    auto v = Values();
    EXPECT_EQ(v["Add1"], row.adder) << row.mode;
    EXPECT_EQ(v["Add2"], row.adder) << row.mode;
    EXPECT_EQ(v["ExitStacking"], row.stacking) << row.mode;
  }
  Alter("MISFEED_DETECTION_OVERRIDE = 2\\n");
  Send(0x284, 44, "4=1 8=2400 12=0 16=1");
  ASSERT_TRUE(ControllerGets("0x119:0")) << Joined(m_controller->Seen());
  auto v = Values();
  EXPECT_EQ(v["MultiErrUdds"], 1121);
  EXPECT_EQ(v["MultiErrLength"], 1127);
  EXPECT_EQ(v["MultiLenEnable"], 0);
  EXPECT_EQ(v["MultiLen"], 0);
  EXPECT_EQ(v["Sensitivity"], 2);
  (void)End();
}

// The multifeed set-up needs a clear path: with the sensor's line high it is answered -1
// with event 1104 (datum 1072).
TEST_P(SetupBuildTest, AMultifeedSetupWithTheSensorCoveredIsRefused) {
  Start(GetParam());
  ASSERT_TRUE(pinsim::Set(170U, true));
  Idle();  // the feeder has the covered sensor's edge before the set-up asks
  Send(0x284, 44, "16=1");
  ASSERT_TRUE(ControllerGets("0x160:1104:1072 0x119:0xFFFFFFFF")) << Joined(m_controller->Seen());
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "CheckUdds is blocked"), 1) << Joined(trace);
}

INSTANTIATE_TEST_SUITE_P(Builds, SetupBuildTest, ::testing::Values(1, 2, 3));

// Records shorter than their layouts, and a text longer than what arrived, are dropped by
// the mailbox with one record each and never answered; the next good record is handled.
TEST_F(SetupTest, ShortRecordsAreDroppedAndTheNextGoodOneIsHandled) {
  Start(1);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  ASSERT_EQ(m_controller->Command("record 0x282 16"), "ok");
  ASSERT_EQ(m_controller->Command("record 0x284 40 16=1"), "ok");
  ASSERT_EQ(m_controller->Command("counted 0x285 200 28 UDDS_CONSECDOUBLES = 9\\n"), "ok");
  ASSERT_EQ(Do("waitin AMailbox 3 Short message dropped"), "verdict seen") << Joined(m_lines);
  EXPECT_EQ(m_controller->Command("count 0x119"), "count 0");
  Send(0x282, 128, "16=1200");
  ASSERT_TRUE(ControllerGets("0x119:0")) << Joined(m_controller->Seen());
  EXPECT_EQ(m_controller->Command("count 0x119"), "count 1");
  EXPECT_NE(m_fpga.Register(kConsecutiveDoubles), 9U);
  (void)End();
}

// With the second core alive a paper set-up waits for its confirmation too.
TEST_F(SetupTest, TheSecondCoresConfirmationCompletesThePaperSetup) {
  Start(1, true);
  ASSERT_TRUE(m_spc->SendAlive(10000));
  ASSERT_TRUE(PaperTraced(1, "SPC is Alive "));
  // Silent: event 1006 with the set-up's signal and no answer; the late confirmation
  // then completes it.
  Send(0x282, 128, "16=1200");
  ASSERT_TRUE(ControllerGets("0x160:1006:0x282")) << Joined(m_controller->Seen());
  EXPECT_EQ(m_controller->Command("count 0x119"), "count 0");
  std::vector<uint8_t> late(16U, 0U);
  late[0] = 0x16U;
  late[1] = 0x03U;
  late[4] = 0x82U;
  late[5] = 0x02U;
  late[8] = 176U;
  ASSERT_TRUE(m_spc->Send(late, 10000));
  ASSERT_TRUE(ControllerGets("0x119:0")) << Joined(m_controller->Seen());
  // A capture set-up while a paper set-up still waits for the core: answered, and no
  // framework report of a timer armed twice.
  Send(0x282, 128, "16=1200");
  ASSERT_TRUE(PaperTraced(2, "Paper Setup "));
  ASSERT_EQ(m_controller->Command("record 0x283 64"), "ok");
  ASSERT_TRUE(ControllerGets("0x1F0:0")) << Joined(m_controller->Seen());
  // Confirming with -3: that is the answer.
  m_spc->SetConfirm(true, 176U, static_cast<uint32_t>(-3));
  Send(0x282, 128, "16=1200");
  ASSERT_TRUE(ControllerGets("0x119:0xFFFFFFFD")) << Joined(m_controller->Seen());
  (void)End();
  EXPECT_EQ(m_controller->Command("count 0x119"), "count 1");  // every event so far is in Seen
  const std::string seen = Joined(m_controller->Seen());
  EXPECT_EQ(seen.find("event 0x160 1111 "), std::string::npos) << seen;
}

// Every alteration text sends the 18 SND values to the second core (unset ones
// 0xFFFFFFFF) and the 19 sensor values to the sensor, which takes those in range.
TEST_F(SetupTest, AlterationTextsReachTheSecondCoreAndTheSensor) {
  Start(1, true);
  const size_t before = m_spc->Events().size();
  Alter("SND_AMPCOUNTTHR_FUL = 11\\nSND_POSTROLL3THR_QTR = 0x20\\nUDDS_CONSECDOUBLES = 5\\n");
  ASSERT_TRUE(m_spc->WaitForEvents(before + 1U, 60000));
  Alter("UDDS_CONSECDOUBLES = 7");  // a last line without its end is not read
  std::vector<std::vector<uint8_t>> thresholds;
  for (int i = 0; i < 600 && thresholds.size() < 2U; ++i) {
    thresholds.clear();
    for (const spcsim::Event& e : m_spc->Events()) {
      if (e.Signal() == 0x28U) thresholds.push_back(e.bytes);
    }
    if (thresholds.size() < 2U) usleep(100000);
  }
  ASSERT_EQ(thresholds.size(), 2U);
  for (const std::vector<uint8_t>& t : thresholds) {
    ASSERT_EQ(t.size(), 76U);
    for (uint32_t i = 0U; i < 18U; ++i) {
      const uint32_t w = t[4 + 4 * i] | t[5 + 4 * i] << 8 | t[6 + 4 * i] << 16 | static_cast<uint32_t>(t[7 + 4 * i]) << 24;
      EXPECT_EQ(w, i == 0U ? 11U : i == 17U ? 0x20U : 0xFFFFFFFFU) << i;
    }
  }
  EXPECT_EQ(m_fpga.Register(kConsecutiveDoubles), 5U);
  // The 1-page upper threshold: 70000 is out of range and the build's value stays; 9000
  // is taken; both reach the block at the next readiness check.
  const struct {
    const char* text;
    uint32_t upper;
  } rows[] = {{"UDDS_1PGUPPERTHR = 70000\\n", 9472U}, {"UDDS_1PGUPPERTHR = 9000\\n", 9000U}};
  for (const auto& row : rows) {
    Alter(row.text);
    Send(0x284, 44, "16=1");
    ASSERT_TRUE(ControllerGets("0x119:0")) << Joined(m_controller->Seen());
    EXPECT_EQ(m_fpga.Register(kOnePageUpper), row.upper) << row.text;
  }
  (void)End();
}

// The readiness check, each row in its own runner, with the sensor's calibrations
// scripted in the FPGA simulator. The answers reach the supervisor, which traces them.
struct ReadyRow {
  const char* name;
  bool blocked;
  bool enable;
  uint32_t checks;
  uint32_t sensitivity;
  uint32_t transmitReads;  // 0: never completes
  uint32_t transmitError;
  uint32_t freeAirReads;   // 0: never completes
  int successes;
  int failures;
  uint32_t code;           // event 1057's datum, 0 for none
  int miniCals;
};

class ReadyTest : public SetupTest, public ::testing::WithParamInterface<ReadyRow> {};

TEST_P(ReadyTest, TheCheckIsAnsweredAsTheSensorAllows) {
  const ReadyRow& r = GetParam();
  m_fpga.SetUddsCalibration(kTransmitLevel, r.transmitReads, r.transmitError, r.transmitReads == 0U);
  m_fpga.SetUddsCalibration(kFreeAir, r.freeAirReads, 0U, r.freeAirReads == 0U);
  m_fpga.SetRegister(802U, 0x5A5U);
  m_fpga.SetRegister(803U, 0x17BU);
  Start(1);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  if (r.blocked) m_fpga.SetRegister(kUddsStatus, 1U);
  if (r.sensitivity != 0U) Post(kSetSensitivity, r.sensitivity);
  // Each check of a multifeed set-up comes with its own enable: a second one finds the
  // first one's calibration running (its transmit level takes 90 polls of 10 ticks).
  for (uint32_t i = 0U; i < r.checks; ++i) {
    if (r.enable) Post(kMiniCalEnable);
    Post(kCheckIfReady);
  }
  if (r.successes > 0) {
    ASSERT_TRUE(PaperTraced(r.successes, "UDDS ready success in idle ")) << r.name;
  }
  if (r.failures > 0) {
    ASSERT_TRUE(PaperTraced(r.failures, "UDDS ready fail in idle ")) << r.name;
  }
  EXPECT_EQ(Do("settle"), "verdict settled");
  EXPECT_EQ(Traced("APaper", "UDDS ready success in idle "), r.successes) << r.name;
  EXPECT_EQ(Traced("APaper", "UDDS ready fail in idle "), r.failures) << r.name;
  EXPECT_EQ(Traced("AUdds", "Mini Cal started"), r.miniCals) << r.name;
  if (r.code != 0U) {
    EXPECT_TRUE(ControllerGets("0x160:1057:" + std::to_string(r.code))) << r.name << Joined(m_controller->Seen());
  } else {
    EXPECT_EQ(m_controller->Command("count 0x160:1057"), "count 0") << r.name;
  }
  if (r.checks > 1U && r.enable) {
    EXPECT_EQ(Traced("AUdds", "Mini Cal running so Defer"), 1) << r.name;
  }
  // No set-up was counting: the supervisor's confirmations to itself answer nobody.
  EXPECT_EQ(m_controller->Command("count 0x119"), "count 0") << r.name;
  if (r.successes > 0 && r.enable) {
    // The record's transmit level and free-air offset from the results, written to the block.
    EXPECT_EQ(m_fpga.Register(774U), 0x5A5U) << r.name;
    EXPECT_EQ(m_fpga.Register(775U), 0x7BU) << r.name;
  }
  const uint32_t control = m_fpga.Register(kUddsControl);
  EXPECT_EQ(control & 0x18U, 0U) << r.name;  // no calibration left switched on
  EXPECT_EQ(control & 1U, r.sensitivity != 0U ? 1U : 0U) << r.name;  // detection back on
  const Lines trace = End();
  EXPECT_EQ(Count(trace, "Dropped Message Udds"), 0) << Joined(trace);
  if (HasFailure()) ADD_FAILURE() << Joined(trace);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadyTest,
    ::testing::Values(ReadyRow{"blocked", true, true, 1U, 0U, 1U, 0U, 1U, 0, 1, 0U, 0},
                      ReadyRow{"notEnabled", false, false, 1U, 0U, 1U, 0U, 1U, 1, 0, 0U, 0},
                      ReadyRow{"enabled", false, true, 1U, 0U, 1U, 0U, 1U, 1, 0, 0U, 1},
                      ReadyRow{"deferred", false, true, 2U, 0U, 90U, 0U, 1U, 2, 0, 0U, 2},
                      ReadyRow{"transmitTimeout", false, true, 1U, 0U, 0U, 0U, 1U, 0, 1, 0x20000001U, 1},
                      ReadyRow{"transmitError", false, true, 1U, 0U, 1U, 2U, 1U, 0, 1, 0x20000003U, 1},
                      ReadyRow{"freeAirTimeout", false, true, 1U, 0U, 1U, 0U, 0U, 0, 1, 0x20000005U, 1},
                      // A failed transmit level ends the calibration: detection back on, the
                      // deferred check served by a calibration of its own.
                      ReadyRow{"transmitErrorDeferred", false, true, 2U, 2U, 90U, 1U, 1U, 0, 2, 0x20000002U, 2}),
    [](const ::testing::TestParamInfo<ReadyRow>& info) { return std::string(info.param.name); });

// An initialisation during a mini calibration fails its check, switches the calibration
// bits off, and the next check starts a calibration of its own.
TEST_F(SetupTest, AnInitialisationEndsARunningMiniCalibration) {
  m_fpga.SetUddsCalibration(kTransmitLevel, 1U, 0U, true);
  Start(1);
  Post(kSetSensitivity, 2U);
  Post(kMiniCalEnable);
  Post(kCheckIfReady);
  const int operational = Traced("AUdds", "Enter:Operational ");
  ASSERT_GE(operational, 1);
  Post(kInitialize);
  ASSERT_TRUE(PaperTraced(1, "UDDS ready fail in idle "));
  EXPECT_EQ(m_fpga.Register(kUddsControl) & 0x18U, 0U);
  EXPECT_EQ(m_fpga.Register(kUddsControl) & 1U, 1U);
  // The sensor is back in operation a tick after the initialisation; a check before that
  // tick would be refused (the clock need not have ticked yet on a loaded machine).
  ASSERT_EQ(Do("waitin AUdds " + std::to_string(operational + 1) + " Enter:Operational "), "verdict seen");
  m_fpga.SetUddsCalibration(kTransmitLevel, 1U, 0U, false);
  Post(kMiniCalEnable);
  Post(kCheckIfReady);
  ASSERT_TRUE(PaperTraced(1, "UDDS ready success in idle "));
  EXPECT_EQ(Traced("AUdds", "Mini Cal started"), 2);
  EXPECT_EQ(Traced("APaper", "UDDS ready fail in idle "), 1);
  (void)End();
}

// The feeder's multifeed, jam and printing-done reports, posted to it directly.
constexpr uint32_t kMaxPageReached = 0x310CU, kSndJam = 0x310DU, kMultifeedLength = 0x310EU;
constexpr uint32_t kMultifeedUdds = 0x310FU, kPrintStart = 0x3140U;

// The multifeed reports, each row in its own runner: one event a page (before any
// multifeed set-up a length multifeed reports id 0, a second signal is traced "Already
// reported "); with the omit flag none; in sleeve mode a multifeed waits for the page
// end and is dropped for a page strictly inside the sleeve window, reported otherwise.
enum class MultifeedKind { Twice, Omitted, Sleeve };
struct MultifeedRow {
  const char* name;
  int build;
  MultifeedKind kind;
};

class MultifeedTest : public SetupTest, public ::testing::WithParamInterface<MultifeedRow> {};

TEST_P(MultifeedTest, AMultifeedIsReportedOnceAPage) {
  const MultifeedRow& r = GetParam();
  Start(r.build);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  if (r.kind == MultifeedKind::Twice) {
    Post(kMultifeedLength, 0U, 1U, "feed");
    Post(kMultifeedUdds, 0U, 1U, "feed");
    ASSERT_TRUE(Do("wait 1 Already reported ") == "verdict seen") << Joined(m_lines);
    EventsAre({{0U, 0U}});
  } else if (r.kind == MultifeedKind::Omitted) {
    ASSERT_EQ(m_controller->Command("send 0x26A 1 0 0"), "ok");
    ASSERT_TRUE(Do("wait 1 Omit (jam, oneshot) ") == "verdict seen") << Joined(m_lines);
    Post(kMultifeedUdds, 0U, 1U, "feed");
    EXPECT_EQ(Traced("AFeed", "Omitted "), 1);
    EventsAre({});
  } else {
    const BuildLimits& l = kLimits[r.build - 1];
    Post(kSetSleeve, 1U, 1U, "feed");
    Post(kShutterStartCapture, 0U, 1U, "shutter");  // running, it traces the sleeve type it is given
    StartAtRest();
    if (HasFatalFailure()) return;
    RunPages({{l.sleeveMin, 0U, 0U, false, false, kMultifeedUdds},
              {l.sleeveMin + 1U, 600U, 0U, false, false, kMultifeedUdds},
              {l.sleeveMax - 1U, 600U, 0U, false, false, kMultifeedUdds},
              {l.sleeveMax, 600U, 0U, false, false, kMultifeedUdds}});
    if (HasFatalFailure()) return;
    EXPECT_EQ(Traced("AFeed", "Defer Multifeed "), 4);
    EXPECT_EQ(Traced("AFeed", "Multifeed Page is a 320mm sleeve "), 2);
    EventsAre({{1079U, 1U}, {1079U, 4U}});
    // Reported at the page end: after the first page's trail edge, before its document
    // information.
    const std::string order = m_controller->Command("order");
    const size_t trail = order.find("0x182:"), multifeed = order.find("0x160:437"), info = order.find("0x186:");
    EXPECT_LT(trail, multifeed) << order;
    EXPECT_LT(multifeed, info) << order;
    // Each page's type (320 inside the window) and its length in pixels at 300 dpi:
    // the 32-bit product over the build's counts per inch, truncated.
    const double perInch = r.build == 2 ? 254.8 : 267.87;
    const uint32_t sizes[4] = {l.sleeveMin, l.sleeveMin + 1U, l.sleeveMax - 1U, l.sleeveMax};
    const Lines trace = End();
    std::vector<std::string> types;
    for (const std::string& line : trace) {
      if (line.find("AShutter") != std::string::npos && line.find("Capt Sleeve(type,length) ") != std::string::npos) {
        types.push_back(line);
      }
    }
    ASSERT_EQ(types.size(), 4U) << Joined(trace);
    for (size_t i = 0U; i < 4U; ++i) {
      const uint32_t pixels = static_cast<uint32_t>(static_cast<double>(sizes[i] * 300U) / perInch);
      EXPECT_EQ(RecordNumbers(types[i]), std::make_pair(i == 1U || i == 2U ? 1U : 0U, pixels)) << types[i];
    }
    return;
  }
  (void)End();
}

INSTANTIATE_TEST_SUITE_P(Rows, MultifeedTest,
                         ::testing::Values(MultifeedRow{"twice", 1, MultifeedKind::Twice},
                                           MultifeedRow{"omitted", 1, MultifeedKind::Omitted},
                                           MultifeedRow{"sleeve1", 1, MultifeedKind::Sleeve},
                                           MultifeedRow{"sleeve2", 2, MultifeedKind::Sleeve}),
                         [](const ::testing::TestParamInfo<MultifeedRow>& info) { return std::string(info.param.name); });

// The length and Snd jams with both jam variants and the omit flags: an omitted jam sends
// no event. Outside a page no document information is owed; during a page an omitted
// jam still marks the page in error and sends its document information early.
struct JamRow {
  const char* name;
  uint32_t sig;
  uint32_t jamVar;
  uint32_t omit[3];  // multi, snd, jam
  uint32_t id;       // 0: no event
  bool inPage;
};

class JamTest : public SetupTest, public ::testing::WithParamInterface<JamRow> {};

TEST_P(JamTest, AJamIsReportedWithItsIdUnlessOmitted) {
  const JamRow& r = GetParam();
  Start(1);
  Post(kSetJamVar, r.jamVar, 1U, "feed");
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  ASSERT_EQ(m_controller->Command("send 0x26A " + std::to_string(r.omit[0]) + " " + std::to_string(r.omit[1]) + " " +
                                  std::to_string(r.omit[2])),
            "ok");
  ASSERT_TRUE(Do("wait 1 Omit (jam, oneshot) ") == "verdict seen") << Joined(m_lines);
  if (r.inPage) {
    StartAtRest(r.jamVar);
    if (HasFatalFailure()) return;
    RunPages({{600U, 0U, 0U, false, false, r.sig}});
    if (HasFatalFailure()) return;
    // The document information before the trail edge, with the error byte (offset 13).
    const std::string order = m_controller->Command("order");
    const size_t info = order.find("0x186:"), trail = order.find("0x182:");
    EXPECT_NE(info, std::string::npos) << order;
    EXPECT_LT(info, trail) << order;
    const std::string shown = m_controller->Command("show 0x186");
    ASSERT_EQ(shown.size(), 6U + 192U) << shown;
    EXPECT_EQ(shown.substr(6 + 26, 2), "01") << shown;
    EXPECT_EQ(m_controller->Command("count 0x186"), "count 1");
  } else {
    Post(r.sig, 0U, 1U, "feed");
  }
  if (r.id != 0U) {
    EXPECT_TRUE(ControllerGets("0x160:" + std::to_string(r.id))) << r.name;
  } else {
    EXPECT_EQ(Do(std::string("wait 1 ") + (r.sig == kSndJam ? "Omitted " : "Length Omitted ")), "verdict seen");
  }
  (void)End();
  if (r.id != 0U) {
    EventsAre({{r.id, 0U}});  // no page fed: the datum is 0
  } else {
    EventsAre({});
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, JamTest,
                         ::testing::Values(JamRow{"length", kMaxPageReached, 0U, {0U, 0U, 0U}, 1016U, false},
                                           JamRow{"lengthAlt", kMaxPageReached, 1U, {0U, 0U, 0U}, 1131U, false},
                                           JamRow{"lengthOmitted", kMaxPageReached, 0U, {0U, 0U, 1U}, 0U, false},
                                           JamRow{"lengthOmittedInPage", kMaxPageReached, 0U, {0U, 0U, 1U}, 0U, true},
                                           JamRow{"snd", kSndJam, 0U, {0U, 0U, 0U}, 6002U, false},
                                           JamRow{"sndAlt", kSndJam, 1U, {0U, 0U, 0U}, 6008U, false},
                                           JamRow{"sndOmitted", kSndJam, 0U, {0U, 1U, 0U}, 0U, false},
                                           JamRow{"sndOmittedInPage", kSndJam, 0U, {0U, 1U, 0U}, 0U, true}),
                         [](const ::testing::TestParamInfo<JamRow>& info) { return std::string(info.param.name); });

// Pages measured at exact counts, the transport at rest, each row in its own runner in
// every build: the short page, the hole and the gap at their limits and one count
// beyond, and the same on slow edges, where only the first build divides the measure.
// JamVar 1 gives the second id of each pair.
enum class MeasureKind { Limits, Slow };
struct MeasureRow {
  const char* name;
  MeasureKind kind;
  uint32_t jamVar;
};

class MeasureTest : public SetupTest, public ::testing::WithParamInterface<std::tuple<int, MeasureRow>> {};

TEST_P(MeasureTest, EachLimitHoldsToTheCount) {
  const int b = std::get<0>(GetParam());
  const MeasureRow& r = std::get<1>(GetParam());
  const BuildLimits& l = kLimits[b - 1];
  const uint32_t shortId = r.jamVar == 1U ? 1137U : 1110U, jamId = r.jamVar == 1U ? 1132U : 1087U;
  constexpr uint32_t kGapBit = 1U << 27;
  Start(b);
  StartAtRest(r.jamVar);
  if (HasFatalFailure()) return;
  if (r.kind == MeasureKind::Limits) {
    // Page 1 is short by less than a count; page 2 is one count longer, with a gap
    // and a hole at their limits; page 3's gap and hole are one count beyond.
    RunPages({{l.shortPage},
              {l.shortPage + 1U, l.minGap, l.maxHole},
              {600U, l.minGap - 1U, l.maxHole + 1U}});
    if (HasFatalFailure()) return;
    EventsAre({{shortId, 1U}, {jamId, 2U | kGapBit}, {jamId, 3U}});  // a gap is measured before the count grows
  } else {
    // Holes on slow edges (pages 1 and 2), then gaps to a lead edge announced as slow
    // (pages 3 and 4), each at its limit and one count beyond.
    RunPages({{600U, 0U, l.slowHole, true},
              {600U, 600U, l.slowHole + 1U, true},
              {600U, l.slowGap, 0U, false, true},
              {600U, l.slowGap - 1U, 0U, false, true}});
    if (HasFatalFailure()) return;
    EXPECT_EQ(Traced("AFeed", "Dx Adjusted Hole Size (HoleCheck) "), 2);
    EXPECT_EQ(Traced("AFeed", "Dx Adjusted Gap/Hole Size (NewPage) "), 2);
    EventsAre({{jamId, 2U}, {jamId, 3U | kGapBit}});
  }
  const Lines trace = End();
  if (HasFailure()) ADD_FAILURE() << Joined(trace);
}

INSTANTIATE_TEST_SUITE_P(BuildsAndRows, MeasureTest,
                         ::testing::Combine(::testing::Values(1, 2, 3),
                                            ::testing::Values(MeasureRow{"limits", MeasureKind::Limits, 0U},
                                                              MeasureRow{"alternate", MeasureKind::Limits, 1U},
                                                              MeasureRow{"slow", MeasureKind::Slow, 0U})),
                         [](const ::testing::TestParamInfo<std::tuple<int, MeasureRow>>& info) {
                           return std::string(std::get<1>(info.param).name) + std::to_string(std::get<0>(info.param));
                         });

// A printing-done report missing: the next one finds the count out of step (1113, 247)
// with its console line.
TEST_F(SetupTest, AMissingPrintingDoneIsReportedAtTheNextOne) {
  Start(1);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Post(kPrintStart, 0U, 2U, "feed");
  ASSERT_EQ(m_printer->Command("send 0x26D 0 0 0"), "ok");
  ASSERT_TRUE(ControllerGets("0x160:1113:247")) << Joined(m_controller->Seen());
  const Lines trace = End();
  EXPECT_GE(Find(m_lines, "ERROR/WARNING: Printer done missing or out of sync (1)"), 0) << Joined(m_lines);
  EXPECT_EQ(Count(trace, "done mismatch "), 1) << Joined(trace);
}

// Pages from the simulator's paper path, one operation each: a hole longer than the
// limit by 60 counts is a jam (1087), one 60 counts shorter nothing; a page of 1.5 inches
// is short (1110) and its document information carries the error; the second core's
// acoustic jam (word 256) during a page is reported (6002) and marks the page.
constexpr uint32_t kSetHoleLength = 0x312AU;

class PageLimitTest : public SetupTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(PageLimitTest, APageBeyondALimitIsReportedOnce) {
  const int b = std::get<0>(GetParam());
  const int row = std::get<1>(GetParam());
  const uint32_t a4 = ByBuild(b, 3131U, 2979U);
  fpgasim::Document page;
  page.length = row == 2 ? ByBuild(b, 401U, 382U) : a4;
  if (row < 2) {
    page.holeStart = 1000U;
    page.holeLength = row == 0 ? 260U : 140U;
  }
  fpgasim::Document second;
  second.length = a4;
  Start(b, row == 3, {page, second});  // the second sheet keeps the tray line steady
  Post(kSetHoleLength, 200U, 1U, "feed");
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Post(kSetPageCount, 1U, 1U, "feed");
  Post(kShutterStart, 0U, 1U, "shutter");
  Post(kTransportStart, 0U, 1U, "transport");
  Post(kFeedStart, 0U, 1U, "feed");
  if (row == 3) {
    // The clock stops while the page is in the path; the jam reaches the feeder then.
    ASSERT_EQ(Do("hold page").rfind("verdict held ", 0), 0U) << Joined(m_lines);
    ASSERT_TRUE(m_spc->Ring(256U));
    ASSERT_EQ(Do("wait 1 SND Bird dog"), "verdict seen") << Joined(m_lines);
    ASSERT_EQ(Do("release"), "verdict released");
  }
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_lines);
  const std::string info = m_controller->Command("show 0x186");
  ASSERT_EQ(info.size(), 6U + 192U) << info;
  const Lines trace = End();
  EXPECT_EQ(m_controller->Command("count 0x160:1087"), row == 0 ? "count 1" : "count 0") << Joined(trace);
  EXPECT_EQ(m_controller->Command("count 0x160:1110"), row == 2 ? "count 1" : "count 0") << Joined(trace);
  EXPECT_EQ(m_controller->Command("count 0x160:6002:1"), row == 3 ? "count 1" : "count 0") << Joined(trace);
  EXPECT_EQ(info.substr(6 + 26, 2), row == 1 ? "00" : "01");  // the error byte (offset 13)
  EXPECT_EQ(m_controller->Command("count 0x186"), "count 1");
}

INSTANTIATE_TEST_SUITE_P(BuildsAndRows, PageLimitTest,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Values(0, 1, 2, 3)));

}  // namespace
