#pragma once
// What the POSIX port's actor threads offer a port whose run loop differs (the Qt
// port): the actor threads, the queue wake-up and QF_waitIdle are shared; each port
// supplies QF::init, QF::run and QF::stop (posix/run for the POSIX port).
#include "platform/qp/qf.h"

namespace QP {

// The shared part of QF::init: forgets pools, registrations and armed time events,
// sets the tick back to 10 ms and opens the start gate.
void QF_portInit_();

// The start gate. While it is closed, QActive::start registers the actor and sets up
// its queue but keeps its initial transition (and its thread) for QF_portOpenStartGate_,
// which takes them in start order in the caller's thread. Open by default.
void QF_portCloseStartGate_();
void QF_portOpenStartGate_();

// Actors whose events another loop delivers (the Qt port's GUI actor): set before
// the actor's start, which then creates no thread. Every post to the actor calls
// wake (in the critical section, so it must not take the framework mutex), once per
// queued event; the delivering loop then calls QF_portDeliverOne_, which handles
// the oldest queued event in the caller's thread (false when none was queued).
typedef void (*QF_PortWake)(QActive* act);
void QF_portSetExternalWake_(QActive* act, QF_PortWake wake);
bool QF_portDeliverOne_(QActive* act);

}  // namespace QP
