/*
 * Packs and splits bytes and words by plain arithmetic and converts single hexadecimal digits,
 * with no state and no error result.
 */
#include "Shared/xfc/src/xfc_utils.h"

// Neither half is masked, so excess bits spill over: 0x12 and 3 make 0x123, which is cut to 0x23.
uint8_t MakeByte(unsigned high, unsigned low) { return static_cast<uint8_t>(high * 16U + low); }

uint16_t MakeWord(unsigned high, unsigned low) { return static_cast<uint16_t>(high * 256U + (low & 0xFFU)); }

uint8_t LowNibble(unsigned byte) { return static_cast<uint8_t>(byte & 0x0FU); }

uint8_t HighNibble(unsigned byte) { return static_cast<uint8_t>((byte >> 4) & 0x0FU); }

uint8_t LowByte(unsigned word) { return static_cast<uint8_t>(word & 0xFFU); }

uint8_t HighByte(unsigned word) { return static_cast<uint8_t>((word >> 8) & 0xFFU); }

// The result 0 does not tell '0' from an invalid character; callers that care must check first.
uint8_t HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0U;
}

char HexDigitChar(unsigned value) {
  if (value < 10U) return static_cast<char>('0' + value);
  if (value < 16U) return static_cast<char>('A' + value - 10U);
  return '0';
}
