// The menu screens: the settings menu and its sub-screens, the reset-meter menu, the
// calibrations, document-handling, interactive-multifeed and maintenance menus, with what
// each posts to the links and the panel state machine.
#include <QLabel>
#include <QTextEdit>

#include "Dash/external/src/ParameterStore.h"
#include "Dash/screens/CPerfMeters.h"
#include "Dash/screens/NMenu.h"
#include "Dash/screens/SorrelLowCalibrations.h"
#include "Dash/screens/SorrelLowDocumentHandling.h"
#include "Dash/screens/SorrelLowInformation.h"
#include "Dash/screens/SorrelLowInteractiveMultifeed.h"
#include "Dash/screens/SorrelLowMaintenance.h"
#include "Dash/screens/SorrelLowMaintenanceMeters.h"
#include "Dash/screens/SorrelLowOperatorLog.h"
#include "Dash/screens/SorrelLowResetMeter.h"
#include "Dash/screens/SorrelLowScanning.h"
#include "Dash/screens/SorrelLowSettings.h"
#include "Shared/signalplan/SharedSignals.h"
#include "platform/libhealth/SystemStatus.h"
#include "tests/Dash/screens/screen_checks.h"
#include "tests/Dash/screens/screens_fixture.h"

namespace {

// Signals expected in Machine(), written as plain numbers, so a changed value on the panel's side
// makes these tests fail.
constexpr uint32_t kExitSettings = 0x6014U, kEnterDiag = 0x6015U, kExitDiag = 0x6016U, kExitHandling = 0x6018U;

using MenuScreensTest = ScreensTest;

// Processes the pending events after the button, so that showing, hiding and activation have taken
// effect before the next check. The button goes to the given screen even while a sub-screen is
// open; that screen has to pass it on.
void Press(SorrelLowMenuScreen& screen, int button) {
  screen.HandleButton(button);
  QCoreApplication::processEvents();
}

// Keeps the order of the menu, so comparisons check the sequence of the items as well as their
// presence.
std::vector<int32_t> ItemIds(const SorrelLowMenuScreen& screen) {
  std::vector<int32_t> ids;
  for (const NMenuItem& item : screen.Menu()->Items()) ids.push_back(item.id);
  return ids;
}

// Returns a list and not one id, so that two marked items, or none, show up as a difference.
std::vector<int32_t> Marked(const SorrelLowMenuScreen& screen) {
  std::vector<int32_t> ids;
  for (const NMenuItem& item : screen.Menu()->Items()) {
    if (item.state == 1) ids.push_back(item.id);
  }
  return ids;
}

TEST_F(MenuScreensTest, TheBaseLaysOutThePictureAndTheMenu) {
  SorrelLowResetMeter screen;
  EXPECT_EQ(screen.windowTitle(), "Dialog");
  EXPECT_EQ(screen.size(), QSize(128, 128));
  EXPECT_EQ(screen.Graphic()->objectName(), "lblGraphic");
  EXPECT_EQ(screen.Graphic()->geometry(), QRect(32, 12, 64, 64));
  EXPECT_EQ(screen.Graphic()->text(), "TextLabel");
  EXPECT_EQ(screen.Menu()->objectName(), "nMenu");
  EXPECT_EQ(screen.Menu()->geometry(), QRect(0, 80, 128, 48));
  // Naming a meter turns the picture label into a text label: from 64 by 64 at (32, 12) to 124 by
  // 64 at (2, 16), with word wrap for longer questions.
  screen.SetMeter("Clean", 65U);
  EXPECT_EQ(screen.Graphic()->geometry(), QRect(2, 16, 124, 64));
  EXPECT_TRUE(screen.Graphic()->wordWrap());
  EXPECT_EQ(screen.Graphic()->text(), DashText(240).replace("%1", "Clean"));
  // The comparison above would also hold if text 240 were empty or lacked its placeholder; this
  // makes sure that the meter's name is really shown.
  EXPECT_TRUE(screen.Graphic()->text().contains("Clean"));
}

TEST_F(MenuScreensTest, InformationShowsOnlyOnceTheMetersArrive) {
  CMeterValues meters{};
  meters.totalPages = 77U;
  {
    SorrelLowSettings settings;
    ASSERT_TRUE(Open(&settings));
    EXPECT_EQ(ItemIds(settings), (std::vector<int32_t>{2, 4, 5, 3}));
    Press(settings, kScan);  // Information
    // Choosing the item only posts the request. The screen opens later, when SetMeters brings the
    // answer.
    EXPECT_EQ(Ipc(), (Words{{SHARED_IPCONTROLLER_RQ_INFORMATION_SIG, 0U}}));
    // Accepts both a screen not yet created and one created but hidden.
    EXPECT_TRUE(settings.Information() == nullptr || !settings.Information()->isVisible());
    EXPECT_TRUE(settings.isActiveWindow());
    settings.SetMeters(&meters);
    ASSERT_NE(settings.Information(), nullptr);
    EXPECT_TRUE(settings.Information()->isVisible());
    EXPECT_EQ(settings.ActiveSubScreen(), settings.Information());
    ASSERT_TRUE(Settled(settings.Information()));
    // The button is given to the settings menu, which hands it to the open sub-screen; that is why
    // only the information screen closes.
    Press(settings, kCancel);  // the information screen's own Cancel: hidden, the menu again
    EXPECT_FALSE(settings.Information()->isVisible());
    EXPECT_TRUE(Settled(&settings));
    // The Cancel was used up by the sub-screen, so no exit signal for the settings was posted.
    EXPECT_EQ(Machine(), Words{});
  }
  SorrelLowSettings settings;  // a reply nobody asked for only updates the hidden screen
  ASSERT_TRUE(Open(&settings));
  settings.SetMeters(&meters);
  ASSERT_NE(settings.Information(), nullptr);
  EXPECT_FALSE(settings.Information()->isVisible());
  // With no active sub-screen, the buttons stay with the menu although the information screen now
  // exists.
  EXPECT_EQ(settings.ActiveSubScreen(), nullptr);
  EXPECT_TRUE(settings.isActiveWindow());
}

TEST_F(MenuScreensTest, CancelLeavesTheMenuTheCalibrationsAndTheLogEachItsOwnWay) {
  // Declared before settings, so it is destroyed after the menu that was given its address.
  SorrelLowOperatorLog log;
  // Enough long entries to fill more than one page, which the page turning below needs; PageCount
  // is checked there.
  for (uint32_t i = 0U; i < 21U; ++i) log.AddEntry(1000U + i, "Event text that takes some room");
  log.hide();
  SorrelLowSettings settings;
  settings.SetOperatorLog(&log);
  ASSERT_TRUE(Open(&settings));
  Press(settings, kCancel);
  EXPECT_EQ(Machine(), (Words{{kExitSettings, 0U}}));
  // The recorder collects signals until it is cleared, so each part of the test starts from an
  // empty list.
  m_machine->Clear();

  Press(settings, kDown);  // Calibrations
  Press(settings, kScan);
  ASSERT_NE(settings.Calibrations(), nullptr);
  ASSERT_TRUE(Settled(settings.Calibrations()));
  EXPECT_EQ(Machine(), (Words{{kEnterDiag, 0U}}));
  Press(settings, kCancel);
  // Entering and leaving the calibrations post a pair, so the state machine hears of the end as
  // well as the start.
  EXPECT_EQ(Machine(), (Words{{kEnterDiag, 0U}, {kExitDiag, 0U}}));
  EXPECT_FALSE(settings.Calibrations()->isVisible());
  ASSERT_TRUE(Settled(&settings));
  m_machine->Clear();

  // The selection was left on the calibrations, the second of four rows, so two steps down reach
  // the operator log at the end.
  Press(settings, kDown);
  Press(settings, kDown);  // Operator log
  ASSERT_EQ(settings.CurrentItemId(), SorrelLowSettings::kOperatorLog);
  Press(settings, kScan);
  ASSERT_TRUE(Settled(&log));
  EXPECT_EQ(log.Page(), 0);
  ASSERT_GT(log.PageCount(), 1);
  // The same button that moves the menu's selection turns a page while the log is open.
  Press(settings, kDown);  // the log turns its page
  EXPECT_EQ(log.Page(), 1);
  Press(settings, kCancel);
  EXPECT_FALSE(log.isVisible());
  // Closing takes the log back to its first page, so it does not reopen where it was left.
  EXPECT_EQ(log.Page(), 0);
  ASSERT_TRUE(Settled(&settings));
  Press(settings, kUp);  // the menu has the buttons again
  EXPECT_EQ(settings.CurrentItemId(), SorrelLowSettings::kMaintenance);
  EXPECT_EQ(Machine(), Words{});
  EXPECT_EQ(Ipc(), Words{});

  // Goes further than Cancel: the calibrations screen is given up, not just hidden, and the
  // selection returns to the first row.
  settings.CloseAll();
  EXPECT_FALSE(settings.isVisible());
  EXPECT_EQ(settings.CurrentItemId(), SorrelLowSettings::kInformation);
  EXPECT_EQ(settings.Calibrations(), nullptr);
  EXPECT_EQ(settings.ActiveSubScreen(), nullptr);
}

TEST_F(MenuScreensTest, ResetYesPostsTheMeterThenAsksForTheMetersAndNoPostsNothing) {
  SorrelLowResetMeter reset;
  reset.SetMeter(DashText(116), 65U);
  // No is selected at the start, so a Scan pressed too quickly resets nothing.
  EXPECT_EQ(reset.CurrentItemId(), SorrelLowResetMeter::kNo);
  ASSERT_TRUE(Open(&reset));
  Press(reset, kScan);  // No
  EXPECT_FALSE(reset.isVisible());
  EXPECT_EQ(Ipc(), Words{});
  ASSERT_TRUE(Open(&reset));
  Press(reset, kUp);
  ASSERT_EQ(reset.CurrentItemId(), SorrelLowResetMeter::kYes);
  Press(reset, kScan);
  // The order matters: the reset goes out before the meters are asked for again, so that the
  // answer can reflect it.
  EXPECT_EQ(Ipc(), (Words{{SHARED_IPCONTROLLER_DI_RESET_METER_SIG, 65U}, {SHARED_IPCONTROLLER_RQ_METERS_SIG, 0U}}));
  EXPECT_FALSE(reset.isVisible());
  // The menu falls back to No after a Yes, since the same object is opened again for the next
  // reset.
  EXPECT_EQ(reset.CurrentItemId(), SorrelLowResetMeter::kNo);
  ASSERT_TRUE(Open(&reset));
  Press(reset, kUp);
  Press(reset, kCancel);
  EXPECT_FALSE(reset.isVisible());
  EXPECT_EQ(reset.CurrentItemId(), SorrelLowResetMeter::kNo);
  // The list was not cleared, so these are still the two signals of the Yes. Cancel posts nothing
  // even with Yes selected.
  EXPECT_EQ(Ipc().size(), 2U);
}

TEST_F(MenuScreensTest, TheFlatbedCalibrationNeedsTheFlatbedStatus) {
  struct Case {
    const char* name;
    int flatbed;  // -1 never set (unreadable), else the flag
    std::vector<int32_t> items;
  };
  // The unreadable case has to come first, while this test has not yet set the flag.
  for (const Case& c : {Case{"unreadable", -1, {85}}, Case{"false", 0, {85}}, Case{"true", 1, {85, 87}}}) {
    SCOPED_TRACE(c.name);
    if (c.flatbed >= 0) {
      // The writer is gone before the screen is built, so the screen must read the flag from the
      // shared status by itself.
      SystemStatus writer;
      ASSERT_EQ(writer.set(SystemStatus::FLATBED_PRESENT, c.flatbed == 1, true), 0);
    }
    SorrelLowCalibrations calibrations;
    EXPECT_EQ(ItemIds(calibrations), c.items);
    calibrations.show();
    Press(calibrations, kDown);
    // With one item, Down stays on 85; with two it moves to 87. The last id fits both cases.
    EXPECT_EQ(calibrations.CurrentItemId(), c.items.back());
    Press(calibrations, kScan);
    EXPECT_TRUE(calibrations.isVisible());  // the menu stays
    uint32_t const sig = c.items.size() == 1U ? SHARED_IPCONTROLLER_DI_MULTIFEED_CALIBRATION_SIG
                                              : SHARED_IPCONTROLLER_DI_FLATBED_CALIBRATION_SIG;
    EXPECT_EQ(Ipc(), (Words{{sig, 0U}}));
    // The next case compares the whole list, so this case's signal must not remain in it.
    m_ipc->Clear();
  }
}

TEST_F(MenuScreensTest, DocumentHandlingSendsStoresAndRestoresTheChoice) {
  // The stored value selects the item: 2 marks item 93 and 0 marks item 91. The value 7 at the end
  // matches no item.
  ParameterStoreInstance().SetParam("ADF_HANDLING", 2);
  {
    SorrelLowDocumentHandling menu;
    EXPECT_EQ(menu.CurrentItemId(), SorrelLowDocumentHandling::kBest);
    EXPECT_EQ(Marked(menu), std::vector<int32_t>{93});
    ASSERT_TRUE(Open(&menu));
    Press(menu, kUp);  // moving and Cancel store nothing
    Press(menu, kCancel);
    EXPECT_FALSE(menu.isVisible());
    // Cancel undoes the move, so selection and mark agree with the stored value again.
    EXPECT_EQ(menu.CurrentItemId(), SorrelLowDocumentHandling::kBest);
    EXPECT_EQ(Marked(menu), std::vector<int32_t>{93});
    EXPECT_EQ(ParameterStoreInstance().GetParam("ADF_HANDLING"), 2);
    EXPECT_EQ(Mov(), Words{});
    // Leaving posts the exit signal after Cancel just as after a choice; only the choice also
    // sends and stores a value.
    EXPECT_EQ(Machine(), (Words{{kExitHandling, 0U}}));
    m_machine->Clear();
    ASSERT_TRUE(Open(&menu));
    Press(menu, kDown);  // wraps to NORMAL
    ASSERT_EQ(menu.CurrentItemId(), SorrelLowDocumentHandling::kNormal);
    Press(menu, kScan);
    EXPECT_EQ(Mov(), (Words{{SHARED_PAPER_DI_ADF_HANDLING_SIG, 0U}}));
    EXPECT_EQ(ParameterStoreInstance().GetParam("ADF_HANDLING"), 0);
    EXPECT_EQ(Machine(), (Words{{kExitHandling, 0U}}));
    EXPECT_FALSE(menu.isVisible());
    EXPECT_EQ(Marked(menu), std::vector<int32_t>{91});
  }
  // A new menu has nothing but the parameter store to go by, so this proves that the choice was
  // saved.
  SorrelLowDocumentHandling next;
  EXPECT_EQ(next.CurrentItemId(), SorrelLowDocumentHandling::kNormal);
  EXPECT_EQ(Marked(next), std::vector<int32_t>{91});
  ParameterStoreInstance().SetParam("ADF_HANDLING", 7);  // no item: nothing marked
  SorrelLowDocumentHandling none;
  EXPECT_EQ(Marked(none), std::vector<int32_t>{});
}

TEST_F(MenuScreensTest, InteractiveMultifeedAnswersAndCountsRescans) {
  SorrelLowScanning scanning;
  scanning.SetCount(3);
  SorrelLowInteractiveMultifeed menu;
  // The menu does not know the scanning screen; the count goes down only through this connection,
  // which the caller has to make.
  QObject::connect(&menu, &SorrelLowInteractiveMultifeed::RescanNotification, &scanning,
                   &SorrelLowScanning::DecrementDocumentCount);
  EXPECT_EQ(ItemIds(menu), (std::vector<int32_t>{0, 100, 101}));
  EXPECT_EQ(menu.CurrentItemId(), SorrelLowInteractiveMultifeed::kAccept);
  menu.HandleButton(kUp, 1);
  EXPECT_EQ(menu.CurrentItemId(), SorrelLowInteractiveMultifeed::kRescan);
  menu.HandleButton(kDown, 1);
  EXPECT_EQ(menu.CurrentItemId(), SorrelLowInteractiveMultifeed::kAccept);
  menu.HandleButton(kScan, 1);
  menu.HandleButton(kDown, 1);
  menu.HandleButton(kScan, 1);
  // Two answers were given but only one was a rescan, so the count goes from 3 to 2.
  EXPECT_EQ(scanning.DocumentCount(), 2);
  menu.HandleButton(kCancel, 1);
  uint32_t const sig = SHARED_IPCONTROLLER_DI_MULTIFEED_RESPONSE_SIG;
  // The answers in the order pressed: Accept sends 1, Rescan sends 3, and Cancel sends 2 without a
  // choice being confirmed.
  EXPECT_EQ(Ipc(), (Words{{sig, 1U}, {sig, 3U}, {sig, 2U}}));
  // A child of a hidden widget never counts as visible, so the menu must be shown before the
  // counter is checked.
  menu.show();
  menu.SetDocumentCount(7);
  EXPECT_TRUE(menu.Counter()->isVisible());
  EXPECT_TRUE(menu.CounterGraphic()->isVisible());
  EXPECT_EQ(menu.Counter()->text(), "7");
  // Zero hides the number together with its picture instead of showing "0".
  menu.SetDocumentCount(0);
  EXPECT_FALSE(menu.Counter()->isVisible());
  EXPECT_FALSE(menu.CounterGraphic()->isVisible());
}

TEST_F(MenuScreensTest, MaintenanceShowsTheCountersAndOneResetMenuAtATime) {
  CPerfMeters perf;
  // The counters are not handed to the menu, yet it follows them. 5000 is below the limit of 10000
  // that the page shows, so the plain picture is expected.
  perf.SetData(5000U, 250U);
  SorrelLowMaintenance menu;
  EXPECT_EQ(ItemIds(menu), (std::vector<int32_t>{94, 96, 97}));
  EXPECT_EQ(menu.GraphicResource(), ":/graphics/resources/maintenance.png");
  ASSERT_TRUE(Open(&menu));
  Press(menu, kScan);  // the counters page
  ASSERT_NE(menu.MetersPage(), nullptr);
  ASSERT_TRUE(Settled(menu.MetersPage()));
  // Updated while the page is open: 10001 passes the limit by one, so both the page's text and the
  // menu's picture have to change without reopening.
  perf.SetData(10001U, 250U);
  EXPECT_EQ(menu.GraphicResource(), ":/graphics/resources/maintenancewarning.png");
  QString const page = menu.MetersPage()->Page()->toPlainText();
  EXPECT_TRUE(page.contains("10001/10000")) << page.toStdString();
  EXPECT_TRUE(page.endsWith("250")) << page.toStdString();
  EXPECT_TRUE(page.contains(DashText(117))) << page.toStdString();
  Press(menu, kScan);  // ignored by the page
  Press(menu, kCancel);
  EXPECT_FALSE(menu.MetersPage()->isVisible());
  ASSERT_TRUE(Settled(&menu));

  Press(menu, kDown);  // CLEAN, twice
  // Opening the reset menu a second time must reuse the first one or replace it; the child count
  // after the loop would otherwise be 2.
  for (int i = 0; i < 2; ++i) {
    Press(menu, kScan);
    ASSERT_NE(menu.ResetMenu(), nullptr);
    ASSERT_TRUE(Settled(menu.ResetMenu()));
    EXPECT_EQ(menu.ResetMenu()->MeterId(), 65U);
    Press(menu, kCancel);  // the reset menu's own Cancel
    EXPECT_FALSE(menu.ResetMenu()->isVisible());
    ASSERT_TRUE(Settled(&menu));
  }
  EXPECT_EQ(menu.findChildren<SorrelLowResetMeter*>().size(), 1);
  // Cancel left the selection on the previous row, so one step is enough. The meter id then
  // changes from 65 to 66.
  Press(menu, kDown);  // FEED_KIT: yes
  Press(menu, kScan);
  ASSERT_TRUE(Settled(menu.ResetMenu()));
  EXPECT_EQ(menu.ResetMenu()->MeterId(), 66U);
  // Moves from the preselected No to Yes inside the reset menu, which receives the button through
  // the maintenance menu.
  Press(menu, kUp);
  Press(menu, kScan);
  // The list was never cleared in this test, so it also shows that the counters page and the two
  // cancelled resets posted nothing here.
  EXPECT_EQ(Ipc(), (Words{{SHARED_IPCONTROLLER_DI_RESET_METER_SIG, 66U}, {SHARED_IPCONTROLLER_RQ_METERS_SIG, 0U}}));
  ASSERT_TRUE(Settled(&menu));
  Press(menu, kCancel);
  EXPECT_FALSE(menu.isVisible());
  EXPECT_EQ(menu.CurrentItemId(), SorrelLowMaintenance::kMeters);
}

}  // namespace
