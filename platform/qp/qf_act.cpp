/*
 * Keeps the table that maps each priority to its started actor, and answers lookups and queue
 * statistics from it. The table is shared between threads, so it is read and written only inside
 * the framework's critical section. add_ fills a slot and gives the actor its priority; remove_
 * uses that stored priority to find the slot again.
 */
#include "platform/qp/qassert.h"
#include "platform/qp/qf.h"
#include "platform/qp/qf_pkg.h"
#include "platform/qp/qs.h"

Q_DEFINE_THIS_MODULE("qf_act")

namespace QP {

// Indexed directly by priority; slot 0 stays null because add_ refuses priority 0.
QActive* QF_active_[QF_MAX_ACTIVE + 1];

bool QF::add_(QActive* const a, uint_fast8_t const p) {
  bool added = false;
  {
    QFCritSect cs;
    bool registered = false;  // an actor already started keeps its priority
    for (QActive const* const other : QF_active_) registered = registered || other == a;
    if (!registered && p >= 1U && p <= QF_MAX_ACTIVE && QF_active_[p] == nullptr) {
      a->prio_ = static_cast<uint8_t>(p);
      QF_active_[p] = a;
      added = true;
      if (QS::isEnabled(QS_QF_ACTIVE_ADD)) {
        uint64_t const v[] = {reinterpret_cast<uintptr_t>(a), p};
        QS::fwRecordLocked(QS_QF_ACTIVE_ADD, v, 2);
      }
    }
  }
  // Reported after the block above has released the mutex, which is not recursive.
  return !Q_FAILED(100, added);  // priority out of range or taken, or the actor already registered
}

void QF::remove_(QActive* const a) {
  a->unsubscribeAll();
  QFCritSect cs;
  uint_fast8_t const p = a->prio_;
  // The comparison with a protects the slot's present owner: an actor that was never added
  // (priority 0) or was already removed changes nothing.
  if (p >= 1U && p <= QF_MAX_ACTIVE && QF_active_[p] == a) {
    QF_active_[p] = nullptr;
    if (QS::isEnabled(QS_QF_ACTIVE_REMOVE)) {
      uint64_t const v[] = {reinterpret_cast<uintptr_t>(a), p};
      QS::fwRecordLocked(QS_QF_ACTIVE_REMOVE, v, 2);
    }
  }
}

QActive* QF::active_(uint_fast8_t const prio) {
  if (prio < 1U || prio > QF_MAX_ACTIVE) return nullptr;
  QFCritSect cs;
  return QF_active_[prio];
}

QEQueueCtr QF::getQueueMin(uint_fast8_t const prio) {
  if (prio < 1U || prio > QF_MAX_ACTIVE) return 0U;
  QFCritSect cs;
  QActive const* const a = QF_active_[prio];
  // A result of 0 is ambiguous: no actor at prio, or a queue that was once full.
  return a != nullptr ? a->eQueue_.nMin_ : 0U;
}

QEQueueCtr QF::getQueueFree(uint_fast8_t const prio) {
  if (prio < 1U || prio > QF_MAX_ACTIVE) return 0U;
  QFCritSect cs;
  QActive const* const a = QF_active_[prio];
  return a != nullptr ? a->eQueue_.nFree_ : 0U;
}

void QF_clearActive_() {
  QFCritSect cs;
  for (QActive*& a : QF_active_) a = nullptr;
}

}  // namespace QP
