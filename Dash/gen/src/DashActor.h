#pragma once
// What the panel's thread actors share: the start-up reply to the main actor at the
// end of an initial transition, and the record of a signal an actor does not handle.
#include <cstddef>
#include <cstdint>

#include "Shared/common/src/DebugLog.h"
#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

// Posts MAIN_INIT_REPLY_SIG with replyId to the main actor (none: nothing).
void DashReplyToMain(QP::QActive* sender, uint32_t replyId);
// Prints "<name>Dropped Message (0x<sig>)" and writes the "Dropped Message " record.
void DashDropMessage(const DebugLogModule& log, int line, const ABaseActor& actor, uint32_t replyId, QP::QSignal sig);
// The bytes an event was made with (header included): events rebuilt from a link are made
// with the size the peer announced, which may be shorter than the signal's layout, and
// land in a pool block that may be larger (the pool keeps the size asked for). Constant
// events (no pool) are the program's own and hold their layout.
size_t DashEventCapacity(QP::QEvt const* e);
inline bool DashEventHolds(QP::QEvt const* e, size_t bytes) { return DashEventCapacity(e) >= bytes; }
