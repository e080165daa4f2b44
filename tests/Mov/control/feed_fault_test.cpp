// The feeder's page faults beyond the limit checks, in the scenario runner with the
// program's own actors on the lockstep clock: the clutch re-kick of a page that no camera
// sees (fpgasim's paper path stalls it), the lead edge in the gap, the jams of a page that
// never reached the UDDS sensor and of the feeder's time-out, and the patch actions as
// the printer fake sees them. Edges the paper path cannot make are posted to the feeder
// while the clock is held at a known state.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/fpgasim/lib/fpgasim.h"
#include "tests/Mov/control/support/feed_fixture.h"

namespace {

using mov_test::Count;
using mov_test::FeedRunnerTest;
using mov_test::Joined;
using mov_test::Lines;
using mov_test::RecordNumber;
using mov_test::Records;
using mov_test::RecordStamp;
using mov_test::kFeedHalt, mov_test::kSetJamVar, mov_test::kSetGap, mov_test::kSetPrinterIndex,
    mov_test::kSetTimeoutAction;

// Signals and numbers written down apart from the program.
constexpr uint32_t kUddsLeadEdge = 0x3106U, kTransportTimeout = 0x3108U, kS0LeadEdge = 0x3119U, kSetCamSensor = 0x3126U;
constexpr uint32_t kPatchDetected = 0x3131U, kSetPatchInfo = 0x3132U, kFrontCameraLeadEdge = 0x3143U;
constexpr uint32_t kClutchLine = 148U;

// Per build: A4 in counts, the re-kick's commit distance, counts a tick at full speed.
const struct {
  uint32_t a4;
  uint32_t rekick;
  double countsPerTick;
} kFaultBuilds[] = {{3131U, 1318U, 17.75 * 267.87 / 1000.0},
               {2979U, 1253U, 20.96 * 254.8 / 1000.0},
               {3131U, 1318U, 10.68 * 267.87 / 1000.0}};

fpgasim::Document Sheet(int build) {
  fpgasim::Document d;
  d.length = kFaultBuilds[build - 1].a4;
  return d;
}

// Word 0 (after the 4-byte header, little-endian) of each event in a peer's "all" answer.
std::vector<uint32_t> FirstWords(const std::string& reply) {
  std::vector<uint32_t> words;
  if (reply.rfind("all ", 0) != 0 || reply == "all -") return words;
  std::stringstream list(reply.substr(4));
  std::string hex;
  while (std::getline(list, hex, ',')) {
    if (hex.size() < 16U) {
      words.push_back(0xFFFFFFFFU);
      continue;
    }
    uint32_t w = 0U;
    for (size_t k = 0U; k < 4U; ++k) {
      w |= static_cast<uint32_t>(std::stoul(hex.substr(8U + 2U * k, 2U), nullptr, 16)) << (8U * k);
    }
    words.push_back(w);
  }
  return words;
}

class FeedFaultTest : public FeedRunnerTest {
 protected:
  // Stops the clock at the first tick after the feeder's records hold text count times.
  void HoldAfter(int count, const std::string& text) {
    ASSERT_EQ(Do("hold after " + std::to_string(count) + " " + text).rfind("verdict held ", 0), 0U)
        << text << "\n" << Joined(m_lines);
  }
  void Release() { ASSERT_EQ(Do("release"), "verdict released") << Joined(m_lines); }
  void NoFeedDrops(const Lines& trace) { EXPECT_EQ(Count(trace, "Dropped Message Feed"), 0) << Joined(trace); }
};

// A page stalls between the take-away and the front camera. Neither camera sees its lead
// edge in time, so each check re-kicks the clutch (line 148 high again after the page
// had committed it low); the page never ends, so the length limit counted from the
// re-kick is a jam with bit 31 set, the document information goes out at once with the
// error byte, and the halt then owes the trail edge alone, once.
class FeedRekickTest : public FeedFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(FeedRekickTest, AStalledPageIsReKickedAndItsLengthJamCarriesBit31) {
  const int build = GetParam();
  fpgasim::Document stalled = Sheet(build);
  stalled.stall = true;
  stalled.stallAt = 200;  // past the take-away, short of the front camera
  m_fpga.WatchClutch();
  StartFeed(build, {stalled, Sheet(build)}, false);  // the second keeps the tray line steady (Rekick at its reset 1)
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(1U);
  ASSERT_TRUE(ControllerGets("0x181 0x186 0x160:1016:0x80000001")) << Joined(m_controller->Seen());
  ASSERT_EQ(m_controller->Command("count 0x182"), "count 0");  // the page is still open
  Post("feed", kFeedHalt);
  ASSERT_TRUE(Wait(3, "Enter:Idle ")) << Joined(m_lines);  // power-up's two, then this one
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Do("settle"), "verdict settled");
  const Lines trace = End();

  EXPECT_EQ(m_controller->Command("expect 1000 0x181 0x186 0x160:1016:0x80000001 0x182"), "ok")
      << Joined(m_controller->Seen());
  for (const char* sig : {"0x181", "0x182", "0x186", "0x160"}) {
    EXPECT_EQ(m_controller->Command(std::string("count ") + sig), "count 1") << sig;
  }
  const std::string info = m_controller->Command("show 0x186");
  ASSERT_EQ(info.size(), 6U + 192U) << info;
  EXPECT_EQ(info.substr(6 + 26, 2), "01");  // the error byte (offset 13)

  // The front check and then the rear one: each re-kicks, with the console line.
  const uint32_t dist = kFaultBuilds[build - 1].rekick;
  const std::string line = "Rekick Clutch (on page = 1, dx=" + std::to_string(dist) + ")";
  EXPECT_EQ(Count(m_lines, line), 2) << Joined(m_lines);
  const std::vector<std::string> kicks = Records(trace, "Rekick Clutch & SND disabled(dist,0) ");
  ASSERT_EQ(kicks.size(), 2U) << Joined(trace);
  EXPECT_EQ(RecordNumber(kicks[0], 0), dist) << kicks[0];
  const std::vector<std::string> onKick = Records(trace, "JAM on clutch kick (fed,docid) ");
  ASSERT_EQ(onKick.size(), 1U) << Joined(trace);
  EXPECT_EQ(RecordNumber(onKick[0], 0), 1U) << onKick[0];
  EXPECT_EQ(RecordNumber(onKick[0], 1), 101U) << onKick[0];

  // Line 148: low once the page committed, high again at the first re-kick.
  const std::vector<std::string> committed = Records(trace, "Page Committed ");
  ASSERT_FALSE(committed.empty()) << Joined(trace);
  const uint32_t committedAt = RecordStamp(committed[0]);
  const uint32_t kickAt = RecordStamp(kicks[0]);
  bool lowAfterCommit = false;
  bool highAgain = false;
  uint32_t risenAt = 0U;
  for (const fpgasim::PaperLine& l : m_fpga.ClutchLevels()) {
    if (l.line != kClutchLine || static_cast<int32_t>(l.at.count - committedAt) < 0) continue;
    if (!l.level) lowAfterCommit = true;
    if (l.level && lowAfterCommit && !highAgain) {
      highAgain = true;
      risenAt = l.at.count;
    }
  }
  ASSERT_TRUE(highAgain) << "line 148 never rose after the commit at " << committedAt;
  const int32_t apart = static_cast<int32_t>(risenAt - kickAt);
  EXPECT_LE(apart < 0 ? -apart : apart, static_cast<int32_t>(2.0 * kFaultBuilds[build - 1].countsPerTick) + 1)
      << "rose at " << risenAt << ", re-kicked at " << kickAt;
  // The re-kick commits again 1318|1253|1318 counts later, and halt lets go for good.
  bool finallyLow = false;
  for (const fpgasim::PaperLine& l : m_fpga.ClutchLevels()) {
    if (l.line == kClutchLine) finallyLow = !l.level;
  }
  EXPECT_TRUE(finallyLow);
  NoFeedDrops(trace);
}

INSTANTIATE_TEST_SUITE_P(Builds, FeedRekickTest, ::testing::Values(1, 2, 3));

// A UDDS lead edge while the feeder provides the gap after a page: the jam with bits 31
// and 30 over the pages fed, its console line and record; the gap trigger still ends the
// gap, the next page is fed and, the error flag staying set for the operation, its
// document information carries the error too.
TEST_F(FeedFaultTest, ALeadEdgeInTheGapIsAJamWithBits31And30) {
  StartFeed(1, {Sheet(1), Sheet(1), Sheet(1)}, false);
  Post("feed", kSetGap, 2000U, 2000U, 0U);  // a gap of some 1100 counts
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(2U);
  HoldAfter(1, "Enter:ProvideGap ");
  Post("feed", kUddsLeadEdge);
  Release();
  ASSERT_TRUE(ControllerGets("0x160:1087:0xC0000001 0x104:2")) << Joined(m_controller->Seen());
  const Lines trace = End();
  EXPECT_EQ(Count(m_lines, "ERROR: LE in gap"), 1) << Joined(m_lines);
  const std::vector<std::string> jam = Records(trace, "ERROR: [LE] UDDS in Gap ");
  ASSERT_EQ(jam.size(), 1U) << Joined(trace);
  EXPECT_EQ(RecordNumber(jam[0], 0), 101U) << jam[0];
  EXPECT_EQ(RecordNumber(jam[0], 1), 1U) << jam[0];
  EXPECT_EQ(m_controller->Command("count 0x160"), "count 1");
  EXPECT_EQ(m_controller->Command("count 0x181"), "count 2");
  const std::string info = m_controller->Command("show 0x186");  // the second page's
  ASSERT_EQ(info.size(), 6U + 192U) << info;
  EXPECT_EQ(info.substr(6 + 8, 8), "66000000");  // document 102
  EXPECT_EQ(info.substr(6 + 26, 2), "01");
  NoFeedDrops(trace);
}

// The feeder jams of a page that never became one: a camera lead edge that no UDDS lead
// edge follows, an S0 lead edge whose page never reaches the UDDS sensor (after a page
// fed, so that the count and the batch have something to give back), the time-out with
// paper in the tray. 1090, or 1134 with JamVar 1, which also takes one off the printer
// index and the batch count; omitted, only the record.
enum class FeederJam { Camera, S0AfterAPage, Timeout };
struct FeederJamRow {
  const char* name;
  FeederJam how;
  uint32_t jamVar;
  uint32_t omitJam;
  uint32_t id;  // 0: omitted
};
void PrintTo(const FeederJamRow& r, std::ostream* os) { *os << r.name; }
class FeederJamTest : public FeedFaultTest, public ::testing::WithParamInterface<FeederJamRow> {};

TEST_P(FeederJamTest, APageThatNeverReachedTheSensorIsAJam) {
  const FeederJamRow& r = GetParam();
  std::vector<fpgasim::Document> tray;
  if (r.how == FeederJam::S0AfterAPage) tray = {Sheet(1)};
  if (r.how == FeederJam::Timeout) {
    fpgasim::Document stuck = Sheet(1);
    stuck.stall = true;
    stuck.stallAt = -300;  // picked, but short of the UDDS sensor
    tray = {stuck, Sheet(1)};
  }
  StartFeed(1, tray, false);
  Post("feed", kSetJamVar, r.jamVar);
  Post("feed", kSetPrinterIndex, 5U, 9U);
  if (r.how == FeederJam::Camera) Post("feed", kSetCamSensor, 1U);
  if (r.how == FeederJam::Timeout) Post("feed", kSetTimeoutAction, 3U);
  ASSERT_EQ(m_controller->Command("send 0x26A 0 0 " + std::to_string(r.omitJam)), "ok");
  ASSERT_TRUE(Wait(1, "Omit (jam, oneshot) ")) << Joined(m_lines);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  uint32_t fed = 0U;
  uint32_t index = 5U;
  if (r.how == FeederJam::S0AfterAPage) {
    Run(2U);
    ASSERT_TRUE(ControllerGets("0x186")) << Joined(m_controller->Seen());
    ASSERT_TRUE(Wait(2, "Enter:Waiting ")) << Joined(m_lines);
    fed = 1U;
    index = 6U;  // the page advanced it
    Post("feed", kS0LeadEdge);  // the UDDS sensor never sees this page
  } else {
    Run(1U);
    ASSERT_TRUE(Wait(1, "Enter:Waiting ")) << Joined(m_lines);
    Post("feed", r.how == FeederJam::Camera ? kFrontCameraLeadEdge : kTransportTimeout);
  }
  const std::string text = r.how == FeederJam::Timeout ? "Feeder Timeout (fed,docid) " : "at Feeder S0 (fed,docid) ";
  const std::string omitted = r.how == FeederJam::Timeout ? "JAM Timeout Jam Omitted " : "JAM Omitted ";
  if (r.id != 0U) {
    ASSERT_TRUE(ControllerGets("0x160:" + std::to_string(r.id) + ":" + std::to_string(fed)))
        << r.name << "\n" << Joined(m_controller->Seen());
    ASSERT_TRUE(Wait(1, "ERROR: JAM " + text)) << Joined(m_lines);
  } else {
    ASSERT_TRUE(Wait(1, omitted)) << Joined(m_lines);
  }
  if (r.jamVar == 1U && r.id != 0U) {
    ASSERT_TRUE(Wait(1, "Batch Pages decrement(old,new) ")) << Joined(m_lines);
  }
  const std::map<std::string, long> after = Parm();
  Post("feed", kFeedHalt);  // a page the camera started is closed: its information is owed
  const Lines trace = End();
  EXPECT_EQ(m_controller->Command("count 0x160"), r.id != 0U ? "count 1" : "count 0") << r.name;
  const bool decrements = r.jamVar == 1U && r.id != 0U;
  EXPECT_EQ(after.at("PrinterIndex"), static_cast<long>(decrements ? index - 1U : index)) << r.name;
  EXPECT_EQ(after.at("BatchFed"), static_cast<long>(decrements && fed != 0U ? fed - 1U : fed)) << r.name;
  EXPECT_EQ(Records(trace, "PrinterIndex decrement(old,new) ").size(), decrements ? 1U : 0U) << Joined(trace);
  // No page error came of it: a camera-started page's document information (sent at the
  // halt) has no error byte.
  for (const std::string& l : Records(trace, "Info (isMult,isJam) ")) {
    EXPECT_EQ(RecordNumber(l, 1), 0U) << l;
  }
  NoFeedDrops(trace);
}

INSTANTIATE_TEST_SUITE_P(Rows, FeederJamTest,
                         ::testing::Values(FeederJamRow{"camera", FeederJam::Camera, 0U, 0U, 1090U},
                                           FeederJamRow{"cameraAlt", FeederJam::Camera, 1U, 0U, 1134U},
                                           FeederJamRow{"s0Alt", FeederJam::S0AfterAPage, 1U, 0U, 1134U},
                                           FeederJamRow{"s0Omitted", FeederJam::S0AfterAPage, 1U, 1U, 0U},
                                           FeederJamRow{"timeoutAlt", FeederJam::Timeout, 1U, 0U, 1134U},
                                           FeederJamRow{"timeoutOmitted", FeederJam::Timeout, 0U, 1U, 0U}),
                         [](const ::testing::TestParamInfo<FeederJamRow>& info) {
                           return std::string(info.param.name);
                         });

// A patch read during a page: the printing ends, and the patch codes decide what the
// page end does with the printer index (5 of 9), as the printer's make-string shows.
struct PatchRow {
  const char* name;
  uint32_t incType;
  uint32_t resetType;
  uint32_t resetCount;
  uint32_t code;
  uint32_t action;
  uint32_t index;  // made at the page end
};
void PrintTo(const PatchRow& r, std::ostream* os) { *os << r.name; }
class PatchTest : public FeedFaultTest, public ::testing::WithParamInterface<PatchRow> {};

TEST_P(PatchTest, APatchInAPageSetsThePrinterIndexAction) {
  const PatchRow& r = GetParam();
  StartFeed(1, {Sheet(1), Sheet(1)}, false);
  Post("feed", kSetPrinterIndex, 5U, 9U);
  Post("feed", kSetPatchInfo, r.incType, r.resetType, r.resetCount);
  ASSERT_EQ(m_controller->Command("mark"), "ok");
  Run(1U);
  HoldAfter(1, "Enter:Std Feeding ");
  ASSERT_EQ(m_printer->Command("mark"), "ok");
  Post("feed", kPatchDetected, 0x100U | r.code);  // the code is the low byte
  Release();
  ASSERT_TRUE(ControllerGets("0x104")) << Joined(m_controller->Seen());
  const Lines trace = End();
  EXPECT_EQ(m_printer->Command("expect 1000 0x367 0x363"), "ok") << Joined(m_printer->Seen());
  const std::vector<uint32_t> made = FirstWords(m_printer->Command("all 0x363"));
  ASSERT_EQ(made.size(), 1U) << Joined(m_printer->Seen());
  EXPECT_EQ(made[0], r.index) << r.name;
  const std::vector<std::string> action = Records(trace, "Patch (Action,0) ");
  ASSERT_EQ(action.size(), 1U) << Joined(trace);
  EXPECT_EQ(RecordNumber(action[0], 0), r.action) << action[0];
  const std::vector<std::string> abort = Records(trace, "Printer Abort Printing (sig,0)");
  ASSERT_EQ(abort.size(), 1U) << Joined(trace);
  EXPECT_EQ(RecordNumber(abort[0], 0), kPatchDetected) << abort[0];
  EXPECT_EQ(Records(trace, "Patch Detected ").size(), 1U) << Joined(trace);
  EXPECT_EQ(Records(trace, "too late").size(), 0U) << Joined(trace);
  NoFeedDrops(trace);
}

INSTANTIATE_TEST_SUITE_P(Rows, PatchTest,
                         ::testing::Values(PatchRow{"resetCode", 0U, 3U, 50U, 3U, 2U, 50U},
                                           PatchRow{"otherCodeWithResetSet", 0U, 3U, 50U, 4U, 1U, 6U},
                                           PatchRow{"otherCodeWithBothSet", 2U, 3U, 50U, 4U, 0U, 5U},
                                           PatchRow{"incrementCode", 2U, 0U, 0U, 2U, 1U, 6U},
                                           PatchRow{"otherCodeKeepsNone", 2U, 0U, 0U, 4U, 0U, 5U},
                                           PatchRow{"bothZero", 0U, 0U, 0U, 1U, 0U, 5U}),
                         [](const ::testing::TestParamInfo<PatchRow>& info) { return std::string(info.param.name); });

// A patch outside the page states is too late for the imprinter: the printing ends
// (0x367), with the warning naming the code, and nothing else changes.
TEST_F(FeedFaultTest, APatchOutsideAPageIsTooLateForThePrinter) {
  StartFeed(1, {}, false);
  ASSERT_EQ(m_printer->Command("mark"), "ok");
  Post("feed", kPatchDetected, 4U);
  ASSERT_EQ(m_printer->Command("expect 10000 0x367"), "ok") << Joined(m_printer->Seen());
  ASSERT_TRUE(Wait(1, "Detected too late for printer")) << Joined(m_lines);
  const Lines trace = End();
  EXPECT_EQ(m_printer->Command("count 0x367"), "count 1");
  const std::vector<std::string> late = Records(trace, "WARN: Patch Detected too late for printer");
  ASSERT_EQ(late.size(), 1U) << Joined(trace);
  EXPECT_EQ(RecordNumber(late[0], 0), 4U) << late[0];
  const std::vector<std::string> abort = Records(trace, "Printer Abort Printing (sig,0)");
  ASSERT_EQ(abort.size(), 1U) << Joined(trace);
  EXPECT_EQ(RecordNumber(abort[0], 0), kPatchDetected) << abort[0];
  EXPECT_EQ(Records(trace, "Patch (Action,0) ").size(), 0U) << Joined(trace);
  NoFeedDrops(trace);
}

}  // namespace
