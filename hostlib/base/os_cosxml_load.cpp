// Loading: one pass over a private copy of the text that records every element
// and property as an atom. No recursion and no allocation per element; the
// arrays grow in steps and are kept across loads.
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosxmlimpl.h"

// Load drops the former document, copies the text without its leading white space and hands the
// copy to a Tokeniser. Scan walks the copy once, and its handlers append atoms whose names and
// values are offsets and lengths into that copy, so the atoms mean nothing without it. Elements
// and their attributes share one array in document order, while declaration properties go to a
// second one. Grow may move either array during the scan, which is why open elements are
// remembered by index and the root node is set only after Scan succeeds. A failed scan leaves
// neither a copy nor atoms in use.
#define ABORT(...) (OS_XML_LOG(64, __VA_ARGS__), false)

namespace {

// The length of "<a></a>". It is compared with the caller's length, before leading white space is
// skipped.
constexpr int kMinLength = 7;

// Keeps a stack of the open elements; m_depth is the index of the innermost one and -1 outside
// every element.
class Tokeniser {
 public:
  explicit Tokeniser(COsXmlImpl& impl) : m_impl(impl), m_c(impl.m_pszCopy), m_n(impl.m_nCopyLength) {}

  bool Scan() {
    // Each handler leaves m_pos on the last character it consumed, so the increment lands on the
    // first one after it. Characters other than '<' need no work, because an element's text is
    // measured when its end tag is met.
    for (m_pos = 0; m_pos < m_n; ++m_pos) {
      if (m_c[m_pos] != '<') continue;
      const char next = m_c[m_pos + 1];  // the copy ends in a NUL, so this is always inside it
      const bool ok = next == '!' ? Cdata() : next == '/' ? EndTag() : next == '?' ? Declaration() : StartTag();
      if (!ok) return false;
    }
    if (m_depth >= 0) return ABORT("XML abort...nesting problem in document.");
    // A text holding just a declaration gets this far with balanced depth; without this check Load
    // would take a root from an empty array.
    if (m_impl.m_lAtomsInUse == 0) return ABORT("XML abort...no element in document.");
    return true;
  }

 private:
  struct Open {
    // An index and not a pointer, because Grow can move the array while the element is still open.
    int atom;
    int cdataLength;  // -1 without a CDATA section
  };

  // Index of the first c at or after from, or -1.
  int Find(int from, char c) const {
    const char* hit = strchr(m_c + from, c);
    return hit ? static_cast<int>(hit - m_c) : -1;
  }

  int AddAtom(OsXmlAtom** atoms, int* allocated, int* inUse, int step, EOSXMLTYPE type, int depth) {
    // Growing moves the array, so a pointer to an earlier atom must not be used after this call.
    if (*inUse == *allocated && !m_impl.Grow(atoms, allocated, step)) return -1;
    OsXmlAtom& atom = (*atoms)[*inUse];
    atom = OsXmlAtom{};
    atom.eosxmltype = type;
    atom.lDepth = depth;
    atom.lIndex = *inUse;
    return (*inUse)++;
  }

  OsXmlAtom* Element(int depth, EOSXMLTYPE type) {
    const int index =
        AddAtom(&m_impl.m_pAtoms, &m_impl.m_lAllocatedAtoms, &m_impl.m_lAtomsInUse, m_impl.m_nGrowth, type, depth);
    return index < 0 ? nullptr : &m_impl.m_pAtoms[index];
  }

  bool Cdata() {
    // The opening "<![CDATA[" is nine characters long. Any other "<!" construct, a comment
    // included, is refused here.
    if (m_pos + 9 >= m_n || strncmp(m_c + m_pos + 2, "[CDATA[", 7) != 0)
      return ABORT("XML abort...invalid CDATA section. pos=<%d>", m_pos);
    if (m_depth < 0) return ABORT("XML abort...CDATA section outside every element. pos=<%d>", m_pos);
    const int start = m_pos + 9;
    // Moves the start of the element's value past the marker, replacing the one set by StartTag.
    // In "<a><![CDATA[x<y]]></a>" it changes from 3 to 12, the length becomes 3 and m_pos ends at
    // 17, on the closing '>'. The '<' inside the section is thus never seen by Scan.
    m_impl.m_pAtoms[m_open[m_depth].atom].szData = start;
    const char* end = strstr(m_c + start, "]]>");
    if (!end) {
      m_pos = m_n;  // the open element fails the end check
      return true;
    }
    m_open[m_depth].cdataLength = static_cast<int>(end - (m_c + start));
    m_pos = static_cast<int>(end - m_c) + 2;
    return true;
  }

  bool EndTag() {
    if (m_depth < 0) return ABORT("XML abort...more closing tags than opens. pos=<%d>", m_pos);
    const int name = m_pos + 2;
    const int close = Find(name, '>');
    if (close <= name) return ABORT("XML abort...didn't find '>' in closing tag.  pos=<%d>", m_pos);
    OsXmlAtom& atom = m_impl.m_pAtoms[m_open[m_depth].atom];
    // Keeps the comparison below inside the copy when the text ends early.
    if (name + atom.lName >= m_n) return ABORT("XML abort...ran out of buffer.  pos=<%d>", m_pos);
    // Only the open element's length is compared: peers may add trailing characters.
    if (memcmp(m_c + atom.szName, m_c + name, atom.lName) != 0)
      return ABORT("XML abort...tags out of synch (closing doesn't match opening) %d %d %d %.64s", atom.szName, name,
                   m_n, m_c);
    const int cdata = m_open[m_depth].cdataLength;
    // Without a CDATA section the value is everything between the two tags, markup of child
    // elements included: "<a>hi</a>" has szData 3 and its end tag at 5, giving length 2.
    atom.lData = cdata >= 0 ? cdata : (m_pos > atom.szData ? m_pos - atom.szData : 0);
    --m_depth;
    m_pos = close;
    return true;
  }

  // The first name starts right after "<?", so "<?xml version='1.0'?>" yields one property named
  // "xml version" with the value "1.0". Values need single quotes and at least one character.
  bool Declaration() {
    int p = m_pos + 2;
    for (;;) {
      const int equals = Find(p, '=');
      if (equals <= p) return ABORT("XML abort...didn't find '=' in property name. pos=<%d>", p);
      if (m_c[equals + 1] != '\'') return ABORT("XML abort...expected single quote. pos=<%d>", equals + 1);
      const int value = equals + 2;
      const int quote = Find(value, '\'');
      if (quote <= value) return ABORT("XML abort...didn't find ending single quote in property. pos=<%d>", value);
      const int index = AddAtom(&m_impl.m_pDeclarations, &m_impl.m_nDeclarationCapacity, &m_impl.m_nDeclarationCount,
                                OS_XML_DECLARATION_GROWTH, OS_XML_TYPE_PROPERTY, 0);
      if (index < 0) return ABORT("XML abort...out of memory. pos=<%d>", p);
      Span(m_impl.m_pDeclarations[index], p, equals, value, quote);
      p = quote + 1;
      if (m_c[p] != ' ') break;
      ++p;
    }
    if (m_c[p] != '?') return ABORT("XML abort...expected '?' character. pos=<%d>", p);
    if (m_c[p + 1] != '>') return ABORT("XML abort...expected '>'. pos=<%d>", p + 1);
    p += 2;
    while (p < m_n && (m_c[p] == '\n' || m_c[p] == ' ' || m_c[p] == '\t')) ++p;
    // Steps back one so that Scan's increment lands on the first character after the skipped white
    // space.
    m_pos = p - 1;
    return true;
  }

  // Both ends are exclusive: a length is the distance from the first character to the delimiter.
  void Span(OsXmlAtom& atom, int name, int nameEnd, int value, int valueEnd) {
    atom.szName = name;
    atom.lName = nameEnd - name;
    atom.szData = value;
    atom.lData = valueEnd - value;
  }

  bool StartTag() {
    // Checked before the depth is raised, since m_open has exactly OS_XML_MAX_DEPTH entries.
    if (m_depth + 1 >= OS_XML_MAX_DEPTH) return ABORT("XML abort...exceeded max tag depth. pos=<%d>", m_pos);
    ++m_depth;
    const int name = m_pos + 1;
    // Just a space, '>' or '/' ends the name. An empty name, as in "< a>", is refused by the next
    // check.
    int i = name + static_cast<int>(strcspn(m_c + name, " >/"));
    if (i >= m_n || i == name) return ABORT("XML abort...can't find ' ' or '>' or '/>' in tag. pos=<%d>", m_pos);
    OsXmlAtom* element = Element(m_depth, OS_XML_TYPE_TAG);
    if (!element) return ABORT("XML abort...out of memory. pos=<%d>", m_pos);
    element->szName = name;
    element->lName = i - name;
    // Attribute adds atoms and may move the array, so from here on the element is reached by its
    // index.
    const int index = element->lIndex;
    for (;;) {
      if (m_c[i] == '>') {
        m_impl.m_pAtoms[index].szData = i + 1;
        // The value's length stays 0 until EndTag fills it in.
        m_open[m_depth] = {index, -1};
        m_pos = i;
        return true;
      }
      if (m_c[i] == '/') {
        // An empty element; the character after "/" is taken to be ">" unseen.
        m_impl.m_pAtoms[index].szData = i + 2 < m_n ? i + 2 : m_n;
        // An empty element has no end tag to lower the depth, so it is lowered here; its value
        // keeps the zero length from AddAtom.
        --m_depth;
        m_pos = i + 1;
        return true;
      }
      // Only one SP separates attributes; anything else after one is refused.
      if (m_c[i] != ' ') return ABORT("XML abort...expected closing bracket '>' or '/>'.  pos=<%d>", i);
      if (!Attribute(&i)) return false;
    }
  }

  // Enters with *at on the space before the name and leaves it just past the closing quote, where
  // StartTag goes on. Only a single quote ends the value, so it may contain '>' and '/'. An empty
  // value is refused.
  bool Attribute(int* at) {
    const int name = *at + 1;
    const int equals = Find(name, '=');
    if (equals <= name) return ABORT("XML abort...can't find '=' in property. pos=<%d>", name);
    if (m_c[equals + 1] != '\'')
      return ABORT("XML abort...can't find ' after '=' in property (spaces after = not allowed). pos=<%d>", equals + 1);
    const int value = equals + 2;
    const int quote = Find(value, '\'');
    if (quote <= value) return ABORT("XML abort...can't find closing ' in property data.  pos=<%d>", value);
    // The property gets its element's depth and follows it directly in the array.
    OsXmlAtom* property = Element(m_depth, OS_XML_TYPE_PROPERTY);
    if (!property) return ABORT("XML abort...out of memory. pos=<%d>", name);
    Span(*property, name, equals, value, quote);
    *at = quote + 1;
    return true;
  }

  COsXmlImpl& m_impl;
  char* m_c;
  int m_n;
  int m_pos = 0;
  int m_depth = -1;
  Open m_open[OS_XML_MAX_DEPTH] = {};
};

bool IsLeadingSpace(char c) { return c == '\t' || c == ' ' || c == '\r' || c == '\n'; }

}  // namespace

// With a step of 100 the capacity goes 0, 100, 200, 400, 800, up to OS_XML_MAX_ATOMS. On failure
// the old array and its capacity are untouched.
bool COsXmlImpl::Grow(OsXmlAtom** atoms, int* allocated, int step) {
  // Doubling keeps a load linear in its atoms (each entry is copied a bounded number
  // of times); the step is the least growth, so small arrays still grow in its units.
  const long doubled = 2L * *allocated;
  const long wanted = doubled > static_cast<long>(*allocated) + step ? doubled : static_cast<long>(*allocated) + step;
  const int count = wanted > OS_XML_MAX_ATOMS ? OS_XML_MAX_ATOMS : static_cast<int>(wanted);
  // True once the capacity has reached the limit, so a full array at its maximum is reported like
  // a failed allocation.
  if (count <= *allocated) return false;
  auto* grown = static_cast<OsXmlAtom*>(
      OsMemAlloc(static_cast<uint32_t>(count * sizeof(OsXmlAtom)), __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  if (!grown) return false;
  if (*atoms) {
    memcpy(grown, *atoms, *allocated * sizeof(OsXmlAtom));
    OsMemFree(*atoms, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  }
  *atoms = grown;
  *allocated = count;
  return true;
}

// Keeps the arrays and the text copy for the next load. The cleared node stack leaves a null
// current node, which Dispatch answers with OS_STS_NOMORE.
void COsXmlImpl::ForgetDocument() {
  m_lAtomsInUse = 0;
  m_nDeclarationCount = 0;
  if (m_pAtoms) memset(m_pAtoms, 0, m_lAllocatedAtoms * sizeof(OsXmlAtom));
  if (m_pDeclarations) memset(m_pDeclarations, 0, m_nDeclarationCapacity * sizeof(OsXmlAtom));
  memset(m_apNodes, 0, sizeof m_apNodes);
  m_lCurrentNode = 0;
}

EOSSTS COsXmlImpl::Load(const char* text, long length) {
  // Whatever happens, the former document is gone.
  ForgetDocument();
  if (!text) return OS_XML_LOG(64, "a_szDocument is null..."), OS_STS_FAIL;
  if (length < kMinLength) return OS_XML_LOG(64, "a_lDocumentLength is too small..."), OS_STS_FAIL;
  // The scan stops one character past the limit, enough to tell a text that is too long. A
  // caller's length above the limit is still accepted when a NUL comes early enough.
  const size_t n = strnlen(text, static_cast<size_t>(length < OS_XML_MAX_DOCUMENT ? length : OS_XML_MAX_DOCUMENT + 1));
  if (n > static_cast<size_t>(OS_XML_MAX_DOCUMENT))
    return OS_XML_LOG(64, "a_lDocumentLength is too large...%ld", length), OS_STS_FAIL;
  if (static_cast<int>(n) >= m_nCopyCapacity) {
    if (m_pszCopy) OsMemFree(m_pszCopy, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    // Spare room lets a somewhat longer document reuse the copy next time.
    const int room = m_nGrowth < OS_XML_MAX_DOCUMENT ? m_nGrowth : static_cast<int>(OS_XML_MAX_DOCUMENT);
    m_nCopyCapacity = static_cast<int>(n) + room;
    m_pszCopy = static_cast<char*>(
        OsMemAlloc(static_cast<uint32_t>(m_nCopyCapacity) + 1, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
    if (!m_pszCopy) {
      // A zero capacity makes the next load allocate again and not write through the null pointer.
      m_nCopyCapacity = m_nCopyLength = 0;
      return OS_XML_LOG(64, "OsMemAlloc failed..."), OS_STS_NORESOURCE;
    }
  }
  size_t skip = 0;
  while (skip < n && IsLeadingSpace(text[skip])) ++skip;
  memcpy(m_pszCopy, text + skip, n - skip);
  m_pszCopy[n - skip] = '\0';
  m_nCopyLength = static_cast<int>(n - skip);
  // Also refuses a text of white space alone, whose copy is empty.
  bool ok = m_pszCopy[0] == '<';
  if (!ok) OS_XML_LOG(64, "XML abort...first char not <");
  if (ok) ok = Tokeniser(*this).Scan();
  if (!ok) {
    OsMemFree(m_pszCopy, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
    m_pszCopy = nullptr;
    m_nCopyCapacity = m_nCopyLength = 0;
    ForgetDocument();
    return OS_STS_FAIL;
  }
  // The first atom is an element, as properties are added only after their element. The pointer
  // stays good because no atom is added until the next load, which clears the node stack first.
  m_apNodes[0] = &m_pAtoms[0];
  m_lCurrentNode = 0;
  m_nState = OS_XML_STATE_LOADED;
  return OS_STS_SUCCESS;
}
