#pragma once
// The maintenance counters as a text page: cleaning against its 10000 limit, the feed kit.
#include <QDialog>
#include <cstdint>

#include "Dash/screens/CPerfMeters.h"

class QTextEdit;

class SorrelLowMaintenanceMeters : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowMaintenanceMeters(QWidget* parent = nullptr);
  QTextEdit* Page() const { return m_page; }

 public slots:
  void SetPerfMeterData(const CDashPerfMeterData* data);

 private:
  QTextEdit* m_page;
  uint32_t m_clean = 0U;
  uint32_t m_feedKit = 0U;
};
