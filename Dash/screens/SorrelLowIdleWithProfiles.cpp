#include "Dash/screens/SorrelLowIdleWithProfiles.h"

#include "Dash/screens/DashScreenLook.h"

SorrelLowIdleWithProfiles::SorrelLowIdleWithProfiles(QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint) {
  setObjectName("SorrelLowIdleWithProfiles");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
}
