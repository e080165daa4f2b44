#pragma once
// The settings menu (screen code 9): opens the information, calibrations, maintenance and
// operator-log screens; buttons and Cancel go to whichever of them is the active window.
#include "Dash/screens/CMeterValues.h"
#include "Dash/screens/SorrelLowMenuScreen.h"

class SorrelLowCalibrations;
class SorrelLowInformation;
class SorrelLowMaintenance;
class SorrelLowOperatorLog;

class SorrelLowSettings : public SorrelLowMenuScreen {
  Q_OBJECT

 public:
  static constexpr int32_t kInformation = 2, kOperatorLog = 3, kCalibrations = 4, kMaintenance = 5;

  explicit SorrelLowSettings(QWidget* parent = nullptr);
  // The operator log is the screen manager's; handed over, never owned.
  void SetOperatorLog(SorrelLowOperatorLog* log) { m_log = log; }
  void HandleButton(int button) override;
  void ItemActivated() override;
  void Cancel() override;
  virtual void Open();
  virtual void CloseAll();
  void SetMeters(const CMeterValues* meters);

  // Read-only accessors for checks.
  SorrelLowCalibrations* Calibrations() const { return m_calibrations; }
  SorrelLowInformation* Information() const { return m_information; }
  SorrelLowMaintenance* Maintenance() const { return m_maintenance; }
  QWidget* ActiveSubScreen() const { return m_active; }
  bool OpensInformationOnMeters() const { return m_openOnMeters; }

 private:
  void OpenSubScreen(QWidget* screen);
  void BackWhenClosed();

  SorrelLowCalibrations* m_calibrations = nullptr;
  SorrelLowInformation* m_information = nullptr;
  SorrelLowMaintenance* m_maintenance = nullptr;
  SorrelLowOperatorLog* m_log = nullptr;
  QWidget* m_active = nullptr;
  bool m_openOnMeters = false;
};
