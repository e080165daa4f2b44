#include "Mov/gen/APaper.h"

#include <unistd.h>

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

void Print(const char* text) {
  QP::QFCritSect cs;
  ConsolePrintf("%s", text);
}

// Posts a standard message to one of the actors the supervisor drives; an actor that
// is not there (a test replaced it) gets nothing.
void PostTo(ABaseActor* actor, QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U) {
  if (actor != nullptr) actor->postStd(sig, d0, d1, d2);
}

bool IsSetupRequest(QP::QSignal sig) {
  return sig == SHARED_PARAM_RQ_SETUP_PAPER_SIG || sig == SHARED_PARAM_RQ_SETUP_CAPT_SIG ||
         sig == SHARED_PARAM_RQ_SETUP_MULTIFEED_SIG;
}

struct PaperSignalName {
  QP::QSignal sig;
  const char* name;
};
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

bool IsStoppedReply(QP::QSignal sig) {
  return sig == PAPER_RP_FEED_STOPPED_SIG || sig == PAPER_RP_TRANS_STOPPED_SIG || sig == PAPER_RP_CAPT_STOPPED_SIG;
}

}  // namespace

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

APaper::APaper()
    : AFirstPiece("Paper ", kActorId, "../Mov/gen/APaper", Q_STATE_CAST(&APaper::Initial)),
      m_replyTimer(this, PAPER_TIMEOUT_SIG, 0U),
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
  for (const char* name : kPaperAlterationNames) m_alterations.Add(name, -1);
  // The framework's queue keeps its front event outside the ring: a ring of seven
  // holds the eight entries.
  m_deferred.init(m_deferredStore, kDeferredLength - 1U);
}

APaper::~APaper() {}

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
    ConsolePrintf("* FPGA Version:  0x%X.%X.%X\n", (v >> 16) & 0xFFU, (v >> 8) & 0xFFU, v & 0xFFU);
    ConsolePrintf("* * * * * * * * * * * * * * * * \n");
    ConsolePrintf("\n");
  }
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

void APaper::LogOnly(const char* format, const char* label, QP::QEvt const* e) {
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  {
    QP::QFCritSect cs;
    ConsolePrintf(format, static_cast<unsigned>(e->sig));
    ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
  }
  LogTrace(g_log, __LINE__, label, m->data0, m->data1);
}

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

void APaper::PodClosed(bool raiseGates) {
  m_podOpen = 0U;
  for (uint32_t id : {1104U, 1135U, 1131U, 1016U}) {
    postToMailboxStd(g_pAMailboxDash, this, SHARED_DASH_DI_CLEAR_EVENT_ID_SIG, id, 0U, 0U);
  }
  PostTo(g_pAUdds, UDDS_DI_INITIALIZE_SIG, m_jamVariant);
  postToMailboxStd(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, EVENT_PATH_CLEAR, 0U, 0U);
  LogTrace(g_log, __LINE__, "Pod closed (or path clear) ", 0U, 0U);
  Print("Pod closed (or path clear)\n");
  postToMailboxStd(g_pAMailbox, this, SHARED_IPCONTROLLER_NT_POD_CLOSED_SIG, 0U, 0U, 0U);
  if (raiseGates) postStd(PAPER_DI_CLEAR_RAISE_GATES_SIG);
}

void APaper::DeferEvent(QP::QEvt const* e, const char* where, const char* level) {
  if (defer(&m_deferred, e)) {
    LogTrace(g_log, __LINE__, "Defer ", where, e->sig, 0U);
  } else {
    LogTrace(g_log, __LINE__, level, "Defer ", " failed no space (sig,0) ", e->sig, 0U);
  }
}

void APaper::ReArm(uint32_t ticks) {
  (void)m_replyTimer.disarm();  // re-arming: whether it was still armed does not matter
  m_replyTimer.armX(ticks, 0U);
}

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
  PostTo(g_pATransport, TRANSPORT_DI_RELAX_SIG);
  PostTo(g_pAUdds, UDDS_DI_SET_IDLE_CONFIG_SIG);
}

QP::QState APaper::Ready(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  const QP::QSignal sig = e->sig;
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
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
    case PAPER_POD_OPEN_SIG: self->PodOpened(); return Q_HANDLED();
    case PAPER_POD_CLOSED_SIG: self->PodClosed(true); return Q_HANDLED();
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
  if (sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  {
    QP::QFCritSect cs;
    ConsolePrintf("%sDropped Message (0x%X)\n", self->m_name, static_cast<unsigned>(sig));
  }
  LogTrace(g_log, __LINE__, "Dropped Message ", self->m_name, "(id,sig) ", kActorId, sig);
  return Q_HANDLED();
}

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
    case PAPER_INIT_TIMEOUT_SIG:
      postToMailboxStd(g_pAMailbox, self, SHARED_IPCONTROLLER_NT_ALIVE_SIG, 1U, 0U, 0U);
      self->m_expectedReplies = 0U;
      PostTo(g_pAShutter, SHUTTER_RQ_POWER_NORMAL_SIG);
      ++self->m_expectedReplies;
      PostTo(g_pAFeed, FEED_RQ_POWER_NORMAL_SIG);
      ++self->m_expectedReplies;
      PostTo(g_pAUdds, UDDS_RQ_POWER_NORMAL_SIG);
      ++self->m_expectedReplies;
      self->m_replies = 0U;
      return Q_HANDLED();
    case PAPER_RP_POWER_NORMAL_SIG: {
      ++self->m_replies;
      LogTrace(g_log, __LINE__, "Paper ", "Reply ", "Normal (sig,id) ", e->sig, static_cast<const EStdMsg*>(e)->data0);
      if (self->m_replies != self->m_expectedReplies) return Q_HANDLED();
      PostTo(g_pAFeed, FEED_RQ_CHECK_PATH_SIG);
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
      self->m_lowPowerPending = 1U;
      self->postStd(PAPER_DI_RAISE_GATES_SIG, 1U);
      return Q_HANDLED();
    case SHARED_PAPER_DI_CLEAR_PATH_SIG:
      self->ReArm(kClearPathTicks);
      PostTo(g_pATransport, TRANSPORT_RQ_CLEAR_PATH_SIG);
      return Q_TRAN(&APaper::ClearPath);
    case PAPER_DI_CLEAR_RAISE_GATES_SIG:
      PostTo(g_pAFeed, FEED_RQ_CHECK_PATH_SIG);
      self->ReArm(kPathCheckTicks);
      return Q_TRAN(&APaper::CheckFeedPath);
    case PAPER_DI_RAISE_GATES_SIG: {
      const uint32_t trayCheck = static_cast<const EStdMsg*>(e)->data0 == 1U ? 1U : 0U;
      self->ReArm(kRaiseGatesTicks);
      PostTo(g_pAFeed, FEED_RQ_RAISE_GATES_SIG, trayCheck);
      LogTrace(g_log, __LINE__, "Request Raise Gates (ifTrayCheck,0) ", trayCheck, 0U);
      return Q_TRAN(&APaper::CheckFeedPath);
    }
    case PAPER_DI_START_ACTIVE_FEED_SIG:
      self->ReArm(kActiveFeedTicks);
      PostTo(g_pAFeed, FEED_RQ_ACTIVE_FEED_SIG);
      LogTrace(g_log, __LINE__, "Request Active Feed Jogger ", 0U, 0U);
      return Q_TRAN(&APaper::CheckFeedPath);
    default: break;
  }
  if (IsStoppedReply(e->sig)) return Q_HANDLED();
  return Q_SUPER(&APaper::Ready);
}

// The set-up handling and the document run come with their own states' handlers;
// until then these states pass everything on.
QP::QState APaper::CheckUdds(void* const me, QP::QEvt const* const) {
  (void)me;  // no handler of its own yet
  return Q_SUPER(&APaper::Idle);
}
QP::QState APaper::Busy(void* const me, QP::QEvt const* const) {
  (void)me;  // no handler of its own yet
  return Q_SUPER(&APaper::Ready);
}
#define NVQ_PAPER_PASS_STATE(State, Parent)                        \
  QP::QState APaper::State(void* const me, QP::QEvt const* const) { \
    (void)me; /* no handler of its own yet */                       \
    return Q_SUPER(&APaper::Parent);                                \
  }
NVQ_PAPER_PASS_STATE(Prepare, Busy)
NVQ_PAPER_PASS_STATE(CheckPath, Prepare)
NVQ_PAPER_PASS_STATE(Capture, Prepare)
NVQ_PAPER_PASS_STATE(Transport, Prepare)
NVQ_PAPER_PASS_STATE(Feed, Prepare)
NVQ_PAPER_PASS_STATE(Process, Busy)
NVQ_PAPER_PASS_STATE(Pageless, Process)
NVQ_PAPER_PASS_STATE(Pages, Process)
NVQ_PAPER_PASS_STATE(Stop, Busy)
NVQ_PAPER_PASS_STATE(Feeding, Stop)
NVQ_PAPER_PASS_STATE(Transporting, Stop)
NVQ_PAPER_PASS_STATE(Capturing, Stop)
#undef NVQ_PAPER_PASS_STATE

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

QP::QState APaper::Clearing(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "Clearing ", 0U, 0U); return Q_HANDLED();
    case QP::Q_EXIT_SIG:
      LogTrace(g_log, __LINE__, "Exit:", "Clearing ", 0U, 0U);
      if (self->recall(&self->m_deferred)) LogTrace(g_log, __LINE__, "Recall ", "from clearing ", 0U, 0U);
      (void)self->m_replyTimer.disarm();  // leaving the wait: whether it had fired does not matter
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
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&APaper::Ready);
  LogTrace(g_log, __LINE__, "Catch Message ", self->m_name, "(id,sig) ", kActorId, e->sig);
  if (e->sig != PAPER_DI_CLEAR_RAISE_GATES_SIG) self->DeferEvent(e, "in Clearing (sig,0) ", "ERROR: ");
  return Q_HANDLED();
}

QP::QState APaper::CheckFeedPath(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "CheckFeedPath ", 0U, 0U); return Q_HANDLED();
    case QP::Q_EXIT_SIG: LogTrace(g_log, __LINE__, "Exit:", "CheckFeedPath ", 0U, 0U); return Q_HANDLED();
    case PAPER_RP_PATH_CLEAR_SIG:
      self->ReArm(kStepTicks);
      PostTo(g_pATransport, TRANSPORT_RQ_FWD_STROKE_SIG, MoverBuild().clearStroke, 2U);
      LogTrace(g_log, __LINE__, "Request Fwd Stroke ", 0U, 0U);
      return Q_HANDLED();
    case PAPER_RP_STROKE_COMPLETE_SIG:
      self->ReArm(kStepTicks);
      PostTo(g_pAFeed, FEED_RQ_RAISE_GATES_SIG, 1U);
      LogTrace(g_log, __LINE__, "Request Raise Gates", 0U, 0U);
      return Q_HANDLED();
    case PAPER_RP_RAISE_GATES_DONE_SIG:
    case PAPER_RP_ACTIVE_FEED_DONE_SIG: return Q_TRAN(&APaper::Idle);
    default: break;
  }
  return Q_SUPER(&APaper::Clearing);
}

QP::QState APaper::ClearPath(void* const me, QP::QEvt const* const e) {
  (void)me;  // the transport's reply ends the clearing
  if (e->sig == PAPER_RP_PATH_CLEAR_SIG) return Q_TRAN(&APaper::Idle);
  return Q_SUPER(&APaper::Clearing);
}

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
