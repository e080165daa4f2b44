// Fuzz target of the XML reader: both load forms, atom bounds, a full walk and
// reads into buffers of exactly the reported size and one less.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/core/os_cosmem.h"
#include "hostlib/core/os_cosxml.h"
#include "hostlib/core/os_cosxmlimpl.h"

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
      xml.NodePop();
    }
    while (xml.NodeNext() != OS_STS_SUCCESS) {
      if (level == 0) return;
      xml.NodePop();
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
  xml.DeclarationGetProperty("xml version", value, sizeof value);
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
  OsXmlGetTagValue(inPlace.data(), open.c_str(), close.c_str(), inPlace.data(), 0, false);
  CHECK(strlen(inPlace.data()) <= text.size());
}

}  // namespace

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
    const std::string text(body, length);
    status = xml.DocumentLoad(text.c_str());
    TagValues(text);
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
  return 0;
}
