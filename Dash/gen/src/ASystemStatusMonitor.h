#pragma once
// The panel's system status monitor: once the scanner is initialised it reports the USB
// host connection and, on network models, Wi-Fi and Ethernet to the GUI actor, then
// waits in its own thread on the platform's status service for changes of the items it
// watches and reports each. USB-only models tell the image-processing controller when a
// USB host connects or disconnects.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Shared/gen/src/ABaseActor.h"
#include "platform/libhealth/SystemStatus.h"
#include "platform/libsettingsstore/Configurator.h"
#include "platform/qp/qpcpp.h"

namespace ASYSTEMSTATUSMONITOR {
enum Signals : QP::QSignal {
  STATUS_MONITOR_READY_SIG = 0x6231,
  STATUS_MONITOR_CHANGE_SIG = 0x6232,
  STATUS_MONITOR_TIMEOUT_SIG = 0x6233,  // a registered name only
};
// The GUI's connection kinds and states (NT_NETWORK_STATUS_SIG data0 and data1).
enum Kind : uint32_t { kUsb = 1U, kWifi = 2U, kEthernet = 3U };
enum State : uint32_t {
  kWifiAccessPoint = 255U,
  kNotShown = 0xFFFFU,
  kWifiNoEssid = 1U,
  kWifiNoAddress = 2U,
};
}  // namespace ASYSTEMSTATUSMONITOR

// What the monitor asks of the platform's status service (SystemStatus); a test puts a
// recorder of the waits in its place.
class StatusService {
 public:
  virtual ~StatusService() = default;
  virtual int EnableEventHandling(const char* client) = 0;
  virtual int Query(int item, bool& value) = 0;
  virtual int Query(int item, std::string& value) = 0;
  // The changed item, or -1 after timeoutMs.
  virtual int WaitForChange(const std::vector<int>& items, int timeoutMs) = 0;
};

class ASystemStatusMonitor : public ABaseActor {
 public:
  static constexpr uint8_t kPriority = 40U;
  static constexpr uint32_t kReplyId = 161U;
  static constexpr unsigned kShortWaits = 30U;
  static constexpr int kShortWaitMs = 1000;
  static constexpr int kLongWaitMs = 10000;

  // service: the status service to use instead of the actor's own (tests).
  explicit ASystemStatusMonitor(StatusService* service = nullptr);
  ~ASystemStatusMonitor() override;

  // Where the reports go: the GUI actor and the "IpcDash" mailbox unless set (tests put
  // recorders there; a null mailbox stands for none). Set before the actor starts.
  static void SetGuiActor(QP::QActive* gui);
  static void SetIpcMailbox(QP::QActive* ipc);

  // The Wi-Fi level of a signal strength text (DashWifiLevel).
  static uint32_t WifiLevel(const std::string& strength);

 private:
  static QP::QState initial(void* const me, QP::QEvt const* const e);
  static QP::QState Top(void* const me, QP::QEvt const* const e);
  static QP::QState WaitingForInit(void* const me, QP::QEvt const* const e);
  static QP::QState ReportInitial(void* const me, QP::QEvt const* const e);
  static QP::QState MonitorSystemStatus(void* const me, QP::QEvt const* const e);

  void Initial();
  void Step();
  void ReportUsb(bool initial);
  void ReportWifi();
  void ReportEthernet();
  void ReportConfigurationActive();
  std::string Setting(const char* key) const;
  void PostGui(QP::QSignal sig, uint32_t data0, uint32_t data1);
  void PostSelf(QP::QSignal sig);

  Configurator m_settings;
  SystemStatus m_status;
  std::unique_ptr<StatusService> m_ownService;
  StatusService* m_service;
  std::vector<int> m_watched;
  unsigned m_waits;
  bool m_networkModel;
};

// Built by StartASystemStatusMonitor (never destroyed: other threads reach it until the process ends).
extern ASystemStatusMonitor* g_pASystemStatusMonitor;
void StartASystemStatusMonitor();
