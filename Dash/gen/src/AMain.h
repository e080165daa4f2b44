#pragma once
// The panel's main actor: after the framework runs it starts the application (the
// three mailbox actors), then the other actors one at a time, each only after the
// previous one posted its start-up reply. Not re-armed: one missing reply is skipped
// after the time-out, a second leaves the rest unstarted.
#include <cstdint>

#include "Shared/common/src/TimeEvent.h"
#include "Shared/gen/src/ABaseActor.h"
#include "Shared/gen/src/AMailbox.h"
#include "platform/qp/qpcpp.h"

namespace AMAIN {

enum Signals : QP::QSignal {
  MAIN_PING_SIG = 0x6001,
  MAIN_INIT_REPLY_SIG = 0x6002,
  MAIN_INIT_TIMEOUT_SIG = 0x6004,
  MAIN_TIMEOUT_SIG = 0x6005,
};

class AMain : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 57U;
  static constexpr uint32_t kReplyId = 160U;
  static constexpr uint32_t kStartTicks = 2U;
  static constexpr uint32_t kTimeoutTicks = 3500U;
  static constexpr unsigned kActorCount = 8U;  // order 0 is the main actor itself

  // Starts an actor of the start order (1 to 7); null for none.
  typedef void (*Starter)();

  AMain();

  // The actor started at order (1 to 7) when the reply counter reaches it; tests put
  // doubles there. Set before the actor starts.
  static void SetStarter(unsigned order, Starter starter);
  // The application start (the mailbox actors); replaceable for tests.
  static void SetApplicationStart(Starter start);

  uint8_t replyCount() const { return m_replyCount; }
  uint8_t completeCount() const { return m_completeCount; }
  bool ready() const;

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Init(void* const me, QP::QEvt const* const e);
  static QP::QState Ready(void* const me, QP::QEvt const* const e);
  void TraceReply(QP::QEvt const* e, bool late);

  CTimeEvent m_timeout;
  CTimeEvent m_initTimeout;
  uint8_t m_replyCount;
  uint8_t m_completeCount;
};

}  // namespace AMAIN

// The main actor, built by StartAMain (never destroyed: actor threads reach it until
// the process ends).
extern AMAIN::AMain* g_pAMain;
// Builds and starts the main actor at its priority; its initial transition runs when
// the framework runs.
void StartAMain();

// The panel's mailbox actors (built once by the application start, never destroyed).
extern AMailbox* pAMailbox;     // 4, "IpcDash": the image-processing controller
extern AMailbox* pAMailboxMOV;  // 6, "MovDash": the motion program
extern AMailbox* pAMailboxRx;   // 9, "DashRx": the hub and the user-event replies
// The default application start: the three mailbox actors in this order.
void StartDashMailboxes();
// The default actor of order 1: the GUI actor.
void StartDashGuiActor();
