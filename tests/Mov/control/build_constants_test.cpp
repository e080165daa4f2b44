// The three builds' constants against a transcription of the build table made apart
// from the program's header.
#include <gtest/gtest.h>

#include <string>

#include "Mov/build/MoverBuild.h"

namespace {

struct Row {
  const char* item;
  double values[3];
};

double Field(const MoverBuildConstants& b, int index) {
  switch (index) {
    case 0: return b.firmwareType;
    case 1: return b.countsPerInch;
    case 2: return b.fullSpeed;
    case 3: return b.clearStroke;
    case 4: return b.rateClock[0];
    case 5: return b.rateClock[1];
    case 6: return b.rateClock[2];
    case 7: return b.exitStackingRow;
    case 8: return b.cameraLeadEdgeMargin;
    case 9: return b.gapFeedDivisor;
    case 10: return b.rekickCommit;
    case 11: return b.overscanInch;
    case 12: return b.raiseGatesReverse;
    case 13: return b.jogStroke[0];
    case 14: return b.jogStroke[1];
    case 15: return b.missingUddsLeadEdge;
    case 16: return b.minDocumentLength;
    case 17: return b.slowEdgeDivide ? 1.0 : 0.0;
    case 18: return b.twoPageSampleInterval;
    default: return -1.0;
  }
}

TEST(MoverBuildTest, EveryBuildHoldsTheTableValues) {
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
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    for (int b = 0; b < 3; ++b) {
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

TEST(MoverBuildTest, OnlyTheFirstBuildDividesASlowEdgeGap) {
  EXPECT_EQ(MoverSlowEdgeGap(kMoverBuilds[0], 300U), 180U);
  EXPECT_EQ(MoverSlowEdgeGap(kMoverBuilds[1], 300U), 300U);
  EXPECT_EQ(MoverSlowEdgeGap(kMoverBuilds[2], 300U), 300U);
  EXPECT_EQ(MoverSlowEdgeGap(kMoverBuilds[0], 1U), 0U);  // truncated
}

TEST(MoverBuildTest, TheDescriptionHasItsFormAndItsZeros) {
  char description[kMoverDescriptionSize];
  memset(description, 0x55, sizeof description);
  MoverBuildDescription(description);
  const std::string text(description);
  EXPECT_EQ(text.size(), 28U);
  // "MOV Dev [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}", one class per character.
  const std::string form = "MOV Dev Aaa _9 9999 99:99:99";
  ASSERT_EQ(text.size(), form.size()) << text;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = text[i];
    const char f = form[i];
    const bool ok = f == 'A'   ? (c >= 'A' && c <= 'Z')
                    : f == 'a' ? (c >= 'a' && c <= 'z')
                    : f == '9' ? (c >= '0' && c <= '9')
                    : f == '_' ? (c == ' ' || (c >= '0' && c <= '9'))
                               : c == f;
    EXPECT_TRUE(ok) << text << " at " << i;
  }
  for (size_t i = text.size(); i < sizeof description; ++i) EXPECT_EQ(description[i], 0) << i;
}

}  // namespace
