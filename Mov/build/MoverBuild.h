#pragma once
// The three builds of the motion program (mover1, mover2, mover3) differ only in
// these compiled-in constants. One build setting (NVQ_MOVER_BUILD, 1 to 3) picks the
// set when the program is compiled (Mov/control/select); nothing is read at run time.
#include <cstddef>
#include <cstdint>

// The transport motor's tables: how many period rows a ramp climbs per speed id, the
// step periods (row 0 is (0, 0); the motion object uses column 0) and the torque
// entries (the first value drives all three current-reference levels).
constexpr size_t kMoverSpeedIds = 8U;
constexpr size_t kMoverPeriodRows = 32U;
constexpr size_t kMoverTorqueEntries = 7U;
struct MoverMotorTable {
  uint8_t rampSteps[kMoverSpeedIds];
  uint32_t periods[kMoverPeriodRows][2];
  uint8_t torque[kMoverTorqueEntries][3];
};

// The feeder's parameter reset values that differ between the builds (distances in
// counts; the 48 mm of the tray-empty confirmation as the build's exact count).
struct MoverFeederReset {
  uint32_t printerOnOffset;
  uint32_t maxPageLength;
  uint32_t sndLength;
  uint32_t leToTakeaway;
  uint32_t leToTakeawayInFeed;
  uint32_t preStage;
  double trayEmptyMargin;
  uint32_t teToFrontCam;
  uint32_t teToRearCam;
  uint32_t frontCaptLine;
  uint32_t rearCaptLine;
  uint32_t commitDistance;
  int32_t overscan;  // each of the four
  uint32_t parmGap;  // both
  uint32_t gapFeedPath;
  uint32_t gapFeedMargin;
  uint32_t s0ToUdds;
  uint32_t minGap;
  uint32_t maxHoleLength;
  uint32_t printerBase;
  uint32_t exitHold;
  uint32_t exitSpeedEnd;
  uint32_t pageExit;
  uint32_t sleeveMin;
  uint32_t sleeveMax;
};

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
  MoverMotorTable motor;           // transport motor ramps and torque
  MoverFeederReset feeder;         // the feeder's parameter reset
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
     71U,
     {{21U, 8U, 4U, 2U, 4U, 5U, 0U, 0U},
      {{0U, 0U}, {18930U, 10499U}, {9465U, 12999U}, {6310U, 9268U},
       {4740U, 7421U}, {4268U, 6328U}, {3155U, 5612U}, {2704U, 5110U},
       {2366U, 4743U}, {2291U, 4464U}, {2128U, 4248U}, {1987U, 4077U},
       {1864U, 3940U}, {1755U, 3828U}, {1658U, 3736U}, {1571U, 3660U},
       {1493U, 3596U}, {1422U, 3542U}, {1357U, 3497U}, {1299U, 3459U},
       {1245U, 3427U}, {1183U, 3399U}, {1149U, 3376U}, {1107U, 3356U},
       {1067U, 3338U}, {1031U, 3324U}, {996U, 3311U}, {964U, 3300U},
       {934U, 3290U}, {906U, 3282U}, {879U, 3275U}, {854U, 3269U}},
      {{69U, 238U, 238U}, {69U, 238U, 238U}, {96U, 238U, 238U}, {96U, 238U, 238U}, {96U, 238U, 238U}, {96U, 238U, 238U}, {238U, 238U, 238U}}},
     {267U, 4553U, 535U, 208U, 125U, 1209U, 506.2110236220473, 362U, 449U, 237U, 324U, 98U, 200, 937U, 316U, 16U, 2109U, 522U, 133U, 167U, 349U, 468U, 602U, 3332U, 3480U}},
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
     67U,
     {{29U, 9U, 4U, 2U, 2U, 3U, 0U, 0U},
      {{0U, 0U}, {16848U, 11037U}, {8299U, 16598U}, {7458U, 9743U},
       {4212U, 7802U}, {3369U, 6653U}, {2808U, 5900U}, {2406U, 5372U},
       {2270U, 4986U}, {2106U, 4693U}, {2039U, 4466U}, {1940U, 4286U},
       {1850U, 4142U}, {1768U, 4024U}, {1693U, 3927U}, {1624U, 3847U},
       {1561U, 3780U}, {1502U, 3724U}, {1448U, 3677U}, {1397U, 3637U},
       {1350U, 3603U}, {1306U, 3574U}, {1265U, 3549U}, {1226U, 3528U},
       {1190U, 3510U}, {1155U, 3494U}, {1123U, 3481U}, {1092U, 3469U},
       {1063U, 3459U}, {1053U, 3451U}, {1009U, 3443U}, {984U, 3437U}},
      {{18U, 238U, 238U}, {70U, 238U, 238U}, {70U, 238U, 238U}, {70U, 238U, 238U}, {70U, 238U, 238U}, {70U, 238U, 238U}, {238U, 238U, 238U}}},
     {254U, 4331U, 509U, 119U, 119U, 690U, 481.5118110236221, 345U, 427U, 225U, 308U, 1U, 191, 891U, 300U, 40U, 2006U, 496U, 127U, 159U, 332U, 445U, 573U, 3169U, 3310U}},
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
     71U,
     {{10U, 4U, 2U, 2U, 2U, 3U, 0U, 0U},
      {{0U, 0U}, {16026U, 10499U}, {8014U, 16028U}, {7094U, 9268U},
       {4007U, 7421U}, {3205U, 6328U}, {2671U, 5612U}, {2289U, 5110U},
       {2159U, 4743U}, {2043U, 4464U}, {2003U, 4248U}, {1845U, 4077U},
       {1760U, 3940U}, {1682U, 3828U}, {1611U, 3736U}, {1545U, 3660U},
       {1485U, 3596U}, {1429U, 3542U}, {1377U, 3497U}, {1329U, 3459U},
       {1284U, 3427U}, {1242U, 3399U}, {1203U, 3376U}, {1166U, 3356U},
       {1132U, 3338U}, {1099U, 3324U}, {1068U, 3311U}, {1039U, 3300U},
       {1011U, 3290U}, {985U, 3282U}, {960U, 3275U}, {936U, 3269U}},
      {{69U, 238U, 238U}, {96U, 238U, 238U}, {96U, 238U, 238U}, {96U, 238U, 238U}, {96U, 238U, 238U}, {96U, 238U, 238U}, {238U, 238U, 238U}}},
     {267U, 4553U, 535U, 125U, 125U, 725U, 506.2110236220473, 362U, 449U, 237U, 324U, 1U, 200, 937U, 316U, 42U, 2109U, 522U, 133U, 167U, 349U, 468U, 602U, 3332U, 3480U}},
};

constexpr double kMoverSlowEdgeDivisor = 1.6666666666666667;

// The set this program was compiled with (defined by the program's build selection).
const MoverBuildConstants& MoverBuild();
// A gap or hole measured up to a slow lead edge, as the build compares it: divided by
// 1.6666666666666667 and truncated where the build divides, else unchanged.
uint32_t MoverSlowEdgeGap(const MoverBuildConstants& build, uint32_t measured);

// The stop sequence's time allowances in ticks of 1 ms, from the maximum document
// length (1/1200 inch), the transport speed (hundredths of an inch per second) and the
// ADF timeout (seconds). A speed of 0 (the transport never reports one) is taken as the
// build's full speed; the limits are held at the largest count a time event takes
// instead of wrapping, and a limit is never 0 (a time event of 0 ticks is refused).
constexpr uint32_t kMoverMaxTimerTicks = 0xFFFFFFFFU;
// A: the larger of (length x 1000 / speed) / 12 and timeout x 1000, truncating, in 64 bits.
uint64_t MoverFeedStopAllowance(const MoverBuildConstants& build, uint32_t maxLength, uint32_t speed,
                                uint32_t adfTimeout);
// The feeder stop with halt: A + 2000.
uint32_t MoverFeedStopLimit(const MoverBuildConstants& build, uint32_t maxLength, uint32_t speed,
                            uint32_t adfTimeout);
// T: 710944.8818897638 / speed (the time to travel 180.58 mm), truncated.
uint32_t MoverTransportStopAllowance(const MoverBuildConstants& build, uint32_t speed);
// The transport stop: 2 x T.
uint32_t MoverTransportStopLimit(const MoverBuildConstants& build, uint32_t speed);

// The build's date ("Mmm dd yyyy") and time ("hh:mm:ss"), taken once when the motion
// core is compiled.
extern const char kMoverBuildDate[];
extern const char kMoverBuildTime[];
// The build description: "MOV Dev " followed by that date and time (28
// characters), stored with its zero in a 40-character field.
constexpr size_t kMoverDescriptionSize = 40U;
void MoverBuildDescription(char (&out)[kMoverDescriptionSize]);
