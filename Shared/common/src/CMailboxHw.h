#pragma once
// The link under a mailbox actor: it moves the blocks of events and tells its actor
// through the constant mailbox events (MailboxSignals.h). The slot order is fixed:
// Write, Read, Release, Initialize.
#include <cstdint>

#include "platform/qp/qpcpp.h"

class CMailboxHw {
 public:
  // Writes the next block of an event of total bytes from data (length bytes left);
  // returns the bytes taken, 0 when the write failed.
  virtual uint32_t Write(const uint8_t* data, uint32_t length, uint32_t total) = 0;
  // The received block: its bytes, its length and the total size of its event.
  // Valid from MAILBOX_BLOCK_AVAILABLE_SIG until Release.
  virtual void Read(const uint8_t** data, uint32_t* length, uint32_t* total) = 0;
  // The receive buffer may be reused.
  virtual void Release() = 0;
  // Binds the link to its owner and designator and starts it; false when it cannot.
  virtual bool Initialize(QP::QActive* owner, uint32_t designator) = 0;

 protected:
  // Links are not deleted through this interface.
  ~CMailboxHw() = default;
};
