#pragma once
// Text in a Windows ANSI or double-byte code page, through the C library's converters.
#include <cstddef>
#include <cstdint>
#include <string>

// Decodes n bytes of code page codePage into UTF-16. A byte sequence the code page does
// not define becomes U+FFFD and decoding goes on. False (last error 87) when the code
// page is unknown here.
[[nodiscard]] bool OsPortCodePageDecode(uint32_t codePage, const char* src, size_t n, std::u16string* out);

// Encodes n UTF-16 units into code page codePage; a character it cannot hold becomes '?'.
// False (last error 87) when the code page is unknown here.
[[nodiscard]] bool OsPortCodePageEncode(uint32_t codePage, const char16_t* src, size_t n, std::string* out);
