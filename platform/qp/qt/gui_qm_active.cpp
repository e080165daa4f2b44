#include "platform/qp/qt/gui_qm_active.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "platform/qp/posix/qf_port.h"

namespace {

QEvent::Type DeliveryType() {
  static int const type = QEvent::registerEventType();
  return static_cast<QEvent::Type>(type);
}

// Receives one Qt event per queued framework event and hands the oldest queued one
// to its actor, in the thread the receiver lives in.
class Receiver : public QObject {
 public:
  explicit Receiver(QP::QActive* act) : m_act(act) {}

  bool event(QEvent* e) override {
    if (e->type() != DeliveryType()) return QObject::event(e);
    (void)QP::QF_portDeliverOne_(m_act);  // nothing queued: the actor was stopped meanwhile
    return true;
  }

 private:
  QP::QActive* m_act;
};

}  // namespace

namespace QP {

GuiQMActive::GuiQMActive(QStateHandler const initial) : QActive(initial), m_receiver(nullptr), m_ownQueue() {}

GuiQMActive::~GuiQMActive() {
  // Pending deliveries go with the receiver (Qt removes a destroyed object's posted
  // events); tests stop the actor before it goes.
  delete m_receiver;
}

void GuiQMActive::Wake(QActive* act) {
  // In the framework's critical section: postEvent takes only Qt's own queue lock,
  // and Qt never calls back into the framework while holding it.
  QCoreApplication::postEvent(static_cast<GuiQMActive*>(act)->m_receiver, new QEvent(DeliveryType()));
}

void GuiQMActive::start(uint_fast8_t const prio, QEvt const* qSto[], uint_fast16_t const qLen, void* const stkSto,
                        uint_fast16_t const stkSize, QEvt const* const ie) {
  if (m_receiver == nullptr) {
    m_receiver = new Receiver(this);
    if (QCoreApplication* const app = QCoreApplication::instance()) m_receiver->moveToThread(app->thread());
  }
  QF_portSetExternalWake_(this, &GuiQMActive::Wake);
  if (qSto == nullptr || qLen == 0U) {
    QActive::start(prio, m_ownQueue, kOwnQueueLength, stkSto, stkSize, ie);
  } else {
    QActive::start(prio, qSto, qLen, stkSto, stkSize, ie);
  }
}

}  // namespace QP
