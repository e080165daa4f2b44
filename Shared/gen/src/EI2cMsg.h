#pragma once
// The I2C actor's request and reply event. It stays inside its process (it carries
// pointers), so its layout is this build's.
#include <cstdint>

#include "platform/qp/qpcpp.h"

enum I2cSignals : QP::QSignal {
  I2C_WRITE_MESSAGE_SIG = 0x2100,
  I2C_READ_MESSAGE_SIG = 0x2101,  // also the default read reply
  I2C_SET_MESSAGE_SIG = 0x2102,
  I2C_CLEAR_MESSAGE_SIG = 0x2103,
  I2C_WRITE_DONE_SIG = 0x2104,  // the default write reply, a standard event of zeros
};

struct EI2cMsg : QP::QEvt {
  enum : uint32_t { kDataSize = 255U, kRegSize = 4U };

  uint8_t deviceId;
  QP::QActive* replyActor;
  uint32_t replySignal;  // 0: the default reply
  uint8_t regBytes[kRegSize];
  uint32_t dataLength;
  uint8_t data[kDataSize];
  uint8_t mask;
  uint8_t regLength;
  uint8_t* dataPtr;  // data, or a buffer of the requester
  uint32_t delay;    // milliseconds before the operation
};
