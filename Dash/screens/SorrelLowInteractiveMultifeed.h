#pragma once
// The interactive-multifeed menu: after a multifeed stop the operator accepts the
// document or rescans it; Cancel answers too. A counter shows the documents scanned.
#include "Dash/screens/SorrelLowMenuScreen.h"

class QLabel;

class SorrelLowInteractiveMultifeed : public SorrelLowMenuScreen {
  Q_OBJECT

 public:
  static constexpr int32_t kHeading = 0, kAccept = 100, kRescan = 101;

  explicit SorrelLowInteractiveMultifeed(QWidget* parent = nullptr);
  void ItemActivated() override;
  void Cancel() override;
  // The screen manager passes the button's state too; the menu acts on the code alone.
  void HandleButton(int button, int /*state*/) { SorrelLowMenuScreen::HandleButton(button); }
  using SorrelLowMenuScreen::HandleButton;

  // Read-only accessors for checks.
  QLabel* Counter() const { return m_counter; }
  QLabel* CounterGraphic() const { return m_counterGraphic; }

 public slots:
  void SetDocumentCount(int count);

 signals:
  void RescanNotification();

 private:
  QLabel* m_counterGraphic;
  QLabel* m_counter;
};
