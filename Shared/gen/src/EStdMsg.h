#pragma once
// The standard 16-byte event of every scanner program and peer: the framework
// header and three 32-bit data words, little-endian.
#include <cstdint>

#include "platform/qp/qpcpp.h"

struct EStdMsg : QP::QEvt {
  uint32_t data0;
  uint32_t data1;
  uint32_t data2;
};

// The data words follow the 4-byte header without padding (checked by the tests).
static_assert(sizeof(EStdMsg) == 16, "the standard event is 16 bytes");
