#include "Dash/screens/SorrelLowScanning.h"

#include "Dash/screens/DashScreenLook.h"

SorrelLowScanning::SorrelLowScanning(QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint) {
  setObjectName("SorrelLowScanning");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
}

void SorrelLowScanning::SetEvent(uint32_t id, uint32_t severity, const QString& text) {
  m_id = id;
  m_severity = severity;
  m_text = text;
}

void SorrelLowScanning::HandleButton(int, int) {}
