#pragma once
// The bytes of a message on a mailbox link: the event as it lies in the sender's
// memory, the 4-byte framework header first. A receiver takes the signal from bytes
// 0 and 1, ignores bytes 2 and 3 (its own framework fills pool id and reference
// count) and copies bytes 4 onward into an event of the same total size.
#include <cstddef>
#include <cstdint>

#include "platform/qp/qpcpp.h"

constexpr uint32_t kMailboxMaxMessageSize = 2097152U;  // on any link
constexpr uint32_t kMailboxHeaderSize = 4U;

// False when size is below the header or above the link limit.
bool MailboxWireSizeValid(uint32_t size);
// The 16-bit little-endian signal of a message.
QP::QSignal MailboxWireSignal(const uint8_t* bytes);
// Fills evt, an event of size bytes whose header the receiver's framework made,
// from a received message of the same size: the signal and bytes 4 onward.
// False (evt untouched) when the size is not valid.
[[nodiscard]] bool MailboxWireFill(QP::QEvt* evt, const uint8_t* bytes, uint32_t size);
