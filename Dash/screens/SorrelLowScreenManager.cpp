/*
 * Decides which screen the operator sees and where button presses go. Calls from outside change
 * the current event, the document count or the registered user, and ShowScreen turns a screen code
 * into a widget, made when its pointer is null and brought forward by Raise. Two pieces of state
 * steer the rest: m_raised is the screen in front, while m_mode says how events and buttons are
 * treated. A full return to idle deletes the multifeed, paused and scanning screens, so their
 * pointers must be tested before each use.
 */
#include "Dash/screens/SorrelLowScreenManager.h"

#include <atomic>
#include <cstring>

#include "Dash/external/src/DashLights.h"
#include "Dash/external/src/ParameterStore.h"
#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/SorrelLowDownloadProgress.h"
#include "Dash/screens/SorrelLowErrorScreen.h"
#include "Dash/screens/SorrelLowIdle.h"
#include "Dash/screens/SorrelLowIdleWithProfiles.h"
#include "Dash/screens/SorrelLowInteractiveMultifeed.h"
#include "Dash/screens/SorrelLowOperatorLog.h"
#include "Dash/screens/SorrelLowPaused.h"
#include "Dash/screens/SorrelLowScanning.h"
#include "Dash/screens/SorrelLowSettings.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "platform/qp/qpcpp.h"

namespace {

DebugLogModule g_log("../Dash/screens/SorrelLowScreenManager", 0U, false);

QP::QActive* g_stateMachine = nullptr;         // GUI thread only
// Atomic because the links are written on one thread and read by screens on another; the state
// machine pointer above stays on the GUI thread and needs no such care.
std::atomic<QP::QActive*> g_ipcLink{nullptr};  // set by the state machine's thread at start
std::atomic<QP::QActive*> g_movLink{nullptr};

constexpr int kSplash = 0, kIdle = 2, kProfiles = 3, kPaused = 4, kMultifeed = 5, kScanningScreen = 6, kSettings = 9;
// The mode is not the raised screen: the error, profiles and settings screens have no mode of
// their own, and their buttons are handled under kModeIdle.
constexpr int kModeIdle = 1, kModePaused = 3, kModeMultifeed = 4, kModeScanning = 5;
constexpr int kButtonCancel = 6;
// The severity that stands for "no event". Lower numbers are more severe, so from this value an
// event of severity 14 or below is accepted.
constexpr uint32_t kNoEvent = 14U;
constexpr int kNeverTimeOut = 9999;

// Tells whether an event must keep the error screen in front of the idle screens. The mask 0x32F
// has bits 0, 1, 2, 3, 5, 8 and 9 set, so severity 5 forces it and severity 4 does not. The test
// for 9 or less comes first because shifting a 32-bit value by 32 or more is undefined. The listed
// ids force it at whatever severity they have.
bool ForcesErrorScreen(uint32_t id, uint32_t severity) {
  if (severity <= 9U && ((0x32FU >> severity) & 1U) != 0U) return true;
  for (uint32_t const forced : {90U, 104U, 124U, 177U, 1056U, 6010U}) {
    if (id == forced) return true;
  }
  return false;
}

// Turns the parameter into milliseconds: 0 to 30 are seconds, so 5 gives 5000, and 0 turns the
// completion display off. 9999 passes through as a marker and cannot be mistaken for a time, as
// the other results are multiples of 1000. Other values give 5000, including negative ones, which
// the caller's cast makes very large.
int DisplayMs(uint32_t v) {
  if (v <= 30U) return static_cast<int>(v) * 1000;
  if (v == static_cast<uint32_t>(kNeverTimeOut)) return kNeverTimeOut;
  return 5000;
}

}  // namespace

void ScreenManager::SetStateMachine(QP::QActive* actor) { g_stateMachine = actor; }
QP::QActive* ScreenManager::StateMachine() { return g_stateMachine; }
void ScreenManager::SetLinks(QP::QActive* ipc, QP::QActive* mov) {
  g_ipcLink = ipc;
  g_movLink = mov;
}
QP::QActive* ScreenManager::IpcLink() { return g_ipcLink; }
QP::QActive* ScreenManager::MovLink() { return g_movLink; }

void DashPostToStateMachine(uint16_t sig, void const* sender) {
  if (g_stateMachine == nullptr) return;  // no state machine (tests without one, headless checks)
  EStdMsg* const e = Q_NEW(EStdMsg, sig);
  if (e == nullptr) return;  // reported by the framework
  e->data0 = e->data1 = e->data2 = 0U;
  // An event that was not accepted has no queue to recycle it later, so it is handed back to the
  // framework here; otherwise its pool would slowly run dry.
  if (!g_stateMachine->POST(e, sender)) QP::QF::gc(e);
}

void DashPostToLink(QP::QActive* link, uint16_t sig, uint32_t data0, void const* sender) {
  postToMailboxStd(link, sender, sig, data0, 0U, 0U);
}

SorrelLowScreenManager::SorrelLowScreenManager(QWidget* dialog, std::function<void(const QString&)> showSplash)
    : ScreenManager(dialog), m_showSplash(std::move(showSplash)) {
  m_displayMs = DisplayMs(static_cast<uint32_t>(ParameterStoreInstance().GetParam("SCAN_COUNT_DISPLAY_TIMEOUT")));
  m_completionTimer.setSingleShot(true);
  connect(&m_completionTimer, &QTimer::timeout, this, &SorrelLowScreenManager::ScanCompleteTimeout);
  // Connected by name because the dialog is known here just as a QWidget, which does not declare
  // this signal; a misspelt name would show up at run time, not at build time.
  if (dialog != nullptr) connect(dialog, SIGNAL(LanguageChangeNotification()), this, SLOT(HandleLanguageChange()));
  // Made here and not on first use because SetEvent writes to it without a null test.
  m_log = new SorrelLowOperatorLog(dialog);  // records events from the start
  m_log->hide();
}

SorrelLowScreenManager::~SorrelLowScreenManager() = default;  // the screens are the dialog's children

// Every screen shown goes in front of the others: what m_raised names is what the
// operator sees, and buttons go to it.
void SorrelLowScreenManager::Raise(QWidget* screen) {
  DashOpenScreen(screen);
  m_raised = screen;
}

// Takes the pointer by reference so that the member itself becomes null, which makes the next
// request build a new screen. A null pointer is accepted, so callers need not test first.
template <class Screen>
void SorrelLowScreenManager::Delete(Screen*& screen) {
  if (screen == nullptr) return;
  if (m_raised == screen) m_raised = nullptr;  // never compare against a destroyed screen
  screen->hide();
  delete screen;
  screen = nullptr;
}

void SorrelLowScreenManager::PostToStateMachine(uint16_t sig) { DashPostToStateMachine(sig, this); }

void SorrelLowScreenManager::ShowScreen(int32_t code) {
  // A request for idle or profiles must not hide a serious event. With event 104 current, for
  // example, code 2 leads to the error screen until ClearEvent has reset the event.
  if ((code == kIdle || code == kProfiles) && ForcesErrorScreen(m_eventId, m_severity)) {
    ShowError();
    return;
  }
  switch (code) {
    case kSplash:
      if (m_showSplash) m_showSplash(":/graphics/resources/quillonSplash.png");
      break;
    case kIdle: ShowIdle(); break;
    case kProfiles: ShowProfiles(); break;
    case kPaused:
      m_mode = kModePaused;
      if (m_paused == nullptr) m_paused = new SorrelLowPaused(ParentWidget());
      // The screen may be new or left from an earlier pause, so the current event and count are
      // handed over each time it is shown.
      m_paused->SetEvent(m_eventId, m_severity, m_eventText);
      m_paused->SetDocumentCount(m_count);
      Raise(m_paused);
      break;
    case kMultifeed:
      m_mode = kModeMultifeed;
      if (m_multifeed == nullptr) {
        m_multifeed = new SorrelLowInteractiveMultifeed(ParentWidget());
        // A rescan lowers the count on the scanning screen, so the two are joined when the
        // multifeed screen is made. ShowIdle deletes both, and Qt drops the connection when either
        // end is destroyed.
        if (m_scanning != nullptr) {
          connect(m_multifeed, &SorrelLowInteractiveMultifeed::RescanNotification, m_scanning,
                  &SorrelLowScanning::DecrementDocumentCount);
        }
      }
      m_multifeed->SetDocumentCount(m_count);
      Raise(m_multifeed);
      break;
    case kScanningScreen:
      m_mode = kModeScanning;
      if (m_scanning == nullptr) m_scanning = new SorrelLowScanning(ParentWidget());
      m_scanning->Refresh();
      Raise(m_scanning);
      break;
    case kSettings:
      if (m_settings == nullptr) {
        m_settings = new SorrelLowSettings(ParentWidget());
        m_settings->SetOperatorLog(m_log);
      }
      Raise(m_settings);
      // Opened after being raised: Open hides a sub-screen left from the last visit, so the
      // operator starts at the menu itself.
      m_settings->Open();
      break;
    default: break;
  }
}

void SorrelLowScreenManager::ShowIdle() {
  m_mode = kModeIdle;
  // After an ordinary scan with documents counted, the scanning screen stays up as "complete"
  // before idle follows. With a count of 12 and a display time of 5 seconds, it remains for 5000
  // ms and ScanCompleteTimeout then calls this method again. With the 9999 marker no timer runs,
  // and Cancel or a count of 0 ends it.
  if (m_count != 0 && m_displayMs != 0 && ParameterStoreInstance().GetParam("CAL_TYPE") == 255) {
    if (m_scanning != nullptr) {
      m_scanning->ShowComplete();
      Raise(m_scanning);
      if (m_displayMs != kNeverTimeOut) m_completionTimer.start(m_displayMs);
      // Zeroed so that the next call skips this branch and goes on to the idle screen; with the
      // old count it would show the completion again.
      m_count = 0;
    }
    SetPowerLed(1U);
    return;
  }
  // An existing profiles screen takes the place of the plain idle screen, so a user registered
  // during a scan gets it at the next return to idle.
  if (m_profiles != nullptr) {
    ShowProfiles();
  } else {
    if (m_idle == nullptr) {
      m_idle = new SorrelLowIdle(ParentWidget());
      if (ParentWidget() != nullptr) {
        connect(ParentWidget(), SIGNAL(LanguageChangeNotification()), m_idle, SLOT(LanguageChanged()));
      }
    }
    if (m_settings != nullptr) m_settings->CloseAll();
    // Raised, not only made visible: a screen shown over it meanwhile (the download
    // progress) would otherwise stay in front while buttons go to the idle screen.
    Raise(m_idle);
  }
  // Deleted after the new screen is in front. Raise has by then moved m_raised on, and the next
  // scan starts with newly made screens.
  Delete(m_multifeed);
  Delete(m_paused);
  Delete(m_scanning);
  SetPowerLed(1U);
}

void SorrelLowScreenManager::ShowProfiles() {
  if (m_profiles == nullptr) m_profiles = new SorrelLowIdleWithProfiles(ParentWidget());
  Raise(m_profiles);
}

void SorrelLowScreenManager::ShowError() {
  m_mode = kModeIdle;
  if (m_error == nullptr) m_error = new SorrelLowErrorScreen(ParentWidget());
  m_error->ShowEvent(m_eventId, m_severity, m_eventText);
  // The count is passed on for ordinary scanning alone, CAL_TYPE 255; a calibration leaves the
  // error screen's count untouched.
  if (ParameterStoreInstance().GetParam("CAL_TYPE") == 255) m_error->SetDocumentCount(m_count);
  Raise(m_error);
  if (m_severity <= 11U) SetPowerLed(3U);
}

void SorrelLowScreenManager::SetEvent(uint32_t id, uint32_t severity, const QString& text) {
  // Logged before the severity test, so the operator log also holds events that never reach a
  // screen.
  m_log->AddEntry(id, text);
  // Equal severity does replace: with a current severity of 8, a new 8 or 5 is taken and a 9 is
  // dropped.
  if (severity > m_severity) return;  // a less severe event never replaces a more severe one
  m_eventId = id;
  m_severity = severity;
  m_eventText = text;
  switch (m_mode) {
    case kModeScanning:
      if (m_scanning != nullptr) m_scanning->SetEvent(id, severity, text);
      return;
    case kModePaused:
      if (m_paused != nullptr) m_paused->SetEvent(id, severity, text);
      SetPowerLed(3U);
      return;
    case kModeMultifeed:
      // While the multifeed screen is in use, these four events bring up the error screen; others
      // are stored as current without changing the view.
      if (id == 1011U || id == 1083U || id == 1102U || id == 1130U) ShowError();
      return;
    default: ShowError(); return;
  }
}

void SorrelLowScreenManager::ClearEvent(uint32_t id) {
  // An id of 0 clears whatever is current. Another id must match, so a late clear for an event
  // already replaced leaves the newer one alone.
  if (id != 0U && id != m_eventId) return;
  LogTrace(g_log, __LINE__, m_eventId, "Clearing Event(Current event, Event to clear)", id, "", "", "");
  m_eventId = 0U;
  m_severity = kNoEvent;
  m_eventText.clear();
  if (m_error != nullptr && m_raised == m_error) {
    // The event fields are reset above because ShowScreen(kIdle) tests them and would lead
    // straight back to the error screen. The next screen is raised before the error screen is
    // hidden, and it is the multifeed screen if one still exists.
    ShowScreen(m_multifeed != nullptr ? kMultifeed : kIdle);
    m_error->ShowEvent(0U, kNoEvent, QString());
    m_error->hide();
  }
  // ShowScreen above may have changed the mode and deleted screens, so both are tested again here.
  if (m_mode == kModePaused && m_paused != nullptr) m_paused->SetEvent(0U, kNoEvent, QString());
  if (m_mode == kModeScanning && m_scanning != nullptr) m_scanning->SetEvent(0U, kNoEvent, QString());
  SetPowerLed(1U);
}

void SorrelLowScreenManager::SetDocumentCount(int32_t count) {
  m_count = count;
  // The screens get the last three digits, so 1234 appears as 234, while m_count keeps the full
  // number.
  if (m_paused != nullptr) m_paused->SetDocumentCount(count % 1000);
  if (m_scanning != nullptr) {
    // A scanning screen in front during idle mode is the completion display; a count of 0 ends it
    // early. Otherwise the number is just updated.
    if (m_raised == m_scanning && count == 0 && m_mode == kModeIdle) {
      ShowIdle();
    } else {
      m_scanning->SetCount(count % 1000);
    }
  }
}

// Nothing is raised at the start or just after the front screen was deleted, and buttons are then
// dropped. In idle mode Cancel is mostly handled here; in the other modes the raised screen gets
// each button with its press or release state.
void SorrelLowScreenManager::HandleButton(int button, int state) {
  if (m_raised == nullptr) return;
  if (m_mode == kModeIdle) {
    if (m_raised == m_idle) {
      if (button == kButtonCancel) PostToStateMachine(kDashEnterSettingsSig);
    } else if (m_raised == m_error) {
      if (button != kButtonCancel) return;
      // Cancel dismisses an error unless its severity is 0 or its id is 124. Those stay current,
      // and Cancel asks for the settings instead.
      if (m_severity != 0U && m_eventId != 124U) {
        ClearEvent(0U);
        ShowScreen(kIdle);
      } else {
        PostToStateMachine(kDashEnterSettingsSig);
      }
    } else if (m_raised == m_profiles) {
      if (button == kButtonCancel) {
        PostToStateMachine(kDashEnterSettingsSig);
      } else {
        m_profiles->HandleButton(button, state);
      }
    } else if (m_raised == m_settings) {
      m_settings->HandleButton(button);
    } else if (m_raised == m_scanning) {
      if (button == kButtonCancel) ShowIdle();
    }
    return;
  }
  if (m_raised == m_paused) {
    m_paused->HandleButton(button, state);
  } else if (m_raised == m_multifeed) {
    m_multifeed->HandleButton(button, state);
  } else if (m_raised == m_scanning) {
    m_scanning->HandleButton(button, state);
  }
}

void SorrelLowScreenManager::ShowShutdown() {
  if (m_idle == nullptr) m_idle = new SorrelLowIdle(ParentWidget());
  m_idle->ShowShuttingDown();
  // With the profiles screen gone, a later return to idle cannot bring it back over the shutdown
  // notice.
  Delete(m_profiles);
  Raise(m_idle);
}

void SorrelLowScreenManager::RegisterUser(const char* name) {
  LogTrace(g_log, __LINE__, 0U, "RegisterUser", 0U, name, "", "");
  if (m_profiles == nullptr) m_profiles = new SorrelLowIdleWithProfiles(ParentWidget());
  int const result = m_profiles->LoadUserProfiles(name);
  if (result != 0) {
    (void)snprintf(m_user, sizeof m_user, "%s", name);  // at most 64 characters kept
    // The profiles screen comes forward at once if an idle screen is showing. During a scan, a
    // pause or an error it waits, and ShowIdle picks it up later.
    if (m_raised != nullptr && (m_raised == m_idle || m_raised == m_profiles)) ShowProfiles();
    return;
  }
  LogTrace(g_log, __LINE__, static_cast<uint32_t>(result), "Error user registration failed", 0U, "", "", "");
  // Noted before Delete, which sets both pointers to null and would make the comparison useless.
  bool const wasRaised = m_raised != nullptr && m_raised == m_profiles;
  Delete(m_profiles);
  if (wasRaised) ShowScreen(kIdle);
}

void SorrelLowScreenManager::UnregisterUser(const char* name) {
  if (std::strncmp(name, m_user, sizeof m_user) != 0) {
    LogTrace(g_log, __LINE__, 0U, "UnregisterUser ignored:", 0U, name, "", "");
    return;
  }
  LogTrace(g_log, __LINE__, 0U, "UnregisterUser:", 0U, name, "", "");
  bool const wasRaised = m_profiles != nullptr && m_raised == m_profiles;
  Delete(m_profiles);
  if (wasRaised) ShowScreen(kIdle);
}

void SorrelLowScreenManager::ShowProgress(uint32_t a, uint32_t b, uint32_t c) {
  if (m_progress == nullptr) m_progress = new SorrelLowDownloadProgress(ParentWidget());
  m_progress->UpdateProgress(a, b, c);
  Raise(m_progress);
}

void SorrelLowScreenManager::SetMeters(const CMeterValues* meters) {
  if (m_settings != nullptr) m_settings->SetMeters(meters);
}

void SorrelLowScreenManager::HandleLanguageChange() {
  LogTrace(g_log, __LINE__, 0U, "HandleChangeLanguage", 0U, "", "", "");
  if (m_idle == nullptr) return;
  if (m_raised != m_idle && m_raised != m_profiles) {
    if (m_settings == nullptr || m_raised != m_settings) return;  // the settings screen stays in place
    ShowIdle();
  }
  // The menu items take their text when the settings screen is built, so it is deleted here and
  // the next request makes one in the new language. The operator log survives because it is the
  // dialog's child.
  Delete(m_settings);
}

void SorrelLowScreenManager::ScanCompleteTimeout() {
  // The timer is not stopped when a new scan begins, so a timeout that arrives in another mode
  // must be ignored or it would delete the screens in use.
  if (m_mode == kModeIdle) ShowIdle();
}
