#pragma once
// The interactive multifeed screen; its page and buttons come with the menus.
#include <QDialog>
#include <QString>

class SorrelLowInteractiveMultifeed : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowInteractiveMultifeed(QWidget* parent = nullptr);
  void HandleButton(int, int) {}
  int DocumentCount() const { return m_count; }

 public slots:
  void SetDocumentCount(int count) { m_count = count; }

 signals:
  void RescanNotification();

 private:
  int m_count = 0;
};
