#pragma once
// Byte, nibble and hexadecimal-digit helpers and the signed-status tests.
#include <cstdint>

uint8_t MakeByte(unsigned high, unsigned low);   // high * 16 + low, as one byte
uint16_t MakeWord(unsigned high, unsigned low);  // high * 256 + the low 8 bits of low
uint8_t LowNibble(unsigned byte);
uint8_t HighNibble(unsigned byte);
uint8_t LowByte(unsigned word);
uint8_t HighByte(unsigned word);
// '0'-'9' give 0-9, 'A'-'F' and 'a'-'f' give 10-15, anything else 0.
uint8_t HexDigitValue(char c);
// 0-9 give '0'-'9', 10-15 give 'A'-'F', anything larger '0'.
char HexDigitChar(unsigned value);

inline bool IsSuccess(int status) { return status >= 0; }
inline bool IsFailure(int status) { return status < 0; }
