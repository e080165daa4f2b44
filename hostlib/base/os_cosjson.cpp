// The JSON reader and editor. The parser walks the UTF-16 copy of the text once and
// records spans; nothing is decoded or copied. The nodes share the text's block of
// tracked memory (one allocation per load, not one per value), so a large reply does
// not fill the memory manager's table. Nesting is bounded by kOsJsonMaxDepth, which also bounds every
// recursive walk of the tree and of the edit list.
#include "hostlib/base/os_cosjson.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostlib/base/os_coslnk.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_format.h"
#include "hostlib/base/os_handle.h"
#include "hostlib/port/charclass.h"

// The constructor leaves m_posjsonimpl null when its allocation fails, so the public methods start
// with this check before they touch it. The argument is the result to hand back in that case, left
// blank in the void methods.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK(m_posjsonimpl, 64, "null impl...", fallback)

namespace {

constexpr int32_t kAreaUnits = 128;  // a 256-byte name or value area of an edit entry
// Counts the terminator, so the longest path GetCheck takes is 255 bytes.
constexpr int32_t kPathBytes = 256;
constexpr int32_t kMaxParts = 32;
constexpr int32_t kDumpBytes = 1048576;
// Dump's one work block is cut into three areas: 256 bytes of name, these 65536 bytes of value,
// and the remaining 1048576 - 256 - 65536 = 982784 bytes for the finished line.
constexpr int32_t kDumpValueBytes = 65536;
// Twice the bytes that kOsJsonEditUnits UTF-16 units take. EditWrite bounds itself by the unit
// count, not by this size, so the two must be changed together.
constexpr int32_t kEditBytes = kOsJsonEditUnits * 2 * 2;  // the allocated writer buffer
// EditWrite copies this many characters out of its own run of spaces, so raising the limit needs a
// longer run there. Depth 37 still gives 148; depth 38 would give 152 and is held at 149.
constexpr int32_t kEditIndentMax = 149;
constexpr int32_t kDumpIndentMax = 80;

// One value of the parsed tree. Children hang off pChild in text order and are chained through
// pNext. The offsets count UTF-16 units, not bytes, and the spans include quotes or brackets,
// which NameUnits and ValueUnits take off on reading. A name length of 0 marks the root or an
// array element. New nodes rely on zeroed memory, as no constructor runs.
struct OsJsonNode {
  OsJsonNode* pNext;
  OsJsonNode* pChild;
  int32_t i32Type;
  int32_t i32NameStart;
  int32_t i32NameLength;
  int32_t i32ValueStart;
  int32_t i32ValueLength;
};

// One value of the editable list, holding its own copies so that it outlives the parsed text.
// Names and scalar values keep the delimiters they had in the source, which lets EditWrite put
// them out unchanged. A non-null copy pointer takes precedence over the fixed area beside it.
// EditFreeList releases both copies and the child list.
struct OsJsonEdit {
  int32_t i32Type;
  char16_t wszName[kAreaUnits];
  char16_t wszValue[kAreaUnits];
  char16_t* pwszValueCopy;  // a value too long for its area
  // Filled for arrays and objects, also when they are empty; null for scalars.
  COsLnk* poslnkChildren;
  char16_t* pwszNameCopy;  // a name too long for its area
};

// isspace of the C library on the unit's low byte only.
inline bool IsSpace(char16_t unit) {
  // Dropping the high byte means that a unit such as 0x0120 has the low byte 0x20 and is skipped
  // like a space.
  const unsigned low = unit & 0xFF;
  return low == ' ' || (low >= '\t' && low <= '\r');
}

inline bool IsHex(char16_t unit) {
  return (unit >= '0' && unit <= '9') || (unit >= 'a' && unit <= 'f') || (unit >= 'A' && unit <= 'F');
}

// Decides which units may form an unquoted property name. The first unit gets the same test as the
// rest, so such a name may begin with a digit.
inline bool IsNameUnit(char16_t unit) {
  if (unit < 0x80) {
    return (unit >= '0' && unit <= '9') || (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z') ||
           unit == '_' || unit == '$';
  }
  return OsPortCharIsAlnum(unit);
}

// The ASCII answers of the "C.UTF-8" classes inline; the port's table for the rest.
inline bool IsControl(char16_t unit) { return unit < 0x80 ? unit < 0x20 || unit == 0x7F : OsPortCharIsControl(unit); }

// Keeps %c in the log lines to a single ASCII byte; a wider unit is shown as a question mark.
inline int LogChar(char16_t unit) { return unit < 0x80 ? static_cast<int>(unit) : '?'; }

// UTF-8 to UTF-16 as the library's conversion does it (an undecodable sequence becomes
// U+FFFD), with a direct path for ASCII. dest holds at least strlen(src) + 1 units.
int32_t WidenUtf8(const char* src, size_t bytes, char16_t* dest) {
  size_t i = 0;
  while (i < bytes && static_cast<unsigned char>(src[i]) < 0x80) {
    dest[i] = static_cast<char16_t>(src[i]);
    ++i;
  }
  if (i == bytes) {
    dest[i] = 0;
    return static_cast<int32_t>(i);
  }
  // The conversion starts again from the first byte, overwriting the ASCII prefix already stored,
  // so the result doesn't depend on where the fast path stopped.
  const std::u16string wide = OsUtf8ToUtf16(src, static_cast<long>(bytes));
  memcpy(dest, wide.data(), wide.size() * sizeof(char16_t));
  dest[wide.size()] = 0;
  // The count is in units and can be lower than the byte count: a two-byte sequence gives one unit
  // and a four-byte one gives a surrogate pair.
  return static_cast<int32_t>(wide.size());
}

// UTF-16 to UTF-8 into dest[0..size): the bytes written (dest terminated), or -1 when
// the text and its terminator do not fit (dest is then emptied). A null dest measures.
// A lone surrogate becomes U+FFFD.
long NarrowUtf16(const char16_t* src, long units, char* dest, size_t size) {
  size_t n = 0;
  // Counts a byte even when it isn't stored, so n ends as the full size needed. The n + 1 test
  // keeps the last place free for the terminator.
  auto put = [&](char byte) {
    if (dest && n + 1 < size) dest[n] = byte;
    ++n;
  };
  for (long i = 0; i < units; ++i) {
    uint32_t code = src[i];
    if (code < 0x80) {
      put(static_cast<char>(code));
      continue;
    }
    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. The test on i + 1 keeps a high surrogate at the end of the span from reading past
    // it; that one falls through to the replacement below.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    // The branches write the lead byte and the middle bytes, and the last continuation byte is
    // shared after them. For 0x20AC the three-byte branch writes E2 82, then the shared line
    // writes AC.
    if (code < 0x800) {
      put(static_cast<char>(0xC0 | (code >> 6)));
    } else if (code < 0x10000) {
      put(static_cast<char>(0xE0 | (code >> 12)));
      put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    } else {
      put(static_cast<char>(0xF0 | (code >> 18)));
      put(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      put(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    }
    put(static_cast<char>(0x80 | (code & 0x3F)));
  }
  if (!dest) return static_cast<long>(n);
  // Three bytes need a size of at least 4. The whole buffer is cleared on failure, so a caller
  // never sees a text cut short.
  if (n + 1 > size) {
    if (size) memset(dest, 0, size);
    return -1;
  }
  dest[n] = 0;
  return static_cast<long>(n);
}

// A bounded text being written: measures when buffer is null.
struct OsJsonOut {
  // While this is null the Add methods only advance length, which lets the same walk over the tree
  // measure first and write afterwards.
  char* pszBuffer = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  void Add(const char* text, size_t n) {
    // The strict comparison keeps one byte back for the terminator. A piece that doesn't fit is
    // left out whole, yet length still grows by its size.
    if (pszBuffer && length + n < capacity) memcpy(pszBuffer + length, text, n);
    length += n;
  }
  void Add(const char* text) { Add(text, strlen(text)); }
  void AddUtf16(const char16_t* text, long units) {
    // Measured first because the text must be known to fit before it is written. The terminator
    // NarrowUtf16 leaves behind it is overwritten by the next piece.
    const long n = NarrowUtf16(text, units, nullptr, 0);
    if (pszBuffer && length + static_cast<size_t>(n) < capacity) {
      (void)NarrowUtf16(text, units, pszBuffer + length, capacity - length);  // sized just above
    }
    length += static_cast<size_t>(n);
  }
};

}  // namespace

// Holds two structures with separate lifetimes: the parsed tree, whose nodes point into the text
// block, and the edit list, which owns copies. Load fills both, Forget drops only the first and
// EditFree only the second. The parse methods share the cursor m_i32Pos.
class COsJsonImpl {
 public:
  ~COsJsonImpl() {
    Forget();
    EditFree();
  }

  void Forget();
  void EditFree();
  OsJsonNode* NewNode();
  // Returns false when the text ends. The parsers take that as missing data, while Deserialize
  // wants exactly that after the root value.
  bool SkipSpace() {
    while (m_i32Pos < m_i32Length && IsSpace(m_pwszText[m_i32Pos])) ++m_i32Pos;
    return m_i32Pos < m_i32Length;
  }
  void TooDeep(int32_t depth) { OS_LOG(1, "json>>> Deserialize: nesting too deep...%d", static_cast<int>(depth)); }

  // The parse methods below expect the cursor on the first unit of their item and leave it one
  // past the item on success. On failure it stays where parsing stopped, and Load reports that
  // place.
  bool Deserialize();
  bool ParseObject(OsJsonNode* node, int32_t depth);
  bool ParseArray(OsJsonNode* node, int32_t depth);
  bool ParseValue(OsJsonNode* node, int32_t depth);
  bool ParseString(OsJsonNode* node, bool asName);
  bool ParseNumber(OsJsonNode* node);
  bool Literal(OsJsonNode* node, const char* word, int32_t type, const char* const* lines);

  bool GetCheck(const char* path, char* buffer, int32_t size, int32_t* type, bool report, int32_t* length);
  bool GetValue(const OsJsonNode* node, char* buffer, int32_t size, int32_t* length);
  bool GetProperty(const OsJsonNode* node, char* buffer, int32_t size);
  // The name's units without its delimiters.
  void NameUnits(const OsJsonNode* node, const char16_t** units, int32_t* count) const;
  void ValueUnits(const OsJsonNode* node, const char16_t** units, int32_t* count) const;

  bool DumpNode(const OsJsonNode* node, int32_t depth, int32_t index, char* work, bool print);
  void XmlNode(const OsJsonNode* node, OsJsonOut* out);

  COsLnk* EditBuild(const OsJsonNode* first, int32_t depth, bool* ok);
  static void EditFreeList(COsLnk* list);
  bool EditWrite(COsLnk* list, int32_t depth, char16_t* text, int32_t* length);

  // Owns the single block of text and nodes; m_pRoot and m_pNodes point into it and must not be
  // freed by themselves.
  char16_t* m_pwszText = nullptr;
  int32_t m_i32Length = 0;
  OsJsonNode* m_pRoot = nullptr;
  COsLnk* m_poslnkEdit = nullptr;
  // The three units of ",\r\n", the least text that EditWrite's trim may look back over.
  int32_t m_i32SeparatorLength = 3;
  int32_t m_i32Pos = 0;
  // The nodes live in the text's block, after the text: as many as the text can hold.
  OsJsonNode* m_pNodes = nullptr;
  // Nodes are handed out in sequence and are not given back one by one; Forget sets the count to
  // zero together with the block.
  int32_t m_i32NodeCount = 0;
  int32_t m_i32NodeCapacity = 0;
};

// One free releases the text and the nodes, so each pointer into the block is cleared with it. The
// edit list isn't touched.
void COsJsonImpl::Forget() {
  if (m_pwszText) OsMemFree(m_pwszText, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  m_pwszText = nullptr;
  m_i32Length = 0;
  m_pRoot = nullptr;
  m_pNodes = nullptr;
  m_i32NodeCount = 0;
  m_i32NodeCapacity = 0;
}

void COsJsonImpl::EditFree() {
  EditFreeList(m_poslnkEdit);
  m_poslnkEdit = nullptr;
}

OsJsonNode* COsJsonImpl::NewNode() {
  // Load sizes the capacity so that well-formed text fits. Malformed text can ask for more, and
  // the parsers then stop on the null.
  if (m_i32NodeCount == m_i32NodeCapacity) return nullptr;
  return &m_pNodes[m_i32NodeCount++];  // the block is zero-filled
}

// Parses the whole text into the tree. The root must be an object or an array, so a bare number or
// string is refused as a bad token, and anything but white space after the root fails the load
// too.
bool COsJsonImpl::Deserialize() {
  m_i32Pos = 0;
  // An empty text also ends here, so loading "" fails, whereas loading a null text doesn't come
  // this far.
  if (!m_pwszText || m_i32Length == 0) {
    OS_LOG(1, "json>>> Deserialize: null argument...");
    return false;
  }
  bool ok = false;
  m_pRoot = NewNode();
  if (!m_pRoot) {
    OS_LOG(1, "json>>> Deserialize: OsMemAlloc failed...");
  } else if (!SkipSpace()) {
    OS_LOG(1, "json>>> Deserialize: we ran out of data...");
  } else if (m_pwszText[m_i32Pos] == '{') {
    ok = ParseObject(m_pRoot, 1);
    if (!ok) OS_LOG(1, "json>>> Deserialize: ParseObject failed...");
  } else if (m_pwszText[m_i32Pos] == '[') {
    ok = ParseArray(m_pRoot, 1);
    if (!ok) OS_LOG(1, "json>>> Deserialize: ParseArray failed...");
  } else {
    OS_LOG(1, "json>>> Deserialize: bad token...");
  }
  // SkipSpace returning true here means a unit is left over after the root's closing bracket.
  if (ok && SkipSpace()) {
    OS_LOG(1, "json>>> Deserialize: found trailing cruft...");
    ok = false;
  }
  if (!ok) OS_LOG(1, "%S", m_pwszText);
  return ok;
}

// Adds the members to node in text order, duplicates included; GetCheck later finds the first of
// them. A comma must be followed by another name, so {"a":1,} fails in ParseString on the closing
// curly.
bool COsJsonImpl::ParseObject(OsJsonNode* node, int32_t depth) {
  if (depth > kOsJsonMaxDepth) {
    TooDeep(depth);
    return false;
  }
  if (m_i32Pos >= m_i32Length || m_pwszText[m_i32Pos] != '{') {
    OS_LOG(1, "json>>> ParseObject: expected open curly...");
    return false;
  }
  const int32_t start = m_i32Pos++;
  auto ranOut = [] {
    OS_LOG(1, "json>>> ParseObject: we ran out of data...");
    return false;
  };
  if (!SkipSpace()) return ranOut();
  if (m_pwszText[m_i32Pos] != '}') {
    OsJsonNode* previous = nullptr;
    for (;;) {
      OsJsonNode* child = NewNode();
      if (!child) {
        OS_LOG(1, "json>>> ParseObject: OsMemAlloc failed...");
        return false;
      }
      (previous ? previous->pNext : node->pChild) = child;
      previous = child;
      if (!SkipSpace()) return ranOut();
      if (!ParseString(child, true)) {
        OS_LOG(1, "json>>> ParseObject: ParseString failed...");
        return false;
      }
      if (!SkipSpace()) return ranOut();
      if (m_pwszText[m_i32Pos] != ':') {
        OS_LOG(1, "json>>> ParseObject: expected a colon...");
        return false;
      }
      ++m_i32Pos;
      if (!SkipSpace()) return ranOut();
      // The depth goes on unchanged because a scalar adds no level; ParseValue adds one only when
      // the value is itself an object or an array.
      if (!ParseValue(child, depth)) {
        OS_LOG(1, "json>>> ParseObject: ParseValue failed...");
        return false;
      }
      if (!SkipSpace()) return ranOut();
      const char16_t c = m_pwszText[m_i32Pos];
      if (c == ',') {
        ++m_i32Pos;
        continue;
      }
      if (c == '}') break;
      OS_LOG(1, "json>>> ParseObject: expected a closing curly...");
      return false;
    }
  }
  node->i32Type = OS_JSONTYPE_OBJECT;
  node->i32ValueStart = start;
  // The cursor is still on the closing curly, hence the + 1. For {"a":1} starting at 0 it stands
  // at 6, which gives 7 units with both curlies inside the span.
  node->i32ValueLength = m_i32Pos - start + 1;
  ++m_i32Pos;
  return true;
}

// Works like ParseObject but leaves the children's name length at 0, the mark by which the dump
// and the XML writer know an element without a name. A comma before the closing bracket fails in
// ParseValue.
bool COsJsonImpl::ParseArray(OsJsonNode* node, int32_t depth) {
  if (depth > kOsJsonMaxDepth) {
    TooDeep(depth);
    return false;
  }
  if (m_i32Pos >= m_i32Length || m_pwszText[m_i32Pos] != '[') {
    OS_LOG(1, "json>>> ParseArray: expected a open square bracket...");
    return false;
  }
  const int32_t start = m_i32Pos++;
  auto ranOut = [] {
    OS_LOG(1, "json>>> ParseArray: we ran out of data...");
    return false;
  };
  if (!SkipSpace()) return ranOut();
  if (m_pwszText[m_i32Pos] != ']') {
    OsJsonNode* previous = nullptr;
    for (;;) {
      OsJsonNode* child = NewNode();
      if (!child) {
        OS_LOG(1, "json>>> ParseArray: OsMemAlloc failed...");
        return false;
      }
      (previous ? previous->pNext : node->pChild) = child;
      previous = child;
      if (!SkipSpace()) return ranOut();
      if (!ParseValue(child, depth)) {
        OS_LOG(1, "json>>> ParseArray: ParseValue failed...");
        return false;
      }
      if (!SkipSpace()) return ranOut();
      const char16_t c = m_pwszText[m_i32Pos];
      // A comma that is the very last unit isn't consumed, so [1, is reported as a missing closing
      // bracket and the cursor stays on the comma.
      if (c == ',' && m_i32Pos + 1 < m_i32Length) {
        ++m_i32Pos;
        continue;
      }
      if (c == ']') break;
      OS_LOG(1, "json>>> ParseArray: expected a closing square bracket...");
      return false;
    }
  }
  node->i32Type = OS_JSONTYPE_ARRAY;
  node->i32ValueStart = start;
  node->i32ValueLength = m_i32Pos - start + 1;
  ++m_i32Pos;
  return true;
}

bool COsJsonImpl::Literal(OsJsonNode* node, const char* word, int32_t type, const char* const* lines) {
  const int32_t n = static_cast<int32_t>(strlen(word));
  // Starts at 1 because ParseValue chose the word by its first letter. Each later letter has its
  // own log text at lines[i - 1], so the array needs one entry fewer than the word has letters. A
  // mismatch leaves the cursor on the first letter.
  for (int32_t i = 1; i < n; ++i) {
    const int32_t at = m_i32Pos + i;
    if (at >= m_i32Length || m_pwszText[at] != static_cast<char16_t>(word[i])) {
      OS_LOG(1, "%s", lines[i - 1]);
      return false;
    }
  }
  node->i32Type = type;
  node->i32ValueStart = m_i32Pos;
  node->i32ValueLength = n;
  // What follows the word isn't looked at here: in [truex] the word is accepted and ParseArray
  // then fails on the x.
  m_i32Pos += n;
  return true;
}

bool COsJsonImpl::ParseValue(OsJsonNode* node, int32_t depth) {
  static const char* const kTrue[] = {"json>>> ParseValue: it ain't tRue...", "json>>> ParseValue: it ain't trUe...",
                                      "json>>> ParseValue: it ain't truE..."};
  static const char* const kFalse[] = {"json>>> ParseValue: it ain't fAlse...", "json>>> ParseValue: it ain't faLse...",
                                       "json>>> ParseValue: it ain't falSe...",
                                       "json>>> ParseValue: it ain't falsE..."};
  static const char* const kNull[] = {"json>>> ParseValue: it ain't nUll...", "json>>> ParseValue: it ain't nuLl...",
                                      "json>>> ParseValue: it ain't nulL..."};
  // Reading past the end gives 0, which matches no case and is reported as an unexpected token.
  const char16_t c = m_i32Pos < m_i32Length ? m_pwszText[m_i32Pos] : 0;
  switch (c) {
    case '"':
    case '\'':
    // A backslash can open a value because ParseString also takes strings whose quotes are
    // themselves escaped, as in \"abc\".
    case '\\': return ParseString(node, false);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return ParseNumber(node);
    case '[': return ParseArray(node, depth + 1);
    case '{': return ParseObject(node, depth + 1);
    case 't': return Literal(node, "true", OS_JSONTYPE_BOOLEAN, kTrue);
    case 'f': return Literal(node, "false", OS_JSONTYPE_BOOLEAN, kFalse);
    case 'n': return Literal(node, "null", OS_JSONTYPE_NULL, kNull);
    default:
      OS_LOG(1, "json>>> ParseValue: unexpected token at (%d)...<%c>", static_cast<int>(m_i32Pos), LogChar(c));
      return false;
  }
}

// Finds the end of a string or name and records its span with the delimiters. Three forms are
// taken: a quote, a backslash and quote, or, for names only, no delimiter at all. Escapes are
// checked for form but left as written, so readers get them undecoded.
bool COsJsonImpl::ParseString(OsJsonNode* node, bool asName) {
  const char16_t* t = m_pwszText;
  const int32_t start = m_i32Pos;
  const char16_t first = start < m_i32Length ? t[start] : 0;
  int32_t delimiter = 0;  // units of the delimiter: 0 unquoted, 1 or 2
  char16_t quote = 0;
  if (first == '\\' && start + 1 < m_i32Length && (t[start + 1] == '"' || t[start + 1] == '\'')) {
    delimiter = 2;
    quote = t[start + 1];
  } else if (first == '"' || first == '\'') {
    delimiter = 1;
    quote = first;
  } else if (!asName) {
    OS_LOG(1, "json>>> ParseString: expected an opening quote...");
    return false;
  } else if (!IsNameUnit(first)) {
    OS_LOG(1, "json>>> ParseString: expected a valid property name...");
    return false;
  }
  // Steps over the opening delimiter, or over the first unit of an unquoted name, which has
  // already passed IsNameUnit.
  int32_t i = start + (delimiter ? delimiter : 1);
  int32_t end = -1;  // one past the closing delimiter
  while (end < 0) {
    if (i >= m_i32Length) {
      OS_LOG(1, "json>>> ParseString: expected a closing quote or something...");
      m_i32Pos = i;
      return false;
    }
    const char16_t c = t[i];
    if (IsControl(c)) {
      OS_LOG(1, "json>>> ParseString: detected a control character...");
      m_i32Pos = i;
      return false;
    }
    if (delimiter == 0) {
      if (IsNameUnit(c)) {
        ++i;
      } else {
        // The unit that ends an unquoted name isn't part of it and is left for the caller, which
        // expects a colon or white space there.
        end = i;
      }
      continue;
    }
    if (c == '\\') {
      // Must come before the general escape test: in a string opened by \" the same pair closes
      // it, where it would otherwise be taken for an escaped quote and run on.
      if (delimiter == 2 && i + 1 < m_i32Length && t[i + 1] == quote) {
        end = i + 2;
        continue;
      }
      if (i + 1 >= m_i32Length) {
        // A lone backslash as the last unit has nothing to escape. Moving to the end lets the top
        // of the loop report the missing closing quote.
        i = m_i32Length;
        continue;
      }
      const char16_t e = t[i + 1];
      if (e == '"' || e == '/' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      if (e == 'u') {
        static const char* const kHex[] = {
            "json>>> ParseString: it ain't a \\uXxxx", "json>>> ParseString: it ain't a \\uxXxx",
            "json>>> ParseString: it ain't a \\uxxXx", "json>>> ParseString: it ain't a \\uxxxX"};
        // Checks the four digits one by one so that the log line and the cursor show which one is
        // wrong. The surrogate meaning of the value isn't examined.
        for (int32_t k = 0; k < 4; ++k) {
          const int32_t at = i + 2 + k;
          if (at >= m_i32Length || !IsHex(t[at])) {
            OS_LOG(1, "%s", kHex[k]);
            m_i32Pos = at;
            return false;
          }
        }
        i += 6;
        continue;
      }
      OS_LOG(1, "json>>> ParseString: bad escape character at (%d)...<%c>", static_cast<int>(i + 1), LogChar(e));
      m_i32Pos = i + 1;
      return false;
    }
    // Only the kind of quote that opened the string closes it, so "it's" is one string. With the
    // two-unit delimiter a bare quote is ordinary text.
    if (delimiter == 1 && c == quote) {
      end = i + 1;
      continue;
    }
    ++i;
  }
  if (asName) {
    node->i32NameStart = start;
    // Both delimiters count: "ab" starting at 5 ends at 9 and gets the length 4.
    node->i32NameLength = end - start;
  } else {
    node->i32Type = OS_JSONTYPE_STRING;
    node->i32ValueStart = start;
    node->i32ValueLength = end - start;
  }
  m_i32Pos = end;
  return true;
}

// Walks the number unit by unit with flags for the parts already seen. It keeps only the span; no
// numeric value is computed.
bool COsJsonImpl::ParseNumber(OsJsonNode* node) {
  const char16_t* t = m_pwszText;
  const int32_t start = m_i32Pos;
  bool integerDigit = false;  // a digit 1-9 of the integer part was seen
  bool leadingZero = false;
  bool dot = false;
  bool exponent = false;
  bool exponentSign = false;
  bool exponentDigit = false;
  for (int32_t i = start;; ++i) {
    // A number needs a unit after it to end it. As the root has to be an object or an array, text
    // that stops inside a number is incomplete.
    if (i >= m_i32Length) {
      m_i32Pos = i;
      return false;
    }
    const char16_t c = t[i];
    const char16_t previous = i > start ? t[i - 1] : 0;
    auto fail = [&](const char* line) {
      if (line) OS_LOG(1, "%s", line);
      m_i32Pos = i;
      return false;
    };
    // The ending unit isn't consumed, since the caller still has to see the comma or bracket. An
    // exponent without digits, as in 1e, is refused at this point.
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ']' || c == '}') {
      if (exponent && !exponentDigit) return fail("json>>> ParseNumber: bad exponent...");
      node->i32Type = OS_JSONTYPE_NUMBER;
      node->i32ValueStart = start;
      node->i32ValueLength = i - start;
      m_i32Pos = i;
      return true;
    }
    if (c == '-' || c == '+') {
      if (exponent) {
        // One sign is allowed, directly after the e: 1e-5 passes, while 1e--5 and 1e5-2 fail.
        if (exponentSign || exponentDigit || (previous != 'e' && previous != 'E')) {
          return fail("json>>> ParseNumber: bad exponent...");
        }
        exponentSign = true;
        continue;
      }
      if (c == '+') return fail("json>>> ParseNumber: bad exponent...");
      if (i != start || i == m_i32Length - 1)
        return fail("json>>> ParseNumber: problem with how minus is being used...");
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (exponent) {
        exponentDigit = true;
      } else if (!dot) {
        if (c == '0' && !integerDigit) {
          if (i - start > 1) return fail("json>>> ParseNumber: found a leading zero...");
          leadingZero = true;
        } else {
          // Refuses 01 and -01: a zero was noted, no digit from 1 to 9 has come yet, and the
          // previous unit is that zero. No line is logged here, only the callers' own.
          if (leadingZero && !integerDigit && previous == '0') return fail(nullptr);
          integerDigit = true;
        }
      }
      continue;
    }
    if (c == '.') {
      // A digit must stand directly before the dot, so .5 and -.5 are refused, as is a second dot
      // or one inside the exponent.
      if (dot || exponent || !(previous >= '0' && previous <= '9')) {
        return fail("json>>> ParseNumber: bad decimal point...");
      }
      dot = true;
      continue;
    }
    if (c == 'e' || c == 'E') {
      if (exponent || !(previous >= '0' && previous <= '9')) return fail("json>>> ParseNumber: bad exponent...");
      exponent = true;
      continue;
    }
    return fail("json>>> ParseNumber: not a valid token in a number...");
  }
}

// Gives the name without delimiters as a pointer into the text. There is no terminator, so callers
// must use the count. For \"ab\" the span is 6 units, 2 come off each side and 2 remain; an
// unquoted name is given whole.
void COsJsonImpl::NameUnits(const OsJsonNode* node, const char16_t** units, int32_t* count) const {
  const char16_t* name = m_pwszText + node->i32NameStart;
  int32_t n = node->i32NameLength;
  int32_t strip = 0;
  if (n > 0 && (name[0] == '"' || name[0] == '\'')) {
    strip = 1;
  } else if (n > 0 && name[0] == '\\') {
    strip = 2;
  }
  if (n >= 2 * strip) {
    name += strip;
    n -= 2 * strip;
  }
  *units = name;
  *count = n;
}

// Only strings lose delimiters. For an object or an array the result is its complete source text,
// brackets and inner white space included.
void COsJsonImpl::ValueUnits(const OsJsonNode* node, const char16_t** units, int32_t* count) const {
  const char16_t* value = m_pwszText + node->i32ValueStart;
  int32_t n = node->i32ValueLength;
  if (node->i32Type == OS_JSONTYPE_STRING) {
    const int32_t strip = value[0] == '\\' ? 2 : 1;
    value += strip;
    n = n >= 2 * strip ? n - 2 * strip : 0;
  }
  *units = value;
  *count = n;
}

bool COsJsonImpl::GetProperty(const OsJsonNode* node, char* buffer, int32_t size) {
  if (!node || !buffer || size <= 0) {
    OS_LOG(1, "json>>> GetProperty: null argument...");
    return false;
  }
  buffer[0] = 0;
  if (node->i32NameLength == 0) return true;
  // A cheap first test for quoted names: "ab" has a span of 4 and needs at least 3 bytes with the
  // terminator. Non-ASCII names can pass it and still not fit, which the conversion below finds
  // out.
  if (size < node->i32NameLength - 1) {
    OS_LOG(1, "json>>> GetProperty: buffer is too small...");
    return false;
  }
  const char16_t* units;
  int32_t n;
  NameUnits(node, &units, &n);
  if (n == 0) return true;
  if (NarrowUtf16(units, n, buffer, static_cast<size_t>(size)) < 0) {
    OS_LOG(1, "json>>> GetProperty: buffer is too small...");
    return false;
  }
  return true;
}

bool COsJsonImpl::GetValue(const OsJsonNode* node, char* buffer, int32_t size, int32_t* length) {
  if (!node) {
    OS_LOG(1, "json>>> GetValue: null argument...");
    return false;
  }
  if (buffer && size > 0) memset(buffer, 0, static_cast<size_t>(size));
  if (length) *length = 0;
  const char16_t* units;
  int32_t n;
  ValueUnits(node, &units, &n);
  const int32_t span = node->i32ValueLength;
  // Without a buffer this is a size query. One unit takes at most 3 bytes in UTF-8 and the span
  // still counts the quotes, so the answer is an upper bound: a string of one two-byte character
  // has a span of 3 and reports 9.
  if (!buffer || size <= 0) {
    if (length) *length = 3 * span;
    return true;
  }
  bool converted = false;
  if (node->i32Type == OS_JSONTYPE_STRING) {
    // An empty string succeeds with the buffer already cleared and the length 0.
    if (n == 0) return true;
    if (size < span - 1) {
      OS_LOG(1, "json>>> GetValue: buffer is too small...");
      return false;
    }
    converted = NarrowUtf16(units, n, buffer, static_cast<size_t>(size)) >= 0;
  } else if (size >= span + 1) {
    converted = NarrowUtf16(units, n, buffer, static_cast<size_t>(size)) >= 0;
  }
  // On success the length is the bytes written; when the conversion didn't fit it is the upper
  // bound, with which the caller can try again.
  if (length) *length = converted ? static_cast<int32_t>(strlen(buffer)) : 3 * span;
  return converted;
}

// Finds the value at a dotted path such as a.b[2].c and hands it to GetValue. The outputs are
// reset before the search, so they hold no earlier result when a key is missing. With report
// false, a missing key isn't logged, which suits optional settings.
bool COsJsonImpl::GetCheck(const char* path, char* buffer, int32_t size, int32_t* type, bool report, int32_t* length) {
  if (!path) {
    OS_LOG(1, "json>>> GetCheck: null argument...");
    return false;
  }
  if (buffer && size > 0) memset(buffer, 0, static_cast<size_t>(size));
  if (type) *type = OS_JSONTYPE_NONE;
  if (length) *length = 0;
  if (!m_pwszText || !m_pRoot) {
    OS_LOG(1, "json>>> GetCheck: empty JSON string...");
    return false;
  }
  // The empty path means the whole document as loaded, with its original spacing. Without a buffer
  // it only tells whether a document is there.
  if (!*path) {
    if (!buffer || size <= 0) return true;
    if (type) *type = m_pRoot->i32Type;
    const long n = NarrowUtf16(m_pwszText, m_i32Length, buffer, static_cast<size_t>(size));
    if (n < 0) {
      if (length) *length = 3 * m_i32Length;
      return false;
    }
    if (length) *length = static_cast<int32_t>(n);
    return true;
  }
  char copy[kPathBytes];
  if (strlen(path) >= sizeof copy) {
    // A path that does not fit is refused whole, never walked cut short.
    OS_LOG(1, "json>>> GetCheck: key goes too deep...");
    return false;
  }
  SStrCpy(copy, sizeof copy, path);
  // The parts point into copy, whose dots are overwritten with terminators, so they last only as
  // long as this call.
  char* parts[kMaxParts];
  int32_t count = 0;
  // Split at '.' as the tokeniser does: empty parts are skipped.
  for (char* p = copy; *p;) {
    if (*p == '.') {
      ++p;
      continue;
    }
    if (count == kMaxParts) {
      OS_LOG(1, "json>>> GetCheck: key goes too deep...");
      return false;
    }
    parts[count++] = p;
    while (*p && *p != '.') ++p;
    if (*p) *p++ = 0;
  }
  auto notFound = [&] {
    if (report) OS_LOG(1, "json>>> GetCheck: key not found...%s", path);
    return false;
  };
  // A path made only of dots has no part to look up.
  if (count == 0) return notFound();
  // The root has no name to match, so the first part is looked up among its children.
  const OsJsonNode* current = m_pRoot->pChild;
  for (int32_t p = 0; p < count; ++p) {
    char* part = parts[p];
    const bool last = p == count - 1;
    char* bracket = strchr(part, '[');
    const size_t nameBytes = bracket ? static_cast<size_t>(bracket - part) : strlen(part);
    // An ASCII name (the usual case) is compared unit by unit, without a conversion.
    bool ascii = true;
    for (size_t i = 0; i < nameBytes && ascii; ++i) ascii = static_cast<unsigned char>(part[i]) < 0x80;
    const std::u16string wide = ascii ? std::u16string() : OsUtf8ToUtf16(part, static_cast<long>(nameBytes));
    const size_t nameUnits = ascii ? nameBytes : wide.size();
    const OsJsonNode* found = nullptr;
    for (const OsJsonNode* node = current; node && !found; node = node->pNext) {
      const char16_t* units;
      int32_t n;
      NameUnits(node, &units, &n);
      if (static_cast<size_t>(n) != nameUnits) continue;
      bool same = true;
      for (size_t i = 0; i < nameUnits && same; ++i) {
        same = units[i] == (ascii ? static_cast<char16_t>(part[i]) : wide[i]);
      }
      if (same) found = node;
    }
    if (!found) return notFound();
    switch (found->i32Type) {
      case OS_JSONTYPE_STRING:
      case OS_JSONTYPE_NUMBER:
      case OS_JSONTYPE_BOOLEAN:
      case OS_JSONTYPE_NULL:
        // A scalar has nothing below it, so a path that goes on past one isn't found.
        if (!last) return notFound();
        current = found;
        break;
      case OS_JSONTYPE_OBJECT:
        if (last) {
          current = found;
        } else {
          // For an empty object this is null, and the search for the next part then ends as not
          // found.
          current = found->pChild;
        }
        break;
      case OS_JSONTYPE_ARRAY: {
        if (!bracket) {
          // An array without an index can only be the end of the path, where its whole text is
          // returned; a.b isn't found when a is an array.
          if (!last) return notFound();
          current = found;
          break;
        }
        // '[', one or more decimal digits, ']' and the end of the part.
        const char* digits = bracket + 1;
        size_t d = 0;
        long index = 0;
        while (digits[d] >= '0' && digits[d] <= '9') {
          // Once the index reaches 1000000000 further digits are skipped and not added. Load's
          // size limit keeps the number of nodes below that, so such an index simply runs off the
          // list.
          if (index < 1000000000L) index = index * 10 + (digits[d] - '0');
          ++d;
        }
        if (d == 0 || digits[d] != ']' || digits[d + 1] != 0) return notFound();
        const OsJsonNode* element = found->pChild;
        // Indexes start at 0 and the elements are a chain, so reaching a high index takes time in
        // proportion to it.
        for (long k = 0; element && k < index; ++k) element = element->pNext;
        if (!element) return notFound();
        if (last) {
          current = element;
        } else if (element->i32Type == OS_JSONTYPE_OBJECT) {
          current = element->pChild;
        } else {
          current = element;
        }
        break;
      }
      default:
        if (report) OS_LOG(1, "json>>> GetCheck: unexpected error...%s", path);
        return false;
    }
  }
  if (type) *type = current->i32Type;
  return GetValue(current, buffer, size, length);
}

// Writes a node and then its children, depth first. The recursion uses one work block for all
// levels, so a node's line has to be logged and printed before the first child overwrites the name
// and value areas.
bool COsJsonImpl::DumpNode(const OsJsonNode* node, int32_t depth, int32_t index, char* work, bool print) {
  char* name = work;
  char* value = work + 256;
  char* line = work + 256 + kDumpValueBytes;
  const size_t lineSize = kDumpBytes - 256 - kDumpValueBytes;
  if (depth == 0) {
    SStrCpy(name, 256, "root");
  } else if (!GetProperty(node, name, 256)) {
    if (print) printf("\r\nerror>>> %d\r\n", static_cast<int>(depth));
    OS_LOG(1, "%s", "");
    OS_LOG(1, "json>>> Dump: error>>> %d", static_cast<int>(depth));
    return false;
  }
  if (!GetValue(node, value, kDumpValueBytes, nullptr)) {
    // A value that doesn't fit its area is shown empty and the dump goes on, unlike a name that
    // doesn't fit, which ends the whole dump.
    value[0] = 0;
  }
  // Line feeds become '$'; other control characters go.
  size_t w = 0;
  // Filters in place: w doesn't run ahead of r, so no byte is overwritten before it has been read.
  for (size_t r = 0; value[r]; ++r) {
    const unsigned char c = static_cast<unsigned char>(value[r]);
    if (c == '\n') {
      value[w++] = '$';
    } else if (c >= 0x20 && c != 0x7F) {
      value[w++] = static_cast<char>(c);
    }
  }
  value[w] = 0;
  const int indent = depth * 4 > kDumpIndentMax ? kDumpIndentMax : depth * 4;
  static const char kSpaces[] = "                                                                                ";
  // An array element has no name and is shown by its position among its siblings instead.
  if (node->i32NameLength > 0 || depth == 0) {
    (void)SStrPrintf(line, lineSize, "%.*s%s: %s\r\n", indent, kSpaces, name, value);  // cut when too long
  } else {
    (void)SStrPrintf(line, lineSize, "%.*s%d: %s\r\n", indent, kSpaces, static_cast<int>(index), value);  // cut
  }
  OS_LOG(1, "%s", line);
  if (print) fputs(line, stdout);
  int32_t childIndex = 0;
  for (const OsJsonNode* child = node->pChild; child; child = child->pNext) {
    if (!DumpNode(child, depth + 1, childIndex++, work, print)) return false;
  }
  return true;
}

// Writes a node and its children as tags. A member "k":[1,2] becomes <a:k><z>1</z><z>2</z></a:k>.
// MakeXml runs it twice and relies on both passes producing the same length.
void COsJsonImpl::XmlNode(const OsJsonNode* node, OsJsonOut* out) {
  static const char kLetters[] = "zaosbnu";  // by type: 1 array ... 6 null, else 'z'
  const int32_t type = node->i32Type;
  const char letter = type >= 1 && type <= 6 ? kLetters[type] : 'z';
  const char16_t* name;
  int32_t nameUnits;
  NameUnits(node, &name, &nameUnits);
  // Serves for the opening and the closing tag, so the two can't differ.
  auto tag = [&] {
    if (node->i32NameLength > 0) {
      out->Add(&letter, 1);
      out->Add(":");
      out->AddUtf16(name, nameUnits);
    } else if (type == OS_JSONTYPE_ARRAY || type == OS_JSONTYPE_OBJECT) {
      out->Add(&letter, 1);
    } else {
      out->Add("z");
    }
  };
  out->Add("<");
  tag();
  out->Add(">");
  // An empty array or object has no child and takes the other branch, which writes its source
  // text: [] gives <a>[]</a>.
  if (node->pChild) {
    for (const OsJsonNode* child = node->pChild; child; child = child->pNext) XmlNode(child, out);
  } else {
    const char16_t* value;
    int32_t valueUnits;
    ValueUnits(node, &value, &valueUnits);
    out->AddUtf16(value, valueUnits);
  }
  out->Add("</");
  tag();
  out->Add(">");
}

// Copies a chain of siblings and all below it into a new list. A null first gives an empty list;
// null comes back only when the list itself can't be made. Other failures clear *ok and still
// return the part built so far, which the caller has to keep and free.
COsLnk* COsJsonImpl::EditBuild(const OsJsonNode* first, int32_t depth, bool* ok) {
  COsLnk* list = OS_NEW(COsLnk, static_cast<uint32_t>(sizeof(OsJsonEdit)), 8u, nullptr);
  if (!list) {
    OS_LOG(1, "OsMemNew failed...");
    *ok = false;
    return nullptr;
  }
  for (const OsJsonNode* node = first; node && *ok; node = node->pNext) {
    if (node->i32Type < OS_JSONTYPE_ARRAY || node->i32Type > OS_JSONTYPE_NULL || depth > kOsJsonMaxDepth + 1) {
      OS_LOG(1, "unrecognized property...%d", static_cast<int>(node->i32Type));
      *ok = false;
      break;
    }
    // Zeroed so that a text of up to 127 units copied into an area is followed by a terminator.
    OsJsonEdit entry{};
    entry.i32Type = node->i32Type;
    auto keep = [&](int32_t start, int32_t units, char16_t* area, char16_t** copy) {
      if (units < kAreaUnits) {
        memcpy(area, m_pwszText + start, static_cast<size_t>(units) * sizeof(char16_t));
        return true;
      }
      *copy = static_cast<char16_t*>(OsMemAlloc((static_cast<size_t>(units) + 1) * sizeof(char16_t), __FILE__, __LINE__,
                                                OS_MEMFLAG_LOG, true, "COsJson edit"));
      if (!*copy) {
        OS_LOG(1, "OsMemAlloc failed...");
        return false;
      }
      // No terminator is written: the extra unit in the allocation stays zero because the tracked
      // memory comes zero-filled.
      memcpy(*copy, m_pwszText + start, static_cast<size_t>(units) * sizeof(char16_t));
      return true;
    };
    bool made = keep(node->i32NameStart, node->i32NameLength, entry.wszName, &entry.pwszNameCopy);
    // The text of an array or object isn't copied, since its children carry the content and
    // EditWrite rebuilds the brackets.
    if (made && node->i32Type != OS_JSONTYPE_ARRAY && node->i32Type != OS_JSONTYPE_OBJECT) {
      made = keep(node->i32ValueStart, node->i32ValueLength, entry.wszValue, &entry.pwszValueCopy);
    }
    if (made && (node->i32Type == OS_JSONTYPE_ARRAY || node->i32Type == OS_JSONTYPE_OBJECT)) {
      entry.poslnkChildren = EditBuild(node->pChild, depth + 1, ok);
      made = entry.poslnkChildren != nullptr;
    }
    // The entry owns its copies and children from here, also when it cannot be stored.
    if (!list->Add(&entry, nullptr, false)) {
      OS_LOG(1, "OsMemAlloc failed...");
      made = false;
      OsMemFree(entry.pwszNameCopy, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      OsMemFree(entry.pwszValueCopy, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      EditFreeList(entry.poslnkChildren);
    }
    if (!made) *ok = false;
  }
  return list;
}

// Releases what the entries own, children before their parent's list, and accepts null. The lock
// is given up before the list is deleted.
void COsJsonImpl::EditFreeList(COsLnk* list) {
  if (!list) return;
  void* item = list->LockFirst("COsJson::EditClear", __FILE__, __LINE__, true);
  for (; item; item = list->Next(item)) {
    auto* entry = static_cast<OsJsonEdit*>(item);
    if (entry->pwszValueCopy) OsMemFree(entry->pwszValueCopy, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    if (entry->pwszNameCopy) OsMemFree(entry->pwszNameCopy, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    EditFreeList(entry->poslnkChildren);
  }
  list->Unlock();
  OS_DELETE(list);
}

// Appends the list to text, with *length as the running end shared by all levels of the recursion.
// Each item ends with ",\r\n", and the level above removes the comma of the last one. After a
// failure the text holds what had fitted so far.
bool COsJsonImpl::EditWrite(COsLnk* list, int32_t depth, char16_t* text, int32_t* length) {
  static const char kSpaces[] =
      "                                                                                "
      "                                                                       ";
  const int32_t indent = depth * 4 > kEditIndentMax ? kEditIndentMax : depth * 4;
  // Appends narrow ASCII or UTF-16 text; false when it would not fit with the terminator.
  auto fits = [&](size_t n) { return static_cast<size_t>(*length) + n < static_cast<size_t>(kOsJsonEditUnits); };
  auto add = [&](const char* s, size_t n) {
    if (!fits(n)) return false;
    for (size_t i = 0; i < n; ++i) text[*length + static_cast<int32_t>(i)] = static_cast<char16_t>(s[i]);
    *length += static_cast<int32_t>(n);
    text[*length] = 0;
    return true;
  };
  auto addWide = [&](const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    if (!fits(n)) return false;
    memcpy(text + *length, s, n * sizeof(char16_t));
    *length += static_cast<int32_t>(n);
    text[*length] = 0;
    return true;
  };
  // A final ",\r\n" becomes "\r\n".
  auto trim = [&] {
    // The length test comes first so that the three look-back reads stay inside the text. An empty
    // container ends in its bracket and "\r\n", has no comma, and is left alone.
    if (*length >= m_i32SeparatorLength && text[*length - 3] == ',' && text[*length - 2] == '\r' &&
        text[*length - 1] == '\n') {
      text[*length - 3] = '\r';
      text[*length - 2] = '\n';
      text[*length - 1] = 0;
      // Three units become two, so the end moves back by one.
      --*length;
    }
  };
  bool ok = true;
  void* item = list->LockFirst("COsJson::EditMakeString", __FILE__, __LINE__, true);
  // A failure ends the loop by the condition and not by a return, so the Unlock below is reached
  // on each way out.
  for (; item && ok; item = list->Next(item)) {
    const auto* entry = static_cast<const OsJsonEdit*>(item);
    const char16_t* name = entry->pwszNameCopy ? entry->pwszNameCopy : entry->wszName;
    const char16_t* value = entry->pwszValueCopy ? entry->pwszValueCopy : entry->wszValue;
    // The root and array elements have no name, and their brackets are written without the "name:
    // " part.
    const bool named = name[0] != 0;
    switch (entry->i32Type) {
      case OS_JSONTYPE_ARRAY:
      case OS_JSONTYPE_OBJECT: {
        const bool array = entry->i32Type == OS_JSONTYPE_ARRAY;
        ok = add(kSpaces, static_cast<size_t>(indent)) && (!named || (addWide(name) && add(": ", 2))) &&
             add(array ? "[\r\n" : "{\r\n", 3);
        if (ok && entry->poslnkChildren) ok = EditWrite(entry->poslnkChildren, depth + 1, text, length);
        // Has to come after the children and before the closing bracket, while the last child's
        // comma is still at the end of the text.
        if (ok) trim();
        ok = ok && add(kSpaces, static_cast<size_t>(indent)) && add(array ? "],\r\n" : "},\r\n", 4);
        break;
      }
      case OS_JSONTYPE_STRING:
      case OS_JSONTYPE_BOOLEAN:
      case OS_JSONTYPE_NUMBER:
      case OS_JSONTYPE_NULL:
        ok = add(kSpaces, static_cast<size_t>(indent)) && addWide(name) && add(": ", 2) && addWide(value) &&
             add(",\r\n", 3);
        break;
      default:
        OS_LOG(1, "unrecognized property...%d", static_cast<int>(entry->i32Type));
        ok = false;
        break;
    }
  }
  list->Unlock();
  return ok;
}

// ---- the handle ----------------------------------------------------------------------

COsJson::COsJson() : m_posjsonimpl(OS_NEW(COsJsonImpl)) {
  if (!m_posjsonimpl) OS_LOG(1, "OsMemNew failed...");
}

COsJson::~COsJson() { OS_DELETE(m_posjsonimpl); }

// Replaces whatever was loaded before, also when the new text turns out bad. A null text just
// clears and succeeds. When build is true an edit list is made too. On a parse failure *stop gets
// the position in UTF-16 units, which differs from the byte offset once non-ASCII text came before
// it.
bool COsJson::Load(const char* text, int32_t* stop, bool build) {
  IMPL_CHECK(false);
  COsJsonImpl& j = *m_posjsonimpl;
  j.Forget();
  j.EditFree();
  if (stop) *stop = 0;
  bool ok = true;
  if (text) {
    const size_t bytes = strlen(text);
    // The first test keeps the size computation from wrapping. The second keeps the int32_t counts
    // in range, including the tripled lengths GetValue reports: 3 * 0x1FFFFFF0 = 1610612688 is
    // still below 2^31.
    if (bytes > (SIZE_MAX - 8) / 2 || bytes > 0x1FFFFFF0u) {
      OS_LOG(1, "json>>> Load: OsMemAlloc failed...");
      return false;
    }
    // One block: the UTF-16 text (at most one unit per byte), then the nodes. Every
    // value but the root follows a '[', a '{' or a ',', so their count bounds the nodes.
    size_t bound = 1;
    // Commas and brackets inside strings are counted too, which only makes the bound larger.
    // {"a":[1,2]} gives 1 + 3 = 4, exactly the root, a, 1 and 2.
    for (size_t i = 0; i < bytes; ++i) bound += text[i] == ',' || text[i] == '[' || text[i] == '{';
    // Rounds the text part up so that the nodes behind it are aligned: with an alignment of 8, 11
    // bytes of text give (22 + 8 + 7) / 8 * 8 = 32.
    const size_t textBytes = (bytes * 2 + 8 + alignof(OsJsonNode) - 1) / alignof(OsJsonNode) * alignof(OsJsonNode);
    j.m_pwszText = static_cast<char16_t*>(
        OsMemAlloc(textBytes + bound * sizeof(OsJsonNode), __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "COsJson text"));
    if (!j.m_pwszText) {
      OS_LOG(1, "json>>> Load: OsMemAlloc failed...");
      return false;
    }
    j.m_pNodes = reinterpret_cast<OsJsonNode*>(reinterpret_cast<char*>(j.m_pwszText) + textBytes);
    j.m_i32NodeCapacity = static_cast<int32_t>(bound);
    j.m_i32Length = WidenUtf8(text, bytes, j.m_pwszText);
    ok = j.Deserialize();
    if (!ok) {
      if (stop) *stop = j.m_i32Pos;
      j.Forget();
    }
  }
  if (build) {
    bool made = true;
    // After a failed parse there is no root, so this makes an empty list. It has to run while the
    // text block exists, because EditBuild copies out of it.
    j.m_poslnkEdit = j.EditBuild(ok && j.m_pRoot ? j.m_pRoot : nullptr, 0, &made);
    if (!made) ok = false;
  }
  return ok;
}

bool COsJson::GetValue(const char* path, char* buffer, int32_t size, int32_t* type, bool report, int32_t* length) {
  IMPL_CHECK(false);
  return m_posjsonimpl->GetCheck(path, buffer, size, type, report, length);
}

void COsJson::Dump(bool print) {
  IMPL_CHECK();
  COsJsonImpl& j = *m_posjsonimpl;
  if (!j.m_pRoot) return;
  auto* work = static_cast<char*>(OsMemAlloc(kDumpBytes, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "COsJson dump"));
  if (!work) {
    OS_LOG(1, "json>>> Dump: OsMemAlloc failed...");
    return;
  }
  (void)j.DumpNode(j.m_pRoot, 0, 0, work, print);  // a failed node wrote its own lines
  if (print) (void)fflush(stdout);                 // standard output may be closed: nothing to do then
  OsMemFree(work, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
}

// On success *out is a block of tracked memory that passes to the caller; in the failures past the
// argument check it is null.
bool COsJson::MakeXml(char** out) {
  IMPL_CHECK(false);
  COsJsonImpl& j = *m_posjsonimpl;
  if (!out) return false;
  *out = nullptr;
  if (!j.m_pRoot) return false;
  // One pass measures, the second writes into a block of exactly that size.
  OsJsonOut measure;
  j.XmlNode(j.m_pRoot, &measure);
  auto* text =
      static_cast<char*>(OsMemAlloc(measure.length + 1, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "COsJson xml"));
  if (!text) {
    OS_LOG(1, "OsMemAlloc failed...");
    return false;
  }
  OsJsonOut write;
  write.pszBuffer = text;
  // The extra byte is needed for the last piece to pass OsJsonOut's strict size test, and it takes
  // the terminator.
  write.capacity = measure.length + 1;
  j.XmlNode(j.m_pRoot, &write);
  text[write.length < write.capacity ? write.length : write.capacity - 1] = 0;
  *out = text;
  return true;
}

bool COsJson::EditAdd(const char* path, const void* unused1, const void* unused2, const void* unused3) {
  IMPL_CHECK(false);
  (void)unused1;  // kept for the callers' signature
  (void)unused2;
  (void)unused3;
  COsJsonImpl& j = *m_posjsonimpl;
  if (!j.m_poslnkEdit || !path) return false;
  char16_t wide[512];
  const std::u16string converted = OsUtf8ToUtf16(path);
  // Up to 511 units fit with the terminator; a longer path is refused whole.
  if (converted.size() >= 512) return false;
  memcpy(wide, converted.data(), converted.size() * sizeof(char16_t));
  wide[converted.size()] = 0;
  char16_t* context = nullptr;
  static const char16_t kDot[] = {'.', 0};
  for (char16_t* part = SWcsTok(wide, kDot, &context); part; part = SWcsTok(nullptr, kDot, &context)) {
    void* item = j.m_poslnkEdit->LockFirst("COsJson::EditAdd", __FILE__, __LINE__, true);
    for (; item; item = j.m_poslnkEdit->Next(item)) {
      const auto* entry = static_cast<const OsJsonEdit*>(item);
      const char16_t* name = entry->pwszNameCopy ? entry->pwszNameCopy : entry->wszName;
      size_t k = 0;
      while (name[k] && part[k] && name[k] == part[k]) ++k;
      // The loop above stops at the first difference or at the end of either text, so equal units
      // here mean both ended together and the names are the same.
      if (name[k] == part[k]) break;
    }
    j.m_poslnkEdit->Unlock();
  }
  return true;
}

// Drops only the edit list: GetValue, Dump and MakeXml still work on the parsed text, while
// EditMakeString returns false until a Load with build set.
void COsJson::EditClear() {
  IMPL_CHECK();
  m_posjsonimpl->EditFree();
}

// Writes the edit list as text into *text. A buffer passed in must hold kOsJsonEditUnits units, as
// that is the only limit applied. With *text null a block is allocated, and it stays with the
// caller even when writing then fails.
bool COsJson::EditMakeString(char16_t** text) {
  IMPL_CHECK(false);
  COsJsonImpl& j = *m_posjsonimpl;
  if (!text || !j.m_poslnkEdit) return false;
  if (!*text) {
    *text =
        static_cast<char16_t*>(OsMemAlloc(kEditBytes, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, "COsJson edit text"));
    if (!*text) {
      OS_LOG(1, "OsMemAlloc failed...");
      return false;
    }
  }
  char16_t* out = *text;
  out[0] = 0;
  int32_t length = 0;
  const bool ok = j.EditWrite(j.m_poslnkEdit, 0, out, &length);
  // The root is written like any other item and ends in ",\r\n", with no level above it to trim
  // the comma, so that is done here.
  if (ok && length >= 3 && out[length - 3] == ',' && out[length - 2] == '\r' && out[length - 1] == '\n') {
    out[length - 3] = '\r';
    out[length - 2] = '\n';
    out[length - 1] = 0;
  }
  return ok;
}
