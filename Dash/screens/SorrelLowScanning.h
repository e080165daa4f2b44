#pragma once
// The scanning screen: keeps the event and the count it is given and whether it shows the completion display; its page,
// icons and buttons come with the scanning screen.
#include <QDialog>
#include <QString>
#include <cstdint>

class SorrelLowScanning : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowScanning(QWidget* parent = nullptr);
  void SetEvent(uint32_t id, uint32_t severity, const QString& text);
  void SetDocumentCount(int count) { m_count = count; }
  void ShowCompletion() { m_completion = true; }
  void RefreshIcons() {}
  void HandleButton(int button, int state);
  uint32_t EventId() const { return m_id; }
  int DocumentCount() const { return m_count; }
  bool ShowsCompletion() const { return m_completion; }

 public slots:
  void DecrementDocumentCount() { --m_count; }

 private:
  uint32_t m_id = 0U;
  uint32_t m_severity = 14U;
  QString m_text;
  int m_count = 0;
  bool m_completion = false;
};
