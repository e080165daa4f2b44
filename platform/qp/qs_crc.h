#pragma once
// The record check of the trace: CRC-16/CCITT-FALSE (polynomial 0x1021, start
// 0xFFFF), computed byte by byte.
#include <cstdint>

namespace QP {

constexpr uint16_t kQSCrcInit = 0xFFFFU;

inline uint16_t QSCrc16Update(uint16_t crc, uint8_t const b) {
  crc = static_cast<uint16_t>(crc ^ (static_cast<uint16_t>(b) << 8));
  for (int i = 0; i < 8; ++i) {
    crc = (crc & 0x8000U) != 0U ? static_cast<uint16_t>((crc << 1) ^ 0x1021U) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

}  // namespace QP
