#include "Dash/screens/SorrelLowDownloadProgress.h"

#include "Dash/screens/DashScreenLook.h"

SorrelLowDownloadProgress::SorrelLowDownloadProgress(QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint) {
  setObjectName("SorrelLowDownloadProgress");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
}
