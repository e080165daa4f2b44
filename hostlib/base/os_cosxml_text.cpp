// The reader's free text helpers (single values by tag text, without a parse)
// and the atom dump.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmlimpl.h"
#include "hostlib/base/os_format.h"
#include "hostlib/base/os_handle.h"

namespace {

// Extracts, replaces and looks for single values in a text by plain string search on the tag text,
// and prints a loaded reader's atoms to stdout. The narrow and wide getters share one template,
// which picks the matching Length, Find, CDATA and log overloads by character type. The setter
// uses the narrow getter to learn the old value, then swaps the whole tagged text for a new one in
// the caller's buffer. Apart from the dump, which reads the reader's implementation object, the
// functions keep no state between calls.
constexpr size_t kSetTagRoom = 1024;
constexpr char kCdataOpen[] = "<![CDATA[";
constexpr size_t kCdataOpenLength = 9;
constexpr size_t kCdataCloseLength = 3;

size_t Length(const char* s) { return strlen(s); }
size_t Length(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

const char* Find(const char* text, const char* pattern) { return strstr(text, pattern); }
const char16_t* Find(const char16_t* text, const char16_t* pattern) {
  // An empty pattern matches at once, as with strstr; the return after the loop covers the case
  // where the text is empty too. The inner loop cannot run past the text, because its NUL differs
  // from every pattern character before n.
  const size_t n = Length(pattern);
  for (; *text; ++text) {
    size_t i = 0;
    while (i < n && text[i] == pattern[i]) ++i;
    if (i == n) return text;
  }
  return n == 0 ? text : nullptr;
}

bool StartsWithCdata(const char* value, size_t length) {
  // The length must cover both markers, 9 + 3 = 12 characters, before anything is compared. This
  // keeps memcmp inside the value and the caller's later subtraction of 12 from going below zero.
  return length >= kCdataOpenLength + kCdataCloseLength && memcmp(value, kCdataOpen, kCdataOpenLength) == 0;
}
bool StartsWithCdata(const char16_t* value, size_t length) {
  if (length < kCdataOpenLength + kCdataCloseLength) return false;
  for (size_t i = 0; i < kCdataOpenLength; ++i) {
    if (value[i] != static_cast<char16_t>(kCdataOpen[i])) return false;
  }
  return true;
}

void LogOverflow(const char* open, const char* xml) { OS_XML_LOG(64, "data overflow: %s %s", open, xml); }
void LogOverflow(const char16_t* open, const char16_t* xml) { OS_XML_LOG(64, "data overflow: %S %S", open, xml); }

// Both forms share one rule; out may be the document itself (an extraction in place).
template <class C>
bool GetTagValue(const C* xml, const C* open, const C* close, C* out, size_t size, bool cdata) {
  if (!xml || !open || !close || !out) {
    OS_XML_LOG(64, "xml>>> OsXmlGetTagValue: null argument...");
    return false;
  }
  const bool inPlace = out == xml;
  // Without a size nothing can be copied safely; only the in-place form is bounded by the document.
  if (!inPlace && size != 0) out[0] = 0;
  // Takes the first open text and the first close text after it. In "<a>12</a>" the value starts
  // at offset 3 and ends at 5, so length is 2. Nested tags of the same name are not counted.
  const C* start = Find(xml, open);
  const C* value = start ? start + Length(open) : nullptr;
  const C* end = value ? Find(value, close) : nullptr;
  if (!end) {
    if (inPlace) out[0] = 0;
    return false;
  }
  size_t length = static_cast<size_t>(end - value);
  // In place the CDATA markers are dropped whatever the flag says; a copy keeps them unless cdata
  // is set. "<![CDATA[x]]>" has 13 characters, of which 13 - 12 = 1 remains.
  if ((cdata || inPlace) && StartsWithCdata(value, length)) {
    value += kCdataOpenLength;
    length -= kCdataOpenLength + kCdataCloseLength;
  }
  // One character is kept for the terminator, so size 4 takes at most 3 characters. In place, size
  // 0 means no limit, because the value is shorter than the document that holds it.
  if ((!inPlace && size == 0) || (size != 0 && length >= size)) {
    // Log before emptying out: in place, out is the document that the line prints.
    LogOverflow(open, xml);
    if (inPlace || size != 0) out[0] = 0;
    return false;
  }
  // An empty value counts as a failure in place, while a copy of an empty value succeeds with an
  // empty string.
  if (inPlace && length == 0) {
    out[0] = 0;
    return false;
  }
  // In place, source and target lie in the same buffer and may overlap, which memcpy does not
  // allow.
  memmove(out, value, length * sizeof(C));
  out[length] = 0;
  return true;
}

void Print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string text = OsFormatStringV(format, ap);
  va_end(ap);
  // The finished text goes out through fputs, so a percent sign in a dumped name or value is not
  // taken as a format again.
  fputs(text.c_str(), stdout);
}

const char* TypeName(EOSXMLTYPE type) {
  static const char* const kNames[] = {"OS_XML_TYPE_UNDEFINED", "OS_XML_TYPE_TAG", "OS_XML_TYPE_PROPERTY",
                                       "OS_XML_TYPE_TEXT", "OS_XML_TYPE_LAST"};
  // The enum value is the index into kNames, so the table must keep the enum's order. The range
  // test catches a damaged atom before the table is read.
  return type >= OS_XML_TYPE_UNDEFINED && type <= OS_XML_TYPE_LAST ? kNames[type] : "<<invalid>>";
}

const void* Fn(OsXmlCallbackFunction function) { return reinterpret_cast<const void*>(function); }

void DumpCallbacks(const OsXmlCallbacks* c) {
  if (!c) return Print("pCallbacks=null\n");
  Print("pCallbacks=%s%p:\n", "0x", c);
  Print("\tpvObjectEnter=%s%p\tosxmlcallbackfunctionEnter=%s%p\n", "0x", c->pvObjectEnter, "0x",
        Fn(c->osxmlcallbackfunctionEnter));
  Print("\tpvObjectExit =%s%p\tosxmlcallbackfunctionExit =%s%p\n", "0x", c->pvObjectExit, "0x",
        Fn(c->osxmlcallbackfunctionExit));
  Print("\tpvObjectUnknown =%s%p\tosxmlcallbackfunctionUnknown =%s%p\n", "0x", c->pvObjectUnknown, "0x",
        Fn(c->osxmlcallbackfunctionUnknown));
  Print("\tpvObjectUnordered =%s%p\tosxmlcallbackfunctionUnordered =%s%p\n", "0x", c->pvObjectUnordered, "0x",
        Fn(c->osxmlcallbackfunctionUnordered));
  Print("\n\tpvNameArg=%s%p\n", "0x", c->pvNameArg);
}

}  // namespace

bool OsXmlGetTagValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szValue,
                      size_t a_lValue, bool a_blCdata) {
  return GetTagValue(a_szXml, a_szOpen, a_szClose, a_szValue, a_lValue, a_blCdata);
}

bool OsXmlGetTagValueW(const char16_t* a_szXml, const char16_t* a_szOpen, const char16_t* a_szClose,
                       char16_t* a_szValue, size_t a_lValue, bool a_blCdata) {
  return GetTagValue(a_szXml, a_szOpen, a_szClose, a_szValue, a_lValue, a_blCdata);
}

bool OsXmlSetTagValue(char* a_szXml, size_t a_lXml, const char* a_szOpen, const char* a_szClose,
                      const char* a_szValue) {
  char old[kSetTagRoom];
  // The old value is read with its CDATA markers, so that the search text built from it matches
  // the document exactly. It must fit 1024 bytes with its NUL. The getter also refuses null for
  // the other texts, before they reach the formatting below.
  if (!a_szValue || !OsXmlGetTagValue(a_szXml, a_szOpen, a_szClose, old, sizeof old, false)) return false;
  char from[kSetTagRoom];
  char to[kSetTagRoom];
  // The search text includes both tags, so the same value under another tag is left alone: for
  // "<id>5</id>" a 5 elsewhere does not match.
  if (SStrPrintf(from, sizeof from, "%s%s%s", a_szOpen, old, a_szClose) < 0) return false;
  if (SStrPrintf(to, sizeof to, "%s%s%s", a_szOpen, a_szValue, a_szClose) < 0) return false;
  // A replacement that does not fit the document's buffer is a failure, not a success.
  return SStrReplace(a_szXml, a_lXml, from, to, false) == OS_STS_SUCCESS;
}

bool OsXmlContains(const char* a_szText, const char* a_szPattern, long n) {
  if (!a_szText || !a_szPattern) return false;
  // A negative n searches up to the NUL; it must not reach the cast, which would turn it into a
  // huge count.
  return n >= 0 ? StrNstr(a_szText, a_szPattern, static_cast<size_t>(n)) != nullptr
                : strstr(a_szText, a_szPattern) != nullptr;
}

bool OsXmlContainsBoth(const char* a_szText, const char* a_szPatternA, const char* a_szPatternB, long n) {
  // Each pattern is searched on its own, so order does not matter and they may overlap: "ab" and
  // "bc" are both found in "abc".
  return OsXmlContains(a_szText, a_szPatternB, n) && OsXmlContains(a_szText, a_szPatternA, n);
}

void COsXml::DumpAtoms() {
  if (!m_posxmlimpl) return OsHandleMissing(OS_XML_SOURCE, __LINE__, 64, "xml>>> m_posxmlimpl is null...");
  const COsXmlImpl& impl = *m_posxmlimpl;
  const std::string dashes(55, '-');
  Print("pod.m_lAllocatedAtoms=%d\n", impl.m_lAllocatedAtoms);
  Print("pod.m_lAtomsInUse=%d\n", impl.m_lAtomsInUse);
  for (int i = 0; i < impl.m_lAtomsInUse; ++i) {
    const OsXmlAtom& atom = impl.m_pAtoms[i];
    Print("\nAtom %d:\n%s\n", i, dashes.c_str());
    Print("OsXmlAtom : this=0x%p\n", &atom);
    Print("eosxmltype=%s\n", TypeName(atom.eosxmltype));
    Print("lDepth=%d lIndex=%d\n", atom.lDepth, atom.lIndex);
    if (impl.m_pszCopy) {
      // szName and szData are offsets into the reader's copy, not pointers. The precision stops
      // the output at the atom's length, since the document may run on after it.
      Print("szName,lName=%d,%d \"%.*s\"\n", atom.szName, atom.lName, atom.lName, impl.m_pszCopy + atom.szName);
      Print("szData,lData=%d,%d \"%.*s\"\n", atom.szData, atom.lData, atom.lData, impl.m_pszCopy + atom.szData);
    } else {
      Print("szName,lName=%d (szData=null)\n", atom.szName);
      Print("szData,lData=%d (szData=null)\n", atom.szData);
    }
    DumpCallbacks(atom.pCallbacks);
    Print("%s\n\n", dashes.c_str());
  }
  fflush(stdout);
}
