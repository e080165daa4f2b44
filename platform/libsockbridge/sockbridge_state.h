#pragma once
// The reader state of one connection, kept by each end between its reads.
#include <cstdint>

#include "platform/libsockbridge/SockBridge.h"

namespace sockbridge {

struct ReadState {
  uint32_t remaining = 0;  // bytes of a partly delivered message still to come
  bool broken = false;     // a read failed inside a message
  // The start of the next message's length prefix, read with the payload before it
  // (a PayloadTaker's Ahead); only between two messages, never inside one.
  unsigned char ahead[kHeaderBytes] = {};
  uint32_t aheadBytes = 0;
};

}  // namespace sockbridge
