#pragma once
// The mailbox signals (0x2000 to 0x20FF) between a mailbox actor, its link and the
// actors that send through it.
#include "platform/qp/qpcpp.h"

enum MailboxSignals : QP::QSignal {
  MAILBOX_BLOCK_AVAILABLE_SIG = 0x2000,  // link -> mailbox actor: a received block is ready
  MAILBOX_BLOCK_RECEIVED_SIG = 0x2001,   // link -> mailbox actor: the block written last was taken
  MAILBOX_MESSAGE_SIG = 0x2002,          // any actor -> mailbox actor: send the wrapped event
  MAILBOX_QUEUE_SIG = 0x2003,            // mailbox actor -> itself: take the next waiting message
  MAILBOX_RESET_SIG = 0x2004,            // name registered only
  MAILBOX_HWI_READY_SIG = 0x2005,        // link -> mailbox actor: the link is up
  MAILBOX_HWI_NOT_READY_SIG = 0x2006,    // link -> mailbox actor: the link is down
};
