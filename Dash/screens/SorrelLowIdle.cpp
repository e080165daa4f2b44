/*
 * Fills the panel with a background picture and lays one line of state text over its lower part.
 * The picture is chosen and scaled once, in the constructor, whereas the text is fetched again on
 * every call that changes it. LanguageChanged and ShowShuttingDown write the same label, so the
 * later call decides what is shown.
 */
#include "Dash/screens/SorrelLowIdle.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "Dash/screens/DashDisplay.h"
#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/DashStrings.h"
#include "platform/settings/scanner_settings.h"

namespace {

constexpr int kReady = 233;
constexpr int kShuttingDown = 262;

}  // namespace

QPixmap SorrelLowIdleBackground(const QString& file, QSize screen) {
  QPixmap picture(SorrelLowIdle::kBuiltInBackground);
  if (!QFile::exists(file)) return picture;
  QImage image;
  if (!image.load(file)) return picture;  // exists but does not load: the built-in one
  if (image.width() <= screen.width() && image.height() <= screen.height()) return QPixmap::fromImage(image);
  // The side with the larger excess is fitted and the other follows in proportion; a tie goes to
  // the height. On a 128 x 128 screen a 300 x 200 picture exceeds by 172 and 72, so it is scaled
  // to width 128 and ends about 85 high.
  int const overWidth = image.width() - screen.width();
  int const overHeight = image.height() - screen.height();
  QImage const scaled = overWidth > overHeight ? image.scaledToWidth(screen.width(), Qt::FastTransformation)
                                               : image.scaledToHeight(screen.height(), Qt::FastTransformation);
  return QPixmap::fromImage(scaled);
}

SorrelLowIdle::SorrelLowIdle(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint), m_background(new QLabel(this)), m_state(new QLabel(this)) {
  setObjectName("SorrelLowIdle");
  setMinimumSize(kDashScreenSide, kDashScreenSide);
  setMaximumSize(kDashScreenSide, kDashScreenSide);
  setBaseSize(kDashScreenSide, kDashScreenSide);
  resize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);

  m_background->setObjectName("lblBackground");
  m_background->setGeometry(0, 0, kDashScreenSide, kDashScreenSide);
  m_background->setAlignment(Qt::AlignCenter);
  QSize screen = DashScreenSize();
  // Without a valid display size the panel's own side is the limit, so the scaling rule still has
  // real numbers to work with.
  if (!screen.isValid()) screen = QSize(kDashScreenSide, kDashScreenSide);
  m_background->setPixmap(SorrelLowIdleBackground(QString::fromStdString(ScannerFilesPath(kBackgroundFile)), screen));

  m_state->setObjectName("lblState");
  m_state->setGeometry(0, 80, kDashScreenSide, 48);
  m_state->setAlignment(Qt::AlignCenter);
  m_state->setWordWrap(true);
  // Lets the background picture show through around the letters.
  m_state->setAttribute(Qt::WA_TranslucentBackground);
  m_state->setFont(DashLabelFont(QCoreApplication::translate("SorrelLowIdle", "Open Sans"), 12));
  m_state->raise();
  // Supplies the first text; it writes to m_state, so it has to come after that label is created.
  LanguageChanged();
}

void SorrelLowIdle::ShowShuttingDown() {
  QString text;
  (void)DashStrings::GetString(kShuttingDown, text);  // a failed fetch shows the empty text
  m_state->setText(text);
  m_state->raise();
}

void SorrelLowIdle::LanguageChanged() {
  QString text;
  (void)DashStrings::GetString(kReady, text);  // as above
  m_state->setText(text);
}
