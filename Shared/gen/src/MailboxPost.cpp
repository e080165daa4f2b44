#include "Shared/gen/src/MailboxPost.h"

#include "Shared/common/src/Console.h"

void postToMailboxSized(QP::QActive* mailbox, QP::QEvt const* event, uint32_t size, void const* sender) {
  if (mailbox == nullptr) {
    if (event == nullptr) {
      ConsolePrintf("TODO: postToMailbox(NULL) - sig[NULL]\n");
      return;
    }
    ConsolePrintf("TODO: postToMailbox(NULL) - sig[0x%X]\n", static_cast<unsigned>(event->sig));
    QP::QF::gc(event);  // not sent: the event goes back to its pool
    return;
  }
  EMailboxMessage* const message = Q_NEW(EMailboxMessage, MAILBOX_MESSAGE_SIG);
  if (message == nullptr) {  // reported by the framework
    QP::QF::gc(event);
    return;
  }
  message->size = size;
  message->event = event;
  if (!mailbox->POST(message, sender)) {  // reported by the framework
    QP::QF::gc(message);
    QP::QF::gc(event);
  }
}

void postToMailboxStd(QP::QActive* mailbox, void const* sender, QP::QSignal sig, uint32_t data0, uint32_t data1,
                      uint32_t data2) {
  if (mailbox == nullptr) {
    ConsolePrintf("TODO: postToMailboxStd(NULL)[0x%x]\n", static_cast<unsigned>(sig));
    return;
  }
  EStdMsg* const e = Q_NEW(EStdMsg, sig);
  if (e == nullptr) return;  // reported by the framework
  e->data0 = data0;
  e->data1 = data1;
  e->data2 = data2;
  postToMailbox(mailbox, e, sender);
}
