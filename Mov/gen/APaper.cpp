/*
 * Runs the paper path as a hierarchical state machine that takes requests from the controller,
 * turns them into messages for the feed, transport, shutter and UDDS actors and counts their
 * replies. Ready is the outermost state; Init and Normal cover start-up, Idle takes set-ups and
 * starts, Busy holds a document run and Clearing a path check. These states share one reply timer,
 * one reply counter and one deferred queue, so the order of arming, state exits and recalls
 * matters. A run goes through CheckPath, Capture, Transport and Feed, and its stop undoes this in
 * the order feed, transport, capture.
 */
#include "Mov/gen/APaper.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "Mov/gen/AMain.h"
#include "Mov/gen/PaperTraceExport.h"
#include "Shared/common/src/CHwiFpga.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/EI2cMsg.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

namespace {

DebugLogModule g_log("../Mov/gen/APaper", 0U, true);

constexpr char kFrameworkVersion[] = "5.9.3";

// The 48-byte version reply: the firmware-version word and the description.
struct EVersionReply : QP::QEvt {
  uint32_t firmwareVersion;
  char description[kMoverDescriptionSize];
};
static_assert(sizeof(EVersionReply) == 48U, "the version reply is 48 bytes");

// The text is passed as an argument and not as the format, so a percent sign in it is printed as
// it stands. The critical section lasts for this one call; code that prints several lines as a
// block holds its own over them.
void Print(const char* text) {
  QP::QFCritSect cs;
  ConsolePrintf("%s", text);
}

// The doubles a test put in the driven actors' places (none: the actors themselves).
std::atomic<ABaseActor*> g_peerFeed{nullptr};
std::atomic<ABaseActor*> g_peerTransport{nullptr};
std::atomic<ABaseActor*> g_peerShutter{nullptr};
std::atomic<ABaseActor*> g_peerUdds{nullptr};

// Loads the pointer once, so the test against null and the returned value are the same pointer
// even if SetPeers stores another one in between. A null entry means that no double is in place
// and the real actor is used, which may itself still be null before it is built; PostTo checks for
// that.
ABaseActor* Peer(const std::atomic<ABaseActor*>& peer, ABaseActor* actor) {
  ABaseActor* const p = peer.load();
  return p != nullptr ? p : actor;
}
ABaseActor* FeedPeer() { return Peer(g_peerFeed, g_pAFeed); }
ABaseActor* TransportPeer() { return Peer(g_peerTransport, g_pATransport); }
ABaseActor* ShutterPeer() { return Peer(g_peerShutter, g_pAShutter); }
ABaseActor* UddsPeer() { return Peer(g_peerUdds, g_pAUdds); }

// Posts a standard message to one of the actors the supervisor drives; an actor that
// is not there (a test replaced it) gets nothing.
void PostTo(ABaseActor* actor, QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U) {
  if (actor != nullptr) actor->postStd(sig, d0, d1, d2);
}

// These three requests are the ones the controller gets an answer for, so they are treated apart:
// Init refuses them with -1, Ready defers them, and DiscardDeferred answers -1 when it throws one
// away. A new set-up request has to be added here to get the same treatment.
bool IsSetupRequest(QP::QSignal sig) {
  return sig == SHARED_PARAM_RQ_SETUP_PAPER_SIG || sig == SHARED_PARAM_RQ_SETUP_CAPT_SIG ||
         sig == SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG;
}


struct PaperSignalName {
  QP::QSignal sig;
  const char* name;
};
// Builds the number and its name from one token, so the dictionary text cannot drift from the
// enumerator it describes.
#define NVQ_PAPER_SIGNAL(sig_) \
  { sig_, #sig_ }
// The private signals (0x371C and 0x3724 do not exist) and the I2C read reply, named
// for this actor only.
const PaperSignalName kPaperOwnSignals[] = {
    NVQ_PAPER_SIGNAL(PAPER_PING_SIG),
    NVQ_PAPER_SIGNAL(PAPER_DI_ANNOUNCE_SIG),
    NVQ_PAPER_SIGNAL(PAPER_POD_OPEN_SIG),
    NVQ_PAPER_SIGNAL(PAPER_POD_CLOSED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_PATH_BLOCKED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_PATH_CLEAR_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_CAPT_PAGELESS_READY_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_CAPT_PAGES_READY_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_TRANS_STARTED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_NT_TRANS_STARTED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_FEED_STARTED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_POWER_NORMAL_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_POWER_LOW_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_HALTED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_FEED_STOPPED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_TRANS_STOPPED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_CAPT_STOPPED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_UDDS_READY_SUCCESS_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_UDDS_READY_FAIL_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_BACKGROUND_MOVED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_SETUP_CONFIRM_SIG),
    NVQ_PAPER_SIGNAL(PAPER_NT_UDDS_UART_LEVEL_REACHED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_DI_EMPTY_UDDS_UART_SIG),
    NVQ_PAPER_SIGNAL(PAPER_NT_UDDS_VERSION_INFO_SIG),
    NVQ_PAPER_SIGNAL(PAPER_NT_ELEVATOR_VERSION_INFO_SIG),
    NVQ_PAPER_SIGNAL(PAPER_NT_SND_VERSION_INFO_SIG),
    NVQ_PAPER_SIGNAL(PAPER_NT_PDMD_VERSION_INFO_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_TRANS_ENERGIZED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_STROKE_COMPLETE_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_RAISE_GATES_DONE_SIG),
    NVQ_PAPER_SIGNAL(PAPER_DI_CLEAR_RAISE_GATES_SIG),
    NVQ_PAPER_SIGNAL(PAPER_DI_RAISE_GATES_SIG),
    NVQ_PAPER_SIGNAL(PAPER_RP_ACTIVE_FEED_DONE_SIG),
    NVQ_PAPER_SIGNAL(PAPER_DI_START_ACTIVE_FEED_SIG),
    NVQ_PAPER_SIGNAL(PAPER_INIT_TIMEOUT_SIG),
    NVQ_PAPER_SIGNAL(PAPER_TIMEOUT_SIG),
    NVQ_PAPER_SIGNAL(I2C_READ_MESSAGE_SIG),
};
#undef NVQ_PAPER_SIGNAL

// The shared signals this actor receives (0x311 is the task actor's).
bool IsPaperReceived(uint32_t v) {
  return v == 0x264U || v == 0x265U || (v >= 0x281U && v <= 0x285U) || (v >= 0x300U && v <= 0x30CU) || v == 0x310U ||
         (v >= 0x312U && v <= 0x316U);
}

// The controller's, event, file, printer and panel signals it names for every
// object, except the five whose numbers the dumps show bare (power-low and sensor-status
// replies, capture set-up reply, begin and end printing).
bool IsNamedForAll(const SharedSignalName& s) {
  for (const char* prefix :
       {"SHARED_IPCONTROLLER_", "SHARED_EVENTMGR_", "SHARED_FILEMGR_", "SHARED_PRINTER_", "SHARED_DASH_"}) {
    if (strncmp(s.name, prefix, strlen(prefix)) != 0) continue;
    for (uint32_t bare : {0x129U, 0x12BU, 0x1F0U, 0x366U, 0x367U}) {
      if (s.value == bare) return false;
    }
    return true;
  }
  return false;
}

// Signals given with self are named for this object alone, while those given with a null object
// are named for every object. The private numbers and the received shared signals therefore go in
// with self, so another actor may use the same number under another name.
void NamePaperSignals(const void* self) {
  for (const PaperSignalName& s : kPaperOwnSignals) QP::QS::sig_dict(s.sig, self, s.name);
  for (const SharedSignalName& s : kMovReceivedSignals) {
    if (IsPaperReceived(s.value)) QP::QS::sig_dict(static_cast<QP::QSignal>(s.value), self, s.name);
  }
  for (const auto& section : {std::make_pair(kMovControllerSignals, std::size(kMovControllerSignals)),
                              std::make_pair(kMovPrinterSignals, std::size(kMovPrinterSignals)),
                              std::make_pair(kMovPanelSignals, std::size(kMovPanelSignals))}) {
    for (size_t i = 0U; i < section.second; ++i) {
      const SharedSignalName& s = section.first[i];
      if (IsNamedForAll(s)) QP::QS::sig_dict(static_cast<QP::QSignal>(s.value), nullptr, s.name);
    }
  }
}

// Stop replies can arrive after their wait has ended by time-out. Normal and Idle use this to
// swallow them quietly; without it they would fall through to Ready and be logged as dropped
// messages.
bool IsStoppedReply(QP::QSignal sig) {
  return sig == PAPER_RP_FEED_STOPPED_SIG || sig == PAPER_RP_TRANS_STOPPED_SIG || sig == PAPER_RP_CAPT_STOPPED_SIG;
}

}  // namespace

// The order is part of the data layout. Entries 0 to 18 fill the 19 words of the UDDS
// configuration, entries 19 to 36 the 18 SND thresholds, and the last four belong to neither
// block. ProcessAlterations copies by index, so a name inserted in the middle would shift each
// later value into the wrong word. The length 41 must match too, because a shorter list would
// leave null names for the constructor to register.
const char* const kPaperAlterationNames[41] = {
    "UDDS_2PAGETHR_LOW",    "UDDS_PHTHR_LOW",       "UDDS_FGDBONEIN_LOW",   "UDDS_2PAGETHR_MED",
    "UDDS_PHTHR_MED",       "UDDS_FGDBONEIN_MED",   "UDDS_2PAGETHR_HIGH",   "UDDS_PHTHR_HIGH",
    "UDDS_FGDBONEIN_HIGH",  "UDDS_1PGUPPERTHR",     "UDDS_1PGLOWERTHR",     "UDDS_2PGSAMPLEINT",
    "UDDS_CONSECDOUBLES",   "UDDS_TOTALDOUBLES",    "UDDS_PHMULTIDTIGNORE", "UDDS_PHAVGTRADNORMAL",
    "UDDS_PHAVGTRADABNORM", "UDDS_LEIGNOREZONE",    "UDDS_TEIGNOREZONE",    "SND_AMPCOUNTTHR_FUL",
    "SND_AMPCOUNTTHR2_FUL", "SND_AREASUMTHR_FUL",   "SND_PREROLLTHR_FUL",   "SND_POSTROLLTHR1_FUL",
    "SND_POSTROLLTHR2_FUL", "SND_POSTROLLTHR3_FUL", "SND_POSTROLLTHR4_FUL", "SND_POSTROLL3THR_FUL",
    "SND_AMPCOUNTTHR_QTR",  "SND_AMPCOUNTTHR2_QTR", "SND_AREASUMTHR_QTR",   "SND_PREROLLTHR_QTR",
    "SND_POSTROLLTHR1_QTR", "SND_POSTROLLTHR2_QTR", "SND_POSTROLLTHR3_QTR", "SND_POSTROLLTHR4_QTR",
    "SND_POSTROLL3THR_QTR", "GAP_ADJUST_OVERRIDE",  "MISFEED_DETECTION_OVERRIDE", "PAPER_SOURCE_OVERRIDE",
    "PRC_CONTINUEON_ROLLOVER",
};

APaper* g_pAPaper = nullptr;

namespace {

// A word of a received record, 0 beyond the event's block: a record shorter than its
// layout (a request posted inside the program) reads zeros past its end, as the mailbox
// makes the blocks it fills, never bytes of another event.
uint32_t RecordWord(QP::QEvt const* e, uint32_t offset) {
  // Pool ids count from 1, hence the subtraction. Id 0 marks an event that came from no pool; its
  // size is unknown here, so it is taken as a bare event header and each record word beyond that
  // reads as zero.
  const uint32_t block = e->poolId_ != 0U ? QP::QF_pool_[e->poolId_ - 1U].getBlockSize()
                                          : static_cast<uint32_t>(sizeof(QP::QEvt));
  if (offset + 4U > block) return 0U;
  uint32_t w = 0U;
  memcpy(&w, reinterpret_cast<const uint8_t*>(e) + offset, sizeof w);
  return w;
}

// Converts a length given in parts of an inch into motion counts, truncating the fraction. With
// per 1200, x = 2400 is two inches and gives twice countsPerInch. The arithmetic is done in double
// so the product cannot wrap, and a result beyond 32 bits becomes 0xFFFFFFFF, because converting
// an out-of-range double to an integer is undefined in C++.
uint32_t CountsOf(uint32_t x, double per) {
  const double counts = static_cast<double>(x) * MoverBuild().countsPerInch / per;
  return counts >= 4294967295.0 ? 0xFFFFFFFFU : static_cast<uint32_t>(counts);
}

// Hundredths of an inch added to both gaps for GAP_ADJUST_OVERRIDE 0 to 9.
constexpr uint32_t kGapOverride[10] = {0U, 50U, 100U, 200U, 400U, 800U, 1600U, 3200U, 6400U, 12800U};

// Multifeed set-up word 12: the feeder's event ids for a multifeed found by the
// ultrasonic sensor and by length.
constexpr uint32_t kDocumentHandling[9][2] = {{1009U, 1017U}, {1058U, 1018U}, {1080U, 1129U},
                                              {1079U, 1123U}, {1010U, 1037U}, {1081U, 1124U},
                                              {1119U, 1125U}, {1120U, 1126U}, {1121U, 1127U}};

// Event header of 4 bytes followed by 19 words of 4 bytes make the 80 bytes asserted below. The
// SND event that follows has 18 words and so 76 bytes.
struct EUddsConfiguration : QP::QEvt {
  UddsConfiguration config;
};
static_assert(sizeof(EUddsConfiguration) == 80U, "the configuration event is 80 bytes");

struct ESndThresholds : QP::QEvt {
  int32_t values[kPaperSndAlterations];
};
static_assert(sizeof(ESndThresholds) == 76U, "the SND thresholds event is 76 bytes");

}  // namespace

uint32_t PaperCounts1200(uint32_t x) { return CountsOf(x, 1200.0); }
uint32_t PaperCounts100(uint32_t x) { return CountsOf(x, 100.0); }
// Used for adjustments that may be negative. The cast truncates toward zero, so -600, half an inch
// backwards, gives minus half of countsPerInch.
int32_t PaperSignedCounts1200(int32_t x) {
  return static_cast<int32_t>(static_cast<double>(x) * MoverBuild().countsPerInch / 1200.0);
}

void APaper::ReportEvent(uint32_t id, uint32_t datum) {
  postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, id, datum, 0U);
}

// A set-up while another's confirmations are counted replaces that count; its deadline
// goes with it (ReArm disarms before it arms: arming an armed timer is refused).
void APaper::Confirming(uint32_t sig, uint32_t expected) {
  m_setupResult = 0;
  m_confirmations = 0U;
  m_expectedConfirmations = expected;
  m_confirmingSignal = sig;
}

// Spreads one paper set-up record over the driven actors, then asks them to confirm. The settings
// are posted before the confirmation requests, so an actor that takes its messages in order has
// the settings when it confirms. The method does not wait: the answers come back to
// CountConfirmations while the machine stays in Idle, and the reply timer armed on the last line
// limits that wait. The offsets passed to R are byte offsets in the event, header included, so the
// first record word is at 4.
void APaper::SetupPaper(QP::QEvt const* e) {
  auto R = [e](uint32_t offset) { return RecordWord(e, offset); };
  LogTrace(g_log, __LINE__, "Paper ", "Request ", "Paper Setup ", 0U, 0U);
  if (R(72) > 2U) Q_onAssert("../Mov/gen/APaper", 1747);  // reported; the set-up goes on
  // The stacking speed follows the transport speed in word 72, except when word 104 is 2, where it
  // is fixed at 3.
  const uint32_t stackingSpeed = R(104) == 2U ? 3U : R(72);
  PostTo(TransportPeer(), TRANSPORT_DI_SET_SPEED_SIG, R(72), stackingSpeed);
  PostTo(FeedPeer(), FEED_DI_SET_PAGE_COUNT_SIG, R(12));
  m_runMode = R(20);
  PostTo(FeedPeer(), FEED_DI_SET_JAM_VAR_SIG, R(64));
  m_jamVariant = R(64) == 1U ? 1U : 0U;
  PostTo(FeedPeer(), FEED_DI_SET_ADF_TIMEOUT_SIG, R(4), R(8));
  // Kept for the later stop as well: Feeding passes it to the calculation of the feed stop limit.
  // The time from word 8 counts only when word 4 is 1; any other value gives 14400.
  m_adfTimeout = R(4) == 1U ? R(8) : 14400U;
  uint32_t gap1 = R(96);
  uint32_t gap2 = R(100);
  const uint32_t adder = R(104) == 2U ? 400U : 0U;
  // Word 92 is turned into a count that excludes the first one: 0 and 1 both give 0, and 3 gives
  // 2. Testing for less than 2 first keeps the unsigned subtraction from wrapping at 0.
  const uint32_t gapCount = R(92) < 2U ? 0U : R(92) - 1U;
  int32_t override = -1;
  (void)m_alterations.Get("GAP_ADJUST_OVERRIDE", override);  // always registered
  // The default -1 means that no override was given. The unsigned comparison also turns away other
  // negative values, because -2 becomes a very large number. For override 3 both gaps grow by 200
  // hundredths, so a gap of 150 becomes 350, or 3.5 inches, before it is converted to counts.
  if (override != -1 && static_cast<uint32_t>(override) < 10U) {
    gap1 += kGapOverride[override];
    gap2 += kGapOverride[override];
    LogTrace(g_log, __LINE__, "Gap ", "Override (gap1,gap2) ", gap1, gap2);
  }
  PostTo(FeedPeer(), FEED_DI_SET_GAP_MAG_SIG, 1U);
  PostTo(FeedPeer(), FEED_DI_SET_GAP_ADD_SIG, PaperCounts100(adder), PaperCounts100(adder));
  PostTo(FeedPeer(), FEED_DI_SET_GAP_SIG, PaperCounts100(gap1), PaperCounts100(gap2), gapCount);
  // Values 1 and 2 of word 104 both switch exit stacking on; value 2 also brings the adder of 400
  // hundredths, which is four inches. AdfHandling applies the same mapping when the mode changes
  // later, so the two have to stay in step. The value is kept because the transport start sends it
  // again.
  m_exitStacking = R(104) == 1U || R(104) == 2U ? 1U : 0U;
  PostTo(FeedPeer(), FEED_DI_SET_EXIT_STACKING_SIG, m_exitStacking);
  m_separation = R(108) == 1U ? 1U : 0U;
  PostTo(FeedPeer(), FEED_DI_SET_SEPARATION_SIG, m_separation);
  PostTo(FeedPeer(), FEED_DI_SET_ACTIVE_FEED_SIG, R(112));
  PostTo(FeedPeer(), FEED_DI_SET_SLEEVE_SIG, R(116) == 1U ? 1U : 0U);
  // Word 120 equal to 1 turns this off in any run mode. Otherwise it is on just for run mode 255,
  // so m_runMode must have been taken from the record before this line.
  PostTo(FeedPeer(), FEED_DI_SET_REKICK_SIG, R(120) == 1U ? 0U : (m_runMode == 255U ? 1U : 0U));
  m_maxDocumentLength = R(16);
  PostTo(FeedPeer(), FEED_DI_SET_MAX_PAGE_SIG, PaperCounts1200(R(16)));
  PostTo(FeedPeer(), FEED_DI_SET_HOLE_LENGTH_SIG, R(76) != 0U ? PaperCounts100(R(80)) : 0U);
  // Zero means off. Any other value is sent as on together with the value less one, so 3 in the
  // record goes out as 1 and 2.
  if (R(124) != 0U) {
    postToMailboxStd(g_pAMailboxSpc, this, SPC_SND_MODE_SIG, 1U, R(124) - 1U, 0U);
  } else {
    postToMailboxStd(g_pAMailboxSpc, this, SPC_SND_MODE_SIG, 0U, 0U, 0U);
  }
  // Any one of the three fields being 1 counts as printing. The flag decides whether the digit
  // count is believed, whether rollover may stop the feed and whether the patch position is sent
  // or zeroed.
  const bool printing = R(56) == 1U || R(60) == 1U || R(36) == 1U;
  uint32_t digits = R(32);
  if (!printing) {
    LogTrace(g_log, __LINE__, "WARN: ", "PrinterIndexDigits ignored when printing disabled ", R(32), 0U);
    digits = 9U;
  } else if (R(32) == 0U || R(32) > 9U) {
    LogTrace(g_log, __LINE__, "WARN: ", "PrinterIndexDigits is zero or too big ", R(32), 0U);
    digits = 9U;
  }
  // Computes the largest index with the given number of digits: 3 digits give 1000 less 1, which
  // is 999. Digits is between 1 and 9 at this point, and 9 gives 999999999, which still fits in 32
  // bits; ten digits would overflow, which is why larger values were replaced by 9 above.
  uint32_t maxIndex = 1U;
  for (uint32_t i = 0U; i < digits; ++i) maxIndex *= 10U;
  maxIndex -= 1U;
  PostTo(FeedPeer(), FEED_DI_SET_PRINTER_INDEX_SIG, R(28), maxIndex);
  LogTrace(g_log, __LINE__, "Printer ", "Setup (PrinterIndex,max) ", R(28), maxIndex);
  // The value -1 means that alterations were processed without a PRC_CONTINUEON_ROLLOVER entry;
  // then a printing run stops on rollover. The member starts at 1, so until the first alterations
  // have been processed the stop is not requested.
  const uint32_t stopOnRollover = m_rolloverSetting == -1 && printing ? 1U : 0U;
  PostTo(FeedPeer(), FEED_DI_SET_PRINTER_CTRL_SIG, 0U, PaperCounts1200(R(40)), stopOnRollover);
  if (printing) {
    PostTo(FeedPeer(), FEED_DI_SET_PATCH_INFO_SIG, R(44), R(48), R(52));
  } else {
    PostTo(FeedPeer(), FEED_DI_SET_PATCH_INFO_SIG, 0U, 0U, 0U);
  }
  // Transport, feed, UDDS and shutter make four confirmations. The fifth comes from the SND side
  // and is expected only once its alive message, the one with data0 176, has been seen. The
  // request is posted to that mailbox in both cases, but an expected answer from a side that is
  // not running would let the set-up end in a time-out.
  Confirming(SHARED_PARAM_RQ_SETUP_PAPER_SIG, m_sndCoreAlive != 0U ? 5U : 4U);
  PostTo(TransportPeer(), TRANSPORT_RQ_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_PAPER_SIG);
  PostTo(FeedPeer(), FEED_RQ_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_PAPER_SIG);
  PostTo(UddsPeer(), UDDS_RQ_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_PAPER_SIG);
  PostTo(ShutterPeer(), SHUTTER_RQ_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_PAPER_SIG);
  postToMailboxStd(g_pAMailboxSpc, this, SPC_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_PAPER_SIG, 0U, 0U);
  ReArm(kPaperSetupTicks);
}

// Sends the capture record on in the same pattern as the paper set-up: settings first, then the
// count, then the confirmation requests and the deadline. The lambda S reads a word as a signed
// number, because the front and rear adjustments may go either way.
void APaper::SetupCapture(QP::QEvt const* e) {
  auto R = [e](uint32_t offset) { return RecordWord(e, offset); };
  auto S = [e](uint32_t offset) { return PaperSignedCounts1200(static_cast<int32_t>(RecordWord(e, offset))); };
  PostTo(TransportPeer(), TRANSPORT_DI_SET_SPEED_ADJUST_SIG, R(48), R(52));
  PostTo(ShutterPeer(), SHUTTER_DI_SET_PAGELESS_SIG, R(4), R(8), R(12));
  // The same word goes to the shutter as the first pageless setting. The edge adjustments are sent
  // when it is 0; otherwise the feeder keeps the ones it had.
  if (R(4) == 0U) {
    postFeedCaptAdjFront(S(16), S(24), S(40));
    postFeedCaptAdjRear(S(20), S(28), S(44));
  }
  PostTo(FeedPeer(), FEED_DI_SET_CAPT_DPI_SIG, R(60));
  PostTo(FeedPeer(), FEED_DI_SET_CAM_SENSOR_SIG, R(32) == 1U ? 1U : 0U);
  // Three confirmations complete the count. CountConfirmations does not check who sent them, and
  // Idle adds one of its own when the background reports that it is in position.
  Confirming(SHARED_PARAM_RQ_SETUP_CAPT_SIG, 3U);
  PostTo(TransportPeer(), TRANSPORT_RQ_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_CAPT_SIG);
  PostTo(FeedPeer(), FEED_RQ_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_CAPT_SIG);
  PostTo(ShutterPeer(), SHUTTER_RQ_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_CAPT_SIG);
  ReArm(kCaptureSetupTicks);
}

// Called when the request is already in the deferred queue. It starts the path check that
// CheckUdds waits for; the deadline armed here survives the change from Idle to CheckUdds because
// neither step touches the timer.
void APaper::DeferMultifeed(QP::QEvt const* e) {
  // Deferred while the feeder checks the path; its recall is the set-up.
  LogTrace(g_log, __LINE__, "Defer ", "in Idle (sig,0) ", e->sig, 0U);
  PostTo(FeedPeer(), FEED_RQ_CHECK_PATH_SIG);
  ReArm(kUddsCheckTicks);
}

// Runs in CheckUdds, after the path was found clear and the deferred request came back. It works
// on a local copy of the record words, since a received event may be shared and must not be
// changed.
void APaper::SetupMultifeed(QP::QEvt const* e) {
  uint32_t R[11];  // words 4 to 44, changed by the override below
  for (uint32_t i = 0U; i < 11U; ++i) R[i] = RecordWord(e, 4U + 4U * i);
  // Maps a byte offset in the event to the copy: 24 becomes index 5. Valid offsets are 4 to 44 in
  // steps of four; 0 would wrap in the unsigned subtraction and anything above 44 lies past the
  // array.
  auto W = [&R](uint32_t offset) -> uint32_t& { return R[(offset - 4U) / 4U]; };
  int32_t override = -1;
  (void)m_alterations.Get("MISFEED_DETECTION_OVERRIDE", override);  // always registered
  // An override replaces the operator's choice as a whole. It becomes the sensitivity in word 16,
  // the length check in words 4 and 8 is zeroed, word 12 set to 8 selects the event ids 1121 and
  // 1127, and the three zone words set to 1 give the zone mask 7.
  if (override != -1) {
    W(16) = static_cast<uint32_t>(override);
    W(4) = 0U;
    W(8) = 0U;
    W(12) = 8U;
    W(24) = 1U;
    W(32) = 1U;
    W(40) = 1U;
  }
  // The fallback pair for a word 12 outside the table, the same pair as row 3. Such a value is
  // reported as a refused request, yet the set-up goes on with these ids, so the feeder still gets
  // a valid pair.
  uint32_t ids[2] = {1079U, 1123U};
  if (W(12) < 9U) {
    ids[0] = kDocumentHandling[W(12)][0];
    ids[1] = kDocumentHandling[W(12)][1];
  } else {
    ReportEvent(EVENT_REQUEST_REFUSED, 241U);
  }
  PostTo(FeedPeer(), FEED_DI_SET_MULTI_ERR_SIG, ids[0], ids[1]);
  PostTo(FeedPeer(), FEED_DI_SET_MULTI_LEN_SIG, W(4), PaperCounts1200(W(8)));
  // Packs three switches into one mask, bit 0 from word 24, bit 1 from word 32 and bit 2 from word
  // 40. With words 24 and 40 at 1 and word 32 at 0 the mask is 5. Only the exact value 1 switches
  // a zone on.
  const uint32_t zones = (W(24) == 1U ? 1U : 0U) | (W(32) == 1U ? 2U : 0U) | (W(40) == 1U ? 4U : 0U);
  PostTo(UddsPeer(), UDDS_DI_SET_SENSITIVITY_SIG, W(16), zones, PaperCounts1200(W(20)));
  // The UDDS and feed actors are asked to confirm, which makes two. The third is the answer to the
  // readiness check posted below: Idle turns it into a confirmation from this actor itself, with
  // result 0 when ready and -1 when not. CheckUdds must therefore have gone back to Idle by then,
  // or pass that answer up to it.
  Confirming(SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG, 3U);
  PostTo(UddsPeer(), UDDS_RQ_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG);
  PostTo(FeedPeer(), FEED_RQ_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG);
  PostTo(UddsPeer(), UDDS_DI_MINI_CAL_ENABLE_SIG);
  PostTo(UddsPeer(), UDDS_RQ_CHECK_IF_READY_SIG);
  ReArm(kMultifeedSetupTicks);
}

// Counts the confirmations of the current set-up and answers the controller when the last one is
// in. Data0 is the request being confirmed, data1 the sender and data2 its result, where 0 is
// success. A failure does not end the count early; the controller gets one answer, carrying the
// latest non-zero result or 0.
void APaper::CountConfirmations(QP::QEvt const* e) {
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  const uint32_t s = m->data0;
  const uint32_t a = m->data1;
  const int32_t r = static_cast<int32_t>(m->data2);
  if (r != 0) {
    m_setupResult = r;
    LogTrace(g_log, __LINE__, "Paper ", "BAD ", "Reply ", "(actor,result) ", a, static_cast<uint32_t>(r));
  }
  LogTrace(g_log, __LINE__, "Paper ", "Reply ", "Confirm (sig,actor) ", s, a);
  if (s != m_confirmingSignal) {
    // Not counted, so it cannot complete a count either: a stray confirmation after a
    // complete count (or before any set-up) would answer the controller once more.
    LogTrace(g_log, __LINE__, "ERROR: ", "Paper ", "Reply ", "Unexpected (sig,actor) ", s, a);
    return;
  }
  ++m_confirmations;
  // Compares for equality, so a further confirmation after a complete count, say a sixth of five,
  // moves past the number and does not answer again.
  if (m_confirmations != m_expectedConfirmations) return;
  const uint32_t result = static_cast<uint32_t>(m_setupResult);
  switch (s) {
    case SHARED_PARAM_RQ_SETUP_PAPER_SIG:
      // The posted signal is taken up after this step, when Idle starts the active feed and arms
      // the timer anew. The Disarm at the end of this method therefore stops the set-up's deadline
      // and not that later one.
      postStd(PAPER_DI_START_ACTIVE_FEED_SIG);
      postToMailboxStd(g_pAMailbox, this, SHARED_IPCONTROLLER_RP_SETUP_SIG, result, 0U, 0U);
      break;
    case SHARED_PARAM_RQ_SETUP_CAPT_SIG:
      postToMailboxStd(g_pAMailbox, this, SHARED_IPCONTROLLER_RP_SETUP_CAPT_SIG, result, 0U, 0U);
      break;
    case SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG:
      postToMailboxStd(g_pAMailbox, this, SHARED_IPCONTROLLER_RP_SETUP_SIG, result, 0U, 0U);
      break;
    default: LogTrace(g_log, __LINE__, "ERROR: ", "Paper ", "Reply ", "Unexpected at count (sig,actor) ", s, a); break;
  }
  m_replyTimer.Disarm();
}

// Reports the time-out but sends no set-up reply and leaves the count as it stands. Confirmations
// that arrive later in Idle can still complete it, and the controller is then answered from
// CountConfirmations.
void APaper::SetupTimedOut() {
  ReportEvent(EVENT_SETUP_REPLY_TIMEOUT, m_confirmingSignal);
  Print("ERROR: Timed out waiting for Reply\n");
  LogTrace(g_log, __LINE__, "ERROR: ", "Timeout ", "Reply ", "Setup (sig,0) ", m_confirmingSignal, 0U);
  m_replyTimer.Disarm();
}

// Takes in a text of named overrides and hands the values to the UDDS and SND sides. The
// GAP_ADJUST_OVERRIDE and MISFEED_DETECTION_OVERRIDE values are not sent from here; the paper and
// multifeed set-ups read them when they run, so a new text takes effect there at the next set-up.
void APaper::ProcessAlterations(QP::QEvt const* e) {
  // The mailbox passed the event only when the announced text arrived whole.
  const uint32_t length = RecordWord(e, 4U);
  const uint32_t block = e->poolId_ != 0U ? QP::QF_pool_[e->poolId_ - 1U].getBlockSize() : 0U;
  // The text starts 8 bytes into the event, after the header and the length word. Checking that
  // the block holds at least 8 bytes first keeps the subtraction from wrapping; a 64-byte block
  // then accepts up to 56 bytes of text. An event from no pool has block 0 and is refused. After a
  // refusal the values already held are sent on.
  if (block >= 8U && length <= block - 8U) {
    m_alterations.Parse(reinterpret_cast<const char*>(e) + 8U, length);
  } else {
    LogTrace(g_log, __LINE__, "ERROR: ", "Alterations ", "longer than the event (len,0) ", length, 0U);
  }
  EUddsConfiguration* const c = Q_NEW(EUddsConfiguration, UDDS_DI_SET_CONFIGURATION_SIG);
  if (c != nullptr) {  // an empty pool is the framework's assertion
    uint32_t words[kPaperUddsAlterations];
    for (uint32_t i = 0U; i < kPaperUddsAlterations; ++i) {
      int32_t v = -1;
      (void)m_alterations.Get(kPaperAlterationNames[i], v);  // always registered
      words[i] = static_cast<uint32_t>(v);
    }
    static_assert(sizeof words == sizeof c->config, "19 words");
    memcpy(&c->config, words, sizeof words);
    // A new event has no owner until it is posted. If there is no actor to post it to, it is
    // handed to the framework's collector, otherwise its block would be lost to the pool.
    if (g_pAUdds != nullptr) {
      (void)g_pAUdds->POST(c, this);
    } else {
      QP::QF::gc(c);
    }
  }
  ESndThresholds* const t = Q_NEW(ESndThresholds, SPC_SND_THRESHOLDS_SIG);
  if (t != nullptr) {
    for (uint32_t i = 0U; i < kPaperSndAlterations; ++i) {
      t->values[i] = -1;
      (void)m_alterations.Get(kPaperAlterationNames[kPaperUddsAlterations + i], t->values[i]);
    }
    postToMailbox(g_pAMailboxSpc, t, this);
  }
  (void)m_alterations.Get("PRC_CONTINUEON_ROLLOVER", m_rolloverSetting);
}

// Changes the stacking mode without a whole set-up. Mode 2 adds four inches to both gaps, any
// other mode removes the adder; modes 1 and 2 keep exit stacking on. There is no confirmation
// count, so the controller gets no answer from here.
void APaper::AdfHandling(QP::QEvt const* e) {
  const uint32_t mode = static_cast<const EStdMsg*>(e)->data0;
  const uint32_t adder = mode == 2U ? 400U : 0U;
  LogTrace(g_log, __LINE__, "ADF Handling Adjusted (adf,gapmag) ", mode, 1U);
  PostTo(FeedPeer(), FEED_DI_SET_GAP_MAG_SIG, 1U);
  PostTo(FeedPeer(), FEED_DI_SET_GAP_ADD_SIG, PaperCounts100(adder), PaperCounts100(adder));
  m_exitStacking = mode == 1U || mode == 2U ? 1U : 0U;
  PostTo(FeedPeer(), FEED_DI_SET_EXIT_STACKING_SIG, m_exitStacking);
}

// The starting values matter for requests that come before the first set-up: full transport speed
// and a feed time-out of 120 enter the stop limits, and run mode 0 starts neither the calibration
// nor the microphone test.
APaper::APaper()
    : AFirstPiece("Paper ", kActorId, "../Mov/gen/APaper", Q_STATE_CAST(&APaper::Initial)),
      m_replyTimer(this, PAPER_TIMEOUT_SIG),
      m_initTimer(this, PAPER_INIT_TIMEOUT_SIG, 0U),
      m_expectedReplies(0U),
      m_replies(0U),
      m_firmwareVersion(0U),
      m_description(),
      m_podOpen(0U),
      m_maxDocumentLength(0U),
      m_transportSpeed(MoverBuild().fullSpeed),
      m_confirmations(0U),
      m_expectedConfirmations(0U),
      m_confirmingSignal(0U),
      m_setupResult(0),
      m_powerOffPending(0U),
      m_lowPowerPending(0U),
      m_fpgaErrorIsr(),
      m_stopVariant(0U),
      m_feedStopVariant(0U),
      m_pauseKind(0U),
      m_jamVariant(0U),
      m_exitStacking(0U),
      m_rolloverSetting(1),
      m_runMode(0U),
      m_adfTimeout(120U),
      m_separation(0U),
      m_sndCoreAlive(0U),
      m_alterations(),
      m_deferred(),
      m_deferredStore() {
  // Registers each known name with -1 as the value for not given. The other methods rely on this
  // when they ignore the result of Get, and they read -1 as no override.
  for (const char* name : kPaperAlterationNames) m_alterations.Add(name, -1);
  // The framework's queue keeps its front event outside the ring: a ring of seven
  // holds the eight entries.
  m_deferred.init(m_deferredStore, kDeferredLength - 1U);
}

APaper::~APaper() {}

// Passing null for an actor puts the real one back in use. The four pointers are stored one after
// another, each atomic by itself, so a message handled during the call may see some new and some
// old peers; call it while the actor is quiet.
void APaper::SetPeers(ABaseActor* feed, ABaseActor* transport, ABaseActor* shutter, ABaseActor* udds) {
  g_peerFeed = feed;
  g_peerTransport = transport;
  g_peerShutter = shutter;
  g_peerUdds = udds;
}

// Subscribes before it sends the init reply, so a signal published as soon as that reply is taken
// up already reaches this actor. The machine then waits in Init for the announcement.
QP::QState APaper::Initial(void* const me, QP::QEvt const* const) {
  APaper* const self = Q_ME(APaper);
  LogTrace(g_log, __LINE__, "InitialTrans ", 0U, 0U);
  Print("Paper Initial\n");
  NamePaperSignals(self);
  QS_FUN_DICTIONARY(&APaper::Init);
  QS_FUN_DICTIONARY(&APaper::Ready);
  QS_FUN_DICTIONARY(&APaper::Idle);
  QS_FUN_DICTIONARY(&APaper::Busy);
  QS_FUN_DICTIONARY(&APaper::Prepare);
  QS_FUN_DICTIONARY(&APaper::CheckPath);
  QS_FUN_DICTIONARY(&APaper::Capture);
  QS_FUN_DICTIONARY(&APaper::Transport);
  QS_FUN_DICTIONARY(&APaper::Feed);
  QS_FUN_DICTIONARY(&APaper::Process);
  QS_FUN_DICTIONARY(&APaper::Pageless);
  QS_FUN_DICTIONARY(&APaper::Pages);
  QS_FUN_DICTIONARY(&APaper::Stop);
  QS_FUN_DICTIONARY(&APaper::Capturing);
  QS_FUN_DICTIONARY(&APaper::Transporting);
  QS_FUN_DICTIONARY(&APaper::Feeding);
  QS_FUN_DICTIONARY(&APaper::Distraction);
  QS_FUN_DICTIONARY(&APaper::PowerLowOff);
  QS_FUN_DICTIONARY(&APaper::Clearing);
  QS_FUN_DICTIONARY(&APaper::CheckFeedPath);
  for (QP::QSignal sig = 0x281U; sig <= 0x285U; ++sig) self->subscribe(sig);
  for (QP::QSignal sig = 0x301U; sig <= 0x30CU; ++sig) self->subscribe(sig);
  for (QP::QSignal sig = 0x312U; sig <= 0x316U; ++sig) self->subscribe(sig);
  self->subscribe(SHARED_FEED_DI_PAGE_PAUSE_SIG);
  self->subscribe(SHARED_FEED_DI_PAGE_RESUME_SIG);
  LogTrace(g_log, __LINE__, "Paper Application Init ", 0U, 0U);
  PostMainInitReply(kActorId);
  return Q_TRAN(&APaper::Init);
}

// Prints the start-up banner and, at the same time, fills the firmware version and description
// that ReplyVersion sends later. A version request that arrives before the announcement is
// therefore answered with the zeroed members. It ends by starting the one-shot delay after which
// Normal reports the actor alive.
void APaper::ReportVersion() {
  const MoverBuildConstants& build = MoverBuild();
  char description[kMoverDescriptionSize];
  MoverBuildDescription(description);
  const std::string date(kMoverBuildDate);
  const std::string time(kMoverBuildTime);
  Print("\n");
  Print("* * * * * * * * * * * * * * * * \n");
  Print("* Paper Control \n");
  Print("* * * * * * * * * * * * * * * * \n");
  LogTrace(g_log, __LINE__, "Build: DEBUG", 0U, 0U);
  Print("*       DEBUG BUILD             \n");
  LogTrace(g_log, __LINE__, "Version: ", "Firmware (TypeMajMinBuild,0) ", build.firmwareType, 0U);
  LogTrace(g_log, __LINE__, "Description: ", description, 0U, 0U);
  LogTrace(g_log, __LINE__, "Built: ", date.c_str(), " ", time.c_str(), 0U, 0U);
  {
    // One critical section covers the group, so lines printed by other threads that take the same
    // section cannot come between these.
    QP::QFCritSect cs;
    ConsolePrintf("* FW Version:    0x%6.6x\n", build.firmwareType);
    ConsolePrintf("* Description:   %s\n", description);
    ConsolePrintf("* Built:         %s %s\n", date.c_str(), time.c_str());
    ConsolePrintf("* * * * * * * * * * * * * * * * \n");
  }
  m_firmwareVersion = build.firmwareType;
  memcpy(m_description, description, sizeof m_description);
  {
    QP::QFCritSect cs;
    ConsolePrintf("* Sending Description:   %s\n", m_description);
    ConsolePrintf("* * * * * * * * * * * * * * * * \n");
    ConsolePrintf("* QP QEP Version:%s\n", kFrameworkVersion);
    ConsolePrintf("* QP QF Version: %s\n", kFrameworkVersion);
    ConsolePrintf("* QP QS Version: %s\n", kFrameworkVersion);
  }
  LogTrace(g_log, __LINE__, "Version: ", "QP XYZZ (MajMinRR, 0) ", 593U, 0U);
  const uint32_t v = CFpgaRegisters(1U).read();
  LogTrace(g_log, __LINE__, "Version: ", "FPGA (0x00MajMinBuild, 0) ", v & 0x00FFFFFFU, 0U);
  {
    QP::QFCritSect cs;
    // The register packs the version in its low three bytes, so 0x00010203 is printed as 0x1.2.3.
    // The top byte is masked off in the trace above and is not printed here.
    ConsolePrintf("* FPGA Version:  0x%X.%X.%X\n", (v >> 16) & 0xFFU, (v >> 8) & 0xFFU, v & 0xFFU);
    ConsolePrintf("* * * * * * * * * * * * * * * * \n");
    ConsolePrintf("\n");
  }
  // An interval of 0 makes the timer fire once. Its signal is handled by Normal, which the caller
  // enters directly after this method returns.
  m_initTimer.armX(kAliveDelayTicks, 0U);
  Print("MOV Alive in 5\n");
  LogTrace(g_log, __LINE__, "MOV Alive in 5", 0U, 0U);
}

void APaper::ReplyVersion(QP::QSignal sig) {
  LogTrace(g_log, __LINE__, "Request Version Message ", m_name, "(id,sig) ", kActorId, sig);
  EVersionReply* const e = Q_NEW(EVersionReply, SHARED_FILEMGR_RP_MOV_VERSION_INFO_SIG);
  if (e == nullptr) return;  // the empty pool is the framework's assertion
  e->firmwareVersion = m_firmwareVersion;
  memcpy(e->description, m_description, sizeof e->description);
  postToMailbox(g_pAMailbox, e, this);
}

// Writes the requested log to a file and tells the controller how many bytes there are to read. A
// kind of 4 writes nothing and is answered with length 0, the same length that reports a failed
// write, so the controller gets exactly one answer for each request.
void APaper::ReplyTrace(QP::QEvt const* e) {
  const uint32_t kind = static_cast<const EStdMsg*>(e)->data0;
  LogTrace(g_log, __LINE__, "Request Trace ", m_name, "(id,sig) ", kActorId, e->sig);
  if (kind == 0U) LogTrace(g_log, __LINE__, "Dump dls MOV tracelog ", 0U, 0U);
  if (kind == 2U) LogTrace(g_log, __LINE__, "Dump dls MOV Doc Lengths Log ", 0U, 0U);
  if (kind == 3U) LogTrace(g_log, __LINE__, "Dump dls MOV Patch Log ", 0U, 0U);
  uint32_t written = 0U;
  if (kind != 4U) {
    const std::string text = PaperTraceText(kind);
    LogTrace(g_log, __LINE__, "MOV UDDS Log size", static_cast<uint32_t>(text.size()), 0U);
    if (!PaperWriteTraceFile(text.data(), text.size(), &written)) {
      // Not reported as written: the controller must not read a file that is not there.
      LogTrace(g_log, __LINE__, "ERROR: ", "Trace file not written (len,0) ", static_cast<uint32_t>(text.size()), 0U);
      written = 0U;
    }
  }
  postToMailboxStd(g_pAMailbox, this, SHARED_IPCONTROLLER_RP_TRACE_SIG, 0U, written, 0U);
}

// The process ends for the data 2, 1, 0 and for no other combination; everything else is printed
// and logged. The explicit flush is needed because _exit does not write out buffered standard
// output.
void APaper::Terminate(QP::QEvt const* e) {
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  {
    QP::QFCritSect cs;
    ConsolePrintf("APaper Terminate (0x%x) ", static_cast<unsigned>(e->sig));
    ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
  }
  LogTrace(g_log, __LINE__, "APaper Terminate ", m->data0, m->data1);
  if (m->data0 == 2U && m->data1 == 1U && m->data2 == 0U) {
    // No exit handlers: they would destroy objects other actor threads still use.
    (void)fflush(stdout);  // the console's last lines; nothing else can be done about a failure
    _exit(0);
  }
}

// The format is given to the printer with the signal as its one argument, so it must contain
// exactly one conversion for an unsigned number. It also reads three data words, so the event has
// to be a standard message.
void APaper::LogOnly(const char* format, const char* label, QP::QEvt const* e) {
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  {
    QP::QFCritSect cs;
    ConsolePrintf(format, static_cast<unsigned>(e->sig));
    ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
  }
  LogTrace(g_log, __LINE__, label, m->data0, m->data1);
}

// Prints a read reply on one console block. The register length chooses the heading: 0 shows no
// command byte, 1 shows one, and anything longer shows the first two. A reply without data stops
// after the signal number, and the early return still releases the critical section through its
// destructor.
void APaper::PrintI2cRead(QP::QEvt const* e) {
  const EI2cMsg* const m = static_cast<const EI2cMsg*>(e);
  QP::QFCritSect cs;
  ConsolePrintf("APaper I2C Read (0x%X) ", static_cast<unsigned>(e->sig));
  if (m->dataLength == 0U) return;
  ConsolePrintf("%s", m->deviceId == 0U ? "CODEC: " : "Other Device (add to list): ");
  if (m->regLength == 1U) {
    ConsolePrintf("devId, cmd, nbytes (0x%x,0x%x,0x%x)\n", m->deviceId, m->regBytes[0], m->dataLength);
  } else if (m->regLength == 0U) {
    ConsolePrintf("devId, nbytes (0x%x,0x%x)\n", m->deviceId, m->dataLength);
  } else {
    ConsolePrintf("devId, cmd[0,1], nbytes (0x%x,[0x%x,0x%x],0x%x)\n", m->deviceId, m->regBytes[0], m->regBytes[1],
                  m->dataLength);
  }
  // The count is the reply's own; never read past the data it carries.
  const uint32_t n = m->dataLength < EI2cMsg::kDataSize ? m->dataLength : EI2cMsg::kDataSize;
  // A reply may point to its data or carry it inside the event; the pointer is used when there is
  // one. The clamp above applies to both, so a longer external block is shown up to kDataSize
  // bytes.
  const uint8_t* const data = m->dataPtr != nullptr ? m->dataPtr : m->data;
  for (uint32_t i = 0U; i < n; ++i) ConsolePrintf(" 0x%x", data[i]);
  ConsolePrintf("\n\n");
}

void APaper::PodOpened() {
  m_podOpen = 1U;
  postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, EVENT_POD_OPENED, 0U, 0U);
  LogTrace(g_log, __LINE__, "Pod open (or path blocked) ", 0U, 0U);
  Print("Pod open (or path blocked)\n");
  postToMailboxStd(g_pAMailbox, this, SHARED_IPCONTROLLER_NT_POD_OPENED_SIG, 0U, 0U, 0U);
}

// Reverses PodOpened: a start request is accepted again once m_podOpen is 0. The four ids are
// cleared on the panel first, then UDDS is initialised with the current jam variant. With
// raiseGates true the posted signal leads Idle into CheckFeedPath. Clearing passes false, since a
// check is already under way there, and it would discard the signal anyway.
void APaper::PodClosed(bool raiseGates) {
  m_podOpen = 0U;
  for (uint32_t id : {1104U, 1135U, 1131U, 1016U}) {
    postToMailboxStd(g_pAMailboxDash, this, SHARED_DASH_DI_CLEAR_EVENT_ID_SIG, id, 0U, 0U);
  }
  PostTo(UddsPeer(), UDDS_DI_INITIALIZE_SIG, m_jamVariant);
  postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, EVENT_PATH_CLEAR, 0U, 0U);
  LogTrace(g_log, __LINE__, "Pod closed (or path clear) ", 0U, 0U);
  Print("Pod closed (or path clear)\n");
  postToMailboxStd(g_pAMailbox, this, SHARED_IPCONTROLLER_NT_POD_CLOSED_SIG, 0U, 0U, 0U);
  if (raiseGates) postStd(PAPER_DI_CLEAR_RAISE_GATES_SIG);
}

// Keeps an event for a later state; a recall puts the oldest one at the front of this actor's own
// queue. When the deferred queue is full the event is not kept and a trace line, marked with the
// given level, is what remains of it.
void APaper::DeferEvent(QP::QEvt const* e, const char* where, const char* level) {
  if (defer(&m_deferred, e)) {
    LogTrace(g_log, __LINE__, "Defer ", where, e->sig, 0U);
  } else {
    LogTrace(g_log, __LINE__, level, "Defer ", " failed no space (sig,0) ", e->sig, 0U);
  }
}

void APaper::ReArm(uint32_t ticks) { m_replyTimer.Arm(ticks); }

// Sorts out the reply timer's signal before a state sees it. Disarming or re-arming cannot take
// back a time-out that is already queued; without this filter such a leftover would look like the
// deadline of the wait now running and end it early. Other events go straight to the state
// machine.
void APaper::dispatch(QP::QEvt const* const e) {
  if (m_replyTimer.Is(e)) {
    switch (m_replyTimer.Received()) {
      case WaitTimer::Fire::kStale:
        LogTrace(g_log, __LINE__, "Ignore ", "stale reply timer ", m_replyTimer.StaleCount(), 0U);
        return;
      case WaitTimer::Fire::kNotArmed:
        LogTrace(g_log, __LINE__, "Ignore ", "reply timer not armed ", 0U, 0U);
        return;
      case WaitTimer::Fire::kCurrent: break;
    }
  }
  AFirstPiece::dispatch(e);
}

// Runs on each real entry into Idle, also after a refused start, and settles what had to wait for
// the machine to be at rest. The low-power flag is cleared before its reply is posted, so one
// request gets one answer. The return from CheckUdds does not come through here, because that
// state lies inside Idle.
void APaper::IdleEntry() {
  LogTrace(g_log, __LINE__, "Enter:", "Idle ", 0U, 0U);
  if (m_powerOffPending != 0U) {
    Print("Off\n");
    postStd(SHARED_PAPER_RQ_TURN_POWER_OFF_SIG);
  }
  if (m_lowPowerPending != 0U) {
    m_lowPowerPending = 0U;
    Print("Handled deferred Low Power\n");
    postToMailboxStd(g_pAMailbox, this, SHARED_IPCONTROLLER_RP_POWER_LOW_SIG, 1U, 0U, 0U);
  }
  PostTo(TransportPeer(), TRANSPORT_DI_RELAX_SIG);
  PostTo(UddsPeer(), UDDS_DI_SET_IDLE_CONFIG_SIG);
}

// Prepares a run but makes no transition itself; Idle looks at m_podOpen again afterwards and
// picks the next state. With the pod open it returns before the UDDS check is requested and before
// the timer is armed, so nothing is left pending.
void APaper::StartRequest(QP::QEvt const* e) {
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  const uint32_t counts = PaperCounts1200(m->data0);
  // A length that converts to 0 means no change, and the maximum from the last set-up stays in
  // force. Otherwise the stored value stays in 1/1200 inch, as the stop limit calculation receives
  // it, while the feeder gets counts.
  if (counts != 0U) {
    m_maxDocumentLength = m->data0;
    PostTo(FeedPeer(), FEED_DI_SET_MAX_PAGE_SIG, counts);
    LogTrace(g_log, __LINE__, "Updated ", "Max ", "Doc ", "(maxlen dx) ", counts, 0U);
  }
  m_pauseKind = static_cast<uint8_t>(m->data1 & 0xFFU);
  if (m_podOpen == 1U) {
    ReportEvent(EVENT_POD_OPEN_ON_START, 2U);
    LogTrace(g_log, __LINE__, "ERROR: ", "Pod is open on start request ", 0U, 0U);
    return;
  }
  LogTrace(g_log, __LINE__, "---- ", "Start ", "(maxlen, pause kind) ", m_maxDocumentLength, m_pauseKind);
  PostTo(UddsPeer(), UDDS_RQ_CHECK_IF_READY_SIG);
  // A set-up's count may still hold the timer: its older deadline would end the path
  // check early (ReArm disarms first).
  ReArm(kStartCheckTicks);
  // Clears what the previous stop asked for. If the feeder stops by itself in this run, Pages goes
  // to Transporting without a stop request, and an old variant would then decide how the transport
  // stops.
  m_stopVariant = 0U;
  m_feedStopVariant = 0U;
}

void APaper::RecordStop(QP::QEvt const* e) {
  m_stopVariant = static_cast<const EStdMsg*>(e)->data0;
  m_feedStopVariant = static_cast<const EStdMsg*>(e)->data1;
}

// Sends the halt to the four driven actors and sets up the count of their replies; Busy counts
// them. The deadline is not armed here, because leaving a state such as Feed or Feeding disarms
// the timer during the transition that follows. The flag lets Busy's entry arm it once those exits
// are done.
void APaper::Halt() {
  m_replyTimer.Disarm();
  (void)DiscardDeferred("canceled on halt ");
  m_replies = 0U;
  m_expectedReplies = kHaltReplies;
  PostTo(FeedPeer(), FEED_RQ_HALT_SIG);
  PostTo(TransportPeer(), TRANSPORT_RQ_HALT_SIG);
  PostTo(ShutterPeer(), SHUTTER_RQ_HALT_SIG);
  PostTo(UddsPeer(), UDDS_RQ_HALT_SIG);
  m_haltLimitPending = true;  // armed by Busy's entry, after every exit on the way
}

void APaper::HaltReplied() {
  LogTrace(g_log, __LINE__, "---- ", "Halt ", 0U, 0U);
  m_replyTimer.Disarm();
}

// Takes the oldest deferred event out and discards it. A set-up request among them is
// answered -1: the controller waits for every set-up's answer.
bool APaper::DiscardDeferred(const char* where) {
  QP::QEvt const* const e = m_deferred.get();
  if (e == nullptr) return false;
  LogTrace(g_log, __LINE__, "Defer ", where, 0U, 0U);
  if (IsSetupRequest(e->sig)) {
    const QP::QSignal reply = e->sig == SHARED_PARAM_RQ_SETUP_CAPT_SIG ? SHARED_IPCONTROLLER_RP_SETUP_CAPT_SIG
                                                                       : SHARED_IPCONTROLLER_RP_SETUP_SIG;
    postToMailboxStd(g_pAMailbox, this, reply, static_cast<uint32_t>(-1), 0U, 0U);
    LogTrace(g_log, __LINE__, "Defer ", "discarded setup answered (sig,0) ", e->sig, 0U);
  }
  QP::QF::gc(e);
  return true;
}

// Finds an event by its address, wherever it stands in the queue. With A, W and B queued and W
// wanted, A goes to the back, W is kept out, B goes to the back, and A, B remain in order. If it
// is not found the queue has gone round once and is unchanged. The caller takes over the queue's
// reference and must release it.
QP::QEvt const* APaper::TakeDeferred(QP::QEvt const* which) {
  if (which == nullptr) return nullptr;
  QP::QEvt const* taken = nullptr;
  // Every entry once round: which stays out, the others go back in their order.
  const uint32_t entries = kDeferredLength - m_deferred.getNFree();
  // The number of entries is fixed before the loop, because the loop itself takes out and puts
  // back; a loop until empty would not end.
  for (uint32_t i = 0U; i < entries; ++i) {
    QP::QEvt const* const e = m_deferred.get();
    if (e == nullptr) break;
    if (taken == nullptr && e == which) {
      taken = e;
      continue;
    }
    (void)m_deferred.post(e, QP::QF_NO_MARGIN);  // room: it was just taken
    QP::QF::gc(e);                               // the queue holds its own reference again
  }
  return taken;
}

// Shared by the normal reply and the time-out in Transporting, so the printer is disabled and the
// special modes are ended either way. Run mode 2 matches the calibration started in Feed, and mode
// 7 the microphone test started in Transport.
void APaper::TransportStopped() {
  postToMailboxStd(g_pAMailboxPrc, this, SHARED_PRINTER_DI_DISABLE_SIG, 0U, 0U, 0U);
  LogTrace(g_log, __LINE__, "Printer ", "Disable ", 0U, 0U);
  if (m_runMode == 2U) {
    PostTo(UddsPeer(), UDDS_DI_STOP_CALIBRATION_SIG);
    LogTrace(g_log, __LINE__, "UDDS Cal stopped ", 0U, 0U);
  } else if (m_runMode == 7U) {
    postToMailboxStd(g_pAMailboxSpc, this, SPC_SND_MIC_TEST_STOP_SIG, 0U, 0U, 0U);
    LogTrace(g_log, __LINE__, "SND Mic test stopped, request results ", 0U, 0U);
  }
}

QP::QState APaper::Ready(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  const QP::QSignal sig = e->sig;
  // The cast is made for every event, including ones that are not standard messages. The fields
  // may be read just in the cases whose signals carry standard data; reading them elsewhere could
  // run past a smaller event.
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  // Handles a set-up in any state that does not deal with it itself, for instance during a run.
  // The request waits until Clearing, Process or Capturing recalls an event, and each recall
  // brings back one.
  if (IsSetupRequest(sig)) {
    if (self->defer(&self->m_deferred, e)) {
      LogTrace(g_log, __LINE__, "Defer ", "in Normal (sig,0) ", sig, 0U);
    } else {
      LogTrace(g_log, __LINE__, "ERROR: ", "Defer ", " failed no space (sig,0) ", sig, 0U);
    }
    return Q_HANDLED();
  }
  switch (sig) {
    case SHARED_PAPER_RQ_VERSION_INFO_SIG: self->ReplyVersion(sig); return Q_HANDLED();
    case SHARED_PAPER_RQ_TRACE_SIG: self->ReplyTrace(e); return Q_HANDLED();
    case SHARED_PAPER_DI_TERMINATE_SIG: self->Terminate(e); return Q_HANDLED();
    case SHARED_PAPER_NT_PING_SIG:
    case PAPER_PING_SIG: self->LogOnly("APaper Ping (0x%X) ", "APaper Ping ", e); return Q_HANDLED();
    case SHARED_PAPER_NT_ALIVE_SIG:
      self->LogOnly("APaper Received Alive (0x%X) ", "APaper Received Alive ", e);
      if (m->data0 == 176U) {
        self->m_sndCoreAlive = 1U;
        LogTrace(g_log, __LINE__, "SPC is Alive ", 0U, 0U);
      }
      return Q_HANDLED();
    case SHARED_PAPER_NT_READY_SIG: self->LogOnly("APaper NT Ready (0x%X) ", "APaper NT ready ", e); return Q_HANDLED();
    case SHARED_PAPER_RP_ACK_SIG: self->LogOnly("APaper Ack (0x%X) ", "APaper Ack ", e); return Q_HANDLED();
    case SHARED_PAPER_RP_MIC_TEST_RESULT_SIG:
      postToMailboxStd(g_pAMailbox, self, SHARED_EVENTMGR_NT_EVENT_SIG, m->data0 == 0U ? 6020U : 6019U, 0U, 0U);
      LogTrace(g_log, __LINE__, "SND ", "Calibration ", "Mic (result,0) ", m->data0, 0U);
      return Q_HANDLED();
    case I2C_READ_MESSAGE_SIG: self->PrintI2cRead(e); return Q_HANDLED();
    case SHARED_PARAM_DI_PROCESS_ALTERATIONS_SIG: self->ProcessAlterations(e); return Q_HANDLED();
    case SHARED_PAPER_DI_ADF_HANDLING_SIG: self->AdfHandling(e); return Q_HANDLED();
    case PAPER_POD_OPEN_SIG: self->PodOpened(); return Q_HANDLED();
    case PAPER_POD_CLOSED_SIG: self->PodClosed(true); return Q_HANDLED();
    case SHARED_PAPER_DI_STOP_TRANSPORT_SIG:
      // Outside a run the whole stop sequence runs and ends in Idle.
      self->RecordStop(e);
      LogTrace(g_log, __LINE__, "Stop ", "Requested already stopping (stopvar,0) ", m->data0, 0U);
      // Goes through Busy and Stop into Feeding, so the controller also gets its transport-stopped
      // message when Busy is left at the end, even though no run was going on.
      return Q_TRAN(&APaper::Feeding);
    case SHARED_PAPER_DI_HALT_TRANSPORT_SIG:
      // Taken here: from inside Busy every active state and Busy itself are left first.
      self->Halt();
      return Q_TRAN(&APaper::Busy);
    case PAPER_RP_UDDS_READY_SUCCESS_SIG:
      LogTrace(g_log, __LINE__, "UDDS ready success (unexpected) ", 0U, 0U);
      return Q_HANDLED();
    case PAPER_RP_UDDS_READY_FAIL_SIG:
      LogTrace(g_log, __LINE__, "UDDS ready fail (unexpected) ", 0U, 0U);
      return Q_HANDLED();
    case SHARED_FEED_DI_PAGE_PAUSE_SIG:
    case SHARED_FEED_DI_PAGE_RESUME_SIG:
    case SHARED_PAPER_DI_CLEAR_PATH_SIG:
    case PAPER_RP_TRANS_ENERGIZED_SIG:
    case PAPER_DI_CLEAR_RAISE_GATES_SIG:
    case PAPER_DI_RAISE_GATES_SIG:
    case PAPER_DI_START_ACTIVE_FEED_SIG: return Q_HANDLED();
    default: break;
  }
  // The framework sends its reserved signals to find a state's parent and to run entry, exit and
  // initial actions. They must be answered with the parent state; treating them as dropped
  // messages would break its walk up the hierarchy. Everything above them ends here and goes no
  // further.
  if (sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  {
    QP::QFCritSect cs;
    ConsolePrintf("%sDropped Message (0x%X)\n", self->m_name, static_cast<unsigned>(sig));
  }
  LogTrace(g_log, __LINE__, "Dropped Message ", self->m_name, "(id,sig) ", kActorId, sig);
  return Q_HANDLED();
}

// The state before the announcement. Set-ups are refused at once with -1 instead of being
// deferred, each with the reply signal that belongs to its kind. Stop and halt are swallowed,
// since Ready would otherwise start a stop sequence or a halt on actors that have not been brought
// up.
QP::QState APaper::Init(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  const QP::QSignal sig = e->sig;
  if (IsSetupRequest(sig)) {
    const QP::QSignal reply =
        sig == SHARED_PARAM_RQ_SETUP_CAPT_SIG ? SHARED_IPCONTROLLER_RP_SETUP_CAPT_SIG : SHARED_IPCONTROLLER_RP_SETUP_SIG;
    postToMailboxStd(g_pAMailbox, self, reply, static_cast<uint32_t>(-1), 0U, 0U);
    LogTrace(g_log, __LINE__, "ERROR: ", "Paper ", "Setup Request rejected in Busy(sig,result) ", sig,
             static_cast<uint32_t>(-1));
    return Q_HANDLED();
  }
  switch (sig) {
    case PAPER_DI_ANNOUNCE_SIG: self->ReportVersion(); return Q_TRAN(&APaper::Normal);
    case PAPER_NT_UDDS_VERSION_INFO_SIG:
    case PAPER_NT_ELEVATOR_VERSION_INFO_SIG:
    case PAPER_NT_SND_VERSION_INFO_SIG:
    case PAPER_NT_PDMD_VERSION_INFO_SIG: {
      const EStdMsg* const m = static_cast<const EStdMsg*>(e);
      QP::QFCritSect cs;
      ConsolePrintf("APaper Version from subsystem (0x%x) ", static_cast<unsigned>(sig));
      ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
      return Q_HANDLED();
    }
    case PAPER_POD_OPEN_SIG:
    case PAPER_POD_CLOSED_SIG:
    case SHARED_PAPER_DI_STOP_TRANSPORT_SIG:
    case SHARED_PAPER_DI_HALT_TRANSPORT_SIG:
    case PAPER_RP_FEED_STOPPED_SIG:
    case PAPER_RP_TRANS_STOPPED_SIG:
    case PAPER_RP_CAPT_STOPPED_SIG: return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&APaper::Ready);
}

QP::QState APaper::Normal(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "Normal ", 0U, 0U); return Q_HANDLED();
    // The alive delay has run out. Each request raises the expected count as it is posted, so a
    // further actor added here needs no separate constant. Resetting m_replies last does no harm,
    // because this actor handles the replies only after the current step has finished.
    case PAPER_INIT_TIMEOUT_SIG:
      postToMailboxStd(g_pAMailbox, self, SHARED_IPCONTROLLER_NT_ALIVE_SIG, 1U, 0U, 0U);
      self->m_expectedReplies = 0U;
      PostTo(ShutterPeer(), SHUTTER_RQ_POWER_NORMAL_SIG);
      ++self->m_expectedReplies;
      PostTo(FeedPeer(), FEED_RQ_POWER_NORMAL_SIG);
      ++self->m_expectedReplies;
      PostTo(UddsPeer(), UDDS_RQ_POWER_NORMAL_SIG);
      ++self->m_expectedReplies;
      self->m_replies = 0U;
      return Q_HANDLED();
    case PAPER_RP_POWER_NORMAL_SIG: {
      ++self->m_replies;
      LogTrace(g_log, __LINE__, "Paper ", "Reply ", "Normal (sig,id) ", e->sig, static_cast<const EStdMsg*>(e)->data0);
      if (self->m_replies != self->m_expectedReplies) return Q_HANDLED();
      // Reached with the last power reply. The timer is armed before the transition because
      // CheckFeedPath does not arm it on entry, and the path check then leads to Idle for the
      // first time.
      PostTo(FeedPeer(), FEED_RQ_CHECK_PATH_SIG);
      self->ReArm(kPathCheckTicks);
      return Q_TRAN(&APaper::CheckFeedPath);
    }
    default: break;
  }
  if (IsStoppedReply(e->sig)) return Q_HANDLED();
  return Q_SUPER(&APaper::Ready);
}

QP::QState APaper::Idle(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: self->IdleEntry(); return Q_HANDLED();
    case SHARED_PAPER_RQ_TURN_POWER_OFF_SIG:
      postToMailboxStd(g_pAMailbox, self, SHARED_IPCONTROLLER_RP_TURN_POWER_OFF_SIG, 0U, 0U, 0U);
      return Q_TRAN(&APaper::PowerLowOff);
    case SHARED_PAPER_RQ_POWER_LOW_SIG:
      // The answer to the controller is delayed: the flag is set, the posted signal takes the
      // machine through CheckFeedPath to raise the gates, and IdleEntry sends the reply when it
      // comes back.
      self->m_lowPowerPending = 1U;
      self->postStd(PAPER_DI_RAISE_GATES_SIG, 1U);
      return Q_HANDLED();
    case SHARED_PAPER_DI_CLEAR_PATH_SIG:
      self->ReArm(kClearPathTicks);
      PostTo(TransportPeer(), TRANSPORT_RQ_CLEAR_PATH_SIG);
      return Q_TRAN(&APaper::ClearPath);
    case PAPER_DI_CLEAR_RAISE_GATES_SIG:
      PostTo(FeedPeer(), FEED_RQ_CHECK_PATH_SIG);
      self->ReArm(kPathCheckTicks);
      return Q_TRAN(&APaper::CheckFeedPath);
    case PAPER_DI_RAISE_GATES_SIG: {
      const uint32_t trayCheck = static_cast<const EStdMsg*>(e)->data0 == 1U ? 1U : 0U;
      self->ReArm(kRaiseGatesTicks);
      PostTo(FeedPeer(), FEED_RQ_RAISE_GATES_SIG, trayCheck);
      LogTrace(g_log, __LINE__, "Request Raise Gates (ifTrayCheck,0) ", trayCheck, 0U);
      return Q_TRAN(&APaper::CheckFeedPath);
    }
    case PAPER_DI_START_ACTIVE_FEED_SIG:
      self->ReArm(kActiveFeedTicks);
      PostTo(FeedPeer(), FEED_RQ_ACTIVE_FEED_SIG);
      LogTrace(g_log, __LINE__, "Request Active Feed Jogger ", 0U, 0U);
      return Q_TRAN(&APaper::CheckFeedPath);
    case SHARED_PAPER_DI_START_TRANSPORT_SIG:
      self->StartRequest(e);
      // Reads the same flag that StartRequest tested, and nothing in between can change it, since
      // one event is handled to its end before the next.
      if (self->m_podOpen == 1U) return Q_TRAN(&APaper::Idle);  // refused: the entry action runs again
      return Q_TRAN(&APaper::CheckPath);
    case SHARED_PARAM_RQ_SETUP_PAPER_SIG: self->SetupPaper(e); return Q_HANDLED();
    case SHARED_PARAM_RQ_SETUP_CAPT_SIG: self->SetupCapture(e); return Q_HANDLED();
    case SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG:
      // Deferring first gives the queue a reference to the event, so the pointer kept below stays
      // valid after this step. Without that reference the event could be recycled as soon as the
      // handler returns.
      if (!self->defer(&self->m_deferred, e)) {
        // Not kept: answered at once, never by discarding another deferred request later.
        LogTrace(g_log, __LINE__, "ERROR: ", "Defer ", " failed no space (sig,0) ", e->sig, 0U);
        postToMailboxStd(g_pAMailbox, self, SHARED_IPCONTROLLER_RP_SETUP_SIG, static_cast<uint32_t>(-1), 0U, 0U);
        return Q_HANDLED();
      }
      self->DeferMultifeed(e);
      self->m_multifeedWaiting = e;  // the deferred queue holds it while the check runs
      return Q_TRAN(&APaper::CheckUdds);
    case PAPER_RP_SETUP_CONFIRM_SIG:
    case SHARED_PAPER_RP_SETUP_CONFIRM_SIG: self->CountConfirmations(e); return Q_HANDLED();
    // Outside a start the readiness answer belongs to a multifeed set-up. It is turned into a
    // confirmation from this actor, which is the third one that SetupMultifeed waits for.
    case PAPER_RP_UDDS_READY_SUCCESS_SIG:
      LogTrace(g_log, __LINE__, "UDDS ready success in idle ", 0U, 0U);
      self->postStd(PAPER_RP_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG, kActorId, 0U);
      return Q_HANDLED();
    case PAPER_RP_UDDS_READY_FAIL_SIG:
      LogTrace(g_log, __LINE__, "UDDS ready fail in idle ", 0U, 0U);
      self->postStd(PAPER_RP_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG, kActorId,
                    static_cast<uint32_t>(-1));
      return Q_HANDLED();
    case PAPER_RP_BACKGROUND_MOVED_SIG:
      LogTrace(g_log, __LINE__, "Background is in position ", 0U, 0U);
      self->postStd(PAPER_RP_SETUP_CONFIRM_SIG, SHARED_PARAM_RQ_SETUP_CAPT_SIG, kActorId, 0U);
      return Q_HANDLED();
    case PAPER_TIMEOUT_SIG: self->SetupTimedOut(); return Q_HANDLED();
    default: break;
  }
  if (IsStoppedReply(e->sig)) return Q_HANDLED();
  return Q_SUPER(&APaper::Ready);
}

// The multifeed set-up waits here, deferred, for the feeder's path check. Other events
// deferred before it keep their places: the check takes up or answers its own set-up.
QP::QState APaper::CheckUdds(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  bool failed = false;
  switch (e->sig) {
    case QP::Q_EXIT_SIG: self->m_multifeedWaiting = nullptr; return Q_HANDLED();
    case PAPER_RP_PATH_CLEAR_SIG: {
      QP::QEvt const* const waiting = self->TakeDeferred(self->m_multifeedWaiting);
      self->m_multifeedWaiting = nullptr;
      if (waiting != nullptr) {
        // As a recall: next in the actor's own queue, which takes over the reference.
        (void)self->postLIFO(waiting);
        // Posting to the front added a reference for the actor's queue; this releases the one
        // taken over from the deferred queue, leaving exactly one.
        QP::QF::gc(waiting);
        LogTrace(g_log, __LINE__, "Recall ", "in Check UDDS (clear) ", 0U, 0U);
      }
      self->m_replyTimer.Disarm();
      return Q_HANDLED();
    }
    // Takes the request when it comes back as the next event. If this state did not handle it,
    // Idle would defer it and start the path check again, over and over. The deadline that
    // SetupMultifeed arms stays running, because leaving this state does not disarm the timer.
    case SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG: self->SetupMultifeed(e); return Q_TRAN(&APaper::Idle);
    case PAPER_RP_PATH_BLOCKED_SIG:
      LogTrace(g_log, __LINE__, "ERROR: ", "CheckUdds is blocked ", 0U, 0U);
      self->ReportEvent(EVENT_PATH_BLOCKED, 1072U);
      failed = true;
      break;
    case PAPER_TIMEOUT_SIG:
      LogTrace(g_log, __LINE__, "ERROR: ", "CheckUdds is undetermined ", 0U, 0U);
      failed = true;
      break;
    default: break;
  }
  if (!failed) return Q_SUPER(&APaper::Idle);
  postToMailboxStd(g_pAMailbox, self, SHARED_IPCONTROLLER_RP_SETUP_SIG, static_cast<uint32_t>(-1), 0U, 0U);
  // Answered: the request this check was for goes, the other deferred events stay.
  QP::QEvt const* const waiting = self->TakeDeferred(self->m_multifeedWaiting);
  self->m_multifeedWaiting = nullptr;
  if (waiting != nullptr) QP::QF::gc(waiting);
  self->m_replyTimer.Disarm();
  return Q_TRAN(&APaper::Idle);
}

// A document run: Busy holds the start-up (Prepare), the run (Process) and the stop
// sequence (Stop); leaving it tells the controller that transport stopped.
QP::QState APaper::Busy(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      // Set by Halt. The transition to Busy has left the active states by now, and their exits
      // disarmed the timer, so the halt deadline armed here stays in force. On an ordinary start
      // the flag is false and the deadline armed by StartRequest is left alone.
      if (self->m_haltLimitPending) {
        self->m_haltLimitPending = false;
        self->m_replyTimer.Arm(kHaltTicks);
      }
      return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      postToMailboxStd(g_pAMailbox, self, SHARED_IPCONTROLLER_NT_TRANSPORT_STOPPED_SIG, 0U, 0U, 0U);
      return Q_HANDLED();
    case PAPER_POD_OPEN_SIG:
      self->m_podOpen = 1U;
      postToMailboxStd(g_pAMailbox, self, SHARED_IPCONTROLLER_NT_POD_OPENED_SIG, 0U, 0U, 0U);
      return Q_HANDLED();
    case PAPER_POD_CLOSED_SIG: LogTrace(g_log, __LINE__, "Ignore ", "Pod closed batch ", 0U, 0U); return Q_HANDLED();
    case SHARED_PAPER_DI_TURN_POWER_OFF_SIG:
      Print("Unexpected power down \n");
      LogTrace(g_log, __LINE__, "Unexpected power down, not stopped or idle ", 0U, 0U);
      self->m_powerOffPending = 1U;
      self->postStd(SHARED_PAPER_DI_HALT_TRANSPORT_SIG);
      return Q_HANDLED();
    // Counts the answers to Halt and goes to Idle with the last one. The time-out below sets the
    // count to the expected number and takes the same way out, so a silent actor cannot hold the
    // machine in Busy.
    case PAPER_RP_HALTED_SIG:
      ++self->m_replies;
      LogTrace(g_log, __LINE__, "Paper ", "Reply ", "Halted (sig,id) ", e->sig, static_cast<const EStdMsg*>(e)->data0);
      if (self->m_replies != self->m_expectedReplies) return Q_HANDLED();
      self->HaltReplied();
      return Q_TRAN(&APaper::Idle);
    // The substates that arm the timer handle its signal themselves, so one that gets up to Busy
    // is the halt deadline.
    case PAPER_TIMEOUT_SIG:
      self->ReportEvent(EVENT_STOP_TIMEOUT, 0U);
      Print("ERROR: Timed out waiting for Halt Reply\n");
      LogTrace(g_log, __LINE__, "ERROR: ", "Timeout ", "Reply ", "Halt (sig,replycount) ", PAPER_RP_HALTED_SIG,
               self->m_replies);
      self->m_replies = self->m_expectedReplies;
      self->HaltReplied();
      return Q_TRAN(&APaper::Idle);
    case PAPER_RP_FEED_STOPPED_SIG: return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&APaper::Ready);
}

// Common part of the four start-up steps. A stop is put off until Process is entered, where it is
// recalled and acted on, so the start-up is not cut in the middle. A start that comes meanwhile
// takes the oldest deferred event out again. The exit disarms the timer when the start-up is left,
// whichever step was active.
QP::QState APaper::Prepare(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "Prep ", 0U, 0U); return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      self->m_replyTimer.Disarm();
      return Q_HANDLED();
    case SHARED_PAPER_DI_STOP_TRANSPORT_SIG: self->DeferEvent(e, "in Prep (sig,0) ", "WARN: "); return Q_HANDLED();
    case SHARED_PAPER_DI_START_TRANSPORT_SIG: (void)self->DiscardDeferred("canceled in prep "); return Q_HANDLED();
    case SHARED_FEED_DI_PAGE_PAUSE_SIG: {
      {
        QP::QFCritSect cs;
        ConsolePrintf("APaper DI Pause (ignored) (0x%x) ", static_cast<unsigned>(e->sig));
        ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
      }
      LogTrace(g_log, __LINE__, "WARN: ", "ignored pause in Prepare ", 0U, 0U);
      return Q_HANDLED();
    }
    case SHARED_FEED_DI_PAGE_RESUME_SIG:
      // Clears the pause bits named in the message and leaves the others: with 0x03 stored and
      // 0x01 resumed, 0x02 remains. The result is sent to the feeder when Feed starts it.
      self->m_pauseKind = static_cast<uint8_t>(self->m_pauseKind & ~(m->data0 & 0xFFU));
      return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&APaper::Busy);
}

// Passes through twice: first it waits for the UDDS actor to be ready, then for the feeder to find
// the path clear. A failure leads to Process itself and not to a substate, because nothing has
// been started and a stop then has nothing to undo. The jam variant changes which event is
// reported, not the way taken.
QP::QState APaper::CheckPath(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  const bool jamVariant = self->m_jamVariant == 1U;
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "Prep ", "CheckPath", 0U, 0U); return Q_HANDLED();
    case PAPER_RP_UDDS_READY_SUCCESS_SIG:
      LogTrace(g_log, __LINE__, "UDDS ready success ", 0U, 0U);
      PostTo(FeedPeer(), FEED_RQ_CHECK_PATH_SIG);
      self->ReArm(kStartPathTicks);
      // Re-enters this state alone. Prepare is not left, so its exit does not disarm the deadline
      // armed on the line above.
      return Q_TRAN(&APaper::CheckPath);
    case PAPER_RP_PATH_CLEAR_SIG:
      self->m_replyTimer.Disarm();
      return Q_TRAN(&APaper::Capture);
    case PAPER_RP_PATH_BLOCKED_SIG:
      LogTrace(g_log, __LINE__, "ERROR: ", "CheckPath is blocked ", 0U, 0U);
      if (jamVariant) {
        self->ReportEvent(EVENT_PATH_CONDITION, 1025U);
      } else {
        self->ReportEvent(EVENT_PATH_BLOCKED, 1040U);
      }
      self->m_replyTimer.Disarm();
      return Q_TRAN(&APaper::Process);
    case PAPER_RP_UDDS_READY_FAIL_SIG:
      LogTrace(g_log, __LINE__, "ERROR: ", "CheckPath is UDDS failed to be ready ", 0U, 0U);
      if (jamVariant) {
        self->ReportEvent(EVENT_PATH_CONDITION, 1026U);
      } else {
        self->ReportEvent(EVENT_PATH_BLOCKED, 1056U);
      }
      self->m_replyTimer.Disarm();
      return Q_TRAN(&APaper::Process);
    case PAPER_TIMEOUT_SIG:
      self->ReportEvent(EVENT_PREPARE_TIMEOUT, 1U);
      LogTrace(g_log, __LINE__, "ERROR: ", "Timeout ", "Start ", "CheckPath ", 0U, 0U);
      return Q_TRAN(&APaper::Process);
    default: break;
  }
  return Q_SUPER(&APaper::Prepare);
}

QP::QState APaper::Capture(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "Enter:", "Prep ", "Capture ", 0U, 0U);
      PostTo(ShutterPeer(), SHUTTER_RQ_START_SIG);
      self->ReArm(kCaptureStartTicks);
      return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      self->m_replyTimer.Disarm();
      return Q_HANDLED();
    case PAPER_RP_CAPT_PAGES_READY_SIG: return Q_TRAN(&APaper::Transport);
    case PAPER_RP_CAPT_PAGELESS_READY_SIG: return Q_TRAN(&APaper::Pageless);
    case PAPER_TIMEOUT_SIG:
      self->ReportEvent(EVENT_PREPARE_TIMEOUT, 2U);
      LogTrace(g_log, __LINE__, "ERROR: ", "Timeout ", "Start ", "Capture ", 0U, 0U);
      // Without an answer from the shutter the run goes to Pageless, where a stop runs the capture
      // step only. The state chosen after a failed start-up step decides how much is shut down
      // later: Transport and Feed go to Pages, whose stop goes through feed, transport and
      // capture.
      return Q_TRAN(&APaper::Pageless);
    default: break;
  }
  return Q_SUPER(&APaper::Prepare);
}

QP::QState APaper::Transport(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "Enter:", "Prep ", "Transport ", 0U, 0U);
      if (self->m_runMode == 7U) {
        postToMailboxStd(g_pAMailboxSpc, self, SPC_SND_MODE_SIG, 3U, 0U, 0U);
        LogTrace(g_log, __LINE__, "SND Mic test started ", 0U, 0U);
      }
      PostTo(TransportPeer(), TRANSPORT_RQ_START_SIG, self->m_exitStacking, self->m_separation);
      self->ReArm(kTransportStartTicks);
      return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      self->m_replyTimer.Disarm();
      return Q_HANDLED();
    case PAPER_RP_TRANS_STARTED_SIG:
      // Stores the speed the transport reports, not the one requested. The feed and transport stop
      // limits are worked out from it, and the SND side gets it together with the full speed.
      self->m_transportSpeed = static_cast<const EStdMsg*>(e)->data0;
      postToMailboxStd(g_pAMailboxSpc, self, SPC_SND_SPEED_SIG, self->m_transportSpeed, MoverBuild().fullSpeed, 0U);
      return Q_TRAN(&APaper::Feed);
    case PAPER_TIMEOUT_SIG:
      self->ReportEvent(EVENT_PREPARE_TIMEOUT, 3U);
      LogTrace(g_log, __LINE__, "ERROR: ", "Timeout ", "Start ", "Transport ", 0U, 0U);
      return Q_TRAN(&APaper::Pages);
    default: break;
  }
  return Q_SUPER(&APaper::Prepare);
}

QP::QState APaper::Feed(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "Enter:", "Prep ", "Feed ", 0U, 0U);
      // Bit 7 of the pause kind marks a calibration run for the feeder, so 0x01 is sent as 0x81 in
      // run mode 2. In other modes the bit is cleared, so a value from the start request cannot
      // set it by chance. The UDDS calibration is started after the feeder's start request and
      // ended in TransportStopped.
      if (self->m_runMode == 2U) {
        self->m_pauseKind = static_cast<uint8_t>(self->m_pauseKind | 0x80U);
      } else {
        self->m_pauseKind = static_cast<uint8_t>(self->m_pauseKind & 0x7FU);
      }
      PostTo(FeedPeer(), FEED_RQ_START_SIG, self->m_pauseKind);
      self->ReArm(kFeedStartTicks);
      if (self->m_runMode == 2U) PostTo(UddsPeer(), UDDS_DI_START_CALIBRATION_SIG);
      return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      self->m_replyTimer.Disarm();
      return Q_HANDLED();
    case PAPER_RP_FEED_STARTED_SIG: return Q_TRAN(&APaper::Pages);
    case PAPER_TIMEOUT_SIG:
      self->ReportEvent(EVENT_PREPARE_TIMEOUT, 4U);
      LogTrace(g_log, __LINE__, "ERROR: ", "Timeout ", "Start ", "Feed ", 0U, 0U);
      return Q_TRAN(&APaper::Pages);
    default: break;
  }
  return Q_SUPER(&APaper::Prepare);
}

QP::QState APaper::Process(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "Enter:", "Proc ", 0U, 0U);
      postToMailboxStd(g_pAMailbox, self, SHARED_IPCONTROLLER_NT_TRANSPORT_STARTED_SIG, 0U, 0U, 0U);
      // Normally a stop that came during the start-up.
      if (self->recall(&self->m_deferred)) LogTrace(g_log, __LINE__, "Recall ", "in proc", 0U, 0U);
      return Q_HANDLED();
    case SHARED_PAPER_DI_STOP_TRANSPORT_SIG: {
      const uint32_t stopVariant = static_cast<const EStdMsg*>(e)->data0;
      self->m_stopVariant = stopVariant;
      LogTrace(g_log, __LINE__, "Nothing to do (stopvar,0) ", stopVariant, 0U);
      return Q_TRAN(&APaper::Idle);
    }
    default: break;
  }
  return Q_SUPER(&APaper::Busy);
}

QP::QState APaper::Pageless(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "Pageless ", 0U, 0U); return Q_HANDLED();
    case SHARED_PAPER_DI_STOP_TRANSPORT_SIG:
      self->m_stopVariant = static_cast<const EStdMsg*>(e)->data0;
      self->m_feedStopVariant = static_cast<const EStdMsg*>(e)->data1;
      LogTrace(g_log, __LINE__, "Stop ", "Requested in pageless (stopvar,0) ", self->m_stopVariant, 0U);
      return Q_TRAN(&APaper::Capturing);
    default: break;
  }
  return Q_SUPER(&APaper::Process);
}

// The ordinary run with feed and transport moving. It ends in one of two ways: a stop request goes
// to Feeding to stop the feeder first, while a feeder that reports stopped by itself skips that
// step and goes to Transporting. Speed reports are followed here so the stop limits fit the speed
// in use.
QP::QState APaper::Pages(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "Pages ", 0U, 0U); return Q_HANDLED();
    case PAPER_RP_TRANS_STARTED_SIG:
    case PAPER_NT_TRANS_STARTED_SIG:
      if (m->data0 != self->m_transportSpeed) {
        QP::QFCritSect cs;
        ConsolePrintf(" Transport Speed is USED  old =%u new=%u\n", static_cast<unsigned>(self->m_transportSpeed),
                      static_cast<unsigned>(m->data0));
      }
      self->m_transportSpeed = m->data0;
      return Q_HANDLED();
    case PAPER_RP_FEED_STOPPED_SIG:
      LogTrace(g_log, __LINE__, "Feed ", "Stop ", 0U, 0U);
      return Q_TRAN(&APaper::Transporting);
    case SHARED_PAPER_DI_STOP_TRANSPORT_SIG:
      self->RecordStop(e);
      if (m->data0 == 1U) {
        LogTrace(g_log, __LINE__, "Stop ", "Requested (Hold at Exit) ", m->data0, 0U);
      } else {
        LogTrace(g_log, __LINE__, "Stop ", "Requested (Exit to tray) ", m->data0, 0U);
      }
      if (m->data1 == 1U) {
        LogTrace(g_log, __LINE__, "Stop ", "Feed with HALT ", m->data1, 0U);
      } else {
        LogTrace(g_log, __LINE__, "Stop ", "Feed Normal ", m->data1, 0U);
      }
      return Q_TRAN(&APaper::Feeding);
    default: break;
  }
  return Q_SUPER(&APaper::Process);
}

// Holds the three stop steps. Its entry runs once for a sequence, since moving between the steps
// does not leave it, and discards the oldest deferred event. A start that arrives now is deferred
// and recalled by Capturing at the end; a further stop discards the oldest deferred event, which
// may be that start.
QP::QState APaper::Stop(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "Enter:", "Stop ", 0U, 0U);
      (void)self->DiscardDeferred("canceled entry Stop ");
      return Q_HANDLED();
    case QP::Q_EXIT_SIG: LogTrace(g_log, __LINE__, "Exit:", "Stop ", 0U, 0U); return Q_HANDLED();
    case SHARED_PAPER_DI_START_TRANSPORT_SIG: self->DeferEvent(e, "in stop (sig,0) ", "WARN: "); return Q_HANDLED();
    case SHARED_PAPER_DI_STOP_TRANSPORT_SIG: (void)self->DiscardDeferred("canceled in Stop"); return Q_HANDLED();
    case SHARED_PAPER_RQ_TURN_POWER_OFF_SIG:
      Print("Power down while stopping ... \n");
      LogTrace(g_log, __LINE__, "Power down while stopping ...  ", 0U, 0U);
      self->m_powerOffPending = 1U;
      return Q_HANDLED();
    case PAPER_RP_TRANS_STARTED_SIG:
    case PAPER_RP_TRANS_STOPPED_SIG: return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&APaper::Busy);
}

QP::QState APaper::Feeding(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: {
      const uint32_t limit =
          MoverFeedStopLimit(MoverBuild(), self->m_maxDocumentLength, self->m_transportSpeed, self->m_adfTimeout);
      LogTrace(g_log, __LINE__, "Feed ", "Stop ", "Allowed(time,len) ", limit, self->m_maxDocumentLength);
      // A stop outside a run may come while a set-up's count still holds the timer: its
      // deadline must not end this step.
      self->m_replyTimer.Disarm();
      // Feed variant 1 asks the feeder for a halt and gets a deadline. The other variant waits for
      // the feeder's own reply without one, letting it finish; a later stop request with variant 1
      // can still shorten the wait.
      if (self->m_feedStopVariant == 1U) {
        PostTo(FeedPeer(), FEED_RQ_STOP_SIG, 1U);
        self->m_replyTimer.Arm(limit);
      } else {
        PostTo(FeedPeer(), FEED_RQ_STOP_SIG);
      }
      return Q_HANDLED();
    }
    case QP::Q_EXIT_SIG:
      self->m_replyTimer.Disarm();
      LogTrace(g_log, __LINE__, "Exit:", "Stop ", "Feeding ", 0U, 0U);
      return Q_HANDLED();
    case PAPER_RP_FEED_STOPPED_SIG: return Q_TRAN(&APaper::Transporting);
    case PAPER_TIMEOUT_SIG:
      self->ReportEvent(EVENT_STOP_TIMEOUT, 4U);
      LogTrace(g_log, __LINE__, "ERROR: ", "Timeout ", "Stop ", "Feed ", 0U, 0U);
      return Q_TRAN(&APaper::Transporting);
    case SHARED_PAPER_DI_STOP_TRANSPORT_SIG:
      self->RecordStop(e);
      (void)self->DiscardDeferred("canceled in Stop");
      // Re-entering the state runs the exit and the entry again with the new variant, so the
      // feeder gets the stronger request and the deadline is armed. Any other repeated stop is
      // just recorded, and the request already sent stays in force.
      if (m->data1 == 1U) {
        LogTrace(g_log, __LINE__, "Stop ", "feed upgraded (stopvar,feedvar) ", m->data0, m->data1);
        return Q_TRAN(&APaper::Feeding);
      }
      LogTrace(g_log, __LINE__, "Stop ", "Requested already feed stopping (stopvar,feedvar) ", m->data0, m->data1);
      return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&APaper::Stop);
}

// Second stop step. Stop variant 1 is passed on as 1 and holds the paper at the exit; any other
// value goes out as 0 and lets it run to the tray. A time-out does the same closing work as the
// reply, so the sequence always goes on to Capturing.
QP::QState APaper::Transporting(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: {
      LogTrace(g_log, __LINE__, "Enter:", "Stop ", "Transporting", 0U, 0U);
      const uint32_t limit = MoverTransportStopLimit(MoverBuild(), self->m_transportSpeed);
      LogTrace(g_log, __LINE__, "Transport ", "Stop ", "Allowed(time,speed) ", limit, self->m_transportSpeed);
      PostTo(TransportPeer(), TRANSPORT_RQ_STOP_SIG, self->m_stopVariant == 1U ? 1U : 0U);
      self->ReArm(limit);
      return Q_HANDLED();
    }
    case QP::Q_EXIT_SIG:
      self->m_replyTimer.Disarm();
      return Q_HANDLED();
    case PAPER_RP_TRANS_STOPPED_SIG: self->TransportStopped(); return Q_TRAN(&APaper::Capturing);
    case PAPER_TIMEOUT_SIG:
      self->ReportEvent(EVENT_STOP_TIMEOUT, 3U);
      LogTrace(g_log, __LINE__, "ERROR: ", "Timeout ", "Stop ", "Transport ", 0U, 0U);
      self->TransportStopped();
      return Q_TRAN(&APaper::Capturing);
    default: break;
  }
  return Q_SUPER(&APaper::Stop);
}

QP::QState APaper::Capturing(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "Enter:", "Stop ", "Capture ", 0U, 0U);
      PostTo(ShutterPeer(), SHUTTER_RQ_STOP_SIG);
      self->ReArm(kCaptureStopTicks);
      return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      self->m_replyTimer.Disarm();
      return Q_HANDLED();
    case PAPER_TIMEOUT_SIG:
      self->ReportEvent(EVENT_STOP_TIMEOUT, 2U);
      LogTrace(g_log, __LINE__, "ERROR: ", "Timeout ", "Stop ", "Capture ", 0U, 0U);
      [[fallthrough]];
    case PAPER_RP_CAPT_STOPPED_SIG:
      LogTrace(g_log, __LINE__, "---- ", "Stop ", 0U, 0U);
      // Brings back a start that was deferred during the stop. The recalled event is handled after
      // the transition, when Idle is active and able to accept it.
      if (self->recall(&self->m_deferred)) LogTrace(g_log, __LINE__, "Recall ", "leaving stop", 0U, 0U);
      return Q_TRAN(&APaper::Idle);
    default: break;
  }
  return Q_SUPER(&APaper::Stop);
}

// Parent of PowerLowOff. Stop and halt are the two signals with which Ready would make a
// transition; with both ignored here, nothing that Ready handles leads out of PowerLowOff again.
QP::QState APaper::Distraction(void* const me, QP::QEvt const* const e) {
  (void)me;  // nothing of its own but what it ignores
  switch (e->sig) {
    case SHARED_PAPER_DI_STOP_TRANSPORT_SIG:
    case SHARED_PAPER_DI_HALT_TRANSPORT_SIG: return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&APaper::Ready);
}

QP::QState APaper::PowerLowOff(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "Power Low (off) ", 0U, 0U); return Q_HANDLED();
    case PAPER_RP_POWER_LOW_SIG:
      ++self->m_replies;
      LogTrace(g_log, __LINE__, "Paper ", "Low ", "Reply ", "(actor,count) ", static_cast<const EStdMsg*>(e)->data0,
               self->m_replies);
      if (self->m_replies == self->m_expectedReplies) {
        postToMailboxStd(g_pAMailbox, self, SHARED_IPCONTROLLER_RP_TURN_POWER_OFF_SIG, 8U, 0U, 0U);
      }
      return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&APaper::Distraction);
}

// Parent of the two path-clearing states. It arms no timer, so the code that makes the transition
// must arm the deadline first. Whatever the substates and the cases here do not handle is deferred
// rather than passed up, so Ready does not act on a halt or a set-up while the path is being
// cleared. The exit recalls one deferred event; the others wait for a later recall.
QP::QState APaper::Clearing(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "Clearing ", 0U, 0U); return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      LogTrace(g_log, __LINE__, "Exit:", "Clearing ", 0U, 0U);
      if (self->recall(&self->m_deferred)) LogTrace(g_log, __LINE__, "Recall ", "from clearing ", 0U, 0U);
      self->m_replyTimer.Disarm();
      return Q_HANDLED();
    case PAPER_POD_OPEN_SIG: self->PodOpened(); return Q_HANDLED();
    case PAPER_POD_CLOSED_SIG: self->PodClosed(false); return Q_HANDLED();
    case PAPER_RP_PATH_BLOCKED_SIG: return Q_TRAN(&APaper::Idle);
    case PAPER_TIMEOUT_SIG:
      Print("ERROR: Timed out waiting for Reply\n");
      LogTrace(g_log, __LINE__, "ERROR: ", "Timeout ", "Reply ", "while clearing ", self->m_confirmingSignal, 0U);
      return Q_TRAN(&APaper::Idle);
    default: break;
  }
  // Reserved framework signals must go up to the parent before the catch-all below, otherwise they
  // would be deferred as ordinary events and the hierarchy could not be followed.
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&APaper::Ready);
  LogTrace(g_log, __LINE__, "Catch Message ", self->m_name, "(id,sig) ", kActorId, e->sig);
  if (e->sig != PAPER_DI_CLEAR_RAISE_GATES_SIG) self->DeferEvent(e, "in Clearing (sig,0) ", "ERROR: ");
  return Q_HANDLED();
}

// A chain in which each reply starts the next step with a fresh deadline: path clear asks for a
// forward stroke, stroke complete asks for the gates to be raised, gates done returns to Idle.
// Requests can join it part way, as raising the gates starts at the last step and the active feed
// has its own closing reply. A blocked path or a time-out is handled in Clearing.
QP::QState APaper::CheckFeedPath(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "CheckFeedPath ", 0U, 0U); return Q_HANDLED();
    case QP::Q_EXIT_SIG: LogTrace(g_log, __LINE__, "Exit:", "CheckFeedPath ", 0U, 0U); return Q_HANDLED();
    case PAPER_RP_PATH_CLEAR_SIG:
      self->ReArm(kStepTicks);
      PostTo(TransportPeer(), TRANSPORT_RQ_FWD_STROKE_SIG, MoverBuild().clearStroke, 2U);
      LogTrace(g_log, __LINE__, "Request Fwd Stroke ", 0U, 0U);
      return Q_HANDLED();
    case PAPER_RP_STROKE_COMPLETE_SIG:
      self->ReArm(kStepTicks);
      PostTo(FeedPeer(), FEED_RQ_RAISE_GATES_SIG, 1U);
      LogTrace(g_log, __LINE__, "Request Raise Gates", 0U, 0U);
      return Q_HANDLED();
    case PAPER_RP_RAISE_GATES_DONE_SIG:
    case PAPER_RP_ACTIVE_FEED_DONE_SIG: return Q_TRAN(&APaper::Idle);
    default: break;
  }
  return Q_SUPER(&APaper::Clearing);
}

// Unlike CheckFeedPath it goes to Idle as soon as the path is clear, with no stroke and no raising
// of the gates.
QP::QState APaper::ClearPath(void* const me, QP::QEvt const* const e) {
  (void)me;  // the transport's reply ends the clearing
  if (e->sig == PAPER_RP_PATH_CLEAR_SIG) return Q_TRAN(&APaper::Idle);
  return Q_SUPER(&APaper::Clearing);
}

// The static initialiser makes repeated or simultaneous calls build one actor. The global pointer
// is set before the start, so code that runs from the start onwards already finds it.
void startAPaper() {
  static APaper* const actor = [] {
    APaper* const a = new APaper();  // never destroyed: its thread runs until the process ends
    g_pAPaper = a;
    QP::QS::obj_dict(a, "g_pAPaper");
    a->startWithQueue(static_cast<uint8_t>(APaper::kPriority), APaper::kQueueLength);
    return a;
  }();
  (void)actor;  // built once
}
