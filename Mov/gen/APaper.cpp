#include "Mov/gen/APaper.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Mov/gen/AMain.h"
#include "Mov/gen/PaperTraceExport.h"
#include "Mov/gen/SharedSignals.h"
#include "Shared/common/src/CHwiFpga.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/MailboxPost.h"
#include "platform/qp/qs.h"

namespace {

DebugLogModule g_log("../Mov/gen/APaper", 0U, true);

constexpr QP::QSignal PAPER_INIT_TIMEOUT_SIG = 0x3725U;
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

}  // namespace

APaper* g_pAPaper = nullptr;

APaper::APaper()
    : AFirstPiece("Paper ", kActorId, "../Mov/gen/APaper", Q_STATE_CAST(&APaper::Initial)),
      m_fpgaErrorIsr(),
      m_initTimer(this, PAPER_INIT_TIMEOUT_SIG, 0U),
      m_firmwareVersion(0U),
      m_description() {}

APaper::~APaper() {}

QP::QState APaper::Initial(void* const me, QP::QEvt const* const) {
  APaper* const self = Q_ME(APaper);
  LogTrace(g_log, __LINE__, "InitialTrans ", 0U, 0U);
  Print("Paper Initial\n");
  QS_FUN_DICTIONARY(&APaper::Ready);
  self->subscribe(SHARED_PAPER_RQ_VERSION_INFO_SIG);
  self->subscribe(SHARED_PAPER_RQ_TRACE_SIG);
  self->subscribe(SHARED_PAPER_DI_TERMINATE_SIG);
  LogTrace(g_log, __LINE__, "Paper Application Init ", 0U, 0U);
  PostMainInitReply(kActorId);
  return Q_TRAN(&APaper::Ready);
}

void APaper::ReportVersion() {
  const MoverBuildConstants& build = MoverBuild();
  char description[kMoverDescriptionSize];
  MoverBuildDescription(description);
  const std::string date(__DATE__);
  const std::string time(__TIME__);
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

QP::QState APaper::Ready(void* const me, QP::QEvt const* const e) {
  APaper* const self = Q_ME(APaper);
  switch (e->sig) {
    case PAPER_DI_ANNOUNCE_SIG: self->ReportVersion(); return Q_HANDLED();
    case PAPER_INIT_TIMEOUT_SIG:
      postToMailboxStd(g_pAMailbox, self, SHARED_IPCONTROLLER_NT_ALIVE_SIG, 1U, 0U, 0U);
      return Q_HANDLED();
    case SHARED_PAPER_RQ_VERSION_INFO_SIG: self->ReplyVersion(e->sig); return Q_HANDLED();
    case SHARED_PAPER_RQ_TRACE_SIG: self->ReplyTrace(e); return Q_HANDLED();
    case SHARED_PAPER_DI_TERMINATE_SIG: self->Terminate(e); return Q_HANDLED();
    default: break;
  }
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->Drop(e);
  return Q_HANDLED();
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
