/*
 * Queues event pointers in one front slot plus a ring supplied by the caller. Posting to an empty
 * queue fills the front slot and leaves the ring alone; later events go to the ring at head_, and
 * getLocked_ refills the front from tail_. The Locked_ methods expect the critical section to be
 * held, and the public ones take it around them.
 */
#include "platform/qp/qassert.h"
#include "platform/qp/qf.h"

Q_DEFINE_THIS_MODULE("qf_qeq")

namespace QP {

namespace {

// Events with pool number 0 are not counted, so they are left unwritten.
void CountReference(QEvt const* const e) {
  if (e->poolId_ != 0U) ++const_cast<QEvt*>(e)->refCtr_;
}

}  // namespace

QEQueue::QEQueue() : frontEvt_(nullptr), ring_(nullptr), end_(0U), head_(0U), tail_(0U), nFree_(0U), nMin_(0U) {}

void QEQueue::init(QEvt const* qSto[], QEQueueCtr const qLen) {
  QFCritSect cs;
  frontEvt_ = nullptr;
  ring_ = qSto;
  end_ = qSto == nullptr ? 0U : qLen;
  head_ = 0U;
  tail_ = 0U;
  // The front slot adds one place: a ring of 3 holds 4 events. With a ring of 0 the queue still
  // holds one and the ring is not touched.
  nFree_ = end_ + 1U;
  nMin_ = nFree_;
}

bool QEQueue::postLocked_(QEvt const* const e, QEQueueCtr const margin) {
  // margin is the number of places that must stay free after the post: margin 2 needs at least 3
  // free now.
  if (e == nullptr || nFree_ <= margin) return false;
  CountReference(e);
  --nFree_;
  if (nFree_ < nMin_) nMin_ = nFree_;
  if (frontEvt_ == nullptr) {
    frontEvt_ = e;
  } else {
    ring_[head_] = e;
    head_ = (head_ + 1U == end_) ? 0U : head_ + 1U;
  }
  return true;
}

bool QEQueue::postLIFOLocked_(QEvt const* const e) {
  if (e == nullptr || nFree_ == 0U) return false;
  CountReference(e);
  --nFree_;
  if (nFree_ < nMin_) nMin_ = nFree_;
  if (frontEvt_ != nullptr) {
    // Steps tail_ back, wrapping from 0 to end_ - 1, so the displaced front event is the next one
    // read after e.
    tail_ = (tail_ == 0U ? end_ : tail_) - 1U;
    ring_[tail_] = frontEvt_;
  }
  frontEvt_ = e;
  return true;
}

QEvt const* QEQueue::getLocked_() {
  QEvt const* const e = frontEvt_;
  if (e == nullptr) return nullptr;
  ++nFree_;
  // With end_ 3 and two events queued, nFree_ goes from 2 to 3, so one is left in the ring. With a
  // single event it goes from 3 to 4 and the queue is empty.
  if (nFree_ <= end_) {  // the ring still holds events
    frontEvt_ = ring_[tail_];
    tail_ = (tail_ + 1U == end_) ? 0U : tail_ + 1U;
  } else {
    frontEvt_ = nullptr;
  }
  return e;
}

// A queue without enough room is an ordinary result here, returned as false; the overload without
// a margin reports it as an assertion.
bool QEQueue::post(QEvt const* const e, QEQueueCtr const margin) {
  if (Q_FAILED(100, e != nullptr)) return false;
  QFCritSect cs;
  return postLocked_(e, margin);
}

bool QEQueue::post(QEvt const* const e, QFNoMargin) {
  if (Q_FAILED(100, e != nullptr)) return false;
  bool posted;
  {
    QFCritSect cs;
    posted = postLocked_(e, 0U);
  }
  return !Q_FAILED(110, posted);  // reported outside the critical section
}

bool QEQueue::postLIFO(QEvt const* const e) {
  if (Q_FAILED(100, e != nullptr)) return false;
  bool posted;
  {
    QFCritSect cs;
    posted = postLIFOLocked_(e);
  }
  return !Q_FAILED(210, posted);
}

// The reference counted when the event was posted is not dropped here; it passes to the caller.
QEvt const* QEQueue::get() {
  QFCritSect cs;
  return getLocked_();
}

bool QEQueue::isEmpty() const {
  QFCritSect cs;
  return frontEvt_ == nullptr;
}

QEQueueCtr QEQueue::getNFree() const {
  QFCritSect cs;
  return nFree_;
}

QEQueueCtr QEQueue::getNMin() const {
  QFCritSect cs;
  return nMin_;
}

}  // namespace QP
