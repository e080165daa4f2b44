#pragma once
// The settings screen; its menus come with the menu screens. It is handed the operator log screen.
#include <QDialog>
#include <QString>

class SorrelLowSettings : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowSettings(QWidget* parent = nullptr);
  void SetOperatorLog(QWidget* log) { m_log = log; }
  void Open() {}
  void CloseAll() {}
  void HandleButton(int) {}
  void SetMeters(const void*) {}

 private:
  QWidget* m_log = nullptr;
};
