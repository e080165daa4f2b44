// The task builder's text operations: inserting ready-made text and loading an
// existing envelope for in-place field updates.
#include <cstdlib>
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltask.h"
#include "hostlib/base/os_cosxmltaskimpl.h"

namespace {

constexpr int kMaxIndent = 14;
constexpr size_t kIndentRoom = 8192;

// Offset of the 20-character field after key, or 0 when the text has no such field.
int FieldAfter(const char* text, int length, const char* key) {
  const char* hit = strstr(text, key);
  if (!hit) return 0;
  const int offset = static_cast<int>(hit - text + strlen(key));
  return offset + OS_XMLTASK_FIELD_WIDTH <= length ? offset : 0;
}

}  // namespace

// Re-indents work in place by indent TABs (removes them when negative) and cuts
// it after its last LF. false when the result does not fit size.
bool COsXmlTaskImpl::Indent(char* work, size_t size, int indent) {
  const int k = abs(indent) < kMaxIndent ? abs(indent) : kMaxIndent;
  char tabs[kMaxIndent + 1] = {};
  memset(tabs, '\t', k);
  char lineTabs[kMaxIndent + 2] = "\n";
  SStrCat(lineTabs, sizeof lineTabs, tabs);
  if (indent < 0) {
    if (SStrReplace(work, size, lineTabs, "\n", true) == OS_STS_FAIL) return false;
    // The first line has no LF before it: take its TABs off in front of its first character.
    const char* first = work + strspn(work, "\t");
    if (*first && *first != '\n') {
      char from[kMaxIndent + 2] = {};
      SStrCpy(from, sizeof from, tabs);
      const char to[2] = {*first, '\0'};
      SStrCat(from, sizeof from, to);
      if (SStrReplace(work, size, from, to, false) == OS_STS_FAIL) return false;
    }
  } else {
    if (SStrReplace(work, size, "\n", lineTabs, true) == OS_STS_FAIL) return false;
    if (work[0] != '\n') {
      const size_t length = strlen(work);
      if (length + k >= size) return false;
      memmove(work + k, work, length + 1);
      memset(work, '\t', k);
    }
  }
  // Whatever follows the last LF (the TABs the replacement put there) is dropped.
  if (char* last = strrchr(work, '\n')) last[1] = '\0';
  return true;
}

void COsXmlTaskImpl::InsertText(const char* text, uint32_t length, int indent) {
  if (!text) return OS_XMLTASK_FAIL(this, "xmltask>>> a_pszName is null...");
  if (!m_blBegun) return OS_XMLTASK_FAIL(this, "xmltask>>> out of order...");
  const size_t textLength = length ? strnlen(text, length) : strlen(text);
  const char* source = text;
  size_t sourceLength = textLength;
  char* work = nullptr;
  if (textLength && indent) {
    // Room for a full indent on every line, so a long text is never half re-indented.
    size_t lines = 1;
    for (size_t i = 0; i < textLength; ++i) lines += text[i] == '\n';
    const size_t size = textLength + lines * kMaxIndent + kIndentRoom;
    if (size <= UINT32_MAX) {
      work = static_cast<char*>(
          OsMemAlloc(static_cast<uint32_t>(size), __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
    }
    if (!work) return OS_XMLTASK_FAIL(this, "xmltask>>> OsMemAlloc failed...");
    memcpy(work, text, textLength);
    work[textLength] = '\0';
    if (!Indent(work, size, indent)) {
      OsMemFree(work, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
      return OS_XMLTASK_FAIL(this, "xmltask>>> overflow...");
    }
    source = work;
    sourceLength = strlen(work);
  }
  if (sourceLength && source[0] == '\n') {
    ++source;
    --sourceLength;
  }
  const OsXmlTaskPiece piece = {source, sourceLength};
  if (Append(0, &piece, 1)) {
    char* buffer = Buffer();
    if (m_nPosition > 0 && buffer[m_nPosition - 1] == '\t') buffer[--m_nPosition] = '\0';
  }
  if (work) OsMemFree(work, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
}

int COsXmlTaskImpl::LoadTask(const char* text) {
  char* buffer = Buffer();
  if (!buffer) {
    OS_XMLTASK_FAIL(this, "GetXmlTaskBuffer failed...");
    return OS_STS_FAIL;
  }
  Reset();
  if (!text) {
    OS_XMLTASK_FAIL(this, "xmltask>>> a_szTask is null...");
    return OS_STS_FAIL;
  }
  const size_t length = strlen(text);
  if (length >= m_u32Capacity) {
    OS_XMLTASK_FAIL(this, "xmltask>>> overflow...");
    return OS_STS_FAIL;
  }
  memcpy(buffer, text, length);
  m_nPosition = static_cast<int>(length);
  m_nIdField = FieldAfter(buffer, m_nPosition, "id='");
  m_nReplyField = FieldAfter(buffer, m_nPosition, "reply='");
  m_nBytesField = FieldAfter(buffer, m_nPosition, "bytes='");
  return OS_STS_SUCCESS;
}
