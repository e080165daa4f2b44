// Fuzz target of the XML reader: both load forms, atom bounds, a full walk, reads
// into buffers of exactly the reported size and one less, the atom dump, and the
// text helpers (tag values narrow and in UTF-16, replacing a value, the searches).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmlimpl.h"
#include "hostlib/base/os_format.h"

namespace {

#define CHECK(condition)       \
  do {                         \
    if (!(condition)) abort(); \
  } while (0)

void CheckAtoms(const OsXmlAtom* atoms, int count, int n, bool declarations) {
  for (int i = 0; i < count; ++i) {
    const OsXmlAtom& a = atoms[i];
    CHECK(a.eosxmltype == (declarations ? OS_XML_TYPE_PROPERTY : a.eosxmltype));
    CHECK(a.eosxmltype == OS_XML_TYPE_TAG || a.eosxmltype == OS_XML_TYPE_PROPERTY);
    CHECK(a.lIndex == i && a.lDepth >= 0 && a.lDepth < OS_XML_MAX_DEPTH);
    CHECK(a.szName >= 0 && a.lName > 0 && a.szName + a.lName <= n);
    CHECK(a.szData >= 0 && a.lData >= 0 && a.szData + a.lData <= n);
  }
}

// Reads into a heap buffer of exactly size bytes, so any write past it is caught.
void Read(COsXml& xml, int what, long size, const char* property) {
  std::unique_ptr<char[]> out(new char[size > 0 ? size : 1]);
  EOSSTS status = OS_STS_FAIL;
  if (what == 0) status = xml.NodeGetName(out.get(), size);
  if (what == 1) status = xml.NodeGetValue(out.get(), size);
  if (what == 2) status = xml.NodeGetProperty(property, out.get(), size);
  if (status == OS_STS_SUCCESS) CHECK(strlen(out.get()) < static_cast<size_t>(size));
}

void Visit(COsXml& xml, const char* copy) {
  long offset = 0, length = 0;
  CHECK(xml.NodeGetValueOffset(&offset, &length) == OS_STS_SUCCESS);
  Read(xml, 1, length + 1, nullptr);
  Read(xml, 1, length, nullptr);
  char name[64];
  if (xml.NodeGetName(name, sizeof name) == OS_STS_SUCCESS) Read(xml, 2, 4, name);
  Read(xml, 0, 1, nullptr);
  Read(xml, 0, 2, nullptr);
  CHECK(copy != nullptr);
}

void Walk(COsXml& xml, const COsXmlImpl& impl) {
  CHECK(xml.NodeRoot() == OS_STS_SUCCESS);
  const long limit = 2L * impl.m_lAtomsInUse + 8;
  long steps = 0;
  int level = 0;
  Visit(xml, impl.m_pszCopy);
  for (;;) {
    CHECK(++steps <= limit);
    if (xml.NodePush() == OS_STS_SUCCESS) {
      if (xml.NodeChild() == OS_STS_SUCCESS) {
        ++level;
        Visit(xml, impl.m_pszCopy);
        continue;
      }
      (void)xml.NodePop();  // back to the node pushed just before: its result adds nothing
    }
    while (xml.NodeNext() != OS_STS_SUCCESS) {
      if (level == 0) return;
      (void)xml.NodePop();  // a level pushed above: the walk goes on from there either way
      --level;
    }
    Visit(xml, impl.m_pszCopy);
  }
}

void Check(COsXml& xml) {
  const COsXmlImpl& impl = *OsXmlInspect::Impl(xml);
  const int n = impl.m_nCopyLength;
  CHECK(impl.m_pszCopy && impl.m_pszCopy[n] == '\0' && strlen(impl.m_pszCopy) == static_cast<size_t>(n));
  CHECK(impl.m_lAtomsInUse > 0 && impl.m_lAtomsInUse <= impl.m_lAllocatedAtoms);
  CheckAtoms(impl.m_pAtoms, impl.m_lAtomsInUse, n, false);
  CheckAtoms(impl.m_pDeclarations, impl.m_nDeclarationCount, n, true);
  Walk(xml, impl);
  char value[8];
  (void)xml.DeclarationGetProperty("xml version", value, sizeof value);  // any result will do; it must not crash
}

void TagValues(const std::string& text) {
  const size_t gt = text.find('>');
  if (gt == std::string::npos || gt > 32 || text[0] != '<') return;
  const std::string open = text.substr(0, gt + 1);
  const std::string close = "</" + open.substr(1);
  for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{16}}) {
    std::unique_ptr<char[]> out(new char[size > 0 ? size : 1]);
    if (OsXmlGetTagValue(text.c_str(), open.c_str(), close.c_str(), out.get(), size, size & 1))
      CHECK(strlen(out.get()) < size);
  }
  std::vector<char> inPlace(text.c_str(), text.c_str() + text.size() + 1);
  (void)OsXmlGetTagValue(inPlace.data(), open.c_str(), close.c_str(), inPlace.data(), 0, false);  // checked below
  CHECK(strlen(inPlace.data()) <= text.size());
}

// The UTF-16 form with the first start tag of the text (up to its first '>') and its
// end tag, into buffers of exactly the given size and in place.
void TagValuesWide(const std::u16string& text) {
  const size_t gt = text.find(u'>');
  if (gt == std::u16string::npos || gt > 32 || text.empty() || text[0] != u'<') return;
  const std::u16string open = text.substr(0, gt + 1);
  const std::u16string close = u"</" + open.substr(1);
  for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{16}}) {
    std::unique_ptr<char16_t[]> out(new char16_t[size > 0 ? size : 1]);
    if (OsXmlGetTagValueW(text.c_str(), open.c_str(), close.c_str(), out.get(), size, size & 1)) {
      size_t length = 0;
      while (out[length]) ++length;
      CHECK(length < size);
    }
  }
  std::vector<char16_t> inPlace(text.c_str(), text.c_str() + text.size() + 1);
  (void)OsXmlGetTagValueW(inPlace.data(), open.c_str(), close.c_str(), inPlace.data(), 0, false);  // checked below
  size_t length = 0;
  while (inPlace[length]) ++length;
  CHECK(length <= text.size());
}

// Replaces the first tag's value with a tail of the text in a buffer of exactly the
// text, its NUL and room bytes; the result always ends inside the buffer.
void SetTagValue(const std::string& text, size_t room, const std::string& value) {
  const size_t gt = text.find('>');
  if (gt == std::string::npos || gt > 32 || text[0] != '<') return;
  const std::string open = text.substr(0, gt + 1);
  const std::string close = "</" + open.substr(1);
  const size_t size = text.size() + 1 + room;
  std::unique_ptr<char[]> buffer(new char[size]);
  memcpy(buffer.get(), text.c_str(), text.size() + 1);
  const bool replaced = OsXmlSetTagValue(buffer.get(), size, open.c_str(), close.c_str(), value.c_str());
  CHECK(memchr(buffer.get(), '\0', size) != nullptr);
  if (replaced) CHECK(strstr(buffer.get(), (open + value + close).c_str()) != nullptr);
}

// The bounded searches agree with an unbounded search of the text's first n characters.
void Contains(const std::string& text, const std::string& a, const std::string& b, long n) {
  const size_t limit = n < 0 ? std::string::npos : static_cast<size_t>(n);
  const std::string head = text.substr(0, limit < text.size() ? limit : text.size());
  const bool inA = OsXmlContains(text.c_str(), a.c_str(), n);
  const bool inB = OsXmlContains(text.c_str(), b.c_str(), n);
  if (!a.empty()) CHECK(inA == (head.find(a) != std::string::npos));
  CHECK(OsXmlContainsBoth(text.c_str(), a.c_str(), b.c_str(), n) == (inA && inB));
}

// The text helpers over a terminated text; control bytes pick the sizes and patterns.
void TextHelpers(const std::string& text, uint8_t control) {
  TagValues(text);
  // The bytes two at a time (any unit, lone surrogates included) and the text converted from UTF-8.
  std::u16string raw(text.size() / 2, u'\0');
  if (!raw.empty()) memcpy(&raw[0], text.data(), raw.size() * sizeof(char16_t));
  TagValuesWide(raw.c_str());
  TagValuesWide(OsUtf8ToUtf16(text.c_str()));
  const size_t cut = text.size() - text.size() * (control & 0x0F) / 16;
  SetTagValue(text, control >> 4, text.substr(cut));
  const std::string a = text.substr(text.size() / 3, control & 7);
  const std::string b = text.substr(text.size() / 2, (control >> 3) & 7);
  Contains(text, a, b, static_cast<long>(control) - 16);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The atom dump writes to standard output; the fuzzer's own reports go to standard error.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static COsMem* memory = new COsMem(OS_MEM_METHOD_MALLOC, true);
  (void)memory;
  if (size == 0) return 0;
  const bool terminated = data[0] & 1;
  const char* body = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  COsXml xml;
  EOSSTS status;
  if (terminated) {
    const std::string full(body, length);
    const std::string text = full.c_str();  // what the terminated forms see
    status = xml.DocumentLoad(text.c_str());
    TextHelpers(text, static_cast<uint8_t>(data[0] >> 1));
  } else {
    // Exactly the given bytes, no terminator: the reader must stay inside them.
    std::unique_ptr<char[]> exact(new char[length > 0 ? length : 1]);
    memcpy(exact.get(), body, length);
    status = xml.DocumentLoad(exact.get(), static_cast<long>(length));
  }
  if (status == OS_STS_SUCCESS) {
    Check(xml);
  } else {
    CHECK(xml.NodeRoot() == OS_STS_FAIL && xml.NodeGetDepth() == -1);
  }
  xml.DumpAtoms();
  return 0;
}
