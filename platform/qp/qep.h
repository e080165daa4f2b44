#pragma once
// Events and hierarchical state machines of the framework layer.
#include <cstddef>
#include <cstdint>

namespace QP {

typedef uint16_t QSignal;

// The 4-byte header every event starts with; it crosses process boundaries as is
// (16-bit signal, pool id, reference count, little-endian). Pool id 0 marks a
// constant event, which is never counted or returned to a pool.
struct QEvt {
  QSignal sig;
  uint8_t poolId_;
  uint8_t refCtr_;
};

static_assert(sizeof(QEvt) == 4, "the event header is 4 bytes");
static_assert(offsetof(QEvt, poolId_) == 2 && offsetof(QEvt, refCtr_) == 3, "event header layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "events are exchanged little-endian");

enum QReservedSignals : QSignal {
  Q_EMPTY_SIG = 0,  // asks a state for its superstate
  Q_ENTRY_SIG = 1,
  Q_EXIT_SIG = 2,
  Q_INIT_SIG = 3,
  Q_USER_SIG = 4,  // the first signal of the programs
};

typedef uint_fast8_t QState;
typedef QState (*QStateHandler)(void* const me, QEvt const* const e);

// What a state handler returns.
enum : QState {
  Q_RET_SUPER,      // not handled here; the superstate is in the machine's temp
  Q_RET_UNHANDLED,  // a guard failed; the event goes on to the superstate
  Q_RET_HANDLED,
  Q_RET_IGNORED,  // the top state's answer to every event
  Q_RET_TRAN,     // handled with a transition to the target in the machine's temp
};

// A hierarchical state machine with UML semantics: entry and exit actions along
// the path through the least common ancestor, nested initial transitions, external
// self-transitions, and local transitions into a sub- or superstate (a transition
// to an ancestor leaves the substates only; a transition from a superstate to one
// of its substates exits down to the superstate and enters the target again).
class QHsm {
 public:
  virtual ~QHsm();
  // The top-most initial transition, with an optional initial event.
  virtual void init(QEvt const* const e);
  virtual void init() { init(nullptr); }
  virtual void dispatch(QEvt const* const e);

  // True when state is the active state or one of its superstates.
  bool isIn(QStateHandler const state);
  QStateHandler state() const { return state_; }

  // The root of every machine: it ignores every event.
  static QState top(void* const me, QEvt const* const e);

  // Used by Q_TRAN and Q_SUPER.
  QState tran_(QStateHandler const target) {
    temp_ = target;
    return Q_RET_TRAN;
  }
  QState super_(QStateHandler const superstate) {
    temp_ = superstate;
    return Q_RET_SUPER;
  }

  enum { MAX_NEST_DEPTH = 8 };  // states below top on one path

 protected:
  explicit QHsm(QStateHandler const initial);

 private:
  QState trig_(QStateHandler const state, QSignal const sig);
  QStateHandler superOf_(QStateHandler const state);
  int pathToTop_(QStateHandler state, QStateHandler (&path)[MAX_NEST_DEPTH + 1]);
  void enterPath_(QStateHandler const (&path)[MAX_NEST_DEPTH + 1], int from);
  void exit_(QStateHandler const state);
  void exitTo_(QStateHandler from, QStateHandler const until);
  void transition_(QStateHandler const source, QStateHandler const target);
  void drill_(QStateHandler state);

  QStateHandler state_;
  QStateHandler temp_;
};

}  // namespace QP

// State handlers have the exact type QP::QStateHandler; they reach their machine
// with Q_ME and their event with Q_EVT_CAST.
#define Q_STATE_CAST(handler_) (static_cast<QP::QStateHandler>(handler_))
#define Q_EVT_CAST(class_) (static_cast<class_ const*>(e))
#define Q_ME(class_) (static_cast<class_*>(static_cast<QP::QHsm*>(me)))
#define Q_HANDLED() (QP::Q_RET_HANDLED)
#define Q_UNHANDLED() (QP::Q_RET_UNHANDLED)
#define Q_IGNORED() (QP::Q_RET_IGNORED)
#define Q_TRAN(t_) (static_cast<QP::QHsm*>(me)->tran_(Q_STATE_CAST(t_)))
#define Q_SUPER(s_) (static_cast<QP::QHsm*>(me)->super_(Q_STATE_CAST(s_)))
