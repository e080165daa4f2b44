// The three builds' constants against a transcription of the build table made apart
// from the program's header.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Mov/build/MoverBuild.h"
#include "Mov/gen/MotionActors.h"

namespace {

// One line of the table: item names the value in a failure's trace, and values holds mover1 to
// mover3 in that order. Whole counts, fractions and flags share the type double.
struct Row {
  const char* item;
  double values[3];
};

// Ties a row's position in the table below to the constant it checks. The case numbers must follow
// the order of the rows, so a row inserted in the middle of the table moves every later case by
// one.
double Field(const MoverBuildConstants& b, int index) {
  switch (index) {
    case 0: return b.firmwareType;
    case 1: return b.countsPerInch;
    case 2: return b.fullSpeed;
    case 3: return b.clearStroke;
    // The array runs from the fastest clock to the slowest: element 0 belongs to speed id 2,
    // element 1 to speed id 1 and element 2 to the other ids.
    case 4: return b.rateClock[0];
    case 5: return b.rateClock[1];
    case 6: return b.rateClock[2];
    case 7: return b.exitStackingRow;
    case 8: return b.cameraLeadEdgeMargin;
    case 9: return b.gapFeedDivisor;
    case 10: return b.rekickCommit;
    case 11: return b.overscanInch;
    case 12: return b.raiseGatesReverse;
    // The index is the active feed's number less one.
    case 13: return b.jogStroke[0];
    case 14: return b.jogStroke[1];
    case 15: return b.missingUddsLeadEdge;
    case 16: return b.minDocumentLength;
    // The flag becomes 1 or 0 so that it compares with the table's numbers.
    case 17: return b.slowEdgeDivide ? 1.0 : 0.0;
    case 18: return b.twoPageSampleInterval;
    // A row without a case gets -1, which no row of the table holds, so a forgotten case fails
    // instead of passing.
    default: return -1.0;
  }
}

TEST(MoverBuildTest, EveryBuildHoldsTheTableValues) {
  // Comparison is exact, so a fraction has to round to the same double as the program's constant:
  // 468.7725 is 1.75 x 267.87 and 445.9 is 1.75 x 254.8. Whole values are cut, not rounded: one
  // inch at 267.87 counts is 267. In every build each rate clock is half the one in the row above
  // it, as in 21600000, 10800000 and 5400000.
  const Row rows[] = {
      {"firmware type", {10, 11, 12}},
      {"counts per inch", {267.87, 254.8, 267.87}},
      {"full transport speed", {1775, 2096, 1068}},
      {"path-clearing forward stroke", {952, 905, 952}},
      {"rate clock, speed id 2", {21600000, 18360000, 36360000}},
      {"rate clock, speed id 1", {10800000, 9180000, 18180000}},
      {"rate clock, other ids", {5400000, 4590000, 9090000}},
      {"exit-stacking row", {4, 4, 2}},
      {"camera lead-edge margin", {73, 70, 73}},
      {"gap-feed divisor", {60, 100, 100}},
      {"re-kick commit distance", {1318, 1253, 1318}},
      {"one inch in the overscan limit", {267, 254, 267}},
      {"raise-gates reverse stroke", {439, 421, 442}},
      {"jog stroke, active feed 1", {196, 112, 118}},
      {"jog stroke, active feed 2", {263, 150, 158}},
      {"missing double-feed lead edge distance", {1339, 1274, 1339}},
      {"minimum document length", {468.7725, 445.9, 468.7725}},
      {"slow-edge divide", {1, 0, 0}},
      {"2-page sample interval", {71, 67, 71}},
  };
  // Counts along with the rows, because Field selects by position and not by the item's text.
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    for (int b = 0; b < 3; ++b) {
      // The array has to stand in build order, since the columns here and the tests below take
      // kMoverBuilds[b] for mover b + 1.
      EXPECT_EQ(kMoverBuilds[b].build, static_cast<uint32_t>(b + 1));
      EXPECT_EQ(Field(kMoverBuilds[b], index), row.values[b]) << "mover" << b + 1;
    }
    ++index;
  }
  // Only mover2 counts 254.8 per inch.
  int at254 = 0;
  for (const MoverBuildConstants& b : kMoverBuilds) at254 += b.countsPerInch == 254.8 ? 1 : 0;
  EXPECT_EQ(at254, 1);
}

// The slow-edge divide flag is 1 for mover1 only, so there a gap of 300 shrinks to 180 while the
// other two builds return it unchanged. A gap of 1 falls below one count and becomes 0, so a
// result of 0 does not mean that the input was 0.
TEST(MoverBuildTest, OnlyTheFirstBuildDividesASlowEdgeGap) {
  EXPECT_EQ(MoverSlowEdgeGap(kMoverBuilds[0], 300U), 180U);
  EXPECT_EQ(MoverSlowEdgeGap(kMoverBuilds[1], 300U), 300U);
  EXPECT_EQ(MoverSlowEdgeGap(kMoverBuilds[2], 300U), 300U);
  EXPECT_EQ(MoverSlowEdgeGap(kMoverBuilds[0], 1U), 0U);  // truncated
}

// The stop sequence's allowances. The transport stop: T = 710944.88 / speed, the limit
// 2 x T; the feeder stop with halt: A = the larger of (length x 1000 / speed) / 12 and
// timeout x 1000, the limit A + 2000. Inputs from the controller that would wrap 32 bits
// give the largest count a time event takes; a speed of 0 is the build's full speed.
TEST(MoverBuildTest, TheStopAllowancesFollowSpeedLengthAndTimeout) {
  const MoverBuildConstants& first = kMoverBuilds[0];
  // T is truncated before it is doubled: 710944.88 / 1775 = 400.53 gives 400 and a limit of 800,
  // where doubling first would give 801. The row for 443 shows the same, with 1604.84 giving 1604
  // and 3208.
  const struct {
    uint32_t speed;
    uint32_t t;
    uint32_t limit;
  } transport[] = {{1775U, 400U, 800U}, {1068U, 665U, 1330U}, {443U, 1604U, 3208U}, {2096U, 339U, 678U}};
  for (const auto& row : transport) {
    // With a speed given, the build must not matter: all three have to give the same T although
    // their counts per inch and full speeds differ.
    for (const MoverBuildConstants& b : kMoverBuilds) {
      EXPECT_EQ(MoverTransportStopAllowance(b, row.speed), row.t) << row.speed;
      EXPECT_EQ(MoverTransportStopLimit(b, row.speed), row.limit) << row.speed;
    }
  }
  // The same values as in the rows above for 1775, 2096 and 1068, now reached through a speed of
  // 0.
  const uint32_t full[] = {400U, 339U, 665U};  // T at each build's own full speed
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(MoverTransportStopAllowance(kMoverBuilds[b], 0U), full[b]) << "mover" << b + 1;
    EXPECT_EQ(MoverTransportStopLimit(kMoverBuilds[b], 0U), 2U * full[b]) << "mover" << b + 1;
  }
  // At this speed T truncates to 0 and so would its double; the limit is raised to 1.
  EXPECT_EQ(MoverTransportStopLimit(first, 0xFFFFFFFFU), 1U);  // never a timer of 0 ticks

  // The allowance a needs 64 bits, because a timeout of 4294967295 x 1000 is far beyond 32 bits.
  // The limit stays a 32-bit count: it is a + 2000 while that fits and 0xFFFFFFFF otherwise.
  const struct {
    uint32_t length;
    uint32_t speed;
    uint32_t timeout;
    uint64_t a;
    uint32_t limit;
  } feed[] = {
      {0U, 1775U, 120U, 120000U, 122000U},
      {0U, 1775U, 14400U, 14400000U, 14402000U},
      // 6 inches at 1775: (7200 x 1000 / 1775) / 12 = 338, below the timeout.
      {7200U, 1775U, 1U, 1000U, 3000U},
      // A long document at a slow speed: (3000000000 / 443) / 12 = 564334, above it.
      {3000000U, 443U, 1U, 564334U, 566334U},
      // The largest length: 4294967295000 / 1775 / 12 in 64 bits, not a wrapped product.
      {0xFFFFFFFFU, 1775U, 0U, 201641657U, 201643657U},
      // The largest timeout: A beyond 32 bits, the limit held.
      {0U, 1775U, 0xFFFFFFFFU, 4294967295000ULL, 0xFFFFFFFFU},
      {0xFFFFFFFFU, 1U, 0U, 357913941250ULL, 0xFFFFFFFFU},
  };
  // Every row gives a speed other than 0, so the build's own full speed plays no part here; the
  // checks after the loop cover it.
  for (const auto& row : feed) {
    EXPECT_EQ(MoverFeedStopAllowance(first, row.length, row.speed, row.timeout), row.a)
        << row.length << " " << row.timeout;
    EXPECT_EQ(MoverFeedStopLimit(first, row.length, row.speed, row.timeout), row.limit)
        << row.length << " " << row.timeout;
  }
  // Speed 0: the build's full speed (mover3: 1068).
  EXPECT_EQ(MoverFeedStopAllowance(kMoverBuilds[2], 3000000U, 0U, 1U),
            MoverFeedStopAllowance(kMoverBuilds[2], 3000000U, 1068U, 1U));
  // The comparison above would also pass if both calls were wrong in the same way, so the number
  // is pinned too: 3000000000 / 1068 / 12 = 234082.4, truncated, and larger than the 1000 from the
  // timeout.
  EXPECT_EQ(MoverFeedStopAllowance(kMoverBuilds[2], 3000000U, 0U, 1U), 234082U);
}

TEST(MoverBuildTest, TheDescriptionHasItsFormAndItsZeros) {
  char description[kMoverDescriptionSize];
  // With every byte nonzero beforehand, a zero found later can only have been written by
  // MoverBuildDescription.
  memset(description, 0x55, sizeof description);
  MoverBuildDescription(description);
  // The string ends at the first zero byte, so its size is the length of the written text and not
  // that of the buffer.
  const std::string text(description);
  EXPECT_EQ(text.size(), 28U);
  // "MOV Dev [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}", one class per character.
  const std::string form = "MOV Dev Aaa _9 9999 99:99:99";
  // Fatal on a mismatch, because the loop below indexes text by the positions of form.
  ASSERT_EQ(text.size(), form.size()) << text;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = text[i];
    const char f = form[i];
    // A, a, 9 and _ in the form stand for classes of characters, and every other character stands
    // for itself. None of the fixed parts, "MOV Dev", the spaces and the colons, contains one of
    // these four. The _ takes a space or a digit, so a day written " 9" passes as well as "19".
    const bool ok = f == 'A'   ? (c >= 'A' && c <= 'Z')
                    : f == 'a' ? (c >= 'a' && c <= 'z')
                    : f == '9' ? (c >= '0' && c <= '9')
                    : f == '_' ? (c == ' ' || (c >= '0' && c <= '9'))
                               : c == f;
    EXPECT_TRUE(ok) << text << " at " << i;
  }
  // Begins at the terminator itself and runs to the end of the array, so a byte still holding 0x55
  // behind the text fails.
  for (size_t i = text.size(); i < sizeof description; ++i) EXPECT_EQ(description[i], 0) << i;
}

// The motor tables as the ramp table, the period table (row, mover1 columns 0 and 1,
// mover2 columns 0 and 1, mover3 columns 0 and 1) and the torque table are laid out.
TEST(MoverBuildTest, TheMotorTablesHoldTheRampsPeriodsAndTorques) {
  // Rows are speed ids and columns are builds, while the program keeps one rampSteps array in each
  // build, so the check swaps the indices. The loop reads kMoverSpeedIds rows, and the array must
  // have at least that many.
  const uint32_t ramps[8][3] = {{21, 29, 10}, {8, 9, 4}, {4, 4, 2}, {2, 2, 2},
                                {4, 2, 2},   {5, 3, 3}, {0, 0, 0}, {0, 0, 0}};
  // Each entry carries the row it belongs to, and that number indexes the program's table, so the
  // check does not rest on the order of the entries.
  const struct {
    uint32_t row;
    uint32_t values[6];
  } periods[] = {
      {0, {0, 0, 0, 0, 0, 0}},
      {1, {18930, 10499, 16848, 11037, 16026, 10499}},
      {2, {9465, 12999, 8299, 16598, 8014, 16028}},
      {3, {6310, 9268, 7458, 9743, 7094, 9268}},
      {4, {4740, 7421, 4212, 7802, 4007, 7421}},
      {5, {4268, 6328, 3369, 6653, 3205, 6328}},
      {6, {3155, 5612, 2808, 5900, 2671, 5612}},
      {7, {2704, 5110, 2406, 5372, 2289, 5110}},
      {8, {2366, 4743, 2270, 4986, 2159, 4743}},
      {9, {2291, 4464, 2106, 4693, 2043, 4464}},
      {10, {2128, 4248, 2039, 4466, 2003, 4248}},
      {11, {1987, 4077, 1940, 4286, 1845, 4077}},
      {12, {1864, 3940, 1850, 4142, 1760, 3940}},
      {13, {1755, 3828, 1768, 4024, 1682, 3828}},
      {14, {1658, 3736, 1693, 3927, 1611, 3736}},
      {15, {1571, 3660, 1624, 3847, 1545, 3660}},
      {16, {1493, 3596, 1561, 3780, 1485, 3596}},
      {17, {1422, 3542, 1502, 3724, 1429, 3542}},
      {18, {1357, 3497, 1448, 3677, 1377, 3497}},
      {19, {1299, 3459, 1397, 3637, 1329, 3459}},
      {20, {1245, 3427, 1350, 3603, 1284, 3427}},
      {21, {1183, 3399, 1306, 3574, 1242, 3399}},
      {22, {1149, 3376, 1265, 3549, 1203, 3376}},
      {23, {1107, 3356, 1226, 3528, 1166, 3356}},
      {24, {1067, 3338, 1190, 3510, 1132, 3338}},
      {25, {1031, 3324, 1155, 3494, 1099, 3324}},
      {26, {996, 3311, 1123, 3481, 1068, 3311}},
      {27, {964, 3300, 1092, 3469, 1039, 3300}},
      {28, {934, 3290, 1063, 3459, 1011, 3290}},
      {29, {906, 3282, 1053, 3451, 985, 3282}},
      {30, {879, 3275, 1009, 3443, 960, 3275}},
      {31, {854, 3269, 984, 3437, 936, 3269}},
  };
  // One column per build, for the first torque value of each entry only; the other two are
  // compared with a constant in the loop. It needs at least kMoverTorqueEntries rows.
  const uint32_t torques[7][3] = {{69, 18, 69}, {69, 70, 96}, {96, 70, 96}, {96, 70, 96},
                                  {96, 70, 96}, {96, 70, 96}, {238, 238, 238}};
  // The 32 entries, rows 0 to 31, have to cover the program's whole table. A row added there stops
  // the test here instead of staying unchecked.
  ASSERT_EQ(sizeof periods / sizeof periods[0], kMoverPeriodRows);
  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(b + 1);
    const MoverMotorTable& m = kMoverBuilds[b].motor;
    for (size_t id = 0; id < kMoverSpeedIds; ++id) EXPECT_EQ(m.rampSteps[id], ramps[id][b]) << "speed id " << id;
    for (const auto& p : periods) {
      // A build owns two neighbouring columns, 2 x b and 2 x b + 1. For mover2 (b = 1) these are
      // values 2 and 3, so its row 1 must hold 16848 and 11037.
      EXPECT_EQ(m.periods[p.row][0], p.values[2 * b]) << "row " << p.row;
      EXPECT_EQ(m.periods[p.row][1], p.values[2 * b + 1]) << "row " << p.row;
    }
    for (size_t t = 0; t < kMoverTorqueEntries; ++t) {
      EXPECT_EQ(m.torque[t][0], torques[t][b]) << "torque " << t;
      // The second and third values are 238 for every entry and build, so they need no table of
      // their own.
      EXPECT_EQ(m.torque[t][1], 238U) << "torque " << t;
      EXPECT_EQ(m.torque[t][2], 238U) << "torque " << t;
    }
    // The full-speed period: the last row of speed id 0.
    const uint32_t fullSpeedPeriod[3] = {1183U, 1053U, 2003U};
    // Ties the ramp table to the period table: the step count of speed id 0 is also the row where
    // its ramp ends. Mover1 has 21 steps and row 21 holds 1183, mover2 has 29 and 1053, mover3 has
    // 10 and 2003. A changed ramp length has to keep pointing at the full-speed period.
    EXPECT_EQ(m.periods[m.rampSteps[0]][0], fullSpeedPeriod[b]);
  }
}

}  // namespace

// The feeder's parameter record after the reset of each build against a transcription
// of the parameter table made apart from the program (derived distances included).
TEST(MoverBuildTest, TheFeederResetGivesEveryFieldItsValueInEachBuild) {
  // The fields that survive the reset each get a different value, so a value lost or copied into
  // the wrong one of them shows.
  FeedParms kept{};
  kept.PrinterIndex = 7U;
  kept.PrinterIndexMax = 9U;
  kept.StopOnRollover = 1U;
  kept.PatchIncType = 2U;
  kept.PatchResetType = 3U;
  kept.PatchResetCount = 4U;
  kept.MultiErrLength = 1200U;
  // Were this and DebugCtrl 0 beforehand, a reset that kept them would go unnoticed, since 0 is
  // also what the rows expect.
  kept.PageCount = 55U;  // reset
  kept.DebugCtrl = 6U;   // reset
  // The getter turns each field into a double, so one loop can check them all. The derived rows
  // cannot always be rebuilt from the whole numbers shown: for mover1 LeToFrontCam 445 is
  // LeToTakeaway 208 + FrontCaptLine 237, but mover2 has 345 where 119 + 225 gives 344. Change
  // such a row from the parameter table, not by adding up its neighbours.
  const struct {
    const char* field;
    std::function<double(const FeedParms&)> get;
    double values[3];
  } rows[] = {
      {"PageCount", [](const FeedParms& p) { return p.PageCount; }, {0, 0, 0}},
      {"PrinterIndex (kept)", [](const FeedParms& p) { return p.PrinterIndex; }, {7, 7, 7}},
      {"PrinterIndexMax (kept)", [](const FeedParms& p) { return p.PrinterIndexMax; }, {9, 9, 9}},
      {"PrinterOnOffset", [](const FeedParms& p) { return p.PrinterOnOffset; }, {267, 254, 267}},
      {"StopOnRollover (kept)", [](const FeedParms& p) { return p.StopOnRollover; }, {1, 1, 1}},
      {"PatchIncType (kept)", [](const FeedParms& p) { return p.PatchIncType; }, {2, 2, 2}},
      {"PatchResetType (kept)", [](const FeedParms& p) { return p.PatchResetType; }, {3, 3, 3}},
      {"PatchResetCount (kept)", [](const FeedParms& p) { return p.PatchResetCount; }, {4, 4, 4}},
      {"TimeoutEnable", [](const FeedParms& p) { return p.TimeoutEnable; }, {1, 1, 1}},
      {"TimeoutSec", [](const FeedParms& p) { return p.TimeoutSec; }, {15, 15, 15}},
      {"MaxPageLength", [](const FeedParms& p) { return p.MaxPageLength; }, {4553, 4331, 4553}},
      {"JamVar", [](const FeedParms& p) { return p.JamVar; }, {0, 0, 0}},
      {"Separation", [](const FeedParms& p) { return p.Separation; }, {0, 0, 0}},
      {"ActiveFeed", [](const FeedParms& p) { return p.ActiveFeed; }, {0, 0, 0}},
      {"Sleeve", [](const FeedParms& p) { return p.Sleeve; }, {0, 0, 0}},
      {"CaptDpi", [](const FeedParms& p) { return p.CaptDpi; }, {300, 300, 300}},
      {"MultiErrUdds", [](const FeedParms& p) { return p.MultiErrUdds; }, {1079, 1079, 1079}},
      {"MultiErrLength (kept)", [](const FeedParms& p) { return p.MultiErrLength; }, {1200, 1200, 1200}},
      {"MultiLenEnable", [](const FeedParms& p) { return p.MultiLenEnable; }, {0, 0, 0}},
      {"MultiLen", [](const FeedParms& p) { return p.MultiLen; }, {0, 0, 0}},
      {"SndLength", [](const FeedParms& p) { return p.SndLength; }, {535, 509, 535}},
      {"OmitMulti", [](const FeedParms& p) { return p.OmitMulti; }, {0, 0, 0}},
      {"OmitSnd", [](const FeedParms& p) { return p.OmitSnd; }, {0, 0, 0}},
      {"OmitJam", [](const FeedParms& p) { return p.OmitJam; }, {0, 0, 0}},
      {"OmitOneShot", [](const FeedParms& p) { return p.OmitOneShot; }, {0, 0, 0}},
      {"ElevatorActive", [](const FeedParms& p) { return p.ElevatorActive; }, {1, 1, 1}},
      {"ExitStacking", [](const FeedParms& p) { return p.ExitStacking; }, {1, 1, 1}},
      {"Mag", [](const FeedParms& p) { return p.Mag; }, {1, 1, 1}},
      {"Add1", [](const FeedParms& p) { return p.Add1; }, {0, 0, 0}},
      {"Add2", [](const FeedParms& p) { return p.Add2; }, {0, 0, 0}},
      {"DeferMultifeed", [](const FeedParms& p) { return p.DeferMultifeed; }, {0, 0, 0}},
      {"GapSwitchPages", [](const FeedParms& p) { return p.GapSwitchPages; }, {1, 1, 1}},
      {"CamLeDetect", [](const FeedParms& p) { return p.CamLeDetect; }, {0, 0, 0}},
      {"Rekick", [](const FeedParms& p) { return p.Rekick; }, {1, 1, 1}},
      {"DebugCtrl", [](const FeedParms& p) { return p.DebugCtrl; }, {0, 0, 0}},
      {"LeToTakeaway", [](const FeedParms& p) { return p.LeToTakeaway; }, {208, 119, 125}},
      {"LeToTakeawayInFeed", [](const FeedParms& p) { return p.LeToTakeawayInFeed; }, {125, 119, 125}},
      {"PreStage", [](const FeedParms& p) { return p.PreStage; }, {1209, 690, 725}},
      {"TrayEmptyConfirm", [](const FeedParms& p) { return p.TrayEmptyConfirm; }, {714, 600, 631}},
      {"LeToFrontCam", [](const FeedParms& p) { return p.LeToFrontCam; }, {445, 345, 362}},
      {"LeToRearCam", [](const FeedParms& p) { return p.LeToRearCam; }, {532, 427, 449}},
      {"TeToFrontCam", [](const FeedParms& p) { return p.TeToFrontCam; }, {362, 345, 362}},
      {"TeToRearCam", [](const FeedParms& p) { return p.TeToRearCam; }, {449, 427, 449}},
      {"FrontCaptLine", [](const FeedParms& p) { return p.FrontCaptLine; }, {237, 225, 237}},
      {"RearCaptLine", [](const FeedParms& p) { return p.RearCaptLine; }, {324, 308, 324}},
      {"CommitDistance", [](const FeedParms& p) { return p.CommitDistance; }, {98, 1, 1}},
      {"F_LE", [](const FeedParms& p) { return p.F_LE; }, {200, 191, 200}},
      {"F_TE", [](const FeedParms& p) { return p.F_TE; }, {200, 191, 200}},
      {"R_LE", [](const FeedParms& p) { return p.R_LE; }, {200, 191, 200}},
      {"R_TE", [](const FeedParms& p) { return p.R_TE; }, {200, 191, 200}},
      {"FrontCaptAdj", [](const FeedParms& p) { return p.FrontCaptAdj; }, {0, 0, 0}},
      {"RearCaptAdj", [](const FeedParms& p) { return p.RearCaptAdj; }, {0, 0, 0}},
      {"ParmGap1", [](const FeedParms& p) { return p.ParmGap1; }, {937, 891, 937}},
      {"ParmGap2", [](const FeedParms& p) { return p.ParmGap2; }, {937, 891, 937}},
      {"GapFeedPath", [](const FeedParms& p) { return p.GapFeedPath; }, {316, 300, 316}},
      {"GapFeedMargin", [](const FeedParms& p) { return p.GapFeedMargin; }, {16, 40, 42}},
      {"S0ToUdds", [](const FeedParms& p) { return p.S0ToUdds; }, {2109, 2006, 2109}},
      {"MinGap", [](const FeedParms& p) { return p.MinGap; }, {522, 496, 522}},
      {"MaxHoleLength", [](const FeedParms& p) { return p.MaxHoleLength; }, {133, 127, 133}},
      {"PrinterBase", [](const FeedParms& p) { return p.PrinterBase; }, {167, 159, 167}},
      {"ExitHold", [](const FeedParms& p) { return p.ExitHold; }, {349, 332, 349}},
      {"ExitSpeedEnd", [](const FeedParms& p) { return p.ExitSpeedEnd; }, {468, 445, 468}},
      {"PageExit", [](const FeedParms& p) { return p.PageExit; }, {602, 573, 602}},
      {"SleeveMin", [](const FeedParms& p) { return p.SleeveMin; }, {3332, 3169, 3332}},
      {"SleeveMax", [](const FeedParms& p) { return p.SleeveMax; }, {3480, 3310, 3480}},
  };
  for (int b = 0; b < 3; ++b) {
    // The same record goes into all three resets, which is why the rows marked as kept expect one
    // value in every build.
    const FeedParms p = FeedParmsReset(kMoverBuilds[b], kept);
    for (const auto& row : rows) EXPECT_EQ(row.get(p), row.values[b]) << row.field << " in mover" << b + 1;
  }
  // The derived distances are fixed at the reset: later changes of their terms do not
  // reach them.
  FeedParms changed = FeedParmsReset(kMoverBuilds[0], kept);
  // In mover1 the distance to the front camera is 208 + 237 = 445; worked out again with a
  // LeToTakeaway of 1 it would be 238.
  changed.LeToTakeaway = 1U;
  EXPECT_EQ(changed.LeToFrontCam, 445U);
}

// The time-out in ticks: seconds × 1000, 50 for 0, and a product beyond 32 bits held at
// the largest count instead of wrapping into a short time-out.
TEST(MoverBuildTest, TheTransportTimeoutNeverWraps) {
  EXPECT_EQ(AFeed::TransportTimeoutTicks(1U), 1000U);
  EXPECT_EQ(AFeed::TransportTimeoutTicks(0U), 50U);
  // 15 seconds is also the TimeoutSec that the feeder reset gives in every build.
  EXPECT_EQ(AFeed::TransportTimeoutTicks(15U), 15000U);
  // The last number of seconds whose product still fits: 4294967000 is 295 below the largest
  // 32-bit count.
  EXPECT_EQ(AFeed::TransportTimeoutTicks(4294967U), 4294967000U);
  EXPECT_EQ(AFeed::TransportTimeoutTicks(4294968U), 0xFFFFFFFFU);  // 4294968000 would wrap to 704
  // A wrapped product would be 4294966296 here, itself a very long time-out, so only the exact
  // comparison tells it from the held value.
  EXPECT_EQ(AFeed::TransportTimeoutTicks(0xFFFFFFFFU), 0xFFFFFFFFU);
}
