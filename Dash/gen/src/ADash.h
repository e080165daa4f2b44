#pragma once
// The panel state machine, first piece: started by the main actor, it replies at the end
// of its initial transition, exports the trace, answers the power-off request and
// traces the rest as unhandled for now.
#include <cstdint>

#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

class ADash : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 37U;
  static constexpr uint32_t kReplyId = 161U;

  ADash();

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Active(void* const me, QP::QEvt const* const e);
};

// Built by StartADash (never destroyed: other threads reach it until the process ends).
extern ADash* g_pADash;
void StartADash();
