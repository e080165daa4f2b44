// The button actor's first piece: per-button configuration with the dwell limited to
// 1 to 3100 ticks and bad button ids refused; anything else is dropped with its name.
#include "Dash/gen/src/AButton.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/common/src/DebugLog.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/qp/qs.h"
#include "platform/qp/qt/qf_qt.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/qp/support/framework_fixture.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

class AButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    QP::QF::init();
    QP::QF::poolInit(m_small, sizeof m_small, 16U);
    QP::QF::psInit(m_subscribers, 1024U);
    DebugLogInit(m_trace.data(), static_cast<uint32_t>(m_trace.size()), kDebugLogChannels);
    m_button.start(AButton::kPriority);
    QF_startWaitingActors();
    ASSERT_TRUE(QF_waitIdle(5000U));
  }
  void TearDown() override {
    m_button.stop();
    DebugLogClear();
    QP::QS::filterOff(QP::QS_ALL_RECORDS);
    for (const auto& report : assert_recorder::Reports()) ADD_FAILURE() << report.first << " " << report.second;
  }
  // Posted as the state machine does, or published as the shared 963 from a link.
  void Configure(uint8_t button, uint8_t mask, uint16_t dwell, bool shared = false) {
    EButtonConfig* const e = Q_NEW(EButtonConfig, shared ? static_cast<QP::QSignal>(SHARED_BUTTON_DI_CONFIG_SIG)
                                                         : static_cast<QP::QSignal>(ABUTTON::BUTTON_DI_CONFIG_SIG));
    e->button = button;
    e->mask = mask;
    e->dwell = dwell;
    if (shared) {
      QP::QF::publish_(e, nullptr);
    } else {
      ASSERT_TRUE(m_button.post(e));
    }
    ASSERT_TRUE(QF_waitIdle(5000U));
  }

  PanelTestApp m_app{PanelTestApp::Mode::Headless};
  ScannerTestSettings m_settings;
  alignas(8) char m_small[64 * 16];
  QP::QSubscrList m_subscribers[1024];
  std::vector<uint8_t> m_trace = std::vector<uint8_t>(kDebugLogTraceBufferSize);
  AButton m_button;
};

TEST_F(AButtonTest, ConfigurationStoresMaskAndLimitedDwellAndRefusesBadButtons) {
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
      const AButton::Config config = m_button.ButtonConfig(row.checked);
      EXPECT_EQ(config.mask, row.wantMask) << int(row.button);
      EXPECT_EQ(config.dwell, row.wantDwell) << int(row.button);
    }
  }
}

TEST_F(AButtonTest, AnUnhandledSignalIsDroppedWithTheActorsName) {
  std::string text;
  {
    StdoutCapture out;
    m_button.postStd(0x7777U, 1U);
    (void)QF_waitIdle(5000U);  // the text below shows whether it was handled
    text = out.Text();
  }
  EXPECT_NE(text.find("Button Dropped Message (0x7777)\n"), std::string::npos) << text;
}

}  // namespace
