#pragma once
// The process-wide text log of the host library. Every part writes through
// COsLog::Message of the process logger and asks COsLog::GetLevel before it
// formats a trace line; errors (1) and programming errors (64) are written
// without that test. While no logger exists every message is silently lost.
#include <cstdarg>
#include <cstdint>

class COsLogImpl;

// Receives every line the logger writes: the caller's source name (lower case,
// no folders, no extension), line, level and formatted message. Tests observe
// the log through it.
typedef void (*OsLogSink)(void* context, const char* source, int line, uint32_t level, const char* text);

class COsLog {
 public:
  // name: the logger's name; path: the log file (null for none); mask: the level
  // mask; filter: the filter text (null for none).
  COsLog(const char* name, const char* path, uint32_t mask, const char* filter);
  ~COsLog();
  COsLog(const COsLog&) = delete;
  COsLog& operator=(const COsLog&) = delete;

  void Message(const char* file, int line, uint32_t level, const char* format, ...);
  void MessageV(const char* file, int line, uint32_t level, const char* format, va_list ap);
  uint32_t GetLevel();
  uint32_t SetLevel(uint32_t mask);
  void SetSink(OsLogSink sink, void* context);

 private:
  COsLogImpl* m_poslogimpl;
};

// The process logger; null before the library starts and after it stops.
extern COsLog* g_poslog;

// Clears the process logger pointer.
void OsLogDetach();

// Short forms over the process logger: nothing happens, and 0 is returned,
// while there is none.
void OsLogMessage(const char* file, int line, uint32_t level, const char* format, ...);
uint32_t OsLogGetLevel();

// The source name a log line shows for a file name: lower case, without folders
// and without the last extension ("../x/Os_CosCfg.cpp" -> "os_coscfg").
void OsLogSourceName(const char* file, char* out, unsigned size);
