#include "Dash/screens/SorrelLowPaused.h"

#include "Dash/screens/DashScreenLook.h"

SorrelLowPaused::SorrelLowPaused(QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint) {
  setObjectName("SorrelLowPaused");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
}

void SorrelLowPaused::SetEvent(uint32_t id, uint32_t severity, const QString& text) {
  m_id = id;
  m_severity = severity;
  m_text = text;
}

void SorrelLowPaused::HandleButton(int, int) {}
