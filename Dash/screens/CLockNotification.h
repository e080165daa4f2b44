#pragma once
// The payload of the hub's lock notice as the panel reads it: kind (0 lock acquired,
// 1 lock released), interface, then the text; it follows the 4-byte event header of the
// 70-byte notice.
#include <cstdint>

struct CLockNotification {
  uint8_t kind;
  uint8_t interfaceId;
  char text[64];
};
static_assert(sizeof(CLockNotification) == 66, "the notice's payload is 66 bytes");
