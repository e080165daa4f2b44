#pragma once
// The panel's AButtonMonitor actor, first piece: started by the main actor, it replies at the end
// of its initial transition and drops what it does not handle yet.
#include <cstdint>

#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

class AButtonMonitor : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 38U;
  static constexpr uint32_t kReplyId = 164U;

  AButtonMonitor();

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Active(void* const me, QP::QEvt const* const e);
};

// Built by StartAButtonMonitor (never destroyed: other threads reach it until the process ends).
extern AButtonMonitor* g_pAButtonMonitor;
void StartAButtonMonitor();
