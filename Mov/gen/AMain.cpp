/*
 * Brings the application up one actor at a time, each start triggered by the reply to the one
 * before. A delay timer set in Initial moves Init to start the mailboxes and post the first reply
 * to itself; from then on the reply handler counts, starts the next table entry and compares the
 * counts. When replies catch up with expected replies, the paper actor is told to announce and the
 * machine settles in Ready, where further replies are only logged. A start timeout reports an
 * event and supplies one reply itself, so a silent actor does not hold up the sequence.
 */
#include "Mov/gen/AMain.h"

#include <atomic>

#include "Mov/gen/MotionActors.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/AI2c.h"
#include "Shared/gen/src/AMailbox.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

namespace {

DebugLogModule g_log("../Mov/gen/AMain", 0U, true);

// The application start happens once per process.
std::atomic<uint8_t> g_appStarted{0U};

// Order matters: entry i is started by reply i + 1, so startAI2c runs on the first reply.
AMain::StartOperation g_startTable[AMain::kStartCount] = {
    &startAI2c,     &startADistancer, &startAPaper, &startATaskOne,   &startAUdds,
    &startAShutter, &startATransport, &startAFeed,  &startABackShell,
};

}  // namespace

// Takes effect only if called before the sequence reaches that entry; an index out of range is
// ignored. The new operation must lead to a MAIN_INIT_REPLY_SIG, since StartNext counts on one
// even for a null entry.
void AMain::SetStartOperation(uint32_t index, StartOperation operation) {
  if (index < kStartCount) g_startTable[index] = operation;
}

// Null means either an index out of range or an entry set to null.
AMain::StartOperation AMain::GetStartOperation(uint32_t index) {
  return index < kStartCount ? g_startTable[index] : nullptr;
}

AMain::AMain()
    : ABaseActor(Q_STATE_CAST(&AMain::Initial)),
      m_timeout(this, MAIN_TIMEOUT_SIG, 0U),
      m_initTimeout(this, MAIN_INIT_TIMEOUT_SIG, 0U),
      m_expectedReplies(0U),
      m_replies(0U),
      m_timeoutArmed(false) {
  setName("Main ");
  m_id = kActorId;
}

AMain::~AMain() {}

QP::QState AMain::Initial(void* const me, QP::QEvt const* const) {
  AMain* const self = Q_ME(AMain);
  LogTrace(g_log, __LINE__, "InitialTrans ", "First Thread ", 0U, 0U);
  {
    // The braces limit the critical section to the print, so it is released before the work that
    // follows.
    QP::QFCritSect cs;
    ConsolePrintf("Main Initial\n");
  }
  QS_SIG_DICTIONARY(MAIN_PING_SIG, self);
  QS_SIG_DICTIONARY(MAIN_INIT_REPLY_SIG, self);
  QS_SIG_DICTIONARY(MAIN_INIT_TIMEOUT_SIG, self);
  QS_SIG_DICTIONARY(MAIN_TIMEOUT_SIG, self);
  QS_FUN_DICTIONARY(&AMain::Init);
  QS_FUN_DICTIONARY(&AMain::Ready);
  self->m_initTimeout.armX(kStartDelayTicks, 0U);
  return Q_TRAN(&AMain::Init);
}

// The event must be an EStdMsg, as the cast is unchecked. Zero words are not logged.
void AMain::TraceReply(QP::QEvt const* e) {
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  if (m->data0 != 0U) LogTrace(g_log, __LINE__, " Data 0 ", m->data0, 0U);
  if (m->data1 != 0U) LogTrace(g_log, __LINE__, " Data 1 ", m->data1, 0U);
  if (m->data2 != 0U) LogTrace(g_log, __LINE__, " Data 2 ", m->data2, 0U);
}

void AMain::StartNext() {
  LogTrace(g_log, __LINE__, "Handle next(rpCount,threadCount) ", m_replies, actorCount());
  // Past the last entry the expected count stays put, which lets the replies catch up. With nine
  // entries, reply 9 starts entry 8 and raises expected to 10; reply 10 starts nothing and the
  // counts match.
  if (m_replies >= 1U && m_replies <= kStartCount) {
    const StartOperation start = g_startTable[m_replies - 1U];
    ++m_expectedReplies;
    if (start != nullptr) start();
    return;
  }
  LogTrace(g_log, __LINE__, "Threads Running ", actorCount(), 0U);
}

QP::QState AMain::Init(void* const me, QP::QEvt const* const e) {
  AMain* const self = Q_ME(AMain);
  switch (e->sig) {
    case MAIN_INIT_TIMEOUT_SIG: {
      LogTrace(g_log, __LINE__, "Application Init ", 0U, 0U);
      LogTrace(g_log, __LINE__, "Application Start ", 0U, 0U);
      // Exchange tests and sets in one step, so only one caller can run the start branch.
      if (g_appStarted.exchange(1U) != 0U) {
        LogTrace(g_log, __LINE__, "ERROR: ", "App already started ", 0U, 0U);
      } else {
        // The post is only queued, so the counts set below are in place before the reply is
        // handled.
        self->postStd(MAIN_INIT_REPLY_SIG, kActorId);
        self->m_expectedReplies = 1U;
        self->m_replies = 0U;
        startAMailbox();
        startAMailboxDash();
        startAMailboxSpc();
        startAMailboxPrc();
      }
      LogTrace(g_log, __LINE__, "Threads Running ", actorCount(), 0U);
      // Armed once for the whole sequence and never again.
      if (!self->m_timeoutArmed) {
        self->m_timeoutArmed = true;
        self->m_timeout.armX(kTimeoutTicks, 0U);
      }
      return Q_TRAN(&AMain::Init);
    }
    case MAIN_INIT_REPLY_SIG:
      ++self->m_replies;
      LogTrace(g_log, __LINE__, "Main ", "Reply ", "(sig, rpCount) ", e->sig, self->m_replies);
      self->TraceReply(e);
      self->StartNext();
      // Must follow StartNext: at the first reply both counts are 1, and only its increment to 2
      // prevents Ready from being entered at once.
      if (self->m_replies == self->m_expectedReplies) {
        (void)self->m_timeout.disarm();  // not armed any more is fine
        if (g_pAPaper != nullptr) g_pAPaper->postStd(PAPER_DI_ANNOUNCE_SIG);
        return Q_TRAN(&AMain::Ready);
      }
      break;
    case MAIN_TIMEOUT_SIG:
      LogTrace(g_log, __LINE__, "ERROR: ", "Init:", "Problem with thread(s)", self->m_replies, 0U);
      postToMailboxStd(g_pAMailbox, self, SHARED_EVENTMGR_NT_EVENT_SIG, EVENT_START_TIMEOUT, 1U, 0U);
      // Counts as the missing reply: after 4 replies it becomes the fifth and starts entry 4.
      self->postStd(MAIN_INIT_REPLY_SIG, 0U, self->m_replies, 0U);
      return Q_HANDLED();
    default: break;
  }
  return Q_SUPER(&QP::QHsm::top);
}

QP::QState AMain::Ready(void* const me, QP::QEvt const* const e) {
  AMain* const self = Q_ME(AMain);
  const EStdMsg* const m = static_cast<const EStdMsg*>(e);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "Enter:", "Ready (announce RQ sent) ", 0U, 0U); return Q_HANDLED();
    case MAIN_PING_SIG: {
      {
        QP::QFCritSect cs;
        ConsolePrintf("AMain Ping (0x%x)", static_cast<unsigned>(e->sig));
      }
      {
        QP::QFCritSect cs;
        ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
      }
      LogTrace(g_log, __LINE__, "MainPing ", m->data0, m->data1);
      return Q_HANDLED();
    }
    case MAIN_INIT_REPLY_SIG:
      LogTrace(g_log, __LINE__, "ERROR: ", "Main ", "Reply ", "(sig, rpCount) ", e->sig, self->m_replies);
      self->TraceReply(e);
      {
        QP::QFCritSect cs;
        ConsolePrintf("ERROR: Main INIT REPLY too later (0x%x), count (0x%x) ", static_cast<unsigned>(e->sig),
                      static_cast<unsigned>(self->m_replies));
      }
      {
        QP::QFCritSect cs;
        ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
      }
      return Q_HANDLED();
    default: break;
  }
  // The framework's reserved signals must reach the superstate, or they would be reported as
  // dropped and the state hierarchy could not be resolved.
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  self->reportDropped(g_log, __LINE__, e->sig);
  return Q_HANDLED();
}

void startAMain() {
  static AMain* const actor = [] {
    AMain* const a = new AMain();  // never destroyed: its thread runs until the process ends
    // Set before start, because the new thread may run at once.
    g_pAMain = a;
    QP::QS::obj_dict(a, "g_pAMain");
    a->start(static_cast<uint8_t>(AMain::kPriority));
    return a;
  }();
  (void)actor;  // built once
}
