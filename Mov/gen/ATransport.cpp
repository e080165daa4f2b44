/*
 * Drives a transport motor as a hierarchical state machine. Context is the outer state; Stopped
 * holds Relaxed and Energized, with the strokes Fwd and Rev inside Energized, and Running holds
 * PathClear and PageInPath. Motion requests that arrive while the motor is relaxed are deferred,
 * the motor is energized, and the step timer's timeout recalls them. m_pending remembers a request
 * still to be answered, so the reply can come from a later event or state entry. The same step
 * timer serves the energize wait, the halt wait and the pause after a stroke, so its meaning
 * depends on the state and m_pending.
 */
#include <cstdio>

#include "Mov/gen/APaper.h"
#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/gen/src/MainReply.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

namespace {

const DebugLogModule& Log() { return MotionActorModule("../Mov/gen/ATransport"); }

constexpr uint32_t kEventUnsupportedSpeed = 1114U;
constexpr uint32_t kEventBadSpeedAdjust = 1115U;
constexpr uint32_t kBadSpeedAdjustDetail = 16U;
constexpr uint32_t kSlowBatchSpeed = 887U;      // batch speed 1, every build
constexpr uint32_t kSlowestBatchSpeed = 443U;   // batch speed 2, every build
constexpr uint32_t kPageResumeDetail = 64U;
constexpr uint32_t kClearPathSpeed = 2U;
constexpr uint32_t kSeparationSpeed = 3U;

ABaseActor* g_paperPeer = nullptr;
ABaseActor* g_feedPeer = nullptr;

void Print(const char* format, uint32_t a = 0U, uint32_t b = 0U, uint32_t c = 0U) {
  QP::QFCritSect cs;
  ConsolePrintf(format, static_cast<unsigned>(a), static_cast<unsigned>(b), static_cast<unsigned>(c));
}

const EStdMsg* Std(QP::QEvt const* e) { return static_cast<const EStdMsg*>(e); }

// A range test: the stroke signals have to stay consecutive, from the DI reverse stroke to the RQ
// forward stroke. IsPageExit relies on the same thing for pages 0 to 5.
bool IsStroke(QP::QSignal sig) { return sig >= TRANSPORT_DI_REV_STROKE_SIG && sig <= TRANSPORT_RQ_FWD_STROKE_SIG; }
bool IsPageExit(QP::QSignal sig) { return sig >= TRANSPORT_NT_PAGE_0_EXITS_SIG && sig <= TRANSPORT_NT_PAGE_5_EXITS_SIG; }
// What sets the motor moving from Energized.
bool IsMotion(QP::QSignal sig) {
  // Energized defers these while a halt is waiting for its answer, so a new signal that starts the
  // motor from there belongs in this list.
  return IsStroke(sig) || sig == TRANSPORT_DI_START_SIG || sig == TRANSPORT_RQ_START_SIG ||
         sig == TRANSPORT_RQ_CLEAR_PATH_SIG || sig == SHARED_TRANSPORT_DI_DIAG_MOTOR_ON_SIG;
}

struct TransportSignalName {
  QP::QSignal sig;
  const char* name;
};
#define NVQ_TRANSPORT_SIGNAL(sig_) \
  { sig_, #sig_ }
// Names for the trace dictionary, registered in Initial. The entries with a hex value carry a
// number instead of an enumerator, so they have to be changed by hand if the signals are
// renumbered.
const TransportSignalName kTransportSignals[] = {
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_PING_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_START_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_RQ_START_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_RQ_STOP_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_RQ_HALT_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_USE_REDUCED_SPEED_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_SET_SPEED_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_SET_SPEED_ADJUST_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_RQ_SETUP_CONFIRM_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_USE_NOM_SPEED_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_NT_PAGE_ENTERS_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_NT_PAGE_0_EXITS_SIG),
    {0x320DU, "TRANSPORT_NT_PAGE_1_EXITS_SIG"},
    {0x320EU, "TRANSPORT_NT_PAGE_2_EXITS_SIG"},
    {0x320FU, "TRANSPORT_NT_PAGE_3_EXITS_SIG"},
    {0x3210U, "TRANSPORT_NT_PAGE_4_EXITS_SIG"},
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_NT_PAGE_5_EXITS_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_EXIT_STACK_SPEED_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_EXIT_SPEED_END_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_BATCH_SPEED_0_SIG),
    {0x3215U, "TRANSPORT_DI_BATCH_SPEED_1_SIG"},
    {0x3216U, "TRANSPORT_DI_BATCH_SPEED_2_SIG"},
    {0x3217U, "TRANSPORT_DI_BATCH_SPEED_3_SIG"},
    {0x3218U, "TRANSPORT_DI_BATCH_SPEED_4_SIG"},
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_BATCH_SPEED_5_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_NT_HOLD_AT_EXIT_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_RQ_CLEAR_PATH_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_RQ_POWER_LOW_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_RQ_POWER_NORMAL_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_RQ_ENERGIZE_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_RELAX_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_REV_STROKE_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_FWD_STROKE_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_RQ_REV_STROKE_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_RQ_FWD_STROKE_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_DI_DEBUG_ACTION_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_TIMER_FIRED_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_TIMER_CLEAR_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_TIMER_DIAG_SIG),
    NVQ_TRANSPORT_SIGNAL(TRANSPORT_STROKE_COMPLETE_SIG),
};
#undef NVQ_TRANSPORT_SIGNAL

}  // namespace

void ATransport::SetPeers(ABaseActor* paper, ABaseActor* feed) {
  g_paperPeer = paper;
  g_feedPeer = feed;
}

// The path starts as unknown, so a reverse stroke is refused until a long enough forward stroke or
// a run through PathClear marks the path clear. The transport speed matches batch speed 0, the
// value m_batchSpeed starts with.
ATransport::ATransport()
    : AFirstPiece("Transport ", kActorId, "../Mov/gen/ATransport", Q_STATE_CAST(&ATransport::Initial)),
      m_motor(),
      m_stepTimer(this, TRANSPORT_TIMER_FIRED_SIG),
      m_clearTimer(this, TRANSPORT_TIMER_CLEAR_SIG),
      m_diagTimer(this, TRANSPORT_TIMER_DIAG_SIG),
      m_pagesInPath(0U),
      m_stopDeferred(0U),
      m_holdAtExit(0U),
      m_batchSpeed(0U),
      m_stackSpeed(0U),
      m_transportSpeed(MoverBuild().fullSpeed),
      m_strokeDistance(0U),
      m_strokeSpeed(0U),
      m_strokeRepeat(0U),
      m_strokeReply(0U),
      m_pathCondition(kPathUnknown),
      m_pending(0U),
      m_deferred(),
      m_deferredStore() {
  // The framework's queue keeps its front event outside the ring: a ring of 19 holds 20.
  m_deferred.init(m_deferredStore, kDeferredLength - 1U);
}

// Posts to the peer if one is set, else to the global paper actor; with neither, the message is
// dropped without a log line.
void ATransport::ToPaper(QP::QSignal sig, uint32_t d0, uint32_t d1) {
  ABaseActor* const to = g_paperPeer != nullptr ? g_paperPeer : g_pAPaper;
  if (to != nullptr) to->postStd(sig, d0, d1, 0U);
}

void ATransport::ToFeed(QP::QSignal sig, uint32_t d0) {
  ABaseActor* const to = g_feedPeer != nullptr ? g_feedPeer : g_pAFeed;
  if (to != nullptr) to->postStd(sig, d0, 0U, 0U);
}

// There is one slot for an unanswered request. A second request replaces the first after a
// warning, and a later Answer is then compared with the newer one.
void ATransport::Record(QP::QSignal sig) {
  if (m_pending != 0U) LogTrace(Log(), __LINE__, "WARN: ", "overwrite pending rq(pendsig,newsig) ", m_pending, sig);
  m_pending = sig;
}

void ATransport::Answer(QP::QSignal sig) {
  if (m_pending != sig) LogTrace(Log(), __LINE__, "WARN: ", "pending rq rp mismatch(pendsig,sig) ", m_pending, sig);
  m_pending = 0U;
}

bool ATransport::Defer(QP::QEvt const* e, const char* where) {
  if (defer(&m_deferred, e)) {
    LogTrace(Log(), __LINE__, "Defer ", where, e->sig, 0U);
    return true;
  }
  LogTrace(Log(), __LINE__, "ERROR: ", "Defer ", " failed no space (sig,0) ", e->sig, 0U);
  return false;
}

// Moves one event to the front of the actor's own queue, so it is handled right after the current
// event, in the state that this one ends in. Further deferred events wait for another recall.
bool ATransport::RecallOne() { return recall(&m_deferred); }

// Shared end of a halt, reached from Context, Relaxed, the stroke states and the exit of
// Energized. Answer clears m_pending, which several of these callers test, so the same halt is not
// answered again on the way out.
void ATransport::HaltAnswered() {
  ToPaper(PAPER_RP_HALTED_SIG, kActorId);
  Answer(TRANSPORT_RQ_HALT_SIG);
  DropDeferred();
}

// An answered halt leaves the transport still: what waited for the motor goes. A reverse
// stroke request is answered as a refused one is; the others have no answer.
void ATransport::DropDeferred() {
  for (QP::QEvt const* e = m_deferred.get(); e != nullptr; e = m_deferred.get()) {
    LogTrace(Log(), __LINE__, "Halt ", "Drop deferred (sig,0) ", e->sig, 0U);
    if (e->sig == TRANSPORT_RQ_REV_STROKE_SIG) ToFeed(FEED_RP_STROKE_COMPLETE_SIG);
    // Taking the event from the queue leaves its reference counted; without gc, a pool event would
    // not go back to its pool.
    QP::QF::gc(e);
  }
}

void ATransport::ArmStep(uint32_t ticks) { m_stepTimer.Arm(ticks); }

// Filters the step timer before the state machine sees it. A timeout from an earlier arming can
// still sit in the queue after the timer was armed again or disarmed, and a state would take it
// for the end of the current wait.
void ATransport::dispatch(QP::QEvt const* const e) {
  if (m_stepTimer.Is(e)) {
    switch (m_stepTimer.Received()) {
      case WaitTimer::Fire::kStale:
        LogTrace(Log(), __LINE__, "Ignore ", "stale step timer ", m_stepTimer.StaleCount(), 0U);
        return;
      case WaitTimer::Fire::kNotArmed:
        // No wait is running: taken as its end, it would move a relaxed motor's state on.
        LogTrace(Log(), __LINE__, "Ignore ", "step timer not armed ", 0U, 0U);
        return;
      case WaitTimer::Fire::kCurrent: break;
    }
  }
  AFirstPiece::dispatch(e);
}

// Stores the ids for the next setSpeedRange; a motor that is already running is not touched.
// m_transportSpeed is the value sent to the paper actor with the started message: batch 0 gives
// full speed, 1 gives 887, 2 gives 443, and 5, say, leaves full speed and reports an event.
void ATransport::SetSpeed(uint32_t batch, uint32_t stack) {
  m_batchSpeed = batch;
  m_stackSpeed = stack;
  LogTrace(Log(), __LINE__, "New ", "Speed ", "(batch,stack) ", batch, stack);
  m_transportSpeed = MoverBuild().fullSpeed;
  if (batch == 1U) {
    m_transportSpeed = kSlowBatchSpeed;
  } else if (batch == 2U) {
    m_transportSpeed = kSlowestBatchSpeed;
  } else if (batch != 0U) {
    // Kept as it came: the motor refuses it when it is applied.
    postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, kEventUnsupportedSpeed, batch, 0U);
    Print("ERROR: Unsupported speed\n");
    LogTrace(Log(), __LINE__, "ERROR: ", "Speed ", "Unsupported (speed,0) ", batch, 0U);
  }
}

QP::QState ATransport::Initial(void* const me, QP::QEvt const* const) {
  ATransport* const self = Q_ME(ATransport);
  LogTrace(Log(), __LINE__, "InitialTrans ", 0U, 0U);
  Print("Transport Initial\n");
  for (const TransportSignalName& s : kTransportSignals) QP::QS::sig_dict(s.sig, self, s.name);
  QS_FUN_DICTIONARY(&ATransport::Stopped);
  QS_FUN_DICTIONARY(&ATransport::Relaxed);
  QS_FUN_DICTIONARY(&ATransport::Energized);
  QS_FUN_DICTIONARY(&ATransport::Rev);
  QS_FUN_DICTIONARY(&ATransport::Fwd);
  QS_FUN_DICTIONARY(&ATransport::Context);
  QS_FUN_DICTIONARY(&ATransport::Running);
  QS_FUN_DICTIONARY(&ATransport::PathClear);
  QS_FUN_DICTIONARY(&ATransport::PageInPath);
  for (QP::QSignal sig = SHARED_TRANSPORT_DI_DIAG_MOTOR_OFF_SIG; sig <= SHARED_TRANSPORT_DI_DIAG_POWER_FANS_ON_SIG;
       ++sig) {
    self->subscribe(sig);
  }
  PostMainInitReply(self->m_id);
  return Q_TRAN(&ATransport::Relaxed);
}

// Holds the default handling of diagnostics, ping, halt and speed settings. What no inner state
// has taken ends here, and signals without a row are dropped rather than passed to the top state.
QP::QState ATransport::Context(void* const me, QP::QEvt const* const e) {
  ATransport* const self = Q_ME(ATransport);
  const EStdMsg* const m = Std(e);
  switch (e->sig) {
    // The step timer is not disarmed here, so a halt wait begun in Running can still fire after
    // the change to Relaxed, which has a branch for it.
    case SHARED_TRANSPORT_DI_DIAG_MOTOR_OFF_SIG:
      self->m_motor.stop();
      self->m_motor.relax();
      return Q_TRAN(&ATransport::Relaxed);
    case SHARED_TRANSPORT_DI_DIAG_MOTOR_FANS_OFF_SIG:
    case SHARED_TRANSPORT_DI_DIAG_MOTOR_FANS_ON_SIG:
    case SHARED_TRANSPORT_DI_DIAG_POWER_FANS_OFF_SIG:
    case SHARED_TRANSPORT_DI_DIAG_POWER_FANS_ON_SIG:
      LogTrace(Log(), __LINE__, "Diag ", e->sig, 0U);
      if (e->sig == SHARED_TRANSPORT_DI_DIAG_MOTOR_FANS_OFF_SIG) self->m_motor.fans().motorFansOff();
      if (e->sig == SHARED_TRANSPORT_DI_DIAG_MOTOR_FANS_ON_SIG) self->m_motor.fans().motorFansOn();
      if (e->sig == SHARED_TRANSPORT_DI_DIAG_POWER_FANS_OFF_SIG) self->m_motor.fans().powerFansOff();
      if (e->sig == SHARED_TRANSPORT_DI_DIAG_POWER_FANS_ON_SIG) self->m_motor.fans().powerFansOn();
      return Q_HANDLED();
    case TRANSPORT_PING_SIG:
      Print("ATransport Ping (0x%x)", e->sig);
      Print("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
      return Q_HANDLED();
    case TRANSPORT_DI_START_SIG:
    case TRANSPORT_DI_EXIT_STACK_SPEED_SIG:
    case TRANSPORT_DI_EXIT_SPEED_END_SIG:
    case TRANSPORT_DI_BATCH_SPEED_0_SIG:
    case TRANSPORT_NT_HOLD_AT_EXIT_SIG: LogTrace(Log(), __LINE__, "Ignore ", e->sig, 0U); return Q_HANDLED();
    case TRANSPORT_RQ_HALT_SIG:
      LogTrace(Log(), __LINE__, "Halt ", 0U, 0U);
      // The halt is not answered yet. The timeout armed here sends the answer, from whichever
      // state is active by then.
      self->m_motor.halt();
      self->ArmStep(kHaltTicks);
      self->Record(TRANSPORT_RQ_HALT_SIG);
      return Q_HANDLED();
    case TRANSPORT_DI_SET_SPEED_SIG: self->SetSpeed(m->data0, m->data1); return Q_HANDLED();
    case TRANSPORT_DI_DEBUG_ACTION_SIG:
      Print("ATransport Debug Action -- not for product use (0x%X)", e->sig);
      Print("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
      if (m->data0 == 1U) {
        self->m_motor.halt();
        LogTrace(Log(), __LINE__, "Debug Only ", "Halt ", 0U, 0U);
      }
      return Q_HANDLED();
    // Ends a halt begun in Running or Energized; Relaxed, Fwd and Rev handle this timeout
    // themselves. The answer comes first, so that the exit action of Energized finds no halt
    // pending and does not answer again.
    case TRANSPORT_TIMER_FIRED_SIG:
      self->HaltAnswered();
      return Q_TRAN(&ATransport::Energized);
    default: break;
  }
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->Drop(e);
  return Q_HANDLED();
}

QP::QState ATransport::Stopped(void* const me, QP::QEvt const* const e) {
  ATransport* const self = Q_ME(ATransport);
  const EStdMsg* const m = Std(e);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "Stopped ", 0U, 0U);
      // A stop from Running records the request and changes to Energized; entering Stopped on the
      // way sends the answer, after the motor has been told to stop.
      if (self->m_pending == TRANSPORT_RQ_STOP_SIG) {
        self->ToPaper(PAPER_RP_TRANS_STOPPED_SIG);
        self->Answer(TRANSPORT_RQ_STOP_SIG);
      }
      return Q_HANDLED();
    case TRANSPORT_RQ_STOP_SIG:
      self->m_motor.stop();
      self->ToPaper(PAPER_RP_TRANS_STOPPED_SIG);
      LogTrace(Log(), __LINE__, "Stop ", "when stopped ", 0U, 0U);
      return Q_HANDLED();
    case TRANSPORT_DI_SET_SPEED_ADJUST_SIG:
      // Both values must be non-zero. With either at zero, 2 and 2 are used and an event is
      // reported; for example (5,0) ends as (2,2).
      if (m->data0 != 0U && m->data1 != 0U) {
        self->m_motor.setSpeedAdjust(m->data0, m->data1);
      } else {
        self->m_motor.setSpeedAdjust(2U, 2U);
        postToMailboxStd(g_pAMailbox, self, SHARED_EVENTMGR_NT_EVENT_SIG, kEventBadSpeedAdjust, kBadSpeedAdjustDetail,
                         0U);
      }
      return Q_HANDLED();
    case TRANSPORT_RQ_SETUP_CONFIRM_SIG: self->ToPaper(PAPER_RP_SETUP_CONFIRM_SIG, m->data0, kActorId); return Q_HANDLED();
    case TRANSPORT_RQ_ENERGIZE_SIG:
      // If the motor is already being energized, the wait in progress also serves this request:
      // Relaxed answers when the step timer fires. Energized handles the signal itself, so this
      // row is for a relaxed transport.
      if (!self->m_motor.energized()) {
        self->m_motor.energize();
        self->ArmStep(kEnergizeTicks);
      }
      self->Record(TRANSPORT_RQ_ENERGIZE_SIG);
      return Q_TRAN(&ATransport::Relaxed);
    case TRANSPORT_DI_RELAX_SIG: self->m_motor.relax(); return Q_TRAN(&ATransport::Relaxed);
    default: break;
  }
  if (e->sig == TRANSPORT_NT_PAGE_ENTERS_SIG || IsPageExit(e->sig)) {
    LogTrace(Log(), __LINE__, "WARN: ", "Ignore ", e->sig, m->data0);
    return Q_HANDLED();
  }
  return Q_SUPER(&ATransport::Context);
}

// Waits for motion requests with the motor off or still energizing. The first request is deferred,
// switches the motor on and arms the step timer; later ones are just deferred. The timeout recalls
// one event and changes to Energized, where that event is handled.
QP::QState ATransport::Relaxed(void* const me, QP::QEvt const* const e) {
  ATransport* const self = Q_ME(ATransport);
  const EStdMsg* const m = Std(e);
  switch (e->sig) {
    case QP::Q_EXIT_SIG: LogTrace(Log(), __LINE__, "Exit:", "Relaxed ", 0U, 0U); return Q_HANDLED();
    case SHARED_TRANSPORT_DI_DIAG_MOTOR_ON_SIG:
    case TRANSPORT_DI_START_SIG:
    case TRANSPORT_RQ_START_SIG:
    case TRANSPORT_RQ_CLEAR_PATH_SIG:
      (void)self->Defer(e, "start in Relaxed (sig,0) ");
      if (!self->m_motor.energized()) {
        self->m_motor.setTorque(e->sig == TRANSPORT_RQ_CLEAR_PATH_SIG ? kClearPathSpeed : self->m_batchSpeed);
        self->m_motor.energize();
        self->ArmStep(kEnergizeTicks);
      }
      return Q_HANDLED();
    case TRANSPORT_RQ_HALT_SIG:
      LogTrace(Log(), __LINE__, "Ignore ", "Halt ", "in Relaxed", 0U, 0U);
      self->ToPaper(PAPER_RP_HALTED_SIG, kActorId);
      self->DropDeferred();  // a start or stroke waiting for the energize goes too
      return Q_HANDLED();
    case TRANSPORT_TIMER_FIRED_SIG:
      if (self->m_pending == TRANSPORT_RQ_HALT_SIG) {
        // A halt's wait that the motor's switch-off brought here: answered; a motor
        // switched off stays relaxed.
        self->HaltAnswered();
        if (!self->m_motor.energized()) return Q_HANDLED();
      }
      // The recalled event is handled after this handler returns, thus in Energized. Without the
      // change of state below, Relaxed would defer it again.
      if (self->RecallOne()) LogTrace(Log(), __LINE__, "Recall ", "while relaxed ", 0U, 0U);
      if (self->m_pending == TRANSPORT_RQ_ENERGIZE_SIG) {
        self->ToPaper(PAPER_RP_TRANS_ENERGIZED_SIG);
        self->Answer(TRANSPORT_RQ_ENERGIZE_SIG);
      }
      return Q_TRAN(&ATransport::Energized);
    default: break;
  }
  if (IsStroke(e->sig)) {
    (void)self->Defer(e, "stroke in Relaxed (sig,0) ");
    if (!self->m_motor.energized()) {
      self->m_strokeSpeed = m->data1;
      self->m_motor.setTorque(m->data1);
      self->m_motor.energize();
      self->ArmStep(kEnergizeTicks);
    }
    return Q_HANDLED();
  }
  return Q_SUPER(&ATransport::Stopped);
}

QP::QState ATransport::Energized(void* const me, QP::QEvt const* const e) {
  ATransport* const self = Q_ME(ATransport);
  const EStdMsg* const m = Std(e);
  if (self->m_pending == TRANSPORT_RQ_HALT_SIG && IsMotion(e->sig)) {
    // Started now, the motor would run on past the halt's answer with nothing to end it.
    (void)self->Defer(e, "while halting (sig,0) ");
    return Q_HANDLED();
  }
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(Log(), __LINE__, "Enter:", "Energized ", 0U, 0U); return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      // Fwd and Rev lie inside Energized, so a stroke sequence does not pass through this exit and
      // keeps its repeat count.
      self->m_strokeRepeat = 0U;
      // A halt whose wait a relax ends is answered now: its timer goes with the wait.
      if (self->m_pending == TRANSPORT_RQ_HALT_SIG) self->HaltAnswered();
      self->m_stepTimer.Disarm();
      return Q_HANDLED();
    case SHARED_TRANSPORT_DI_DIAG_MOTOR_ON_SIG:
      self->m_motor.setSpeedRange(0U, 0U);
      self->m_motor.start(0U);
      return Q_TRAN(&ATransport::Running);
    case TRANSPORT_DI_START_SIG:
    case TRANSPORT_RQ_START_SIG: {
      // Just the low byte of data1 counts: 0x01 picks the separation speed 3, while 0x100 has a
      // zero low byte and uses the batch speed.
      const uint32_t speed = (m->data1 & 0xFFU) != 0U ? kSeparationSpeed : self->m_batchSpeed;
      self->m_motor.setSpeedRange(speed, self->m_stackSpeed);
      self->m_motor.start(m->data0 & 0xFFU);
      self->ToPaper(e->sig == TRANSPORT_RQ_START_SIG ? PAPER_RP_TRANS_STARTED_SIG : PAPER_NT_TRANS_STARTED_SIG,
                    self->m_transportSpeed);
      return Q_TRAN(&ATransport::PathClear);
    }
    case TRANSPORT_RQ_CLEAR_PATH_SIG:
      self->m_motor.setSpeedRange(kClearPathSpeed, kClearPathSpeed);
      self->m_motor.start(0U);
      (void)self->m_clearTimer.disarm();  // restarted: whether it was armed does not matter
      // Interval 0 makes the time event fire once. PathClear stops the motor and answers the
      // request when it does.
      self->m_clearTimer.armX(kClearPathTicks, 0U);
      self->Record(TRANSPORT_RQ_CLEAR_PATH_SIG);
      return Q_TRAN(&ATransport::PathClear);
    case TRANSPORT_RQ_ENERGIZE_SIG: self->ToPaper(PAPER_RP_TRANS_ENERGIZED_SIG); return Q_HANDLED();
    default: break;
  }
  if (IsStroke(e->sig)) return self->StartStroke(e);
  return Q_SUPER(&ATransport::Stopped);
}

// Sets up one stroke; the motor itself is started by the entry action of Fwd or Rev, so the
// distance trigger is set and started before the stroke begins. A forward stroke is accepted
// whatever the path condition, a reverse one needs a clear path.
QP::QState ATransport::StartStroke(QP::QEvt const* e) {
  QP::QHsm* const me = this;
  const EStdMsg* const m = Std(e);
  m_strokeDistance = m->data0;
  m_strokeSpeed = m->data1;
  m_strokeRepeat = m->data2;
  m_strokeReply = 0U;
  LogTrace(Log(), __LINE__, "Stroke (Dx,SpeedId) ", m->data0, m->data1);
  DxPreset(1U, m_strokeDistance, TRANSPORT_STROKE_COMPLETE_SIG, this, 0U);
  DxStart(1U);
  m_motor.setSpeedRange(m_strokeSpeed, m_strokeSpeed);
  if (e->sig == TRANSPORT_RQ_REV_STROKE_SIG || e->sig == TRANSPORT_RQ_FWD_STROKE_SIG) Record(e->sig);
  if (e->sig == TRANSPORT_RQ_FWD_STROKE_SIG || e->sig == TRANSPORT_DI_FWD_STROKE_SIG) {
    if (e->sig == TRANSPORT_RQ_FWD_STROKE_SIG) m_strokeReply = 1U;
    return Q_TRAN(&ATransport::Fwd);
  }
  if (m_pathCondition == kPathClear) {
    if (e->sig == TRANSPORT_RQ_REV_STROKE_SIG) m_strokeReply = 1U;
    return Q_TRAN(&ATransport::Rev);
  }
  LogTrace(Log(), __LINE__, "Path Condition Blocked or unknown ", 0U, 0U);
  // The refused stroke's trigger would end the next stroke early: it goes.
  DxCancel(TRANSPORT_STROKE_COMPLETE_SIG);
  if (e->sig == TRANSPORT_RQ_REV_STROKE_SIG) {
    ToFeed(FEED_RP_STROKE_COMPLETE_SIG);
    Answer(TRANSPORT_RQ_REV_STROKE_SIG);
  }
  // No stroke runs, so no pause timer will fire to recall what is waiting; the next deferred event
  // is fetched here instead.
  if (RecallOne()) LogTrace(Log(), __LINE__, "Recall ", "when not clear ", 0U, 0U);
  return Q_HANDLED();
}

// Stops the motor, then either posts the next stroke in the other direction or answers. A forward
// request with data2 = 2 runs forward, reverse, forward: the events carry 2, 1 and 0, and the last
// stroke sends the answer. With data2 = 1 the last stroke is a reverse one, so the feed actor gets
// the answer instead of the paper actor.
QP::QState ATransport::EndStroke(bool forward) {
  LogTrace(Log(), __LINE__, forward ? "Fwd Stroke Complete " : "Rev Stroke Complete ", 0U, 0U);
  m_motor.stroke(CTransMotor::kStrokeStop, 0U);
  if (m_strokeRepeat != 0U) {
    --m_strokeRepeat;
    QP::QSignal next = 0U;
    if (forward) {
      next = m_strokeReply == 1U ? TRANSPORT_RQ_REV_STROKE_SIG : TRANSPORT_DI_REV_STROKE_SIG;
    } else {
      next = m_strokeReply == 1U ? TRANSPORT_RQ_FWD_STROKE_SIG : TRANSPORT_DI_FWD_STROKE_SIG;
    }
    // The event reaches this same stroke state and is deferred there; the timeout armed below
    // recalls it, which puts the pause between two strokes.
    postStd(next, m_strokeDistance, m_strokeSpeed, m_strokeRepeat);
  } else if (m_strokeReply == 1U) {
    if (forward) {
      ToPaper(PAPER_RP_STROKE_COMPLETE_SIG);
      Answer(TRANSPORT_RQ_FWD_STROKE_SIG);
    } else {
      ToFeed(FEED_RP_STROKE_COMPLETE_SIG);
      Answer(TRANSPORT_RQ_REV_STROKE_SIG);
    }
  }
  ArmStep(kStepTicks);
  return Q_HANDLED();
}

// The stroke states' common rows; a halt's 25-tick wait ends here too, and is answered.
QP::QState ATransport::Stroke(ATransport* self, QP::QEvt const* e, bool forward) {
  QP::QHsm* const me = self;
  // A stroke that arrives during another one waits for the pause timer, which recalls one event at
  // a time.
  if (IsStroke(e->sig)) {
    (void)self->Defer(e, forward ? "in Fwd (sig,0) " : "in Rev (sig,0) ");
    return Q_HANDLED();
  }
  switch (e->sig) {
    case TRANSPORT_STROKE_COMPLETE_SIG:
      if (self->m_pending == TRANSPORT_RQ_HALT_SIG) {
        // The halted stroke's end: its answer and pause would take the halt's place.
        LogTrace(Log(), __LINE__, "Ignore ", "Stroke end while halting ", 0U, 0U);
        return Q_HANDLED();
      }
      return self->EndStroke(forward);
    case TRANSPORT_TIMER_FIRED_SIG:
      if (self->m_pending == TRANSPORT_RQ_HALT_SIG) {
        DxCancel(TRANSPORT_STROKE_COMPLETE_SIG);  // the halted stroke's trigger must not end a later one
        self->m_strokeRepeat = 0U;
        self->HaltAnswered();  // the strokes deferred behind it go: nothing is recalled
        return Q_TRAN(&ATransport::Energized);
      }
      if (self->RecallOne()) {
        LogTrace(Log(), __LINE__, "Recall ", forward ? "stroke after fwd " : "stroke after rev ", 0U, 0U);
      }
      return Q_TRAN(&ATransport::Energized);
    default: break;
  }
  return Q_SUPER(&ATransport::Energized);
}

QP::QState ATransport::Fwd(void* const me, QP::QEvt const* const e) {
  ATransport* const self = Q_ME(ATransport);
  if (e->sig == QP::Q_ENTRY_SIG) {
    LogTrace(Log(), __LINE__, "Enter:", "Fwd ", 0U, 0U);
    self->m_motor.stroke(CTransMotor::kStrokeStart, CTransMotor::kForward);
    // A forward stroke of at least clearStroke counts as clearing the path, which is what later
    // lets a reverse stroke through StartStroke. A shorter one leaves the condition as it was.
    if (self->m_strokeDistance >= MoverBuild().clearStroke) {
      self->m_pathCondition = kPathClear;
      LogTrace(Log(), __LINE__, "Path Condition Cleared ", self->m_strokeDistance, 0U);
    }
    return Q_HANDLED();
  }
  return Stroke(self, e, true);
}

QP::QState ATransport::Rev(void* const me, QP::QEvt const* const e) {
  ATransport* const self = Q_ME(ATransport);
  if (e->sig == QP::Q_ENTRY_SIG) {
    LogTrace(Log(), __LINE__, "Enter:", "Rev ", 0U, 0U);
    self->m_motor.stroke(CTransMotor::kStrokeStart, CTransMotor::kReverse);
    return Q_HANDLED();
  }
  return Stroke(self, e, false);
}

// Counts a page out and decides what an empty path means. With two pages in the path and a stop
// deferred, the first exit takes the count to 1 and nothing else happens; the second takes it to 0
// and carries out the stop. At zero the count is not lowered further, since the unsigned value
// would wrap.
QP::QState ATransport::PageExits(QP::QEvt const* e) {
  QP::QHsm* const me = this;
  if (m_pagesInPath != 0U) {
    --m_pagesInPath;
  } else {
    LogTrace(Log(), __LINE__, "WARN: ", "Exit:", "Min ", 0U, 0U);
    Print("More pages exited than entered (0x%x)", m_pagesInPath);
  }
  if (m_pagesInPath != 0U) return Q_HANDLED();
  if (m_stopDeferred == 0U) return Q_TRAN(&ATransport::PathClear);
  // A non-zero data0 skips the stop. The path condition then stays at kPathPage, so reverse
  // strokes are refused until the path is marked clear again.
  if (Std(e)->data0 == 0U) {
    m_motor.stop();
    m_pathCondition = kPathClear;
    LogTrace(Log(), __LINE__, "Stop ", "After Clear ", 0U, 0U);
  } else {
    LogTrace(Log(), __LINE__, "Already Halted for Hold at exit ", 0U, 0U);
  }
  Record(TRANSPORT_RQ_STOP_SIG);
  return Q_TRAN(&ATransport::Energized);
}

QP::QState ATransport::Running(void* const me, QP::QEvt const* const e) {
  ATransport* const self = Q_ME(ATransport);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "Running ", 0U, 0U);
      // The counters start afresh when a run begins. Changes between PathClear and PageInPath stay
      // inside Running and do not repeat this entry, so the page count survives them.
      self->m_pagesInPath = 0U;
      self->m_stopDeferred = 0U;
      self->m_holdAtExit = 0U;
      return Q_HANDLED();
    case TRANSPORT_DI_START_SIG:
    case TRANSPORT_RQ_START_SIG:
    case TRANSPORT_RQ_CLEAR_PATH_SIG:
    case TRANSPORT_DI_RELAX_SIG: LogTrace(Log(), __LINE__, "Ignore ", e->sig, 0U); return Q_HANDLED();
    case TRANSPORT_RQ_STOP_SIG:
      LogTrace(Log(), __LINE__, "Stop ", "Now ", 0U, 0U);
      self->m_motor.stop();
      self->Record(TRANSPORT_RQ_STOP_SIG);
      return Q_TRAN(&ATransport::Energized);
    case TRANSPORT_DI_USE_REDUCED_SPEED_SIG:
      LogTrace(Log(), __LINE__, "Speed ", "Reduced ", 0U, 0U);
      self->m_motor.useReducedSpeed();
      return Q_HANDLED();
    case TRANSPORT_DI_USE_NOM_SPEED_SIG:
      LogTrace(Log(), __LINE__, "Speed ", "Nominal ", 0U, 0U);
      self->m_motor.useNominalSpeed();
      return Q_HANDLED();
    case TRANSPORT_NT_PAGE_ENTERS_SIG:
      if (self->m_pagesInPath > kMaxPages - 1U) {
        LogTrace(Log(), __LINE__, "Enter:", "Max ", self->m_pagesInPath, 0U);
      } else {
        ++self->m_pagesInPath;
      }
      return Q_TRAN(&ATransport::PageInPath);
    case TRANSPORT_DI_EXIT_STACK_SPEED_SIG: self->m_motor.stackSpeed(); return Q_HANDLED();
    default: break;
  }
  if (IsStroke(e->sig)) {
    LogTrace(Log(), __LINE__, "Ignore ", e->sig, 0U);
    return Q_HANDLED();
  }
  if (IsPageExit(e->sig)) return self->PageExits(e);
  // A range test, so these signals must stay consecutive. The whole range has the same effect,
  // back to batch speed with the feed actor told to resume; the number in a batch speed signal is
  // not looked at.
  if (e->sig >= TRANSPORT_DI_EXIT_SPEED_END_SIG && e->sig <= TRANSPORT_DI_BATCH_SPEED_5_SIG) {
    self->m_motor.batchSpeed();
    self->ToFeed(SHARED_FEED_DI_PAGE_RESUME_SIG, kPageResumeDetail);
    return Q_HANDLED();
  }
  return Q_SUPER(&ATransport::Context);
}

QP::QState ATransport::PageInPath(void* const me, QP::QEvt const* const e) {
  ATransport* const self = Q_ME(ATransport);
  const EStdMsg* const m = Std(e);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "Running PageInPath ", 0U, 0U);
      self->m_pathCondition = kPathPage;
      return Q_HANDLED();
    case QP::Q_EXIT_SIG: LogTrace(Log(), __LINE__, "Exit:", "Running PageInPath ", 0U, 0U); return Q_HANDLED();
    case TRANSPORT_RQ_STOP_SIG:
      // The stop is just noted while a page is still in the path: PageExits acts on it and the
      // answer follows once the last page is out.
      self->m_stopDeferred = 1U;
      if (m->data0 == 1U) LogTrace(Log(), __LINE__, "WARN: ", "Hold At Exit not allowed ", 0U, 0U);
      LogTrace(Log(), __LINE__, "Stop ", "deferred (isHoldAtExit, data0) ", self->m_holdAtExit, m->data0);
      return Q_HANDLED();
    case TRANSPORT_NT_HOLD_AT_EXIT_SIG: LogTrace(Log(), __LINE__, "Skip Hold at ", "Exit:", 0U, 0U); return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&ATransport::Running);
}

// No page is counted in this state, so a stop request falls through to Running and takes effect at
// once, while PageInPath delays it.
QP::QState ATransport::PathClear(void* const me, QP::QEvt const* const e) {
  ATransport* const self = Q_ME(ATransport);
  const EStdMsg* const m = Std(e);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "Running PathClear ", 0U, 0U);
      self->m_pathCondition = kPathClear;
      return Q_HANDLED();
    // A DI start is taken again here with the stored speeds, and the started message is repeated.
    // An RQ start has no row here, so Running ignores it.
    case TRANSPORT_DI_START_SIG:
      self->m_motor.setSpeedRange(self->m_batchSpeed, self->m_stackSpeed);
      self->m_motor.start(m->data0 & 0xFFU);
      self->ToPaper(PAPER_NT_TRANS_STARTED_SIG, self->m_transportSpeed);
      LogTrace(Log(), __LINE__, "Start ", "Transport in Path clear ", 0U, 0U);
      return Q_HANDLED();
    case TRANSPORT_TIMER_CLEAR_SIG:
      LogTrace(Log(), __LINE__, "Stop ", "After clear path ", 0U, 0U);
      self->m_motor.stop();
      self->ToPaper(PAPER_RP_PATH_CLEAR_SIG);
      self->Answer(TRANSPORT_RQ_CLEAR_PATH_SIG);
      return Q_TRAN(&ATransport::Energized);
    default: break;
  }
  return Q_SUPER(&ATransport::Running);
}
