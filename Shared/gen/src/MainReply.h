#pragma once
// The start-up contract every actor keeps with the motion program's main actor: at
// the end of its initialisation it posts MAIN_INIT_REPLY_SIG with its actor id in
// data word 0 to g_pAMain. The main actor's start operation sets the pointer.
#include "Shared/gen/src/ABaseActor.h"
#include "platform/qp/qpcpp.h"

constexpr QP::QSignal MAIN_INIT_REPLY_SIG = 0x3002U;

extern ABaseActor* g_pAMain;

// Posts the reply with id to g_pAMain; with no main actor it prints the line
// "No Main actor for reply (id)" and sends nothing.
void PostMainInitReply(uint32_t id);
