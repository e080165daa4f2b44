/*
 * Runs a two-item yes/no menu in which "Yes" posts the stored meter id to the IPC link and "No" or
 * Cancel posts nothing. SetMeter has to come before the menu is used, because the id starts as 0.
 */
#include "Dash/screens/SorrelLowResetMeter.h"

#include "Dash/screens/DashStrings.h"
#include "Dash/screens/NMenu.h"
#include "Dash/screens/ScreenManager.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {
constexpr int kTextYes = 310, kTextNo = 204, kTextResetMeter = 240;
}

SorrelLowResetMeter::SorrelLowResetMeter(QWidget* parent) : SorrelLowMenuScreen(parent) {
  setObjectName("SorrelLowResetMeter");
  AddItem(DashText(kTextYes), kYes, ItemPlain, 0);
  AddItem(DashText(kTextNo), kNo, ItemPlain, 0);
  SelectItem(kNo);
}

void SorrelLowResetMeter::SetMeter(const QString& name, uint32_t meterId) {
  SetMessage(DashText(kTextResetMeter).replace("%1", name));
  m_meterId = meterId;
}

void SorrelLowResetMeter::ItemActivated() {
  if (CurrentItemId() == kYes) {
    // The reset is posted ahead of the request for the meters, so that the values asked for are
    // those after the reset.
    DashPostToLink(ScreenManager::IpcLink(), SHARED_IPCONTROLLER_DI_RESET_METER_SIG, m_meterId, this);
    DashPostToLink(ScreenManager::IpcLink(), SHARED_IPCONTROLLER_RQ_METERS_SIG, 0U, this);
  }
  hide();
  SelectItem(kNo);
}

void SorrelLowResetMeter::Cancel() {
  hide();
  SelectItem(kNo);
}
