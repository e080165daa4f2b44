/*
 * Stores 16-bit units in a vector and converts them from and to hexadecimal text. Assignments from
 * a character, a unit or a pointer clear the string and then reuse the matching append, so
 * widening and termination rules live in the append operators alone. Indexing goes through a
 * bounds check that falls back to a per-thread scratch unit.
 */
#include "Shared/xfc/src/xfc_wide_string.h"

#include <cstring>

#include "Shared/xfc/src/xfc_assert.h"
#include "Shared/xfc/src/xfc_utils.h"

namespace {

constexpr char kXfcUnit[] = "../Shared/xfc/src/xfc_wide_string";

// Going through unsigned char keeps high characters positive: byte 0xE9 becomes 233 and not a
// negative unit.
int16_t Widen(char c) { return static_cast<int16_t>(static_cast<unsigned char>(c)); }

uint8_t HexByte(const char* digits) { return MakeByte(HexDigitValue(digits[0]), HexDigitValue(digits[1])); }

thread_local int16_t t_scratch;  // what an index out of range reads and writes

}  // namespace

// Four digits make one unit, high byte first: "00410042" gives 0x0041 and 0x0042. A character that
// is no hex digit counts as 0, and null gives an empty string.
CWideString::CWideString(const char* hexText) {
  size_t const length = hexText != nullptr ? std::strlen(hexText) : 0U;
  if (length % 4U != 0U) return;
  m_Array.reserve(length / 4U);
  for (size_t i = 0; i < length; i += 4U) {
    m_Array.push_back(static_cast<int16_t>(MakeWord(HexByte(hexText + i), HexByte(hexText + i + 2U))));
  }
}

CWideString& CWideString::operator=(const CWideString& other) {
  if (&other != this) m_Array = other.m_Array;
  return *this;
}

CWideString& CWideString::operator=(char c) {
  Clear();
  return *this += c;
}

CWideString& CWideString::operator=(const char* text) {
  Clear();
  return *this += text;
}

CWideString& CWideString::operator=(int16_t unit) {
  Clear();
  return *this += unit;
}

CWideString& CWideString::operator=(const int16_t* units) {
  Clear();
  return *this += units;
}

CWideString& CWideString::operator+=(char c) {
  m_Array.push_back(Widen(c));
  return *this;
}

CWideString& CWideString::operator+=(const char* text) {
  for (; text != nullptr && *text != '\0'; ++text) m_Array.push_back(Widen(*text));
  return *this;
}

CWideString& CWideString::operator+=(int16_t unit) {
  m_Array.push_back(unit);
  return *this;
}

CWideString& CWideString::operator+=(const int16_t* units) {
  for (size_t i = 0; units != nullptr && units[i] != 0; ++i) {
    // The result is not used, so copying goes on to the terminating 0; index 2048 is the first to
    // fail the test.
    XFC_CHECK(WIDE_STRING_WATCHDOG_LENGTH > i);
    m_Array.push_back(units[i]);
  }
  return *this;
}

CWideString& CWideString::operator+=(const CWideString& other) {
  std::vector<int16_t> const units(other.m_Array);  // a string may append itself
  m_Array.insert(m_Array.end(), units.begin(), units.end());
  return *this;
}

int16_t& CWideString::operator[](size_t index) {
  // Setting the scratch unit to 0 on each bad access hides what an earlier stray write left there.
  if (!XFC_CHECK(index < m_Array.size())) return t_scratch = 0;
  return m_Array[index];
}

const int16_t& CWideString::operator[](size_t index) const {
  if (!XFC_CHECK(index < m_Array.size())) return t_scratch = 0;
  return m_Array[index];
}

std::string CWideString::ToHex() const {
  std::string text;
  text.reserve(m_Array.size() * 4U);
  for (int16_t const unit : m_Array) {
    unsigned const word = static_cast<uint16_t>(unit);
    // The highest digit comes first, the order the hexadecimal constructor reads, so -2 is written
    // as FFFE.
    for (unsigned shift : {12U, 8U, 4U, 0U}) text.push_back(HexDigitChar((word >> shift) & 0xFU));
  }
  return text;
}
