#pragma once
// The paused screen: keeps the event and the count it is given; its page and buttons come with the paused screen.
#include <QDialog>
#include <QString>
#include <cstdint>

class SorrelLowPaused : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowPaused(QWidget* parent = nullptr);
  void SetEvent(uint32_t id, uint32_t severity, const QString& text);
  void SetDocumentCount(int count) { m_count = count; }
  // The paused screen's button handler; nothing yet.
  void HandleButton(int button, int state);
  uint32_t EventId() const { return m_id; }
  uint32_t Severity() const { return m_severity; }
  const QString& Text() const { return m_text; }
  int DocumentCount() const { return m_count; }

 private:
  uint32_t m_id = 0U;
  uint32_t m_severity = 14U;
  QString m_text;
  int m_count = 0;
};
