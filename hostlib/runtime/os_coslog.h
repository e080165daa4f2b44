#pragma once
// The process-wide text log of the host library. Every part writes through
// COsLog::Message of the process logger and asks COsLog::GetLevel before it
// formats a trace line; errors (1) and programming errors (64) are written
// without that test. While no logger exists every message is silently lost.
//
// A line is "counter time source line lasterror T<thread> S<tag> V<kind> text"
// appended to the log file, which is opened and closed for every line.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_types.h"

class COsLogImpl;

// Receives every line the logger writes: the caller's source name (lower case,
// no folders, no extension), line, level and formatted message. It runs under the
// logger's write lock and must not log. Tests observe the log through it.
typedef void (*OsLogSink)(void* context, const char* source, int line, uint32_t level, const char* text);

class COsLog {
 public:
  // name: the logger's name; path: the log file (null for none: logging stays
  // suspended until Configure gives one); mask: the level mask; filter: the
  // filter words (null for none).
  COsLog(const char* name, const char* path, uint32_t mask, const char* filter);
  ~COsLog();
  // False when the implementation could not be made.
  bool Ready() const { return m_poslogimpl != nullptr; }
  COsLog(const COsLog&) = delete;
  COsLog& operator=(const COsLog&) = delete;

  void Message(const char* file, int line, uint32_t level, const char* format, ...);
  void MessageV(const char* file, int line, uint32_t level, const char* format, va_list ap);
  // The level mask: 0 means logging off.
  uint32_t GetLevel();
  // Stores the mask as it is (no switch bits are taken out); returns it.
  uint32_t SetLevel(uint32_t mask);
  // Re-aims the log: path (null keeps the current one), mask, filter words (null
  // keeps the active filter) and the cell shown as the S field (null keeps it).
  void Configure(const char* path, uint32_t mask, const char* filter, uint8_t* tagCell);

  int GetMdnsTrace();
  int GetUsbTrace();
  void SetUsbTrace(int value);
  int GetLevel32();
  int GetFlag100();
  bool GetFlushEachLine();
  int GetTag();
  void SetTag(int value);
  // 0 while the cell holds 9 (or there is none), 1 when it holds 0, else its value.
  int GetTagIfSet();
  // 0 with the path copied; 3 for a null dest or a path of size - 1 or more; 1 without impl.
  EOSSTS GetPath(char* dest, size_t size);
  // The path with the canonical separators (emptied when it does not fit).
  void GetFilename(char* dest, size_t size);
  // Writes the log file's data to the disk (nothing without a path).
  void Flush();
  void SetAssert(uint32_t bits);
  // Sets the suspended flag; returns the former one (1 without impl).
  int SetSuspended(int state);
  // DebugDisplayLength of the configuration store as a number (0 without one).
  long GetDebugDisplayLength();
  // Logs the process's memory counters at level 4 while logging is on.
  void TraceProcessMemory();

  // Test hook: sink receives every line after the gate and the filter (see
  // docs/architecture.md for the lines it sees while there is no path).
  void SetSink(OsLogSink sink, void* context);

 private:
  COsLogImpl* m_poslogimpl;
};

// The process logger; null before the library starts and after it stops.
extern COsLog* g_poslog;

// Clears the process logger pointer.
void OsLogDetach();

// The committed size of the calling thread's stack in bytes.
uint64_t OsStackSize();

// The source name a log line shows for a file name: lower case, without folders
// and without the last extension ("../x/Os_CosCfg.cpp" -> "os_coscfg").
void OsLogSourceName(const char* file, char* out, unsigned size);

// SStrPrintf and SStrCatf for the logger itself: the same results, but failures go
// to the standard error stream, never to the log.
int LogSStrPrintf(char* dest, size_t size, const char* format, ...);
int LogSStrCatf(char* dest, size_t size, const char* format, ...);
