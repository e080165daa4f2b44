// The operator log: entries stamped with the panel's clock, the last 20 kept, pages laid
// out by the entries' heights, Up/Down/Cancel, and the page indicator as drawn.
#include "Dash/screens/SorrelLowOperatorLog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QTranslator>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/DashStrings.h"
#include "Shared/xfc/src/xfc_date_time.h"
#include "tests/Dash/screens/screen_checks.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

const QString kShort = "Paper jam";
const QString kLong = "Take out the jammed page now";

class SorrelLowOperatorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    DashInitResources();
    DashDisplayConfigureSize(PanelScreenSize());
    ASSERT_TRUE(m_translator.load(":/strings/resources/strings/dash_en_us.qm"));
    QCoreApplication::installTranslator(&m_translator);
    DashStrings::BuildStringTable();
  }
  void TearDown() override {
    QCoreApplication::removeTranslator(&m_translator);
    EXPECT_TRUE(assert_recorder::Reports().empty());
  }
  void SetLanguage(int code) { std::ofstream(m_settings.Settings().settingsFile) << "SCANNER_LANG=" << code << "\n"; }
  // The entries the log shows on its page, top to bottom.
  static std::vector<SorrelLowOperatorLogEntry*> Shown(SorrelLowOperatorLog& log) {
    std::vector<SorrelLowOperatorLogEntry*> shown;
    for (SorrelLowOperatorLogEntry* const entry : log.findChildren<SorrelLowOperatorLogEntry*>()) {
      if (entry->isVisibleTo(&log)) shown.push_back(entry);
    }
    std::sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
    return shown;
  }
  // Every page from 0 to the page count - 1: each shows at least one entry, the entries
  // in list order, within the screen; together every entry once; a page beyond shows none.
  static void ExpectPagesCoverTheList(SorrelLowOperatorLog& log) {
    std::vector<SorrelLowOperatorLogEntry*> seen;
    for (int32_t page = 0; page < log.PageCount(); ++page) {
      SCOPED_TRACE(page);
      log.ShowPage(page);
      std::vector<SorrelLowOperatorLogEntry*> const shown = Shown(log);
      EXPECT_FALSE(shown.empty());
      for (SorrelLowOperatorLogEntry* const entry : shown) {
        EXPECT_GE(entry->y(), 18);
        EXPECT_LE(entry->y() + entry->height(), 128);
        seen.push_back(entry);
      }
    }
    EXPECT_EQ(seen, log.Entries());
    log.ShowPage(log.PageCount());
    EXPECT_TRUE(Shown(log).empty());
  }

  PanelTestApp m_app{PanelTestApp::Mode::Gui};
  ScannerTestSettings m_settings;
  QTranslator m_translator;
};

TEST_F(SorrelLowOperatorLogTest, AnEntryIsStampedWithThePanelsClock) {
  SorrelLowOperatorLog log;
  // The clock runs on: the entry is taken as stamped when no second passed meanwhile.
  bool stamped = false;
  for (int attempt = 0; attempt < 20 && !stamped; ++attempt) {
    time_t const before = CDateTime::Now();
    ASSERT_EQ(0, CDateTime::Set(3, 14, 2025, 9, 5, 3));
    log.AddEntry(1056U, kShort);
    if (CDateTime::Now() != before) continue;
    stamped = true;
    EXPECT_EQ(log.Entries().front()->Header(), "09:05:03 - 1056");
    EXPECT_EQ(log.Entries().front()->Text(), kShort);
  }
  EXPECT_TRUE(stamped);
  EXPECT_EQ(log.objectName(), "SorrelLowOperatorLog");
  EXPECT_EQ(log.windowTitle(), "Form");
  QLabel* const title = log.findChild<QLabel*>("lblTitle");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->geometry(), QRect(0, 0, 128, 18));
  log.ShowPage(0);
  EXPECT_EQ(title->text(), "Operator Log");
  SorrelLowOperatorLogEntry* const entry = log.Entries().front();
  EXPECT_EQ(entry->width(), 125);
  EXPECT_EQ(entry->pos(), QPoint(0, 18));
}

TEST_F(SorrelLowOperatorLogTest, TheLogKeepsTheLast20AndShowsNoStaleEntry) {
  SorrelLowOperatorLog log;
  log.show();
  log.AddEntry(1U, kShort);
  QPointer<SorrelLowOperatorLogEntry> const first = log.Entries().front();
  log.ShowPage(0);
  ASSERT_TRUE(first && first->isVisible());
  for (uint32_t id = 2U; id <= 21U; ++id) log.AddEntry(id, id % 3U == 0U ? kLong : kShort);
  ASSERT_EQ(log.Entries().size(), 20U);
  EXPECT_TRUE(first.isNull());  // its widget is gone
  EXPECT_EQ(log.findChildren<SorrelLowOperatorLogEntry*>().size(), 20U);
  EXPECT_TRUE(log.Entries().front()->Header().endsWith(" - 21"));
  EXPECT_TRUE(log.Entries().back()->Header().endsWith(" - 2"));
  ExpectPagesCoverTheList(log);
}

// Wrapped texts make taller entries and fewer on a page; the count always matches the
// pages laid out.
TEST_F(SorrelLowOperatorLogTest, ThePageCountIsThePagesLaidOut) {
  {
    SorrelLowOperatorLog probe;
    probe.AddEntry(1U, kShort);
    probe.AddEntry(2U, kLong);
    // The long text wraps to three lines: 16 for the header and three times a line.
    int const line = probe.Entries()[1]->height() - 16;
    EXPECT_GT(probe.Entries()[0]->height(), 16 + 2 * line);
    EXPECT_LE(probe.Entries()[0]->height(), 16 + 3 * line);
  }
  const struct {
    size_t count;
    int longEvery;  // every n-th entry long (0: none)
  } cases[] = {{1U, 0}, {5U, 2}, {9U, 3}, {20U, 1}, {20U, 0}, {9U, 1}, {9U, 0}};
  std::vector<int32_t> shortCounts;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " entries, long every " + std::to_string(c.longEvery));
    SorrelLowOperatorLog log;
    log.show();
    for (size_t i = 0; i < c.count; ++i) {
      log.AddEntry(static_cast<uint32_t>(i),
                   c.longEvery != 0 && i % static_cast<size_t>(c.longEvery) == 0 ? kLong : kShort);
    }
    EXPECT_GE(log.PageCount(), 1);
    ExpectPagesCoverTheList(log);
  }
  // All long: more pages than all short.
  SorrelLowOperatorLog shortLog;
  SorrelLowOperatorLog longLog;
  for (uint32_t i = 0; i < 9U; ++i) {
    shortLog.AddEntry(i, kShort);
    longLog.AddEntry(i, kLong);
  }
  EXPECT_GT(longLog.PageCount(), shortLog.PageCount());
}

TEST_F(SorrelLowOperatorLogTest, UpAndDownStopAtTheEndsAndCancelHidesOnPageZero) {
  SorrelLowOperatorLog log;
  log.show();
  for (uint32_t i = 0; i < 9U; ++i) log.AddEntry(i, kLong);
  int32_t const last = log.PageCount() - 1;
  ASSERT_GE(last, 1);
  log.ShowPage(0);
  std::vector<SorrelLowOperatorLogEntry*> const page0 = Shown(log);
  log.HandleButton(0);
  EXPECT_EQ(log.Page(), 0);
  EXPECT_EQ(Shown(log), page0);
  for (int32_t i = 0; i < last; ++i) log.HandleButton(3);
  EXPECT_EQ(log.Page(), last);
  std::vector<SorrelLowOperatorLogEntry*> const lastPage = Shown(log);
  EXPECT_NE(lastPage, page0);
  log.HandleButton(3);
  EXPECT_EQ(log.Page(), last);
  EXPECT_EQ(Shown(log), lastPage);
  log.HandleButton(1);  // Scan: ignored
  EXPECT_EQ(log.Page(), last);
  log.HandleButton(6);
  EXPECT_FALSE(log.isVisible());
  EXPECT_EQ(log.Page(), 0);
  EXPECT_EQ(Shown(log), page0);
}

TEST_F(SorrelLowOperatorLogTest, ThePageIndicatorShowsOnlyWithMorePages) {
  const struct {
    int language;
    int barX;    // a column of the bar
    int entryX;  // where the entries stand
    int otherX;  // a column on the other side that shows no bar
  } layouts[] = {{0, 126, 0, 1}, {14, 1, 3, 126}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.language);
    SetLanguage(layout.language);
    SorrelLowOperatorLog log;
    log.show();
    log.AddEntry(1U, kShort);
    log.ShowPage(0);
    ASSERT_EQ(log.PageCount(), 1);
    EXPECT_EQ(log.Entries().front()->x(), layout.entryX);
    EXPECT_EQ(PixelAt(&log, QPoint(layout.barX, 30)), kBackground);  // no indicator
    while (log.PageCount() < 2) log.AddEntry(2U, kShort);
    ASSERT_EQ(log.PageCount(), 2);
    log.ShowPage(0);
    std::vector<int> const bar = layout.language == 14 ? std::vector<int>{0, 1, 2} : std::vector<int>{125, 126, 127};
    for (int x : bar) {
      EXPECT_EQ(PixelAt(&log, QPoint(x, 18)), kThumb) << x;
      EXPECT_EQ(PixelAt(&log, QPoint(x, 71)), kThumb) << x;  // (127 - 18) / 2 = 54 rows
      EXPECT_EQ(PixelAt(&log, QPoint(x, 72)), kBackground) << x;
    }
    EXPECT_NE(PixelAt(&log, QPoint(layout.otherX, 40)), kThumb);
    for (SorrelLowOperatorLogEntry* const entry : Shown(log)) EXPECT_EQ(entry->x(), layout.entryX);
    log.HandleButton(3);
    for (int x : bar) {
      EXPECT_EQ(PixelAt(&log, QPoint(x, 71)), kBackground) << x;
      EXPECT_EQ(PixelAt(&log, QPoint(x, 72)), kThumb) << x;
      EXPECT_EQ(PixelAt(&log, QPoint(x, 127)), kThumb) << x;
    }
  }
}

}  // namespace
