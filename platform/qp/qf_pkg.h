#pragma once
// Framework-internal state shared between the framework's files and its port.
#include "platform/qp/qf.h"

namespace QP {

// Started actors by priority (slot 0 unused); read and written in the critical section.
extern QActive* QF_active_[QF_MAX_ACTIVE + 1];

// The framework's start: forgets registrations and armed time events.
void QF_clearActive_();
void QF_clearTimeEvts_();

}  // namespace QP
