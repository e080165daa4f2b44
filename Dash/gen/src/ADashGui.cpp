/*
 * Turns the events sent to the display actor into calls on the GUI bridge functions, one event at
 * a time. The initial transition registers trace names, subscribes to the shared signals, reports
 * to the main actor and enters Idle, the one working state. Idle then picks a bridge call by
 * signal and stays where it is, so the actor keeps no display state of its own here. Payloads with
 * their own layout pass a length check or a bounded copy first, because events can come from links
 * and be shorter than expected. The main actor's pointer has to be set before the start, since the
 * initial transition is what uses it.
 */
#include "Dash/gen/src/ADashGui.h"

#include <cstring>

#include "Dash/external/src/DashLights.h"
#include "Dash/gen/src/DashActor.h"
#include "Dash/gen/src/DashGuiBridge.h"
#include "Dash/screens/CLockNotification.h"
#include "Dash/screens/CMeterValues.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

namespace {

DebugLogModule g_log("ADashGui.cpp", 0U, false);

QP::QActive* g_main = nullptr;  // set before the actor starts

// Held as a plain number, so it has to change together with the main actor's own signal value.
constexpr QP::QSignal kMainInitReplySig = 0x6002U;  // AMAIN::MAIN_INIT_REPLY_SIG
constexpr QP::QSignal kUnnamedPopulate = SHARED_DASH_DI_POPULATE_SIG;

// Puts the arguments in the order LogTrace takes them, with value1 ahead of the text and value2
// after it. A caller with one value gets 0 as the second.
void Trace(int line, const char* text, uint32_t value1, uint32_t value2 = 0U) {
  LogTrace(g_log, line, value1, text, value2, "", "", "");
}

// These three cast without looking at the signal or the length, so they fit only events whose data
// begins with the EStdMsg words.
uint32_t Data0(QP::QEvt const* e) { return static_cast<EStdMsg const*>(e)->data0; }
uint32_t Data1(QP::QEvt const* e) { return static_cast<EStdMsg const*>(e)->data1; }
uint32_t Data2(QP::QEvt const* e) { return static_cast<EStdMsg const*>(e)->data2; }
// The bytes after the 4-byte header.
uint8_t const* Payload(QP::QEvt const* e) { return reinterpret_cast<uint8_t const*>(e) + sizeof(QP::QEvt); }

// An event from a link shorter than the signal's layout is traced and not read.
bool Holds(int line, QP::QEvt const* e, size_t bytes) {
  if (DashEventHolds(e, bytes)) return true;
  Trace(line, "DASHGUI: Short event dropped", e->sig);
  return false;
}

constexpr size_t kUserNameMax = 64U;
constexpr size_t kLockNoticeSize = sizeof(QP::QEvt) + sizeof(CLockNotification);

// The user name of 936 and 937: at most 64 characters, and never beyond the event.
void UserName(QP::QEvt const* e, char (&name)[kUserNameMax + 1U]) {
  size_t const capacity = DashEventCapacity(e);
  // Tests before subtracting because size_t is unsigned: a capacity of 20 leaves room for 16
  // characters, while 4 or less gives 0 instead of wrapping to a huge number.
  size_t const room = capacity > sizeof(QP::QEvt) ? capacity - sizeof(QP::QEvt) : 0U;
  // The loop tests both limits before it reads a character, so a name without a terminating zero
  // ends at the event's edge or at 64 characters.
  size_t length = 0U;
  uint8_t const* const text = Payload(e);
  while (length < kUserNameMax && length < room && text[length] != 0U) ++length;
  std::memcpy(name, text, length);
  // The copy brings no terminator along. With the longest name this writes index 64, the extra
  // element of the array; with no room it yields an empty string.
  name[length] = '\0';
}

}  // namespace

namespace ADASHGUI {
ADashGui l_dashgui;
}  // namespace ADASHGUI

// Only hands the initial pseudostate to the base class; subscriptions and the reply wait until the
// actor is started.
ADashGui::ADashGui() : GuiQMActive(Q_STATE_CAST(&ADashGui::initial)) {}

void ADashGui::SetMainActor(QP::QActive* main) { g_main = main; }

QP::QState ADashGui::initial(void* const me, QP::QEvt const* const) {
  ADashGui* const self = Q_ME(ADashGui);
  Trace(__LINE__, "DASHGUI: Initial Transition", 0U);
  QP::QS::obj_dict(&ADASHGUI::l_dashgui, "&ADASHGUI::l_dashgui");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&QP::QHsm::top), "&QP::QHsm::top");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&ADashGui::initial), "&ADashGui::initial");
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&ADashGui::Idle), "&ADashGui::Idle");
  QP::QS::sig_dict(ADASHGUI::DI_SHOW_SCREEN_SIG, self, "ADASHGUI::DI_SHOW_SCREEN_SIG");
  QP::QS::sig_dict(ADASHGUI::NT_SEQUENCE_COUNT_SIG, self, "ADASHGUI::NT_SEQUENCE_COUNT_SIG");
  QP::QS::sig_dict(ADASHGUI::NT_PROGESS_UPDATE_SIG, self, "ADASHGUI::NT_PROGESS_UPDATE_SIG");
  QP::QS::sig_dict(ADASHGUI::NT_EVENT_SIG, self, "ADASHGUI::NT_EVENT_SIG");
  QP::QS::sig_dict(ADASHGUI::DI_CAPTURE_SCREEN_SIG, self, "ADASHGUI::DI_CAPTURE_SCREEN_SIG");
  QP::QS::sig_dict(ADASHGUI::DI_SHOW_LOCK_MSG_SIG, self, "ADASHGUI::DI_SHOW_LOCK_MSG_SIG");
  QP::QS::sig_dict(ADASHGUI::NT_CONFIGURATION_ACTIVE_EVENT_SIG, self, "ADASHGUI::NT_CONFIGURATION_ACTIVE_EVENT_SIG");
  // A null object registers the name for the signal in whichever object receives it, which suits
  // signals shared between actors; the ones above are tied to this object.
  QP::QS::sig_dict(SHARED_DASH_NT_SHUTDOWN_INITIATED_SIG, nullptr, "SHARED_DASH_NT_SHUTDOWN_INITIATED_SIG");
  QP::QS::sig_dict(SHARED_DASH_NT_USER_REGISTERED_SIG, nullptr, "SHARED_DASH_NT_USER_REGISTERED_SIG");
  QP::QS::sig_dict(SHARED_DASH_NT_USER_UNREGISTERED_SIG, nullptr, "SHARED_DASH_NT_USER_UNREGISTERED_SIG");
  static const QP::QSignal kSubscriptions[] = {SHARED_DASH_NT_EVENT_SIG,
                                               SHARED_DASH_DI_CLEAR_EVENT_ID_SIG,
                                               SHARED_DASH_DI_CLEAR_EVENTS_SIG,
                                               SHARED_DASH_DI_POPULATE_SIG,
                                               SHARED_DASH_NT_SHUTDOWN_INITIATED_SIG,
                                               SHARED_DASH_RP_METERS_SIG,
                                               SHARED_DASH_RP_PERF_METERS_SIG,
                                               SHARED_DASH_NT_USER_REGISTERED_SIG,
                                               SHARED_DASH_NT_USER_UNREGISTERED_SIG,
                                               SHARED_DASH_NT_LOCK_NOTIFICATION_SIG,
                                               SHARED_DASH_NT_CALIBRATION_REQUEST_SIG,
                                               SHARED_DASH_NT_CONFIGURATION_ACTIVE_SIG};
  // Done in the initial transition and not in the constructor, because QP accepts subscriptions
  // only from an actor already registered under its priority. It also comes before the reply, so
  // that the main actor hears from this one only once published events can reach it.
  for (QP::QSignal const sig : kSubscriptions) self->subscribe(sig);
  // Without a main actor the reply is skipped and the start continues normally.
  if (g_main != nullptr) {
    EStdMsg* const reply = Q_NEW(EStdMsg, kMainInitReplySig);
    if (reply != nullptr) {  // an empty pool is reported by the framework
      // Tells the main actor which actor is answering.
      reply->data0 = kReplyId;
      reply->data1 = reply->data2 = 0U;
      if (!g_main->POST(reply, self)) QP::QF::gc(reply);
    }
  }
  return Q_TRAN(&ADashGui::Idle);
}

QP::QState ADashGui::Idle(void* const me, QP::QEvt const* const e) {
  switch (e->sig) {
    case QP::Q_EMPTY_SIG: return Q_SUPER(&QP::QHsm::top);
    case QP::Q_ENTRY_SIG:
    case QP::Q_EXIT_SIG:
    case QP::Q_INIT_SIG: return Q_HANDLED();
    case ADASHGUI::DI_SHOW_SCREEN_SIG:
      Trace(__LINE__, "DASHGUI: Show Screen", Data0(e));
      // The event word is unsigned, so a negative number travels as its bit pattern: 0xFFFFFFFF
      // arrives as -1.
      DashGuiShowScreen(static_cast<int32_t>(Data0(e)));
      return Q_HANDLED();
    case ADASHGUI::NT_SEQUENCE_COUNT_SIG:
      Trace(__LINE__, "DASHGUI: Sequence Count", Data0(e));
      DashGuiSetSequenceCount(static_cast<int32_t>(Data0(e)));
      return Q_HANDLED();
    case ADASHGUI::NT_PROGESS_UPDATE_SIG:
      Trace(__LINE__, "DASHGUI: Progress Update", Data0(e));
      DashGuiShowProgress(Data0(e), Data1(e), Data2(e));
      return Q_HANDLED();
    case ADASHGUI::NT_BUTTON_EVENT_SIG:
      Trace(__LINE__, "DASHGUI: Button Event", Data0(e), Data1(e));
      DashGuiButtonEvent(static_cast<int>(Data0(e)), static_cast<int>(Data1(e)));
      return Q_HANDLED();
    case ADASHGUI::DI_SET_LANGUAGE_SIG:
      Trace(__LINE__, "DASHGUI: SetLanguage", Data0(e));
      DashGuiLoadLanguage(static_cast<int32_t>(Data0(e)));
      return Q_HANDLED();
    case ADASHGUI::NT_EVENT_SIG: {
      if (!Holds(__LINE__, e, sizeof(EDashEventNotification))) return Q_HANDLED();
      uint8_t const* const p = Payload(e);
      uint32_t id;
      // Copied bytewise, so the id needs no particular alignment within the payload.
      std::memcpy(&id, p + kDashEventIdOffset, sizeof id);
      uint32_t const severity = p[kDashEventSeverityOffset];
      Trace(__LINE__, "DASHGUI: Event Notification", id, severity);
      // The text pointer leads into the event itself, which the framework may recycle after this
      // handler returns.
      DashGuiEventNotification(id, severity, p + kDashEventTextOffset);
      return Q_HANDLED();
    }
    case SHARED_DASH_DI_CLEAR_EVENT_ID_SIG:
      Trace(__LINE__, "DASHGUI: Clear Event Event", Data0(e));
      DashGuiClearEvent(Data0(e));
      return Q_HANDLED();
    case SHARED_DASH_DI_CLEAR_EVENTS_SIG:
      if (!Holds(__LINE__, e, sizeof(EDashClearEvents))) return Q_HANDLED();
      for (uint32_t const id : static_cast<EDashClearEvents const*>(e)->ids) {
        // A zero marks an unused slot, not the end of the list: 7, 0, 9 clears events 7 and 9.
        if (id == 0U) continue;
        Trace(__LINE__, "DASHGUI: Clear Events", id);
        DashGuiClearEvent(id);
      }
      return Q_HANDLED();
    case kUnnamedPopulate:
      // Requires the header plus one byte, 5 in all, since the trace reads the first payload byte.
      if (!Holds(__LINE__, e, sizeof(QP::QEvt) + 1U)) return Q_HANDLED();
      Trace(__LINE__, "DASHGUI: Populate profile", Payload(e)[0]);
      DashGuiPopulateProfile(Payload(e));
      return Q_HANDLED();
    case ADASHGUI::DI_CAPTURE_SCREEN_SIG:
      Trace(__LINE__, "DASHGUI: Capture Screen", 0U);
      DashGuiCaptureScreen();
      return Q_HANDLED();
    case SHARED_DASH_NT_SHUTDOWN_INITIATED_SIG:
      Trace(__LINE__, "DASHGUI: Shutdown initiated", Data0(e));
      SetPowerLed(2U);
      DashGuiShowShutdown();
      return Q_HANDLED();
    case SHARED_DASH_RP_METERS_SIG:
      if (!Holds(__LINE__, e, sizeof(QP::QEvt) + sizeof(CMeterValues))) return Q_HANDLED();
      Trace(__LINE__, "DASHGUI: Get Meters Reply", Data0(e));
      DashGuiSetMeters(reinterpret_cast<CMeterValues const*>(Payload(e)));
      return Q_HANDLED();
    case SHARED_DASH_RP_PERF_METERS_SIG:
      Trace(__LINE__, "DASHGUI: Get Perf Meters Reply", Data0(e));
      DashGuiSetPerfMeters(Data0(e), Data1(e));
      return Q_HANDLED();
    case SHARED_DASH_NT_USER_REGISTERED_SIG: {
      Trace(__LINE__, "DASHGUI: User Registration Event", 0U);
      // One element longer than the longest name, for the terminator. The buffer lives only until
      // the case returns.
      char name[kUserNameMax + 1U];
      UserName(e, name);
      DashGuiRegisterUser(name);
      return Q_HANDLED();
    }
    case SHARED_DASH_NT_USER_UNREGISTERED_SIG: {
      Trace(__LINE__, "DASHGUI: User Un-Registration Event", 0U);
      char name[kUserNameMax + 1U];
      UserName(e, name);
      DashGuiUnregisterUser(name);
      return Q_HANDLED();
    }
    case ADASHGUI::DI_SHOW_LOCK_MSG_SIG:
      Trace(__LINE__, "DASHGUI: Show Lock", 0U);
      DashGuiShowLock();
      return Q_HANDLED();
    case SHARED_DASH_NT_LOCK_NOTIFICATION_SIG:
      if (!Holds(__LINE__, e, kLockNoticeSize)) return Q_HANDLED();
      Trace(__LINE__, "DASHGUI: Lock notification", Payload(e)[0]);
      // The notification is read in place, starting right after the event header, which is why the
      // required size is the header plus the structure.
      DashGuiOnLockNotification(reinterpret_cast<CLockNotification const*>(Payload(e)));
      return Q_HANDLED();
    case SHARED_DASH_NT_CALIBRATION_REQUEST_SIG:
      Trace(__LINE__, "DASHGUI: Calibration requesed", 0U);
      DashGuiCalibrationRequested();
      return Q_HANDLED();
    // The shared signal arrives by subscription; the actor's own one is not subscribed to and has
    // to be posted directly. Both lead to the same call.
    case SHARED_DASH_NT_CONFIGURATION_ACTIVE_SIG:
    case ADASHGUI::NT_CONFIGURATION_ACTIVE_EVENT_SIG:
      Trace(__LINE__, "DASHGUI: Configuration Active Notification", 0U);
      DashGuiNotifyNewConfiguration();
      return Q_HANDLED();
    case ADASHGUI::NT_NETWORK_STATUS_SIG: DashGuiStatusChange(Data0(e), Data1(e)); return Q_HANDLED();
    // Unknown signals are traced and reported as handled, so they never go on to the top state. A
    // newly subscribed signal also lands here until it has a case.
    default: Trace(__LINE__, "DASHGUI: Dropped Msg", e->sig); return Q_HANDLED();
  }
}
