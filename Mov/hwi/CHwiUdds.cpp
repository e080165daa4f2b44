/*
 * Holds the settings of the double-feed sensor in m_config and carries them to the FPGA, where
 * single control bits run detection and the calibrations. Settings enter through loadDefaults or
 * setConfigData, and applyConfig sends those that have one value for all sensitivities. The
 * sensitivity rows and 1-page thresholds go out through setSensitivity, setIdleConfig and
 * setActiveConfig instead. The caller runs a calibration by setting its start bit, polling the
 * matching completion test and clearing the bit, since no method here waits for the end. m_config
 * and the register shadows are used without a lock, so calls have to stay on one thread.
 */
#include "Mov/hwi/CHwiUdds.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Mov/gen/MoverBuild.h"
#include "Shared/common/src/Console.h"
#include "platform/qp/qpcpp.h"

namespace {

DebugLogModule g_log("../Mov/hwi/CHwiUdds", 0U, true);
constexpr char kSource[] = "../Mov/hwi/CHwiUdds.cpp";

constexpr uint32_t kByte = 0xFFU;
constexpr uint32_t kHalf = 0xFFFFU;

// Control bits of 777.
constexpr uint32_t kDetectionBit = 0U;
constexpr uint32_t kBit1 = 1U;
constexpr uint32_t kFullCalBit = 2U;
constexpr uint32_t kFreeAirCalBit = 3U;
constexpr uint32_t kTransmitLevelCalBit = 4U;
constexpr uint32_t kForgetDoublesBit = 5U;

// Status bits of 807.
constexpr uint32_t kBlockedBit = 0U;
constexpr uint32_t kFullCalDoneBit = 3U;
constexpr uint32_t kFreeAirDoneBit = 4U;
constexpr uint32_t kTransmitLevelDoneBit = 5U;
// Two adjacent bits, so the field is 0 to 3 once shifted down.
constexpr uint32_t kCalErrorMask = 0xC0U;
constexpr unsigned kCalErrorShift = 6U;

// Each row holds the 2-page threshold, the phase threshold and the forget-doubles flag. From row 1
// to row 3 the 2-page threshold rises (60, 130, 200) while the phase threshold falls (47, 36, 25),
// and row 3 turns forget-doubles off.
constexpr UddsThresholds kDefaults = {{{1U, 1U, 0U}, {60U, 47U, 1U}, {130U, 36U, 1U}, {200U, 25U, 0U}},
                                      9472U,
                                      5626U,
                                      0U,  // the build's sample interval (loadDefaults)
                                      20U,
                                      15U,
                                      222U,
                                      50U,
                                      125U,
                                      60U,
                                      30U};

// The registers of the configuration text, in its order.
constexpr uint32_t kConfigTextRegs[] = {800U, 772U, 773U, 774U, 775U, 768U, 769U, 770U, 771U, 776U, 777U, 778U,
                                        779U, 780U, 781U, 782U, 783U, 784U, 785U, 801U, 802U, 803U, 804U};

// The register dump, in its order.
const struct {
  uint32_t reg;
  // Has to take exactly two unsigned values, the register number and then its content, because
  // dumpRegisters passes it to ConsolePrintf as the format.
  const char* format;
} kDump[] = {
    {768U, "[0x%x]: 1PageUpperThresholdReg =    0x%x\n"}, {769U, "[0x%x]: 1PageLowerThresholdReg =    0x%x\n"},
    {770U, "[0x%x]: 2PageThresholdReg =         0x%x\n"}, {771U, "[0x%x]: PhaseThresholdReg =         0x%x\n"},
    {772U, "[0x%x]: 2PageMultiplierSetupReg=    0x%x\n"}, {773U, "[0x%x]: PhaseAverageSetupReg =      0x%x\n"},
    {774U, "[0x%x]: TransmitLevelSetupReg =     0x%x\n"}, {775U, "[0x%x]: FreeAirPhaseOffsetSetupReg= 0x%x\n"},
    {776U, "[0x%x]: 2PageSampleIntervalReg =    0x%x\n"}, {777U, "[0x%x]: ControlReg =                0x%x\n"},
    {778U, "[0x%x]: PhaseClockPeriodReg =       0x%x\n"}, {779U, "[0x%x]: ConsecutiveDoublesForMFReg= 0x%x\n"},
    {780U, "[0x%x]: TotalDoublesForMFReg =      0x%x\n"}, {800U, "[0x%x]: CalcTwoPageDcAveReg =       0x%x\n"},
    {801U, "[0x%x]: CalPhaseAverageReg =        0x%x\n"}, {802U, "[0x%x]: CalTransmitLevelReg =       0x%x\n"},
    {803U, "[0x%x]: CalFreeAirPhaseOffsetReg =  0x%x\n"}, {804U, "[0x%x]: AmplitudeValueReg =         0x%x\n"},
    {806U, "[0x%x]: RawPhaseValueReg =          0x%x\n"}, {807U, "[0x%x]: StatusReg =                 0x%x\n"},
};
constexpr int kDumpLineMs = 19;

// Takes a configuration word into field when it is below limit.
template <typename Field>
void Take(Field& field, uint32_t word, uint32_t limit) {
  // Callers pass a limit one above the field's maximum, so the cast cannot cut off bits: with 256,
  // a word of 255 is stored, while 256 or 0xFFFFFFFF leaves the field as it was.
  if (word < limit) field = static_cast<Field>(word);
}

// Appends piece when it and the text so far stay below size.
void Append(char* buffer, uint32_t size, size_t& length, const char* piece) {
  const size_t n = strlen(piece);
  // Equality is refused too, because n does not count the terminator: with size 8 one 7-character
  // piece fits and a second does not. A refused piece is dropped whole, and a shorter one after it
  // can still be added.
  if (length + n >= size) return;
  // The extra byte is the terminator, so the buffer is a complete string after each append.
  memcpy(buffer + length, piece, n + 1U);
  length += n;
}

}  // namespace

std::atomic<uint32_t> CHwiUdds::s_ctorCount{0U};

CHwiUdds::CHwiUdds()
    : m_config(kDefaults),
      m_onePageUpper(kOnePageUpperReg),
      m_onePageLower(kOnePageLowerReg),
      m_twoPageThreshold(kTwoPageThresholdReg),
      m_phaseThreshold(kPhaseThresholdReg),
      m_calibration{CFpgaRegisters(kCalibrationFirstReg), CFpgaRegisters(kCalibrationFirstReg + 1U),
                    CFpgaRegisters(kCalibrationFirstReg + 2U), CFpgaRegisters(kCalibrationFirstReg + 3U)},
      m_sampleInterval(kSampleIntervalReg),
      m_control(kControlReg),
      m_phaseClock(kPhaseClockReg),
      m_consecutiveDoubles(kConsecutiveDoublesReg),
      m_totalDoubles(kTotalDoublesReg),
      m_phaseIgnore(kPhaseIgnoreReg),
      m_phaseNormal(kPhaseNormalReg),
      m_phaseAbnormal(kPhaseAbnormalReg),
      m_leadEdgeZone(kLeadEdgeZoneReg),
      m_trailEdgeZone(kTrailEdgeZoneReg),
      m_results{CFpgaRegisters(kResultFirstReg), CFpgaRegisters(kResultFirstReg + 1U),
                CFpgaRegisters(kResultFirstReg + 2U), CFpgaRegisters(kResultFirstReg + 3U)},
      m_amplitude(kAmplitudeReg),
      m_rawPhase(kRawPhaseReg),
      m_status(kStatusReg) {
  CHwiCheckBuiltOnce(s_ctorCount, kSource, __LINE__, g_log);
  fpgaInit();
  LogTrace(g_log, __LINE__, "Ctor Init ", "Complete ", 0U, 0U);
}

// loadDefaults does not run here, so m_config keeps the 0 that kDefaults has for the sample
// interval.
CHwiUdds::CHwiUdds(int)
    : m_config(kDefaults),
      m_onePageUpper(0U),
      m_onePageLower(0U),
      m_twoPageThreshold(0U),
      m_phaseThreshold(0U),
      m_calibration{CFpgaRegisters(0U), CFpgaRegisters(0U), CFpgaRegisters(0U), CFpgaRegisters(0U)},
      m_sampleInterval(0U),
      m_control(0U),
      m_phaseClock(0U),
      m_consecutiveDoubles(0U),
      m_totalDoubles(0U),
      m_phaseIgnore(0U),
      m_phaseNormal(0U),
      m_phaseAbnormal(0U),
      m_leadEdgeZone(0U),
      m_trailEdgeZone(0U),
      m_results{CFpgaRegisters(0U), CFpgaRegisters(0U), CFpgaRegisters(0U), CFpgaRegisters(0U)},
      m_amplitude(0U),
      m_rawPhase(0U),
      m_status(0U) {}

void CHwiUdds::fpgaInit() {
  // Has to come first, because setSensitivity and applyConfig below write from m_config. It also
  // drops whatever an earlier setConfigData stored.
  loadDefaults();
  // Detection is switched off before the thresholds and counts under it change.
  disableDetection(true);
  setControlBit1(false);
  stopFullCal(false);
  stopFreeAirCal(false);
  // Selects row 1, which with the defaults means thresholds 60 and 47 and forget-doubles on.
  setSensitivity(1U, true);
  writePhaseClockPeriod(true);
  applyConfig();
  // applyConfig leaves the 1-page thresholds alone, so they are written here. The idle upper value
  // 0x3900 is 14592, above the default 9472 that setActiveConfig brings in.
  setOnePageThresholds(kIdleUpperThreshold, kDefaults.onePageLower, true);
  LogTrace(g_log, __LINE__, "UDDS ", "Fpga Init ", "Complete ", 0U, 0U);
}

void CHwiUdds::loadDefaults() {
  m_config = kDefaults;
  // kDefaults has only a 0 in this field, so the build's value must be filled in before
  // writeSampleInterval uses it.
  m_config.twoPageSampleInterval = static_cast<uint8_t>(MoverBuild().twoPageSampleInterval);
}

// A word at or above its limit keeps the value already in m_config, so successive configurations
// add up until loadDefaults runs. New row values and 1-page thresholds are only stored and traced
// here; they reach the registers at the next setSensitivity, setIdleConfig or setActiveConfig.
void CHwiUdds::setConfigData(const UddsConfiguration& c) {
  Take(m_config.rows[1].twoPageThreshold, c.twoPageThresholdLow, 65536U);
  Take(m_config.rows[1].phaseThreshold, c.phaseThresholdLow, 256U);
  Take(m_config.rows[1].forgetDoubles, c.forgetDoublesLow, 256U);
  Take(m_config.rows[2].twoPageThreshold, c.twoPageThresholdMed, 65536U);
  Take(m_config.rows[2].phaseThreshold, c.phaseThresholdMed, 256U);
  Take(m_config.rows[2].forgetDoubles, c.forgetDoublesMed, 256U);
  Take(m_config.rows[3].twoPageThreshold, c.twoPageThresholdHigh, 65536U);
  Take(m_config.rows[3].phaseThreshold, c.phaseThresholdHigh, 256U);
  Take(m_config.rows[3].forgetDoubles, c.forgetDoublesHigh, 256U);
  Take(m_config.onePageUpper, c.onePageUpper, 65536U);
  Take(m_config.onePageLower, c.onePageLower, 65536U);
  // The 2-page sample interval (word 11) is carried but not applied: it stays the build's.
  Take(m_config.consecutiveDoubles, c.consecutiveDoubles, 256U);
  Take(m_config.totalDoubles, c.totalDoubles, 256U);
  Take(m_config.phaseMultifeedIgnore, c.phaseMultifeedIgnore, 256U);
  Take(m_config.phaseAverageNormal, c.phaseAverageNormal, 256U);
  Take(m_config.phaseAverageAbnormal, c.phaseAverageAbnormal, 256U);
  Take(m_config.leadEdgeIgnoreZone, c.leadEdgeIgnoreZone, 256U);
  Take(m_config.trailEdgeIgnoreZone, c.trailEdgeIgnoreZone, 256U);
  LogTrace(g_log, __LINE__, "UDDS ", "SetConfigData", 0U, 0U);
  applyConfig();
}

void CHwiUdds::applyConfig() {
  writeSampleInterval(true);
  writeDoublesCounts(true);
  writePhaseSettings(true);
  writeIgnoreZones(true);
  // Replaces the transmit level in 774 with 1452, so a calibrated level has to be sent again with
  // setCalibrationData after each applyConfig.
  writeDefaultTransmitLevel();
  // This table feeds the traces only. It also lists the rows and 1-page thresholds, which this
  // method does not write to the registers.
  const struct {
    const char* label;
    uint32_t value;
  } values[] = {
      {"UDDS 1PAGE_UPPER_THRESH", m_config.onePageUpper},
      {"UDDS 1PAGE_LOWER_THRESH", m_config.onePageLower},
      {"UDDS LOW_2PAGE_THRESH", m_config.rows[1].twoPageThreshold},
      {"UDDS MED_2PAGE_THRESH", m_config.rows[2].twoPageThreshold},
      {"UDDS HIGH_2PAGE_THRESH", m_config.rows[3].twoPageThreshold},
      {"UDDS LOW_PHASE_THRESH", m_config.rows[1].phaseThreshold},
      {"UDDS MED_PHASE_THRESH", m_config.rows[2].phaseThreshold},
      {"UDDS HIGH_PHASE_THRESH", m_config.rows[3].phaseThreshold},
      {"UDDS LOW_FORGET_DOUBLES", m_config.rows[1].forgetDoubles},
      {"UDDS MED_FORGET_DOUBLES", m_config.rows[2].forgetDoubles},
      {"UDDS HIGH_FORGET_DOUBLES", m_config.rows[3].forgetDoubles},
      {"UDDS CONSEC_DOUBLES_MF", m_config.consecutiveDoubles},
      {"UDDS TOTAL_DOUBLES_MF", m_config.totalDoubles},
      {"UDDS PHASE_MF_DET_IGN", m_config.phaseMultifeedIgnore},
      {"UDDS PHASE_AVG_TRAD_NORM", m_config.phaseAverageNormal},
      {"UDDS PHASE_AVG_TRAD_ABNORM", m_config.phaseAverageAbnormal},
      {"UDDS LEADEDGE_IGN_ZONE_MF", m_config.leadEdgeIgnoreZone},
      {"UDDS TRAILEDGE_IGN_ZONE_MF", m_config.trailEdgeIgnoreZone},
  };
  for (const auto& v : values) LogTrace(g_log, __LINE__, v.label, v.value, 0U);
}

void CHwiUdds::setSensitivity(uint8_t level, bool force) {
  // Level 0 picks row 1 and level 9 picks row 3, so the index stays inside the array and row 0 is
  // not reached.
  const uint32_t row = level < 1U ? 1U : (level > 3U ? 3U : level);
  const UddsSensitivityEntry& entry = m_config.rows[row];
  (void)m_twoPageThreshold.set(kHalf, 0U, entry.twoPageThreshold, force);
  (void)m_phaseThreshold.set(kByte, 0U, entry.phaseThreshold, force);
  // A configuration can store up to 255 in this flag, so it is reduced to on or off before it
  // becomes a single control bit.
  if (entry.forgetDoubles != 0U) {
    enableForgetDoubles(force);
  } else {
    disableForgetDoubles(force);
  }
}

void CHwiUdds::setOnePageThresholds(uint16_t upper, uint16_t lower, bool force) {
  (void)m_onePageUpper.set(kHalf, 0U, upper, force);
  (void)m_onePageLower.set(kHalf, 0U, lower, force);
}

// Idle and active differ only in the upper threshold; both take the lower one from m_config.
void CHwiUdds::setIdleConfig() { setOnePageThresholds(kIdleUpperThreshold, m_config.onePageLower, false); }

void CHwiUdds::setActiveConfig() { setOnePageThresholds(m_config.onePageUpper, m_config.onePageLower, false); }

void CHwiUdds::setCalibrationData(const UddsCalibrationData& data) {
  // The order is the register order: word i goes to 772 + i, so the transmit level at index 2
  // lands in 774.
  const uint32_t words[4] = {data.twoPageMultiplier, data.phaseAverage, data.transmitLevel, data.freeAirPhaseOffset};
  for (uint32_t i = 0U; i < 4U; ++i) (void)m_calibration[i].write(words[i]);  // failures: the FPGA layer's report
  writeSampleInterval(true);
  writePhaseClockPeriod(true);
}

// Four separate reads with no wait for a running calibration, so the caller has to check for
// completion first.
void CHwiUdds::readCalibrationResults(uint32_t& result0, uint32_t& result1, uint32_t& result2, uint32_t& result3) {
  result0 = m_results[0].read();
  result1 = m_results[1].read();
  result2 = m_results[2].read();
  result3 = m_results[3].read();
}

void CHwiUdds::writeDefaultTransmitLevel() {
  (void)m_calibration[2].write(kDefaultTransmitLevel);  // a failed write is the FPGA layer's report
  // The wait follows a failed write as well. Each applyConfig includes it, so fpgaInit and
  // setConfigData also block their thread for at least 10 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void CHwiUdds::writeSampleInterval(bool force) {
  (void)m_sampleInterval.set(kByte, 0U, m_config.twoPageSampleInterval, force);
}

void CHwiUdds::writePhaseClockPeriod(bool force) { (void)m_phaseClock.set(kByte, 0U, kPhaseClockPeriod, force); }

void CHwiUdds::writeDoublesCounts(bool force) {
  (void)m_consecutiveDoubles.set(kByte, 0U, m_config.consecutiveDoubles, force);
  (void)m_totalDoubles.set(kByte, 0U, m_config.totalDoubles, force);
}

void CHwiUdds::writePhaseSettings(bool force) {
  (void)m_phaseIgnore.set(kByte, 0U, m_config.phaseMultifeedIgnore, force);
  (void)m_phaseNormal.set(kByte, 0U, m_config.phaseAverageNormal, force);
  (void)m_phaseAbnormal.set(kByte, 0U, m_config.phaseAverageAbnormal, force);
}

void CHwiUdds::writeIgnoreZones(bool force) {
  (void)m_leadEdgeZone.set(kByte, 0U, m_config.leadEdgeIgnoreZone, force);
  (void)m_trailEdgeZone.set(kByte, 0U, m_config.trailEdgeIgnoreZone, force);
}

// Mask and shift come from the same bit number: bit 5 gives mask 0x20 and shift 5. The control
// bits share one handle, and the mask keeps a change to one bit away from the others.
void CHwiUdds::controlBit(uint32_t bit, bool on, bool force) {
  (void)m_control.set(1U << bit, bit, on ? 1U : 0U, force);
}

void CHwiUdds::enableDetection(bool force) { controlBit(kDetectionBit, true, force); }
void CHwiUdds::disableDetection(bool force) { controlBit(kDetectionBit, false, force); }
void CHwiUdds::setControlBit1(bool force) { controlBit(kBit1, true, force); }
void CHwiUdds::clearControlBit1(bool force) { controlBit(kBit1, false, force); }
// No completion test clears this bit; it stays set until stopFullCal. The other two calibrations
// work the same way.
void CHwiUdds::startFullCal(bool force) { controlBit(kFullCalBit, true, force); }
void CHwiUdds::stopFullCal(bool force) { controlBit(kFullCalBit, false, force); }
void CHwiUdds::startFreeAirCal(bool force) { controlBit(kFreeAirCalBit, true, force); }
void CHwiUdds::stopFreeAirCal(bool force) { controlBit(kFreeAirCalBit, false, force); }
void CHwiUdds::startTransmitLevelCal(bool force) { controlBit(kTransmitLevelCalBit, true, force); }
void CHwiUdds::stopTransmitLevelCal(bool force) { controlBit(kTransmitLevelCalBit, false, force); }
void CHwiUdds::enableForgetDoubles(bool force) { controlBit(kForgetDoublesBit, true, force); }
void CHwiUdds::disableForgetDoubles(bool force) { controlBit(kForgetDoublesBit, false, force); }

// Each call reads the register again, so two tests in a row may judge different status words.
bool CHwiUdds::statusBit(uint32_t bit) { return m_status.get(1U << bit, bit, true) != 0U; }

bool CHwiUdds::isBlocked() { return statusBit(kBlockedBit); }

bool CHwiUdds::isFullCalComplete() {
  const bool done = statusBit(kFullCalDoneBit);
  // Traced on each call that finds the bit set, so polling on after completion repeats the line.
  if (done) LogTrace(g_log, __LINE__, "Calibration ", "Complete ", "UDDS Full Cal()", 1U, 0U);
  return done;
}

bool CHwiUdds::isFreeAirCalComplete() {
  const bool done = statusBit(kFreeAirDoneBit);
  if (done) LogTrace(g_log, __LINE__, "Calibration ", "Complete ", "UDDS Free Air Phase()", 1U, 0U);
  return done;
}

bool CHwiUdds::isTransmitLevelCalComplete() {
  const bool done = statusBit(kTransmitLevelDoneBit);
  if (done) LogTrace(g_log, __LINE__, "Calibration ", "Complete ", "UDDS Transmit level()", 1U, 0U);
  return done;
}

uint32_t CHwiUdds::getTransmitLevelCalError() {
  // Bits 6 and 7 become a number from 0 to 3: a status of 0x80 gives 2.
  const uint32_t error = m_status.get(kCalErrorMask, kCalErrorShift, true);
  if (error == 0U) return 0U;
  // The trace carries the bare field, which is one less than the returned value.
  LogTrace(g_log, __LINE__, "Calibration ", "Complete ", "UDDS Transmit level Cal Failed()", error, 0U);
  // Failures come back as 2, 3 or 4, and 1 is not returned: a field of 2 gives 3.
  return 1U + error;
}

// Mask 0x6 covers bits 1 and 2, so either of them alone makes the result true.
bool CHwiUdds::isStatusBit1or2Set() { return m_status.get(0x6U, 1U, true) != 0U; }

// Asks for a refresh, so the answer comes from the register and not from the value last set.
bool CHwiUdds::isDetectionEnabled() { return m_control.get(1U << kDetectionBit, kDetectionBit, true) != 0U; }

int CHwiUdds::formatConfigText(char* buffer, uint32_t size) {
  // Without a usable buffer nothing is written, not even the terminator. With size 1 the text is
  // empty and the result is also 0.
  if (buffer == nullptr || size == 0U) return 0;
  buffer[0] = '\0';
  size_t length = 0U;
  // Room for the longest piece: a register line takes at most 12 characters (-2147483648 and the
  // newline), and three row values of up to 65535 take 21.
  char piece[48];
  // There are 23 registers here and 9 row values below. With values of up to six characters each
  // line takes 7, so the full text is 224 characters and needs a size of at least 225.
  for (uint32_t reg : kConfigTextRegs) {
    (void)snprintf(piece, sizeof piece, "%6d\n", static_cast<int>(CFpgaRegisters(reg).read()));  // fits
    Append(buffer, size, length, piece);
  }
  // The rows come from m_config, because the threshold registers hold only one selected row at a
  // time. The three lines of a row are appended together or not at all.
  for (uint32_t row = 1U; row <= 3U; ++row) {
    const UddsSensitivityEntry& e = m_config.rows[row];
    (void)snprintf(piece, sizeof piece, "%6d\n%6d\n%6d\n", static_cast<int>(e.twoPageThreshold),
                   static_cast<int>(e.phaseThreshold), static_cast<int>(e.forgetDoubles));  // fits
    Append(buffer, size, length, piece);
  }
  return static_cast<int>(length);
}

void CHwiUdds::dumpRegisters() {
  {
    QP::QFCritSect cs;
    ConsolePrintf("\n");
  }
  for (const auto& line : kDump) {
    // Read before the critical section is entered, so that the section covers the print alone.
    const uint32_t value = CFpgaRegisters(line.reg).read();
    {
      QP::QFCritSect cs;
      ConsolePrintf(line.format, line.reg, value);
    }
    // The pause lies outside the critical section, so other threads can run between lines. With 20
    // lines the dump holds its caller for at least 380 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(kDumpLineMs));
  }
}
