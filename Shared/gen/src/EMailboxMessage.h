#pragma once
// The event that asks a mailbox actor to send another event over its link. It never
// leaves its process, so it keeps the pointer width of the build (16 bytes here).
#include <cstdint>

#include "Shared/common/src/MailboxSignals.h"
#include "platform/qp/qpcpp.h"

struct EMailboxMessage : QP::QEvt {
  uint32_t size;          // bytes of the event to send, header included
  QP::QEvt const* event;  // the dynamic event; the mailbox actor collects it once sent
};
