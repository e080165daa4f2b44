#pragma once
// The feeder actor (AFeed.cpp): takes pages one at a time from the tray into the
// transport, follows each until its trail edge has left the take-away rollers, and
// reports lead edge, trail edge and document information to the controller. Every
// tunable distance, limit and mode lives in m_Parm (reset per build, set by the
// setting signals). Included at the end of MotionActors.h.
#include <cstdint>

#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/CHwiFpga.h"

// The parameter record, fields in their order (distances in dx).
struct FeedParms {
  uint32_t PageCount;
  uint32_t PrinterIndex;
  uint32_t PrinterIndexMax;
  uint32_t PrinterOnOffset;
  uint32_t StopOnRollover;
  uint32_t PatchIncType;
  uint32_t PatchResetType;
  uint32_t PatchResetCount;
  uint32_t TimeoutEnable;
  uint32_t TimeoutSec;
  uint32_t MaxPageLength;
  uint32_t JamVar;
  uint32_t Separation;
  uint32_t ActiveFeed;
  uint32_t Sleeve;
  uint32_t CaptDpi;
  uint32_t MultiErrUdds;
  uint32_t MultiErrLength;
  uint32_t MultiLenEnable;
  uint32_t MultiLen;
  uint32_t SndLength;
  uint32_t OmitMulti;
  uint32_t OmitSnd;
  uint32_t OmitJam;
  uint32_t OmitOneShot;
  uint32_t ElevatorActive;
  uint32_t ExitStacking;
  uint32_t Mag;
  uint32_t Add1;
  uint32_t Add2;
  uint32_t DeferMultifeed;
  uint32_t GapSwitchPages;
  uint8_t CamLeDetect;
  uint8_t Rekick;
  uint8_t DebugCtrl;
  uint32_t LeToTakeaway;
  uint32_t LeToTakeawayInFeed;
  uint32_t PreStage;
  uint32_t TrayEmptyConfirm;
  uint32_t LeToFrontCam;
  uint32_t LeToRearCam;
  uint32_t TeToFrontCam;
  uint32_t TeToRearCam;
  uint32_t FrontCaptLine;
  uint32_t RearCaptLine;
  uint32_t CommitDistance;
  int32_t F_LE;
  int32_t F_TE;
  int32_t R_LE;
  int32_t R_TE;
  int32_t FrontCaptAdj;
  int32_t RearCaptAdj;
  uint32_t ParmGap1;
  uint32_t ParmGap2;
  uint32_t GapFeedPath;
  uint32_t GapFeedMargin;
  uint32_t MaxDocLength;
  uint32_t S0ToUdds;
  uint32_t MinGap;
  uint32_t MaxHoleLength;
  uint32_t PrinterBase;
  uint32_t PrinterOnDx;
  uint32_t PrinterOffDx;
  uint32_t ExitHold;
  uint32_t ExitSpeedEnd;
  uint32_t PageExit;
  uint32_t SleeveMin;
  uint32_t SleeveMax;
};

// The record after the parameter reset of a build: every field at its reset value,
// the derived distances computed, the fields that are not reset kept from current.
struct MoverBuildConstants;
FeedParms FeedParmsReset(const MoverBuildConstants& build, const FeedParms& current);

// The capture adjustment of one side: stays in the process.
struct EFeedCaptAdj : QP::QEvt {
  uint8_t side;  // 0 front, 1 rear
  int32_t leOverscan;
  int32_t teOverscan;
  int32_t adjustment;
};

// The controller's imprinter text (84 bytes on the link) and the document
// information sent to it (96 bytes), little-endian as they lie in memory.
struct EPrinterString : QP::QEvt {
  uint8_t text[80];
};
struct EDocInfo : QP::QEvt {
  uint32_t docId;
  uint32_t printerIndex;
  uint8_t multifeed;
  uint8_t error;
  uint8_t text[80];
  uint8_t unused[2];
};

class AFeed : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 162U, kPriority = 23U, kQueueLength = 32U, kGapLogSize = 500U };
  enum : uint32_t { kNoDeferredMultifeed = 0x3168U };
  // Why the feeder went idle.
  enum : uint32_t { kRunning = 0U, kCauseTimeout = 2U, kCausePagesFed = 3U, kCauseStop = 5U, kCauseHalt = 6U };
  AFeed();
  ~AFeed() override;

  CFpgaRegisters m_Counter;
  QP::QTimeEvt m_TransportTimer;
  CHwiFeederClutch m_Clutch;
  CUddsIsr m_UddsIsr;
  CTraySensorIsr m_TrayIsr;
  CUrgingSensorIsr m_UrgingIsr;
  FeedParms m_Parm;
  // The run state.
  uint32_t m_TrayHasPaper;
  uint32_t m_TrayEmptyPending;
  uint32_t m_FedCount;
  uint32_t m_BatchFed;
  uint32_t m_PatchAction;
  uint8_t m_PrinterString[80];
  uint32_t m_DocId;
  uint32_t m_S0Busy;
  uint32_t m_UddsBusy;
  uint32_t m_FrontCamBusy;
  uint32_t m_RearCamBusy;
  uint8_t m_StopPending;
  uint32_t m_PauseKinds;
  uint32_t m_PageError;
  uint32_t m_MultifeedReported;
  uint32_t m_DocInfoSent;
  uint32_t m_DeferredMultifeed;
  uint32_t m_TeInNewPage;
  uint8_t m_LeReported;
  uint8_t m_RecallFrontCamLe;
  uint8_t m_RecallRearCamLe;
  uint8_t m_CamLeDeferred;
  uint8_t m_FrontCamLeSeen;
  uint8_t m_RearCamLeSeen;
  uint8_t m_FrontImagingComplete;
  uint8_t m_RearImagingComplete;
  uint32_t m_DocGap1Dx;
  uint32_t m_DocGap2Dx;
  uint32_t m_LeDx;
  uint32_t m_TeDx;
  uint32_t m_GapSum;
  uint32_t m_GapCount;
  uint32_t m_PauseCount;
  uint32_t m_KickCount;
  uint8_t m_KickActive;
  uint32_t m_DocActive;
  uint32_t m_ExitDoc;
  uint32_t m_PrintSlot;
  int32_t m_PrintingCount;
  uint32_t m_LeTime;
  uint32_t m_TeTime;
  uint32_t m_HoleStartDx;
  uint32_t m_HoleEndDx;
  uint32_t m_OperationActive;
  uint32_t m_OpStart;
  uint32_t m_OpEnd;
  uint32_t m_IdleCause;
  QP::QTimeEvt m_FeedTimer;
  uint32_t m_GapLog[kGapLogSize];
  CFrontImageSensorIsr m_FrontCamIsr;
  CRearImageSensorIsr m_RearCamIsr;
  uint32_t m_TimeoutAction;
  CHwiSnd m_Snd;
  CSpcIsr m_SpcIsr;

  // The gap log as text, "%d\n" an entry, the first min(m_FedCount, 500) entries, in
  // buffer (capacity bytes, zero-terminated); stops at the last whole entry that leaves
  // room for the terminator. m_FedCount is 0 afterwards. Returns the text's length.
  uint32_t GetGapLogData(char* buffer, uint32_t capacity);
  // The same on a log and count it is handed (fedCount is set to 0).
  static uint32_t FormatGapLog(const uint32_t* log, uint32_t& fedCount, char* buffer, uint32_t capacity);
  // Pages per minute over an operation of durationMs (less timeoutSec after a transport
  // time-out) and the same times 100 as the trace gives it; both 0 where the time is
  // not positive (a duration of 0, or not longer than the time-out).
  static void PagesPerMinute(uint32_t fed, uint32_t durationMs, uint32_t idleCause, uint32_t timeoutSec,
                             double& ppm, uint32_t& ppmX100);
  // The distance from the end of the hole check to the gap trigger for desired gap a.
  uint32_t desiredGap(uint32_t a);
  // The transport inactivity time-out in ticks for the parameters (never wrapped).
  static uint32_t TransportTimeoutTicks(uint32_t seconds);

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Context(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
  static QP::QState Gates(void* const me, QP::QEvt const* const e);
  static QP::QState Jogger(void* const me, QP::QEvt const* const e);
  static QP::QState WaitingForPage(void* const me, QP::QEvt const* const e);
  static QP::QState PageFed(void* const me, QP::QEvt const* const e);
  static QP::QState NewPage(void* const me, QP::QEvt const* const e);
  static QP::QState StdFeeding(void* const me, QP::QEvt const* const e);
  static QP::QState HoleCheck(void* const me, QP::QEvt const* const e);
  static QP::QState ProvideGap(void* const me, QP::QEvt const* const e);
  static QP::QState Paused(void* const me, QP::QEvt const* const e);

  void resetParms();
  bool Setting(QP::QEvt const* e);
  void updateTray(bool notEmpty);
  void debounceTray();
  void startTransportTimeout();
  void cancelTransportTimeout();
  QP::QState startOperation(QP::QEvt const* e);
  void halt();
  void enterIdle();
  void reportNewPage();
  void scheduleLeAtTakeaway();
  void measureGap(bool slow);
  void scheduleTeAtTakeaway();
  void measureHole(bool slow);
  QP::QState pageEnd();
  void sendDocInfo();
  void reportMultifeed(QP::QSignal sig);
  void multifeed(QP::QSignal sig);
  void jamLength();
  void jamSnd();
  // A page that never reached the UDDS sensor, or the feeder's time-out with paper in the
  // tray: the record's text and the one written when jams are omitted.
  void jamFeeder(const char* what, const char* omitted);
  void leadEdgeInGap();
  void rekick();
  // A patch read in the page states sets the printer-index action; outside them it is
  // too late for the imprinter.
  void patchDetected(QP::QEvt const* e, bool inPage);
  void printingDone();
  // The event id of a paper fault: the second of the pair with JamVar 1.
  uint32_t jamId(uint32_t first, uint32_t second) const { return m_Parm.JamVar == 1U ? second : first; }
  void reportRequestedDocsFed();
  void cameraLeadEdgeInPage(bool front);
  void exitSpeed(QP::QSignal sig);
  void diagnosticAction(uint32_t n, QP::QSignal sig = 0U);
  bool diagnostics(QP::QEvt const* e, bool idle);
  void sendGapLog();
  void gapDump(uint32_t mode);
  void forwardDebug(QP::QEvt const* e);
  void developerDebug(QP::QEvt const* e);
  void operationStatistics();
  void toPaper(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U);
  void toTransport(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U);
  void toController(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U);
  void toPrinter(QP::QSignal sig, uint32_t d0 = 0U);
  void event(uint32_t id, uint32_t detail);
  void preset(uint32_t distance, QP::QSignal sig, ABaseActor* target = nullptr);
  uint32_t counter();
};

// Build the capture-adjustment event of a side and post it to the feeder.
void postFeedCaptAdjFront(int32_t leOverscan, int32_t teOverscan, int32_t adjustment);
void postFeedCaptAdjRear(int32_t leOverscan, int32_t teOverscan, int32_t adjustment);

// The feeder's own signals.
constexpr QP::QSignal FEED_PING_SIG = 0x3101U;
constexpr QP::QSignal FEED_RQ_START_SIG = 0x3103U;
constexpr QP::QSignal FEED_RQ_STOP_SIG = 0x3104U;
constexpr QP::QSignal FEED_RQ_HALT_SIG = 0x3105U;
constexpr QP::QSignal FEED_TRANSPORT_TIMEOUT_SIG = 0x3108U;
constexpr QP::QSignal FEED_URGING_ROLLER_STOPPED_SIG = 0x3109U;
constexpr QP::QSignal FEED_FEEDER_OFF_SIG = 0x310AU;
constexpr QP::QSignal FEED_FEEDER_ON_SIG = 0x310BU;
constexpr QP::QSignal FEED_MAX_PAGE_LENGTH_REACHED_SIG = 0x310CU;
constexpr QP::QSignal FEED_NT_SND_JAM_SIG = 0x310DU;
constexpr QP::QSignal FEED_NT_MULTIFEED_LENGTH_SIG = 0x310EU;
constexpr QP::QSignal FEED_NT_MULTIFEED_UDDS_SIG = 0x310FU;
constexpr QP::QSignal FEED_TRAY_NOT_EMPTY_SIG = 0x3110U;
constexpr QP::QSignal FEED_TRAY_EMPTY_SIG = 0x3111U;
constexpr QP::QSignal FEED_TRAY_EMPTY_CONFIRMED_SIG = 0x3112U;
constexpr QP::QSignal FEED_GAP_TRAVERSED_SIG = 0x3113U;
constexpr QP::QSignal FEED_HOLE_TRAVERSED_SIG = 0x3114U;
constexpr QP::QSignal FEED_COMMITTED_SIG = 0x3115U;
constexpr QP::QSignal FEED_PAGE_EXITS_SIG = 0x3116U;
constexpr QP::QSignal FEED_PRE_STAGE_TRAVERSED_SIG = 0x3117U;
constexpr QP::QSignal FEED_DI_DEBUG_GAP_DUMP_SIG = 0x3118U;
constexpr QP::QSignal FEED_RQ_SETUP_CONFIRM_SIG = 0x311CU;
constexpr QP::QSignal FEED_NT_TRAY_AT_STACKUP_SIG = 0x311DU;
constexpr QP::QSignal FEED_NT_TRAY_AT_LOAD_SIG = 0x311EU;
constexpr QP::QSignal FEED_NT_TRAY_AT_PAUSE_SIG = 0x311FU;
constexpr QP::QSignal FEED_NT_METAL_DETECTED_SIG = 0x3120U;
constexpr QP::QSignal FEED_DI_SET_MULTI_ERR_SIG = 0x3122U;
constexpr QP::QSignal FEED_DI_SET_MULTI_LEN_SIG = 0x3123U;
constexpr QP::QSignal FEED_DI_SET_JAM_VAR_SIG = 0x3124U;
constexpr QP::QSignal FEED_DI_SET_CAPT_ADJ_SIG = 0x3125U;
constexpr QP::QSignal FEED_DI_SET_CAM_SENSOR_SIG = 0x3126U;
constexpr QP::QSignal FEED_DI_SET_ADF_TIMEOUT_SIG = 0x3127U;
constexpr QP::QSignal FEED_DI_SET_GAP_SIG = 0x3128U;
constexpr QP::QSignal FEED_DI_SET_GAP_MAG_SIG = 0x3129U;
constexpr QP::QSignal FEED_DI_SET_HOLE_LENGTH_SIG = 0x312AU;
constexpr QP::QSignal FEED_DI_SET_PRINTER_INDEX_SIG = 0x312BU;
constexpr QP::QSignal FEED_DI_SET_MAX_PAGE_SIG = 0x312CU;
constexpr QP::QSignal FEED_DI_SET_GAP_ADD_SIG = 0x312DU;
constexpr QP::QSignal FEED_DI_SET_PAGE_COUNT_SIG = 0x312EU;
constexpr QP::QSignal FEED_DI_SET_PRINTER_CTRL_SIG = 0x3130U;
constexpr QP::QSignal FEED_DI_SET_PATCH_INFO_SIG = 0x3132U;
constexpr QP::QSignal FEED_DI_SET_EXIT_STACKING_SIG = 0x3133U;
constexpr QP::QSignal FEED_DI_SET_STAPLE_DETECT_SIG = 0x3134U;
constexpr QP::QSignal FEED_DI_DISABLE_STAPLE_DETECT_SIG = 0x3135U;
constexpr QP::QSignal FEED_DI_SET_TIMEOUT_ACTION_SIG = 0x3136U;
constexpr QP::QSignal FEED_DI_SET_SEPARATION_SIG = 0x3139U;
constexpr QP::QSignal FEED_DI_SET_ACTIVE_FEED_SIG = 0x313AU;
constexpr QP::QSignal FEED_DI_SET_SLEEVE_SIG = 0x313CU;
constexpr QP::QSignal FEED_DI_SET_CAPT_DPI_SIG = 0x313DU;
constexpr QP::QSignal FEED_NT_SND_LENGTH_SIG = 0x313EU;
constexpr QP::QSignal FEED_DI_SET_REKICK_SIG = 0x313FU;
constexpr QP::QSignal FEED_DI_PRINT_START_SIG = 0x3140U;
constexpr QP::QSignal FEED_DI_PRINT_STOP_SIG = 0x3141U;
constexpr QP::QSignal FEED_FRONT_SENSOR_LE_SIG = 0x3143U;
constexpr QP::QSignal FEED_FRONT_SENSOR_TE_SIG = 0x3144U;
constexpr QP::QSignal FEED_REAR_SENSOR_LE_SIG = 0x3145U;
constexpr QP::QSignal FEED_REAR_SENSOR_TE_SIG = 0x3146U;
constexpr QP::QSignal FEED_NT_LE_FRONT_CHECK_SIG = 0x3147U;
constexpr QP::QSignal FEED_NT_LE_REAR_CHECK_SIG = 0x3148U;
constexpr QP::QSignal FEED_UDDS_LE_MISSING_SIG = 0x3149U;
constexpr QP::QSignal FEED_RQ_POWER_LOW_SIG = 0x314AU;
constexpr QP::QSignal FEED_DEBUG_0_SIG = 0x3160U;
constexpr QP::QSignal FEED_DEBUG_1_SIG = 0x3161U;
constexpr QP::QSignal FEED_DEBUG_2_SIG = 0x3162U;
constexpr QP::QSignal FEED_DEBUG_3_SIG = 0x3163U;
constexpr QP::QSignal FEED_DEBUG_4_SIG = 0x3164U;
constexpr QP::QSignal FEED_DEBUG_5_SIG = 0x3165U;
constexpr QP::QSignal FEED_DEBUG_6_SIG = 0x3166U;
constexpr QP::QSignal FEED_DEBUG_DX_SIG = 0x3167U;
constexpr QP::QSignal FEED_TIMEOUT_SIG = 0x3169U;
constexpr QP::QSignal FEED_CLUTCH_OFF_SIG = 0x316AU;
constexpr QP::QSignal FEED_LE_AT_TAKEAWAY_SIG = 0x316BU;
constexpr QP::QSignal FEED_LE_AT_TAKEAWAY_SLOW_SIG = 0x316CU;
constexpr QP::QSignal FEED_TE_AT_TAKEAWAY_SIG = 0x316DU;
constexpr QP::QSignal FEED_DI_PRINT_START_0_SIG = 0x316EU;
constexpr QP::QSignal FEED_DI_PRINT_START_5_SIG = 0x3173U;
constexpr QP::QSignal FEED_DI_PRINT_STOP_0_SIG = 0x3174U;
constexpr QP::QSignal FEED_DI_PRINT_STOP_5_SIG = 0x3179U;
constexpr QP::QSignal FEED_DI_DOC0_EXIT_SPEED_BEGIN_SIG = 0x317AU;
constexpr QP::QSignal FEED_DI_DOC5_EXIT_SPEED_BEGIN_SIG = 0x317FU;
constexpr QP::QSignal FEED_DI_DOC_EXIT_SPEED_END_SIG = 0x3180U;
constexpr QP::QSignal FEED_DI_DOC_PAGE_EXIT_SIG = 0x3181U;
constexpr QP::QSignal FEED_NT_LE_AT_FRONT_SIG = 0x3182U;
constexpr QP::QSignal FEED_NT_LE_AT_REAR_SIG = 0x3183U;
constexpr QP::QSignal FEED_NT_TE_AT_FRONT_SIG = 0x3184U;
constexpr QP::QSignal FEED_NT_TE_AT_REAR_SIG = 0x3185U;
constexpr QP::QSignal FEED_NT_LE_DIDNT_REACH_UDDS_SIG = 0x3186U;
constexpr QP::QSignal FEED_STAPLE_TIMEOUT_SIG = 0x3187U;
constexpr QP::QSignal UDDS_DI_NUM_PAGES_FED_SIG = 0x3C09U;
