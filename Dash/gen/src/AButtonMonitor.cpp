/*
 * Feeds the button actor from a blocking device read, with the loop built out of events the actor
 * posts to itself. Entering Init runs Search, whose success event leads to ReadButtonEvent.
 * Entering that state runs Read, which waits for a key and posts an event; handling it calls
 * HandOver and enters the same state again for the next read. m_code and m_value carry the key
 * from Read to HandOver. After a failed search or a stopped read nothing continues the loop, and
 * the actor stays in the state it is in.
 */
#include "Dash/gen/src/AButtonMonitor.h"

#include <cstring>

#include "Dash/gen/src/AButton.h"
#include "Dash/gen/src/DashActor.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/EStdMsg.h"
#include "platform/qp/qs.h"

namespace {
DebugLogModule g_log("AButtonMonitor.cpp", 0U, false);

QP::QActive* g_button = nullptr;
ButtonInput* g_startInput = nullptr;

struct KeyButton {
  int key;
  uint8_t button;
  const char* trace;
};
// ButtonOfKey and HandOver both search this table, so a new key needs just a row here. Keep the
// key codes unique: ButtonOfKey takes the first match, HandOver the last.
const KeyButton kKeys[] = {
    {103, ABUTTON::kUp, "Button UP(From,To)"},
    {28, ABUTTON::kScan, "Button Scan(From,To)"},
    {108, ABUTTON::kDown, "Button Down(From,To)"},
    {116, ABUTTON::kPower, "Button Power(From,To)"},
    {1, ABUTTON::kCancel, "Button Cancel(From,To)"},
    {23, ABUTTON::kInformation, "Button Information(From,To)"},
    {35, ABUTTON::kHome, "Button Home(From,To)"},
};

QP::QActive* ButtonActor() { return g_button != nullptr ? g_button : g_pAButton; }

// An entry action cannot start a transition in QP, so Search and Read report their outcome as an
// event that the state then handles.
void PostSelf(QP::QActive* self, QP::QSignal sig) {
  QP::QEvt* const e = Q_NEW(QP::QEvt, sig);
  if (e == nullptr) return;  // an empty pool is reported by the framework
  if (!self->POST(e, self)) QP::QF::gc(e);  // a full queue is reported by the framework
}

#define MONITOR_SIG_DICT(sig) QP::QS::sig_dict(ABUTTONMONITOR::sig, nullptr, "ABUTTONMONITOR::" #sig)
#define MONITOR_STATE_DICT(state) \
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&AButtonMonitor::state), "&AButtonMonitor::" #state)
}  // namespace

AButtonMonitor* g_pAButtonMonitor = nullptr;

// The input is picked when the first call builds the actor; a later SetStartInput does not reach
// it.
void StartAButtonMonitor() {
  static AButtonMonitor* const actor = [] {
    AButtonMonitor* const made =
        new AButtonMonitor(g_startInput != nullptr ? *g_startInput : ButtonInputProgram());
    g_pAButtonMonitor = made;
    made->start(AButtonMonitor::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

AButtonMonitor::AButtonMonitor(ButtonInput& input)
    : ABaseActor(Q_STATE_CAST(&AButtonMonitor::initial)), m_device(input), m_code(0), m_value(0) {
  setName("ButtonMonitor ");
}

void AButtonMonitor::SetButtonActor(QP::QActive* button) { g_button = button; }

void AButtonMonitor::SetStartInput(ButtonInput* input) { g_startInput = input; }

uint8_t AButtonMonitor::ButtonOfKey(int code) {
  for (const KeyButton& key : kKeys) {
    if (key.key == code) return key.button;
  }
  return ABUTTON::kNoButton;
}

// Posts the device information before the success event that starts the reading. The button actor
// drops button events until it has that information, so it must be in the queue ahead of the first
// key.
void AButtonMonitor::Search() {
  LogTrace(g_log, __LINE__, "ButtonMonitor: Init", 0U, 0U);
  ButtonHandle* handle = nullptr;
  if (m_device.FindCapSenseDevice(&handle) != 0) {
    PostSelf(this, ABUTTONMONITOR::BUTTON_MONITOR_INIT_FAILURE_SIG);
    return;
  }
  const ButtonInput::Identity identity = m_device.Identity();
  QP::QActive* const button = ButtonActor();
  if (button != nullptr) {
    ECapSenseInfo* const info = Q_NEW(ECapSenseInfo, ABUTTON::BUTTON_NT_CAP_SENSE_INFO_SIG);
    if (info != nullptr) {  // an empty pool is reported by the framework
      // Pool memory keeps its old contents, and strncpy adds no zero to a name that fills its
      // limit. With the field cleared and at most 255 characters copied, a 300-character name is
      // cut and still ends with a zero.
      std::memset(info->name, 0, sizeof info->name);
      std::strncpy(info->name, identity.name.c_str(), sizeof info->name - 1U);
      info->bus = static_cast<uint32_t>(identity.bus);
      info->vendor = static_cast<uint32_t>(identity.vendor);
      info->product = static_cast<uint32_t>(identity.product);
      if (!button->POST(info, this)) QP::QF::gc(info);  // as above
    }
  }
  PostSelf(this, ABUTTONMONITOR::BUTTON_MONITOR_INIT_SUCCESS_SIG);
}

// Blocks the actor's thread inside the entry action, so posted events wait until a key arrives or
// reading is stopped. The two QF_outsideWait calls must stay paired around the read, which is why
// the result is tested after the second one.
void AButtonMonitor::Read() {
  QF_outsideWait(this, true);  // blocked on the device, not on the framework
  const int result = m_device.ReadButtonEvents(&m_code, &m_value);
  QF_outsideWait(this, false);
  if (result != 0) return;  // -1 only once reading was stopped: nothing more comes
  PostSelf(this, ABUTTONMONITOR::BUTTON_MONITOR_BUTTON_EVENT_SIG);
}

void AButtonMonitor::HandOver() {
  uint8_t button = ABUTTON::kNoButton;
  for (const KeyButton& key : kKeys) {
    if (key.key == m_code) {
      button = key.button;
      LogTrace(g_log, __LINE__, key.trace, static_cast<uint32_t>(m_code), button);
    }
  }
  // Drops keys without a row, whose 255 is above kMaxButton, and values other than 0 and 1, such
  // as the 2 that Linux input reports for a key held down.
  if (button > AButton::kMaxButton || (m_value != 0 && m_value != 1)) return;
  QP::QActive* const target = ButtonActor();
  if (target == nullptr) return;  // no button actor: nothing to hand over
  EStdMsg* const e = Q_NEW(EStdMsg, ABUTTON::BUTTON_NT_BUTTON_EVENT_SIG);
  if (e == nullptr) return;  // an empty pool is reported by the framework
  e->data0 = button;
  e->data1 = static_cast<uint32_t>(m_value);
  e->data2 = 0U;
  if (!target->POST(e, this)) QP::QF::gc(e);  // as above
}

QP::QState AButtonMonitor::initial(void* const me, QP::QEvt const* const) {
  AButtonMonitor* const self = Q_ME(AButtonMonitor);
  QP::QS::obj_dict(self, "ABUTTONMONITOR::g_pAButtonMonitor");
  MONITOR_SIG_DICT(BUTTON_MONITOR_PING_SIG);
  MONITOR_SIG_DICT(BUTTON_MONITOR_DUMMY_EVENT_SIG);
  MONITOR_SIG_DICT(BUTTON_MONITOR_INIT_SUCCESS_SIG);
  MONITOR_SIG_DICT(BUTTON_MONITOR_INIT_FAILURE_SIG);
  MONITOR_SIG_DICT(BUTTON_MONITOR_BUTTON_EVENT_SIG);
  MONITOR_STATE_DICT(Init);
  MONITOR_STATE_DICT(ReadButtonEvent);
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&AButtonMonitor::Init);
}

QP::QState AButtonMonitor::Top(void* const me, QP::QEvt const* const e) {
  AButtonMonitor* const self = Q_ME(AButtonMonitor);
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  if (e->sig == ABUTTONMONITOR::BUTTON_MONITOR_INIT_FAILURE_SIG) return Q_HANDLED();  // no further search
  DashDropMessage(g_log, __LINE__, *self, kReplyId, e->sig);
  return Q_HANDLED();
}

QP::QState AButtonMonitor::Init(void* const me, QP::QEvt const* const e) {
  AButtonMonitor* const self = Q_ME(AButtonMonitor);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      self->Search();
      return Q_HANDLED();
    case ABUTTONMONITOR::BUTTON_MONITOR_INIT_SUCCESS_SIG:
      LogTrace(g_log, __LINE__, "ButtonMonitor: Received BUTTON_INIT_SUCCESS_SIG", 0U, 0U);
      return Q_TRAN(&AButtonMonitor::ReadButtonEvent);
    default:
      break;
  }
  return Q_SUPER(&AButtonMonitor::Top);
}

QP::QState AButtonMonitor::ReadButtonEvent(void* const me, QP::QEvt const* const e) {
  AButtonMonitor* const self = Q_ME(AButtonMonitor);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      self->Read();
      return Q_HANDLED();
    case ABUTTONMONITOR::BUTTON_MONITOR_BUTTON_EVENT_SIG:
      self->HandOver();
      // A transition to the state itself runs its entry again and so starts the next read;
      // returning Q_HANDLED would end the loop after one key.
      return Q_TRAN(&AButtonMonitor::ReadButtonEvent);
    default:
      break;
  }
  return Q_SUPER(&AButtonMonitor::Top);
}
