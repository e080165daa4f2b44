// Packed XML tokens: the element tree of a text as a compact byte stream and back.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmlimpl.h"
#include "hostlib/base/os_handle.h"

namespace {

// A dictionary is scanned over at most this many bytes; offsets in tokens reach 4,095.
constexpr size_t kDictionaryScan = 65536;
// A dictionary token has two bytes: the low four bits are the kind and the other twelve the
// offset, hence 4096 values.
constexpr uint32_t kDictionaryOffsets = 4096;
// The whole output has to fit in this buffer; a longer text makes the unpacking fail.
constexpr size_t kUnpackText = 65536;
// Leaves count too while they are open; one more nested element makes Open refuse the stream.
constexpr int kOpenElements = 10;
// Must equal the number of tabs in kTabs, which Tabs indexes from its end.
constexpr int kMostTabs = 20;

// Offset of the dictionary's end: its first empty text, or where the scan stopped at a
// text without a NUL in range. Every text that starts before it ends before it.
size_t DictionaryEnd(const char* dictionary) {
  // A dictionary is a run of NUL-terminated texts closed by an empty one. For "ab", "cde" and the
  // empty text the offset goes 0, 3, 7, and 7 is returned.
  size_t at = 0;
  while (at < kDictionaryScan && dictionary[at]) {
    const size_t n = strnlen(dictionary + at, kDictionaryScan - at);
    // Leaves the offset at the start of the unterminated text, which keeps that text out of the
    // dictionary.
    if (at + n >= kDictionaryScan) break;
    at += n + 1;
  }
  return at;
}

// Offset of the entry equal to text, or -1.
long DictionaryFind(const char* dictionary, const char* text, size_t length) {
  const size_t end = DictionaryEnd(dictionary);
  for (size_t at = 0; at < end;) {
    // An unbounded strlen is enough here, as each text starting before the end has its NUL in
    // range. The first of two equal entries wins.
    const size_t n = strlen(dictionary + at);
    if (n == length && memcmp(dictionary + at, text, n) == 0) return static_cast<long>(at);
    at += n + 1;
  }
  return -1;
}

// Writes into a buffer owned by the caller. Throughout, m_used stays at or below m_size, so the
// remaining room can be computed by subtraction without wrapping.
class Packer {
 public:
  Packer(uint8_t* stream, size_t size, const char* dictionary)
      : m_stream(stream), m_size(size), m_dictionary(dictionary ? dictionary : "\0") {}

  size_t Used() const { return m_used; }

  // A name or a value: a dictionary token when it is an entry, else the literal kind.
  bool Text(EOSXMLPACKTOKEN literal, const char* text, size_t length) {
    const long offset = DictionaryFind(m_dictionary, text, length);
    // An entry too far into the dictionary fails the whole packing; it isn't written as a literal
    // instead.
    if (offset >= static_cast<long>(kDictionaryOffsets)) {
      OS_XML_LOG(1, "offset overflow...");
      return false;
    }
    if (offset >= 0) {
      // Relies on each dictionary kind being one above its literal kind. With kind k and offset
      // 0x123 the word is 0x1230 + k, stored low byte first as 0x30 + k and 0x12.
      const uint32_t word = static_cast<uint32_t>(literal + 1) | static_cast<uint32_t>(offset) << 4;
      const uint8_t bytes[2] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
      return Put(bytes, 2);
    }
    // A literal needs its text plus a kind byte and a NUL. Testing length against m_size first
    // keeps length + 2 from wrapping.
    if (length > m_size || m_size - m_used < length + 2) return Overflow();
    m_stream[m_used++] = literal;
    memcpy(m_stream + m_used, text, length);
    m_used += length;
    m_stream[m_used++] = 0;
    return true;
  }

  // A leaf's value: a number token when it is wholly a signed 32-bit decimal number
  // (white space and a sign in front allowed), else a text token.
  bool Value(const char* value, size_t length) {
    if (length > 0) {
      char* end = nullptr;
      errno = 0;
      const long long number = strtoll(value, &end, 10);
      // The end pointer must reach the value's last character, so "12a" stays text; errno rules
      // out numbers beyond long long, and the range test those beyond 32 bits.
      if (errno == 0 && end == value + length && end != value && number >= INT32_MIN && number <= INT32_MAX) {
        return Number(number);
      }
    }
    return Text(OS_XML_PACKTOKEN_STRING, value, length);
  }

  bool End() {
    const uint8_t kind = OS_XML_PACKTOKEN_TAG_END;
    return Put(&kind, 1);
  }

 private:
  bool Overflow() {
    OS_XML_LOG(1, "overflow...");
    return false;
  }

  bool Put(const uint8_t* bytes, size_t n) {
    if (n > m_size - m_used) return Overflow();
    memcpy(m_stream + m_used, bytes, n);
    m_used += n;
    return true;
  }

  // The sign lives in the kind, so the width depends on the magnitude alone. 300 takes two bytes,
  // 0x2C 0x01, under the unsigned kind for width 2. -200 takes one byte, 0x38, under
  // OS_XML_PACKTOKEN_INT8, and the unpacker restores the high bytes.
  bool Number(long long number) {
    const uint64_t magnitude = number < 0 ? static_cast<uint64_t>(-number) : static_cast<uint64_t>(number);
    const int width = magnitude <= 0xFF ? 1 : magnitude <= 0xFFFF ? 2 : magnitude <= 0xFFFFFF ? 3 : 4;
    const int first = number < 0 ? OS_XML_PACKTOKEN_INT8 : OS_XML_PACKTOKEN_UINT8;
    const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(number));
    uint8_t bytes[5] = {static_cast<uint8_t>(first + width - 1)};
    for (int i = 0; i < width; ++i) bytes[1 + i] = static_cast<uint8_t>(bits >> (8 * i));
    return Put(bytes, 1 + static_cast<size_t>(width));
  }

  uint8_t* m_stream;
  size_t m_size;
  size_t m_used = 0;
  const char* m_dictionary;
};

// Walks the tree in pre-order as the stream lists it; false after the line of the failure.
bool PackTree(COsXml& xml, Packer& packer, char* value, size_t valueSize) {
  char name[OS_XML_PACK_NAME];
  for (;;) {
    if (xml.NodeGetName(name, sizeof name) != OS_STS_SUCCESS) {
      OS_XML_LOG(1, "overflow...");  // a name the unpacker could not hold
      return false;
    }
    // The push comes before the look for a child so that the parent is there to return to once its
    // children are done.
    if (xml.NodePush() != OS_STS_SUCCESS) return OS_XML_LOG(1, "overflow..."), false;
    if (xml.NodeChild() == OS_STS_SUCCESS) {
      if (!packer.Text(OS_XML_PACKTOKEN_TAG, name, strlen(name))) return false;
      continue;
    }
    (void)xml.NodePop();  // back to the leaf just pushed; popping a pushed level cannot fail
    if (!packer.Text(OS_XML_PACKTOKEN_LEAF, name, strlen(name))) return false;
    if (xml.NodeGetValue(value, static_cast<long>(valueSize)) != OS_STS_SUCCESS) {
      return OS_XML_LOG(1, "overflow..."), false;
    }
    if (!packer.Value(value, strlen(value))) return false;
    // Climbs until an element with a next sibling is found, writing one end token for each parent
    // left behind. "<a><b>1</b></a>" becomes tag a, leaf b, the number 1 and one end token, which
    // closes a; the leaf b gets none of its own.
    for (;;) {
      if (xml.NodeGetDepth() >= 1 && xml.NodeNext() == OS_STS_SUCCESS) break;
      if (!packer.End()) return false;
      if (xml.NodeGetDepth() <= 0) return true;
      (void)xml.NodePop();  // to the parent pushed on the way down
      if (xml.NodeGetDepth() <= 0) return true;
    }
  }
}

// The unpacker's output: bounded appends at a known end.
class Text {
 public:
  // The buffer must hold kUnpackText bytes. It starts as an empty string because Raw appends to
  // what is there.
  explicit Text(char* buffer) : m_buffer(buffer) { m_buffer[0] = '\0'; }

  bool Add(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // Room for the longest name Open accepts plus the brackets, slash and line feed around it.
    char piece[OS_XML_PACK_NAME + 16];
    const int n = SStrVprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    return n >= 0 && Raw(piece);
  }
  bool Raw(const char* text) {
    // Appending at the known end spares a search through all the text written so far.
    const int total = SStrCatf(m_buffer + m_used, kUnpackText - m_used, "%s", text);
    if (total < 0) return false;
    m_used += static_cast<size_t>(total);
    return true;
  }
  bool Tabs(int indentation) {
    static const char kTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    const int n = indentation < 0 ? 0 : indentation > kMostTabs ? kMostTabs : indentation;
    // Points into the tail of kTabs: an indentation of 3 starts at index 17 and leaves three tabs.
    // Deeper levels than kMostTabs get kMostTabs.
    return Raw(kTabs + (kMostTabs - n));
  }
  void DropFinalLineFeed() {
    if (m_used > 0 && m_buffer[m_used - 1] == '\n') m_buffer[--m_used] = '\0';
  }

 private:
  char* m_buffer;
  size_t m_used = 0;
};

// Rebuilds the text from the tokens with a stack of open names, since an end token carries no
// name. Each read is checked against m_length, and the first failure ends the run.
class Unpacker {
 public:
  Unpacker(const uint8_t* stream, size_t length, const char* dictionary, char* buffer, int indentation)
      : m_stream(stream),
        m_length(length),
        m_dictionary(dictionary),
        m_dictionaryEnd(dictionary ? DictionaryEnd(dictionary) : 0),
        m_text(buffer),
        m_indentation(indentation) {}

  bool Run() {
    while (m_at < m_length) {
      // The high four bits belong to the offset in dictionary tokens, so they are masked off
      // before the kind is judged.
      const uint8_t kind = m_stream[m_at] & 0x0F;
      bool ok = false;
      switch (kind) {
        case OS_XML_PACKTOKEN_TAG:
        case OS_XML_PACKTOKEN_TAG_DICT:
        case OS_XML_PACKTOKEN_LEAF:
        case OS_XML_PACKTOKEN_LEAF_DICT: ok = Open(kind); break;
        case OS_XML_PACKTOKEN_TAG_END:
          ++m_at;
          ok = Close();
          break;
        default:
          // The kinds left for Value are the text and number ones; anything above the last number
          // kind is refused.
          if (kind > OS_XML_PACKTOKEN_INT32) return false;
          ok = Value(kind);
          break;
      }
      if (!ok) return false;
    }
    m_text.DropFinalLineFeed();
    return true;
  }

 private:
  // A literal text at the current position (its NUL inside the stream), or a
  // dictionary entry; null when it is not there.
  const char* Take(bool fromDictionary) {
    if (fromDictionary) {
      if (!m_dictionary || m_length - m_at < 2) return nullptr;
      // Reverses Packer::Text: the bytes 0x30 + k and 0x12 give 0x1230 + k, and the shift drops
      // the kind to leave 0x123.
      const uint32_t offset = (m_stream[m_at] | static_cast<uint32_t>(m_stream[m_at + 1]) << 8) >> 4;
      // An offset below the end points into a text whose NUL is in range, so callers may use
      // strlen on the result.
      if (offset >= m_dictionaryEnd) return nullptr;
      m_at += 2;
      return m_dictionary + offset;
    }
    const auto* text = reinterpret_cast<const char*>(m_stream + m_at + 1);
    const size_t room = m_length - m_at - 1;
    const size_t n = strnlen(text, room);
    // No NUL was found before the end of the stream, so the text is cut off.
    if (n == room) return nullptr;
    // Passes the kind byte, the text and its NUL.
    m_at += n + 2;
    return text;
  }

  bool Open(uint8_t kind) {
    const char* name = Take(kind == OS_XML_PACKTOKEN_TAG_DICT || kind == OS_XML_PACKTOKEN_LEAF_DICT);
    // The length and depth limits protect the copy into m_names below.
    if (!name || strlen(name) >= OS_XML_PACK_NAME || m_open == kOpenElements) return false;
    // Relies on both tag kinds being numbered below the leaf kinds.
    const bool leaf = kind >= OS_XML_PACKTOKEN_LEAF;
    // A leaf gets no line feed, so its value and end tag follow on the same line.
    if (!m_text.Tabs(m_indentation) || !m_text.Add(leaf ? "<%s>" : "<%s>\n", name)) return false;
    memcpy(m_names[m_open++], name, strlen(name) + 1);
    ++m_indentation;
    m_leafState = leaf ? 1 : 0;
    return true;
  }

  bool Close() {
    // Lowered before the tag is written, so that the end tag lines up with its start tag.
    --m_indentation;
    if (m_open == 0) {
      OS_XML_LOG(1, "OS_XML_PACKTOKEN_TAG_END underflow...");
      return false;
    }
    const char* name = m_names[--m_open];
    m_leafState = 0;
    if (name[0] == '@') return m_text.Add("</%s>\n", name + 1);
    return m_text.Tabs(m_indentation) && m_text.Add("</%s>\n", name);
  }

  bool Value(uint8_t kind) {
    ++m_leafState;
    if (kind == OS_XML_PACKTOKEN_STRING || kind == OS_XML_PACKTOKEN_STRING_DICT) {
      const char* text = Take(kind == OS_XML_PACKTOKEN_STRING_DICT);
      if (!text) return false;
      if (kind == OS_XML_PACKTOKEN_STRING_DICT) {
        if (!m_text.Raw(text)) return false;
      } else if (*text && !(m_text.Raw("<![CDATA[") && m_text.Raw(text) && m_text.Raw("]]>"))) {
        return false;
      }
    } else {
      const bool negative = kind >= OS_XML_PACKTOKEN_INT8;
      const size_t width = static_cast<size_t>(kind - (negative ? OS_XML_PACKTOKEN_INT8 : OS_XML_PACKTOKEN_UINT8) + 1);
      if (m_length - m_at - 1 < width) return false;
      // A negative number's missing high bytes are all ones.
      uint32_t bits = negative && width < 4 ? 0xFFFFFFFFu << (8 * width) : 0;
      // For -200 the bits start as 0xFFFFFF00 and the byte 0x38 makes them 0xFFFFFF38, which is
      // -200 as a signed number.
      for (size_t i = 0; i < width; ++i) bits |= static_cast<uint32_t>(m_stream[m_at + 1 + i]) << (8 * i);
      m_at += 1 + width;
      const bool written = negative ? m_text.Add("%d", static_cast<int32_t>(bits)) : m_text.Add("%u", bits);
      if (!written) return false;
    }
    // The count is 2 when this value follows a leaf's start tag; the leaf is then closed here,
    // without an end token from the stream.
    if (m_leafState != 2) return true;
    --m_indentation;
    m_leafState = 0;
    if (m_open == 0) {
      OS_XML_LOG(1, "iAutoEndTag underflow...");
      return false;
    }
    return m_text.Add("</%s>\n", m_names[--m_open]);
  }

  const uint8_t* m_stream;
  size_t m_length;
  size_t m_at = 0;
  const char* m_dictionary;
  size_t m_dictionaryEnd;
  Text m_text;
  int m_indentation;
  // Open sets this to 1 for a leaf and 0 for a tag, and Value adds one.
  int m_leafState = 0;
  int m_open = 0;
  // Names are copied here by Open and read back when the element closes.
  char m_names[kOpenElements][OS_XML_PACK_NAME] = {};
};

}  // namespace

// Returns false just for a null output argument. Later failures, such as text that does not load,
// return true with *out null and *outLength 0, so callers must test *out as well.
bool OsXmlPack(uint8_t** out, uint32_t* outLength, const char* xml, const char* dictionary) {
  if (!out || !outLength) {
    OS_XML_LOG(1, "null arg...");
    return false;
  }
  *out = nullptr;
  *outLength = 0;
  COsXml* reader = OsNewTraced<COsXml>(OS_XML_SOURCE, __LINE__, "COsXml");
  if (!reader) {
    OS_XML_LOG(1, "OsXml failed...");
    return true;
  }
  // The stream is never longer than the text; a value never longer than the text either.
  const size_t textLength = xml ? strlen(xml) : 0;
  // The bound on textLength keeps the stream's length within the 32 bits of *outLength.
  auto* stream =
      textLength < UINT32_MAX
          ? static_cast<uint8_t*>(OsMemAlloc(textLength + 1, OS_XML_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, nullptr))
          : nullptr;
  char* value =
      stream ? static_cast<char*>(OsMemAlloc(textLength + 1, OS_XML_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, nullptr))
             : nullptr;
  bool packed = false;
  size_t used = 0;
  if (!stream || !value) {
    OS_XML_LOG(1, "OsXml failed...");
  } else if (reader->DocumentLoad(xml) != OS_STS_SUCCESS) {
    OS_XML_LOG(1, "DocumentLoad failed...");
  } else {
    Packer packer(stream, textLength, dictionary);
    // The value buffer has one byte more than the text, for the NUL.
    packed = PackTree(*reader, packer, value, textLength + 1);
    used = packer.Used();
  }
  if (value) OsMemFree(value, OS_XML_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
  if (packed) {
    *out = stream;
    *outLength = static_cast<uint32_t>(used);
  } else if (stream) {
    // After success the stream belongs to the caller; in every other case it is released here.
    OsMemFree(stream, OS_XML_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
  }
  OsDeleteTraced(OS_XML_SOURCE, __LINE__, reader);
  return true;
}

// On failure *out is null if out was given, and nothing is left for the caller to free. On success
// the caller owns the full kUnpackText buffer, however short the text.
bool OsXmlUnpack(char** out, const uint8_t* stream, uint32_t length, const char* dictionary, int indentation) {
  if (!out || !stream || length == 0) {
    OS_XML_LOG(1, "null arg...");
    if (out) *out = nullptr;
    return false;
  }
  *out = nullptr;
  auto* buffer = static_cast<char*>(OsMemAlloc(kUnpackText, OS_XML_SOURCE, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (!buffer) {
    OS_XML_LOG(1, "OsMemAlloc failed...");
    return false;
  }
  Unpacker unpacker(stream, length, dictionary, buffer, indentation);
  if (!unpacker.Run()) {
    // Text already written before the failure is discarded, so a partial result is never handed
    // out.
    OsMemFree(buffer, OS_XML_SOURCE, __LINE__, OS_MEMFLAG_LOG, true);
    return false;
  }
  *out = buffer;
  return true;
}
