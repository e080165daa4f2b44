#pragma once
// The motion program's actors that AMain starts after the I2C actor, in their final
// places. So far each is its first piece: name, id, priority, queue, an initial
// transition that reports to AMain, and a state that drops every event with the
// drop message; their own behaviour comes with them.
#include <atomic>
#include <cstdint>

#include "Mov/control/motion/CDistancer.h"
#include "Mov/control/motion/CTransMotor.h"
#include "Mov/gen/CIsr.h"
#include "Mov/hwi/CHwiCameraSensor.h"
#include "Mov/hwi/CHwiCapture.h"
#include "Mov/hwi/CHwiCodec.h"
#include "Mov/hwi/CHwiFeederClutch.h"
#include "Mov/hwi/CHwiPatch.h"
#include "Mov/hwi/CHwiSleeve.h"
#include "Mov/hwi/CHwiSnd.h"
#include "Mov/hwi/CHwiUdds.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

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

NVQ_FIRST_PIECE_ACTOR(ATaskOne, "TaskOne ", 209U, 9U, 32U)
NVQ_FIRST_PIECE_ACTOR(ABackShell, "BackShell ", 211U, 1U, 32U)

// The actors with interrupt objects build them in their constructors (the threads
// start there, but for the lines their owners start later).
//
// The distance-trigger service (ADistancer.cpp): a table of 96 triggers (post signal
// s to actor a when the transport has moved n counts from the start of the trigger's
// group), loaded into the pool's hardware counters when their group is started.
// Two guards beyond the plain table: a distance above the counters' 16 bits is
// clamped to 65,535 ("WARN: " "Dx Clamped (n,dist)"), never wrapped; and a fired bit
// of an entry that is preset but not started (its counter fired as it was cancelled
// and the id was taken again) is dropped ("WARN: " "Dx Stale fired bit (n,sig)"),
// never dispatched to the new trigger's target.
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

// Builds the transport motor's motion object (fans, the motor with its initialisation,
// the exit motor; power fans on) and takes the supervisor's stroke and relax requests;
// the states that drive the motor come next, and with them the replies.
class ATransport : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 163U, kPriority = 22U, kQueueLength = 32U };
  ATransport();
  CTransMotor m_motor;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Ready(void* const me, QP::QEvt const* const e);
};

// Builds the sensor's codec (its reset pulse) and FPGA block (its initialisation);
// at power normal starts the multifeed thread, writes the calibration record to the
// block and answers the supervisor. The codec program comes with the double-feed
// handling.
class AUdds : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 172U, kPriority = 18U, kQueueLength = 32U };
  AUdds();
  CHwiCodec m_codec;
  CHwiUdds m_udds;
  CMultifeedIsr m_multifeedIsr;
  UddsCalibrationData m_calibration;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Ready(void* const me, QP::QEvt const* const e);
};

// Builds the capture hardware (capture, patch reader, sleeve and camera sensor, each
// initialised as it is built) and answers the supervisor's power-normal request.
class AShutter : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 165U, kPriority = 25U, kQueueLength = 32U };
  AShutter();
  CHwiCapture m_capture;
  CHwiPatch m_patch;
  CHwiSleeve m_sleeve;
  CHwiCameraSensor m_cameraSensor;
  CFrontStartCaptIsr m_frontStartIsr;
  CRearStartCaptIsr m_rearStartIsr;
  CFrontImageCompleteIsr m_frontCompleteIsr;
  CRearImageCompleteIsr m_rearCompleteIsr;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Ready(void* const me, QP::QEvt const* const e);
};

// The feeder's sensors as the supervisor needs them now: power-normal (which starts
// the UDDS line's thread and reports its current edge), the pod edges, the path
// check and the raise-gates request in its skipped case. The tray and the gate
// strokes come with the feeding cycle. It holds the clutch and the microphone
// detector's enable (switched off as it is built).
class AFeed : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 162U, kPriority = 23U, kQueueLength = 32U };
  AFeed();
  CHwiFeederClutch m_Clutch;
  CTraySensorIsr m_trayIsr;
  CUrgingSensorIsr m_urgingIsr;
  CUddsIsr m_uddsIsr;
  CFrontImageSensorIsr m_frontImageIsr;
  CRearImageSensorIsr m_rearImageIsr;
  CHwiSnd m_Snd;
  CSpcIsr m_spcIsr;
  uint32_t m_TrayHasPaper;
  uint32_t m_S0Busy;
  uint32_t m_UddsBusy;

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Context(void* const me, QP::QEvt const* const e);
  static QP::QState Idle(void* const me, QP::QEvt const* const e);
};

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
constexpr QP::QSignal TRANSPORT_RQ_CLEAR_PATH_SIG = 0x321BU;
constexpr QP::QSignal TRANSPORT_DI_RELAX_SIG = 0x3220U;
constexpr QP::QSignal TRANSPORT_RQ_FWD_STROKE_SIG = 0x3224U;
constexpr QP::QSignal SHUTTER_RQ_POWER_NORMAL_SIG = 0x3815U;
constexpr QP::QSignal UDDS_DI_INITIALIZE_SIG = 0x3C0AU;
constexpr QP::QSignal UDDS_RQ_POWER_NORMAL_SIG = 0x3C0EU;
constexpr QP::QSignal UDDS_DI_SET_IDLE_CONFIG_SIG = 0x3C13U;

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
