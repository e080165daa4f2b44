#pragma once
// The panel's ABackShell actor, first piece: started by the main actor, it replies at the end
// of its initial transition and drops what it does not handle yet.
#include <cstdint>

#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

class ABackShell : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 61U;
  static constexpr uint32_t kReplyId = 211U;

  ABackShell();

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Active(void* const me, QP::QEvt const* const e);
};

// Built by StartABackShell (never destroyed: other threads reach it until the process ends).
extern ABackShell* g_pABackShell;
void StartABackShell();
