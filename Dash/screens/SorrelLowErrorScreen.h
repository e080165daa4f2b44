#pragma once
// The error screen: shows the event it is given (and the document count). Its page comes with the error screen.
#include <QDialog>
#include <QString>
#include <cstdint>

class SorrelLowErrorScreen : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowErrorScreen(QWidget* parent = nullptr);
  void ShowEvent(uint32_t id, uint32_t severity, const QString& text);
  uint32_t EventId() const { return m_id; }
  uint32_t Severity() const { return m_severity; }
  const QString& Text() const { return m_text; }
  int DocumentCount() const { return m_count; }

 public slots:
  void SetDocumentCount(int count);

 private:
  uint32_t m_id = 0U;
  uint32_t m_severity = 14U;
  QString m_text;
  int m_count = 0;
};
