#include <cstring>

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

const DebugLogModule& Log() { return MotionActorModule("../Mov/gen/AUdds"); }

struct UddsSignalName {
  QP::QSignal sig;
  const char* name;
};
#define NVQ_UDDS_SIGNAL(sig_) \
  { sig_, #sig_ }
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
};
#undef NVQ_UDDS_SIGNAL

// The 80-byte configuration event the supervisor builds from its alterations.
struct EUddsConfiguration : QP::QEvt {
  UddsConfiguration config;
};
static_assert(sizeof(EUddsConfiguration) == 80U, "the configuration event is 80 bytes");

void ToPaper(QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U) {
  if (g_pAPaper != nullptr) g_pAPaper->postStd(sig, d0, d1, d2);
}

}  // namespace

AUdds* g_pAUdds = nullptr;

AUdds::AUdds()
    : AFirstPiece("Udds ", kActorId, "../Mov/gen/AUdds", Q_STATE_CAST(&AUdds::Initial)),
      m_codec(),
      m_udds(),
      m_multifeedIsr(),
      m_calibration(kUddsCalibrationDefaults),
      m_pollTimer(this, UDDS_TIMEOUT_SIG, 0U),
      m_operational(0U),
      m_sensitivity(0U),
      m_pollCount(0U),
      m_miniCalEnabled(0U),
      m_readyCheckPending(0U),
      m_miniCalStep(0U),
      m_miniCalRunning(0U),
      m_readyCheckDeferred(0U) {}

QP::QState AUdds::Initial(void* const me, QP::QEvt const* const) {
  AUdds* const self = Q_ME(AUdds);
  LogTrace(Log(), __LINE__, "InitialTrans ", 0U, 0U);
  {
    QP::QFCritSect cs;
    ConsolePrintf("Udds Initial\n");
  }
  for (const UddsSignalName& s : kUddsSignals) QP::QS::sig_dict(s.sig, self, s.name);
  QS_FUN_DICTIONARY(&AUdds::Context);
  QS_FUN_DICTIONARY(&AUdds::Init);
  QS_FUN_DICTIONARY(&AUdds::InitializeHardware);
  QS_FUN_DICTIONARY(&AUdds::Operational);
  // The codec program comes later: the start is answered at once.
  PostMainInitReply(kActorId);
  return Q_TRAN(&AUdds::Init);
}

void AUdds::Poll(uint32_t ticks) {
  (void)m_pollTimer.disarm();  // re-arming: whether it was armed does not matter
  m_pollTimer.armX(ticks, 0U);
}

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
    case UDDS_DI_MINI_CAL_ENABLE_SIG: self->m_miniCalEnabled = 1U; return Q_HANDLED();
    case UDDS_DI_MINI_CAL_DISABLE_SIG: self->m_miniCalEnabled = 0U; return Q_HANDLED();
    case UDDS_RQ_CHECK_IF_READY_SIG:
      LogTrace(Log(), __LINE__, "ERROR: ", "UDDS ", "Check ready request BAD", 0U, 0U);
      ToPaper(PAPER_RP_UDDS_READY_FAIL_SIG);
      return Q_HANDLED();
    case UDDS_RQ_HALT_SIG:
      LogTrace(Log(), __LINE__, "UDDS ", "Halt ", "while idle", 0U, 0U);
      ToPaper(PAPER_RP_HALTED_SIG, kActorId);
      return Q_HANDLED();
    default: break;
  }
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->Drop(e);
  return Q_HANDLED();
}

QP::QState AUdds::Init(void* const me, QP::QEvt const* const e) {
  AUdds* const self = Q_ME(AUdds);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(Log(), __LINE__, "Enter:", "Init ", 0U, 0U); return Q_HANDLED();
    case UDDS_RQ_POWER_NORMAL_SIG:
      self->m_multifeedIsr.StartThread();
      self->m_operational = 1U;
      self->m_udds.setCalibrationData(self->m_calibration);
      LogTrace(Log(), __LINE__, "UDDS is now operational", 0U, 0U);
      ToPaper(PAPER_RP_POWER_NORMAL_SIG, kActorId);
      return Q_TRAN(&AUdds::Operational);
    default: break;
  }
  return Q_SUPER(&AUdds::Context);
}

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
      if (self->m_miniCalRunning != 0U) self->AbortMiniCal();
      return Q_TRAN(&AUdds::InitializeHardware);
    case UDDS_DI_NUM_PAGES_FED_SIG: return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&AUdds::Context);
}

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

void AUdds::FailReadyCheck(uint32_t code) {
  if (m_readyCheckPending == 0U) return;  // only traced
  postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, 1057U, code | kMiniCalCode, 0U);
  ToPaper(PAPER_RP_UDDS_READY_FAIL_SIG);
}

void AUdds::PollTransmitLevel() {
  const bool done = m_udds.isTransmitLevelCalComplete();
  ++m_pollCount;
  uint32_t code = 0U;
  if (done) {
    m_pollCount = 0U;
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

void AUdds::EndMiniCal() {
  m_udds.setCalibrationData(m_calibration);
  if (m_sensitivity != 0U) m_udds.enableDetection(false);
  m_miniCalRunning = 0U;
  if (m_readyCheckDeferred != 0U) {
    m_readyCheckPending = 1U;
    startMiniCal();
    m_readyCheckDeferred = 0U;
  }
}

// An initialisation in the middle of a mini calibration: its bits off, the flags
// cleared and a waiting check answered, so that later checks are not deferred for
// ever behind a calibration whose polling has ended.
void AUdds::AbortMiniCal() {
  m_udds.stopTransmitLevelCal(false);
  m_udds.stopFreeAirCal(false);
  m_miniCalRunning = 0U;
  m_miniCalStep = 0U;
  m_pollCount = 0U;
  // The running calibration answers a check, and so would the one it deferred.
  if (m_readyCheckPending != 0U) ToPaper(PAPER_RP_UDDS_READY_FAIL_SIG);
  if (m_readyCheckDeferred != 0U) ToPaper(PAPER_RP_UDDS_READY_FAIL_SIG);
  m_readyCheckDeferred = 0U;
  if (m_sensitivity != 0U) m_udds.enableDetection(false);
  LogTrace(Log(), __LINE__, "UDDS ", "Mini Cal ended by initialize", 0U, 0U);
}
