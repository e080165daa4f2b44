/*
 * Keeps the panel in step with the scanner: notices from the other controllers move it between
 * states, and the current state decides which screen is requested and where a button event goes. A
 * handler passes what it does not take to its parent. Active is the root; below it lie
 * Initializing, LowPower, Download with its two phases, and Operational, which holds Idle, Paused,
 * PausedForInteractiveMultifeed and Scanning. Settings sits inside Idle, Diagnostics inside
 * Settings, and DocumentHandling inside Paused. Output leaves as posted events through PostGui,
 * ForwardEvent, SendIpc and ConfigureButton.
 */
#include "Dash/gen/src/ADash.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Dash/external/src/DashLights.h"
#include "Dash/external/src/ParameterStore.h"
#include "Dash/gen/src/AButton.h"
#include "Dash/gen/src/ADashGui.h"
#include "Dash/gen/src/AMain.h"
#include "Dash/gen/src/DashActor.h"
#include "Dash/gen/src/DashTraceExport.h"
#include "Dash/screens/ScreenManager.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"
#include "Shared/xfc/src/xfc_date_time.h"
#include "platform/libsettingsstore/Configurator.h"
#include "platform/qp/qs.h"

namespace {

DebugLogModule g_log("ADash.cpp", 0U, false);

QP::QActive* g_gui = nullptr;     // null: the GUI actor
QP::QActive* g_button = nullptr;  // null: the button actor

// Button codes and kinds.
constexpr uint32_t kScan = 1U, kNoKey = 2U, kPower = 4U, kFive = 5U, kCancel = 6U, kInfo = 7U, kHome = 8U;
constexpr uint32_t kRelease = 0U, kPress = 1U, kDwell = 2U;

// Screen codes of the show-screen request.
constexpr uint32_t kScreenSplash = 0U, kScreenIdle = 2U, kScreenPaused = 4U, kScreenMultifeed = 5U,
                   kScreenScanning = 6U, kScreenSettings = 9U, kScreenDocumentHandling = 12U;

// Power-LED patterns.
constexpr unsigned kLedSteady = 1U, kLedDownload = 2U, kLedLowPower = 4U;

// The running progress goes from 0 to 99 and back to 0; the value 100 is left to DownloadComplete.
constexpr uint32_t kProgressWrap = 100U;

// The cast is not checked here, so these three are for signals whose events are an EStdMsg. Events
// with a layout of their own are tested with DashEventHolds before they are read.
uint32_t Data0(QP::QEvt const* e) { return static_cast<EStdMsg const*>(e)->data0; }
uint32_t Data1(QP::QEvt const* e) { return static_cast<EStdMsg const*>(e)->data1; }
uint32_t Data2(QP::QEvt const* e) { return static_cast<EStdMsg const*>(e)->data2; }

ParameterStore& Params() { return ParameterStoreInstance(); }

void SendIpc(ADash* self, QP::QSignal sig, uint32_t data0 = 0U, uint32_t data1 = 0U) {
  postToMailboxStd(pAMailbox, self, sig, data0, data1, 0U);
}

// Stops the actor's whole thread: events that arrive meanwhile wait in its queue until the handler
// returns.
void Sleep(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Optional sign and decimal digits, nothing else; false for anything other (or beyond 32 bits).
bool ReadDecimal(const std::string& text, int32_t& number) {
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old error would make a
  // good number fail.
  errno = 0;
  char* end = nullptr;
  long const value = std::strtol(text.c_str(), &end, 10);
  // The end pointer must sit on the closing zero: "12" gives 12, while "12a" stops at the a and is
  // refused. The 32-bit limits are tested separately because long can be wider, as on 64-bit
  // Linux.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  if (text[0] == ' ' || text[0] == '\t') return false;  // strtol skips blanks; a number here has none
  number = static_cast<int32_t>(value);
  return true;
}

// The kind of a button event as its own trace text; null for any other kind.
const char* KindText(uint32_t kind, const char* press, const char* dwell, const char* release) {
  switch (kind) {
    case kPress: return press;
    case kDwell: return dwell;
    case kRelease: return release;
    default: return nullptr;
  }
}

// Takes the caller's line number, so the trace points to the handler and not to this helper. A
// kind outside the three writes nothing.
void TraceKind(int line, uint32_t kind, const char* press, const char* dwell, const char* release) {
  if (const char* const text = KindText(kind, press, dwell, release)) LogTrace(g_log, line, text, 0U, 0U);
}

// Dictionary entries of the states the trace names.
#define DASH_STATE_DICT(state) QP::QS::fun_dict(reinterpret_cast<void (*)()>(&ADash::state), "&ADash::" #state)

}  // namespace

ADash* g_pADash = nullptr;

// Builds the actor once. The pointer and the screen manager's links are set before start(), so
// they are in place when the state machine begins to handle events.
void StartADash() {
  static ADash* const actor = [] {
    ADash* const made = new ADash();
    g_pADash = made;
    ScreenManager::SetStateMachine(made);              // the menus' directives
    ScreenManager::SetLinks(pAMailbox, pAMailboxMOV);  // started before the state machine
    made->start(ADash::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

// Each timer gets a signal of its own, which is all the handlers have to tell one expiry from
// another. No timer is armed here.
ADash::ADash()
    : ABaseActor(Q_STATE_CAST(&ADash::initial)),
      m_releaseRequired(this, ADASH::DASH_BUTTON_RELEASE_REQUIRED_TIMEOUT_SIG),
      m_progressTimer(this, ADASH::DASH_PROGRESS_TIMEOUT_SIG),
      m_debounce(this, ADASH::DASH_EVENT_DEBOUNCE_TIMEOUT_SIG),
      m_progress(0U),
      m_downloadStatus(0U),
      m_downloadTarget(0U) {
  setName("ADash ");
}

void ADash::SetGuiActor(QP::QActive* gui) { g_gui = gui; }
void ADash::SetButtonActor(QP::QActive* button) { g_button = button; }

// Queues a request for the GUI actor, which acts on it later, in its own turn. Requests posted by
// one handler keep their order, so a clear stays ahead of the screen request that follows it.
void ADash::PostGui(QP::QSignal sig, uint32_t data0, uint32_t data1, uint32_t data2) {
  QP::QActive* const gui = g_gui != nullptr ? g_gui : &ADASHGUI::l_dashgui;
  EStdMsg* const e = Q_NEW(EStdMsg, sig);
  if (e == nullptr) return;  // an empty pool is reported by the framework
  e->data0 = data0;
  e->data1 = data1;
  e->data2 = data2;
  if (!gui->POST(e, this)) QP::QF::gc(e);  // a full queue is reported by the framework
}

// Copies the bytes behind the event header into a new event, since the GUI expects its own signal
// and the received event may be in other subscribers' hands too. The caller must have checked the
// size first, as Active does, or the copy would read past the end.
void ADash::ForwardEvent(QP::QEvt const* e) {
  QP::QActive* const gui = g_gui != nullptr ? g_gui : &ADASHGUI::l_dashgui;
  EDashEventNotification* const out = Q_NEW(EDashEventNotification, ADASHGUI::NT_EVENT_SIG);
  if (out == nullptr) return;  // as above
  std::memcpy(out->payload, reinterpret_cast<uint8_t const*>(e) + sizeof(QP::QEvt), sizeof out->payload);
  if (!gui->POST(out, this)) QP::QF::gc(out);
}

// Replaces the button's whole rule. The dwell of 0 sent here is raised to 1 tick by
// AButton::Configure; it matters only with the dwell bit, which the masks 3 and 1 used by Scanning
// leave out.
void ADash::ConfigureButton(uint8_t button, uint8_t mask) {
  QP::QActive* const target = g_button != nullptr ? g_button : g_pAButton;
  if (target == nullptr) {
    LogTrace(g_log, __LINE__, "DASH: No button actor for config", button, mask);
    return;
  }
  EButtonConfig* const e = Q_NEW(EButtonConfig, ABUTTON::BUTTON_DI_CONFIG_SIG);
  if (e == nullptr) return;  // as above
  e->button = button;
  e->mask = mask;
  e->dwell = 0U;
  if (!target->POST(e, this)) QP::QF::gc(e);
}

// By its default rule the button actor reports power as a dwell and, once the button is let go, a
// release. The dwell tells the GUI that a shutdown was initiated and arms the timer whose expiry
// Active handles; the release sends the power-button notice to the image-processing controller. A
// press has no effect.
void ADash::PowerButton(uint32_t kind) {
  if (kind == kDwell) {
    PostGui(SHARED_DASH_NT_SHUTDOWN_INITIATED_SIG, 4U);
    m_releaseRequired.ArmOnce(kReleaseRequiredTicks);
  } else if (kind == kRelease) {
    SendIpc(this, SHARED_DASH_NT_POWER_BUTTON_SIG);
  }
}

void ADash::Setup(QP::QEvt const* e) {
  // The event carries its words in the order of this table, so words[0] goes to ADF_AUTO_START and
  // words[8] to PAPER_SOURCE. Changing the order here would store values under the wrong names.
  static const char* const kNames[9] = {"ADF_AUTO_START",
                                        "ADF_HANDLING",
                                        "ADF_TIMEOUT_RESPONSE",
                                        "CAL_TYPE",
                                        "INTELLIGENT_DOCUMENT_PROTECTION",
                                        "MULTIFEED_LENGTH_ENABLED",
                                        "MULTIFEED_RESPONSE",
                                        "MULTIFEED_UDDS_SENSITIVITY",
                                        "PAPER_SOURCE"};
  LogTrace(g_log, __LINE__, "DASH: Setup Request", 0U, 0U);
  if (!DashEventHolds(e, sizeof(EDashSetup))) {
    LogTrace(g_log, __LINE__, "DASH: Short event dropped", static_cast<uint32_t>(e->sig), 0U);
  } else {
    EDashSetup const* const setup = static_cast<EDashSetup const*>(e);
    for (size_t i = 0U; i < 9U; ++i) {
      Params().SetParam(kNames[i], static_cast<int32_t>(setup->words[i]));
      LogTrace(g_log, __LINE__, setup->words[i], "DASH: Setup ", 0U, kNames[i], "", "");
    }
  }
  // Sent after a short event as well, so the requester gets its reply even when no parameter was
  // changed.
  SendIpc(this, SHARED_IPCONTROLLER_RP_SETUP_SIG);
}

// Sets the clock to the start of the given minute, with the seconds at 0. A failure is traced, and
// no reply is sent in either case.
void ADash::SetDateTime(QP::QEvt const* e) {
  if (!DashEventHolds(e, sizeof(EDashDateTime))) {
    LogTrace(g_log, __LINE__, "DASH: Short event dropped", static_cast<uint32_t>(e->sig), 0U);
    return;
  }
  EDashDateTime const* const t = static_cast<EDashDateTime const*>(e);
  int const status = CDateTime::Set(t->month, t->day, t->year, t->hour, t->minute, 0);
  LogTrace(g_log, __LINE__, "DASH: Set Date Time (hour, minute)", t->hour, t->minute);
  if (status != 0) LogTrace(g_log, __LINE__, "DASH: Set Date Time failed", static_cast<uint32_t>(status), 0U);
}

QP::QState ADash::initial(void* const me, QP::QEvt const* const) {
  ADash* const self = Q_ME(ADash);
  LogTrace(g_log, __LINE__, "DASH: Initial Transition", 0U, 0U);
  QP::QS::sig_dict(SHARED_DASH_NT_DOWNLOAD_BEGIN_SIG, nullptr, "SHARED_DASH_NT_DOWNLOAD_BEGIN_SIG");
  QP::QS::sig_dict(SHARED_DASH_NT_DOWNLOAD_COMPLETE_SIG, nullptr, "SHARED_DASH_NT_DOWNLOAD_COMPLETE_SIG");
  QP::QS::sig_dict(SHARED_DASH_NT_SCANNER_INITIALIZED_SIG, nullptr, "SHARED_DASH_NT_SCANNER_INITIALIZED_SIG");
  QP::QS::sig_dict(SHARED_DASH_NT_ENTER_LOW_POWER_SIG, nullptr, "SHARED_DASH_NT_ENTER_LOW_POWER_SIG");
  QP::QS::sig_dict(SHARED_DASH_NT_EXIT_LOW_POWER_SIG, nullptr, "SHARED_DASH_NT_EXIT_LOW_POWER_SIG");
  QP::QS::sig_dict(ADASH::NT_BUTTON_EVENT_SIG, self, "ADASH::NT_BUTTON_EVENT_SIG");
  QP::QS::sig_dict(ADASH::DI_ENTER_SETTINGS_SIG, self, "ADASH::DI_ENTER_SETTINGS_SIG");
  QP::QS::sig_dict(ADASH::DI_EXIT_SETTINGS_SIG, self, "ADASH::DI_EXIT_SETTINGS_SIG");
  QP::QS::sig_dict(ADASH::DI_ENTER_DIAG_SIG, self, "ADASH::DI_ENTER_DIAG_SIG");
  QP::QS::sig_dict(ADASH::DI_EXIT_DIAG_SIG, self, "ADASH::DI_EXIT_DIAG_SIG");
  QP::QS::sig_dict(ADASH::DI_ENTER_DOCUMENT_HANDLING_SIG, self, "ADASH::DI_ENTER_DOCUMENT_HANDLING_SIG");
  QP::QS::sig_dict(ADASH::DI_EXIT_DOCUMENT_HANDLING_SIG, self, "ADASH::DI_EXIT_DOCUMENT_HANDLING_SIG");
  QP::QS::sig_dict(ADASH::DASH_EVENT_DEBOUNCE_TIMEOUT_SIG, self, "ADASH::DASH_EVENT_DEBOUNCE_TIMEOUT_SIG");
  QP::QS::sig_dict(ADASH::DASH_BUTTON_RELEASE_REQUIRED_TIMEOUT_SIG, self,
                   "ADASH::DASH_BUTTON_RELEASE_REQUIRED_TIMEOUT_SIG");
  DASH_STATE_DICT(Initializing);
  DASH_STATE_DICT(LowPower);
  DASH_STATE_DICT(DownloadProgress);
  DASH_STATE_DICT(DownloadComplete);
  DASH_STATE_DICT(Idle);
  DASH_STATE_DICT(Diagnostics);
  DASH_STATE_DICT(Paused);
  DASH_STATE_DICT(DocumentHandling);
  DASH_STATE_DICT(PausedForInteractiveMultifeed);
  DASH_STATE_DICT(Scanning);
  // Both loops subscribe to whole runs of consecutive signal numbers, ends included. A signal in a
  // run that no state handles ends in Active's default branch and leaves a trace line. Events
  // posted straight to the actor, such as the button events, need no subscription.
  for (QP::QSignal sig = SHARED_DASH_NT_SCANNER_INITIALIZED_SIG; sig <= 933U; ++sig) self->subscribe(sig);
  for (QP::QSignal sig = SHARED_DASH_NT_LOCK_NOTIFICATION_SIG; sig <= SHARED_DASH_RQ_SETUP_SIG; ++sig) {
    self->subscribe(sig);
  }
  self->subscribe(SHARED_DASH_DI_SET_DATE_TIME_SIG);
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&ADash::Initializing);
}

// Root of all the states. It answers every signal but the empty one, so a message handled here
// works in each state that does not take it first, and an unknown one is traced and ends here.
QP::QState ADash::Active(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    // QP sends the empty signal to find a state's parent; answering it as handled would break the
    // walk up the hierarchy.
    case QP::Q_EMPTY_SIG: return Q_SUPER(&QP::QHsm::top);
    case QP::Q_ENTRY_SIG:
    case QP::Q_EXIT_SIG:
    case QP::Q_INIT_SIG: return Q_HANDLED();
    // Also taken while a download is in progress: DownloadProgress is then entered again and its
    // count starts over.
    case SHARED_DASH_NT_DOWNLOAD_BEGIN_SIG:
      LogTrace(g_log, __LINE__, "DASH: Download begin", 0U, 0U);
      return Q_TRAN(&ADash::DownloadProgress);
    case SHARED_DASH_NT_EVENT_SIG: {
      if (!DashEventHolds(e, sizeof(EDashEventNotification))) {
        LogTrace(g_log, __LINE__, "DASH: Short event dropped", static_cast<uint32_t>(e->sig), 0U);
        return Q_HANDLED();
      }
      uint32_t id;
      // The event number is the first word of the payload; memcpy reads it without assuming that
      // the bytes are aligned for a uint32_t.
      std::memcpy(&id, reinterpret_cast<uint8_t const*>(e) + sizeof(QP::QEvt), sizeof id);
      LogTrace(g_log, __LINE__, "DASH: Event Notification", id, 0U);
      self->ForwardEvent(e);
      return Q_HANDLED();
    }
    case SHARED_DASH_DI_CLEAR_EVENT_ID_SIG:
      LogTrace(g_log, __LINE__, "DASH: Clear Event", Data0(e), 0U);
      return Q_HANDLED();
    case SHARED_DASH_DI_CLEAR_EVENTS_SIG:
      LogTrace(g_log, __LINE__, "DASH: Clear Events", Data0(e), 0U);
      return Q_HANDLED();
    case SHARED_DASH_DI_POPULATE_SIG:
      LogTrace(g_log, __LINE__, "Ignoring unsupported legacy SetDashButton/DI_POPULATE message", 0U, 0U);
      return Q_HANDLED();
    case SHARED_DASH_RQ_TRACE_SIG: {
      // The export runs in this thread before the reply goes out, so data1 can carry its result;
      // other events queue up meanwhile.
      uint32_t const written = DashExportTrace();
      SendIpc(self, SHARED_IPCONTROLLER_RP_TRACE_SIG, 0U, written);
      return Q_HANDLED();
    }
    case SHARED_DASH_RQ_TURN_POWER_OFF_SIG:
      SendIpc(self, SHARED_IPCONTROLLER_RP_TURN_POWER_OFF_SIG, 2U);
      return Q_HANDLED();
    case SHARED_DASH_NT_LOCK_NOTIFICATION_SIG: {
      if (!DashEventHolds(e, sizeof(QP::QEvt) + 2U)) {
        LogTrace(g_log, __LINE__, "DASH: Short event dropped", static_cast<uint32_t>(e->sig), 0U);
        return Q_HANDLED();
      }
      EDashLockNotice const* const notice = static_cast<EDashLockNotice const*>(e);
      LogTrace(g_log, __LINE__, "Dash Lock Request(Acq,Rel, USB,Net)", notice->type, notice->channel);
      // A type of 0 starts the delay and any other type cancels it, so the lock message appears
      // only when no such notice calls it off within kDebounceTicks.
      if (notice->type == 0U) {
        self->m_debounce.ArmOnce(kDebounceTicks);
      } else {
        (void)self->m_debounce.Disarm();  // not armed: nothing was pending
      }
      return Q_HANDLED();
    }
    case ADASH::DASH_EVENT_DEBOUNCE_TIMEOUT_SIG:
      (void)self->m_debounce.Disarm();  // a one-shot that fired: nothing left armed
      self->PostGui(ADASHGUI::DI_SHOW_LOCK_MSG_SIG);
      return Q_HANDLED();
    case SHARED_DASH_DI_SET_DATE_TIME_SIG: self->SetDateTime(e); return Q_HANDLED();
    // PowerButton armed this timer on a dwell. Since the root handles the expiry and no substate
    // takes it, it has its effect whatever state the panel has reached by then.
    case ADASH::DASH_BUTTON_RELEASE_REQUIRED_TIMEOUT_SIG: SetBacklight("1"); return Q_HANDLED();
    default:
      LogTrace(g_log, __LINE__, "DASH: Unhandled message", static_cast<uint32_t>(e->sig), 0U);
      return Q_HANDLED();
  }
}

// Sets the language, then waits for the scanner. As this state is not part of Operational, a
// scanning, paused or low-power notice moves nothing here; the initialized notice leads to Idle,
// and a download can still begin through Active.
QP::QState ADash::Initializing(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: {
      Configurator store;
      std::string text;
      int32_t language = 0;
      // The language stays 0 when the store cannot be read, the key is missing or the text is not
      // a number. A stored "3" gives 3, while "3x" is traced and gives 0.
      if (store.read() != 0) {
        LogTrace(g_log, __LINE__, "DASH: Settings store unreadable", 0U, 0U);
      } else if (store.get(Configurator::ms_languageKey, text) == 0) {
        if (!ReadDecimal(text, language)) {
          language = 0;
          LogTrace(g_log, __LINE__, "DASH: Language not a number, 0 used (text)", text.c_str(), 0U, 0U);
        }
      }
      Params().SetParam("LANGUAGE", language);
      // Sends what the parameter store returns after the write and not the local value, so the GUI
      // gets the language the store really holds.
      self->PostGui(ADASHGUI::DI_SET_LANGUAGE_SIG, static_cast<uint32_t>(Params().GetParam("LANGUAGE")));
      return Q_HANDLED();
    }
    case SHARED_DASH_NT_SCANNER_INITIALIZED_SIG: return Q_TRAN(&ADash::Idle);
    default: return Q_SUPER(&ADash::Active);
  }
}

// Leaves for Idle when the scanner reports itself initialized, not at the exit notice, which only
// changes the backlight and stays in this state.
QP::QState ADash::LowPower(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "DASH: Enter Low Power", 0U, 0U);
      self->PostGui(SHARED_DASH_DI_CLEAR_EVENT_ID_SIG, 0U);
      self->PostGui(ADASHGUI::DI_SHOW_SCREEN_SIG, kScreenSplash);
      SetBacklight("1");
      // The thread is held here with the splash request already posted, so the LED pattern changes
      // after the pause. An exit notice that comes meanwhile is handled once the entry is done.
      Sleep(kLowPowerSleepMs);
      SetPowerLed(kLedLowPower);
      return Q_HANDLED();
    case SHARED_DASH_NT_EXIT_LOW_POWER_SIG:
      LogTrace(g_log, __LINE__, "DASH: Exiting Low Power Notification", 0U, 0U);
      SetBacklight("0");
      return Q_HANDLED();
    case SHARED_DASH_NT_SCANNER_INITIALIZED_SIG: return Q_TRAN(&ADash::Idle);
    default: return Q_SUPER(&ADash::Active);
  }
}

// Parent of both download phases. Taking the event notice here keeps it from Active, which would
// forward it to the GUI.
QP::QState ADash::Download(void* const me, QP::QEvt const* const e) {
  static_cast<void>(me);
  switch (e->sig) {
    case SHARED_DASH_NT_EVENT_SIG: return Q_HANDLED();  // no event is shown during a download
    default: return Q_SUPER(&ADash::Active);
  }
}

// Shows activity, not the amount transferred: the count advances by one at each timer expiry.
// Button events are not taken in this phase; they go up to Active and leave only a trace line.
QP::QState ADash::DownloadProgress(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      (void)self->m_progressTimer.Disarm();  // arming below starts it afresh either way
      self->m_progress = 0U;
      self->PostGui(ADASHGUI::NT_PROGESS_UPDATE_SIG, 0U, 0U, 0U);
      self->m_progressTimer.ArmPeriodic(kProgressTicks);
      SetPowerLed(kLedDownload);
      return Q_HANDLED();
    case ADASH::DASH_PROGRESS_TIMEOUT_SIG:
      self->m_progress = static_cast<uint8_t>(self->m_progress + 1U);
      // After 99 the next step gives 100, which is turned into 0 before it is posted.
      if (self->m_progress >= kProgressWrap) self->m_progress = 0U;
      self->PostGui(ADASHGUI::NT_PROGESS_UPDATE_SIG, self->m_progress, 0U, 0U);
      return Q_HANDLED();
    case SHARED_DASH_NT_DOWNLOAD_COMPLETE_SIG:
      (void)self->m_progressTimer.Disarm();  // armed since the entry
      // The entry action of DownloadComplete cannot see this event, so its two words are kept in
      // members for it.
      self->m_downloadStatus = Data0(e);
      self->m_downloadTarget = Data1(e);
      LogTrace(g_log, __LINE__, "DASH: Download complete (Status, Target)", self->m_downloadStatus,
               self->m_downloadTarget);
      return Q_TRAN(&ADash::DownloadComplete);
    default: return Q_SUPER(&ADash::Download);
  }
}

QP::QState ADash::DownloadComplete(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      self->PostGui(ADASHGUI::NT_PROGESS_UPDATE_SIG, 100U, 0U, 0U);
      // Target 0 gets a second update after the pause, with data1 set to 1 and the status in
      // data2. For any other target the one update to 100 is all that is sent.
      if (self->m_downloadTarget == 0U) {
        Sleep(kDownloadCompleteSleepMs);
        self->PostGui(ADASHGUI::NT_PROGESS_UPDATE_SIG, 100U, 1U, self->m_downloadStatus);
      }
      return Q_HANDLED();
    case SHARED_DASH_NT_SCANNER_INITIALIZED_SIG:
      LogTrace(g_log, __LINE__, "DASH: Scanner Initialized from ", 0U, 0U);
      return Q_TRAN(&ADash::Idle);
    case SHARED_DASH_NT_DOWNLOAD_BEGIN_SIG: return Q_TRAN(&ADash::DownloadProgress);
    case ADASH::NT_BUTTON_EVENT_SIG:
      LogTrace(g_log, __LINE__, "DASH: Button Press in Download Complete", Data0(e), Data1(e));
      TraceKind(__LINE__, Data1(e), "DASH: Button Press in Download Complete",
                "DASH: Button Dwell in Download Complete", "DASH: Button Release in Download Complete");
      // Buttons other than power are traced and go no further in this phase.
      if (Data0(e) == kPower) self->PowerButton(Data1(e));
      return Q_HANDLED();
    default: return Q_SUPER(&ADash::Download);
  }
}

// Collects what the working states have in common. A substate that needs another answer takes the
// signal first, as Idle does with the scanner's idle notice.
QP::QState ADash::Operational(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case SHARED_DASH_NT_SCANNER_IDLE_SIG:
    // Since Operational is the source of this transition, leaving Settings exits Idle as well and
    // enters it anew, so Idle's entry runs and requests its screen again.
    case ADASH::DI_EXIT_SETTINGS_SIG: return Q_TRAN(&ADash::Idle);
    case SHARED_DASH_NT_INTERACTIVE_MULTIFEED_SIG: return Q_TRAN(&ADash::PausedForInteractiveMultifeed);
    case SHARED_DASH_NT_SCANNING_SIG:
      // Stored before the transition, so the scan source is in place when the Scanning entry
      // requests the screen.
      Params().SetParam("SCAN_SOURCE", static_cast<int32_t>(Data0(e)));
      self->PostGui(SHARED_DASH_DI_CLEAR_EVENT_ID_SIG, 0U);
      SetPowerLed(kLedSteady);
      return Q_TRAN(&ADash::Scanning);
    case SHARED_DASH_NT_SEQUENCE_COUNT_SIG: {
      static const char* const kTexts[2][2] = {
          {"DASH: Sequence count received", "DASH: Sequence count with Jam Received"},
          {"DASH: Sequence count with Multifeed Received", "DASH: Sequence count with Multifeed and Jam Received"}};
      uint32_t const multifeed = Data1(e), jam = Data2(e);
      // The test keeps both flags within the 2 by 2 table: data1 of 1 with data2 of 0 picks the
      // multifeed text. The count itself is forwarded whatever the flags hold.
      if (multifeed <= 1U && jam <= 1U) LogTrace(g_log, __LINE__, kTexts[multifeed][jam], Data0(e), 0U);
      self->PostGui(ADASHGUI::NT_SEQUENCE_COUNT_SIG, Data0(e));
      return Q_HANDLED();
    }
    case SHARED_DASH_NT_ENTER_LOW_POWER_SIG: return Q_TRAN(&ADash::LowPower);
    case SHARED_DASH_RQ_SETUP_SIG: self->Setup(e); return Q_HANDLED();
    default: return Q_SUPER(&ADash::Active);
  }
}

// Also the parent of Settings and Diagnostics, which inherit its handling of the language, pause
// and flatbed messages.
QP::QState ADash::Idle(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "DASH: Enter Idle", 0U, 0U);
      self->PostGui(ADASHGUI::DI_SHOW_SCREEN_SIG, kScreenIdle);
      // The override lasts until the next entry to Idle: if it is still on, the message goes to
      // pAMailboxMOV and the parameter returns to 0, so a further entry sends nothing.
      if (Params().GetParam("MISFEED_DETECTION_DISABLED") == 1) {
        postToMailboxStd(pAMailboxMOV, self, SHARED_FEED_DI_OMIT_PAGE_ERROR_SIG, 0U, 0U, 0U);
        Params().SetParam("MISFEED_DETECTION_DISABLED", 0);
        LogTrace(g_log, __LINE__, "DASH: Reset Omit page error", 0U, 0U);
      }
      Params().SetParam("OVERRIDE_CONTROLS_VISIBLE", 0);
      SendIpc(self, SHARED_IPCONTROLLER_RQ_METERS_SIG);
      return Q_HANDLED();
    case QP::Q_EXIT_SIG:
    // A repeated idle notice must stop here. Passed on to Operational it would enter Idle afresh
    // and throw the user out of Settings or Diagnostics.
    case SHARED_DASH_NT_SCANNER_IDLE_SIG: return Q_HANDLED();
    case SHARED_DASH_NT_SCANNER_PAUSED_SIG:
      self->PostGui(SHARED_DASH_DI_CLEAR_EVENT_ID_SIG, 0U);
      SetPowerLed(kLedSteady);
      return Q_TRAN(&ADash::Paused);
    case SHARED_DASH_DI_SET_LANGUAGE_SIG:
      // Updates the parameter and the GUI; the settings store that Initializing reads is not
      // written here.
      Params().SetParam("LANGUAGE", static_cast<int32_t>(Data0(e)));
      self->PostGui(ADASHGUI::DI_SET_LANGUAGE_SIG, Data0(e));
      return Q_HANDLED();
    case SHARED_DASH_NT_FLATBED_BUTTON_SIG:
      LogTrace(g_log, __LINE__, "DASH: Flatbed Button Press in Idle", Data0(e), 0U);
      self->PostGui(ADASHGUI::NT_BUTTON_EVENT_SIG, kScan, kPress);  // a press of the Scan button
      return Q_HANDLED();
    case ADASH::NT_BUTTON_EVENT_SIG:
      LogTrace(g_log, __LINE__, "DASH: Button Press in Idle", Data0(e), Data1(e));
      TraceKind(__LINE__, Data1(e), "DASH: Button Press in Idle", "DASH: Button Dwell in Idle",
                "DASH: Button Release in Idle");
      // Power takes its own path through PowerButton, so the GUI does not get it as a button event
      // here, unlike in Paused.
      if (Data0(e) == kPower) {
        self->PowerButton(Data1(e));
      } else {
        self->PostGui(ADASHGUI::NT_BUTTON_EVENT_SIG, Data0(e), Data1(e));
      }
      return Q_HANDLED();
    case ADASH::DI_ENTER_SETTINGS_SIG: return Q_TRAN(&ADash::Settings);
    default: return Q_SUPER(&ADash::Operational);
  }
}

// Differs from Idle in its screen and in the way into Diagnostics. The directive to leave passes
// through Idle and is handled by Operational.
QP::QState ADash::Settings(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "DASH: Enter Settings", 0U, 0U);
      self->PostGui(ADASHGUI::DI_SHOW_SCREEN_SIG, kScreenSettings);
      return Q_HANDLED();
    case ADASH::NT_BUTTON_EVENT_SIG:
      LogTrace(g_log, __LINE__, "DASH: Button Press in Settings", Data0(e), Data1(e));
      if (Data0(e) == kPower) {
        self->PowerButton(Data1(e));
      } else {
        self->PostGui(ADASHGUI::NT_BUTTON_EVENT_SIG, Data0(e), Data1(e));
      }
      return Q_HANDLED();
    case ADASH::DI_ENTER_DIAG_SIG: return Q_TRAN(&ADash::Diagnostics);
    default: return Q_SUPER(&ADash::Idle);
  }
}

// Requests no screen of its own. Its exit leads to the parent state, whose entry does not run
// again, so no screen request is posted on the way back either.
QP::QState ADash::Diagnostics(void* const me, QP::QEvt const* const e) {
  static_cast<void>(me);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG: LogTrace(g_log, __LINE__, "DASH: Enter Diagnostics", 0U, 0U); return Q_HANDLED();
    case ADASH::DI_EXIT_DIAG_SIG:
      LogTrace(g_log, __LINE__, "DASH: Exit Diagnostics", 0U, 0U);
      return Q_TRAN(&ADash::Settings);
    default: return Q_SUPER(&ADash::Settings);
  }
}

QP::QState ADash::Paused(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "DASH: Enter Paused", 0U, 0U);
      self->PostGui(ADASHGUI::DI_SHOW_SCREEN_SIG, kScreenPaused);
      return Q_HANDLED();
    case ADASH::NT_BUTTON_EVENT_SIG: {
      uint32_t const button = Data0(e);
      LogTrace(g_log, __LINE__, "DASH: Button Press in Paused", button, 0U);
      // Scan and cancel go to the controller and not to the GUI, whatever the kind of the event;
      // in this state the button actor reports just their presses by default. Information and home
      // are swallowed, and the remaining buttons are left to the GUI.
      if (button == kScan || button == kFive) {
        SendIpc(self, SHARED_DASH_NT_SCAN_BUTTON_SIG);
      } else if (button == kPower) {
        // PowerButton is not used here: a dwell sends this notice at once, without the shutdown
        // message or the release timer, and the release that follows sends it again.
        SendIpc(self, SHARED_DASH_NT_POWER_BUTTON_SIG);
        self->PostGui(ADASHGUI::NT_BUTTON_EVENT_SIG, button, Data1(e));
      } else if (button == kCancel) {
        SendIpc(self, SHARED_DASH_NT_CANCEL_BUTTON_SIG);
      } else if (button != kInfo && button != kHome) {
        self->PostGui(ADASHGUI::NT_BUTTON_EVENT_SIG, button, Data1(e));
      }
      return Q_HANDLED();
    }
    case ADASH::DI_ENTER_DOCUMENT_HANDLING_SIG: return Q_TRAN(&ADash::DocumentHandling);
    default: return Q_SUPER(&ADash::Operational);
  }
}

// Takes button events before Paused can, so scan, cancel and power reach the GUI here and not the
// controller. Information and home stay ignored.
QP::QState ADash::DocumentHandling(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "DASH: Enter DocumentHandling", 0U, 0U);
      self->PostGui(ADASHGUI::DI_SHOW_SCREEN_SIG, kScreenDocumentHandling);
      return Q_HANDLED();
    case ADASH::NT_BUTTON_EVENT_SIG:
      LogTrace(g_log, __LINE__, "DASH: Button Press in Document Handling", Data0(e), Data1(e));
      if (Data0(e) != kInfo && Data0(e) != kHome) self->PostGui(ADASHGUI::NT_BUTTON_EVENT_SIG, Data0(e), Data1(e));
      return Q_HANDLED();
    case ADASH::DI_EXIT_DOCUMENT_HANDLING_SIG:
      self->PostGui(ADASHGUI::DI_SHOW_SCREEN_SIG, kScreenPaused);
      return Q_TRAN(&ADash::Paused);  // a superstate: its entry does not run again
    default: return Q_SUPER(&ADash::Paused);
  }
}

// A sibling of Paused and not a part of it, because its buttons have other meanings. A pause
// notice moves on to Paused, whose entry then runs and replaces the screen.
QP::QState ADash::PausedForInteractiveMultifeed(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "DASH: Enter Interactive Multifeed", 0U, 0U);
      self->PostGui(ADASHGUI::DI_SHOW_SCREEN_SIG, kScreenMultifeed);
      return Q_HANDLED();
    case SHARED_DASH_NT_SCANNER_PAUSED_SIG:
      LogTrace(g_log, __LINE__, "DASH: Paused state notification in Interactive MF", 0U, 0U);
      return Q_TRAN(&ADash::Paused);
    case ADASH::NT_BUTTON_EVENT_SIG: {
      uint32_t const button = Data0(e);
      LogTrace(g_log, __LINE__, "DASH: Button Press in Paused-Interactive Multifeed", button, Data1(e));
      // Button 2 and cancel are both turned into a multifeed response of 2. The kind is not looked
      // at, so any report of these buttons counts.
      if (button == kNoKey || button == kCancel) {
        SendIpc(self, SHARED_IPCONTROLLER_DI_MULTIFEED_RESPONSE_SIG, 2U);
      } else if (button == kPower) {
        SendIpc(self, SHARED_DASH_NT_POWER_BUTTON_SIG);
      } else if (button != kInfo && button != kHome) {
        self->PostGui(ADASHGUI::NT_BUTTON_EVENT_SIG, button, Data1(e));
      }
      return Q_HANDLED();
    }
    default: return Q_SUPER(&ADash::Operational);
  }
}

// Entered from Operational on the scanning notice, whose scan source is stored by then. Leaving
// works through the pause notice here or the idle, multifeed, low-power and download notices
// handled by the parents.
QP::QState ADash::Scanning(void* const me, QP::QEvt const* const e) {
  ADash* const self = Q_ME(ADash);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      LogTrace(g_log, __LINE__, "DASH: Enter Scanning", 0U, 0U);
      self->PostGui(SHARED_DASH_DI_CLEAR_EVENT_ID_SIG, 0U);
      self->PostGui(ADASHGUI::DI_SHOW_SCREEN_SIG, kScreenScanning);
      // Mask 3 is the press bit 1 plus the release bit 2. AButton then marks a release as pending
      // at the press and reports it when the button comes up.
      self->ConfigureButton(static_cast<uint8_t>(kScan), 3U);  // press and release while scanning
      return Q_HANDLED();
    // The exit action runs on each way out, be it a pause, idle, low power or a download, so the
    // wider mask is taken back without every transition having to remember it.
    case QP::Q_EXIT_SIG:
      self->ConfigureButton(static_cast<uint8_t>(kScan), 1U);  // presses only again
      return Q_HANDLED();
    case SHARED_DASH_NT_SCANNER_PAUSED_SIG: return Q_TRAN(&ADash::Paused);
    case ADASH::NT_BUTTON_EVENT_SIG: {
      uint32_t const button = Data0(e);
      LogTrace(g_log, __LINE__, "DASH: Button Event in Scanning", button, Data1(e));
      // Scan, power and cancel are the buttons that count during a scan. The others are traced and
      // end here, so they cannot reach the GUI.
      if (button == kScan) {
        self->PostGui(ADASHGUI::NT_BUTTON_EVENT_SIG, button, Data1(e));
      } else if (button == kPower) {
        SendIpc(self, SHARED_DASH_NT_POWER_BUTTON_SIG);
      } else if (button == kCancel) {
        SendIpc(self, SHARED_DASH_NT_CANCEL_BUTTON_SIG);
      }
      return Q_HANDLED();
    }
    default: return Q_SUPER(&ADash::Operational);
  }
}
