#pragma once
// The screens' way to the scanner settings (the settings store) and the system-status
// items. Each object keeps its own settings view, read when it is made and again on
// every new-configuration notice of the main panel dialog; changed settings are applied
// 100 ms after each apply request, so changes made in one step go out together. GUI
// thread only.
#include <QObject>
#include <memory>
#include <string>

#include "platform/libhealth/SystemStatus.h"
#include "platform/libsettingsstore/Configurator.h"

class CNetworkStatus : public QObject {
  Q_OBJECT

 public:
  static constexpr int kApplyDelayMs = 100;

  // Reads the settings and follows the notices of the configuration source (the main
  // panel dialog) when one is registered.
  CNetworkStatus();
  ~CNetworkStatus() override;

  // Traces "CNetworkStatus::apply" with value and applies 100 ms later (one apply per
  // request). Returns 1.
  int RequestApply(int value);
  // The store's get and set (set takes effect for others at the next apply) and the
  // status item's flag query; each returns the library's result (0 success).
  int GetSetting(const char* key, std::string& value) const;
  int SetSetting(const char* key, const char* value);
  int QueryStatus(int item, bool& flag) const;

  // The apply-pending flag: 1 from a request until the deferred apply ran.
  uint8_t ApplyPending() const { return m_applyPending; }

  // The object whose NewConfigurationNotification() every object made afterwards
  // follows (the dialog registers itself; null for none).
  static void SetConfigurationSource(QObject* source);

 signals:
  void ConfigurationChanged();
  void ApplyFinished();

 public slots:
  void ConfigurationChange();
  void DeferredApply();

 private:
  std::unique_ptr<Configurator> m_settings;
  std::unique_ptr<SystemStatus> m_status;
  uint8_t m_applyPending;
};
