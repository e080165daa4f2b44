/*
 * Shows the scanner's version, serial number, scan counters and lamp hours as pages of bold names
 * with their values. SetMeters gathers the values, SetItems stores them and counts the pages, and
 * ShowPage renders one page as HTML. Paging rests on estimated text heights, which PageStarts and
 * ShowPage must apply in the same way. HandleButton changes the page, and paintEvent draws the bar
 * that shows the position.
 */
#include "Dash/screens/SorrelLowInformation.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QTextEdit>
#include <memory>
#include <string>

#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/DashStrings.h"
#include "platform/libsettingsstore/Configurator.h"

namespace {

constexpr int kTitleHeight = 18;
constexpr int kButtonUp = 0;
constexpr int kButtonDown = 3;
constexpr int kButtonCancel = 6;
enum TextId : int {
  kFirmware = 151,
  kFirstScan = 156,
  kFrontLamp = 159,
  kHours = 165,
  kInformation = 168,
  kPowerOn = 223,
  kRearLamp = 235,
  kSerialNumber = 254,
  kTotalPages = 275,
  kTransport = 280,
};

QString Text(int id) {
  QString text;
  (void)DashStrings::GetString(id, text);  // a failed fetch shows the empty text
  return text;
}

}  // namespace

SorrelLowInformation::SorrelLowInformation(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint), m_title(new QLabel(this)), m_info(new QTextEdit(this)) {
  setObjectName("SorrelLowInformation");
  setMinimumSize(kDashScreenSide, kDashScreenSide);
  setMaximumSize(kDashScreenSide, kDashScreenSide);
  resize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
  int const language = DashLanguageCode();
  // Settled at construction, together with the font below; it decides on which edge paintEvent
  // puts the scroll bar.
  m_rightToLeft = language == kDashRightToLeftLanguage;

  m_title->setObjectName("lblTitle");
  m_title->setGeometry(0, 0, kDashScreenSide, kTitleHeight);
  m_title->setAlignment(Qt::AlignCenter);
  QPalette title = m_title->palette();
  title.setColor(QPalette::Window, DashHighlightColour());
  title.setColor(QPalette::WindowText, DashBackgroundColour());
  m_title->setPalette(title);
  // A label does not paint its Window colour by itself, so without this the title bar would have
  // no fill.
  m_title->setAutoFillBackground(true);
  m_title->setFont(DashLabelFont(QCoreApplication::translate("SorrelLowInformation", "Open Sans"), 11));
  m_title->setText(Text(kInformation));
  m_title->raise();

  m_info->setObjectName("teInfo");
  m_info->move(0, kTitleHeight);
  // As tall as the whole screen but placed 18 rows down, so its lowest 18 rows are cut off by the
  // dialog. What fits on a page is therefore decided by kPageHeight and not by this height.
  m_info->setMinimumSize(kDashScreenSide, kDashScreenSide);
  m_info->setMaximumSize(kDashScreenSide, kDashScreenSide);
  m_info->resize(kDashScreenSide, kDashScreenSide);
  QPalette info = m_info->palette();
  info.setColor(QPalette::Window, DashBackgroundColour());
  info.setColor(QPalette::WindowText, Qt::black);
  info.setColor(QPalette::Text, Qt::black);
  // The scroll bar is painted on the dialog, which lies beneath this child widget; an opaque base
  // would hide it.
  info.setColor(QPalette::Base, Qt::transparent);
  m_info->setPalette(info);
  // The built-in bars stay off because the text is divided into pages and never scrolled.
  m_info->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_info->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_info->setReadOnly(true);
  m_info->setFrameShape(QFrame::NoFrame);
  m_info->setLineWrapMode(QTextEdit::WidgetWidth);
  m_info->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  bool const noto = language >= 7 && language <= 10;
  m_info->setFont(DashFont(noto ? "Noto Sans" : "DejaVu Sans", 11, QFont::Normal));
}

// Hours with one decimal, truncated and not rounded: a tenth of an hour is 6 minutes, so 100
// minutes give 100 / 60 = 1 and (100 / 6) % 10 = 6, shown as 1.6.
QString SorrelLowInformation::Hours(uint32_t minutes) {
  return QString("%1.%2 %3").arg(minutes / 60U).arg((minutes / 6U) % 10U).arg(Text(kHours));
}

// Null leaves the earlier page as it is. Otherwise the values are copied, so the caller's object
// is not needed afterwards, and the store is read again on each call. Ends on the first page,
// because SetItems shows page 0.
void SorrelLowInformation::SetMeters(const CMeterValues* meters) {
  if (meters == nullptr) return;
  m_meters = *meters;
  Configurator settings;
  (void)settings.read();  // an unreadable store is empty: the values stay empty
  std::string version;
  std::string serial;
  (void)settings.get(Configurator::ms_platformVersionKey, version);  // a missing key shows nothing
  (void)settings.get(Configurator::ms_serialNumberKey, serial);
  QString const firstScan = QString("%1/%2/%3 %4:%5")
                                .arg(m_meters.firstScanDate[0])
                                .arg(m_meters.firstScanDate[1])
                                .arg(m_meters.firstScanDate[2])
                                .arg(m_meters.firstScanHour)
                                .arg(m_meters.firstScanMinute);
  SetItems({{Text(kFirmware), QString::fromStdString(version)},
            {Text(kSerialNumber), QString::fromStdString(serial)},
            {Text(kTotalPages), QString::number(m_meters.totalPages)},
            {Text(kFirstScan), firstScan},
            {Text(kPowerOn), Hours(m_meters.powerOnMinutes)},
            {Text(kTransport), Hours(m_meters.transportMinutes)},
            {Text(kFrontLamp), Hours(m_meters.frontLampMinutes)},
            {Text(kRearLamp), Hours(m_meters.rearLampMinutes)}});
}

// The order matters: PageStarts measures m_items, and the page count must be right before the page
// is shown, since HandleButton and paintEvent rely on it.
void SorrelLowInformation::SetItems(const std::vector<std::pair<QString, QString>>& items) {
  m_items = items;
  m_pageCount = static_cast<uint32_t>(PageStarts().size());
  ShowPage(0);
}

// Estimates the wrapped height in the text widget's font, at 6 pixels less than its width. The
// result is raised by a fifth and truncated: 26 pixels become 31.2 and then 31.
int SorrelLowInformation::TextHeight(const QString& text) const {
  QFontMetrics const metrics(m_info->font());
  QRect const box(0, 0, m_info->width() - 6, m_info->height());
  return static_cast<int>(metrics.boundingRect(box, Qt::AlignLeft | Qt::TextWordWrap, text).height() * 1.2);
}

int SorrelLowInformation::ItemHeight(size_t index) const {
  return TextHeight(m_items[index].first) + TextHeight(m_items[index].second);
}

// Fills pages greedily and returns the index of each page's first item. If the limit were 100,
// heights of 40, 40, 40 and 90 would give starts 0, 2 and 3. An item taller than a page gets a
// page of its own, and an empty list still yields one page, so the result is never empty.
std::vector<size_t> SorrelLowInformation::PageStarts() const {
  std::vector<size_t> starts{0U};
  int running = 0;
  for (size_t i = 0; i < m_items.size(); ++i) {
    int const height = ItemHeight(i);
    if (i > 0U && running + height > kPageHeight) {
      starts.push_back(i);
      running = height;
    } else {
      running += height;
    }
  }
  return starts;
}

// Recomputes the starts and limits the page to the existing ones, with a negative number showing
// the first. An empty list leaves the text blank.
void SorrelLowInformation::ShowPage(int32_t page) {
  std::vector<size_t> const starts = PageStarts();
  // A page beyond the last shows the last one.
  size_t const shown = page < 0                                    ? 0U
                       : static_cast<size_t>(page) < starts.size() ? static_cast<size_t>(page)
                                                                   : starts.size() - 1U;
  m_page = static_cast<int32_t>(shown);
  size_t const first = starts[shown];
  QString html;
  int running = 0;
  for (size_t i = first; i < m_items.size(); ++i) {
    running += ItemHeight(i);
    // The same limit as in PageStarts, so a page ends where the next one begins. The first item is
    // exempt, otherwise one that is too tall would leave its page empty.
    if (i > first && running > kPageHeight) break;
    // The values come from the store and the controller: shown as plain text.
    html += "<b>" + m_items[i].first.toHtmlEscaped() + "</b><br/>" + m_items[i].second.toHtmlEscaped() + "<br/>";
  }
  m_info->setHtml(html);
  // Repaints the dialog itself, because the thumb has to follow m_page.
  update();
}

// Down on the last page and Up on the first simply show the same page again, without wrapping.
// Cancel hides the dialog before going back to page 0, so the next showing starts at the
// beginning.
void SorrelLowInformation::HandleButton(int button) {
  switch (button) {
    case kButtonDown: ShowPage(static_cast<uint32_t>(m_page) + 1U < m_pageCount ? m_page + 1 : m_page); break;
    case kButtonUp: ShowPage(m_page > 0 ? m_page - 1 : m_page); break;
    case kButtonCancel:
      hide();
      ShowPage(0);
      break;
    default: break;
  }
}

void SorrelLowInformation::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // With a single page there is no bar at all, which also keeps the division below away from zero.
  if (m_pageCount <= 1U) return;
  int const left = m_rightToLeft ? 0 : 125;
  int const right = m_rightToLeft ? 3 : 128;
  int const top = m_title->y() + m_title->height();
  QPainter painter(this);
  painter.fillRect(QRect(QPoint(left, top), QPoint(right, 127)), DashBackgroundColour());
  // Single precision, truncated: 109 rows shared, the last page reaches the bottom.
  int const segment = static_cast<int>(static_cast<float>(127 - top) / static_cast<float>(m_pageCount));
  int const thumbTop = top + m_page * segment;
  // The last thumb takes the rows lost to truncation. For 3 pages below an 18-row title a segment
  // is 109 / 3 = 36 rows, so the thumbs cover 18 to 53, 54 to 89 and 90 to 127.
  int const bottom = static_cast<uint32_t>(m_page) + 1U >= m_pageCount ? 127 : thumbTop + segment - 1;
  painter.fillRect(QRect(QPoint(left, thumbTop), QPoint(right, bottom)), DashThumbColour());
}
