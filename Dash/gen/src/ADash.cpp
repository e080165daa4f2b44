#include "Dash/gen/src/ADash.h"

#include "Dash/gen/src/AMain.h"
#include "Dash/gen/src/DashActor.h"
#include "Dash/gen/src/DashTraceExport.h"
#include "Mov/gen/SharedSignals.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qs.h"

namespace {
DebugLogModule g_log("ADash.cpp", 0U, false);
}  // namespace

ADash* g_pADash = nullptr;

void StartADash() {
  static ADash* const actor = [] {
    ADash* const made = new ADash();
    g_pADash = made;
    made->start(ADash::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

ADash::ADash() : ABaseActor(Q_STATE_CAST(&ADash::initial)) { setName("ADash "); }

QP::QState ADash::initial(void* const me, QP::QEvt const* const) {
  ADash* const self = Q_ME(ADash);
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&ADash::Active), "&ADash::Active");
  self->subscribe(SHARED_DASH_RQ_TRACE_SIG);
  self->subscribe(SHARED_DASH_RQ_TURN_POWER_OFF_SIG);
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&ADash::Active);
}

QP::QState ADash::Active(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  if (e->sig == SHARED_DASH_RQ_TRACE_SIG) {
    uint32_t const written = DashExportTrace();
    postToMailboxStd(pAMailbox, self, SHARED_IPCONTROLLER_RP_TRACE_SIG, 0U, written, 0U);
    return Q_HANDLED();
  }
  if (e->sig == SHARED_DASH_RQ_TURN_POWER_OFF_SIG) {
    postToMailboxStd(pAMailbox, self, SHARED_IPCONTROLLER_RP_TURN_POWER_OFF_SIG, 2U, 0U, 0U);
    return Q_HANDLED();
  }
  LogTrace(g_log, __LINE__, "DASH: Unhandled message", static_cast<uint32_t>(e->sig), 0U);
  return Q_HANDLED();
}
