/*
 * Bounded text handling for byte and UTF-16 strings: copying, appending, formatting, searching,
 * splitting, and converting numbers, GUIDs and versions. The public calls check their arguments,
 * log what they refuse and leave the work to a few shared helpers: Place for copies and appends,
 * PrintAt for byte formatting, FromNum for number output and ParseHex for hex input. Sizes count
 * characters including the terminator. Text that does not fit is treated as an error, not silently
 * cut, but what dest holds afterwards differs between the families. No state is kept between
 * calls; the tokenizers keep their position in the caller's context.
 */
#include "hostlib/base/os_cosstring.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_format.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/random.h"


namespace {

// P and U give log arguments the exact types that %p and %u expect in a variadic call.
const void* P(const void* p) { return p; }
unsigned U(size_t n) { return static_cast<unsigned>(n); }
// A count as a print precision: an overflow line shows no more of a text than the
// caller allowed to be read.
int Shown(size_t count) { return count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count); }

// Counts UTF-16 units, so a character stored as a surrogate pair counts as two.
size_t WcsLen(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

size_t WcsNLen(const char16_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// The range from tab to carriage return covers codes 9 to 13; written out by hand, the answer does
// not depend on the locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Characters of src a bounded copy takes: all, or at most count.
size_t TakeLength(const char* src, size_t count) { return count ? strnlen(src, count) : strlen(src); }
size_t TakeLength(const char16_t* src, size_t count) { return count ? WcsNLen(src, count) : WcsLen(src); }

// The one body of every bounded copy or append; returns false on overflow (dest emptied).
template <class C>
bool Place(C* dest, size_t size, const C* src, size_t count, bool append) {
  size_t start = 0;
  if (append) {
    start = TakeLength(dest, size);  // size when dest holds no terminator: nothing fits
  }
  size_t n = TakeLength(src, count);
  // The >= reserves room for the terminator. With size 8 and "abc" already in dest, start is 3 and
  // 5 places remain: 4 more characters fit, 5 do not. The first test also keeps size - start from
  // wrapping.
  if (start >= size || n >= size - start) {
    // A failed append empties the whole of dest, including the text that was there before.
    dest[0] = 0;
    return false;
  }
  // memmove because src may overlap dest, as when a text is shifted within its own buffer.
  memmove(dest + start, src, n * sizeof(C));
  dest[start + n] = 0;
  return true;
}

// Formats at dest + offset; on overflow or a malformed format the text from offset on is
// cut off again and -1 returned.
int PrintAt(char* dest, size_t size, size_t offset, const char* format, va_list ap, bool wideText) {
  if (offset >= size) return -1;
  int n = OsFormatTextV(dest + offset, size - offset, format, ap, wideText);
  // The formatter's result is taken as a length without terminator, so one equal to the room left
  // is already too long.
  if (n < 0 || static_cast<size_t>(n) >= size - offset) {
    dest[offset] = '\0';
    return -1;
  }
  return n;
}

int VPrint(const char* name, char* dest, size_t size, const char* format, va_list ap) {
  // Tested before the formatter runs, so dest is not touched when an argument is missing.
  if (!dest || !size || !format) {
    OS_LOG(64, "%s failed...%p %u %p", name, P(dest), U(size), P(format));
    return -1;
  }
  int n = PrintAt(dest, size, 0, format, ap, false);
  if (n < 0) OS_LOG(64, "%s failed...<%s>", name, format);
  return n;
}

// Digits are produced from the last to the first into a scratch array and reversed into dest. Bad
// arguments give null; a number that does not fit gives dest holding an empty text, so a non-null
// result alone does not prove success.
template <class T>
char* FromNum(const char* name, T value, char* dest, size_t size, int radix) {
  if (!dest || !size || radix < 2 || radix > 36) {
    OS_LOG(64, "%s failed...%p %u", name, P(dest), U(size));
    return nullptr;
  }
  using U64 = unsigned long long;
  // Only radix 10 has a sign. An int32_t of -1 in radix 16 is first made unsigned in its own width
  // and so gives "ffffffff", not sixteen digits.
  bool negative = radix == 10 && value < 0;
  // Outside radix 10 a negative value is written as its unsigned bit pattern.
  U64 magnitude = negative ? 0 - static_cast<U64>(static_cast<long long>(value))
                           : static_cast<U64>(static_cast<typename std::make_unsigned<T>::type>(value));
  // The longest result is a 64-bit value in radix 2 with 64 digits; the sign appears only in radix
  // 10, which needs far fewer.
  char digits[72];
  size_t n = 0;
  // The loop runs at least once, so that 0 is written as "0" and not as an empty text.
  do {
    digits[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[magnitude % static_cast<U64>(radix)];
    magnitude /= static_cast<U64>(radix);
  } while (magnitude);
  if (negative) digits[n++] = '-';
  if (n >= size) {
    dest[0] = '\0';
    OS_LOG(64, "%s failed...<%s>", name, dest);
    return dest;
  }
  for (size_t i = 0; i < n; ++i) dest[i] = digits[n - 1 - i];
  dest[n] = '\0';
  return dest;
}

}  // namespace

void SStrCpy(char* dest, size_t size, const char* src) {
  if (!dest || !size || !src) return OS_LOG(64, "SStrCpy failed...%p %u %p", P(dest), U(size), P(src));
  if (!Place(dest, size, src, 0, false)) OS_LOG(64, "SStrCpy failed...<%s>", src);
}

// At most count characters are taken, and the result is always terminated when it fits. Unlike
// strncpy it does not pad with zeros, and a piece too long for dest empties it.
void SStrNcpy(char* dest, size_t size, const char* src, size_t count) {
  if (!dest || !size || !src || !count) {
    return OS_LOG(64, "SStrNcpy failed...%p %u %p %u", P(dest), U(size), P(src), U(count));
  }
  if (!Place(dest, size, src, count, false)) OS_LOG(64, "SStrNcpy failed...<%.*s>", Shown(count), src);
}

void SStrCat(char* dest, size_t size, const char* src) {
  if (!dest || !size || !src) return OS_LOG(64, "SStrCat failed...%p %u %p", P(dest), U(size), P(src));
  if (!Place(dest, size, src, 0, true)) OS_LOG(64, "SStrCat failed...<%s>", src);
}

void SStrNcat(char* dest, size_t size, const char* src, size_t count) {
  if (!dest || !size || !src) {
    // The size shows as an address in this line: callers' log readers know it so.
    return OS_LOG(64, "SStrNcat failed...%p %p %p %u", P(dest), reinterpret_cast<const void*>(size), P(src), U(count));
  }
  // Appending nothing is accepted silently here, whereas SWcsNcat logs a count of 0 as a failure.
  if (!count) return;
  if (!Place(dest, size, src, count, true)) OS_LOG(64, "SStrNcat failed...<%.*s>", Shown(count), src);
}

int SStrPrintf(char* dest, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = VPrint("SStrPrintf", dest, size, format, ap);
  va_end(ap);
  // Success also resets the last error. SStrVprintf and SMbsPrintf do not do this, so they are not
  // interchangeable for a caller that reads it afterwards.
  if (n >= 0) OsSetLastError(OS_ERROR_SUCCESS);
  return n;
}

int SStrVprintf(char* dest, size_t size, const char* format, va_list ap) {
  return VPrint("SStrVprintf", dest, size, format, ap);
}

int SMbsPrintf(char* dest, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = VPrint("SMbsPrintf", dest, size, format, ap);
  va_end(ap);
  return n;
}

// Returns the length of the whole text, not just of the added part. On failure the earlier text
// survives, unlike with SStrCat, because PrintAt cuts back only to the offset.
int SStrCatf(char* dest, size_t size, const char* format, ...) {
  if (!dest || !size || !format) {
    OS_LOG(64, "SStrCatf failed...%p %u %p", P(dest), U(size), P(format));
    return -1;
  }
  // Without a terminator in dest this yields size, which PrintAt refuses before writing anything.
  size_t start = strnlen(dest, size);
  va_list ap;
  va_start(ap, format);
  int n = PrintAt(dest, size, start, format, ap, false);
  va_end(ap);
  if (n < 0) {
    OS_LOG(64, "SStrCatf failed...<%s>", format);
    return -1;
  }
  return static_cast<int>(start) + n;
}

void SWcsCpy(char16_t* dest, size_t size, const char16_t* src) {
  if (!dest || !size || !src) return OS_LOG(64, "SWcsCpy failed...%p %u %p", P(dest), U(size), P(src));
  if (!Place(dest, size, src, 0, false)) OS_LOG(64, "SWcsCpy failed...<%S>", src);
}

void SWcsNcpy(char16_t* dest, size_t size, const char16_t* src, size_t count) {
  if (!dest || !size || !src || !count) {
    return OS_LOG(64, "SWcsNcpy failed...%p %u %p %u", P(dest), U(size), P(src), U(count));
  }
  if (!Place(dest, size, src, count, false)) OS_LOG(64, "SWcsNcpy failed...<%.*S>", Shown(count), src);
}

void SWcsCat(char16_t* dest, size_t size, const char16_t* src) {
  if (!dest || !size || !src) return OS_LOG(64, "SWcsCat failed...%p %u %p", P(dest), U(size), P(src));
  if (!Place(dest, size, src, 0, true)) OS_LOG(64, "SWcsCat failed...<%S>", src);
}

void SWcsNcat(char16_t* dest, size_t size, const char16_t* src, size_t count) {
  if (!dest || !size || !src || !count) {
    return OS_LOG(64, "SWcsNcat failed...%p %u %p %u", P(dest), U(size), P(src), U(count));
  }
  if (!Place(dest, size, src, count, true)) OS_LOG(64, "SWcsNcat failed...<%.*S>", Shown(count), src);
}

int SWcsPrintf(char16_t* dest, size_t size, const char16_t* format, ...) {
  if (!dest || !size || !format) {
    OS_LOG(64, "SWcsPrintf failed...%p %u %p", P(dest), U(size), P(format));
    return -1;
  }
  // The text is built apart and copied once its length is known to fit, so an argument may point
  // into dest when formatting succeeds.
  std::u16string text;
  va_list ap;
  va_start(ap, format);
  const int n = OsFormatWideV(&text, format, ap);
  va_end(ap);
  if (n < 0 || text.size() >= size) {
    dest[0] = 0;
    OS_LOG(64, "SWcsPrintf failed...<%s>", OsUtf16ToUtf8(format).c_str());
    return -1;
  }
  // The extra unit carries the terminator along.
  memcpy(dest, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return n;
}

char* SStrFromNum(int32_t value, char* dest, size_t size, int radix) {
  return FromNum("SStrFromNum", value, dest, size, radix);
}

char* SStrFromNum64(int64_t value, char* dest, size_t size, int radix) {
  return FromNum("SStrFromNum64", value, dest, size, radix);
}

// ---- searching, replacing, tokens ------------------------------------------------

namespace {

template <class Equal>
const char* Find(const char* text, const char* pattern, size_t limit, Equal equal) {
  // An empty pattern matches only an empty text, and only with a nonzero limit; strstr would match
  // at the start of any text.
  if (!*pattern) return *text && limit ? nullptr : (limit ? text : nullptr);
  size_t plen = strlen(pattern);
  // The whole match must lie within limit: with limit 5 and a pattern of 3 characters, the starts
  // 0, 1 and 2 are tried.
  for (size_t start = 0; text[start] && start + plen <= limit; ++start) {
    size_t k = 0;
    while (k < plen && text[start + k] && equal(text[start + k], pattern[k])) ++k;
    if (k == plen) return text + start;
  }
  return nullptr;
}

// The cast matters because tolower is undefined for negative values, which a plain char above 127
// may be.
char Lower(char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); }

}  // namespace

const char* StrIstr(const char* text, const char* pattern) {
  if (!text || !pattern) {
    OS_LOG(64, "StrIstr failed...%p %p", P(text), P(pattern));
    return nullptr;
  }
  // Compares byte by byte, so letters that take several bytes in UTF-8 match only when they are
  // identical.
  return Find(text, pattern, SIZE_MAX, [](char a, char b) { return Lower(a) == Lower(b); });
}

const char* StrNstr(const char* text, const char* pattern, size_t n) {
  if (!text || !pattern) {
    OS_LOG(64, "StrNstr failed...%p %p", P(text), P(pattern));
    return nullptr;
  }
  return Find(text, pattern, n, [](char a, char b) { return a == b; });
}

namespace {

// The first occurrence of pattern (length n) in [from, end), or null. Searched by hand:
// a checked build's strstr measures the whole rest of the text on every call.
const char* FindIn(const char* from, const char* end, const char* pattern, size_t n) {
  // The pattern must have at least one character, since pattern[0] is searched for.
  while (static_cast<size_t>(end - from) >= n) {
    // Only starts with room for the whole pattern are searched: 10 bytes left and a pattern of 3
    // give 8 places, which keeps memcmp inside the text.
    const auto* first = static_cast<const char*>(memchr(from, pattern[0], static_cast<size_t>(end - from) - n + 1));
    if (!first) return nullptr;
    if (memcmp(first, pattern, n) == 0) return first;
    from = first + 1;
  }
  return nullptr;
}

}  // namespace

// Replaces in place, the first occurrence or all. If only some of the replacements fit, those are
// made and the call still fails; if not even the first fits, buffer stays as it was. Both texts
// must lie outside buffer, since it is rewritten while they are still being read.
EOSSTS SStrReplace(char* buffer, size_t size, const char* oldText, const char* newText, bool all) {
  // An empty old text would match everywhere and never finish.
  if (!buffer || !size || !oldText || !newText || !*oldText) {
    OS_LOG(1, "null argument...");
    return OS_STS_FAIL;
  }
  const size_t oldLen = strlen(oldText), newLen = strlen(newText);
  const size_t length = strnlen(buffer, size);
  if (length >= size) {
    OS_LOG(1, "null argument...");  // no terminator within the buffer: not a text
    return OS_STS_FAIL;
  }
  // Occurrences are taken left to right in the original text, each search going on
  // after the previous one (so inserted text is never searched). Counting first lets the
  // result be built in one pass instead of moving the tail once per occurrence.
  size_t found = 0, fitting = 0;
  bool overflow = false;
  const char* const end = buffer + length;
  for (const char* hit = FindIn(buffer, end, oldText, oldLen); hit && (all || found == 0);
       hit = FindIn(hit + oldLen, end, oldText, oldLen)) {
    ++found;
    if (newLen > oldLen && length + found * (newLen - oldLen) >= size) {
      overflow = true;  // this one and every later one would not fit
      break;
    }
    fitting = found;
  }
  // Nothing to replace has its own status, so callers can tell it from a failure.
  if (found == 0) return OS_STS_NOTFOUND;
  if (overflow) {
    // The message shows the text as it stands after the replacements that fit.
    if (fitting == 0) {
      OS_LOG(1, "buffer overflow...<%s> %d <%s> <%s>", buffer, static_cast<int>(size), oldText, newText);
      return OS_STS_FAIL;
    }
  }
  if (newLen <= oldLen) {
    // Shrinking or equal: written forward in place, never ahead of the reading point.
    char* write = buffer;
    const char* read = buffer;
    for (size_t done = 0; done < fitting; ++done) {
      // This hit cannot be null: the counting pass already found at least fitting occurrences, and
      // the text from read onward has not been changed yet.
      const char* hit = FindIn(read, end, oldText, oldLen);
      const size_t keep = static_cast<size_t>(hit - read);
      memmove(write, read, keep);
      write += keep;
      memcpy(write, newText, newLen);
      write += newLen;
      read = hit + oldLen;
    }
    // The + 1 moves the terminator with the rest of the text.
    memmove(write, read, static_cast<size_t>(end - read) + 1);
  } else {
    // Growing: the occurrences' offsets are found forward, then the text is moved
    // backward from its end so nothing is overwritten before it is read.
    const size_t grow = newLen - oldLen;
    size_t* offsets = new (std::nothrow) size_t[fitting];
    // No byte of the text has been changed yet, so running out of memory leaves it whole.
    if (!offsets) {
      OS_LOG(1, "OsMemNew failed...");
      return OS_STS_FAIL;
    }
    const char* read = buffer;
    for (size_t i = 0; i < fitting; ++i) {
      const char* hit = FindIn(read, end, oldText, oldLen);
      offsets[i] = static_cast<size_t>(hit - buffer);
      read = hit + oldLen;
    }
    // From here end is an offset that marks the end of the part not yet moved, and hides the
    // pointer of the same name.
    size_t end = length + 1;  // the terminator moves too
    for (size_t i = fitting; i-- > 0;) {
      const size_t tail = offsets[i] + oldLen;
      // The text behind occurrence i moves by the growth of i + 1 replacements. For "a-b-c" with
      // "-" to "--" the offsets are 1 and 3: first "c" and the terminator go from 4 to 6 and "--"
      // to 4, then "b" goes from 2 to 3 and "--" to 1, giving "a--b--c".
      memmove(buffer + tail + grow * (i + 1), buffer + tail, end - tail);
      memcpy(buffer + offsets[i] + grow * i, newText, newLen);
      end = offsets[i];
    }
    delete[] offsets;
  }
  if (overflow) {
    OS_LOG(1, "buffer overflow...<%s> %d <%s> <%s>", buffer, static_cast<int>(size), oldText, newText);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

namespace {

template <class C, class IsDelimiter>
C* Token(C* text, C** context, IsDelimiter isDelimiter) {
  // A non-null text starts a new split; null goes on from the place kept in *context, which the
  // caller must have from an earlier call.
  C* p = text ? text : *context;
  if (!p) return nullptr;
  while (*p && isDelimiter(*p)) ++p;
  // Only delimiters were left. The context stays on the terminator, so further calls with null
  // text keep returning null.
  if (!*p) {
    *context = p;
    return nullptr;
  }
  C* start = p;
  while (*p && !isDelimiter(*p)) ++p;
  // The delimiter is overwritten to end the token, so text must be writable. Runs of delimiters
  // are skipped as one: "a,,b" gives "a" and "b", with no empty token between.
  if (*p) *p++ = 0;
  *context = p;
  return start;
}

}  // namespace

char* SStrTok(char* text, const char* delimiters, char** context) {
  if (!delimiters || !context) {
    OS_LOG(64, "SStrTok failed...%p %p", P(delimiters), P(context));
    return nullptr;
  }
  // strchr would also match the terminator, but Token tests for the end of the text before it
  // asks.
  return Token(text, context, [delimiters](char c) { return strchr(delimiters, c) != nullptr; });
}

char16_t* SWcsTok(char16_t* text, const char16_t* delimiters, char16_t** context) {
  if (!delimiters || !context) return nullptr;
  return Token(text, context, [delimiters](char16_t c) {
    for (const char16_t* d = delimiters; *d; ++d) {
      if (*d == c) return true;
    }
    return false;
  });
}

int SStrLen(const char* text, size_t max) {
  if (!text) return -1;
  size_t n = strnlen(text, max);
  // max has to include room for the terminator: "abcd" with max 4 is refused, with max 5 it gives
  // 4.
  if (n == max) {
    OS_LOG(64, "SStrLen failed...<%16.*s>", Shown(max < 16 ? max : 16), text);
    return -1;
  }
  return static_cast<int>(n);
}

void SStrTrim(char* dest, size_t size, const char* src) {
  if (!dest || !size || !src) return OS_LOG(64, "SStrTrim failed...%p %u %p", P(dest), U(size), P(src));
  const char* begin = src;
  while (*begin && IsSpace(*begin)) ++begin;
  const char* end = begin + strlen(begin);
  while (end > begin && IsSpace(end[-1])) --end;
  const size_t n = static_cast<size_t>(end - begin);
  // Unlike the copies above, a text that does not fit leaves dest as it was.
  if (n + 1 > size) return OS_LOG(64, "SStrTrim failed...<%s>", src);
  // memmove lets a text be trimmed in its own buffer; a text of only spaces becomes empty.
  memmove(dest, begin, n);
  dest[n] = '\0';
}

// An empty text counts as digits, so callers that need a number must check the length too.
bool StrIsDigits(const char* text) {
  if (!text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

const char* StrFindSpace(const char* text) {
  if (!text) {
    OS_LOG(64, "a_szSrc is null...");
    return nullptr;
  }
  while (*text && !IsSpace(*text)) ++text;
  // Without a space the result points to the terminator, not null, so it can be read without a
  // further test.
  return text;
}

const char* StrSkipSpace(const char* text) {
  if (!text) {
    OS_LOG(64, "a_szSrc is null...");
    return nullptr;
  }
  while (*text && IsSpace(*text)) ++text;
  return text;
}

char* SStrGet(char* dest, size_t size) { return SStrGetFrom(stdin, dest, size); }

char* SStrGetFrom(FILE* stream, char* dest, size_t size) {
  if (!dest || !size || !stream) {
    OS_LOG(64, "SStrGet failed...%p %u", P(dest), U(size));
    return nullptr;
  }
  // fgets takes an int, so a larger size is capped.
  int limit = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  // Null means that nothing was read; an empty line returns dest with an empty text, so the two
  // can be told apart.
  if (!fgets(dest, limit, stream)) {
    dest[0] = '\0';
    return nullptr;
  }
  // Only the line end goes; a line that did not fit keeps all it read.
  size_t n = strlen(dest);
  if (n && dest[n - 1] == '\n') dest[--n] = '\0';
  if (n && dest[n - 1] == '\r') dest[--n] = '\0';
  return dest;
}

// ---- numbers, patterns, GUIDs and versions -----------------------------------------

int PtrToStr(char* dest, size_t size, const void* value) {
  constexpr int kDigits = 2 * sizeof(void*);
  if (!dest || !size) {
    OS_LOG(64, "PtrToStr failed...%p %u", P(dest), U(size));
    return 0;
  }
  if (size < kDigits + 1) {
    OS_LOG(64, "a_lValueSizeInBytes too small...");
    dest[0] = '\0';
    return 0;
  }
  uintptr_t v = reinterpret_cast<uintptr_t>(value);
  // Written from the right with leading zeros and no "0x", so the length is fixed: 16 digits where
  // pointers have 8 bytes, needing a dest of 17.
  for (int i = kDigits - 1; i >= 0; --i, v >>= 4) dest[i] = "0123456789abcdef"[v & 0xF];
  dest[kDigits] = '\0';
  return kDigits;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shifts in at most limit digits in T's width, so only the last digits that fit count.
template <class T>
T ParseHex(const char* text, size_t limit) {
  if (!text) return 0;
  // The prefix does not count towards limit: "0x12" with limit 2 still reads both digits and gives
  // 18.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  T value = 0;
  // Reading stops at the first character that is no hex digit. Text without digits gives 0, just
  // like null, so 0 cannot serve as an error sign.
  for (size_t n = 0; n < limit && HexDigit(*text) >= 0; ++n, ++text) {
    // Digits too many push the first ones out: as uint32_t, "123456789" gives 0x23456789.
    value = static_cast<T>((value << 4) + static_cast<T>(HexDigit(*text)));
  }
  return value;
}

}  // namespace

uint32_t HexToLong(const char* text) { return ParseHex<uint32_t>(text, SIZE_MAX); }
uint32_t HexToLongN(const char* text, size_t n) { return ParseHex<uint32_t>(text, n); }
uintptr_t HexToPtr(const char* text) { return ParseHex<uintptr_t>(text, SIZE_MAX); }
uintptr_t HexToPtrN(const char* text, size_t n) { return ParseHex<uintptr_t>(text, n); }
uint64_t HexToLongLong(const char* text) { return ParseHex<uint64_t>(text, SIZE_MAX); }

// Returns 0 for a match and nonzero otherwise, like strcmp but without an order. '?' stands for
// one character, '*' for any number including none; case counts.
int StrWildcmp(const char* pattern, const char* text) {
  if (!pattern || !text) return 1;
  const char* mark = nullptr;      // pattern just behind the last '*'
  const char* resume = nullptr;    // where the text resumes when that '*' takes one more
  // Up to the first '*' there is nothing to retry, so one difference decides. Text left over
  // behind the end of the pattern differs from its terminator and fails here too.
  while (*text && *pattern != '*') {
    if (*pattern != *text && *pattern != '?') return 1;
    ++pattern, ++text;
  }
  while (*text) {
    if (*pattern == '*') {
      // A '*' at the end accepts whatever is left.
      if (!*++pattern) return 0;
      mark = pattern;
      resume = text + 1;
    } else if (*pattern == *text || *pattern == '?') {
      ++pattern, ++text;
    } else {
      // Goes back to the last '*' and lets it take one more character. "*ab" against "aab": 'b'
      // fails on the second 'a', so matching restarts at "ab" from there and succeeds. mark is set
      // by then, since this loop starts at a '*' when text is left.
      pattern = mark;
      text = resume++;
    }
  }
  while (*pattern == '*') ++pattern;
  // With the text used up, only trailing '*' may remain in the pattern; any other character is
  // returned as the nonzero result.
  return static_cast<unsigned char>(*pattern);
}

int StrUtf8WcsLen(const char* text) {
  if (!text) {
    OS_LOG(64, "MultiByteToWideChar failed <%s>", text);
    return 0;
  }
  // The length is in UTF-16 units without a terminator, so a buffer needs one more.
  return static_cast<int>(OsUtf8ToUtf16(text).size());
}

bool GuidCreate(char* dest, size_t size, OsGuid* out, bool braces) {
  OsGuid guid;
  // Without random bytes neither out nor dest is written.
  if (!OsPortRandomBytes(&guid, sizeof guid)) return false;
  guid.Data3 = static_cast<uint16_t>((guid.Data3 & 0x0FFF) | 0x4000);       // version 4
  guid.Data4[0] = static_cast<uint8_t>((guid.Data4[0] & 0x3F) | 0x80);      // RFC 4122 variant
  if (out) *out = guid;
  if (dest && size) {
    (void)GuidToStr(dest, size, &guid, braces);
    for (char* p = dest; *p; ++p) *p = Lower(*p);
  }
  return true;
}

// dest needs 37 bytes, or 39 with braces. If it is smaller, SStrPrintf empties it and the result
// is false.
bool GuidToStr(char* dest, size_t size, const OsGuid* guid, bool braces) {
  if (!dest || !size || !guid) {
    OS_LOG(64, "null argument...");
    return false;
  }
  const uint8_t* b = guid->Data4;
  return SStrPrintf(dest, size, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s", braces ? "{" : "",
                    guid->Data1, guid->Data2, guid->Data3, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                    braces ? "}" : "") > 0;
}

namespace {

bool GuidShapeOk(const char* text, bool braces) {
  const size_t length = braces ? 38 : 36, first = braces ? 1 : 0;
  if (strlen(text) != length) return false;
  if (braces && (text[0] != '{' || text[37] != '}')) return false;
  for (size_t i = first; i < first + 36; ++i) {
    size_t at = i - first;
    // The four dashes stand at 8, 13, 18 and 23, counted without the brace; the other 32 places
    // must hold hex digits.
    bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    if (dash ? text[i] != '-' : HexDigit(text[i]) < 0) return false;
  }
  return true;
}

}  // namespace

bool GuidFromStr(OsGuid* out, const char* text, bool braces) {
  // Zeroed first, so a refused text leaves a zero GUID and not an old one.
  if (out) memset(out, 0, sizeof *out);
  if (!out || !text) {
    OS_LOG(64, "null argument...");
    return false;
  }
  // This check lets the fixed offsets below be read without further tests, and as it admits only
  // hex digits and dashes, ParseHex cannot mistake a part for a "0x" prefix.
  if (!GuidShapeOk(text, braces)) {
    OS_TRACE("invalid guid...<%s>", text);
    return false;
  }
  const char* p = text + (braces ? 1 : 0);
  out->Data1 = ParseHex<uint32_t>(p, 8);
  out->Data2 = ParseHex<uint16_t>(p + 9, 4);
  out->Data3 = ParseHex<uint16_t>(p + 14, 4);
  // The offsets step over the dash at 23, between the second and third byte.
  const size_t at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) out->Data4[i] = ParseHex<uint8_t>(p + at[i], 2);
  return true;
}

EOSSTS VersionFromStr(const char* text, int* major, int* minor, int* patch, int* build) {
  int* fields[4] = {major, minor, patch, build};
  // The fields are zeroed before anything is checked, so they are defined on failure and a short
  // version such as "2.1" keeps 0 for patch and build.
  for (int* f : fields) {
    if (f) *f = 0;
  }
  if (!text || !major || !minor || !patch || !build) {
    OS_LOG(1, "invalid argument");
    return OS_STS_FAIL;
  }
  // Exactly eight digits are the packed form with two per field: "02010300" gives 2, 1, 3 and 0.
  // So a plain number of eight digits is not read as a major version.
  if (strlen(text) == 8 && StrIsDigits(text)) {
    for (int i = 0; i < 4; ++i) *fields[i] = (text[2 * i] - '0') * 10 + (text[2 * i + 1] - '0');
    return OS_STS_SUCCESS;
  }
  int dots = 0;
  // The text is checked in full before a field is filled; with at most three dots the index below
  // stays within the four fields.
  for (const char* p = text; *p; ++p) {
    if (*p == '.') {
      ++dots;
    } else if (*p < '0' || *p > '9') {
      OS_TRACE("Non-numeric version...<%s>", text);
      return OS_STS_INVALID;
    }
  }
  if (dots > 3) {
    OS_TRACE("More than 4 version fields...<%s>", text);
    return OS_STS_INVALID;
  }
  int field = 0;
  // An empty part counts as 0: "1..2" gives 1, 0, 2, 0. The arithmetic is unsigned because
  // overlong numbers would overflow an int, which is undefined.
  for (const char* p = text; *p; ++p) {
    if (*p == '.') ++field;
    else *fields[field] = static_cast<int>(static_cast<unsigned>(*fields[field]) * 10u + static_cast<unsigned>(*p - '0'));
  }
  return OS_STS_SUCCESS;
}

int VersionToStr(char* dest, size_t size, bool dotted, int major, int minor, int patch, int build) {
  // Two digits are a minimum, so VersionFromStr can read the result back only while the fields
  // stay between 0 and 99.
  if (!dotted) return SStrPrintf(dest, size, "%02d%02d%02d%02d", major, minor, patch, build);
  if (build != 0) return SStrPrintf(dest, size, "%d.%d.%d.%d", major, minor, patch, build);
  if (patch != 0) return SStrPrintf(dest, size, "%d.%d.%d", major, minor, patch);
  return SStrPrintf(dest, size, "%d.%d", major, minor);
}

void VersionConvert(char* dest, size_t size, bool dotted, const char* text) {
  int major, minor, patch, build;
  if (VersionFromStr(text, &major, &minor, &patch, &build) == OS_STS_SUCCESS) {
    VersionToStr(dest, size, dotted, major, minor, patch, build);
  } else if (dotted) {
    // Text that cannot be read as a version is passed on unchanged in the dotted form, whereas the
    // packed form falls back to zeros to keep its eight digits.
    SStrCpy(dest, size, text);
  } else {
    OS_LOG(1, "version not supported, use v0...<%s>", text);
    SStrCpy(dest, size, "00000000");
  }
}

char* SStrDup(const char* text, const char* file, int line) {
  if (!text) return nullptr;
  const size_t length = strlen(text);
  // The caller's file and line are handed on to the allocator, and the caller owns the copy, which
  // belongs to the memory manager and not to malloc or new.
  auto* copy = static_cast<char*>(OsMemAlloc(length + 1, file, line, OS_MEMFLAG_LOG, true, nullptr));
  if (!copy) {
    OS_LOG(1, "OsMemAlloc failed...");
    return nullptr;
  }
  memcpy(copy, text, length + 1);
  return copy;
}
