#include "Dash/gen/src/AUserEvent.h"

#include "Dash/gen/src/DashActor.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qs.h"

namespace {
DebugLogModule g_log("AUserEvent.cpp", 0U, false);
}  // namespace

AUserEvent* g_pAUserEvent = nullptr;

void StartAUserEvent() {
  static AUserEvent* const actor = [] {
    AUserEvent* const made = new AUserEvent();
    g_pAUserEvent = made;
    made->start(AUserEvent::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

AUserEvent::AUserEvent() : ABaseActor(Q_STATE_CAST(&AUserEvent::initial)) { setName("UserEvent "); }

QP::QState AUserEvent::initial(void* const me, QP::QEvt const* const) {
  AUserEvent* const self = Q_ME(AUserEvent);
  QP::QS::obj_dict(self, "g_pAUserEvent");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&AUserEvent::Active), "&AUserEvent::Active");
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&AUserEvent::Active);
}

QP::QState AUserEvent::Active(void* const me, QP::QEvt const* const e) {
  AUserEvent* const self = Q_ME(AUserEvent);
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  DashDropMessage(g_log, __LINE__, *self, kReplyId, e->sig);
  return Q_HANDLED();
}
