/*
 * Helpers that post an actor's start-up reply, put an unhandled signal on both console and trace
 * log, and bound how much of an event may be read.
 */
#include "Dash/gen/src/DashActor.h"

#include <cstdint>

#include "Dash/gen/src/AMain.h"
#include "Shared/common/src/Console.h"

void DashReplyToMain(QP::QActive* sender, uint32_t replyId) {
  if (g_pAMain == nullptr) return;
  EStdMsg* const reply = Q_NEW(EStdMsg, AMAIN::MAIN_INIT_REPLY_SIG);
  if (reply == nullptr) return;  // an empty pool is reported by the framework
  reply->data0 = replyId;
  reply->data1 = reply->data2 = 0U;
  // A refused post leaves the reply with no receiver, so it is given back here or its pool block
  // would be lost.
  if (!g_pAMain->POST(reply, sender)) QP::QF::gc(reply);
}

void DashDropMessage(const DebugLogModule& log, int line, const ABaseActor& actor, uint32_t replyId, QP::QSignal sig) {
  ConsolePrintf("%sDropped Message (0x%x)\n", actor.name(), static_cast<unsigned>(sig));
  LogTrace(log, line, replyId, "Dropped Message ", static_cast<uint32_t>(sig), actor.name(), "(id,sig) ", "");
}

size_t DashEventCapacity(QP::QEvt const* e) {
  if (e->poolId_ == 0U) return SIZE_MAX;
  // Pool ids count from 1, so id 1 reads QF_pool_[0]; an id beyond the last pool holds 0 bytes,
  // which fails every non-zero size check.
  if (e->poolId_ > QP::QF_maxPool_) return 0U;
  return QP::QF_pool_[e->poolId_ - 1U].getUsed(e);
}
