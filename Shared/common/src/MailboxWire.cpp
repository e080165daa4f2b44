/*
 * Checks the size of received mailbox messages and turns their bytes into framework events.
 */
#include "Shared/common/src/MailboxWire.h"

#include <cstring>

bool MailboxWireSizeValid(uint32_t size) { return size >= kMailboxHeaderSize && size <= kMailboxMaxMessageSize; }

QP::QSignal MailboxWireSignal(const uint8_t* bytes) {
  return static_cast<QP::QSignal>(bytes[0] | (static_cast<unsigned>(bytes[1]) << 8));
}

bool MailboxWireFill(QP::QEvt* evt, const uint8_t* bytes, uint32_t size) {
  if (!MailboxWireSizeValid(size)) return false;
  evt->sig = MailboxWireSignal(bytes);
  // Starting behind the header keeps the receiver's own pool data; the size check above keeps the
  // subtraction from wrapping.
  memcpy(reinterpret_cast<uint8_t*>(evt) + kMailboxHeaderSize, bytes + kMailboxHeaderSize, size - kMailboxHeaderSize);
  return true;
}
