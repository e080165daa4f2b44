#pragma once
// The paused screen (screen code 4): the reason the transport stopped as picture and text,
// the document count, and Down into the document-handling menu.
#include <QDialog>
#include <QString>
#include <cstdint>

class QLabel;
class SorrelLowDocumentHandling;

class SorrelLowPaused : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowPaused(QWidget* parent = nullptr);
  void SetEvent(uint32_t id, uint32_t severity, const QString& text);
  void HandleButton(int button, int state);

  // Read-only accessors for checks.
  uint32_t EventId() const { return m_id; }
  int DocumentCount() const { return m_count; }
  QString GraphicResource() const { return m_graphicResource; }
  SorrelLowDocumentHandling* DocumentHandling() const { return m_documentHandling; }

 public slots:
  void SetDocumentCount(int count);

 private:
  void SetGraphic(const QString& resource);

  QLabel* m_state;
  QLabel* m_graphic;
  QLabel* m_indicator;
  QLabel* m_counterGraphic;
  QLabel* m_counter;
  SorrelLowDocumentHandling* m_documentHandling = nullptr;
  uint32_t m_id = 0U;
  int m_count = 0;
  QString m_graphicResource;
};

// The text shown in place of the event's own for the events that ask to close the cover
// and clear the paper path (also the error screen's).
bool DashShowsCloseCover(uint32_t id);
