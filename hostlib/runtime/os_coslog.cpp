// The logger's handle, the process logger pointer and the short forms over it.
#include "hostlib/runtime/os_coslog.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hostlib/runtime/os_coscfg.h"
#include "hostlib/runtime/os_coslogimpl.h"
#include "hostlib/base/os_format.h"
#include "hostlib/port/lasterror.h"
#include "hostlib/port/selfinfo.h"
#include "hostlib/port/memory.h"

// Forwards the logger's public calls to a COsLogImpl, with a fixed fallback when there is none,
// and lets other parts of the library log through a table of plain functions. Constructing a
// COsLog registers that table and the file name reader but does not set g_poslog, which the code
// here only clears. The registered functions read g_poslog on each call, so they turn silent once
// it is null. The text helpers at the end report their failures to the standard error stream.
COsLog* g_poslog = nullptr;

namespace {

// The directory layout of a utility learns the current log file from here.
bool ProcessLogFilename(char* out, size_t size) {
  // True only says that a process logger was there; out can still be empty, for instance when the
  // path did not fit.
  if (!out || size == 0) return false;
  out[0] = '\0';
  if (!g_poslog) return false;
  g_poslog->GetFilename(out, size);
  return true;
}

// The log entry's writer: the process logger, while there is one.
bool ProcessLogPresent() { return g_poslog != nullptr; }

// One read of g_poslog serves both the test and the call, so clearing it in between cannot lead to
// a null call. The logger object itself must still outlive the call.
void ProcessLogMessage(const char* file, int line, uint32_t level, const char* format, va_list ap) {
  COsLog* log = g_poslog;
  if (log) log->MessageV(file, line, level, format, ap);
}

uint32_t ProcessLogLevel() { return g_poslog ? g_poslog->GetLevel() : 0; }

void ProcessLogTraceMemory() {
  if (g_poslog) g_poslog->TraceProcessMemory();
}

// The entries must keep the member order of OsLogWriter. The table is static because the
// constructor registers its address.
const OsLogWriter kProcessLogWriter = {ProcessLogPresent, ProcessLogMessage, ProcessLogLevel, ProcessLogTraceMemory};

}  // namespace

COsLog::COsLog(const char* name, const char* path, uint32_t mask, const char* filter)
    : m_poslogimpl(new (std::nothrow) COsLogImpl(name, path, mask, filter)) {
  // A failed allocation does not throw: Ready() turns false and the methods use their fallbacks.
  if (!m_poslogimpl) OsPortNoteAllocationFailure();
  OsCfgSetLogFilenameReader(ProcessLogFilename);
  OsLogSetWriter(&kProcessLogWriter);
  if (m_poslogimpl && mask != 0) Message(OS_LOG_SOURCE, __LINE__, 128, "### OsServicesStart...");
}

COsLog::~COsLog() {
  if (!m_poslogimpl) return;
  if (m_poslogimpl->GetLevel() != 0) {
    // Written before the delete below, since the message itself goes through the implementation.
    Message(OS_LOG_SOURCE, __LINE__, 4, "mem>>> addr:%p delete-object", static_cast<void*>(m_poslogimpl));
  }
  // Another logger may have become the process logger meanwhile; it stays.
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

// The caller keeps ownership of ap and must call va_end on it, and cannot read further arguments
// from it after this call.
void COsLog::MessageV(const char* file, int line, uint32_t level, const char* format, va_list ap) {
  if (m_poslogimpl) m_poslogimpl->Write(file, line, level, format, ap);
}

// The fallback 0 reads as logging off, so callers that test the level skip their trace lines.
uint32_t COsLog::GetLevel() { return m_poslogimpl ? m_poslogimpl->GetLevel() : 0; }
uint32_t COsLog::SetLevel(uint32_t mask) { return m_poslogimpl ? m_poslogimpl->SetLevel(mask) : 0; }

void COsLog::Configure(const char* path, uint32_t mask, const char* filter, uint8_t* tagCell) {
  if (m_poslogimpl) m_poslogimpl->Configure(path, mask, filter, tagCell);
}

int COsLog::GetMdnsTrace() { return m_poslogimpl ? m_poslogimpl->GetMdnsTrace() : 0; }
int COsLog::GetUsbTrace() { return m_poslogimpl ? m_poslogimpl->GetUsbTrace() : 0; }
void COsLog::SetUsbTrace(int value) {
  if (m_poslogimpl) m_poslogimpl->SetUsbTrace(value);
}
int COsLog::GetLevel32() { return m_poslogimpl ? m_poslogimpl->GetLevel32() : 0; }
int COsLog::GetFlag100() { return m_poslogimpl ? m_poslogimpl->GetFlag100() : 0; }
bool COsLog::GetFlushEachLine() { return m_poslogimpl ? m_poslogimpl->GetFlushEachLine() : false; }
int COsLog::GetTag() { return m_poslogimpl ? m_poslogimpl->GetTag() : 0; }
void COsLog::SetTag(int value) {
  if (m_poslogimpl) m_poslogimpl->SetTag(value);
}
int COsLog::GetTagIfSet() { return m_poslogimpl ? m_poslogimpl->GetTagIfSet() : 0; }
EOSSTS COsLog::GetPath(char* dest, size_t size) {
  return m_poslogimpl ? m_poslogimpl->GetPath(dest, size) : OS_STS_FAIL;
}
void COsLog::GetFilename(char* dest, size_t size) {
  if (m_poslogimpl) m_poslogimpl->GetFilename(dest, size);
}
void COsLog::Flush() {
  if (m_poslogimpl) m_poslogimpl->Flush();
}
void COsLog::SetAssert(uint32_t bits) {
  if (m_poslogimpl) m_poslogimpl->SetAssert(bits);
}
// Without an implementation the answer is 1, the same as for a suspended logger.
int COsLog::SetSuspended(int state) { return m_poslogimpl ? m_poslogimpl->SetSuspended(state) : 1; }

long COsLog::GetDebugDisplayLength() {
  if (!m_poslogimpl || !g_poscfg) return 0;
  const char* text = g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_DEBUGDISPLAYLENGTH);
  // Base 0 lets the text choose its notation: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  return text ? strtol(text, OsCfgEndPtr(), 0) : 0;
}

void COsLog::TraceProcessMemory() {
  if (m_poslogimpl) m_poslogimpl->TraceProcessMemory();
}

void COsLog::SetSink(OsLogSink sink, void* context) {
  if (m_poslogimpl) m_poslogimpl->SetSink(sink, context);
}

// The logger object is not deleted and the writer table stays registered; its functions just find
// no logger any more.
void OsLogDetach() { g_poslog = nullptr; }

uint64_t OsStackSize() { return OsPortStackCommitted(); }

void OsLogSourceName(const char* file, char* out, unsigned size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!file) return;
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    // Both separators count on every platform, because the file name may come in either form.
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  // The dot is searched for after the last separator, so "a.b/File" gives "file", and only the
  // last one cuts: "x.y.cpp" gives "x.y".
  const char* dot = strrchr(base, '.');
  size_t n = dot ? static_cast<size_t>(dot - base) : strlen(base);
  // A long name is cut to fit with its terminator: with size 4, "os_coscfg" becomes "os_".
  if (n >= size) n = size - 1;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(tolower(static_cast<unsigned char>(base[i])));
  out[n] = '\0';
}

namespace {

// The logger cannot report its own formatting failures through itself.
void ReportToStderr(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char text[1024];
  OsFormatV(text, sizeof text, format, ap);
  va_end(ap);
  fputs(text, stderr);
  fputc('\n', stderr);
  fflush(stderr);
}

// Formats at offset and returns the whole length of the text, or -1. With size 16 and offset 10
// six bytes are left: five new characters fit and give 15, while six fail and the text is cut back
// to its first ten.
int PrintAt(const char* name, char* dest, size_t size, size_t offset, const char* format, va_list ap) {
  if (!dest || !size || !format) {
    ReportToStderr("%s failed...%p %u %p", name, static_cast<void*>(dest), static_cast<unsigned>(size),
                   static_cast<const void*>(format));
    return -1;
  }
  // offset equals size when LogSStrCatf finds no terminator in dest; nothing is written then, not
  // even the terminator below, which would fall outside dest.
  const int n = offset < size ? OsFormatV(dest + offset, size - offset, format, ap) : -1;
  if (n < 0 || static_cast<size_t>(n) >= size - offset) {
    if (offset < size) dest[offset] = '\0';
    ReportToStderr("%s failed...<%s>", name, format);
    return -1;
  }
  return static_cast<int>(offset) + n;
}

}  // namespace

int LogSStrPrintf(char* dest, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = PrintAt("LogSStrPrintf", dest, size, 0, format, ap);
  va_end(ap);
  // Only a success resets the last error; LogSStrCatf has no such step.
  if (n >= 0) OsSetLastError(OS_ERROR_SUCCESS);
  return n;
}

int LogSStrCatf(char* dest, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // dest and size are tested here because strnlen runs before PrintAt can reject them.
  const int n = PrintAt("LogSStrCatf", dest, size, dest && size ? strnlen(dest, size) : 0, format, ap);
  va_end(ap);
  return n;
}
