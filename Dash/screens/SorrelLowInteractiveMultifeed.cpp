#include "Dash/screens/SorrelLowInteractiveMultifeed.h"

#include "Dash/screens/DashScreenLook.h"

SorrelLowInteractiveMultifeed::SorrelLowInteractiveMultifeed(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint) {
  setObjectName("SorrelLowInteractiveMultifeed");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
}
