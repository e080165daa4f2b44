/*
 * Posts events to actors after a set number of ticks. Armed events form one linked list per tick
 * rate, threaded through the events themselves, and tickX_ walks the list of its rate, counting
 * each event down and posting those that reach zero. Arming, disarming and ticking all work in the
 * critical section, so an event is not unlinked while a tick is walking over it.
 */
#include "platform/qp/qassert.h"
#include "platform/qp/qf.h"
#include "platform/qp/qf_pkg.h"
#include "platform/qp/qs.h"

Q_DEFINE_THIS_MODULE("qf_time")

namespace QP {

namespace {

QTimeEvt* g_timeEvtHead[QF_MAX_TICK_RATE];  // armed time events per tick rate

// A time-event record in the critical section.
void TraceLocked(uint8_t const rec, QTimeEvt const* t, QActive const* act, uint64_t a, uint64_t b) {
  if (!QS::isEnabled(rec)) return;
  uint64_t const v[] = {reinterpret_cast<uintptr_t>(t), reinterpret_cast<uintptr_t>(act), a, b};
  QS::fwRecordLocked(rec, v, 4);
}

}  // namespace

void QF_clearTimeEvts_() {
  QFCritSect cs;
  for (QTimeEvt*& head : g_timeEvtHead) head = nullptr;
}

QTimeEvt::QTimeEvt(QActive* const act, QSignal const sgnl, uint_fast8_t const tickRate)
    : QEvt{sgnl, 0U, 0U}, next_(nullptr), act_(act), ctr_(0U), interval_(0U), tickRate_(0U), armed_(false) {
  // A bad rate leaves tickRate_ at 0, which is still a valid index into the list heads.
  if (!Q_FAILED(100, tickRate < QF_MAX_TICK_RATE && sgnl >= Q_USER_SIG)) tickRate_ = static_cast<uint8_t>(tickRate);
}

// The list holds a bare pointer to this object, so it has to be unlinked before the memory goes
// away.
QTimeEvt::~QTimeEvt() { disarm(); }

// Both in the critical section.
void QTimeEvt::link_() {
  next_ = g_timeEvtHead[tickRate_];
  g_timeEvtHead[tickRate_] = this;
  armed_ = true;
}

void QTimeEvt::unlink_() {
  // Walks the address of each link rather than the nodes, so that removing the first event needs
  // no special case.
  QTimeEvt** link = &g_timeEvtHead[tickRate_];
  while (*link != nullptr && *link != this) link = &(*link)->next_;
  if (*link == this) *link = next_;
  next_ = nullptr;
  armed_ = false;
}

// armX(3, 2) posts on ticks 3, 5 and 7 and so on; an interval of 0 posts once. The state is
// sampled under the lock, and misuse is reported after the lock is released.
void QTimeEvt::armX(QTimeEvtCtr const nTicks, QTimeEvtCtr const interval) {
  bool armed;
  {
    QFCritSect cs;
    armed = armed_;
    if (!armed && nTicks != 0U && act_ != nullptr) {
      ctr_ = nTicks;
      interval_ = interval;
      link_();
      TraceLocked(QS_QF_TIMEEVT_ARM, this, act_, nTicks, interval);
      return;
    }
  }
  (void)Q_FAILED(200, act_ != nullptr && nTicks != 0U);
  (void)Q_FAILED(210, !armed);  // arming an armed event
}

// Returns false for a one-shot that has already expired; its event may then still be waiting in
// the actor's queue.
bool QTimeEvt::disarm() {
  QFCritSect cs;
  bool const wasArmed = armed_;
  if (wasArmed) {
    unlink_();
    TraceLocked(QS_QF_TIMEEVT_DISARM, this, act_, ctr_, interval_);
  }
  ctr_ = 0U;
  return wasArmed;
}

// Keeps the interval of the last armX, so a periodic event stays periodic and one that was never
// armed runs once.
bool QTimeEvt::rearm(QTimeEvtCtr const nTicks) {
  bool wasArmed = false;
  {
    QFCritSect cs;
    if (nTicks != 0U && act_ != nullptr) {
      wasArmed = armed_;
      // Linking an event that is already in the list would corrupt the chain, so an armed one just
      // gets a new count.
      if (!wasArmed) link_();
      ctr_ = nTicks;
      TraceLocked(QS_QF_TIMEEVT_REARM, this, act_, nTicks, interval_);
      return wasArmed;
    }
  }
  (void)Q_FAILED(400, false);  // zero ticks or no actor
  return wasArmed;
}

QTimeEvtCtr QTimeEvt::ctr() const {
  QFCritSect cs;
  return ctr_;
}

void QF::tickX_(uint_fast8_t const tickRate, void const* const) {
  if (Q_FAILED(500, tickRate < QF_MAX_TICK_RATE)) return;
  int lost = 0;
  {
    QFCritSect cs;
    QTimeEvt** link = &g_timeEvtHead[tickRate];
    while (*link != nullptr) {
      QTimeEvt* const t = *link;
      // An armed event has a count of at least 1: arming refuses 0 and a zero interval is not
      // reloaded. The decrement therefore cannot wrap.
      if (--t->ctr_ != 0U) {
        link = &t->next_;
        continue;
      }
      if (t->interval_ != 0U) {
        t->ctr_ = t->interval_;
        link = &t->next_;
      } else {
        *link = t->next_;  // a one-shot disarms itself
        // link is not advanced here: it already points at the event that followed t.
        t->next_ = nullptr;
        t->armed_ = false;
        TraceLocked(QS_QF_TIMEEVT_AUTO_DISARM, t, t->act_, 0U, 0U);
      }
      TraceLocked(QS_QF_TIMEEVT_POST, t, t->act_, t->sig, 0U);
      // The critical section is already held, so the queue's locked form is used. Failures are
      // counted and reported after the walk.
      if (!t->act_->postLocked_(t, 0U)) ++lost;
    }
  }
  // A full queue loses the tick's event; reported outside the critical section.
  for (; lost > 0; --lost) Q_onAssert(Q_this_module_, 510);
}

}  // namespace QP
