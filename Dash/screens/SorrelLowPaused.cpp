/*
 * Shows why scanning is paused: a picture, a text and an optional document counter. The
 * constructor picks the starting view from CAL_TYPE; after that SetEvent replaces picture and text
 * according to the event id, with 0 meaning a plain pause. HandleButton opens the
 * document-handling menu on Down, passes buttons on while that menu is active, and reopens this
 * screen once it has closed.
 */
#include "Dash/screens/SorrelLowPaused.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>

#include "Dash/external/src/ParameterStore.h"
#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/ScreenManager.h"
#include "Dash/screens/SorrelLowDocumentHandling.h"
#include "Dash/screens/SorrelLowMenuScreen.h"

namespace {

constexpr int kTextPaused = 217, kTextAddPaperPressScan = 95, kTextAddPaperToResume = 96, kTextCloseCover = 118;
constexpr int kButtonDown = 3;
constexpr int32_t kNormalScanning = 255;
constexpr uint32_t kIgnoredSeverities = 0x32AU;  // 1, 3, 5, 8, 9

QString Graphic(const char* name) { return QString(":/graphics/resources/") + name + ".png"; }

bool In(uint32_t id, std::initializer_list<uint32_t> ids) {
  for (uint32_t const one : ids) {
    if (one == id) return true;
  }
  return false;
}

// The tests run in order and an id in none of the lists gets the general warning picture.
QString PausedGraphic(uint32_t id) {
  if (id == 0U) return Graphic("paused");
  if (In(id, {134U, 1059U})) return Graphic("addpaper");
  if (In(id, {1010U, 1081U, 1120U, 1121U, 1122U})) return Graphic("multifeedwarning");
  if (In(id, {1037U, 1124U, 1126U, 1127U, 1128U, 1131U, 1132U, 1133U, 1134U, 6008U})) return Graphic("jamwarning");
  return Graphic("warning");
}

QFont StateFont(int pointSize) {
  return DashLabelFont(QCoreApplication::translate("SorrelLowPaused", "Open Sans"), pointSize);
}

}  // namespace

// For these ids SetEvent shows the close-cover text in place of the event's own. PausedGraphic
// lists none of them, so their picture is the general warning.
bool DashShowsCloseCover(uint32_t id) { return In(id, {1011U, 1083U, 1102U, 1130U}); }

SorrelLowPaused::SorrelLowPaused(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint),
      m_state(new QLabel(this)),
      m_graphic(new QLabel(this)),
      m_indicator(new QLabel(this)),
      m_counterGraphic(new QLabel(this)),
      m_counter(new QLabel(this)) {
  setObjectName("SorrelLowPaused");
  setWindowTitle("Dialog");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
  m_state->setObjectName("lblState");
  m_state->setGeometry(0, 80, 128, 48);
  m_state->setAlignment(Qt::AlignCenter);
  m_state->setWordWrap(true);
  m_state->setFont(StateFont(12));
  m_graphic->setObjectName("lblGraphic");
  m_graphic->setGeometry(32, 16, 64, 64);
  m_indicator->setObjectName("lblIndicator");
  m_indicator->setGeometry(108, 4, 16, 16);
  m_counterGraphic->setObjectName("lblCounterGraphic");
  m_counterGraphic->setGeometry(2, 2, 24, 32);
  m_counterGraphic->setAlignment(Qt::AlignCenter);
  m_counter->setObjectName("lblCounter");
  m_counter->setGeometry(2, 2, 24, 32);
  m_counter->setAlignment(Qt::AlignCenter);
  m_counter->setFont(StateFont(10));
  for (QLabel* const picture : {m_graphic, m_indicator, m_counterGraphic}) {
    picture->setStyleSheet("background: transparent");
    picture->setAttribute(Qt::WA_TranslucentBackground);
  }
  // The Down indicator is shown just for the CAL_TYPE value with which HandleButton reacts. It is
  // decided once here, while HandleButton reads the parameter again at each press.
  if (ParameterStoreInstance().GetParam("CAL_TYPE") == kNormalScanning) {
    SetGraphic(Graphic("paused"));
    m_state->setText(DashText(kTextPaused));
    m_indicator->setPixmap(QPixmap(Graphic("downindicator")));
    m_indicator->show();
  } else {
    SetGraphic(Graphic("addpaper"));
    m_state->setText(DashText(kTextAddPaperPressScan));
    m_indicator->hide();
  }
  m_counterGraphic->setPixmap(QPixmap(Graphic("sorrellowscanning")));
  m_counterGraphic->hide();
  m_counter->hide();
}

void SorrelLowPaused::SetGraphic(const QString& resource) {
  m_graphicResource = resource;
  m_graphic->setPixmap(QPixmap(resource));
  m_graphic->raise();
}

void SorrelLowPaused::SetEvent(uint32_t id, uint32_t severity, const QString& text) {
  // Clearing when no event is held changes nothing, so the constructor's view survives, including
  // the add-paper text. After an event, id 0 does restore the paused view.
  if (m_id == 0U && id == 0U) return;
  // Each bit stands for one severity. For 5, 0x32A shifted right by 5 is 25, which is odd, so the
  // event is dropped; for 4 it is 50, which is even, so it is shown. Severities above 9 are shown
  // too, and the range test keeps the shift below the width of the mask.
  if (severity <= 9U && ((kIgnoredSeverities >> severity) & 1U) != 0U) return;
  // Stored after both filters, so a dropped event leaves the previous id and view in place, even
  // when the dropped id is 0.
  m_id = id;
  QString const shown = DashShowsCloseCover(id) ? DashText(kTextCloseCover) : text;
  SetGraphic(PausedGraphic(id));
  if (id == 0U) {
    // The size is set in every branch because other events use 11 and would otherwise leave it
    // behind.
    m_state->setFont(StateFont(12));
    m_state->setText(DashText(kTextPaused));
  } else if (id == 134U || id == 1059U) {
    m_state->setFont(StateFont(12));  // the add-paper texts keep the label's size
    // The parameter is read at each event, so a changed setting takes effect with the next one;
    // the passed text is not used here.
    m_state->setText(DashText(ParameterStoreInstance().GetParam("ADF_TIMEOUT_RESPONSE") == 2 ? kTextAddPaperToResume
                                                                                             : kTextAddPaperPressScan));
  } else {
    m_state->setFont(StateFont(11));
    m_state->setText(shown);
  }
  m_state->raise();
}

void SorrelLowPaused::SetDocumentCount(int count) {
  m_count = count;
  if (count == 0) {
    // Zero hides the counter altogether instead of showing the digit.
    m_counterGraphic->hide();
    m_counter->hide();
    return;
  }
  m_counterGraphic->show();
  m_counter->show();
  m_counter->raise();
  m_counter->setText(QString::number(count));
}

void SorrelLowPaused::HandleButton(int button, int /*state*/) {
  // With any other CAL_TYPE no button has an effect on this screen.
  if (ParameterStoreInstance().GetParam("CAL_TYPE") != kNormalScanning) return;
  if (DashIsActiveWindow(this)) {
    if (button != kButtonDown) return;
    // Created at the first Down and kept for later ones; as a child widget it is deleted together
    // with this screen.
    if (m_documentHandling == nullptr) m_documentHandling = new SorrelLowDocumentHandling(this);
    DashPostToStateMachine(kDashEnterDocumentHandlingSig, this);
    DashOpenScreen(m_documentHandling);
  } else if (DashIsActiveWindow(m_documentHandling)) {
    m_documentHandling->HandleButton(button);
    // Once the menu closed, this screen takes the buttons again.
    if (!m_documentHandling->isVisible()) DashOpenScreen(this);
  }
}
