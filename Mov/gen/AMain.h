#pragma once
// The motion program's first actor: starts the four mailbox actors, then every other
// actor one at a time, each after the previous one replied MAIN_INIT_REPLY_SIG with
// its actor id, under one 3500-tick time-out; then announces to the paper path.
#include <cstdint>

#include "Shared/gen/src/ABaseActor.h"
#include "Shared/gen/src/MainReply.h"
#include "platform/qp/qpcpp.h"

enum MainSignals : QP::QSignal {
  MAIN_PING_SIG = 0x3001,
  MAIN_INIT_TIMEOUT_SIG = 0x3004,
  MAIN_TIMEOUT_SIG = 0x3005,
};
constexpr QP::QSignal PAPER_DI_ANNOUNCE_SIG = 0x3702U;

class AMain : public ABaseActor {
 public:
  enum : uint32_t { kActorId = 160U, kPriority = 7U, kStartDelayTicks = 2U, kTimeoutTicks = 3500U };
  enum : uint32_t { kStartCount = 9U };
  typedef void (*StartOperation)();

  AMain();
  ~AMain() override;

  // The start operation of the actor started after reply count index + 1 (0: AI2c
  // ... 8: ABackShell). Tests put doubles in their place before the start.
  static void SetStartOperation(uint32_t index, StartOperation operation);
  static StartOperation GetStartOperation(uint32_t index);

 private:
  static QP::QState Initial(void* const me, QP::QEvt const* const e);
  static QP::QState Init(void* const me, QP::QEvt const* const e);
  static QP::QState Ready(void* const me, QP::QEvt const* const e);

  void TraceReply(QP::QEvt const* e);
  void StartNext();

  QP::QTimeEvt m_timeout;
  QP::QTimeEvt m_initTimeout;
  uint8_t m_expectedReplies;
  uint8_t m_replies;
  bool m_timeoutArmed;
};

// Builds the main actor once, sets g_pAMain, names it "g_pAMain" and starts it at 7.
void startAMain();
