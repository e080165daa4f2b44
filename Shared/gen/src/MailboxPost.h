#pragma once
// Handing events to a mailbox actor, from any thread. The mailbox actor writes the
// event's bytes to its link and then returns the event to the framework; the sender
// must not touch an event after handing it over.
#include <cstdint>

#include "Shared/gen/src/EMailboxMessage.h"
#include "Shared/gen/src/EStdMsg.h"
#include "platform/qp/qpcpp.h"

class AMailbox;

// Wraps event (size bytes, header included) in a MAILBOX_MESSAGE_SIG event and posts
// it to mailbox with no margin. With no mailbox it prints a console line, sends
// nothing and returns the event to the framework. Exhausted pools and a full queue
// are framework assertions; the events are then returned as well.
void postToMailboxSized(QP::QActive* mailbox, QP::QEvt const* event, uint32_t size, void const* sender);

// One instance per event type: the announced size is the size of the type.
template <typename Event>
void postToMailbox(QP::QActive* mailbox, Event const* event, void const* sender) {
  postToMailboxSized(mailbox, event, static_cast<uint32_t>(sizeof(Event)), sender);
}

// A standard event of sig with the data words, sent through postToMailbox. With no
// mailbox nothing is allocated: only the console line is printed.
void postToMailboxStd(QP::QActive* mailbox, void const* sender, QP::QSignal sig, uint32_t data0, uint32_t data1,
                      uint32_t data2);

// As postToMailboxStd, for a sender that posts more events in a row than the mailbox
// holds: while the mailbox has no room for one more (its queue, and its hold queue for
// a link slower than the burst) it waits for the mailbox's thread and link to catch up,
// up to waitMs, and only then posts with no margin (a queue still full is the framework
// assertion, a hold queue still full the mailbox's dropped message, as for
// postToMailboxStd). Never from the mailbox's own thread.
void postToMailboxStdPaced(AMailbox* mailbox, void const* sender, QP::QSignal sig, uint32_t data0, uint32_t data1,
                           uint32_t data2, uint32_t waitMs);
