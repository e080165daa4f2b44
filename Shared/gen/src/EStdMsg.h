#pragma once
// The standard 16-byte event of every scanner program and peer: the framework
// header and three 32-bit data words, little-endian. On a link it travels as these
// 16 bytes; bytes 2 and 3 (pool id, reference count) mean nothing there.
#include <cstdint>

#include "platform/qp/qpcpp.h"

struct EStdMsg : QP::QEvt {
  uint32_t data0;
  uint32_t data1;
  uint32_t data2;
};

static_assert(sizeof(EStdMsg) == 16, "the standard event is 16 bytes");
// The data words follow the header without padding (a derived type is not standard
// layout, so offsetof is not available; the tests check the bytes).
