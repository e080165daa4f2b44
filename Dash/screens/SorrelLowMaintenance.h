#pragma once
// The maintenance menu: the counters page and the resets of the cleaning and feed-kit
// meters; its picture warns once cleaning is due.
#include "Dash/screens/SorrelLowMenuScreen.h"

class SorrelLowMaintenanceMeters;
class SorrelLowResetMeter;

class SorrelLowMaintenance : public SorrelLowMenuScreen {
  Q_OBJECT

 public:
  static constexpr int32_t kMeters = 94, kClean = 96, kFeedKit = 97;
  static constexpr uint32_t kCleanMeter = 65U, kFeedKitMeter = 66U;

  explicit SorrelLowMaintenance(QWidget* parent = nullptr);
  void HandleButton(int button) override;
  void ItemActivated() override;
  void Cancel() override;

  // Read-only accessors for checks.
  SorrelLowMaintenanceMeters* MetersPage() const { return m_meters; }
  SorrelLowResetMeter* ResetMenu() const { return m_reset; }
  QString GraphicResource() const { return m_graphicResource; }

 public slots:
  void OnPerfMeterUpdate();

 private:
  void BackWhenClosed();

  SorrelLowMaintenanceMeters* m_meters = nullptr;
  SorrelLowResetMeter* m_reset = nullptr;
  QString m_graphicResource;
};
