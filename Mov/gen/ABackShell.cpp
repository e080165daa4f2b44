#include <cerrno>
#include <chrono>
#include <thread>

#include "Mov/gen/AMain.h"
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

const DebugLogModule& Log() { return MotionActorModule("../Mov/gen/ABackShell"); }

// How long an error test's burst may wait in all for room in the mailbox; a link that
// is down holds the shell this long.
constexpr uint32_t kErrorBurstWaitMs = 10000U;

// The shell's process-wide counters, eight bits each, wrapping.
uint8_t g_lineMarker = 0U;
uint8_t g_documentCounter = 0U;

// Prints one piece of console output under the framework mutex, as every print of
// the program is made; nothing that posts runs while it is held.
void Print(const char* text) {
  QP::QFCritSect cs;
  ConsolePrintf("%s", text);
}

// One key from the console. While the read waits the actor counts as blocked outside
// the framework: a wait for every actor to be idle must not wait for a key. A signal
// that interrupts the read is not a failed console.
bool ReadKey(QP::QActive* shell, char* c) {
  for (;;) {
    QF_outsideWait(shell, true);
    errno = 0;
    const bool read = ConsoleReadChar(c);
    const int error = errno;
    QF_outsideWait(shell, false);
    if (read || error != EINTR) return read;
  }
}

// One more key as a one-character decimal text: '0' to '9' give their value, any
// other key 0. False when the console read failed.
bool ReadDigit(QP::QActive* shell, uint32_t* n) {
  char c = '\0';
  if (!ReadKey(shell, &c)) return false;
  *n = c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0') : 0U;
  return true;
}

struct PingTarget {
  ABaseActor* const* actor;
  QP::QSignal sig;
  uint32_t id;
};

// The actors a P command pings (2 and 9 have none). The pointers are read at the
// time of the command: an actor a test replaced is not there.
bool PingTargetOf(uint32_t n, ABaseActor** actor, QP::QSignal* sig, uint32_t* id) {
  switch (n) {
    case 0U:
      *actor = g_pAMain;
      *sig = MAIN_PING_SIG;
      *id = 160U;
      return true;
    case 1U:
      *actor = g_pAPaper;
      *sig = PAPER_PING_SIG;
      *id = 161U;
      return true;
    case 3U:
      *actor = g_pATransport;
      *sig = TRANSPORT_PING_SIG;
      *id = 163U;
      return true;
    case 4U:
      *actor = g_pAFeed;
      *sig = FEED_PING_SIG;
      *id = 162U;
      return true;
    case 5U:
      *actor = g_pATaskOne;
      *sig = TASKONE_PING_SIG;
      *id = 209U;
      return true;
    case 6U:
      *actor = g_pAShutter;
      *sig = SHUTTER_PING_SIG;
      *id = 165U;
      return true;
    case 7U:
      *actor = g_pADistancer;
      *sig = DISTANCER_PING_SIG;
      *id = 166U;
      return true;
    case 8U:
      *actor = g_pAUdds;
      *sig = UDDS_PING_SIG;
      *id = 172U;
      return true;
    default: return false;
  }
}

// Posts to an actor that is there; a test may have replaced its start.
void PostTo(ABaseActor* actor, QP::QSignal sig, uint32_t d0 = 0U, uint32_t d1 = 0U, uint32_t d2 = 0U) {
  if (actor != nullptr) actor->postStd(sig, d0, d1, d2);
}

}  // namespace

const char* const ABackShell::kHelpLines[17] = {
    "Sn      - send msg to IPC (1=LE, 2=TE, 3=DocInfo\n",
    "                           4=SoC,5=EoC,6=CaptComp)\n",
    "a       - alive msg to IPC via mailbox\n",
    "c       - clear trace/debug log\n",
    "t or d  - dump trace/debug log\n",
    "l/G or g- trace lengths/gaps from log\n",
    "Xn      - execute test n (0-9)\n",
    "        - (0=Toggle Start/Stop, 1=fpga test, 2=dir, 3=Halt, 4,5,6=Var Test\n",
    "           N/A=Sensors, 7=?, 8=clutch tog, 9=trans tog) \n",
    "Dn      - execute Dx test n (0-9)\n",
    "Pn      - Ping n (1-9)\n",
    "Kn      - Error tests to IPC\n",
    "Un      - execute test n (0-9)\n",
    "        - (1=Show Fpga Registers, 2=Start Cal, 3=Request Power Normal, 3=Halt, 4=Stop Cal\n",
    "           5=IsPathBlocked, 6=Set Sensitivity, 7=Load Cal Data) \n",
    "n       - line marker\n",
    "q       - quit shell\n\n",
};

QP::QSignal ABackShell::BatchSignal(uint32_t n) {
  switch (n) {
    case 1U: return SHARED_BATCH_NT_LEAD_EDGE_SIG;
    case 2U: return SHARED_BATCH_NT_TRAIL_EDGE_SIG;
    case 3U: return SHARED_BATCH_NT_DOC_INFO_SIG;
    case 4U: return SHARED_BATCH_NT_SOC_SIG;
    case 5U: return SHARED_BATCH_NT_EOC_SIG;
    case 6U: return SHARED_BATCH_NT_CAPTURE_COMPLETE_SIG;
    default: return 0U;
  }
}

ABackShell::ABackShell()
    : AFirstPiece("BackShell ", kActorId, "../Mov/gen/ABackShell", Q_STATE_CAST(&ABackShell::Initial)),
      m_timeEvt(this, ABACKSHELL_TIMEOUT_SIG, 0U) {}

QP::QState ABackShell::Initial(void* const me, QP::QEvt const* const) {
  ABackShell* const self = Q_ME(ABackShell);
  LogTrace(Log(), __LINE__, "InitialTrans ", 0U, 0U);
  Print("\nBackShell Enter IDLE\n");
  QP::QS::sig_dict(ABACKSHELL_NOT_USED_SIG, self, "ABACKSHELL_NOT_USED_SIG");
  QS_FUN_DICTIONARY(&ABackShell::Idle);
  PostMainInitReply(kActorId);
  return Q_TRAN(&ABackShell::Idle);
}

QP::QState ABackShell::Context(void* const me, QP::QEvt const* const e) {
  ABackShell* const self = Q_ME(ABackShell);
  if (e->sig == I2C_READ_MESSAGE_SIG) {
    self->PrintI2cRead(e);
    return Q_HANDLED();
  }
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->reportDropped(Log(), __LINE__, e->sig);
  return Q_HANDLED();
}

QP::QState ABackShell::Idle(void* const me, QP::QEvt const* const e) {
  ABackShell* const self = Q_ME(ABackShell);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: self->m_timeEvt.armX(kIdleTicks, 0U); return Q_HANDLED();
    case ABACKSHELL_TIMEOUT_SIG: return Q_TRAN(&ABackShell::Shell);
    default: return Q_SUPER(&ABackShell::Context);
  }
}

QP::QState ABackShell::Shell(void* const me, QP::QEvt const* const e) {
  ABackShell* const self = Q_ME(ABackShell);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      self->RunShell();
      Print("Back shell exited\n");  // the console is closed by now: kept for the power-on log only
      self->m_timeEvt.armX(kShellTicks, 0U);
      return Q_HANDLED();
    case ABACKSHELL_TIMEOUT_SIG: return Q_TRAN(&ABackShell::Idle);
    default: return Q_SUPER(&ABackShell::Context);
  }
}

void ABackShell::RunShell() {
  Print("\nShell running (case sensitive) ...\n");
  bool running = true;
  char command = 'h';
  // A console that is not a terminal (or was closed by an earlier shell) parks this
  // thread here for good; it blocks nothing of the framework's.
  QF_outsideWait(this, true);
  ConsoleStart();
  QF_outsideWait(this, false);
  while (running) {
    Execute(command);
    // A failed read ends the shell as 'q' does; 'q' itself is never executed.
    if (!ReadKey(this, &command) || command == 'q') running = false;
  }
  Print("Shell stopped ...\n");
  ConsoleClose();
}

void ABackShell::Execute(char command) {
  uint32_t n = 0U;
  switch (command) {
    case '\r':
    case '\n': Print("\n"); return;
    case ' ':
    case 'T': return;
    case 'h':
    case '?':
      for (const char* line : kHelpLines) Print(line);
      return;
    case 'S':
      if (ReadDigit(this, &n)) Send(n);
      return;
    case 'a': Alive(); return;
    case 'c':
      DebugLogClear();
      Print("\n");
      return;
    case 't':
    case 'd':
      DebugLogDump(0, 0U);
      Print("\n\n");
      return;
    case 'g':
      Print("\n\n");
      PostTo(g_pAFeed, FEED_DI_DEBUG_GAP_DUMP_SIG);
      // The feeder prints and traces its gaps meanwhile; only this thread waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(kGapDumpPauseMs));
      DebugLogDump(0, 1U);
      Print("\n\n");
      return;
    case 'G': PostTo(g_pAFeed, FEED_DI_DEBUG_GAP_DUMP_SIG, 1U); return;
    case 'l':
      DebugLogDump(0, 2U);
      Print("\n\n");
      return;
    case 'L':
      if (ReadDigit(this, &n) && n <= 3U) DebugLogDump(0, n);
      return;
    case 'X':
      if (ReadDigit(this, &n)) PostTo(g_pATaskOne, TASKONE_TEST_START_SIG, n);
      return;
    case 'D':
      if (ReadDigit(this, &n)) PostTo(g_pATaskOne, TASKONE_TEST_START_SIG, n + 10U);
      return;
    case 'P':
      if (ReadDigit(this, &n)) Ping(n);
      return;
    case 'K':
      if (ReadDigit(this, &n)) ErrorTest(n);
      return;
    case 'U':
      if (ReadDigit(this, &n)) PostTo(g_pAUdds, UDDS_DI_BACKSHELL_CMD_SIG, n);
      return;
    case 'n': {
      const uint8_t marker = g_lineMarker;
      {
        QP::QFCritSect cs;
        ConsolePrintf("--------------- %u ---------------\n", static_cast<unsigned>(marker));
      }
      LogTrace(Log(), __LINE__, "---- ", "---- ", marker, marker);
      g_lineMarker = static_cast<uint8_t>(marker + 1U);
      return;
    }
    default: Print(":( "); return;
  }
}

void ABackShell::Send(uint32_t n) {
  const QP::QSignal sig = BatchSignal(n);
  if (sig == 0U) {
    if (n >= 7U) Print(":( ");
    return;
  }
  const uint8_t counter = g_documentCounter;
  {
    QP::QFCritSect cs;
    ConsolePrintf("Send msg (0x%x, %u) to IPC\n", static_cast<unsigned>(sig), static_cast<unsigned>(counter));
  }
  postToMailboxStd(g_pAMailbox, this, sig, counter, 0U, 0U);
  if (n == 6U) g_documentCounter = static_cast<uint8_t>(counter + 1U);
}

void ABackShell::Alive() {
  if (g_pAMailbox == nullptr) {
    Print("TODO: postToMailbox(NULL) - sig[NULL]\n");
    return;
  }
  QP::QEvt* const e = Q_NEW(QP::QEvt, SHARED_IPCONTROLLER_NT_ALIVE_SIG);
  postToMailboxSized(g_pAMailbox, e, 4U, this);
}

void ABackShell::Ping(uint32_t n) {
  ABaseActor* actor = nullptr;
  QP::QSignal sig = 0U;
  uint32_t id = 0U;
  if (!PingTargetOf(n, &actor, &sig, &id)) {
    Print(":( ");
    return;
  }
  if (actor == nullptr) return;
  actor->postStd(sig);
  actor->postStd(sig, id);
  actor->postStd(sig, id, 1U);
  actor->postStd(sig, id, 2U, 3U);
}

void ABackShell::ErrorTest(uint32_t n) {
  if (n > 4U) {
    Print(":( ");
    Print("\n");
    return;
  }
  const uint32_t count = 8U * (n + 1U);
  const uint32_t code = 0xBAD0U + n;
  // Up to forty events in a row, more than the mailbox holds: each waits for room while
  // the mailbox's thread and link catch up (a busy machine may run neither for a while),
  // within one budget for the whole burst.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kErrorBurstWaitMs);
  for (uint32_t i = 0U; i < count; ++i) {
    LogTrace(Log(), __LINE__, "ERROR: ", "(FW) ", "Force error ", i, 0U);
    {
      QP::QFCritSect cs;
      ConsolePrintf("Error count=%u\n", static_cast<unsigned>(i));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    postToMailboxStdPaced(g_pAMailbox, this, SHARED_EVENTMGR_NT_EVENT_SIG, 1111U, code, 0U,
                          left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0U);
  }
  Print("\n");
}

void ABackShell::PrintI2cRead(QP::QEvt const* e) {
  const EI2cMsg* const m = static_cast<const EI2cMsg*>(e);
  // The count is the reply's own; never read past the data it carries.
  const uint32_t n = m->dataLength < EI2cMsg::kDataSize ? m->dataLength : EI2cMsg::kDataSize;
  const uint8_t* const data = m->dataPtr != nullptr ? m->dataPtr : m->data;
  QP::QFCritSect cs;
  ConsolePrintf("I2C Read: sizeInBytes %d\n", static_cast<int>(m->dataLength));
  for (uint32_t i = 0U; i < n; ++i) ConsolePrintf("%02X ", data[i]);
  ConsolePrintf("\n");
}
