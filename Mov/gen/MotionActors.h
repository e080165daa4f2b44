#pragma once
// The motion program's actors that AMain starts after the I2C actor, in their final
// places. So far each is its first piece: name, id, priority, queue, an initial
// transition that reports to AMain, and a state that drops every event with the
// drop message; their own behaviour comes with them.
#include <atomic>
#include <cstdint>

#include "Mov/control/motion/CDistancer.h"
#include "Mov/control/motion/CTransMotor.h"
#include "Mov/control/store/CPersistentRemoteDataStore.h"
#include "Mov/gen/CIsr.h"
#include "Mov/hwi/CHwiCameraSensor.h"
#include "Mov/hwi/CHwiCapture.h"
#include "Mov/hwi/CHwiCodec.h"
#include "Mov/hwi/CHwiFeederClutch.h"
#include "Mov/hwi/CHwiPatch.h"
#include "Mov/hwi/CHwiSleeve.h"
#include "Mov/hwi/CHwiSnd.h"
#include "Mov/hwi/CHwiUdds.h"
#include "Shared/common/src/CGpioPin.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"
#include "Mov/gen/WaitTimer.h"

class AFirstPiece : public ABaseActor {
 public:
  // name: the actor name with its trailing blank; module: its trace module path.
  AFirstPiece(const char* name, uint32_t id, const char* module);
  // An actor with states of its own starts at initial instead.
  AFirstPiece(const char* name, uint32_t id, const char* module, QP::QStateHandler initial);
  ~AFirstPiece() override;
  // Starts at prio with queueLength entries (ABaseActor's 32, or storage of its own).
  void startWithQueue(uint8_t prio, uint32_t queueLength);
  // Started (its initial transition ran): interrupt objects post to it only then.
  bool Started() const { return m_started.load(); }

 protected:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Active(void* const me, QP::QEvt const* const e);
  void Drop(QP::QEvt const* e);
  // The same, with the signal in capital hexadecimal ("0x3C0E"): the feeder's, the
  // capture windows' and the double-feed sensor's drop line spells it that way.
  void DropInCapitals(QP::QEvt const* e);
  // Whether e carries the size bytes of its layout. The feeder's debug relay posts
  // standard events (16 bytes) under any signal of the actors' ranges: a shorter event
  // is dropped with "ERROR: " "Short event dropped (sig,len) ", never read past its end.
  bool Whole(QP::QEvt const* e, uint32_t size);

 private:
  const char* m_module;
  std::atomic<bool> m_started;
  QP::QEvt const* m_longQueue[40];
};

#define NVQ_FIRST_PIECE_ACTOR(Class, Name, Id, Prio, Queue)                    \
  class Class : public AFirstPiece {                                           \
   public:                                                                     \
    enum : uint32_t { kActorId = Id, kPriority = Prio, kQueueLength = Queue }; \
    Class() : AFirstPiece(Name, Id, "../Mov/gen/" #Class) {}                   \
  };

// The test actor (ATaskOne.cpp): blinks the debug LED, runs the FPGA exercises of
// SHARED_PAPER_DI_DEBUG_2_SIG on its periodic tick, answers its ping and runs the
// developer tests (CDevOne). Beyond the plain table the repeat count is held at
// kMaxRepeat ("WARN: " "Repeat count clamped (req,used) "): a peer's huge count would
// keep the actor, and the FPGA bus lock it takes, inside one tick for hours.
class ATaskOne : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 209U, kPriority = 9U, kQueueLength = 32U };
  enum : uint32_t { kBlinkTicks = 500U, kLedLine = 183U, kInitialRepeat = 5U, kMaxRepeat = 64U };
  enum : uint8_t { kOff = 0U, kOn = 1U, kFlash = 2U, kCounterBurst = 5U, kRegisterClear = 9U, kPulseBurst = 10U };
  ATaskOne();
  QP::QTimeEvt m_timeEvt;
  uint32_t m_repeat;
  CGpioLed m_led;
  uint8_t m_led0Mode;
  uint8_t m_led1Mode;
  uint8_t m_led0Phase;
  uint8_t m_led1Phase;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
  void Debug2(QP::QEvt const* e);
  void Rearm(uint32_t first, uint32_t interval);
  void Tick();
};

// The back shell (ABackShell.cpp): a single-key debug shell on the program's console,
// run inside the entry action of its Shell state, 500 ticks after its start. Its
// commands only post events; it closes the console for the whole process when it
// ends, and a console that cannot be opened parks its thread for good.
class ABackShell : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 211U, kPriority = 1U, kQueueLength = 32U };
  enum : uint32_t { kIdleTicks = 500U, kShellTicks = 50U, kGapDumpPauseMs = 500U };
  ABackShell();
  QP::QTimeEvt m_timeEvt;

  // The help text, line by line as printed.
  static const char* const kHelpLines[17];
  // The S command's signals for 1 to 6 (0 for the others).
  static QP::QSignal BatchSignal(uint32_t n);

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Context(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
  static QP::QState Shell(void* const me, QP::QEvt const* const e);
  void RunShell();
  void Execute(char command);
  void Send(uint32_t n);
  void Alive();
  void Ping(uint32_t n);
  void ErrorTest(uint32_t n);
  void PrintI2cRead(QP::QEvt const* e);
};

// The actors with interrupt objects build them in their constructors (the threads
// start there, but for the lines their owners start later).
//
// The distance-trigger service (ADistancer.cpp): a table of 96 triggers (post signal
// s to actor a when the transport has moved n counts from the start of the trigger's
// group), loaded into the pool's hardware counters when their group is started.
// Guards beyond the plain table: a distance above the counters' 16 bits is clamped to
// 65,535 ("WARN: " "Dx Clamped (n,dist)"), never wrapped; a fired bit of an entry that
// is preset but not started (its counter fired as it was cancelled and the id was
// taken again) is dropped ("WARN: " "Dx Stale fired bit (n,sig)"), never dispatched to
// the new trigger's target; and every cancel reads the fired bits, so a cancelled
// counter's bit is dropped even when its id was started again before its pulse came
// (the other counters' bits are kept for their pulse).
class ADistancer : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 166U, kPriority = 24U, kQueueLength = 40U };
  enum : uint32_t { kEntries = 96U, kNoGroup = 4U, kReportBudget = 4U, kMaxDistance = 0xFFFFU };
  struct Entry {
    uint8_t group;
    ABaseActor* target;
    uint16_t signal;
    uint16_t allocated;
    uint32_t distance;
    uint8_t started;
  };
  ADistancer();
  CDistancer m_pool;
  CDxIsr m_dxIsr;
  Entry m_table[kEntries];
  uint32_t m_pendingDebug;
  uint8_t m_reportBudget;

 private:
  // Bits read by a cancel: of the counters it cancelled (stale), and of the others
  // (still to be dispatched at the next pulse).
  uint32_t m_firedStale = 0U;
  uint32_t m_firedCarried = 0U;

  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Context(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
  static QP::QState Debug(void* const me, QP::QEvt const* const e);
  void Free(uint32_t id);
  void Fired(uint32_t bank);
  void Preset(QP::QEvt const* e);
  void Start(uint32_t group);
  void Cancel(uint32_t signal, bool all);
  void SetN(QP::QEvt const* e);
  void StartN(QP::QEvt const* e);
  uint16_t Clamped(uint32_t id, uint32_t distance);
};

// The distance-trigger requests; each posts one event to g_pADistancer (nothing when
// it is not there) and returns at once. Every caller passes bank 0.
void DxPreset(uint32_t group, uint32_t distance, uint32_t signal, ABaseActor* target, uint32_t bank);
void DxStart(uint32_t group);
void DxCancel(uint32_t signal);
void DxCancelAll();

// The trace module of an actor's source ("../Mov/gen/ADistancer").
const DebugLogModule& MotionActorModule(const char* path);

// The transport motor's actor (ATransport.cpp): energizes and relaxes the motor, runs
// the continuous transport and the strokes, counts the pages between the feeder and
// the exit so that a stop waits for the last one, and clears the path on request.
// Beyond the plain table: a halt that arrives during a stroke is answered when its
// 25-tick wait ends; and the trigger of a halted stroke, or of a reverse stroke
// refused because the path is not known to be clear, is cancelled so that it cannot
// end a later stroke early. An answered halt leaves the motor still: requests that
// would move it and came before the answer (deferred strokes, starts during the
// halt's wait, a start or stroke waiting for the energize) are dropped, a reverse
// stroke request answered as a refused one.
class ATransport : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 163U, kPriority = 22U, kQueueLength = 32U, kDeferredLength = 20U };
  enum : uint32_t { kEnergizeTicks = 55U, kHaltTicks = 25U, kStepTicks = 10U, kClearPathTicks = 4000U, kMaxPages = 6U };
  enum : uint32_t { kPathUnknown = 0U, kPathPage = 1U, kPathClear = 2U };
  ATransport();
  CTransMotor m_motor;
  WaitTimer m_stepTimer;
  QP::QTimeEvt m_clearTimer;
  QP::QTimeEvt m_diagTimer;  // never armed
  uint8_t m_pagesInPath;
  uint8_t m_stopDeferred;
  uint8_t m_holdAtExit;
  uint32_t m_batchSpeed;
  uint32_t m_stackSpeed;
  uint32_t m_transportSpeed;
  uint32_t m_strokeDistance;
  uint32_t m_strokeSpeed;
  uint32_t m_strokeRepeat;
  uint8_t m_strokeReply;
  uint32_t m_pathCondition;
  QP::QSignal m_pending;
  // Where the replies go: the supervisor and the feeder, or recording doubles a test
  // puts in their place (nullptr: the process-wide actors).
  static void SetPeers(ABaseActor* paper, ABaseActor* feed);

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Context(void* const me, QP::QEvt const* const e);
  static QP::QState Stopped(void* const me, QP::QEvt const* const e);
  static QP::QState Relaxed(void* const me, QP::QEvt const* const e);
  static QP::QState Energized(void* const me, QP::QEvt const* const e);
  static QP::QState Fwd(void* const me, QP::QEvt const* const e);
  static QP::QState Rev(void* const me, QP::QEvt const* const e);
  static QP::QState Running(void* const me, QP::QEvt const* const e);
  static QP::QState PathClear(void* const me, QP::QEvt const* const e);
  static QP::QState PageInPath(void* const me, QP::QEvt const* const e);
  static QP::QState Stroke(ATransport* self, QP::QEvt const* e, bool forward);
  void Record(QP::QSignal sig);
  void Answer(QP::QSignal sig);
  void ToPaper(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U);
  void ToFeed(QP::QSignal sig, uint32_t d0 = 0U);
  bool Defer(QP::QEvt const* e, const char* where);
  bool RecallOne();
  void ArmStep(uint32_t ticks);
  // Drops a step-timer event that ends no running wait, before any state sees it.
  void dispatch(QP::QEvt const* const e) override;
  void SetSpeed(uint32_t batch, uint32_t stack);
  QP::QState StartStroke(QP::QEvt const* e);
  // The halt's reply; the events deferred meanwhile are dropped (the motor stays still).
  void HaltAnswered();
  void DropDeferred();
  QP::QState EndStroke(bool forward);
  QP::QState PageExits(QP::QEvt const* e);

  QP::QEQueue m_deferred;
  QP::QEvt const* m_deferredStore[kDeferredLength - 1U];
};

// The controller's log-data reply (0x11E): the text's length, then up to 1024 bytes of
// zero-terminated text. The feeder's gap log and the double-feed sensor's configuration
// use it.
struct ELogData : QP::QEvt {
  uint32_t length;
  char text[1024];
};
static_assert(sizeof(ELogData) == 1032U, "the log-data reply is 1032 bytes");

// The double-feed sensor's status reply (0x12B): operational and blocked flags.
struct EUddsSensorStatus : QP::QEvt {
  uint8_t operational;
  uint8_t blocked;
  uint8_t unused[8];
};
static_assert(sizeof(EUddsSensorStatus) == 14U, "the sensor-status reply is 14 bytes");

// The ultrasonic double-feed sensor (AUdds.cpp): builds the sensor's codec (its reset
// pulse) and FPGA block (its initialisation) and programs the codec at start-up, one
// burst per I2C completion; at power normal starts the multifeed thread, writes the
// calibration record to the block and answers the supervisor. Operational, it takes
// the configuration, the sensitivity and the set-up confirmations, answers the
// readiness checks (with a mini calibration of the transmit level and the free-air
// phase when one is enabled), takes the calibration record the controller keeps for it,
// answers the controller's status and configuration requests and runs the full
// calibration with calibration pages, saving its record to the controller. Beyond the
// plain description: a failed transmit-level step ends as the free-air step does, an
// initialisation during a mini calibration switches its bits off, fails a waiting check
// and clears the flags, a full calibration started during one stops it first (without
// switching detection on), and a 2-page multiplier that would not fit 8 bits is 255.
class AUdds : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 172U, kPriority = 18U, kQueueLength = 32U };
  enum : uint32_t {
    kTransmitLevelPollTicks = 10U,
    kTransmitLevelPolls = 100U,
    kFreeAirPollTicks = 300U,
    kFreeAirPolls = 3U,
    kFullCalPollTicks = 10U,
    kFullCalPolls = 10U,
    kMiniCalCode = 0x20000000U,
    kFullCalCode = 0x40000000U,
    kCalSucceeded = 1056U,
    kCalFailed = 1057U,
    kResumeCalibrationPages = 128U,
  };
  AUdds();
  CHwiCodec m_codec;
  CHwiUdds m_udds;
  CMultifeedIsr m_multifeedIsr;
  UddsCalibrationData m_calibration;
  CPersistentRemoteDataStore m_calStore;
  QP::QTimeEvt m_pollTimer;
  uint8_t m_operational;
  uint8_t m_sensitivity;
  uint32_t m_pollCount;
  uint32_t m_pagesFed;
  uint8_t m_miniCalEnabled;
  uint8_t m_readyCheckPending;
  uint8_t m_miniCalStep;
  uint8_t m_miniCalRunning;
  uint8_t m_readyCheckDeferred;

  // The 2-page multiplier of a full calibration's 2-page average; wrapped is set when
  // the average gives no multiplier that fits 8 bits (255 is used).
  static uint32_t TwoPageMultiplier(uint32_t average, bool& wrapped);

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Context(void* const me, QP::QEvt const* const e);
  static QP::QState Init(void* const me, QP::QEvt const* const e);
  static QP::QState InitializeHardware(void* const me, QP::QEvt const* const e);
  static QP::QState Operational(void* const me, QP::QEvt const* const e);
  static QP::QState Calibrating(void* const me, QP::QEvt const* const e);
  static QP::QState TransmitLevelCal(void* const me, QP::QEvt const* const e);
  static QP::QState FullCal(void* const me, QP::QEvt const* const e);
  void CodecStep();
  void CheckIfReady();
  void startMiniCal();
  void PollTransmitLevel();
  void PollFreeAir();
  void EndMiniCal();
  void AbortMiniCal(bool detectionBack, const char* why);
  void FailReadyCheck(uint32_t code);
  void Poll(uint32_t ticks);
  void CalibrationReceived(QP::QEvt const* e);
  void SendSensorStatus();
  void SendConfigText();
  void BackShellCommand(uint32_t command);
  QP::QState FullCalPagesOrReady(QP::QEvt const* e);
  void PollFullCalTransmitLevel();
  void PollFullCal();
  void CalibrationEvent(uint32_t id, uint32_t code);
};

// The capture windows (AShutter.cpp): per side a queue of the documents the
// controller announced, loaded into the capture hardware's tracking id ahead of time,
// capture switched on and off by the feeder's triggers and sensor, start and end of
// capture reported to the controller, completion once every captured side is done,
// and documents aborted before or during their capture. In pageless mode its own
// timers open and close the windows. Beyond the plain table: the pending queues and
// abort lists hold kQueueCapacity entries each, and a full one drops the new entry
// with "ERROR: " "Doc " "Queue full (docId,side) "; a document aborted before its
// capture leaves the pending queue at its trigger's capture-on, which loads the next
// tracking id as an end of capture does (the camera sensor's capture-on only skips it).
class AShutter : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 165U, kPriority = 25U, kQueueLength = 32U, kQueueCapacity = 32U };
  enum : uint32_t { kFront = 0U, kRear = 1U, kNotCaptured = 255U, kPagelessStartTicks = 10U };
  // Capture state values of a side.
  enum : uint32_t {
    kSensorCapture = 0xA00U,
    kInProgressBelow = 0x1000U,
    kHaltedState = 0xE000U,
    kLoaded = 0xF000U,
    kStopped = 0xFC00U,
    kAborted = 0xFD00U,
    kNothing = 0xFF00U
  };
  struct Document {
    uint32_t docId;
    uint32_t type;
    uint32_t trackingId;
  };
  // A first-in first-out ring of fixed capacity.
  template <typename T>
  struct Ring {
    T items[kQueueCapacity];
    uint32_t head = 0U;
    uint32_t size = 0U;
    bool Push(const T& item) {
      if (size == kQueueCapacity) return false;
      items[(head + size) % kQueueCapacity] = item;
      ++size;
      return true;
    }
    bool Pop(T& item) {
      if (size == 0U) return false;
      item = items[head];
      head = (head + 1U) % kQueueCapacity;
      --size;
      return true;
    }
    const T* Front() const { return size == 0U ? nullptr : &items[head]; }
    void Clear() { head = size = 0U; }
  };
  struct Side {
    Ring<Document> pending;
    Ring<uint32_t> aborted;
    uint32_t imageCompleteCount = 0U;
    uint32_t state = kNothing;
    uint8_t patchType = 0U;
  };

  AShutter();
  CHwiCapture m_capture;
  CHwiPatch m_patch;
  CHwiSleeve m_sleeve;
  CHwiCameraSensor m_cameraSensor;
  CFrontStartCaptIsr m_frontStartIsr;
  CRearStartCaptIsr m_rearStartIsr;
  CFrontImageCompleteIsr m_frontCompleteIsr;
  CRearImageCompleteIsr m_rearCompleteIsr;
  uint32_t m_duplex;
  Side m_sides[2];
  uint32_t m_pageless;
  uint32_t m_captureTime;
  uint8_t m_halted;
  QP::QTimeEvt m_startTimer[2];
  QP::QTimeEvt m_stopTimer[2];
  // Where the replies go: the supervisor and the feeder, or recording doubles a test
  // puts in their place (nullptr: the process-wide actors).
  static void SetPeers(ABaseActor* paper, ABaseActor* feed);

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Context(void* const me, QP::QEvt const* const e);
  static QP::QState PowerLow(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
  static QP::QState Active(void* const me, QP::QEvt const* const e);
  static QP::QState PageCapt(void* const me, QP::QEvt const* const e);
  static QP::QState PagelessCapt(void* const me, QP::QEvt const* const e);
  void ToPaper(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U);
  void ToFeed(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U);
  void Event(uint32_t id, uint32_t detail);
  void Start();
  void NewDocument(QP::QEvt const* e);
  void CaptureOn(uint32_t side, bool sensor);
  void StartOfCapture(uint32_t side);
  void EndOfCapture(uint32_t side);
  // The side's next tracking id after docId left the queue (not while halted).
  void LoadNext(uint32_t side, uint32_t docId);
  void Abort(uint32_t docId, uint32_t decrementOnly);
  void Patch(uint32_t side);
  void StopCapture(uint32_t side);
  void SetTrackingId(uint32_t side, uint32_t id);
  void SendCapture(QP::QSignal sig, uint32_t side, const Document& doc, bool end);
};

class AFeed;  // Mov/gen/AFeed.h

#undef NVQ_FIRST_PIECE_ACTOR

// Process-wide pointers, set by the start operations.
extern ADistancer* g_pADistancer;
extern ATaskOne* g_pATaskOne;
extern AUdds* g_pAUdds;
extern AShutter* g_pAShutter;
extern ATransport* g_pATransport;
extern AFeed* g_pAFeed;
extern ABackShell* g_pABackShell;

// Each builds its actor once, sets its pointer, names it for the trace ("g_pAPaper",
// ...) and starts it at its priority.
void startADistancer();
void startATaskOne();
void startAUdds();
void startAShutter();
void startATransport();
void startAFeed();
void startABackShell();

#include "Mov/gen/APaper.h"

// Requests the paper path supervisor sends to the actors it drives (each actor's
// private numbers; the actors handle them as their own states come).
constexpr QP::QSignal FEED_RQ_CHECK_PATH_SIG = 0x3102U;
constexpr QP::QSignal FEED_RQ_POWER_NORMAL_SIG = 0x311BU;
constexpr QP::QSignal FEED_RQ_RAISE_GATES_SIG = 0x3137U;
constexpr QP::QSignal FEED_RQ_ACTIVE_FEED_SIG = 0x313BU;
// The transport actor's own signals.
constexpr QP::QSignal TRANSPORT_PING_SIG = 0x3201U;
constexpr QP::QSignal TRANSPORT_DI_START_SIG = 0x3202U;
constexpr QP::QSignal TRANSPORT_RQ_START_SIG = 0x3203U;
constexpr QP::QSignal TRANSPORT_RQ_STOP_SIG = 0x3204U;
constexpr QP::QSignal TRANSPORT_RQ_HALT_SIG = 0x3205U;
constexpr QP::QSignal TRANSPORT_DI_USE_REDUCED_SPEED_SIG = 0x3206U;
constexpr QP::QSignal TRANSPORT_DI_SET_SPEED_SIG = 0x3207U;
constexpr QP::QSignal TRANSPORT_DI_SET_SPEED_ADJUST_SIG = 0x3208U;
constexpr QP::QSignal TRANSPORT_RQ_SETUP_CONFIRM_SIG = 0x3209U;
constexpr QP::QSignal TRANSPORT_DI_USE_NOM_SPEED_SIG = 0x320AU;
constexpr QP::QSignal TRANSPORT_NT_PAGE_ENTERS_SIG = 0x320BU;
constexpr QP::QSignal TRANSPORT_NT_PAGE_0_EXITS_SIG = 0x320CU;
constexpr QP::QSignal TRANSPORT_NT_PAGE_5_EXITS_SIG = 0x3211U;
constexpr QP::QSignal TRANSPORT_DI_EXIT_STACK_SPEED_SIG = 0x3212U;
constexpr QP::QSignal TRANSPORT_DI_EXIT_SPEED_END_SIG = 0x3213U;
constexpr QP::QSignal TRANSPORT_DI_BATCH_SPEED_0_SIG = 0x3214U;
constexpr QP::QSignal TRANSPORT_DI_BATCH_SPEED_5_SIG = 0x3219U;
constexpr QP::QSignal TRANSPORT_NT_HOLD_AT_EXIT_SIG = 0x321AU;
constexpr QP::QSignal TRANSPORT_RQ_CLEAR_PATH_SIG = 0x321BU;
constexpr QP::QSignal TRANSPORT_RQ_POWER_LOW_SIG = 0x321CU;     // named only: dropped
constexpr QP::QSignal TRANSPORT_RQ_POWER_NORMAL_SIG = 0x321DU;  // named only: dropped
constexpr QP::QSignal TRANSPORT_RQ_ENERGIZE_SIG = 0x321FU;
constexpr QP::QSignal TRANSPORT_DI_RELAX_SIG = 0x3220U;
constexpr QP::QSignal TRANSPORT_DI_REV_STROKE_SIG = 0x3221U;
constexpr QP::QSignal TRANSPORT_DI_FWD_STROKE_SIG = 0x3222U;
constexpr QP::QSignal TRANSPORT_RQ_REV_STROKE_SIG = 0x3223U;
constexpr QP::QSignal TRANSPORT_RQ_FWD_STROKE_SIG = 0x3224U;
constexpr QP::QSignal TRANSPORT_DI_DEBUG_ACTION_SIG = 0x3226U;
constexpr QP::QSignal TRANSPORT_TIMER_FIRED_SIG = 0x3228U;
constexpr QP::QSignal TRANSPORT_TIMER_CLEAR_SIG = 0x3229U;
constexpr QP::QSignal TRANSPORT_TIMER_DIAG_SIG = 0x322AU;  // named only: dropped
constexpr QP::QSignal TRANSPORT_STROKE_COMPLETE_SIG = 0x322BU;
constexpr QP::QSignal FEED_RP_STROKE_COMPLETE_SIG = 0x3138U;
// The capture-window actor's own signals.
constexpr QP::QSignal SHUTTER_PING_SIG = 0x3801U;
constexpr QP::QSignal SHUTTER_CAPTURE_FRONT_ON_SIG = 0x3802U;  // the camera sensor
constexpr QP::QSignal SHUTTER_CAPTURE_FRONT_0_ON_SIG = 0x3803U;
constexpr QP::QSignal SHUTTER_CAPTURE_FRONT_1_ON_SIG = 0x3804U;
constexpr QP::QSignal SHUTTER_CAPTURE_FRONT_0_OFF_SIG = 0x3805U;
constexpr QP::QSignal SHUTTER_CAPTURE_FRONT_1_OFF_SIG = 0x3806U;
constexpr QP::QSignal SHUTTER_CAPTURE_REAR_ON_SIG = 0x3807U;  // the camera sensor
constexpr QP::QSignal SHUTTER_CAPTURE_REAR_0_ON_SIG = 0x3808U;
constexpr QP::QSignal SHUTTER_CAPTURE_REAR_1_ON_SIG = 0x3809U;
constexpr QP::QSignal SHUTTER_CAPTURE_REAR_0_OFF_SIG = 0x380AU;
constexpr QP::QSignal SHUTTER_CAPTURE_REAR_1_OFF_SIG = 0x380BU;
constexpr QP::QSignal SHUTTER_HW_FRONT_IMAGE_COMPLETE_SIG = 0x380CU;
constexpr QP::QSignal SHUTTER_HW_REAR_IMAGE_COMPLETE_SIG = 0x380DU;
constexpr QP::QSignal SHUTTER_HW_FRONT_SOC_COMPLETE_SIG = 0x380EU;
constexpr QP::QSignal SHUTTER_HW_REAR_SOC_COMPLETE_SIG = 0x380FU;
constexpr QP::QSignal SHUTTER_RQ_START_SIG = 0x3810U;
constexpr QP::QSignal SHUTTER_RQ_STOP_SIG = 0x3811U;
constexpr QP::QSignal SHUTTER_RQ_HALT_SIG = 0x3812U;
constexpr QP::QSignal SHUTTER_RQ_FPGA_READY_SIG = 0x3813U;  // named only: dropped
constexpr QP::QSignal SHUTTER_RQ_POWER_LOW_SIG = 0x3814U;   // named only: dropped
constexpr QP::QSignal SHUTTER_RQ_POWER_NORMAL_SIG = 0x3815U;
constexpr QP::QSignal SHUTTER_RQ_OPERATIONAL_SIG = 0x3816U;  // named only: dropped
constexpr QP::QSignal SHUTTER_DI_SET_PAGELESS_SIG = 0x3817U;
constexpr QP::QSignal SHUTTER_NT_FRONT_PATCH_SIG = 0x3818U;
constexpr QP::QSignal SHUTTER_NT_REAR_PATCH_SIG = 0x3819U;
constexpr QP::QSignal SHUTTER_RQ_BACKGROUND_MOVE_SIG = 0x381AU;  // named only: dropped
constexpr QP::QSignal SHUTTER_RQ_BACKGROUND_RESET_SIG = 0x381BU;
constexpr QP::QSignal SHUTTER_RQ_SETUP_CONFIRM_SIG = 0x381CU;
constexpr QP::QSignal SHUTTER_DI_SLEEVE_TYPE_SIG = 0x381DU;
constexpr QP::QSignal SHUTTER_START_FRONT_CAPT_TIMEOUT_SIG = 0x381FU;
constexpr QP::QSignal SHUTTER_STOP_FRONT_CAPT_TIMEOUT_SIG = 0x3820U;
constexpr QP::QSignal SHUTTER_START_REAR_CAPT_TIMEOUT_SIG = 0x3821U;
constexpr QP::QSignal SHUTTER_STOP_REAR_CAPT_TIMEOUT_SIG = 0x3822U;
constexpr QP::QSignal SHUTTER_BACKGROUND_DONE_SIG = 0x3823U;  // named only: dropped
// What the capture-window actor tells the feeder.
constexpr QP::QSignal FEED_NT_IMAGING_COMPLETE_SIG = 0x3121U;
constexpr QP::QSignal FEED_DI_DECR_PRINTER_INDEX_SIG = 0x312FU;
constexpr QP::QSignal FEED_NT_PATCH_DETECTED_SIG = 0x3131U;
constexpr QP::QSignal FEED_DI_DECREMENT_BATCH_COUNT_SIG = 0x3142U;

// The controller's new-document event (24 bytes) and the start and end-of-capture
// event sent to it (40 bytes), as they cross the link: little-endian fields after the
// signal and the two bytes of the sender's framework.
struct ENewDocument : QP::QEvt {
  uint32_t docId;
  uint32_t frontType;
  uint32_t rearType;
  uint32_t frontTrackingId;
  uint32_t rearTrackingId;
};
struct ECapture : QP::QEvt {
  uint32_t docId;
  uint32_t side;
  uint32_t type;
  uint32_t firstCount;
  uint32_t secondCount;
  uint32_t lineCount;
  uint32_t trackingId;
  uint32_t patchType;
  uint32_t patchValue;
};
// The double-feed sensor's signals.
constexpr QP::QSignal UDDS_PING_SIG = 0x3C01U;
constexpr QP::QSignal UDDS_NT_COMM_EVENT_SIG = 0x3C02U;
constexpr QP::QSignal UDDS_DI_BACKSHELL_CMD_SIG = 0x3C03U;
constexpr QP::QSignal UDDS_DI_START_MINICAL_SIG = 0x3C04U;
constexpr QP::QSignal UDDS_DI_SET_SENSITIVITY_SIG = 0x3C05U;
constexpr QP::QSignal UDDS_DI_START_CALIBRATION_SIG = 0x3C06U;
constexpr QP::QSignal UDDS_DI_STOP_CALIBRATION_SIG = 0x3C07U;
constexpr QP::QSignal UDDS_DI_SET_CONFIGURATION_SIG = 0x3C08U;
constexpr QP::QSignal UDDS_DI_INITIALIZE_SIG = 0x3C0AU;
constexpr QP::QSignal UDDS_DI_MINI_CAL_ENABLE_SIG = 0x3C0BU;
constexpr QP::QSignal UDDS_DI_MINI_CAL_DISABLE_SIG = 0x3C0CU;
constexpr QP::QSignal UDDS_RQ_SETUP_CONFIRM_SIG = 0x3C0DU;
constexpr QP::QSignal UDDS_RQ_POWER_NORMAL_SIG = 0x3C0EU;
constexpr QP::QSignal UDDS_RQ_CHECK_IF_READY_SIG = 0x3C0FU;
constexpr QP::QSignal UDDS_RP_SENSOR_STATUS_SIG = 0x3C10U;
constexpr QP::QSignal UDDS_NT_CODEC_PART_DONE_SIG = 0x3C11U;
constexpr QP::QSignal UDDS_RQ_HALT_SIG = 0x3C12U;
constexpr QP::QSignal UDDS_DI_SET_IDLE_CONFIG_SIG = 0x3C13U;
constexpr QP::QSignal UDDS_NT_EVENT_SIG = 0x3C15U;
constexpr QP::QSignal UDDS_TIMEOUT_SIG = 0x3C16U;
constexpr QP::QSignal UDDS_NT_CMD_RESPONSE_SIG = 0x3C17U;
constexpr QP::QSignal UDDS_NT_READY_FULL_CALIBRATE_SIG = 0x3C1DU;

// The back shell's own signals and the test actor's.
constexpr QP::QSignal ABACKSHELL_NOT_USED_SIG = 0xD300U;  // named only: never sent
constexpr QP::QSignal ABACKSHELL_TIMEOUT_SIG = 0xD302U;
constexpr QP::QSignal TASKONE_PING_SIG = 0x4001U;
constexpr QP::QSignal TASKONE_TEST_START_SIG = 0x4002U;
constexpr QP::QSignal TASKONE_DEBUG_LED0_OFF_SIG = 0x4003U;
constexpr QP::QSignal TASKONE_DEBUG_LED0_ON_SIG = 0x4004U;
constexpr QP::QSignal TASKONE_DEBUG_LED0_FLASH_SIG = 0x4005U;
constexpr QP::QSignal TASKONE_DEBUG_LED1_OFF_SIG = 0x4006U;
constexpr QP::QSignal TASKONE_DEBUG_LED1_ON_SIG = 0x4007U;
constexpr QP::QSignal TASKONE_DEBUG_LED1_FLASH_SIG = 0x4008U;
constexpr QP::QSignal TASKONE_TIMEOUT_SIG = 0x400AU;

// The distance-trigger service's signals.
constexpr QP::QSignal DISTANCER_PUBLIC_NOT_USED_SIG = 0x3900U;  // marks a free entry
constexpr QP::QSignal DISTANCER_PING_SIG = 0x3901U;
constexpr QP::QSignal DISTANCER_PRESET_INFO_SIG = 0x3902U;
constexpr QP::QSignal DISTANCER_START_SIG = 0x3903U;
constexpr QP::QSignal DISTANCER_CANCEL_SIG = 0x3904U;
constexpr QP::QSignal DISTANCER_CANCEL_ALL_SIG = 0x3905U;
constexpr QP::QSignal DISTANCER_GROUP0_FIRED_SIG = 0x3906U;
constexpr QP::QSignal DISTANCER_GROUP1_FIRED_SIG = 0x3907U;
constexpr QP::QSignal DISTANCER_GROUP2_FIRED_SIG = 0x3908U;
constexpr QP::QSignal DISTANCER_BEGIN_DEBUG_SIG = 0x3909U;
constexpr QP::QSignal DISTANCER_SET_N_SIG = 0x390AU;
constexpr QP::QSignal DISTANCER_START_N_SIG = 0x390BU;
constexpr QP::QSignal DISTANCER_CANCEL_N_SIG = 0x390CU;
constexpr QP::QSignal DISTANCER_END_DEBUG_SIG = 0x390DU;
constexpr QP::QSignal DISTANCER_TEST_0_SIG = 0x3980U;  // developer tests' triggers
constexpr QP::QSignal DISTANCER_TEST_1_SIG = 0x3981U;

// The preset request: stays in the process (the target is a pointer).
struct EDxPreset : QP::QEvt {
  uint32_t distance;
  uint32_t signal;  // low 16 bits used
  uint32_t group;   // low 8 bits used
  uint32_t unused;
  uint32_t bank;
  ABaseActor* target;
};

// The feeder's own signals the interrupt objects and the tests post.
constexpr QP::QSignal FEED_UDDS_LEAD_EDGE_SIG = 0x3106U;
constexpr QP::QSignal FEED_UDDS_TRAIL_EDGE_SIG = 0x3107U;
constexpr QP::QSignal FEED_NT_S0_LEAD_EDGE_SIG = 0x3119U;
constexpr QP::QSignal FEED_NT_S0_TRAIL_EDGE_SIG = 0x311AU;

#include "Mov/gen/AFeed.h"
