// The panel's readers of events from its links (the state machine and the GUI actor):
// every prefix of a valid message and every byte flipped, rebuilt as the mailbox actor
// rebuilds it (a pool block of the size that came) and published to both.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Dash/external/src/DashLights.h"
#include "Dash/gen/src/ADash.h"
#include "Dash/gen/src/ADashGui.h"
#include "Dash/gen/src/DashGuiBridge.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"
#include "platform/qp/qt/qf_qt.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/Dash/support/published_message.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/damaged_input.h"

namespace {

// Counts the dialog calls; user names are checked for their bound.
class CountingTarget : public DashGuiTarget {
 public:
  size_t calls = 0U;
  size_t meters = 0U;
  size_t longestName = 0U;
  void ShowScreen(int32_t) override { ++calls; }
  void SetSequenceCount(int32_t) override { ++calls; }
  void ShowProgress(uint32_t, uint32_t, uint32_t) override { ++calls; }
  void ButtonEvent(int, int) override { ++calls; }
  void LoadLanguage(int32_t) override { ++calls; }
  void EventNotification(uint32_t, uint32_t, const QString& text) override {
    ++calls;
    EXPECT_LE(text.size(), 127);
  }
  void ClearEvent(uint32_t) override { ++calls; }
  void PopulateProfile(const uint8_t*) override { ++calls; }
  void CaptureScreen() override { ++calls; }
  void ShowShutdown() override { ++calls; }
  void SetMeters(const CMeterValues*) override {
    ++calls;
    ++meters;
  }
  void SetPerfMeters(uint32_t, uint32_t) override { ++calls; }
  void RegisterUser(const char* name) override { Name(name); }
  void UnregisterUser(const char* name) override { Name(name); }
  void ShowLock() override { ++calls; }
  void OnLockNotification(const CLockNotification*) override { ++calls; }
  void CalibrationRequested() override { ++calls; }
  void NotifyNewConfiguration() override { ++calls; }
  void StatusChange(uint32_t, uint32_t) override { ++calls; }

 private:
  void Name(const char* name) {
    ++calls;
    longestName = std::max(longestName, std::strlen(name));
  }
};

class ADashDamagedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    QP::QF::init();
    QP::QF::poolInit(m_small, sizeof m_small, 16U);
    QP::QF::poolInit(m_medium, sizeof m_medium, 2048U);
    QP::QF::psInit(m_subscribers, 1024U);
    DebugLogInit(m_trace.data(), static_cast<uint32_t>(m_trace.size()), kDebugLogChannels);
    // Light writes are only counted: a release build would write the real sysfs.
    DashSetTextFileWriter([this](const std::string&, const std::string&) { ++m_lightWrites; });
    DashGuiBridgeSetTarget(&m_target);
    ADASHGUI::l_dashgui.start(ADashGui::kPriority, nullptr, 0U, nullptr, 0U);
    m_dash.start(ADash::kPriority);
    QF_startWaitingActors();
    Deliver();
  }
  void TearDown() override {
    m_dash.stop();
    ADASHGUI::l_dashgui.stop();
    DashGuiBridgeSetTarget(nullptr);
    DashSetTextFileWriter({});
    DebugLogClear();
    QP::QS::filterOff(QP::QS_ALL_RECORDS);
    for (const auto& report : assert_recorder::Reports()) ADD_FAILURE() << report.first << " " << report.second;
  }
  static void Deliver() { DeliverUntilIdle(); }
  static void Publish(const char* data, size_t size) { PublishWholeMessage(data, size); }

  PanelTestApp m_app{PanelTestApp::Mode::Headless};
  ScannerTestSettings m_settings;
  alignas(8) char m_small[128 * 16];
  alignas(8) char m_medium[32 * 2048];
  QP::QSubscrList m_subscribers[1024];
  std::vector<uint8_t> m_trace = std::vector<uint8_t>(kDebugLogTraceBufferSize);
  CountingTarget m_target;
  std::atomic<unsigned> m_lightWrites{0U};
  ADash m_dash;
};

std::string Message(uint16_t sig, size_t size, uint8_t fill) {
  std::string bytes(size, static_cast<char>(fill));
  std::memcpy(&bytes[0], &sig, sizeof sig);
  bytes[2] = bytes[3] = 0;
  return bytes;
}

TEST_F(ADashDamagedTest, EveryPrefixAndFlippedByteOfTheLinkMessagesIsReadSafely) {
  std::string lock = Message(SHARED_DASH_NT_LOCK_NOTIFICATION_SIG, 70U, 0U);
  std::memcpy(&lock[6], "host-7", 6U);
  std::string event = Message(SHARED_DASH_NT_EVENT_SIG, 268U, 0x41U);  // no zero text unit
  std::string setup = Message(SHARED_DASH_RQ_SETUP_SIG, 40U, 0x02U);
  std::string dateTime = Message(SHARED_DASH_DI_SET_DATE_TIME_SIG, 10U, 0U);
  const uint8_t when[] = {13U, 47U, 6U, 15U, 0xEFU, 0x07U};
  std::memcpy(&dateTime[4], when, sizeof when);
  std::string user = Message(SHARED_DASH_NT_USER_REGISTERED_SIG, 4U + 64U, 'u');  // no terminating zero
  std::string clear = Message(SHARED_DASH_DI_CLEAR_EVENTS_SIG, 124U, 0U);
  std::string populate = Message(SHARED_DASH_DI_POPULATE_SIG, 5U, 3U);
  std::string meters = Message(SHARED_DASH_RP_METERS_SIG, 44U, 0xFFU);  // every value at its largest
  // The state machine reaches Idle first, so the set-up request is handled.
  Publish(Message(SHARED_DASH_NT_SCANNER_INITIALIZED_SIG, 16U, 0U).data(), 16U);
  for (const std::string* valid : {&lock, &event, &setup, &dateTime, &user, &clear, &populate, &meters}) {
    SCOPED_TRACE(static_cast<unsigned>(static_cast<uint8_t>((*valid)[0]) | (static_cast<uint8_t>((*valid)[1]) << 8)));
    FeedDamagedInput(*valid, DamagedInputEnd::kExact, [](char* data, size_t size) { Publish(data, size); });
  }
  EXPECT_GT(m_target.calls, 0U);
  EXPECT_GT(m_target.meters, 0U);  // the whole reply and its damaged forms of full length
  EXPECT_EQ(m_target.longestName, 64U);
}

}  // namespace
