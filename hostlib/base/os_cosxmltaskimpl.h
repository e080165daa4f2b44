#pragma once
// Inside of the task builder, shared by the files of the os_cosxmltask unit.
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_logline.h"

// Every file of the unit logs under the unit's own source name.
#define OS_XMLTASK_SOURCE "os_cosxmltask.cpp"
#define OS_XMLTASK_LOG(level, ...) OS_LOG_AT(OS_XMLTASK_SOURCE, level, __VA_ARGS__)
// A refused write: one level-64 line and the sticky error flag (an expression,
// so a void function can return it).
#define OS_XMLTASK_FAIL(impl, ...) (OS_XMLTASK_LOG(64, __VA_ARGS__), static_cast<void>((impl)->m_blError = true))

// One piece of a line: a text and its length.
struct OsXmlTaskPiece {
  const char* text;
  size_t length;
};

class COsXmlTaskImpl {
 public:
  COsXmlTaskImpl(const char* blockName, uint32_t size);
  ~COsXmlTaskImpl();

  // The text buffer: the heap block, or the calling thread's named block; null when none.
  char* Buffer();
  void Reset();
  // Appends tabs TABs and the pieces when they and a NUL fit; otherwise logs
  // "xmltask>>> overflow...", sets the error flag, writes nothing and returns false.
  [[nodiscard]] bool Append(uint32_t tabs, const OsXmlTaskPiece* pieces, size_t count);
  // "%020d" of value over the 20 characters at offset (which must lie inside the text).
  void WriteField(int offset, int value);
  // Whether a header field of exactly 20 characters, closed by "'", starts at offset;
  // otherwise logs, sets the error flag and answers false.
  [[nodiscard]] bool FieldWritable(const char* buffer, int offset);

  void BeginRoot(const char* name, int depth);
  void EndRoot(const char* name);
  void BeginTask(int taskId, int replyId, const char* status);
  void SetField(int offset, int value, const char* negativeMessage);
  void UpdateBytes();
  void OpenTag(const char* name, int depth);
  void ValueLine(const char* name, const char* value, bool inlineElement, bool cdata);
  void CloseTag(const char* name);
  void EndTask();
  void InsertText(const char* text, uint32_t length, int indent);
  int LoadTask(const char* text);

  char* m_pszBuffer = nullptr;  // heap buffer; null for a named builder
  int m_nPosition = 0;
  int m_nBytesField = 0;
  int m_nIdField = 0;
  int m_nReplyField = 0;
  bool m_blBegun = false;
  bool m_blOpen = false;
  char m_szBlockName[64] = {};
  uint32_t m_u32Capacity = 0;
  uint32_t m_u32Depth = 0;
  bool m_blError = false;
  uint32_t m_u32RootDepth = 0;  // depth of a plain document's root, where EndRoot closes it

  // Whether depth TABs can stand in the buffer at all.
  bool Indentable(uint32_t depth) const { return depth < m_u32Capacity; }

 private:
  [[nodiscard]] bool Indent(char* work, size_t size, int indent);
};
