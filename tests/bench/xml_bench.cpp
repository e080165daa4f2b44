// The XML reader beside libexpat, doing the same work: each side starts fresh for
// every document (a new reader, a new parser) and visits every element name,
// attribute name and value and the text of every element without child elements,
// with entity references decoded, hashing what it visits. Both sides must reach
// the same hash. Two 1 MiB documents: a device list like the library's, and many
// small elements with attributes and entity references.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosxmlimpl.h"

namespace {

// Device entries in the form of the library's device lists until the text reaches 1 MiB.
const std::string& DeviceList() {
  static const std::string text = [] {
    std::string list = "<?xml version='1.0' encoding='UTF-8'?>\n<devicelist version='2'>\n";
    for (int i = 0; list.size() < (1u << 20); ++i) {
      const std::string n = std::to_string(i);
      list += "\t<device index='" + n +
              "' kind='net'>\n"
              "\t\t<connection>network</connection>\n"
              "\t\t<name>Scanner " +
              n +
              "</name>\n"
              "\t\t<vid>0x1A2B</vid>\n\t\t<pid>0x00" +
              std::to_string(i % 90 + 10) +
              "</pid>\n"
              "\t\t<serial>SN" +
              n +
              "</serial>\n"
              "\t\t<devicefilename><![CDATA[\\\\?\\net#" +
              n +
              "]]></devicefilename>\n"
              "\t\t<ipv4>10.0." +
              std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) +
              "</ipv4>\n"
              "\t\t<lockportin>5001</lockportin>\n\t\t<lockportout>5000</lockportout>\n"
              "\t\t<ssidname>office &amp; lab</ssidname>\n"
              "\t</device>\n";
    }
    return list + "</devicelist>\n";
  }();
  return text;
}

// Small elements, empty or with a short text, each with attributes, many of them
// holding entity references, until the text reaches 1 MiB.
const std::string& SmallElements() {
  static const std::string text = [] {
    std::string list = "<items>";
    for (int i = 0; list.size() < (1u << 20); ++i) {
      const std::string n = std::to_string(i);
      switch (i % 4) {
        case 0: list += "<e a='" + n + "' b='x&amp;y'/>"; break;
        case 1: list += "<t k='" + n + "'>a &lt;b&gt; c</t>"; break;
        case 2: list += "<e a='&quot;" + n + "&quot;' c='&#169;&#x263A;'/>"; break;
        default: list += "<v n='" + n + "' u='it&apos;s'>" + n + "</v>"; break;
      }
    }
    return list + "</items>";
  }();
  return text;
}

// FNV-1a over a kind byte, the bytes and a NUL, so neighbouring items cannot merge.
struct Hash {
  uint64_t value = 1469598103934665603ull;
  void Add(char kind, const char* text, size_t length) {
    Byte(static_cast<unsigned char>(kind));
    for (size_t i = 0; i < length; ++i) Byte(static_cast<unsigned char>(text[i]));
    Byte(0);
  }
  void Byte(unsigned char c) { value = (value ^ c) * 1099511628211ull; }
};

// The five predefined entities and character references, to UTF-8 (as the parser
// reports them); anything else is kept as written.
void AppendUtf8(std::string& out, unsigned long c) {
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

// Adds a value with its references decoded; a value without "&" is hashed in place.
void AddDecoded(Hash& hash, char kind, const char* text, size_t length, std::string& work) {
  const char* amp = static_cast<const char*>(memchr(text, '&', length));
  if (!amp) return hash.Add(kind, text, length);
  work.assign(text, amp);
  const char* end = text + length;
  for (const char* p = amp; p < end;) {
    if (*p != '&') {
      const char* next = static_cast<const char*>(memchr(p, '&', end - p));
      if (!next) next = end;
      work.append(p, next);
      p = next;
      continue;
    }
    const char* semi = static_cast<const char*>(memchr(p, ';', end - p));
    if (!semi) {
      work.append(p, end);
      break;
    }
    const std::string name(p + 1, semi);
    if (name == "amp")
      work += '&';
    else if (name == "lt")
      work += '<';
    else if (name == "gt")
      work += '>';
    else if (name == "quot")
      work += '"';
    else if (name == "apos")
      work += '\'';
    else if (name.size() > 2 && name[0] == '#' && name[1] == 'x')
      AppendUtf8(work, strtoul(name.c_str() + 2, nullptr, 16));
    else if (name.size() > 1 && name[0] == '#')
      AppendUtf8(work, strtoul(name.c_str() + 1, nullptr, 10));
    else
      work.append(p, semi + 1);
    p = semi + 1;
  }
  hash.Add(kind, work.data(), work.size());
}

bool IsCdata(const char* copy, const OsXmlAtom& element) {
  return element.szData >= 9 && memcmp(copy + element.szData - 9, "<![CDATA[", 9) == 0;
}

// A fresh reader loads the text; every atom is visited in document order.
bool ReaderVisit(const std::string& text, uint64_t* out) {
  COsXml xml;
  if (xml.DocumentLoad(text.c_str(), static_cast<long>(text.size())) != OS_STS_SUCCESS) return false;
  const COsXmlImpl& impl = *OsXmlInspect::Impl(xml);
  const char* copy = impl.m_pszCopy;
  const OsXmlAtom* atoms = impl.m_pAtoms;
  const int count = impl.m_lAtomsInUse;
  Hash hash;
  std::string work;
  for (int i = 0; i < count;) {
    const OsXmlAtom& element = atoms[i++];
    hash.Add('E', copy + element.szName, element.lName);
    for (; i < count && atoms[i].eosxmltype == OS_XML_TYPE_PROPERTY; ++i) {
      hash.Add('A', copy + atoms[i].szName, atoms[i].lName);
      AddDecoded(hash, 'V', copy + atoms[i].szData, atoms[i].lData, work);
    }
    // Without a child element, the value is the element's text.
    if (i == count || atoms[i].lDepth <= element.lDepth) {
      if (IsCdata(copy, element)) {
        hash.Add('T', copy + element.szData, element.lData);
      } else {
        AddDecoded(hash, 'T', copy + element.szData, element.lData, work);
      }
    }
  }
  *out = hash.value;
  return true;
}

struct ExpatVisit {
  Hash hash;
  std::string text;
  bool leaf = false;  // no child element started since the current element's start

  static void XMLCALL Start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<ExpatVisit*>(data);
    self->hash.Add('E', name, strlen(name));
    for (const XML_Char** a = attributes; *a; a += 2) {
      self->hash.Add('A', a[0], strlen(a[0]));
      self->hash.Add('V', a[1], strlen(a[1]));
    }
    self->leaf = true;
    self->text.clear();
  }
  static void XMLCALL End(void* data, const XML_Char*) {
    auto* self = static_cast<ExpatVisit*>(data);
    if (self->leaf) self->hash.Add('T', self->text.data(), self->text.size());
    self->leaf = false;
  }
  static void XMLCALL Text(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<ExpatVisit*>(data);
    if (self->leaf) self->text.append(text, static_cast<size_t>(length));
  }
};

// A fresh parser parses the text; the handlers visit the same items.
bool ExpatParse(const std::string& text, uint64_t* out) {
  ExpatVisit visit;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  XML_SetUserData(parser, &visit);
  XML_SetElementHandler(parser, ExpatVisit::Start, ExpatVisit::End);
  XML_SetCharacterDataHandler(parser, ExpatVisit::Text);
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  *out = visit.hash.value;
  return ok;
}

const std::string& Document(int which) { return which == 0 ? DeviceList() : SmallElements(); }

void Run(benchmark::State& state, bool (*visit)(const std::string&, uint64_t*)) {
  static COsMem memory(OS_MEM_METHOD_MALLOC, true);
  const std::string& text = Document(static_cast<int>(state.range(0)));
  uint64_t reader = 0, expat = 0;
  if (!ReaderVisit(text, &reader) || !ExpatParse(text, &expat) || reader != expat) {
    state.SkipWithError("the reader and libexpat do not visit the same items");
    return;
  }
  for (auto _ : state) {
    uint64_t hash = 0;
    if (!visit(text, &hash) || hash != reader) {
      state.SkipWithError("visit failed");
      break;
    }
    benchmark::DoNotOptimize(hash);
  }
  const double total = static_cast<double>(text.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["MB"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) == 0 ? "device list" : "small elements");
}

void BM_CosXmlVisit(benchmark::State& state) { Run(state, ReaderVisit); }
void BM_ExpatVisit(benchmark::State& state) { Run(state, ExpatParse); }

// Named "<case>/ours" and "<case>/<peer>" so scripts/bench prints each pair as a ratio.
BENCHMARK(BM_CosXmlVisit)->Name("xml_device_list/ours")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpatVisit)->Name("xml_device_list/libexpat")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CosXmlVisit)->Name("xml_small_elements/ours")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpatVisit)->Name("xml_small_elements/libexpat")->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
