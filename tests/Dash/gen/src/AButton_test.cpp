// The button actor: its report rules with the manual tick (press, release, dwell, the
// power button's reversed rule, the enable switch), the configuration limits, the
// diagnostic reply and what it drops before the key device is found.
#include "Dash/gen/src/AButton.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Dash/gen/src/ADash.h"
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
constexpr uint32_t kReport = ADASH::NT_BUTTON_EVENT_SIG;
constexpr uint32_t kActivity = SHARED_IPCONTROLLER_NT_ACTIVITY_SIG;

// Generous: a loaded machine may keep the actors' threads waiting for seconds.
constexpr uint32_t kIdleMs = 30000U;

class AButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    QP::QF::init();
    // Pools are registered in ascending block size, as QP requires, and before the first event is
    // allocated by an actor or a helper.
    QP::QF::poolInit(m_small, sizeof m_small, 16U);
    QP::QF::poolInit(m_large, sizeof m_large, 512U);
    QP::QF::psInit(m_subscribers, 1024U);
    DebugLogInit(m_trace.data(), static_cast<uint32_t>(m_trace.size()), kDebugLogChannels);
    // Both receivers are set before the button actor runs, so its first report or activity signal
    // already has somewhere to go.
    AButton::SetDashActor(&m_dash);
    AButton::SetIpcMailbox(&m_ipc);
    m_dash.Start(10U);
    m_ipc.Start(11U);
    m_button->start(AButton::kPriority);
    QF_startWaitingActors();
    ASSERT_TRUE(QF_waitIdle(kIdleMs));
  }
  void TearDown() override {
    // The button is stopped before the two recorders because it posts to them.
    m_button->stop();
    m_dash.stop();
    m_ipc.stop();
    AButton::SetDashActor(nullptr);
    DebugLogClear();
    QP::QS::filterOff(QP::QS_ALL_RECORDS);
    for (const auto& report : assert_recorder::Reports()) ADD_FAILURE() << report.first << " " << report.second;
  }
  // Helpers wait here after each stimulus, so the recorders and the button's state can be read
  // from the test thread without racing the actors. A timeout marks the test failed but returns
  // just from this helper.
  void Idle() { ASSERT_TRUE(QF_waitIdle(kIdleMs)); }
  // The monitor's message that the key device was found.
  void DeviceFound() {
    // The event comes from a pool and belongs to the framework once posted, so it is filled in
    // completely before that. Empty fields are enough here: the signal's arrival is what lets the
    // button accept keys.
    ECapSenseInfo* const e = Q_NEW(ECapSenseInfo, ABUTTON::BUTTON_NT_CAP_SENSE_INFO_SIG);
    e->name[0] = '\0';
    e->bus = e->vendor = e->product = 0U;
    ASSERT_TRUE(m_button->post(e));
    Idle();
  }
  // A value of 1 is a press and 0 a release.
  void Key(uint32_t button, uint32_t value) {
    m_button->postStd(ABUTTON::BUTTON_NT_BUTTON_EVENT_SIG, button, value);
    Idle();
  }
  void Ticks(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      // There is no running clock in these tests, so time moves only by these calls. Waiting after
      // each tick has the actor handle it before the next, which makes a dwell of 200 end at tick
      // 200 exactly.
      QP::QF::tickX_(0U, nullptr);
      Idle();
    }
  }
  // Posted as the state machine does, or published as the shared 963 from a link.
  void Configure(uint8_t button, uint8_t mask, uint16_t dwell, bool shared = false) {
    // The two signals come from different enumerations, so both are cast to one type for the
    // conditional.
    EButtonConfig* const e = Q_NEW(EButtonConfig, shared ? static_cast<QP::QSignal>(SHARED_BUTTON_DI_CONFIG_SIG)
                                                         : static_cast<QP::QSignal>(ABUTTON::BUTTON_DI_CONFIG_SIG));
    e->button = button;
    e->mask = mask;
    e->dwell = dwell;
    if (shared) {
      // Publishing reaches the button only if it has subscribed to the shared signal, so this path
      // checks the subscription as well.
      QP::QF::publish_(e, nullptr);
    } else {
      ASSERT_TRUE(m_button->post(e));
    }
    Idle();
  }
  void Publish(QP::QSignal sig, uint32_t data0) {
    EStdMsg* const e = Q_NEW(EStdMsg, sig);
    e->data0 = data0;
    // Pool memory is not cleared, so the unused words are set to zero.
    e->data1 = e->data2 = 0U;
    QP::QF::publish_(e, nullptr);
    Idle();
  }

  PanelTestApp m_app{PanelTestApp::Mode::Headless};
  ScannerTestSettings m_settings;
  alignas(8) char m_small[256 * 16];
  alignas(8) char m_large[16 * 512];
  QP::QSubscrList m_subscribers[1024];
  std::vector<uint8_t> m_trace = std::vector<uint8_t>(kDebugLogTraceBufferSize);
  DashRecorder m_dash;
  DashRecorder m_ipc;
  // It is held by pointer so that a test can replace the actor with a fresh one.
  std::unique_ptr<AButton> m_button = std::make_unique<AButton>();
};

// One step of a script: a key (button, value), a configuration, the enable switch, or ticks.
struct Step {
  enum Kind { KeyEvent, Config, Enable, Tick } kind;
  // The meaning depends on the kind: button and value for a key, button and mask for a
  // configuration, the switch's state or the number of ticks in a alone. The dwell is used by
  // configurations only.
  uint32_t a, b;
  uint16_t dwell;
};
Step Press(uint32_t b) { return {Step::KeyEvent, b, 1U, 0U}; }
Step Release(uint32_t b) { return {Step::KeyEvent, b, 0U, 0U}; }
Step Wait(uint32_t n) { return {Step::Tick, n, 0U, 0U}; }
// The mask's bits, as the rows show, are 1 for the press, 2 for the release and 4 for the dwell.
// Mask 3 therefore reports no dwell, although the dwell of 1 set here has long passed.
Step Mask(uint32_t b, uint32_t mask) { return {Step::Config, b, mask, 1U}; }
Step Enable(uint32_t on) { return {Step::Enable, on, 0U, 0U}; }

// Reported values are 1 for a press, 0 for a release and 2 for a completed dwell. The power button
// sends its release only after a full dwell: held 100 ticks it reports nothing, held 300 it
// reports at 200 and at 300. Down with mask 7 does the opposite, and its release after the dwell
// is not reported.
TEST_F(AButtonTest, ReportsFollowEachButtonsMaskTheDwellAndTheEnableSwitch) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    Words reports;            // to the state machine, in order
    // A press counts once even while buttons are disabled, and a release adds nothing: the
    // disabled row has two presses and so 2. Button 9 is ignored altogether and gives 0.
    uint32_t activities;      // 259 on the mailbox
    std::vector<unsigned> reportTicks;  // for each report, the tick count it arrived after
  };
  const Row rows[] = {
      {"power held 100 ticks", {Press(4), Wait(100), Release(4)}, {}, 1U, {}},
      {"power held 300 ticks",
       {Press(4), Wait(199), Wait(1), Wait(100), Release(4)},
       {{kReport, 4U, 2U}, {kReport, 4U, 0U}},
       1U,
       {200U, 300U}},
      {"Scan with mask 3", {Mask(1, 3), Press(1), Wait(5), Release(1)}, {{kReport, 1U, 1U}, {kReport, 1U, 0U}}, 1U,
       {0U, 5U}},
      {"Up with the default mask", {Press(0), Wait(5), Release(0)}, {{kReport, 0U, 1U}}, 1U, {0U}},
      {"Down with mask 7: the dwell comes first",
       {{Step::Config, 3U, 7U, 10U}, Press(3), Wait(9), Wait(1), Wait(10), Release(3)},
       {{kReport, 3U, 1U}, {kReport, 3U, 2U}},
       1U,
       {0U, 10U}},
      {"disabled: presses counted, only power reported",
       {Enable(0), Mask(1, 3), Press(1), Release(1), Press(4), Wait(200), Release(4)},
       {{kReport, 4U, 2U}, {kReport, 4U, 0U}},
       2U,
       {200U, 200U}},
      {"enabled again", {Enable(0), Enable(1), Press(6)}, {{kReport, 6U, 1U}}, 1U, {0U}},
      {"a button code above 8 is ignored", {Press(9), Release(9)}, {}, 0U, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has a new actor, which drops keys until it hears of the device.
    DeviceFound();
    unsigned ticks = 0U;
    std::vector<unsigned> reportTicks;
    for (const Step& step : row.steps) {
      // Records from this index on were caused by the current step.
      const size_t before = m_dash.Records().size();
      switch (step.kind) {
        case Step::KeyEvent:
          Key(step.a, step.b);
          break;
        case Step::Config:
          Configure(static_cast<uint8_t>(step.a), static_cast<uint8_t>(step.b), step.dwell);
          break;
        case Step::Enable:
          Publish(SHARED_BUTTON_DI_ENABLE_DISABLE_SIG, step.a);
          break;
        case Step::Tick:
          // The whole step is added before its ticks run, so a report is stamped with the step's
          // end. This is why the long hold is split into 199, 1 and 100: a report at tick 200 is
          // stamped 200, and one that came early would show 199.
          ticks += step.a;
          Ticks(step.a);
          break;
      }
      for (size_t i = before; i < m_dash.Records().size(); ++i) reportTicks.push_back(ticks);
    }
    EXPECT_EQ(m_dash.Words(), row.reports);
    EXPECT_EQ(reportTicks, row.reportTicks);
    // This builds as many equal records as the row expects, none if the number is 0.
    Words activity(row.activities, std::vector<uint32_t>{kActivity, 0U, 0U});
    EXPECT_EQ(m_ipc.Words(), activity);
    // A fresh actor for the next row: the settings live in memory only.
    m_button->stop();
    m_dash.Clear();
    m_ipc.Clear();
    m_button = std::make_unique<AButton>();
    m_button->start(AButton::kPriority);
    Idle();
  }
}

TEST_F(AButtonTest, ADisabledPressStillSetsThePressedFlag) {
  DeviceFound();
  Publish(SHARED_BUTTON_DI_ENABLE_DISABLE_SIG, 0U);
  Key(7U, 1U);
  // The flag follows the key itself and not the reports, so it is set and cleared while reporting
  // is off.
  EXPECT_TRUE(m_button->Pressed(7U));
  EXPECT_EQ(m_button->LastButton(), 7U);
  Key(7U, 0U);
  EXPECT_FALSE(m_button->Pressed(7U));
  const std::string trace = DashTraceText();
  // The press and the release each leave this line, while the switch itself is traced once.
  EXPECT_EQ(DashTraceCount(trace, "Buttons are disabled "), 2U) << trace;
  EXPECT_EQ(DashTraceCount(trace, "Button events disabled "), 1U) << trace;
}

TEST_F(AButtonTest, ConfigurationStoresMaskAndLimitedDwellAndRefusesBadButtons) {
  DeviceFound();
  // The rows run in order on one actor and build on each other: the refused button 9 is checked by
  // finding button 8 as the row before left it. Dwells are held between 1 and 3100.
  const struct {
    uint8_t button, mask;
    uint16_t dwell;
    uint8_t checked, wantMask;
    uint16_t wantDwell;
  } rows[] = {
      {1U, 3U, 0U, 1U, 3U, 1U},        // 0 becomes 1
      {1U, 1U, 0U, 1U, 1U, 1U},        // back to presses only
      {2U, 1U, 5000U, 2U, 1U, 3100U},  // above the limit
      {8U, 2U, 100U, 8U, 2U, 100U},    // the last button
      {9U, 7U, 50U, 8U, 2U, 100U},     // refused: button 8 unchanged
  };
  for (bool const shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared 963" : "private");
    for (const auto& row : rows) {
      Configure(row.button, row.mask, row.dwell, shared);
      // The settings are read straight from the actor, which is sound because Configure returns
      // after the actors are idle.
      const AButton::Config config = m_button->ButtonConfig(row.checked);
      EXPECT_EQ(config.mask, row.wantMask) << int(row.button);
      EXPECT_EQ(config.dwell, row.wantDwell) << int(row.button);
    }
  }
  // One refusal in each of the two passes, private and shared.
  EXPECT_EQ(DashTraceCount(DashTraceText(), "ERROR - Button Config Requested with bad button ID "), 2U);
}

TEST_F(AButtonTest, DefaultsArePressOnlyAndThePowerButtonsDwell) {
  for (uint8_t button = 0U; button <= AButton::kMaxButton; ++button) {
    const AButton::Config config = m_button->ButtonConfig(button);
    // Button 4 is the power button; its mask 6 is release and dwell without the press, while the
    // others report the press alone.
    EXPECT_EQ(config.mask, button == 4U ? 6U : 1U) << int(button);
    EXPECT_EQ(config.dwell, button == 4U ? 200U : 1U) << int(button);
  }
}

TEST_F(AButtonTest, BeforeTheDeviceIsFoundConfigurationsAndKeysAreDropped) {
  std::string out;
  {
    StdoutCapture capture;
    // Three messages are sent that the button would otherwise act on: both forms of configuration
    // and a key. Each must be printed as dropped; 0x3c3 is the shared signal 963.
    Configure(1U, 3U, 50U);
    Configure(1U, 3U, 50U, true);
    Key(1U, 1U);
    out = capture.Text();
  }
  EXPECT_EQ(m_button->ButtonConfig(1U).mask, 1U);
  EXPECT_FALSE(m_button->Pressed(1U));
  EXPECT_TRUE(m_dash.Records().empty());
  EXPECT_TRUE(m_ipc.Records().empty());
  EXPECT_NE(out.find("Button Dropped Message (0x6205)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Button Dropped Message (0x3c3)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Button Dropped Message (0x6203)\n"), std::string::npos) << out;
  // The same key is reported once the device is known, so the earlier silence came from the state
  // and not from the key.
  DeviceFound();
  Key(1U, 1U);
  EXPECT_EQ(m_dash.Words(), (Words{{kReport, 1U, 1U}}));
}

TEST_F(AButtonTest, DiagnosticReplyCarriesThePressedFlagsInItsByteOrder) {
  DeviceFound();
  Key(0U, 1U);
  Key(8U, 1U);
  // The two presses also put activity signals on the mailbox; they are cleared so that the reply
  // is the only record.
  m_ipc.Clear();
  Publish(SHARED_BUTTON_RQ_DIAG_INFO_SIG, 0U);
  const auto records = m_ipc.Records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].sig, static_cast<unsigned>(SHARED_IPCONTROLLER_RP_BUTTON_DIAG_INFO_SIG));
  ASSERT_EQ(records[0].bytes.size(), 12U);
  // The flags begin at byte 4. Buttons 0 and 8 are held, and they appear at positions 0 and 6 of
  // the eight, which are bytes 4 and 10.
  const std::vector<uint8_t> flags(records[0].bytes.begin() + 4, records[0].bytes.end());
  EXPECT_EQ(flags, (std::vector<uint8_t>{1U, 0U, 0U, 0U, 0U, 0U, 1U, 0U}));
  // Each of the mapped buttons lands in its own byte.
  const struct {
    uint8_t button;
    size_t byte;
  } order[] = {{0U, 4U}, {3U, 5U}, {6U, 7U}, {1U, 8U}, {8U, 10U}, {7U, 11U}};
  for (const auto& entry : order) {
    // Buttons 0 and 8 are still held from the first check and must be released, or their flags
    // would show up beside the one under test.
    Key(0U, 0U);
    Key(8U, 0U);
    Key(entry.button, 1U);
    m_ipc.Clear();
    Publish(SHARED_BUTTON_RQ_DIAG_INFO_SIG, 0U);
    const auto reply = m_ipc.Records();
    ASSERT_EQ(reply.size(), 1U);
    for (size_t byte = 4U; byte < 12U; ++byte) {
      EXPECT_EQ(reply[0].bytes[byte], byte == entry.byte ? 1U : 0U) << int(entry.button) << " byte " << byte;
    }
    Key(entry.button, 0U);
  }
}

TEST_F(AButtonTest, DiagnosticRequestWithNoMailboxIsPrinted) {
  AButton::SetIpcMailbox(nullptr);
  std::string out;
  {
    StdoutCapture capture;
    Publish(SHARED_BUTTON_RQ_DIAG_INFO_SIG, 0U);
    // The three data words must come back in the printed line, in hexadecimal and in order.
    m_button->postStd(ABUTTON::BUTTON_PING_SIG, 1U, 2U, 3U);
    Idle();
    out = capture.Text();
  }
  // The mailbox is static and shared by all button actors, so the recorder is put back as soon as
  // the output is taken.
  AButton::SetIpcMailbox(&m_ipc);
  // An actor thread that starts late announces itself in the middle of the ping's two
  // prints; its line is not the button's.
  for (size_t at; (at = out.find("PID[")) != std::string::npos;) {
    const size_t end = out.find('\n', at);
    // If the marker is absent, find gives npos, which is larger than end, and the loop stops;
    // without this a different "PID[" line would be found again for ever. Otherwise the line is
    // erased with its line end, which joins the button's text again.
    if (end == std::string::npos || out.find(": QP Task(", at) > end) break;
    out.erase(at, end + 1U - at);
  }
  EXPECT_NE(out.find("TODO: postToMailbox(NULL) - sig[0x11D]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("AButton Ping (0x6201) DATA (0x1,0x2,0x3)\n"), std::string::npos) << out;
  EXPECT_EQ(DashTraceCount(DashTraceText(), "Button Diag Request"), 1U);
}

TEST_F(AButtonTest, AnUnhandledSignalIsDroppedWithTheActorsName) {
  std::string text;
  {
    StdoutCapture out;
    // No device has been announced here, so this is the drop in the actor's first state.
    m_button->postStd(0x7777U, 1U);
    (void)QF_waitIdle(kIdleMs);  // the text below shows whether it was handled
    text = out.Text();
  }
  EXPECT_NE(text.find("Button Dropped Message (0x7777)\n"), std::string::npos) << text;
}

}  // namespace
