/*
 * Shows two maintenance counters as one block of rich text in a read-only text field. The values
 * come from the shared meters object, once at construction and then with each PerfMetersUpdated
 * signal. The page keeps its own copies, so it can redraw when no data is passed.
 */
#include "Dash/screens/SorrelLowMaintenanceMeters.h"

#include <QCoreApplication>
#include <QPalette>
#include <QTextEdit>

#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/DashStrings.h"

namespace {
constexpr int kTextClean = 117, kTextFeedKit = 150;
}

SorrelLowMaintenanceMeters::SorrelLowMaintenanceMeters(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint), m_page(new QTextEdit(this)) {
  setObjectName("SorrelLowMaintenanceMeters");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
  m_page->setObjectName("teMaintenanceMeters");
  m_page->setGeometry(0, 0, 126, 128);
  m_page->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_page->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_page->setReadOnly(true);
  m_page->setFrameShape(QFrame::NoFrame);
  QPalette palette = m_page->palette();
  palette.setColor(QPalette::Window, DashBackgroundColour());
  palette.setColor(QPalette::WindowText, Qt::black);
  palette.setColor(QPalette::Text, Qt::black);
  // A transparent base lets the dialog's own background show through the text field.
  palette.setColor(QPalette::Base, Qt::transparent);
  m_page->setPalette(palette);
  m_page->setLineWrapMode(QTextEdit::WidgetWidth);
  m_page->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  m_page->setFont(DashFont(QCoreApplication::translate("SorrelLowMaintenanceMeters", "Open Sans"), 11, 50));
  CPerfMeters* const meters = CPerfMeters::Instance();
  if (meters != nullptr) {
    connect(meters, &CPerfMeters::PerfMetersUpdated, this, &SorrelLowMaintenanceMeters::SetPerfMeterData);
    // The signal reports later updates, so the current values are fetched here once.
    SetPerfMeterData(meters->Data());
  } else {
    SetPerfMeterData(nullptr);
  }
}

void SorrelLowMaintenanceMeters::SetPerfMeterData(const CDashPerfMeterData* data) {
  // Null keeps the last values, zero at first, and the page is still redrawn.
  if (data != nullptr) {
    m_clean = data->word0;
    m_feedKit = data->word1;
  }
  // With word0 at 2500 and word1 at 40 the lines under the captions read 2500/10000 and 40; the
  // limit is fixed text.
  m_page->setHtml(QString("<b>") + DashText(kTextClean) + "</b><br/>" + QString::number(m_clean) + "/" + "10000" +
                  "<br/>" + "<b>" + DashText(kTextFeedKit) + "</b><br/>" + QString::number(m_feedKit));
}
