/*
 * Turns raw press and release events into the reports the state machine acts on. The actor waits
 * in WaitingForInit until the device information arrives; then Idle routes button events through
 * ButtonEvent to Press or Release, which look up the button's Config and call Report. A hold is
 * measured by one timer shared by all buttons, whose timeout comes back as an event to the same
 * actor. m_releasePending links the steps: a press sets it, the dwell timeout clears it, and the
 * release decides by it whether to report. Configuration and enable messages change the rules at
 * run time.
 */
#include "Dash/gen/src/AButton.h"

#include "Dash/gen/src/ADash.h"
#include "Dash/gen/src/AMain.h"
#include "Shared/common/src/Console.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

namespace {
DebugLogModule g_log("AButton.cpp", 0U, false);

QP::QActive* g_dash = nullptr;
QP::QActive* g_ipc = nullptr;
// Tells a mailbox set to null on purpose apart from one that was not set at all; Ipc() falls back
// to pAMailbox only in the second case.
bool g_ipcSet = false;

// Report kinds to the state machine.
constexpr uint32_t kKindRelease = 0U;
constexpr uint32_t kKindPress = 1U;
constexpr uint32_t kKindDwell = 2U;

// The diagnostic reply's bytes 4 to 11: the button each flag belongs to (none: 255).
constexpr uint8_t kDiagOrder[8] = {ABUTTON::kUp,    ABUTTON::kDown, ABUTTON::kNoButton, ABUTTON::kCancel,
                                   ABUTTON::kScan,  ABUTTON::kNoButton, ABUTTON::kHome, ABUTTON::kInformation};

#define BUTTON_SIG_DICT(sig) QP::QS::sig_dict(ABUTTON::sig, nullptr, "ABUTTON::" #sig)
#define BUTTON_STATE_DICT(state) \
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&AButton::state), "&AButton::" #state)
}  // namespace

AButton* g_pAButton = nullptr;

// The static local makes the construction run once, however often this is called. g_pAButton is
// filled before start(), so the pointer is in place by the time the actor handles events.
void StartAButton() {
  static AButton* const actor = [] {
    AButton* const made = new AButton();
    g_pAButton = made;
    made->start(AButton::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

AButton::AButton()
    : ABaseActor(Q_STATE_CAST(&AButton::initial)),
      m_config(),
      m_pressed(),
      m_lastButton(0U),
      m_enabled(1U),
      m_releasePending(0U),
      m_dwellTimer(this, ABUTTON::BUTTON_TIMEOUT_SIG),
      m_dwellButton(0U),
      m_dwellMask(0U),
      m_dwellTime(0U) {
  setName("Button ");
}

void AButton::SetDashActor(QP::QActive* dash) { g_dash = dash; }

void AButton::SetIpcMailbox(QP::QActive* ipc) {
  g_ipc = ipc;
  g_ipcSet = true;
}

QP::QActive* AButton::Ipc() const { return g_ipcSet ? g_ipc : pAMailbox; }

// Posts button and kind as data0 and data1. The target is looked up at each call, so a state
// machine started after this actor is still found. When POST refuses the event, QF::gc gives its
// block back to the pool.
void AButton::Report(uint8_t button, uint32_t kind) {
  QP::QActive* const dash = g_dash != nullptr ? g_dash : g_pADash;
  if (dash == nullptr) return;  // no state machine: the panel runs without reports
  EStdMsg* const e = Q_NEW(EStdMsg, ADASH::NT_BUTTON_EVENT_SIG);
  if (e == nullptr) return;  // an empty pool is reported by the framework
  e->data0 = button;
  e->data1 = kind;
  e->data2 = 0U;
  if (!dash->POST(e, this)) QP::QF::gc(e);  // a full queue is reported by the framework
}

// Replaces the whole rule of one button; an id above 8 is refused because it would index past
// m_config. The dwell is held within 1 to 3100 ticks: 0 becomes 1, 5000 becomes 3100, 200 stays. A
// dwell timer already running keeps the time it was armed with.
void AButton::Configure(EButtonConfig const* e) {
  LogTrace(g_log, __LINE__, "Button Config id, 0) ", e->button, 0U);
  if (e->button > kMaxButton) {
    LogTrace(g_log, __LINE__, "ERROR - Button Config Requested with bad button ID ", e->button, 0U);
    return;
  }
  uint16_t dwell = e->dwell;
  if (dwell == 0U) dwell = 1U;
  if (dwell > kMaxDwell) dwell = kMaxDwell;
  m_config[e->button] = Config{e->button, e->mask, dwell};
}

// Expects a button already checked against kMaxButton, as ButtonEvent does. The activity notice
// and the pressed flag come before the enable check, so a disabled button still counts as activity
// and still shows in the diagnostic reply.
void AButton::Press(uint8_t button) {
  postToMailboxStd(Ipc(), this, SHARED_IPCONTROLLER_NT_ACTIVITY_SIG, 0U, 0U, 0U);
  m_lastButton = button;
  m_pressed[button] = 1U;
  const Config& config = m_config[button];
  LogTrace(g_log, __LINE__, "PRESS (Dwell,Mask) ", config.dwell, config.mask);
  // The power button is exempt from the enable switch, so it keeps working while the others are
  // off.
  if (button != ABUTTON::kPower && m_enabled != 1U) {
    LogTrace(g_log, __LINE__, "WARN: ", "Buttons are disabled ", button, 0U);
    return;
  }
  if ((config.mask & ABUTTON::kReportPress) != 0U) {
    Report(button, kKindPress);
    // With mask 3 the press is reported and the flag set, and Release then finds 1 and reports
    // too. With mask 1 the flag is left alone, as no release is to be reported.
    if ((config.mask & ABUTTON::kReportRelease) != 0U) m_releasePending = 1U;
  }
  if ((config.mask & ABUTTON::kReportDwell) != 0U) {
    LogTrace(g_log, __LINE__, "Starting dwell timer", button, config.dwell);
    // There is one timer for all buttons, and its timeout event carries no button. The fields
    // below remember whose hold is being timed, so that Idle can report it.
    m_dwellTimer.ArmOnce(config.dwell);
    m_dwellButton = button;
    m_dwellMask = config.mask;
    m_dwellTime = config.dwell;
    m_releasePending = 1U;
  }
}

// Uses m_releasePending to learn whether the dwell was already reported. An ordinary button with
// mask 6 that is released early finds 1 and reports the release; after the timeout it finds 0 and
// stays silent. The power button is the reverse: let go after 50 of its 200 ticks it finds 1 and
// reports nothing, held for 250 it finds 0 and its release follows the dwell.
void AButton::Release(uint8_t button) {
  m_lastButton = button;
  m_pressed[button] = 0U;
  const Config& config = m_config[button];
  LogTrace(g_log, __LINE__, "RELEASE (Dwell,Mask) ", config.dwell, config.mask);
  const bool dwell = (config.mask & ABUTTON::kReportDwell) != 0U;
  if (button != ABUTTON::kPower && m_enabled != 1U) {
    LogTrace(g_log, __LINE__, "WARN: ", "Buttons are disabled ", button, 0U);
    // The hold may have begun before the buttons were disabled; without this the timer would still
    // fire after the button is up.
    if (dwell) static_cast<void>(m_dwellTimer.Disarm());  // whether it ran does not matter
    return;
  }
  if ((config.mask & ABUTTON::kReportRelease) != 0U) {
    // The power button reports its release only after its dwell was reported.
    const uint32_t reportWhen = button == ABUTTON::kPower ? 0U : 1U;
    if (m_releasePending == reportWhen) {
      Report(button, kKindRelease);
    } else {
      LogTrace(g_log, __LINE__, "Buttons dwell happened first", button, m_releasePending);
    }
    m_releasePending = 0U;
  }
  // Stops the timer after an early release, so that no dwell is reported for a button no longer
  // held.
  if (dwell) static_cast<void>(m_dwellTimer.Disarm());  // as above
}

// Keeps Press and Release within the tables: a button above 8 is ignored, as is a value other than
// 1 or 0.
void AButton::ButtonEvent(uint32_t button, uint32_t value) {
  LogTrace(g_log, __LINE__, "Button: BUTTON_NT_BUTTON_EVENT", button, value);
  if (button > kMaxButton) return;
  if (value == 1U) {
    Press(static_cast<uint8_t>(button));
  } else if (value == 0U) {
    Release(static_cast<uint8_t>(button));
  }
}

// Answers from the pressed flags, which Press and Release keep current even while the buttons are
// disabled. Without a mailbox nothing is allocated and a console line takes the reply's place.
void AButton::SendDiagnostics() {
  LogTrace(g_log, __LINE__, "Button Diag Request", 0U, 0U);
  QP::QActive* const ipc = Ipc();
  if (ipc == nullptr) {
    ConsolePrintf("TODO: postToMailbox(NULL) - sig[0x%X]\n",
                  static_cast<unsigned>(SHARED_IPCONTROLLER_RP_BUTTON_DIAG_INFO_SIG));
    return;
  }
  EButtonDiagInfo* const reply = Q_NEW(EButtonDiagInfo, SHARED_IPCONTROLLER_RP_BUTTON_DIAG_INFO_SIG);
  if (reply == nullptr) return;  // an empty pool is reported by the framework
  for (size_t i = 0; i < sizeof reply->pressed; ++i) {
    // The two kNoButton slots hold 255, which must not be used as an index; they are sent as 0.
    reply->pressed[i] = kDiagOrder[i] <= kMaxButton ? m_pressed[kDiagOrder[i]] : 0U;
  }
  postToMailbox(ipc, reply, this);
}

QP::QState AButton::initial(void* const me, QP::QEvt const* const) {
  AButton* const self = Q_ME(AButton);
  LogTrace(g_log, __LINE__, "InitialTrans ", 0U, 0U);
  QP::QS::obj_dict(self, "g_pAButton");
  QP::QS::sig_dict(SHARED_BUTTON_RQ_DIAG_INFO_SIG, nullptr, "SHARED_BUTTON_RQ_DIAG_INFO_SIG");
  QP::QS::sig_dict(SHARED_BUTTON_DI_ENABLE_DISABLE_SIG, nullptr, "SHARED_BUTTON_DI_ENABLE_DISABLE_SIG");
  BUTTON_SIG_DICT(BUTTON_PING_SIG);
  BUTTON_SIG_DICT(BUTTON_NT_CAP_SENSE_INFO_SIG);
  BUTTON_SIG_DICT(BUTTON_NT_BUTTON_EVENT_SIG);
  BUTTON_SIG_DICT(BUTTON_NT_KEY_EVENT_SIG);
  BUTTON_SIG_DICT(BUTTON_DI_CONFIG_SIG);
  BUTTON_SIG_DICT(BUTTON_DUMMY_EVENT_SIG);
  BUTTON_SIG_DICT(BUTTON_INIT_SIG);
  BUTTON_SIG_DICT(BUTTON_INIT_SUCCESS_SIG);
  BUTTON_SIG_DICT(BUTTON_POLL_TIMEOUT_SIG);
  BUTTON_SIG_DICT(BUTTON_READ_EVENT_SIG);
  BUTTON_SIG_DICT(BUTTON_READ_NO_EVENT_SIG);
  BUTTON_SIG_DICT(BUTTON_EVENT_PROCESSED_SIG);
  BUTTON_SIG_DICT(BUTTON_TIMEOUT_SIG);
  BUTTON_STATE_DICT(WaitingForInit);
  BUTTON_STATE_DICT(Idle);
  self->subscribe(SHARED_BUTTON_RQ_DIAG_INFO_SIG);
  self->subscribe(SHARED_BUTTON_DI_ENABLE_DISABLE_SIG);
  self->subscribe(SHARED_BUTTON_DI_CONFIG_SIG);
  for (uint8_t button = 0U; button <= kMaxButton; ++button) {
    self->m_config[button] = Config{button, ABUTTON::kReportPress, 1U};
    self->m_pressed[button] = 0U;
  }
  // Overwrites the press-only default just set for the power button: no press report, but a dwell
  // after 200 ticks and then the release.
  self->m_config[ABUTTON::kPower] =
      Config{ABUTTON::kPower, static_cast<uint8_t>(ABUTTON::kReportRelease | ABUTTON::kReportDwell), kPowerDwell};
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&AButton::WaitingForInit);
}

// Last stop for events the substates leave over. The reserved signals up to Q_INIT_SIG must go on
// to QHsm::top, because QP uses the empty signal to ask a state for its parent; the rest ends
// here, answered or dropped.
QP::QState AButton::Top(void* const me, QP::QEvt const* const e) {
  AButton* const self = Q_ME(AButton);
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  if (e->sig == SHARED_BUTTON_RQ_DIAG_INFO_SIG) {
    self->SendDiagnostics();
    return Q_HANDLED();
  }
  if (e->sig == ABUTTON::BUTTON_PING_SIG) {
    ConsolePrintf("AButton Ping (0x%x) ", static_cast<unsigned>(e->sig));
    // A ping may come as a bare event, so the data words are read only when the event is large
    // enough to hold them.
    if (DashEventHolds(e, sizeof(EStdMsg))) {
      EStdMsg const* const m = static_cast<EStdMsg const*>(e);
      ConsolePrintf("DATA (0x%x,0x%x,0x%x)\n", m->data0, m->data1, m->data2);
    }
    return Q_HANDLED();
  }
  DashDropMessage(g_log, __LINE__, *self, kReplyId, e->sig);
  return Q_HANDLED();
}

// Holds back button handling until the monitor has found its device. Button and configuration
// events that arrive earlier fall through to Top and are dropped, not deferred.
QP::QState AButton::WaitingForInit(void* const me, QP::QEvt const* const e) {
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "Button: Waiting For Init", 0U, 0U);
      return Q_HANDLED();
    case ABUTTON::BUTTON_NT_CAP_SENSE_INFO_SIG:
      LogTrace(g_log, __LINE__, "Button: BUTTON_NT_CAP_SENSE_INFO", 0U, 0U);
      return Q_TRAN(&AButton::Idle);
    default:
      break;
  }
  static_cast<void>(me);
  return Q_SUPER(&AButton::Top);
}

QP::QState AButton::Idle(void* const me, QP::QEvt const* const e) {
  AButton* const self = Q_ME(AButton);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "Button: Idle", 0U, 0U);
      return Q_HANDLED();
    case ABUTTON::BUTTON_NT_BUTTON_EVENT_SIG:
      if (DashEventHolds(e, sizeof(EStdMsg))) {
        EStdMsg const* const m = static_cast<EStdMsg const*>(e);
        self->ButtonEvent(m->data0, m->data1);
      }
      return Q_HANDLED();
    case ABUTTON::BUTTON_TIMEOUT_SIG:
      LogTrace(g_log, __LINE__, "Dwell Timeout Reached (Button, DwellTime) ", self->m_dwellButton, self->m_dwellTime);
      self->m_lastButton = self->m_dwellButton;
      self->Report(self->m_dwellButton, kKindDwell);
      // This makes the later release silent for an ordinary button and reported for the power
      // button.
      self->m_releasePending = 0U;
      return Q_HANDLED();
    // ADash::ConfigureButton posts this signal with a full EButtonConfig, so the cast is direct;
    // the shared variant below is checked for size first.
    case ABUTTON::BUTTON_DI_CONFIG_SIG:
      self->Configure(static_cast<EButtonConfig const*>(e));
      return Q_HANDLED();
    case SHARED_BUTTON_DI_CONFIG_SIG:
      if (DashEventHolds(e, sizeof(EButtonConfig))) self->Configure(static_cast<EButtonConfig const*>(e));
      return Q_HANDLED();
    case SHARED_BUTTON_DI_ENABLE_DISABLE_SIG:
      if (DashEventHolds(e, sizeof(EStdMsg))) {
        // Any value but 0 enables. The pressed flags are not touched by the switch.
        if (static_cast<EStdMsg const*>(e)->data0 != 0U) {
          self->m_enabled = 1U;
          LogTrace(g_log, __LINE__, "Button events enabled ", 0U, 0U);
        } else {
          self->m_enabled = 0U;
          LogTrace(g_log, __LINE__, "Button events disabled ", 0U, 0U);
        }
      }
      return Q_HANDLED();
    case ABUTTON::BUTTON_NT_KEY_EVENT_SIG:
      if (DashEventHolds(e, sizeof(EStdMsg))) {
        EStdMsg const* const m = static_cast<EStdMsg const*>(e);
        ConsolePrintf("Button NT_KEY_EVENT:(%d,%d)\n", static_cast<int>(m->data0), static_cast<int>(m->data1));
      }
      return Q_HANDLED();
    default:
      break;
  }
  return Q_SUPER(&AButton::Top);
}
