/*
 * Keeps, for every signal, a set of subscribed actor priorities as bits of a 64-bit word, and
 * publishes events through it. psInit installs the caller's table; subscribe and unsubscribe
 * change one bit of it. publish_ copies the matching actors out of the table in the critical
 * section and posts to them after leaving it, so the table may change while the event is being
 * delivered.
 */
#include "platform/qp/qassert.h"
#include "platform/qp/qf.h"
#include "platform/qp/qf_pkg.h"
#include "platform/qp/qs.h"

Q_DEFINE_THIS_MODULE("qf_ps")

namespace QP {

namespace {

QSubscrList* g_subscrList = nullptr;
uint_fast16_t g_maxSignal = 0U;

// Priority 3 gives 0x8; the shift is defined for priorities up to 63.
uint64_t Bit(uint_fast8_t const prio) { return uint64_t{1} << prio; }

// Sets or clears prio's bit of sig's list; false when sig or prio is out of range.
bool Change(QSignal const sig, uint_fast8_t const prio, bool const on) {
  QFCritSect cs;
  // Until psInit supplies a table g_maxSignal is 0, so this range test also keeps the null table
  // from being indexed.
  if (sig < Q_USER_SIG || sig >= g_maxSignal || prio < 1U || prio > QF_MAX_ACTIVE) return false;
  uint8_t const rec = on ? QS_QF_ACTIVE_SUBSCRIBE : QS_QF_ACTIVE_UNSUBSCRIBE;
  if (QS::isEnabled(rec)) {
    uint64_t const v[] = {reinterpret_cast<uintptr_t>(QF_active_[prio]), sig};
    QS::fwRecordLocked(rec, v, 2);
  }
  if (on) {
    g_subscrList[sig].bits |= Bit(prio);
  } else {
    g_subscrList[sig].bits &= ~Bit(prio);
  }
  return true;
}

}  // namespace

void QF::psInit(QSubscrList* const subscrSto, uint_fast16_t const maxSignal) {
  QFCritSect cs;
  g_subscrList = subscrSto;
  g_maxSignal = subscrSto == nullptr ? 0U : maxSignal;
  // The storage must hold maxSignal entries and outlive its use here, since the table is not
  // copied.
  for (uint_fast16_t sig = 0U; sig < g_maxSignal; ++sig) g_subscrList[sig].bits = 0U;
}

uint_fast16_t QF::psGetMaxSignal() {
  QFCritSect cs;
  return g_maxSignal;
}

void QActive::subscribe(QSignal const sig) const { (void)Q_FAILED(300, Change(sig, prio_, true)); }

void QActive::unsubscribe(QSignal const sig) const { (void)Q_FAILED(310, Change(sig, prio_, false)); }

void QActive::unsubscribeAll() const {
  if (prio_ < 1U || prio_ > QF_MAX_ACTIVE) return;  // never registered
  QFCritSect cs;
  for (uint_fast16_t sig = Q_USER_SIG; sig < g_maxSignal; ++sig) g_subscrList[sig].bits &= ~Bit(prio_);
}

void QF::publish_(QEvt const* const e, void const* const sender) {
  if (Q_FAILED(100, e != nullptr)) return;
  QActive* targets[QF_MAX_ACTIVE];
  int n = 0;
  bool inTable;
  {
    QFCritSect cs;
    inTable = e->sig < g_maxSignal;
    if (QS::isEnabled(QS_QF_PUBLISH)) {
      // Pool number in the low byte, reference count above it: pool 1 with 2 references gives
      // 0x0201. The count is taken before our own reference is added.
      uint64_t const v[] = {e->sig, static_cast<uint64_t>(e->poolId_ | (e->refCtr_ << 8))};
      QS::fwRecordLocked(QS_QF_PUBLISH, v, 2);
    }
    if (inTable) {
      // One reference of our own keeps the event alive while it is handed out.
      if (e->poolId_ != 0U) ++const_cast<QEvt*>(e)->refCtr_;
      uint64_t const set = g_subscrList[e->sig].bits;
      // Highest priority first, so the posts below go out in that order. There is at most one
      // target per priority, so the array cannot overflow.
      for (uint_fast8_t p = QF_MAX_ACTIVE; p >= 1U; --p) {
        if ((set & Bit(p)) != 0U && QF_active_[p] != nullptr) targets[n++] = QF_active_[p];
      }
    }
  }
  if (Q_FAILED(200, inTable)) {  // the signal lies beyond the subscriber table
    QF::gc(e);
    return;
  }
  for (int i = 0; i < n; ++i) (void)targets[i]->post_(e, QF_NO_MARGIN, sender);
  // Gives up the reference taken above, now that the posts have counted their own.
  QF::gc(e);
}

}  // namespace QP
