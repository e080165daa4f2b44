/*
 * Builds a menu of calibration runs and turns the chosen row into a signal on the image-processing
 * controller's link. The constructor fixes which rows exist; ItemActivated maps the current id to
 * its signal and leaves the screen open.
 */
#include "Dash/screens/SorrelLowCalibrations.h"

#include "Dash/screens/CNetworkStatus.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/NMenu.h"
#include "Dash/screens/ScreenManager.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {
constexpr int kTextMultifeed = 188, kTextFlatbed = 160;
}

SorrelLowCalibrations::SorrelLowCalibrations(QWidget* parent) : SorrelLowMenuScreen(parent) {
  setObjectName("SorrelLowCalibrations");
  SetGraphic(":/graphics/resources/calibration.png");
  AddItem(DashText(kTextMultifeed), kMultifeed, ItemPlain, 0);
  CNetworkStatus const status;
  bool flatbed = false;
  // An unreadable item counts as no flatbed.
  if (status.QueryStatus(kFlatbedStatusItem, flatbed) == 0 && flatbed) {
    // Decided once at construction: a flatbed status that changes later does not add or remove the
    // row.
    AddItem(DashText(kTextFlatbed), kFlatbed, ItemPlain, 0);
  }
}

void SorrelLowCalibrations::ItemActivated() {
  switch (CurrentItemId()) {
    case kMultifeed:
      DashPostToLink(ScreenManager::IpcLink(), SHARED_IPCONTROLLER_DI_MULTIFEED_CALIBRATION_SIG, 0U, this);
      break;
    case kFlatbed:
      DashPostToLink(ScreenManager::IpcLink(), SHARED_IPCONTROLLER_DI_FLATBED_CALIBRATION_SIG, 0U, this);
      break;
    default: break;
  }
}
