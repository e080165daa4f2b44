#pragma once
// The motion program's actors that AMain starts after the I2C actor, in their final
// places. So far each is its first piece: name, id, priority, queue, an initial
// transition that reports to AMain, and a state that drops every event with the
// drop message; their own behaviour comes with them.
#include <atomic>
#include <cstdint>

#include "Mov/gen/CIsr.h"
#include "Mov/hwi/CHwiCameraSensor.h"
#include "Mov/hwi/CHwiCapture.h"
#include "Mov/hwi/CHwiCodec.h"
#include "Mov/hwi/CHwiFeederClutch.h"
#include "Mov/hwi/CHwiPatch.h"
#include "Mov/hwi/CHwiSleeve.h"
#include "Mov/hwi/CHwiSnd.h"
#include "Mov/hwi/CHwiUdds.h"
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
class ADistancer : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 166U, kPriority = 24U, kQueueLength = 40U };
  ADistancer() : AFirstPiece("Distancer ", kActorId, "../Mov/gen/ADistancer") {}
  CDxIsr m_dxIsr;
};

// Takes the supervisor's stroke and relax requests; the motor comes with its own
// states, and with it the replies.
class ATransport : public AFirstPiece {
 public:
  enum : uint32_t { kActorId = 163U, kPriority = 22U, kQueueLength = 32U };
  ATransport();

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

// The feeder's own signals the interrupt objects and the tests post.
constexpr QP::QSignal FEED_UDDS_LEAD_EDGE_SIG = 0x3106U;
constexpr QP::QSignal FEED_UDDS_TRAIL_EDGE_SIG = 0x3107U;
constexpr QP::QSignal FEED_NT_S0_LEAD_EDGE_SIG = 0x3119U;
constexpr QP::QSignal FEED_NT_S0_TRAIL_EDGE_SIG = 0x311AU;
