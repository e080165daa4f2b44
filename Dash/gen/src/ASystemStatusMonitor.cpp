#include "Dash/gen/src/ASystemStatusMonitor.h"

#include "Dash/gen/src/DashActor.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qs.h"

namespace {
DebugLogModule g_log("ASystemStatusMonitor.cpp", 0U, false);
}  // namespace

ASystemStatusMonitor* g_pASystemStatusMonitor = nullptr;

void StartASystemStatusMonitor() {
  static ASystemStatusMonitor* const actor = [] {
    ASystemStatusMonitor* const made = new ASystemStatusMonitor();
    g_pASystemStatusMonitor = made;
    made->start(ASystemStatusMonitor::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

ASystemStatusMonitor::ASystemStatusMonitor() : ABaseActor(Q_STATE_CAST(&ASystemStatusMonitor::initial)) { setName("StatusMonitor "); }

QP::QState ASystemStatusMonitor::initial(void* const me, QP::QEvt const* const) {
  ASystemStatusMonitor* const self = Q_ME(ASystemStatusMonitor);
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&ASystemStatusMonitor::Active), "&ASystemStatusMonitor::Active");
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&ASystemStatusMonitor::Active);
}

QP::QState ASystemStatusMonitor::Active(void* const me, QP::QEvt const* const e) {
  ASystemStatusMonitor* const self = Q_ME(ASystemStatusMonitor);
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  DashDropMessage(g_log, __LINE__, *self, kReplyId, e->sig);
  return Q_HANDLED();
}
