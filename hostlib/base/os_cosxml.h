#pragma once
// The XML reader of the library. It accepts a small dialect (elements,
// attributes in single quotes, CDATA sections, <?...?> declarations), turns a
// private copy of the text into a flat array of atoms in document order in one
// pass, and lets the caller move a current node over them with a small node
// stack. Names and values are spans of the copy, handed out as they stand:
// entities are never decoded, an element's value is its raw content (child
// markup included) or the content of its CDATA section.
//
// Reads without a loaded document answer 1 after "Must call COsXmlImpl::Load
// first...", reads without a current node 6, reads into a buffer too small 2
// (never writing past it).
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"

class COsXml;
class COsXmlImpl;

enum EOSXMLTYPE : int32_t {
  OS_XML_TYPE_UNDEFINED = 0,  // an unused entry
  OS_XML_TYPE_TAG = 1,        // an element
  OS_XML_TYPE_PROPERTY = 2,   // an attribute or a declaration property
  OS_XML_TYPE_TEXT = 3,       // defined, never produced
  OS_XML_TYPE_LAST = 4,
};

// The one argument of every template handler.
struct OsXmlCallback {
  void* pvObject;
  COsXml* posxml;
  int lLevel;
  char* szNodeName;
  char* szNodeValue;
  void* pvNameArg;
  void* pvArg;
};
typedef EOSSTS (*OsXmlCallbackFunction)(OsXmlCallback* a_posxmlcallback);

// The handlers bound to one template element; a kind is present when its object is not null.
struct OsXmlCallbacks {
  void* pvObjectEnter;
  OsXmlCallbackFunction osxmlcallbackfunctionEnter;
  void* pvObjectExit;
  OsXmlCallbackFunction osxmlcallbackfunctionExit;
  void* pvObjectUnknown;
  OsXmlCallbackFunction osxmlcallbackfunctionUnknown;
  void* pvObjectUnordered;
  OsXmlCallbackFunction osxmlcallbackfunctionUnordered;
  void* pvNameArg;
};

// One element or property. Offsets and lengths refer to the reader's copy.
struct OsXmlAtom {
  EOSXMLTYPE eosxmltype;
  int lDepth;  // root 0; an attribute carries its element's depth, a declaration property 0
  int lIndex;  // index in its array
  int szName;
  int lName;
  int szData;  // element: first character after the start tag (or "<![CDATA["); property: after the quote
  int lData;
  OsXmlCallbacks* pCallbacks;
};

// Reader states.
constexpr int OS_XML_STATE_FREE = 1;
constexpr int OS_XML_STATE_LOADED = 2;
constexpr int OS_XML_STATE_SKIPPED = 3;
// Levels of element nesting and of the node stack.
constexpr int OS_XML_MAX_DEPTH = 64;
// The largest document the reader takes, and the most atoms one document may make,
// so every offset stays a 32-bit number.
constexpr long OS_XML_MAX_DOCUMENT = 64L * 1024 * 1024;
constexpr int OS_XML_MAX_ATOMS = 4 * 1024 * 1024;

class COsXml {
 public:
  COsXml();
  ~COsXml();
  COsXml(const COsXml&) = delete;
  COsXml& operator=(const COsXml&) = delete;

  // 0 loaded (current node: the root), 1 refused, 2 out of memory. A failed
  // load leaves no document.
  EOSSTS DocumentLoad(const char* a_szDocument);
  // The same for a text of given length; characters after a NUL within it are ignored.
  EOSSTS DocumentLoad(const char* a_szDocument, long a_lDocumentLength);
  void DocumentFree();
  int GetState();
  EOSSTS SetSkip();
  int GetAtomCount();
  // A step of 256 or more becomes the growth step; returns the former step.
  int SetGrowth(int step);
  int SetTemplateGrowth(int step);

  EOSSTS NodeRoot();
  EOSSTS NodePush();
  EOSSTS NodePop();
  EOSSTS NodeNext();
  EOSSTS NodeChild();
  EOSSTS NodeGetName(char* a_szName, long a_lName);
  EOSSTS NodeGetValue(char* a_szValue, long a_lValue);
  // A property matches when the requested name begins with the property's name.
  EOSSTS NodeGetProperty(const char* a_szProperty, char* a_szValue, long a_lValue);
  EOSSTS NodeGetValueOffset(long* a_plOffset, long* a_plSize);
  int NodeGetDepth();
  EOSSTS DeclarationGetProperty(const char* a_szProperty, char* a_szValue, long a_lValue);
  // Prints every atom to standard output.
  void DumpAtoms();

  // Dispatching: a template mirrors the expected document; its elements name handlers
  // as 'object.function' in the attributes enter, exit, unknown and unordered, and may
  // carry a user value. Objects are registered first (the texts are kept, not copied);
  // DispatchLoad binds every handler once, through the handler registry ("Class_Function"
  // of the object's class); Dispatch walks the document from its current node and calls
  // the handlers in document order.
  EOSSTS DispatchAddObject(const char* a_szObjectName, const char* a_szClassName, void* a_pvDispatchObj);
  // Without a module the program's own (OsCfgModuleHandle) is used.
  EOSSTS DispatchLoad(const char* a_szTemplate);
  EOSSTS DispatchLoad(const char* a_szTemplate, long a_lTemplateLength);
  EOSSTS DispatchLoad(const char* a_szTemplate, void* a_pvModule);
  EOSSTS DispatchLoad(const char* a_szTemplate, long a_lTemplateLength, void* a_pvModule);
  // 0, a handler's non-zero status, 1 without template or document, 6 without a current node.
  // The walk leaves the node stack as it found it. While it runs, handlers may read and
  // move through the document; Dispatch, DispatchLoad, DispatchClear, DocumentLoad and
  // DocumentFree on the same reader are refused with a level-64 line (status 1).
  EOSSTS Dispatch(void* a_pvArg);
  EOSSTS DocumentLoadAndDispatch(const char* a_szDocument, void* a_pvArg);
  EOSSTS DocumentLoadAndDispatch(const char* a_szDocument, long a_lDocumentLength, void* a_pvArg);
  // Forgets the template, its handlers and the registered objects: 0, or 1 from a handler.
  EOSSTS DispatchClear();

 private:
  friend struct OsXmlInspect;
  COsXmlImpl* m_posxmlimpl;
};

// The text between the first open tag and the next close tag after it, copied
// with a NUL into out (size bytes, required). With the CDATA flag a CDATA
// wrapper is removed. out may be the document itself: the value is then moved
// to its start (the wrapper always removed; any failure or an empty value
// leaves the document empty and gives false).
[[nodiscard]] bool OsXmlGetTagValue(const char* a_szXml, const char* a_szOpen, const char* a_szClose, char* a_szValue,
                                    size_t a_lValue, bool a_blCdata);
// The UTF-16 twin; size in UTF-16 units.
[[nodiscard]] bool OsXmlGetTagValueW(const char16_t* a_szXml, const char16_t* a_szOpen, const char16_t* a_szClose,
                                     char16_t* a_szValue, size_t a_lValue, bool a_blCdata);
// Replaces the first value between the tags (old value under 1,024 characters)
// in a document of size bytes; true when replaced. The new value is not escaped.
[[nodiscard]] bool OsXmlSetTagValue(char* a_szXml, size_t a_lXml, const char* a_szOpen, const char* a_szClose,
                                    const char* a_szValue);
// Whether pattern occurs in text; n >= 0 searches only its first n characters.
bool OsXmlContains(const char* a_szText, const char* a_szPattern, long n);
// Whether both occur (b is searched first), with the same limit.
bool OsXmlContainsBoth(const char* a_szText, const char* a_szPatternA, const char* a_szPatternB, long n);

// Packed tokens: a compact byte stream of an element tree. Each token starts with a
// byte whose low four bits are its kind; a dictionary token is a little-endian 16-bit
// word with the kind in bits 0-3 and a dictionary offset (0-4,095) in bits 4-15.
// A dictionary is NUL-terminated texts ended by an empty text; an entry is named by
// the offset of its first character.
enum EOSXMLPACKTOKEN : uint8_t {
  OS_XML_PACKTOKEN_TAG = 0,  // name, NUL: an element with child elements
  OS_XML_PACKTOKEN_TAG_DICT = 1,
  OS_XML_PACKTOKEN_LEAF = 2,  // name, NUL: an element without; its value follows
  OS_XML_PACKTOKEN_LEAF_DICT = 3,
  OS_XML_PACKTOKEN_TAG_END = 4,
  OS_XML_PACKTOKEN_STRING = 5,  // text, NUL
  OS_XML_PACKTOKEN_STRING_DICT = 6,
  OS_XML_PACKTOKEN_UINT8 = 7,  // 1 to 4 bytes, little-endian
  OS_XML_PACKTOKEN_UINT16 = 8,
  OS_XML_PACKTOKEN_UINT24 = 9,
  OS_XML_PACKTOKEN_UINT32 = 10,
  OS_XML_PACKTOKEN_INT8 = 11,  // the low bytes of a negative number
  OS_XML_PACKTOKEN_INT16 = 12,
  OS_XML_PACKTOKEN_INT24 = 13,
  OS_XML_PACKTOKEN_INT32 = 14,
};
// Names of this many characters or more are refused by both directions.
constexpr size_t OS_XML_PACK_NAME = 64;

// Packs the element tree under the root (attributes, declarations and text outside
// leaves are not carried). false only for a null out or outLength ("null arg...");
// otherwise true, with *out the stream (a tracked block, freed with OsMemFree) and
// *outLength its length, or null and 0 when packing failed (a level-1 line says why).
// A value is a number token only when it is wholly a signed 32-bit decimal number.
bool OsXmlPack(uint8_t** out, uint32_t* outLength, const char* xml, const char* dictionary);
// Unpacks a stream into TAB-indented XML text (a tracked block of 65,536 bytes).
// false, with *out null, for a damaged stream: a token past the end, a name of 64
// characters or more, an eleventh open element, a dictionary token without a
// dictionary or beyond its end, a kind above 14, an end without an open element, or
// a text that does not fit.
bool OsXmlUnpack(char** out, const uint8_t* stream, uint32_t length, const char* dictionary, int indentation);
