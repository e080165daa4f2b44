/*
 * Formats log lines and hands them to one installable sink. The member calls and the free short
 * forms all end in COsLogImpl::Write, which shortens the source name, expands the format and calls
 * the sink; without a sink the line is dropped. The short forms reach the logger through g_poslog,
 * which the code here only clears. The mask is stored and reported but does not filter in Write,
 * so callers test the level themselves.
 */
#include "hostlib/core/os_coslog.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "hostlib/core/os_format.h"
#include "hostlib/port/lasterror.h"

class COsLogImpl {
 public:
  uint32_t m_mask = 0;
  char m_name[64] = {};
  OsLogSink m_sink = nullptr;
  void* m_sinkContext = nullptr;

  void Write(const char* file, int line, uint32_t level, const char* format, va_list ap) {
    // Formatting and the sink may change the thread's last error; restoring it lets a caller log
    // between a failed call and reading its code.
    const uint32_t savedError = OsGetLastError();
    if (m_sink) {
      char source[512];
      OsLogSourceName(file, source, sizeof source);
      const std::string text = OsFormatStringV(format, ap);
      m_sink(m_sinkContext, source, line, level, text.c_str());
    }
    OsSetLastError(savedError);
  }
};

COsLog* g_poslog = nullptr;

COsLog::COsLog(const char* name, const char* path, uint32_t mask, const char* filter)
    : m_poslogimpl(new (std::nothrow) COsLogImpl()) {
  (void)path;
  (void)filter;
  if (!m_poslogimpl) return;
  m_poslogimpl->m_mask = mask;
  if (name) {
    // The buffer starts zeroed and at most 63 bytes are copied, so the last byte stays a
    // terminator.
    strncpy(m_poslogimpl->m_name, name, sizeof m_poslogimpl->m_name - 1);
  }
}

COsLog::~COsLog() {
  if (!m_poslogimpl) return;
  if (m_poslogimpl->m_mask != 0) {
    Message(__FILE__, __LINE__, 4, "mem>>> addr:%p delete-object", static_cast<void*>(m_poslogimpl));
  }
  // Destroying a logger that is not the process one leaves g_poslog alone.
  if (g_poslog == this) g_poslog = nullptr;
  delete m_poslogimpl;
  m_poslogimpl = nullptr;
}

void COsLog::Message(const char* file, int line, uint32_t level, const char* format, ...) {
  if (!m_poslogimpl) return;
  va_list ap;
  va_start(ap, format);
  m_poslogimpl->Write(file, line, level, format, ap);
  va_end(ap);
}

void COsLog::MessageV(const char* file, int line, uint32_t level, const char* format, va_list ap) {
  if (!m_poslogimpl) return;
  m_poslogimpl->Write(file, line, level, format, ap);
}

uint32_t COsLog::GetLevel() { return m_poslogimpl ? m_poslogimpl->m_mask : 0; }

uint32_t COsLog::SetLevel(uint32_t mask) {
  if (!m_poslogimpl) return 0;
  m_poslogimpl->m_mask = mask;
  return mask;
}

void COsLog::SetSink(OsLogSink sink, void* context) {
  if (!m_poslogimpl) return;
  m_poslogimpl->m_sink = sink;
  m_poslogimpl->m_sinkContext = context;
}

void OsLogDetach() { g_poslog = nullptr; }

void OsLogMessage(const char* file, int line, uint32_t level, const char* format, ...) {
  COsLog* log = g_poslog;
  if (!log) return;
  va_list ap;
  va_start(ap, format);
  log->MessageV(file, line, level, format, ap);
  va_end(ap);
}

uint32_t OsLogGetLevel() { return g_poslog ? g_poslog->GetLevel() : 0; }

void OsLogSourceName(const char* file, char* out, unsigned size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!file) return;
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  // Searched from base, so a dot in a folder name is not taken for an extension; "a.b.cpp" keeps
  // "a.b".
  const char* dot = strrchr(base, '.');
  size_t n = dot ? static_cast<size_t>(dot - base) : strlen(base);
  if (n >= size) n = size - 1;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(tolower(static_cast<unsigned char>(base[i])));
  out[n] = '\0';
}
