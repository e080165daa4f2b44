#pragma once
// The common base of the panel's menu screens: a picture (or a message) in the upper part
// and a three-row menu in the lower part, driven by Up, Down, Scan and Cancel.
#include <QDialog>
#include <QString>
#include <cstdint>

#include "Dash/screens/DashScreenLook.h"

class QLabel;
class NMenu;

class SorrelLowMenuScreen : public QDialog {
  Q_OBJECT

 public:
  explicit SorrelLowMenuScreen(QWidget* parent = nullptr);
  ~SorrelLowMenuScreen() override;

  // 0 Up and 3 Down move the selection, 1 Scan and 5 confirm, 6 Cancel cancels.
  virtual void HandleButton(int button);
  // Scan on the highlighted item.
  virtual void ItemActivated() = 0;
  // Hides the screen.
  virtual void Cancel();

  void SetGraphic(const QString& resource);
  void SetMessage(const QString& text);
  void AddItem(const QString& text, int32_t id, int32_t type, int32_t state);
  int32_t CurrentItemId() const;
  void SelectItem(int32_t id);
  void MoveSelection(int direction);

  // Read-only accessors for checks.
  NMenu* Menu() const { return m_menu; }
  QLabel* Graphic() const { return m_graphic; }

 private:
  QLabel* m_graphic;
  NMenu* m_menu;
};
