#include "Dash/screens/SorrelLowSettings.h"

#include "Dash/screens/DashScreenLook.h"

SorrelLowSettings::SorrelLowSettings(QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint) {
  setObjectName("SorrelLowSettings");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
}
