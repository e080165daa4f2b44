/*
 * Shows the firmware download as a bar with a text, and swaps the bar for a picture once the
 * outcome is known. Each report passes through UpdateProgress, which first restores the running
 * look and then either moves the bar or hands over to ShowResult.
 */
#include "Dash/screens/SorrelLowDownloadProgress.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>

#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/DashStrings.h"

namespace {
constexpr int kTextUpdating = 283, kTextFailed = 154, kTextComplete = 152;
}

SorrelLowDownloadProgress::SorrelLowDownloadProgress(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint),
      m_text(new QLabel(this)),
      m_bar(new QProgressBar(this)),
      m_statusGraphic(new QLabel(this)) {
  setObjectName("sorrellowdownloadprogress");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
  QPalette colours = palette();
  // The bar takes its fill from the Highlight role, so the palette is also set on it below.
  colours.setColor(QPalette::Highlight, DashThumbColour());
  setPalette(colours);
  QFont const font = DashLabelFont(QCoreApplication::translate("SorrelLowDownloadProgress", "Open Sans"), 12);
  m_text->setObjectName("lblText");
  m_text->setGeometry(2, 86, 124, 40);
  m_text->setAlignment(Qt::AlignCenter);
  m_text->setWordWrap(true);
  m_text->setFont(font);
  m_text->setText(DashText(kTextUpdating));
  m_bar->setObjectName("progressBar");
  m_bar->setGeometry(8, 50, 112, 24);
  m_bar->setOrientation(Qt::Horizontal);
  m_bar->setRange(0, 100);
  m_bar->setValue(0);
  m_bar->setFont(font);
  m_bar->setPalette(colours);
  m_statusGraphic->setObjectName("lblStatusGraphic");
  m_statusGraphic->setGeometry(32, 16, 64, 64);
  m_statusGraphic->setAlignment(Qt::AlignCenter);
  m_statusGraphic->hide();
}

// Repainting is held back while widgets are hidden and shown again, so the intermediate state
// never appears. Restoring the bar first lets a new download follow an earlier outcome on the same
// dialog.
void SorrelLowDownloadProgress::UpdateProgress(uint32_t percent, uint32_t done, uint32_t failed) {
  setUpdatesEnabled(false);
  m_statusGraphic->hide();
  m_text->setText(DashText(kTextUpdating));
  m_bar->show();
  if (done != 0U) {
    ShowResult(failed);
  } else {
    // 100 stays 100, 101 becomes 1 and 250 becomes 50, which keeps the value inside the bar's
    // range.
    m_bar->setValue(static_cast<int>(percent > 100U ? percent % 100U : percent));
  }
  setUpdatesEnabled(true);
}

void SorrelLowDownloadProgress::ShowResult(uint32_t failed) {
  m_bar->hide();
  QString const picture = failed != 0U ? ":/graphics/resources/error.png" : ":/graphics/resources/success.png";
  m_text->setText(DashText(failed != 0U ? kTextFailed : kTextComplete));
  m_statusGraphic->setPixmap(QPixmap(picture));
  m_statusGraphic->show();
}
