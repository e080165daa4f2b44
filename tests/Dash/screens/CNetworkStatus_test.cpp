/*
 * Tests CNetworkStatus against a settings file and status folder that belong to the test. A
 * setting goes in through SetSetting, RequestApply schedules the write-out, and ApplyFinished
 * arrives while ProcessEventsUntil pumps the event loop. Whether a value was really stored is
 * checked from a forked child with its own Configurator. The configuration source is a static of
 * the class, shared by the objects, so the fixture resets it after each test.
 */
#include "Dash/screens/CNetworkStatus.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QObject>
#include <string>
#include <vector>

#include "tests/Dash/screens/config_source.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"
#include "tests/support/forked_child.h"

namespace {

class CNetworkStatusTest : public ::testing::Test {
 protected:
  // Cleared first, so that a report found in TearDown belongs to this test.
  void SetUp() override { assert_recorder::Clear(); }
  void TearDown() override {
    CNetworkStatus::SetConfigurationSource(nullptr);
    EXPECT_TRUE(assert_recorder::Reports().empty());
  }

  PanelTestApp m_app{PanelTestApp::Mode::Headless};
  ScannerTestSettings m_settings;  // the settings file and status folder are the test's
};

TEST_F(CNetworkStatusTest, TwoRequestsTenMillisecondsApartGiveTwoLateAppliesAndTwoSignals) {
  CNetworkStatus status;
  QElapsedTimer clock;
  clock.start();
  std::vector<qint64> finished;
  QObject::connect(&status, &CNetworkStatus::ApplyFinished, [&] { finished.push_back(clock.elapsed()); });
  ASSERT_EQ(status.SetSetting("SCANNER_LANG", "1"), 0);
  EXPECT_EQ(status.RequestApply(5), 1);
  EXPECT_EQ(status.ApplyPending(), 1U);
  ASSERT_TRUE(ProcessEventsUntil([&] { return clock.elapsed() >= 10; }, 1000));
  // Measured rather than taken as 10, because the pump may overshoot. A second request made at 12
  // ms may not finish before 12 + kApplyDelayMs.
  qint64 const second = clock.elapsed();
  EXPECT_EQ(status.RequestApply(6), 1);
  ASSERT_TRUE(ProcessEventsUntil([&] { return finished.size() == 2U; }, 5000));
  EXPECT_GE(finished[0], CNetworkStatus::kApplyDelayMs);
  EXPECT_GE(finished[1], second + CNetworkStatus::kApplyDelayMs);
  EXPECT_EQ(status.ApplyPending(), 0U);
  // The condition never holds, so this just pumps events for 150 ms, giving a stray third apply
  // time to show itself.
  ProcessEventsUntil([] { return false; }, 150);
  EXPECT_EQ(finished.size(), 2U);  // no third apply
}

TEST_F(CNetworkStatusTest, AnAppliedValueIsReadByAnotherProcess) {
  CNetworkStatus status;
  bool applied = false;
  QObject::connect(&status, &CNetworkStatus::ApplyFinished, [&] { applied = true; });
  ASSERT_EQ(status.SetSetting("SCANNER_LANG", "7"), 0);
  (void)status.RequestApply(0);  // always 1
  ASSERT_TRUE(ProcessEventsUntil([&] { return applied; }, 5000));
  // Exit codes 2 and 3 tell a failed read from a wrong value.
  ForkedChild child([](ForkedChild&) {
    Configurator other;
    std::string value;
    if (other.read() != 0 || other.get("SCANNER_LANG", value) != 0) return 2;
    return value == "7" ? 0 : 3;
  });
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(CNetworkStatusTest, TheDialogsNoticeMakesEveryObjectReadAgainAndSignal) {
  ConfigSource dialog;
  CNetworkStatus::SetConfigurationSource(&dialog);
  CNetworkStatus first;
  CNetworkStatus second;
  int changed = 0;
  for (CNetworkStatus* status : {&first, &second}) {
    QObject::connect(status, &CNetworkStatus::ConfigurationChanged, [&] { ++changed; });
  }
  {
    // Writing past both objects leaves their views stale until the dialog's notice arrives.
    Configurator writer;
    ASSERT_EQ(writer.set("SCANNER_LANG", "3"), 0);
    ASSERT_EQ(writer.apply(false), 0);
  }
  std::string value;
  EXPECT_NE(first.GetSetting("SCANNER_LANG", value), 0);  // this view was read before
  emit dialog.NewConfigurationNotification();
  EXPECT_EQ(changed, 2);
  for (CNetworkStatus* status : {&first, &second}) {
    ASSERT_EQ(status->GetSetting("SCANNER_LANG", value), 0);
    EXPECT_EQ(value, "3");
  }
}

TEST_F(CNetworkStatusTest, StatusItemsAreQueriedAsFlags) {
  SystemStatus writer;
  ASSERT_EQ(writer.set(SystemStatus::ETH0_CARRIER_DETECTED, true, true), 0);
  CNetworkStatus status;
  bool flag = false;
  EXPECT_EQ(status.QueryStatus(SystemStatus::ETH0_CARRIER_DETECTED, flag), 0);
  EXPECT_TRUE(flag);
  EXPECT_NE(status.QueryStatus(SystemStatus::USB_HOST_CONNECTED, flag), 0);  // never set
}

}  // namespace
