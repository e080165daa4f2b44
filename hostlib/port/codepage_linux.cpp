#include "hostlib/port/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "hostlib/port/lasterror.h"

namespace {

// UTF-16 in the machine's order: char16_t units are copied byte for byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UTF-16LE is the char16_t layout here");
constexpr const char* kUtf16 = "UTF-16LE";

class Converter {
 public:
  Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~Converter() {
    if (Ok()) iconv_close(m_cd);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

  // Converts all of in; on a sequence it cannot convert it writes replacement and skips
  // what skip says of the input (at least one byte).
  void Run(const char* in, size_t n, const char* replacement, size_t replacementSize,
           size_t (*skip)(const char* at, size_t left), std::string* out) {
    char* src = const_cast<char*>(in);
    char buffer[256];
    while (n > 0) {
      char* dst = buffer;
      size_t room = sizeof buffer;
      size_t rc = iconv(m_cd, &src, &n, &dst, &room);
      out->append(buffer, sizeof buffer - room);
      if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
      // A converter that combines characters (code pages 1255 and 1258) may still hold
      // the character before the bad sequence: it comes first.
      Flush(out);
      out->append(replacement, replacementSize);
      size_t step = errno == EINVAL ? n : skip(src, n);  // EINVAL: the input ends inside a character
      src += step;
      n -= step;
    }
    Flush(out);
  }

 private:
  // Writes what the converter still holds back and returns it to its initial state.
  void Flush(std::string* out) {
    char buffer[64];
    char* dst = buffer;
    size_t room = sizeof buffer;
    if (iconv(m_cd, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) {
      iconv(m_cd, nullptr, nullptr, nullptr, nullptr);  // nothing it held fits a character: dropped
    }
    out->append(buffer, sizeof buffer - room);
  }

 public:

 private:
  iconv_t m_cd;
};

size_t OneByte(const char*, size_t) { return 1; }

// One UTF-16 character: a whole surrogate pair, else one unit.
size_t OneCharacter(const char* at, size_t left) {
  if (left < 2) return left;
  char16_t unit;
  memcpy(&unit, at, 2);
  if (unit >= 0xD800 && unit <= 0xDBFF && left >= 4) {
    char16_t next;
    memcpy(&next, at + 2, 2);
    if (next >= 0xDC00 && next <= 0xDFFF) return 4;
  }
  return 2;
}

std::string CodePageName(uint32_t codePage) { return "CP" + std::to_string(codePage); }

}  // namespace

bool OsPortCodePageDecode(uint32_t codePage, const char* src, size_t n, std::u16string* out) {
  Converter converter(kUtf16, CodePageName(codePage).c_str());
  if (!converter.Ok()) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  static const char16_t kReplacement = 0xFFFD;
  std::string bytes;
  converter.Run(src, n, reinterpret_cast<const char*>(&kReplacement), sizeof kReplacement, OneByte, &bytes);
  out->assign(bytes.size() / 2, u'\0');
  memcpy(&(*out)[0], bytes.data(), out->size() * 2);
  return true;
}

bool OsPortCodePageEncode(uint32_t codePage, const char16_t* src, size_t n, std::string* out) {
  Converter converter(CodePageName(codePage).c_str(), kUtf16);
  if (!converter.Ok()) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  out->clear();
  converter.Run(reinterpret_cast<const char*>(src), n * 2, "?", 1, OneCharacter, out);
  return true;
}
