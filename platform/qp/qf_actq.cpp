/*
 * Puts events into an actor's queue and wakes its thread, and sets events aside for later
 * handling. The public posts reject null, take the critical section once and call the Locked
 * functions, which queue, trace and wake as one step. The posts that must succeed report a full
 * queue only after the mutex is released.
 */
#include "platform/qp/qassert.h"
#include "platform/qp/qf.h"
#include "platform/qp/qs.h"

Q_DEFINE_THIS_MODULE("qf_actq")

namespace QP {

QActive::QActive(QStateHandler const initial)
    : QHsm(initial), osObject_(), prio_(0U), thread_(0U), busy_(false), outside_(false), running_(false) {}

QActive::~QActive() {}

void QActive::tracePostLocked_(uint8_t const rec, QEvt const* const e) const {
  if (!QS::isEnabled(rec)) return;
  uint64_t const v[] = {reinterpret_cast<uintptr_t>(this), e->sig,
                        static_cast<uint64_t>(e->poolId_ | (e->refCtr_ << 8)), eQueue_.nFree_};
  QS::fwRecordLocked(rec, v, 4);
}

// The event is queued before the wake, and both happen under the mutex, so the woken thread finds
// it there.
bool QActive::postLocked_(QEvt const* const e, QEQueueCtr const margin) {
  if (!eQueue_.postLocked_(e, margin)) {
    tracePostLocked_(QS_QF_ACTIVE_POST_ATTEMPT, e);
    return false;
  }
  tracePostLocked_(QS_QF_ACTIVE_POST_FIFO, e);
  wakeLocked_();
  return true;
}

bool QActive::postLIFOLocked_(QEvt const* const e) {
  if (!eQueue_.postLIFOLocked_(e)) {
    tracePostLocked_(QS_QF_ACTIVE_POST_ATTEMPT, e);
    return false;
  }
  tracePostLocked_(QS_QF_ACTIVE_POST_LIFO, e);
  wakeLocked_();
  return true;
}

bool QActive::post_(QEvt const* const e, QEQueueCtr const margin, void const* const) {
  if (Q_FAILED(100, e != nullptr)) return false;
  QFCritSect cs;
  return postLocked_(e, margin);
}

bool QActive::post_(QEvt const* const e, QFNoMargin, void const* const) {
  if (Q_FAILED(100, e != nullptr)) return false;
  bool posted;
  {
    QFCritSect cs;
    // Margin 0 lets the post use the very last free slot.
    posted = postLocked_(e, 0U);
  }
  return !Q_FAILED(110, posted);  // the queue is full
}

bool QActive::postLIFO(QEvt const* const e) {
  if (Q_FAILED(100, e != nullptr)) return false;
  bool posted;
  {
    QFCritSect cs;
    posted = postLIFOLocked_(e);
  }
  return !Q_FAILED(210, posted);
}

bool QActive::defer(QEQueue* const eq, QEvt const* const e) const { return eq->post(e, 0U); }

QEQueueCtr QActive::getUnfinished() const {
  QFCritSect cs;
  if (thread_ == 0U) return 0U;
  // The capacity is end_ + 1 because of the front slot: with end_ 4 and nFree_ 3, two events are
  // queued, and a busy thread makes the result 3.
  return static_cast<QEQueueCtr>(eQueue_.end_ + 1U - eQueue_.nFree_ + (busy_ ? 1U : 0U));
}

bool QActive::recall(QEQueue* const eq) {
  QEvt const* e;
  bool posted = false;
  {
    QFCritSect cs;
    e = eq->getLocked_();
    if (e == nullptr) return false;
    // The LIFO post adds a reference while eq's still counts, so a deferred event goes from 1 to 2
    // and the decrement brings it back to 1.
    posted = postLIFOLocked_(e);
    // The deferred queue no longer holds the event; this queue holds it now.
    if (posted && e->poolId_ != 0U) --const_cast<QEvt*>(e)->refCtr_;
  }
  // gc takes the mutex itself, so it must run after the block above; eq's reference is still
  // counted here and gc gives it up.
  if (Q_FAILED(310, posted)) QF::gc(e);  // own queue full: the event is dropped
  return posted;
}

}  // namespace QP
