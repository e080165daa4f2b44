#include "Dash/screens/SorrelLowOperatorLog.h"

#include "Dash/screens/DashScreenLook.h"

SorrelLowOperatorLog::SorrelLowOperatorLog(QWidget* parent) : QDialog(parent, Qt::FramelessWindowHint) {
  setObjectName("SorrelLowOperatorLog");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
}

void SorrelLowOperatorLog::AddEntry(uint32_t id, const QString& text) { m_entries.push_back(Entry{id, text}); }
