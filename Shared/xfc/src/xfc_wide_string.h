#pragma once
// A growable string of signed 16-bit units with no encoding of its own: 8-bit
// characters widen byte for byte, and the only text form is hexadecimal, four
// upper-case digits per unit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The longest zero-terminated unit array the class expects to read.
#define WIDE_STRING_WATCHDOG_LENGTH 2048

class CWideString {
 public:
  CWideString() = default;
  CWideString(const CWideString& other) = default;
  // The units that hexText encodes; a length that is not a multiple of 4 gives none.
  explicit CWideString(const char* hexText);
  ~CWideString() = default;

  CWideString& operator=(const CWideString& other);
  CWideString& operator=(char c);
  CWideString& operator=(const char* text);
  CWideString& operator=(int16_t unit);
  CWideString& operator=(const int16_t* units);

  CWideString& operator+=(char c);
  CWideString& operator+=(const char* text);
  CWideString& operator+=(int16_t unit);
  // The units before the terminating 0; each unit from the 2049th on is reported.
  CWideString& operator+=(const int16_t* units);
  CWideString& operator+=(const CWideString& other);

  // An index out of range is reported and yields a scratch unit.
  int16_t& operator[](size_t index);
  const int16_t& operator[](size_t index) const;

  size_t Length() const { return m_Array.size(); }
  void Clear() { m_Array.clear(); }
  std::string ToHex() const;

 private:
  std::vector<int16_t> m_Array;
};
