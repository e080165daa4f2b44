/*
 * Runs the paper feeder as a hierarchical state machine that follows a page past the sensors,
 * measures it and leaves a gap before the next. Timing goes by paper distance: handlers preset
 * triggers at the distancer, start them as group 0 and get the signals back as later events. A
 * page passes through WaitingForPage, NewPage, StdFeeding, HoleCheck and ProvideGap, and Paused if
 * a pause kind is set; a stop, a halt or a reached page count leads to Idle. The handlers share
 * the settings in m_Parm and the page and run state.
 */
#include "Mov/gen/AFeed.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Mov/build/MoverBuild.h"
#include "Mov/hwi/CHwiDistancer.h"
#include "Mov/gen/APaper.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/gen/src/MainReply.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

static_assert(sizeof(EDocInfo) == 96U, "the document information is 96 bytes");
static_assert(sizeof(EPrinterString) == 84U, "the imprinter text event is 84 bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the events cross the link as they lie in memory");

namespace {

const char kModule[] = "../Mov/gen/AFeed";
const DebugLogModule& Log() { return MotionActorModule(kModule); }
// Gap records (index, value) and document-length records (page, length).
const DebugLogModule& GapLog() {
  static const DebugLogModule module(kModule, 1U, true);
  return module;
}
const DebugLogModule& LengthLog() {
  static const DebugLogModule module(kModule, 2U, true);
  return module;
}

// The pause kind the feeder gives itself: NewPage posts it when ExitStacking is 1, and
// startOperation masks it out of the kinds that come with the start request.
constexpr uint32_t kPauseExitStacking = 0x40U;
constexpr uint32_t kTrayDebounceTicks = 10U;
constexpr uint32_t kTinyTimeoutTicks = 50U;
constexpr uint32_t kSmallestGap = 10U;
constexpr uint32_t kHalted = 162U;
constexpr uint32_t kRefusedPrinterSeed = 245U;
constexpr uint32_t kRefusedGapLog = 246U;
constexpr uint32_t kRecallFront = 0xF1BEU;
constexpr uint32_t kRecallRear = 0xB1BEU;
constexpr uint32_t kJogStrokes = 12U;
constexpr uint32_t kJogSpeed[2] = {4U, 5U};
constexpr uint32_t kRaiseGatesSpeed = 0U;
// Printer-index steps traced one by one; a larger count from the controller is taken in
// one step (a count of up to 2^32 - 1 kept the actor in one handler for an hour).
constexpr uint32_t kIndexStepsTraced = 64U;

// Where count single steps of the printer index lead: an increment goes up to max and
// then on from 1, a decrement down to 1 and then on from max (below 2, to max).
uint32_t IndexAfterIncrements(uint32_t index, uint32_t max, uint32_t count) {
  // Gives the result of count single steps without looping. Index 3, max 5, count 4 runs 4, 5, 1,
  // 2: two steps reach max, two are left, and (4 + 2) % 5 + 1 is 2.
  if (count == 0U) return index;
  // With max 0 no index is below max, so a single step and a thousand both give 1.
  if (max == 0U) return 1U;
  uint64_t steps = count;
  uint64_t at = 0U;  // the place in the round 1, 2, ..., max, counted from 0
  if (index < max) {
    if (steps <= max - index) return index + static_cast<uint32_t>(steps);
    steps -= max - index;  // at max
    at = max - 1U;
  } else {
    steps -= 1U;  // at 1
  }
  // Added in 64 bits: both terms can be close to 2^32, and a wrapped sum would give a wrong place
  // in the round.
  return static_cast<uint32_t>((at + steps) % max) + 1U;
}

uint32_t IndexAfterDecrements(uint32_t index, uint32_t max, uint32_t count) {
  if (count == 0U) return index;
  uint64_t steps = count;
  // An index above max is not pulled into range first; it walks down to 1 like the others, as the
  // single steps in Setting do.
  if (index >= 2U) {
    if (steps <= index - 1U) return index - static_cast<uint32_t>(steps);
    steps -= index - 1U;  // at 1
  }
  if (max < 2U) return max;  // from 1 (or 0) every step gives max
  // The round max, max - 1, ..., 1 counted from 0: 1 is its last place.
  return max - static_cast<uint32_t>((max - 1U + steps) % max);
}

// Takes the print mutex for one call. The format may use at most two conversions, for unsigned int
// or a type of its size. A line made of several pieces must hold its own QFCritSect around them,
// as forwardDebug does.
void Print(const char* format, uint32_t a = 0U, uint32_t b = 0U) {
  QP::QFCritSect cs;
  ConsolePrintf(format, static_cast<unsigned>(a), static_cast<unsigned>(b));
}

const EStdMsg* Std(QP::QEvt const* e) { return static_cast<const EStdMsg*>(e); }

// Milliseconds cut to 32 bits, so the value wraps about every 49.7 days. Durations are taken as
// unsigned differences, which stay right across one wrap.
uint32_t ClockMs() {
  struct timespec ts {};
  (void)clock_gettime(CLOCK_MONOTONIC_RAW, &ts);  // cannot fail for this clock
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U);
}

uint32_t HundredthsOfInch(uint32_t dx) {
  // The product is formed in 32 bits and the quotient is truncated: at 267.87 counts per inch,
  // 1000 counts give 100000 / 267.87 = 373, that is 3.73 inches.
  return static_cast<uint32_t>(static_cast<double>(static_cast<uint32_t>(dx * 100U)) / MoverBuild().countsPerInch);
}

// This test and sums such as FEED_DI_DOC0_EXIT_SPEED_BEGIN_SIG + m_ExitDoc need the six signals to
// have consecutive numbers; the two print families below rely on the same.
bool IsExitSpeedBegin(QP::QSignal sig) {
  return sig >= FEED_DI_DOC0_EXIT_SPEED_BEGIN_SIG && sig <= FEED_DI_DOC5_EXIT_SPEED_BEGIN_SIG;
}
bool IsPrintStart(QP::QSignal sig) {
  return sig == FEED_DI_PRINT_START_SIG || (sig >= FEED_DI_PRINT_START_0_SIG && sig <= FEED_DI_PRINT_START_5_SIG);
}
bool IsPrintStop(QP::QSignal sig) {
  return sig == FEED_DI_PRINT_STOP_SIG || (sig >= FEED_DI_PRINT_STOP_0_SIG && sig <= FEED_DI_PRINT_STOP_5_SIG);
}

struct FeedSignalName {
  QP::QSignal sig;
  const char* name;
};
// Pairs a signal with its own spelling, so the name in the trace dictionary cannot differ from the
// signal it stands for.
#define NVQ_FEED_SIGNAL(sig_) \
  { sig_, #sig_ }
const FeedSignalName kFeedSignals[] = {
    NVQ_FEED_SIGNAL(FEED_PING_SIG),
    NVQ_FEED_SIGNAL(FEED_RQ_CHECK_PATH_SIG),
    NVQ_FEED_SIGNAL(FEED_RQ_START_SIG),
    NVQ_FEED_SIGNAL(FEED_RQ_STOP_SIG),
    NVQ_FEED_SIGNAL(FEED_RQ_HALT_SIG),
    NVQ_FEED_SIGNAL(FEED_UDDS_LEAD_EDGE_SIG),
    NVQ_FEED_SIGNAL(FEED_UDDS_TRAIL_EDGE_SIG),
    NVQ_FEED_SIGNAL(FEED_TRANSPORT_TIMEOUT_SIG),
    NVQ_FEED_SIGNAL(FEED_URGING_ROLLER_STOPPED_SIG),
    NVQ_FEED_SIGNAL(FEED_FEEDER_OFF_SIG),
    NVQ_FEED_SIGNAL(FEED_FEEDER_ON_SIG),
    NVQ_FEED_SIGNAL(FEED_MAX_PAGE_LENGTH_REACHED_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_SND_JAM_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_MULTIFEED_LENGTH_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_MULTIFEED_UDDS_SIG),
    NVQ_FEED_SIGNAL(FEED_TRAY_NOT_EMPTY_SIG),
    NVQ_FEED_SIGNAL(FEED_TRAY_EMPTY_SIG),
    NVQ_FEED_SIGNAL(FEED_TRAY_EMPTY_CONFIRMED_SIG),
    NVQ_FEED_SIGNAL(FEED_GAP_TRAVERSED_SIG),
    NVQ_FEED_SIGNAL(FEED_HOLE_TRAVERSED_SIG),
    NVQ_FEED_SIGNAL(FEED_COMMITTED_SIG),
    NVQ_FEED_SIGNAL(FEED_PAGE_EXITS_SIG),
    NVQ_FEED_SIGNAL(FEED_PRE_STAGE_TRAVERSED_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_DEBUG_GAP_DUMP_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_S0_LEAD_EDGE_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_S0_TRAIL_EDGE_SIG),
    NVQ_FEED_SIGNAL(FEED_RQ_POWER_NORMAL_SIG),
    NVQ_FEED_SIGNAL(FEED_RQ_SETUP_CONFIRM_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_TRAY_AT_STACKUP_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_TRAY_AT_LOAD_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_TRAY_AT_PAUSE_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_METAL_DETECTED_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_IMAGING_COMPLETE_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_MULTI_ERR_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_MULTI_LEN_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_JAM_VAR_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_CAPT_ADJ_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_CAM_SENSOR_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_ADF_TIMEOUT_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_GAP_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_GAP_MAG_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_HOLE_LENGTH_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_PRINTER_INDEX_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_MAX_PAGE_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_GAP_ADD_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_PAGE_COUNT_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_DECR_PRINTER_INDEX_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_PRINTER_CTRL_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_PATCH_DETECTED_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_PATCH_INFO_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_EXIT_STACKING_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_STAPLE_DETECT_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_DISABLE_STAPLE_DETECT_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_TIMEOUT_ACTION_SIG),
    NVQ_FEED_SIGNAL(FEED_RQ_RAISE_GATES_SIG),
    NVQ_FEED_SIGNAL(FEED_RP_STROKE_COMPLETE_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_SEPARATION_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_ACTIVE_FEED_SIG),
    NVQ_FEED_SIGNAL(FEED_RQ_ACTIVE_FEED_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_SLEEVE_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_CAPT_DPI_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_SND_LENGTH_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_SET_REKICK_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_PRINT_START_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_PRINT_STOP_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_DECREMENT_BATCH_COUNT_SIG),
    NVQ_FEED_SIGNAL(FEED_FRONT_SENSOR_LE_SIG),
    NVQ_FEED_SIGNAL(FEED_FRONT_SENSOR_TE_SIG),
    NVQ_FEED_SIGNAL(FEED_REAR_SENSOR_LE_SIG),
    NVQ_FEED_SIGNAL(FEED_REAR_SENSOR_TE_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_LE_FRONT_CHECK_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_LE_REAR_CHECK_SIG),
    NVQ_FEED_SIGNAL(FEED_UDDS_LE_MISSING_SIG),
    NVQ_FEED_SIGNAL(FEED_RQ_POWER_LOW_SIG),
    NVQ_FEED_SIGNAL(FEED_DEBUG_6_SIG),
    NVQ_FEED_SIGNAL(FEED_DEBUG_DX_SIG),
    NVQ_FEED_SIGNAL(FEED_TIMEOUT_SIG),
    NVQ_FEED_SIGNAL(FEED_CLUTCH_OFF_SIG),
    NVQ_FEED_SIGNAL(FEED_LE_AT_TAKEAWAY_SIG),
    NVQ_FEED_SIGNAL(FEED_LE_AT_TAKEAWAY_SLOW_SIG),
    NVQ_FEED_SIGNAL(FEED_TE_AT_TAKEAWAY_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_DOC_EXIT_SPEED_END_SIG),
    NVQ_FEED_SIGNAL(FEED_DI_DOC_PAGE_EXIT_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_LE_AT_FRONT_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_LE_AT_REAR_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_TE_AT_FRONT_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_TE_AT_REAR_SIG),
    NVQ_FEED_SIGNAL(FEED_NT_LE_DIDNT_REACH_UDDS_SIG),
    NVQ_FEED_SIGNAL(FEED_STAPLE_TIMEOUT_SIG),
};
#undef NVQ_FEED_SIGNAL

// The numbered families, named with their number.
const char* const kPrintStartNames[6] = {"FEED_DI_PRINT_START_0_SIG", "FEED_DI_PRINT_START_1_SIG",
                                         "FEED_DI_PRINT_START_2_SIG", "FEED_DI_PRINT_START_3_SIG",
                                         "FEED_DI_PRINT_START_4_SIG", "FEED_DI_PRINT_START_5_SIG"};
const char* const kPrintStopNames[6] = {"FEED_DI_PRINT_STOP_0_SIG", "FEED_DI_PRINT_STOP_1_SIG",
                                        "FEED_DI_PRINT_STOP_2_SIG", "FEED_DI_PRINT_STOP_3_SIG",
                                        "FEED_DI_PRINT_STOP_4_SIG", "FEED_DI_PRINT_STOP_5_SIG"};
const char* const kExitSpeedNames[6] = {
    "FEED_DI_DOC0_EXIT_SPEED_BEGIN_SIG", "FEED_DI_DOC1_EXIT_SPEED_BEGIN_SIG", "FEED_DI_DOC2_EXIT_SPEED_BEGIN_SIG",
    "FEED_DI_DOC3_EXIT_SPEED_BEGIN_SIG", "FEED_DI_DOC4_EXIT_SPEED_BEGIN_SIG", "FEED_DI_DOC5_EXIT_SPEED_BEGIN_SIG"};
const char* const kDebugNames[6] = {"FEED_DEBUG_0_SIG", "FEED_DEBUG_1_SIG", "FEED_DEBUG_2_SIG",
                                    "FEED_DEBUG_3_SIG", "FEED_DEBUG_4_SIG", "FEED_DEBUG_5_SIG"};

// The shared signals the feeder subscribes to.
const QP::QSignal kSubscribed[] = {
    SHARED_FEED_DI_DIAG_CLUTCH_OFF_SIG,    SHARED_FEED_DI_DIAG_CLUTCH_ON_SIG,       SHARED_FEED_RQ_DIAG_INFO_SIG,
    SHARED_FEED_DI_PAGE_PAUSE_SIG,         SHARED_FEED_DI_PAGE_RESUME_SIG,          SHARED_FEED_RQ_GAP_LOG_DATA_SIG,
    SHARED_FEED_DI_DECR_PRINTER_INDEX_SIG, SHARED_FEED_DI_INCR_PRINTER_INDEX_SIG,   SHARED_FEED_DI_OMIT_PAGE_ERROR_SIG,
    SHARED_FEED_DI_SET_ACTIVE_ELEVATOR_SIG, SHARED_FEED_NT_PRINTER_STRING_SIG,      SHARED_FEED_NT_PRINTER_PRINTING_DONE_SIG,
    SHARED_FEED_DI_OMIT_ONE_PAGE_ERROR_SIG, SHARED_PAPER_DI_DEBUG_1_SIG,            SHARED_SHUTTER_NT_NEW_DOCUMENT_SIG,
};

}  // namespace

// Some members start at a value other than zero for a reason. m_DocInfoSent is 1 because no page
// owes its information yet, and m_DocActive 1, m_ExitDoc 5 and m_PrintSlot 5 make the first
// reportNewPage arrive at 0 in all three. resetParms sets the same values again.
AFeed::AFeed()
    : AFirstPiece("Feed ", kActorId, kModule, Q_STATE_CAST(&AFeed::Initial)),
      m_Counter(CHwiDistancer::kCounterReg),
      m_TransportTimer(this, FEED_TRANSPORT_TIMEOUT_SIG),
      m_Clutch(),
      m_UddsIsr(),
      m_TrayIsr(),
      m_UrgingIsr(),
      m_Parm(),
      m_TrayHasPaper(0U),
      m_TrayEmptyPending(0U),
      m_FedCount(0U),
      m_BatchFed(0U),
      m_PatchAction(0U),
      m_PrinterString(),
      m_DocId(0U),
      m_S0Busy(0U),
      m_UddsBusy(0U),
      m_FrontCamBusy(0U),
      m_RearCamBusy(0U),
      m_StopPending(0U),
      m_PauseKinds(0U),
      m_PageError(0U),
      m_MultifeedReported(0U),
      m_DocInfoSent(1U),
      m_DeferredMultifeed(kNoDeferredMultifeed),
      m_TeInNewPage(0U),
      m_LeReported(0U),
      m_RecallFrontCamLe(0U),
      m_RecallRearCamLe(0U),
      m_CamLeDeferred(0U),
      m_FrontCamLeSeen(0U),
      m_RearCamLeSeen(0U),
      m_FrontImagingComplete(1U),
      m_RearImagingComplete(1U),
      m_DocGap1Dx(0U),
      m_DocGap2Dx(0U),
      m_LeDx(0U),
      m_TeDx(0U),
      m_GapSum(0U),
      m_GapCount(0U),
      m_PauseCount(0U),
      m_KickCount(0U),
      m_KickActive(0U),
      m_DocActive(1U),
      m_ExitDoc(5U),
      m_PrintSlot(5U),
      m_PrintingCount(0),
      m_LeTime(0U),
      m_TeTime(0U),
      m_HoleStartDx(0U),
      m_HoleEndDx(0U),
      m_OperationActive(0U),
      m_OpStart(0U),
      m_OpEnd(0U),
      m_IdleCause(0U),
      m_FeedTimer(this, FEED_TIMEOUT_SIG),
      m_GapLog(),
      m_FrontCamIsr(),
      m_RearCamIsr(),
      m_TimeoutAction(1U),
      m_Snd(),
      m_SpcIsr() {}

AFeed::~AFeed() {}

// ---- helpers ----

void AFeed::toPaper(QP::QSignal sig, uint32_t d0, uint32_t d1, uint32_t d2) {
  // A notice to an actor that does not exist is dropped silently; toTransport does the same.
  if (g_pAPaper != nullptr) g_pAPaper->postStd(sig, d0, d1, d2);
}

void AFeed::toTransport(QP::QSignal sig, uint32_t d0, uint32_t d1, uint32_t d2) {
  if (g_pATransport != nullptr) g_pATransport->postStd(sig, d0, d1, d2);
}

void AFeed::toController(QP::QSignal sig, uint32_t d0, uint32_t d1, uint32_t d2) {
  postToMailboxStd(g_pAMailbox, this, sig, d0, d1, d2);
}

void AFeed::toPrinter(QP::QSignal sig, uint32_t d0) { postToMailboxStd(g_pAMailboxPrc, this, sig, d0, 0U, 0U); }

void AFeed::event(uint32_t id, uint32_t detail) { toController(SHARED_EVENTMGR_NT_EVENT_SIG, id, detail, 0U); }

void AFeed::preset(uint32_t distance, QP::QSignal sig, ABaseActor* target) {
  // Group 0 of bank 0. The trigger does not count until DxStart(0), so a handler can preset
  // several and start them together. A null target means the feeder itself.
  DxPreset(0U, distance, sig, target != nullptr ? target : this, 0U);
}

uint32_t AFeed::counter() { return m_Counter.read(0U); }

// A debug aid: n numbers the calling place, and the one chosen by FEED_DEBUG_5_SIG makes the
// transport act and sends the controller an event when a page passes it.
void AFeed::diagnosticAction(uint32_t n, QP::QSignal sig) {
  if (m_Parm.DebugCtrl != n) return;  // DebugCtrl 0 selects none of the ten places
  toTransport(TRANSPORT_DI_DEBUG_ACTION_SIG, 1U);
  event(EVENT_FEED_RETRY_ALT, n);
  if (n == 6U || n == 9U) Print("AFeed A Sensor Sig (0x%X)\n", sig);
}

// ---- diagnostics ----

uint32_t AFeed::GetGapLogData(char* buffer, uint32_t capacity) {
  return FormatGapLog(m_GapLog, m_FedCount, buffer, capacity);
}

// Writes the gaps as decimal lines and returns the text's length without its terminator. Handing
// the log out also sets the fed count to 0, so a second request without new pages gives an empty
// text; a null buffer or zero capacity leaves the count alone. Entries come in slot order, not by
// age, once more than kGapLogSize pages have been fed.
uint32_t AFeed::FormatGapLog(const uint32_t* log, uint32_t& fedCount, char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0U) return 0U;
  const uint32_t n = fedCount < kGapLogSize ? fedCount : kGapLogSize;
  buffer[0] = '\0';
  uint32_t used = 0U;
  for (uint32_t i = 0U; i < n && used < capacity; ++i) {
    char piece[32];
    const int len = snprintf(piece, sizeof piece, "%d\n", static_cast<int>(log[i]));  // fits
    if (len <= 0) break;
    // Equality is too much as well, since the terminator needs a byte: with capacity 8 and 4 bytes
    // used, a piece of 4 no longer fits. The text then ends after the last whole line.
    if (used + static_cast<uint32_t>(len) >= capacity) {
      Print("GetGapLogData() space limitation \n");
      break;
    }
    memcpy(buffer + used, piece, static_cast<size_t>(len) + 1U);  // with its terminator
    used += static_cast<uint32_t>(len);
  }
  // Zeroed through the reference, which is m_FedCount itself. That would upset a running
  // operation, so the log is handed out in Idle and refused in the running states.
  fedCount = 0U;
  return used;
}

void AFeed::sendGapLog() {
  ELogData* const r = Q_NEW(ELogData, SHARED_IPCONTROLLER_RP_LOG_DATA_SIG);
  if (r == nullptr) return;  // the pool's assertion report was made
  // Zeroed first: the text's unused bytes would carry the pool block's old ones.
  memset(reinterpret_cast<uint8_t*>(r) + sizeof(QP::QEvt), 0, sizeof(ELogData) - sizeof(QP::QEvt));
  r->length = GetGapLogData(r->text, static_cast<uint32_t>(sizeof r->text));
  postToMailbox(g_pAMailbox, r, this);
}

void AFeed::gapDump(uint32_t mode) {
  Print("Pages:\t%u\t%u\n", m_FedCount, kGapLogSize);
  // Mode 0 traces and prints the slots of the pages fed. Mode 1 goes through the whole ring,
  // traces the slots below the fed count and prints those that are not 0. Unlike FormatGapLog,
  // neither clears the count.
  if (mode == 0U && m_FedCount != 0U) {
    const uint32_t n = m_FedCount < kGapLogSize ? m_FedCount : kGapLogSize;
    for (uint32_t i = 0U; i < n; ++i) {
      LogTrace(GapLog(), __LINE__, "", i, m_GapLog[i]);
      Print("Gap:\t%u\t%u\n", i, m_GapLog[i]);
    }
  } else if (mode == 1U) {
    for (uint32_t i = 0U; i < kGapLogSize; ++i) {
      if (i < m_FedCount) LogTrace(GapLog(), __LINE__, "", i, m_GapLog[i]);
      if (m_GapLog[i] != 0U) Print("Gap:\t%u\t%u\n", i, m_GapLog[i]);
    }
  }
}

void AFeed::forwardDebug(QP::QEvt const* e) {
  const EStdMsg* const m = Std(e);
  {
    QP::QFCritSect cs;
    ConsolePrintf("AFeed Debug -- not for product use (0x%x) ", static_cast<unsigned>(e->sig));
    ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
  }
  // The event wraps another one: data0 is the signal to send, data1 and data2 its first two data
  // words. The number's range picks the receiver; outside the ranges the request is just printed
  // and logged.
  const uint32_t sig = m->data0;
  ABaseActor* target = nullptr;
  if (sig >= 0x3100U && sig <= 0x3167U) {
    target = this;
  } else if (sig >= 0x3800U && sig <= 0x381DU) {
    target = g_pAShutter;
  } else if (sig >= 0x3200U && sig <= 0x3226U) {
    target = g_pATransport;
  } else if (sig >= 0x3C00U && sig <= 0x3C13U) {
    target = g_pAUdds;
  } else if (sig >= 0x3700U && sig <= 0x3723U) {
    target = g_pAPaper;
  }
  // Only the five ranges, as standard events: nothing else reaches an actor this way.
  if (target != nullptr) target->postStd(static_cast<QP::QSignal>(sig & 0xFFFFU), m->data1, m->data2, 0U);
  LogTrace(Log(), __LINE__, "Debug Only (msg,0) ", sig, 0U);
}

void AFeed::developerDebug(QP::QEvt const* e) {
  const EStdMsg* const m = Std(e);
  {
    QP::QFCritSect cs;
    ConsolePrintf("AFeed Debug -- not for product use (0x%X) ", static_cast<unsigned>(e->sig));
    ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
  }
  switch (e->sig) {
    case FEED_DEBUG_0_SIG: {
      postStd(FEED_UDDS_LEAD_EDGE_SIG);
      // data0 is the simulated page's length in hundredths of an inch: 1100 at 267.87 counts per
      // inch gives 2946 counts. The lead edge is posted at once, and FEED_DEBUG_1_SIG posts the
      // trail edge after this distance.
      const uint32_t dx = static_cast<uint32_t>(static_cast<double>(m->data0) * MoverBuild().countsPerInch / 100.0);
      // Group 3 keeps the simulation apart: starting it does not start the feeder's own presets,
      // which wait in group 0.
      DxPreset(3U, dx, FEED_DEBUG_1_SIG, this, 0U);
      DxStart(3U);
      LogTrace(Log(), __LINE__, "[LE] ", "UDDS SIM ", 0U, 0U);
      Print("AFeed Debug -- Sim Doc LE (nInches=%u, dx=%u) \n", m->data0, dx);
      break;
    }
    case FEED_DEBUG_1_SIG:
      postStd(FEED_UDDS_TRAIL_EDGE_SIG);
      LogTrace(Log(), __LINE__, "[TE] ", "UDDS SIM ", 0U, 0U);
      Print("AFeed Debug -- Sim Doc TE\n");
      break;
    case FEED_DEBUG_2_SIG: Print("AFeed Debug -- Metal test\n"); break;
    case FEED_DEBUG_3_SIG: LogTrace(Log(), __LINE__, "ERROR: ", "IRQ ", m->data0, m->data1); break;
    case FEED_DEBUG_4_SIG:
      Print("LeToTakeway     = %u\n", m_Parm.LeToTakeaway);
      if (m->data0 != 0U) m_Parm.LeToTakeaway = m->data0;  // what was derived from it at reset stays
      break;
    default:  // FEED_DEBUG_5_SIG
      m_Parm.DebugCtrl = static_cast<uint8_t>(m->data0 & 0xFFU);
      LogTrace(Log(), __LINE__, "WARN: ", "Debug (DebugCtrl, data1) ", m_Parm.DebugCtrl, m->data1);
      break;
  }
}

// The diagnostic requests every state takes; idle: the gap-log request may be answered.
bool AFeed::diagnostics(QP::QEvt const* e, bool idle) {
  const EStdMsg* const m = Std(e);
  switch (e->sig) {
    case SHARED_FEED_RQ_GAP_LOG_DATA_SIG:
      // Context passes false. Idle answers the request in its own handler, before Context sees it.
      if (idle) {
        sendGapLog();
        return true;
      }
      Print("ERROR: RQ Gap Log while active (0x%x\n", e->sig);
      LogTrace(Log(), __LINE__, "ERROR: ", "RQ Gap Log while active (sig,0) ", e->sig, 0U);
      event(EVENT_REQUEST_REFUSED, kRefusedGapLog);
      return true;
    case FEED_DI_DEBUG_GAP_DUMP_SIG: gapDump(m->data0); return true;
    case SHARED_FEED_RQ_DIAG_INFO_SIG:
      toController(SHARED_IPCONTROLLER_RP_DIAG_FEED_INFO_SIG, m_TrayHasPaper, m_S0Busy, m_UddsBusy);
      return true;
    case SHARED_FEED_DI_DIAG_CLUTCH_ON_SIG: m_Clutch.engage(1U); return true;
    case SHARED_FEED_DI_DIAG_CLUTCH_OFF_SIG: m_Clutch.disengage(1U); return true;
    case FEED_PING_SIG: {
      {
        QP::QFCritSect cs;
        ConsolePrintf("AFeed Ping (0x%X)", static_cast<unsigned>(e->sig));
        ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
      }
      LogTrace(Log(), __LINE__, "Ping", m->data0, m->data1);
      return true;
    }
    case SHARED_PAPER_DI_DEBUG_1_SIG: forwardDebug(e); return true;
    default: break;
  }
  if (e->sig >= FEED_DEBUG_0_SIG && e->sig <= FEED_DEBUG_5_SIG) {
    developerDebug(e);
    return true;
  }
  return false;
}

void AFeed::PagesPerMinute(uint32_t fed, uint32_t durationMs, uint32_t idleCause, uint32_t timeoutSec, double& ppm,
                           uint32_t& ppmX100) {
  // After a time-out the operation's last timeoutSec seconds were spent waiting with nothing to
  // feed, so they do not count. 50 pages in 75000 ms with a 15 s time-out give 60 s, hence 50
  // pages per minute and ppmX100 5000.
  const double seconds = idleCause == kCauseTimeout ? durationMs / 1000.0 - timeoutSec : durationMs / 1000.0;
  const double minutes = seconds / 60.0;
  ppm = 0.0;
  ppmX100 = 0U;
  // A time that is not positive has no rate: dividing by it gave an infinite or negative
  // value, whose conversion to an unsigned integer is undefined.
  if (!(minutes > 0.0)) return;
  ppm = fed / minutes;
  const double x100 = fed * 100.0 / minutes;
  // Held at the largest value, because converting a larger double to uint32_t is undefined.
  ppmX100 = x100 >= 4294967295.0 ? 0xFFFFFFFFU : static_cast<uint32_t>(x100);
}

// Called by enterIdle once the end time and the idle cause are settled; both go into the page
// rate.
void AFeed::operationStatistics() {
  const FeedParms& p = m_Parm;
  const uint32_t duration = m_OpEnd - m_OpStart;
  if (m_FedCount != 0U) {
    LogTrace(Log(), __LINE__, "Pages ", "Gap ", "(DocGap1Dx,ParmGap) ", m_DocGap1Dx, p.Mag * p.ParmGap1 + p.Add1);
    LogTrace(Log(), __LINE__, "Pages ", "Gap ", "(DocGap2Dx,ParmGap) ", m_DocGap2Dx, p.Mag * p.ParmGap2 + p.Add2);
    LogTrace(Log(), __LINE__, "Pages ", "Fed ", "(FedCount, KickCount) ", m_FedCount, m_KickCount);
    LogTrace(Log(), __LINE__, "Pages ", "Fed ", "(BatchFed,PauseCount) ", m_BatchFed, m_PauseCount);
    LogTrace(Log(), __LINE__, "Pages ", "Time ", "(DurSecs,TimeoutSec) ", duration / 1000U, p.TimeoutSec);
    // A single page has no gap before it, so the count can be 0 although pages were fed; the test
    // keeps the division valid.
    if (m_GapCount != 0U) {
      const uint32_t average = m_GapSum / m_GapCount;
      LogTrace(Log(), __LINE__, "Pages ", "Gap ", "AVG ", "(Dx,count) ", average, m_GapCount);
      Print("Gap Avg Dx = %u\n", average);
    }
  }
  double ppm = 0.0;
  uint32_t ppmX100 = 0U;
  PagesPerMinute(m_FedCount, duration, m_IdleCause, p.TimeoutSec, ppm, ppmX100);
  {
    QP::QFCritSect cs;
    ConsolePrintf("Operation PPM = %f (%u pages)\n", ppm, static_cast<unsigned>(m_FedCount));
  }
  LogTrace(Log(), __LINE__, "Pages ", "PPMx100 ", ppmX100, m_FedCount);
  Print("PauseCount    = %u\n", m_PauseCount);
  Print("KickCount     = %u\n", m_KickCount);
  Print("\n----- End (Feed) Operation  -----\n");
  LogTrace(Log(), __LINE__, "---- ", "End ", "Batch ", "(Fed, BatchFed) ", p.PageCount, m_BatchFed);
}

uint32_t AFeed::TransportTimeoutTicks(uint32_t seconds) {
  // Zero seconds means a very short time-out, not none; TimeoutEnable is what switches it off.
  if (seconds == 0U) return kTinyTimeoutTicks;
  // Seconds from the controller's set-up: the product is held at the largest tick
  // count instead of wrapping into a short time-out.
  const uint64_t ticks = static_cast<uint64_t>(seconds) * 1000U;
  // 1000 ticks to the second: 15 s give 15000, and from 4294968 s on the result stays at
  // 0xFFFFFFFF.
  return ticks > 0xFFFFFFFFU ? 0xFFFFFFFFU : static_cast<uint32_t>(ticks);
}

// ---- parameters ----

FeedParms FeedParmsReset(const MoverBuildConstants& build, const FeedParms& current) {
  const MoverFeederReset& r = build.feeder;
  // Starts as a copy of the current values, so fields that get no assignment below keep what was
  // set earlier.
  FeedParms p = current;
  p.LeToTakeaway = r.leToTakeaway;
  p.LeToTakeawayInFeed = r.leToTakeawayInFeed;
  // Uses the LeToTakeaway assigned just above, not the current one, so it has to follow that line.
  p.TrayEmptyConfirm = static_cast<uint32_t>(static_cast<double>(p.LeToTakeaway) + r.trayEmptyMargin);
  p.PreStage = r.preStage;
  p.TeToFrontCam = r.teToFrontCam;
  p.TeToRearCam = r.teToRearCam;
  p.FrontCaptLine = r.frontCaptLine;
  p.RearCaptLine = r.rearCaptLine;
  // Derived from the trail-edge distance by exchanging the in-feed lead for the full one: with
  // 500, 2000 and 400 the result is 500 + (2000 - 400) = 2100. The values it uses must be reset
  // before it.
  p.LeToFrontCam = p.LeToTakeaway + (p.TeToFrontCam - p.LeToTakeawayInFeed);
  p.LeToRearCam = p.LeToTakeaway + (p.TeToRearCam - p.LeToTakeawayInFeed);
  // Not reset: PrinterIndex, PrinterIndexMax, StopOnRollover, the patch codes, MultiErrLength.
  p.PageCount = 0U;
  p.PrinterOnOffset = r.printerOnOffset;
  p.TimeoutEnable = 1U;
  p.TimeoutSec = 15U;
  p.MaxPageLength = r.maxPageLength;
  p.JamVar = 0U;
  p.Separation = 0U;
  p.ActiveFeed = 0U;
  p.Sleeve = 0U;
  p.CaptDpi = 300U;
  p.MultiErrUdds = 1079U;
  p.MultiLenEnable = 0U;
  p.MultiLen = 0U;
  p.SndLength = r.sndLength;
  p.OmitMulti = p.OmitSnd = p.OmitJam = p.OmitOneShot = 0U;
  p.ElevatorActive = 1U;
  p.ExitStacking = 1U;
  p.Mag = 1U;
  p.Add1 = p.Add2 = 0U;
  p.DeferMultifeed = 0U;
  p.GapSwitchPages = 1U;
  p.CamLeDetect = 0U;
  p.Rekick = 1U;
  p.DebugCtrl = 0U;
  p.CommitDistance = r.commitDistance;
  p.F_LE = p.F_TE = p.R_LE = p.R_TE = r.overscan;
  p.FrontCaptAdj = p.RearCaptAdj = 0;
  p.ParmGap1 = p.ParmGap2 = r.parmGap;
  p.GapFeedPath = r.gapFeedPath;
  p.GapFeedMargin = r.gapFeedMargin;
  p.MaxDocLength = 0U;  // computed at start
  p.S0ToUdds = r.s0ToUdds;
  p.MinGap = r.minGap;
  p.MaxHoleLength = r.maxHoleLength;
  p.PrinterBase = r.printerBase;
  p.PrinterOnDx = p.PrinterOffDx = 0U;  // set at start
  p.ExitHold = r.exitHold;
  p.ExitSpeedEnd = r.exitSpeedEnd;
  p.PageExit = r.pageExit;
  p.SleeveMin = r.sleeveMin;
  p.SleeveMax = r.sleeveMax;
  return p;
}

void AFeed::resetParms() {
  // The old parameters go in because the reset keeps some of them.
  m_Parm = FeedParmsReset(MoverBuild(), m_Parm);

  // The run state's starting values.
  m_TrayEmptyPending = m_FedCount = m_BatchFed = m_PatchAction = 0U;
  memset(m_PrinterString, 0, sizeof m_PrinterString);
  m_DocId = m_S0Busy = m_UddsBusy = m_FrontCamBusy = m_RearCamBusy = 0U;
  m_StopPending = 0U;
  m_PauseKinds = m_PageError = m_MultifeedReported = 0U;
  m_DocInfoSent = 1U;
  m_DeferredMultifeed = kNoDeferredMultifeed;
  m_TeInNewPage = 0U;
  m_LeReported = m_RecallFrontCamLe = m_RecallRearCamLe = m_CamLeDeferred = 0U;
  m_FrontCamLeSeen = m_RearCamLeSeen = 0U;
  m_FrontImagingComplete = m_RearImagingComplete = 1U;
  m_DocGap1Dx = m_DocGap2Dx = m_LeDx = m_TeDx = m_GapSum = m_GapCount = m_PauseCount = m_KickCount = 0U;
  m_KickActive = 0U;
  m_DocActive = 1U;
  m_ExitDoc = 5U;
  m_PrintSlot = 5U;
  m_PrintingCount = 0;
  m_LeTime = m_TeTime = m_HoleStartDx = m_HoleEndDx = m_OperationActive = m_OpStart = m_OpEnd = m_IdleCause = 0U;

  // The tray sensor's current level, posted as its handler would (the handler itself
  // posts only once the start has run), with the opposite state kept so that the
  // event is reported as a change.
  const bool paper = m_TrayIsr.IsHigh();
  postStd(paper ? FEED_TRAY_NOT_EMPTY_SIG : FEED_TRAY_EMPTY_SIG);
  m_TrayHasPaper = paper ? 0U : 1U;
}

// Handles a setting signal of the top state; false for any other signal.
bool AFeed::Setting(QP::QEvt const* e) {
  const EStdMsg* const m = Std(e);
  FeedParms& p = m_Parm;
  // A setting can arrive in the middle of a page and counts from its next use. Values computed by
  // startOperation, such as the two desired gaps, MaxDocLength and the printer distances, keep
  // their old basis until the next start.
  switch (e->sig) {
    case FEED_DI_SET_ADF_TIMEOUT_SIG:
      p.TimeoutEnable = m->data0;
      p.TimeoutSec = m->data1;
      return true;
    case FEED_DI_SET_MULTI_ERR_SIG:
      LogTrace(Log(), __LINE__, "Set Multi Err", m->data0, m->data1);
      p.MultiErrUdds = m->data0;
      p.MultiErrLength = m->data1;
      return true;
    case FEED_DI_SET_MULTI_LEN_SIG:
      LogTrace(Log(), __LINE__, "Set Multi Length (enable, dx len) ", m->data0, m->data1);
      p.MultiLenEnable = m->data0;
      p.MultiLen = m->data1;
      return true;
    case FEED_DI_SET_JAM_VAR_SIG:
      p.JamVar = m->data0 == 1U ? 1U : 0U;
      LogTrace(Log(), __LINE__, "Set Jam (var, 0) ", p.JamVar, 0U);
      return true;
    case FEED_DI_SET_CAPT_ADJ_SIG: {
      if (!Whole(e, sizeof(EFeedCaptAdj))) return true;  // a relayed standard event
      const EFeedCaptAdj* const a = static_cast<const EFeedCaptAdj*>(e);
      if (a->side == 0U) {
        p.F_LE = a->leOverscan;
        p.F_TE = a->teOverscan;
        p.FrontCaptAdj = a->adjustment;
      } else if (a->side == 1U) {
        p.R_LE = a->leOverscan;
        p.R_TE = a->teOverscan;
        p.RearCaptAdj = a->adjustment;
      }
      return true;
    }
    case FEED_DI_SET_CAM_SENSOR_SIG:
      p.CamLeDetect = m->data0 == 1U ? 1U : 0U;
      LogTrace(Log(), __LINE__, "Set LE Cam (var, 0) ", p.CamLeDetect, 0U);
      return true;
    case FEED_DI_SET_GAP_SIG:
      p.ParmGap1 = m->data0;
      p.ParmGap2 = m->data1;
      p.GapSwitchPages = m->data2;
      return true;
    // The gap is Mag * ParmGap + Add, so a factor of 0 would wipe out the set gap; it is taken as
    // 1.
    case FEED_DI_SET_GAP_MAG_SIG: p.Mag = m->data0 == 0U ? 1U : m->data0; return true;
    case FEED_DI_SET_GAP_ADD_SIG:
      p.Add1 = m->data0;
      p.Add2 = m->data1;
      return true;
    case FEED_DI_SET_HOLE_LENGTH_SIG: p.MaxHoleLength = m->data0; return true;
    case FEED_DI_SET_PRINTER_INDEX_SIG:
      p.PrinterIndex = m->data0;
      p.PrinterIndexMax = m->data1;
      // An index above its maximum is reported but kept. The first increment then brings it to 1,
      // since it is not below the maximum.
      if (m->data1 < m->data0) {
        Print("ERROR: Bad seed for PrinterIndex (%u) \n", m->data0);
        LogTrace(Log(), __LINE__, "ERROR: ", "PrinterIndex too large (index,max) ", m->data0, m->data1);
        event(EVENT_REQUEST_REFUSED, kRefusedPrinterSeed);
      }
      return true;
    case FEED_DI_SET_MAX_PAGE_SIG:
      // Zero switches the length jam off: neither scheduleLeAtTakeaway nor rekick presets the
      // trigger then.
      p.MaxPageLength = m->data0;
      if (m->data0 < 280U) Print("WARNING: m_Parm.MaxPageLength is very small !!!!!!!\n");
      return true;
    case FEED_DI_SET_PAGE_COUNT_SIG:
      p.PageCount = m->data0;
      // A new page count begins a new batch. A start does not clear m_BatchFed, so one batch can
      // run over several operations.
      m_BatchFed = 0U;
      return true;
    case FEED_DI_SET_PRINTER_CTRL_SIG:
      p.PrinterOnOffset = m->data1;
      p.StopOnRollover = m->data2;
      return true;
    case FEED_DI_SET_PATCH_INFO_SIG:
      p.PatchIncType = m->data0;
      p.PatchResetType = m->data1;
      p.PatchResetCount = m->data2;
      if (m->data1 != 0U) LogTrace(Log(), __LINE__, "Set Patch (reset, reset count) ", m->data1, m->data2);
      if (m->data0 != 0U) LogTrace(Log(), __LINE__, "Set Patch (inc type, 0) ", m->data0, 0U);
      return true;
    case FEED_DI_SET_EXIT_STACKING_SIG:
      p.ExitStacking = m->data0;
      if (m->data0 > 1U) LogTrace(Log(), __LINE__, "WARN: ", "Stacking Param value unexpected ", m->data0, 0U);
      return true;
    case FEED_DI_SET_SEPARATION_SIG: p.Separation = m->data0; return true;
    case FEED_DI_SET_ACTIVE_FEED_SIG: p.ActiveFeed = m->data0; return true;
    case FEED_DI_SET_SLEEVE_SIG:
      p.Sleeve = m->data0 != 0U ? 1U : 0U;
      // In sleeve mode a multifeed is held back until pageEnd knows the page's length and can tell
      // whether it was a sleeve.
      p.DeferMultifeed = p.Sleeve;
      return true;
    case FEED_DI_SET_CAPT_DPI_SIG: p.CaptDpi = m->data0 == 0U ? 300U : m->data0; return true;
    case FEED_DI_SET_REKICK_SIG: p.Rekick = m->data0 != 0U ? 1U : 0U; return true;
    case FEED_DI_DECR_PRINTER_INDEX_SIG:
    case SHARED_FEED_DI_DECR_PRINTER_INDEX_SIG:
    case SHARED_FEED_DI_INCR_PRINTER_INDEX_SIG: {
      const bool up = e->sig == SHARED_FEED_DI_INCR_PRINTER_INDEX_SIG;
      const char* const record = up ? "PrinterIndex increment(old,new) " : "PrinterIndex decrement(old,new) ";
      // A count of 0 asks for one step. Above kIndexStepsTraced the two helpers compute the same
      // result as the loop below, with one pair of records instead of one per step.
      const uint32_t count = m->data0 == 0U ? 1U : m->data0;
      if (count > kIndexStepsTraced) {
        const uint32_t old = p.PrinterIndex;
        LogTrace(Log(), __LINE__, "WARN: ", "PrinterIndex steps taken at once (count,old) ", count, old);
        p.PrinterIndex = up ? IndexAfterIncrements(old, p.PrinterIndexMax, count)
                            : IndexAfterDecrements(old, p.PrinterIndexMax, count);
        LogTrace(Log(), __LINE__, record, old, p.PrinterIndex);
        return true;
      }
      for (uint32_t i = 0U; i < count; ++i) {
        const uint32_t old = p.PrinterIndex;
        if (up) {
          p.PrinterIndex = old < p.PrinterIndexMax ? old + 1U : 1U;
        } else {
          p.PrinterIndex = old < 2U ? p.PrinterIndexMax : old - 1U;
        }
        LogTrace(Log(), __LINE__, record, old, p.PrinterIndex);
      }
      return true;
    }
    case FEED_DI_DECREMENT_BATCH_COUNT_SIG: {
      const uint32_t old = m_BatchFed;
      if (m_BatchFed != 0U) --m_BatchFed;
      LogTrace(Log(), __LINE__, "Batch Pages decrement(old,new) ", old, m_BatchFed);
      return true;
    }
    case SHARED_FEED_DI_OMIT_PAGE_ERROR_SIG:
    case SHARED_FEED_DI_OMIT_ONE_PAGE_ERROR_SIG:
      p.OmitMulti = m->data0;
      p.OmitSnd = m->data1;
      p.OmitJam = m->data2;
      // Marks the one-shot form: pageEnd clears the omissions with this flag after the next
      // finished page, while the other form stays until it is set again or reset.
      p.OmitOneShot = e->sig == SHARED_FEED_DI_OMIT_ONE_PAGE_ERROR_SIG ? 1U : 0U;
      LogTrace(Log(), __LINE__, "Omit (multi, snd) ", m->data0, m->data1);
      LogTrace(Log(), __LINE__, "Omit (jam, oneshot) ", m->data2, p.OmitOneShot);
      return true;
    case SHARED_FEED_DI_SET_ACTIVE_ELEVATOR_SIG:
      p.ElevatorActive = m->data0 == 1U ? 1U : 0U;
      LogTrace(Log(), __LINE__, "Elevator ", "Active? (enable,0)", p.ElevatorActive, 0U);
      return true;
    case SHARED_FEED_NT_PRINTER_STRING_SIG:
      // The mailbox hands on only events of the full 84 bytes.
      memcpy(m_PrinterString, static_cast<const EPrinterString*>(e)->text, sizeof m_PrinterString);
      return true;
    // Pause kinds are bits, so several causes can hold the feeder at once: with 0x41 set, a resume
    // of 0x40 leaves 0x01 and the pause stays. A kind set during a page or while waiting is noted
    // here and takes effect when the next gap has passed.
    case SHARED_FEED_DI_PAGE_PAUSE_SIG: m_PauseKinds |= m->data0; return true;
    case SHARED_FEED_DI_PAGE_RESUME_SIG: m_PauseKinds &= ~m->data0; return true;
    default: return false;
  }
}

void postFeedCaptAdj(uint8_t side, int32_t le, int32_t te, int32_t adjustment) {
  // Read once into a local, so that the null test and the post below use the same pointer even if
  // the global changes.
  AFeed* const feed = __atomic_load_n(&g_pAFeed, __ATOMIC_ACQUIRE);
  if (feed == nullptr) return;  // nothing allocated: there is nobody to take it
  EFeedCaptAdj* const e = Q_NEW(EFeedCaptAdj, FEED_DI_SET_CAPT_ADJ_SIG);
  if (e == nullptr) return;  // reported by the framework
  // 0 is the front side and 1 the rear; Setting ignores other values.
  e->side = side;
  e->leOverscan = le;
  e->teOverscan = te;
  e->adjustment = adjustment;
  (void)feed->POST(e, nullptr);  // a full queue is the framework's assertion
}

void postFeedCaptAdjFront(int32_t leOverscan, int32_t teOverscan, int32_t adjustment) {
  postFeedCaptAdj(0U, leOverscan, teOverscan, adjustment);
}

void postFeedCaptAdjRear(int32_t leOverscan, int32_t teOverscan, int32_t adjustment) {
  postFeedCaptAdj(1U, leOverscan, teOverscan, adjustment);
}

// ---- tray and time-outs ----

void AFeed::updateTray(bool notEmpty) {
  // Both branches compare with the state last reported: the controller hears of a change, while a
  // repeated level is just logged and printed. New paper also makes the paper actor raise the
  // gates.
  if (!notEmpty) {
    if (m_TrayHasPaper == 1U) {
      m_TrayHasPaper = 0U;
      Print("Tray is empty\n");
      LogTrace(Log(), __LINE__, "Now ", "Tray ", "Empty ", 0U, 0U);
      toController(SHARED_IPCONTROLLER_NT_TRAY_IS_EMPTY_SIG);
    } else {
      LogTrace(Log(), __LINE__, "Still ", "Tray ", "Empty ", 0U, 0U);
      Print("Tray still empty\n");
    }
    return;
  }
  if (m_TrayHasPaper == 0U) {
    m_TrayHasPaper = 1U;
    Print("Tray has paper\n");
    LogTrace(Log(), __LINE__, "Now ", "Tray ", "Not ", "Empty ", 0U, 0U);
    toController(SHARED_IPCONTROLLER_NT_TRAY_HAS_PAPER_SIG);
    toPaper(PAPER_DI_RAISE_GATES_SIG, 0U);
    LogTrace(Log(), __LINE__, "Direct Paper to Raise Gates, paper added", 0U, 0U);
  } else {
    LogTrace(Log(), __LINE__, "Still ", "Tray ", "Not ", "Empty ", 0U, 0U);
    Print("Tray still has paper\n");
  }
}

void AFeed::debounceTray() {
  (void)m_FeedTimer.disarm();  // re-armed: whether it was armed does not matter
  // FEED_TIMEOUT_SIG reports the paper when ten ticks have passed. Another not-empty signal in
  // between starts the wait again, so a bouncing sensor gives one report.
  m_FeedTimer.armX(kTrayDebounceTicks, 0U);
  // Paper is back, so an empty tray still waiting for its confirmation distance must not be
  // reported.
  DxCancel(FEED_TRAY_EMPTY_CONFIRMED_SIG);
  m_TrayEmptyPending = 0U;
}

void AFeed::startTransportTimeout() {
  if (m_Parm.TimeoutEnable != 1U) {
    LogTrace(Log(), __LINE__, "Transport ", "Timeout ", "Disable ", 0U, 0U);
    return;
  }
  (void)m_TransportTimer.disarm();  // armed afresh
  // Disarmed just before because QP does not allow an armed time event to be armed again.
  m_TransportTimer.armX(TransportTimeoutTicks(m_Parm.TimeoutSec), 0U);
  if (m_Parm.TimeoutSec != 0U) {
    LogTrace(Log(), __LINE__, "Transport ", "Timeout ", "Start ", m_Parm.TimeoutSec, 0U);
  } else {
    LogTrace(Log(), __LINE__, "Transport ", "Timeout ", "Start ", "tiny ", 0U, 0U);
  }
}

void AFeed::cancelTransportTimeout() {
  (void)m_TransportTimer.disarm();  // not armed with an empty tray or disabled: nothing to undo
  LogTrace(Log(), __LINE__, "Transport ", "Timeout ", "Cancel ", 0U, 0U);
}

// ---- operation start, stop, halt ----

uint32_t AFeed::desiredGap(uint32_t a) {
  // Turns the wanted gap between two pages into the distance to wait at the end of the first. With
  // a gap of 900, a hole length of 200 and a feed part of 450 the result is 900 - 200 - 450 = 250;
  // a gap of 200 with a hole length of 300 falls back to kSmallestGap.
  if (m_Parm.MaxHoleLength < a) {
    // pageEnd runs MaxHoleLength after the trail edge, so this stretch of the gap has already
    // passed when the wait begins.
    a -= m_Parm.MaxHoleLength;
  } else {
    LogTrace(Log(), __LINE__, "WARN: ", "Gap ", "Min ", "Hole size large(dx,0)) ", kSmallestGap, 0U);
    a = kSmallestGap;
  }
  // The part of the gap taken up by bringing the next page forward. With 400 and 200, a divisor of
  // 150 and a margin of 50 it is 600 * 100 / 150 + 50 = 450.
  const uint32_t b =
      (m_Parm.LeToTakeawayInFeed + m_Parm.GapFeedPath) * 100U / MoverBuild().gapFeedDivisor + m_Parm.GapFeedMargin;
  if (a > b) return a - b;
  LogTrace(Log(), __LINE__, "WARN: ", "Gap ", "Min ", "Gap desired small(dx,0)) ", kSmallestGap, 0U);
  return kSmallestGap;
}

// Prepares an operation from Idle: clears its counters, derives gaps, overscan and distances from
// the settings, readies the printer and picks the first state. The transitions run Idle's exit and
// the next state's entry after this returns, so everything those use must be set here.
QP::QState AFeed::startOperation(QP::QEvt const* e) {
  void* const me = this;  // for the transition macros
  FeedParms& p = m_Parm;
  Print("\n----- Prep (Feed) Operation  -----\n");
  // The counts of this operation start at 0. m_BatchFed is left alone: it belongs to the batch and
  // may carry on from the operation before.
  m_FedCount = m_PauseCount = m_KickCount = 0U;
  m_KickActive = 0U;
  m_PauseKinds = Std(e)->data0 & ~kPauseExitStacking;
  m_HoleStartDx = m_HoleEndDx = m_GapSum = m_GapCount = 0U;
  LogTrace(GapLog(), __LINE__, "", 0U, 0U);
  memset(m_GapLog, 0, sizeof m_GapLog);

  const uint32_t gap1 = p.Mag * p.ParmGap1 + p.Add1;
  const uint32_t gap2 = p.Mag * p.ParmGap2 + p.Add2;
  m_DocGap1Dx = desiredGap(gap1);
  m_DocGap2Dx = desiredGap(gap2);

  // The overscan limit, compared as signed numbers: a desired gap of one inch or less
  // leaves no room for any overscan (compared unsigned, it would leave them whole and
  // the windows of consecutive pages would overlap).
  if (p.F_LE >= 0 && p.F_TE >= 0 && p.R_LE >= 0 && p.R_TE >= 0) {
    // The smaller gap decides, together with the side whose lead and trail overscan add up to
    // more, because those two share the gap between consecutive pages.
    const int64_t g = gap1 < gap2 ? gap1 : gap2;
    const int64_t front = static_cast<int64_t>(p.F_LE) + p.F_TE;
    const int64_t rear = static_cast<int64_t>(p.R_LE) + p.R_TE;
    const int64_t v = front > rear ? front : rear;
    const int64_t room = g - static_cast<int64_t>(MoverBuild().overscanInch);
    if (room < v) {
      // Half the room for the lead edge and half for the trail edge: a gap of 500 less an inch of
      // 268 leaves 232, so overscans of 150 + 150 become 116 each. The reduced values replace the
      // settings and stay until they are set again. If one of the four is negative, the limit is
      // not applied.
      const int32_t reduced = room <= 0 ? 0 : static_cast<int32_t>(room / 2);
      p.F_LE = p.F_TE = p.R_LE = p.R_TE = reduced;
      LogTrace(Log(), __LINE__, "WARN: ", "Overscan reduced due to small gap or large overscan (gap, overscan)",
               static_cast<uint32_t>(g), static_cast<uint32_t>(reduced));
    }
  }

  // The hole length is added because the length trigger is cancelled in pageEnd, which runs that
  // much later than the real trail edge.
  p.MaxDocLength = p.MaxPageLength + p.MaxHoleLength;
  // Clears the whole trigger table, other actors' entries included. It has to come before the
  // first preset of this operation, which the entry of WaitingForPage makes.
  DxCancelAll();
  m_PageError = 0U;
  m_IdleCause = kRunning;
  m_FrontImagingComplete = m_RearImagingComplete = 1U;
  LogTrace(Log(), __LINE__, "Max hole length (dx, 0) ", p.MaxHoleLength, 0U);

  p.PrinterOnDx = p.PrinterBase + p.PrinterOnOffset;
  p.PrinterOffDx = p.PrinterBase;
  m_PrintingCount = 0;
  toPrinter(SHARED_PRINTER_DI_END_PRINTING_SIG);
  LogTrace(Log(), __LINE__, "Printer ", "Off ", "Printing", 0U, 0U);
  memset(m_PrinterString, 0, sizeof m_PrinterString);
  toPrinter(SHARED_PRINTER_DI_ENABLE_SIG);
  LogTrace(Log(), __LINE__, "Printer ", "Enable ", "(On Dx, Off Dx) ", p.PrinterOnDx, p.PrinterOffDx);
  // The first page's text must be ready before the page arrives; pageEnd orders the text for the
  // pages after it.
  toPrinter(SHARED_PRINTER_DI_MAKE_STRING_SIG, p.PrinterIndex);
  LogTrace(Log(), __LINE__, "Printer ", "Make ", "(count,0) ", p.PrinterIndex, 0U);
  toPrinter(SHARED_PRINTER_DI_LOAD_JOBSPEC_SIG);
  LogTrace(Log(), __LINE__, "Printer ", "Load ", "Job ", "Spec-1", 0U, 0U);

  // Tells enterIdle that there is an operation to close: it then reports the stop and the
  // statistics, and clears the flag.
  m_OperationActive = 1U;
  m_OpStart = ClockMs();
  m_StopPending = 0U;
  LogTrace(Log(), __LINE__, "Prep ", "Complete ", 0U, 0U);
  Print("\n-----Begin (Feed) Operation  -----\n");
  LogTrace(Log(), __LINE__, "Gap ", "(DocGap1Dx,ParmGap*Mag+Add1) ", m_DocGap1Dx, gap1);
  LogTrace(Log(), __LINE__, "Gap ", "(DocGap2Dx,ParmGap*Mag+add2) ", m_DocGap2Dx, gap2);
  LogTrace(Log(), __LINE__, "Overscan ", "(F_LE,R_LE) ", static_cast<uint32_t>(p.F_LE), static_cast<uint32_t>(p.R_LE));
  LogTrace(Log(), __LINE__, "Overscan ", "(F_TE,R_TE) ", static_cast<uint32_t>(p.F_TE), static_cast<uint32_t>(p.R_TE));
  LogTrace(Log(), __LINE__, "Max ", "Doc ", "(total len,0) ", p.MaxDocLength, 0U);
  LogTrace(Log(), __LINE__, "Max ", "Multifeed ", "Doc ", "(len,0) ", p.MultiLen, 0U);
  LogTrace(Log(), __LINE__, "---- ", "New ", "Batch ", "(pgs, pause kind) ", p.PageCount, m_PauseKinds);

  // Sent before the transition: if the count is already reached, Idle's entry sends the stopped
  // reply next, and the paper actor gets both in the right order.
  toPaper(PAPER_RP_FEED_STARTED_SIG);
  // The batch may be complete already, for example PageCount 10 with 10 pages fed before. pageEnd
  // tests for equality, so feeding an eleventh page would pass the limit unnoticed. A PageCount of
  // 0 means no limit.
  if (p.PageCount != 0U && p.PageCount == m_BatchFed) {
    reportRequestedDocsFed();
    return Q_TRAN(&AFeed::Idle);
  }
  return m_PauseKinds == 0U ? Q_TRAN(&AFeed::WaitingForPage) : Q_TRAN(&AFeed::Paused);
}

// Ends a running operation at once and closes what is still open: the controller gets the trail
// edge and the document information it is owed, and the printer is stopped and disabled. Context
// makes the transition to Idle afterwards, so the halted reply precedes the stopped one.
void AFeed::halt() {
  DxCancelAll();
  // Set before Idle is entered, because enterIdle turns a cause that is still kRunning into a
  // plain stop.
  m_IdleCause = kCauseHalt;
  if (m_LeReported != 0U) {
    toController(SHARED_BATCH_NT_TRAIL_EDGE_SIG);
    m_LeReported = 0U;
  }
  sendDocInfo();
  // The confirmation trigger went with DxCancelAll above, so the waiting report of an empty tray
  // is made now.
  if (m_TrayEmptyPending != 0U) {
    m_TrayEmptyPending = 0U;
    updateTray(false);
  }
  toPrinter(SHARED_PRINTER_DI_END_PRINTING_SIG);
  LogTrace(Log(), __LINE__, "Printer ", "Halt ", "Printing ", 0U, 0U);
  toPrinter(SHARED_PRINTER_DI_DISABLE_SIG);
  LogTrace(Log(), __LINE__, "Printer ", "Disable ", 0U, 0U);
  toPaper(PAPER_RP_HALTED_SIG, kHalted);
}

// Runs at each entry of Idle, also at program start and after a skipped gate raise. The clutch and
// the SND are therefore switched off unconditionally, while the reports depend on
// m_OperationActive.
void AFeed::enterIdle() {
  m_Clutch.disengage(1U);
  m_StopPending = 0U;
  m_Snd.disable(false);
  m_OpEnd = ClockMs();
  // Halt, time-out and a reached page count name their cause beforehand; a stop at the end of a
  // page or from a pause arrives here with kRunning.
  if (m_IdleCause == kRunning) m_IdleCause = kCauseStop;
  LogTrace(Log(), __LINE__, "Enter:", "Idle ", "(causeid,0) ", m_IdleCause, 0U);
  if (m_OperationActive != 0U) {
    if (g_pAUdds != nullptr) g_pAUdds->postStd(UDDS_DI_NUM_PAGES_FED_SIG, m_FedCount);
    toPaper(PAPER_RP_FEED_STOPPED_SIG);
    operationStatistics();
    m_OperationActive = 0U;
  }
}

void AFeed::reportRequestedDocsFed() {
  m_IdleCause = kCausePagesFed;
  toController(SHARED_IPCONTROLLER_NT_REQUESTED_DOCS_FED_SIG, m_BatchFed, m_FedCount, 0U);
}

// ---- the page ----

void AFeed::reportNewPage() {
  // Called at the first sign of a page, which is the UDDS lead edge or, with camera detection on,
  // a camera sensor. It runs once per page, since both callers go on to NewPage.
  toController(SHARED_BATCH_NT_LEAD_EDGE_SIG);
  // From here on the controller is owed a trail edge; pageEnd or halt sends it.
  m_LeReported = 1U;
  toTransport(TRANSPORT_NT_PAGE_ENTERS_SIG);
  // Numbers that keep consecutive pages apart while their triggers overlap: m_DocActive alternates
  // between 0 and 1 for the capture signals, m_ExitDoc and m_PrintSlot run from 0 to 5 for the
  // exit and print signals.
  m_DocActive = m_DocActive == 0U ? 1U : 0U;
  m_ExitDoc = m_ExitDoc >= 5U ? 0U : m_ExitDoc + 1U;
  m_MultifeedReported = 0U;
  m_DocInfoSent = 0U;
  m_DeferredMultifeed = kNoDeferredMultifeed;
  toTransport(TRANSPORT_DI_USE_NOM_SPEED_SIG);
  LogTrace(Log(), __LINE__, "New ", "Page ", "(DocActive,ExitDoc)", m_DocActive, m_ExitDoc);
  m_PrintSlot = m_PrintSlot >= 5U ? 0U : m_PrintSlot + 1U;
  // Without an increment patch type the index advances after each page (action 1). With one it
  // stays (action 0) unless patchDetected decides otherwise for this page.
  m_PatchAction = m_Parm.PatchIncType == 0U ? 1U : 0U;
  toPrinter(SHARED_PRINTER_DI_LOAD_RASTER_SIG);
  LogTrace(Log(), __LINE__, "Printer ", "Load ", "Raster ", 0U, 0U);
}

void AFeed::scheduleLeAtTakeaway() {
  const FeedParms& p = m_Parm;
  int32_t f = static_cast<int32_t>(p.FrontCaptLine) - p.F_LE + p.FrontCaptAdj;
  int32_t r = static_cast<int32_t>(p.RearCaptLine) - p.R_LE + p.RearCaptAdj;
  if (f < 1) f = 1;
  if (r < 1) r = 1;
  LogTrace(Log(), __LINE__, "LE Overscan offset (f,r)", static_cast<uint32_t>(f), static_cast<uint32_t>(r));
  if (f == 1 && r == 1) {
    LogTrace(Log(), __LINE__, "WARN: ", "Front ", "Rear ", "LE Overscan max reached", 0U, 0U);
  } else if (f == 1) {
    LogTrace(Log(), __LINE__, "WARN: ", "Front ", "LE Overscan max reached", 0U, 0U);
  } else if (r == 1) {
    LogTrace(Log(), __LINE__, "WARN: ", "Rear ", "LE Overscan max reached", 0U, 0U);
  }
  // Opens the capture window with the signal numbered by m_DocActive. scheduleTeAtTakeaway closes
  // it with the off signal of the same number.
  preset(static_cast<uint32_t>(f), static_cast<QP::QSignal>(SHUTTER_CAPTURE_FRONT_0_ON_SIG + m_DocActive),
         g_pAShutter);
  preset(static_cast<uint32_t>(r), static_cast<QP::QSignal>(SHUTTER_CAPTURE_REAR_0_ON_SIG + m_DocActive),
         g_pAShutter);
  // A negative adjustment works through the unsigned addition, which is modulo 2^32: 2100 plus -5
  // gives 2095.
  const uint32_t frontCam = p.LeToFrontCam + static_cast<uint32_t>(p.FrontCaptAdj);
  const uint32_t rearCam = p.LeToRearCam + static_cast<uint32_t>(p.RearCaptAdj);
  preset(frontCam, FEED_NT_LE_AT_FRONT_SIG);
  preset(rearCam, FEED_NT_LE_AT_REAR_SIG);
  // If a camera sensor has not seen the edge a margin after it is due, the check signal makes
  // StdFeeding kick the clutch again. A side that has already seen the edge needs no check.
  if (p.Sleeve == 0U && p.Rekick == 1U) {
    const uint32_t margin = MoverBuild().cameraLeadEdgeMargin;
    if (m_FrontCamLeSeen == 0U) preset(frontCam + margin, FEED_NT_LE_FRONT_CHECK_SIG);
    if (m_RearCamLeSeen == 0U) preset(rearCam + margin, FEED_NT_LE_REAR_CHECK_SIG);
  }
  // At this distance PageFed releases the clutch. With 0 neither this trigger nor pageEnd releases
  // it, and it stays engaged into the next page.
  if (p.CommitDistance != 0U) preset(p.CommitDistance, FEED_COMMITTED_SIG);
  if (p.MaxPageLength == 0U) {
    LogTrace(Log(), __LINE__, "Max ", "JAM ", "disabled ", 0U, 0U);
  } else {
    preset(p.MaxDocLength, FEED_MAX_PAGE_LENGTH_REACHED_SIG);
  }
  // Needs both the enable and a length. The hole length is added for the same reason as in
  // MaxDocLength: the trigger is cancelled only in pageEnd.
  if (p.MultiLen != 0U && p.MultiLenEnable == 1U) preset(p.MultiLen + p.MaxHoleLength, FEED_NT_MULTIFEED_LENGTH_SIG);
  preset(p.SndLength, FEED_NT_SND_LENGTH_SIG);
  preset(p.PrinterOnDx, static_cast<QP::QSignal>(FEED_DI_PRINT_START_0_SIG + m_PrintSlot));
  // The presets above do not count before this call; started together, they measure from the same
  // point.
  DxStart(0U);
}

// Measures the gap between the last page's trail edge and this page's lead edge. It runs before
// m_FedCount is incremented, so the second page of an operation is recorded in slot 1.
void AFeed::measureGap(bool slow) {
  // The counter may wrap between the edges: a trail edge at 0xFFFFFFF0 and a lead edge at 0x10
  // still give 32.
  uint32_t gap = m_LeDx - m_TeDx;  // modulo 2^32
  if (m_LeDx < m_TeDx) {
    LogTrace(Log(), __LINE__, "Gap ", "Size ", "wRollover ", gap, 0U);
  } else {
    LogTrace(Log(), __LINE__, "Gap ", "Size ", gap, 0U);
  }
  m_GapSum += gap;
  ++m_GapCount;
  m_GapLog[m_FedCount % kGapLogSize] = HundredthsOfInch(gap);
  LogTrace(GapLog(), __LINE__, "", m_FedCount % kGapLogSize, m_GapLog[m_FedCount % kGapLogSize]);
  if (slow) {
    // The correction for a slow edge applies to the minimum test; the sum and the gap log above
    // keep the gap as measured.
    gap = MoverSlowEdgeGap(MoverBuild(), gap);
    LogTrace(Log(), __LINE__, "Dx Adjusted Gap/Hole Size (NewPage) ", gap, 0U);
  }
  if (gap < m_Parm.MinGap) {
    m_PageError = 1U;
    // The jam events with this id differ in the top bits of their data: bit 27 stands for a gap
    // that is too small, bits 31 and 30 for a lead edge in the gap, and no such bit for a hole
    // that is too long.
    event(jamId(EVENT_JAM, EVENT_JAM_ALT), m_FedCount | (1U << 27));
    LogTrace(Log(), __LINE__, "ERROR: ", "Gap ", "Min ", "(Dx, Allowed) ", gap, m_Parm.MinGap);
  }
}

// Runs at a trail edge that may be the page's end or just the start of a hole. The triggers for
// the end are set on trial: HoleCheck takes the capture-off and exit-speed triggers back if the
// paper goes on, and ends the page if FEED_HOLE_TRAVERSED_SIG comes first.
void AFeed::scheduleTeAtTakeaway() {
  const FeedParms& p = m_Parm;
  // Ten counts stand in for a hole length of 0, so the trigger still fires a little later and the
  // page can end.
  preset(p.MaxHoleLength == 0U ? 10U : p.MaxHoleLength, FEED_HOLE_TRAVERSED_SIG);
  preset(p.FrontCaptLine + static_cast<uint32_t>(p.F_TE + p.FrontCaptAdj),
         static_cast<QP::QSignal>(SHUTTER_CAPTURE_FRONT_0_OFF_SIG + m_DocActive), g_pAShutter);
  preset(p.RearCaptLine + static_cast<uint32_t>(p.R_TE + p.RearCaptAdj),
         static_cast<QP::QSignal>(SHUTTER_CAPTURE_REAR_0_OFF_SIG + m_DocActive), g_pAShutter);
  preset(p.TeToFrontCam + static_cast<uint32_t>(p.FrontCaptAdj), FEED_NT_TE_AT_FRONT_SIG);
  preset(p.TeToRearCam + static_cast<uint32_t>(p.RearCaptAdj), FEED_NT_TE_AT_REAR_SIG);
  preset(p.ExitHold, static_cast<QP::QSignal>(FEED_DI_DOC0_EXIT_SPEED_BEGIN_SIG + m_ExitDoc));
  // A hold left from an earlier trail edge would fire too soon; it is replaced by one measured
  // from this edge.
  DxCancel(TRANSPORT_NT_HOLD_AT_EXIT_SIG);
  preset(p.ExitHold, TRANSPORT_NT_HOLD_AT_EXIT_SIG, g_pATransport);
  // Overwritten at each trial edge, so after the last one it holds the page's true end for the
  // size and for the next gap.
  m_TeDx = counter();
  m_TeTime = ClockMs();
  m_HoleStartDx = m_TeDx;
  LogTrace(Log(), __LINE__, "[TE] ", "Takeaway (Candidate) ", m_TeDx, 0U);
  preset(p.PrinterOffDx, static_cast<QP::QSignal>(FEED_DI_PRINT_STOP_0_SIG + m_PrintSlot));
  DxStart(0U);
}

// The trail edge was a hole, so the triggers that end the capture and begin the exit speed are
// taken back. m_LeDx is not touched: the page's size still counts from its first lead edge.
void AFeed::measureHole(bool slow) {
  DxCancel(FEED_HOLE_TRAVERSED_SIG);
  DxCancel(static_cast<QP::QSignal>(SHUTTER_CAPTURE_FRONT_0_OFF_SIG + m_DocActive));
  DxCancel(static_cast<QP::QSignal>(SHUTTER_CAPTURE_REAR_0_OFF_SIG + m_DocActive));
  DxCancel(static_cast<QP::QSignal>(FEED_DI_DOC0_EXIT_SPEED_BEGIN_SIG + m_ExitDoc));
  LogTrace(Log(), __LINE__, "[LE] ", "Takeaway Hole ignored ", m_LeDx, 0U);
  m_HoleEndDx = counter();
  uint32_t hole = m_HoleEndDx - m_HoleStartDx;  // modulo 2^32
  if (m_HoleEndDx < m_HoleStartDx) {
    LogTrace(Log(), __LINE__, "Hole ", "Size ", "wRollover ", hole, 0U);
  } else {
    LogTrace(Log(), __LINE__, "Hole ", "Size ", hole, 0U);
  }
  if (slow) {
    hole = MoverSlowEdgeGap(MoverBuild(), hole);
    LogTrace(Log(), __LINE__, "Dx Adjusted Hole Size (HoleCheck) ", hole, 0U);
  }
  // The lead edge at the UDDS has already cancelled the traversed trigger, so a hole can come out
  // longer than allowed here. It is reported, and feeding goes on with the same page.
  if (hole > m_Parm.MaxHoleLength) {
    m_PageError = 1U;
    event(jamId(EVENT_JAM, EVENT_JAM_ALT), m_FedCount);
    LogTrace(Log(), __LINE__, "ERROR: ", "Hole ", "Max ", "(Dx, Allowed) ", hole, m_Parm.MaxHoleLength);
  }
}

// Finishes a page once the hole distance has passed without a new lead edge, which makes the last
// trial edge its real end. It closes the page for the controller, checks its length, settles a
// held-back multifeed, prepares the printer index for the next page and chooses the next state.
QP::QState AFeed::pageEnd() {
  void* const me = this;  // for the transition macros
  FeedParms& p = m_Parm;
  DxCancel(FEED_MAX_PAGE_LENGTH_REACHED_SIG);
  DxCancel(FEED_NT_MULTIFEED_LENGTH_SIG);
  DxCancel(FEED_NT_SND_LENGTH_SIG);
  m_Snd.disable(false);
  if (p.CommitDistance != 0U) m_Clutch.disengage(0U);
  toController(SHARED_BATCH_NT_TRAIL_EDGE_SIG);
  m_LeReported = 0U;
  LogTrace(Log(), __LINE__, "Hole ", "Traversed ", 0U, 0U);
  const uint32_t size = m_TeDx - m_LeDx;  // modulo 2^32
  if (m_TeDx < m_LeDx) {
    LogTrace(Log(), __LINE__, "Doc ", "Size ", "(dx,ms) ", "Rollover ", size, m_TeTime - m_LeTime);
  } else {
    LogTrace(Log(), __LINE__, "Doc ", "Size ", "(dx,ms) ", size, m_TeTime - m_LeTime);
  }
  LogTrace(LengthLog(), __LINE__, "", m_FedCount, HundredthsOfInch(size));
  // A page must measure at least 1.75 inches: at 267.87 counts per inch the limit is 468.77, so
  // 468 counts are reported and 469 pass.
  if (static_cast<double>(size) < 1.75 * MoverBuild().countsPerInch) {
    m_PageError = 1U;
    event(jamId(EVENT_HOLE_CHECK_FAILED, EVENT_HOLE_CHECK_FAILED_ALT), m_FedCount);
    LogTrace(Log(), __LINE__, "ERROR: ", "Doc ", "Min ", size, 0U);
  }
  if (p.Sleeve == 1U) {
    // The 32-bit product over the build's counts per inch (267.87, not 267), truncated.
    const uint32_t pixels =
        static_cast<uint32_t>(static_cast<double>(size * p.CaptDpi) / MoverBuild().countsPerInch);
    // Both limits are exclusive. Inside them the page counts as a sleeve and a held-back multifeed
    // is forgotten; outside, the shutter gets type 0 with the same pixel length, and a held-back
    // multifeed is reported below.
    if (p.SleeveMin < size && size < p.SleeveMax) {
      if (m_DeferredMultifeed == kNoDeferredMultifeed) {
        LogTrace(Log(), __LINE__, "Regular Page is a 320mm sleeve (dx,0) ", size, 0U);
      } else {
        LogTrace(Log(), __LINE__, "Multifeed Page is a 320mm sleeve (dx,sig) ", size, m_DeferredMultifeed);
        m_DeferredMultifeed = kNoDeferredMultifeed;  // the sleeve's two layers are no multifeed
      }
      if (g_pAShutter != nullptr) g_pAShutter->postStd(SHUTTER_DI_SLEEVE_TYPE_SIG, 320U, pixels);
    } else if (g_pAShutter != nullptr) {
      g_pAShutter->postStd(SHUTTER_DI_SLEEVE_TYPE_SIG, 0U, pixels);
    }
  }
  if (m_DeferredMultifeed != kNoDeferredMultifeed) {
    reportMultifeed(static_cast<QP::QSignal>(m_DeferredMultifeed));
    m_DeferredMultifeed = kNoDeferredMultifeed;
  }
  // Placed after the multifeed report, whose flag it carries, and before the index moves on, since
  // it must name the index printed on this page.
  sendDocInfo();
  // The printer index for the next page.
  uint32_t index = p.PrinterIndex;
  bool rollover = false;
  // Action 1 steps the index and notes a rollover when it stood at the maximum: with a maximum of
  // 5, index 5 becomes 1. Action 2 sets it to the reset count. Action 0 leaves it, and the same
  // number is made again.
  if (m_PatchAction == 1U) {
    rollover = index == p.PrinterIndexMax;
    index = index < p.PrinterIndexMax ? index + 1U : 1U;
  } else if (m_PatchAction == 2U) {
    index = p.PatchResetCount;
  }
  p.PrinterIndex = index;
  if (rollover) {
    if (p.StopOnRollover == 1U) {
      event(EVENT_ROLLOVER_CONTINUE, index);
      LogTrace(Log(), __LINE__, "Printer ", "Stop ", "on rollover (var,DocId) ", p.JamVar, m_DocId);
    } else {
      LogTrace(Log(), __LINE__, "Printer ", "Continue on rollover (count,DocId) ", index, m_DocId);
    }
  }
  toPrinter(SHARED_PRINTER_DI_MAKE_STRING_SIG, index);
  LogTrace(Log(), __LINE__, "Printer ", "Make ", "(count,DocId) ", index, m_DocId);
  // Done after the multifeed report above, which still needs the omission for this page.
  if (p.OmitOneShot == 1U) p.OmitMulti = p.OmitSnd = p.OmitJam = p.OmitOneShot = 0U;
  LogTrace(Log(), __LINE__, "Doc ", "Time ", m_TeTime - m_LeTime, 0U);

  // Tested before the pending stop, so a batch that completes on this page is reported as complete
  // even if a stop was waiting.
  if (p.PageCount != 0U && p.PageCount == m_BatchFed) {
    reportRequestedDocsFed();
    return Q_TRAN(&AFeed::Idle);
  }
  // A stop that came during the page was just noted by Context; it is carried out here, with the
  // page finished.
  if (m_StopPending != 0U) return Q_TRAN(&AFeed::Idle);
  // With GapSwitchPages 1 the gap after the first page is the first one (1 > 1 is false), and from
  // the second page on it is the second.
  preset(m_FedCount > p.GapSwitchPages ? m_DocGap2Dx : m_DocGap1Dx, FEED_GAP_TRAVERSED_SIG);
  DxStart(0U);
  return Q_TRAN(&AFeed::ProvideGap);
}

void AFeed::multifeed(QP::QSignal sig) {
  if (m_Parm.DeferMultifeed == 1U) {
    // A later signal replaces an earlier one, so pageEnd has at most one multifeed to report.
    m_DeferredMultifeed = sig;
    LogTrace(Log(), __LINE__, "Defer ", "Multifeed ", "(sig,0) ", sig, 0U);
    return;
  }
  reportMultifeed(sig);
}

void AFeed::reportMultifeed(QP::QSignal sig) {
  if (m_Parm.OmitMulti != 0U) {
    LogTrace(Log(), __LINE__, "ERROR: ", "Multifeed ", "UDDS ", "Omitted ", 0U, 0U);
    return;
  }
  // One report per page, even if both the UDDS and the length find it. An omitted multifeed
  // returns above without setting the flag, so the document information does not show it either.
  if (m_MultifeedReported != 0U) {
    LogTrace(Log(), __LINE__, "ERROR: ", "Multifeed ", "UDDS ", "Already reported ", 0U, 0U);
    return;
  }
  const bool udds = sig == FEED_NT_MULTIFEED_UDDS_SIG;
  event(udds ? m_Parm.MultiErrUdds : m_Parm.MultiErrLength, m_FedCount);
  LogTrace(Log(), __LINE__, "ERROR: ", udds ? "UDDS " : "Length ", "Multifeed ", "(sig,docid) ", sig, m_DocId);
  m_MultifeedReported = 1U;
}

// The page is marked bad and its document information goes out at once, even when the report
// itself is omitted. pageEnd will not send it again, as sendDocInfo works once per page.
void AFeed::jamLength() {
  m_PageError = 1U;
  sendDocInfo();
  if (m_Parm.OmitJam != 0U) {
    LogTrace(Log(), __LINE__, "JAM ", "Length Omitted ", 0U, 0U);
    return;
  }
  uint32_t data = m_FedCount;
  if (m_KickActive != 0U) {
    LogTrace(Log(), __LINE__, "ERROR: ", "JAM ", "on clutch kick (fed,docid) ", m_FedCount, m_DocId);
    // Bit 31 beside the page count says that the jam came during a repeated clutch kick.
    data |= 1U << 31;
  }
  event(jamId(EVENT_MAX_PAGE_LENGTH, EVENT_MAX_PAGE_LENGTH_ALT), data);
  LogTrace(Log(), __LINE__, "ERROR: ", "JAM ", "Max Doc Exceeded (fed,docid) ", m_FedCount, m_DocId);
}

void AFeed::jamSnd() {
  // Sent with the error flag before the omission is looked at, as in jamLength.
  m_PageError = 1U;
  sendDocInfo();
  if (m_Parm.OmitSnd != 0U) {
    LogTrace(Log(), __LINE__, "Multifeed ", "SND ", "Omitted ", 0U, 0U);
    return;
  }
  event(jamId(EVENT_FEED_RETRY, EVENT_FEED_RETRY_ALT), m_FedCount);
  LogTrace(Log(), __LINE__, "ERROR: ", "JAM ", "SND Bird dog (fed, docid) ", m_FedCount, m_DocId);
}

// Reports a page that did not get through the feeder in time. The two texts go to the log: what
// for a reported jam, omitted for one that the settings suppress.
void AFeed::jamFeeder(const char* what, const char* omitted) {
  // The page never became one: its error flag and document information stay as they are.
  if (m_Parm.OmitJam != 0U) {
    LogTrace(Log(), __LINE__, "JAM ", omitted, 0U, 0U);
    return;
  }
  event(jamId(EVENT_JAM_TIMEOUT, EVENT_JAM_TIMEOUT_ALT), m_FedCount);
  // With JamVar 1 the lost page is taken out of the numbers again: index 8 and batch count 20
  // become 7 and 19.
  if (m_Parm.JamVar == 1U) {
    // Queued behind what waits already: taken in whatever state the feeder is then.
    postStd(FEED_DI_DECR_PRINTER_INDEX_SIG);
    postStd(FEED_DI_DECREMENT_BATCH_COUNT_SIG);
  }
  LogTrace(Log(), __LINE__, "ERROR: ", "JAM ", what, m_FedCount, m_DocId);
}

void AFeed::leadEdgeInGap() {
  Print("ERROR: LE in gap\n");
  m_PageError = 1U;
  // The UDDS is covered from now on, and a path check in Idle answers blocked until a trail edge
  // clears the flag.
  m_UddsBusy = 1U;
  event(jamId(EVENT_JAM, EVENT_JAM_ALT), m_FedCount | (1U << 31) | (1U << 30));
  LogTrace(Log(), __LINE__, "ERROR: ", "[LE] ", "UDDS ", "in Gap ", m_DocId, m_FedCount);
}

// The lead edge did not reach a camera sensor in time: the clutch is engaged for another stretch
// to push the page on. m_KickActive lets a camera edge release the clutch early and marks a jam
// that follows.
void AFeed::rekick() {
  const FeedParms& p = m_Parm;
  const uint32_t commit = MoverBuild().rekickCommit;
  m_Snd.disable(false);
  // Front and rear checks can both fire for one page; the second finds the clutch engaged and is
  // not counted again.
  if (!m_Clutch.isEngaged()) ++m_KickCount;
  m_Clutch.engage(0U);
  m_KickActive = 1U;
  LogTrace(Log(), __LINE__, "Rekick Clutch & SND disabled(dist,0) ", commit, 0U);
  Print("Rekick Clutch (on page = %u, dx=%u)\n", m_FedCount, commit);
  // The old triggers belong to the first push: the commit would release the clutch too soon, and
  // the length limit would not allow for the delay. Both are set anew from here.
  DxCancel(FEED_COMMITTED_SIG);
  DxCancel(FEED_MAX_PAGE_LENGTH_REACHED_SIG);
  preset(commit, FEED_COMMITTED_SIG);
  if (p.MaxPageLength != 0U) preset(p.MaxDocLength, FEED_MAX_PAGE_LENGTH_REACHED_SIG);
  DxStart(0U);
}

// inPage is true from PageFed, where the page's index action can still be changed, and false from
// Context, when it is too late for that. Printing is ended in both cases.
void AFeed::patchDetected(QP::QEvt const* e, bool inPage) {
  const FeedParms& p = m_Parm;
  const uint32_t code = Std(e)->data0 & 0xFFU;
  toPrinter(SHARED_PRINTER_DI_END_PRINTING_SIG);
  if (!inPage) {
    LogTrace(Log(), __LINE__, "WARN: ", "Patch ", "Detected too late for printer", code, 0U);
    LogTrace(Log(), __LINE__, "Printer ", "Abort ", "Printing (sig,0)", e->sig, 0U);
    return;
  }
  LogTrace(Log(), __LINE__, "Patch ", "Detected ", 0U, 0U);
  LogTrace(Log(), __LINE__, "Printer ", "Abort ", "Printing (sig,0)", e->sig, 0U);
  // With reset type 3 and increment type 2, code 3 resets the index, code 2 increments it and code
  // 5 leaves it. Without an increment type, codes other than the reset type increment. With no
  // reset type, a matching increment code increments, and with neither type a patch keeps the
  // index as it is.
  if (p.PatchResetType != 0U) {
    if (code == p.PatchResetType) {
      m_PatchAction = 2U;
    } else {
      m_PatchAction = code == p.PatchIncType || p.PatchIncType == 0U ? 1U : 0U;
    }
  } else if (p.PatchIncType == 0U) {
    m_PatchAction = 0U;
  } else if (p.PatchIncType == code) {
    m_PatchAction = 1U;
  }  // another code leaves the page's action as it was
  LogTrace(Log(), __LINE__, "Patch ", "(Action,0) ", m_PatchAction, 0U);
}

void AFeed::printingDone() {
  // Context adds one for each print begin. After this step 0 means the two match; 1 means another
  // begin has no done yet, and -1 a done without a begin.
  --m_PrintingCount;
  LogTrace(Log(), __LINE__, "Printer ", "Printing Done ", 0U, 0U);
  if (m_PrintingCount == 0) return;
  event(EVENT_PARAMETER_OUT_OF_RANGE, 247U);
  LogTrace(Log(), __LINE__, "ERROR: ", "Printer ", "Count ", "done mismatch ", static_cast<uint32_t>(m_PrintingCount),
           0U);
  Print("ERROR/WARNING: Printer done missing or out of sync (%d)\n", m_PrintingCount);
}

void AFeed::sendDocInfo() {
  // One per page: the jam handlers and halt can send it early, and pageEnd then finds it done.
  if (m_DocInfoSent != 0U) return;
  if (g_pAMailbox == nullptr) {  // as postToMailbox reports it, without taking an event
    Print("TODO: postToMailbox(NULL) - sig[0x%X]\n", SHARED_BATCH_NT_DOC_INFO_SIG);
  } else {
    EDocInfo* const e = Q_NEW(EDocInfo, SHARED_BATCH_NT_DOC_INFO_SIG);
    // The page still counts as open here, so a later caller for the same page tries again. Without
    // a mailbox, by contrast, it is marked as sent.
    if (e == nullptr) return;  // reported by the framework
    // Every byte after the header is ours to fill: none of an earlier event reaches the link.
    memset(reinterpret_cast<uint8_t*>(e) + sizeof(QP::QEvt), 0, sizeof(EDocInfo) - sizeof(QP::QEvt));
    e->docId = m_DocId;
    e->printerIndex = m_Parm.PrinterIndex;
    e->multifeed = m_MultifeedReported != 0U ? 1U : 0U;
    e->error = m_PageError != 0U ? 1U : 0U;
    memcpy(e->text, m_PrinterString, sizeof e->text);
    postToMailbox(g_pAMailbox, e, this);
  }
  m_DocInfoSent = 1U;
  LogTrace(Log(), __LINE__, "Doc ", "Info (docid,print) ", m_DocId, m_Parm.PrinterIndex);
  LogTrace(Log(), __LINE__, "Doc ", "Info (isMult,isJam) ", m_MultifeedReported, m_PageError);
}

void AFeed::cameraLeadEdgeInPage(bool front) {
  const char* const at = front ? "At Front " : "At Rear ";
  uint8_t& recall = front ? m_RecallFrontCamLe : m_RecallRearCamLe;
  // Until the shutter has announced the new document the edge is just remembered. The new-document
  // handler in PageFed posts it again, and it then takes the other branch.
  if (m_CamLeDeferred != 0U) {
    recall = 1U;
    LogTrace(Log(), __LINE__, at, "camera sensor ", "deferred in fed ", 0U, 0U);
  } else {
    const uint8_t complete = front ? m_FrontImagingComplete : m_RearImagingComplete;
    // The shutter is told to start when camera detection is on, no stop is pending and this side
    // has finished its previous image. Otherwise the edge goes to the log alone.
    if (m_Parm.CamLeDetect == 1U && m_StopPending == 0U && complete == 1U) {
      if (g_pAShutter != nullptr) {
        g_pAShutter->postStd(front ? SHUTTER_CAPTURE_FRONT_ON_SIG : SHUTTER_CAPTURE_REAR_ON_SIG);
      }
      LogTrace(Log(), __LINE__, at, "camera sensor ", "start in fed ", 0U, 0U);
    } else {
      LogTrace(Log(), __LINE__, at, "camera sensor ", "in fed (IsStopPend,IsIC) ", m_StopPending, complete);
    }
    recall = 0U;
  }
  if (front) {
    m_FrontCamLeSeen = 1U;
    m_FrontCamBusy = 1U;
  } else {
    m_RearCamLeSeen = 1U;
    m_RearCamBusy = 1U;
  }
  // An edge at either sensor shows that the page has arrived, so both checks are dropped and no
  // further kick follows.
  DxCancel(FEED_NT_LE_FRONT_CHECK_SIG);
  DxCancel(FEED_NT_LE_REAR_CHECK_SIG);
  // The repeated kick has done its work; the clutch is released now instead of at the new commit
  // distance.
  if (m_KickActive != 0U) {
    m_Clutch.disengage(0U);
    m_KickActive = 0U;
  }
}

void AFeed::exitSpeed(QP::QSignal) {
  const FeedParms& p = m_Parm;
  // The speed is left alone while a camera sensor is still covered, front or rear.
  if (p.ExitStacking != 0U && m_FrontCamBusy == 0U && m_RearCamBusy == 0U) {
    toTransport(TRANSPORT_DI_EXIT_STACK_SPEED_SIG);
  }
  preset(p.PageExit, TRANSPORT_NT_PAGE_0_EXITS_SIG, g_pATransport);
  // ExitStacking 1 also ends the exit speed after a distance; a larger value sets the stacking
  // speed above without this end.
  if (p.ExitStacking == 1U) preset(p.ExitSpeedEnd, TRANSPORT_DI_EXIT_SPEED_END_SIG, g_pATransport);
  DxStart(0U);
  diagnosticAction(8U);
}

// ---- states ----

QP::QState AFeed::Initial(void* const me, QP::QEvt const* const) {
  AFeed* const self = Q_ME(AFeed);
  LogTrace(Log(), __LINE__, "InitialTrans ", 0U, 0U);
  Print("Feed Initial\n");
  for (const FeedSignalName& s : kFeedSignals) QP::QS::sig_dict(s.sig, self, s.name);
  for (uint32_t i = 0U; i < 6U; ++i) {
    QP::QS::sig_dict(static_cast<QP::QSignal>(FEED_DI_PRINT_START_0_SIG + i), self, kPrintStartNames[i]);
    QP::QS::sig_dict(static_cast<QP::QSignal>(FEED_DI_PRINT_STOP_0_SIG + i), self, kPrintStopNames[i]);
    QP::QS::sig_dict(static_cast<QP::QSignal>(FEED_DI_DOC0_EXIT_SPEED_BEGIN_SIG + i), self, kExitSpeedNames[i]);
    QP::QS::sig_dict(static_cast<QP::QSignal>(FEED_DEBUG_0_SIG + i), self, kDebugNames[i]);
  }
  QS_FUN_DICTIONARY(&AFeed::Idle);
  QS_FUN_DICTIONARY(&AFeed::Gates);
  QS_FUN_DICTIONARY(&AFeed::Jogger);
  QS_FUN_DICTIONARY(&AFeed::Context);
  QS_FUN_DICTIONARY(&AFeed::WaitingForPage);
  QS_FUN_DICTIONARY(&AFeed::PageFed);
  QS_FUN_DICTIONARY(&AFeed::NewPage);
  QS_FUN_DICTIONARY(&AFeed::StdFeeding);
  QS_FUN_DICTIONARY(&AFeed::HoleCheck);
  QS_FUN_DICTIONARY(&AFeed::ProvideGap);
  QS_FUN_DICTIONARY(&AFeed::Paused);
  // Posts the tray sensor's level to the actor's own queue, so it is handled after the first entry
  // of Idle.
  self->resetParms();
  for (QP::QSignal sig : kSubscribed) self->subscribe(sig);
  // Sent once the parameters are set and the subscriptions made, so that the feeder is ready when
  // main learns of it.
  PostMainInitReply(self->m_id);
  return Q_TRAN(&AFeed::Idle);
}

// Parent of the other states, with the handling they share. The order matters: specific signals
// first, then diagnostics, the numbered signal families and the settings. What is left is a
// framework signal, which goes to the top state, or is dropped with a report.
QP::QState AFeed::Context(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  const EStdMsg* const m = Std(e);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
    case QP::Q_EXIT_SIG: return Q_HANDLED();
    // Reached while a page is under way, as Idle, WaitingForPage, ProvideGap and Paused have their
    // own stop handling. The stop waits for pageEnd.
    case FEED_RQ_STOP_SIG: self->m_StopPending = 1U; return Q_HANDLED();
    case FEED_RQ_HALT_SIG: self->halt(); return Q_TRAN(&AFeed::Idle);
    case FEED_RQ_POWER_NORMAL_SIG:
      self->m_UddsIsr.StartThread();
      self->m_UddsIsr.RunHandlerOnce();  // the supervisor learns the pod's current state
      self->toPaper(PAPER_RP_POWER_NORMAL_SIG, kActorId);
      return Q_HANDLED();
    case FEED_URGING_ROLLER_STOPPED_SIG:
      LogTrace(Log(), __LINE__, "Ignore ", "[TE] ", "Released", 0U, 0U);
      return Q_HANDLED();
    case FEED_NT_S0_LEAD_EDGE_SIG:
      self->m_S0Busy = 1U;
      LogTrace(Log(), __LINE__, "[LE] ", "s0 ", 0U, 0U);
      return Q_HANDLED();
    case FEED_NT_S0_TRAIL_EDGE_SIG:
      self->m_S0Busy = 0U;
      LogTrace(Log(), __LINE__, "[TE] ", "s0 ", 0U, 0U);
      return Q_HANDLED();
    case FEED_TRAY_NOT_EMPTY_SIG:
      // The paper is reported by FEED_TIMEOUT_SIG below once the level has held long enough.
      self->debounceTray();
      LogTrace(Log(), __LINE__, "Delay for ", "Tray ", "Not ", "Empty ", 0U, 0U);
      return Q_HANDLED();
    // Outside WaitingForPage an empty tray is believed at once; there it has to be confirmed by a
    // distance first.
    case FEED_TRAY_EMPTY_SIG: self->updateTray(false); return Q_HANDLED();
    case FEED_TRAY_EMPTY_CONFIRMED_SIG:
      self->updateTray(false);
      LogTrace(Log(), __LINE__, "Tray ", "Empty ", "Confirmed but late ", 0U, 0U);
      return Q_HANDLED();
    case FEED_TIMEOUT_SIG:
      self->updateTray(true);
      LogTrace(Log(), __LINE__, "Tray ", "Not ", "Empty ", "(Context) ", 0U, 0U);
      return Q_HANDLED();
    case FEED_NT_TRAY_AT_STACKUP_SIG:
    case FEED_NT_TRAY_AT_LOAD_SIG:
    case FEED_NT_TRAY_AT_PAUSE_SIG: return Q_HANDLED();
    case FEED_NT_IMAGING_COMPLETE_SIG: {
      const uint8_t value = m->data0 != 0U ? 1U : 0U;
      // data0 is the new value and data2 says for which side: bit 0 the front, bit 1 the rear.
      // data0 1 with data2 3 marks both as complete.
      if ((m->data2 & 1U) != 0U) self->m_FrontImagingComplete = value;
      if ((m->data2 & 2U) != 0U) self->m_RearImagingComplete = value;
      return Q_HANDLED();
    }
    case FEED_FRONT_SENSOR_LE_SIG:
      self->m_FrontCamBusy = 1U;
      LogTrace(Log(), __LINE__, "At Front ", "camera sensor ", 0U, 0U);
      self->diagnosticAction(9U, e->sig);
      return Q_HANDLED();
    case FEED_FRONT_SENSOR_TE_SIG:
      self->m_FrontCamBusy = 0U;
      LogTrace(Log(), __LINE__, "Depart ", "Front ", "camera sensor ", 0U, 0U);
      self->diagnosticAction(9U, e->sig);
      return Q_HANDLED();
    case FEED_REAR_SENSOR_LE_SIG:
      self->m_RearCamBusy = 1U;
      LogTrace(Log(), __LINE__, "At Rear ", "camera sensor ", 0U, 0U);
      self->diagnosticAction(9U, e->sig);
      return Q_HANDLED();
    case FEED_REAR_SENSOR_TE_SIG:
      self->m_RearCamBusy = 0U;
      LogTrace(Log(), __LINE__, "Depart ", "Rear ", "camera sensor ", 0U, 0U);
      self->diagnosticAction(9U, e->sig);
      return Q_HANDLED();
    case FEED_NT_LE_AT_FRONT_SIG: LogTrace(Log(), __LINE__, "At Front ", "camera ", 0U, 0U); return Q_HANDLED();
    case FEED_NT_LE_AT_REAR_SIG: LogTrace(Log(), __LINE__, "At Rear ", "camera ", 0U, 0U); return Q_HANDLED();
    case FEED_NT_TE_AT_FRONT_SIG:
      LogTrace(Log(), __LINE__, "Depart ", "Front ", "camera ", 0U, 0U);
      return Q_HANDLED();
    case FEED_NT_TE_AT_REAR_SIG:
      LogTrace(Log(), __LINE__, "Depart ", "Rear ", "camera ", 0U, 0U);
      return Q_HANDLED();
    case FEED_RQ_ACTIVE_FEED_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "Jogger skipped ", 0U, 0U);
      // Just the Gates state can jog. Elsewhere the request is answered as done at once, so that
      // the paper actor does not wait for strokes that will not come.
      self->toPaper(PAPER_RP_ACTIVE_FEED_DONE_SIG);
      return Q_HANDLED();
    case FEED_RP_STROKE_COMPLETE_SIG: return Q_HANDLED();
    case FEED_NT_MULTIFEED_UDDS_SIG:
    case FEED_NT_MULTIFEED_LENGTH_SIG: self->multifeed(e->sig); return Q_HANDLED();
    case FEED_MAX_PAGE_LENGTH_REACHED_SIG: self->jamLength(); return Q_HANDLED();
    case FEED_NT_SND_JAM_SIG: self->jamSnd(); return Q_HANDLED();
    case FEED_UDDS_LE_MISSING_SIG:
    case FEED_NT_LE_DIDNT_REACH_UDDS_SIG: self->jamFeeder("at Feeder S0 (fed,docid) ", "Omitted "); return Q_HANDLED();
    case FEED_NT_PATCH_DETECTED_SIG: self->patchDetected(e, false); return Q_HANDLED();
    case SHARED_FEED_NT_PRINTER_PRINTING_DONE_SIG: self->printingDone(); return Q_HANDLED();
    default: break;
  }
  if (self->diagnostics(e, false)) return Q_HANDLED();
  if (IsExitSpeedBegin(e->sig)) {
    self->exitSpeed(e->sig);
    return Q_HANDLED();
  }
  if (IsPrintStart(e->sig)) {
    self->toPrinter(SHARED_PRINTER_DI_BEGIN_PRINTING_SIG);
    // Balanced by printingDone; startOperation sets the count back to 0.
    ++self->m_PrintingCount;
    LogTrace(Log(), __LINE__, "Printer ", "Begin ", "Printing (sig,0)", e->sig, 0U);
    return Q_HANDLED();
  }
  if (IsPrintStop(e->sig)) {
    self->toPrinter(SHARED_PRINTER_DI_END_PRINTING_SIG);
    LogTrace(Log(), __LINE__, "Printer ", "End ", "Printing Zone (sig,0) ", e->sig, 0U);
    // The start signals lie six below the stop signals, so stop 2 cancels start 2: a page that
    // ends before its print start was reached must not be printed on afterwards. The unnumbered
    // stop has no such partner.
    if (e->sig != FEED_DI_PRINT_STOP_SIG) DxCancel(static_cast<QP::QSignal>(e->sig - 6U));
    return Q_HANDLED();
  }
  if (self->Setting(e)) return Q_HANDLED();
  // Entry, exit and init signals must not be treated as unknown events, so this test precedes the
  // drop.
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->DropInCapitals(e);
  return Q_HANDLED();
}

// No operation runs here. Gates and Jogger are its substates and take the same requests; a start
// request is accepted in these three and dropped by Context elsewhere.
QP::QState AFeed::Idle(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  const EStdMsg* const m = Std(e);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: self->enterIdle(); return Q_HANDLED();
    case QP::Q_EXIT_SIG: return Q_HANDLED();
    case FEED_RQ_START_SIG: return self->startOperation(e);
    // There is nothing to stop, but the requester still waits for a reply, so it is confirmed at
    // once.
    case FEED_RQ_STOP_SIG:
      self->m_IdleCause = kCauseStop;
      self->toPaper(PAPER_RP_FEED_STOPPED_SIG);
      LogTrace(Log(), __LINE__, "Stop ", "Complete ", "confirmed ", 0U, 0U);
      return Q_HANDLED();
    case FEED_RQ_HALT_SIG: self->toPaper(PAPER_RP_HALTED_SIG, kHalted); return Q_HANDLED();
    case FEED_UDDS_LEAD_EDGE_SIG:
      // Without feeding, an edge at the UDDS is taken as the pod opening or closing and passed on
      // to the paper actor.
      self->toPaper(PAPER_POD_OPEN_SIG);
      self->m_UddsBusy = 1U;
      LogTrace(Log(), __LINE__, "UDDS ", "[LE] ", "in IDLE (pod open, path blocked)", 0U, 0U);
      return Q_HANDLED();
    case FEED_UDDS_TRAIL_EDGE_SIG:
      self->toPaper(PAPER_POD_CLOSED_SIG);
      self->m_UddsBusy = 0U;
      LogTrace(Log(), __LINE__, "UDDS ", "[TE] ", "in IDLE (pod closed, path unblocked)", 0U, 0U);
      return Q_HANDLED();
    case FEED_RQ_CHECK_PATH_SIG:
      if (self->m_UddsBusy != 0U) {
        Print("UDDS blocked\n");
        LogTrace(Log(), __LINE__, "UDDS ", "Blocked in Check Path ", 0U, 0U);
      }
      if (self->m_S0Busy != 0U) {
        Print("S0 blocked\n");
        LogTrace(Log(), __LINE__, "s0 ", "Blocked in Check Path ", 0U, 0U);
      }
      self->toPaper(self->m_UddsBusy != 0U || self->m_S0Busy != 0U ? PAPER_RP_PATH_BLOCKED_SIG
                                                                    : PAPER_RP_PATH_CLEAR_SIG);
      return Q_HANDLED();
    case FEED_RQ_SETUP_CONFIRM_SIG:
      self->toPaper(PAPER_RP_SETUP_CONFIRM_SIG, m->data0, kActorId, 0U);
      return Q_HANDLED();
    case FEED_RQ_RAISE_GATES_SIG:
      // Skipped when paper covers a sensor, or when data0 is 1 and the tray already has paper. The
      // requester gets the done reply all the same.
      if (self->m_UddsBusy != 0U || self->m_S0Busy != 0U || (self->m_TrayHasPaper != 0U && m->data0 == 1U)) {
        LogTrace(Log(), __LINE__, "Enter:", "raise gates skipped ", 0U, 0U);
        self->toPaper(PAPER_RP_RAISE_GATES_DONE_SIG);
        return Q_TRAN(&AFeed::Idle);
      }
      self->m_Clutch.engage(1U);
      // Sent as a request, so the transport answers with FEED_RP_STROKE_COMPLETE_SIG, on which
      // Gates reports and releases the clutch.
      self->toTransport(TRANSPORT_RQ_REV_STROKE_SIG, MoverBuild().raiseGatesReverse, kRaiseGatesSpeed, 0U);
      return Q_TRAN(&AFeed::Gates);
    case FEED_DI_SET_TIMEOUT_ACTION_SIG:
      self->m_TimeoutAction = m->data0;
      LogTrace(Log(), __LINE__, "Set Timeout Action (var, 0) ", m->data0, 0U);
      return Q_HANDLED();
    case SHARED_SHUTTER_NT_NEW_DOCUMENT_SIG: return Q_HANDLED();
    case SHARED_FEED_RQ_GAP_LOG_DATA_SIG: self->sendGapLog(); return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&AFeed::Context);
}

// Waits for the reverse stroke that raises the gates, and stays after it so that an active feed
// can follow.
QP::QState AFeed::Gates(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(Log(), __LINE__, "Enter:", "Gates ", 0U, 0U); return Q_HANDLED();
    case FEED_RP_STROKE_COMPLETE_SIG:
      self->toPaper(PAPER_RP_RAISE_GATES_DONE_SIG);
      self->m_Clutch.disengage(1U);
      return Q_HANDLED();
    case FEED_RQ_ACTIVE_FEED_SIG: {
      const uint32_t pattern = self->m_Parm.ActiveFeed;
      const bool clear = self->m_UddsBusy == 0U && self->m_S0Busy == 0U;
      // Only the two known patterns stroke; any other value is answered like 0, with
      // the clutch released (engaged with no stroke, nothing would ever answer).
      if (clear && self->m_TrayHasPaper != 0U && (pattern == 1U || pattern == 2U)) {
        self->m_Clutch.engage(1U);
        // Holds up the whole actor for 20 ms between engaging the clutch and the first stroke; its
        // other events wait in the queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint32_t stroke = MoverBuild().jogStroke[pattern - 1U];
        const uint32_t speed = kJogSpeed[pattern - 1U];
        // Runs for i = 0, 2, 4, 6 and 8, five pairs of strokes. The pair after the loop makes
        // twelve, and its last stroke is sent as a request, so one completion signal comes back
        // for the whole series and Jogger needs no count.
        for (uint32_t i = 0U; i + 2U < kJogStrokes; i += 2U) {
          self->toTransport(TRANSPORT_DI_FWD_STROKE_SIG, stroke, speed, 0U);
          self->toTransport(TRANSPORT_DI_REV_STROKE_SIG, stroke, speed, 0U);
        }
        self->toTransport(TRANSPORT_DI_FWD_STROKE_SIG, stroke, speed, 0U);
        self->toTransport(TRANSPORT_RQ_REV_STROKE_SIG, stroke, speed, 0U);
      } else {
        if (pattern > 2U) self->m_Clutch.disengage(1U);
        self->toPaper(PAPER_RP_ACTIVE_FEED_DONE_SIG);
      }
      return Q_TRAN(&AFeed::Jogger);
    }
    default: break;
  }
  return Q_SUPER(&AFeed::Idle);
}

QP::QState AFeed::Jogger(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(Log(), __LINE__, "Enter:", "Jogger ", 0U, 0U); return Q_HANDLED();
    case FEED_RP_STROKE_COMPLETE_SIG:
      // Comes after the last of the queued strokes, so the clutch can be released.
      self->toPaper(PAPER_RP_ACTIVE_FEED_DONE_SIG);
      self->m_Clutch.disengage(1U);
      return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&AFeed::Idle);
}

// The tray and clutch state between pages. Several handlers re-enter the state to run its entry
// again, which engages the clutch if there is paper, or releases it and starts the inactivity
// time-out if there is none.
QP::QState AFeed::WaitingForPage(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  const FeedParms& p = self->m_Parm;
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      if (self->m_StopPending != 0U) {
        // An entry action cannot make a transition, so a waiting stop is posted back and judged by
        // this state's own stop handler.
        self->postStd(FEED_RQ_STOP_SIG);
        self->m_StopPending = 0U;
      }
      self->m_RecallFrontCamLe = self->m_RecallRearCamLe = 0U;
      // Camera edges of the coming page are held back until the shutter announces its document;
      // the handler of that notice clears the flag.
      self->m_CamLeDeferred = 1U;
      self->m_FrontCamLeSeen = self->m_RearCamLeSeen = 0U;
      LogTrace(Log(), __LINE__, "Enter:", "Waiting ", self->m_DocId, self->m_FedCount);
      if (self->m_TrayHasPaper != 0U) {
        LogTrace(Log(), __LINE__, "Paper ", "in ", "Tray ", 0U, 0U);
        self->m_Clutch.engage(0U);
      } else {
        self->m_Clutch.disengage(0U);
        self->startTransportTimeout();
      }
      if (self->m_Clutch.isEngaged()) {
        // With Separation 1 the SND stays off for the first page until its lead edge reaches the
        // UDDS, where it is enabled.
        if (p.Separation == 1U && self->m_FedCount == 0U) {
          LogTrace(Log(), __LINE__, "Skip SND enabled till later ", 0U, 0U);
        } else {
          self->m_Snd.enable(false);
        }
        self->preset(p.PreStage, FEED_PRE_STAGE_TRAVERSED_SIG);
        DxStart(0U);
      }
      return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      // These triggers belong to the wait that ends. Exit also runs when the state is re-entered,
      // and the entry then sets what still applies anew.
      DxCancel(FEED_PRE_STAGE_TRAVERSED_SIG);
      DxCancel(FEED_NT_LE_DIDNT_REACH_UDDS_SIG);
      self->cancelTransportTimeout();
      return Q_HANDLED();
    case FEED_UDDS_LEAD_EDGE_SIG:
      // The first page of an operation sets the transport running; for later pages it runs
      // already.
      if (self->m_FedCount == 0U) {
        self->toTransport(TRANSPORT_DI_START_SIG);
        self->m_Snd.enable(false);
      }
      self->preset(p.LeToTakeaway, FEED_LE_AT_TAKEAWAY_SIG);
      DxStart(0U);
      self->reportNewPage();
      if (self->m_TrayHasPaper == 0U) {
        Print("  ERROR/WARNING: this LE is feeding but no paper in tray?\n");
        LogTrace(Log(), __LINE__, "WARN: ", "LE but no paper in tray ", 0U, 0U);
      }
      self->m_UddsBusy = 1U;
      LogTrace(Log(), __LINE__, "[LE] ", "UDDS ", 0U, 0U);
      if (self->m_FedCount == 1U) self->diagnosticAction(5U);
      return Q_TRAN(&AFeed::NewPage);
    case FEED_FRONT_SENSOR_LE_SIG:
    case FEED_REAR_SENSOR_LE_SIG: {
      const bool front = e->sig == FEED_FRONT_SENSOR_LE_SIG;
      const char* const at = front ? "At Front " : "At Rear ";
      if (front) {
        self->m_FrontCamLeSeen = self->m_FrontCamBusy = 1U;
      } else {
        self->m_RearCamLeSeen = self->m_RearCamBusy = 1U;
      }
      self->diagnosticAction(6U, e->sig);
      const uint8_t complete = front ? self->m_FrontImagingComplete : self->m_RearImagingComplete;
      // A camera sensor may see a skewed page before the UDDS does. It opens the page when
      // detection is on and that side's last image is complete; otherwise the edge is ignored and
      // the UDDS opens the page.
      if (p.CamLeDetect == 1U && complete == 1U) {
        if (self->m_FedCount == 0U) self->toTransport(TRANSPORT_DI_START_SIG);
        self->reportNewPage();
        // The UDDS lead edge must follow within this distance, or jamFeeder reports the page.
        // NewPage cancels the trigger when the edge comes.
        self->preset(MoverBuild().missingUddsLeadEdge, FEED_UDDS_LE_MISSING_SIG);
        DxStart(0U);
        if (self->m_TrayHasPaper == 0U) {
          Print("  ERROR/WARNING: this Cam LE is detected but no paper in tray?\n");
          LogTrace(Log(), __LINE__, "WARN: ", "Camera LE but no paper in tray ", 0U, 0U);
        }
        (front ? self->m_RecallFrontCamLe : self->m_RecallRearCamLe) = 1U;
        LogTrace(Log(), __LINE__, at, "camera sensor ", "new page ", 0U, 0U);
        Print("Cam LE is detected before UDDS (likely skewed)\n");
        self->diagnosticAction(7U);
        return Q_TRAN(&AFeed::NewPage);
      }
      LogTrace(Log(), __LINE__, "Ignore ", at, "camera sensor ", "new page ", 0U, 0U);
      return Q_HANDLED();
    }
    case FEED_NT_S0_LEAD_EDGE_SIG:
      self->m_S0Busy = 1U;
      LogTrace(Log(), __LINE__, "[LE] ", "s0 ", 0U, 0U);
      // The edge has to travel from s0 to the UDDS within this distance. Leaving the state cancels
      // the trigger, so it fires when the page got stuck in between.
      self->preset(p.S0ToUdds, FEED_NT_LE_DIDNT_REACH_UDDS_SIG);
      DxStart(0U);
      return Q_HANDLED();
    case FEED_NT_S0_TRAIL_EDGE_SIG:
      self->m_S0Busy = 0U;
      LogTrace(Log(), __LINE__, "[TE] ", "s0 ", 0U, 0U);
      return Q_HANDLED();
    case FEED_PRE_STAGE_TRAVERSED_SIG: return Q_HANDLED();
    case FEED_TRAY_NOT_EMPTY_SIG:
      DxCancel(FEED_TRAY_EMPTY_CONFIRMED_SIG);
      self->m_TrayEmptyPending = 0U;
      // With the clutch released the sensor level is debounced first, since believing it would
      // engage the clutch. With the clutch engaged, feeding is under way and the paper is taken as
      // present at once.
      if (!self->m_Clutch.isEngaged()) {
        self->debounceTray();
        LogTrace(Log(), __LINE__, "Wait for ", "Tray ", "Not ", "Empty ", 0U, 0U);
        return Q_HANDLED();
      }
      self->updateTray(true);
      return Q_TRAN(&AFeed::WaitingForPage);
    case FEED_TIMEOUT_SIG: self->updateTray(true); return Q_TRAN(&AFeed::WaitingForPage);
    case FEED_TRAY_EMPTY_SIG:
      (void)self->m_FeedTimer.disarm();  // a debounce under way is void
      self->preset(p.TrayEmptyConfirm, FEED_TRAY_EMPTY_CONFIRMED_SIG);
      DxStart(0U);
      // Keeps the report open while the confirmation distance runs; halt cancels that trigger and
      // uses this flag to make the report itself.
      self->m_TrayEmptyPending = 1U;
      LogTrace(Log(), __LINE__, "Wait for ", "Tray ", "Empty ", 0U, 0U);
      return Q_HANDLED();
    case FEED_TRAY_EMPTY_CONFIRMED_SIG:
      self->m_TrayEmptyPending = 0U;
      self->updateTray(false);
      LogTrace(Log(), __LINE__, "Tray ", "Empty ", "Confirmed ", 0U, 0U);
      return Q_TRAN(&AFeed::WaitingForPage);
    case FEED_NT_TRAY_AT_STACKUP_SIG:
    case FEED_NT_TRAY_AT_LOAD_SIG:
    case FEED_NT_TRAY_AT_PAUSE_SIG: return Q_TRAN(&AFeed::WaitingForPage);
    case FEED_RQ_STOP_SIG:
      // With the clutch released no page is on its way, so the stop takes effect at once. A low
      // byte of 1 in data0 forces that even with the clutch engaged. Otherwise the stop is noted,
      // and the next pageEnd carries it out.
      if (!self->m_Clutch.isEngaged() || (Std(e)->data0 & 0xFFU) == 1U) return Q_TRAN(&AFeed::Idle);
      self->m_StopPending = 1U;
      LogTrace(Log(), __LINE__, "Stop deferred since clutch on ", 0U, 0U);
      return Q_HANDLED();
    case FEED_TRANSPORT_TIMEOUT_SIG:
      LogTrace(Log(), __LINE__, "Transport ", "Timeout ", "Expire ", 0U, 0U);
      // Must be set before Idle is entered, because the page rate leaves out the waiting time for
      // this cause.
      self->m_IdleCause = kCauseTimeout;
      self->toTransport(TRANSPORT_RQ_STOP_SIG);
      // With action 3 and paper in the tray the silence counts as a feeder jam. Otherwise the
      // controller gets the inactivity notice and an event.
      if (self->m_TimeoutAction == 3U && self->m_TrayHasPaper != 0U) {
        self->jamFeeder("Feeder Timeout (fed,docid) ", "Timeout Jam Omitted ");
      } else {
        self->toController(SHARED_IPCONTROLLER_NT_TRANSPORT_INACTIVITY_TIMEOUT_SIG);
        self->event(EVENT_LEAD_EDGE_TRAY_EMPTY, 0U);
      }
      return Q_TRAN(&AFeed::Idle);
    default: break;
  }
  return Q_SUPER(&AFeed::Context);
}

// Parent of NewPage, StdFeeding and HoleCheck: the edge, clutch and camera handling that holds for
// the whole passage of a page.
QP::QState AFeed::PageFed(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  const FeedParms& p = self->m_Parm;
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
    case QP::Q_EXIT_SIG: return Q_HANDLED();
    case FEED_UDDS_LEAD_EDGE_SIG:
      // The paper goes on, so the last trail edge was a hole. Its trigger must not end the page
      // while this lead edge still travels to the takeaway, where HoleCheck measures the hole.
      DxCancel(FEED_HOLE_TRAVERSED_SIG);
      if (self->m_TeInNewPage != 0U) {
        // The preceding trail edge came before the page's front had reached the takeaway. The full
        // distance is used then, and the slow signal makes the measurement apply the build's
        // correction.
        self->preset(p.LeToTakeaway, FEED_LE_AT_TAKEAWAY_SLOW_SIG);
        self->m_TeInNewPage = 0U;
      } else {
        self->preset(p.LeToTakeawayInFeed, FEED_LE_AT_TAKEAWAY_SIG);
      }
      DxStart(0U);
      self->m_UddsBusy = 1U;
      LogTrace(Log(), __LINE__, "[LE] ", "UDDS ", 0U, 0U);
      return Q_HANDLED();
    case FEED_UDDS_TRAIL_EDGE_SIG:
      self->preset(p.LeToTakeawayInFeed, FEED_TE_AT_TAKEAWAY_SIG);
      DxStart(0U);
      // The trail edge has left the UDDS, so a late camera edge should no longer lead to another
      // kick.
      DxCancel(FEED_NT_LE_FRONT_CHECK_SIG);
      DxCancel(FEED_NT_LE_REAR_CHECK_SIG);
      self->m_UddsBusy = 0U;
      LogTrace(Log(), __LINE__, "[TE] ", "UDDS ", 0U, 0U);
      self->diagnosticAction(10U);
      return Q_HANDLED();
    case FEED_COMMITTED_SIG:
      self->m_Clutch.disengage(0U);
      LogTrace(Log(), __LINE__, "Page ", "Committed ", 0U, 0U);
      self->diagnosticAction(1U);
      return Q_HANDLED();
    case FEED_URGING_ROLLER_STOPPED_SIG:
    case FEED_NT_S0_TRAIL_EDGE_SIG:
      self->diagnosticAction(2U);
      if (e->sig == FEED_NT_S0_TRAIL_EDGE_SIG) {
        self->m_S0Busy = 0U;
        LogTrace(Log(), __LINE__, "[TE] ", "s0 ", 0U, 0U);
      } else {
        LogTrace(Log(), __LINE__, "Urging Roller Stopped ", 0U, 0U);
      }
      {
        const uint32_t at = self->counter();
        // The feeder has let go of the page, whether the urging roller or s0 reported it, and the
        // transport drops to its reduced speed.
        self->toTransport(TRANSPORT_DI_USE_REDUCED_SPEED_SIG);
        LogTrace(Log(), __LINE__, "[TE] ", "Released (count,dx)", self->m_FedCount, at);
      }
      return Q_HANDLED();
    case FEED_NT_SND_LENGTH_SIG: self->m_Snd.disable(false); return Q_HANDLED();
    case SHARED_SHUTTER_NT_NEW_DOCUMENT_SIG:
      self->m_DocId = static_cast<const ENewDocument*>(e)->docId;
      // From now on camera edges take full effect. Those remembered are posted as fresh events and
      // pass through cameraLeadEdgeInPage a second time.
      self->m_CamLeDeferred = 0U;
      if (self->m_RecallFrontCamLe != 0U) {
        self->postStd(FEED_FRONT_SENSOR_LE_SIG, kRecallFront);
        LogTrace(Log(), __LINE__, "New ", "Doc ", "Recall F Cam LE (DocId,0) ", self->m_DocId, 0U);
      }
      if (self->m_RecallRearCamLe != 0U) {
        self->postStd(FEED_REAR_SENSOR_LE_SIG, kRecallRear);
        LogTrace(Log(), __LINE__, "New ", "Doc ", "Recall R Cam LE (DocId,0) ", self->m_DocId, 0U);
      }
      return Q_HANDLED();
    case FEED_FRONT_SENSOR_LE_SIG: self->cameraLeadEdgeInPage(true); return Q_HANDLED();
    case FEED_REAR_SENSOR_LE_SIG: self->cameraLeadEdgeInPage(false); return Q_HANDLED();
    case FEED_NT_PATCH_DETECTED_SIG: self->patchDetected(e, true); return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&AFeed::Context);
}

// A page has been noticed, but its lead edge is still on the way to the takeaway, where it is
// counted and the distance triggers are set.
QP::QState AFeed::NewPage(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  const FeedParms& p = self->m_Parm;
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "---- ", "Enter:", "NewPage ", self->m_DocId, self->m_FedCount);
      self->m_TeInNewPage = 0U;
      self->m_KickActive = 0U;
      // Goes through Setting like a pause from outside, so after this page's gap the feeder stays
      // in Paused until a resume clears the bit.
      if (p.ExitStacking == 1U) self->postStd(SHARED_FEED_DI_PAGE_PAUSE_SIG, kPauseExitStacking);
      return Q_HANDLED();
    case FEED_UDDS_LEAD_EDGE_SIG:
      DxCancel(FEED_UDDS_LE_MISSING_SIG);
      // Reached when a camera sensor opened the page, or when another lead edge follows a hole
      // near the page's front.
      self->preset(p.LeToTakeaway, FEED_LE_AT_TAKEAWAY_SIG);
      DxStart(0U);
      self->m_TeInNewPage = 0U;
      self->m_UddsBusy = 1U;
      LogTrace(Log(), __LINE__, "[LE] ", "UDDS ", "in New Page ", 0U, 0U);
      return Q_HANDLED();
    case FEED_UDDS_TRAIL_EDGE_SIG:
      self->preset(p.LeToTakeaway, FEED_TE_AT_TAKEAWAY_SIG);
      DxStart(0U);
      // Remembers the early trail edge for the next lead edge in PageFed, which then uses the
      // longer distance and the slow signal.
      self->m_TeInNewPage = 1U;
      self->postStd(FEED_TE_AT_TAKEAWAY_SIG);
      self->m_UddsBusy = 0U;
      LogTrace(Log(), __LINE__, "[TE] ", "UDDS ", "in New Page ", 0U, 0U);
      return Q_HANDLED();
    case FEED_LE_AT_TAKEAWAY_SIG:
    case FEED_LE_AT_TAKEAWAY_SLOW_SIG:
      self->diagnosticAction(4U);
      // Comes before the measuring and logging below, since the distances count from the moment
      // the triggers are started.
      self->scheduleLeAtTakeaway();
      self->m_LeDx = self->counter();
      self->m_LeTime = ClockMs();
      LogTrace(Log(), __LINE__, "[LE] ", "Takeaway ", self->m_LeDx, 0U);
      // The first page has no predecessor in this operation, so there is no gap to measure. The
      // call must precede the increment, which would shift the log slot.
      if (self->m_FedCount != 0U) self->measureGap(e->sig == FEED_LE_AT_TAKEAWAY_SLOW_SIG);
      ++self->m_FedCount;
      ++self->m_BatchFed;
      LogTrace(Log(), __LINE__, "Increment ", "Page ", "(fed,batchfed) ", self->m_FedCount, self->m_BatchFed);
      return Q_TRAN(&AFeed::StdFeeding);
    default: break;
  }
  return Q_SUPER(&AFeed::PageFed);
}

// The page runs through the takeaway. A trail edge there leads to HoleCheck and a hole leads back,
// so a page with two punched holes in line makes the round twice before its end.
QP::QState AFeed::StdFeeding(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "Std Feeding ", self->m_DocId, self->m_FedCount);
      return Q_HANDLED();
    case FEED_NT_LE_FRONT_CHECK_SIG:
    case FEED_NT_LE_REAR_CHECK_SIG: self->rekick(); return Q_HANDLED();
    case FEED_TE_AT_TAKEAWAY_SIG:
      self->scheduleTeAtTakeaway();
      self->diagnosticAction(3U);
      return Q_TRAN(&AFeed::HoleCheck);
    default: break;
  }
  return Q_SUPER(&AFeed::PageFed);
}

// Decides between a hole and the page's end by what comes first: a lead edge at the takeaway
// returns to the page, the traversed distance ends it.
QP::QState AFeed::HoleCheck(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "Hole chk ", self->m_DocId, self->m_FedCount);
      return Q_HANDLED();
    case FEED_LE_AT_TAKEAWAY_SIG:
    case FEED_LE_AT_TAKEAWAY_SLOW_SIG:
      self->measureHole(e->sig == FEED_LE_AT_TAKEAWAY_SLOW_SIG);
      return Q_TRAN(&AFeed::StdFeeding);
    case FEED_HOLE_TRAVERSED_SIG: return self->pageEnd();
    default: break;
  }
  return Q_SUPER(&AFeed::PageFed);
}

QP::QState AFeed::ProvideGap(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "ProvideGap ", self->m_DocId, self->m_FedCount);
      return Q_HANDLED();
    case QP::Q_EXIT_SIG: return Q_HANDLED();
    case FEED_GAP_TRAVERSED_SIG:
      // Pauses act here, between two pages, and not during one. Kinds that were set and cleared
      // again before this point have no effect.
      if (self->m_PauseKinds == 0U) return Q_TRAN(&AFeed::WaitingForPage);
      ++self->m_PauseCount;
      return Q_TRAN(&AFeed::Paused);
    case FEED_UDDS_LEAD_EDGE_SIG: self->leadEdgeInGap(); return Q_HANDLED();  // the gap trigger still ends it
    // The trigger is cancelled because its signal would reach Idle, where nothing expects it and
    // Context would drop it with a report.
    case FEED_RQ_STOP_SIG: DxCancel(FEED_GAP_TRAVERSED_SIG); return Q_TRAN(&AFeed::Idle);
    default: break;
  }
  return Q_SUPER(&AFeed::Context);
}

QP::QState AFeed::Paused(void* const me, QP::QEvt const* const e) {
  AFeed* const self = Q_ME(AFeed);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "Page ", "Pause ", "(Kinds,0) ", self->m_PauseKinds, 0U);
      self->m_Clutch.disengage(0U);
      return Q_HANDLED();
    case QP::Q_EXIT_SIG: LogTrace(Log(), __LINE__, "Exit:", "Page ", "Pause ", 0U, 0U); return Q_HANDLED();
    case SHARED_FEED_DI_PAGE_RESUME_SIG:
      // Handled here and not by Setting, because clearing the last kind must also leave the state.
      // While another kind remains, the state is entered again and logs what is left.
      self->m_PauseKinds &= ~Std(e)->data0;
      return self->m_PauseKinds == 0U ? Q_TRAN(&AFeed::WaitingForPage) : Q_TRAN(&AFeed::Paused);
    // No page is under way and the clutch is released, so the stop needs no waiting.
    case FEED_RQ_STOP_SIG: return Q_TRAN(&AFeed::Idle);
    default: break;
  }
  return Q_SUPER(&AFeed::Context);
}
