#pragma once
// The three builds of the motion program (mover1, mover2, mover3) differ only in
// these compiled-in constants. One build setting (NVQ_MOVER_BUILD, 1 to 3) picks the
// set when the program is compiled (Mov/control/select); nothing is read at run time.
// The motor tables and the feeder's reset values come with their own units.
#include <cstddef>
#include <cstdint>

struct MoverBuildConstants {
  uint32_t build;                  // 1, 2, 3
  uint32_t firmwareType;           // in the version report
  double countsPerInch;            // distance-counter counts per inch
  uint32_t fullSpeed;              // hundredths of an inch per second
  uint32_t clearStroke;            // path-clearing forward stroke, counts
  uint32_t rateClock[3];           // rate clock of speed id 2, speed id 1, other ids
  uint32_t exitStackingRow;        // period-table row for exit stacking
  uint32_t cameraLeadEdgeMargin;   // feeder: camera lead-edge check margin
  uint32_t gapFeedDivisor;         // feeder: divisor of the gap-feed term
  uint32_t rekickCommit;           // feeder: re-kick commit distance
  uint32_t overscanInch;           // feeder: one inch in the overscan limit
  uint32_t raiseGatesReverse;      // feeder: raise-gates reverse stroke
  uint32_t jogStroke[2];           // feeder: jog stroke with active feed 1, 2
  uint32_t missingUddsLeadEdge;    // feeder: distance after a camera lead edge
  double minDocumentLength;        // feeder: 1.75 inch in counts
  bool slowEdgeDivide;             // feeder: slow-edge gaps and holes divided by 1.6666666666666667
  uint32_t twoPageSampleInterval;  // double-feed sensor: default 2-page sample interval
};

constexpr MoverBuildConstants kMoverBuilds[3] = {
    {1U,
     10U,
     267.87,
     1775U,
     952U,
     {21600000U, 10800000U, 5400000U},
     4U,
     73U,
     60U,
     1318U,
     267U,
     439U,
     {196U, 263U},
     1339U,
     468.7725,
     true,
     71U},
    {2U,
     11U,
     254.8,
     2096U,
     905U,
     {18360000U, 9180000U, 4590000U},
     4U,
     70U,
     100U,
     1253U,
     254U,
     421U,
     {112U, 150U},
     1274U,
     445.9,
     false,
     67U},
    {3U,
     12U,
     267.87,
     1068U,
     952U,
     {36360000U, 18180000U, 9090000U},
     2U,
     73U,
     100U,
     1318U,
     267U,
     442U,
     {118U, 158U},
     1339U,
     468.7725,
     false,
     71U},
};

constexpr double kMoverSlowEdgeDivisor = 1.6666666666666667;

// The set this program was compiled with (defined by the program's build selection).
const MoverBuildConstants& MoverBuild();
// A gap or hole measured up to a slow lead edge, as the build compares it: divided by
// 1.6666666666666667 and truncated where the build divides, else unchanged.
uint32_t MoverSlowEdgeGap(const MoverBuildConstants& build, uint32_t measured);

// The build's date ("Mmm dd yyyy") and time ("hh:mm:ss"), taken once when the motion
// core is compiled.
extern const char kMoverBuildDate[];
extern const char kMoverBuildTime[];
// The build description: "MOV Dev " followed by that date and time (28
// characters), stored with its zero in a 40-character field.
constexpr size_t kMoverDescriptionSize = 40U;
void MoverBuildDescription(char (&out)[kMoverDescriptionSize]);
