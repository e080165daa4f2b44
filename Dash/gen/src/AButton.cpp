#include "Dash/gen/src/AButton.h"

#include "Dash/gen/src/DashActor.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

namespace {
DebugLogModule g_log("AButton.cpp", 0U, false);
}  // namespace

AButton* g_pAButton = nullptr;

void StartAButton() {
  static AButton* const actor = [] {
    AButton* const made = new AButton();
    g_pAButton = made;
    made->start(AButton::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

AButton::AButton() : ABaseActor(Q_STATE_CAST(&AButton::initial)), m_config() { setName("Button "); }

void AButton::Configure(EButtonConfig const* e) {
  LogTrace(g_log, __LINE__, "Button Config id, 0) ", e->button, 0U);
  if (e->button > kMaxButton) {
    LogTrace(g_log, __LINE__, "ERROR - Button Config Requested with bad button ID ", e->button, 0U);
    return;
  }
  uint16_t dwell = e->dwell;
  if (dwell == 0U) dwell = 1U;
  if (dwell > kMaxDwell) dwell = kMaxDwell;
  m_config[e->button] = Config{e->mask, dwell};
}

QP::QState AButton::initial(void* const me, QP::QEvt const* const) {
  AButton* const self = Q_ME(AButton);
  QP::QS::obj_dict(self, "g_pAButton");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&AButton::Active), "&AButton::Active");
  QP::QS::sig_dict(SHARED_BUTTON_RQ_DIAG_INFO_SIG, nullptr, "SHARED_BUTTON_RQ_DIAG_INFO_SIG");
  QP::QS::sig_dict(SHARED_BUTTON_DI_ENABLE_DISABLE_SIG, nullptr, "SHARED_BUTTON_DI_ENABLE_DISABLE_SIG");
  self->subscribe(SHARED_BUTTON_RQ_DIAG_INFO_SIG);
  self->subscribe(SHARED_BUTTON_DI_ENABLE_DISABLE_SIG);
  self->subscribe(SHARED_BUTTON_DI_CONFIG_SIG);
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&AButton::Active);
}

QP::QState AButton::Active(void* const me, QP::QEvt const* const e) {
  AButton* const self = Q_ME(AButton);
  if (e->sig < QP::Q_USER_SIG) return Q_SUPER(&QP::QHsm::top);
  if (e->sig == ABUTTON::BUTTON_DI_CONFIG_SIG ||
      (e->sig == SHARED_BUTTON_DI_CONFIG_SIG && DashEventHolds(e, sizeof(EButtonConfig)))) {
    self->Configure(static_cast<EButtonConfig const*>(e));
    return Q_HANDLED();
  }
  DashDropMessage(g_log, __LINE__, *self, kReplyId, e->sig);
  return Q_HANDLED();
}
