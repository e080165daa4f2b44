#pragma once
// The FPGA block of the ultrasonic double-feed sensor: detection thresholds and
// counts, the calibration record, the calibration controls and results, and the
// sensor status. Built once per process by the double-feed actor; used from its
// thread only.
//
// Registers: 768-771 the 1-page upper and lower, 2-page and phase thresholds; 772-775
// the calibration record (written whole); 776 the 2-page sample interval; 777 the
// control bits; 778 the phase clock period (always 250); 779-785 the doubles counts,
// phase settings and ignore zones; 800-803 the calibration results, 804 the
// amplitude, 806 the raw phase (read); 807 the status (read, shadowed). 805 is not
// used.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Mov/hwi/CHwiRegister.h"

// One multifeed sensitivity row: 2-page threshold, phase threshold, forget-doubles
// flag (non-zero sets control bit 5).
struct UddsSensitivityEntry {
  uint16_t twoPageThreshold;
  uint8_t phaseThreshold;
  uint8_t forgetDoubles;
};
static_assert(sizeof(UddsSensitivityEntry) == 4U, "sensitivity row layout");

// The block's settings (row 0 is never selected; rows 1 to 3 are low, medium, high).
struct UddsThresholds {
  UddsSensitivityEntry rows[4];
  uint16_t onePageUpper;
  uint16_t onePageLower;
  uint8_t twoPageSampleInterval;
  uint8_t consecutiveDoubles;
  uint8_t totalDoubles;
  uint8_t phaseMultifeedIgnore;
  uint8_t phaseAverageNormal;
  uint8_t phaseAverageAbnormal;
  uint8_t leadEdgeIgnoreZone;
  uint8_t trailEdgeIgnoreZone;
};
static_assert(sizeof(UddsThresholds) == 28U, "threshold block layout");
static_assert(offsetof(UddsThresholds, onePageUpper) == 16U && offsetof(UddsThresholds, twoPageSampleInterval) == 20U,
              "threshold block layout");

// The configuration the paper path supervisor builds from its alterations (the payload
// of the set-configuration event): 19 words, each taken only below its limit (all
// ones: the alteration is not set).
struct UddsConfiguration {
  uint32_t twoPageThresholdLow;   // "UDDS_2PAGETHR_LOW", below 65536
  uint32_t phaseThresholdLow;     // "UDDS_PHTHR_LOW", below 256
  uint32_t forgetDoublesLow;      // "UDDS_FGDBONEIN_LOW", below 256
  uint32_t twoPageThresholdMed;   // "UDDS_2PAGETHR_MED"
  uint32_t phaseThresholdMed;     // "UDDS_PHTHR_MED"
  uint32_t forgetDoublesMed;      // "UDDS_FGDBONEIN_MED"
  uint32_t twoPageThresholdHigh;  // "UDDS_2PAGETHR_HIGH"
  uint32_t phaseThresholdHigh;    // "UDDS_PHTHR_HIGH"
  uint32_t forgetDoublesHigh;     // "UDDS_FGDBONEIN_HIGH"
  uint32_t onePageUpper;          // "UDDS_1PGUPPERTHR", below 65536
  uint32_t onePageLower;          // "UDDS_1PGLOWERTHR", below 65536
  uint32_t twoPageSampleInterval; // "UDDS_2PGSAMPLEINT": not applied, the build's value stays
  uint32_t consecutiveDoubles;    // "UDDS_CONSECDOUBLES", below 256
  uint32_t totalDoubles;          // "UDDS_TOTALDOUBLES"
  uint32_t phaseMultifeedIgnore;  // "UDDS_PHMULTIDTIGNORE"
  uint32_t phaseAverageNormal;    // "UDDS_PHAVGTRADNORMAL"
  uint32_t phaseAverageAbnormal;  // "UDDS_PHAVGTRADABNORM"
  uint32_t leadEdgeIgnoreZone;    // "UDDS_LEIGNOREZONE"
  uint32_t trailEdgeIgnoreZone;   // "UDDS_TEIGNOREZONE"
};
static_assert(sizeof(UddsConfiguration) == 76U, "configuration layout");
static_assert(offsetof(UddsConfiguration, onePageUpper) == 36U &&
                  offsetof(UddsConfiguration, trailEdgeIgnoreZone) == 72U,
              "configuration layout");

// The sensor's calibration record, written to 772-775 as it is.
struct UddsCalibrationData {
  uint32_t twoPageMultiplier;   // the calibrations write bits 0-7
  uint32_t phaseAverage;        // bits 0-7
  uint32_t transmitLevel;       // bits 0-10
  uint32_t freeAirPhaseOffset;  // bits 0-7
};
static_assert(sizeof(UddsCalibrationData) == 16U, "calibration record layout");
static_assert(offsetof(UddsCalibrationData, freeAirPhaseOffset) == 12U, "calibration record layout");

// The record's values before any calibration.
constexpr UddsCalibrationData kUddsCalibrationDefaults = {32U, 77U, 1452U, 60U};

class CHwiUdds {
 public:
  enum : uint32_t {
    kOnePageUpperReg = 768U,
    kOnePageLowerReg = 769U,
    kTwoPageThresholdReg = 770U,
    kPhaseThresholdReg = 771U,
    kCalibrationFirstReg = 772U,  // 772-775: the record's four words
    kTransmitLevelReg = 774U,
    kSampleIntervalReg = 776U,
    kControlReg = 777U,
    kPhaseClockReg = 778U,
    kConsecutiveDoublesReg = 779U,
    kTotalDoublesReg = 780U,
    kPhaseIgnoreReg = 781U,
    kPhaseNormalReg = 782U,
    kPhaseAbnormalReg = 783U,
    kLeadEdgeZoneReg = 784U,
    kTrailEdgeZoneReg = 785U,
    kResultFirstReg = 800U,  // 800-803: the calibration results
    kAmplitudeReg = 804U,
    kRawPhaseReg = 806U,
    kStatusReg = 807U
  };
  static constexpr uint32_t kPhaseClockPeriod = 250U;
  static constexpr uint32_t kDefaultTransmitLevel = 1452U;
  static constexpr uint16_t kIdleUpperThreshold = 0x3900U;

  // Handles, the built-once check, fpgaInit.
  CHwiUdds();
  // Handles on register 0; no access, not counted.
  explicit CHwiUdds(int unused);

  void fpgaInit();
  // The block's defaults; the sample interval is the build's.
  void loadDefaults();
  // The words below their limits, then applyConfig.
  void setConfigData(const UddsConfiguration& config);
  // The block's 8-bit settings with force, the default transmit level, the traces.
  void applyConfig();
  // Row = level clamped to 1..3; its thresholds and forget-doubles bit.
  void setSensitivity(uint8_t level, bool force);
  void setOnePageThresholds(uint16_t upper, uint16_t lower, bool force);
  void setIdleConfig();
  void setActiveConfig();
  // The record's words to 772-775, then the sample interval and phase clock with force.
  void setCalibrationData(const UddsCalibrationData& data);
  void readCalibrationResults(uint32_t& result0, uint32_t& result1, uint32_t& result2, uint32_t& result3);
  // 1452 to 774, then 10 ms.
  void writeDefaultTransmitLevel();
  void writeSampleInterval(bool force);
  void writePhaseClockPeriod(bool force);
  void writeDoublesCounts(bool force);
  void writePhaseSettings(bool force);
  void writeIgnoreZones(bool force);

  // The control bits of 777, each a shadowed single-bit setter.
  void enableDetection(bool force);
  void disableDetection(bool force);
  void setControlBit1(bool force);
  void clearControlBit1(bool force);
  void startFullCal(bool force);
  void stopFullCal(bool force);
  void startFreeAirCal(bool force);
  void stopFreeAirCal(bool force);
  void startTransmitLevelCal(bool force);
  void stopTransmitLevelCal(bool force);
  void enableForgetDoubles(bool force);
  void disableForgetDoubles(bool force);

  // Status bits, each test re-reading 807.
  bool isBlocked();
  bool isFullCalComplete();
  bool isFreeAirCalComplete();
  bool isTransmitLevelCalComplete();
  // 0, or 1 + bits 6-7 (traced) when they are not 0.
  uint32_t getTransmitLevelCalError();
  bool isStatusBit1or2Set();
  bool isDetectionEnabled();

  // The configuration text: one "%6d\n" line per register, then the rows; a piece
  // is appended only while the text stays below size. Returns the length.
  int formatConfigText(char* buffer, uint32_t size);
  // The register dump on the console, a line each 19 ms.
  void dumpRegisters();
  UddsThresholds getConfig() const { return m_config; }

  static uint32_t ctorCount() { return s_ctorCount.load(); }

 private:
  void controlBit(uint32_t bit, bool on, bool force);
  bool statusBit(uint32_t bit);

  static std::atomic<uint32_t> s_ctorCount;

  UddsThresholds m_config;
  CHwiRegister m_onePageUpper;
  CHwiRegister m_onePageLower;
  CHwiRegister m_twoPageThreshold;
  CHwiRegister m_phaseThreshold;
  CFpgaRegisters m_calibration[4];
  CHwiRegister m_sampleInterval;
  CHwiRegister m_control;
  CHwiRegister m_phaseClock;
  CHwiRegister m_consecutiveDoubles;
  CHwiRegister m_totalDoubles;
  CHwiRegister m_phaseIgnore;
  CHwiRegister m_phaseNormal;
  CHwiRegister m_phaseAbnormal;
  CHwiRegister m_leadEdgeZone;
  CHwiRegister m_trailEdgeZone;
  CFpgaRegisters m_results[4];
  CFpgaRegisters m_amplitude;
  CFpgaRegisters m_rawPhase;
  CHwiRegister m_status;
};
