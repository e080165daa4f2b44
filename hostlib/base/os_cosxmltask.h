#pragma once
// Builder of the XML texts the host sends as commands, chiefly the task envelope:
//
//   <task bytes='NNNNNNNNNNNNNNNNNNNN' id='NNNNNNNNNNNNNNNNNNNN' reply='NNNNNNNNNNNNNNNNNNNN'>\n
//   \t<element>\n ... </task>\n
//
// The 91-byte header holds three 20-digit zero-padded fields that receivers find
// by position and patch in place, so the text is a wire format and is written
// byte for byte: TAB per level, LF per line, names and values exactly as given
// (no escaping; a caller that writes outside text escapes it first).
//
// Writing calls return nothing: every misuse is logged at level 64 and sets a
// sticky error flag (GetError); no write ever passes the buffer's end.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_types.h"

class COsXmlTaskImpl;

// Offsets and widths of the envelope's header.
constexpr int OS_XMLTASK_HEADER_LENGTH = 91;
constexpr int OS_XMLTASK_BYTES_FIELD = 13;
constexpr int OS_XMLTASK_ID_FIELD = 39;
constexpr int OS_XMLTASK_REPLY_FIELD = 68;
constexpr int OS_XMLTASK_FIELD_WIDTH = 20;
// The smallest text buffer a builder has.
constexpr uint32_t OS_XMLTASK_MIN_CAPACITY = 65536;

class COsXmlTask {
 public:
  // blockName null or empty: the text lives in one tracked heap block of
  // max(size, 65,536) bytes. Otherwise each thread gets its own named block of
  // the memory manager under that name (1 to 63 characters).
  COsXmlTask(const char* blockName, uint32_t size);
  ~COsXmlTask();
  COsXmlTask(const COsXmlTask&) = delete;
  COsXmlTask& operator=(const COsXmlTask&) = delete;

  // Empties the builder: positions, flags, depth and error cleared, buffer zero-filled.
  void Reset();
  // A plain document without envelope: depth TABs, "<name>", LF.
  void BeginRoot(const char* a_pszName, int depth);
  // Closes the plain document; the terminating NUL is then counted in GetLength.
  void EndRoot(const char* a_pszName);
  // Resets and writes the 91-byte header; non-zero ids are written at once, a
  // non-empty status adds <reportstatus><status>status</status></reportstatus>.
  void BeginTask(int taskId, int replyId, const char* status);
  // Patch the 20-digit fields in place; the position never moves.
  void SetId(int a_nTaskId);
  void SetReply(int a_nReplyId);
  void UpdateBytes();

  // depth must be the current depth + 1.
  void OpenTag(const char* a_pszName, int depth);
  // One value line inside the open element; inline: no TABs, no open element needed.
  void AddElement(const char* a_pszName, const char* a_pszValue, bool inlineElement);
  void AddElementCdata(const char* a_pszName, const char* a_pszValue);
  // CDATA form when the value holds "<" or ">", plain form otherwise.
  void AddElementAuto(const char* a_pszName, const char* a_pszValue);
  void AddElementNumber(const char* a_pszName, int value, bool inlineElement);
  void AddElementDouble(const char* a_pszName, double value, bool inlineElement);
  // The address as 16 lower-case hex digits.
  void AddElementPointer(const char* a_pszName, const void* value);
  // Appends a ready-made text (length 0: up to its NUL), re-indented by indent
  // TABs (negative: removed), at most 14 levels.
  void InsertText(const char* text, uint32_t length, int indent);
  void CloseTag(const char* a_pszName);
  // Appends "</task>" LF and writes the total length into the bytes field.
  void EndTask();

  // The text (a named builder: the calling thread's block); null without one.
  char* GetBuffer();
  int GetLength();
  // Takes a finished envelope for in-place field updates: 0, or 1 when there is
  // no buffer or the text does not fit (the builder is then left reset).
  EOSSTS LoadTask(const char* a_szTask);
  // The sticky error flag, cleared when asked.
  bool GetError(bool clear);

 private:
  COsXmlTaskImpl* m_posxmltaskimpl;
};

// Outside text for a value of an XML text the host writes. The readers of these texts
// decode no entity reference and read a CDATA section as it stands, so values are
// filtered rather than escaped: control characters are removed, and "]]>" from a CDATA
// value or '<', '&' and '>' from a plain one (a trace line says so), so the text stays
// well-formed XML; anything else is copied byte for byte, cut at size. Returns the
// number of bytes removed or cut.
size_t OsXmlTaskFilterValue(char* dest, size_t size, const char* value, bool cdata);

// Constant replies that stand in for a reply a device library did not give.
// Each is an envelope with zero ids, one status report and no LF after "</task>".
const char* OsXmlTaskReplySuccess();
const char* OsXmlTaskReplyFail();
const char* OsXmlTaskReplyBusy();
const char* OsXmlTaskReplyDisconnected();
const char* OsXmlTaskReplyNotAvailable();
const char* OsXmlTaskReplyNotOwner();

// The header fields of a task text ("<task " at its very start, the field within
// its first 256 characters), read as unsigned 64-bit decimal numbers. true and
// the value, or false with the output untouched.
[[nodiscard]] bool OsXmlTaskGetId(const char* a_szXml, uint64_t* a_pu64Id);
[[nodiscard]] bool OsXmlTaskGetReply(const char* a_szXml, uint64_t* a_pu64Reply);
[[nodiscard]] bool OsXmlTaskGetBytes(const char* a_szXml, uint64_t* a_pu64Bytes);
