/*
 * Shows a list of items through a fixed set of rows, each a text label with an icon label beside
 * it. The rows are a window onto the list: m_top is the item in the first row, m_row the
 * highlighted row, and their sum the current item. AddItem fills the rows directly while they
 * last; MoveSelection and SelectItem change the pair first and then have RefreshRows redraw the
 * labels. Once the items outnumber the rows, paintEvent adds a scroll bar placed from m_top.
 */
#include "Dash/screens/NMenu.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include "Dash/screens/DashScreenLook.h"

namespace {

constexpr int kRowHeight = 16;
constexpr int kRowFontPixels = 13, kRowFontPixelsRightToLeft = 10;
constexpr int kTextWidth = 116;
constexpr int kIconWidth = 12;
constexpr int kScrollBarRoom = 3;  // the icons give up these columns to the scroll bar
constexpr char kSubmenuIcon[] = ":/graphics/resources/directorysmall.png";
constexpr char kSubmenuIconRightToLeft[] = ":/graphics/resources/directorysmallRtoL.png";
constexpr char kCheckLightIcon[] = ":/graphics/resources/checkmarklight.png";
constexpr char kCheckDarkIcon[] = ":/graphics/resources/checkmarkdark.png";
constexpr char kResetIcon[] = ":/graphics/resources/reset.png";
constexpr char kHeadingIcon[] = ":/graphics/resources/down.png";

QPalette MenuPalette(const QColor& background, const QColor& text) {
  QPalette palette;
  palette.setColor(QPalette::Window, background);
  palette.setColor(QPalette::WindowText, text);
  return palette;
}

}  // namespace

NMenu::NMenu(QWidget* parent)
    : QWidget(parent),
      m_normal(MenuPalette(DashBackgroundColour(), Qt::black)),
      m_highlight(MenuPalette(DashHighlightColour(), DashBackgroundColour())) {
  setObjectName("NMenu");
  setFixedSize(kWidth, kHeight);
  setPalette(m_normal);
  setAutoFillBackground(true);
  // 11 points are 15 pixels at the panel's resolution: a line box of 22 pixels that,
  // centred in the 16-pixel row, cuts descenders, accents and CJK strokes (the glyphs
  // of one row need up to 17 pixels). At 13 pixels (the weight kept) the glyphs of every
  // shipped language stay inside the row; the Arabic family's deeper line box needs 10.
  // Read once: a later language change does not lay out an existing menu again.
  bool const rightToLeft = DashLanguageCode() == kDashRightToLeftLanguage;
  QFont font(QCoreApplication::translate("NMenu", "Open Sans"), -1, 63, false);
  font.setPixelSize(rightToLeft ? kRowFontPixelsRightToLeft : kRowFontPixels);
  for (int row = 0; row < kRows; ++row) {
    m_text[row] = new QLabel(this);
    m_text[row]->setObjectName(QString("lblMenu%1").arg(row + 1));
    m_text[row]->setGeometry(0, row * kRowHeight, kTextWidth, kRowHeight);
    m_text[row]->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_text[row]->setIndent(4);
    m_text[row]->setFont(font);
    m_text[row]->setPalette(m_normal);
    m_text[row]->setAutoFillBackground(true);
  }
  for (int row = 0; row < kRows; ++row) {
    m_icon[row] = new QLabel(this);
    m_icon[row]->setObjectName(QString("lblMenu%1Graphic").arg(row + 1));
    m_icon[row]->setGeometry(kTextWidth, row * kRowHeight, kIconWidth, kRowHeight);
    m_icon[row]->setPalette(m_normal);
    m_icon[row]->setAutoFillBackground(true);
  }
  // Mirrors each row: the icon goes to column 0 and the text starts after it, at column 12. The
  // flag also selects the mirrored submenu icon and the scroll bar's side.
  if (rightToLeft) {
    m_rightToLeft = true;
    for (int row = 0; row < kRows; ++row) {
      m_icon[row]->move(m_text[row]->x(), m_icon[row]->y());
      m_text[row]->move(m_icon[row]->x() + m_icon[row]->width(), m_text[row]->y());
    }
  }
}

NMenu::~NMenu() = default;

// An empty result means no icon. Check and choice items show a mark only in state 1, the light one
// on the highlighted row and the dark one elsewhere.
QString NMenu::IconFor(const NMenuItem& item, bool highlighted) const {
  switch (item.type) {
    case ItemSubmenu: return m_rightToLeft ? kSubmenuIconRightToLeft : kSubmenuIcon;
    case ItemCheck:
    case ItemChoice:
      if (item.state != 1) return QString();
      return highlighted ? kCheckLightIcon : kCheckDarkIcon;
    case ItemReset: return kResetIcon;
    case ItemHeading: return kHeadingIcon;
    default: return QString();
  }
}

void NMenu::ShowRow(int row, const NMenuItem& item, bool highlighted) {
  m_text[row]->setText(item.text);
  QPalette const& palette = highlighted ? m_highlight : m_normal;
  m_text[row]->setPalette(palette);
  m_icon[row]->setPalette(palette);
  QString const icon = IconFor(item, highlighted);
  if (icon.isEmpty()) {
    // The labels are reused as the list scrolls, so the icon of the item shown here before has to
    // go.
    m_icon[row]->clear();
  } else {
    m_icon[row]->setPixmap(QPixmap(icon));
  }
}

// Items past the last row are only stored, and appear when the selection scrolls to them. The
// first item gets the highlight palette.
void NMenu::AddItem(const QString& text, int32_t id, int32_t type, int32_t state) {
  m_items.push_back(NMenuItem{text, id, type, state});
  size_t const count = m_items.size();
  if (count <= static_cast<size_t>(kRows)) {
    // Shown as a row that is not highlighted, whatever palette it gets.
    int const row = static_cast<int>(count) - 1;
    m_text[row]->setText(text);
    QPalette const& palette = count == 1U ? m_highlight : m_normal;
    m_text[row]->setPalette(palette);
    m_icon[row]->setPalette(palette);
    QString const icon = IconFor(m_items.back(), false);
    if (icon.isEmpty()) {
      m_icon[row]->clear();
    } else {
      m_icon[row]->setPixmap(QPixmap(icon));
    }
  }
  // Tested for equality so that the icons are narrowed once, from 12 to 9 columns, and not again
  // with each further item. Child labels paint over their parent, so the scroll bar would
  // otherwise be hidden beneath them. Right to left, the icons also move 3 columns, since the bar
  // is on the left.
  if (count == static_cast<size_t>(kRows) + 1U) {
    for (QLabel* const icon : m_icon) {
      icon->resize(icon->width() - kScrollBarRoom, icon->height());
      if (m_rightToLeft) icon->move(icon->x() + kScrollBarRoom, icon->y());
    }
  }
}

// Stops at the end of the list or of the rows, whichever comes first; rows without an item are
// left as they are.
void NMenu::RefreshRows() {
  int32_t const count = static_cast<int32_t>(m_items.size());
  for (int32_t i = m_top; i < count && i - m_top <= kRows - 1; ++i) {
    ShowRow(static_cast<int>(i - m_top), m_items[static_cast<size_t>(i)], i == m_top + m_row);
  }
}

// Moves by one item and wraps at both ends; 1 is forward, any other value backward. The highlight
// moves within the rows first, and the list scrolls only when it is at the edge. With three rows
// and five items, going forward gives (m_top, m_row) = (0,0), (0,1), (0,2), (1,2), (2,2) and then
// (0,0) again. The list must not be empty, which MoveSelection checks.
void NMenu::Step(int direction) {
  int32_t const count = static_cast<int32_t>(m_items.size());
  if (direction == 1) {
    if (m_top + m_row <= 1) {
      ++m_row;
      if (m_top + m_row >= count) m_row = 0;
    } else {
      if (m_row == kRows - 1) {
        ++m_top;
      } else {
        ++m_row;
      }
      if (m_top + m_row >= count) m_top = m_row = 0;
    }
  } else if (m_row > 0) {
    --m_row;
  } else if (m_top > 0) {
    // The highlight is already on the top row, so the list scrolls back beneath it.
    --m_top;
  } else if (count <= 2) {
    // Going back from the first item of a list too short to fill the rows: the last item is in row
    // count - 1 and m_top stays 0.
    m_row = count - 1;
  } else {
    // Wraps to the last item, placed in the bottom row: five items and three rows give m_top 2 and
    // m_row 2.
    m_top = count - kRows;
    m_row = kRows - 1;
  }
}

void NMenu::MoveSelection(int direction) {
  size_t const count = m_items.size();
  if (count == 0U) return;
  Step(direction);
  // Headings are skipped; a menu of headings only stops after one round.
  for (size_t steps = 1U; steps < count && m_items[static_cast<size_t>(m_top + m_row)].type == ItemHeading; ++steps) {
    Step(direction);
  }
  // Redrawn only after the loop, so a skipped heading is never shown highlighted.
  RefreshRows();
  // The labels redraw themselves; this schedules paintEvent, because the thumb depends on m_top.
  update();
}

// Sets the item with this id to state 1 and all other choice items to 0, so the choices of a menu
// act as one group; check items with other ids keep their state. If several items share the id,
// the last one becomes current. If none has it, the choices are all cleared and the first item
// becomes current.
void NMenu::SelectItem(int32_t id) {
  int32_t chosen = -1;
  for (size_t i = 0; i < m_items.size(); ++i) {
    NMenuItem& item = m_items[i];
    if (item.id == id) {
      item.state = 1;
      chosen = static_cast<int32_t>(i);
    } else if (item.type == ItemChoice) {
      item.state = 0;
    }
  }
  int32_t const k = chosen < 0 ? 0 : chosen;
  if (k <= 1) {
    m_top = 0;
    m_row = k;
  } else {
    // Puts the chosen item in the bottom row: with three rows, index 4 gives m_top 2 and m_row 2.
    m_top = k - (kRows - 1);
    m_row = kRows - 1;
  }
  RefreshRows();
  update();
}

// Gives -1 for an empty menu, where the sum points past the end of the list.
int32_t NMenu::CurrentItemId() const {
  size_t const current = static_cast<size_t>(m_top + m_row);
  return current < m_items.size() ? m_items[current].id : -1;
}

void NMenu::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  uint32_t const count = static_cast<uint32_t>(m_items.size());
  // Without this return a short list would get a bar, and three items would make the divisor below
  // zero.
  if (count <= static_cast<uint32_t>(kRows)) return;
  int const left = m_rightToLeft ? 0 : 125;
  int const right = m_rightToLeft ? 3 : 128;
  QPainter painter(this);
  painter.fillRect(QRect(QPoint(left, 0), QPoint(right, height())), DashBackgroundColour());
  int const h = m_text[0]->height();
  // Single precision and unsigned division, so the thumb lands where the panel always drew it.
  int const length = static_cast<int>((3.0F / static_cast<float>(count)) * static_cast<float>(3 * h));
  // Rows per item scrolled, rounded down. With six items and 16-pixel rows, length is 0.5 * 48 =
  // 24 and step (48 + 6 - 24) / 3 = 10, so m_top 2 puts the thumb at 20.
  uint32_t const step = static_cast<uint32_t>(3 * h + 6 - length) / (count - 3U);
  int const top = static_cast<int>(static_cast<uint32_t>(m_top) * step);
  // A QRect built from two points includes both corners, hence the - 1: a thumb of 24 at 20 ends
  // at 43.
  painter.fillRect(QRect(QPoint(left, top), QPoint(right, top + length - 1)), DashThumbColour());
}
