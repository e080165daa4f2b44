#pragma once
// The error screen: the scanner's current event as a picture chosen by id and severity,
// its text, and during calibration runs the document count.
#include <QDialog>
#include <QString>
#include <cstdint>

class QLabel;

class SorrelLowErrorScreen : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowErrorScreen(QWidget* parent = nullptr);
  void ShowEvent(uint32_t id, uint32_t severity, const QString& text);

  // Read-only accessors for checks.
  uint32_t EventId() const { return m_id; }
  QString GraphicResource() const { return m_graphicResource; }

 public slots:
  void SetDocumentCount(int count);

 private:
  QLabel* m_msg;
  QLabel* m_graphic;
  QLabel* m_counter;
  QLabel* m_counterGraphic;
  uint32_t m_id = 0U;
  QString m_graphicResource;
};
