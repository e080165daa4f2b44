/*
 * Runs the multifeed sensor as an active object whose states take it from codec programming,
 * through power up, to normal operation and calibration. Init, Operational and Calibrating sit
 * side by side under Context, which answers or drops what they leave. Both calibrations work by
 * polling: the hardware is started, a one-shot timer is armed, and each UDDS_TIMEOUT_SIG looks
 * once and then re-arms or finishes. The mini calibration runs inside Operational, steered by
 * flags, while the full one has states of its own. They share the timer, m_pollCount and
 * m_calibration, so one must be stopped before the other starts.
 */
#include <cstdlib>
#include <cstring>

#include "Mov/gen/APaper.h"
#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/EI2cMsg.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/gen/src/MainReply.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

namespace {

const DebugLogModule& Log() { return MotionActorModule("../Mov/gen/AUdds"); }

struct UddsSignalName {
  QP::QSignal sig;
  const char* name;
};
// Pairs a signal with its own spelling: UDDS_PING_SIG becomes { UDDS_PING_SIG, "UDDS_PING_SIG" },
// so number and name cannot drift apart.
#define NVQ_UDDS_SIGNAL(sig_) \
  { sig_, #sig_ }
// Initial registers these names with the QS trace. A signal left out is still handled, but the
// trace can show it only as a number.
const UddsSignalName kUddsSignals[] = {
    NVQ_UDDS_SIGNAL(UDDS_PING_SIG),
    NVQ_UDDS_SIGNAL(UDDS_NT_COMM_EVENT_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_BACKSHELL_CMD_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_START_MINICAL_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_SET_SENSITIVITY_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_START_CALIBRATION_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_STOP_CALIBRATION_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_SET_CONFIGURATION_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_NUM_PAGES_FED_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_INITIALIZE_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_MINI_CAL_ENABLE_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_MINI_CAL_DISABLE_SIG),
    NVQ_UDDS_SIGNAL(UDDS_RQ_SETUP_CONFIRM_SIG),
    NVQ_UDDS_SIGNAL(UDDS_RQ_POWER_NORMAL_SIG),
    NVQ_UDDS_SIGNAL(UDDS_RQ_CHECK_IF_READY_SIG),
    NVQ_UDDS_SIGNAL(UDDS_RP_SENSOR_STATUS_SIG),
    NVQ_UDDS_SIGNAL(UDDS_NT_CODEC_PART_DONE_SIG),
    NVQ_UDDS_SIGNAL(UDDS_RQ_HALT_SIG),
    NVQ_UDDS_SIGNAL(UDDS_DI_SET_IDLE_CONFIG_SIG),
    NVQ_UDDS_SIGNAL(UDDS_NT_EVENT_SIG),
    NVQ_UDDS_SIGNAL(UDDS_TIMEOUT_SIG),
    NVQ_UDDS_SIGNAL(UDDS_NT_CMD_RESPONSE_SIG),
    NVQ_UDDS_SIGNAL(UDDS_NT_READY_FULL_CALIBRATE_SIG),
    NVQ_UDDS_SIGNAL(SHARED_UDDS_DI_CALIBRATION_DATA_SIG),
    NVQ_UDDS_SIGNAL(SHARED_UDDS_RQ_CONFIG_DATA_SIG),
    NVQ_UDDS_SIGNAL(SHARED_UDDS_RQ_SENSOR_STATUS_SIG),
    NVQ_UDDS_SIGNAL(I2C_WRITE_DONE_SIG),
};
#undef NVQ_UDDS_SIGNAL

// The 80-byte configuration event the supervisor builds from its alterations.
struct EUddsConfiguration : QP::QEvt {
  UddsConfiguration config;
};
// Context passes this size to Whole before it reads the configuration, so a changed layout would
// change which events are accepted; the build stops here first.
static_assert(sizeof(EUddsConfiguration) == 80U, "the configuration event is 80 bytes");

// Drops the message when there is no paper actor, so callers post replies without testing the
// pointer themselves.
void ToPaper(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U) {
  if (g_pAPaper != nullptr) g_pAPaper->postStd(sig, d0, d1, d2);
}

// The shared signals the controller sends this actor.
const QP::QSignal kSubscribed[] = {SHARED_UDDS_DI_CALIBRATION_DATA_SIG, SHARED_UDDS_RQ_CONFIG_DATA_SIG,
                                   SHARED_UDDS_RQ_SENSOR_STATUS_SIG};

// The 2-page average that needs no correction, and the multiplier's numerator.
constexpr uint32_t kNominalLow = 1404U, kNominalHigh = 1588U, kNominalMultiplier = 32U;
// 48000 over an average of 1500 is 32, the nominal multiplier, and the quotient falls as the
// average rises. The smallest average also keeps zero out of the division.
constexpr uint32_t kMultiplierNumerator = 48000U, kSmallestAverage = 65U, kWrapMultiplier = 255U;

}  // namespace

AUdds* g_pAUdds = nullptr;

// The store is given the address and size of m_calibration, so it works on that block in place and
// the methods here read the result straight from the member. The timer posts UDDS_TIMEOUT_SIG to
// this actor at tick rate 0.
AUdds::AUdds()
    : AFirstPiece("Udds ", kActorId, "../Mov/gen/AUdds", Q_STATE_CAST(&AUdds::Initial)),
      m_codec(),
      m_udds(),
      m_multifeedIsr(),
      m_calibration(kUddsCalibrationDefaults),
      m_calStore("UDDS CalData ", SHARED_IPCONTROLLER_DI_UDDS_CALIBRATION_DATA_SIG, &m_calibration,
                 static_cast<uint32_t>(sizeof m_calibration)),
      m_pollTimer(this, UDDS_TIMEOUT_SIG, 0U),
      m_operational(0U),
      m_sensitivity(0U),
      m_pollCount(0U),
      m_pagesFed(0U),
      m_miniCalEnabled(0U),
      m_readyCheckPending(0U),
      m_miniCalStep(0U),
      m_miniCalRunning(0U),
      m_readyCheckDeferred(0U) {}

// Names and subscriptions are set up before the codec program starts, so the write completions
// that follow are already named in the trace. The braces around the print end the critical section
// before the framework calls below.
QP::QState AUdds::Initial(void* const me, QP::QEvt const* const) {
  AUdds* const self = Q_ME(AUdds);
  LogTrace(Log(), __LINE__, "InitialTrans ", 0U, 0U);
  {
    QP::QFCritSect cs;
    ConsolePrintf("Udds Initial\n");
  }
  for (const UddsSignalName& s : kUddsSignals) QP::QS::sig_dict(s.sig, self, s.name);
  for (QP::QSignal sig : kSubscribed) self->subscribe(sig);
  QS_FUN_DICTIONARY(&AUdds::Context);
  QS_FUN_DICTIONARY(&AUdds::Init);
  QS_FUN_DICTIONARY(&AUdds::InitializeHardware);
  QS_FUN_DICTIONARY(&AUdds::Operational);
  QS_FUN_DICTIONARY(&AUdds::Calibrating);
  QS_FUN_DICTIONARY(&AUdds::TransmitLevelCal);
  QS_FUN_DICTIONARY(&AUdds::FullCal);
  // The codec program: one burst now, the next on each write completion.
  self->m_codec.setOwner(self);
  (void)self->m_codec.program(CHwiCodec::kBurstMode, true);  // a start is always true
  self->CodecStep();
  return Q_TRAN(&AUdds::Init);
}

// Sends the next burst of the codec program; once it is complete, checks the codec and
// answers the main actor. A program that ends on its first step (no I2C actor to
// write it) is answered at once: no completion would ever come.
void AUdds::CodecStep() {
  // True means that the program goes on; Init calls this method again on I2C_WRITE_DONE_SIG.
  if (m_codec.program(CHwiCodec::kBurstMode, false)) return;
  if (m_codec.readStatus(true) == 0U) {
    LogTrace(Log(), __LINE__, "ERROR: ", "Codec ", "Codec failure ", 0U, 0U);
    QP::QFCritSect cs;
    ConsolePrintf("ERROR: UDDS Codec failure\n");
  }
  // Sent after a codec failure too, so the main actor gets its reply either way.
  PostMainInitReply(kActorId);
}

// Turns the measured two-page average into an 8-bit multiplier. From 1404 to 1588 the answer is a
// flat 32, although dividing would give 34 down to 30. Outside that band 1000 gives 48 and 188
// gives 255, while 187 would give 256 and so returns 255 with wrapped set. An average of 65 or
// less, zero included, takes the same way out without dividing.
uint32_t AUdds::TwoPageMultiplier(uint32_t average, bool& wrapped) {
  wrapped = false;
  if (average >= kNominalLow && average <= kNominalHigh) return kNominalMultiplier;
  // An average from 66 to 187 gives a quotient above 255, which the record's 8 bits
  // would wrap (100 gave 480 and wrote 224): such averages get 255 as the small ones do.
  if (average > kSmallestAverage && kMultiplierNumerator / average <= kWrapMultiplier) {
    return kMultiplierNumerator / average;
  }
  wrapped = true;
  return kWrapMultiplier;
}

void AUdds::CalibrationEvent(uint32_t id, uint32_t code) {
  postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, id, code, 0U);
}

// Arms the timer for a single timeout, as the interval is 0: a poll that wants another look must
// call this again. The disarm comes first because QP asserts when an armed timer is armed again.
void AUdds::Poll(uint32_t ticks) {
  (void)m_pollTimer.disarm();  // re-arming: whether it was armed does not matter
  m_pollTimer.armX(ticks, 0U);
}

// Parent of the other states, so a case here is the fallback for a signal that the active state
// did not take. The cast to EStdMsg is made before the signal is known; m may be read only in
// cases whose signal carries a standard event.
QP::QState AUdds::Context(void* const me, QP::QEvt const* const e) {
  AUdds* const self = Q_ME(AUdds);
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  switch (e->sig) {
    case UDDS_PING_SIG: {
      QP::QFCritSect cs;
      ConsolePrintf("AUdds Ping (0x%X) ", static_cast<unsigned>(e->sig));
      ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
      return Q_HANDLED();
    }
    case UDDS_DI_SET_CONFIGURATION_SIG: {
      if (!self->Whole(e, sizeof(EUddsConfiguration))) return Q_HANDLED();  // a relayed standard event
      // Taken only once operational; before that the block keeps the build's defaults.
      UddsConfiguration config;
      memcpy(&config, &static_cast<const EUddsConfiguration*>(e)->config, sizeof config);
      if (self->m_operational != 0U) {
        self->m_udds.setConfigData(config);
        LogTrace(Log(), __LINE__, "UDDS ", "configured", 0U, 0U);
      }
      return Q_HANDLED();
    }
    case UDDS_DI_SET_IDLE_CONFIG_SIG:
      if (self->m_operational != 0U) {
        self->m_udds.setIdleConfig();
        LogTrace(Log(), __LINE__, "UDDS ", "IDLE threshold", 0U, 0U);
      }
      return Q_HANDLED();
    // The flag is only noted here. CheckIfReady reads it later, and startMiniCal uses it up.
    case UDDS_DI_MINI_CAL_ENABLE_SIG: self->m_miniCalEnabled = 1U; return Q_HANDLED();
    case UDDS_DI_MINI_CAL_DISABLE_SIG: self->m_miniCalEnabled = 0U; return Q_HANDLED();
    // Operational has its own case for this signal, so this one answers in the other states,
    // calibration included. The paper actor gets a failure instead of silence.
    case UDDS_RQ_CHECK_IF_READY_SIG:
      LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "Check ready request BAD", 0U, 0U);
      ToPaper(PAPER_RP_UDDS_READY_FAIL_SIG);
      return Q_HANDLED();
    // Replies at once and stops nothing. Calibrating has its own halt case, which ends the
    // calibration before it replies.
    case UDDS_RQ_HALT_SIG:
      LogTrace(Log(), __LINE__, "UDDS ", "Halt ", "while idle", 0U, 0U);
      ToPaper(PAPER_RP_HALTED_SIG, kActorId);
      return Q_HANDLED();
    case SHARED_UDDS_RQ_SENSOR_STATUS_SIG:
      LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "Sensor request BAD", 0U, 0U);
      return Q_HANDLED();
    case SHARED_UDDS_RQ_CONFIG_DATA_SIG:
      LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "Config request BAD", 0U, 0U);
      return Q_HANDLED();
    case UDDS_DI_BACKSHELL_CMD_SIG: self->BackShellCommand(m->data0); return Q_HANDLED();
    default: break;
  }
  // The reserved signals have to be passed to the top state: QP sends the empty signal to learn a
  // state's parent, and answering it as handled would break transitions. Anything above them that
  // gets this far is dropped with a trace.
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->DropInCapitals(e);
  return Q_HANDLED();
}

// Waits for power while the codec program advances one burst for each write completion.
// Calibration records are refused here and, by inheritance, in InitializeHardware.
QP::QState AUdds::Init(void* const me, QP::QEvt const* const e) {
  AUdds* const self = Q_ME(AUdds);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(Log(), __LINE__, "Enter:", "Init ", 0U, 0U); return Q_HANDLED();
    case UDDS_RQ_POWER_NORMAL_SIG:
      self->m_multifeedIsr.StartThread();
      self->m_operational = 1U;
      // Hands over the block as it stands, which is the build's defaults as long as no record has
      // been taken and no calibration has changed it.
      self->m_udds.setCalibrationData(self->m_calibration);
      LogTrace(Log(), __LINE__, "UDDS is now operational", 0U, 0U);
      ToPaper(PAPER_RP_POWER_NORMAL_SIG, kActorId);
      return Q_TRAN(&AUdds::Operational);
    case I2C_WRITE_DONE_SIG: self->CodecStep(); return Q_HANDLED();
    case SHARED_UDDS_DI_CALIBRATION_DATA_SIG:
      LogTrace(Log(), __LINE__, "UDDS ", "BAD state for calibration Data - Init", 0U, 0U);
      return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&AUdds::Context);
}

// A stay of one tick between leaving Operational and entering it again. Being a child of Init, it
// still handles write completions, and a repeated initialize is swallowed so that the wait is not
// restarted.
QP::QState AUdds::InitializeHardware(void* const me, QP::QEvt const* const e) {
  AUdds* const self = Q_ME(AUdds);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: self->Poll(1U); return Q_HANDLED();
    case UDDS_TIMEOUT_SIG: return Q_TRAN(&AUdds::Operational);
    case UDDS_DI_INITIALIZE_SIG: return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&AUdds::Init);
}

QP::QState AUdds::Operational(void* const me, QP::QEvt const* const e) {
  AUdds* const self = Q_ME(AUdds);
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(Log(), __LINE__, "Enter:", "Operational ", 0U, 0U); return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      LogTrace(Log(), __LINE__, "Exit:", "Operational ", 0U, 0U);
      (void)self->m_pollTimer.disarm();  // leaving: whether it was armed does not matter
      return Q_HANDLED();
    case UDDS_DI_SET_SENSITIVITY_SIG:
      // Only the low 8 bits count, so 0x103 sets level 3. Zero means detection off, and the kept
      // level later decides whether detection comes back after a calibration.
      self->m_sensitivity = static_cast<uint8_t>(m->data0 & 0xFFU);
      LogTrace(Log(), __LINE__, "UDDS ", "Multifeed ", "(Sensitivity) ", self->m_sensitivity, 0U);
      if (self->m_sensitivity != 0U) {
        self->m_udds.setSensitivity(self->m_sensitivity, false);
        self->m_udds.enableDetection(false);
      } else {
        self->m_udds.disableDetection(false);
      }
      return Q_HANDLED();
    case UDDS_RQ_SETUP_CONFIRM_SIG: ToPaper(PAPER_RP_SETUP_CONFIRM_SIG, m->data0, kActorId, 0U); return Q_HANDLED();
    case UDDS_RQ_CHECK_IF_READY_SIG: self->CheckIfReady(); return Q_HANDLED();
    case UDDS_TIMEOUT_SIG:
      if (self->m_miniCalRunning == 0U) break;  // no polling: the drop path
      if (self->m_miniCalStep == 0U) {
        self->PollTransmitLevel();
      } else {
        self->PollFreeAir();
      }
      return Q_HANDLED();
    case UDDS_DI_INITIALIZE_SIG:
      // Must run before the transition: the exit action disarms the timer, and no later timeout
      // would then finish the mini calibration or answer its check.
      if (self->m_miniCalRunning != 0U) self->AbortMiniCal(true, "Mini Cal ended by initialize");
      return Q_TRAN(&AUdds::InitializeHardware);
    case UDDS_DI_NUM_PAGES_FED_SIG: return Q_HANDLED();
    case SHARED_UDDS_DI_CALIBRATION_DATA_SIG: self->CalibrationReceived(e); return Q_HANDLED();
    case SHARED_UDDS_RQ_SENSOR_STATUS_SIG: self->SendSensorStatus(); return Q_HANDLED();
    case SHARED_UDDS_RQ_CONFIG_DATA_SIG: self->SendConfigText(); return Q_HANDLED();
    case UDDS_DI_START_CALIBRATION_SIG:
      // A running mini calibration would leave its bits and flags set under the full
      // one: stopped first, detection staying off for the full calibration.
      if (self->m_miniCalRunning != 0U) self->AbortMiniCal(false, "Mini Cal ended by calibration");
      self->m_udds.disableDetection(false);
      self->m_udds.startFullCal(false);
      LogTrace(Log(), __LINE__, "UDDS ", "Cal started", 0U, 0U);
      // The exit of Operational disarms the timer and the entry of Calibrating arms it again, so a
      // poll armed here would be lost.
      return Q_TRAN(&AUdds::TransmitLevelCal);
    default: break;
  }
  return Q_SUPER(&AUdds::Context);
}

// Holds what the two steps of the full calibration share: clean counters on entry, and one way out
// by stop or halt. It is a sibling of Operational, not a child, so ready checks and status
// requests fall through to the refusals in Context.
QP::QState AUdds::Calibrating(void* const me, QP::QEvt const* const e) {
  AUdds* const self = Q_ME(AUdds);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(Log(), __LINE__, "Enter:", "Calibrating ", 0U, 0U);
      self->m_pollCount = 0U;
      self->m_pagesFed = 0U;
      self->Poll(kTransmitLevelPollTicks);
      return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      LogTrace(Log(), __LINE__, "Exit:", "Calibrating ", 0U, 0U);
      self->m_pollCount = 0U;
      self->m_pagesFed = 0U;
      (void)self->m_pollTimer.disarm();  // leaving: whether it was armed does not matter
      return Q_HANDLED();
    case UDDS_DI_STOP_CALIBRATION_SIG:
    case UDDS_RQ_HALT_SIG:
      // Undoes what the start did in Operational: the calibration is stopped, and detection
      // returns only if a sensitivity other than 0 was set. The halt reply goes out after the
      // hardware calls.
      self->m_udds.stopFullCal(false);
      if (self->m_sensitivity != 0U) self->m_udds.enableDetection(false);
      if (e->sig == UDDS_RQ_HALT_SIG) {
        LogTrace(Log(), __LINE__, "UDDS ", "Halt ", "Cal", 0U, 0U);
        ToPaper(PAPER_RP_HALTED_SIG, kActorId);
      } else {
        LogTrace(Log(), __LINE__, "UDDS ", "Stop ", "Cal", 0U, 0U);
      }
      return Q_TRAN(&AUdds::Operational);
    case SHARED_UDDS_DI_CALIBRATION_DATA_SIG:
      LogTrace(Log(), __LINE__, "UDDS ", "BAD state for calibration Data - Calibrationg", 0U, 0U);
      return Q_HANDLED();
    case UDDS_DI_NUM_PAGES_FED_SIG:
      LogTrace(Log(), __LINE__, "UDDS ", "BAD state for num pages fed- Calibrationg", 0U, 0U);
      return Q_HANDLED();
    case UDDS_RQ_SETUP_CONFIRM_SIG:
      LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "Setup Confirm Request while in cal state ", 0U, 0U);
      return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&AUdds::Context);
}

QP::QState AUdds::TransmitLevelCal(void* const me, QP::QEvt const* const e) {
  AUdds* const self = Q_ME(AUdds);
  switch (e->sig) {
    case UDDS_TIMEOUT_SIG: self->PollFullCalTransmitLevel(); return Q_HANDLED();
    case UDDS_DI_NUM_PAGES_FED_SIG:
    case UDDS_NT_READY_FULL_CALIBRATE_SIG: return self->FullCalPagesOrReady(e);
    default: break;
  }
  return Q_SUPER(&AUdds::Calibrating);
}

// Entered with m_pollCount at zero, which FullCalPagesOrReady checks before it makes the
// transition, so this step has its full number of polls.
QP::QState AUdds::FullCal(void* const me, QP::QEvt const* const e) {
  AUdds* const self = Q_ME(AUdds);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: self->Poll(kFullCalPollTicks); return Q_HANDLED();
    case UDDS_TIMEOUT_SIG: self->PollFullCal(); return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&AUdds::Calibrating);
}

// One look at the transmit level. Completion is tested before the count, so a level that finishes
// on the last look still passes; the limit fails only when m_pollCount exceeds it, on look
// kTransmitLevelPolls + 1. Code 1 stands for the timeout, and other codes come from the hardware.
void AUdds::PollFullCalTransmitLevel() {
  const bool done = m_udds.isTransmitLevelCalComplete();
  ++m_pollCount;
  uint32_t code = 0U;
  if (done) {
    m_pollCount = 0U;
    code = m_udds.getTransmitLevelCalError();
  } else if (m_pollCount > kTransmitLevelPolls) {
    m_pollCount = 0U;
    code = 1U;
    LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "Timed Out wait for cal ready", 1U, 0U);
  } else {
    Poll(kTransmitLevelPollTicks);
    return;
  }
  if (code == 0U) {
    LogTrace(Log(), __LINE__, "UDDS ", "Fpga ready for Cal", 0U, 0U);
    // Posted to this actor itself, so that readiness and the page count arrive through the same
    // handler and may come in either order.
    postStd(UDDS_NT_READY_FULL_CALIBRATE_SIG, 0U);
    return;
  }
  // No poll runs any more; a stop or a halt ends the calibration.
  LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "Start ", "Calibration ", code | kFullCalCode, 0U);
  CalibrationEvent(kCalFailed, code | kFullCalCode);
}

// Called for either event, and goes on to FullCal only when pages have been fed and m_pollCount is
// zero, the value the level poll leaves when it stops. If readiness comes first, m_pagesFed is
// still 0 and the state waits; a later count of 2 pages then passes the test.
QP::QState AUdds::FullCalPagesOrReady(QP::QEvt const* e) {
  // Q_TRAN expands to code that uses a variable named me, which the static state handlers get as a
  // parameter and this member function must supply.
  void* const me = this;
  if (e->sig == UDDS_DI_NUM_PAGES_FED_SIG) {
    m_pagesFed = static_cast<const EStdMsg*>(e)->data0;
    LogTrace(Log(), __LINE__, "UDDS ", "Cal Num Pages Feed Set", m_pagesFed, 0U);
  }
  if (m_pagesFed == 0U || m_pollCount != 0U) {
    LogTrace(Log(), __LINE__, "UDDS ", "Waiting for Document to feed done with FPGA Transmit Level", 0U, 0U);
    if (g_pAFeed != nullptr) g_pAFeed->postStd(SHARED_FEED_DI_PAGE_RESUME_SIG, kResumeCalibrationPages, 0U, 0U);
    // A transition to the same state does not leave Calibrating, so m_pagesFed, m_pollCount and an
    // armed timer all survive it.
    return Q_TRAN(&AUdds::TransmitLevelCal);
  }
  LogTrace(Log(), __LINE__, "UDDS ", "Full Cal Complete Begin", 0U, 0U);
  return Q_TRAN(&AUdds::FullCal);
}

// Looks once for the end of the full calibration, with the same count-then-fail scheme as the
// level poll. Success or timeout arms no further poll and makes no transition: the actor stays in
// FullCal until a stop or a halt arrives.
void AUdds::PollFullCal() {
  const bool done = m_udds.isFullCalComplete();
  ++m_pollCount;
  if (done) {
    m_pollCount = 0U;
  } else if (m_pollCount > kFullCalPolls) {
    m_pollCount = 0U;
    LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "Timed Out wait for cal ready", 0U, 0U);
  } else {
    Poll(kFullCalPollTicks);
    return;
  }
  if (done) {
    uint32_t results[4] = {0U, 0U, 0U, 0U};
    m_udds.readCalibrationResults(results[0], results[1], results[2], results[3]);
    // The average is cut to 16 bits, which lets the wrap trace below pack it above the multiplier:
    // 100 is traced as 0x006400FF.
    const uint32_t average = results[0] & 0xFFFFU;
    LogTrace(Log(), __LINE__, "UDDS ", "FullCal 2PageCalculatedDCAvg", average, 0U);
    bool wrapped = false;
    const uint32_t multiplier = TwoPageMultiplier(average, wrapped);
    if (wrapped) LogTrace(Log(), __LINE__, "UDDS ", "Calibration ", "Wrap ", (average << 16) | kWrapMultiplier, 0U);
    // Only the low 8 bits of the word are replaced and the upper bits keep what the record held:
    // 0x1220 with a multiplier of 48 becomes 0x1230.
    m_calibration.twoPageMultiplier = (m_calibration.twoPageMultiplier & ~0xFFU) | multiplier;
    LogTrace(Log(), __LINE__, "UDDS ", "FullCal 2PgMultiplier", m_calibration.twoPageMultiplier, 0U);
    m_calibration.phaseAverage = (m_calibration.phaseAverage & ~0xFFU) | (results[1] & 0xFFU);
    LogTrace(Log(), __LINE__, "UDDS ", "FullCal PhaseAvg", m_calibration.phaseAverage, 0U);
    // This field is 11 bits wide. A held 0x12345 with a reading of 0xF812 keeps 0x12000, takes
    // 0x012 and becomes 0x12012.
    m_calibration.transmitLevel = (m_calibration.transmitLevel & ~0x7FFU) | (results[2] & 0x7FFU);
    LogTrace(Log(), __LINE__, "UDDS ", "FullCal TxLevel", m_calibration.transmitLevel, 0U);
    m_calibration.freeAirPhaseOffset = (m_calibration.freeAirPhaseOffset & ~0xFFU) | (results[3] & 0xFFU);
    LogTrace(Log(), __LINE__, "UDDS ", "FullCal FreeAirPhaseOffset", m_calibration.freeAirPhaseOffset, 0U);
    m_udds.setCalibrationData(m_calibration);
    (void)m_calStore.Save(g_pAMailbox);  // a refusal is traced by the store
    CalibrationEvent(kCalSucceeded, 0U);
    LogTrace(Log(), __LINE__, "UDDS ", "Full ", "Calibration ", "Success ", 0U, 0U);
  } else {
    LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "Full ", "Calibration ", 2U, 0U);
    CalibrationEvent(kCalFailed, 2U);
  }
  // Reached on both paths. After a timeout m_calibration is unchanged, so the hardware gets back
  // the values held before the run.
  m_udds.setCalibrationData(m_calibration);
}

// Runs only in Operational. It applies the block and then starts a mini calibration without asking
// for an enable.
void AUdds::CalibrationReceived(QP::QEvt const* e) {
  (void)m_calStore.Retrieve(e);  // a refused record is traced; the one held stays
  if (m_operational != 0U) {
    m_udds.setCalibrationData(m_calibration);
    LogTrace(Log(), __LINE__, "UDDS CalData ", "configured", 0U, 0U);
  }
  // Cleared before the start, because this mini calibration was not asked for by a ready check and
  // must not send the paper actor a reply.
  m_readyCheckPending = 0U;
  if (!m_udds.isBlocked()) startMiniCal();
}

// The clearing starts after the QEvt base, since Q_NEW has already filled in the signal and the
// pool bookkeeping there; wiping those would spoil the event before it is posted.
void AUdds::SendSensorStatus() {
  EUddsSensorStatus* const r = Q_NEW(EUddsSensorStatus, SHARED_IPCONTROLLER_RP_UDDS_SENSOR_STATUS_SIG);
  if (r == nullptr) return;  // the pool's assertion report was made
  // Zeroed first: the bytes that carry no data would carry the pool block's old ones.
  memset(reinterpret_cast<uint8_t*>(r) + sizeof(QP::QEvt), 0, sizeof(EUddsSensorStatus) - sizeof(QP::QEvt));
  r->operational = m_operational;
  r->blocked = m_udds.isBlocked() ? 1U : 0U;
  postToMailbox(g_pAMailbox, r, this);
}

void AUdds::SendConfigText() {
  ELogData* const r = Q_NEW(ELogData, SHARED_IPCONTROLLER_RP_LOG_DATA_SIG);
  if (r == nullptr) return;  // the pool's assertion report was made
  memset(reinterpret_cast<uint8_t*>(r) + sizeof(QP::QEvt), 0, sizeof(ELogData) - sizeof(QP::QEvt));
  const int length = m_udds.formatConfigText(r->text, static_cast<uint32_t>(sizeof r->text));
  // A negative length from the formatter would turn into a huge unsigned number, so it is sent as
  // 0.
  r->length = length > 0 ? static_cast<uint32_t>(length) : 0U;
  postToMailbox(g_pAMailbox, r, this);
}

// Context handles the command, so it works in every state. Commands 2, 3 and 4 post ordinary
// signals instead of calling the hardware, which leaves the current state to accept or drop them:
// a start, for example, is taken only in Operational.
void AUdds::BackShellCommand(uint32_t command) {
  switch (command) {
    case 1U: m_udds.dumpRegisters(); break;
    case 2U: postStd(UDDS_DI_START_CALIBRATION_SIG); break;
    case 3U: postStd(UDDS_RQ_POWER_NORMAL_SIG); break;
    case 4U: postStd(UDDS_DI_STOP_CALIBRATION_SIG); break;
    case 5U: {
      // Read before the lock is taken, so that the critical section covers the print alone.
      const int blocked = m_udds.isBlocked() ? 1 : 0;
      QP::QFCritSect cs;
      ConsolePrintf("%d\n", blocked);
      break;
    }
    case 6U: {
      {
        QP::QFCritSect cs;
        ConsolePrintf("Sensitivity ?");
      }
      // Read outside the lock: the wait for a key may be long.
      const int key = ConsoleGetChar();
      // One key makes a one-character string, so the level is a single digit: 7 gives 7, and a
      // letter gives 0.
      char text[2] = {key > 0 ? static_cast<char>(key) : '\0', '\0'};
      const int level = atoi(text);
      {
        QP::QFCritSect cs;
        ConsolePrintf("%d\n", level);
      }
      // Changes the hardware only. m_sensitivity keeps the last level sent by
      // UDDS_DI_SET_SENSITIVITY_SIG, and that is what decides whether detection returns after a
      // calibration.
      m_udds.setSensitivity(static_cast<uint8_t>(level), false);
      break;
    }
    case 7U: {
      m_udds.setCalibrationData(m_calibration);
      uint8_t bytes[sizeof m_calibration];
      memcpy(bytes, &m_calibration, sizeof bytes);
      QP::QFCritSect cs;
      ConsolePrintf("Setting CalibrationData\n");
      for (uint8_t b : bytes) ConsolePrintf("%02X ", b);
      ConsolePrintf("\n");
      break;
    }
    default: break;
  }
}

// The order of the tests decides the answer: a blocked sensor fails at once, and without an enable
// an unblocked one succeeds at once. With the enable set, an idle actor starts a mini calibration
// that answers later, and a busy one notes the check for EndMiniCal to take up.
void AUdds::CheckIfReady() {
  m_udds.setActiveConfig();
  if (m_udds.isBlocked()) {
    ToPaper(PAPER_RP_UDDS_READY_FAIL_SIG);
  } else if (m_miniCalEnabled == 0U) {
    ToPaper(PAPER_RP_UDDS_READY_SUCCESS_SIG);
  } else if (m_miniCalRunning != 0U) {
    LogTrace(Log(), __LINE__, "UDDS ", "Mini Cal running so Defer", 0U, 0U);
    m_readyCheckDeferred = 1U;
  } else {
    m_readyCheckPending = 1U;
    startMiniCal();
  }
}

// Starts at the transmit level step with detection off. Callers set m_readyCheckPending first, 1
// for a ready check and 0 for a received record, because the end of the run uses it to decide
// whether the paper actor is told.
void AUdds::startMiniCal() {
  LogTrace(Log(), __LINE__, "UDDS ", "Mini Cal started", 0U, 0U);
  m_miniCalRunning = 1U;
  m_udds.disableDetection(false);
  m_udds.startTransmitLevelCal(false);
  m_miniCalStep = 0U;
  m_pollCount = 0U;
  Poll(kTransmitLevelPollTicks);
  m_miniCalEnabled = 0U;  // each mini calibration needs its own enable
}

// With no check pending the mini calibration came from a calibration record and nobody waits for
// an answer, so neither the event nor the reply is sent.
void AUdds::FailReadyCheck(uint32_t code) {
  if (m_readyCheckPending == 0U) return;  // only traced
  postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, 1057U, code | kMiniCalCode, 0U);
  ToPaper(PAPER_RP_UDDS_READY_FAIL_SIG);
}

// First step of the mini calibration. A good level leads on to the free-air step; a timeout, code
// 1, or an error read from the hardware ends the run.
void AUdds::PollTransmitLevel() {
  const bool done = m_udds.isTransmitLevelCalComplete();
  ++m_pollCount;
  uint32_t code = 0U;
  if (done) {
    m_pollCount = 0U;
    // From here the timeout case in Operational calls PollFreeAir instead of this method. The
    // failure path below sets the step back to 0.
    m_miniCalStep = 1U;
    code = m_udds.getTransmitLevelCalError();
    LogTrace(Log(), __LINE__, "UDDS ", "Fpga good for Mini Cal Transmit Lvl", 0U, 0U);
  } else if (m_pollCount > kTransmitLevelPolls) {
    m_pollCount = 0U;
    m_miniCalStep = 0U;
    code = 1U;
    LogTrace(Log(), __LINE__, "UDDS ", "TIMEOUT:Fpga bad for Mini Cal Transmit Lvl", 0U, 0U);
  } else {
    Poll(kTransmitLevelPollTicks);
    return;
  }
  // Done on success and failure alike, and before the free-air calibration is started.
  m_udds.stopTransmitLevelCal(false);
  if (code == 0U) {
    m_udds.startFreeAirCal(false);
    Poll(kFreeAirPollTicks);
    return;
  }
  LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "MINI", "Calibration ", code, 0U);
  m_miniCalStep = 0U;
  FailReadyCheck(code);
  // Ends as the free-air step ends: without this, detection stayed off and a deferred
  // check was never answered.
  EndMiniCal();
}

// Second and last step. On success just the transmit level and the free-air offset are taken from
// the four results; the multiplier and the phase average stay as the full calibration or the
// record left them. Nothing is saved to the store here.
void AUdds::PollFreeAir() {
  const bool done = m_udds.isFreeAirCalComplete();
  ++m_pollCount;
  if (done) {
    m_pollCount = 0U;
    LogTrace(Log(), __LINE__, "UDDS ", "Fpga good for Mini Cal Free Air", 0U, 0U);
  } else if (m_pollCount > kFreeAirPolls) {
    m_pollCount = 0U;
    LogTrace(Log(), __LINE__, "UDDS ", "TIMEOUT:Fpga bad for Mini Cal Free Air", 0U, 0U);
  } else {
    Poll(kFreeAirPollTicks);
    return;
  }
  m_miniCalStep = 0U;
  m_udds.stopFreeAirCal(false);
  if (done) {
    uint32_t results[4] = {0U, 0U, 0U, 0U};
    m_udds.readCalibrationResults(results[0], results[1], results[2], results[3]);
    m_calibration.transmitLevel = (m_calibration.transmitLevel & ~0x7FFU) | (results[2] & 0x7FFU);
    LogTrace(Log(), __LINE__, "Mini Cal: TxLevel", m_calibration.transmitLevel, 0U);
    m_calibration.freeAirPhaseOffset = (m_calibration.freeAirPhaseOffset & ~0xFFU) | (results[3] & 0xFFU);
    LogTrace(Log(), __LINE__, "FreeAirPhaseOffset", m_calibration.freeAirPhaseOffset, 0U);
    if (m_readyCheckPending != 0U) ToPaper(PAPER_RP_UDDS_READY_SUCCESS_SIG);
  } else {
    LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "Start ", "Calibration ", 5U, 0U);
    FailReadyCheck(5U);
  }
  EndMiniCal();
}

// Common end of a finished or failed mini calibration: the hardware gets the current block and
// detection returns if a level is set. A check deferred meanwhile then starts a new run, which
// turns detection off again and will answer that check.
void AUdds::EndMiniCal() {
  m_udds.setCalibrationData(m_calibration);
  if (m_sensitivity != 0U) m_udds.enableDetection(false);
  // Cleared before the deferred start, which sets it again; the other way round, the new run would
  // count as not running and Operational would drop its timeouts.
  m_miniCalRunning = 0U;
  if (m_readyCheckDeferred != 0U) {
    m_readyCheckPending = 1U;
    startMiniCal();
    m_readyCheckDeferred = 0U;
  }
}

// An initialisation or a full calibration in the middle of a mini calibration: its
// bits off, the flags cleared and a waiting check answered, so that later checks are
// not deferred for ever behind a calibration whose polling has ended. Detection comes
// back on for an initialisation only: a full calibration keeps it off.
void AUdds::AbortMiniCal(bool detectionBack, const char* why) {
  // Both steps are stopped, whichever one is active. The timer is not touched: both callers go on
  // to leave Operational, whose exit action disarms it.
  m_udds.stopTransmitLevelCal(false);
  m_udds.stopFreeAirCal(false);
  m_miniCalRunning = 0U;
  m_miniCalStep = 0U;
  m_pollCount = 0U;
  // The running calibration answers a check, and so would the one it deferred.
  if (m_readyCheckPending != 0U) ToPaper(PAPER_RP_UDDS_READY_FAIL_SIG);
  if (m_readyCheckDeferred != 0U) ToPaper(PAPER_RP_UDDS_READY_FAIL_SIG);
  m_readyCheckDeferred = 0U;
  if (detectionBack && m_sensitivity != 0U) m_udds.enableDetection(false);
  LogTrace(Log(), __LINE__, "UDDS ", why, 0U, 0U);
}
