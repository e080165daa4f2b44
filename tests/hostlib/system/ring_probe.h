#pragma once
// Reaches inside a ring object: tests and fuzz targets fill a real block with chosen
// bytes and narrow the bound the ring checks against, so that (with the rest of the
// block poisoned under AddressSanitizer) any access past the bound shows.
#include <cstdint>

#include "hostlib/system/os_cosringbuffer.h"

class COsRingBufferProbe {
 public:
  static uint8_t* Block(COsRingBuffer& ring) { return ring.m_pu8Block; }
  static void SetBound(COsRingBuffer& ring, uint64_t bytes) { ring.m_u64Mapped = bytes; }
  static void SetRole(COsRingBuffer& ring, bool writer) { ring.m_bWriter = writer; }
};
