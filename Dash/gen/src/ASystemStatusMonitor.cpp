/*
 * Runs a polling loop as a state machine: the two working states do their job on entry and then
 * post an event to the actor itself, which triggers the next transition. The first pass reads the
 * settings, derives from the model name whether this is a network model and reports the starting
 * status. Each later pass blocks in the status service, rereads the settings and reports what
 * changed. Other messages wait in the actor's queue during that block. The network flag is fixed
 * in the first pass and steers the later ones.
 */
#include "Dash/gen/src/ASystemStatusMonitor.h"

#include <algorithm>
#include <cctype>

#include "Dash/gen/src/ADashGui.h"
#include "Dash/gen/src/AMain.h"
#include "Dash/gen/src/DashActor.h"
#include "Dash/gen/src/DashStatusText.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/gen/src/MailboxPost.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"

namespace {
DebugLogModule g_log("ASystemStatusMonitor.cpp", 0U, false);

QP::QActive* g_gui = nullptr;
QP::QActive* g_ipc = nullptr;
// Tells a mailbox deliberately set to null from one that was not set. The GUI pointer has no such
// flag: null there means the default GUI actor.
bool g_ipcSet = false;

using namespace ASYSTEMSTATUSMONITOR;

// The program's status service: the platform's own.
class SystemStatusService final : public StatusService {
 public:
  // Keeps a reference, so the status object must outlive this adapter. In the monitor it does,
  // because m_status is declared before m_ownService and is therefore destroyed after it.
  explicit SystemStatusService(SystemStatus& status) : m_status(status) {}
  int EnableEventHandling(const char* client) override { return m_status.enableEventHandling(client); }
  int Query(int item, bool& value) override { return m_status.query(item, value); }
  int Query(int item, std::string& value) override { return m_status.query(item, value); }
  int WaitForChange(const std::vector<int>& items, int timeoutMs) override {
    return m_status.waitForChange(items, timeoutMs);
  }

 private:
  SystemStatus& m_status;
};

const std::vector<int> kWatched = {
    SystemStatus::USB_HOST_CONNECTED, SystemStatus::ETH0_CARRIER_DETECTED, SystemStatus::ETH0_IP_ADDRESS,
    SystemStatus::WIFI_ESSID,         SystemStatus::WIFI_IP_ADDRESS,       SystemStatus::WIFI_SIGNAL_STRENGTH,
    SystemStatus::WIFI_LINK_QUALITY,  SystemStatus::WIFI_BITRATE,          SystemStatus::CONFIGURATION_ACTIVE,
};

// Registers a state handler's name for the trace; the # operator turns the argument into text. The
// handlers are private, so the macro works only inside the class's own methods.
#define MONITOR_STATE_DICT(state) \
  QP::QS::fun_dict(reinterpret_cast<void (*)()>(&ASystemStatusMonitor::state), "&ASystemStatusMonitor::" #state)
}  // namespace

ASystemStatusMonitor* g_pASystemStatusMonitor = nullptr;

void StartASystemStatusMonitor() {
  static ASystemStatusMonitor* const actor = [] {
    ASystemStatusMonitor* const made = new ASystemStatusMonitor();
    g_pASystemStatusMonitor = made;
    made->start(ASystemStatusMonitor::kPriority);
    return made;
  }();
  static_cast<void>(actor);
}

// The actor's own service is built even when another is passed in; m_service alone decides which
// one is asked. It is a plain pointer, so a passed service stays the caller's and must outlive the
// actor.
ASystemStatusMonitor::ASystemStatusMonitor(StatusService* service)
    : ABaseActor(Q_STATE_CAST(&ASystemStatusMonitor::initial)),
      m_ownService(std::make_unique<SystemStatusService>(m_status)),
      m_service(service != nullptr ? service : m_ownService.get()),
      m_waits(0U),
      m_networkModel(false) {
  setName("StatusMonitor ");
}

ASystemStatusMonitor::~ASystemStatusMonitor() = default;

void ASystemStatusMonitor::SetGuiActor(QP::QActive* gui) { g_gui = gui; }

void ASystemStatusMonitor::SetIpcMailbox(QP::QActive* ipc) {
  g_ipc = ipc;
  g_ipcSet = true;
}

uint32_t ASystemStatusMonitor::WifiLevel(const std::string& strength) { return DashWifiLevel(strength); }

std::string ASystemStatusMonitor::Setting(const char* key) const {
  std::string value;
  if (m_settings.get(key, value) != 0) value.clear();  // a missing key is an empty value
  return value;
}

void ASystemStatusMonitor::PostGui(QP::QSignal sig, uint32_t data0, uint32_t data1) {
  QP::QActive* const gui = g_gui != nullptr ? g_gui : &ADASHGUI::l_dashgui;
  EStdMsg* const e = Q_NEW(EStdMsg, sig);
  if (e == nullptr) return;  // an empty pool is reported by the framework
  e->data0 = data0;
  e->data1 = data1;
  e->data2 = 0U;
  if (!gui->POST(e, this)) QP::QF::gc(e);  // a full queue is reported by the framework
}

// Sends a bare signal through the actor's own queue. An entry action cannot itself make a
// transition, so the states use this to ask for the next one.
void ASystemStatusMonitor::PostSelf(QP::QSignal sig) {
  QP::QEvt* const e = Q_NEW(QP::QEvt, sig);
  if (e == nullptr) return;  // as above
  if (!POST(e, this)) QP::QF::gc(e);
}

// The GUI gets a state in every case, the controller only on USB models. There a host found
// connected at the initial report is not passed on, but a host found absent is: with no cable at
// start-up the controller gets the disconnected event and the GUI gets kUsb with 0.
void ASystemStatusMonitor::ReportUsb(bool initial) {
  bool connected = false;
  const int result = m_service->Query(SystemStatus::USB_HOST_CONNECTED, connected);
  uint32_t state = 0U;
  // Read at each report, not stored at construction, because pAMailbox is filled by the
  // application start.
  QP::QActive* const ipc = g_ipcSet ? g_ipc : pAMailbox;
  if (result != 0) {
    // A failed query is no disconnection: the indicator shows none, the controller is not told.
    LogTrace(g_log, __LINE__, "USB State query failed ", static_cast<uint32_t>(result), 0U);
  } else if (connected) {
    state = 1U;
    if (!m_networkModel && !initial)
      postToMailboxStd(ipc, this, SHARED_EVENTMGR_NT_EVENT_SIG, EVENT_USB_HOST_CONNECTED, 0U, 0U);
  } else if (!m_networkModel) {
    postToMailboxStd(ipc, this, SHARED_EVENTMGR_NT_EVENT_SIG, EVENT_USB_HOST_DISCONNECTED, 0U, 0U);
  }
  LogTrace(g_log, __LINE__, "USB State:", state, 0U);
  PostGui(ADASHGUI::NT_NETWORK_STATUS_SIG, kUsb, state);
}

// Finds the first thing missing in station mode: no ESSID gives 1, an ESSID without an address
// gives 2, and with both the level comes from the signal strength. The text of the first two
// queries is not used, only whether they succeed. The mode is compared exactly, so a missing key
// or another spelling shows as kNotShown.
void ASystemStatusMonitor::ReportWifi() {
  const std::string mode = Setting(Configurator::ms_wifiModeKey);
  uint32_t state = kNotShown;
  if (mode == "AP") {
    state = kWifiAccessPoint;
  } else if (mode == "STA") {
    std::string text;
    if (m_service->Query(SystemStatus::WIFI_ESSID, text) != 0) {
      state = kWifiNoEssid;
    } else if (m_service->Query(SystemStatus::WIFI_IP_ADDRESS, text) != 0) {
      state = kWifiNoAddress;
    } else {
      std::string strength;
      if (m_service->Query(SystemStatus::WIFI_SIGNAL_STRENGTH, strength) != 0) strength.clear();  // reads as 0
      state = WifiLevel(strength);
    }
  }
  PostGui(ADASHGUI::NT_NETWORK_STATUS_SIG, kWifi, state);
}

// The state counts the steps reached: 0 without a carrier, 1 with a carrier but no address, 2 with
// both. A failed carrier query counts as no carrier. Ethernet is not shown while Wi-Fi is in
// station mode, but it is in access point mode. A missing IP mode reads as empty, which is not
// "OFF", so it counts as enabled.
void ASystemStatusMonitor::ReportEthernet() {
  uint32_t state = kNotShown;
  if (Setting(Configurator::ms_eth0IpModeKey) != "OFF" && Setting(Configurator::ms_wifiModeKey) != "STA") {
    bool carrier = false;
    std::string address;
    if (m_service->Query(SystemStatus::ETH0_CARRIER_DETECTED, carrier) != 0 || !carrier) {
      state = 0U;
    } else if (m_service->Query(SystemStatus::ETH0_IP_ADDRESS, address) != 0) {
      state = 1U;
    } else {
      state = 2U;
    }
  }
  PostGui(ADASHGUI::NT_NETWORK_STATUS_SIG, kEthernet, state);
}

// Only the change to active reaches the GUI; a change to inactive is traced and goes no further.
// Neither the initial report nor the periodic refresh calls this.
void ASystemStatusMonitor::ReportConfigurationActive() {
  bool active = false;
  if (m_service->Query(SystemStatus::CONFIGURATION_ACTIVE, active) != 0) active = false;  // unset: not active
  LogTrace(g_log, __LINE__, "Detected CONFIGURATION_ACTIVE change", active ? 1U : 0U, 0U);
  if (active) PostGui(ADASHGUI::NT_CONFIGURATION_ACTIVE_EVENT_SIG, 0U, 0U);
}

// The order matters: the model comes from the settings, and ReportUsb needs the network flag to
// decide whether to tell the controller.
void ASystemStatusMonitor::Initial() {
  const int enabled = m_service->EnableEventHandling("dashIcons");
  LogTrace(g_log, __LINE__, "EnableSystemEventHandling", static_cast<uint32_t>(enabled), 0U);
  if (m_settings.read() != 0) LogTrace(g_log, __LINE__, "Settings not read", 0U, 0U);  // an empty view
  std::string model = Setting(Configurator::ms_scannerModelKey);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  std::transform(model.begin(), model.end(), model.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  // A W anywhere in the name counts, in either case: "ab1w" becomes "AB1W" and is a network model.
  // An empty or missing name gives a USB model.
  m_networkModel = model.find('W') != std::string::npos;
  LogTrace(g_log, __LINE__, m_networkModel ? "Network model found:" : "USB model found:", model.c_str(), 0U, 0U);
  ReportUsb(true);
  if (m_networkModel) {
    ReportWifi();
    ReportEthernet();
  }
  PostSelf(STATUS_MONITOR_READY_SIG);
}

void ASystemStatusMonitor::Step() {
  // The first 30 waits last at most 1 s each and later ones at most 10 s. Waits ended early by a
  // change count too, so the short phase lasts about 30 s at most. The counter stops at 30 and so
  // cannot wrap back to short waits.
  const int timeout = m_waits < kShortWaits ? kShortWaitMs : kLongWaitMs;
  if (m_waits < kShortWaits) ++m_waits;
  QF_outsideWait(this, true);  // blocked in the status service, not on the framework
  const int item = m_service->WaitForChange(m_watched, timeout);
  QF_outsideWait(this, false);
  // Read after the wait, so the reports below use the settings as they are now and not as they
  // were before the block.
  if (m_settings.read() != 0) LogTrace(g_log, __LINE__, "Settings not read", 0U, 0U);  // the last view stays
  switch (item) {
    case SystemStatus::USB_HOST_CONNECTED:
      LogTrace(g_log, __LINE__, "Detected USB_HOST_CONNECTED change", 0U, 0U);
      ReportUsb(false);
      break;
    case SystemStatus::ETH0_CARRIER_DETECTED:
      LogTrace(g_log, __LINE__, "Detected ETH0_CARRIER_DETECTED change", 0U, 0U);
      ReportEthernet();
      break;
    case SystemStatus::ETH0_IP_ADDRESS:
      LogTrace(g_log, __LINE__, "Detected ETH0_IP_ADDRESS change", 0U, 0U);
      ReportEthernet();
      break;
    case SystemStatus::WIFI_IP_ADDRESS:
      LogTrace(g_log, __LINE__, "Detected WIFI_IP_ADDRESS change", 0U, 0U);
      ReportWifi();
      break;
    case SystemStatus::WIFI_SIGNAL_STRENGTH:
      LogTrace(g_log, __LINE__, "Detected WIFI_SIGNAL_STRENGTH change", 0U, 0U);
      ReportWifi();
      break;
    case SystemStatus::WIFI_LINK_QUALITY:
      LogTrace(g_log, __LINE__, "Detected WIFI_LINK_QUALITY change", 0U, 0U);
      ReportWifi();
      break;
    case SystemStatus::WIFI_BITRATE:
      LogTrace(g_log, __LINE__, "Detected WIFI_BITRATE change", 0U, 0U);
      ReportWifi();
      break;
    case SystemStatus::WIFI_ESSID:
      LogTrace(g_log, __LINE__, "Detected WIFI_ESSID change", 0U, 0U);
      ReportWifi();
      break;
    case SystemStatus::CONFIGURATION_ACTIVE:
      ReportConfigurationActive();
      break;
    default:
      break;  // a time-out (or an item not watched): only the refresh below
  }
  // Settings are not among the watched items, so this refresh is what carries a changed Wi-Fi or
  // IP mode to the GUI, at the latest after one time-out.
  if (m_networkModel) {
    ReportWifi();
    ReportEthernet();
  }
  // Posted after a time-out as well, since this event is what brings the next pass.
  PostSelf(STATUS_MONITOR_CHANGE_SIG);
}

QP::QState ASystemStatusMonitor::initial(void* const me, QP::QEvt const* const) {
  ASystemStatusMonitor* const self = Q_ME(ASystemStatusMonitor);
  LogTrace(g_log, __LINE__, "System Status Monitor: Initial Transition", 0U, 0U);
  QP::QS::obj_dict(self, "g_pASystemStatusMonitor");
  QP::QS::sig_dict(STATUS_MONITOR_CHANGE_SIG, nullptr, "STATUS_MONITOR_CHANGE_SIG");
  QP::QS::sig_dict(STATUS_MONITOR_TIMEOUT_SIG, nullptr, "STATUS_MONITOR_TIMEOUT_SIG");
  MONITOR_STATE_DICT(Top);
  MONITOR_STATE_DICT(ReportInitial);
  MONITOR_STATE_DICT(WaitingForInit);
  MONITOR_STATE_DICT(MonitorSystemStatus);
  // Subscribed before the reply to the main actor: the framework does not keep published events
  // for later subscribers, and WaitingForInit is left only by this signal.
  self->subscribe(SHARED_DASH_NT_SCANNER_INITIALIZED_SIG);
  DashReplyToMain(self, kReplyId);
  return Q_TRAN(&ASystemStatusMonitor::WaitingForInit);
}

// Common parent of the other states. The reserved signals up to Q_INIT_SIG must still be passed to
// top, because the event processor uses them to find superstates and to run entry and exit.
QP::QState ASystemStatusMonitor::Top(void* const me, QP::QEvt const* const e) {
  static_cast<void>(me);
  if (e->sig <= QP::Q_INIT_SIG) return Q_SUPER(&QP::QHsm::top);
  return Q_HANDLED();  // everything the states do not handle is ignored
}

QP::QState ASystemStatusMonitor::WaitingForInit(void* const me, QP::QEvt const* const e) {
  if (e->sig == SHARED_DASH_NT_SCANNER_INITIALIZED_SIG) return Q_TRAN(&ASystemStatusMonitor::ReportInitial);
  return Q_SUPER(&ASystemStatusMonitor::Top);
}

QP::QState ASystemStatusMonitor::ReportInitial(void* const me, QP::QEvt const* const e) {
  ASystemStatusMonitor* const self = Q_ME(ASystemStatusMonitor);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      self->Initial();
      return Q_HANDLED();
    case STATUS_MONITOR_READY_SIG:
      // Filled before the transition, as the entry of the next state waits on this list at once.
      self->m_watched = kWatched;
      return Q_TRAN(&ASystemStatusMonitor::MonitorSystemStatus);
    default:
      break;
  }
  return Q_SUPER(&ASystemStatusMonitor::Top);
}

QP::QState ASystemStatusMonitor::MonitorSystemStatus(void* const me, QP::QEvt const* const e) {
  ASystemStatusMonitor* const self = Q_ME(ASystemStatusMonitor);
  switch (e->sig) {
    case QP::Q_ENTRY_SIG:
      self->Step();
      return Q_HANDLED();
    case STATUS_MONITOR_CHANGE_SIG:
      // A transition to the state itself exits and enters it again, which runs Step once more.
      // Between two passes the queue gets its turn.
      return Q_TRAN(&ASystemStatusMonitor::MonitorSystemStatus);
    default:
      break;
  }
  return Q_SUPER(&ASystemStatusMonitor::Top);
}
