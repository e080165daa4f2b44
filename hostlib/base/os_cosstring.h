#pragma once
// Bounded strings and the small text utilities the whole library shares.
//
// The bounded family never writes past the size it is given (bytes for narrow
// texts, UTF-16 units for wide ones, the terminator included). A missing
// destination, a zero size or a missing source is reported at level 64 and leaves
// the destination untouched; a result that does not fit is reported at level 64
// and leaves the destination as each function says (most empty it).
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "hostlib/base/os_types.h"

// The 16 bytes of a GUID in memory order: the first three fields little-endian.
struct OsGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(OsGuid) == 16, "a GUID is 16 bytes");

// Copy and append; the failing forms empty the destination (the former text is lost).
void SStrCpy(char* dest, size_t size, const char* src);
// Copies at most count characters; count 0 is a bad argument.
void SStrNcpy(char* dest, size_t size, const char* src, size_t count);
void SStrCat(char* dest, size_t size, const char* src);
// Appends at most count characters; count 0 appends nothing and succeeds.
void SStrNcat(char* dest, size_t size, const char* src, size_t count);

// Formatting (OsFormatV conversions). Each returns the characters written, or -1
// with the destination emptied; SStrPrintf also clears the thread's last error on success.
int SStrPrintf(char* dest, size_t size, const char* format, ...);
int SStrVprintf(char* dest, size_t size, const char* format, va_list ap);
int SMbsPrintf(char* dest, size_t size, const char* format, ...);
// Appends at the current end and returns the new total length; -1 keeps the former text.
int SStrCatf(char* dest, size_t size, const char* format, ...);

// The wide family: sizes and counts in UTF-16 units.
void SWcsCpy(char16_t* dest, size_t size, const char16_t* src);
void SWcsNcpy(char16_t* dest, size_t size, const char16_t* src, size_t count);
void SWcsCat(char16_t* dest, size_t size, const char16_t* src);
void SWcsNcat(char16_t* dest, size_t size, const char16_t* src, size_t count);
// Wide format, wide arguments: %s is UTF-16 text here, %S narrow text.
int SWcsPrintf(char16_t* dest, size_t size, const char16_t* format, ...);

// Number to text in radix 2-36, lower-case letters; a minus sign only in radix 10.
// Returns dest (emptied on overflow), null after a bad argument.
char* SStrFromNum(int32_t value, char* dest, size_t size, int radix);
char* SStrFromNum64(int64_t value, char* dest, size_t size, int radix);

// Searching. StrIstr ignores case; StrNstr finds only a match lying wholly within
// the first n characters. An empty pattern matches only an empty text.
const char* StrIstr(const char* text, const char* pattern);
const char* StrNstr(const char* text, const char* pattern, size_t n);
inline char* StrIstr(char* text, const char* pattern) {
  return const_cast<char*>(StrIstr(static_cast<const char*>(text), pattern));
}
inline char* StrNstr(char* text, const char* pattern, size_t n) {
  return const_cast<char*>(StrNstr(static_cast<const char*>(text), pattern, n));
}

// Replaces the first (or every) occurrence of oldText: 0 replaced, 14 not found,
// 1 for a missing or empty argument or a replacement that would not fit (the
// replacements made before it stay).
EOSSTS SStrReplace(char* buffer, size_t size, const char* oldText, const char* newText, bool all);

// Re-entrant tokenisers: the first call passes the text, later calls null.
char* SStrTok(char* text, const char* delimiters, char** context);
char16_t* SWcsTok(char16_t* text, const char16_t* delimiters, char16_t** context);

// Index of the first terminator within max bytes; -1 for null text or none found.
int SStrLen(const char* text, size_t max);
// Copies src without leading and trailing white space; a result that does not fit
// leaves dest unchanged.
void SStrTrim(char* dest, size_t size, const char* src);

// A copy of text from the memory manager, registered with the caller's file and
// line; the caller frees it with OsMemFree. Null text gives null silently; no
// manager or no memory gives null with "OsMemAlloc failed...".
char* SStrDup(const char* text, const char* file, int line);
bool StrIsDigits(const char* text);
const char* StrFindSpace(const char* text);
const char* StrSkipSpace(const char* text);
inline char* StrFindSpace(char* text) { return const_cast<char*>(StrFindSpace(static_cast<const char*>(text))); }
inline char* StrSkipSpace(char* text) { return const_cast<char*>(StrSkipSpace(static_cast<const char*>(text))); }

// One line of standard input without its line end; null (dest empty) at end of input.
char* SStrGet(char* dest, size_t size);
// The same from any stream.
char* SStrGetFrom(FILE* stream, char* dest, size_t size);

// An address as exactly 2 * sizeof(void*) lower-case hex digits; returns the digit count, 0 on failure.
int PtrToStr(char* dest, size_t size, const void* value);

// Hex text ("0x" optional) to a number; only the last digits that fit count. Null gives 0.
uint32_t HexToLong(const char* text);
uint32_t HexToLongN(const char* text, size_t n);
uintptr_t HexToPtr(const char* text);
uintptr_t HexToPtrN(const char* text, size_t n);
uint64_t HexToLongLong(const char* text);

// 0 when text matches pattern ('*' any run, '?' one character), non-zero otherwise.
int StrWildcmp(const char* pattern, const char* text);

// UTF-16 units the UTF-8 text converts to, without the terminator.
int StrUtf8WcsLen(const char* text);

// GUIDs; text is lower case, braced when asked.
[[nodiscard]] bool GuidCreate(char* dest, size_t size, OsGuid* out, bool braces);
[[nodiscard]] bool GuidToStr(char* dest, size_t size, const OsGuid* guid, bool braces);
[[nodiscard]] bool GuidFromStr(OsGuid* out, const char* text, bool braces);

// "1.2.3.4" or "01020304" to four numbers: 0 done, 1 bad argument, 3 not a version.
EOSSTS VersionFromStr(const char* text, int* major, int* minor, int* patch, int* build);
// "%02d%02d%02d%02d", or dotted with the trailing zero fields left out (at least two).
int VersionToStr(char* dest, size_t size, bool dotted, int major, int minor, int patch, int build);
void VersionConvert(char* dest, size_t size, bool dotted, const char* text);

// SHA-256 (FIPS 180-4) in our own code. Sha256Hex writes the digest as 64 upper-case
// hex digits and a terminator: 0, or 2 after "Bad argument..." (level 64) when size
// is 64 or less (or out is null, or data is null with a length).
struct OsSha256 {
  uint32_t state[8];
  uint64_t bitCount;
  uint8_t block[64];
  uint32_t fill;
};
void Sha256Init(OsSha256* sha);
void Sha256Update(OsSha256* sha, const void* data, size_t length);
void Sha256Transform(OsSha256* sha, const uint8_t block[64]);
void Sha256Final(OsSha256* sha, uint8_t digest[32]);
EOSSTS Sha256Hex(char* out, size_t size, const void* data, size_t length);

// The passphrase text cipher: RC4 under the 16 bytes of the passphrase's MD5. It is
// obfuscation, not protection (no salt, no nonce, no integrity check; two texts under
// one passphrase reveal each other), kept so that texts stored elsewhere stay readable.
// The buffer (tracked, category 0x100) belongs to the caller, who frees it with
// OsMemFree, also when a failure comes after it was handed over. 0, or 1 after a
// level-1 line that never shows the passphrase or the key.
//
// StrEncrypt: n = text length + 1 rounded up to a multiple of blockLength (a whole
// block more when it is one); the n bytes are enciphered, the rest stays zero.
EOSSTS StrEncrypt(uint8_t** out, uint32_t* outLength, const char* text, const char* passphrase, uint32_t blockLength);
// StrDecrypt: the first length bytes rounded down to a multiple of blockLength.
EOSSTS StrDecrypt(uint8_t** out, uint32_t* outLength, const uint8_t* data, uint32_t length, const char* passphrase,
                  uint32_t blockLength);
