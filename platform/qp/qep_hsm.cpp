#include "platform/qp/qassert.h"
#include "platform/qp/qep.h"
#include "platform/qp/qs.h"

Q_DEFINE_THIS_MODULE("qep_hsm")

namespace QP {

namespace {

// The reserved events handed to state handlers, indexed by signal.
QEvt const kReservedEvt[] = {
    {Q_EMPTY_SIG, 0U, 0U},
    {Q_ENTRY_SIG, 0U, 0U},
    {Q_EXIT_SIG, 0U, 0U},
    {Q_INIT_SIG, 0U, 0U},
};

uint64_t Ptr(void const* p) { return reinterpret_cast<uintptr_t>(p); }
uint64_t Fun(QStateHandler const h) { return reinterpret_cast<uintptr_t>(h); }

// A state-machine record of obj: (state), (sig, state) or (sig, source, target).
void Trace(uint8_t const rec, void const* obj, QStateHandler const state) {
  if (!QS::isEnabled(rec)) return;
  uint64_t const v[] = {Ptr(obj), Fun(state)};
  QS::fwRecord(rec, v, 2);
}

void Trace(uint8_t const rec, void const* obj, QSignal const sig, QStateHandler const state) {
  if (!QS::isEnabled(rec)) return;
  uint64_t const v[] = {Ptr(obj), sig, Fun(state)};
  QS::fwRecord(rec, v, 3);
}

void Trace(uint8_t const rec, void const* obj, QSignal const sig, QStateHandler const a, QStateHandler const b) {
  if (!QS::isEnabled(rec)) return;
  uint64_t const v[] = {Ptr(obj), sig, Fun(a), Fun(b)};
  QS::fwRecord(rec, v, 4);
}

}  // namespace

QHsm::QHsm(QStateHandler const initial) : state_(&QHsm::top), temp_(initial) {}

QHsm::~QHsm() {}

QState QHsm::top(void* const, QEvt const* const) { return Q_RET_IGNORED; }

QState QHsm::trig_(QStateHandler const state, QSignal const sig) { return (*state)(this, &kReservedEvt[sig]); }

QStateHandler QHsm::superOf_(QStateHandler const state) {
  if (state == &QHsm::top) return &QHsm::top;
  // A handler that does not name its superstate is treated as a child of top.
  if (Q_FAILED(100, trig_(state, Q_EMPTY_SIG) == Q_RET_SUPER)) return &QHsm::top;
  return temp_;
}

// path[0] = state, path[i + 1] = the superstate of path[i], up to top. Returns the
// index of top, or -1 (reported) when the nesting is deeper than allowed.
int QHsm::pathToTop_(QStateHandler state, QStateHandler (&path)[MAX_NEST_DEPTH + 1]) {
  int n = 0;
  path[0] = state;
  while (path[n] != &QHsm::top) {
    if (Q_FAILED(110, n < MAX_NEST_DEPTH)) return -1;
    path[n + 1] = superOf_(path[n]);
    ++n;
  }
  return n;
}

// Enters path[from] down to path[0].
void QHsm::enterPath_(QStateHandler const (&path)[MAX_NEST_DEPTH + 1], int from) {
  for (int i = from; i >= 0; --i) {
    if (trig_(path[i], Q_ENTRY_SIG) == Q_RET_HANDLED) Trace(QS_QEP_STATE_ENTRY, this, path[i]);
  }
}

void QHsm::exit_(QStateHandler const state) {
  if (trig_(state, Q_EXIT_SIG) == Q_RET_HANDLED) Trace(QS_QEP_STATE_EXIT, this, state);
}

// Exits from and its superstates below until.
void QHsm::exitTo_(QStateHandler from, QStateHandler const until) {
  for (int depth = 0; from != until && from != &QHsm::top; ++depth) {
    if (Q_FAILED(120, depth < MAX_NEST_DEPTH)) return;
    exit_(from);
    from = superOf_(from);
  }
}

void QHsm::transition_(QStateHandler const source, QStateHandler const target) {
  QStateHandler tpath[MAX_NEST_DEPTH + 1];
  int const tn = pathToTop_(target, tpath);
  if (tn < 0) return;
  // A source above the target stays active: enter the states below it.
  for (int i = 1; i <= tn; ++i) {
    if (tpath[i] == source) {
      enterPath_(tpath, i - 1);
      drill_(target);
      return;
    }
  }
  // Otherwise leave the source and its superstates until one lies on the target's
  // path (top always does). A target above the source is not left or entered.
  QStateHandler s = source;
  for (int depth = 0; depth <= MAX_NEST_DEPTH; ++depth) {
    exit_(s);
    s = superOf_(s);
    for (int i = 0; i <= tn; ++i) {
      if (tpath[i] == s) {
        enterPath_(tpath, i - 1);
        drill_(target);
        return;
      }
    }
  }
  Q_onAssert(Q_this_module_, 130);
}

// Takes the nested initial transitions below state and makes the result active.
void QHsm::drill_(QStateHandler state) {
  while (trig_(state, Q_INIT_SIG) == Q_RET_TRAN) {
    if (QS::isEnabled(QS_QEP_STATE_INIT)) {
      uint64_t const v[] = {Ptr(this), Fun(state), Fun(temp_)};
      QS::fwRecord(QS_QEP_STATE_INIT, v, 3);
    }
    QStateHandler path[MAX_NEST_DEPTH + 1];
    int n = 0;
    path[0] = temp_;
    while (path[n] != state) {
      // The target of an initial transition must lie below its state.
      if (Q_FAILED(140, n < MAX_NEST_DEPTH && path[n] != &QHsm::top)) {
        state_ = state;
        return;
      }
      path[n + 1] = superOf_(path[n]);
      ++n;
    }
    enterPath_(path, n - 1);
    state = path[0];
  }
  state_ = state;
}

void QHsm::init(QEvt const* const e) {
  QStateHandler const initial = temp_;
  if (Q_FAILED(200, state_ == &QHsm::top && initial != nullptr)) return;
  if (Q_FAILED(210, (*initial)(this, e) == Q_RET_TRAN)) return;
  QStateHandler const target = temp_;
  if (QS::isEnabled(QS_QEP_STATE_INIT)) {
    uint64_t const v[] = {Ptr(this), Fun(&QHsm::top), Fun(target)};
    QS::fwRecord(QS_QEP_STATE_INIT, v, 3);
  }
  QStateHandler path[MAX_NEST_DEPTH + 1];
  int const n = pathToTop_(target, path);
  if (n < 0) return;
  enterPath_(path, n - 1);
  drill_(target);
  Trace(QS_QEP_INIT_TRAN, this, state_);
}

void QHsm::dispatch(QEvt const* const e) {
  QStateHandler s = state_;
  Trace(QS_QEP_DISPATCH, this, e->sig, s);
  QState r = (*s)(this, e);
  for (int depth = 0; r == Q_RET_SUPER || r == Q_RET_UNHANDLED; ++depth) {
    if (Q_FAILED(300, depth < MAX_NEST_DEPTH)) return;
    if (r == Q_RET_UNHANDLED) Trace(QS_QEP_UNHANDLED, this, e->sig, s);
    s = (r == Q_RET_SUPER) ? temp_ : superOf_(s);
    r = (*s)(this, e);
  }
  if (r == Q_RET_HANDLED) Trace(QS_QEP_INTERN_TRAN, this, e->sig, s);
  if (r == Q_RET_IGNORED) Trace(QS_QEP_IGNORED, this, e->sig, state_);
  if (r != Q_RET_TRAN) return;
  QStateHandler const source = state_;
  QStateHandler const target = temp_;
  exitTo_(state_, s);
  transition_(s, target);
  Trace(QS_QEP_TRAN, this, e->sig, source, state_);
}

bool QHsm::isIn(QStateHandler const state) {
  QStateHandler s = state_;
  for (int depth = 0; depth <= MAX_NEST_DEPTH; ++depth) {
    if (s == state) return true;
    if (s == &QHsm::top) return false;
    s = superOf_(s);
  }
  return false;
}

}  // namespace QP
