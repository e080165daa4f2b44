/*
 * Offers a counters page and two meter resets, each opened as a child window of this menu.
 * HandleButton passes a button to whichever of the three windows is active, then lets
 * BackWhenClosed reopen this menu if the child has just closed. The picture follows the
 * PerfMetersUpdated signal of the shared meters object.
 */
#include "Dash/screens/SorrelLowMaintenance.h"

#include "Dash/screens/CPerfMeters.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/NMenu.h"
#include "Dash/screens/SorrelLowMaintenanceMeters.h"
#include "Dash/screens/SorrelLowResetMeter.h"

namespace {
constexpr int kTextMeters = 182, kTextClean = 116, kTextFeedKit = 149;
constexpr int kCancel = 6;
}  // namespace

SorrelLowMaintenance::SorrelLowMaintenance(QWidget* parent) : SorrelLowMenuScreen(parent) {
  setObjectName("SorrelLowMaintenance");
  AddItem(DashText(kTextMeters), kMeters, ItemSubmenu, 0);
  AddItem(DashText(kTextClean), kClean, ItemReset, 0);
  AddItem(DashText(kTextFeedKit), kFeedKit, ItemReset, 0);
  CPerfMeters* const meters = CPerfMeters::Instance();
  if (meters != nullptr) {
    connect(meters, &CPerfMeters::PerfMetersUpdated, this, &SorrelLowMaintenance::OnPerfMeterUpdate);
  }
  // Sets the first picture without waiting for a signal, and also when there is no meters object
  // to connect to.
  OnPerfMeterUpdate();
}

void SorrelLowMaintenance::OnPerfMeterUpdate() {
  CPerfMeters const* const meters = CPerfMeters::Instance();
  // Without a meters object the plain picture is used, as if the threshold were not exceeded.
  m_graphicResource = meters != nullptr && meters->AboveThreshold() ? ":/graphics/resources/maintenancewarning.png"
                                                                    : ":/graphics/resources/maintenance.png";
  SetGraphic(m_graphicResource);
}

void SorrelLowMaintenance::HandleButton(int button) {
  if (DashIsActiveWindow(this)) {
    SorrelLowMenuScreen::HandleButton(button);
  } else if (DashIsActiveWindow(m_reset)) {
    m_reset->HandleButton(button);
  } else if (DashIsActiveWindow(m_meters)) {
    // The counters page has no button handling of its own, so this menu closes it on Cancel and
    // drops the other buttons.
    if (button == kCancel) m_meters->hide();
  }
  BackWhenClosed();
}

// A hidden window is no window's active one: once its page or reset menu closed, this
// menu takes the buttons again.
void SorrelLowMaintenance::BackWhenClosed() {
  // HandleButton gets here right after Cancel may have hidden this menu; without the visibility
  // test the menu would reopen itself at once.
  if (!isVisible() || DashIsActiveWindow(this)) return;
  if ((m_reset != nullptr && m_reset->isVisible()) || (m_meters != nullptr && m_meters->isVisible())) return;
  DashOpenScreen(this);
}

void SorrelLowMaintenance::ItemActivated() {
  if (!DashIsActiveWindow(this)) return;
  switch (CurrentItemId()) {
    case kMeters:
      // The counters page is built on first use and kept, whereas the reset menu is rebuilt for
      // the chosen meter.
      if (m_meters == nullptr) m_meters = new SorrelLowMaintenanceMeters(this);
      DashOpenScreen(m_meters);
      break;
    case kClean:
    case kFeedKit: {
      delete m_reset;  // one reset menu at a time
      m_reset = new SorrelLowResetMeter(this);
      bool const clean = CurrentItemId() == kClean;
      m_reset->SetMeter(DashText(clean ? kTextClean : kTextFeedKit), clean ? kCleanMeter : kFeedKitMeter);
      DashOpenScreen(m_reset);
      break;
    }
    default: break;
  }
}

void SorrelLowMaintenance::Cancel() {
  if (DashIsActiveWindow(m_meters)) {
    m_meters->hide();
  } else if (DashIsActiveWindow(m_reset)) {
    m_reset->hide();
  } else if (DashIsActiveWindow(this)) {
    hide();
    // The next opening starts again on the first item.
    SelectItem(kMeters);
  }
}
