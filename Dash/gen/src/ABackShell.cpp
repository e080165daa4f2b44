#include "Dash/gen/src/ABackShell.h"

#include "Dash/gen/src/DashActor.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qs.h"

namespace {
DebugLogModule g_log("ABackShell.cpp", 0U, false);
}  // namespace

ABackShell* g_pABackShell = nullptr;

void StartABackShell() {
  static ABackShell* const actor = [] {
    ABackShell* const made = new ABackShell();
    g_pABackShell = made;
    made->start(ABackShell::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

ABackShell::ABackShell() : ABaseActor(Q_STATE_CAST(&ABackShell::initial)) { setName("BackShell "); }

QP::QState ABackShell::initial(void* const me, QP::QEvt const* const) {
  ABackShell* const self = Q_ME(ABackShell);
  QP::QS::obj_dict(self, "g_pABackShell");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&ABackShell::Active), "&ABackShell::Active");
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&ABackShell::Active);
}

QP::QState ABackShell::Active(void* const me, QP::QEvt const* const e) {
  ABackShell* const self = Q_ME(ABackShell);
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  DashDropMessage(g_log, __LINE__, *self, kReplyId, e->sig);
  return Q_HANDLED();
}
