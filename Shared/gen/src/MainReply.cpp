/*
 * Reports a finished start-up to the main actor, reading the pointer once so check and post agree.
 */
#include "Shared/gen/src/MainReply.h"

#include "Shared/common/src/Console.h"

ABaseActor* g_pAMain = nullptr;

void PostMainInitReply(uint32_t id) {
  ABaseActor* const main = g_pAMain;
  if (main == nullptr) {
    QP::QFCritSect cs;
    ConsolePrintf("No Main actor for reply (%u)\n", id);
    return;
  }
  main->postStd(MAIN_INIT_REPLY_SIG, id);
}
