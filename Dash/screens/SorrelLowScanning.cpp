/*
 * Shows the state of a scan as a picture, a caption, an indicator and a counter, chosen from the
 * CAL_TYPE and SCAN_SOURCE parameters. Refresh reads the parameters when it is called and nothing
 * here watches them, so the owner calls it again each time the screen is to be shown. Events then
 * replace the caption, and sometimes the picture, on top of what Refresh set. The Scan button is
 * passed on as a press and a release, which switch the multifeed override on and off.
 */
#include "Dash/screens/SorrelLowScanning.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>

#include "Dash/external/src/ParameterStore.h"
#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/ScreenManager.h"
#include "Shared/signalplan/SharedSignals.h"

namespace {

constexpr int kTextScanning = 246, kTextCalibrating = 111, kTextComplete = 121;
constexpr int kButtonScan = 1;
constexpr int kPress = 1, kRelease = 0;
// The CAL_TYPE value of an ordinary scan; Refresh treats every other value as a calibration.
constexpr int32_t kNormalScanning = 255;

QString Graphic(const char* name) { return QString(":/graphics/resources/") + name + ".png"; }

// The family name goes through translate(), so a translation can name another font for its own
// script.
QFont StateFont(int pointSize) {
  return DashLabelFont(QCoreApplication::translate("SorrelLowScanning", "Open Sans"), pointSize);
}

int32_t Param(const char* name) { return ParameterStoreInstance().GetParam(name); }

// Either parameter being nonzero counts as detection on; it takes both at 0 to turn the indicator
// and the Scan button's override off.
bool MultifeedDetectionOn() {
  return Param("MULTIFEED_UDDS_SENSITIVITY") != 0 || Param("INTELLIGENT_DOCUMENT_PROTECTION") != 0;
}

}  // namespace

SorrelLowScanning::SorrelLowScanning(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint),
      m_counter(new QLabel(this)),
      m_state(new QLabel(this)),
      m_graphic(new QLabel(this)),
      m_multifeedDisabled(new QLabel(this)),
      m_indicator(new QLabel(this)) {
  setObjectName("SorrelLowScanning");
  setWindowTitle("Dialog");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
  m_counter->setObjectName("lblCounter");
  m_counter->setGeometry(32, 34, 64, 31);
  m_counter->setAlignment(Qt::AlignCenter);
  m_counter->setFont(StateFont(12));
  m_state->setObjectName("lblState");
  m_state->setGeometry(0, 80, 128, 48);
  m_state->setAlignment(Qt::AlignCenter);
  m_state->setWordWrap(true);
  m_state->setFont(StateFont(12));
  m_graphic->setObjectName("lblScanningGraphic");
  m_graphic->setGeometry(32, 16, 64, 64);
  m_multifeedDisabled->setObjectName("lblMultifeedDisabled");
  m_multifeedDisabled->setGeometry(0, 0, 32, 32);
  m_indicator->setObjectName("lblIndicator");
  m_indicator->setGeometry(108, 4, 16, 16);
  // These pictures share space with other labels, so their backgrounds are transparent; the
  // counter, for one, lies inside the 64 by 64 area of the main graphic.
  for (QLabel* const picture : {m_graphic, m_multifeedDisabled, m_indicator}) {
    picture->setStyleSheet("background: transparent");
    picture->setAttribute(Qt::WA_TranslucentBackground);
  }
  m_counter->setText(QString());
  m_multifeedDisabled->setText(QString());
  m_multifeedDisabled->hide();
  Refresh();
}

// The resource path is kept beside the pixmap because GraphicResource() reports it. Raising the
// picture puts it above the counter, so a caller that wants the counter seen must raise that
// afterwards, as Refresh does.
void SorrelLowScanning::SetGraphic(const QString& resource) {
  m_graphicResource = resource;
  m_graphic->setPixmap(QPixmap(resource));
  m_graphic->raise();
}

void SorrelLowScanning::Refresh() {
  bool const normal = Param("CAL_TYPE") == kNormalScanning;
  int32_t const source = Param("SCAN_SOURCE");
  QString picture;
  int text = kTextCalibrating;
  if (normal) {
    text = kTextScanning;
    // Sources 0 and 1 have a picture; another value leaves the name empty, and the branch below
    // then clears the label instead of keeping the previous picture.
    if (source == 0) picture = Graphic("scanning");
    if (source == 1) picture = Graphic("flatbedscan");
    m_multifeedDisabled->setPixmap(QPixmap(Graphic("multifeeddisabled")));
  } else {
    picture = Graphic("calibration");
  }
  if (picture.isEmpty()) {
    m_graphicResource.clear();
    m_graphic->clear();
    m_graphic->raise();
  } else {
    SetGraphic(picture);
  }
  m_state->setText(DashText(text));
  // The counter and the indicator belong to source 0 in an ordinary scan. The indicator also needs
  // multifeed detection on, since the Scan button does nothing without it.
  if (normal && source == 0) {
    if (MultifeedDetectionOn()) {
      m_indicator->setPixmap(QPixmap(Graphic("playindicator")));
      m_indicator->show();
    } else {
      m_indicator->hide();
    }
    m_counter->show();
    m_counter->raise();
  } else {
    m_indicator->hide();
    m_counter->hide();
  }
}

// An id of 0 takes the event away and brings back the scanning caption in the larger font. With no
// event shown, a further 0 returns early and leaves the caption that Refresh chose.
void SorrelLowScanning::SetEvent(uint32_t id, uint32_t severity, const QString& text) {
  if (m_id == 0U && id == 0U) return;
  // Severities 12 to 14 are shown here and the rest are ignored. A clearing call must also pass
  // this test, which is why the screen manager sends id 0 with severity 14.
  if (severity < 12U || severity > 14U) return;
  m_id = id;
  if (id != 0U) {
    if (id == 90U || id == 104U || id == 177U || id == 1056U || id == 6010U) SetGraphic(Graphic("success"));
    m_state->setFont(StateFont(11));
    m_state->setText(text);
  } else {
    m_state->setFont(StateFont(12));
    m_state->setText(DashText(kTextScanning));
  }
}

void SorrelLowScanning::SetCount(int count) {
  m_counter->setText(QString::number(count));
  m_count = count;
}

// Connected to the multifeed screen's rescan notice. The count stops at 0: from 2 it goes to "1",
// from 1 to a blank label, and at 0 nothing changes.
void SorrelLowScanning::DecrementDocumentCount() {
  if (m_count == 0) return;
  --m_count;
  m_counter->setText(m_count == 0 ? QString() : QString::number(m_count));
}

// Used by the screen manager when a scan has ended; the cancel indicator fits its handling of this
// screen in idle mode, where Cancel goes on to the idle screen.
void SorrelLowScanning::ShowComplete() {
  m_state->setText(DashText(kTextComplete));
  m_indicator->setPixmap(QPixmap(Graphic("cancelindicator")));
  m_indicator->show();
}

void SorrelLowScanning::HandleButton(int button, int state) {
  if (Param("SCAN_SOURCE") != 0 || Param("CAL_TYPE") != kNormalScanning || button != kButtonScan ||
      !MultifeedDetectionOn()) {
    return;
  }
  // The override lasts as long as the button is held: the press posts 1 and the release posts 0,
  // so the caller has to deliver both states.
  if (state == kPress) {
    m_multifeedDisabled->show();
    m_multifeedDisabled->raise();
    DashPostToLink(ScreenManager::MovLink(), SHARED_FEED_DI_OMIT_PAGE_ERROR_SIG, 1U, this);
  } else if (state == kRelease) {
    m_multifeedDisabled->hide();
    DashPostToLink(ScreenManager::MovLink(), SHARED_FEED_DI_OMIT_PAGE_ERROR_SIG, 0U, this);
  }
}
