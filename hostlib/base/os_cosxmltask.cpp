// The task builder: the handle, the buffer and the line writers.
#include "hostlib/base/os_cosxmltask.h"

#include <climits>
#include <cstring>

#include "hostlib/base/os_cosmem.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/base/os_cosxmltaskimpl.h"
#include "hostlib/base/os_handle.h"

// Writes XML task texts line by line into one flat buffer, a heap block or a named block of the
// calling thread. BeginTask or BeginRoot resets everything and starts a text, OpenTag, ValueLine
// and CloseTag fill it while a depth counter checks the nesting, and EndTask or EndRoot finishes
// it. The lines go through Append, which checks the room before it copies. Failures set an error
// flag instead of being returned, and a new Begin call clears it, so read GetError before starting
// the next text. The public class forwards to the implementation object.
#define IMPL_CHECK(fallback) OS_IMPL_CHECK(m_posxmltaskimpl, 64, "m_posxmltaskimpl is null...", fallback)

namespace {

constexpr char kHeader[] =
    "<task bytes='####################' id='00000000000000000000' reply='00000000000000000000'>\n";
// The field offsets follow from this text: 13 characters precede the bytes digits, 13 + 20 + 6 =
// 39 is the id field, 39 + 20 + 9 = 68 the reply field, and 68 + 20 + 3 = 91 the length. Changing
// the header means changing those constants as well.
static_assert(sizeof(kHeader) - 1 == OS_XMLTASK_HEADER_LENGTH, "the header is 91 bytes");

// Measures the text without a null check, so callers test names and values first.
OsXmlTaskPiece Piece(const char* text) { return {text, strlen(text)}; }

}  // namespace

COsXmlTaskImpl::COsXmlTaskImpl(const char* blockName, uint32_t size) {
  m_u32Capacity = size > OS_XMLTASK_MIN_CAPACITY ? size : OS_XMLTASK_MIN_CAPACITY;
  if (blockName && *blockName) {
    // The array must also hold the NUL, hence >=. A refused name returns before the heap
    // allocation, so the builder does not fall back to a heap block.
    if (strlen(blockName) >= sizeof m_szBlockName) {
      OS_XMLTASK_FAIL(this, "xmltask>>> block name too long...<%.64s>", blockName);
      return;
    }
    // A named builder allocates nothing here; its block is requested when Buffer is called.
    SStrCpy(m_szBlockName, sizeof m_szBlockName, blockName);
    return;
  }
  // Positions are ints; a larger buffer could not be addressed.
  if (m_u32Capacity <= INT_MAX) {
    m_pszBuffer = static_cast<char*>(OsMemAlloc(m_u32Capacity, __FILE__, __LINE__, OS_MEMFLAG_LOG, true, nullptr));
  }
  if (!m_pszBuffer) OS_XMLTASK_FAIL(this, "OsMemAlloc failed");
}

COsXmlTaskImpl::~COsXmlTaskImpl() {
  if (m_pszBuffer) OsMemFree(m_pszBuffer, __FILE__, __LINE__, OS_MEMFLAG_LOG, true);
  if (m_szBlockName[0] && g_posmem) g_posmem->ThreadSafeFree(m_szBlockName, __FILE__, __LINE__, OS_MEMFLAG_LOG);
}

// A named block is requested anew on each call because it depends on the calling thread, so do not
// cache the pointer across threads. The position, depth and flags stay in this object whichever
// block is returned.
char* COsXmlTaskImpl::Buffer() {
  if (!m_szBlockName[0]) return m_pszBuffer;
  if (!g_posmem) return nullptr;
  return static_cast<char*>(
      g_posmem->ThreadSafeAlloc(m_szBlockName, m_u32Capacity, __FILE__, __LINE__, OS_MEMFLAG_LOG));
}

void COsXmlTaskImpl::Reset() {
  // A field offset of 0 means that the text has no such field; FieldWritable and EndTask rely on
  // this.
  m_nPosition = m_nBytesField = m_nIdField = m_nReplyField = 0;
  m_blBegun = m_blOpen = m_blError = false;
  m_u32Depth = m_u32RootDepth = 0;
  if (char* buffer = Buffer()) memset(buffer, 0, m_u32Capacity);
}

// Writes all pieces or none: the total is summed and checked before the first byte is copied, so a
// refused line leaves the text and the position as they were.
bool COsXmlTaskImpl::Append(uint32_t tabs, const OsXmlTaskPiece* pieces, size_t count) {
  char* buffer = Buffer();
  if (!buffer) {
    OS_XMLTASK_FAIL(this, "xmltask>>> GetXmlTaskBuffer failed...");
    return false;
  }
  size_t total = tabs;
  for (size_t i = 0; i < count; ++i) total += pieces[i].length;
  // The >= keeps a byte for the NUL. With 65536 bytes and position 65000, a line of 535 bytes fits
  // and one of 536 is refused. The next Append overwrites that NUL.
  if (static_cast<size_t>(m_nPosition) + total >= m_u32Capacity) {
    OS_XMLTASK_FAIL(this, "xmltask>>> overflow...");
    return false;
  }
  char* at = buffer + m_nPosition;
  memset(at, '\t', tabs);
  at += tabs;
  for (size_t i = 0; i < count; ++i) {
    memcpy(at, pieces[i].text, pieces[i].length);
    at += pieces[i].length;
  }
  *at = '\0';
  m_nPosition += static_cast<int>(total);
  return true;
}

void COsXmlTaskImpl::WriteField(int offset, int value) {
  char digits[32];
  // 42 becomes eighteen zeros and "42". Only the 20 digits are copied, not the NUL, so the quote
  // after the field survives. The caller must have made sure that the buffer exists and the field
  // lies within it.
  SStrPrintf(digits, sizeof digits, "%020d", value);
  memcpy(Buffer() + offset, digits, OS_XMLTASK_FIELD_WIDTH);
}

void COsXmlTaskImpl::BeginRoot(const char* name, int depth) {
  Reset();
  if (!name) return OS_XMLTASK_FAIL(this, "xmltask>>> a_pszName is null...");
  if (depth < 0) return OS_XMLTASK_FAIL(this, "xmltask>>> depth error...%d, must be 0 or more", depth);
  // Every level is a TAB in the buffer: a deeper root could never be written, and the
  // depths counted from it could run past the largest int.
  if (!Indentable(static_cast<uint32_t>(depth)))
    return OS_XMLTASK_FAIL(this, "xmltask>>> depth error...%d, must be below %u", depth, m_u32Capacity);
  const OsXmlTaskPiece line[] = {Piece("<"), Piece(name), Piece(">\n")};
  (void)Append(static_cast<uint32_t>(depth), line, 3);  // an overflow sets the task's error flag
  // Set even when the line overflowed, so that the calls that follow are still checked for order;
  // the error flag reports the loss.
  m_blBegun = true;
  m_u32Depth = m_u32RootDepth = static_cast<uint32_t>(depth);
  // A root at depth 0 takes indented value lines only after an OpenTag; a deeper root accepts them
  // directly, one level below itself.
  m_blOpen = depth != 0;
}

void COsXmlTaskImpl::EndRoot(const char* name) {
  // The root closes only at its own depth: with a child open the document would not balance.
  if (!m_blBegun || (m_blOpen && m_u32Depth == 0) || m_u32Depth != m_u32RootDepth)
    return OS_XMLTASK_FAIL(this, "xmltask>>> out of order...");
  if (!name) return OS_XMLTASK_FAIL(this, "xmltask>>> a_pszName is null...");
  const OsXmlTaskPiece line[] = {Piece("</"), Piece(name), Piece(">\n")};
  // A plain document is handed over with its terminator counted.
  if (Append(m_u32Depth, line, 3)) ++m_nPosition;
  m_blBegun = m_blOpen = false;
  m_u32Depth = 0;
}

void COsXmlTaskImpl::BeginTask(int taskId, int replyId, const char* status) {
  Reset();
  const OsXmlTaskPiece header[] = {{kHeader, OS_XMLTASK_HEADER_LENGTH}};
  // Without a header m_blBegun stays false, so later tags and values are refused too.
  if (!Append(0, header, 1)) return;
  m_nBytesField = OS_XMLTASK_BYTES_FIELD;
  m_nIdField = OS_XMLTASK_ID_FIELD;
  m_nReplyField = OS_XMLTASK_REPLY_FIELD;
  m_blBegun = true;
  // Zero ids need no write, as the header already holds zeros. The position is past the header by
  // now, which FieldWritable requires.
  if (taskId != 0) SetField(m_nIdField, taskId, "xmltask>>> a_nTaskId is negative...");
  if (replyId != 0) SetField(m_nReplyField, replyId, "xmltask>>> a_nReplyId is negative...");
  if (status && *status) {
    // Depth goes to 1 and back to 0, so the caller's first OpenTag uses depth 1 with or without a
    // status.
    OpenTag("reportstatus", 1);
    ValueLine("status", status, false, false);
    CloseTag("reportstatus");
  }
}

bool COsXmlTaskImpl::FieldWritable(const char* buffer, int offset) {
  // A text without the field (a plain document, an empty builder) is left alone.
  if (offset <= 0 || offset + OS_XMLTASK_FIELD_WIDTH > m_nPosition) {
    OS_XMLTASK_FAIL(this, "xmltask>>> out of order...");
    return false;
  }
  // A loaded text may carry a shorter or longer value: twenty characters written over
  // it would run into the next attribute or leave digits of the old number behind.
  const char* field = buffer + offset;
  // The earlier test keeps the 20 searched bytes inside the text, and the >= test must come before
  // the read of the byte after them. A loaded id='5' fails at the memchr, because its closing
  // quote lies within the 20 characters.
  if (memchr(field, '\'', OS_XMLTASK_FIELD_WIDTH) || offset + OS_XMLTASK_FIELD_WIDTH >= m_nPosition ||
      field[OS_XMLTASK_FIELD_WIDTH] != '\'') {
    OS_XMLTASK_FAIL(this, "xmltask>>> field is not %d characters...%d", OS_XMLTASK_FIELD_WIDTH, offset);
    return false;
  }
  return true;
}

void COsXmlTaskImpl::SetField(int offset, int value, const char* negativeMessage) {
  // A minus sign would take the place of a digit in the zero-padded field. Begun is not required
  // here, so ids can still be changed after EndTask.
  if (value < 0) return OS_XMLTASK_FAIL(this, "%s", negativeMessage);
  const char* buffer = Buffer();
  if (!buffer) return OS_XMLTASK_FAIL(this, "xmltask>>> GetXmlTaskBuffer failed...");
  if (FieldWritable(buffer, offset)) WriteField(offset, value);
}

void COsXmlTaskImpl::UpdateBytes() {
  char* buffer = Buffer();
  if (!buffer) return OS_XMLTASK_FAIL(this, "xmltask>>> GetXmlTaskBuffer failed...");
  // Counts up to the first NUL rather than using the position, and strnlen stops at the capacity
  // if there is none.
  if (FieldWritable(buffer, m_nBytesField)) WriteField(m_nBytesField, static_cast<int>(strnlen(buffer, m_u32Capacity)));
}

void COsXmlTaskImpl::OpenTag(const char* name, int depth) {
  if (!name) return OS_XMLTASK_FAIL(this, "xmltask>>> a_pszName is null...");
  if (!m_blBegun) return OS_XMLTASK_FAIL(this, "xmltask>>> out of order...");
  // Widened to 64 bits so that adding 1 cannot wrap. As the result is at least 1, a zero or
  // negative depth never matches and the casts below keep the value.
  const int64_t expected = static_cast<int64_t>(m_u32Depth) + 1;
  if (depth != expected)
    return OS_XMLTASK_FAIL(this, "xmltask>>> depth error...%d, must be %lld", depth, static_cast<long long>(expected));
  if (!Indentable(static_cast<uint32_t>(depth)))
    return OS_XMLTASK_FAIL(this, "xmltask>>> depth error...%d, must be below %u", depth, m_u32Capacity);
  const OsXmlTaskPiece line[] = {Piece("<"), Piece(name), Piece(">\n")};
  (void)Append(static_cast<uint32_t>(depth), line, 3);  // an overflow sets the task's error flag
  // The depth advances even after an overflow, so the matching CloseTag still finds the level it
  // expects.
  m_u32Depth = static_cast<uint32_t>(depth);
  m_blOpen = true;
}

void COsXmlTaskImpl::ValueLine(const char* name, const char* value, bool inlineElement, bool cdata) {
  if (!name || !value) return OS_XMLTASK_FAIL(this, "xmltask>>> a_pszName or a_pszValue is null...");
  // Inline elements need only a begun text, not an open tag. They get no TABs, but the line still
  // ends with LF.
  if (!m_blBegun || (!inlineElement && !m_blOpen)) return OS_XMLTASK_FAIL(this, "xmltask>>> out of order...");
  // "]]>" would end the section early and turn the rest of the value into markup.
  if (cdata && strstr(value, "]]>")) return OS_XMLTASK_FAIL(this, "xmltask>>> CDATA value holds ']]>'...");
  const OsXmlTaskPiece name1 = Piece(name);
  // With name "id", value "7" and depth 1 this gives two TABs, "<id>7</id>" and LF.
  const OsXmlTaskPiece line[] = {
      Piece("<"), name1,       Piece(cdata ? "><![CDATA[" : ">"), Piece(value), Piece(cdata ? "]]></" : "</"),
      name1,      Piece(">\n")};
  (void)Append(inlineElement ? 0 : m_u32Depth + 1, line, 7);  // an overflow sets the task's error flag
}

void COsXmlTaskImpl::CloseTag(const char* name) {
  if (!name) return OS_XMLTASK_FAIL(this, "xmltask>>> a_pszName is null...");
  if (!m_blBegun || !m_blOpen) return OS_XMLTASK_FAIL(this, "xmltask>>> out of order...");
  if (m_u32Depth == 0) return OS_XMLTASK_FAIL(this, "xmltask>>> depth error...0, must be 1 or more");
  // The name is written as given and not compared with the opened tag, so the caller must pass the
  // same one. The line is indented at the tag's own depth, before the counter drops.
  const OsXmlTaskPiece line[] = {Piece("</"), Piece(name), Piece(">\n")};
  (void)Append(m_u32Depth, line, 3);  // an overflow sets the task's error flag
  --m_u32Depth;
  m_blOpen = m_u32Depth > 0;
}

void COsXmlTaskImpl::EndTask() {
  // A plain document has no bytes field to finish.
  if (!m_blBegun || m_blOpen || m_nBytesField == 0) return OS_XMLTASK_FAIL(this, "xmltask>>> out of order...");
  // Cleared before the room check, so the text is over even if the closing line does not fit.
  m_blBegun = false;
  // "</task>" and LF are 8 bytes. This is the limit Append applies, tested here first to log the
  // position that would have been needed.
  if (static_cast<int64_t>(m_nPosition) + 8 >= m_u32Capacity)
    return OS_XMLTASK_FAIL(this, "buffer overflow...%d", m_nPosition + 8);
  const OsXmlTaskPiece line[] = {Piece("</task>\n")};
  // Append has already moved the position, so the total includes the closing line: an empty task
  // gives 91 + 8 = 99. The terminating NUL is not counted, unlike after EndRoot.
  if (Append(0, line, 1)) WriteField(m_nBytesField, m_nPosition);
}

// The handle.

COsXmlTask::COsXmlTask(const char* blockName, uint32_t size)
    : m_posxmltaskimpl(OS_NEW(COsXmlTaskImpl, blockName, size)) {}

COsXmlTask::~COsXmlTask() { OS_DELETE(m_posxmltaskimpl); }

void COsXmlTask::Reset() {
  IMPL_CHECK();
  m_posxmltaskimpl->Reset();
}

void COsXmlTask::BeginRoot(const char* a_pszName, int depth) {
  IMPL_CHECK();
  m_posxmltaskimpl->BeginRoot(a_pszName, depth);
}

void COsXmlTask::EndRoot(const char* a_pszName) {
  IMPL_CHECK();
  m_posxmltaskimpl->EndRoot(a_pszName);
}

void COsXmlTask::BeginTask(int taskId, int replyId, const char* status) {
  IMPL_CHECK();
  m_posxmltaskimpl->BeginTask(taskId, replyId, status);
}

void COsXmlTask::SetId(int a_nTaskId) {
  IMPL_CHECK();
  // In a plain document the offset is 0, so the call is refused and the text stays unchanged.
  m_posxmltaskimpl->SetField(m_posxmltaskimpl->m_nIdField, a_nTaskId, "xmltask>>> a_nTaskId is negative...");
}

void COsXmlTask::SetReply(int a_nReplyId) {
  IMPL_CHECK();
  m_posxmltaskimpl->SetField(m_posxmltaskimpl->m_nReplyField, a_nReplyId, "xmltask>>> a_nReplyId is negative...");
}

void COsXmlTask::UpdateBytes() {
  IMPL_CHECK();
  m_posxmltaskimpl->UpdateBytes();
}

void COsXmlTask::OpenTag(const char* a_pszName, int depth) {
  IMPL_CHECK();
  m_posxmltaskimpl->OpenTag(a_pszName, depth);
}

void COsXmlTask::AddElement(const char* a_pszName, const char* a_pszValue, bool inlineElement) {
  IMPL_CHECK();
  m_posxmltaskimpl->ValueLine(a_pszName, a_pszValue, inlineElement, false);
}

void COsXmlTask::AddElementCdata(const char* a_pszName, const char* a_pszValue) {
  IMPL_CHECK();
  m_posxmltaskimpl->ValueLine(a_pszName, a_pszValue, false, true);
}

void COsXmlTask::AddElementAuto(const char* a_pszName, const char* a_pszValue) {
  IMPL_CHECK();
  if (!a_pszName) return OS_XMLTASK_FAIL(m_posxmltaskimpl, "a_pszName is null...");
  // '&' alone does not select CDATA. A value with "]]>" does, because of its '>', and ValueLine
  // then refuses it. A null value skips the search and is reported there.
  const bool cdata = a_pszValue && strpbrk(a_pszValue, "<>");
  m_posxmltaskimpl->ValueLine(a_pszName, a_pszValue, false, cdata);
}

void COsXmlTask::AddElementNumber(const char* a_pszName, int value, bool inlineElement) {
  IMPL_CHECK();
  char text[32];
  SStrPrintf(text, sizeof text, "%d", value);
  m_posxmltaskimpl->ValueLine(a_pszName, text, inlineElement, false);
}

void COsXmlTask::AddElementDouble(const char* a_pszName, double value, bool inlineElement) {
  IMPL_CHECK();
  // Starts empty because a null name skips the formatting, and ValueLine then reports the name.
  // 0.5 is written as 0.500000, while 1e300 needs over 300 digits and is refused.
  char text[32] = "";
  // A number too long for its 32 bytes is refused rather than written as an empty value.
  if (a_pszName && SStrPrintf(text, sizeof text, "%f", value) < 0)
    return OS_XMLTASK_FAIL(m_posxmltaskimpl, "xmltask>>> overflow...");
  m_posxmltaskimpl->ValueLine(a_pszName, text, inlineElement, false);
}

void COsXmlTask::AddElementPointer(const char* a_pszName, const void* value) {
  IMPL_CHECK();
  char text[32];
  PtrToStr(text, sizeof text, value);
  m_posxmltaskimpl->ValueLine(a_pszName, text, false, false);
}

void COsXmlTask::InsertText(const char* text, uint32_t length, int indent) {
  IMPL_CHECK();
  m_posxmltaskimpl->InsertText(text, length, indent);
}

void COsXmlTask::CloseTag(const char* a_pszName) {
  IMPL_CHECK();
  m_posxmltaskimpl->CloseTag(a_pszName);
}

void COsXmlTask::EndTask() {
  IMPL_CHECK();
  m_posxmltaskimpl->EndTask();
}

char* COsXmlTask::GetBuffer() {
  IMPL_CHECK(nullptr);
  return m_posxmltaskimpl->Buffer();
}

int COsXmlTask::GetLength() {
  IMPL_CHECK(0);
  // After EndRoot this includes the NUL: "<a>", LF, "</a>", LF are 9 bytes and give 10. After
  // EndTask it is the text length alone.
  return m_posxmltaskimpl->m_nPosition;
}

EOSSTS COsXmlTask::LoadTask(const char* a_szTask) {
  IMPL_CHECK(OS_STS_FAIL);
  return static_cast<EOSSTS>(m_posxmltaskimpl->LoadTask(a_szTask));
}

bool COsXmlTask::GetError(bool clear) {
  IMPL_CHECK(false);
  // The flag is read before it is cleared, so the caller still learns of the error that this call
  // removes.
  const bool error = m_posxmltaskimpl->m_blError;
  if (clear) m_posxmltaskimpl->m_blError = false;
  return error;
}
