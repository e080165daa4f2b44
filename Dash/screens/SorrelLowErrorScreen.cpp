#include "Dash/screens/SorrelLowErrorScreen.h"

#include "Dash/screens/DashScreenLook.h"

SorrelLowErrorScreen::SorrelLowErrorScreen(QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint) {
  setObjectName("SorrelLowErrorScreen");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
}

void SorrelLowErrorScreen::ShowEvent(uint32_t id, uint32_t severity, const QString& text) {
  m_id = id;
  m_severity = severity;
  m_text = text;
}

void SorrelLowErrorScreen::SetDocumentCount(int count) { m_count = count; }
