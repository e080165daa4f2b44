#pragma once
// The log entry of every part of the library: OS_LOG, OS_TRACE and their short forms
// hand a line to the writer the logger installed (every COsLog installs the one that
// writes to the process logger). Nothing happens, and the level reads 0, while no
// writer is installed; so the parts below the logger log without knowing it.
#include <cstdarg>
#include <cstdint>

// What the logger installs: whether a process logger exists, a line, the current
// level mask and the trace of the process's memory counters.
struct OsLogWriter {
  bool (*present)();
  void (*message)(const char* file, int line, uint32_t level, const char* format, va_list ap);
  uint32_t (*level)();
  void (*traceMemory)();
};

// Installs writer (a record that lives as long as the program; null removes it).
void OsLogSetWriter(const OsLogWriter* writer);

// Short forms over the process logger: nothing happens, and 0 is returned,
// while there is none.
void OsLogMessage(const char* file, int line, uint32_t level, const char* format, ...);
uint32_t OsLogGetLevel();
// Whether a process logger exists (its level may still be 0).
bool OsLogPresent();
// Logs the process's memory counters at level 4 while logging is on.
void OsLogTraceProcessMemory();

// A line from the calling source file; a trace line only while logging is on.
// A unit spread over several files logs under its one source name with OS_LOG_AT
// (each defines OS_XXX_LOG as OS_LOG_AT(OS_XXX_SOURCE, ...)).
#define OS_LOG_AT(source, level, ...) OsLogMessage((source), __LINE__, (level), __VA_ARGS__)
#define OS_LOG(level, ...) OS_LOG_AT(__FILE__, level, __VA_ARGS__)
#define OS_TRACE(...)                                 \
  do {                                                \
    if (OsLogGetLevel() != 0) OS_LOG(4, __VA_ARGS__); \
  } while (0)
