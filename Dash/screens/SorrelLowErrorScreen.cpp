/*
 * Presents one scanner event as a picture with a message below it, and an optional document count
 * in the top left corner. ShowEvent replaces picture and message together, while SetDocumentCount
 * works on the counter alone, so the two can be called in either order. The counter stays hidden
 * until a count other than zero arrives.
 */
#include "Dash/screens/SorrelLowErrorScreen.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>
#include <initializer_list>

#include "Dash/screens/DashScreenLook.h"
#include "Dash/screens/DashStrings.h"
#include "Dash/screens/SorrelLowPaused.h"

namespace {

constexpr int kTextCloseCover = 118;

bool In(uint32_t id, std::initializer_list<uint32_t> ids) {
  for (uint32_t const one : ids) {
    if (one == id) return true;
  }
  return false;
}

// The order of the tests is the rule: a listed id wins over its severity, so 1058 gives the
// multifeed picture even with severity 0. For other ids, 0 to 2 is an error, 3 to 11 a warning,
// and 12 or more a success.
const char* EventGraphic(uint32_t id, uint32_t severity) {
  if (id == 124U) return ":/graphics/resources/usbdisconnected.png";
  if (In(id, {1016U, 1018U, 1087U, 1089U, 1090U, 1123U, 1125U, 6002U})) return ":/graphics/resources/jamerror.png";
  if (In(id, {1058U, 1079U, 1080U, 1119U})) return ":/graphics/resources/multifeederror.png";
  if (severity < 3U) return ":/graphics/resources/error.png";
  if (severity <= 11U) return ":/graphics/resources/warning.png";
  return ":/graphics/resources/success.png";
}

}  // namespace

SorrelLowErrorScreen::SorrelLowErrorScreen(QWidget* parent)
    : QDialog(parent, Qt::FramelessWindowHint),
      m_msg(new QLabel(this)),
      m_graphic(new QLabel(this)),
      m_counter(new QLabel(this)),
      m_counterGraphic(new QLabel(this)) {
  setObjectName("SorrelLowErrorScreen");
  setFixedSize(kDashScreenSide, kDashScreenSide);
  DashApplyScreenColours(this);
  QString const family = QCoreApplication::translate("SorrelLowErrorScreen", "Open Sans");
  m_msg->setObjectName("lblMsg");
  m_msg->setGeometry(0, 80, 128, 48);
  m_msg->setAlignment(Qt::AlignCenter);
  m_msg->setWordWrap(true);
  m_msg->setTextFormat(Qt::PlainText);  // the controller's text, never markup
  DashApplyScreenColours(m_msg);
  m_msg->setFont(DashLabelFont(family, 11));
  m_graphic->setObjectName("lblGraphic");
  m_graphic->setGeometry(32, 16, 64, 64);
  m_graphic->setFixedSize(64, 64);
  m_graphic->setStyleSheet("background: transparent");
  m_graphic->setAttribute(Qt::WA_TranslucentBackground);
  m_counter->setObjectName("lblCounter");
  m_counter->setGeometry(2, 2, 24, 32);
  m_counter->setAlignment(Qt::AlignCenter);
  m_counter->setFont(DashLabelFont(family, 10));
  m_counterGraphic->setObjectName("lblCounterGraphic");
  m_counterGraphic->setGeometry(2, 2, 24, 32);
  m_counterGraphic->setPixmap(QPixmap(":/graphics/resources/sorrellowscanning.png"));
  m_counterGraphic->hide();
  m_counter->hide();
}

void SorrelLowErrorScreen::ShowEvent(uint32_t id, uint32_t severity, const QString& text) {
  m_id = id;
  m_graphicResource = EventGraphic(id, severity);
  m_graphic->setPixmap(QPixmap(m_graphicResource));
  m_graphic->raise();
  // For the ids DashShowsCloseCover picks, the panel's own translated string replaces the text
  // that came with the event.
  m_msg->setText(DashShowsCloseCover(id) ? DashText(kTextCloseCover) : text);
  m_msg->raise();
}

void SorrelLowErrorScreen::SetDocumentCount(int count) {
  if (count == 0) {
    m_counterGraphic->hide();
    m_counter->hide();
    return;
  }
  m_counterGraphic->show();
  m_counter->show();
  // Number and picture share one rectangle, and the picture label was created later and so lies on
  // top; without the raise it would cover the number.
  m_counter->raise();
  m_counter->setText(QString::number(count));
}
