#pragma once
// Line helpers the tools-based enumeration's readers share.
#include <cstddef>
#include <cstring>

namespace linuxenum {

// The line's length without its line end.
inline size_t Content(const char* line) {
  size_t length = strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  return length;
}

// Copies length bytes of text into a field, cut to the field.
inline void CopyCut(char* field, size_t size, const char* text, size_t length) {
  if (length >= size) length = size - 1;
  memcpy(field, text, length);
  field[length] = '\0';
}

}  // namespace linuxenum
