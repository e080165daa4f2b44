// The button monitor on the scripted key device: the device information it sends once
// the device is found, the key table it hands presses and releases through, and its
// staying put when there is no device.
#include "Dash/gen/src/AButtonMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Dash/gen/src/AButton.h"
#include "Shared/common/src/DebugLog.h"
#include "platform/qp/qs.h"
#include "platform/qp/qt/qf_qt.h"
#include "tests/Dash/support/dash_recorder.h"
#include "tests/Dash/support/dash_trace.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/Dash/support/scripted_button_input.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/qp/support/framework_fixture.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

using Words = std::vector<std::vector<uint32_t>>;
constexpr uint32_t kEvent = ABUTTON::BUTTON_NT_BUTTON_EVENT_SIG;
constexpr uint32_t kInfo = ABUTTON::BUTTON_NT_CAP_SENSE_INFO_SIG;

class AButtonMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    QP::QF::init();
    // QP wants its event pools registered in ascending block size and picks the first that fits.
    // The device information takes at least 272 bytes and so comes from the 512-byte pool.
    QP::QF::poolInit(m_small, sizeof m_small, 16U);
    QP::QF::poolInit(m_large, sizeof m_large, 512U);
    QP::QF::psInit(m_subscribers, 1024U);
    DebugLogInit(m_trace.data(), static_cast<uint32_t>(m_trace.size()), kDebugLogChannels);
    // The monitor posts to this actor, so it is set and started before any test starts the
    // monitor.
    AButtonMonitor::SetButtonActor(&m_button);
    m_button.Start(10U);
    QF_startWaitingActors();
  }
  void TearDown() override {
    if (m_started) {
      // The monitor may be inside a key read, so the read is told to end and the input is shut
      // down before the actor is stopped. The button actor goes afterwards, because the monitor
      // posts to it.
      m_monitor.StopReading();
      m_input.Shutdown();
      m_monitor.stop();
    }
    m_button.stop();
    AButtonMonitor::SetButtonActor(nullptr);
    DebugLogClear();
    QP::QS::filterOff(QP::QS_ALL_RECORDS);
    // An assertion raised in an actor's thread does not fail the test by itself; the recorded ones
    // are turned into failures here.
    for (const auto& report : assert_recorder::Reports()) ADD_FAILURE() << report.first << " " << report.second;
  }
  // Starting is left to the test so that it can script the input first, because the device search
  // begins with the monitor. The flag tells TearDown whether there is a monitor to stop.
  void Start() {
    m_monitor.start(AButtonMonitor::kPriority);
    m_started = true;
  }
  // Waits until the button actor has at least count records.
  bool Await(size_t count) {
    // Records arrive from another thread, so the count is polled; after 5 seconds the result is
    // false and the caller's assertion reports it instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m_button.Records().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  static ScriptedButtonInput::Device KeyDevice(const std::string& name) {
    ScriptedButtonInput::Device device;
    device.kind = ScriptedButtonInput::Kind::Present;
    // The order is name, bus, vendor and product; 0x5D with 0x67 is the pair the search accepts.
    device.identity = ButtonInput::Identity{name, 0x18, 0x5D, 0x67};
    return device;
  }

  PanelTestApp m_app{PanelTestApp::Mode::Headless};
  ScannerTestSettings m_settings;
  alignas(8) char m_small[256 * 16];
  alignas(8) char m_large[16 * 512];
  QP::QSubscrList m_subscribers[1024];
  std::vector<uint8_t> m_trace = std::vector<uint8_t>(kDebugLogTraceBufferSize);
  DashRecorder m_button;
  ScriptedButtonInput m_input;
  // The monitor is built on m_input and so must be declared after it.
  AButtonMonitor m_monitor{m_input};
  bool m_started = false;
};

TEST_F(AButtonMonitorTest, TheFoundDeviceIsAnnouncedWithItsNameCutTo255Characters) {
  m_input.SetDevice(4, KeyDevice(std::string(300, 'k')));
  Start();
  ASSERT_TRUE(Await(1U));
  const auto info = m_button.Records()[0];
  ASSERT_EQ(info.sig, kInfo);
  // The size is checked before the bytes are copied into an event object, so that a short record
  // fails here.
  ASSERT_GE(info.bytes.size(), 272U);
  ECapSenseInfo copy;
  std::memcpy(static_cast<void*>(&copy), info.bytes.data(), sizeof copy);
  // Of the 300 characters 255 remain, and reading the name as a C string also shows that it is
  // terminated.
  EXPECT_EQ(std::string(copy.name), std::string(255, 'k'));
  EXPECT_EQ(copy.bus, 0x18U);
  EXPECT_EQ(copy.vendor, 0x5DU);
  EXPECT_EQ(copy.product, 0x67U);
  // A key that comes through as a second record shows that the monitor went on to reading after
  // the announcement, and that the trace lines below have been written.
  m_input.PushKey(1U, 1);
  ASSERT_TRUE(Await(2U));
  const std::string trace = DashTraceText();
  EXPECT_EQ(DashTraceCount(trace, "ButtonMonitor: Init"), 1U) << trace;
  EXPECT_EQ(DashTraceCount(trace, "ButtonMonitor: Received BUTTON_INIT_SUCCESS_SIG"), 1U) << trace;
}

TEST_F(AButtonMonitorTest, KeysReachTheButtonActorAsPanelButtonCodes) {
  m_input.SetDevice(0, KeyDevice("keys"));
  // The table pairs key codes with panel button numbers; the numbers have gaps, 2 and 5 being
  // absent.
  const struct {
    uint16_t key;
    uint32_t button;
    const char* trace;
  } keys[] = {
      {103U, 0U, "Button UP(From,To)"},     {28U, 1U, "Button Scan(From,To)"},
      {108U, 3U, "Button Down(From,To)"},   {116U, 4U, "Button Power(From,To)"},
      {1U, 6U, "Button Cancel(From,To)"},   {23U, 7U, "Button Information(From,To)"},
      {35U, 8U, "Button Home(From,To)"},
  };
  Words want{{kInfo, 0U, 0U}};
  // Four events go in for each key and two come out, so with the announcement 1 + 7 * 2 = 15
  // records are expected. They are queued before the monitor starts, which fixes their order.
  for (const auto& key : keys) {
    m_input.PushKey(30U, 1);       // a key with no button: nothing, no trace
    m_input.PushKey(key.key, 2);   // auto-repeat: skipped
    m_input.PushKey(key.key, 1);
    m_input.PushKey(key.key, 0);
    want.push_back({kEvent, key.button, 1U});
    want.push_back({kEvent, key.button, 0U});
  }
  Start();
  ASSERT_TRUE(Await(want.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more comes
  Words got = m_button.Words();
  got[0] = {kInfo, 0U, 0U};  // the information's bytes are checked above
  // Comparing the whole list also proves that presses and releases kept their order.
  EXPECT_EQ(got, want);
  const std::string trace = DashTraceText();
  for (const auto& key : keys) EXPECT_EQ(DashTraceCount(trace, key.trace), 2U) << key.trace << trace;
  // The total of 14 is 7 keys times 2, so the key without a button and the repeats left no line of
  // this kind.
  EXPECT_EQ(DashTraceCount(trace, "(From,To)"), 14U) << trace;
}

TEST_F(AButtonMonitorTest, WithoutADeviceTheMonitorStaysInInitAndReadsNothing) {
  Start();
  // Two passes and the wait between them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The retry message contains this text too, so the count reaches 2 when both the first pass and
  // the whole search have failed. If time runs out, the checks below report it.
  while (DashTraceCount(DashTraceText(), "Unable to find capsense button device") < 2U &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string out;
  {
    StdoutCapture capture;
    // Waiting for idle first lets the monitor finish with its own failure notice before the
    // foreign signal is posted.
    ASSERT_TRUE(QF_waitIdle(5000U));
    m_monitor.postStd(0x7777U);
    ASSERT_TRUE(QF_waitIdle(5000U));
    out = capture.Text();
  }
  // The printed drop shows that the monitor still handles messages after the failed search.
  EXPECT_NE(out.find("ButtonMonitor Dropped Message (0x7777)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("(0x6225)"), std::string::npos) << out;  // the failure notice is consumed quietly
  EXPECT_TRUE(m_button.Records().empty());
  EXPECT_EQ(m_input.Reads(), 0U);
  // Two passes over ten nodes make 20 opens, and no third pass follows.
  EXPECT_EQ(m_input.Opens(), 20U);
}

}  // namespace
