/*
 * Brings the panel's actors up as a chain driven by reply events. StartAMain builds the actor; its
 * initial transition arms a short timer, whose event runs the application start and posts a first
 * reply from the actor to itself. From then on the reply counter is also the index into the
 * starter table: reply n starts the actor of order n, and the chain ends in Ready once as many
 * replies have come as were expected. The table and the application start are shared by the whole
 * file, so replacements must be in place before that first timer event.
 */
#include "Dash/gen/src/AMain.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Dash/gen/src/ABackShell.h"
#include "Dash/gen/src/AButton.h"
#include "Dash/gen/src/AButtonMonitor.h"
#include "Dash/gen/src/ADash.h"
#include "Dash/gen/src/ADashGui.h"
#include "Dash/gen/src/ASystemStatusMonitor.h"
#include "Dash/gen/src/AUserEvent.h"
#include "Dash/gen/src/DashActor.h"
#include "Shared/common/src/CMailboxSocket.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/EStdMsg.h"
#include "platform/qp/qs.h"

namespace {

DebugLogModule g_log("AMain.cpp", 0U, false);

// Indexed by the reply counter, so moving an entry changes when its actor starts. Slot 0 stays
// null because order 0 is the main actor, which is already running.
AMAIN::AMain::Starter g_starters[AMAIN::AMain::kActorCount] = {
    nullptr, &StartDashGuiActor, &StartADash, &StartAButton, &StartAButtonMonitor, &StartASystemStatusMonitor,
    &StartABackShell, &StartAUserEvent};
AMAIN::AMain::Starter g_applicationStart = &StartDashMailboxes;
bool g_started = false;  // touched only in the main actor's thread

// The process's thread count ("Threads:" of /proc/self/status), 0 when unreadable.
uint32_t ThreadCount() {
  FILE* const file = std::fopen("/proc/self/status", "re");
  if (file == nullptr) return 0U;
  char line[256];
  unsigned count = 0U;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    // The blank in the format also matches a tab, so "Threads:", a tab and "12" give 12. Other
    // lines convert nothing and the loop reads on.
    if (std::sscanf(line, "Threads: %u", &count) == 1) break;
  }
  (void)std::fclose(file);  // read-only: nothing to lose
  return count;
}

// Builds one mailbox actor around its own socket link. The global is set before the start, so code
// running once the actor is up finds the pointer; a null qsName just leaves the mailbox without a
// trace name.
AMailbox* StartServerMailbox(uint32_t designator, uint8_t prio, AMailbox** global, const char* qsName) {
  // Never destroyed: the link's thread and the actor's thread use them until the
  // process ends. The link's server checks each peer's credentials.
  CMailboxSocket* const link = new CMailboxSocket();
  AMailbox* const mailbox = new AMailbox(designator, link);
  *global = mailbox;
  if (qsName != nullptr) QP::QS::obj_dict(mailbox, qsName);
  mailbox->start(prio);
  return mailbox;
}

}  // namespace

AMAIN::AMain* g_pAMain = nullptr;
AMailbox* pAMailbox = nullptr;
AMailbox* pAMailboxMOV = nullptr;
AMailbox* pAMailboxRx = nullptr;

// The function statics are initialised on the first call only, so calling this again builds no
// second mailbox.
void StartDashMailboxes() {
  static AMailbox* const ipc = StartServerMailbox(4U, 54U, &pAMailbox, "pAMailbox");
  static AMailbox* const mov = StartServerMailbox(6U, 55U, &pAMailboxMOV, "pAMailboxMOV");
  static AMailbox* const rx = StartServerMailbox(9U, 56U, &pAMailboxRx, nullptr);
  static_cast<void>(ipc);
  static_cast<void>(mov);
  static_cast<void>(rx);
}

// The reply target has to be set before the GUI actor starts, since its start-up reply goes there.
// In the normal chain g_pAMain is already valid, because the main actor's own handler calls this
// starter.
void StartDashGuiActor() {
  ADashGui::SetMainActor(g_pAMain);
  ADASHGUI::l_dashgui.start(ADashGui::kPriority, nullptr, 0U, nullptr, 0U, nullptr);
}

void StartAMain() {
  static AMAIN::AMain* const main = [] {
    AMAIN::AMain* const actor = new AMAIN::AMain();
    g_pAMain = actor;
    QP::QS::obj_dict(actor, "g_pAMain");
    actor->start(AMAIN::AMain::kPriority);
    return actor;
  }();
  static_cast<void>(main);
}

namespace AMAIN {

AMain::AMain()
    : ABaseActor(Q_STATE_CAST(&AMain::initial)),
      m_timeout(this, MAIN_TIMEOUT_SIG),
      m_initTimeout(this, MAIN_INIT_TIMEOUT_SIG),
      m_replyCount(0U),
      m_completeCount(0U) {
  setName("Main ");
}

// Order 0 and orders of 8 or more are ignored without notice. The table has no lock, hence the
// need to set it before the chain runs.
void AMain::SetStarter(unsigned order, Starter starter) {
  if (order > 0U && order < kActorCount) g_starters[order] = starter;
}

void AMain::SetApplicationStart(Starter start) { g_applicationStart = start; }

bool AMain::ready() const { return state() == Q_STATE_CAST(&AMain::Ready); }

QP::QState AMain::initial(void* const me, QP::QEvt const* const) {
  AMain* const self = Q_ME(AMain);
  LogTrace(g_log, __LINE__, "InitialTrans ", "First Thread ", 0U, 0U);
  ConsolePrintf("Main Initial\n");
  QP::QS::sig_dict(MAIN_PING_SIG, self, "AMAIN::MAIN_PING_SIG");
  QP::QS::sig_dict(MAIN_INIT_REPLY_SIG, self, "AMAIN::MAIN_INIT_REPLY_SIG");
  QP::QS::sig_dict(MAIN_INIT_TIMEOUT_SIG, self, "AMAIN::MAIN_INIT_TIMEOUT_SIG");
  QP::QS::sig_dict(MAIN_TIMEOUT_SIG, self, "AMAIN::MAIN_TIMEOUT_SIG");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&AMain::Init), "&AMain::Init");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&AMain::Ready), "&AMain::Ready");
  // No actor is started in this transition; Init does that when the timer's event arrives.
  self->m_initTimeout.ArmOnce(kStartTicks);
  return Q_TRAN(&AMain::Init);
}

void AMain::TraceReply(QP::QEvt const* e, bool late) {
  EStdMsg const* const msg = static_cast<EStdMsg const*>(e);
  const char* const prefix = late ? "ERROR: " : "";
  LogTrace(g_log, __LINE__, prefix, "Main ", "Reply ", "(sig, rpCount) ", static_cast<uint32_t>(e->sig),
           m_replyCount);
  if (msg->data0 != 0U) LogTrace(g_log, __LINE__, prefix, " Data 0 ", msg->data0, 0U);
  if (msg->data1 != 0U) LogTrace(g_log, __LINE__, prefix, " Data 1 ", msg->data1, 0U);
  if (msg->data2 != 0U) LogTrace(g_log, __LINE__, prefix, " Data 2 ", msg->data2, 0U);
}

// With the default table the self-posted reply makes the count 1, starts order 1 and raises the
// expected number to 2. The seventh reply starts order 7 and raises it to 8. The eighth finds no
// starter, both numbers are 8, and the state changes to Ready.
QP::QState AMain::Init(void* const me, QP::QEvt const* const e) {
  AMain* const self = Q_ME(AMain);
  switch (e->sig) {
    case MAIN_INIT_TIMEOUT_SIG: {
      LogTrace(g_log, __LINE__, "Application Init ", 0U, 0U);
      if (g_started) {
        LogTrace(g_log, __LINE__, "ERROR: ", "App already started ", 0U, 0U);
        return Q_HANDLED();
      }
      g_started = true;
      // The reply waits in the actor's queue until this handler returns, so the counters set below
      // are in place when it is counted. It stands for the main actor itself, hence one expected
      // reply at the outset; the mailbox actors are not counted.
      self->postStd(MAIN_INIT_REPLY_SIG, kReplyId);
      self->m_replyCount = 0U;
      self->m_completeCount = 1U;
      if (g_applicationStart != nullptr) g_applicationStart();
      LogTrace(g_log, __LINE__, "Threads Running ", ThreadCount(), 0U);
      // One period covers the whole chain, not each single actor.
      self->m_timeout.ArmOnce(kTimeoutTicks);
      return Q_TRAN(&AMain::Init);
    }
    case MAIN_INIT_REPLY_SIG: {
      self->m_replyCount = static_cast<uint8_t>(self->m_replyCount + 1U);
      self->TraceReply(e, false);
      uint8_t const count = self->m_replyCount;
      if (count > 0U && count < kActorCount && g_starters[count] != nullptr) {
        LogTrace(g_log, __LINE__, "Handle next(rpCount,threadCount) ", count, ThreadCount());
        // After a start the expected number is one ahead of the reply count, which keeps the
        // machine in Init until the new actor answers.
        self->m_completeCount = static_cast<uint8_t>(self->m_completeCount + 1U);
        g_starters[count]();
      } else {
        // An order without an actor in this build starts nothing.
        LogTrace(g_log, __LINE__, "Threads Running ", ThreadCount(), 0U);
      }
      if (self->m_replyCount == self->m_completeCount) {
        (void)self->m_timeout.Disarm();  // armed or fired: either way nothing more to wait for
        return Q_TRAN(&AMain::Ready);
      }
      return Q_HANDLED();
    }
    case MAIN_TIMEOUT_SIG:
      LogTrace(g_log, __LINE__, "ERROR: ", "Init:", "Problem with thread(s)", self->m_replyCount, 0U);
      // Counts in place of the missing reply, so the next order starts. If the slow actor answers
      // after all, its reply is counted for its successor.
      self->postStd(MAIN_INIT_REPLY_SIG, 0U, self->m_replyCount);
      return Q_HANDLED();
    default:
      break;
  }
  return Q_SUPER(&QP::QHsm::top);
}

// No event leaves this state. A time-out event that was already queued when the timer was disarmed
// ends in the default branch and is dropped there.
QP::QState AMain::Ready(void* const me, QP::QEvt const* const e) {
  AMain* const self = Q_ME(AMain);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "Enter:", "Ready (announce RQ sent) ", 0U, 0U);
      return Q_HANDLED();
    case QP::Q_EXIT_SIG:
    case QP::Q_INIT_SIG:
      return Q_HANDLED();
    case MAIN_PING_SIG: {
      EStdMsg const* const msg = static_cast<EStdMsg const*>(e);
      ConsolePrintf("AMain Ping (0x%x)", static_cast<unsigned>(e->sig));
      ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", msg->data0, msg->data1, msg->data2);
      LogTrace(g_log, __LINE__, "MainPing ", 0U, 0U);
      return Q_HANDLED();
    }
    case MAIN_INIT_REPLY_SIG: {
      EStdMsg const* const msg = static_cast<EStdMsg const*>(e);
      self->TraceReply(e, true);
      ConsolePrintf("ERROR: Main INIT REPLY too later (0x%x), count (0x%x) ", static_cast<unsigned>(e->sig),
                    static_cast<unsigned>(self->m_replyCount));
      ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", msg->data0, msg->data1, msg->data2);
      return Q_HANDLED();
    }
    default:
      if (e->sig >= QP::Q_USER_SIG) {
        DashDropMessage(g_log, __LINE__, *self, kReplyId, e->sig);
        return Q_HANDLED();
      }
      break;
  }
  return Q_SUPER(&QP::QHsm::top);
}

}  // namespace AMAIN
