#pragma once
// One JSON document in memory: a tolerant reader (names unquoted, single-quoted or
// opened by a backslash and a quote; escapes checked, never decoded), lookups by dotted
// key path, a dump, a tagged text, and an optional edit list written back out as
// indented text. The document stays as UTF-16 text; each node records where its name
// and value lie in it, and a value becomes UTF-8 only when asked for.
//
// Outside input may nest objects and arrays at most kOsJsonMaxDepth levels deep; a
// deeper document fails to load, so no walk of the tree meets a deeper one.
#include <cstdint>

class COsJsonImpl;

enum EOSJSONTYPE : int32_t {
  OS_JSONTYPE_NONE = 0,
  OS_JSONTYPE_ARRAY = 1,
  OS_JSONTYPE_OBJECT = 2,
  OS_JSONTYPE_STRING = 3,
  OS_JSONTYPE_BOOLEAN = 4,
  OS_JSONTYPE_NUMBER = 5,
  OS_JSONTYPE_NULL = 6,
};

constexpr int32_t kOsJsonMaxDepth = 512;
// The edit-list writer's buffer, in UTF-16 units (its terminator included).
constexpr int32_t kOsJsonEditUnits = 65536;

class COsJson {
 public:
  COsJson();
  ~COsJson();
  COsJson(const COsJson&) = delete;
  COsJson& operator=(const COsJson&) = delete;

  // Drops the previous document and reads text (null: an empty document, true). On
  // failure *stop (may be null) gets the position, in UTF-16 units, where reading
  // stopped, and nothing stays loaded. build: also make the edit list (an empty one
  // after a failure).
  [[nodiscard]] bool Load(const char* text, int32_t* stop, bool build);
  // The UTF-8 text of the value under path ("a.b[2].c"; empty: the whole document).
  // Strings come without their delimiters, escapes as written; objects and arrays as
  // written. A null buffer with size 0 only tells whether the key exists. report: log a
  // missing key. *length: bytes written, or when nothing was written a size that always
  // suffices.
  [[nodiscard]] bool GetValue(const char* path, char* buffer, int32_t size, int32_t* type, bool report,
                              int32_t* length);
  // Every node as a line at level 1; print: also to standard output.
  void Dump(bool print);
  // The tree as tags ("<o:name>...</o:name>"); *out is allocated (OsMemFree).
  [[nodiscard]] bool MakeXml(char** out);
  // Walks the edit list's top level for the path's parts and adds nothing.
  [[nodiscard]] bool EditAdd(const char* path, const void* unused1, const void* unused2, const void* unused3);
  void EditClear();
  // The edit list as indented text into *text (kOsJsonEditUnits units; null: allocated
  // here, OsMemFree). false when it does not fit; the text written so far stays.
  [[nodiscard]] bool EditMakeString(char16_t** text);

 private:
  COsJsonImpl* m_posjsonimpl;
};
