#pragma once
// The paper path supervisor: the controller's requests arrive here and become
// requests to the feeder, transport, capture and double-feed actors, each wait
// limited by the reply timer: the set-ups and alterations, and the document run (start,
// pages, stop and halt).
#include <cstdint>

#include "Mov/gen/CIsr.h"
#include "Mov/gen/MotionActors.h"
#include "Mov/build/MoverBuild.h"
#include "Shared/common/src/CParameterMap.h"

constexpr QP::QSignal PAPER_PING_SIG = 0x3701U;
constexpr QP::QSignal PAPER_POD_OPEN_SIG = 0x3703U;
constexpr QP::QSignal PAPER_POD_CLOSED_SIG = 0x3704U;
constexpr QP::QSignal PAPER_RP_PATH_BLOCKED_SIG = 0x3705U;
constexpr QP::QSignal PAPER_RP_PATH_CLEAR_SIG = 0x3706U;
constexpr QP::QSignal PAPER_RP_CAPT_PAGELESS_READY_SIG = 0x3707U;
constexpr QP::QSignal PAPER_RP_CAPT_PAGES_READY_SIG = 0x3708U;
constexpr QP::QSignal PAPER_RP_TRANS_STARTED_SIG = 0x3709U;
constexpr QP::QSignal PAPER_NT_TRANS_STARTED_SIG = 0x370AU;
constexpr QP::QSignal PAPER_RP_FEED_STARTED_SIG = 0x370BU;
constexpr QP::QSignal PAPER_RP_POWER_NORMAL_SIG = 0x370CU;
constexpr QP::QSignal PAPER_RP_POWER_LOW_SIG = 0x370DU;
constexpr QP::QSignal PAPER_RP_HALTED_SIG = 0x370EU;
constexpr QP::QSignal PAPER_RP_FEED_STOPPED_SIG = 0x370FU;
constexpr QP::QSignal PAPER_RP_TRANS_STOPPED_SIG = 0x3710U;
constexpr QP::QSignal PAPER_RP_CAPT_STOPPED_SIG = 0x3711U;
constexpr QP::QSignal PAPER_RP_UDDS_READY_SUCCESS_SIG = 0x3712U;
constexpr QP::QSignal PAPER_RP_UDDS_READY_FAIL_SIG = 0x3713U;
constexpr QP::QSignal PAPER_RP_BACKGROUND_MOVED_SIG = 0x3714U;
constexpr QP::QSignal PAPER_RP_SETUP_CONFIRM_SIG = 0x3715U;
constexpr QP::QSignal PAPER_NT_UDDS_UART_LEVEL_REACHED_SIG = 0x3716U;
constexpr QP::QSignal PAPER_DI_EMPTY_UDDS_UART_SIG = 0x3717U;
constexpr QP::QSignal PAPER_NT_UDDS_VERSION_INFO_SIG = 0x3718U;
constexpr QP::QSignal PAPER_NT_ELEVATOR_VERSION_INFO_SIG = 0x3719U;
constexpr QP::QSignal PAPER_NT_SND_VERSION_INFO_SIG = 0x371AU;
constexpr QP::QSignal PAPER_NT_PDMD_VERSION_INFO_SIG = 0x371BU;
constexpr QP::QSignal PAPER_RP_TRANS_ENERGIZED_SIG = 0x371DU;
constexpr QP::QSignal PAPER_RP_STROKE_COMPLETE_SIG = 0x371EU;
constexpr QP::QSignal PAPER_RP_RAISE_GATES_DONE_SIG = 0x371FU;
constexpr QP::QSignal PAPER_DI_CLEAR_RAISE_GATES_SIG = 0x3720U;
constexpr QP::QSignal PAPER_DI_RAISE_GATES_SIG = 0x3721U;
constexpr QP::QSignal PAPER_RP_ACTIVE_FEED_DONE_SIG = 0x3722U;
constexpr QP::QSignal PAPER_DI_START_ACTIVE_FEED_SIG = 0x3723U;
constexpr QP::QSignal PAPER_INIT_TIMEOUT_SIG = 0x3725U;
constexpr QP::QSignal PAPER_TIMEOUT_SIG = 0x3726U;

// The 41 alteration names the controller may set, each -1 until set: the 19 double-feed
// sensor values, the 18 SND values (full speed, then quarter speed), then the four others.
extern const char* const kPaperAlterationNames[41];
constexpr uint32_t kPaperUddsAlterations = 19U;
constexpr uint32_t kPaperSndAlterations = 18U;

// Lengths from the controller's units (1/1200 or 1/100 inch) in the build's counts;
// a count beyond 32 bits is held at the largest.
uint32_t PaperCounts1200(uint32_t x);
uint32_t PaperCounts100(uint32_t x);
int32_t PaperSignedCounts1200(int32_t x);

class APaper : public AFirstPiece {
 public:
  enum : uint32_t {
    kActorId = 161U,
    kPriority = 15U,
    kQueueLength = 32U,
    kAliveDelayTicks = 5U,
    kDeferredLength = 8U,
    kPathCheckTicks = 500U,
    kRaiseGatesTicks = 1500U,
    kActiveFeedTicks = 5000U,
    kClearPathTicks = 5000U,
    kStepTicks = 3000U,
    kPaperSetupTicks = 2000U,
    kCaptureSetupTicks = 2500U,
    kMultifeedSetupTicks = 3000U,
    kUddsCheckTicks = 500U,
    kStartCheckTicks = 5000U,
    kStartPathTicks = 500U,
    kCaptureStartTicks = 500U,
    kTransportStartTicks = 2000U,
    kFeedStartTicks = 3000U,
    kCaptureStopTicks = 500U,
    kHaltTicks = 100U,
    kHaltReplies = 4U,
  };

  APaper();
  ~APaper() override;

  // Where the requests to the feeder, transport, capture and double-feed actors go: the
  // actors themselves, or the doubles a test puts in their places (nullptr: the actor).
  static void SetPeers(ABaseActor* feed, ABaseActor* transport, ABaseActor* shutter, ABaseActor* udds);

  // The alteration map, for the set-up handling and the tests.
  const CParameterMap& Alterations() const { return m_alterations; }

  WaitTimer m_replyTimer;
  QP::QTimeEvt m_initTimer;
  uint8_t m_expectedReplies;
  uint8_t m_replies;
  uint32_t m_firmwareVersion;
  char m_description[kMoverDescriptionSize];
  uint32_t m_podOpen;
  uint32_t m_maxDocumentLength;
  uint32_t m_transportSpeed;
  uint32_t m_confirmations;
  uint32_t m_expectedConfirmations;
  uint32_t m_confirmingSignal;
  int32_t m_setupResult;
  uint32_t m_powerOffPending;
  uint32_t m_lowPowerPending;
  CInternalFpgaErrorIsr m_fpgaErrorIsr;
  uint32_t m_stopVariant;
  uint32_t m_feedStopVariant;
  uint8_t m_pauseKind;
  uint32_t m_jamVariant;
  uint8_t m_exitStacking;
  int32_t m_rolloverSetting;
  uint32_t m_runMode;
  uint32_t m_adfTimeout;
  uint8_t m_separation;
  uint8_t m_sndCoreAlive;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Ready(void* const me, QP::QEvt const* const e);
  static QP::QState Init(void* const me, QP::QEvt const* const e);
  static QP::QState Normal(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
  static QP::QState CheckUdds(void* const me, QP::QEvt const* const e);
  static QP::QState Busy(void* const me, QP::QEvt const* const e);
  static QP::QState Prepare(void* const me, QP::QEvt const* const e);
  static QP::QState CheckPath(void* const me, QP::QEvt const* const e);
  static QP::QState Capture(void* const me, QP::QEvt const* const e);
  static QP::QState Transport(void* const me, QP::QEvt const* const e);
  static QP::QState Feed(void* const me, QP::QEvt const* const e);
  static QP::QState Process(void* const me, QP::QEvt const* const e);
  static QP::QState Pageless(void* const me, QP::QEvt const* const e);
  static QP::QState Pages(void* const me, QP::QEvt const* const e);
  static QP::QState Stop(void* const me, QP::QEvt const* const e);
  static QP::QState Feeding(void* const me, QP::QEvt const* const e);
  static QP::QState Transporting(void* const me, QP::QEvt const* const e);
  static QP::QState Capturing(void* const me, QP::QEvt const* const e);
  static QP::QState Distraction(void* const me, QP::QEvt const* const e);
  static QP::QState PowerLowOff(void* const me, QP::QEvt const* const e);
  static QP::QState Clearing(void* const me, QP::QEvt const* const e);
  static QP::QState CheckFeedPath(void* const me, QP::QEvt const* const e);
  static QP::QState ClearPath(void* const me, QP::QEvt const* const e);

  void ReportVersion();
  void ReplyVersion(QP::QSignal sig);
  void ReplyTrace(QP::QEvt const* e);
  void Terminate(QP::QEvt const* e);
  void LogOnly(const char* format, const char* label, QP::QEvt const* e);
  void PrintI2cRead(QP::QEvt const* e);
  void PodOpened();
  void PodClosed(bool raiseGates);
  void DeferEvent(QP::QEvt const* e, const char* where, const char* level);
  void ReArm(uint32_t ticks);
  // Drops a reply-timer event that ends no running wait, before any state sees it.
  void dispatch(QP::QEvt const* const e) override;
  void IdleEntry();
  void SetupPaper(QP::QEvt const* e);
  void SetupCapture(QP::QEvt const* e);
  void SetupMultifeed(QP::QEvt const* e);
  void DeferMultifeed(QP::QEvt const* e);
  void CountConfirmations(QP::QEvt const* e);
  void SetupTimedOut();
  void ProcessAlterations(QP::QEvt const* e);
  void AdfHandling(QP::QEvt const* e);
  void Confirming(uint32_t sig, uint32_t expected);
  void ReportEvent(uint32_t id, uint32_t datum);
  void StartRequest(QP::QEvt const* e);
  void Halt();
  void HaltReplied();
  bool DiscardDeferred(const char* where);
  // Takes which out of the deferred queue (the others keep their order); null when it
  // is not there. The caller holds the queue's reference to it.
  QP::QEvt const* TakeDeferred(QP::QEvt const* which);
  void RecordStop(QP::QEvt const* e);
  void TransportStopped();

  CParameterMap m_alterations;
  QP::QEQueue m_deferred;
  QP::QEvt const* m_deferredStore[kDeferredLength - 1U];
  // A halt's limit is armed as Busy is entered: the exits of the start and stop steps
  // on the way disarm the reply timer after the halt's handler has run.
  bool m_haltLimitPending = false;
  // The multifeed set-up waiting in the deferred queue for the feeder's path check
  // (CheckUdds only): other events may be deferred before it.
  QP::QEvt const* m_multifeedWaiting = nullptr;
};

extern APaper* g_pAPaper;
void startAPaper();
