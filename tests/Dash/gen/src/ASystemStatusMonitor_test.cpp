// The system status monitor with the real settings file and status folder: the
// initial report and each loop step of USB and network models, the Wi-Fi levels and
// Ethernet states, the configuration-active notice, and the waits it asks for. The
// status service's wait is the test's: each step runs when the test hands it an item.
#include "Dash/gen/src/ASystemStatusMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Dash/gen/src/ADashGui.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/EStdMsg.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"
#include "platform/qp/qt/qf_qt.h"
#include "tests/Dash/support/dash_recorder.h"
#include "tests/Dash/support/dash_trace.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/qp/support/framework_fixture.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

using Words = std::vector<std::vector<uint32_t>>;
using namespace ASYSTEMSTATUSMONITOR;
// Lets the monitor run one loop step at a time and checks what it reports. The monitor blocks in
// the wait of SteppedStatus; a test writes settings or status items, hands over an item with Step
// and compares the words received by two recorders, one in the GUI actor's place and one in the
// mailbox's. Settings and items for the initial report have to be written before Begin, which
// returns after that report has been posted. Gui and Ipc empty their recorder, so each comparison
// covers only what came since the one before.
constexpr uint32_t kStatus = ADASHGUI::NT_NETWORK_STATUS_SIG;
constexpr uint32_t kActive = ADASHGUI::NT_CONFIGURATION_ACTIVE_EVENT_SIG;
constexpr uint32_t kEventSig = SHARED_EVENTMGR_NT_EVENT_SIG;

// The platform's status service for queries; its waits return what the test hands over
// (or time out at once while free waits remain) and are recorded.
class SteppedStatus final : public StatusService {
 public:
  int EnableEventHandling(const char* client) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Remembered so that a test can check the name under which the monitor registered.
    m_client = client;
    return 0;
  }
  // Queries go to a status object of this class, while the fixture writes through another one, so
  // the values travel through the real status folder.
  int Query(int item, bool& value) override { return m_status.query(item, value); }
  int Query(int item, std::string& value) override { return m_status.query(item, value); }
  int WaitForChange(const std::vector<int>& items, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The time-out is only recorded, not obeyed: without free waits the call blocks until an item
    // or the shutdown comes.
    m_timeouts.push_back(timeoutMs);
    m_items = items;
    // Wakes Step and AwaitWaits, which watch the number of recorded waits. The same condition
    // variable carries the handed items the other way, hence notify_all.
    m_changed.notify_all();
    // A free wait returns -1 at once, as a time-out does. With 33 of them the 34th wait is the
    // first to block.
    if (m_freeWaits > 0U) {
      --m_freeWaits;
      return -1;
    }
    // Testing the queue in the condition means that an item handed over before the wait began is
    // not lost.
    m_changed.wait(lock, [this] { return m_shutdown || !m_handed.empty(); });
    if (m_shutdown) {
      // Until the actor stops, its steps go on: at a pace its recorders keep up with.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return -1;
    }
    const int item = m_handed.front();
    m_handed.pop_front();
    return item;
  }

  // Hands item to the waiting step and returns once the next wait began (the step's
  // reports are then posted).
  bool Step(int item) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counted under the same lock as the push, so the monitor cannot begin its next wait in
    // between. If the item ends the third wait, Step returns when the fourth is recorded. The
    // monitor must already be waiting, which Begin sees to.
    const size_t waits = m_timeouts.size();
    m_handed.push_back(item);
    m_changed.notify_all();
    // False after five seconds, so a monitor that hangs fails the test and does not block it for
    // good.
    return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_timeouts.size() > waits; });
  }
  // Returns once the monitor waits for the count-th time.
  bool AwaitWaits(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_timeouts.size() >= count; });
  }
  void FreeWaits(unsigned count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_freeWaits = count;
  }
  void Shutdown() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays set: from now on every blocked or later wait ends with -1.
    m_shutdown = true;
    m_changed.notify_all();
  }
  std::vector<int> Timeouts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timeouts;
  }
  std::vector<int> Items() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
  }
  std::string Client() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_client;
  }

 private:
  SystemStatus m_status;
  // Mutable because the const readers have to lock it too.
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<int> m_handed;
  std::vector<int> m_timeouts;
  std::vector<int> m_items;
  std::string m_client;
  unsigned m_freeWaits = 0U;
  bool m_shutdown = false;
};

class ASystemStatusMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    QP::QF::init();
    QP::QF::poolInit(m_small, sizeof m_small, 16U);
    QP::QF::psInit(m_subscribers, 1024U);
    DebugLogInit(m_trace.data(), static_cast<uint32_t>(m_trace.size()), kDebugLogChannels);
    // The recorders are in place before the monitor starts, since it reports as soon as it hears
    // that the scanner is initialised.
    ASystemStatusMonitor::SetGuiActor(&m_gui);
    ASystemStatusMonitor::SetIpcMailbox(&m_ipc);
    m_gui.Start(10U);
    m_ipc.Start(11U);
    QF_startWaitingActors();
  }
  void TearDown() override {
    // Comes first, because the monitor may be blocked in its wait and could not stop. It is then
    // stopped before the recorders, as its remaining steps can still post to them.
    m_service.Shutdown();
    m_monitor.stop();
    m_gui.stop();
    m_ipc.stop();
    ASystemStatusMonitor::SetGuiActor(nullptr);
    DebugLogClear();
    QP::QS::filterOff(QP::QS_ALL_RECORDS);
    for (const auto& report : assert_recorder::Reports()) ADD_FAILURE() << report.first << " " << report.second;
  }
  void Settings(const std::vector<std::pair<const char*, const char*>>& keys) {
    Configurator store;
    // The stored settings are read before the change, so keys that are not named keep their
    // values. A later call can thus set only the modes and leave SCANNER_MODEL alone.
    ASSERT_EQ(store.read(), 0);
    for (const auto& key : keys) ASSERT_EQ(store.set(key.first, key.second), 0);
    ASSERT_EQ(store.apply(false), 0);
  }
  void Item(int item, const std::string& value) { ASSERT_EQ(m_status.set(item, value, true), 0); }
  // Starts the monitor and tells it the scanner is initialised; returns once it waits.
  void Begin() {
    m_monitor.start(ASystemStatusMonitor::kPriority);
    // Publishing reaches only actors that have already subscribed, so the monitor must have
    // finished its start before the signal goes out.
    ASSERT_TRUE(QF_waitIdle(5000U));
    EStdMsg* const e = Q_NEW(EStdMsg, SHARED_DASH_NT_SCANNER_INITIALIZED_SIG);
    e->data0 = e->data1 = e->data2 = 0U;
    QP::QF::publish_(e, nullptr);
    // The first wait begins after the initial report, so that report is posted when Begin returns.
    ASSERT_TRUE(m_service.AwaitWaits(1U));
  }
  // What the GUI and the mailbox got since the last call.
  Words Gui() {
    // Waits for the recorder to catch up before its words are read; clearing it afterwards keeps
    // them out of the next comparison.
    EXPECT_TRUE(m_gui.Sync());
    Words words = m_gui.Words();
    m_gui.Clear();
    return words;
  }
  Words Ipc() {
    EXPECT_TRUE(m_ipc.Sync());
    Words words = m_ipc.Words();
    m_ipc.Clear();
    return words;
  }

  PanelTestApp m_app{PanelTestApp::Mode::Headless};
  ScannerTestSettings m_settings;
  alignas(8) char m_small[256 * 16];
  QP::QSubscrList m_subscribers[1024];
  std::vector<uint8_t> m_trace = std::vector<uint8_t>(kDebugLogTraceBufferSize);
  DashRecorder m_gui;
  DashRecorder m_ipc;
  SystemStatus m_status;
  SteppedStatus m_service;
  // Declared after the service whose address it gets, so the service is built first and destroyed
  // last.
  ASystemStatusMonitor m_monitor{&m_service};
};

TEST_F(ASystemStatusMonitorTest, UsbModelWithNoHostAtStartTellsTheControllerAndFollowsTheHost) {
  Settings({{"SCANNER_MODEL", "u1"}});
  Item(SystemStatus::USB_HOST_CONNECTED, "0");
  Begin();
  EXPECT_EQ(Gui(), (Words{{kStatus, kUsb, 0U}}));
  EXPECT_EQ(Ipc(), (Words{{kEventSig, EVENT_USB_HOST_DISCONNECTED, 0U}}));
  // Written before the step, because the item handed over says only what changed; the monitor
  // queries the value itself.
  Item(SystemStatus::USB_HOST_CONNECTED, "1");
  ASSERT_TRUE(m_service.Step(SystemStatus::USB_HOST_CONNECTED));
  EXPECT_EQ(Gui(), (Words{{kStatus, kUsb, 1U}}));
  EXPECT_EQ(Ipc(), (Words{{kEventSig, EVENT_USB_HOST_CONNECTED, 0U}}));
  ASSERT_TRUE(m_service.Step(-1));  // a time-out: nothing on a USB model
  EXPECT_EQ(Gui(), Words{});
  EXPECT_EQ(Ipc(), Words{});
  const std::string trace = DashTraceText();
  // The setting was written as "u1" and is traced in upper case.
  EXPECT_EQ(DashTraceCount(trace, "USB model found:U1"), 1U) << trace;
  EXPECT_EQ(DashTraceCount(trace, "Detected USB_HOST_CONNECTED change"), 1U) << trace;
  EXPECT_EQ(DashTraceCount(trace, "EnableSystemEventHandling"), 1U) << trace;
  EXPECT_EQ(m_service.Client(), "dashIcons");
  // The whole list of watched items, compared in the order in which the monitor passes it.
  EXPECT_EQ(m_service.Items(), (std::vector<int>{0, 1, 2, 12, 3, 9, 10, 11, 17}));
}

TEST_F(ASystemStatusMonitorTest, UsbModelWithAHostAtStartSaysNothingUntilItLeaves) {
  Settings({{"SCANNER_MODEL", "u1"}});
  Item(SystemStatus::USB_HOST_CONNECTED, "1");
  Begin();
  EXPECT_EQ(Gui(), (Words{{kStatus, kUsb, 1U}}));
  // A host that is there from the start is shown on the panel but not told to the controller,
  // which hears only of its absence or of later changes.
  EXPECT_EQ(Ipc(), Words{});
  Item(SystemStatus::USB_HOST_CONNECTED, "0");
  ASSERT_TRUE(m_service.Step(SystemStatus::USB_HOST_CONNECTED));
  EXPECT_EQ(Gui(), (Words{{kStatus, kUsb, 0U}}));
  EXPECT_EQ(Ipc(), (Words{{kEventSig, EVENT_USB_HOST_DISCONNECTED, 0U}}));
}

TEST_F(ASystemStatusMonitorTest, AFailedUsbQueryShowsNoHostAndTellsTheControllerNothing) {
  Settings({{"SCANNER_MODEL", "u1"}});
  Begin();  // the item was never set
  EXPECT_EQ(Gui(), (Words{{kStatus, kUsb, 0U}}));
  // The panel sees the same 0 as with no host, but the controller gets no disconnect event, since
  // a failed query does not prove that the host is gone.
  EXPECT_EQ(Ipc(), Words{});
  EXPECT_EQ(DashTraceCount(DashTraceText(), "USB State query failed "), 1U);
}

TEST_F(ASystemStatusMonitorTest, NetworkModelReportsWifiAndEthernetAfterEveryWaitAndNeverTellsTheController) {
  Settings({{"SCANNER_MODEL", "w2"}, {"WIFI_MODE", "AP"}, {"ETH0_IP_MODE", "DHCP"}});
  Item(SystemStatus::USB_HOST_CONNECTED, "0");
  Item(SystemStatus::ETH0_CARRIER_DETECTED, "1");
  Item(SystemStatus::ETH0_IP_ADDRESS, "10.0.0.2");
  Begin();
  // In "AP" mode Wi-Fi reports 255; Ethernet with a carrier and an address under "DHCP" reports 2.
  EXPECT_EQ(Gui(), (Words{{kStatus, kUsb, 0U}, {kStatus, kWifi, 255U}, {kStatus, kEthernet, 2U}}));
  ASSERT_TRUE(m_service.Step(-1));
  // A time-out repeats the Wi-Fi and Ethernet states on a network model, but not the USB state.
  EXPECT_EQ(Gui(), (Words{{kStatus, kWifi, 255U}, {kStatus, kEthernet, 2U}}));
  Item(SystemStatus::USB_HOST_CONNECTED, "1");
  ASSERT_TRUE(m_service.Step(SystemStatus::USB_HOST_CONNECTED));
  EXPECT_EQ(Gui(), (Words{{kStatus, kUsb, 1U}, {kStatus, kWifi, 255U}, {kStatus, kEthernet, 2U}}));
  ASSERT_TRUE(m_service.Step(SystemStatus::ETH0_CARRIER_DETECTED));
  // Ethernet comes twice: first for the change itself, then in the report that follows every wait.
  EXPECT_EQ(Gui(), (Words{{kStatus, kEthernet, 2U}, {kStatus, kWifi, 255U}, {kStatus, kEthernet, 2U}}));
  // USB was absent at the start and connected later, yet the controller heard of neither: on a
  // network model only the panel is told.
  EXPECT_EQ(Ipc(), Words{});
  EXPECT_EQ(DashTraceCount(DashTraceText(), "Network model found:W2"), 1U);
}

TEST_F(ASystemStatusMonitorTest, WifiAndEthernetStatesFollowModesAndItems) {
  Settings({{"SCANNER_MODEL", "w2"}, {"WIFI_MODE", "STA"}, {"ETH0_IP_MODE", "DHCP"}});
  Item(SystemStatus::USB_HOST_CONNECTED, "1");
  Begin();
  // In "STA": no ESSID yet, then no address, then the strength's level; Ethernet is not shown.
  EXPECT_EQ(Gui(), (Words{{kStatus, kUsb, 1U}, {kStatus, kWifi, kWifiNoEssid}, {kStatus, kEthernet, kNotShown}}));
  Item(SystemStatus::WIFI_ESSID, "office");
  ASSERT_TRUE(m_service.Step(SystemStatus::WIFI_ESSID));
  // Wi-Fi is listed twice, once for the changed item and once for the report after the wait.
  EXPECT_EQ(Gui(), (Words{{kStatus, kWifi, kWifiNoAddress}, {kStatus, kWifi, kWifiNoAddress},
                          {kStatus, kEthernet, kNotShown}}));
  // No step follows this write; the first strength change below is what makes the monitor see the
  // address.
  Item(SystemStatus::WIFI_IP_ADDRESS, "10.0.0.3");
  const struct {
    const char* strength;
    uint32_t level;
  } levels[] = {{"77", 6U}, {"52", 5U}, {"51", 4U}, {"27", 4U}, {"26", 3U}, {"abc", 3U}, {"-5", 6U}};
  for (const auto& row : levels) {
    SCOPED_TRACE(row.strength);
    Item(SystemStatus::WIFI_SIGNAL_STRENGTH, row.strength);
    ASSERT_TRUE(m_service.Step(SystemStatus::WIFI_SIGNAL_STRENGTH));
    EXPECT_EQ(Gui(), (Words{{kStatus, kWifi, row.level}, {kStatus, kWifi, row.level}, {kStatus, kEthernet, kNotShown}}));
  }
  // Modes read afresh after every wait.
  const struct {
    const char* wifi;
    const char* eth;
    const char* carrier;
    uint32_t wifiState, ethState;
  } modes[] = {
      {"AP", "OFF", "1", 255U, kNotShown},  // "OFF" whatever the carrier
      {"AP", "DHCP", "0", 255U, 0U},
      {"OFF", "DHCP", "1", kNotShown, 2U},
  };
  for (const auto& row : modes) {
    SCOPED_TRACE(std::string(row.wifi) + " " + row.eth);
    Settings({{"WIFI_MODE", row.wifi}, {"ETH0_IP_MODE", row.eth}});
    Item(SystemStatus::ETH0_CARRIER_DETECTED, row.carrier);
    Item(SystemStatus::ETH0_IP_ADDRESS, "10.0.0.2");
    // A time-out is enough to bring out the new modes. In the second row the address is still set,
    // but without a carrier Ethernet reports 0; in the third, Ethernet is shown again once Wi-Fi
    // is "OFF".
    ASSERT_TRUE(m_service.Step(-1));
    EXPECT_EQ(Gui(), (Words{{kStatus, kWifi, row.wifiState}, {kStatus, kEthernet, row.ethState}}));
  }
}

TEST_F(ASystemStatusMonitorTest, ConfigurationActiveIsForwardedOnlyWhenSet) {
  Settings({{"SCANNER_MODEL", "u1"}});
  Item(SystemStatus::USB_HOST_CONNECTED, "1");
  Begin();
  // Throws away the initial report, so the next comparison holds only the notice.
  Gui();
  Item(SystemStatus::CONFIGURATION_ACTIVE, "1");
  ASSERT_TRUE(m_service.Step(SystemStatus::CONFIGURATION_ACTIVE));
  EXPECT_EQ(Gui(), (Words{{kActive, 0U, 0U}}));
  Item(SystemStatus::CONFIGURATION_ACTIVE, "0");
  ASSERT_TRUE(m_service.Step(SystemStatus::CONFIGURATION_ACTIVE));
  EXPECT_EQ(Gui(), Words{});
  // Both changes are traced, though only the one to "1" was forwarded.
  EXPECT_EQ(DashTraceCount(DashTraceText(), "Detected CONFIGURATION_ACTIVE change"), 2U);
}

TEST_F(ASystemStatusMonitorTest, TheFirst30WaitsAreShortThenLong) {
  Settings({{"SCANNER_MODEL", "u1"}});
  // Set before Begin, because the monitor makes its first wait during that call.
  m_service.FreeWaits(33U);
  Begin();
  ASSERT_TRUE(m_service.AwaitWaits(34U));
  std::vector<int> want(30U, 1000);
  // Resizing keeps the 30 short waits and fills only the four new places with 10000.
  want.resize(34U, 10000);
  EXPECT_EQ(m_service.Timeouts(), want);
}

TEST_F(ASystemStatusMonitorTest, WifiLevelComparesUnsigned) {
  // The rows sit on both sides of each limit: 26 gives 3 and 27 gives 4, 51 gives 4 and 52 gives
  // 5, 76 gives 5 and 77 gives 6. Text without a number gives the lowest level, as "0" does. "-5"
  // taken as unsigned is 4294967291, far above 77, and so gives 6.
  const struct {
    const char* text;
    uint32_t level;
  } rows[] = {{"100", 6U}, {"77", 6U}, {"76", 5U}, {"52", 5U}, {"51", 4U}, {"27", 4U}, {"26", 3U},
              {"0", 3U},   {"", 3U},   {"abc", 3U}, {"5x", 3U}, {"-", 3U},  {"-5", 6U}, {"-0", 3U}};
  for (const auto& row : rows) EXPECT_EQ(ASystemStatusMonitor::WifiLevel(row.text), row.level) << row.text;
  // Every prefix of a long number, up to one that wraps past 32 bits (2^32 + 5 reads as 5).
  const std::string wide = "-4294967301";
  // Starts with the empty text and the lone minus sign and ends with all 11 characters. Only the
  // range is checked: whatever the number wraps to, the level stays within 3 to 6.
  for (size_t n = 0; n <= wide.size(); ++n) {
    const uint32_t level = ASystemStatusMonitor::WifiLevel(wide.substr(0, n));
    EXPECT_GE(level, 3U) << n;
    EXPECT_LE(level, 6U) << n;
  }
  // 4294967301 less 2^32 is 5, which is below 27. With the minus sign the same wrap leaves -5,
  // which is 4294967291 unsigned and gives the highest level.
  EXPECT_EQ(ASystemStatusMonitor::WifiLevel("4294967301"), 3U);
  EXPECT_EQ(ASystemStatusMonitor::WifiLevel("-4294967301"), 6U);
}

}  // namespace
