/*
 * Shows a menu of four sub-screens and passes buttons on to the one that is open. m_active names
 * that sub-screen and is null while the menu itself is in front. Calibrations, maintenance and the
 * log open at once, but information waits for SetMeters to deliver the values asked for. After
 * each forwarded button BackWhenClosed checks whether the sub-screen has hidden itself, and if so
 * the menu takes over again.
 */
#include "Dash/screens/SorrelLowSettings.h"

#include "Dash/screens/DashStrings.h"
#include "Dash/screens/NMenu.h"
#include "Dash/screens/ScreenManager.h"
#include "Dash/screens/SorrelLowCalibrations.h"
#include "Dash/screens/SorrelLowInformation.h"
#include "Dash/screens/SorrelLowMaintenance.h"
#include "Dash/screens/SorrelLowOperatorLog.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {
constexpr int kTextInformation = 168, kTextCalibrations = 112, kTextMaintenance = 180, kTextOperatorLog = 211;
constexpr int kCancel = 6;
}  // namespace

SorrelLowSettings::SorrelLowSettings(QWidget* parent) : SorrelLowMenuScreen(parent) {
  setObjectName("SorrelLowSettings");
  AddItem(DashText(kTextInformation), kInformation, ItemSubmenu, 0);
  AddItem(DashText(kTextCalibrations), kCalibrations, ItemSubmenu, 0);
  AddItem(DashText(kTextMaintenance), kMaintenance, ItemSubmenu, 0);
  AddItem(DashText(kTextOperatorLog), kOperatorLog, ItemSubmenu, 0);
  SetGraphic(":/graphics/resources/settings.png");
}

void SorrelLowSettings::OpenSubScreen(QWidget* screen) {
  DashOpenScreen(screen);
  m_active = screen;
}

void SorrelLowSettings::ItemActivated() {
  switch (CurrentItemId()) {
    case kInformation:
      DashPostToLink(ScreenManager::IpcLink(), SHARED_IPCONTROLLER_RQ_INFORMATION_SIG, 0U, this);
      m_openOnMeters = true;  // shown when the meters arrive
      break;
    case kCalibrations:
      if (m_calibrations == nullptr) m_calibrations = new SorrelLowCalibrations(this);
      OpenSubScreen(m_calibrations);
      // Entering the calibrations also moves the state machine into diagnostics; Cancel posts the
      // matching exit signal, so the two must stay paired.
      DashPostToStateMachine(kDashEnterDiagSig, this);
      break;
    case kMaintenance:
      if (m_maintenance == nullptr) m_maintenance = new SorrelLowMaintenance(this);
      OpenSubScreen(m_maintenance);
      break;
    case kOperatorLog:
      if (m_log != nullptr) {
        OpenSubScreen(m_log);
        // Each visit starts on the first page, whatever page was left open.
        m_log->ShowPage(0);
      }
      break;
    default: break;
  }
}

void SorrelLowSettings::HandleButton(int button) {
  if (DashIsActiveWindow(this)) {
    SorrelLowMenuScreen::HandleButton(button);
    return;
  }
  if (m_active == nullptr) return;
  if (button == kCancel) {
    // Cancel goes through this class and not straight to the sub-screen, because leaving the
    // calibrations must also post the exit from diagnostics.
    Cancel();
  } else if (m_active == m_information) {
    m_information->HandleButton(button);
  } else if (m_active == m_log) {
    m_log->HandleButton(button);
  } else {
    // The cast has no run-time check and relies on the remaining sub-screens deriving from
    // SorrelLowMenuScreen. One of another type needs its own branch here and in Cancel.
    static_cast<SorrelLowMenuScreen*>(m_active)->HandleButton(button);  // calibrations or maintenance
  }
  BackWhenClosed();
}

// With the menu in front, Cancel just asks the state machine to leave the settings and hides
// nothing itself. With a sub-screen open, it closes that and comes back to the menu.
void SorrelLowSettings::Cancel() {
  if (DashIsActiveWindow(this)) {
    DashPostToStateMachine(kDashExitSettingsSig, this);
    return;
  }
  if (m_active == nullptr) return;
  if (m_active == m_calibrations) {
    // Leaving the calibrations ends the diagnostics state and goes back to this menu.
    DashPostToStateMachine(kDashExitDiagSig, this);
    m_calibrations->hide();
  } else if (m_active == m_log) {
    m_log->HandleButton(kCancel);  // hides it, back on its first page
  } else if (m_active == m_information) {
    m_information->HandleButton(kCancel);
  } else {
    static_cast<SorrelLowMenuScreen*>(m_active)->HandleButton(kCancel);
  }
  BackWhenClosed();
}

// A hidden window is no window's active one: once the sub-screen closed, this menu takes
// the buttons again (else they would go on to the hidden screen).
void SorrelLowSettings::BackWhenClosed() {
  if (m_active == nullptr || m_active->isVisible()) return;
  m_active = nullptr;
  DashOpenScreen(this);
}

// Hides the sub-screens without deleting them, so they are reused, and clears m_active so that
// buttons reach the menu.
void SorrelLowSettings::Open() {
  if (m_calibrations != nullptr) m_calibrations->hide();
  if (m_information != nullptr) m_information->hide();
  if (m_maintenance != nullptr) m_maintenance->hide();
  if (m_log != nullptr) m_log->hide();
  m_active = nullptr;
  DashOpenScreen(this);
}

// Goes further than Open: the sub-screens made here are deleted and built anew when next needed,
// while the log belongs to the screen manager and is merely hidden. m_active is cleared because it
// may point to one of the deleted screens.
void SorrelLowSettings::CloseAll() {
  hide();
  SelectItem(kInformation);
  delete m_calibrations;
  m_calibrations = nullptr;
  delete m_information;
  m_information = nullptr;
  delete m_maintenance;
  m_maintenance = nullptr;
  if (m_log != nullptr) m_log->hide();
  m_active = nullptr;
}

void SorrelLowSettings::SetMeters(const CMeterValues* meters) {
  // Meters can arrive before the information screen was ever opened; it is then made hidden so
  // that the values have somewhere to go.
  if (m_information == nullptr) {
    m_information = new SorrelLowInformation(this);
    m_information->hide();
  }
  m_information->SetMeters(meters);
  // The flag is used up by one delivery, so later meter updates refresh the values without
  // bringing the screen forward.
  if (m_openOnMeters) {
    OpenSubScreen(m_information);
    m_openOnMeters = false;
  }
}
