#include "Dash/gen/src/AButtonMonitor.h"

#include "Dash/gen/src/DashActor.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qs.h"

namespace {
DebugLogModule g_log("AButtonMonitor.cpp", 0U, false);
}  // namespace

AButtonMonitor* g_pAButtonMonitor = nullptr;

void StartAButtonMonitor() {
  static AButtonMonitor* const actor = [] {
    AButtonMonitor* const made = new AButtonMonitor();
    g_pAButtonMonitor = made;
    made->start(AButtonMonitor::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

AButtonMonitor::AButtonMonitor() : ABaseActor(Q_STATE_CAST(&AButtonMonitor::initial)) { setName("ButtonMonitor "); }

QP::QState AButtonMonitor::initial(void* const me, QP::QEvt const* const) {
  AButtonMonitor* const self = Q_ME(AButtonMonitor);
  QP::QS::obj_dict(self, "ABUTTONMONITOR::g_pAButtonMonitor");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&AButtonMonitor::Active), "&AButtonMonitor::Active");
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&AButtonMonitor::Active);
}

QP::QState AButtonMonitor::Active(void* const me, QP::QEvt const* const e) {
  AButtonMonitor* const self = Q_ME(AButtonMonitor);
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  DashDropMessage(g_log, __LINE__, *self, kReplyId, e->sig);
  return Q_HANDLED();
}
