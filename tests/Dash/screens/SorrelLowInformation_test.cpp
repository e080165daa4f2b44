// The information screen: the items built from a meters record and the settings, the
// paging rule, Up/Down/Cancel, the fonts and the page bar as drawn.
#include "Dash/screens/SorrelLowInformation.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QTextEdit>
#include <QTranslator>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "Dash/screens/DashStrings.h"
#include "tests/Dash/screens/screen_checks.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

// Gives each test its own settings file and the English strings. A recorded assert fails the test
// in TearDown, even when all its own expectations held.
class SorrelLowInformationTest : public ::testing::Test {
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
  // Replaces the whole file, so settings from an earlier call are gone. The stream closes at the
  // end of the statement, which lets a screen made on the next line read the new content.
  void WriteSettings(const std::string& lines) { std::ofstream(m_settings.Settings().settingsFile) << lines; }

  PanelTestApp m_app{PanelTestApp::Mode::Gui};
  ScannerTestSettings m_settings;
  QTranslator m_translator;
};

// A record whose fields each give a recognisable text; fields not set here stay zero through the
// braces.
CMeterValues Record() {
  CMeterValues meters{};
  meters.totalPages = 1234U;
  meters.firstScanDate[0] = 3U;
  meters.firstScanDate[1] = 14U;
  meters.firstScanDate[2] = 2025U;
  meters.firstScanHour = 9U;
  meters.firstScanMinute = 5U;
  meters.powerOnMinutes = 125U;
  // 119 minutes is 1.98 hours and must read 1.9: the tenths are cut off, not rounded. In the same
  // way 125 minutes (2.08) reads 2.0.
  meters.transportMinutes = 119U;
  meters.frontLampMinutes = 0U;
  meters.rearLampMinutes = 6000U;
  return meters;
}

using Items = std::vector<std::pair<QString, QString>>;

TEST_F(SorrelLowInformationTest, TheMetersRecordGivesTheEightItems) {
  WriteSettings("PLATFORM_VERSION=4.1.7\nSERIAL_NUMBER=QX-0042\n");
  SorrelLowInformation info;
  EXPECT_EQ(info.objectName(), "SorrelLowInformation");
  EXPECT_EQ(info.findChild<QLabel*>("lblTitle")->text(), "Information");
  CMeterValues const meters = Record();
  info.SetMeters(&meters);
  // The order here is the order on the pages. The date reads month, day, year, and the time has no
  // leading zeros, so 9 hours and 5 minutes give "9:5".
  Items const expected = {{"Firmware:", "4.1.7"},     {"Serial Number", "QX-0042"}, {"Total", "1234"},
                          {"First", "3/14/2025 9:5"}, {"Power On:", "2.0 Hours"},   {"Transport", "1.9 Hours"},
                          {"Front", "0.0 Hours"},     {"Rear:", "100.0 Hours"}};
  EXPECT_EQ(info.Items(), expected);
  EXPECT_EQ(info.Page(), 0);
  // Only page 0 is in the text widget. With two items to a page, Total is the third item and first
  // appears on page 1.
  QString const shown = info.findChild<QTextEdit*>("teInfo")->toHtml();
  EXPECT_TRUE(shown.contains("Firmware:")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("4.1.7")) << shown.toStdString();
  EXPECT_FALSE(shown.contains("1234")) << shown.toStdString();  // on a later page
  // A later reply rebuilds the items and returns to page 0; missing settings show nothing.
  info.HandleButton(3);
  EXPECT_EQ(info.Page(), 1);
  // The screen already exists here, so the empty values below show that SetMeters reads the
  // settings again each time and does not keep those found at construction.
  WriteSettings("");
  CMeterValues zero{};
  info.SetMeters(&zero);
  EXPECT_EQ(info.Page(), 0);
  EXPECT_EQ(info.Items()[0].second, "");
  EXPECT_EQ(info.Items()[4].second, "0.0 Hours");
  // A record of zeros is formatted like any other; there is no special text for a scanner without
  // a first scan.
  EXPECT_EQ(info.Items()[3].second, "0/0/0 0:0");
}

// A value from outside is shown as text, never as markup.
TEST_F(SorrelLowInformationTest, ValuesAreShownAsPlainText) {
  SorrelLowInformation info;
  info.SetItems({{"Firmware:", "<i>1</i> & <b>2"}});
  QTextEdit* const text = info.findChild<QTextEdit*>("teInfo");
  // The tags and the ampersand come back unchanged, including the unclosed one, so they were never
  // parsed. Caption and value stand on separate lines.
  EXPECT_EQ(text->toPlainText().toStdString(), "Firmware:\n<i>1</i> & <b>2");
}

// One line of caption and one of value measure 42 with the panel's fonts (a line is 21:
// the text height times 1.2); two such items fill a page, a third starts the next.
TEST_F(SorrelLowInformationTest, ItemsArePagedAtAHundredAndTwentyPixels) {
  SorrelLowInformation info;
  // 45 single letters with spaces between them can wrap at any letter, which makes this one item
  // higher than a whole page.
  const QString tall = "a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d e f g h i j k l m n o p q r s";
  info.SetItems({{"Caption", "Value"}, {"Caption", tall}});
  int const line = info.ItemHeight(0);
  // The cases below rest on this height: two items take 84 of the 120 pixels, and a third would
  // need 126.
  ASSERT_EQ(line, 42);
  ASSERT_GT(info.ItemHeight(1), 120);
  // Items are never split or dropped. One that is higher than a page gets a page to itself, so the
  // short item before it ends its page early and the one after it starts a new page.
  const struct Case {
    const char* name;
    std::vector<bool> tall;               // per item
    std::vector<std::vector<int>> pages;  // the item indexes of each page
  } cases[] = {
      {"eight short", std::vector<bool>(8, false), {{0, 1}, {2, 3}, {4, 5}, {6, 7}}},
      {"four short", std::vector<bool>(4, false), {{0, 1}, {2, 3}}},
      {"one short", {false}, {{0}}},
      {"a tall one alone", {false, true, false, false}, {{0}, {1}, {2, 3}}},
      {"a tall one first", {true, false}, {{0}, {1}}},
      {"a tall one last", {false, false, true}, {{0, 1}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items items;
    for (size_t i = 0; i < c.tall.size(); ++i) {
      items.emplace_back(QString("Caption%1").arg(i), c.tall[i] ? tall : QString("Value%1").arg(i));
    }
    info.SetItems(items);
    EXPECT_EQ(info.PageCount(), c.pages.size());
    QTextEdit* const text = info.findChild<QTextEdit*>("teInfo");
    // Runs one step past the last page on purpose, to cover a page number that is too high.
    for (size_t page = 0; page <= c.pages.size(); ++page) {
      SCOPED_TRACE(page);
      info.ShowPage(static_cast<int32_t>(page));
      // A page beyond the last shows the last.
      std::vector<int> const& expected = c.pages[std::min(page, c.pages.size() - 1U)];
      for (size_t i = 0; i < items.size(); ++i) {
        bool const on = std::find(expected.begin(), expected.end(), static_cast<int>(i)) != expected.end();
        // The newline ties the match to a whole caption line. Items off the page must be absent,
        // so this checks both what is shown and what is not.
        EXPECT_EQ(text->toPlainText().contains(items[i].first + "\n"), on) << i;
      }
    }
    // Down stops on the last page, Up on the first.
    info.ShowPage(0);
    // One press more than there are pages, so the last presses fall on the end page and must
    // change nothing. The loop for Up does the same at the other end.
    for (size_t i = 0; i < c.pages.size() + 1U; ++i) info.HandleButton(3);
    EXPECT_EQ(info.Page(), static_cast<int32_t>(c.pages.size() - 1U));
    for (size_t i = 0; i < c.pages.size() + 1U; ++i) info.HandleButton(0);
    EXPECT_EQ(info.Page(), 0);
  }
}

TEST_F(SorrelLowInformationTest, CancelHidesTheScreenOnPageZero) {
  SorrelLowInformation info;
  info.show();
  CMeterValues const meters = Record();
  info.SetMeters(&meters);
  // Eight items make four pages, so two presses reach page 2 with one more page to come, and
  // Cancel is tried from the middle of the list.
  info.HandleButton(3);
  info.HandleButton(3);
  EXPECT_EQ(info.Page(), 2);
  info.HandleButton(1);  // Scan: nothing
  EXPECT_EQ(info.Page(), 2);
  EXPECT_TRUE(info.isVisible());
  info.HandleButton(6);
  EXPECT_FALSE(info.isVisible());
  EXPECT_EQ(info.Page(), 0);
  // Cancel also lays out page 0 again, not just its number, so the first item is already in the
  // text when the screen is next shown.
  EXPECT_TRUE(info.findChild<QTextEdit*>("teInfo")->toPlainText().startsWith("Firmware:"));
}

TEST_F(SorrelLowInformationTest, ThePageBarAndTheFontsFollowTheLanguage) {
  // The bar stands at the right edge, three columns wide, except for language 14, where it stands
  // at the left and is four columns wide.
  const struct {
    int language;
    const char* family;
    std::vector<int> bar;
    int other;  // a column on the other side: no bar
  } cases[] = {{0, "DejaVu Sans", {125, 126, 127}, 1},  {7, "Noto Sans", {125, 126, 127}, 1},
               {8, "Noto Sans", {125, 126, 127}, 1},    {10, "Noto Sans", {125, 126, 127}, 1},
               {11, "DejaVu Sans", {125, 126, 127}, 1}, {14, "DejaVu Sans", {0, 1, 2, 3}, 126}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Written before the screen is made, because the font is checked straight after construction.
    WriteSettings("SCANNER_LANG=" + std::to_string(c.language) + "\n");
    SorrelLowInformation info;
    QTextEdit* const text = info.findChild<QTextEdit*>("teInfo");
    EXPECT_EQ(text->font().family(), c.family);
    EXPECT_EQ(text->geometry(), QRect(0, 18, 128, 128));
    info.show();
    info.SetItems({{"Caption0", "Value0"}});
    EXPECT_EQ(PixelAt(&info, QPoint(c.bar[1], 60)), kBackground);  // one page: no bar
    info.SetItems({{"Caption0", "Value0"}, {"Caption1", "Value1"}, {"Caption2", "Value2"}, {"Caption3", "Value3"}});
    ASSERT_EQ(info.PageCount(), 2U);
    for (int x : c.bar) {
      // With two pages the rows below the title are halved: (127 - 18) / 2 = 54, so the first
      // thumb covers rows 18 to 71. On page 1 it starts at row 72 and reaches the bottom row, 127.
      EXPECT_EQ(PixelAt(&info, QPoint(x, 18)), kThumb) << x;
      EXPECT_EQ(PixelAt(&info, QPoint(x, 71)), kThumb) << x;
      EXPECT_EQ(PixelAt(&info, QPoint(x, 72)), kBackground) << x;
    }
    EXPECT_NE(PixelAt(&info, QPoint(c.other, 40)), kThumb);
    info.HandleButton(3);
    for (int x : c.bar) {
      EXPECT_EQ(PixelAt(&info, QPoint(x, 71)), kBackground) << x;
      EXPECT_EQ(PixelAt(&info, QPoint(x, 72)), kThumb) << x;
      EXPECT_EQ(PixelAt(&info, QPoint(x, 127)), kThumb) << x;
    }
  }
}

}  // namespace
