// The menu widget: navigation (wrap rules, scrolling, headings skipped), SelectItem, and
// what the operator sees of it: highlight, icons, scroll bar, right-to-left layout.
#include "Dash/screens/NMenu.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <fstream>
#include <string>
#include <vector>

#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashResources.h"
#include "tests/Dash/screens/screen_checks.h"
#include "tests/Dash/support/panel_test_app.h"
#include "tests/platform/qp/support/assert_recorder.h"
#include "tests/platform/support/scanner_test_settings.h"

namespace {

// The colour expected behind the current row, on its text label and its icon label alike; the
// other rows keep kBackground.
const QColor kHighlight(44, 140, 133);

// Fixture for tests that build real menu widgets. The members are constructed before SetUp and
// destroyed after TearDown, so the application object and the settings outlive the menus, which
// are locals of the test bodies.
class NMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    assert_recorder::Clear();
    DashInitResources();
    DashDisplayConfigureSize(PanelScreenSize());
  }
  // Fails a test whose own checks passed if an assertion was reported while it ran. SetUp empties
  // the recorder first, so a report left by an earlier test does not count against this one.
  void TearDown() override { EXPECT_TRUE(assert_recorder::Reports().empty()); }
  // Call this before constructing the menu that should see the language. The temporary stream
  // truncates the file, so a second call replaces the first code, and it is closed at the end of
  // the statement, so the text is on disk before the next line runs.
  void SetLanguage(int code) { std::ofstream(m_settings.Settings().settingsFile) << "SCANNER_LANG=" << code << "\n"; }
  // Looks the label up by its object name. findChild gives null for an unknown name, and most
  // callers use the result directly, so the name must be one the menu has.
  static QLabel* Label(NMenu& menu, const char* name) { return menu.findChild<QLabel*>(name); }
  // Whether a row's icon label shows exactly the picture at path (none: an empty path).
  static bool ShowsIcon(NMenu& menu, int row, const QString& path) {
    // Rows count from 0 but label names from 1: row 0 is lblMenu1Graphic.
    QLabel* const icon = Label(menu, QString("lblMenu%1Graphic").arg(row + 1).toLatin1().constData());
    QPixmap const shown = icon->pixmap(Qt::ReturnByValue);
    if (path.isEmpty()) return shown.isNull();
    // QPixmap has no comparison of its pixels, so both sides are compared as images. The null test
    // comes first because two null images are equal: without it a row with no icon would match a
    // path that fails to load.
    return !shown.isNull() && shown.toImage() == QPixmap(path).toImage();
  }

  PanelTestApp m_app{PanelTestApp::Mode::Gui};
  ScannerTestSettings m_settings;
};

// The part of a menu item that varies between tests; Fill derives the id and the text from the
// position.
struct Item {
  int32_t type;
  int32_t state;
};

// Items with ids 100, 101, ... and texts "Item 0", "Item 1", ...
void Fill(NMenu& menu, const std::vector<Item>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    menu.AddItem(QString("Item %1").arg(i), static_cast<int32_t>(100 + i), items[i].type, items[i].state);
  }
}

// A menu where position alone matters: no item has an icon, a mark or a heading's special
// treatment.
std::vector<Item> Plain(size_t count) { return std::vector<Item>(count, Item{ItemPlain, 0}); }

// The current item is the top index plus the row. With five items, three steps forward give (0,
// 1), (0, 2), (1, 2): the highlight reaches the bottom row before the list scrolls, and from (2,
// 2), item 4, the next step wraps to (0, 0). Backwards the highlight climbs to the top row first:
// (2, 2), (2, 1), (2, 0), then (1, 0).
TEST_F(NMenuTest, MovesFollowTheWrapRulesAndSkipHeadings) {
  const Item heading{ItemHeading, 0};
  const Item plain{ItemPlain, 0};
  const struct Case {
    const char* name;
    std::vector<Item> items;
    int32_t select;                                  // SelectItem first (-1: none)
    std::vector<int> moves;                          // 1 next, 0 previous
    std::vector<std::pair<int32_t, int32_t>> after;  // (top index, row) after each move
  } cases[] = {
      {"two: next on the second", Plain(2), 101, {1}, {{0, 0}}},
      {"two: previous on the first", Plain(2), -1, {0}, {{0, 1}}},
      {"three: next from the third", Plain(3), 102, {1}, {{0, 0}}},
      {"three: previous from the first", Plain(3), -1, {0}, {{0, 2}}},
      {"five: next all round", Plain(5), -1, {1, 1, 1, 1, 1}, {{0, 1}, {0, 2}, {1, 2}, {2, 2}, {0, 0}}},
      {"five: previous from the first", Plain(5), -1, {0, 0, 0, 0, 0}, {{2, 2}, {2, 1}, {2, 0}, {1, 0}, {0, 0}}},
      {"heading first: next from the last", {heading, plain, plain}, 102, {1}, {{0, 1}}},
      {"heading first: previous from index 1", {heading, plain, plain}, 101, {0}, {{0, 2}}},
      {"heading first: next round", {heading, plain, plain}, 101, {1, 1}, {{0, 2}, {0, 1}}},
      {"three headings keep their place",
       {heading, heading, heading},
       -1,
       {1, 0, 1, 0},
       {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {"empty menu", {}, -1, {1, 0}, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new menu for each case, so that no case starts from the position another one left.
    NMenu menu;
    Fill(menu, c.items);
    // Lets a case start away from the first item. With a heading at index 0 and the selection on
    // 101, a step back skips the heading and wraps to index 2, which is (0, 2).
    if (c.select >= 0) menu.SelectItem(c.select);
    // The loop indexes both lists with the same counter, so a case with a missing expectation must
    // stop here and not read past the end of after.
    ASSERT_EQ(c.moves.size(), c.after.size());
    for (size_t i = 0; i < c.moves.size(); ++i) {
      SCOPED_TRACE(i);
      menu.MoveSelection(c.moves[i]);
      EXPECT_EQ(std::make_pair(menu.TopIndex(), menu.HighlightedRow()), c.after[i]);
      if (!c.items.empty()) {
        size_t const current = static_cast<size_t>(menu.TopIndex() + menu.HighlightedRow());
        // Fatal, because current is used as an index into the items just below.
        ASSERT_LT(current, c.items.size());
        EXPECT_EQ(menu.CurrentItemId(), static_cast<int32_t>(100 + current));
        if (c.items[current].type == ItemHeading) {
          EXPECT_EQ(c.items.size(), 3U);  // only a menu of headings may stand on one
        }
      }
    }
  }
  NMenu empty;
  // With no items the current id is -1, and selecting an id does not change that.
  EXPECT_EQ(empty.CurrentItemId(), -1);
  empty.SelectItem(5);
  EXPECT_EQ(empty.CurrentItemId(), -1);
}

// The highlighted row follows the current item; the rows show the items from the top index.
TEST_F(NMenuTest, RowsShowTheItemsFromTheTopWithTheHighlightOnTheCurrentOne) {
  NMenu menu;
  Fill(menu, Plain(5));
  menu.MoveSelection(1);
  menu.MoveSelection(1);
  menu.MoveSelection(1);  // (1, 2)
  // Top index 1 puts items 1, 2 and 3 in the rows, so the label numbered 3 holds the current item,
  // 1 + 2 = 3.
  EXPECT_EQ(Label(menu, "lblMenu1")->text(), "Item 1");
  EXPECT_EQ(Label(menu, "lblMenu3")->text(), "Item 3");
  EXPECT_EQ(Label(menu, "lblMenu3")->palette().color(QPalette::Window), kHighlight);
  EXPECT_EQ(Label(menu, "lblMenu3Graphic")->palette().color(QPalette::Window), kHighlight);
  EXPECT_EQ(Label(menu, "lblMenu1")->palette().color(QPalette::Window), kBackground);
  // The highlighted row is inverted: its text takes the colour that the other rows have as
  // background.
  EXPECT_EQ(Label(menu, "lblMenu3")->palette().color(QPalette::WindowText), kBackground);
}

// Item 105 is at index 5, so it lands in row 2 with top index 5 - 2 = 3, although two more items
// follow it. Selecting also changes states: it unmarks the other choice items, leaves the check
// item alone and marks the chosen item, here a submenu.
TEST_F(NMenuTest, SelectItemPutsALaterItemInTheBottomRowAndClearsOtherChoices) {
  NMenu menu;
  Fill(menu, {{ItemChoice, 1},
              {ItemPlain, 0},
              {ItemChoice, 1},
              {ItemReset, 0},
              {ItemCheck, 1},
              {ItemSubmenu, 0},
              {ItemChoice, 1},
              {ItemHeading, 0}});
  menu.SelectItem(105);
  EXPECT_EQ(std::make_pair(menu.TopIndex(), menu.HighlightedRow()), std::make_pair(3, 2));
  EXPECT_EQ(menu.CurrentItemId(), 105);
  EXPECT_EQ(Label(menu, "lblMenu1")->text(), "Item 3");
  EXPECT_EQ(Label(menu, "lblMenu2")->text(), "Item 4");
  EXPECT_EQ(Label(menu, "lblMenu3")->text(), "Item 5");
  EXPECT_TRUE(ShowsIcon(menu, 0, ":/graphics/resources/reset.png"));
  // Row 1 is not highlighted, so the marked check item shows the dark tick.
  EXPECT_TRUE(ShowsIcon(menu, 1, ":/graphics/resources/checkmarkdark.png"));
  EXPECT_TRUE(ShowsIcon(menu, 2, ":/graphics/resources/directorysmall.png"));
  for (size_t i : {0U, 2U, 6U}) EXPECT_EQ(menu.Items()[i].state, 0) << i;  // choices cleared
  EXPECT_EQ(menu.Items()[4].state, 1);                                     // a check item keeps its mark
  EXPECT_EQ(menu.Items()[5].state, 1);                                     // the chosen one is marked

  // The last match wins; an id nobody has makes the first item current, choices unmarked.
  NMenu twice;
  twice.AddItem("a", 7, ItemChoice, 0);
  twice.AddItem("b", 7, ItemChoice, 0);
  twice.AddItem("c", 8, ItemChoice, 1);
  // Both items with id 7 get marked, but the position comes from the second one. Index 1 already
  // lies within the first three rows, so the top index stays 0.
  twice.SelectItem(7);
  EXPECT_EQ(std::make_pair(twice.TopIndex(), twice.HighlightedRow()), std::make_pair(0, 1));
  EXPECT_EQ(twice.Items()[0].state, 1);
  EXPECT_EQ(twice.Items()[1].state, 1);
  EXPECT_EQ(twice.Items()[2].state, 0);
  twice.SelectItem(99);
  EXPECT_EQ(std::make_pair(twice.TopIndex(), twice.HighlightedRow()), std::make_pair(0, 0));
  for (const NMenuItem& item : twice.Items()) EXPECT_EQ(item.state, 0);
  EXPECT_EQ(twice.CurrentItemId(), 7);
}

// Three rows fit on the menu, so a fourth item is the first that needs scrolling. The icon label
// starts at 116 in both layouts: 12 wide it reaches the right edge at 128, 9 wide it ends before x
// 125, where the bar begins.
TEST_F(NMenuTest, IconLabelsMakeRoomForTheScrollBarFromTheFourthItem) {
  for (size_t count : {2U, 3U, 4U, 5U}) {
    SCOPED_TRACE(count);
    NMenu menu;
    Fill(menu, Plain(count));
    for (const char* name : {"lblMenu1Graphic", "lblMenu2Graphic", "lblMenu3Graphic"}) {
      EXPECT_EQ(Label(menu, name)->width(), count >= 4U ? 9 : 12);
      EXPECT_EQ(Label(menu, name)->x(), 116);
    }
    menu.show();
    // At top index 0 the thumb starts at y 0, so this one pixel tells whether there is a bar.
    bool const bar = PixelAt(&menu, QPoint(126, 1)) == kThumb;
    EXPECT_EQ(bar, count >= 4U);
  }
}

// The thumb: 28 long, step 13 for five items (36 and 18 for four), at x 125 to 127.
TEST_F(NMenuTest, TheThumbFollowsTheTopIndex) {
  const struct {
    size_t count;
    int length;
    std::vector<int> tops;  // for top index 0, 1, ...
  } cases[] = {{5U, 28, {0, 13, 26}}, {4U, 36, {0, 18}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    NMenu menu;
    Fill(menu, Plain(c.count));
    menu.show();
    for (size_t top = 0; top < c.tops.size(); ++top) {
      SCOPED_TRACE(top);
      // For top 2 this selects id 104, item 4, whose bottom-row position gives top index 4 - 2 =
      // 2. The same menu is used for all positions, so the old thumb must also be gone after each
      // scroll.
      menu.SelectItem(static_cast<int32_t>(100 + top + 2));  // in the bottom row: top index top
      ASSERT_EQ(menu.TopIndex(), static_cast<int32_t>(top));
      int const y = c.tops[top];
      int const last = y + c.length - 1;
      for (int x : {125, 126, 127}) {
        EXPECT_EQ(PixelAt(&menu, QPoint(x, y)), kThumb) << x;
        // At the last position the thumb runs past the menu: 26 + 28 - 1 = 53, while the last
        // visible line is 47. The end of the thumb and the line below it are checked only where
        // they are visible.
        if (last < NMenu::kHeight) {
          EXPECT_EQ(PixelAt(&menu, QPoint(x, last)), kThumb) << x;
        }
        if (last + 1 < NMenu::kHeight) {
          EXPECT_EQ(PixelAt(&menu, QPoint(x, last + 1)), kBackground) << x;
        }
        if (y > 0) {
          EXPECT_EQ(PixelAt(&menu, QPoint(x, y - 1)), kBackground) << x;
        }
      }
      // x 124 is the last column of the 9-pixel icon label. The highlight is in row 2, from y 32
      // on, and the largest y here is 26, so this pixel belongs to a row with the plain
      // background.
      EXPECT_EQ(PixelAt(&menu, QPoint(124, y)), kBackground);  // the icon label, no icon
    }
  }
}

TEST_F(NMenuTest, TheHighlightAndTheCheckMarksShowAsTheOperatorSeesThem) {
  NMenu menu;
  menu.AddItem("Sub", 1, ItemSubmenu, 0);
  menu.AddItem("Check", 2, ItemCheck, 1);
  menu.AddItem("Choice", 3, ItemChoice, 1);
  menu.show();
  menu.MoveSelection(1);  // the check item highlighted
  QImage const light(":/graphics/resources/checkmarklight.png");
  QImage const dark(":/graphics/resources/checkmarkdark.png");
  ASSERT_FALSE(light.isNull() || dark.isNull());
  // A pixel of the tick: the light mark on the highlight, the dark one on the plain row.
  QPoint tick;
  // The pixel must be opaque in both pictures, so that the screen shows the picture's own colour
  // and no blend with the row behind it. QPoint::isNull is true for (0, 0), which serves as "not
  // found yet", so the corner pixel does not end the search.
  for (int y = 0; y < dark.height() && tick.isNull(); ++y)
    for (int x = 0; x < dark.width() && tick.isNull(); ++x)
      if (qAlpha(dark.pixel(x, y)) == 255 && qAlpha(light.pixel(x, y)) == 255) tick = QPoint(x, y);
  ASSERT_FALSE(tick.isNull());
  // Three items mean no scroll bar. Icons start at x 116 and rows are 16 high, so the check item
  // in row 1 has its picture at (116, 16) and the choice item in row 2 at (116, 32).
  EXPECT_EQ(PixelAt(&menu, QPoint(116, 16) + tick), light.pixelColor(tick));
  EXPECT_EQ(PixelAt(&menu, QPoint(116, 32) + tick), dark.pixelColor(tick));
  EXPECT_EQ(PixelAt(&menu, QPoint(110, 16 + 1)), kHighlight);  // away from the text
  EXPECT_EQ(PixelAt(&menu, QPoint(110, 1)), kBackground);
  menu.MoveSelection(1);  // the choice item highlighted: now the choice shows the light mark
  EXPECT_EQ(PixelAt(&menu, QPoint(116, 16) + tick), dark.pixelColor(tick));
  EXPECT_EQ(PixelAt(&menu, QPoint(116, 32) + tick), light.pixelColor(tick));
}

TEST_F(NMenuTest, TheRightToLeftLanguageMirrorsTheRows) {
  // Written before the first menu is built, because a menu keeps the direction it was constructed
  // with.
  SetLanguage(14);
  NMenu three;
  EXPECT_TRUE(three.RightToLeft());
  for (const char* row : {"1", "2", "3"}) {
    EXPECT_EQ(Label(three, (std::string("lblMenu") + row + "Graphic").c_str())->x(), 0);
    EXPECT_EQ(Label(three, (std::string("lblMenu") + row).c_str())->x(), 12);
  }
  three.AddItem("Sub", 1, ItemSubmenu, 0);
  EXPECT_TRUE(ShowsIcon(three, 0, ":/graphics/resources/directorysmallRtoL.png"));

  NMenu five;
  Fill(five, {{ItemSubmenu, 0}, {ItemPlain, 0}, {ItemPlain, 0}, {ItemPlain, 0}, {ItemPlain, 0}});
  // With a scroll bar the mirrored icon label moves to x 3 and shrinks to 9, leaving columns 0 to
  // 2 to the bar. It still ends at 12, where the text starts.
  EXPECT_EQ(Label(five, "lblMenu1Graphic")->geometry(), QRect(3, 0, 9, 16));
  five.show();
  // The folder picture stands at x 3 now; a pixel of the mirrored picture's tab.
  QImage const folder(":/graphics/resources/directorysmallRtoL.png");
  QImage const plain(":/graphics/resources/directorysmall.png");
  QPoint differs;
  // Looks for a pixel that is opaque in the mirrored picture and transparent in the ordinary one,
  // so a match on screen proves which picture was drawn. The search stops at column 8 because the
  // label is 9 wide.
  for (int y = 0; y < folder.height() && differs.isNull(); ++y)
    for (int x = 0; x < 9 && differs.isNull(); ++x)
      if (qAlpha(folder.pixel(x, y)) == 255 && qAlpha(plain.pixel(x, y)) == 0) differs = QPoint(x, y);
  ASSERT_FALSE(differs.isNull());
  EXPECT_EQ(PixelAt(&five, QPoint(3, 0) + differs), folder.pixelColor(differs));
  for (int x : {0, 1, 2}) {
    EXPECT_EQ(PixelAt(&five, QPoint(x, 0)), kThumb) << x;
    EXPECT_EQ(PixelAt(&five, QPoint(x, 27)), kThumb) << x;
    EXPECT_EQ(PixelAt(&five, QPoint(x, 28)), kBackground) << x;
  }
  // The bar has moved to the left edge and is not drawn on the right as well.
  EXPECT_NE(PixelAt(&five, QPoint(126, 1)), kThumb);

  SetLanguage(1);
  NMenu later;  // read at construction only
  EXPECT_FALSE(later.RightToLeft());
  EXPECT_TRUE(five.RightToLeft());
}

TEST_F(NMenuTest, TheRowsUseTheMenuFont) {
  NMenu menu;
  EXPECT_EQ(menu.objectName(), "NMenu");
  EXPECT_EQ(menu.size(), QSize(128, 48));
  QLabel* const row = Label(menu, "lblMenu2");
  ASSERT_NE(row, nullptr);
  // The second row starts 16 pixels down; its 116 pixels of text and the 12 of the icon fill the
  // width of 128.
  EXPECT_EQ(row->geometry(), QRect(0, 16, 116, 16));
  EXPECT_EQ(row->indent(), 4);
  EXPECT_EQ(row->font().weight(), 63);
  // 13 pixels keep descenders, accents and CJK strokes inside the 16-pixel row
  EXPECT_EQ(row->font().pixelSize(), 13);
  EXPECT_EQ(row->font().family(), "Open Sans");  // no translator loaded

  SetLanguage(14);  // the Arabic family's deeper line box needs a smaller size
  NMenu rightToLeft;
  QLabel* const mirrored = Label(rightToLeft, "lblMenu2");
  ASSERT_NE(mirrored, nullptr);
  EXPECT_EQ(mirrored->font().pixelSize(), 10);
}

}  // namespace
