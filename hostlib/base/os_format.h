#pragma once
// printf-style formatting as the library's texts expect it on every platform:
// - %p prints the full pointer width in upper-case hex (16 digits on 64-bit);
// - %S, %ls and %ws take a UTF-16 (char16_t) string, %C and %lc one UTF-16 unit;
// - %I64d/%I64u/%I64x and %I32d take 64- and 32-bit integers;
// - %n is refused (nothing is stored) and a null string prints "(null)".
// Everything else is the C library's conversion.
#include <cstdarg>
#include <cstddef>
#include <string>

// Formats into dst (size bytes, always terminated when size > 0) and returns the
// length the whole text needs, like vsnprintf; -1 for a malformed format.
int OsFormatV(char* dst, size_t size, const char* fmt, va_list ap);
// No compiler format check: %S takes char16_t text, which the checker would refuse.
int OsFormat(char* dst, size_t size, const char* fmt, ...);

// As OsFormatV; with wideText the format belongs to the wide family, where %s and %c
// take UTF-16 text and %S and %C narrow text (%hs always narrow, %ls always wide).
int OsFormatTextV(char* dst, size_t size, const char* fmt, va_list ap, bool wideText);

// A wide format of the wide family into UTF-16: %s and %c take UTF-16 text, %S and %C
// narrow text; text stays UTF-16 (lone surrogates pass through) and widths and
// precisions of UTF-16 text count units. Returns the units written, -1 for a malformed
// format or a text longer than any int can count (out is then empty).
int OsFormatWideV(std::u16string* out, const char16_t* fmt, va_list ap);

// The whole formatted text, however long.
std::string OsFormatStringV(const char* fmt, va_list ap);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD. count < 0 reads to the terminator.
std::string OsUtf16ToUtf8(const char16_t* src, long count = -1);

// UTF-8 to UTF-16; every invalid or cut sequence becomes one U+FFFD. count < 0 reads to
// the terminator.
std::u16string OsUtf8ToUtf16(const char* src, long count = -1);
