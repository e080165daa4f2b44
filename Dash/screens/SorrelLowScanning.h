#pragma once
// The scanning screen (screen code 6): what the scanner does, the document count, and
// the Scan button held to suspend multifeed detection for one document.
#include <QDialog>
#include <QString>
#include <cstdint>

class QLabel;

class SorrelLowScanning : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowScanning(QWidget* parent = nullptr);
  // The picture, text, indicator and counter from the current parameters.
  void Refresh();
  void SetEvent(uint32_t id, uint32_t severity, const QString& text);
  void SetCount(int count);
  void ShowComplete();
  void HandleButton(int button, int state);

  // Read-only accessors for checks.
  uint32_t EventId() const { return m_id; }
  int DocumentCount() const { return m_count; }
  QString GraphicResource() const { return m_graphicResource; }

 public slots:
  void DecrementDocumentCount();

 private:
  void SetGraphic(const QString& resource);

  QLabel* m_counter;
  QLabel* m_state;
  QLabel* m_graphic;
  QLabel* m_multifeedDisabled;
  QLabel* m_indicator;
  uint32_t m_id = 0U;
  int m_count = 0;
  QString m_graphicResource;
};
