#include "hostlib/base/os_format.h"

#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Appends to the caller's buffer while counting the full length.
class Sink {
 public:
  Sink(char* dst, size_t size) : m_dst(dst), m_size(size) {}
  void Put(const char* text, size_t n) {
    const size_t room = Room();
    if (room) memcpy(m_dst + m_len, text, n < room ? n : room);
    m_len += n;
  }
  // Counts text that no longer reaches the buffer.
  void Skip(size_t n) { m_len += n; }
  // Bytes that still reach the buffer.
  size_t Room() const { return m_len + 1 < m_size ? m_size - 1 - m_len : 0; }
  // A text longer than any int can count, or a conversion the C library refused.
  void Fail() { m_failed = true; }
  int Finish() {
    if (m_size > 0) m_dst[m_len < m_size ? m_len : m_size - 1] = '\0';
    if (m_failed || m_len > static_cast<size_t>(INT_MAX)) return -1;
    return static_cast<int>(m_len);
  }

 private:
  char* m_dst;
  size_t m_size;
  size_t m_len = 0;
  bool m_failed = false;
};

template <class T>
int Print(char* dst, size_t size, const std::string& conversion, int width, int prec, bool hasWidth, bool hasPrec, T value) {
  if (hasWidth && hasPrec) return snprintf(dst, size, conversion.c_str(), width, prec, value);
  if (hasWidth) return snprintf(dst, size, conversion.c_str(), width, value);
  if (hasPrec) return snprintf(dst, size, conversion.c_str(), prec, value);
  return snprintf(dst, size, conversion.c_str(), value);
}

// One conversion with the C library, written "%<flags><width>.<prec><conv>". A
// conversion the C library refuses (a piece of 2 GiB or more) fails the whole text.
template <class T>
void PutOne(Sink& sink, const std::string& conversion, int width, int prec, bool hasWidth, bool hasPrec, T value) {
  char small[128];
  const int n = Print(small, sizeof small, conversion, width, prec, hasWidth, hasPrec, value);
  if (n < 0) return sink.Fail();
  const size_t length = static_cast<size_t>(n);
  if (length < sizeof small) return sink.Put(small, length);
  // Only what still reaches the buffer is formatted again; the rest is only counted.
  const size_t room = sink.Room();
  if (room == 0) return sink.Skip(length);
  std::string big((length < room ? length : room) + 1, '\0');
  if (Print(&big[0], big.size(), conversion, width, prec, hasWidth, hasPrec, value) < 0) return sink.Fail();
  sink.Put(big.data(), length);
}

// A text conversion, done here rather than by the C library, which counts a piece in an
// int and refuses one of 2 GiB or more: precision limits the bytes read, width pads
// with spaces (left-justified with '-' or a negative '*' width). A piece that no int
// can count fails the whole text.
void PutText(Sink& sink, const char* text, const std::string& flags, const std::string& widthText, bool hasWidth,
             int width, long precision) {
  const size_t length = precision >= 0 ? strnlen(text, static_cast<size_t>(precision)) : strlen(text);
  bool left = flags.find('-') != std::string::npos;
  long long pad = hasWidth ? width : atoll(widthText.c_str());
  if (pad < 0) left = true, pad = -pad;
  const size_t padding = static_cast<size_t>(pad) > length ? static_cast<size_t>(pad) - length : 0;
  if (length > static_cast<size_t>(INT_MAX) - padding) return sink.Fail();
  static const char kSpaces[] = "                                ";
  auto spaces = [&sink](size_t n) {
    for (; n > 0; n -= n < 32 ? n : 32) sink.Put(kSpaces, n < 32 ? n : 32);
  };
  if (!left) spaces(padding);
  sink.Put(text, length);
  if (left) spaces(padding);
}

enum class Len { None, HH, H, L, LL, J, Z, T, BigL, I64, I32 };

// Which text argument a %s/%S/%c/%C takes: h always narrow, l/w always wide; otherwise the
// upper-case letter is the "other" width of the format's own text.
bool IsWideArgument(char conv, Len len, bool wideText) {
  if (len == Len::H) return false;
  if (len == Len::L) return true;
  bool upper = conv == 'S' || conv == 'C';
  return wideText ? !upper : upper;
}

long Utf16Length(const char16_t* s) {
  long n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

std::string OsUtf16ToUtf8(const char16_t* src, long count) {
  std::string out;
  if (!src) return out;
  if (count < 0) count = Utf16Length(src);
  for (long i = 0; i < count; ++i) {
    uint32_t c = src[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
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
  unsigned char c = s[0];
  int need;
  uint32_t value, min;
  if (c < 0x80) return *code = c, 1;
  if (c >= 0xC2 && c <= 0xDF) need = 1, value = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) need = 2, value = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) need = 3, value = c & 0x07, min = 0x10000;
  else return *bad = 1, 0;
  for (int k = 1; k <= need; ++k) {
    if (k >= n || (s[k] & 0xC0) != 0x80) return *bad = k, 0;
    value = (value << 6) | (s[k] & 0x3F);
    // Overlong forms, surrogates and values above U+10FFFF show at the second byte.
    if (k == 1) {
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
      i += bad;
      continue;
    }
    i += n;
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

int OsFormatV(char* dst, size_t size, const char* fmt, va_list ap) { return OsFormatTextV(dst, size, fmt, ap, false); }

namespace {

// One conversion of a format: "%<flags><width>.<prec><length><conv>".
struct Conversion {
  std::string flags, widthText, precText;
  bool hasWidth = false, hasPrec = false;
  int width = 0, prec = 0;
  Len len = Len::None;
  char conv = 0;        // 0: the format ended inside the conversion
  char16_t wideConv = 0;  // the conversion unit as written (a wide format may hold any)
  std::string Head() const { return "%" + flags + widthText + precText; }
};

// Reads one conversion from p (just after the '%'), taking '*' values from args.
template <class C>
Conversion ParseConversion(const C*& p, va_list* args) {
  Conversion s;
  auto is = [&p](size_t i, char c) { return p[i] == static_cast<C>(c); };
  while (*p && (is(0, '-') || is(0, '+') || is(0, ' ') || is(0, '#') || is(0, '0'))) s.flags += static_cast<char>(*p++);
  if (is(0, '*')) {
    s.hasWidth = true;
    s.width = va_arg(*args, int);
    s.widthText = "*";
    ++p;
  } else {
    while (*p >= '0' && *p <= '9') s.widthText += static_cast<char>(*p++);
  }
  if (is(0, '.')) {
    ++p;
    if (is(0, '*')) {
      s.hasPrec = true;
      s.prec = va_arg(*args, int);
      s.precText = ".*";
      ++p;
    } else {
      s.precText = ".";
      while (*p >= '0' && *p <= '9') s.precText += static_cast<char>(*p++);
    }
  }
  if (is(0, 'h') && is(1, 'h')) s.len = Len::HH, p += 2;
  else if (is(0, 'h')) s.len = Len::H, ++p;
  else if (is(0, 'l') && is(1, 'l')) s.len = Len::LL, p += 2;
  else if (is(0, 'l')) s.len = Len::L, ++p;
  else if (is(0, 'q')) s.len = Len::LL, ++p;
  else if (is(0, 'j')) s.len = Len::J, ++p;
  else if (is(0, 'z')) s.len = Len::Z, ++p;
  else if (is(0, 't')) s.len = Len::T, ++p;
  else if (is(0, 'L')) s.len = Len::BigL, ++p;
  else if (is(0, 'I') && is(1, '6') && is(2, '4')) s.len = Len::I64, p += 3;
  else if (is(0, 'I') && is(1, '3') && is(2, '2')) s.len = Len::I32, p += 3;
  else if (is(0, 'I')) s.len = Len::Z, ++p;
  else if (is(0, 'w')) s.len = Len::L, ++p;
  s.wideConv = static_cast<char16_t>(*p);
  // Units outside ASCII are no conversion of ours: shown as written.
  s.conv = *p == 0 ? 0 : (static_cast<uint32_t>(*p) < 0x80 ? static_cast<char>(*p) : '\x7f');
  if (*p) ++p;
  return s;
}

// The precision of a text conversion, or -1 for none.
long TextPrecision(const Conversion& s) {
  if (s.precText.empty()) return -1;
  const long limit = s.hasPrec ? s.prec : atol(s.precText.c_str() + 1);
  return limit < 0 ? -1 : limit;
}

// Every conversion but the text ones of a wide format, written to the sink. raw is
// the conversion as written, shown for an unknown conversion.
void Convert(Sink& sink, const Conversion& s, const char* raw, size_t rawLength, va_list* args, bool wideText) {
  const std::string head = s.Head();
  const int width = s.width, prec = s.prec;
  const bool hasWidth = s.hasWidth, hasPrec = s.hasPrec;
  switch (s.conv) {
    case 'd':
    case 'i': {
      long long v;
      switch (s.len) {
        case Len::HH: v = static_cast<signed char>(va_arg(*args, int)); break;
        case Len::H: v = static_cast<short>(va_arg(*args, int)); break;
        case Len::L: v = va_arg(*args, long); break;
        case Len::LL:
        case Len::I64: v = va_arg(*args, long long); break;
        case Len::J: v = va_arg(*args, intmax_t); break;
        case Len::Z:
        case Len::T: v = va_arg(*args, ptrdiff_t); break;
        default: v = va_arg(*args, int); break;
      }
      PutOne(sink, head + "lld", width, prec, hasWidth, hasPrec, v);
      break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      unsigned long long v;
      switch (s.len) {
        case Len::HH: v = static_cast<unsigned char>(va_arg(*args, unsigned)); break;
        case Len::H: v = static_cast<unsigned short>(va_arg(*args, unsigned)); break;
        case Len::L: v = va_arg(*args, unsigned long); break;
        case Len::LL:
        case Len::I64: v = va_arg(*args, unsigned long long); break;
        case Len::J: v = va_arg(*args, uintmax_t); break;
        case Len::Z:
        case Len::T: v = va_arg(*args, size_t); break;
        default: v = va_arg(*args, unsigned); break;
      }
      PutOne(sink, head + "ll" + s.conv, width, prec, hasWidth, hasPrec, v);
      break;
    }
    case 'p': {
      // Full pointer width, upper case, no prefix: the same text on every platform.
      const void* v = va_arg(*args, void*);
      char text[2 * sizeof(void*) + 1];
      snprintf(text, sizeof text, "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)), reinterpret_cast<uintptr_t>(v));
      PutText(sink, text, s.flags, s.widthText, hasWidth, width, -1);
      break;
    }
    case 'c':
    case 'C': {
      if (IsWideArgument(s.conv, s.len, wideText)) {
        char16_t unit[2] = {static_cast<char16_t>(va_arg(*args, unsigned)), 0};
        std::string utf8 = OsUtf16ToUtf8(unit);
        PutText(sink, utf8.c_str(), s.flags, s.widthText, hasWidth, width, -1);
      } else {
        PutOne(sink, head + "c", width, prec, hasWidth, hasPrec, va_arg(*args, int));
      }
      break;
    }
    case 's':
    case 'S': {
      if (IsWideArgument(s.conv, s.len, wideText)) {
        const char16_t* v = va_arg(*args, const char16_t*);
        std::string utf8 = "(null)";
        if (v) {
          // A precision counts UTF-16 units of the argument, and no unit past it is read.
          const long limit = TextPrecision(s);
          long n = 0;
          while ((limit < 0 || n < limit) && v[n]) ++n;
          utf8 = OsUtf16ToUtf8(v, n);
        }
        PutText(sink, utf8.c_str(), s.flags, s.widthText, hasWidth, width, -1);
      } else {
        const char* v = va_arg(*args, const char*);
        PutText(sink, v ? v : "(null)", s.flags, s.widthText, hasWidth, width, TextPrecision(s));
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
      if (s.len == Len::BigL) {
        PutOne(sink, head + "L" + s.conv, width, prec, hasWidth, hasPrec, va_arg(*args, long double));
      } else {
        PutOne(sink, head + s.conv, width, prec, hasWidth, hasPrec, va_arg(*args, double));
      }
      break;
    }
    case 'n':
      (void)va_arg(*args, void*);  // never written: a format must not store through an argument
      break;
    default:
      // Unknown conversion: shown as written, consuming nothing.
      sink.Put(raw, rawLength);
      break;
  }
}

}  // namespace

int OsFormatTextV(char* dst, size_t size, const char* fmt, va_list ap, bool wideText) {
  Sink sink(dst, size);
  if (!fmt) return sink.Finish(), -1;
  va_list args;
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
    const Conversion conversion = ParseConversion(p, &args);
    if (!conversion.conv) {
      result = -1;
      break;
    }
    Convert(sink, conversion, start, static_cast<size_t>(p - start), &args, wideText);
  }
  va_end(args);
  int total = sink.Finish();
  return result < 0 ? -1 : total;
}

int OsFormatWideV(std::u16string* out, const char16_t* fmt, va_list ap) {
  out->clear();
  if (!fmt) return -1;
  va_list args;
  va_copy(args, ap);
  int result = 0;
  const char16_t* p = fmt;
  while (*p && result == 0) {
    if (*p != u'%') {
      out->push_back(*p++);
      continue;
    }
    const char16_t* start = p++;
    if (*p == u'%') {
      out->push_back(u'%');
      ++p;
      continue;
    }
    const Conversion conversion = ParseConversion(p, &args);
    if (!conversion.conv) {
      result = -1;
      break;
    }
    std::u16string piece;
    const bool text = conversion.conv == 's' || conversion.conv == 'S' || conversion.conv == 'c' || conversion.conv == 'C';
    if (text) {
      // Text conversions stay in UTF-16, so lone surrogates pass through unchanged.
      const long limit = TextPrecision(conversion);
      const bool wideArgument = IsWideArgument(conversion.conv, conversion.len, true);
      if (conversion.conv == 'c' || conversion.conv == 'C') {
        const unsigned value = va_arg(args, unsigned);
        if (wideArgument) {
          piece.assign(1, static_cast<char16_t>(value));
        } else {
          const char byte = static_cast<char>(value);
          piece = OsUtf8ToUtf16(&byte, 1);
        }
      } else if (wideArgument) {
        const char16_t* v = va_arg(args, const char16_t*);
        if (!v) v = u"(null)";
        size_t n = 0;
        while ((limit < 0 || n < static_cast<size_t>(limit)) && v[n]) ++n;
        piece.assign(v, n);
      } else {
        const char* v = va_arg(args, const char*);
        if (!v) v = "(null)";
        // The precision of a narrow argument counts its bytes.
        piece = OsUtf8ToUtf16(v, limit >= 0 ? static_cast<long>(strnlen(v, static_cast<size_t>(limit))) : -1);
      }
      // The width counts UTF-16 units; a negative '*' width justifies left.
      bool left = conversion.flags.find('-') != std::string::npos;
      long width = conversion.hasWidth ? conversion.width : atol(conversion.widthText.c_str());
      if (width < 0) left = true, width = -width;
      if (static_cast<size_t>(width) > piece.size()) {
        const std::u16string pad(static_cast<size_t>(width) - piece.size(), u' ');
        piece = left ? piece + pad : pad + piece;
      }
    } else if (!strchr("diuoxXpfFeEgGaAn", conversion.conv)) {
      piece.assign(start, static_cast<size_t>(p - start));  // unknown: shown as written
    } else {
      // Numbers and addresses are ASCII: formatted narrow, then widened unit by unit.
      Sink measure(nullptr, 0);
      va_list probe;
      va_copy(probe, args);
      Convert(measure, conversion, nullptr, 0, &probe, true);
      va_end(probe);
      const int n = measure.Finish();
      if (n < 0) {
        result = -1;
        break;
      }
      std::string narrow(static_cast<size_t>(n) + 1, '\0');
      Sink sink(&narrow[0], narrow.size());
      Convert(sink, conversion, nullptr, 0, &args, true);
      (void)sink.Finish();  // the same conversion as measured
      narrow.resize(static_cast<size_t>(n));
      for (char c : narrow) piece.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    if (piece.size() > static_cast<size_t>(INT_MAX) - out->size()) {
      result = -1;
      break;
    }
    *out += piece;
  }
  va_end(args);
  if (result < 0) {
    out->clear();
    return -1;
  }
  return static_cast<int>(out->size());
}

int OsFormat(char* dst, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = OsFormatV(dst, size, fmt, ap);
  va_end(ap);
  return n;
}

std::string OsFormatStringV(const char* fmt, va_list ap) {
  va_list measure;
  va_copy(measure, ap);
  int n = OsFormatV(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  OsFormatV(&out[0], out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}
