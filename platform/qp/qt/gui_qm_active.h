#pragma once
// The Qt port's actor without a thread of its own: its events are delivered in the
// Qt event loop of the application's thread (the GUI thread), one Qt event per
// queued framework event, so its handlers may use widgets. Every other actor keeps
// its thread (the POSIX port's actor threads).
#include "platform/qp/qf.h"

class QObject;

namespace QP {

class GuiQMActive : public QActive {
 public:
  // Events wait here when the starter gives no queue storage of its own. No event
  // can be lost to a full queue: it is larger than the programs' pools together.
  static constexpr uint_fast16_t kOwnQueueLength = 1024U;

  ~GuiQMActive() override;
  GuiQMActive(const GuiQMActive&) = delete;
  GuiQMActive& operator=(const GuiQMActive&) = delete;

  // Registers the actor at prio and takes its initial transition in the starter's
  // thread (so it must not touch widgets); before QF::run both wait for the run.
  // qSto may be null (the actor's own storage is used); no thread is created and
  // a stack is reported as for every actor. The Qt application must exist.
  void start(uint_fast8_t const prio, QEvt const* qSto[], uint_fast16_t const qLen, void* const stkSto,
             uint_fast16_t const stkSize, QEvt const* const ie) override;
  using QActive::start;

 protected:
  explicit GuiQMActive(QStateHandler const initial);

 private:
  static void Wake(QActive* act);

  QObject* m_receiver;  // lives in the GUI thread; its Qt events carry the deliveries
  QEvt const* m_ownQueue[kOwnQueueLength];
};

}  // namespace QP
