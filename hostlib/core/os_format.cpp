/*
 * Formats printf-style text into a caller's buffer or a std::string and converts between UTF-8 and
 * UTF-16. The formatter walks the format once: literal runs go straight to a Sink, while a
 * conversion is split into flags, width, precision and size, then rebuilt as a spec for the C
 * library's snprintf. Wide text arguments are first turned into UTF-8, so the output is always
 * bytes. The Sink keeps counting after the buffer is full, which lets the string variant measure
 * with an empty buffer and then format again into one of the right size.
 */
#include "hostlib/core/os_format.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Appends to the caller's buffer while counting the full length.
class Sink {
 public:
  Sink(char* dst, size_t size) : m_dst(dst), m_size(size) {}
  void Put(const char* text, size_t n) {
    // With a size of 0 this is never true, so a null buffer is not touched and m_size - 1 cannot
    // wrap around. With size 8 and 5 bytes already counted, room is 2, leaving the last byte for
    // the terminator.
    if (m_len < m_size) {
      size_t room = m_size - 1 - m_len;
      memcpy(m_dst + m_len, text, n < room ? n : room);
    }
    // Adds the full n even when the copy was cut, so the result is the length the whole text
    // needs, as with snprintf.
    m_len += n;
  }
  int Finish() {
    if (m_size > 0) m_dst[m_len < m_size ? m_len : m_size - 1] = '\0';
    return static_cast<int>(m_len);
  }

 private:
  char* m_dst;
  size_t m_size;
  size_t m_len = 0;
};

// One conversion with the C library, spec being "%<flags><width>.<prec><conv>".
template <class T>
void PutOne(Sink& sink, const std::string& spec, int width, int prec, bool hasWidth, bool hasPrec, T value) {
  char small[128];
  int n;
  // The variadic arguments must match the stars in spec: width first, then precision, then the
  // value. A width or precision written as digits is already part of spec, so its flag is false
  // and its number is not passed.
  if (hasWidth && hasPrec) n = snprintf(small, sizeof small, spec.c_str(), width, prec, value);
  else if (hasWidth) n = snprintf(small, sizeof small, spec.c_str(), width, value);
  else if (hasPrec) n = snprintf(small, sizeof small, spec.c_str(), prec, value);
  else n = snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return;
  // snprintf's count leaves out the terminator, so 127 characters still fit in small, while 128
  // were cut and need the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    sink.Put(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  if (hasWidth && hasPrec) snprintf(&big[0], big.size(), spec.c_str(), width, prec, value);
  else if (hasWidth) snprintf(&big[0], big.size(), spec.c_str(), width, value);
  else if (hasPrec) snprintf(&big[0], big.size(), spec.c_str(), prec, value);
  else snprintf(&big[0], big.size(), spec.c_str(), value);
  sink.Put(big.data(), static_cast<size_t>(n));
}

enum class Len { None, HH, H, L, LL, J, Z, T, BigL, I64, I32 };

// Which text argument a %s/%S/%c/%C takes: h always narrow, l/w always wide; otherwise the
// upper-case letter is the "other" width of the format's own text.
bool IsWideArgument(char conv, Len len, bool wideText) {
  // Only a single h forces narrow; hh falls through to the letter rule below.
  if (len == Len::H) return false;
  if (len == Len::L) return true;
  bool upper = conv == 'S' || conv == 'C';
  // In wide format text %s takes UTF-16 and %S takes bytes; in narrow text it is the other way
  // round.
  return wideText ? !upper : upper;
}

long Utf16Length(const char16_t* s) {
  long n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

// A negative count means src ends at a zero unit; otherwise exactly count units are converted,
// zeros included. A null src gives an empty string.
std::string OsUtf16ToUtf8(const char16_t* src, long count) {
  std::string out;
  if (!src) return out;
  if (count < 0) count = Utf16Length(src);
  for (long i = 0; i < count; ++i) {
    uint32_t c = src[i];
    // The bound on i + 1 is tested before the next unit is read. A high surrogate that is last in
    // the range therefore counts as unpaired and becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

// Length of the valid sequence at s (n bytes available), 0 when it is invalid; *bad
// receives how many bytes the invalid part spans (its maximal valid prefix, at least 1).
int Utf8Sequence(const unsigned char* s, long n, uint32_t* code, long* bad) {
  // Reads one byte unconditionally, so n must be at least 1; the loop in OsUtf8ToUtf16 ensures
  // that.
  unsigned char c = s[0];
  int need;
  uint32_t value, min;
  if (c < 0x80) return *code = c, 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; min is the
  // smallest code that needs this length.
  if (c >= 0xC2 && c <= 0xDF) need = 1, value = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) need = 2, value = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) need = 3, value = c & 0x07, min = 0x10000;
  else return *bad = 1, 0;
  for (int k = 1; k <= need; ++k) {
    // The length test comes first so that s[k] stays in range. For E2 82 41 the third byte fails
    // with k = 2: the first two bytes become one replacement and 41 is decoded afresh.
    if (k >= n || (s[k] & 0xC0) != 0x80) return *bad = k, 0;
    value = (value << 6) | (s[k] & 0x3F);
    // Overlong forms, surrogates and values above U+10FFFF show at the second byte.
    if (k == 1) {
      // Pads the bits still to come with zeros, giving the lowest code this prefix can reach. ED
      // A0 gives 0x360 << 6 = 0xD800, a surrogate, so it is refused before the third byte is
      // looked at.
      uint32_t top = value << (6 * (need - 1));
      if (top < min || top > 0x10FFFF || (top >= 0xD800 && top <= 0xDFFF)) return *bad = 1, 0;
    }
  }
  *code = value;
  return need + 1;
}

}  // namespace

std::u16string OsUtf8ToUtf16(const char* src, long count) {
  std::u16string out;
  if (!src) return out;
  if (count < 0) count = static_cast<long>(strlen(src));
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  for (long i = 0; i < count;) {
    uint32_t code = 0;
    long bad = 1;
    int n = Utf8Sequence(s + i, count - i, &code, &bad);
    if (n == 0) {
      out += u'\uFFFD';
      // bad is at least 1, so the loop advances even on invalid input.
      i += bad;
      continue;
    }
    i += n;
    if (code >= 0x10000) {
      // Reverses the pairing: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give D83D and
      // lower ten DE00.
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

int OsFormatV(char* dst, size_t size, const char* fmt, va_list ap) { return OsFormatTextV(dst, size, fmt, ap, false); }

// Returns the untruncated length, or -1 for a null format or one that ends inside a conversion.
// wideText only decides which argument type the text and character conversions take.
int OsFormatTextV(char* dst, size_t size, const char* fmt, va_list ap, bool wideText) {
  Sink sink(dst, size);
  if (!fmt) return sink.Finish(), -1;
  va_list args;
  // Arguments are taken from a copy, so the caller's list is not advanced.
  va_copy(args, ap);
  const char* p = fmt;
  int result = 0;
  while (*p) {
    if (*p != '%') {
      const char* q = strchr(p, '%');
      size_t n = q ? static_cast<size_t>(q - p) : strlen(p);
      sink.Put(p, n);
      p += n;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      sink.Put("%", 1);
      ++p;
      continue;
    }
    // The loop below tests *p first because strchr also finds the terminating zero and would run
    // past the end of the format.
    std::string flags;
    while (*p && strchr("-+ #0", *p)) flags += *p++;
    bool hasWidth = false, hasPrec = false;
    int width = 0, prec = 0;
    std::string widthText, precText;
    if (*p == '*') {
      hasWidth = true;
      // Stars take their ints here, in the order C lays down: width, then precision, then the
      // value.
      width = va_arg(args, int);
      widthText = "*";
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') widthText += *p++;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        hasPrec = true;
        prec = va_arg(args, int);
        precText = ".*";
        ++p;
      } else {
        // A dot without digits is kept, since it means precision zero and not a missing precision.
        precText = ".";
        while (*p >= '0' && *p <= '9') precText += *p++;
      }
    }
    Len len = Len::None;
    // Longer prefixes are tested before their shorter beginnings, or hh would be read as h and I64
    // as I.
    if (p[0] == 'h' && p[1] == 'h') len = Len::HH, p += 2;
    else if (p[0] == 'h') len = Len::H, ++p;
    else if (p[0] == 'l' && p[1] == 'l') len = Len::LL, p += 2;
    else if (p[0] == 'l') len = Len::L, ++p;
    else if (p[0] == 'q') len = Len::LL, ++p;
    else if (p[0] == 'j') len = Len::J, ++p;
    else if (p[0] == 'z') len = Len::Z, ++p;
    else if (p[0] == 't') len = Len::T, ++p;
    else if (p[0] == 'L') len = Len::BigL, ++p;
    else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') len = Len::I64, p += 3;
    else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') len = Len::I32, p += 3;
    else if (p[0] == 'I') len = Len::Z, ++p;
    else if (p[0] == 'w') len = Len::L, ++p;
    char conv = *p;
    if (!conv) {
      result = -1;
      break;
    }
    ++p;
    const std::string head = "%" + flags + widthText + precText;
    switch (conv) {
      case 'd':
      case 'i': {
        // The value is widened to long long, so one ll spec serves all sizes. The casts for hh and
        // h cut the promoted int first: 300 under %hhd prints 44.
        const std::string spec = head + "lld";
        long long v;
        switch (len) {
          case Len::HH: v = static_cast<signed char>(va_arg(args, int)); break;
          case Len::H: v = static_cast<short>(va_arg(args, int)); break;
          case Len::L: v = va_arg(args, long); break;
          case Len::LL:
          case Len::I64: v = va_arg(args, long long); break;
          case Len::J: v = va_arg(args, intmax_t); break;
          case Len::Z:
          case Len::T: v = va_arg(args, ptrdiff_t); break;
          default: v = va_arg(args, int); break;
        }
        PutOne(sink, spec, width, prec, hasWidth, hasPrec, v);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        const std::string spec = head + "ll" + conv;
        unsigned long long v;
        // Narrowing before widening keeps sign bits out: -1 under %hx prints ffff.
        switch (len) {
          case Len::HH: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
          case Len::H: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
          case Len::L: v = va_arg(args, unsigned long); break;
          case Len::LL:
          case Len::I64: v = va_arg(args, unsigned long long); break;
          case Len::J: v = va_arg(args, uintmax_t); break;
          case Len::Z:
          case Len::T: v = va_arg(args, size_t); break;
          default: v = va_arg(args, unsigned); break;
        }
        PutOne(sink, spec, width, prec, hasWidth, hasPrec, v);
        break;
      }
      case 'p': {
        // Full pointer width, upper case, no prefix: the same text on every platform.
        const void* v = va_arg(args, void*);
        char text[2 * sizeof(void*) + 1];
        snprintf(text, sizeof text, "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)),
                 reinterpret_cast<uintptr_t>(v));
        PutOne(sink, "%" + flags + widthText + "s", width, 0, hasWidth, false, static_cast<const char*>(text));
        break;
      }
      case 'c':
      case 'C': {
        if (IsWideArgument(conv, len, wideText)) {
          // Zero-terminated so the converter can measure it. A lone surrogate unit comes out as
          // U+FFFD, and a zero unit as empty text.
          char16_t unit[2] = {static_cast<char16_t>(va_arg(args, unsigned)), 0};
          std::string utf8 = OsUtf16ToUtf8(unit);
          PutOne(sink, "%" + flags + widthText + "s", width, 0, hasWidth, false, utf8.c_str());
        } else {
          PutOne(sink, head + "c", width, prec, hasWidth, hasPrec, va_arg(args, int));
        }
        break;
      }
      case 's':
      case 'S': {
        if (IsWideArgument(conv, len, wideText)) {
          const char16_t* v = va_arg(args, const char16_t*);
          std::string utf8 = "(null)";
          if (v) {
            long n = Utf16Length(v);
            // A precision counts UTF-16 units of the argument.
            if (!precText.empty()) {
              long limit = hasPrec ? prec : atol(precText.c_str() + 1);
              // A negative starred precision counts as none given, and a limit beyond the text
              // changes nothing.
              if (limit >= 0 && limit < n) n = limit;
            }
            utf8 = OsUtf16ToUtf8(v, n);
          }
          // The precision was applied above in UTF-16 units; passing it on would cut again, this
          // time in UTF-8 bytes.
          PutOne(sink, "%" + flags + widthText + "s", width, 0, hasWidth, false, utf8.c_str());
        } else {
          const char* v = va_arg(args, const char*);
          PutOne(sink, head + "s", width, prec, hasWidth, hasPrec, v ? v : "(null)");
        }
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        if (len == Len::BigL) {
          PutOne(sink, head + "L" + conv, width, prec, hasWidth, hasPrec, va_arg(args, long double));
        } else {
          // A float argument arrives promoted to double, so other size prefixes make no difference
          // here.
          PutOne(sink, head + conv, width, prec, hasWidth, hasPrec, va_arg(args, double));
        }
        break;
      }
      case 'n':
        (void)va_arg(args, void*);  // never written: a format must not store through an argument
        // Taking the pointer keeps the arguments after it in step.
        break;
      default:
        // Unknown conversion: shown as written, consuming nothing.
        sink.Put(start, static_cast<size_t>(p - start));
        break;
    }
  }
  va_end(args);
  // Runs on failure too, so the buffer holds the text before the broken conversion, terminated.
  int total = sink.Finish();
  return result < 0 ? -1 : total;
}

int OsFormat(char* dst, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = OsFormatV(dst, size, fmt, ap);
  va_end(ap);
  return n;
}

// Formats twice, so the first pass works on its own copy of the list and leaves ap for the second.
// A failed format and an empty result both give an empty string.
std::string OsFormatStringV(const char* fmt, va_list ap) {
  va_list measure;
  va_copy(measure, ap);
  int n = OsFormatV(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n <= 0) return std::string();
  // The extra byte takes the terminator, without which the last character would be cut; resize
  // then drops it.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  OsFormatV(&out[0], out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}
