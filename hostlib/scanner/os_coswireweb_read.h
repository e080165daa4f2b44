#pragma once
// What the frame reader's steps share between the channel (os_coswireweb.cpp) and the
// long-poll loop (os_coswireweb_poll.cpp). Private to the web-API client's files.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"
#include "hostlib/port/usbpipe.h"

class COsJson;
struct OsPortUsbPipe;
struct OsPortEvent;

// One call of the frame reader: the caller's outputs and settings, and what its steps
// share.
struct OsWirewebRead {
  char** reply;
  int32_t* replyLength;
  int32_t timeoutMs;
  uint8_t bReturnOnError;
  uint8_t expectedType;
  uint8_t* buffer = nullptr;  // the frame, and a terminating zero after it
  size_t capacity = 0;
  bool pending = false;  // a read of the pipe may still run
  uint32_t total = 0;    // the frame's length word
  int32_t status = 0;    // the header's "Status: "
  const char* body = nullptr;
  EOSSTS result = OS_STS_FAIL;
};

// What a step of the frame reader leaves to do next.
enum class OsWirewebStep : int {
  kOn,     // the next step
  kAgain,  // start over with a new read
  kEnd,    // the call ends with its result
};

namespace nvq_wireweb {

inline OsWirewebStep ReadEnds(OsWirewebRead& read, EOSSTS result) {
  read.result = result;
  return OsWirewebStep::kEnd;
}

uint32_t ReadLe32(const uint8_t* bytes);
void WriteLe32(uint8_t* bytes, uint32_t value);
// Ends a transfer that may still run: cancel, wait for its end, take it.
void CancelRead(OsPortUsbPipe* pipe);
// The same, giving how the transfer ended and its byte count: it may have ended with
// its bytes before the cancel took.
EOSPORTUSBRESULT CancelReadEnded(OsPortUsbPipe* pipe, size_t* count);
// Waits for the pipe's transfer, the cancel event and (optionally) the wake event.
// 0 the transfer, 1 cancel, 2 wake, 3 time-out, 4 failed wait.
int WaitThree(OsPortUsbPipe* pipe, OsPortEvent* cancel, OsPortEvent* wake, int32_t timeoutMs);

// The event sequence number of a loaded reply: "Registered.EventSeqNum" where the body
// has that member, else "EventSeqNum". False when neither is there.
bool EventSeqNumOf(COsJson& json, const char* body, char* value, int32_t size);

// A number of section 1 (decimal or 0x hex; 0 when unset) and a text ("" when unset).
long CfgNumber(uint32_t tag);
const char* CfgText(uint32_t tag);

}  // namespace nvq_wireweb
