#include "Shared/gen/src/MailboxPost.h"

#include <chrono>
#include <thread>

#include "Shared/common/src/Console.h"
#include "Shared/gen/src/AMailbox.h"

namespace {

// Posts message, waiting up to waitMs while the mailbox has no room for it.
bool PostWhenRoom(AMailbox* mailbox, QP::QEvt const* message, void const* sender, uint32_t waitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (std::chrono::steady_clock::now() < until) {
    // A refusal leaves the message ours.
    if (mailbox->HasRoomForOneMore() && mailbox->POST_X(message, 0U, sender)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return mailbox->POST(message, sender);  // reported by the framework
}

// The wrapper of event for mailbox, or null (event collected) when the pool is empty.
EMailboxMessage* Wrap(QP::QEvt const* event, uint32_t size) {
  EMailboxMessage* const message = Q_NEW(EMailboxMessage, MAILBOX_MESSAGE_SIG);
  if (message == nullptr) {  // reported by the framework
    QP::QF::gc(event);
    return nullptr;
  }
  message->size = size;
  message->event = event;
  return message;
}

// A standard event of sig with the data words, or null when the pool is empty.
EStdMsg* NewStd(QP::QSignal sig, uint32_t data0, uint32_t data1, uint32_t data2) {
  EStdMsg* const e = Q_NEW(EStdMsg, sig);
  if (e == nullptr) return nullptr;  // reported by the framework
  e->data0 = data0;
  e->data1 = data1;
  e->data2 = data2;
  return e;
}

}  // namespace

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
  EMailboxMessage* const message = Wrap(event, size);
  if (message == nullptr) return;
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
  EStdMsg* const e = NewStd(sig, data0, data1, data2);
  if (e != nullptr) postToMailbox(mailbox, e, sender);
}

void postToMailboxStdPaced(AMailbox* mailbox, void const* sender, QP::QSignal sig, uint32_t data0, uint32_t data1,
                           uint32_t data2, uint32_t waitMs) {
  if (mailbox == nullptr) {
    postToMailboxStd(mailbox, sender, sig, data0, data1, data2);  // prints its line
    return;
  }
  EStdMsg* const e = NewStd(sig, data0, data1, data2);
  if (e == nullptr) return;
  EMailboxMessage* const message = Wrap(e, static_cast<uint32_t>(sizeof(EStdMsg)));
  if (message == nullptr) return;
  if (!PostWhenRoom(mailbox, message, sender, waitMs)) {
    QP::QF::gc(message);
    QP::QF::gc(e);
  }
}
