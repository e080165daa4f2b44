#pragma once
// The idle screen with the user's profiles; it comes with the user events. Loading a user fails until then.
#include <QDialog>
#include <QString>

class SorrelLowIdleWithProfiles : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowIdleWithProfiles(QWidget* parent = nullptr);
  int LoadUserProfiles(const char*) { return 0; }
  void ShowProfile(int) {}
  void HandleButton(int, int) {}
};
