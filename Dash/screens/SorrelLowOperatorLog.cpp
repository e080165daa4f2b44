/*
 * Keeps log entries as child widgets and shows one page of them at a time beneath the title.
 * AddEntry builds and measures an entry, puts it at the front and recounts the pages, but leaves
 * it hidden until ShowPage next runs. PageOfEntries and ShowPage walk the entries with the same
 * break rule, and paintEvent draws the page bar from m_page and m_pageCount.
 */
#include "Dash/screens/SorrelLowOperatorLog.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>

#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/DashStrings.h"
#include "Shared/common/src/DebugLog.h"
#include "Shared/xfc/src/xfc_date_time.h"

namespace {

DebugLogModule g_log("../Dash/screens/SorrelLowOperatorLog", 0U, false);

constexpr int kEntryHeight = 32;
constexpr int kLineHeight = 16;
constexpr int kOperatorLogAbv = 211;
constexpr int kButtonUp = 0;
constexpr int kButtonDown = 3;
constexpr int kButtonCancel = 6;
constexpr int kBarWidth = 3;  // the entries leave these columns to the page indicator

void EntryLabel(QLabel* label) {
  DashApplyScreenColours(label);
  label->setFont(DashFont("Open Sans", 12, QFont::Normal));
  label->setIndent(2);
  label->show();
  label->raise();
}

}  // namespace

SorrelLowOperatorLogEntry::SorrelLowOperatorLogEntry(QWidget* parent)
    : QWidget(parent), m_header(new QLabel(this)), m_text(new QLabel(this)) {
  resize(kDashScreenSide, kEntryHeight);
  DashApplyScreenColours(this);
  m_header->setGeometry(0, 0, kDashScreenSide, kLineHeight);
  m_text->setGeometry(0, kLineHeight, kDashScreenSide, kLineHeight);
  m_text->setWordWrap(true);
  EntryLabel(m_header);
  EntryLabel(m_text);
}

void SorrelLowOperatorLogEntry::SetHeader(const QString& time, const QString& id) {
  m_header->setText(QString("%1 - %2").arg(time, id));
  LogTrace(g_log, __LINE__, 0U, "OperatorLogEntry header ", 0U, m_header->text().toUtf8().constData(), "", "");
}

// The wrapped height is measured in a rectangle with the label's width and no height, which the
// text may outgrow downwards. If the text measures 30 pixels, the entry becomes 16 + 30 = 46 high.
// The paging relies on this height, so the text must be set before pages are counted.
void SorrelLowOperatorLogEntry::SetText(const QString& text) {
  m_text->setText(text);
  QFontMetrics const metrics(m_text->font());
  QRect const bounds = metrics.boundingRect(QRect(0, 0, m_text->width(), 0), Qt::AlignLeft | Qt::TextWordWrap, text);
  m_text->resize(m_text->width(), bounds.height());
  resize(width(), m_header->height() + m_text->height());
  LogTrace(g_log, __LINE__, static_cast<uint32_t>(width()), "OperatorLogEntry text (w,h) ",
           static_cast<uint32_t>(height()), text.toUtf8().constData(), "", "");
}

// Changes the width of the entry and both labels; the height applies to the entry alone, and the
// text is not measured again.
void SorrelLowOperatorLogEntry::SetWidth(int width, int height) {
  resize(width, height);
  m_header->resize(width, m_header->height());
  m_text->resize(width, m_text->height());
}

QString SorrelLowOperatorLogEntry::Header() const { return m_header->text(); }
QString SorrelLowOperatorLogEntry::Text() const { return m_text->text(); }

SorrelLowOperatorLog::SorrelLowOperatorLog(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint), m_title(new QLabel(this)) {
  if (objectName().isEmpty()) setObjectName("SorrelLowOperatorLog");
  resize(kDashScreenSide, kDashScreenSide);
  setMaximumSize(kDashScreenSide, kDashScreenSide);
  setWindowTitle("Form");
  DashApplyScreenColours(this);
  m_title->setObjectName("lblTitle");
  m_title->setGeometry(0, 0, kDashScreenSide, 18);
  m_title->setAlignment(Qt::AlignCenter);
  QPalette title = m_title->palette();
  title.setColor(QPalette::Window, DashHighlightColour());
  title.setColor(QPalette::WindowText, DashBackgroundColour());
  m_title->setPalette(title);
  m_title->setAutoFillBackground(true);
  m_title->setFont(DashLabelFont(QCoreApplication::translate("SorrelLowOperatorLog", "Open Sans"), 11));
  m_title->setText("TextLabel");
  m_title->raise();
  // The language is read once, here; bar and entries keep this side for the life of the screen.
  m_rightToLeft = DashLanguageCode() == kDashRightToLeftLanguage;
}

SorrelLowOperatorLog::~SorrelLowOperatorLog() = default;  // the entries are child widgets

void SorrelLowOperatorLog::AddEntry(uint32_t id, const QString& text) {
  auto* const entry = new SorrelLowOperatorLogEntry(this);
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  (void)CDateTime::GetLocal(&month, &day, &year, &hour, &minute, &second);  // always 0
  // Two digits with leading zeros, so 9:5:3 becomes 09:05:03.
  QString const time =
      QString("%1:%2:%3").arg(hour, 2, 10, QChar('0')).arg(minute, 2, 10, QChar('0')).arg(second, 2, 10, QChar('0'));
  entry->SetHeader(time, QString::number(id));
  entry->SetText(text);
  entry->SetWidth(width() - kBarWidth, entry->height());
  entry->hide();  // shown the next time a page is laid out
  m_entries.insert(m_entries.begin(), entry);
  while (m_entries.size() > kMaxEntries) {
    // The vector holds plain pointers, so dropping the oldest entry must also delete its widget;
    // deletion detaches it from this dialog too.
    delete m_entries.back();
    m_entries.pop_back();
  }
  std::vector<int32_t> const pages = PageOfEntries();
  // Page numbers never fall along the list, so the last entry's page is the highest. An empty log
  // counts as one page.
  m_pageCount = pages.empty() ? 1 : pages.back() + 1;
}

// Must break pages exactly as ShowPage does, or the count and the bar would disagree with what is
// shown. Example: with a title of 18, a screen height of 128 and entries of 32, tops fall at 18,
// 50 and 82; a fourth at 114 would end at 146, so it opens page 1.
std::vector<int32_t> SorrelLowOperatorLog::PageOfEntries() const {
  std::vector<int32_t> pages;
  int y = m_title->height();
  int32_t page = 0;
  for (const SorrelLowOperatorLogEntry* const entry : m_entries) {
    // An entry is never split between pages; one that ends exactly at the bottom edge still fits.
    if (y + entry->height() > height()) {
      ++page;
      y = m_title->height();
    }
    pages.push_back(page);
    y += entry->height();
  }
  return pages;
}

// Does not limit the page number: a page beyond the last is stored as given and leaves every entry
// hidden. Callers keep it from 0 to m_pageCount - 1.
void SorrelLowOperatorLog::ShowPage(int32_t page) {
  m_page = page;  // the page shown is the one Up and Down turn from
  QString title;
  (void)DashStrings::GetString(kOperatorLogAbv, title);  // a failed fetch shows the empty text
  m_title->setText(title);
  int y = m_title->height();
  int32_t p = 0;
  for (SorrelLowOperatorLogEntry* const entry : m_entries) {
    if (y + entry->height() > height()) {
      ++p;
      y = m_title->height();
    }
    if (p == page) {
      // In right-to-left layout the bar is on the left, so entries start 3 pixels in.
      entry->move(m_rightToLeft ? kBarWidth : 0, y);
      entry->SetWidth(width() - kBarWidth, entry->height());
      entry->show();
      entry->raise();
    } else {
      entry->hide();
    }
    y += entry->height();
  }
  // The bar is painted by the dialog itself, so it needs a repaint when the page changes.
  update();
}

void SorrelLowOperatorLog::HandleButton(int button) {
  switch (button) {
    case kButtonDown:
      if (m_page < m_pageCount - 1) ++m_page;
      // Laid out even when the page cannot turn, which also brings in entries added since the last
      // layout.
      ShowPage(m_page);
      break;
    case kButtonUp:
      if (m_page > 0) --m_page;
      ShowPage(m_page);
      break;
    case kButtonCancel:
      hide();
      m_page = 0;
      // Returning to page 0 makes the next opening start with the newest entries.
      ShowPage(0);
      break;
    default: break;
  }
}

void SorrelLowOperatorLog::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  if (m_pageCount <= 1) return;
  int const top = m_title->height();
  int const left = m_rightToLeft ? 0 : 125;
  int const right = m_rightToLeft ? 3 : 128;
  QPainter painter(this);
  painter.fillRect(QRect(QPoint(left, top), QPoint(right, 127)), DashBackgroundColour());
  // Rounded down: with a title of 18 and 3 pages, 109 / 3 gives 36. The thumb covers rows 18 to
  // 53, then 54 to 89, and the last page runs from 90 to 127, taking up the remainder so that the
  // bar ends at the bottom.
  int const h = static_cast<int>(static_cast<double>(127 - top) / static_cast<double>(m_pageCount));
  int const thumbTop = top + m_page * h;
  int const bottom = m_page == m_pageCount - 1 ? 127 : thumbTop + h - 1;
  painter.fillRect(QRect(QPoint(left, thumbTop), QPoint(right, bottom)), DashThumbColour());
}
